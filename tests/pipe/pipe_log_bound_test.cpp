// A pipe server whose clients come and go at their own pace reports their
// ends bounded: one a second of each kind, then the count of the rest.
#include "pipe_comm_support.h"

#include "support/ace_reports.h"

using namespace ptest;
using yelvo_test::AceReports;

namespace
{
class PipePeerReports : public PipeCommTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(PipePeerReports, ClientsThatComeAndGoAreBounded)
{
  const Kind& k = Kinds()[GetParam()];
  // Reactive handlers report each end of a connection.
  End server(k, COMM_SERVER, "\\\\.\\pipe\\Bounded", CONCURRENCY_REACTIVE);
  ASSERT_TRUE(server.start());
  AceReports reports;
  const auto start = Clock::now();
  const int clients = 60;
  for (int i = 0; i < clients; ++i)
  {
    End client(k, COMM_CLIENT, "\\\\.\\pipe\\bounded", CONCURRENCY_REACTIVE);
    ASSERT_TRUE(client.start()) << i;
    ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() >= 1; })) << i;
    client.stop();
  }
  ASSERT_TRUE(Eventually([&] {
    const AceReports::Tally t = reports.tally();
    return t.summaries >= 1 && t.plain + t.counted >= static_cast<unsigned long>(clients);
  }, 20000));
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const AceReports::Tally t = reports.tally();
  EXPECT_LE(t.plain, 3 * static_cast<size_t>(seconds + 1)) << "one a second of each kind";
  EXPECT_LE(t.summaries, static_cast<size_t>(seconds + 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipePeerReports, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(Kinds()[i.param].name); });
}  // namespace
