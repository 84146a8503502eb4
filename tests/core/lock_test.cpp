// The library's re-entrant lock: nesting on the holding thread, exclusion
// and hand-off between threads, both after a short spin and after a sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/YLock.h"

namespace
{
// Probes the lock from a fresh thread, because the holding thread would simply re-enter. A
// successful probe releases on that same thread, so the lock is left as it was found. The join
// puts the writes to rc and err before the caller's reads.
int TryFromAnotherThread(YLock& lock, int& err)
{
  int rc = 0;
  std::thread t([&] {
    // errno is per thread, so it is cleared and copied inside the probing thread.
    errno = 0;
    rc = lock.tryacquire();
    err = errno;
    if (rc == 0)
      lock.release();
  });
  t.join();
  return rc;
}

TEST(YLockTest, ReentersOnTheHoldingThreadAndExcludesOthersUntilTheLastRelease)
{
  YLock lock;
  ASSERT_EQ(lock.acquire(), 0);
  ASSERT_EQ(lock.acquire(), 0);
  ASSERT_EQ(lock.tryacquire(), 0);
  int err = 0;
  // Two acquires and one tryacquire make three holds. The probe must fail with 3, 2 and 1 left,
  // and succeed only after the loop.
  for (int held = 3; held > 0; --held)
  {
    EXPECT_EQ(TryFromAnotherThread(lock, err), -1) << "held " << held << " times";
    EXPECT_EQ(err, EBUSY);
    ASSERT_EQ(lock.release(), 0);
  }
  EXPECT_EQ(TryFromAnotherThread(lock, err), 0) << "the last release did not free it";
}

TEST(YLockTest, ReleaseByAThreadThatDoesNotHoldItIsRefused)
{
  YLock lock;
  errno = 0;
  EXPECT_EQ(lock.release(), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_EQ(lock.acquire(), 0);
  int rc = 0, err = 0;
  std::thread t([&] {
    rc = lock.release();
    err = errno;
  });
  t.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EPERM);
  // The refused release must leave this thread's hold intact, so its own release still succeeds.
  EXPECT_EQ(lock.release(), 0);
}

// Short holds (the spin hands over) and long ones (the waiter sleeps).
struct HandOffCase
{
  const char* name;
  int threads;
  int rounds;
  std::chrono::microseconds hold;
};

class YLockHandOff : public ::testing::TestWithParam<HandOffCase>
{
};

TEST_P(YLockHandOff, NoUpdateIsLostAndNoTwoThreadsHoldIt)
{
  const HandOffCase& c = GetParam();
  YLock lock;
  long counter = 0;  // plain: only the lock orders the updates
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < c.threads; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < c.rounds; ++k)
      {
        YLockGuard outer(lock);
        YLockGuard inner(lock);  // re-entry inside the hold
        // fetch_add returns the earlier value, so anything but 0 means another thread is inside.
        if (inside.fetch_add(1) != 0)
          overlaps.fetch_add(1);
        ++counter;
        if (c.hold.count() > 0)
          std::this_thread::sleep_for(c.hold);
        // Must come before the guards' destructors free the lock, or the next holder could read 1
        // and count a false overlap.
        inside.fetch_sub(1);
      }
    });
  for (auto& t : ts)
    t.join();
  // 4 * 20000 = 80000 for Short, 3 * 20 = 60 for Long.
  EXPECT_EQ(counter, long(c.threads) * c.rounds);
  EXPECT_EQ(overlaps.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Holds, YLockHandOff,
                         ::testing::Values(HandOffCase{"Short", 4, 20000, std::chrono::microseconds(0)},
                                           HandOffCase{"Long", 3, 20, std::chrono::microseconds(2000)}),
                         [](const ::testing::TestParamInfo<HandOffCase>& i) { return std::string(i.param.name); });
}  // namespace
