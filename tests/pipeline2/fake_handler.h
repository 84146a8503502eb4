/*
 * Fakes a connection handler, captures pipeline log output and converts between payloads and
 * framed batches for the pipeline tests. Bytes sent and bytes called back go into separate lists
 * under one mutex, and Sent and Delivered return copies of them. LogCapture points the global log
 * hook at static storage for as long as it exists, so two of them must not overlap. Framed and
 * SplitFramed undo each other, using a five-digit length before each payload.
 */
#ifndef YELVO_TESTS_PIPELINE2_FAKE_HANDLER_H
#define YELVO_TESTS_PIPELINE2_FAKE_HANDLER_H

#include <ace/os_include/os_netdb.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/CYPipelineLog.h"

// Implements exactly what contexts, packers and the timer call on a handler.
class FakeHandler
{
public:
  virtual ~FakeHandler() { ++destroyed; }

  int get_pending_write_count() { return pending.load(); }
  void executeCallBack(const char* data, unsigned len)
  {
    std::lock_guard<std::mutex> g(mu);
    delivered.emplace_back(data, len);
  }
  const char* get_connection_name() { return "fake-conn"; }
  int get_log_type() { return 243; }
  int send(const char* data, int len)
  {
    if (sendDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(sendDelayMs));
    // The && skips the count while firstSendDelayMs is 0, so sendCalls moves only when that delay
    // is set. fetch_add returns the old value, so a single caller sees 0 and waits even when
    // senders run concurrently.
    if (firstSendDelayMs > 0 && sendCalls.fetch_add(1) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(firstSendDelayMs));
    std::lock_guard<std::mutex> g(mu);
    sent.emplace_back(data, static_cast<size_t>(len));
    sendTimes.push_back(std::chrono::steady_clock::now());
    // The bytes are already recorded here, so a send made to fail still appears in Sent.
    if (failNext > 0)
    {
      --failNext;
      return -1;
    }
    return sendResult;
  }
  ACE_HANDLE handle() { return socket; }

  std::vector<std::string> Sent()
  {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
  std::vector<std::string> Delivered()
  {
    std::lock_guard<std::mutex> g(mu);
    return delivered;
  }

  std::atomic<int> pending{0};
  int sendResult = 0;
  int failNext = 0;
  int sendDelayMs = 0;
  int firstSendDelayMs = 0;  // only the first send call waits this long
  std::atomic<int> sendCalls{0};
  ACE_HANDLE socket = 42;
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::string> delivered;
  std::vector<std::chrono::steady_clock::time_point> sendTimes;
  static std::atomic<int> destroyed;
};

// Records every pipeline log record for the current test.
struct LogRecord
{
  std::string func;
  int result;
  int level;
  std::string text;
};

class LogCapture
{
public:
  LogCapture()
  {
    // The static records outlive each LogCapture, so they are emptied before the hook goes in and
    // counts start from zero.
    Records().clear();
    CYSetPipelineLogHook(&LogCapture::Hook);
  }
  ~LogCapture() { CYSetPipelineLogHook(nullptr); }

  std::vector<LogRecord> Get()
  {
    std::lock_guard<std::mutex> g(Mutex());
    return Records();
  }
  int Count(int level, const std::string& text)
  {
    int n = 0;
    for (const LogRecord& r : Get())
      if (r.level == level && r.text == text)
        ++n;
    return n;
  }

private:
  static std::mutex& Mutex()
  {
    static std::mutex m;
    return m;
  }
  static std::vector<LogRecord>& Records()
  {
    static std::vector<LogRecord> r;
    return r;
  }
  static void Hook(const char* func, const char*, int result, int, int level, const char* text,
                   unsigned length)
  {
    std::lock_guard<std::mutex> g(Mutex());
    Records().push_back({func, result, level, std::string(text, length)});
  }
};

// Splits a batch of five-digit records; the test's own reference parser.
inline std::vector<std::string> SplitFramed(const std::string& batch)
{
  std::vector<std::string> out;
  size_t pos = 0;
  // For "00003abc00002de" pos goes 0, 8, 15 and yields abc and de. A tail shorter than five bytes
  // is ignored, and a header without a leading number makes stoi throw.
  while (pos + 5 <= batch.size())
  {
    int n = std::stoi(batch.substr(pos, 5));
    out.push_back(batch.substr(pos + 5, static_cast<size_t>(n)));
    pos += 5 + static_cast<size_t>(n);
  }
  return out;
}

inline std::string Framed(const std::string& s)
{
  // Five digits plus the terminator, so payload sizes must stay at or below 99999.
  char h[6];
  std::snprintf(h, sizeof h, "%05d", static_cast<int>(s.size()));
  return std::string(h) + s;
}

#endif
