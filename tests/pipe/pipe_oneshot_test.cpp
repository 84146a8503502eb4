// The one-shot pipe variants through the factory, on real pipes of both
// kinds: meeting by name, framed exchange both ways, the unknown-handle
// table, shared client connectors, DeInitialize with live connections, and
// nothing left behind (descriptors, threads).
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "pipe/YPIPEComm_Oneshot.h"
#include "pipe_comm_support.h"
#include "support/proc_counts.h"

using namespace ptest;

namespace
{
size_t CountThreads() { return yelvo_test::ThreadCount(); }

struct Case
{
  PIPE_TYPE pipe;
  int concurrency;
  const char* name;
};

const Case kCases[] = {{PIPE_NAMED, CONCURRENCY_PROACTIVE, "named/proactive"},
                       {PIPE_NAMED, CONCURRENCY_REACTIVE, "named/reactive"},
                       {PIPE_USER, CONCURRENCY_PROACTIVE, "user/proactive"},
                       {PIPE_USER, CONCURRENCY_REACTIVE, "user/reactive"}};

// A one-shot end through the factory. Named pipes meet on the port, so the
// two ends get different server addresses; user pipes meet on the address.
class Oneshot
{
public:
  Oneshot(PIPE_TYPE pipe, COMMTYPE role, int concurrency = CONCURRENCY_PROACTIVE, int port = 20002,
          const char* address = nullptr)
    : cfg(CHNL_PIPE)
  {
    cfg.SetCommChannel(CHNL_PIPE);
    cfg.SetImplType(IMPL_ONESHOT);
    cfg.SetPipeType(pipe);
    cfg.SetCommType(role);
    cfg.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(concurrency));
    cfg.SetPortNo(port);
    if (address == nullptr)
      address = pipe == PIPE_USER ? "oneshot_user" : (role == COMM_SERVER ? "server_side" : "client_side");
    cfg.SetServerAdd(address);
  }
  ~Oneshot() { stop(); }
  bool start()
  {
    YCommFactory f;
    comm = f.StartNetwork(&cfg);
    if (comm == nullptr)
      return false;
    comm->AsynchRead(OnRead, true);
    return true;
  }
  void stop()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
      comm = nullptr;
    }
  }
  YComm_Impl* variant() const { return comm ? static_cast<YPIPEComm*>(comm)->variant() : nullptr; }
  int write(void* h, const std::string& s)
  {
    return comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()), h);
  }
  int writeAll(const std::string& s)
  {
    return comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()));
  }

  YCommFactoryConfigData cfg;
  YComm* comm = nullptr;
};

template <class AC>
std::vector<void*> Handles(AC* ac)
{
  std::vector<void*> out;
  if (ac == nullptr)
    return out;
  for (auto& h : yelvo_oneshot::Snapshot(*ac))
    out.push_back(H(h->get_handle()));
  return out;
}

std::vector<void*> ServerHandles(const Oneshot& e)
{
  if (auto* s = dynamic_cast<YSPIPEComm_Oneshot_Server*>(e.variant()))
    return Handles(s->acceptor());
  if (auto* s = dynamic_cast<YUPIPEComm_Oneshot_Server*>(e.variant()))
    return Handles(s->acceptor());
  return {};
}

std::vector<void*> ClientHandles(PIPE_TYPE pipe)
{
  return pipe == PIPE_NAMED ? Handles(YSPIPEComm_Oneshot_Client::connector())
                            : Handles(YUPIPEComm_Oneshot_Client::connector());
}

// The messages (empty ones too, when asked) that reached handle fd.
std::vector<std::string> For(const std::vector<Delivery>& all, int fd, bool withEmpty = false)
{
  std::vector<std::string> out;
  for (const Delivery& d : all)
    if (d.handle == fd && (withEmpty || !d.data.empty()))
      out.push_back(d.data);
  return out;
}

std::string FdList() { return yelvo_test::DescriptorList(); }

bool ServerHas(const Oneshot& e, size_t n)
{
  return Eventually([&] { return ServerHandles(e).size() == n; }, 10000);
}

class PipeOneshot : public PipeCommTest
{
};

// Three messages each way keep their boundaries, with the pipe default
// record's proactive strategy and with the reactive one, on both kinds.
TEST_F(PipeOneshot, PairsExchangeFramedMessagesBothWays)
{
  for (const Case& c : kCases)
  {
    SCOPED_TRACE(c.name);
    Recorder::get().reset();
    Oneshot server(c.pipe, COMM_SERVER, c.concurrency);
    ASSERT_TRUE(server.start());
    Oneshot client(c.pipe, COMM_CLIENT, c.concurrency);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(ServerHas(server, 1));
    const std::vector<void*> ch = ClientHandles(c.pipe);
    ASSERT_EQ(ch.size(), 1u);
    const void* sh = ServerHandles(server)[0];
    const std::vector<std::string> up = {"one", Body(1000, 3), "three"};
    for (const std::string& m : up)
      EXPECT_EQ(client.writeAll(m), 0);
    ASSERT_TRUE(Recorder::get().waitFor(
        [&](const std::vector<Delivery>& all) { return For(all, Fd(const_cast<void*>(sh))).size() >= 3; }));
    EXPECT_EQ(Recorder::get().dataFor(Fd(const_cast<void*>(sh))), up);
    const std::vector<std::string> down = {"alpha", "", "gamma"};
    for (const std::string& m : down)
      EXPECT_EQ(server.write(const_cast<void*>(sh), m), 0);
    // The empty message sends nothing: no zero-length call while connected.
    ASSERT_TRUE(Recorder::get().waitFor(
        [&](const std::vector<Delivery>& all) { return For(all, Fd(ch[0]), true).size() >= 2; }));
    EXPECT_EQ(Recorder::get().dataFor(Fd(ch[0]), true), (std::vector<std::string>{"alpha", "gamma"}));
    client.stop();
    server.stop();
  }
}

// Named pipes meet on equal ports whatever the addresses; the default
// record's client asks for "20002". Different ports do not meet.
TEST_F(PipeOneshot, NamedPairsMeetOnThePortText)
{
  Oneshot server(PIPE_NAMED, COMM_SERVER, CONCURRENCY_PROACTIVE, 20002, "anything");
  ASSERT_TRUE(server.start());
  auto* v = dynamic_cast<YSPIPEComm_Oneshot_Server*>(server.variant());
  ASSERT_NE(v, nullptr);
  ACE_SPIPE_Addr local;
  ASSERT_EQ(v->acceptor()->acceptor().get_local_addr(local), 0);
  EXPECT_NE(std::string(local.get_path_name()).find("20002"), std::string::npos) << local.get_path_name();

  YCommFactoryConfigData def(CHNL_PIPE);  // the default record, one-shot named client
  def.SetImplType(IMPL_ONESHOT);
  def.SetPipeType(PIPE_NAMED);
  def.SetCommType(COMM_CLIENT);
  EXPECT_EQ(def.GetPortNo(), 20002);
  YCommFactory f;
  YComm* c = f.StartNetwork(&def);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(ServerHas(server, 1));
  c->DeInitialize();
  delete c;

  Oneshot other(PIPE_NAMED, COMM_CLIENT, CONCURRENCY_PROACTIVE, 20003, "anything");
  EXPECT_FALSE(other.start());
  // A user-pipe client of another address finds nobody either.
  Oneshot userServer(PIPE_USER, COMM_SERVER, CONCURRENCY_PROACTIVE, 20002, "u1");
  ASSERT_TRUE(userServer.start());
  Oneshot userClient(PIPE_USER, COMM_CLIENT, CONCURRENCY_PROACTIVE, 20002, "u2");
  EXPECT_FALSE(userClient.start());
}

// Read -1 on the user-pipe server and 0 on the other three for a handle no
// connection has; Write 0 on all four; WriteAll with no connection 0.
TEST_F(PipeOneshot, UnknownHandleTable)
{
  struct Row
  {
    PIPE_TYPE pipe;
    COMMTYPE role;
    int read;
  };
  const Row rows[] = {{PIPE_NAMED, COMM_SERVER, 0}, {PIPE_NAMED, COMM_CLIENT, 0},
                      {PIPE_USER, COMM_SERVER, -1}, {PIPE_USER, COMM_CLIENT, 0}};
  Oneshot named(PIPE_NAMED, COMM_SERVER);
  Oneshot user(PIPE_USER, COMM_SERVER);
  ASSERT_TRUE(named.start());
  ASSERT_TRUE(user.start());
  for (const Row& r : rows)
  {
    SCOPED_TRACE(std::to_string(r.pipe) + "/" + std::to_string(r.role));
    Oneshot* e = r.role == COMM_SERVER ? (r.pipe == PIPE_NAMED ? &named : &user) : nullptr;
    Oneshot client(r.pipe, COMM_CLIENT);
    if (e == nullptr)
    {
      ASSERT_TRUE(client.start());
      e = &client;
    }
    else
    {
      EXPECT_EQ(e->writeAll("nobody"), -1) << "nothing sent";
    }
    unsigned char* data = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(e->comm->Read(data, len, H(987)), r.read);
    EXPECT_EQ(e->write(H(987), "x"), 0);
    EXPECT_EQ(e->comm->Close(), -1);
    EXPECT_EQ(e->comm->CloseConnection(H(987)), -1);
    client.stop();
  }
}

// Two client objects share one connector; one DeInitialize takes both out
// of service (class-wide); a third Initialize connects again and is served.
TEST_F(PipeOneshot, ClientObjectsShareOneConnector)
{
  for (PIPE_TYPE pipe : {PIPE_USER, PIPE_NAMED})
  {
    SCOPED_TRACE(pipe);
    Recorder::get().reset();
    Oneshot server(pipe, COMM_SERVER);
    ASSERT_TRUE(server.start());
    Oneshot a(pipe, COMM_CLIENT), b(pipe, COMM_CLIENT);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    EXPECT_EQ(ClientHandles(pipe).size(), 2u);
    ASSERT_TRUE(ServerHas(server, 2));
    EXPECT_EQ(a.comm->DeInitialize(), 0);
    EXPECT_TRUE(ClientHandles(pipe).empty());
    // The server's handlers leave its map as their peers go.
    EXPECT_TRUE(ServerHas(server, 0));
    Oneshot c(pipe, COMM_CLIENT);
    ASSERT_TRUE(c.start());
    ASSERT_EQ(ClientHandles(pipe).size(), 1u);
    EXPECT_EQ(c.writeAll("again"), 0);
    ASSERT_TRUE(ServerHas(server, 1));
    const int sh = Fd(ServerHandles(server)[0]);
    EXPECT_TRUE(Recorder::get().waitFor(
        [&](const std::vector<Delivery>& all) { return !For(all, sh).empty(); }));
    EXPECT_EQ(Recorder::get().dataFor(sh), std::vector<std::string>{"again"});
    c.stop();
    b.stop();
    a.stop();
  }
}

// A peer that goes: the proactive server handler leaves the map by itself
// after one zero-length call, and its handle is then unknown.
TEST_F(PipeOneshot, PeerCloseRemovesTheHandlerOnce)
{
  for (PIPE_TYPE pipe : {PIPE_NAMED, PIPE_USER})
  {
    SCOPED_TRACE(pipe);
    Recorder::get().reset();
    Oneshot server(pipe, COMM_SERVER);
    ASSERT_TRUE(server.start());
    Oneshot client(pipe, COMM_CLIENT);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(ServerHas(server, 1));
    void* sh = ServerHandles(server)[0];
    client.stop();
    ASSERT_TRUE(ServerHas(server, 0));
    EXPECT_TRUE(Eventually([&] { return Recorder::get().zeroCount(Fd(sh)) == 1; }));
    EXPECT_EQ(server.write(sh, "late"), 0);
    EXPECT_EQ(server.writeAll("late"), -1) << "nothing sent";
    EXPECT_EQ(server.comm->DeInitialize(), 0);
    EXPECT_EQ(Recorder::get().zeroCount(Fd(sh)), 1u);
  }
}

// A server DeInitialize with two connections closes both (their peers see
// the end), finishes the acceptor within a bound, and a new client finds
// nobody; after everything is deleted no descriptor or thread is left.
TEST_F(PipeOneshot, ServerDeInitializeClosesEveryConnectionAndLeavesNothing)
{
  for (PIPE_TYPE pipe : {PIPE_NAMED, PIPE_USER})
  {
    SCOPED_TRACE(pipe);
    {
      // Warm-up: process-wide loops, registries and the class connector.
      Oneshot s(pipe, COMM_SERVER);
      ASSERT_TRUE(s.start());
      Oneshot c(pipe, COMM_CLIENT);
      ASSERT_TRUE(c.start());
      // and the activity log, which a refused connect opens
      Oneshot nobody(pipe, COMM_CLIENT, CONCURRENCY_PROACTIVE, 20009, "nobody");
      EXPECT_FALSE(nobody.start());
    }
    ASSERT_TRUE(Eventually([] { return CountThreads() > 0; }));
    const size_t fds = CountFds();
    const size_t threads = CountThreads();
    const std::string before = FdList();
    Recorder::get().reset();
    {
      Oneshot server(pipe, COMM_SERVER);
      ASSERT_TRUE(server.start());
      Oneshot a(pipe, COMM_CLIENT), b(pipe, COMM_CLIENT);
      ASSERT_TRUE(a.start());
      ASSERT_TRUE(b.start());
      ASSERT_TRUE(ServerHas(server, 2));
      const std::vector<void*> ch = ClientHandles(pipe);
      ASSERT_EQ(ch.size(), 2u);
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(server.comm->DeInitialize(), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
      EXPECT_TRUE(ServerHandles(server).empty());
      for (void* h : ch)
        EXPECT_TRUE(Eventually([&] { return Recorder::get().zeroCount(Fd(h)) == 1; })) << Fd(h);
      Oneshot late(pipe, COMM_CLIENT);
      EXPECT_FALSE(late.start());
    }
    EXPECT_TRUE(Eventually([&] { return CountFds() <= fds && CountThreads() <= threads; }))
        << CountFds() << " fds (" << fds << "), " << CountThreads() << " threads (" << threads << ")\n"
        << before << "\n"
        << FdList();
  }
}

// Initialize/DeInitialize cycles on one server object accept again each
// time; each DeInitialize is bounded and the counts stay flat.
TEST_F(PipeOneshot, InitializeCyclesAcceptAgainAndStayFlat)
{
  for (PIPE_TYPE pipe : {PIPE_NAMED, PIPE_USER})
  {
    SCOPED_TRACE(pipe);
    Oneshot server(pipe, COMM_SERVER);
    ASSERT_TRUE(server.start());
    size_t fds = 0, threads = 0;
    for (int i = 0; i < 10; ++i)
    {
      SCOPED_TRACE(i);
      if (i > 0)
      {
        ASSERT_EQ(server.comm->Initialize(nullptr), 0);
      }
      {
        Oneshot client(pipe, COMM_CLIENT);
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(ServerHas(server, 1));
      }
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(server.comm->DeInitialize(), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
      if (i == 1)
      {
        fds = CountFds();
        threads = CountThreads();
      }
      else if (i > 1)
      {
        EXPECT_TRUE(Eventually([&] { return CountFds() <= fds && CountThreads() <= threads; }))
            << CountFds() << " fds (" << fds << "), " << CountThreads() << " threads (" << threads << ")";
      }
    }
  }
}
}  // namespace

namespace
{
double CpuMs()
{
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// An idle server's accept thread waits in its poll: it makes no passes (no
// reports) and the process spends (almost) no CPU over 500 ms.
TEST_F(PipeOneshot, IdleAcceptThreadSpendsNoCpu)
{
  for (PIPE_TYPE pipe : {PIPE_NAMED, PIPE_USER})
  {
    SCOPED_TRACE(pipe);
    Oneshot server(pipe, COMM_SERVER);
    ASSERT_TRUE(server.start());
    const double t0 = CpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(CpuMs() - t0, 20.0);
  }
}
}  // namespace
