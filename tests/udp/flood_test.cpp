// A peer that floods a receiver with datagrams it cannot use: both models
// report them in the activity log, one record per kind per second and one
// count per second, and write nothing to stderr. Good datagrams still pass.
#include "udp_support.h"

#include "support/log_capture.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace
{
using namespace utest;

const char kSummary[] = "Log records suppressed in the last second: ";

// fd 2 goes to a file of the test's own while this lives.
class StderrToFile
{
public:
  StderrToFile() : m_path(yelvo_test::TestDirectory() + "/stderr.txt")
  {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  void restore()
  {
    if (m_saved < 0)
      return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  long size() const
  {
    struct stat st{};
    return ::stat(m_path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

private:
  std::string m_path;
  int m_saved = -1;
};

bool EndsWith(const std::string& line, const std::string& text)
{
  return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

struct FloodCase
{
  const char* name;
  IMPLEMENTATION_TYPE model;
  int compression;
  std::string garbage;  // what the peer floods
  std::string good;     // a datagram that must still be delivered
  std::string deliveredText;
  const char* recordText;
};

std::vector<FloodCase> Cases()
{
  return {
      {"Proactor", IMPL_ASYNCH, -1, "12x45 not a record header", Record("good"), "good",
       "Malformed record, rest of datagram dropped"},
      {"Reactor", IMPL_STRATEGY, COMPRESSION_ZLIB, "\x01\x02\x03 not zlib at all",
       PeerCompress(COMPRESSION_ZLIB, "good"), "good", "Datagram expands to nothing, dropped"},
  };
}

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class Flood : public UdpTest, public ::testing::WithParamInterface<FloodCase>
{
protected:
  void SetUp() override
  {
    UdpTest::SetUp();
    yelvo_internal::SetHostNameForTest("127.0.0.1");
  }
};

TEST_P(Flood, GarbageIsReportedBoundedAndCounted)
{
  const FloodCase& c = GetParam();
  const int datagrams = 100000;
  Options o;
  o.model = c.model;
  o.port = FreePort();
  o.compression = c.compression;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ep.config->setActivityLogType(YLOG_WARNING);  // the default level
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  const CYLogLimiter& limiter =
      c.model == IMPL_ASYNCH ? ProactorOf(ep)->limiter() : ReactorOf(ep)->limiter();

  yelvo_test::LogCapture log;
  StderrToFile err;
  RawSocket peer("127.0.0.2");
  const auto start = Clock::now();
  int sent = 0;
  for (int i = 0; i < datagrams; ++i)
  {
    sent += peer.SendTo(c.garbage, "127.0.0.1", o.port) ? 1 : 0;
    // Now and then let the receiver catch up, so that most arrive.
    if (i % 2000 == 1999)
      WaitFor([&] { return limiter.suppressedTotal() + 2000 >= static_cast<unsigned long>(i); }, 200);
  }
  ASSERT_GT(sent, datagrams / 2);
  ASSERT_TRUE(peer.SendTo(c.good, "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1, 20000)) << "reading goes on after the flood";
  // The last second's count comes by itself.
  const unsigned long held = limiter.suppressedTotal();
  ASSERT_GT(held, static_cast<unsigned long>(datagrams / 10));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  ASSERT_TRUE(WaitFor([&] { return limiter.summariesWritten() >= 1; }, 5000));

  std::vector<std::string> lines;
  unsigned long counted = 0;
  size_t plain = 0;
  size_t summaries = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& l : log.Lines())
        {
          lines.push_back(l);
          if (EndsWith(l, c.recordText))
            ++plain;
          const size_t at = l.find(kSummary);
          if (at != std::string::npos)
          {
            ++summaries;
            counted += std::strtoul(l.c_str() + at + sizeof kSummary - 1, nullptr, 10);
          }
        }
        return counted >= held;
      },
      10000));
  err.restore();
  EXPECT_EQ(counted, held) << "every record held back is counted once";
  EXPECT_GE(plain, 1u);
  EXPECT_LE(plain, static_cast<size_t>(seconds) + 1) << "one per second";
  EXPECT_LE(summaries, static_cast<size_t>(seconds) + 1);
  EXPECT_EQ(lines.size(), plain + summaries) << "nothing else was written";
  for (const std::string& l : lines)
    EXPECT_NE(l.find("\tERROR\t"), std::string::npos) << l;
  EXPECT_EQ(err.size(), 0) << "nothing on stderr";
  EXPECT_EQ(Rec<0>().Messages(), std::vector<std::string>{c.deliveredText});
  EXPECT_EQ(ep->DeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, Flood, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });

class ReactorReports : public UdpTest
{
};

// Each kind of bad datagram has its own record, under the connection name.
TEST_F(ReactorReports, EachKindOnceUnderTheConnectionName)
{
  yelvo_internal::SetHostNameForTest("127.0.0.1");
  Options o;
  o.model = IMPL_STRATEGY;
  o.port = FreePort();
  o.compression = COMPRESSION_ZLIB;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  yelvo_test::LogCapture log;
  RawSocket peer("127.0.0.2");
  for (int i = 0; i < 3; ++i)
  {
    ASSERT_TRUE(peer.SendTo(Incompressible(40000), "127.0.0.1", o.port));
    ASSERT_TRUE(peer.SendTo("\x01\x02 not zlib", "127.0.0.1", o.port));
  }
  ASSERT_TRUE(peer.SendTo(PeerCompress(COMPRESSION_ZLIB, "good"), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  const std::vector<std::string> lines = log.Lines();
  const std::string name = "UDP_CLIENT_127.0.0.1__127.0.0.2:" + std::to_string(o.port);
  size_t longer = 0;
  size_t empty = 0;
  for (const std::string& l : lines)
  {
    longer += EndsWith(l, "Datagram longer than 32767 bytes, dropped");
    empty += EndsWith(l, "Datagram expands to nothing, dropped");
    if (l.find("Datagram") != std::string::npos)
    {
      EXPECT_NE(l.find(name), std::string::npos) << l;
    }
  }
  EXPECT_EQ(longer, 1u);
  EXPECT_EQ(empty, 1u);
  EXPECT_EQ(ep->DeInitialize(), 0);
}
}  // namespace
