#include "core/CY_YELVO_Logger.h"

#include <ace/ACE.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread_Manager.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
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
std::atomic<unsigned long> g_writerWakes{0};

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

size_t CY_Log_Message::text_Size(const char* text, unsigned int length)
{
  unsigned int len = text != nullptr ? length : 0;
  return (len > kMaxText ? kMaxText : len) + static_cast<size_t>(1);
}

CY_Log_Message::CY_Log_Message(const char* text, unsigned int length, size_t extra, char* storage)
    : m_text(nullptr), m_length(0)
{
  unsigned int len = text != nullptr ? length : 0;
  if (len > kMaxText)
    len = kMaxText;
  m_text = storage != nullptr ? storage : new (std::nothrow) char[static_cast<size_t>(len) + 1 + extra];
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
    : CY_Log_MessageEx(connName, text, length, funcName, level, configured, result, socket, nullptr)
{
}

CY_Log_MessageEx::CY_Log_MessageEx(const char* connName, const char* text, unsigned int length,
                                   const char* funcName, int level, int configured, int result,
                                   ACE_HANDLE socket, char* storage)
    : CY_Log_Message(text, length, nameLength(funcName) + 1 + nameLength(connName) + 1, storage),
      m_result(result),
      m_funcName(nullptr),
      m_level(level),
      m_configured(configured),
      m_connName(nullptr),
      m_socket(socket),
      m_external(storage != nullptr)
{
  char* at = extra_Space();
  if (at != nullptr)
  {
    m_funcName = at;
    m_connName = placeName(at, funcName, nameLength(funcName));
    placeName(m_connName, connName, nameLength(connName));
  }
}

size_t CY_Log_MessageEx::storage_Size(const char* connName, const char* text, unsigned int length,
                                      const char* funcName)
{
  return text_Size(text, length) + nameLength(funcName) + 1 + nameLength(connName) + 1;
}

// The names are part of the base's buffer, which the base releases unless
// it is the caller's.
CY_Log_MessageEx::~CY_Log_MessageEx()
{
  if (m_external)
    forget_Text();
}

// ---------------------------------------------------------------------------
// Logger

CY_YELVO_Logger::CY_YELVO_Logger()
    : m_running(false),
      m_timeoutUsec(kDefaultTimeoutUsec),
      m_file(nullptr),
      m_written(false),
      m_defaultName("NULL"),
      m_writerId(),
      m_writerStarted(false),
      m_head(nullptr),
      m_queuedBytes(0),
      m_highWater(16384),
      m_sleeping(false),
      m_spareCursor(0),
      m_batchLen(0),
      m_batchLines(0)
{
  for (std::atomic<Node*>& slot : m_spare)
    slot.store(nullptr, std::memory_order_relaxed);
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
  for (std::atomic<Node*>& slot : m_spare)
    ::operator delete(slot.exchange(nullptr));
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
    // The room is reserved before the record is made, so a full queue costs
    // no allocation; a compare-exchange, so that a refused caller never
    // counts for a moment and the mark stays exact.
    size_t used = m_queuedBytes.load(std::memory_order_relaxed);
    const size_t mark = m_highWater.load(std::memory_order_relaxed);
    bool room = true;
    do
    {
      if (used >= mark)
      {
        room = false;
        break;
      }
    } while (!m_queuedBytes.compare_exchange_weak(used, used + kRecordCharge,
                                                  std::memory_order_relaxed));
    if (!room)
    {
      g_queueFull.fetch_add(1, std::memory_order_relaxed);
      writeOut(kQueueFull, sizeof kQueueFull - 1);
    }
    else
    {
      Node* node = make_Node(connName, text, length, funcName, level, configured, result, socket);
      if (node != nullptr)
      {
        push(node);
        size_t count = used / kRecordCharge + 1;
        rc = count < static_cast<size_t>(INT_MAX) ? static_cast<int>(count) : INT_MAX;
      }
      else
      {
        m_queuedBytes.fetch_sub(kRecordCharge, std::memory_order_relaxed);
        writeOut(kEnqueueFailed, sizeof kEnqueueFailed - 1);
      }
    }
  }
  g_inFlight.fetch_sub(1);
  return rc;
}

namespace
{
// Where this thread looks for a spare block next (0: not yet placed). Trivial,
// so nothing is destroyed at thread or process exit. Threads start apart, so
// that they do not all look at the same slots.
thread_local unsigned t_spareCursor = 0;
std::atomic<unsigned> g_spareStart{0};

unsigned nextSpareSlot()
{
  unsigned& cursor = t_spareCursor;
  if (cursor == 0)
    cursor = g_spareStart.fetch_add(1, std::memory_order_relaxed) * 67u + 1u;
  return cursor++;
}
}  // namespace

CY_YELVO_Logger::Node* CY_YELVO_Logger::make_Node(const char* connName, const char* text,
                                                   unsigned int length, const char* funcName,
                                                   int level, int configured, int result,
                                                   ACE_HANDLE socket)
{
  size_t size = sizeof(Node) + CY_Log_MessageEx::storage_Size(connName, text, length, funcName);
  bool spare = size <= kSpareBlock;
  void* mem = nullptr;
  if (spare)
  {
    std::atomic<Node*>& slot = m_spare[nextSpareSlot() % kSpareSlots];
    if (slot.load(std::memory_order_relaxed) != nullptr)
      mem = slot.exchange(nullptr, std::memory_order_acquire);
    if (mem == nullptr)
      mem = ::operator new(kSpareBlock, std::nothrow);
  }
  else
    mem = ::operator new(size, std::nothrow);
  if (mem == nullptr)
    return nullptr;
  return new (mem) Node(connName, text, length, funcName, level, configured, result, socket,
                        static_cast<char*>(mem) + sizeof(Node), spare);
}

void CY_YELVO_Logger::free_Node(Node* node)
{
  bool spare = node->recyclable;
  node->~Node();
  if (spare)
  {
    // Two tries keep the writer's cost bounded when callers take few.
    for (int tries = 0; tries < 2; ++tries)
    {
      std::atomic<Node*>& slot = m_spare[m_spareCursor++ % kSpareSlots];
      if (slot.load(std::memory_order_relaxed) == nullptr)
      {
        slot.store(node, std::memory_order_release);
        return;
      }
    }
  }
  ::operator delete(node);
}

void CY_YELVO_Logger::push(Node* node)
{
  // One exchange puts the record on the list; its link follows at once. The
  // writer waits for a link still pending (it is a caller mid-push).
  Node* before = m_head.exchange(node);
  node->next.store(before, std::memory_order_release);
  // Sequentially consistent with the writer's store of m_sleeping and its
  // look at m_head: either it sees this record or this caller sees it sleep.
  if (m_sleeping.load() && m_sleeping.exchange(false))
    wake_Writer();
}

void CY_YELVO_Logger::wake_Writer()
{
  // Taking the lock once orders the wake after the writer's entry into its
  // wait, so it cannot be lost between its test and its sleep.
  {
    std::lock_guard<std::mutex> guard(m_wakeLock);
  }
  m_wake.notify_one();
  g_writerWakes.fetch_add(1, std::memory_order_relaxed);
}

bool CY_YELVO_Logger::wait_ForRecords()
{
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(get_QueueTimeoutUsec());
  std::unique_lock<std::mutex> guard(m_wakeLock);
  m_sleeping.store(true);
  bool woken = true;
  if (m_head.load() == nullptr)
    woken = m_wake.wait_until(guard, deadline,
                              [this] { return !m_sleeping.load() || !get_Running(); });
  m_sleeping.store(false);
  return woken;
}

CY_YELVO_Logger::Node* CY_YELVO_Logger::take_All(int bound_ms)
{
  Node* top = m_head.exchange(nullptr);
  Node* oldestFirst = nullptr;
  std::chrono::steady_clock::time_point giveUp =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms < 0 ? 0 : bound_ms);
  while (top != nullptr)
  {
    Node* before = top->next.load(std::memory_order_acquire);
    while (before == pending())
    {
      if (bound_ms >= 0 && std::chrono::steady_clock::now() > giveUp)
        before = nullptr;  // a caller stopped mid-push: what is older stays unreachable
      else
      {
        std::this_thread::yield();
        before = top->next.load(std::memory_order_acquire);
      }
    }
    top->next.store(oldestFirst, std::memory_order_relaxed);
    oldestFirst = top;
    top = before;
  }
  return oldestFirst;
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
    Node* batch = self->take_All(-1);
    if (batch == nullptr)
    {
      if (!self->wait_ForRecords())
      {
        // Idle for the queue time-out: what was written reaches the file.
        if (self->m_file != nullptr && self->m_written)
          std::fflush(self->m_file);
        self->m_written = false;
        g_idleTimeouts.fetch_add(1);
        continue;
      }
      // What woke the writer is written before it looks at anything else,
      // as a waiting dequeue returned its record.
      batch = self->take_All(-1);
    }
    if (batch != nullptr)
      self->write_Batch(batch);
  }
  return 0;
}

void CY_YELVO_Logger::write_Batch(Node* batch)
{
  // Records leave the queue's count as the writer takes them up, a few at a
  // time: the count's cache line then does not travel to the writer and back
  // for every record.
  const size_t kReleaseEvery = 32;
  size_t taken = 0;
  while (batch != nullptr)
  {
    Node* next = batch->next.load(std::memory_order_relaxed);
    if (++taken == kReleaseEvery)
    {
      m_queuedBytes.fetch_sub(taken * kRecordCharge, std::memory_order_relaxed);
      taken = 0;
    }
    add_Record(batch->rec);
    free_Node(batch);
    batch = next;
  }
  if (taken != 0)
    m_queuedBytes.fetch_sub(taken * kRecordCharge, std::memory_order_relaxed);
  flush_Batch();
}

bool CY_YELVO_Logger::add_Record(const CY_Log_MessageEx& rec)
{
  if (m_file == nullptr && open_LogFile() != 0)
  {
    writeOut(kOpenFailed, sizeof kOpenFailed - 1);
    return false;
  }
  if (kBatchSize - m_batchLen < kLineSize)
    flush_Batch();
  char* line = m_batch + m_batchLen;
  size_t n = build_Line(rec, line);
  if (rec.get_LogType() % 6 == 0)
    writeOut(line, n);
  m_batchLen += n;
  ++m_batchLines;
  return true;
}

void CY_YELVO_Logger::flush_Batch()
{
  if (m_batchLen == 0)
    return;
  std::fwrite(m_batch, 1, m_batchLen, m_file);
  m_written = true;
  g_linesWritten.fetch_add(m_batchLines, std::memory_order_relaxed);
  m_batchLen = 0;
  m_batchLines = 0;
}

size_t CY_YELVO_Logger::build_Line(const CY_Log_MessageEx& rec, char* out)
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

  Appender line{out, kLineSize, 0};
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

  Node* last = make_Node(nullptr, kShutdownText, sizeof kShutdownText - 1,
                         "CY_YELVO_Logger::cleanup_ActivityLogger", YLOG_INFO, YLOG_INFO, 0, 0);
  if (last == nullptr)
  {
    writeOut(kEnqueueFailed, sizeof kEnqueueFailed - 1);
  }
  // The record wakes a writer that sleeps. A full queue means the writer is
  // busy, and nothing would make room once it has stopped, so then the record
  // is kept and written after the rest.
  else if (m_queuedBytes.fetch_add(kRecordCharge) < m_highWater.load())
  {
    push(last);
    last = nullptr;
  }
  else
    m_queuedBytes.fetch_sub(kRecordCharge);
  if (m_sleeping.load() && m_sleeping.exchange(false))
    wake_Writer();

  if (m_writerStarted)
    ACE_Thread_Manager::instance()->join(m_writerId);
  m_writerStarted = false;

  // Whatever the writer left behind is written in order, so the shutdown
  // record stays the last line. Callers have left (cleanup waited for them);
  // one that has not is not waited for without end.
  write_Batch(take_All(1000));
  if (last != nullptr)
  {
    add_Record(last->rec);
    flush_Batch();
    free_Node(last);
  }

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
  logger->high_water_mark(records == 0 ? kDefaultWaterMark : records * kRecordCharge);
}

unsigned long CY_YELVO_Logger::lines_written_for_test() { return g_linesWritten.load(); }
unsigned long CY_YELVO_Logger::queue_full_for_test() { return g_queueFull.load(); }

unsigned long CY_YELVO_Logger::idle_timeouts_for_test() { return g_idleTimeouts.load(); }

unsigned long CY_YELVO_Logger::writer_wakes_for_test() { return g_writerWakes.load(); }
