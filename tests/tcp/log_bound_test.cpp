// Records of the proactor TCP server: the accepts its own Close cancels are
// no failures, and what a peer can provoke at will is bounded.
#include "tcp_support.h"

#include "support/log_capture.h"

#include <algorithm>
#include <cstdlib>

using namespace ttest;

namespace
{
size_t CountEnding(const std::vector<std::string>& lines, const std::string& text)
{
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
  }));
}

const char kAcceptFailed[] = "handle accept failed";
}  // namespace

TEST(AcceptRecords, OwnCloseCancelsAcceptsWithoutFailureRecords)
{
  Options o;
  o.backlog = 10;
  Server s(o);
  yelvo_test::LogCapture log;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(Eventually([&] { return s.impl->acceptor()->outstandingAccepts() == 10; }));
  EXPECT_EQ(0, s.impl->DeInitialize());
  EXPECT_EQ(0, s.impl->acceptor()->outstandingAccepts());
  // And again after a second Initialize on the same variant.
  ASSERT_EQ(0, s.impl->Initialize(&s.cfg));
  EXPECT_EQ(0, s.impl->Close());
  EXPECT_EQ(0u, CountEnding(log.Lines(), kAcceptFailed));
}

TEST(AcceptRecords, AcceptsCancelledByAnyoneElseKeepTheirRecord)
{
  Options o;
  o.backlog = 3;
  Server s(o);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(Eventually([&] { return s.impl->acceptor()->outstandingAccepts() == 3; }));
  yelvo_test::LogCapture log;
  // Not the library's Close: the operation cancelled underneath it.
  s.impl->acceptor()->cancelAcceptsForTest();
  ASSERT_TRUE(Eventually([&] { return s.impl->acceptor()->outstandingAccepts() == 0; }));
  // One at once, the other two in the count that ends their second.
  std::vector<std::string> lines;
  const char kCount[] = "Log records suppressed in the last second: 2";
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& l : log.Lines())
      lines.push_back(l);
    return CountEnding(lines, kCount) == 1;
  }));
  EXPECT_EQ(1u, CountEnding(lines, kAcceptFailed));
}

namespace
{
const char kSummary[] = "Log records suppressed in the last second: ";

// Lines of one kind and the counts the summaries give.
struct Tally
{
  size_t plain = 0;
  size_t summaries = 0;
  unsigned long counted = 0;
  size_t other = 0;
};

Tally Count(const std::vector<std::string>& lines, const std::string& text)
{
  Tally t;
  for (const std::string& l : lines)
  {
    const size_t at = l.find(kSummary);
    if (at != std::string::npos)
    {
      ++t.summaries;
      t.counted += std::strtoul(l.c_str() + at + sizeof kSummary - 1, nullptr, 10);
    }
    else if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0)
      ++t.plain;
    else
      ++t.other;
  }
  return t;
}

// Every line until the summaries account for what the limiter held back.
std::vector<std::string> LinesUntilCounted(yelvo_test::LogCapture& log, const CYLogLimiter& limiter,
                                           const std::string& text)
{
  std::vector<std::string> lines;
  Eventually(
      [&] {
        for (const std::string& l : log.Lines())
          lines.push_back(l);
        return Count(lines, text).counted >= limiter.suppressedTotal();
      },
      10000);
  return lines;
}
}  // namespace

// A peer that connects again and again with a broken header: one record a
// second, and the count of the rest.
TEST(PeerRecords, BrokenHeadersOnManyConnectionsAreBounded)
{
  Server s;
  ASSERT_TRUE(s.start());
  yelvo_test::LogCapture log;
  const auto start = Clock::now();
  const int connections = 200;
  for (int i = 0; i < connections; ++i)
  {
    const int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "abcde and more"));
    ::close(fd);
  }
  const CYLogLimiter& limiter = s.impl->acceptor()->limiter();
  ASSERT_TRUE(Eventually([&] { return limiter.suppressedTotal() >= connections - 20; }));
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  // Whatever each broken connection reports (its frame, its end), each kind
  // at most once a second, and everything else counted.
  const Tally t = Count(LinesUntilCounted(log, limiter, "\x01"), "\x01");
  const size_t records = t.other;
  EXPECT_GE(records, 1u);
  EXPECT_LE(records, 3 * static_cast<size_t>(seconds));
  EXPECT_LE(t.summaries, static_cast<size_t>(seconds));
  EXPECT_EQ(t.counted, limiter.suppressedTotal());
  EXPECT_GE(records + t.counted, static_cast<unsigned long>(connections));
}

// One connection whose frames never expand: one record a second.
TEST(PeerRecords, FramesThatDoNotExpandAreBounded)
{
  Options o;
  o.compression = true;
  o.compressionType = COMPRESSION_ZLIB;
  Server s(o);
  ASSERT_TRUE(s.start());
  const int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(s.waitClients(1));
  yelvo_test::LogCapture log;
  const auto start = Clock::now();
  const int frames = 20000;
  std::string burst;
  for (int i = 0; i < 100; ++i)
    burst += "00010not zlib!!";
  for (int i = 0; i < frames / 100; ++i)
    ASSERT_TRUE(SendAll(fd, burst));
  const CYLogLimiter& limiter = s.impl->acceptor()->limiter();
  ASSERT_TRUE(Eventually([&] { return limiter.suppressedTotal() == static_cast<unsigned long>(frames - 1); },
                         30000))
      << limiter.suppressedTotal();
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  const char kText[] = "Data uncompresison failed";
  const Tally t = Count(LinesUntilCounted(log, limiter, kText), kText);
  EXPECT_GE(t.plain, 1u);
  EXPECT_LE(t.plain, static_cast<size_t>(seconds));
  EXPECT_EQ(t.plain + t.counted, static_cast<unsigned long>(frames));
  EXPECT_EQ(t.other, 0u);
  ::close(fd);
}
