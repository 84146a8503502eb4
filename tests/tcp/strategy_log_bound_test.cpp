// The stream framework's reports that a peer causes at will (connections
// that close, broken frames) are bounded per server: one a second of each
// kind, then the count of the rest.
#include "strategy_support.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <cstdlib>
#include <mutex>

using namespace sttest;

namespace
{
// Every ACE_Log_Msg record of every thread while it lives.
class Reports : public ACE_Log_Msg_Backend
{
public:
  Reports()
  {
    m_old = ACE_Log_Msg::msg_backend(this);
    m_oldFlags = ACE_LOG_MSG->flags();
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  ~Reports() override
  {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
    ACE_LOG_MSG->set_flags(m_oldFlags);
    ACE_Log_Msg::msg_backend(m_old);
  }
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& rec) override
  {
    if (rec.type() != LM_ERROR)
      return 0;
    std::lock_guard<std::mutex> g(m_lock);
    m_texts.push_back(rec.msg_data());
    return 0;
  }
  std::vector<std::string> texts()
  {
    std::lock_guard<std::mutex> g(m_lock);
    return m_texts;
  }

private:
  std::mutex m_lock;
  std::vector<std::string> m_texts;
  ACE_Log_Msg_Backend* m_old;
  unsigned long m_oldFlags;
};

const char kSummary[] = "Log records suppressed in the last second: ";

struct Tally
{
  size_t plain = 0;
  size_t summaries = 0;
  unsigned long counted = 0;
};

Tally Count(const std::vector<std::string>& texts)
{
  Tally t;
  for (const std::string& s : texts)
  {
    const size_t at = s.find(kSummary);
    if (at == std::string::npos)
    {
      ++t.plain;
      continue;
    }
    ++t.summaries;
    t.counted += std::strtoul(s.c_str() + at + sizeof kSummary - 1, nullptr, 10);
  }
  return t;
}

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
  Reports reports;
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
  // Each connection reports at least once; the counts catch up within a
  // second of the last.
  ASSERT_TRUE(Eventually([&] {
    const Tally t = Count(reports.texts());
    return t.summaries >= 1 && t.plain + t.counted >= static_cast<unsigned long>(connections);
  }, 20000));
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const Tally t = Count(reports.texts());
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
