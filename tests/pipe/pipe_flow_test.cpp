// Pipe servers beside a real pipe client that connects and stops reading:
// the kinds that send on the caller's thread give up on it after the bound,
// the asynchronous kind stops queueing for it at the backlog bound. Every
// wait bounded.
#include <malloc.h>

#include "pipe/pipe_comm_support.h"
#include "pipeline/CYBacklogBound.h"
#include "support/flow_support.h"
#include "support/log_capture.h"

using namespace ptest;
using namespace yelvo_test;

namespace
{
const char kStallText[] = "No send progress for 5 s, connection taken out of service (fd = ";

// A client end of either pipe type, connected to the server's name; the
// caller owns the descriptor.
int PipeClient(End& server)
{
  const ACE_SPIPE_Addr addr(server.cfg.GetServerAdd());
  if (server.kind.pipe == PIPE_NAMED)
  {
    NamedPipeConnector c;
    NamedPipeStream s;
    return c.connect(s, addr) == 0 ? s.get_handle() : -1;
  }
  UserPipeConnector c;
  UserPipeStream s;
  return c.connect(s, addr) == 0 ? s.get_handle() : -1;
}

// The server handle that appears once the next client has connected.
int NextHandle(const End& server, const std::vector<void*>& known)
{
  int found = -1;
  Eventually([&] {
    for (void* h : ServerHandles(server))
      if (std::find(known.begin(), known.end(), h) == known.end())
        found = Fd(h);
    return found != -1;
  });
  return found;
}

// Two clients of the started server, the one to stall first, and the
// server's handle of each. Call it under ASSERT_NO_FATAL_FAILURE.
void ConnectTwo(End& server, int* stalled, int* sh, int* good, int* gh)
{
  *stalled = PipeClient(server);
  ASSERT_GE(*stalled, 0);
  *sh = NextHandle(server, {});
  ASSERT_GE(*sh, 0);
  *good = PipeClient(server);
  ASSERT_GE(*good, 0);
  *gh = NextHandle(server, {H(*sh)});
  ASSERT_GE(*gh, 0);
}

struct Case
{
  Kind kind;
  int concurrency;
  const char* name;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PipeFlow : public PipeCommTest, public ::testing::WithParamInterface<Case>
{
};

// A client that stopped reading held the server's writer in its send for
// good, so the other client got nothing until it left. Now the send gives up
// after the bound, with one record, and the other client goes on.
TEST_P(PipeFlow, StalledClientHoldsUpNobody)
{
  const Case& c = GetParam();
  End server(c.kind, COMM_SERVER, "\\\\.\\pipe\\yelvo_flow", c.concurrency);
  ASSERT_TRUE(server.start());
  int stalled = -1, sh = -1, good = -1, gh = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectTwo(server, &stalled, &sh, &good, &gh));
  LogCapture log;
  Counter reader(good);

  // One writer for both clients, as an application would have: without the
  // bound its write to the stalled client never returns.
  std::atomic<bool> stop{false};
  std::atomic<bool> gaveUp{false};
  std::thread writer([&] {
    const std::string m(16000, 'w');
    while (!stop)
    {
      server.write(H(gh), m);
      if (!gaveUp && server.write(H(sh), m) == -1)
        gaveUp = true;
    }
  });
  const bool refused = Eventually([&] { return gaveUp.load(); }, 30000);
  EXPECT_TRUE(refused) << "the stalled connection never gave up";
  const size_t before = reader.bytes();
  EXPECT_TRUE(Eventually([&] { return reader.bytes() > before + 4 * 1024 * 1024; }, 30000))
      << "the good client got " << reader.bytes() - before;
  stop = true;
  if (!refused)
    ::close(stalled);  // without the bound the writers wait for the peer to go
  writer.join();
  EXPECT_EQ(log.LinesWithText(kStallText + std::to_string(sh) + ")").size(), 1u);
  const auto t0 = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  reader.stop();
  if (refused)
    ::close(stalled);
  ::close(good);
}

INSTANTIATE_TEST_SUITE_P(Sync, PipeFlow,
                         ::testing::Values(Case{Kinds()[0], CONCURRENCY_REACTIVE, "SpipeAsynchReactive"},
                                           Case{Kinds()[2], CONCURRENCY_REACTIVE, "SpipeStrategyReactive"},
                                           Case{Kinds()[2], CONCURRENCY_THREAD, "SpipeStrategyThread"},
                                           Case{Kinds()[3], CONCURRENCY_REACTIVE, "UpipeStrategyReactive"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class PipeBacklog : public PipeCommTest, public ::testing::WithParamInterface<Case>
{
};

// An "Asynch" server queued without bound for a client that does not read
// (483 MB in 40 s), with WriteAll returning 0 and nothing logged. Now the
// connection's writes stop at the backlog bound with one record, the other
// client is served, and what the departed client's writes held goes back.
TEST_P(PipeBacklog, IsBoundedAndFreed)
{
  const Case& c = GetParam();
  End server(c.kind, COMM_SERVER, "\\\\.\\pipe\\yelvo_backlog", c.concurrency);
  ASSERT_TRUE(server.start());
  int stalled = -1, sh = -1, good = -1, gh = -1;
  ASSERT_NO_FATAL_FAILURE(ConnectTwo(server, &stalled, &sh, &good, &gh));
  Counter reader(good);
  LogCapture log;
  ::malloc_trim(0);
  [[maybe_unused]] const size_t start = Resident();

  size_t accepted = 0;
  ASSERT_NO_FATAL_FAILURE(FillToBacklogBound([&](const std::string& m) { return server.write(H(sh), m); },
                                             [&](const std::string& m) { return server.write(H(gh), m); }, log,
                                             &accepted));
  EXPECT_TRUE(
      Eventually([&] { return reader.bytes() >= (accepted + 1) * (kBacklogMessage + 5); }, 60000));

  ::close(stalled);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(Eventually([&] { return Resident() < start + 24 * 1024 * 1024; }, 30000))
      << "resident " << (Resident() >> 20) << " MiB, at the start " << (start >> 20) << " MiB";
#endif
  reader.stop();
  server.stop();
  ::close(good);
}

INSTANTIATE_TEST_SUITE_P(Asynch, PipeBacklog,
                         ::testing::Values(Case{Kinds()[0], CONCURRENCY_PROACTIVE, "SpipeAsynch"},
                                           Case{Kinds()[1], CONCURRENCY_PROACTIVE, "UpipeAsynch"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
}  // namespace
