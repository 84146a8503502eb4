// Pipe writes that send nothing say so: a message above the frame limit,
// no data, and after DeInitialize give -1 and an ERROR record naming the
// reason; a zero-length write sends nothing and returns 0.
#include "pipe_comm_support.h"
#include "support/log_capture.h"

using namespace ptest;

namespace
{
bool Logged(yelvo_test::LogCapture& log, const std::string& text) { return !log.LinesWithText(text).empty(); }
}  // namespace

TEST_F(PipeCommTest, WritesThatCannotSendReportIt)
{
  yelvo_test::LogCapture log;
  for (const Kind& k : {Kinds()[0], Kinds()[1]})
  {
    SCOPED_TRACE(k.name);
    Recorder::get().reset();
    End server(k, COMM_SERVER, "limits");
    ASSERT_TRUE(server.start());
    End client(k, COMM_CLIENT, "limits");
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(Eventually([&] { return ServerHandles(server).size() == 1; }));
    for (size_t n : {size_t(32763), size_t(40000), size_t(100000)})
    {
      EXPECT_EQ(client.writeAll(Body(n)), -1) << n;
      EXPECT_EQ(server.writeAll(Body(n)), -1) << n;
    }
    EXPECT_TRUE(Logged(log, "Message longer than one frame can carry, nothing sent"));
    EXPECT_EQ(client.comm->WriteAll(nullptr, 4), -1);
    EXPECT_TRUE(Logged(log, "No data given, nothing sent"));
    // The largest body still goes, and a zero-length write sends nothing.
    EXPECT_EQ(client.writeAll(Body(32762)), 0);
    EXPECT_EQ(client.writeAll(""), 0);
    EXPECT_EQ(client.writeAll("end"), 0);
    ASSERT_TRUE(Recorder::get().waitCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Recorder::get().all().size(), 2u);
    EXPECT_EQ(Recorder::get().zeroCount(), 0u) << "no zero-length call while connected";
    client.stop();
    server.comm->DeInitialize();
    EXPECT_EQ(server.writeAll("after"), -1);
    EXPECT_TRUE(Logged(log, "Not in service (not initialised, or de-initialised), nothing sent"));
  }
}
