// The eight "Strategy" and "Asynch" pipe variants end to end through the
// factory: exchange, unknown handles, callbacks, DeInitialize, the shared
// client map, the counted loops and lifecycles.
#include <sys/wait.h>
#include <spawn.h>

#include "pipe_comm_support.h"

using namespace ptest;

namespace
{
const size_t kSizes[] = {1, 100, 10000, 32762};

struct ExchangeCase
{
  size_t kind;
  int concurrency;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << Kinds()[c.kind].name << "/" << c.concurrency; }

std::string CaseName(const ::testing::TestParamInfo<ExchangeCase>& i)
{
  return std::string(Kinds()[i.param.kind].name) + "_" + std::to_string(i.param.concurrency);
}

class PipeExchange : public PipeCommTest, public ::testing::WithParamInterface<ExchangeCase>
{
};

std::vector<ExchangeCase> AllExchangeCases()
{
  std::vector<ExchangeCase> out;
  for (size_t k = 0; k < Kinds().size(); ++k)
    for (int c : {CONCURRENCY_REACTIVE, CONCURRENCY_PROACTIVE, CONCURRENCY_THREAD})
      out.push_back({k, c});
  return out;
}

// Messages both ways, in order, exact bytes, every byte value; one byte over
// the largest body is refused.
TEST_P(PipeExchange, MessagesBothWaysInOrder)
{
  const Kind& k = Kinds()[GetParam().kind];
  End server(k, COMM_SERVER, "\\\\.\\pipe\\Exchange", GetParam().concurrency);
  End client(k, COMM_CLIENT, "\\\\.\\pipe\\exchange", GetParam().concurrency);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 1; }));
  std::vector<void*> mine = ClientHandles(k);
  ASSERT_EQ(mine.size(), 1u);
  void* ch = mine[0];
  void* sh = ServerHandles(server)[0];

  for (size_t n : kSizes)
  {
    const std::string up = Body(n, int(n)), down = Body(n, int(n) + 7);
    if (k.asynch())
      EXPECT_EQ(client.writeAll(up), 0);
    else
    {
      EXPECT_EQ(client.writeAll(up), -1) << "the Strategy kind has no WriteAll";
      EXPECT_EQ(client.write(ch, up), 0);
    }
    EXPECT_EQ(server.write(sh, down), 0);
  }
  ASSERT_TRUE(Eventually([&] {
    return Recorder::get().dataFor(Fd(sh)).size() == 4 && Recorder::get().dataFor(Fd(ch)).size() == 4;
  }));
  auto atServer = Recorder::get().dataFor(Fd(sh));
  auto atClient = Recorder::get().dataFor(Fd(ch));
  for (size_t i = 0; i < 4; ++i)
  {
    EXPECT_TRUE(atServer[i] == Body(kSizes[i], int(kSizes[i]))) << "size " << kSizes[i];
    EXPECT_TRUE(atClient[i] == Body(kSizes[i], int(kSizes[i]) + 7)) << "size " << kSizes[i];
  }
  const std::string tooLong = Body(32763);
  EXPECT_EQ(server.write(sh, tooLong), -1);
  EXPECT_EQ(client.write(ch, tooLong), -1);
  // Nothing of the refused messages arrives: the next one is next.
  EXPECT_EQ(server.write(sh, "after"), 0);
  ASSERT_TRUE(Eventually([&] { return Recorder::get().dataFor(Fd(ch)).size() == 5; }));
  EXPECT_EQ(Recorder::get().dataFor(Fd(ch))[4], "after");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipeExchange, ::testing::ValuesIn(AllExchangeCases()), CaseName);

// Read and Write with a handle no connection has: 0 on the Strategy kind,
// -1 on the Asynch kind, error code unchanged; both roles.
TEST_F(PipeCommTest, UnknownHandleTable)
{
  for (const Kind& k : Kinds())
  {
    End server(k, COMM_SERVER, "unknown");
    End client(k, COMM_CLIENT, "unknown");
    ASSERT_TRUE(server.start()) << k.name;
    ASSERT_TRUE(client.start()) << k.name;
    const int expected = k.asynch() ? -1 : 0;
    for (End* e : {&server, &client})
    {
      const long before = e->error();
      unsigned char* data = nullptr;
      unsigned int len = 0;
      EXPECT_EQ(e->comm->Read(data, len, H(100000)), expected) << k.name;
      EXPECT_EQ(e->write(H(100000), "x"), expected) << k.name;
      EXPECT_EQ(e->error(), before) << k.name;
      // A known handle never waits: nothing is queued.
      std::vector<void*> known = e == &server ? ServerHandles(server) : ClientHandles(k);
      if (e == &server)
      {
        ASSERT_TRUE(Eventually([&] { return !(known = ServerHandles(server)).empty(); })) << k.name;
      }
      ASSERT_FALSE(known.empty()) << k.name;
      EXPECT_EQ(e->comm->Read(data, len, known[0]), -1) << k.name;
      EXPECT_EQ(e->comm->Close(), -1) << k.name;
      EXPECT_EQ(e->comm->CloseConnection(known[0]), -1) << k.name;
    }
    client.stop();
    server.stop();
  }
}

// The named "Strategy" server listens on its port's text, not on its
// server address: a client reaches it only with "20002" as address.
TEST_F(PipeCommTest, NamedStrategyPairMeetsOnThePortText)
{
  End server(Kinds()[2], COMM_SERVER);
  server.cfg.SetServerAdd("\\\\.\\pipe\\yelvo_pipe");
  ASSERT_TRUE(server.start());
  End byAddress(Kinds()[2], COMM_CLIENT);
  byAddress.cfg.SetServerAdd("\\\\.\\pipe\\yelvo_pipe");
  EXPECT_FALSE(byAddress.start()) << "nothing listens on the server address";
  End byPort(Kinds()[2], COMM_CLIENT);
  EXPECT_STREQ(byPort.cfg.GetServerAdd(), "20002");
  ASSERT_TRUE(byPort.start());
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 1; }));
}

// AsynchRead(cb, false) clears the callback of existing connections and, on
// a server, of those accepted later; a client's second Initialize gives a
// second connection, which gets the stored callbacks.
TEST_F(PipeCommTest, ReadCallbackClearedForExistingAndLaterConnections)
{
  const Kind& k = Kinds()[0];
  End server(k, COMM_SERVER, "callbacks");
  End client(k, COMM_CLIENT, "callbacks");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 1; }));
  EXPECT_EQ(client.writeAll("one"), 0);
  ASSERT_TRUE(Recorder::get().waitCount(1));
  EXPECT_EQ(server.comm->AsynchRead(OnRead, false), 0);
  // A second connection of the client class, accepted after the clear.
  ASSERT_EQ(client.comm->Initialize(nullptr), 0);
  ASSERT_EQ(ClientHandles(k).size(), 2u);
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 2; }));
  EXPECT_EQ(client.writeAll("two"), 0);  // both connections
  // The server hears nothing more; the client's new connection has its
  // callback: it hears a reply on it.
  for (void* sh : ServerHandles(server))
    EXPECT_EQ(server.write(sh, "reply"), 0);
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (void* ch : ClientHandles(k))
      n += Recorder::get().dataFor(Fd(ch)).size();
    return n == 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t atServer = 0;
  for (void* sh : ServerHandles(server))
    atServer += Recorder::get().dataFor(Fd(sh)).size();
  EXPECT_EQ(atServer, 1u) << "only the message sent before the clear";
}

// DeInitialize of a server with three connections: all three out of service,
// the acceptor finished, the base's result; then unknown handles, WriteAll
// sends nothing, no callback, and the peers see the end of their streams.
TEST_F(PipeCommTest, ServerDeInitializeTakesEveryConnectionOutOfService)
{
  for (const Kind& k : {Kinds()[0], Kinds()[2]})
  {
    Recorder::get().reset();
    End server(k, COMM_SERVER, "three");
    ASSERT_TRUE(server.start());
    std::vector<NamedPipeStream> peers(3);
    const std::string name = k.impl == IMPL_STRATEGY ? "20002" : "three";
    for (auto& p : peers)
      ASSERT_EQ(NamedPipeConnector().connect(p, PipeAddr(name.c_str())), 0) << errno;
    ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 3; }));
    std::vector<void*> handles = ServerHandles(server);
    const size_t fdsBefore = CountFds();
    EXPECT_EQ(server.comm->DeInitialize(), 0);
    EXPECT_TRUE(ServerHandles(server).empty());
    EXPECT_LE(CountFds() + 4, fdsBefore) << "three connections and the listener closed";
    for (void* h : handles)
      EXPECT_EQ(server.write(h, "late"), k.asynch() ? -1 : 0);
    EXPECT_EQ(server.writeAll("late"), -1) << "nothing sent";
    for (auto& p : peers)
    {
      char c;
      ACE_Time_Value wait(5);
      EXPECT_EQ(p.recv_n(&c, 1, &wait), 0) << "the peer sees the end of its stream";
      p.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& d : Recorder::get().all())
      EXPECT_TRUE(d.data.empty()) << "no message delivered after DeInitialize";
    PipeAddr a(name.c_str());
    NamedPipeStream late;
    EXPECT_EQ(NamedPipeConnector().connect(late, a), -1) << "the acceptor is finished";
    server.stop();
  }
}

// Two client objects of one class share one map; DeInitialize on either
// takes both out of service; a third object reconnects through the reopened
// connector and its WriteAll reaches its server exactly once.
TEST_F(PipeCommTest, ClientObjectsOfOneClassShareOneMap)
{
  const Kind& k = Kinds()[0];
  End serverA(k, COMM_SERVER, "server_a"), serverB(k, COMM_SERVER, "server_b");
  ASSERT_TRUE(serverA.start());
  ASSERT_TRUE(serverB.start());
  End first(k, COMM_CLIENT, "server_a"), second(k, COMM_CLIENT, "server_b");
  ASSERT_TRUE(first.start());
  YCommFactory f;
  second.comm = f.CreateInstance(&second.cfg);
  ASSERT_NE(second.comm, nullptr);
  EXPECT_EQ(second.comm->Initialize(nullptr), 0) << "later objects take the class-wide loop objects";
  ASSERT_TRUE(Eventually([&] { return ServerHandles(serverA).size() == 1 && ServerHandles(serverB).size() == 1; }));
  std::vector<void*> ch = ClientHandles(k);
  ASSERT_EQ(ch.size(), 2u);

  // Write through the first object on the second's connection, and the other way.
  for (void* h : ch)
  {
    EXPECT_EQ(first.write(h, "via first"), 0);
    EXPECT_EQ(second.write(h, "via second"), 0);
  }
  EXPECT_EQ(second.writeAll("all"), 0);
  void* a = ServerHandles(serverA)[0];
  void* b = ServerHandles(serverB)[0];
  ASSERT_TRUE(Eventually([&] {
    return Recorder::get().dataFor(Fd(a)).size() == 3 && Recorder::get().dataFor(Fd(b)).size() == 3;
  }));
  EXPECT_EQ(Recorder::get().dataFor(Fd(a))[2], "all");
  EXPECT_EQ(Recorder::get().dataFor(Fd(b))[2], "all");

  EXPECT_EQ(first.comm->DeInitialize(), 0);
  EXPECT_TRUE(ClientHandles(k).empty()) << "both connections out of service";
  for (void* h : ch)
    EXPECT_EQ(second.write(h, "late"), -1);
  ASSERT_TRUE(Eventually([&] {
    return Recorder::get().zeroCount(Fd(a)) == 1 && Recorder::get().zeroCount(Fd(b)) == 1;
  })) << "both servers see the end of the stream";

  End third(k, COMM_CLIENT, "server_b");
  ASSERT_TRUE(third.start());
  ASSERT_TRUE(Eventually([&] { return ServerHandles(serverB).size() == 2; }));
  EXPECT_EQ(third.writeAll("third"), 0);
  ASSERT_TRUE(Recorder::get().waitFor([&](const std::vector<Delivery>& all) {
    size_t n = 0;
    for (auto& d : all)
      n += d.data == "third";
    return n >= 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t n = 0;
  for (auto& d : Recorder::get().all())
    n += d.data == "third";
  EXPECT_EQ(n, 1u) << "the old connections send nothing more";
}

// The counted loops: the last Asynch user's DeInitialize ends them, a new
// pair serves again; a Strategy variant's DeInitialize leaves them running
// for the others.
TEST_F(PipeCommTest, AsynchVariantsJoinTheCountedLoops)
{
  const Kind& k = Kinds()[0];
  const int reactorUsers = YComm_Impl::SharedReactorLoopUsers();
  {
    End server(k, COMM_SERVER, "loops"), client(k, COMM_CLIENT, "loops");
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(client.start());
    EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), reactorUsers + 2);
    server.stop();
    client.stop();
  }
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), reactorUsers);
  EXPECT_EQ(YComm_Impl::SharedProactorLoopUsers(), 0);

  End server(k, COMM_SERVER, "loops"), client(k, COMM_CLIENT, "loops");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(client.start());
  // A named Strategy server on the same process-wide loops comes and goes.
  End strategy(Kinds()[2], COMM_SERVER, "ignored");
  ASSERT_TRUE(strategy.start());
  strategy.stop();
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 1; }));
  EXPECT_EQ(client.writeAll("still served"), 0);
  EXPECT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& all) {
    return !all.empty() && all.back().data == "still served";
  }));
}

// An Asynch named server alone in a child process accepts and delivers (it
// echoes), with no other communicator there.
TEST_F(PipeCommTest, AsynchServerAloneInAnotherProcess)
{
  for (int concurrency : {CONCURRENCY_PROACTIVE, CONCURRENCY_REACTIVE})
  {
    SCOPED_TRACE(concurrency);
    Recorder::get().reset();
    const std::string name = "alone" + std::to_string(concurrency);
    const std::string conc = std::to_string(concurrency);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
    const char* argv[] = {PIPE_COMM_HELPER_PATH, dir.c_str(), name.c_str(), conc.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, PIPE_COMM_HELPER_PATH, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(ready[1]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'R') << "the child's server is listening";

    End client(Kinds()[0], COMM_CLIENT, name.c_str(), concurrency);
    ASSERT_TRUE(client.start());
    const std::string big = Body(32762);
    EXPECT_EQ(client.writeAll("ping"), 0);
    EXPECT_EQ(client.writeAll(big), 0);
    ASSERT_TRUE(Recorder::get().waitCount(2)) << Recorder::get().all().size() << " "
                                              << (Recorder::get().all().empty() ? 0 : Recorder::get().all()[0].data.size());
    EXPECT_EQ(Recorder::get().all()[0].data, "ping");
    EXPECT_TRUE(Recorder::get().all()[1].data == big);
    client.stop();
    ::close(ready[0]);  // the child ends when its stdout reader goes... and on a time-out
    int status = 0;
    for (int i = 0; i < 2000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (::waitpid(pid, &status, WNOHANG) == 0)
    {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}

// Initialize, DeInitialize and delete, twenty rounds per kind and role;
// a server's descriptor count comes back where it started.
TEST_F(PipeCommTest, TwentyRoundsPerKind)
{
  // The process-wide reactor (installed at the library's start) is there before the counts.
  ASSERT_NE(ACE_Reactor::instance(), nullptr);
  for (const Kind& k : Kinds())
  {
    const size_t before = CountFds();
    End keeper(k, COMM_SERVER, "rounds");  // the clients' peer
    ASSERT_TRUE(keeper.start()) << k.name;
    const size_t fds = CountFds();
    for (int i = 0; i < 20; ++i)
    {
      End server(k, COMM_SERVER, "rounds_server");
      if (k.impl == IMPL_STRATEGY && k.pipe == PIPE_NAMED)
        server.cfg.SetPortNo(20003);
      ASSERT_TRUE(server.start()) << k.name << " round " << i;
      server.stop();
    }
    EXPECT_EQ(CountFds(), fds) << k.name;
    for (int i = 0; i < 20; ++i)
    {
      End client(k, COMM_CLIENT, "rounds");
      ASSERT_TRUE(client.start()) << k.name << " round " << i;
      client.stop();
    }
    EXPECT_TRUE(ClientHandles(k).empty()) << k.name;
    // The keeper holds its finished connections until its DeInitialize; the
    // "Strategy" client class keeps its reactor (three descriptors: the epoll
    // descriptor and the notify pipe).
    keeper.stop();
    EXPECT_LE(CountFds(), before + (k.asynch() ? 0 : 3)) << k.name;
  }
}

// WriteAll and AsynchRead in a loop while clients connect and go (map walks
// over snapshots).
TEST_F(PipeCommTest, WalksRaceConnectsAndDisconnects)
{
  const Kind& k = Kinds()[0];
  End server(k, COMM_SERVER, "race");
  ASSERT_TRUE(server.start());
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 60; ++i)
    {
      NamedPipeStream s;
      if (NamedPipeConnector().connect(s, PipeAddr("race")) == 0)
      {
        const std::string msg = Record("x");
        s.send_n(msg.data(), msg.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s.close();
      }
    }
    done = true;
  });
  int rounds = 0;
  while (!done.load() || rounds < 50)
  {
    const int rc = server.writeAll("walk");  // -1 while no connection is there
    EXPECT_TRUE(rc == 0 || rc == -1) << rc;
    EXPECT_EQ(server.comm->AsynchRead(OnRead, rounds % 2 == 0), 0);
    ++rounds;
  }
  churn.join();
  EXPECT_EQ(server.comm->DeInitialize(), 0);
}
}  // namespace
