// Activity logger in the test process: filter, echo, line bytes, refusals and
// concurrency. Each case looks only at the lines it added to the file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "logger_test_util.h"

using namespace logger_test;

namespace
{
class LoggerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ::alarm(120);
    CY_YELVO_Logger::set_queue_timeout_for_test(ACE_Time_Value(0, 20000));
    m_logger = CY_YELVO_Logger::instance();
    ASSERT_NE(m_logger, nullptr);
    m_path = m_logger->get_LogFilePath();
    m_start = ReadFile(m_path).size();
    m_linesBefore = CY_YELVO_Logger::lines_written_for_test();
  }

  void TearDown() override
  {
    CY_YELVO_Logger::set_writer_stall_for_test(false);
    CY_YELVO_Logger::set_water_marks_for_test(0);
    ::alarm(0);
  }

  int Log(int configured, int level, const std::string& text, const char* conn = "CONN",
          int result = 0, ACE_HANDLE socket = 0)
  {
    return m_logger->log_Activity("LoggerTest", conn, result, configured, level, text.data(),
                                  static_cast<unsigned>(text.size()), socket);
  }

  // Stalls the writer and waits until it has seen the stall; a writer waiting
  // in its dequeue sees it after its next record, so records are logged to
  // wake it (*wakes of them, each written before the stall).
  void StallWriter(int* wakes)
  {
    CY_YELVO_Logger::set_writer_stall_for_test(true);
    while (!WaitFor([] { return CY_YELVO_Logger::writer_stalled_for_test(); }, 200) && *wakes < 5)
    {
      ASSERT_GT(Log(81, 81, "wake", "C"), 0);
      ++*wakes;
    }
    ASSERT_TRUE(CY_YELVO_Logger::writer_stalled_for_test());
  }

  // Waits until n more lines have been written and flushed; returns the lines
  // this case added (without their CR LF).
  std::vector<std::string> NewLines(size_t n)
  {
    bool written = WaitFor([&] { return CY_YELVO_Logger::lines_written_for_test() >= m_linesBefore + n; });
    EXPECT_TRUE(written) << "writer wrote " << CY_YELVO_Logger::lines_written_for_test() - m_linesBefore;
    unsigned long t = CY_YELVO_Logger::idle_timeouts_for_test();
    EXPECT_TRUE(WaitFor([&] { return CY_YELVO_Logger::idle_timeouts_for_test() > t; }));
    std::string bytes = ReadFile(m_path).substr(m_start);
    std::vector<std::string> lines = SplitLines(bytes);
    EXPECT_EQ(lines.front(), "");  // every line starts with its CR LF
    lines.erase(lines.begin());
    return lines;
  }

  CY_YELVO_Logger* m_logger = nullptr;
  std::string m_path;
  size_t m_start = 0;
  unsigned long m_linesBefore = 0;
};

// A connected loopback pair; client() is the socket whose peer is 127.0.0.1.
class LoopbackPair
{
public:
  LoopbackPair()
  {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(ls, 1) == 0 &&
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    {
      m_client = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(m_client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        m_server = ::accept(ls, nullptr, nullptr);
    }
    ::close(ls);
  }
  ~LoopbackPair()
  {
    if (m_client >= 0)
      ::close(m_client);
    if (m_server >= 0)
      ::close(m_server);
  }
  int client() const { return m_client; }
  bool ok() const { return m_client >= 0 && m_server >= 0; }

private:
  int m_client = -1;
  int m_server = -1;
};
}  // namespace

TEST_F(LoggerTest, FilterAndEchoTable)
{
  const int configured[] = {27, 54, 9, 243, -1, 0};
  const int levels[] = {3, 9, 27, 81, 243, 100};
  std::set<std::string> wantFile, wantEcho;
  size_t expected = 0;
  StdoutCapture out;
  for (int c : configured)
    for (int l : levels)
    {
      std::string text = "c=" + std::to_string(c) + " l=" + std::to_string(l);
      int rc = Log(c, l, text);
      bool pass = l <= c;
      if (pass)
      {
        EXPECT_GT(rc, 0) << text;
        wantFile.insert(text);
        if (c % 6 == 0)
          wantEcho.insert(text);
        ++expected;
      }
      else
        EXPECT_EQ(rc, 0) << text;
    }
  std::vector<std::string> lines = NewLines(expected);
  std::set<std::string> gotFile;
  for (const std::string& s : lines)
    gotFile.insert(ParseLine(s).text);
  EXPECT_EQ(gotFile, wantFile);
  EXPECT_EQ(lines.size(), expected);

  std::vector<std::string> echoed = SplitLines(out.Text());
  EXPECT_EQ(echoed.front(), "");
  std::set<std::string> gotEcho;
  for (size_t i = 1; i < echoed.size(); ++i)
    gotEcho.insert(ParseLine(echoed[i]).text);
  EXPECT_EQ(gotEcho, wantEcho);
}

TEST_F(LoggerTest, WorkedExampleBytes)
{
  const std::string text = "Start network failed";
  ASSERT_GT(m_logger->log_Activity("YCommFactory::StartNetwork", nullptr, -1, 9, 9, text.data(),
                                   static_cast<unsigned>(text.size()), 0),
            0);
  std::vector<std::string> lines = NewLines(1);
  ASSERT_EQ(lines.size(), 1u);
  std::string bytes = ReadFile(m_path).substr(m_start);
  static const std::regex kLine(
      "\r\n9\t24\t\t[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}\tERROR\t\t\tResult: -1 Start network failed");
  EXPECT_TRUE(std::regex_match(bytes, kLine)) << bytes;
}

TEST_F(LoggerTest, LineFields)
{
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  std::string nul("a\0b\0\0c", 6);
  Log(243, 81, "peer", "TCP_CLIENT_127.0.0.1:5000", 7, pair.client());
  Log(243, 100, "odd level", "C", -3);
  Log(243, 243, nul, "C");
  Log(243, 27, "no socket", "C", 0, ACE_INVALID_HANDLE);
  Log(243, 9, "", nullptr, 0);
  m_logger->log_Activity("f", "C", 0, 81, 81, nullptr, 10, 0);  // null text is empty

  std::vector<std::string> lines = NewLines(6);
  ASSERT_EQ(lines.size(), 6u);
  struct Want
  {
    int level;
    const char* conn;
    const char* levelName;
    const char* peer;
    int result;
    std::string text;
  } want[] = {
      {81, "TCP_CLIENT_127.0.0.1:5000", "INFO", "127.0.0.1", 7, "peer"},
      {100, "C", "NULL", "", -3, "odd level"},
      {243, "C", "TRACE", "", 0, nul},
      {27, "C", "WARNING", "", 0, "no socket"},
      {9, "", "ERROR", "", 0, ""},
      {81, "C", "INFO", "", 0, ""},
  };
  static const std::regex kStamp("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}");
  for (size_t i = 0; i < lines.size(); ++i)
  {
    Line l = ParseLine(lines[i]);
    ASSERT_TRUE(l.ok) << i;
    EXPECT_EQ(l.level, want[i].level) << i;
    EXPECT_EQ(l.conn, want[i].conn) << i;
    EXPECT_TRUE(std::regex_match(l.stamp, kStamp)) << l.stamp;
    EXPECT_EQ(l.levelName, want[i].levelName) << i;
    EXPECT_EQ(l.peer, want[i].peer) << i;
    EXPECT_EQ(l.result, want[i].result) << i;
    EXPECT_EQ(l.text, want[i].text) << i;
    EXPECT_EQ(static_cast<size_t>(l.headerLen),
              l.conn.size() + l.stamp.size() + l.levelName.size() + l.peer.size() + 4);
  }
}

// Standard input may be a socket (inetd, socket activation): handle 0 still
// means "no socket" and gets no peer.
TEST_F(LoggerTest, HandleZeroNeverLooksUpPeer)
{
  LoopbackPair pair;
  ASSERT_TRUE(pair.ok());
  int savedStdin = ::dup(0);
  ASSERT_EQ(::dup2(pair.client(), 0), 0);
  Log(81, 81, "stdin is a socket", "C", 0, 0);
  std::vector<std::string> lines = NewLines(1);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  ASSERT_EQ(lines.size(), 1u);
  Line l = ParseLine(lines[0]);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.peer, "");
}

TEST_F(LoggerTest, OverlongTextIsCutAtLineEnd)
{
  std::string big(40 * 1024, 'x');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  ASSERT_GT(Log(81, 81, big, "C"), 0);
  // A length near UINT_MAX must not wrap the copy; it is cut the same way.
  ASSERT_GT(m_logger->log_Activity("f", "C", 0, 81, 81, big.data(), UINT_MAX, 0), 0);
  Log(81, 81, "after", "C");
  std::vector<std::string> lines = NewLines(3);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i)
  {
    EXPECT_EQ(lines[i].size() + 2, CY_YELVO_Logger::kLineSize) << i;
    Line l = ParseLine(lines[i]);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.text, big.substr(0, l.text.size()));
  }
  EXPECT_EQ(ParseLine(lines[2]).text, "after");
}

// The writer must keep running across idle dequeue time-outs.
TEST_F(LoggerTest, WriterSurvivesIdleTimeout)
{
  ASSERT_GT(Log(81, 81, "first", "C"), 0);
  NewLines(1);
  unsigned long t = CY_YELVO_Logger::idle_timeouts_for_test();
  ASSERT_TRUE(WaitFor([&] { return CY_YELVO_Logger::idle_timeouts_for_test() >= t + 3; }));
  StdoutCapture out;
  EXPECT_GT(Log(81, 81, "second", "C"), 0);
  std::vector<std::string> lines = NewLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[0]).text, "first");
  EXPECT_EQ(ParseLine(lines[1]).text, "second");
  EXPECT_EQ(out.Text(), "");
}

TEST_F(LoggerTest, QueueFullIsRefused)
{
  int wakes = 0;
  ASSERT_NO_FATAL_FAILURE(StallWriter(&wakes));
  StdoutCapture out;
  CY_YELVO_Logger::set_water_marks_for_test(8);
  int accepted = 0, rc = 0;
  for (int i = 0; i < 20 && rc != -1; ++i)
  {
    rc = Log(81, 81, "q" + std::to_string(i), "C");
    if (rc > 0)
      ++accepted;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(out.Text(), "\nYELVO Activity logging failed, message queue full");

  CY_YELVO_Logger::set_water_marks_for_test(0);
  CY_YELVO_Logger::set_writer_stall_for_test(false);
  std::vector<std::string> lines = NewLines(static_cast<size_t>(wakes) + 8);
  ASSERT_EQ(lines.size(), static_cast<size_t>(wakes) + 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(ParseLine(lines[wakes + i]).text, "q" + std::to_string(i));
}

// Callers racing on a full queue are refused at once; none waits for room.
TEST_F(LoggerTest, FullQueueNeverBlocksCallers)
{
  int wakes = 0;
  ASSERT_NO_FATAL_FAILURE(StallWriter(&wakes));
  CY_YELVO_Logger::set_water_marks_for_test(8);

  const int kThreads = 8, kTries = 300;
  std::atomic<int> accepted{0}, done{0};
  std::vector<std::thread> threads;
  {
    StdoutCapture out;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kTries; ++i)
          if (Log(81, 81, "racing", "C") > 0)
            ++accepted;
        ++done;
      });
    bool finished = WaitFor([&] { return done.load() == kThreads; });
    CY_YELVO_Logger::set_water_marks_for_test(0);
    CY_YELVO_Logger::set_writer_stall_for_test(false);  // frees a caller that waits
    for (std::thread& th : threads)
      th.join();
    EXPECT_TRUE(finished) << "a caller waited on the full queue";
    EXPECT_EQ(accepted.load(), 8);
    std::string text = out.Text();
    EXPECT_NE(text.find("\nYELVO Activity logging failed, message queue full"), std::string::npos);
  }
  std::vector<std::string> lines = NewLines(static_cast<size_t>(wakes) + 8);
  EXPECT_EQ(lines.size(), static_cast<size_t>(wakes) + 8);
}

// The open fails while a plain file blocks the folder; the record is dropped
// and the next one opens the file in a folder made where it is opened.
TEST_F(LoggerTest, OpenFailureDropsRecordAndRetries)
{
  if (::access(m_path.c_str(), F_OK) == 0)
    GTEST_SKIP() << "log file already open in this process";
  ASSERT_EQ(::rmdir("YELVOLOGS"), 0);
  FILE* blocker = std::fopen("YELVOLOGS", "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  {
    StdoutCapture out;
    ASSERT_GT(Log(81, 81, "lost", "C"), 0);
    ASSERT_TRUE(WaitFor([&] { return out.Text() == "\nError! Log File open failed"; }));
  }
  ASSERT_EQ(::unlink("YELVOLOGS"), 0);
  ASSERT_GT(Log(81, 81, "kept", "C"), 0);
  unsigned long t = CY_YELVO_Logger::idle_timeouts_for_test();
  ASSERT_TRUE(WaitFor([&] { return CY_YELVO_Logger::idle_timeouts_for_test() > t + 1; }));
  std::vector<std::string> lines = SplitLines(ReadFile(m_path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[1]).text, "kept");
}

TEST_F(LoggerTest, ConcurrentWritersLinesIntactAndOnce)
{
  const int kThreads = 8, kPerThread = 5000;
  std::vector<std::thread> threads;
  std::vector<int> refused(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string conn = "conn" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i)
      {
        std::string text = "t" + std::to_string(t) + " n" + std::to_string(i);
        if (Log(81, 81, text, conn.c_str(), t * 100000 + i) <= 0)
          ++refused[t];
      }
    });
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(refused[t], 0);

  std::vector<std::string> lines = NewLines(kThreads * kPerThread);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> seen;
  std::vector<int> lastSeq(kThreads, -1);
  for (const std::string& s : lines)
  {
    Line l = ParseLine(s);
    ASSERT_TRUE(l.ok) << s;
    int t = l.result / 100000, i = l.result % 100000;
    ASSERT_TRUE(t >= 0 && t < kThreads) << s;
    EXPECT_EQ(l.conn, "conn" + std::to_string(t));
    EXPECT_EQ(l.text, "t" + std::to_string(t) + " n" + std::to_string(i));
    EXPECT_EQ(l.levelName, "INFO");
    EXPECT_GT(i, lastSeq[t]) << "thread order kept";
    lastSeq[t] = i;
    EXPECT_TRUE(seen.insert(l.text).second) << "duplicate " << l.text;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

namespace
{
// A text that tells its thread and number and whose length runs from a few
// bytes to past the recycled blocks' size.
std::string NumberedText(int t, int i)
{
  std::string text = "t" + std::to_string(t) + " n" + std::to_string(i) + " ";
  text.append(static_cast<size_t>((i * 37 + t * 11) % 700), static_cast<char>('a' + (t + i) % 26));
  return text;
}
}  // namespace

// Many callers at once, with short records (whose blocks are used again) and
// long ones: every accepted record is written whole, once, in its thread's order.
TEST_F(LoggerTest, ManyProducersKeepEachThreadsOrder)
{
  const int kThreads = 16, kPerThread = 3000;  // 48,000 records: below the mark
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<int> refused(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      std::string conn = "conn" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i)
        if (Log(81, 81, NumberedText(t, i), conn.c_str(), t * 100000 + i) <= 0)
          ++refused[t];
    });
  go.store(true);
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(refused[t], 0) << t;

  std::vector<std::string> lines = NewLines(kThreads * kPerThread);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& s : lines)
  {
    Line l = ParseLine(s);
    ASSERT_TRUE(l.ok) << s;
    int t = l.result / 100000, i = l.result % 100000;
    ASSERT_TRUE(t >= 0 && t < kThreads) << s;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
    ASSERT_EQ(l.conn, "conn" + std::to_string(t));
    ASSERT_EQ(l.text, NumberedText(t, i));
    ++next[t];
  }
}

// The default mark counts every record as the message queue always did
// (4194304 bytes, sizeof(CY_Log_MessageEx) each): with the writer held, the
// 74,900th record is the first refused, and each accepted one reports the
// records queued with it.
TEST_F(LoggerTest, DefaultWaterMarkRefusesAtTheSameRecord)
{
  int wakes = 0;
  ASSERT_NO_FATAL_FAILURE(StallWriter(&wakes));
  const int kRoom = 74899;
  int accepted = 0, rc = 0, lastCount = 0;
  {
    StdoutCapture out;
    for (int i = 0; i < kRoom + 10 && rc != -1; ++i)
    {
      rc = Log(81, 81, "q" + std::to_string(i), "C");
      if (rc > 0)
      {
        ++accepted;
        lastCount = rc;
      }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Log(9, 9, "still full", "C"), -1);
    EXPECT_EQ(out.Text(), "\nYELVO Activity logging failed, message queue full"
                          "\nYELVO Activity logging failed, message queue full");
  }
  EXPECT_EQ(accepted, kRoom);
  EXPECT_EQ(lastCount, kRoom);

  CY_YELVO_Logger::set_writer_stall_for_test(false);
  std::vector<std::string> lines = NewLines(static_cast<size_t>(wakes + kRoom));
  ASSERT_EQ(lines.size(), static_cast<size_t>(wakes + kRoom));
  EXPECT_EQ(ParseLine(lines[wakes]).text, "q0");
  EXPECT_EQ(ParseLine(lines.back()).text, "q" + std::to_string(kRoom - 1));
  // Room again once the writer has caught up.
  EXPECT_GT(Log(81, 81, "after", "C"), 0);
}

// A busy writer is never woken; a sleeping one is woken by the record that
// arrives, long before its idle time-out would have let it look.
TEST_F(LoggerTest, CallersWakeOnlyASleepingWriter)
{
  int wakes = 0;
  ASSERT_NO_FATAL_FAILURE(StallWriter(&wakes));
  unsigned long woken = CY_YELVO_Logger::writer_wakes_for_test();
  for (int i = 0; i < 1000; ++i)
    ASSERT_GT(Log(81, 81, "busy " + std::to_string(i), "C"), 0);
  EXPECT_EQ(CY_YELVO_Logger::writer_wakes_for_test(), woken);

  // From its next wait on, only a wake ends the writer's sleep within the test.
  CY_YELVO_Logger::set_queue_timeout_for_test(ACE_Time_Value(100));
  CY_YELVO_Logger::set_writer_stall_for_test(false);
  unsigned long target = m_linesBefore + static_cast<unsigned long>(wakes) + 1000;
  ASSERT_TRUE(WaitFor([&] { return CY_YELVO_Logger::lines_written_for_test() >= target; }, 30000));
  SleepMs(50);  // most likely asleep by now; if not, it finds the record itself
  woken = CY_YELVO_Logger::writer_wakes_for_test();
  ASSERT_GT(Log(81, 81, "wake up", "C"), 0);
  EXPECT_TRUE(WaitFor([&] { return CY_YELVO_Logger::lines_written_for_test() >= target + 1; }, 30000));
  EXPECT_LE(CY_YELVO_Logger::writer_wakes_for_test() - woken, 1u);
}
