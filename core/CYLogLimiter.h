#ifndef YELVO_CORE_CYLOGLIMITER_H
#define YELVO_CORE_CYLOGLIMITER_H

// Bounds the records that a remote peer can make a communicator write at
// will (bad datagrams, broken frames, connections that come and go): at most
// one record per kind per second, and after each second in which records
// were held back, one record with their count:
//   "Log records suppressed in the last second: <n>"
// (its result field is <n> as well, its level the most severe one held
// back, its function and connection names those of the first one held back).
// A kind is the pair (function name, text).
//
// One limiter serves one communicator; its handlers share it. The summary is
// written by the first record offered after the second has ended, or else by
// a process-wide ticker thread at the end of the second (started when first
// needed, ending when no limiter has a second open; stopped and joined at
// library unload), or at the latest by the limiter's destructor.
//
// Threads and locks: every operation may be called from any thread. Each
// limiter has one lock, held only for its own bookkeeping, never while a
// record is written. The records go out through the writer given to the
// constructor, which must never wait: the activity logger (the default) or
// ACE_Log_Msg (AceWriter).
//
// Ownership: the owner destroys the limiter once nothing can offer it a
// record any more; the destructor writes what is pending and leaves the
// ticker (waiting for a summary the ticker is writing at that moment).

#include <ace/os_include/os_netdb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

class CYLogLimiter
{
public:
  // Same arguments as YLogActivity.
  typedef int (*Writer)(const char* funcName, const char* connName, int result, int configured,
                        int level, const char* text, unsigned length, ACE_HANDLE socket);

  enum
  {
    MAX_KINDS = 32,     // further kinds share the last slot
    NAME_SIZE = 256,    // connection name kept for the summary
    FUNC_SIZE = 128,    // function name kept for the summary
    TEXT_KEY = 96,      // a kind's text is told apart by its first 95 bytes
    WINDOW_MS = 1000
  };

  // writer null: the activity logger.
  explicit CYLogLimiter(Writer writer = nullptr);
  ~CYLogLimiter();

  // The record, unless the configured level filters it (0) or one of its
  // kind went out in this second (0, counted). Otherwise the writer's result.
  int log(const char* funcName, const char* connName, int result, int configured, int level,
          const char* text, unsigned length, ACE_HANDLE socket = 0);
  // The same decision for a reporter that formats its own record (ACE_Log_Msg
  // reports): true when it may go out now. The summary goes to the writer.
  bool admit(const char* funcName, const char* connName, int configured, int level, const char* text);

  // Writes the summary of an ended second now (the ticker's and the
  // destructor's path). True while a second is still open.
  bool flushDue(bool force);

  // Writes a plain LM_ERROR report through ACE_Log_Msg, for limiters of
  // reporters that use it; the text is the record's text.
  static int AceWriter(const char* funcName, const char* connName, int result, int configured,
                       int level, const char* text, unsigned length, ACE_HANDLE socket);

  // For tests.
  unsigned long suppressedTotal() const { return m_suppressedTotal.load(); }
  unsigned long summariesWritten() const { return m_summaries.load(); }

  // Internal, the ticker's: its list link and flag (under the ticker's
  // lock), and the test that takes an idle limiter off the list.
  CYLogLimiter* m_tickNext;
  bool m_tickListed;
  bool leaveIfIdle();

private:
  CYLogLimiter(const CYLogLimiter&) = delete;
  CYLogLimiter& operator=(const CYLogLimiter&) = delete;

  typedef std::chrono::steady_clock Clock;

  // Copies: a caller's text may live in a buffer of its own.
  struct Kind
  {
    char func[FUNC_SIZE];
    char text[TEXT_KEY];
  };
  struct Summary
  {
    unsigned long count;
    int level;
    int configured;
    char func[FUNC_SIZE];
    char conn[NAME_SIZE];
  };

  // Under m_lock: true when the record may go out; pending set when a
  // summary of an ended second must be written first; listNow when the
  // limiter must join the ticker.
  bool decide(const char* funcName, const char* connName, int configured, int level,
              const char* text, size_t length, Clock::time_point now, bool& pending, Summary& sum,
              bool& listNow);
  // Under m_lock: closes the open second into sum (count 0: nothing held back).
  void closeWindow(Summary& sum);
  void writeSummary(const Summary& sum);

  Writer m_writer;
  std::mutex m_lock;
  bool m_open;                 // a second is open
  Clock::time_point m_start;   // when it opened
  int m_kinds;
  Kind m_kind[MAX_KINDS];
  bool m_written[MAX_KINDS];   // this kind went out in the open second
  unsigned long m_held;        // held back in the open second
  int m_heldLevel;
  int m_configured;
  char m_heldFunc[FUNC_SIZE];
  char m_heldConn[NAME_SIZE];
  bool m_listed;               // joined the ticker (under m_lock)
  std::atomic<unsigned long> m_suppressedTotal;
  std::atomic<unsigned long> m_summaries;
};

// For tests: the ticker thread is running.
bool CYLogLimiterTickerRunningForTest();

#endif
