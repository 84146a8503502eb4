/*
 * Builds repeatable byte inputs for the pipeline tests and checks that a call does not wait for a
 * lock. Text and Random depend only on size and seed, so a failing case can be run again with the
 * same bytes. FinishesWhileLockHeld uses promises to order two threads, one that keeps the lock
 * and one that runs the call.
 */
#ifndef YELVO_PIPELINE_TEST_UTIL_H
#define YELVO_PIPELINE_TEST_UTIL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/YLock.h"

namespace pipeline_test
{
inline std::vector<char> Text(size_t n, unsigned seed = 1)
{
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "the ", "message ", "bus ",
                                "packet ", "frame ", "42 "};
  std::mt19937 rng(seed);
  std::vector<char> v;
  v.reserve(n);
  // The size test in the inner loop cuts the last word, so the result has exactly n bytes.
  while (v.size() < n)
    for (const char* w = words[rng() % 10]; *w && v.size() < n; ++w)
      v.push_back(*w);
  return v;
}

inline std::vector<char> Random(size_t n, unsigned seed = 2)
{
  std::mt19937 rng(seed);
  std::vector<char> v(n);
  for (char& c : v)
    c = static_cast<char>(rng());
  return v;
}

inline std::vector<char> Zeros(size_t n) { return std::vector<char>(n, 0); }

struct Input
{
  const char* name;
  std::vector<char> bytes;
};

// The round-trip table.
inline std::vector<Input> Inputs()
{
  return {{"one byte", {'x'}},
          {"100 text", Text(100)},
          {"32767 text", Text(32767)},
          {"32767 random", Random(32767)},
          {"32767 zeros", Zeros(32767)}};
}

// Every compression type, with a name for traces.
inline std::vector<int> AllTypes() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// Runs f on another thread while this one holds lock; true when f finished
// within the time limit (so it never waited for the lock).
inline bool FinishesWhileLockHeld(YLock& lock, const std::function<void()>& f)
{
  std::promise<void> held, done;
  std::future<void> heldF = held.get_future(), doneF = done.get_future();
  std::promise<void> release;
  std::shared_future<void> releaseF = release.get_future().share();
  std::thread holder([&] {
    lock.acquire();
    held.set_value();
    releaseF.wait();
    lock.release();
  });
  // f must not start before the lock is taken, or a call that does lock could slip through and
  // pass.
  heldF.wait();
  std::thread worker([&] {
    f();
    done.set_value();
  });
  const bool finished = doneF.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before the joins, so an f that was blocked can finish and the caller gets false
  // instead of a hang.
  release.set_value();
  worker.join();
  holder.join();
  return finished;
}
}  // namespace pipeline_test

#endif
