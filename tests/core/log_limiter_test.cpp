// The limiter that bounds the records a peer can cause: one per kind per
// second, then one summary with the count held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "YCommFactoryConfigData.h"
#include "core/CYLogLimiter.h"

namespace
{
// Drives CYLogLimiter with capture() as its output function, so what the limiter would log lands
// in g_written instead. Tests offer records, read a snapshot through written(), and tell plain
// records from summaries by their text. The central check is conservation: plain records plus the
// counts carried by summaries equal the records offered. Nothing here empties g_written, so the
// exact sizes and indexes the tests expect need a process in which no earlier test has logged.
struct Written
{
  std::string func;
  std::string conn;
  // For a summary this is the number of records held back, which summarised() adds up.
  int result;
  int level;
  std::string text;
};

// Guards g_written, since summaries can arrive from the ticker while a test thread logs or reads.
std::mutex g_lock;
std::vector<Written> g_written;

int capture(const char* funcName, const char* connName, int result, int, int level, const char* text,
            unsigned length, ACE_HANDLE)
{
  std::lock_guard<std::mutex> guard(g_lock);
  // A null connName becomes "", because std::string must not be built from null; text is taken by
  // length, not up to a terminator.
  g_written.push_back({funcName, connName != nullptr ? connName : "", result, level, std::string(text, length)});
  return 1;
}

// Returns a copy, so callers can walk it unlocked while more records arrive.
std::vector<Written> written()
{
  std::lock_guard<std::mutex> guard(g_lock);
  return g_written;
}

bool isSummary(const Written& w)
{
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return w.text.rfind("Log records suppressed in the last second: ", 0) == 0;
}

unsigned long summarised(const std::vector<Written>& all)
{
  unsigned long n = 0;
  for (const Written& w : all)
    if (isSummary(w))
      n += static_cast<unsigned long>(w.result);
  return n;
}

// Waits (bounded) until pred holds.
template <class P>
bool waitFor(P pred, int ms = 10000)
{
  for (int i = 0; i < ms / 10; ++i)
  {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep; with ms below 10 it is the only one.
  return pred();
}

// Must stay an array: sizeof kText - 1 is then the text length without its terminator.
const char kText[] = "Malformed record, rest of datagram dropped";
}  // namespace

TEST(LogLimiter, FloodOfOneKindWritesOnePerSecondAndCountsTheRest)
{
  CYLogLimiter limiter(capture);
  const int offered = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < offered; ++i)
    limiter.log("YUDPProactor::handle_read_dgram", "UDP_CLIENT_x", -1, YLOG_WARNING, YLOG_ERROR, kText,
                sizeof kText - 1, 0);
  // Truncates to whole seconds, hence the slack of 2 below: a run of 1.9 s gives 1 but can touch
  // three clock seconds, so 3 plain records pass.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // The ticker (or the destructor) writes the last second's count.
  ASSERT_TRUE(waitFor([&] { return limiter.suppressedTotal() == summarised(written()); }));
  const std::vector<Written> all = written();
  unsigned long plain = 0;
  for (const Written& w : all)
  {
    if (isSummary(w))
    {
      EXPECT_EQ("YUDPProactor::handle_read_dgram", w.func);
      EXPECT_EQ("UDP_CLIENT_x", w.conn);
      EXPECT_EQ(YLOG_ERROR, w.level);
      continue;
    }
    ++plain;
    EXPECT_EQ(kText, w.text);
  }
  EXPECT_LE(plain, static_cast<unsigned long>(seconds) + 2);
  EXPECT_GE(plain, 1u);
  EXPECT_EQ(static_cast<unsigned long>(offered), plain + summarised(all));
  // Each second may yield one plain record and one summary, hence twice the bound.
  EXPECT_LE(all.size(), 2 * (static_cast<size_t>(seconds) + 2));
}

TEST(LogLimiter, EachKindGetsItsFirstRecordAndFilteredRecordsAreNotCounted)
{
  CYLogLimiter limiter(capture);
  char buffer[64];
  // The same text from a caller's own buffer is the same kind.
  for (int i = 0; i < 3; ++i)
  {
    // Reusing one buffer puts two texts at the same address, so a kind has to be told by content,
    // not by pointer.
    std::strcpy(buffer, "Invalid frame length, connection broken");
    limiter.log("A::f", "c", -1, YLOG_WARNING, YLOG_ERROR, buffer, static_cast<unsigned>(std::strlen(buffer)));
    std::strcpy(buffer, "Data uncompresison failed");
    limiter.log("A::f", "c", -1, YLOG_WARNING, YLOG_ERROR, buffer, static_cast<unsigned>(std::strlen(buffer)));
    limiter.log("B::g", "c", -1, YLOG_WARNING, YLOG_ERROR, buffer, static_cast<unsigned>(std::strlen(buffer)));
    // Above the configured level: neither written nor held back.
    limiter.log("A::f", "c", 0, YLOG_WARNING, YLOG_INFO, "ZERO byte message", 17);
  }
  std::vector<Written> all = written();
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("Invalid frame length, connection broken", all[0].text);
  EXPECT_EQ("Data uncompresison failed", all[1].text);
  EXPECT_EQ("B::g", all[2].func);
  // Three kinds offered three times each: 3 written, 3 x 2 = 6 held back.
  EXPECT_EQ(6u, limiter.suppressedTotal());
  EXPECT_TRUE(limiter.admit("C::h", "c", YLOG_WARNING, YLOG_ERROR, "bad read"));
  EXPECT_FALSE(limiter.admit("C::h", "c", YLOG_WARNING, YLOG_ERROR, "bad read"));
  // Refused by the level filter, not the limit, so the total rises by one only, from the call
  // before.
  EXPECT_FALSE(limiter.admit("C::h", "c", YLOG_ERROR, YLOG_WARNING, "bad read"));
  EXPECT_EQ(7u, limiter.suppressedTotal());
}

TEST(LogLimiter, SummaryComesAtTheEndOfTheSecondWithoutFurtherRecords)
{
  CYLogLimiter limiter(capture);
  for (int i = 0; i < 10; ++i)
    limiter.log("F::g", "conn", -1, YLOG_WARNING, YLOG_ERROR, kText, sizeof kText - 1);
  ASSERT_EQ(1u, written().size());
  // Waits without logging, so no later record can be what triggers the summary.
  ASSERT_TRUE(waitFor([&] { return limiter.summariesWritten() == 1; }));
  const std::vector<Written> all = written();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("Log records suppressed in the last second: 9", all[1].text);
  EXPECT_EQ(9, all[1].result);
  // A new second starts afresh: its first record goes out.
  limiter.log("F::g", "conn", -1, YLOG_WARNING, YLOG_ERROR, kText, sizeof kText - 1);
  EXPECT_EQ(3u, written().size());
  // With nothing open the ticker leaves (it lingers two seconds).
  EXPECT_TRUE(waitFor([] { return !CYLogLimiterTickerRunningForTest(); }, 20000));
}

TEST(LogLimiter, DestructorWritesWhatIsPending)
{
  {
    std::unique_ptr<CYLogLimiter> limiter(new CYLogLimiter(capture));
    for (int i = 0; i < 4; ++i)
      limiter->log("F::g", "conn", -1, YLOG_WARNING, YLOG_WARNING, kText, sizeof kText - 1);
  }
  // Read without waiting: the summary must be out by the time the destructor returns.
  const std::vector<Written> all = written();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("Log records suppressed in the last second: 3", all[1].text);
  EXPECT_EQ(YLOG_WARNING, all[1].level);
}

TEST(LogLimiter, ManyThreadsManyLimiters)
{
  std::vector<std::unique_ptr<CYLogLimiter>> limiters;
  for (int i = 0; i < 8; ++i)
    limiters.emplace_back(new CYLogLimiter(capture));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&limiters, t] {
      // Each thread visits all eight limiters in turn, so every limiter is shared by all four
      // threads.
      for (int i = 0; i < 20000; ++i)
        limiters[static_cast<size_t>((i + t) % 8)]->log("F::g", "c", -1, YLOG_WARNING, YLOG_ERROR, kText,
                                                        sizeof kText - 1);
    });
  for (std::thread& th : threads)
    th.join();
  // Destroying the limiters after the join writes their pending counts, which the sum below needs:
  // 4 x 20000 = 80000.
  limiters.clear();
  const std::vector<Written> all = written();
  EXPECT_EQ(80000u, all.size() - std::count_if(all.begin(), all.end(), isSummary) + summarised(all));
}
