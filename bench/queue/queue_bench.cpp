// Messages per second from a sender process to a receiver process: through
// the queue channel (factory communicators, labelled receive) and through the
// bare queue manager (synchronous receives), express and recoverable, 100-byte
// and 4 KiB bodies, in one run. One row reads with the peek action; the last
// rows have four sender processes at once.
//   queue_bench [benchmark flags]      (store in a fresh directory under $TMPDIR or /tmp)
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <thread>
#include <vector>

#include "YCommFactory.h"
#include "core/YLibrary.h"
#include "platform/mq/YMQ.h"
#include "platform/mq/YMQTest.h"

// Compares two ways of moving messages from sender processes to this one: the factory's queue
// channel and direct queue calls. Each benchmark opens its receiving end first, then spawnSender
// starts copies of this binary, whose main passes them to bareSend or channelSend. Direct receives
// are counted by the loop that makes them; channel messages arrive through onRead, which raises
// g_received while the benchmark polls it. Both sides must use the same store path and queue name,
// and setRecord gives both channel ends matching settings.
extern char** environ;

namespace
{
// Messages per sender process, so a run with four senders expects 8000.
const int kCount = 2000;
std::string g_self;
std::string g_store;
// Raised by the read callback and polled by the benchmark loop. It is reset before the senders of
// an iteration start, since a later reset could drop messages already counted.
std::atomic<int> g_received{0};

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Looks the queue up first and creates it only when that fails, so parent and child can both call
// it with the same name. The result is empty when creation fails too.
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
  // The length is input and output, so the buffer's full size is given again after the failed
  // lookup.
  len = 256;
  return MQCreateQueue(nullptr, &props, fmt, &len) == MQ_OK ? std::u16string(fmt) : std::u16string();
}

// Fills the record for either end of the channel: the receiver passes COMM_CLIENT and the sending
// process COMM_SERVER. Queue name, delivery and implementation type have to agree between the two,
// which is why both go through here.
void setRecord(YCommFactoryConfigData& r, COMMTYPE role, const std::string& queue, bool recoverable, int action)
{
  r.SetCommType(role);
  r.SetQueueCommType(QUEUE_MSMQ);
  r.SetQueueName(queue.c_str());
  r.SetMsgDescription("bench");
  r.SetServerAdd("127.0.0.1");
  r.SetMsgType(recoverable ? MESSAGE_RECOVERABLE : MESSAGE_EXPRESS);
  r.SetPriority(3);
  r.SetQueueImplType(QUEUE_IMPL_LABELLED);
  r.SetQueueActionValue(static_cast<QUEUE_ACTION>(action));
  r.setActivityLogType(YLOG_ERROR);
}

int onRead(char*, unsigned int, void*)
{
  // Relaxed order is enough because the poller uses only the number and reads no message data on
  // the strength of it.
  g_received.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Starts this binary in a sending mode and returns its pid, or -1 when the spawn fails. The child
// reads its arguments by position: store in argv[2], queue in argv[3], count in argv[4], body size
// in argv[5], recoverable in argv[6]. With the program name and mode that makes the 7 main tests
// for.
pid_t spawnSender(const char* kind, const std::string& queue, int size, int recoverable)
{
  std::string n = std::to_string(kCount), s = std::to_string(size), d = std::to_string(recoverable);
  // A local copy, because argv takes pointers to non-const characters.
  std::string q = queue;
  char* argv[] = {&g_self[0], const_cast<char*>(kind), &g_store[0], &q[0], &n[0], &s[0], &d[0], nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
    return -1;
  return pid;
}

// The bare queue manager: synchronous receives of a raw sender's messages.
void BM_Bare(benchmark::State& state)
{
  int recoverable = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  // Each combination of arguments gets its own queue, such as "bare1_4096", so leftovers of one
  // row cannot be received by another.
  std::string queue = "bare" + std::to_string(recoverable) + "_" + std::to_string(size);
  QUEUEHANDLE r = nullptr;
  MQOpenQueue(formatOf(queue).c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &r);
  std::vector<unsigned char> body(8192);
  WCHAR label[64];
  MSGPROPID ids[4] = {PROPID_M_BODY_SIZE, PROPID_M_BODY, PROPID_M_LABEL_LEN, PROPID_M_LABEL};
  MQPROPVARIANT vars[4];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_UI4;
  vars[1].vt = VT_VECTOR | VT_UI1;
  vars[1].caub.cElems = static_cast<ULONG>(body.size());
  vars[1].caub.pElems = body.data();
  vars[2].vt = VT_UI4;
  vars[3].vt = VT_LPWSTR;
  vars[3].pwszVal = label;
  MQMSGPROPS props{4, ids, vars, nullptr};
  for (auto _ : state)
  {
    pid_t pid = spawnSender("--bare-send", queue, size, recoverable);
    if (pid < 0)
    {
      state.SkipWithError("spawn failed");
      break;
    }
    for (int i = 0; i < kCount; ++i)
    {
      // Restores the label buffer's capacity, which the previous receive replaced with the length
      // of the label it read.
      vars[2].ulVal = 64;
      if (MQReceiveMessage(r, 10000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr, nullptr) != MQ_OK)
      {
        state.SkipWithError("receive failed");
        break;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  MQCloseQueue(r);
}

// The channel: a factory sender process and this process's factory receiver.
void BM_Channel(benchmark::State& state)
{
  int recoverable = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  int action = static_cast<int>(state.range(2));
  // The action is part of the name, so the peek row "chan0_100_1" and the receive row
  // "chan0_100_2" do not share a queue.
  std::string queue = "chan" + std::to_string(recoverable) + "_" + std::to_string(size) + "_" + std::to_string(action);
  YCommFactoryConfigData rec(CHNL_MSMQ);
  setRecord(rec, COMM_CLIENT, queue, recoverable != 0, action);
  YComm* comm = YCommFactory().StartNetwork(&rec);
  // The callback is installed before the first sender starts. Deleting comm in the failure branch
  // also covers a null pointer, for which delete does nothing.
  if (comm == nullptr || comm->AsynchRead(onRead, true) != 0)
  {
    state.SkipWithError("receiver failed");
    delete comm;
    return;
  }
  for (auto _ : state)
  {
    g_received = 0;
    pid_t pid = spawnSender("--channel-send", queue, size, recoverable);
    if (pid < 0)
    {
      state.SkipWithError("spawn failed");
      break;
    }
    // The deadline turns a lost message into a reported error instead of an endless wait. The 200
    // microsecond sleep between polls can add about that much to the measured time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_received.load(std::memory_order_relaxed) < kCount && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked again because the loop above ends either on the full count or on the deadline.
    if (g_received.load() < kCount)
    {
      state.SkipWithError("messages missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  delete comm;
}

// Four sender processes at once into one queue while this process receives:
// the aggregate rate. Args: recoverable, body bytes, channel (1) or bare (0).
void BM_FourSenders(benchmark::State& state)
{
  const int senders = 4;
  int recoverable = static_cast<int>(state.range(0)), size = static_cast<int>(state.range(1));
  bool channel = state.range(2) != 0;
  std::string queue = "four" + std::to_string(recoverable) + "_" + std::to_string(size) + (channel ? "c" : "b");
  // One of these two is used per run: comm for the channel, r for direct receives. The other stays
  // null, which the cleanup at the end allows for.
  YComm* comm = nullptr;
  QUEUEHANDLE r = nullptr;
  std::vector<unsigned char> body(8192);
  WCHAR label[64];
  MSGPROPID ids[4] = {PROPID_M_BODY_SIZE, PROPID_M_BODY, PROPID_M_LABEL_LEN, PROPID_M_LABEL};
  MQPROPVARIANT vars[4];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_UI4;
  vars[1].vt = VT_VECTOR | VT_UI1;
  vars[1].caub.cElems = static_cast<ULONG>(body.size());
  vars[1].caub.pElems = body.data();
  vars[2].vt = VT_UI4;
  vars[3].vt = VT_LPWSTR;
  vars[3].pwszVal = label;
  MQMSGPROPS props{4, ids, vars, nullptr};
  YCommFactoryConfigData rec(CHNL_MSMQ);
  if (channel)
  {
    setRecord(rec, COMM_CLIENT, queue, recoverable != 0, QUEUE_ACTION_RECEIVE);
    comm = YCommFactory().StartNetwork(&rec);
    if (comm == nullptr || comm->AsynchRead(onRead, true) != 0)
    {
      state.SkipWithError("receiver failed");
      delete comm;
      return;
    }
  }
  else
    MQOpenQueue(formatOf(queue).c_str(), MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &r);
  for (auto _ : state)
  {
    g_received = 0;
    std::vector<pid_t> pids;
    // All four are started before this process turns to receiving or polling. A failed spawn
    // leaves -1 in the list.
    for (int k = 0; k < senders; ++k)
      pids.push_back(spawnSender(channel ? "--channel-send" : "--bare-send", queue, size, recoverable));
    bool ok = true;
    if (channel)
    {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (g_received.load(std::memory_order_relaxed) < senders * kCount && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ok = g_received.load() >= senders * kCount;
    }
    else
      for (int i = 0; ok && i < senders * kCount; ++i)
      {
        vars[2].ulVal = 64;
        // The first failed or timed-out receive clears ok, which ends the loop.
        ok = MQReceiveMessage(r, 10000, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr, nullptr) == MQ_OK;
      }
    for (pid_t pid : pids)
    {
      int status = 0;
      // Entries of -1 must be skipped, as waitpid takes that value to mean any child. All children
      // are waited for before a failure can leave the outer loop.
      if (pid > 0)
        ::waitpid(pid, &status, 0);
    }
    if (!ok)
    {
      state.SkipWithError("messages missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * senders * kCount);
  delete comm;
  if (r != nullptr)
    MQCloseQueue(r);
}

// Sends with direct calls and reports through the exit code: 2 for the store, 3 for the queue, 4
// for a failed send.
int bareSend(char** argv)
{
  if (ymq_set_store_path(argv[2]) != 0)
    return 2;
  QUEUEHANDLE s = nullptr;
  if (MQOpenQueue(formatOf(argv[3]).c_str(), MQ_SEND_ACCESS, MQ_DENY_NONE, &s) != MQ_OK)
    return 3;
  int count = std::atoi(argv[4]);
  std::vector<unsigned char> body(static_cast<size_t>(std::atoi(argv[5])), 'b');
  WCHAR label[8] = u"bench";
  // Order and count must match vars and the 5 in props. The first property keeps the zero that
  // memset gave it.
  MSGPROPID ids[5] = {PROPID_M_APPSPECIFIC, PROPID_M_BODY, PROPID_M_LABEL, PROPID_M_PRIORITY, PROPID_M_DELIVERY};
  MQPROPVARIANT vars[5];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_UI4;
  vars[1].vt = VT_VECTOR | VT_UI1;
  vars[1].caub.cElems = static_cast<ULONG>(body.size());
  vars[1].caub.pElems = body.data();
  vars[2].vt = VT_LPWSTR;
  vars[2].pwszVal = label;
  vars[3].vt = VT_UI1;
  // The same priority that setRecord sets, so direct and channel messages do not differ in it.
  vars[3].bVal = 3;
  vars[4].vt = VT_UI1;
  vars[4].bVal = static_cast<UCHAR>(std::atoi(argv[6]));
  MQMSGPROPS props{5, ids, vars, nullptr};
  for (int i = 0; i < count; ++i)
    if (MQSendMessage(s, &props, nullptr) != MQ_OK)
      return 4;
  MQCloseQueue(s);
  ymq_shutdown();
  return 0;
}

// The channel counterpart of bareSend, with the same argument positions and exit codes. Failures
// set rc instead of returning, so that the library is shut down on every path once it has been
// initialized.
int channelSend(char** argv)
{
  if (ymq_set_store_path(argv[2]) != 0)
    return 2;
  yelvo_library_init();
  int rc = 0;
  {
    // The inner block ends the record's life before yelvo_library_fini runs; comm is deleted
    // inside it for the same reason.
    YCommFactoryConfigData rec(CHNL_MSMQ);
    setRecord(rec, COMM_SERVER, argv[3], std::atoi(argv[6]) != 0, QUEUE_ACTION_RECEIVE);
    YComm* comm = YCommFactory().StartNetwork(&rec);
    if (comm == nullptr)
      rc = 3;
    std::vector<unsigned char> body(static_cast<size_t>(std::atoi(argv[5])), 'b');
    int count = std::atoi(argv[4]);
    // The null test lets a failed start fall through to the cleanup with rc still 3.
    for (int i = 0; comm != nullptr && i < count; ++i)
      if (comm->Write(body.data(), static_cast<unsigned>(body.size())) != 0)
      {
        rc = 4;
        break;
      }
    delete comm;
  }
  yelvo_library_fini();
  return rc;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

// Args: recoverable, body bytes (, action for the channel: 2 receive, 1 peek).
BENCHMARK(BM_Bare)->ArgNames({"recoverable", "bytes"})->Args({0, 100})->Args({1, 100})->Args({0, 4096})
    ->Args({1, 4096})->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
// One iteration per repetition means BM_Channel runs afresh each time, opening its receiver again
// outside the timed loop.
BENCHMARK(BM_Channel)->ArgNames({"recoverable", "bytes", "action"})->Args({0, 100, 2})->Args({1, 100, 2})
    ->Args({0, 4096, 2})->Args({1, 4096, 2})->Args({0, 100, 1})->UseRealTime()->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// Args: recoverable, body bytes, channel (1) or bare (0).
BENCHMARK(BM_FourSenders)->ArgNames({"recoverable", "bytes", "channel"})->Args({1, 100, 0})->Args({1, 100, 1})
    ->Args({0, 100, 1})->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  // The sending modes are handled before the benchmark setup, so a child makes no directory of its
  // own and uses the store named in its arguments.
  if (argc == 7 && std::strcmp(argv[1], "--bare-send") == 0)
    return bareSend(argv);
  if (argc == 7 && std::strcmp(argv[1], "--channel-send") == 0)
    return channelSend(argv);
  g_self = argv[0];
  if (g_self.find('/') == std::string::npos)
    g_self = "/proc/self/exe";
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/yelvo-queue-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real directory name only after
  // this call.
  if (::mkdtemp(&templ[0]) == nullptr)
    return 2;
  g_store = templ;
  if (::chdir(g_store.c_str()) != 0)  // activity logs land beside the store
    return 2;
  ymq_set_store_path(g_store.c_str());
  yelvo_library_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The library and then the queue manager are shut down before the directory holding the store is
  // deleted.
  yelvo_library_fini();
  ymq_shutdown();
  ::nftw(g_store.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
