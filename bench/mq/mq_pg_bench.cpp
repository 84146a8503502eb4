// Messages per second through PostgreSQL stores, 100-byte express bodies, on a
// throwaway cluster of this machine: receiving from a PostgreSQL store; the
// forwarder moving a SQLite store's outgoing messages to a PostgreSQL store of
// another computer; and 16 sender processes into one PostgreSQL queue (one
// insert per transaction, commits without waiting for the disk).
//   mq_pg_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ftw.h>
#include <string>
#include <thread>
#include <vector>

#include "mq_bench_support.h"
#include "platform/mq/YMQ.h"
#include "platform/mq/YMQTest.h"
#include "support/pg_cluster.h"

extern char** environ;

namespace
{
const int kBatch = 2000;
std::string g_self;
yelvo_test::PgCluster* g_pg = nullptr;
std::string g_dir;

using mq_bench::formatOf;
using mq_bench::open;
using mq_bench::W;

struct Sender
{
  std::vector<unsigned char> body = std::vector<unsigned char>(100, 'b');
  MSGPROPID ids[2] = {PROPID_M_BODY, PROPID_M_DELIVERY};
  MQPROPVARIANT vars[2];
  MQMSGPROPS props;
  Sender()
  {
    std::memset(vars, 0, sizeof vars);
    vars[0].vt = VT_VECTOR | VT_UI1;
    vars[0].caub.cElems = static_cast<ULONG>(body.size());
    vars[0].caub.pElems = body.data();
    vars[1].vt = VT_UI1;
    vars[1].bVal = MQMSG_DELIVERY_EXPRESS;
    props = MQMSGPROPS{2, ids, vars, nullptr};
  }
  bool send(QUEUEHANDLE h) { return MQSendMessage(h, &props, nullptr) == MQ_OK; }
};

struct Receiver
{
  unsigned char body[256];
  MSGPROPID ids[2] = {PROPID_M_BODY, PROPID_M_BODY_SIZE};
  MQPROPVARIANT vars[2];
  MQMSGPROPS props;
  Receiver()
  {
    std::memset(vars, 0, sizeof vars);
    vars[0].vt = VT_VECTOR | VT_UI1;
    vars[0].caub.cElems = sizeof body;
    vars[0].caub.pElems = body;
    vars[1].vt = VT_NULL;
    props = MQMSGPROPS{2, ids, vars, nullptr};
  }
  bool receive(QUEUEHANDLE h, DWORD timeout)
  {
    return MQReceiveMessage(h, timeout, MQ_ACTION_RECEIVE, &props, nullptr, nullptr, nullptr,
                            nullptr) == MQ_OK;
  }
};

void BM_PgReceive(benchmark::State& state)
{
  ymq_set_store_path(g_pg->Conninfo().c_str());
  std::u16string fmt = formatOf("recv", true);
  QUEUEHANDLE s = open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = open(fmt, MQ_RECEIVE_ACCESS);
  Sender tx;
  Receiver rx;
  for (auto _ : state)
  {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i)
      tx.send(s);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i)
      if (!rx.receive(r, 0))
        state.SkipWithError("receive failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  MQCloseQueue(s);
  MQCloseQueue(r);
}

// A process (whose destination is unreachable) leaves kBatch * 5 messages in
// the outgoing queue of a SQLite store; then this process opens the store and
// its forwarder moves them all.
void BM_Forwarder(benchmark::State& state)
{
  const int count = kBatch * 5;
  // The destination: computer "beta" with its queue in the cluster.
  ::setenv("YELVO_MQ_COMPUTER", "beta,10.77.0.2", 1);
  ymq_set_store_path(g_pg->Conninfo().c_str());
  formatOf("fwd", true);
  ymq_shutdown();
  ::setenv("YELVO_MQ_COMPUTER", "alpha,10.77.0.1", 1);
  std::string local = g_dir + "/sqlite";
  std::string refused = g_dir + "/refused.conf";
  std::ofstream(refused) << "[yelvo-10.77.0.2]\nhost=127.0.0.1\nport=1\n";
  for (auto _ : state)
  {
    state.PauseTiming();
    ymq_shutdown();
    std::string n = std::to_string(count);
    std::string env = "PGSERVICEFILE=" + refused;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PGSERVICEFILE=", 14) != 0)
        envp.push_back(*e);
    envp.push_back(&env[0]);
    envp.push_back(nullptr);
    char* argv[] = {&g_self[0], const_cast<char*>("--fill"), &local[0], &n[0], nullptr};
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()) == 0)
      ::waitpid(pid, &status, 0);
    if (status != 0)
    {
      state.SkipWithError("fill failed");
      break;
    }
    ymq_set_store_path(local.c_str());
    state.ResumeTiming();
    while (ymq_test::OutgoingCount() > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    g_pg->Sql("DELETE FROM yelvo_mq.messages");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  ymq_shutdown();
  ::unsetenv("YELVO_MQ_COMPUTER");
}

// Leaves count messages in the outgoing queue: exits without the bounded wait.
int fill(char** argv)
{
  if (ymq_set_store_path(argv[2]) != 0)
    return 2;
  QUEUEHANDLE s = open(W("DIRECT=TCP:10.77.0.2\\private$\\fwd"), MQ_SEND_ACCESS);
  if (s == nullptr)
    return 3;
  Sender tx;
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i)
    if (!tx.send(s))
      return 4;
  ::_exit(0);
}

// 16 sender processes, each kBatch messages into one queue.
void BM_PgSixteenSenders(benchmark::State& state)
{
  const int senders = 16;
  ymq_set_store_path(g_pg->Conninfo().c_str());
  formatOf("many", true);
  ymq_shutdown();
  std::string conninfo = g_pg->Conninfo();
  for (auto _ : state)
  {
    std::vector<pid_t> pids;
    std::string n = std::to_string(kBatch);
    for (int i = 0; i < senders; ++i)
    {
      char* argv[] = {&g_self[0], const_cast<char*>("--send-child"), &conninfo[0], &n[0], nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
        pids.push_back(pid);
    }
    bool ok = pids.size() == static_cast<size_t>(senders);
    for (pid_t pid : pids)
    {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!ok)
      state.SkipWithError("a sender failed");
    state.PauseTiming();
    g_pg->Sql("DELETE FROM yelvo_mq.messages");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * senders * kBatch);
}

// A sender of BM_PgSixteenSenders: the store is opened before the clock of
// the parent matters little, since every process opens it alike.
int sendChild(char** argv)
{
  if (ymq_set_store_path(argv[2]) != 0)
    return 2;
  QUEUEHANDLE s = open(formatOf("many", false), MQ_SEND_ACCESS);
  if (s == nullptr)
    return 3;
  Sender tx;
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i)
    if (!tx.send(s))
      return 4;
  MQCloseQueue(s);
  ymq_shutdown();
  return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

BENCHMARK(BM_PgReceive)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forwarder)->UseRealTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PgSixteenSenders)->UseRealTime()->Iterations(2)->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  if (argc == 4 && std::strcmp(argv[1], "--send-child") == 0)
    return sendChild(argv);
  if (argc == 4 && std::strcmp(argv[1], "--fill") == 0)
    return fill(argv);
  g_self = argv[0];
  if (g_self.find('/') == std::string::npos)
    g_self = "/proc/self/exe";
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/yelvo-mq-pg-bench-XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr)
    return 2;
  g_dir = templ;
  // The forwarder finds the destination computer through the service file.
  yelvo_test::PgCluster pg;
  std::string why;
  if (!pg.Create(&why, {"fsync = on"}))
  {
    std::fprintf(stderr, "PostgreSQL cluster: %s\n", why.c_str());
    return 2;
  }
  g_pg = &pg;
  std::string service = g_dir + "/pg_service.conf";
  std::ofstream(service) << "[yelvo-10.77.0.2]\nhost=" << pg.Dir() << "\nport=" << pg.Port()
                         << "\ndbname=postgres\nuser=yelvo\n";
  ::setenv("PGSERVICEFILE", service.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ymq_shutdown();
  pg.Remove();
  ::nftw(g_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
