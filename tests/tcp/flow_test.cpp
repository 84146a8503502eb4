// The reactor-driven TCP servers (strategy kinds 2, 3 and 4, and the one-shot
// model) beside raw peers that connect and stop reading. Real sockets on
// loopback; every wait bounded.
#include <sys/resource.h>
#include <sys/wait.h>

#include <malloc.h>

#include "support/flow_support.h"
#include "support/log_capture.h"
#include "tcp/YTCPComm_Oneshot.h"
#include "tcp/YTCPComm_Strategy.h"
#include "tests/tcp/strategy_support.h"
#include "yelvo_includes/YOneshotAcceptor.h"

using namespace sttest;
using namespace yelvo_test;

namespace
{
const char kStallText[] = "No send progress for 5 s, connection taken out of service (fd = ";

// Either server, through the factory, with the operations the cases use.
class AnyServer
{
public:
  // concurrency 0: the one-shot model; else a strategy server of that kind.
  explicit AnyServer(int concurrency) : m_concurrency(concurrency), m_cfg(CHNL_TCP)
  {
    if (concurrency == 0)
    {
      ACE_Reactor::instance();
      m_cfg.SetImplType(IMPL_ONESHOT);
      m_cfg.SetCommType(COMM_SERVER);
      m_cfg.SetServerAdd("127.0.0.1");
      m_cfg.SetPortNo(0);
    }
    else
    {
      Link o;
      o.concurrency = concurrency;
      m_strategy.reset(new End(COMM_SERVER, o));
    }
  }
  ~AnyServer() { stop(); }
  bool framed() const { return m_concurrency != 0; }
  bool start(AsynchReadCallback cb = OnRead)
  {
    if (m_strategy)
      return m_strategy->start(cb);
    YCommFactory f;
    m_comm = f.StartNetwork(&m_cfg);
    if (m_comm == nullptr)
      return false;
    m_comm->AsynchRead(cb, true);
    return oneshot() != nullptr;
  }
  void stop()
  {
    if (m_strategy)
      m_strategy->stop();
    if (m_comm != nullptr)
    {
      m_comm->DeInitialize();
      delete m_comm;
      m_comm = nullptr;
    }
  }
  YComm* comm() const { return m_strategy ? m_strategy->comm : m_comm; }
  YCommFactoryConfigData& cfg() { return m_strategy ? m_strategy->cfg : m_cfg; }
  uint16_t port() const
  {
    return m_strategy ? m_strategy->port() : LocalPort(oneshot()->acceptor()->acceptor().get_handle());
  }
  std::vector<int> handles() const
  {
    if (m_strategy)
      return ServerHandles(m_strategy->server());
    std::vector<int> out;
    for (auto& h : yelvo_oneshot::Snapshot(*oneshot()->acceptor()))
      out.push_back(h->get_handle());
    return out;
  }
  int handleOf(int peer) const
  {
    int found = -1;
    Eventually([&] {
      for (int h : handles())
        if (PeerPort(h) == LocalPort(peer))
          found = h;
      return found != -1;
    });
    return found;
  }
  int write(int h, const std::string& s)
  {
    return comm()->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()), H(h));
  }
  int writeAll(const std::string& s)
  {
    return comm()->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()));
  }
  // What a raw peer sends for one message s.
  std::string wire(const std::string& s) const { return framed() ? Frame5(s) : s; }

private:
  YTCPComm_Oneshot_Server* oneshot() const
  {
    return m_comm ? dynamic_cast<YTCPComm_Oneshot_Server*>(static_cast<YTCPComm*>(m_comm)->variant()) : nullptr;
  }
  int m_concurrency;
  std::unique_ptr<End> m_strategy;
  YCommFactoryConfigData m_cfg;
  YComm* m_comm = nullptr;
};

std::string Name(int concurrency)
{
  switch (concurrency)
  {
  case 0:
    return "Oneshot";
  case CONCURRENCY_REACTIVE:
    return "Reactive";
  case CONCURRENCY_THREAD:
    return "Thread";
  default:
    return "Proactive";
  }
}

class SyncServers : public ::testing::TestWithParam<int>
{
protected:
  void SetUp() override { Recorder::get().reset(); }
};

// A peer that stops reading held every WriteAll, so the other connection got
// nothing until it left. Now its sends give up after the bound: it goes out
// of service with one record, its writes are refused, the other connection
// goes on, and DeInitialize returns promptly.
TEST_P(SyncServers, StalledPeerHoldsUpNobody)
{
  AnyServer server(GetParam());
  ASSERT_TRUE(server.start());
  const int stalled = StalledPeer(server.port());
  const int good = Connect(server.port());
  ASSERT_GE(stalled, 0);
  ASSERT_GE(good, 0);
  const int sh = server.handleOf(stalled);
  ASSERT_GE(sh, 0);
  ASSERT_GE(server.handleOf(good), 0);
  yelvo_test::LogCapture log;
  Counter reader(good);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string m(16000, 'w');
    while (!stop)
      server.writeAll(m);
  });
  // The stalled connection is refused within the bound (and some slack for
  // a loaded machine). Probed from a thread of its own: without the bound
  // the probe would wait for good.
  std::atomic<bool> gaveUp{false};
  std::thread probe([&] {
    while (!stop && !gaveUp)
      if (server.write(sh, "x") == -1)
        gaveUp = true;
  });
  const bool refused = Eventually([&] { return gaveUp.load(); }, 30000);
  EXPECT_TRUE(refused) << "the stalled connection never gave up";
  // And the other connection goes on meanwhile, the stalled peer still there.
  const size_t before = reader.bytes();
  EXPECT_TRUE(Eventually([&] { return reader.bytes() > before + 4 * 1024 * 1024; }, 30000))
      << "the good connection got " << reader.bytes() - before;
  stop = true;
  // Without the bound the writers stay in their sends until the peer goes.
  if (!refused)
    Reset(stalled);
  writer.join();
  probe.join();
  EXPECT_EQ(log.LinesWithText(kStallText + std::to_string(sh) + ")").size(), 1u);
  // A strategy handle stays known until it is closed; a one-shot one has
  // left its map with its zero-length call.
  if (server.framed())
  {
    EXPECT_EQ(server.write(sh, "again"), -1);
  }

  const auto t0 = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  reader.stop();
  if (refused)
    ::close(stalled);
  ::close(good);
}

// An echoing server whose stalled peer keeps sending froze as a whole: new
// clients got no reply. The stalled connection now ends after the bound
// (with its one zero-length call) and the others are served.
namespace
{
AnyServer* g_echo = nullptr;
int Echo(char* data, unsigned int len, void* handle)
{
  OnRead(data, len, handle);
  if (len > 0 && g_echo != nullptr)
    g_echo->write(Fd(handle), std::string(data, len));
  return 0;
}
}  // namespace

TEST_P(SyncServers, StalledEchoPeerFreezesNothing)
{
  if (GetParam() == CONCURRENCY_THREAD)
    GTEST_SKIP() << "a connection's own thread echoes: the others never waited for it";
  AnyServer server(GetParam());
  g_echo = &server;
  ASSERT_TRUE(server.start(Echo));
  const int stalled = StalledPeer(server.port());
  ASSERT_GE(stalled, 0);
  const int sh = server.handleOf(stalled);
  ASSERT_GE(sh, 0);
  yelvo_test::LogCapture log;
  Pump pump(stalled, server.wire(std::string(20000, 'e')));
  // The echo is stuck once the stalled peer's buffers are full: what the
  // server takes in stops growing.
  size_t last = 0;
  int still = 0;
  for (int i = 0; i < 150 && still < 5; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t n = 0;
    for (auto& d : Recorder::get().all())
      n += d.handle == sh ? d.data.size() : 0;
    still = n == last && n > 0 ? still + 1 : 0;
    last = n;
  }
  const int fresh = Connect(server.port());
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(SendAll(fresh, server.wire("ping")));
  const std::string got = RecvN(fresh, server.wire("ping").size(), 30000);
  EXPECT_EQ(got, server.wire("ping")) << "the server froze";
  pump.stop();
  const bool ended = Eventually([&] { return Recorder::get().zeroCount(sh) == 1; }, 30000);
  EXPECT_TRUE(ended);
  EXPECT_EQ(log.LinesWithText(kStallText + std::to_string(sh) + ")").size(), 1u);
  if (server.framed())
  {
    EXPECT_EQ(server.write(sh, "again"), -1);
  }
  if (!ended)
    Reset(stalled);
  const auto t0 = Clock::now();
  server.stop();
  g_echo = nullptr;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  if (ended)
    ::close(stalled);
  ::close(fresh);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyncServers, ::testing::Values(0, int(CONCURRENCY_REACTIVE), int(CONCURRENCY_THREAD)),
                         [](const ::testing::TestParamInfo<int>& i) { return Name(i.param); });

}  // namespace

// Kind 3 queued without bound for a peer that does not read (459 MB for
// 300 MB written) and kept it after the peer left. Now its writes stop at the
// per-connection bound with one record, the other connection is served, and
// what the departed peer's writes held goes back.
TEST(StrategyFlow, ProactiveBacklogIsBoundedAndFreed)
{
  Recorder::get().reset();
  AnyServer server(CONCURRENCY_PROACTIVE);
  ASSERT_TRUE(server.start());
  const int stalled = StalledPeer(server.port());
  const int good = Connect(server.port());
  ASSERT_GE(stalled, 0);
  ASSERT_GE(good, 0);
  const int sh = server.handleOf(stalled);
  const int gh = server.handleOf(good);
  ASSERT_GE(sh, 0);
  ASSERT_GE(gh, 0);
  Counter reader(good);
  yelvo_test::LogCapture log;
  ::malloc_trim(0);
  [[maybe_unused]] const size_t start = Resident();

  size_t accepted = 0;
  ASSERT_NO_FATAL_FAILURE(FillToBacklogBound([&](const std::string& m) { return server.write(sh, m); },
                                             [&](const std::string& m) { return server.write(gh, m); }, log,
                                             &accepted));
  EXPECT_TRUE(
      Eventually([&] { return reader.bytes() >= (accepted + 1) * (kBacklogMessage + 5); }, 60000));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The peer leaves: its writes fail and what they held is given back.
  Reset(stalled);
  EXPECT_TRUE(Eventually([&] { return Resident() < start + 24 * 1024 * 1024; }, 30000))
      << "resident " << (Resident() >> 20) << " MiB, at the start " << (start >> 20) << " MiB";
#else
  Reset(stalled);
#endif
  reader.stop();
  server.stop();
  ::close(good);
}

namespace
{
AnyServer* g_closer = nullptr;
std::atomic<size_t> g_received{0};
// The README's echo: back to the sender, and the connection closed when its
// peer has gone.
int EchoAndClose(char* data, unsigned int len, void* handle)
{
  if (g_closer == nullptr)
    return 0;
  g_received += len;
  if (len == 0)
    return g_closer->comm()->CloseConnection(handle);
  g_closer->write(Fd(handle), std::string(data, len));
  return 0;
}

// Opens n connections to port in a child process (its own descriptors),
// sends hello on each, and keeps them until told. The child uses plain
// system calls only.
class ChildPeers
{
public:
  ChildPeers(uint16_t port, int n, const std::string& hello)
  {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
      return;
    m_pid = ::fork();
    if (m_pid == 0)
    {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      rlimit rl{};
      ::getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
      int opened = 0;
      for (int i = 0; i < n; ++i)
      {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size()))
          break;
        ++opened;
      }
      const int err = errno;
      char line[64];
      const int len = std::snprintf(line, sizeof line, "%c %d %d\n", opened == n ? 'y' : 'n', opened, err);
      (void)!::write(fromChild[1], line, size_t(len));
      char c;
      (void)!::read(toChild[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_to = toChild[1];
    m_from = fromChild[0];
  }
  ~ChildPeers() { release(); }
  // Whether every connection was made, within ms; the child's word in what.
  bool opened(int ms, std::string& what)
  {
    pollfd p{m_from, POLLIN, 0};
    char line[64] = {0};
    if (::poll(&p, 1, ms) != 1 || ::read(m_from, line, sizeof line - 1) <= 0)
      return false;
    what = line;
    return line[0] == 'y';
  }
  void release()
  {
    if (m_to >= 0)
      ::close(m_to);
    m_to = -1;
    if (m_pid > 0)
      ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    if (m_from >= 0)
      ::close(m_from);
    m_from = -1;
  }

private:
  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

const size_t kMiB = 1024 * 1024;
}  // namespace

// Every connection took about a quarter of a megabyte of buffers when it
// started, and filled them with its first messages (2.5 GB for 10,000). An
// idle connection now holds none: 10,000 of them, each idle after one
// exchange of 30,000 bytes, keep a kind-2 server under 200 MB.
TEST(StrategyMemory, TenThousandIdleConnections)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory hides the server's";
#endif
  const int kConnections = 10000;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < rlim_t(kConnections + 200))
    GTEST_SKIP() << "the hard descriptor limit is " << rl.rlim_max;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  AnyServer server(CONCURRENCY_REACTIVE);
  server.cfg().setTCPServerBackLog(4096);  // the peers connect in a burst
  g_closer = &server;
  ASSERT_TRUE(server.start(EchoAndClose));
  const std::string body(30000, 'i');
  ChildPeers peers(server.port(), kConnections, Frame5(body));
  std::string what;
  ASSERT_TRUE(peers.opened(180000, what)) << "the child opened " << what;
  ASSERT_TRUE(Eventually([&] { return server.handles().size() == size_t(kConnections); }, 120000))
      << server.handles().size() << " connections";
  ASSERT_TRUE(Eventually([&] { return g_received.load() == size_t(kConnections) * body.size(); }, 120000))
      << g_received.load() << " bytes received";
  const size_t rss = Resident();
  EXPECT_LT(rss, 200 * kMiB) << "resident " << rss / kMiB << " MiB";
  // The peers go; the echo closes each connection as its peer leaves.
  peers.release();
  EXPECT_TRUE(Eventually([&] { return server.handles().empty(); }, 120000));
  server.stop();
  g_closer = nullptr;
}

// Short connections left their buffers with the allocator: 8,000 of them in
// rounds of 400 grew a kind-2 server from 12 to 80 MB. They now add under
// 15 MB.
TEST(StrategyMemory, ShortConnectionsGiveTheirMemoryBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory hides the server's";
#endif
  Recorder::get().reset();
  AnyServer server(CONCURRENCY_REACTIVE);
  g_closer = &server;
  ASSERT_TRUE(server.start(EchoAndClose));
  const std::string hello = Frame5(std::string(1000, 'h'));
  const size_t start = Resident();
  for (int round = 0; round < 20; ++round)
  {
    std::vector<int> fds;
    for (int i = 0; i < 400; ++i)
    {
      const int fd = Connect(server.port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_TRUE(SendAll(fd, hello));
    }
    for (int fd : fds)
      ASSERT_EQ(RecvN(fd, hello.size(), 30000), hello) << "round " << round;
    for (int fd : fds)
      ::close(fd);
    ASSERT_TRUE(Eventually([&] { return server.handles().empty(); }, 30000)) << "round " << round;
  }
  const size_t end = Resident();
  EXPECT_LT(end, start + 15 * kMiB) << "from " << start / kMiB << " MiB to " << end / kMiB << " MiB";
  server.stop();
  g_closer = nullptr;
}
