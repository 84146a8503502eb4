#ifndef YELVO_YLOCK_H
#define YELVO_YLOCK_H

#include <ace/Guard_T.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

// The library's one lock type. Several owners lock it again on the thread that
// already holds it (the send task packs under the server mutex, the client's
// packer re-enters the client mutex), which a plain Linux mutex would deadlock on.
//
// Its owners hold it for about a hundred nanoseconds at a time (a write, a
// write completion), so a taker that finds it held tries again a few hundred
// times, with a processor pause between tries, before it sleeps in the kernel:
// a futex sleep and wake-up on both threads costs far more than the wait.
//
// acquire() and tryacquire() return 0 (tryacquire -1 with EBUSY when another
// thread holds it); release() returns 0, or -1 with EPERM on a thread that
// does not hold it. Each acquire on the holding thread needs its release.
class YLock
{
public:
  enum { SPINS = 256 };

  YLock() : m_owner(std::thread::id()), m_depth(0) {}

  int acquire()
  {
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) == self)
    {
      ++m_depth;
      return 0;
    }
    if (!spin())
      m_mutex.lock();
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return 0;
  }

  int tryacquire()
  {
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) == self)
    {
      ++m_depth;
      return 0;
    }
    if (!m_mutex.try_lock())
    {
      errno = EBUSY;
      return -1;
    }
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return 0;
  }

  int release()
  {
    if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
    {
      errno = EPERM;
      return -1;
    }
    if (--m_depth > 0)
      return 0;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
    return 0;
  }

  // What ACE's lock interface also asks for; nothing to give back.
  int remove() { return 0; }

  // ACE's read and write guards (a map of ACE_Hash_Map_Manager_Ex, say) take
  // these; a mutex has one kind of holder, as ACE's own recursive mutex.
  int acquire_read() { return acquire(); }
  int acquire_write() { return acquire(); }
  int tryacquire_read() { return tryacquire(); }
  int tryacquire_write() { return tryacquire(); }
  int tryacquire_write_upgrade() { return 0; }

private:
  YLock(const YLock&) = delete;
  YLock& operator=(const YLock&) = delete;

  // Tries while the holder is likely to let go soon; false: go to sleep.
  bool spin()
  {
    for (int i = 0; i < SPINS; ++i)
    {
      if (m_owner.load(std::memory_order_relaxed) == std::thread::id() && m_mutex.try_lock())
        return true;
      pause();
    }
    return false;
  }
  static void pause()
  {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex m_mutex;
  // The holding thread (none: a default id). Only the holder writes its
  // own id, so a thread that reads its id here holds the lock.
  std::atomic<std::thread::id> m_owner;
  int m_depth;  // the holder's nesting; touched only by the holder
};
typedef ACE_Guard<YLock> YLockGuard;

#endif
