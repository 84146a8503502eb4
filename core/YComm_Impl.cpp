/*
 * Runs the event-loop threads that serve a connection and holds the object's last error code and
 * text. Initialize stores the config, builds the log name and then either joins a counted loop
 * shared through a process-wide record or starts a thread for the object's own proactor;
 * DeInitialize asks the same questions again and undoes that choice. The counted loops all go
 * through joinLoop and leaveLoop: the first user spawns the thread, the last one ends and joins
 * it. The proactor, reactor and thread manager pointers must be set before Initialize. Failures on
 * the setup paths end up in the error buffer, which the Error methods copy out.
 */
#include "core/YComm_Impl.h"

#include <ace/ACE.h>
#include <ace/Atomic_Op.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_unistd.h>
#include <ace/OS_NS_time.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Thread_Mutex.h>
#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <cstring>
#include <new>

#include "core/CY_YELVO_Logger.h"
#include "core/YLibrary.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
// Filled by InitErrorTexts with string literals, which are never freed. The index is the error
// code minus YERR_HANDLE_NOT_READY.
const char* g_errorTexts[3] = {nullptr, nullptr, nullptr};
// Counts GetErrorText calls so that the first one fills the table. After 65535 the counter wraps
// to 0 and reaches 1 again, which merely stores the same pointers once more.
ACE_Atomic_Op<ACE_Thread_Mutex, unsigned short> g_errorTextUses;

// A counted process-wide loop (see YComm_Impl.h). Every field is changed
// only under its lock.
struct SharedLoop
{
  ACE_Thread_Mutex lock;
  bool started = false;
  // Number of objects joined to this loop. Each object has its own joined flag, so it is counted
  // at most once.
  int users = 0;
  void* target = nullptr;  // the proactor or reactor the thread runs
  ACE_thread_t thread{};
  // The manager of the user that started the thread. The last user to leave may have a different
  // one, but only the spawning manager knows the thread's state and can join it.
  ACE_Thread_Manager* manager = nullptr;
  // A loop thread that was ended but not joined yet (ended from inside
  // itself, or slow to leave); joined before the loop runs again.
  bool stale = false;
  ACE_thread_t staleThread{};
  ACE_Thread_Manager* staleManager = nullptr;
};

// Lets joinLoop and leaveLoop treat proactors and reactors alike. The void* is cast back without a
// check, so a table must be paired with a target of its own kind.
struct LoopOps
{
  ACE_THR_FUNC run;
  bool (*done)(void*);
  void (*reset)(void*);
  int (*end)(void*);
};

const LoopOps kProactorOps = {
    &YComm_Impl::ProactorEventLoop,
    [](void* p) { return static_cast<ACE_Proactor*>(p)->proactor_event_loop_done() != 0; },
    [](void* p) { static_cast<ACE_Proactor*>(p)->proactor_reset_event_loop(); },
    [](void* p) { return static_cast<ACE_Proactor*>(p)->proactor_end_event_loop(); }};

const LoopOps kReactorOps = {
    &YComm_Impl::ReactorEventLoop,
    [](void* r) { return static_cast<ACE_Reactor*>(r)->reactor_event_loop_done() != 0; },
    [](void* r) { static_cast<ACE_Reactor*>(r)->reset_reactor_event_loop(); },
    [](void* r) { return static_cast<ACE_Reactor*>(r)->end_reactor_event_loop(); }};

SharedLoop g_proactorLoop;
SharedLoop g_reactorLoop;

// The counted loops of the private reactors, made on a reactor's first join
// and dropped when its last user has left cleanly. Built once on the heap and
// never destroyed: the library's stop walks it, and may run after exit() has
// begun destroying statics.
struct PrivateLoops
{
  ACE_Thread_Mutex lock;  // taken before a loop's own lock
  // Keyed by reactor address. The map owns the loops through plain pointers, and dropIdleLoop is
  // where they are deleted.
  std::map<void*, SharedLoop*> loops;
};
PrivateLoops& privateLoops()
{
  static PrivateLoops* table = new PrivateLoops;
  return *table;
}

std::atomic<bool> g_failNextSpawn{false};

int spawnLoop(ACE_Thread_Manager* tm, ACE_THR_FUNC fn, void* arg, ACE_thread_t* id)
{
  // The exchange clears the flag as it reads it, so exactly one spawn fails and the next one goes
  // through.
  if (g_failNextSpawn.exchange(false))
  {
    errno = EAGAIN;
    return -1;
  }
  // ACE returns a thread group id here and -1 on failure, so callers compare with -1 and not with
  // zero.
  return tm->spawn(fn, arg, 0, id);
}

// Bounded wait for a loop thread, then join; true when it is gone.
bool joinWithin(ACE_Thread_Manager* tm, ACE_thread_t id, int ms)
{
  ACE_UINT32 state = 0;
  // One poll per millisecond: the 10000 that stopAtUnload passes means about ten seconds.
  // thr_state gives 1 while the manager still knows the thread.
  for (int i = 0; i < ms && tm->thr_state(id, state) == 1; ++i)
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
  if (tm->thr_state(id, state) == 1)
    return false;
  tm->join(id);
  return true;
}

void stopAtUnload(SharedLoop& loop, const LoopOps& ops)
{
  // The lock is held through both waits, so nobody can join the loop while it is being stopped. A
  // stale thread that does not end in time keeps its mark.
  ACE_Guard<ACE_Thread_Mutex> guard(loop.lock);
  if (loop.stale && joinWithin(loop.staleManager, loop.staleThread, 10000))
    loop.stale = false;
  if (!loop.started)
    return;
  // The result is not used; whether the thread is gone within the wait decides if the loop counts
  // as stopped.
  ops.end(loop.target);
  if (joinWithin(loop.manager, loop.thread, 10000))
  {
    loop.started = false;
    loop.users = 0;
  }
}

void stopSharedLoopsAtUnload()
{
  {
    // The table lock keeps the entries from being erased while they are walked. They are stopped
    // but stay in the map.
    ACE_Guard<ACE_Thread_Mutex> guard(privateLoops().lock);
    for (auto& entry : privateLoops().loops)
      stopAtUnload(*entry.second, kReactorOps);
  }
  stopAtUnload(g_reactorLoop, kReactorOps);
  stopAtUnload(g_proactorLoop, kProactorOps);
}

void logLoopError(const char* conn, int level, const char* text)
{
  YLogActivity("YComm_Impl::Initialize", conn, -1, level, YLOG_ERROR, text,
               static_cast<unsigned>(std::strlen(text)), 0);
}

// The words carry their own trailing underscore, so the caller can put the address straight behind
// them.
const char* roleWord(int role)
{
  switch (role)
  {
    case COMM_CLIENT: return "CLIENT_";
    case COMM_SERVER: return "SERVER_";
    case COMM_ACCEPTOR: return "ACCEPTOR_";
    case COMM_COMMUNICATOR: return "COMMUNICATOR_";
    default: return "TYPE_";
  }
}

// The caller owns the copy and frees it with delete[]. The result is null when memory runs out;
// text itself must not be null, since strlen reads it first.
char* copyText(const char* text)
{
  size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr)
    std::memcpy(copy, text, n + 1);
  return copy;
}
}  // namespace

// The error buffer starts zeroed, so Error() yields an empty text before anything has failed. With
// all joined flags false, the Leave methods do nothing until a join has succeeded.
YComm_Impl::YComm_Impl()
  : m_errorCode(0),
    m_errorText(new char[ERROR_TEXT_SIZE]()),
    m_config(nullptr),
    m_loopThreadId(),
    m_loopThreadStarted(false),
    m_proactor(nullptr),
    m_reactor(nullptr),
    m_threadManager(nullptr),
    m_joinedProactorLoop(false),
    m_joinedReactorLoop(false),
    m_joinedPrivateReactorLoop(false)
{
  std::memset(m_connectionName, 0, sizeof m_connectionName);
}

// Frees only the error buffer. It leaves no loop and joins no thread, so DeInitialize has to come
// first, or the object stays counted as a user.
YComm_Impl::~YComm_Impl() { delete[] m_errorText; }

// Gives -1 until Initialize has stored a config. The level is read anew on each call, so a change
// in the config shows up at the next one.
int YComm_Impl::LogLevel() const
{
  if (m_config == nullptr)
    return -1;
  return __atomic_load_n(m_config->getActivityLogType(), __ATOMIC_RELAXED);
}

void YComm_Impl::BuildConnectionName()
{
  std::memset(m_connectionName, 0, sizeof m_connectionName);
  const char* role = roleWord(m_config->GetCommType());
  switch (m_config->GetCommChannel())
  {
    case CHNL_TCP:
      // COMM_SERVER with host "alpha" and port 5000 gives "TCP_SERVER_alpha:5000". A name that is
      // too long is cut to the buffer by snprintf.
      std::snprintf(m_connectionName, sizeof m_connectionName, "TCP_%s%s:%d", role,
                    m_config->GetServerAdd(), m_config->GetPortNo());
      break;
    case CHNL_UDP:
      std::snprintf(m_connectionName, sizeof m_connectionName, "UDP_%s%s_%s_%s:%d", role,
                    m_config->GetServerAdd(), m_config->GetMultiCastAddr(),
                    m_config->GetSourceAdd(), m_config->GetPortNo());
      break;
    case CHNL_MSMQ:
      std::snprintf(m_connectionName, sizeof m_connectionName, "MSMQ_%s%s", role,
                    m_config->GetQueueName());
      break;
    // Pipes end up here too, so their name holds the role but no address, as in "CHNNL_CLIENT_".
    default:
      std::snprintf(m_connectionName, sizeof m_connectionName, "CHNNL_%s", role);
      break;
  }
}

int YComm_Impl::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr)
    return -1;
  // Only the pointer is kept. DeInitialize, LogLevel and the Shares tests read it later, so the
  // config must outlive its use here.
  m_config = config;
  // Comes before any join, because the records written while joining carry this name.
  BuildConnectionName();
  if (m_threadManager == nullptr)
    return -1;

  if (m_config->GetImplType() != IMPL_ASYNCH)
  {
    if (SharesProactorLoop())
    {
      if (JoinSharedProactorLoop() == -1)
        return -1;
    }
    else if (m_proactor != nullptr && !m_loopThreadStarted)
    {
      // A proactor of the variant's own: one loop thread, ended by DeInitialize.
      if (m_proactor->proactor_event_loop_done())
        m_proactor->proactor_reset_event_loop();
      m_loopThreadStarted =
          spawnLoop(m_threadManager, ProactorEventLoop, m_proactor, &m_loopThreadId) != -1;
    }
    // A variant without a reactor takes the private path, which returns 0 at once for a null
    // reactor.
    const int rc = SharesReactorLoop() ? JoinSharedReactorLoop() : JoinPrivateReactorLoop();
    if (rc == -1)
    {
      // Gives back the proactor loop joined above, so a failed Initialize does not leave a user
      // counted there. If this object did not join it, the call does nothing.
      LeaveSharedProactorLoop();
      return -1;
    }
  }
  else
  {
    if (SharesProactorLoop())
    {
      if (JoinSharedProactorLoop() == -1)
        return -1;
    }
    else if (m_proactor != nullptr && m_config->GetCommChannel() == CHNL_TCP)
    {
      // Asynch TCP runs its own proactor on a thread of its own. The flag tells DeInitialize
      // whether there is a thread to wait for before closing the proactor.
      m_loopThreadStarted =
          spawnLoop(m_threadManager, ProactorEventLoop, m_proactor, &m_loopThreadId) != -1;
    }
    // The "Asynch" pipe variants are served by the process-wide reactor.
    if (SharesReactorLoop() && JoinSharedReactorLoop() == -1)
    {
      LeaveSharedProactorLoop();
      return -1;
    }
  }
  return 0;
}

// Both Initialize and DeInitialize ask this, so impl type, channel and m_proactor must stay the
// same in between, or the object would leave a different loop from the one it joined. Asynch UDP
// shares whichever proactor it holds, asynch TCP does not share, and the other cases share only
// the process-wide instance.
bool YComm_Impl::SharesProactorLoop() const
{
  if (m_config == nullptr || m_proactor == nullptr)
    return false;
  if (m_config->GetImplType() == IMPL_ASYNCH)
  {
    // An "Asynch" pipe variant records the proactor only when its handlers
    // run on it (its concurrency strategy is the proactive one).
    if (m_config->GetCommChannel() == CHNL_PIPE)
      return m_proactor == ACE_Proactor::instance();
    return m_config->GetCommChannel() == CHNL_UDP;
  }
  return m_proactor == ACE_Proactor::instance();
}

// A pipe shares only if it holds the process-wide reactor, while non-asynch UDP shares with any
// non-null reactor. Non-asynch TCP gets false and so uses the counted loop kept per reactor. As
// with the proactor test, the answer must not change between Initialize and DeInitialize.
bool YComm_Impl::SharesReactorLoop() const
{
  if (m_config == nullptr || m_reactor == nullptr)
    return false;
  if (m_config->GetCommChannel() == CHNL_PIPE)
    return m_reactor == ACE_Reactor::instance();
  return m_config->GetImplType() != IMPL_ASYNCH && m_config->GetCommChannel() == CHNL_UDP;
}

namespace
{
// The steps common to both counted loops; wait is the member's bounded wait
// (it writes the "Waiting ..." records).
template <class Wait>
int joinLoop(SharedLoop& loop, const LoopOps& ops, void* target, ACE_Thread_Manager* tm,
             bool& joined, const char* conn, int level, Wait wait)
{
  ACE_Guard<ACE_Thread_Mutex> guard(loop.lock);
  // Makes a repeated Initialize harmless: the object is not counted twice.
  if (joined)
    return 0;
  if (!loop.started)
  {
    // The earlier thread may still be running on its target. Waiting for it first keeps two
    // threads from running the same loop side by side.
    if (loop.stale)
    {
      if (!wait(loop.staleManager, loop.staleThread))
      {
        logLoopError(conn, level, "Previous loop thread did not end");
        return -1;
      }
      loop.stale = false;
    }
    // The end mark of a stopped loop outlasts its thread. Without the reset, a new thread would
    // leave its loop straight away.
    if (ops.done(target))
      ops.reset(target);
    ACE_thread_t id{};
    if (spawnLoop(tm, ops.run, target, &id) == -1)
    {
      logLoopError(conn, level, "Loop thread could not be started");
      return -1;
    }
    loop.thread = id;
    loop.manager = tm;
    // Only the first user's target is run. Later users' pointers are not looked at, so all who
    // join one record must mean the same proactor or reactor.
    loop.target = target;
    loop.started = true;
    // The flag exists once per template instantiation, and each Join method passes its own lambda
    // type, so the hook can be registered once per kind of loop. A second run passes over loops
    // that are already stopped.
    static std::atomic<bool> hookRegistered{false};
    if (!hookRegistered.exchange(true))
      yelvo_internal::RegisterShutdownHook(stopSharedLoopsAtUnload);
  }
  // Reached only with the loop running, so a failed join leaves both the count and the flag as
  // they were.
  ++loop.users;
  joined = true;
  return 0;
}

// With three users, the first two calls only lower the count, 3 to 2 to 1; the third ends the
// loop. The lock is held throughout, including the wait, so a new user cannot join a loop that is
// half ended but blocks until the outcome is recorded.
template <class Wait>
int leaveLoop(SharedLoop& loop, const LoopOps& ops, bool& joined, const char* conn, int level,
              Wait wait)
{
  ACE_Guard<ACE_Thread_Mutex> guard(loop.lock);
  if (!joined)
    return 0;
  if (loop.users > 1)
  {
    --loop.users;
    joined = false;
    return 0;
  }
  // Nothing has been changed yet if this fails, so the object is still joined and a later call can
  // try again.
  if (ops.end(loop.target) == -1)
    return -1;
  // Cleared before the wait on purpose to be noted: even if the thread turns out to be stuck and
  // -1 is returned, this object is no longer a user, and leaving again returns 0.
  joined = false;
  loop.users = 0;
  loop.started = false;
  // A thread cannot wait for its own end; the wait below would run to its limit and fail.
  if (ACE_OS::thr_equal(ACE_Thread::self(), loop.thread))
  {
    // Called from a callback on the loop thread: the loop returns once the
    // callback does; the next first user joins the thread.
    loop.stale = true;
    loop.staleThread = loop.thread;
    loop.staleManager = loop.manager;
    return 0;
  }
  // Reset only once the old loop thread has left, or it would keep running
  // beside the next one.
  if (!wait(loop.manager, loop.thread))
  {
    // The thread id and its manager are kept so that the next first user, or the stop at unload,
    // can wait for it again.
    loop.stale = true;
    loop.staleThread = loop.thread;
    loop.staleManager = loop.manager;
    static const char kStuck[] = "Loop thread did not end";
    YLogActivity("YComm_Impl::DeInitialize", conn, -1, level, YLOG_ERROR, kStuck,
                 sizeof kStuck - 1, 0);
    return -1;
  }
  ops.reset(loop.target);
  return 0;
}
// A private loop that nobody uses and that left no thread to join.
void dropIdleLoop(PrivateLoops& table, void* reactor)
{
  // The caller must hold the table lock, which keeps the entry valid between the lookup and the
  // erase.
  auto it = table.loops.find(reactor);
  if (it == table.loops.end())
    return;
  bool idle;
  {
    // The inner scope releases this lock before the delete, since the mutex lives inside the
    // object being deleted.
    ACE_Guard<ACE_Thread_Mutex> guard(it->second->lock);
    // A stale loop is kept although it has no users: its record is the only place that still names
    // the thread to be joined.
    idle = it->second->users == 0 && !it->second->started && !it->second->stale;
  }
  if (idle)
  {
    delete it->second;
    table.loops.erase(it);
  }
}
}  // namespace

// The lambda hands this object's WaitForLoopThread to the common code, so the waiting records
// carry its connection name and the name of the calling step.
int YComm_Impl::JoinSharedProactorLoop()
{
  return joinLoop(g_proactorLoop, kProactorOps, m_proactor, m_threadManager, m_joinedProactorLoop,
                  m_connectionName, LogLevel(), [this](ACE_Thread_Manager* tm, ACE_thread_t id) {
                    return WaitForLoopThread(tm, id, "YComm_Impl::Initialize");
                  });
}

int YComm_Impl::LeaveSharedProactorLoop()
{
  return leaveLoop(g_proactorLoop, kProactorOps, m_joinedProactorLoop, m_connectionName, LogLevel(),
                   [this](ACE_Thread_Manager* tm, ACE_thread_t id) {
                     return WaitForLoopThread(tm, id, "YComm_Impl::DeInitialize");
                   });
}

int YComm_Impl::JoinSharedReactorLoop()
{
  return joinLoop(g_reactorLoop, kReactorOps, m_reactor, m_threadManager, m_joinedReactorLoop,
                  m_connectionName, LogLevel(), [this](ACE_Thread_Manager* tm, ACE_thread_t id) {
                    return WaitForLoopThread(tm, id, "YComm_Impl::Initialize");
                  });
}

int YComm_Impl::LeaveSharedReactorLoop()
{
  return leaveLoop(g_reactorLoop, kReactorOps, m_joinedReactorLoop, m_connectionName, LogLevel(),
                   [this](ACE_Thread_Manager* tm, ACE_thread_t id) {
                     return WaitForLoopThread(tm, id, "YComm_Impl::DeInitialize");
                   });
}

int YComm_Impl::JoinPrivateReactorLoop()
{
  if (m_reactor == nullptr)
    return 0;
  PrivateLoops& table = privateLoops();
  ACE_Guard<ACE_Thread_Mutex> guard(table.lock);
  // The lookup inserts a null entry for a new reactor. It has to be filled or erased before the
  // table lock is released, because other users of the table dereference what they find.
  SharedLoop*& loop = table.loops[m_reactor];
  if (loop == nullptr)
    loop = new (std::nothrow) SharedLoop;
  if (loop == nullptr)
  {
    table.loops.erase(m_reactor);
    return -1;
  }
  const int rc = joinLoop(*loop, kReactorOps, m_reactor, m_threadManager, m_joinedPrivateReactorLoop,
                          m_connectionName, LogLevel(), [this](ACE_Thread_Manager* tm, ACE_thread_t id) {
                            return WaitForLoopThread(tm, id, "YComm_Impl::Initialize");
                          });
  // Removes the new entry again if the first join failed. After a successful join the loop has a
  // user and stays.
  dropIdleLoop(table, m_reactor);
  return rc;
}

int YComm_Impl::LeavePrivateReactorLoop()
{
  if (!m_joinedPrivateReactorLoop)
    return 0;
  PrivateLoops& table = privateLoops();
  ACE_Guard<ACE_Thread_Mutex> guard(table.lock);
  auto it = table.loops.find(m_reactor);
  if (it == table.loops.end())
  {
    m_joinedPrivateReactorLoop = false;
    return 0;
  }
  const int rc = leaveLoop(*it->second, kReactorOps, m_joinedPrivateReactorLoop, m_connectionName,
                           LogLevel(), [this](ACE_Thread_Manager* tm, ACE_thread_t id) {
                             return WaitForLoopThread(tm, id, "YComm_Impl::DeInitialize");
                           });
  // After a clean leave by the last user the entry goes away. If the thread was marked stale, the
  // entry stays for the next join on this reactor.
  dropIdleLoop(table, m_reactor);
  return rc;
}

int YComm_Impl::ReactorLoopUsers(ACE_Reactor* reactor)
{
  PrivateLoops& table = privateLoops();
  ACE_Guard<ACE_Thread_Mutex> guard(table.lock);
  // Uses find and not the index operator, so that asking about an unknown reactor does not add an
  // entry.
  auto it = table.loops.find(reactor);
  if (it == table.loops.end())
    return 0;
  ACE_Guard<ACE_Thread_Mutex> loopGuard(it->second->lock);
  return it->second->users;
}

// Waits in two stages: 50 quiet polls of 1 ms, then up to 21 rounds of half a second with a record
// each, so it gives up after roughly 10.5 seconds. False means the thread is still there and has
// not been joined.
bool YComm_Impl::WaitForLoopThread(ACE_Thread_Manager* tm, ACE_thread_t id,
                                   const char* funcName)
{
  ACE_UINT32 state = 0;
  int waits = 0;
  static const char kWaiting[] = "Waiting for proactor thread to end";
  // A loop that was just told to end needs a moment to leave; only a thread
  // that is really slow to end is worth a record.
  for (int i = 0; i < 50 && tm->thr_state(id, state) == 1; ++i)
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
  while (tm->thr_state(id, state) == 1 && waits < 21)
  {
    YLogActivity(funcName, m_connectionName, 0, LogLevel(), YLOG_INFO, kWaiting,
                 sizeof kWaiting - 1, 0);
    ACE_OS::sleep(ACE_Time_Value(0, 500000));
    ++waits;
  }
  if (tm->thr_state(id, state) == 1)
    return false;
  // The thread was spawned joinable; reap it.
  tm->join(id);
  return true;
}

// Leaves the proactor loop before the reactor loop, and returns at the first failure without going
// on to the reactor. The joined flags record what is already done, so a second call goes on from
// there.
int YComm_Impl::DeInitialize()
{
  if (m_threadManager == nullptr)
    return -1;
  // With 0 the manager only marks its threads as cancelled; the loops still have to be ended one
  // by one below.
  m_threadManager->cancel_all(0);

  if (m_config != nullptr && m_config->GetImplType() == IMPL_ASYNCH)
  {
    if (SharesProactorLoop())
    {
      if (LeaveSharedProactorLoop() == -1)
        return -1;
    }
    else if (m_proactor != nullptr && m_config->GetCommChannel() == CHNL_TCP)
    {
      m_proactor->proactor_end_event_loop();
      // Stays true when no thread was started, since then nothing is using the proactor and it can
      // be closed at once.
      bool gone = true;
      if (m_loopThreadStarted)
      {
        gone = WaitForLoopThread(m_threadManager, m_loopThreadId, "YComm_Impl::DeInitialize");
        if (gone)
          m_loopThreadStarted = false;
      }
      if (gone)
      {
        // Plain ACE_Proactor::close() would make the owner's later delete crash.
        yelvo_platform::CloseProactor(m_proactor);
      }
      else
      {
        // Closing under a running loop thread would pull the proactor away from it.
        static const char kStuck[] = "Proactor thread did not end, proactor left open";
        YLogActivity("YComm_Impl::DeInitialize", m_connectionName, -1, LogLevel(),
                     YLOG_ERROR, kStuck, sizeof kStuck - 1, 0);
      }
    }
    if (SharesReactorLoop() && LeaveSharedReactorLoop() == -1)
      return -1;
  }
  else if (m_config != nullptr)
  {
    // Without a record this object never ran Initialize, so it started no
    // loop and must not end one that others run.
    if (SharesProactorLoop())
    {
      if (LeaveSharedProactorLoop() == -1)
        return -1;
    }
    else if (m_proactor != nullptr)
    {
      // Unlike in the asynch TCP case, the proactor is ended but not closed, so a later Initialize
      // can reset it and run it again.
      if (m_proactor->proactor_end_event_loop() == -1)
        return -1;
      if (m_loopThreadStarted &&
          WaitForLoopThread(m_threadManager, m_loopThreadId, "YComm_Impl::DeInitialize"))
        m_loopThreadStarted = false;
    }
    if (SharesReactorLoop())
    {
      if (LeaveSharedReactorLoop() == -1)
        return -1;
    }
    else if (LeavePrivateReactorLoop() == -1)
    {
      return -1;
    }
  }
  ACE_OS::sleep(ACE_Time_Value(0, 500));
  return 0;
}

// Counts every user of the process-wide proactor loop, which takes in pipes and non-asynch
// variants on that proactor, not just UDP.
int YComm_Impl::SharedUdpLoopUsers()
{
  ACE_Guard<ACE_Thread_Mutex> guard(g_proactorLoop.lock);
  return g_proactorLoop.users;
}

int YComm_Impl::SharedReactorLoopUsers()
{
  ACE_Guard<ACE_Thread_Mutex> guard(g_reactorLoop.lock);
  return g_reactorLoop.users;
}

void yelvo_internal::FailNextLoopSpawnForTest() { g_failNextSpawn.store(true); }

// From here to HandleReceiver the calls do nothing, and those with a result return -1. They do not
// touch the stored error, so Error() afterwards still gives whatever was recorded before.
int YComm_Impl::Read(unsigned char*&, unsigned int&, void*) { return -1; }
int YComm_Impl::Read() { return -1; }
int YComm_Impl::Write(unsigned char* const, unsigned int, char*) { return -1; }
int YComm_Impl::Write(unsigned char* const, unsigned int, void*) { return -1; }
int YComm_Impl::Write(unsigned char* const, unsigned int) { return -1; }
int YComm_Impl::CloseConnection(void*) { return -1; }
int YComm_Impl::Close() { return -1; }
int YComm_Impl::WriteAll(unsigned char* const, unsigned int) { return -1; }
int YComm_Impl::WriteN(unsigned char* const, unsigned int, std::list<void*>*) { return -1; }
int YComm_Impl::AsynchRead(AsynchReadCallback, bool) { return -1; }
int YComm_Impl::AsynchWrite(AsynchWriteCallback, bool) { return -1; }
int YComm_Impl::RemoveMessage(char*, char*, int) { return -1; }
int YComm_Impl::Restart(unsigned long, unsigned long) { return -1; }
int YComm_Impl::MoveNext() { return -1; }
int YComm_Impl::PurgeQueue() { return -1; }
int YComm_Impl::SetPriority(int) { return -1; }
int YComm_Impl::UpdateClientHandle(void*) { return -1; }
int YComm_Impl::GetConnectStatus() { return -1; }
void YComm_Impl::ResetConnectStatus() {}
int YComm_Impl::HandleReceiver(HandleReceiverCallback) { return -1; }

// Returns the text length without its terminator, 0 when no error is stored, or -1 with a null
// text when the copy could not be made. The caller frees the text with delete[].
int YComm_Impl::Error(char*& text)
{
  text = copyText(m_errorText);
  if (text == nullptr)
    return -1;
  return static_cast<int>(std::strlen(text));
}

void YComm_Impl::Error(long& code) { code = m_errorCode; }

// A failed copy shows here only as a null text.
void YComm_Impl::Error(long& code, char*& text)
{
  code = m_errorCode;
  text = copyText(m_errorText);
}

// A code outside the table keeps its number but gets the "Undefined Error." text. The buffer is
// zeroed first and at most ERROR_TEXT_SIZE - 1 characters are copied, so it stays terminated.
void YComm_Impl::SetError(int code)
{
  m_errorCode = code;
  char* text = GetErrorText(code);
  if (text == nullptr)
    text = GetErrorText(YERR_UNDEFINED);
  // Copied into the existing buffer, so a concurrent Error() never reads freed memory.
  std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
  if (text != nullptr)
    std::strncpy(m_errorText, text, ERROR_TEXT_SIZE - 1);
  delete[] text;
}

// Reads errno, so it must run before any other call that could overwrite it.
void YComm_Impl::RecordLastError()
{
  int code = ACE_OS::last_error();
  m_errorCode = code;
  const char* text = ACE::is_sock_error(code) ? ACE::sock_error(code) : ACE_OS::strerror(code);
  if (text != nullptr)
  {
    std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
    std::strncpy(m_errorText, text, ERROR_TEXT_SIZE - 1);
  }
}

void YComm_Impl::ClearError()
{
  // Cheap on the send paths, which clear after every success.
  if (m_errorCode == 0 && m_errorText[0] == 0)
    return;
  m_errorCode = 0;
  std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
}

// Only -1 counts as failure; 0 and positive results clear the error. On failure, errno must still
// be that of the failed call.
void YComm_Impl::RecordOutcome(int rc)
{
  if (rc == -1)
    RecordLastError();
  else
    ClearError();
}

// The sign of err picks the source of the text: zero means no reason is known, a negative value is
// a getaddrinfo code, and a positive one is an errno value.
void YComm_Impl::RecordError(int err)
{
  if (err == 0)
  {
    SetError(YERR_UNDEFINED);
    return;
  }
  if (err < 0)
  {
    // ACE leaves getaddrinfo's code in errno when a name does not resolve.
    m_errorCode = err;
    std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
    std::strncpy(m_errorText, ::gai_strerror(err), ERROR_TEXT_SIZE - 1);
    return;
  }
  // Put back because RecordLastError reads the code from errno, which may have changed since err
  // was saved.
  errno = err;
  RecordLastError();
}

namespace
{
std::atomic<bool> g_portZeroForTest(false);

// Reads the config passed in and not m_config, which is null until Initialize has stored it.
int configuredLevel(YCommFactoryConfigData* config)
{
  return config != nullptr ? __atomic_load_n(config->getActivityLogType(), __ATOMIC_RELAXED) : -1;
}
}  // namespace

void yelvo_internal::AllowPortZeroForTest(bool allowed) { g_portZeroForTest.store(allowed); }

int YComm_Impl::CheckPort(YCommFactoryConfigData* config, const char* funcName)
{
  if (config == nullptr)
    return -1;
  const int port = config->GetPortNo();
  // Port 0 asks the system to pick a free port, so it passes only while the test switch is on.
  if ((port >= 1 && port <= 65535) || (port == 0 && g_portZeroForTest.load()))
    return 0;
  // The longest message, with port -2147483648, has 38 characters, so n is the real length and
  // needs no clamping.
  char text[64];
  const int n = std::snprintf(text, sizeof text, "Port %d is outside 1 to 65535", port);
  // No system call has failed here, so the code and text are set directly and not taken from
  // errno.
  m_errorCode = EINVAL;
  std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
  std::memcpy(m_errorText, text, static_cast<size_t>(n));
  YLogActivity(funcName, m_connectionName[0] != 0 ? m_connectionName : nullptr, -1, configuredLevel(config),
               YLOG_ERROR, text, static_cast<unsigned int>(n), 0);
  return -1;
}

// Returns -1 on every path, so a caller can log and fail in a single return statement.
int YComm_Impl::FailInitialize(YCommFactoryConfigData* config, const char* funcName, const char* operation,
                               const char* target, int err)
{
  // Must come first, because the message below ends with the text this stores in m_errorText.
  RecordError(err);
  char text[ERROR_TEXT_SIZE];
  int n = std::snprintf(text, sizeof text, "%s %s failed: %s", operation, target != nullptr ? target : "",
                        m_errorText);
  if (n < 0)
    return -1;
  // snprintf returns the length the whole message would have had. For a cut message n is lowered
  // to the characters really in the buffer, or the logger would be told to read past its end.
  if (static_cast<size_t>(n) >= sizeof text)
    n = static_cast<int>(sizeof text - 1);
  YLogActivity(funcName, m_connectionName[0] != 0 ? m_connectionName : nullptr, -1, configuredLevel(config),
               YLOG_ERROR, text, static_cast<unsigned int>(n), 0);
  return -1;
}

int YComm_Impl::ResolveInet(YCommFactoryConfigData* config, const char* funcName, ACE_INET_Addr& out)
{
  if (CheckPort(config, funcName) == -1)
    return -1;
  const char* host = config->GetServerAdd();
  // Cleared so that a value left by an earlier call is not taken for the reason the lookup failed.
  errno = 0;
  // AF_INET: Debian's ACE would otherwise make a v4-mapped IPv6 address.
  if (host[0] != 0 && out.set(static_cast<u_short>(config->GetPortNo()), host, 1, AF_INET) == 0)
    return 0;
  // An empty host is not looked up at all, so errno says nothing about it. Both that case and a
  // failure without an errno are reported as an unknown name.
  const int err = host[0] == 0 || errno == 0 ? EAI_NONAME : errno;
  char target[YCommFactoryConfigData::ADDRESS_WIDTH + 2];
  std::snprintf(target, sizeof target, "'%s'", host);
  return FailInitialize(config, funcName, "Resolve address", target, err);
}

// Returns buf itself, so it can be used directly as an argument; host "alpha" with port 5000 gives
// "alpha:5000". A null config gives an empty string, and with size 0 the buffer is not touched.
const char* YComm_Impl::InetTarget(YCommFactoryConfigData* config, char* buf, size_t size)
{
  if (size == 0)
    return buf;
  buf[0] = 0;
  if (config != nullptr)
    std::snprintf(buf, size, "%s:%d", config->GetServerAdd(), config->GetPortNo());
  return buf;
}

// Changes the level in the config and not in this object, so others using the same config are
// affected too. Before Initialize it has no effect.
void YComm_Impl::setLogType(YLOG_TYPE level)
{
  if (m_config != nullptr)
    m_config->setActivityLogType(level);
}

// The order must follow the error codes, starting at YERR_HANDLE_NOT_READY. GetErrorText takes a
// null first entry as the sign that the table is not filled yet.
void YComm_Impl::InitErrorTexts()
{
  g_errorTexts[0] = "Handle is not ready.";
  g_errorTexts[1] = "Undefined Error.";
  g_errorTexts[2] = "Feature Not Implemented.";
}

// Returns a copy that the caller frees with delete[], or null for a code outside the table or when
// memory runs out.
char* YComm_Impl::GetErrorText(int code)
{
  if (++g_errorTextUses == 1 || g_errorTexts[0] == nullptr)
    InitErrorTexts();
  if (code < YERR_HANDLE_NOT_READY || code > YERR_NOT_IMPLEMENTED)
    return nullptr;
  // The lowest code gives index 0, "Handle is not ready."; a code two above it gives index 2,
  // "Feature Not Implemented."
  return copyText(g_errorTexts[code - YERR_HANDLE_NOT_READY]);
}

// Thread entry point that stays in the call below until the proactor's loop is ended. The result
// goes through intptr_t to match the width of a pointer.
ACE_THR_FUNC_RETURN YComm_Impl::ProactorEventLoop(void* arg)
{
  ACE_Proactor* proactor = static_cast<ACE_Proactor*>(arg);
  int rc = proactor->proactor_run_event_loop();
  return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(rc));
}

ACE_THR_FUNC_RETURN YComm_Impl::ReactorEventLoop(void* arg)
{
  ACE_Reactor* reactor = static_cast<ACE_Reactor*>(arg);
  // A select-based reactor handles events only for the thread that owns it, so the loop thread has
  // to take ownership before its first call.
  reactor->owner(ACE_Thread::self());
  // Ending the reactor's loop makes handle_events return -1, which is how this thread gets to
  // leave. Any other error from it ends the loop as well.
  while (reactor->handle_events() != -1)
  {
  }
  return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(-1));
}
