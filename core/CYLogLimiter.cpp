/*
 * Holds back repeated log records and counts them, deciding under the limiter's own lock and
 * writing after that lock is released. log and admit share decide, which closes a window that has
 * run out, opens the next and looks up the record's kind. A closed window is copied into a Summary
 * and written by the thread that closed it: a caller, the ticker or a destructor. The lock order
 * is ticker first, then limiter, because the ticker loop calls flushDue and leaveIfIdle with its
 * own lock held; code holding m_lock must not take the ticker's.
 */
#include "core/CYLogLimiter.h"

#include <ace/Log_Msg.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "YCommFactoryConfigData.h"
#include "core/CY_YELVO_Logger.h"
#include "core/YLibrary.h"

namespace
{
const char kSummaryText[] = "Log records suppressed in the last second: %lu";

int activityWriter(const char* funcName, const char* connName, int result, int configured, int level,
                   const char* text, unsigned length, ACE_HANDLE socket)
{
  return YLogActivity(funcName, connName, result, configured, level, text, length, socket);
}

void copyText(char* out, size_t size, const char* text, size_t length)
{
  // Null text counts as empty, and size must be at least 1 or size - 1 wraps. With size 96, a
  // 200-byte text keeps 95 bytes and the terminator.
  const size_t n = text == nullptr ? 0 : (length < size - 1 ? length : size - 1);
  if (n > 0)
    std::memcpy(out, text, n);
  out[n] = '\0';
}

bool sameText(const char* key, const char* text, size_t length, size_t keySize)
{
  // Cuts the text exactly as copyText cut the stored key, so a text too long for its slot still
  // matches the key made from it.
  const size_t n = text == nullptr ? 0 : (length < keySize - 1 ? length : keySize - 1);
  return std::strlen(key) == n && (n == 0 || std::memcmp(key, text, n) == 0);
}

// One thread for the whole process writes the summaries of seconds that no
// later record closes. It runs while some limiter has a second open.
// Built once on the heap and never destroyed (the unload hook reaches it
// after exit() has begun destroying statics).
struct Ticker
{
  std::mutex lock;
  std::condition_variable wake;
  CYLogLimiter* head = nullptr;
  std::thread thread;
  bool running = false;  // the thread has not yet decided to leave
  bool stopped = false;  // library unload: no new thread
  bool hooked = false;
};

Ticker& ticker()
{
  static Ticker* t = new Ticker;
  return *t;
}

void unlist(Ticker& t, CYLogLimiter* limiter)
{
  // The caller holds t.lock. Walking the links rather than the nodes lets the head be removed like
  // any other entry.
  for (CYLogLimiter** p = &t.head; *p != nullptr; p = &(*p)->m_tickNext)
  {
    if (*p == limiter)
    {
      *p = limiter->m_tickNext;
      limiter->m_tickNext = nullptr;
      limiter->m_tickListed = false;
      return;
    }
  }
}

void tickerLoop()
{
  Ticker& t = ticker();
  std::unique_lock<std::mutex> guard(t.lock);
  while (!t.stopped)
  {
    if (t.head == nullptr)
    {
      // Linger a little: a flood opens the next second at once.
      if (!t.wake.wait_for(guard, std::chrono::milliseconds(2 * CYLogLimiter::WINDOW_MS),
                           [&t] { return t.stopped || t.head != nullptr; }))
        break;
      continue;
    }
    // Every open second ends within a window: look every tenth of it.
    t.wake.wait_for(guard, std::chrono::milliseconds(CYLogLimiter::WINDOW_MS / 10),
                    [&t] { return t.stopped; });
    // Under the ticker's lock throughout: a destructor waits here, so no
    // limiter goes away under the walk. Writers never wait.
    for (CYLogLimiter** p = &t.head; *p != nullptr && !t.stopped;)
    {
      CYLogLimiter* l = *p;
      l->flushDue(false);
      // Each call takes m_lock anew, so a record may open a window after flushDue; leaveIfIdle
      // then keeps the limiter listed. If it clears m_listed instead, a caller that wants to list
      // the limiter again blocks on t.lock until the unlinking below is done.
      if (l->leaveIfIdle())
      {
        *p = l->m_tickNext;
        l->m_tickNext = nullptr;
        l->m_tickListed = false;
      }
      else
      {
        p = &l->m_tickNext;
      }
    }
  }
  t.running = false;
}

void stopTicker()
{
  Ticker& t = ticker();
  std::thread done;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.stopped = true;
    // The thread is moved out so that it can be joined without t.lock, which it needs to wake from
    // its wait and see stopped.
    done.swap(t.thread);
  }
  t.wake.notify_all();
  if (done.joinable())
    done.join();
  // What is still open is written by the limiters' destructors.
  std::lock_guard<std::mutex> guard(t.lock);
  while (t.head != nullptr)
    unlist(t, t.head);
}

// Lists the limiter and makes sure the thread runs. Never under the
// limiter's lock.
void listLimiter(CYLogLimiter* limiter)
{
  Ticker& t = ticker();
  std::thread old;
  bool hook = false;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.stopped)
      return;
    // Linking a limiter that is already on the list would turn the list into a cycle.
    if (!limiter->m_tickListed)
    {
      limiter->m_tickNext = t.head;
      t.head = limiter;
      limiter->m_tickListed = true;
    }
    if (!t.running)
    {
      // A thread that decided to leave is joined before the next starts.
      old.swap(t.thread);
      // Claimed before the thread exists, so a second caller arriving while the lock is released
      // below only notifies and does not start another thread.
      t.running = true;
      hook = !t.hooked;
      t.hooked = true;
    }
    else
    {
      t.wake.notify_all();
      return;
    }
  }
  if (old.joinable())
    old.join();
  if (hook)
    yelvo_internal::RegisterShutdownHook(stopTicker);
  std::lock_guard<std::mutex> guard(t.lock);
  // stopTicker may have run between the two locked sections; a thread started now would have
  // nobody to join it.
  if (t.stopped)
  {
    t.running = false;
    return;
  }
  try
  {
    // t.thread is empty here thanks to the swap above; assigning over a joinable std::thread would
    // end the process.
    t.thread = std::thread(tickerLoop);
  }
  catch (...)
  {
    // No thread: the summaries wait for the next record or the destructor.
    t.running = false;
  }
}

void leaveTicker(CYLogLimiter* limiter)
{
  Ticker& t = ticker();
  std::lock_guard<std::mutex> guard(t.lock);
  if (limiter->m_tickListed)
    unlist(t, limiter);
}
}  // namespace

bool CYLogLimiterTickerRunningForTest()
{
  Ticker& t = ticker();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.running;
}

// m_start, m_kind and m_written stay unset: m_start is read only while m_open is true, and the
// arrays only below m_kinds, where decide has filled them.
CYLogLimiter::CYLogLimiter(Writer writer)
    : m_tickNext(nullptr),
      m_tickListed(false),
      m_writer(writer != nullptr ? writer : activityWriter),
      m_open(false),
      m_kinds(0),
      m_held(0),
      m_heldLevel(0),
      m_configured(0),
      m_listed(false),
      m_suppressedTotal(0),
      m_summaries(0)
{
  m_heldFunc[0] = '\0';
  m_heldConn[0] = '\0';
}

CYLogLimiter::~CYLogLimiter()
{
  // Leaving comes first, so the ticker can no longer reach this object while the last window is
  // flushed.
  leaveTicker(this);
  flushDue(true);
}

bool CYLogLimiter::leaveIfIdle()
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_open)
    return false;
  m_listed = false;
  return true;
}

// The kinds stay known from window to window and only their written flags are reset. The held
// names are left as they are, since the next first held record overwrites them.
void CYLogLimiter::closeWindow(Summary& sum)
{
  sum.count = m_held;
  sum.level = m_heldLevel;
  sum.configured = m_configured;
  std::memcpy(sum.func, m_heldFunc, sizeof sum.func);
  std::memcpy(sum.conn, m_heldConn, sizeof sum.conn);
  m_open = false;
  m_held = 0;
  m_heldLevel = 0;
  for (int i = 0; i < m_kinds; ++i)
    m_written[i] = false;
}

bool CYLogLimiter::decide(const char* funcName, const char* connName, int configured, int level,
                          const char* text, size_t length, Clock::time_point now, bool& pending,
                          Summary& sum, bool& listNow)
{
  pending = false;
  listNow = false;
  // Say one kind arrives at 0, 100 and 200 ms: the first goes out and m_held reaches 2. The next,
  // at 1000 ms, closes that window with count 2, opens a new one at its own time and goes out
  // itself.
  if (m_open && now - m_start >= std::chrono::milliseconds(WINDOW_MS))
  {
    closeWindow(sum);
    pending = sum.count > 0;
  }
  if (!m_open)
  {
    m_open = true;
    m_start = now;
    if (!m_listed)
    {
      m_listed = true;
      listNow = true;
    }
  }
  // Set after closeWindow, so a summary carries the configured level last seen in its own window,
  // not that of the record that closed it.
  m_configured = configured;
  const char* func = funcName != nullptr ? funcName : "";
  int k = 0;
  for (; k < m_kinds; ++k)
  {
    if (std::strcmp(m_kind[k].func, func) == 0 && sameText(m_kind[k].text, text, length, TEXT_KEY))
      break;
  }
  if (k == m_kinds)
  {
    if (m_kinds < MAX_KINDS)
    {
      copyText(m_kind[k].func, FUNC_SIZE, func, std::strlen(func));
      copyText(m_kind[k].text, TEXT_KEY, text, length);
      m_written[k] = false;
      ++m_kinds;
    }
    else
    {
      // Slot 31 keeps the key of the 32nd kind, but its written flag now serves all later kinds
      // too: once one of them has gone out, the others are held until the window closes. A window
      // thus lets out at most 32 records.
      k = MAX_KINDS - 1;  // the rest share the last slot
    }
  }
  if (!m_written[k])
  {
    m_written[k] = true;
    return true;
  }
  // The first held record sets the level outright, because the reset value 0 would beat any
  // positive level in the comparison below. A lower number is more severe: levels 3, 1, 2 leave 1.
  if (m_held == 0)
  {
    copyText(m_heldFunc, FUNC_SIZE, func, std::strlen(func));
    copyText(m_heldConn, NAME_SIZE, connName, connName != nullptr ? std::strlen(connName) : 0);
    m_heldLevel = level;
  }
  else if (level < m_heldLevel)
  {
    m_heldLevel = level;
  }
  ++m_held;
  m_suppressedTotal.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void CYLogLimiter::writeSummary(const Summary& sum)
{
  char text[96];
  // The fixed part is 43 characters and a 64-bit count has at most 20 digits, so 96 bytes are
  // enough.
  const int n = std::snprintf(text, sizeof text, kSummaryText, sum.count);
  m_writer(sum.func, sum.conn, static_cast<int>(sum.count), sum.configured, sum.level, text,
           static_cast<unsigned>(n > 0 ? n : 0), 0);
  m_summaries.fetch_add(1, std::memory_order_relaxed);
}

bool CYLogLimiter::admit(const char* funcName, const char* connName, int configured, int level,
                         const char* text)
{
  // Tested before the lock: a filtered record opens no window, takes no kind slot and is not
  // counted.
  if (configured < level)
    return false;
  bool pending = false;
  bool listNow = false;
  bool go = false;
  Summary sum;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    go = decide(funcName, connName, configured, level, text, text != nullptr ? std::strlen(text) : 0,
                Clock::now(), pending, sum, listNow);
  }
  // Written before the caller sends its own record, so that the old window's count comes ahead of
  // the new window's first record.
  if (pending)
    writeSummary(sum);
  if (listNow)
    listLimiter(this);
  return go;
}

int CYLogLimiter::log(const char* funcName, const char* connName, int result, int configured, int level,
                      const char* text, unsigned length, ACE_HANDLE socket)
{
  if (configured < level)
    return 0;
  bool pending = false;
  bool listNow = false;
  bool go = false;
  Summary sum;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    go = decide(funcName, connName, configured, level, text, length, Clock::now(), pending, sum, listNow);
  }
  if (pending)
    writeSummary(sum);
  if (listNow)
    listLimiter(this);
  // The writer gets the caller's full text and names; the cut copies serve only for matching and
  // for the summary.
  return go ? m_writer(funcName, connName, result, configured, level, text, length, socket) : 0;
}

bool CYLogLimiter::flushDue(bool force)
{
  bool pending = false;
  bool open = false;
  Summary sum;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A caller and the ticker may both find the window ended. Whoever takes m_lock first closes it
    // and the other no longer sees it as due, so its count is written once.
    if (m_open && (force || Clock::now() - m_start >= std::chrono::milliseconds(WINDOW_MS)))
    {
      closeWindow(sum);
      pending = sum.count > 0;
    }
    open = m_open;
  }
  if (pending)
    writeSummary(sum);
  return open;
}

int CYLogLimiter::AceWriter(const char* funcName, const char*, int, int, int, const char* text,
                            unsigned length, ACE_HANDLE)
{
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  log->conditional_set(funcName != nullptr ? funcName : "", 0, -1, 0);
  // The precision limits the output to length bytes, so the text needs no terminator within them.
  return log->log(LM_ERROR, ACE_TEXT("(%P|%t) %s: %.*s\n"), funcName != nullptr ? funcName : "",
                  static_cast<int>(length), text != nullptr ? text : "");
}
