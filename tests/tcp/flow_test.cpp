// The reactor-driven TCP servers (strategy kinds 2, 3 and 4, and the one-shot
// model) beside raw peers that connect and stop reading. Real sockets on
// loopback; every wait bounded.
#include <sys/resource.h>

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

// A raw peer that never reads, with a receive buffer of 4 KiB.
int StalledPeer(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  const size_t start = Resident();

  const size_t kLen = 30000;
  const std::string m(kLen, 'b');
  const size_t limit = size_t(CY_BACKLOG_LIMIT);
  const size_t most = (limit + 32 * 1024 * 1024) / kLen;
  size_t accepted = 0;
  int rc = 0;
  for (size_t i = 0; i < most && rc == 0; ++i)
  {
    rc = server.write(sh, m);
    EXPECT_EQ(server.write(gh, m), 0);
    if (rc == 0)
      ++accepted;
  }
  ASSERT_EQ(rc, -1) << "no bound after " << accepted << " messages";
  EXPECT_GE(accepted * kLen, limit / 2);
  // The bound counts writes in flight; the socket's own buffers come on top.
  EXPECT_LE(accepted * (kLen + 5), limit + 16 * 1024 * 1024);
  EXPECT_EQ(server.write(sh, m), -1);
  EXPECT_EQ(log.LinesWithText(CY_BACKLOG_REFUSED_TEXT).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return reader.bytes() >= (accepted + 1) * (kLen + 5); }, 60000));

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
