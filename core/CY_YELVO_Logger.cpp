#include "core/CY_YELVO_Logger.h"

#include <ace/ACE.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread_Manager.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process/YProcessInfo.h"

namespace
{
const char kNotRunning[] = "\nYELVO Activity logging failed, message queue thread not running";
const char kQueueFull[] = "\nYELVO Activity logging failed, message queue full";
const char kEnqueueFailed[] = "\nYELVO Activity logging failed, message enqueue failed";
const char kOpenFailed[] = "\nError! Log File open failed";
const char kShutdownText[] = "Activity logger shutdown";

const long long kDefaultTimeoutUsec = 30LL * 1000000LL;
const size_t kDefaultWaterMark = 4194304;

// Process-wide state. Creation and shutdown go through g_lifeLock; the fast
// path of instance() only loads the pointer.
std::mutex g_lifeLock;
std::atomic<CY_YELVO_Logger*> g_instance{nullptr};
std::atomic<bool> g_shutDown{false};
// Callers inside log_Activity past the filter; shutdown waits for them so that
// nothing lands behind the shutdown record or touches a deleted logger.
std::atomic<int> g_inFlight{0};

std::atomic<long long> g_testTimeoutUsec{0};  // 0: not overridden
std::atomic<bool> g_stallWriter{false};
std::atomic<bool> g_writerStalled{false};
std::atomic<unsigned long> g_linesWritten{0};
std::atomic<unsigned long> g_idleTimeouts{0};
std::atomic<unsigned long> g_queueFull{0};

void writeOut(const char* text, size_t len)
{
  std::fwrite(text, 1, len, stdout);
}

// Length-checked appends into a fixed buffer; what does not fit is cut.
struct Appender
{
  char* buf;
  size_t cap;
  size_t len;

  void bytes(const char* p, size_t n)
  {
    size_t room = cap - len;
    if (n > room)
      n = room;
    if (n != 0)
      std::memcpy(buf + len, p, n);
    len += n;
  }
  void text(const char* s) { bytes(s, std::strlen(s)); }
  void number(long long v)
  {
    char tmp[32];
    int n = std::snprintf(tmp, sizeof tmp, "%lld", v);
    if (n > 0)
      bytes(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
  }
};
}  // namespace

// ---------------------------------------------------------------------------
// Records

CY_Log_Message::CY_Log_Message(const char* text, unsigned int length)
    : CY_Log_Message(text, length, 0)
{
}

CY_Log_Message::CY_Log_Message(const char* text, unsigned int length, size_t extra)
    : m_text(nullptr), m_length(0)
{
  unsigned int len = text != nullptr ? length : 0;
  if (len > kMaxText)
    len = kMaxText;
  m_text = new (std::nothrow) char[static_cast<size_t>(len) + 1 + extra];
  if (m_text != nullptr)
  {
    if (len != 0)
      std::memcpy(m_text, text, len);
    m_text[len] = '\0';
    m_length = len;
  }
}

CY_Log_Message::~CY_Log_Message() { delete[] m_text; }

char* CY_Log_Message::extra_Space() { return m_text != nullptr ? m_text + m_length + 1 : nullptr; }

namespace
{
size_t nameLength(const char* name)
{
  return name != nullptr ? ::strnlen(name, CY_Log_Message::kMaxText) : 0;
}

char* placeName(char* at, const char* name, size_t len)
{
  if (len != 0)
    std::memcpy(at, name, len);
  at[len] = '\0';
  return at + len + 1;
}
}  // namespace

// Both names live behind the text in the text's buffer: one allocation per
// record instead of three keeps the caller's cost down.
CY_Log_MessageEx::CY_Log_MessageEx(const char* connName, const char* text, unsigned int length,
                                   const char* funcName, int level, int configured, int result,
                                   ACE_HANDLE socket)
    : CY_Log_Message(text, length, nameLength(funcName) + 1 + nameLength(connName) + 1),
      m_result(result),
      m_funcName(nullptr),
      m_level(level),
      m_configured(configured),
      m_connName(nullptr),
      m_socket(socket)
{
  char* at = extra_Space();
  if (at != nullptr)
  {
    m_funcName = at;
    m_connName = placeName(at, funcName, nameLength(funcName));
    placeName(m_connName, connName, nameLength(connName));
  }
}

// The names are part of the base's buffer, which the base releases.
CY_Log_MessageEx::~CY_Log_MessageEx() {}

// ---------------------------------------------------------------------------
// Logger

CY_YELVO_Logger::CY_YELVO_Logger()
    : ACE_Message_Queue_Ex<CY_Log_MessageEx, ACE_MT_SYNCH>(16384, 16384),
      m_running(false),
      m_timeoutUsec(kDefaultTimeoutUsec),
      m_file(nullptr),
      m_written(false),
      m_defaultName("NULL"),
      m_writerId(),
      m_writerStarted(false)
{
  m_path[0] = '\0';
  m_levelNames[YLOG_TRACE] = "TRACE";
  m_levelNames[YLOG_INFO] = "INFO";
  m_levelNames[YLOG_WARNING] = "WARNING";
  m_levelNames[YLOG_ERROR] = "ERROR";
  m_levelNames[YLOG_FATAL] = "FATAL";

  long long testTimeout = g_testTimeoutUsec.load();
  if (testTimeout > 0)
    m_timeoutUsec.store(testTimeout);

  // The file is opened relative to the working directory, so its folder is
  // made there too (beside the executable it would not be found).
  yelvo_platform::MakeDirectory("./YELVOLOGS");

  struct tm now;
  yelvo_platform::LocalTimeNow(now);
  std::string app = yelvo_platform::ApplicationName();
  std::snprintf(m_path, sizeof m_path, "./YELVOLOGS/YELVO_ACTIVITY_%d%d%d_%s_%ld.log", now.tm_mday,
                now.tm_mon + 1, now.tm_year + 1900, app.c_str(), yelvo_platform::ProcessId());
}

CY_YELVO_Logger::~CY_YELVO_Logger()
{
  if (m_file != nullptr)
    std::fclose(m_file);
}

CY_YELVO_Logger* CY_YELVO_Logger::instance()
{
  CY_YELVO_Logger* logger = g_instance.load(std::memory_order_acquire);
  if (logger != nullptr)
    return logger;

  std::lock_guard<std::mutex> guard(g_lifeLock);
  if (g_shutDown.load())
    return nullptr;
  logger = g_instance.load();
  if (logger != nullptr)
    return logger;

  logger = new (std::nothrow) CY_YELVO_Logger();
  if (logger == nullptr)
    return nullptr;
  logger->start_ActivityLogger();
  logger->high_water_mark(kDefaultWaterMark);
  logger->low_water_mark(kDefaultWaterMark);
  logger->activate();
  g_instance.store(logger, std::memory_order_release);
  return logger;
}

int CY_YELVO_Logger::start_ActivityLogger()
{
  set_Running(true);
  int rc = ACE_Thread_Manager::instance()->spawn(write_ActivityLog, this, 0, &m_writerId);
  if (rc == -1)
  {
    set_Running(false);
    return -1;
  }
  m_writerStarted = true;
  return 0;
}

int CY_YELVO_Logger::log_Activity(const char* funcName, const char* connName, int result,
                                  int configured, int level, const char* text, unsigned int length,
                                  ACE_HANDLE socket)
{
  if (configured < level)
    return 0;

  // Counted before the shut-down test: see cleanup_ActivityLogger.
  g_inFlight.fetch_add(1);
  if (g_shutDown.load())
  {
    g_inFlight.fetch_sub(1);
    return -1;
  }

  int rc = -1;
  if (!get_Running())
  {
    writeOut(kNotRunning, sizeof kNotRunning - 1);
  }
  else
  {
    // The enqueue does the queue-full test under the queue's lock, at once
    // (zero time-out): a separate is_full() would take that lock twice.
    CY_Log_MessageEx* rec = new (std::nothrow)
        CY_Log_MessageEx(connName, text, length, funcName, level, configured, result, socket);
    int err = 0;
    if (rec != nullptr && rec->is_Complete())
    {
      rc = enqueue_tail(rec, const_cast<ACE_Time_Value*>(&ACE_Time_Value::zero));
      err = errno;
    }
    if (rc == -1)
    {
      delete rec;
      if (err == EWOULDBLOCK)
      {
        g_queueFull.fetch_add(1, std::memory_order_relaxed);
        writeOut(kQueueFull, sizeof kQueueFull - 1);
      }
      else
        writeOut(kEnqueueFailed, sizeof kEnqueueFailed - 1);
    }
  }
  g_inFlight.fetch_sub(1);
  return rc;
}

ACE_Time_Value CY_YELVO_Logger::get_QueueTimeout() const
{
  long long usec = m_timeoutUsec.load();
  return ACE_Time_Value(static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000));
}

ACE_THR_FUNC_RETURN CY_YELVO_Logger::write_ActivityLog(void* arg)
{
  CY_YELVO_Logger* self = static_cast<CY_YELVO_Logger*>(arg);
  while (self->get_Running())
  {
    if (g_stallWriter.load(std::memory_order_relaxed))
    {
      g_writerStalled.store(true);
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
      continue;
    }
    g_writerStalled.store(false);
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + self->get_QueueTimeout();
    CY_Log_MessageEx* rec = nullptr;
    if (self->dequeue_head(rec, &deadline) == -1)
    {
      int err = errno;
      // An ACE queue time-out on Linux reports EWOULDBLOCK; accept ETIME too.
      if (err == EWOULDBLOCK || err == EAGAIN || err == ETIME)
      {
        if (self->m_file != nullptr && self->m_written)
          std::fflush(self->m_file);
        self->m_written = false;
        g_idleTimeouts.fetch_add(1);
      }
      else if (err != 0)
        self->set_Running(false);
      continue;
    }
    self->write_Record(rec);
  }
  return 0;
}

void CY_YELVO_Logger::write_Record(CY_Log_MessageEx* rec)
{
  if (m_file == nullptr && open_LogFile() != 0)
  {
    writeOut(kOpenFailed, sizeof kOpenFailed - 1);
    delete rec;
    return;
  }
  size_t n = build_Line(*rec);
  if (rec->get_LogType() % 6 == 0)
    writeOut(m_line, n);
  std::fwrite(m_line, 1, n, m_file);
  m_written = true;
  g_linesWritten.fetch_add(1, std::memory_order_relaxed);
  delete rec;
}

size_t CY_YELVO_Logger::build_Line(const CY_Log_MessageEx& rec)
{
  char stamp[1024];
  char peer[INET_ADDRSTRLEN];
  get_TimeStamp(stamp, sizeof stamp);
  get_PeerAddress(rec.get_Handle(), peer, sizeof peer);

  Appender header{m_header, sizeof m_header, 0};
  header.text(rec.get_ConnectionName());
  header.text("\t");
  header.text(stamp);
  header.text("\t");
  header.text(get_LevelName(rec.get_Level()));
  header.text("\t");
  header.text(peer);
  header.text("\t");

  Appender line{m_line, sizeof m_line, 0};
  line.text("\r\n");
  line.number(rec.get_Level());
  line.text("\t");
  line.number(static_cast<long long>(header.len));
  line.text("\t");
  line.bytes(m_header, header.len);
  line.text("\tResult: ");
  line.number(rec.get_Result());
  line.text(" ");
  line.bytes(rec.get_Message(), rec.get_Length());
  return line.len;
}

int CY_YELVO_Logger::open_LogFile()
{
  // Made again here in case it went away since start-up; EEXIST is fine.
  yelvo_platform::MakeDirectory("./YELVOLOGS");
  // The log may hold traced payloads: not world-readable.
  int fd = ::open(m_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd == -1)
    return -1;
  m_file = ::fdopen(fd, "a+");
  if (m_file == nullptr)
  {
    ::close(fd);
    return -1;
  }
  return 0;
}

void CY_YELVO_Logger::get_TimeStamp(char* buf, size_t size)
{
  buf[0] = '\0';
  ACE_TCHAR* from = ACE::timestamp(ACE_OS::gettimeofday(), buf, size, true);
  if (from == nullptr)
    buf[0] = '\0';
  else if (from != buf)
    std::memmove(buf, from, std::strlen(from) + 1);
}

const char* CY_YELVO_Logger::get_LevelName(int level) const
{
  std::map<int, std::string>::const_iterator it = m_levelNames.find(level);
  return it != m_levelNames.end() ? it->second.c_str() : m_defaultName.c_str();
}

void CY_YELVO_Logger::get_PeerAddress(ACE_HANDLE socket, char* buf, size_t size) const
{
  buf[0] = '\0';
  // 0 is stdin, -1 no handle: neither names a connection.
  if (socket == 0 || socket == ACE_INVALID_HANDLE)
    return;
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  if (addr.ss_family != AF_INET)
    return;
  const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(&addr);
  if (::inet_ntop(AF_INET, &in4->sin_addr, buf, static_cast<socklen_t>(size)) == nullptr)
    buf[0] = '\0';
}

void CY_YELVO_Logger::cleanup_ActivityLogger()
{
  CY_YELVO_Logger* logger = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lifeLock);
    if (g_shutDown.exchange(true))
      return;
    logger = g_instance.exchange(nullptr);
  }
  if (logger == nullptr)
    return;

  // Callers already past the shut-down test never wait, so this ends quickly;
  // the bound only guards against a caller stopped in a debugger.
  for (int i = 0; g_inFlight.load() != 0 && i < 5000; ++i)
    ACE_OS::sleep(ACE_Time_Value(0, 1000));

  logger->shutdown_Logger();
  delete logger;
}

void CY_YELVO_Logger::shutdown_Logger()
{
  set_Running(false);

  CY_Log_MessageEx* last = new (std::nothrow)
      CY_Log_MessageEx(nullptr, kShutdownText, sizeof kShutdownText - 1,
                       "CY_YELVO_Logger::cleanup_ActivityLogger", YLOG_INFO, YLOG_INFO, 0, 0);
  if (last == nullptr || !last->is_Complete())
  {
    delete last;
    last = nullptr;
    writeOut(kEnqueueFailed, sizeof kEnqueueFailed - 1);
  }
  // The record wakes a writer that waits in its dequeue. A full queue means the
  // writer is not waiting, and nothing would make room once it has stopped, so
  // then the record is kept and written after the rest.
  else if (!is_full())
  {
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + get_QueueTimeout();
    if (enqueue_tail(last, &deadline) != -1)
      last = nullptr;
  }

  if (m_writerStarted)
    ACE_Thread_Manager::instance()->join(m_writerId);
  m_writerStarted = false;

  // Whatever the writer left behind is written in order, so the shutdown
  // record stays the last line.
  ACE_Time_Value now = ACE_OS::gettimeofday();
  while (!is_empty())
  {
    CY_Log_MessageEx* rec = nullptr;
    if (dequeue_head(rec, &now) == -1)
      break;
    write_Record(rec);
  }
  if (last != nullptr)
    write_Record(last);

  if (m_file != nullptr)
  {
    std::fflush(m_file);
    std::fclose(m_file);
    m_file = nullptr;
  }
  std::fflush(stdout);
}

void CY_YELVO_Logger::set_queue_timeout_for_test(const ACE_Time_Value& tv)
{
  long long usec = static_cast<long long>(tv.sec()) * 1000000LL + tv.usec();
  if (usec <= 0)
    usec = 1;
  g_testTimeoutUsec.store(usec);
  CY_YELVO_Logger* logger = g_instance.load();
  if (logger != nullptr)
    logger->m_timeoutUsec.store(usec);
}

void CY_YELVO_Logger::set_writer_stall_for_test(bool stall) { g_stallWriter.store(stall); }

bool CY_YELVO_Logger::writer_stalled_for_test() { return g_writerStalled.load(); }

void CY_YELVO_Logger::set_water_marks_for_test(size_t records)
{
  CY_YELVO_Logger* logger = g_instance.load();
  if (logger == nullptr)
    return;
  size_t bytes = records == 0 ? kDefaultWaterMark : records * sizeof(CY_Log_MessageEx);
  logger->high_water_mark(bytes);
  logger->low_water_mark(bytes);
}

unsigned long CY_YELVO_Logger::lines_written_for_test() { return g_linesWritten.load(); }
unsigned long CY_YELVO_Logger::queue_full_for_test() { return g_queueFull.load(); }

unsigned long CY_YELVO_Logger::idle_timeouts_for_test() { return g_idleTimeouts.load(); }
