#ifndef YELVO_PLATFORM_YMQSHARED_H
#define YELVO_PLATFORM_YMQSHARED_H

// The small file that the processes on one SQLite store map beside it
// (queues.sync): futex words and counters for three things.
//   - Wake-ups: a change counter that every commit a waiting receive may care
//     about moves; waiters sleep on it, they never poll the store.
//   - Write lock releases: a writer that finds SQLite's write lock taken
//     sleeps until a writer lets it go, instead of SQLite's sleep-and-retry.
//     A writer that has waited past kStarveUs starves: for as long as some
//     writer starves, the others hold back, so nobody waits for ever behind
//     writers that take the lock again at once. Mutual exclusion stays
//     SQLite's; a dead starver's claim runs out by itself.
//   - Group commit: commits are numbered; a durable one waits until a sync of
//     the log that began after it has ended, and one waiter syncs for all.
// Threads: every member may be called from any thread of any process; none
// takes a lock of the caller's. Ownership: the area owns its mapping; the
// caller owns the log descriptor it passes to WaitDurable. Results: see each.

#include <atomic>
#include <cstdint>
#include <string>

namespace ymq_shared
{
struct Layout;

class Area
{
public:
  Area() = default;
  ~Area();
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // Opens or creates <dir>/queues.sync (0600, this user's, not a link).
  // False with *why set when it cannot.
  bool Open(const std::string& dir, std::string* why);
  void Close();
  bool IsOpen() const { return m_l != nullptr; }

  // The change counter; Changed moves it and wakes every waiter.
  uint32_t Changes() const;
  void Changed();
  // Sleeps until the counter differs from seen, a Wake, or ms pass (-1: no
  // time limit). Returns at once when it already differs.
  void WaitChange(uint32_t seen, int ms);
  // Wakes every waiter of every process without a change (they look again).
  void Wake();

  // One writer's try for the write lock, across its retries.
  struct Attempt
  {
    long long startUs = 0;
    uint32_t seen = 0;
    bool starving = false;
  };
  Attempt StartWrite();
  // Before each try: holds back while others starve (unless it starves).
  void BeforeTry(Attempt& a);
  // After a try that found the lock taken: sleeps until a release (bounded).
  // False once maxMs have passed since StartWrite.
  bool AfterBusy(Attempt& a, int maxMs);
  // The try succeeded or failed for good: a starving writer starves no more.
  void EndAttempt(Attempt& a);
  // The write lock was let go (commit or rollback), or StartWrite's try
  // ended without it (EndWrite).
  void Released();
  void EndWrite();

  // After a commit: its number. Then WaitDurable (no lock held) returns true
  // once a sync of the log (fd) that began after that commit has ended,
  // false when the sync failed.
  uint64_t Committed();
  bool WaitDurable(uint64_t commit, int fd);

private:
  void starve(Attempt& a, long long now);
  Layout* m_l = nullptr;
};
}  // namespace ymq_shared

#endif
