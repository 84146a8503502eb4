// A server that sends a client frames it cannot expand: one record a
// second, and the count of the rest.
#include "client_support.h"

#include "support/log_capture.h"

#include <cstdlib>

using namespace ctest;

namespace
{
const char kSummary[] = "Log records suppressed in the last second: ";
const char kText[] = "Decompression failed";

TEST(ClientPeerRecords, FramesThatDoNotExpandAreBounded)
{
  RawListener server;
  ASSERT_GT(server.port, 0);
  ClientOptions o;
  o.compression = true;
  o.compressionType = COMPRESSION_ZLIB;
  // Direct delivery, with no queued thread between the loop and the callback.
  o.queued = 0;
  Client client(o);
  ASSERT_EQ(client.start(server.port), 1);
  const int peer = server.accept();
  ASSERT_GE(peer, 0);
  // handler() gives null without a connection context, and the limiter is reached through it
  // below.
  ASSERT_NE(client.handler(), nullptr);
  // Capture begins once the connection is up, so records from connecting cannot count towards
  // other, which must end at 0.
  yelvo_test::LogCapture log;
  const auto start = Clock::now();
  const int frames = 20000;
  // A valid header, 00010, before ten bytes that are no zlib stream: framing holds and only the
  // expansion fails. 100 frames a burst, 200 bursts, 20000 frames.
  std::string burst;
  for (int i = 0; i < 100; ++i)
    burst += "00010not zlib!!";
  for (int i = 0; i < frames / 100; ++i)
    ASSERT_TRUE(SendAll(peer, burst));
  const CYLogLimiter& limiter = *client.handler()->peerLimiter();
  ASSERT_TRUE(Eventually([&] { return limiter.suppressedTotal() == static_cast<unsigned long>(frames - 1); },
                         30000))
      << limiter.suppressedTotal();
  // The cast drops the fraction, so 0.4 s gives 0 + 2 = 2.
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  size_t plain = 0;
  size_t other = 0;
  unsigned long counted = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& l : log.Lines())
        {
          const size_t at = l.find(kSummary);
          // sizeof counts the terminating NUL; less one, the parse starts at the first digit.
          if (at != std::string::npos)
            counted += std::strtoul(l.c_str() + at + sizeof kSummary - 1, nullptr, 10);
          else if (l.size() >= sizeof kText - 1 && l.compare(l.size() - (sizeof kText - 1), sizeof kText - 1, kText) == 0)
            ++plain;
          else
            ++other;
        }
        return counted >= limiter.suppressedTotal();
      },
      10000));
  EXPECT_GE(plain, 1u);
  EXPECT_LE(plain, static_cast<size_t>(seconds));
  // A frame shows up either as its own record or in a summary's count, such as 1 + 19999.
  EXPECT_EQ(plain + counted, static_cast<unsigned long>(frames));
  EXPECT_EQ(other, 0u);
}
}  // namespace
