// Futex words and counters shared by the processes on one SQLite store.
#include "platform/mq/YMQShared.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ymq_shared
{
namespace
{
const uint32_t kMagic = 0x594D5157;  // "YMQW"
const uint32_t kVersion = 1;
const size_t kSize = 4096;
// A writer that waited this long starves; a starving writer's claim lasts
// this long unless renewed.
const long long kStarveUs = 1000;
const long long kStarveClaimUs = 3000;
}  // namespace

// Every field is shared between processes: lock-free atomics only.
struct Layout
{
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> change;  // futex
  std::atomic<uint32_t> changeWaiters;
  std::atomic<uint32_t> released;  // futex: moves when a writer lets the lock go
  std::atomic<uint32_t> releaseWaiters;
  std::atomic<int64_t> starveUntil;  // monotonic microseconds
  std::atomic<uint32_t> starving;    // writers starving now
  std::atomic<uint32_t> writing;     // writers between StartWrite and their end
  std::atomic<uint32_t> syncGen;  // futex: moves when a sync ends
  std::atomic<uint32_t> syncWaiters;
  std::atomic<uint32_t> syncer;  // pid of the process syncing, 0 none
  std::atomic<uint64_t> commits;
  std::atomic<uint64_t> synced;
};
static_assert(sizeof(Layout) <= kSize, "the shared area is one small file");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "shared atomics must be address-free");

namespace
{
uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// 0 when woken or the value differed, -1 on a time-out.
int futexWait(std::atomic<uint32_t>& a, uint32_t v, int ms)
{
  struct timespec ts;
  struct timespec* tp = nullptr;
  if (ms >= 0)
  {
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    tp = &ts;
  }
  long rc = ::syscall(SYS_futex, word(a), FUTEX_WAIT, v, tp, nullptr, 0);
  return rc == -1 && errno == ETIMEDOUT ? -1 : 0;
}

void futexWake(std::atomic<uint32_t>& a) { ::syscall(SYS_futex, word(a), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Under load messages and releases come microseconds apart: look for a
// while before sleeping, since a sleep and its wake-up cost more than that.
const long long kSpinUs = 40;
// A sync gathers the commits of writers under way for at most kGatherUs;
// with none under way it waits kGatherGapUs after the last commit.
const long long kGatherUs = 500;
const long long kGatherGapUs = 10;

bool spinUntilMoved(std::atomic<uint32_t>& a, uint32_t seen);

bool processGone(uint32_t pid)
{
  return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

long long nowUs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}
bool spinUntilMoved(std::atomic<uint32_t>& a, uint32_t seen)
{
  long long end = nowUs() + kSpinUs;
  for (int i = 0;; ++i)
  {
    if (a.load(std::memory_order_acquire) != seen)
      return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 63 && nowUs() >= end)
      return false;
  }
}
}  // namespace

Area::~Area() { Close(); }

bool Area::Open(const std::string& dir, std::string* why)
{
  Close();
  std::string file = dir + "/queues.sync";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    *why = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  if (!good)
  {
    *why = file + " is not a regular file of this user";
    ::close(fd);
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
  {
    *why = "cannot make " + file + " private: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Grown, never shrunk: a process that mapped it keeps its pages.
  if (st.st_size < static_cast<off_t>(kSize) && ::ftruncate(fd, static_cast<off_t>(kSize)) != 0)
  {
    *why = "cannot size " + file + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED)
  {
    *why = "cannot map " + file + ": " + std::strerror(errno);
    return false;
  }
  Layout* l = static_cast<Layout*>(p);
  uint32_t zero = 0;
  if (l->magic.compare_exchange_strong(zero, kMagic))
    l->version.store(kVersion);
  else if (zero != kMagic)
  {
    ::munmap(p, kSize);
    *why = file + " is not this library's file";
    return false;
  }
  m_l = l;
  return true;
}

void Area::Close()
{
  if (m_l != nullptr)
    ::munmap(m_l, kSize);
  m_l = nullptr;
}

uint32_t Area::Changes() const { return m_l->change.load(); }

void Area::Changed()
{
  m_l->change.fetch_add(1);
  if (m_l->changeWaiters.load() > 0)
    futexWake(m_l->change);
}

void Area::WaitChange(uint32_t seen, int ms)
{
  if (ms != 0 && spinUntilMoved(m_l->change, seen))
    return;
  m_l->changeWaiters.fetch_add(1);
  if (m_l->change.load() == seen)
    futexWait(m_l->change, seen, ms);
  m_l->changeWaiters.fetch_sub(1);
}

void Area::Wake() { futexWake(m_l->change); }

Area::Attempt Area::StartWrite()
{
  m_l->writing.fetch_add(1);
  Attempt a;
  a.startUs = nowUs();
  a.seen = m_l->released.load();
  return a;
}

void Area::BeforeTry(Attempt& a)
{
  a.seen = m_l->released.load();
  if (a.starving)
    return;
  for (;;)
  {
    long long now = nowUs();
    if (m_l->starving.load() == 0 || now >= m_l->starveUntil.load())
      return;
    if (now - a.startUs >= kStarveUs)
    {
      starve(a, now);  // held back long enough: one of them now
      return;
    }
    m_l->releaseWaiters.fetch_add(1);
    if (m_l->released.load() == a.seen)
      futexWait(m_l->released, a.seen, 1);
    m_l->releaseWaiters.fetch_sub(1);
    a.seen = m_l->released.load();
  }
}

void Area::starve(Attempt& a, long long now)
{
  if (!a.starving)
    m_l->starving.fetch_add(1);
  a.starving = true;
  int64_t until = now + kStarveClaimUs;
  int64_t cur = m_l->starveUntil.load();
  while (cur < until && !m_l->starveUntil.compare_exchange_weak(cur, until))
  {
  }
}

void Area::EndAttempt(Attempt& a)
{
  if (!a.starving)
    return;
  a.starving = false;
  uint32_t n = m_l->starving.load();
  while (n > 0 && !m_l->starving.compare_exchange_weak(n, n - 1))
  {
  }
}

bool Area::AfterBusy(Attempt& a, int maxMs)
{
  long long now = nowUs();
  if (now - a.startUs >= static_cast<long long>(maxMs) * 1000)
  {
    EndAttempt(a);
    return false;
  }
  if (a.starving || now - a.startUs >= kStarveUs)
    starve(a, now);
  if (spinUntilMoved(m_l->released, a.seen))
    return true;
  m_l->releaseWaiters.fetch_add(1);
  // Bounded: a writer outside these rules (another program) releases silently.
  if (m_l->released.load() == a.seen)
    futexWait(m_l->released, a.seen, 1);
  m_l->releaseWaiters.fetch_sub(1);
  return true;
}

void Area::EndWrite()
{
  uint32_t n = m_l->writing.load();
  while (n > 0 && !m_l->writing.compare_exchange_weak(n, n - 1))
  {
  }
}

void Area::Released()
{
  EndWrite();
  m_l->released.fetch_add(1);
  if (m_l->releaseWaiters.load() > 0)
    futexWake(m_l->released);
}

uint64_t Area::Committed() { return m_l->commits.fetch_add(1) + 1; }

bool Area::WaitDurable(uint64_t commit, int fd)
{
  uint32_t pid = static_cast<uint32_t>(::getpid());
  for (;;)
  {
    uint32_t gen = m_l->syncGen.load();
    if (m_l->synced.load() >= commit)
      return true;
    uint32_t none = 0;
    if (m_l->syncer.compare_exchange_strong(none, pid))
    {
      // Other writers committing right now join this sync: wait while
      // commits keep coming, briefly.
      uint64_t target = m_l->commits.load();
      long long start = nowUs(), lastMove = start;
      for (;;)
      {
        long long now = nowUs();
        if (now - start >= kGatherUs || (m_l->writing.load() == 0 && now - lastMove >= kGatherGapUs))
          break;
        uint64_t c = m_l->commits.load();
        if (c != target)
        {
          target = c;
          lastMove = now;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      // Everything committed before this read is in the log's pages now.
      target = m_l->commits.load();
      bool ok = ::fdatasync(fd) == 0;
      if (ok)
      {
        uint64_t cur = m_l->synced.load();
        while (cur < target && !m_l->synced.compare_exchange_weak(cur, target))
        {
        }
      }
      m_l->syncer.store(0);
      m_l->syncGen.fetch_add(1);
      if (m_l->syncWaiters.load() > 0)
        futexWake(m_l->syncGen);
      if (!ok)
        return false;
      continue;
    }
    m_l->syncWaiters.fetch_add(1);
    int rc = m_l->syncGen.load() == gen ? futexWait(m_l->syncGen, gen, 50) : 0;
    m_l->syncWaiters.fetch_sub(1);
    if (rc != 0)
    {
      uint32_t who = m_l->syncer.load();
      if (processGone(who))
        m_l->syncer.compare_exchange_strong(who, 0);
    }
  }
}
}  // namespace ymq_shared
