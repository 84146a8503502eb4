#ifndef YELVO_INCLUDES_YSTRATEGYACCEPTOR_H
#define YELVO_INCLUDES_YSTRATEGYACCEPTOR_H

// The server side of the strategy stream model: ACE's strategy acceptor
// listening on a socket (or a pipe stand-in), one handler per accepted
// connection, activated by the configured concurrency strategy and kept in
// the handle map of the YAbstractAC part.
//
// Generic over SVC_HANDLER (a stream handler: setReadCallback,
// setWriteCallback, set_fragmentor, set_compressor, close_connection,
// hold_ref, release_ref, peer, get_handle) and PEER_ACCEPTOR (an ACE peer
// acceptor with its PEER_ADDR).
//
// Threads: make_svc_handler, accept_svc_handler and activate_svc_handler run
// on the reactor's loop thread. open, fini and the setters run on the
// transport's thread while that loop does not dispatch for this acceptor
// (before the loop starts, or after fini has taken it out of the reactor and
// waited, bounded, for an upcall still running there).
//
// Handlers:
// - Every accepted connection gets a handler of its own, made the plain
//   acceptor's way: the creation strategy is not used here.
// - A handler has its callbacks and holders before it is accepted. It is
//   bound into the map as it is activated, and the callbacks are copied again
//   under the map's lock then, so a concurrent AsynchRead reaches it.
// - A handle still mapped to an earlier handler (Linux reuses the lowest free
//   descriptor at once) is rebound to the new handler; the earlier one is
//   retired without touching the descriptor, which now belongs to the new
//   connection.
// - A failed accept frees the handler; a failed activation unbinds it, stops
//   it and drops the map's and the maker's references. ACE's close() of these
//   handlers does nothing.
// - An accept that fails for lack of descriptors (EMFILE, ENFILE) takes the
//   listener out of its reactor for 100 ms (a timer puts it back), with one
//   LM_ERROR report per episode (core/YAcceptBackoff.h), so the loop never
//   spins while the descriptors stay exhausted.
// - A handler type with owner(YStrategyHandlers<SH>*) is given this map, so
//   it can leave it by itself when its connection ends.
//
// Results: 0 or -1, as ACE's.

#include <ace/Acceptor.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <cstdio>

#include "core/YAcceptBackoff.h"
#include "yelvo_includes/YStrategyHandlers.h"
#include "yelvo_includes/YStrategyLog.h"
#include "yelvo_includes/YStrategySettings.h"


template <class SVC_HANDLER, class PEER_ACCEPTOR>
class YStrategyAcceptor : public ACE_Strategy_Acceptor<SVC_HANDLER, PEER_ACCEPTOR>,
                          public YStrategyHandlers<SVC_HANDLER>,
                          public YStrategySettings
{
  typedef ACE_Strategy_Acceptor<SVC_HANDLER, PEER_ACCEPTOR> Base;
  typedef ACE_Acceptor<SVC_HANDLER, PEER_ACCEPTOR> PlainAcceptor;

  // ACE's opens, no longer hidden but private: they would skip the
  // bookkeeping of the opens below, so a call through this class cannot
  // reach them. Through ACE's types they are as before.
  using Base::open;

public:
  typedef typename PEER_ACCEPTOR::PEER_ADDR Addr;
  typedef ACE_Creation_Strategy<SVC_HANDLER> CreationStrategy;
  typedef ACE_Accept_Strategy<SVC_HANDLER, PEER_ACCEPTOR> AcceptStrategy;
  typedef ACE_Concurrency_Strategy<SVC_HANDLER> ConcurrencyStrategy;
  typedef ACE_Scheduling_Strategy<SVC_HANDLER> SchedulingStrategy;

  enum { DEFAULT_PORT = 20010 };

  // Opens at once; a failure is reported and leaves the acceptor closed and
  // usable for another open.
  YStrategyAcceptor(const Addr& local, ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor,
                    CreationStrategy* cre = 0, AcceptStrategy* acc = 0, ConcurrencyStrategy* con = 0,
                    SchedulingStrategy* sch = 0, const ACE_TCHAR* serviceName = 0,
                    const ACE_TCHAR* serviceDescription = 0, int useSelect = 1, int reuseAddr = 1)
    : Base(0, 0, 1, 1), m_tm(tm), m_proactor(proactor), m_reactor(reactor), m_local(local), m_opened(false)
  {
    this->use_select_ = useSelect;
    this->reuse_addr_ = reuseAddr;
    this->service_addr_ = local;
    if (open(local, tm, proactor, reactor, cre, acc, con, sch, serviceName, serviceDescription, useSelect,
             reuseAddr) == -1)
      YSTRATEGY_ERROR("YStrategyAcceptor", 73, "ACE_Strategy_Acceptor::ACE_Strategy_Acceptor");
  }

  ~YStrategyAcceptor() override { closeOnce(); }

  // Stores the three pointers; when already open, nothing else (0).
  virtual int open(const Addr& local, ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor,
                   CreationStrategy* cre, AcceptStrategy* acc, ConcurrencyStrategy* con,
                   SchedulingStrategy* sch, const ACE_TCHAR* serviceName,
                   const ACE_TCHAR* serviceDescription, int useSelect, int reuseAddr)
  {
    m_tm = tm;
    m_proactor = proactor;
    m_reactor = reactor;
    if (m_opened)
      return 0;
    m_local = local;
    const int rc = Base::open(local, reactor, cre, acc, con, sch, serviceName, serviceDescription, useSelect,
                              reuseAddr);
    if (rc != -1)
      m_opened = true;
    else
      unwindFailedOpen();
    return rc;
  }

  // The same with ACE's own strategies of every kind.
  virtual int open(const Addr& local, ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor,
                   int flags, int useSelect, int reuseAddr)
  {
    m_tm = tm;
    m_proactor = proactor;
    m_reactor = reactor;
    if (m_opened)
      return 0;
    m_local = local;
    const int rc = Base::open(local, reactor, flags, useSelect, reuseAddr);
    if (rc != -1)
      m_opened = true;
    else
      unwindFailedOpen();
    return rc;
  }

  // On the stored loop objects, with the service's name and description
  // (copied: the base frees them). The int is not used.
  virtual int open(const Addr& local, int, const ACE_TCHAR* serviceName, const ACE_TCHAR* serviceDescription)
  {
    if (m_opened)
      return 0;
    m_local = local;
    if (setServiceTexts(serviceName, serviceDescription) == -1)
      return -1;
    return open(local, m_tm, m_proactor, m_reactor, 0, 1, 1);
  }

  // The service configurator's entry: [address [name [description]]], by
  // default port 20010 of this host, "Default Service" and "Default service
  // description", on the process-wide loop objects.
  int init(int argc, ACE_TCHAR* argv[]) override
  {
    char fallback[MAXHOSTNAMELEN + 16];
    const char* address = argc >= 2 && argv != 0 ? argv[1] : 0;
    if (address == 0)
    {
      char host[MAXHOSTNAMELEN + 1] = {0};
      if (ACE_OS::hostname(host, sizeof host - 1) == -1)
        return -1;
      std::snprintf(fallback, sizeof fallback, "%s:%d", host, int(DEFAULT_PORT));
      address = fallback;
    }
    const char* name = argc >= 3 ? argv[2] : "Default Service";
    const char* description = argc >= 4 ? argv[3] : "Default service description";
    if (m_opened)
      return 0;
    Addr local;
    if (address == 0 || name == 0 || description == 0 || local.set(address) == -1)
      return -1;
    if (setServiceTexts(name, description) == -1)
      return -1;
    return open(local, ACE_Thread_Manager::instance(), ACE_Proactor::instance(), ACE_Reactor::instance(), 0, 1,
                1);
  }

  // Closes the listening endpoint once (after taking it out of the reactor,
  // so no accept is running); the acceptor can be opened again.
  int fini() override
  {
    if (!m_opened)
      return 0;
    return closeOnce();
  }

  // The listening handle, or ACE_INVALID_HANDLE while closed.
  ACE_HANDLE get_handle() const override
  {
    if (this->accept_strategy_ == 0)
      return ACE_INVALID_HANDLE;
    return Base::get_handle();
  }

  // The peer acceptor held by the plain acceptor part (not the listening one).
  PEER_ACCEPTOR& acceptor() const override { return PlainAcceptor::acceptor(); }

  const Addr& service_address() const { return this->service_addr_; }
  const Addr& local_address() const { return m_local; }
  bool opened() const { return m_opened.load(); }
  ACE_Thread_Manager* thread_manager() const { return m_tm; }
  ACE_Proactor* proactor() const { return m_proactor; }
  ACE_Reactor* strategy_reactor() const { return m_reactor; }

protected:
  int make_svc_handler(SVC_HANDLER*& sh) override
  {
    if (PlainAcceptor::make_svc_handler(sh) == -1)
      return -1;
    this->prepare(sh, this->getReadCallback(), this->getWriteCallback());
    YStrategyOwnerHook<SVC_HANDLER>::set(sh, this);
    return 0;
  }

  int accept_svc_handler(SVC_HANDLER* sh) override
  {
    if (Base::accept_svc_handler(sh) == -1)
    {
      m_acceptError = errno;
      sh->release_ref();  // the maker's; nothing else knows it
      errno = m_acceptError;
      return -1;
    }
    m_backoff.accepted();
    return 0;
  }

  // Counted, so that a close on another thread waits for it: a reactor that
  // lets go of its token during upcalls (the epoll one) does not wait itself.
  int handle_input(ACE_HANDLE h = ACE_INVALID_HANDLE) override
  {
    Upcall in(*this);
    if (!m_opened.load())
      return 0;
    return Base::handle_input(h);
  }

  // ACE's hook after a failed accept, on the loop thread: out of descriptors,
  // the listener rests (see the contract above); 0 keeps it registered.
  int handle_accept_error() override
  {
    if (!YAcceptBackoff::starved(m_acceptError) || this->reactor() == 0)
      return 0;
    if (m_backoff.reportDue())
    {
      errno = m_acceptError;
      YSTRATEGY_ERROR("YStrategyAcceptor", __LINE__, "Out of descriptors, accept paused for 100 ms");
    }
    // Out of the reactor rather than suspended: a reactor that resumes a
    // handler after each upcall (the epoll one) would undo a suspension.
    if (m_backoff.retryDue() &&
        this->reactor()->schedule_timer(this, &m_backoff, ACE_Time_Value(0, YAcceptBackoff::RETRY_MS * 1000)) != -1)
    {
      m_backoff.retrySet();
      this->reactor()->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
    }
    return 0;
  }

  int handle_timeout(const ACE_Time_Value&, const void* act) override
  {
    Upcall in(*this);
    if (act != &m_backoff || !m_opened.load())
      return 0;
    m_backoff.retryFired();
    if (this->reactor() != 0)
      this->reactor()->register_handler(this, ACE_Event_Handler::ACCEPT_MASK);
    return 0;
  }

  // Binds the handler as it is activated (see YStrategyHandlers.h); a failed
  // activation unbinds and stops it, and the maker's reference goes either way.
  int activate_svc_handler(SVC_HANDLER* sh) override
  {
    const ACE_HANDLE h = sh->get_handle();
    SVC_HANDLER* stale = 0;
    if (this->bind_activating(h, sh, stale) == -1)
    {
      sh->close_connection();
      sh->release_ref();
      return -1;
    }
    this->retire(stale, h);
    const int rc = Base::activate_svc_handler(sh);
    this->activation_done(h, sh, rc != -1);
    sh->release_ref();
    return rc;
  }

private:
  int setServiceTexts(const ACE_TCHAR* name, const ACE_TCHAR* description)
  {
    ACE_TCHAR* n = name != 0 ? ACE_OS::strdup(name) : 0;
    ACE_TCHAR* d = description != 0 ? ACE_OS::strdup(description) : 0;
    if ((name != 0 && n == 0) || (description != 0 && d == 0))
    {
      ACE_OS::free(n);
      ACE_OS::free(d);
      return -1;
    }
    ACE_OS::free(this->service_name_);
    ACE_OS::free(this->service_description_);
    this->service_name_ = n;
    this->service_description_ = d;
    return 0;
  }

  // Takes the acceptor out of its reactor first: the reactor's token waits
  // for a dispatch in progress, so the strategies are not freed under it.
  int closeOnce()
  {
    // First: a back-off timer that fires meanwhile puts nothing back.
    m_opened = false;
    if (this->reactor() != 0)
    {
      this->reactor()->cancel_timer(this, 1);
      this->reactor()->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
    }
    // An upcall still running on the loop thread ends before the strategies
    // go (bounded; not this thread's own, when closed from inside one).
    const int own = InUpcall() == this ? 1 : 0;
    for (int waited = 0; m_upcalls.load() > own && waited < CLOSE_WAIT_MS; ++waited)
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
    m_backoff.reset();
    // ACE frees (and so closes) only an accept strategy it made itself; the
    // listening endpoint of one handed in is closed here.
    if (this->reactor() != 0 && this->accept_strategy_ != 0 && !this->delete_accept_strategy_)
      this->accept_strategy_->acceptor().close();
    return Base::handle_close();
  }

  // ACE leaves a half-open acceptor behind on failure (its default
  // strategies made, perhaps an endpoint); close it so the next open starts
  // clean and nothing leaks.
  void unwindFailedOpen()
  {
    ACE_Errno_Guard keep(errno);
    if (this->reactor() != 0 && this->accept_strategy_ != 0 && !this->delete_accept_strategy_)
      this->accept_strategy_->acceptor().close();
    if (this->reactor() != 0)
      Base::handle_close();
  }

  enum { CLOSE_WAIT_MS = 5000 };

  // The acceptor whose upcall runs on this thread, if any.
  static const void*& InUpcall()
  {
    static thread_local const void* in = nullptr;
    return in;
  }

  class Upcall
  {
  public:
    explicit Upcall(YStrategyAcceptor& a) : m_a(a), m_outer(InUpcall())
    {
      ++m_a.m_upcalls;
      InUpcall() = &m_a;
    }
    ~Upcall()
    {
      InUpcall() = m_outer;
      --m_a.m_upcalls;
    }

  private:
    YStrategyAcceptor& m_a;
    const void* m_outer;
  };

  ACE_Thread_Manager* m_tm;
  ACE_Proactor* m_proactor;
  ACE_Reactor* m_reactor;
  Addr m_local;
  std::atomic<bool> m_opened;  // read by the back-off timer on the loop thread
  std::atomic<int> m_upcalls{0};  // handle_input and handle_timeout running
  int m_acceptError = 0;     // the last failed accept's errno (loop thread)
  YAcceptBackoff m_backoff;  // loop thread; closeOnce after it has let go
};

#endif
