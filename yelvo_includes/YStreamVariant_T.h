#ifndef YELVO_YELVO_INCLUDES_YSTREAMVARIANT_T_H
#define YELVO_YELVO_INCLUDES_YSTREAMVARIANT_T_H

// What the stream variants (TCP and pipe, "Strategy" and one-shot) share: a
// server over an acceptor and a client over one class-wide connector, each
// with the operations routed to the handlers by connection handle.
//
// A variant family gives a traits class:
//   Base       the communicator base (YComm_Impl or the pipe front's base);
//   Handler    the stream handler; Acceptor or Connector its map owner;
//   Addr       the address type the server keeps; isOpen(acceptor);
//   Creation   the creation strategy type (YNoCreation where there is none);
//   Retire     how a connection is taken out of service (below);
//   unknownRead(), unknownWrite()  the results for a handle no connection has;
//   READ_FORWARDS    Read reaches the handler (else -1 at once);
//   RECORD_FAILURES  the error is recorded after a -1 only (else after every
//                    call a handler answered);
//   WRITEALL_REFUSED WriteAll is refused (-1) and sends nothing;
//   QUIET_WHEN_IDLE  DeInitialize of an object never set up returns 0
//                    without touching its loops;
//   CLOSE_AFTER_LOOPS connections are retired after the loops have ended
//                    (else before);
//   DEINIT_IN_DTOR   the destructor de-initialises an object still in
//                    service and retires what is left (else the owner
//                    objects' destructors do it);
//   FINI_CONNECTOR   a client DeInitialize also closes the class connector
//                    (a later connect opens it again);
//   UPDATE_HANDLE_RESULT what UpdateClientHandle returns.
// The family itself keeps what really differs: the set-up (addresses, which
// loops and strategies) and Initialize.
//
// Writes: a zero-length Write or WriteAll sends nothing and returns 0, with
// the proactor model's WARNING record. Otherwise a write that sends nothing
// returns -1 with an ERROR record naming the reason (no data, not in
// service, no connection, too long for one frame, connection out of
// service, send failed); WriteAll returns 0 when at least one connection
// took the message. Write to a handle no connection has returns
// unknownWrite(), without a record.
//
// Threads: Read, Write, WriteAll, AsynchRead and AsynchWrite from any thread;
// they reach a handler through a find-and-hold reference, so a close racing
// them never frees it under the call. Walks (WriteAll, retiring) go over a
// snapshot taken under the map's lock, each handler held until the walk ends;
// no lock of the variant is held while a handler is sent on, closed or
// waited for.
//
// Retiring (DeInitialize, the library's stop): every connection is stopped
// and unmapped, then the walk waits, bounded by CLOSE_WAIT_MS in all, until
// nothing but the walk holds each handler (and, for strategy handlers, no
// thread of its own runs); dropping the walk's reference then frees it and
// closes its stream once.
//
// Class-wide client state: one YVariantClientClass per traits class, built on
// the heap once and never destroyed (the library's stop may run after exit()
// has begun destroying statics); release() frees what it holds.
//
// Private reactors: YVariantReactor makes (yelvo_internal::NewReactor, the
// epoll reactor) and frees the reactor a variant owns.

#include <ace/Atomic_Op.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Strategies_T.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "core/YComm_Impl.h"
#include "core/YLibrary.h"
#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YOneshot_Common.h"
#include "yelvo_includes/YStrategyHandlers.h"

namespace yelvo_variant
{
// How long a retiring walk waits, in all, for the handlers it closed to go.
enum { CLOSE_WAIT_MS = 3000 };

inline ACE_HANDLE asHandle(void* h) { return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(h)); }

// Held snapshots of a map: a strategy map skips handlers still activating.
// Every WriteAll walks the map's 1,024 buckets: the walk is compiled into
// one piece (flatten), not left as a call per bucket.
template <class SH>
__attribute__((flatten)) std::vector<YHandlerRef<SH> > Snapshot(YStrategyHandlers<SH>& m)
{
  return m.snapshot();
}
template <class SH>
__attribute__((flatten)) std::vector<YHandlerRef<SH> > Snapshot(YAbstractAC<SH>& m)
{
  return yelvo_oneshot::Snapshot(m);
}

// Unbinds h only while it still maps to sh.
template <class SH>
int UnbindIf(YStrategyHandlers<SH>& m, ACE_HANDLE h, SH* sh)
{
  return m.unbind_if(h, sh);
}
template <class SH>
int UnbindIf(YAbstractAC<SH>& m, ACE_HANDLE h, SH* sh)
{
  yelvo_oneshot::UnbindIfSame(m, h, sh);
  return 0;
}

// Retire policies: what taking a connection out of service does besides
// close_connection(), and what the walk waits for.
// Strategy handlers: unmapped; wait for other references and own threads.
template <class SH>
struct StrategyRetire
{
  enum { UNMAPS = 1 };
  static void prepare(SH*) {}
  static bool busy(SH* h) { return h->ref_count() > 1 || !YStrategyHandlers<SH>::wait_threads(h, 0); }
};
// One-shot handlers that would leave their owner's map by themselves:
// detached first, then unmapped; wait for other references.
template <class SH>
struct DetachRetire
{
  enum { UNMAPS = 1 };
  static void prepare(SH* h) { h->detach(); }
  static bool busy(SH* h) { return h->ref_count() > 1; }
};
// One-shot TCP handlers: closed only (each unbinds itself); no wait.
template <class SH>
struct CloseOnlyRetire
{
  enum { UNMAPS = 0 };
  static void prepare(SH*) {}
  static bool busy(SH*) { return false; }
};

// One held handler out of service and unmapped.
template <class RETIRE, class MAP, class SH>
void StopOne(MAP& m, YHandlerRef<SH>& h)
{
  RETIRE::prepare(h.get());
  h->close_connection();
  if (RETIRE::UNMAPS)
    UnbindIf(m, h->get_handle(), h.get());
}

// Waits for a stopped handler within the budget waited (milliseconds), then
// drops the reference.
template <class RETIRE, class SH>
void ReleaseOne(YHandlerRef<SH>& h, int& waited)
{
  while (waited < CLOSE_WAIT_MS && RETIRE::busy(h.get()))
  {
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
    ++waited;
  }
  h.reset();
}

template <class RETIRE, class MAP, class SH>
void RetireOne(MAP& m, YHandlerRef<SH>& h, int& waited)
{
  StopOne<RETIRE>(m, h);
  ReleaseOne<RETIRE>(h, waited);
}

// Every connection of the map out of service and unmapped, then each waited
// for, within one budget.
template <class RETIRE, class MAP>
void RetireAll(MAP* m)
{
  if (m == nullptr)
    return;
  auto all = Snapshot(*m);
  for (auto& h : all)
    StopOne<RETIRE>(*m, h);
  int waited = 0;
  for (auto& h : all)
    ReleaseOne<RETIRE>(h, waited);
}

// One call routed to the handler of a handle: call(handler) under a held
// reference, then record(rc) (the outcome of a call a handler answered);
// unknown is the result when no connection has the handle.
template <class MAP, class CALL, class RECORD>
int Forward(MAP* m, int unknown, void* handle, CALL call, RECORD record)
{
  if (m == nullptr)
    return unknown;
  auto h = m->find_and_hold(asHandle(handle));
  if (!h)
    return unknown;
  const int rc = call(h.get());
  record(rc);
  return rc;
}

// Every mapped connection tried, each held while it is written to.
template <class MAP>
void WriteAll(MAP* m, unsigned char* data, unsigned int length)
{
  if (m == nullptr)
    return;
  for (auto& h : Snapshot(*m))
    h->send_message(data, length);
}

// The callbacks a map stores and pushes into its handlers.
template <class SH, class MAP>
void SetReadCallback(MAP* m, AsynchReadCallback cb, bool flag)
{
  if (m != nullptr)
    static_cast<YAbstractAC<SH>*>(m)->setReadCallback(cb, flag);
}
template <class SH, class MAP>
void SetWriteCallback(MAP* m, AsynchWriteCallback cb, bool flag)
{
  if (m != nullptr)
    static_cast<YAbstractAC<SH>*>(m)->setWriteCallback(cb, flag);
}
// What a failed start (the open or the connect) of an Initialize reports:
// "<operation> <target> failed: <system text>" under funcName. The start
// may fill in or change operation and target.
struct StartReport
{
  const char* funcName;
  const char* operation;
  std::string target;
};
}  // namespace yelvo_variant

// The creation strategy of a family that has none.
struct YNoCreation
{
};

// A reactor of the variant's own (the reactor owns its implementation).
struct YVariantReactor
{
  ACE_Reactor* reactor = nullptr;

  bool make()
  {
    reactor = yelvo_internal::NewReactor();
    return reactor != nullptr;
  }
  void free()
  {
    delete reactor;
    reactor = nullptr;
  }
};

// Frees a map owner with its strategies and private reactor, owner first (it
// ends its own work and drops what it maps); a singleton creation strategy
// frees its handler here.
template <class OWNER, class CONCURRENCY, class CREATION>
void FreeParts(OWNER*& owner, CONCURRENCY*& concurrency, CREATION*& creation, YVariantReactor& own)
{
  delete owner;
  owner = nullptr;
  delete concurrency;
  concurrency = nullptr;
  delete creation;
  creation = nullptr;
  own.free();
}

// The state the client objects of one traits class share.
template <class TRAITS>
struct YVariantClientClass
{
  typedef typename TRAITS::Handler Handler;
  typedef typename TRAITS::Connector Connector;

  ACE_Thread_Mutex setUpLock;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> setUp{0};
  Connector* connector = nullptr;
  ACE_Concurrency_Strategy<Handler>* concurrency = nullptr;
  typename TRAITS::Creation* creation = nullptr;
  YVariantReactor own;
  ACE_Reactor* reactor = nullptr;
  ACE_Proactor* proactor = nullptr;
  ACE_Proactor* baseProactor = nullptr;  // what the objects record in their base
  ACE_Thread_Manager* threadManager = nullptr;

  static YVariantClientClass& get()
  {
    static YVariantClientClass* state = new YVariantClientClass;
    return *state;
  }

  // Every object runs on the class-wide loop objects.
  void adopt(YComm_Impl* impl) const
  {
    impl->proactor(baseProactor);
    impl->reactor(reactor);
    impl->thread_manager(threadManager);
  }

  // The class's loop objects: the process-wide proactor and thread manager,
  // and a reactor of the class's own or the process-wide one. False when the
  // own reactor could not be made.
  bool takeLoops(bool ownReactor)
  {
    if (ownReactor && !own.make())
      return false;
    reactor = ownReactor ? own.reactor : ACE_Reactor::instance();
    proactor = ACE_Proactor::instance();
    baseProactor = proactor;
    threadManager = ACE_Thread_Manager::instance();
    return true;
  }

  // What a failed set-up or the library's stop frees (no connection left).
  void freeParts() { FreeParts(connector, concurrency, creation, own); }

  // The class-wide set-up, once (make() under lock, 0 or -1), released at
  // the library's stop when releasedAtStop; then impl runs on the class's
  // loop objects.
  template <class MAKE>
  int setUpFor(YComm_Impl* impl, ACE_Thread_Mutex& lock, MAKE make, bool releasedAtStop = true)
  {
    const int rc = YVariantSetUpOnce(setUp, lock, [&]() -> int {
      const int made = make();
      if (made == 0 && releasedAtStop)
        yelvo_internal::RegisterShutdownHook(&YVariantClientClass::release);
      return made;
    });
    if (rc == -1)
      return -1;
    if (impl != nullptr)
      adopt(impl);
    return 0;
  }

  // At the library's stop, after the loops have been ended and joined.
  static void release()
  {
    YVariantClientClass& c = get();
    ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
    if (c.setUp.value() == 0)
      return;
    yelvo_variant::RetireAll<typename TRAITS::Retire>(c.connector);
    c.freeParts();
    c.setUp = 0;
  }
};

// Runs make() once per flag, under lock; make's result, or 0 once done.
template <class MAKE>
int YVariantSetUpOnce(ACE_Atomic_Op<ACE_Thread_Mutex, long>& done, ACE_Thread_Mutex& lock, MAKE make)
{
  if (done.value() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked())
    return -1;
  if (done.value() != 0)
    return 0;
  const int rc = make();
  if (rc == 0)
    done = 1;
  return rc;
}

// The operations a server and a client route alike; SELF::owner() is the map
// owner (the acceptor, or the class-wide connector).
template <class TRAITS, class SELF>
class YStreamOps_T : public TRAITS::Base
{
public:
  typedef typename TRAITS::Handler Handler;
  typedef typename TRAITS::Retire Retire;

  int Read(unsigned char*& data, unsigned int& length, void* handle) override
  {
    // A handler that queues nothing delivers to the read callback only.
    if (!TRAITS::READ_FORWARDS)
      return -1;
    return yelvo_variant::Forward(
        self()->owner(), TRAITS::unknownRead(), handle, [&](Handler* h) { return h->read_message(data, length); },
        [this](int rc) { recordOutcome(rc); });
  }

  int Write(unsigned char* const data, unsigned int length, void* handle) override
  {
    static const char kWrite[] = "YStreamVariant::Write";
    // As on the proactor model: nothing to send is no failure, and no frame.
    if (length == 0)
    {
      record(kWrite, YLOG_WARNING, 0, "Attempted to send 0 byte");
      return 0;
    }
    if (data == nullptr)
      return refuse(kWrite, "No data given, nothing sent");
    auto send = [&](Handler* h) {
      errno = 0;
      const int rc = h->send_message(data, length);
      if (rc == -1)
        record(kWrite, YLOG_ERROR, -1, sendFailure(errno));
      return rc;
    };
    if (!TRAITS::RECORD_FAILURES)
      return yelvo_variant::Forward(self()->owner(), TRAITS::unknownWrite(), handle, send,
                                    [this](int rc) { recordOutcome(rc); });
    const int rc = yelvo_variant::Forward(self()->owner(), TRAITS::unknownWrite(), handle, send, [](int) {});
    if (rc == -1)
      recordLastError();
    return rc;
  }

  // 0 when at least one connection took the message; -1 with an ERROR
  // record naming the reason when none did.
  int WriteAll(unsigned char* const data, unsigned int length) override
  {
    static const char kWriteAll[] = "YStreamVariant::WriteAll";
    if (TRAITS::WRITEALL_REFUSED)
      return -1;
    if (length == 0)
    {
      record(kWriteAll, YLOG_WARNING, 0, "Attempted to send 0 bytes");
      return 0;
    }
    if (data == nullptr)
      return refuse(kWriteAll, "No data given, nothing sent");
    if (!m_running)
      return refuse(kWriteAll, "Not in service (not initialised, or de-initialised), nothing sent");
    int sent = 0;
    int failed = 0;
    int err = 0;
    if (auto* m = self()->owner())
      for (auto& h : yelvo_variant::Snapshot(*m))
      {
        errno = 0;
        if (h->send_message(data, length) != -1)
          ++sent;
        else
        {
          ++failed;
          err = errno;
        }
      }
    if (sent > 0)
      return 0;
    errno = err;
    return refuse(kWriteAll, failed == 0 ? "No connection, nothing sent" : sendFailure(err));
  }

  int AsynchRead(AsynchReadCallback callback, bool flag) override
  {
    yelvo_variant::SetReadCallback<Handler>(self()->owner(), callback, flag);
    return 0;
  }

  int AsynchWrite(AsynchWriteCallback callback, bool flag) override
  {
    yelvo_variant::SetWriteCallback<Handler>(self()->owner(), callback, flag);
    return 0;
  }

  int UpdateClientHandle(void*) override { return TRAITS::UPDATE_HANDLE_RESULT; }

protected:
  // The last error, recorded from any thread (the base's record is one
  // buffer).
  void recordLastError()
  {
    std::lock_guard<std::mutex> guard(m_errorLock);
    this->RecordLastError();
  }
  // The same for the outcome of a call: the last error for -1, else cleared.
  void recordOutcome(int rc)
  {
    std::lock_guard<std::mutex> guard(m_errorLock);
    this->RecordOutcome(rc);
  }

  // A record of this communicator at level; errno is kept.
  void record(const char* funcName, int level, int result, const char* text) const
  {
    const int saved = errno;
    YLogActivity(funcName, this->GetConnectionName(), result, this->LogLevel(), level, text,
                 static_cast<unsigned>(std::strlen(text)), 0);
    errno = saved;
  }
  int refuse(const char* funcName, const char* text) const
  {
    record(funcName, YLOG_ERROR, -1, text);
    return -1;
  }
  // Why a handler sent nothing, from the errno it left.
  static const char* sendFailure(int err)
  {
    switch (err)
    {
    case EMSGSIZE:
      return "Message longer than one frame can carry, nothing sent";
    case ENOTCONN:
      return "Connection out of service, nothing sent";
    case ENOMEM:
      return "Out of memory, nothing sent";
    default:
      return "Send failed";
    }
  }

  // The Initialize of a variant whose set-up runs once: setUp(config), then
  // start() (the open or the connect, 0 or -1: a failure is recorded and
  // reported as report says, a success clears the error), then the loops; a
  // start that the loops then fail is undone by undo(). Sets m_running on
  // success.
  template <class SETUP, class START, class UNDO>
  int serve(YCommFactoryConfigData* config, SETUP setUp, START start, UNDO undo, yelvo_variant::StartReport& report)
  {
    if (config == nullptr)
      return -1;
    if (setUp(config) == -1)
    {
      this->SetError(YERR_UNDEFINED);
      return -1;
    }
    this->m_config = config;
    const int rc = start();
    const int err = errno;
    {
      std::lock_guard<std::mutex> guard(m_errorLock);
      if (rc == -1)
        return this->FailInitialize(config, report.funcName, report.operation, report.target.c_str(), err);
      this->ClearError();
    }
    if (YComm_Impl::Initialize(config) == -1)
    {
      undo();
      return -1;
    }
    m_running = true;
    return 0;
  }

  std::atomic<bool> m_running{false};  // Initialize succeeded and DeInitialize has not run
  std::mutex m_errorLock;
  std::atomic<bool> m_closed{false};  // every connection already closed (Close)

private:
  SELF* self() { return static_cast<SELF*>(this); }
};

template <class TRAITS>
class YStreamServer_T : public YStreamOps_T<TRAITS, YStreamServer_T<TRAITS> >
{
public:
  typedef typename YStreamServer_T::Handler Handler;
  typedef typename TRAITS::Acceptor Acceptor;

  YStreamServer_T() = default;
  ~YStreamServer_T() override { teardown(); }

  int DeInitialize() override
  {
    if (TRAITS::QUIET_WHEN_IDLE && !this->m_running && this->m_config == nullptr)
    {
      // Nothing was set up to run, or only a set-up whose Initialize failed.
      stopAccepting(true);
      return 0;
    }
    // No connection is accepted while the others are taken out of service.
    stopAccepting(!TRAITS::CLOSE_AFTER_LOOPS && !this->m_closed);
    this->m_running = false;
    const int rc = YComm_Impl::DeInitialize();
    // The loop threads have left; now nothing is inside a handler.
    if (TRAITS::CLOSE_AFTER_LOOPS)
      yelvo_variant::RetireAll<typename TRAITS::Retire>(m_acceptor);
    return rc;
  }

  // Internal (tests): the acceptor and its map, or null before the set-up.
  Acceptor* acceptor() const { return m_acceptor; }
  Acceptor* owner() const { return m_acceptor; }

protected:
  // Accepts end; with retire, every connection is retired too.
  void stopAccepting(bool retire)
  {
    if (m_acceptor == nullptr)
      return;
    m_acceptor->fini();
    if (retire)
      yelvo_variant::RetireAll<typename TRAITS::Retire>(m_acceptor);
  }

  // What the destructor does; a family whose own members the acceptor uses
  // calls it first, from its destructor. Runs once.
  void teardown()
  {
    if (TRAITS::DEINIT_IN_DTOR)
    {
      if (this->m_running)
        DeInitialize();
      // The loops have ended: nothing dispatches for the acceptor or its handlers.
      stopAccepting(true);
    }
    FreeParts(m_acceptor, m_concurrency, m_creation, m_reactor);
    delete m_address;
    m_address = nullptr;
  }

  // The Initialize of a server: a failed open, or one DeInitialize has
  // finished, is tried again (open()), so a server that listens nowhere never
  // reports success; a start the loops then fail ends accepting (and, with
  // retireOnFailure, retires what was accepted).
  template <class SETUP, class OPEN>
  int serveOn(YCommFactoryConfigData* config, SETUP setUp, OPEN open, bool retireOnFailure,
              yelvo_variant::StartReport& report)
  {
    return this->serve(
        config, setUp, [&]() -> int { return TRAITS::isOpen(*m_acceptor) ? 0 : open(); },
        [&]() { stopAccepting(retireOnFailure); }, report);
  }

  // The set-up's loop objects: the process-wide proactor and thread manager,
  // and a reactor of the object's own or the process-wide one. False when
  // the own reactor could not be made.
  bool takeLoops(bool ownReactor)
  {
    if (ownReactor && !m_reactor.make())
      return false;
    this->proactor(ACE_Proactor::instance());
    this->reactor(ownReactor ? m_reactor.reactor : ACE_Reactor::instance());
    this->thread_manager(ACE_Thread_Manager::instance());
    return true;
  }

  // At the library's stop: accepts end, every connection retired, without
  // the record and without touching the loops.
  void stopServing()
  {
    this->m_running = false;
    stopAccepting(true);
  }

  Acceptor* m_acceptor = nullptr;
  ACE_Concurrency_Strategy<Handler>* m_concurrency = nullptr;
  typename TRAITS::Creation* m_creation = nullptr;
  YVariantReactor m_reactor;
  typename TRAITS::Addr* m_address = nullptr;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> m_setUp{0};
  ACE_Thread_Mutex m_setUpLock;
};

template <class TRAITS>
class YStreamClient_T : public YStreamOps_T<TRAITS, YStreamClient_T<TRAITS> >
{
public:
  typedef typename TRAITS::Connector Connector;
  typedef YVariantClientClass<TRAITS> ClientClass;

  YStreamClient_T() = default;
  ~YStreamClient_T() override
  {
    if (TRAITS::DEINIT_IN_DTOR && this->m_running)
      DeInitialize();
  }

  // The class-wide connector (null before the first set-up).
  static Connector* connector() { return ClientClass::get().connector; }
  Connector* owner() const { return connector(); }

  int DeInitialize() override
  {
    Connector* conn = connector();
    if (!TRAITS::CLOSE_AFTER_LOOPS && conn != nullptr)
    {
      if (!this->m_closed)
        yelvo_variant::RetireAll<typename TRAITS::Retire>(conn);
      if (TRAITS::FINI_CONNECTOR)
        conn->fini();
    }
    const bool wasRunning = this->m_running;
    this->m_running = false;
    if (TRAITS::QUIET_WHEN_IDLE && !wasRunning && this->m_config == nullptr)
      return 0;
    const int rc = YComm_Impl::DeInitialize();
    if (TRAITS::CLOSE_AFTER_LOOPS)
      yelvo_variant::RetireAll<typename TRAITS::Retire>(conn);
    return rc;
  }

protected:
  // At the library's stop: every connection of the class retired.
  void stopServing()
  {
    this->m_running = false;
    yelvo_variant::RetireAll<typename TRAITS::Retire>(connector());
  }
};

#endif
