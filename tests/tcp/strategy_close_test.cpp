// Closing a strategy TCP server while its read callbacks close connections:
// DeInitialize and Close return, whatever the callback does meanwhile, and a
// callback that does not return holds DeInitialize up for a bounded time only.
#include "strategy_support.h"

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace sttest;

namespace
{
YComm* g_server = nullptr;
std::atomic<int> g_entered{0};
std::atomic<int> g_closes{0};
std::atomic<bool> g_release{false};
std::atomic<int> g_inside{0};

// Sleeps 300 ms, then closes the connection it was called for.
int SleepThenClose(char*, unsigned int len, void* handle)
{
  if (len == 0)
    return 0;
  ++g_entered;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (g_server->CloseConnection(handle) == 0)
    ++g_closes;
  return 0;
}

// The README's echo pattern: a zero length ends the connection.
int CloseOnEnd(char* data, unsigned int len, void* handle)
{
  if (len == 0)
  {
    g_server->CloseConnection(handle);
    ++g_closes;
    return 0;
  }
  g_server->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

// Stays inside until released (at most 30 s).
int Blocks(char*, unsigned int len, void*)
{
  if (len == 0)
    return 0;
  ++g_inside;
  ++g_entered;
  for (int i = 0; i < 30000 && !g_release.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --g_inside;
  return 0;
}

// Runs stop on a thread of its own and waits up to ms for it; a hang is
// reported and the process ends, since the stuck thread cannot be joined.
bool ReturnsWithin(std::function<void()> stop, int ms)
{
  std::atomic<bool> done{false};
  std::thread t([&] {
    stop();
    done = true;
  });
  if (!Eventually([&] { return done.load(); }, ms))
  {
    std::fprintf(stderr, "still not returned after %d ms\n", ms);
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
  return true;
}

void ResetGlobals()
{
  g_entered = 0;
  g_closes = 0;
  g_release = false;
  g_inside = 0;
}

// A callback that sleeps and then calls CloseConnection, while the
// application stops the server with DeInitialize (or Close first).
void CloseDuringCallback(int concurrency, bool viaClose)
{
  ResetGlobals();
  Link o;
  o.concurrency = concurrency;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start(SleepThenClose));
  g_server = server.comm;
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i)
  {
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
    ASSERT_TRUE(SendAll(fd, Record("hello")));
  }
  ASSERT_TRUE(Eventually([] { return g_entered.load() >= 1; }));
  ReturnsWithin(
      [&] {
        if (viaClose)
          server.comm->Close();
        server.comm->DeInitialize();
      },
      20000);
  for (int fd : peers)
  {
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
  }
  server.stop();
  g_server = nullptr;
}

// Many peers close at once while a DeInitialize runs; every callback closes
// on the zero length.
void PeersLeaveDuringDeInitialize(int concurrency)
{
  ResetGlobals();
  Link o;
  o.concurrency = concurrency;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start(CloseOnEnd));
  g_server = server.comm;
  std::vector<int> peers;
  for (int i = 0; i < 100; ++i)
  {
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == peers.size(); }));
  std::thread leave([&] {
    for (int fd : peers)
      ::close(fd);
  });
  ReturnsWithin([&] { server.comm->DeInitialize(); }, 30000);
  leave.join();
  server.stop();
  g_server = nullptr;
}
}  // namespace

TEST(StrategyClose, DeInitializeWhileCallbackClosesReactive) { CloseDuringCallback(CONCURRENCY_REACTIVE, false); }
TEST(StrategyClose, DeInitializeWhileCallbackClosesProactive) { CloseDuringCallback(CONCURRENCY_PROACTIVE, false); }
TEST(StrategyClose, DeInitializeWhileCallbackClosesThread) { CloseDuringCallback(CONCURRENCY_THREAD, false); }
TEST(StrategyClose, CloseWhileCallbackClosesReactive) { CloseDuringCallback(CONCURRENCY_REACTIVE, true); }
TEST(StrategyClose, CloseWhileCallbackClosesProactive) { CloseDuringCallback(CONCURRENCY_PROACTIVE, true); }
TEST(StrategyClose, CloseWhileCallbackClosesThread) { CloseDuringCallback(CONCURRENCY_THREAD, true); }
TEST(StrategyClose, PeersLeaveDuringDeInitializeReactive) { PeersLeaveDuringDeInitialize(CONCURRENCY_REACTIVE); }
TEST(StrategyClose, PeersLeaveDuringDeInitializeProactive) { PeersLeaveDuringDeInitialize(CONCURRENCY_PROACTIVE); }
TEST(StrategyClose, PeersLeaveDuringDeInitializeThread) { PeersLeaveDuringDeInitialize(CONCURRENCY_THREAD); }

// A callback that does not return holds DeInitialize up for a bounded time:
// the connection's own thread is still inside when DeInitialize returns.
TEST(StrategyClose, DeInitializeWaitsForABlockedCallbackBounded)
{
  ResetGlobals();
  Link o;
  o.concurrency = CONCURRENCY_THREAD;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start(Blocks));
  g_server = server.comm;
  const int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Record("hold")));
  ASSERT_TRUE(Eventually([] { return g_entered.load() == 1; }));
  ReturnsWithin([&] { server.comm->DeInitialize(); }, 20000);
  EXPECT_EQ(g_inside.load(), 1) << "DeInitialize returned while the callback was still inside";
  g_release = true;
  EXPECT_TRUE(Eventually([] { return g_inside.load() == 0; }));
  EXPECT_TRUE(SeesClose(fd));
  ::close(fd);
  server.stop();
  g_server = nullptr;
}
