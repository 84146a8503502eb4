// Messages per second through the local queue manager, 100-byte bodies (and
// 4 KiB between processes):
// sending and receiving in one process, and a sender process feeding a
// receiver process, and how soon a receive pending in one process sees another
// process's send (its median as p50_ms). Express commits without a sync,
// recoverable with one.
//   mq_bench [benchmark flags]          (store in a fresh directory under $TMPDIR or /tmp)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <vector>

#include "mq_bench_support.h"
#include "platform/mq/YMQ.h"
#include "platform/mq/YMQTest.h"

// Times a local message queue within one process and between this process and copies of itself.
// Sender and Receiver wrap the property arrays that the send and receive calls need, and the BM_
// functions drive them over queues that formatOf finds or creates. For the two-process runs the
// binary starts itself with a mode argument, which main checks before anything else and hands to
// sendChild or sendStamp. Parent and child meet through the store path in g_store and the queue
// name, both passed on the command line, so the parent must create the queue before it spawns.
extern char** environ;

namespace
{
const int kBatch = 1000;
std::string g_self;
std::string g_store;

using mq_bench::formatOf;
using mq_bench::open;
using mq_bench::W;

// Keeps the message and its property arrays together. props points into ids and vars, and vars
// points into body and label, so an instance must stay where it was built: a copy would still
// refer to the source's buffers.
struct Sender
{
  std::vector<unsigned char> body;
  WCHAR label[8] = u"bench";
  MSGPROPID ids[4] = {PROPID_M_BODY, PROPID_M_LABEL, PROPID_M_PRIORITY, PROPID_M_DELIVERY};
  MQPROPVARIANT vars[4];
  MQMSGPROPS props;
  explicit Sender(int delivery, size_t size = 100) : body(size, 'b')
  {
    std::memset(vars, 0, sizeof vars);
    vars[0].vt = VT_VECTOR | VT_UI1;
    vars[0].caub.cElems = static_cast<ULONG>(body.size());
    vars[0].caub.pElems = body.data();
    vars[1].vt = VT_LPWSTR;
    vars[1].pwszVal = label;
    vars[2].vt = VT_UI1;
    vars[2].bVal = 3;
    vars[3].vt = VT_UI1;
    vars[3].bVal = static_cast<UCHAR>(delivery);
    // The 4 is the length of both ids and vars, and entry i of one describes entry i of the other,
    // so a new property means changing all three together.
    props = MQMSGPROPS{4, ids, vars, nullptr};
  }
  bool send(QUEUEHANDLE h) { return MQSendMessage(h, &props, nullptr) == MQ_OK; }
};

struct Receiver
{
  // Room for the largest body sent here, 4096 bytes. As in Sender, the property array points at
  // these members.
  unsigned char body[8192];
  WCHAR label[64];
  MSGPROPID ids[4] = {PROPID_M_BODY_SIZE, PROPID_M_BODY, PROPID_M_LABEL_LEN, PROPID_M_LABEL};
  MQPROPVARIANT vars[4];
  MQMSGPROPS props;
  Receiver()
  {
    std::memset(vars, 0, sizeof vars);
    vars[0].vt = VT_UI4;
    vars[1].vt = VT_VECTOR | VT_UI1;
    vars[1].caub.cElems = sizeof body;
    vars[1].caub.pElems = body;
    vars[2].vt = VT_UI4;
    vars[3].vt = VT_LPWSTR;
    vars[3].pwszVal = label;
    props = MQMSGPROPS{4, ids, vars, nullptr};
  }
  bool receive(QUEUEHANDLE h, DWORD timeout)
  {
    // The label length is input and output: it gives the buffer's size in characters, and the
    // receive overwrites it with the label's length. Without this reset the second call would
    // offer only the few characters of "bench".
    vars[2].ulVal = 64;
    return MQReceiveMessage(h, timeout, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr,
                            nullptr) == MQ_OK;
  }
};

void BM_Send(benchmark::State& state)
{
  std::u16string fmt = formatOf("send" + std::to_string(state.range(0)), true);
  QUEUEHANDLE s = open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = open(fmt, MQ_RECEIVE_ACCESS);
  Sender tx(static_cast<int>(state.range(0)));
  for (auto _ : state)
  {
    for (int i = 0; i < kBatch; ++i)
      if (!tx.send(s))
        state.SkipWithError("send failed");
    // Emptying the queue is kept out of the timing, and each iteration starts with no backlog from
    // the one before.
    state.PauseTiming();
    MQPurgeQueue(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  MQCloseQueue(s);
  MQCloseQueue(r);
}

void BM_Receive(benchmark::State& state)
{
  std::u16string fmt = formatOf("recv" + std::to_string(state.range(0)), true);
  QUEUEHANDLE s = open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = open(fmt, MQ_RECEIVE_ACCESS);
  Sender tx(static_cast<int>(state.range(0)));
  Receiver rx;
  for (auto _ : state)
  {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i)
      tx.send(s);
    state.ResumeTiming();
    // The batch was queued in the untimed part above, so a timeout of 0 suffices and no waiting is
    // measured.
    for (int i = 0; i < kBatch; ++i)
      if (!rx.receive(r, 0))
        state.SkipWithError("receive failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  MQCloseQueue(s);
  MQCloseQueue(r);
}

// A sender process sends kBatch * 5 messages; this process receives them all.
void BM_TwoProcesses(benchmark::State& state)
{
  const int count = kBatch * 5;
  std::string queue = "pair" + std::to_string(state.range(0)) + "_" + std::to_string(state.range(1));
  std::u16string fmt = formatOf(queue, true);
  QUEUEHANDLE r = open(fmt, MQ_RECEIVE_ACCESS);
  Receiver rx;
  for (auto _ : state)
  {
    // argv holds pointers into these strings, so they must live until posix_spawn returns.
    // sendChild reads them by position: count in argv[4], delivery in argv[5], body size in
    // argv[6].
    std::string n = std::to_string(count), d = std::to_string(state.range(0));
    std::string b = std::to_string(state.range(1));
    char* argv[] = {&g_self[0], const_cast<char*>("--send-child"), &g_store[0], &queue[0], &n[0],
                    &d[0], &b[0], nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
    {
      state.SkipWithError("spawn failed");
      break;
    }
    // The timeout of 10000 ms also has to cover the child's start, which is part of the measured
    // time. A failure leaves only this loop, so the child is still waited for below.
    for (int i = 0; i < count; ++i)
      if (!rx.receive(r, 10000))
      {
        state.SkipWithError("receive failed");
        break;
      }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * count);
  MQCloseQueue(r);
}

// CLOCK_MONOTONIC is common to all processes of the machine, so a stamp taken in the child can be
// subtracted from a reading in the parent.
long long monotonicNs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// How long a receive pending in this process waits after another process's
// send: the child stamps the body with the monotonic clock just before sending.
void BM_CrossProcessWake(benchmark::State& state)
{
  std::string queue = "wake";
  std::u16string fmt = formatOf(queue, true);
  QUEUEHANDLE r = open(fmt, MQ_RECEIVE_ACCESS);
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  // Ties the queue handle to the port, so the end of an overlapped receive on it can be collected
  // with GetQueuedCompletionStatus.
  CreateIoCompletionPort(r, port, 0, 1);
  Receiver rx;
  OVERLAPPED ovl;
  std::vector<double> samples;
  for (auto _ : state)
  {
    std::memset(&ovl, 0, sizeof ovl);
    rx.vars[2].ulVal = 64;
    // Posted before the child is spawned, so the receive is already pending when the message
    // arrives. ovl and the buffers of rx must stay in place until it completes.
    if (MQReceiveMessage(r, INFINITE, MQ_ACTION_RECEIVE, &rx.props, &ovl, nullptr, nullptr,
                         nullptr) != MQ_INFORMATION_OPERATION_PENDING)
    {
      state.SkipWithError("receive not pending");
      break;
    }
    char* argv[] = {&g_self[0], const_cast<char*>("--send-stamp"), &g_store[0], &queue[0], nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
    {
      state.SkipWithError("spawn failed");
      break;
    }
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED got = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &got, 10000);
    // Read before waitpid, so the child's shutdown does not count towards the wake time.
    long long now = monotonicNs();
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok)
    {
      state.SkipWithError("no completion");
      break;
    }
    // The body carries no terminator, so the received size bounds the text before atoll parses it.
    std::string body(reinterpret_cast<char*>(rx.body), rx.vars[0].ulVal);
    double seconds = static_cast<double>(now - std::atoll(body.c_str())) / 1e9;
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  if (!samples.empty())
  {
    std::sort(samples.begin(), samples.end());
    // With 20 samples this takes index 10, the eleventh smallest; the factor turns seconds into
    // milliseconds.
    state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
  }
  CloseHandle(port);
  MQCloseQueue(r);
}

int sendStamp(char** argv)
{
  if (ymq_set_store_path(argv[2]) != 0)
    return 2;
  QUEUEHANDLE s = open(formatOf(argv[3], false), MQ_SEND_ACCESS);
  if (s == nullptr)
    return 3;
  Sender tx(0);
  // Stamped after the store and the queue are open, so their cost stays out of the result. The
  // text must outlive the send because the body property points at it.
  std::string stamp = std::to_string(monotonicNs());
  tx.vars[0].caub.cElems = static_cast<ULONG>(stamp.size());
  tx.vars[0].caub.pElems = reinterpret_cast<UCHAR*>(&stamp[0]);
  int rc = tx.send(s) ? 0 : 4;
  MQCloseQueue(s);
  ymq_shutdown();
  return rc;
}

int sendChild(char** argv)
{
  if (ymq_set_store_path(argv[2]) != 0)
    return 2;
  QUEUEHANDLE s = open(formatOf(argv[3], false), MQ_SEND_ACCESS);
  if (s == nullptr)
    return 3;
  Sender tx(std::atoi(argv[5]), static_cast<size_t>(std::atoi(argv[6])));
  int count = std::atoi(argv[4]);
  for (int i = 0; i < count; ++i)
    if (!tx.send(s))
      return 4;
  MQCloseQueue(s);
  ymq_shutdown();
  return 0;
}

// FTW_DEPTH hands over a directory's contents before the directory itself, so remove finds each
// directory already empty.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

BENCHMARK(BM_Send)->ArgName("recoverable")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->ArgName("recoverable")->Arg(0)->Arg(1)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoProcesses)->ArgNames({"recoverable", "bytes"})->Args({0, 100})->Args({1, 100})
    ->Args({0, 4096})->Args({1, 4096})->UseRealTime()->Iterations(3)
    ->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CrossProcessWake)->UseManualTime()->Iterations(20)->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  if (argc == 7 && std::strcmp(argv[1], "--send-child") == 0)
    return sendChild(argv);
  if (argc == 4 && std::strcmp(argv[1], "--send-stamp") == 0)
    return sendStamp(argv);
  g_self = argv[0];
  // posix_spawn does not search PATH, so a bare program name would not be found; the /proc link
  // leads to the running binary instead.
  if (g_self.find('/') == std::string::npos)
    g_self = "/proc/self/exe";
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/yelvo-mq-bench-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr)
    return 2;
  g_store = templ;
  ymq_set_store_path(g_store.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ymq_shutdown();
  ::nftw(g_store.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
