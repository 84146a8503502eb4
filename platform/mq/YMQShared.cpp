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
const uint32_t kSlots = 1024;
const size_t kSize = 16384;
// A turn whose holder neither ends it nor shows up within this long is
// passed over (SQLite still keeps writers apart).
const int kTurnStallMs = 2000;
const int kTurnSliceMs = 20;
}  // namespace

// Every field is shared between processes: lock-free atomics only.
struct Layout
{
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> version;
  std::atomic<uint32_t> change;  // futex
  std::atomic<uint32_t> changeWaiters;
  std::atomic<uint32_t> next;     // next turn to hand out
  std::atomic<uint32_t> serving;  // futex: the turn that may write
  std::atomic<uint32_t> turnWaiters;
  std::atomic<uint32_t> syncGen;  // futex: moves when a sync ends
  std::atomic<uint32_t> syncWaiters;
  std::atomic<uint32_t> syncer;  // pid of the process syncing, 0 none
  std::atomic<uint64_t> commits;
  std::atomic<uint64_t> synced;
  std::atomic<uint64_t> holders[kSlots];  // (turn << 32) | pid
};
static_assert(sizeof(Layout) <= kSize, "the shared area is one small file");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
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

bool processGone(uint32_t pid)
{
  return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

long long nowMs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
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
  m_l->changeWaiters.fetch_add(1);
  if (m_l->change.load() == seen)
    futexWait(m_l->change, seen, ms);
  m_l->changeWaiters.fetch_sub(1);
}

void Area::Wake() { futexWake(m_l->change); }

uint32_t Area::TakeTurn()
{
  uint32_t pid = static_cast<uint32_t>(::getpid());
  uint32_t t = m_l->next.fetch_add(1);
  m_l->holders[t % kSlots].store((static_cast<uint64_t>(t) << 32) | pid);
  uint32_t last = m_l->serving.load();
  long long since = nowMs();
  for (;;)
  {
    uint32_t s = m_l->serving.load();
    // Ours, or passed over: go.
    if (static_cast<int32_t>(t - s) <= 0)
      return t;
    if (s != last)
    {
      last = s;
      since = nowMs();
    }
    m_l->turnWaiters.fetch_add(1);
    int rc = m_l->serving.load() == s ? futexWait(m_l->serving, s, kTurnSliceMs) : 0;
    m_l->turnWaiters.fetch_sub(1);
    if (rc == 0 || m_l->serving.load() != s)
      continue;
    uint64_t h = m_l->holders[s % kSlots].load();
    bool shown = static_cast<uint32_t>(h >> 32) == s;
    bool dead = shown && processGone(static_cast<uint32_t>(h));
    if (dead || nowMs() - since >= kTurnStallMs)
    {
      uint32_t e = s;
      if (m_l->serving.compare_exchange_strong(e, s + 1))
        futexWake(m_l->serving);
    }
  }
}

void Area::EndTurn(uint32_t t)
{
  uint32_t e = t;
  if (m_l->serving.compare_exchange_strong(e, t + 1) && m_l->turnWaiters.load() > 0)
    futexWake(m_l->serving);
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
      // Everything committed before this read is in the log's pages now.
      uint64_t target = m_l->commits.load();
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
