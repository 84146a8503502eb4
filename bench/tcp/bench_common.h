#ifndef YELVO_BENCH_TCP_COMMON_H
#define YELVO_BENCH_TCP_COMMON_H

// Shared bits of the TCP end-to-end benchmarks: clocks, percentiles, result
// lines ("RESULT <key> <value>") that run.sh turns into one table.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tbench
{
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

inline void Result(const std::string& key, double value)
{
  std::printf("RESULT %s %.3f\n", key.c_str(), value);
  std::fflush(stdout);
}

inline void Throughput(const std::string& key, long msgs, long bytes, double secs)
{
  Result(key + ".msgs", secs > 0 ? msgs / secs : 0);
  Result(key + ".mbs", secs > 0 ? bytes / secs / 1e6 : 0);
}

// Round trips in nanoseconds: p50, p99, p99.9 in microseconds.
inline void Latency(const std::string& key, std::vector<long>& ns)
{
  if (ns.empty())
    return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * ns.size()))] / 1000.0; };
  Result(key + ".p50", at(0.50));
  Result(key + ".p99", at(0.99));
  Result(key + ".p999", at(0.999));
}

// Waits until pred holds or seconds pass; false on time-out. It yields for
// the first spinSeconds (round trips pass the whole wait), then sleeps in
// short steps, so a long wait does not take a core from the threads measured.
template <class P>
bool WaitUntil(P pred, double seconds, double spinSeconds = 200e-6)
{
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto spinUntil = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spinSeconds));
  while (!pred())
  {
    const auto now = Clock::now();
    if (now > end)
      return false;
    if (now < spinUntil)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Back-off for a refused write: the sender sleeps instead of spinning on
// sched_yield against the threads that drain its queue.
inline void BackOff() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

inline std::string Frame5(const std::string& body)
{
  char h[8];
  std::snprintf(h, sizeof h, "%05u", unsigned(body.size()));
  return std::string(h, 5) + body;
}

// The fixed workload, the same for every peer.
const int kLatencyRounds = 50000;
const int kFanoutMessages = 10000;
inline long ThroughputMessages(size_t size) { return size <= 100 ? 200000 : 50000; }
}  // namespace tbench

#endif
