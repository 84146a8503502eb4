// A pipe server whose clients come and go at their own pace reports nothing
// for their orderly ends: they are no failures.
#include "pipe_comm_support.h"

#include "support/ace_reports.h"

using namespace ptest;
using yelvo_test::AceReports;

namespace
{
class PipePeerReports : public PipeCommTest, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(PipePeerReports, ClientsThatComeAndGoReportNothing)
{
  const Kind& k = Kinds()[GetParam()];
  End server(k, COMM_SERVER, "\\\\.\\pipe\\Bounded", CONCURRENCY_REACTIVE);
  ASSERT_TRUE(server.start());
  AceReports reports;
  const int clients = 60;
  for (int i = 0; i < clients; ++i)
  {
    End client(k, COMM_CLIENT, "\\\\.\\pipe\\bounded", CONCURRENCY_REACTIVE);
    ASSERT_TRUE(client.start()) << i;
    ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() >= 1; })) << i;
    client.stop();
  }
  // An orderly end is no failure: no report at all (a trace only when asked
  // for), however many clients come and go.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const AceReports::Tally t = reports.tally();
  EXPECT_EQ(t.plain + t.counted + t.summaries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipePeerReports, ::testing::Range<size_t>(0, 4),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(Kinds()[i.param].name); });
}  // namespace
