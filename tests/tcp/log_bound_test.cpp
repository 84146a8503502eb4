// Records of the proactor TCP server: the accepts its own Close cancels are
// no failures, and what a peer can provoke at will is bounded.
#include "tcp_support.h"

#include "support/log_capture.h"

#include <algorithm>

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
  EXPECT_EQ(3u, CountEnding(log.Lines(), kAcceptFailed));
}
