#ifndef YELVO_TEST_ACE_REPORTS_H
#define YELVO_TEST_ACE_REPORTS_H

// The LM_ERROR reports of every thread while it lives (the CUSTOM backend:
// per-thread streams and callbacks miss other threads), and the counts that
// the stream framework's bounded reports give.

#include <ace/Log_Record.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/ace_backend.h"

namespace yelvo_test
{
class AceReports : public AceBackend
{
public:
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

  // Reports written (plain), counts written (summaries) and what they count.
  struct Tally
  {
    size_t plain = 0;
    size_t summaries = 0;
    unsigned long counted = 0;
  };
  Tally tally()
  {
    static const char kSummary[] = "Log records suppressed in the last second: ";
    Tally t;
    for (const std::string& s : texts())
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

private:
  std::mutex m_lock;
  std::vector<std::string> m_texts;
};
}  // namespace yelvo_test

#endif
