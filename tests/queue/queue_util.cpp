/*
 * Gives the queue tests their plumbing: it builds sender and receiver records, starts
 * communicators from them, puts messages straight into a queue, lists what a queue still holds and
 * starts helper processes. Delivered messages go from Collect or CollectOther on the delivering
 * thread into the one Sink, where the test thread waits for a count and then reads a copy. The
 * Sink is shared by the whole process, so a test resets it before reusing counts. Log text comes
 * back by two routes: AceCapture for ACE records, and RecordTexts with CountText for the error
 * lines of a LogCapture.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "queue_fixture.h"
#include "../mq/mq_util.h"

extern char** environ;

#ifndef QUEUE_HELPER_PATH
#define QUEUE_HELPER_PATH ""
#endif

namespace qt
{
std::u16string W(const std::string& s) { return mqt::W(s); }
std::string N(const std::u16string& s) { return mqt::N(s); }

// Mode and action are plain ints cast to their enums, so a test can also pass values such as mode
// 5 or action 3.
yelvo_test::ConfigDataPtr Record(COMMTYPE role, const char* queue, const char* label, int mode, int action)
{
  yelvo_test::ConfigDataPtr r = yelvo_test::NewConfigData(CHNL_MSMQ);
  r->SetCommType(role);
  r->SetQueueCommType(QUEUE_MSMQ);
  r->SetQueueName(queue);
  r->SetMsgDescription(label);
  r->SetQueueImplType(static_cast<QUEUE_IMPLEMENTATION_TYPE>(mode));
  r->SetQueueActionValue(static_cast<QUEUE_ACTION>(action));
  r->SetMsgType(MESSAGE_EXPRESS);
  r->SetDestinationType(DESTINATION_DIRECT);
  r->SetServerAdd("127.0.0.1");
  r->SetPriority(3);
  r->setActivityLogType(YLOG_ERROR);
  return r;
}

// Null means either that the factory gave nothing or that Initialize failed; in the second case
// the communicator is destroyed here. The record stays with the caller.
std::unique_ptr<YComm> Start(YCommFactoryConfigData* rec)
{
  std::unique_ptr<YComm> c(YCommFactory().CreateInstance(rec));
  if (!c || c->Initialize(nullptr) != 0)
    return nullptr;
  return c;
}

namespace
{
// Looks the queue up and, on whatever error the lookup gives, tries to create it. An empty result
// means both failed.
std::u16string formatOf(const std::string& queue)
{
  std::u16string path = W(".\\private$\\" + queue);
  WCHAR fmt[256] = {0};
  DWORD len = 256;
  if (MQPathNameToFormatName(path.c_str(), fmt, &len) == MQ_OK)
    return fmt;
  QUEUEPROPID ids[1] = {PROPID_Q_PATHNAME};
  MQPROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_LPWSTR;
  v.pwszVal = &path[0];
  MQQUEUEPROPS props{1, ids, &v, nullptr};
  // The length is an in and out argument, so it is set again after the failed lookup.
  len = 256;
  return MQCreateQueue(nullptr, &props, fmt, &len) == MQ_OK ? std::u16string(fmt) : std::u16string();
}
}  // namespace

// Creates the queue if needed. The handle is closed whether or not the send worked, so it does not
// add to the open handles a test counts.
bool Put(const std::string& queue, const Msg& m)
{
  std::u16string fmt = formatOf(queue);
  QUEUEHANDLE h = nullptr;
  if (fmt.empty() || MQOpenQueue(fmt.c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &h) != MQ_OK)
    return false;
  mqt::Msg out;
  out.body = m.body;
  out.label = W(m.label);
  out.app = static_cast<unsigned long>(m.app);
  out.priority = static_cast<int>(m.priority);
  HRESULT hr = mqt::Send(h, out);
  MQCloseQueue(h);
  return hr == MQ_OK;
}

bool Put(const std::string& queue, const std::string& label, const std::string& body)
{
  Msg m;
  m.label = label;
  m.body = body;
  return Put(queue, m);
}

std::vector<ymq_test::Message> List(const std::string& queue, bool journal)
{
  std::vector<ymq_test::Message> out;
  ymq_test::ListMessages(queue, journal, &out);
  return out;
}

std::vector<std::string> Bodies(const std::string& queue)
{
  std::vector<std::string> out;
  for (auto& m : List(queue))
    out.push_back(m.body);
  return out;
}

Sink& Sink::Get()
{
  // Never destroyed, so a worker that still delivers during process exit finds a live object.
  static Sink* s = new Sink;
  return *s;
}

void Sink::Reset()
{
  std::lock_guard<std::mutex> g(m_lock);
  m_items.clear();
  // Without this a hook set by an earlier test would run on the next delivery.
  hook = nullptr;
}

std::vector<Delivered> Sink::Items()
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_items;
}

// True once at least count items are there, including those that came before the call; false when
// ms runs out. Extra items also satisfy it, so tests compare the full list afterwards.
bool Sink::WaitFor(size_t count, int ms)
{
  std::unique_lock<std::mutex> lk(m_lock);
  return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_items.size() >= count; });
}

void Sink::Add(const Delivered& d)
{
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_items.push_back(d);
  }
  m_cv.notify_all();
}

namespace
{
int collect(const char* tag, char* data, unsigned int length, void* handle)
{
  Delivered d;
  d.body = std::string(tag) + std::string(data, length);
  d.length = length;
  // Reads one byte past the length, so the buffer handed to the callback must hold length + 1
  // bytes.
  d.nulAfter = data[length] == 0;
  d.nullHandle = handle == nullptr;
  Sink::Get().Add(d);
  // Runs after Add and outside the Sink's lock, so the hook may use the Sink. One load keeps the
  // test and the call on the same value.
  if (auto h = Sink::Get().hook.load())
    h(d);
  return 0;
}
}  // namespace

int Collect(char* data, unsigned int length, void* handle) { return collect("", data, length, handle); }
int CollectOther(char* data, unsigned int length, void* handle) { return collect("other:", data, length, handle); }

AceCapture::AceCapture()
{
  ACE_Log_Msg* m = ACE_Log_Msg::instance();
  m_old = m->msg_callback(this);
  m_oldFlags = m->flags();
  m->set_flags(ACE_Log_Msg::MSG_CALLBACK);
}

AceCapture::~AceCapture()
{
  ACE_Log_Msg* m = ACE_Log_Msg::instance();
  m->msg_callback(m_old);
  // The flag is cleared only if this object turned it on; an outer capture keeps its own.
  if ((m_oldFlags & ACE_Log_Msg::MSG_CALLBACK) == 0)
    m->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
}

void AceCapture::log(ACE_Log_Record& record)
{
  std::string t = record.msg_data();
  while (!t.empty() && t.back() == '\n')
    t.pop_back();
  std::lock_guard<std::mutex> g(m_lock);
  m_texts.push_back(t);
}

std::vector<std::string> AceCapture::Texts()
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_texts;
}

bool AceCapture::Has(const std::string& text)
{
  for (auto& t : Texts())
    if (t == text)
      return true;
  return false;
}

// Takes what follows the second separator. For "Error : 7 : open failed : no access" the search
// starts at 8, finds " : " at 9 and returns "open failed : no access", later separators included.
std::string RecordText(const std::string& line)
{
  size_t p = line.find("Error : ");
  if (p == std::string::npos)
    return std::string();
  size_t q = line.find(" : ", p + 8);
  return q == std::string::npos ? std::string() : line.substr(q + 3);
}

namespace
{
// Lines already read from each capture, so several counts can look at them.
std::map<const void*, std::vector<std::string>>& seenLines()
{
  static std::map<const void*, std::vector<std::string>> m;
  return m;
}
}  // namespace

void Forget(yelvo_test::LogCapture& log)
{
  log.Lines();
  seenLines()[&log].clear();
}

std::vector<std::string> RecordTexts(yelvo_test::LogCapture& log)
{
  std::vector<std::string> out;
  std::vector<std::string>& seen = seenLines()[&log];
  for (auto& l : log.Lines())
    seen.push_back(l);
  for (auto& l : seen)
  {
    std::string t = RecordText(l);
    // An error line without a second separator still counts, as an empty text.
    if (!t.empty() || l.find("Error : ") != std::string::npos)
      out.push_back(t);
  }
  return out;
}

int CountText(yelvo_test::LogCapture& log, const std::string& text)
{
  int n = 0;
  for (auto& t : RecordTexts(log))
    if (t == text)
      ++n;
  return n;
}

namespace
{
int spawnWith(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutFile)
{
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, which must not change until the spawn is done.
  for (auto& a : all)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // No PATH search is made, so program must be a usable path. The child gets this process's
  // environment.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}
}  // namespace

int SpawnProgram(const std::string& program, const std::vector<std::string>& args)
{
  return spawnWith(program, args, std::string());
}

int Spawn(const std::vector<std::string>& args, const std::string& stdoutFile)
{
  return spawnWith(QUEUE_HELPER_PATH, args, stdoutFile);
}

int WaitChild(int pid, int seconds) { return mqt::WaitChild(pid, seconds); }

std::vector<std::string> ReadLines(const std::string& file) { return mqt::ReadLines(file); }
}  // namespace qt
