#ifndef YELVO_PLATFORM_YMQSHARED_H
#define YELVO_PLATFORM_YMQSHARED_H

// The small file that the processes on one SQLite store map beside it
// (queues.sync): futex words and counters for three things.
//   - Wake-ups: a change counter that every commit a waiting receive may care
//     about moves; waiters sleep on it, they never poll the store.
//   - Write turns: writers take numbered turns, so a writer that has just
//     committed cannot take the store's write lock again ahead of those
//     waiting. Mutual exclusion stays SQLite's: a turn only orders, and a turn
//     whose holder died or stalls is passed over.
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

  // Waits for this writer's turn; returns the turn to end.
  uint32_t TakeTurn();
  void EndTurn(uint32_t turn);

  // After a commit: its number. Then WaitDurable (no lock held) returns true
  // once a sync of the log (fd) that began after that commit has ended,
  // false when the sync failed.
  uint64_t Committed();
  bool WaitDurable(uint64_t commit, int fd);

private:
  Layout* m_l = nullptr;
};
}  // namespace ymq_shared

#endif
