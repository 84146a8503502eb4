// The stream framework's reports that a peer causes at will (broken frames)
// are bounded per server: one a second of each kind, then the count of the
// rest. Connections that close in order report nothing.
#include "strategy_support.h"

#include "support/ace_reports.h"

using namespace sttest;
using yelvo_test::AceReports;

namespace
{
struct Case
{
  const char* name;
  IMPLEMENTATION_TYPE model;
  int concurrency;
  std::string send;  // what each connection sends before it closes
};

// A port that was free a moment ago.
uint16_t FreeTcpPort()
{
  const int fd = BoundLoopback();
  const uint16_t port = fd >= 0 ? LocalPort(fd) : 0;
  if (fd >= 0)
    ::close(fd);
  return port;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PeerReports : public ::testing::TestWithParam<Case>
{
};

TEST_P(PeerReports, ConnectionsThatComeAndGoAreBounded)
{
  const Case& c = GetParam();
  Link link;
  link.concurrency = c.concurrency;
  End server(COMM_SERVER, link, FreeTcpPort());
  server.cfg.SetImplType(c.model);
  ASSERT_TRUE(server.start());
  AceReports reports;
  const auto start = Clock::now();
  const int connections = 120;
  for (int i = 0; i < connections; ++i)
  {
    const int fd = Connect(static_cast<uint16_t>(server.cfg.GetPortNo()));
    ASSERT_GE(fd, 0);
    if (!c.send.empty())
      SendAll(fd, c.send);
    ::close(fd);
  }
  if (c.send.empty())
  {
    // An orderly close is no failure: it writes no report at all (a trace
    // only when asked for), so there is nothing to bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const AceReports::Tally t = reports.tally();
    EXPECT_EQ(t.plain + t.counted + t.summaries, 0u);
    return;
  }
  // Each connection reports at least once; the counts catch up within a
  // second of the last.
  ASSERT_TRUE(Eventually([&] {
    const AceReports::Tally t = reports.tally();
    return t.summaries >= 1 && t.plain + t.counted >= static_cast<unsigned long>(connections);
  }, 20000));
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const AceReports::Tally t = reports.tally();
  EXPECT_LE(t.plain, 3 * static_cast<size_t>(seconds + 1)) << "one a second of each kind";
  EXPECT_LE(t.summaries, static_cast<size_t>(seconds + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PeerReports,
    ::testing::Values(Case{"StrategyReactiveClose", IMPL_STRATEGY, CONCURRENCY_REACTIVE, ""},
                      Case{"StrategyReactiveBrokenHeader", IMPL_STRATEGY, CONCURRENCY_REACTIVE, "abcdefgh"},
                      Case{"StrategyThreadClose", IMPL_STRATEGY, CONCURRENCY_THREAD, ""},
                      Case{"OneshotClose", IMPL_ONESHOT, CONCURRENCY_REACTIVE, ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
}  // namespace
