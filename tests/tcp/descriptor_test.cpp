// Servers on the library's reactors past descriptor 1,024: 2,000 peers
// connected at once to a strategy (reactive) server and to a one-shot
// server, each echoed one message. The process's soft descriptor limit is
// raised for the case (skipped where the hard limit is too low).
#include <sys/resource.h>

#include "strategy_support.h"
#include "tcp/YTCPComm_Oneshot.h"

using namespace sttest;

namespace
{
const int kPeers = 2000;
YComm* g_echo = nullptr;

int Echo(char* data, unsigned int len, void* handle)
{
  if (len > 0 && g_echo != nullptr)
    g_echo->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

// Room for both ends of every connection and the process's own.
bool RaiseDescriptorLimit()
{
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return false;
  const rlim_t want = 2 * kPeers + 512;
  if (lim.rlim_cur >= want)
    return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
    return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Connects kPeers sockets at once, sends each its own message (framed when
// framed), and waits until every one has its echo back. The number echoed.
int EchoEveryPeer(uint16_t port, bool framed)
{
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i)
  {
    const int fd = Connect(port);
    if (fd < 0)
      break;
    peers.push_back(fd);
  }
  EXPECT_EQ(int(peers.size()), kPeers) << "connected";
  std::vector<std::string> want(peers.size()), got(peers.size());
  for (size_t i = 0; i < peers.size(); ++i)
  {
    char msg[32];
    std::snprintf(msg, sizeof msg, "m%05zu", i);
    want[i] = framed ? Record(msg) : std::string(msg);
    SendAll(peers[i], want[i]);
  }
  int echoed = 0;
  std::vector<bool> done(peers.size(), false);
  const auto end = Clock::now() + std::chrono::seconds(90);
  while (echoed < int(peers.size()) && Clock::now() < end)
  {
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (size_t i = 0; i < peers.size(); ++i)
      if (!done[i])
      {
        p.push_back(pollfd{peers[i], POLLIN, 0});
        index.push_back(i);
      }
    if (::poll(p.data(), p.size(), 200) <= 0)
      continue;
    for (size_t k = 0; k < p.size(); ++k)
    {
      if (p[k].revents == 0)
        continue;
      const size_t i = index[k];
      char buf[64];
      const ssize_t n = ::recv(peers[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        got[i].append(buf, size_t(n));
      if (n == 0 || got[i].size() >= want[i].size())
      {
        done[i] = true;
        if (got[i] == want[i])
          ++echoed;
      }
    }
  }
  for (int fd : peers)
    ::close(fd);
  return echoed;
}
}  // namespace

TEST(ManyDescriptors, StrategyReactiveServerEchoesTwoThousandPeers)
{
  if (!RaiseDescriptorLimit())
    GTEST_SKIP() << "the hard descriptor limit is below " << 2 * kPeers + 512;
  Link o;
  o.concurrency = CONCURRENCY_REACTIVE;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start(Echo));
  g_echo = server.comm;
  EXPECT_EQ(EchoEveryPeer(server.port(), true), kPeers);
  server.stop();
  g_echo = nullptr;
}

TEST(ManyDescriptors, OneshotServerEchoesTwoThousandPeers)
{
  if (!RaiseDescriptorLimit())
    GTEST_SKIP() << "the hard descriptor limit is below " << 2 * kPeers + 512;
  YCommFactoryConfigData cfg(CHNL_TCP);
  YComm* comm = StartOneshotServer(cfg);
  ASSERT_NE(comm, nullptr);
  auto* impl = dynamic_cast<YTCPComm_Oneshot_Server*>(static_cast<YTCPComm*>(comm)->variant());
  ASSERT_NE(impl, nullptr);
  const uint16_t port = LocalPort(impl->acceptor()->acceptor().get_handle());
  g_echo = comm;
  comm->AsynchRead(Echo, true);
  EXPECT_EQ(EchoEveryPeer(port, false), kPeers);
  comm->DeInitialize();
  delete comm;
  g_echo = nullptr;
}
