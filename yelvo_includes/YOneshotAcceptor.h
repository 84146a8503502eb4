#ifndef YELVO_YELVO_INCLUDES_YONESHOTACCEPTOR_H
#define YELVO_YELVO_INCLUDES_YONESHOTACCEPTOR_H

// The server side of the one-shot model: a listening endpoint (ACE's
// one-shot acceptor) and an accept thread that takes one connection after
// another, each into a new handler, and maps it by its handle.
//
// Accept thread: spawned joinable on the given thread manager, in a group of
// its own, by open(); it runs until fini() (or the destructor), which stops
// it and joins it, within a bound: a stop flag, then shutdown() of the
// listening socket, which wakes a blocked accept() on Linux (close() does
// not); a transport whose accept never blocks is waited for by a poll on
// its listening handle and a wake-up descriptor (YOneshotAcceptWait.h). After fini() nothing listens and no thread of the acceptor is left.
// fini() touches no other thread of the manager. A closed acceptor's thread
// ends; it never spins. An accept that fails for lack of descriptors (EMFILE,
// ENFILE) makes the thread rest 100 ms before the next, with one LM_ERROR
// report per episode (core/YAcceptBackoff.h).
//
// Each handler is ready before anyone can reach it: before the accept it gets
// the acceptor's reactor, callbacks and back-reference; after the accept it is
// entered in the map (so a callback that replies at once finds it) and then
// activated through the concurrency strategy. A refused activation unbinds
// the handler, closes its stream and frees it, once (one report).
//
// The listening backlog is the platform maximum (SOMAXCONN). open() after
// fini() opens again with a new accept thread.
//
// Threads: open, fini and the destructor on the owner's thread (not
// concurrently with each other); the map and callbacks from any thread
// (YAbstractAC). Reports go through ACE_Log_Msg (source file "YOneshotAcceptor").
//
// SH: a default-constructible handler with reactor(r), owner(YOneshotOwner*),
// setReadCallback/setWriteCallback, abandon(), close_connection() and the
// mix-in's references (the one-shot handlers).

#include <ace/Acceptor.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Sig_Adapter.h>
#include <ace/Synch_Options.h>
#include <ace/Thread_Manager.h>

#include <sys/socket.h>

#include <atomic>

#include "core/YAcceptBackoff.h"
#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YOneshotAcceptWait.h"
#include "yelvo_includes/YOneshot_Common.h"
#include "yelvo_includes/YOneshot_Svc_Handler.h"

template <class SVC_HANDLER, class PEER_ACCEPTOR>
class YOneshotAcceptor : public ACE_Oneshot_Acceptor<SVC_HANDLER, PEER_ACCEPTOR>,
                         public YAbstractAC<SVC_HANDLER>,
                         public YOneshotOwner
{
public:
  typedef ACE_Oneshot_Acceptor<SVC_HANDLER, PEER_ACCEPTOR> AceBase;
  typedef typename PEER_ACCEPTOR::PEER_ADDR Addr;

  // Longest wait for the accept thread to leave at fini.
  enum { STOP_WAIT_MS = 5000 };

  YOneshotAcceptor(const Addr& addr, ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor,
                   ACE_Concurrency_Strategy<SVC_HANDLER>* con_s)
      : m_threadManager(tm),
        m_proactor(proactor),
        m_reactor(reactor),
        m_localAddr(addr),
        m_options(0, ACE_Time_Value::zero),
        m_sigAdapter(yelvo_oneshot::EndReactorLoopOnSignal),
        m_strategy(con_s),
        m_opened(false),
        m_stop(false),
        m_threadRunning(false),
        m_runsReactor(false),
        m_sigRegistered(false),
        m_refused(false),
        m_threadId()
  {
    if (open(addr, tm, proactor, reactor, con_s) == -1)
    {
      YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1,
                   (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("YOneshotAcceptor::YOneshotAcceptor")));
      m_opened.store(false);
    }
  }

  ~YOneshotAcceptor() override
  {
    fini();
    yelvo_oneshot::CloseAll<SVC_HANDLER>(*this);
  }

  // Opens the endpoint and starts the accept thread; 0 when it is open
  // already, -1 when the endpoint or the thread could not be made (then
  // nothing listens).
  virtual int open(const Addr& addr, ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor,
                   ACE_Concurrency_Strategy<SVC_HANDLER>* con_s)
  {
    if (m_opened.load())
      return 0;
    if (tm == nullptr)
    {
      errno = EINVAL;
      return -1;
    }
    stop_thread();  // a thread of an earlier opening has ended; reap it
    m_threadManager = tm;
    m_proactor = proactor;
    m_reactor = reactor;
    m_localAddr = addr;
    m_strategy = con_s;
    if (AceBase::open(m_localAddr, reactor, con_s) == -1)
    {
      const int err = errno;
      AceBase::handle_close();
      errno = err;
      return -1;
    }
    // ACE listens with a backlog of 5; the kernel clamps this to its maximum.
    ACE_OS::listen(this->acceptor().get_handle(), SOMAXCONN);
    m_stop.store(false);
    m_wait.reset();
    m_backoff.reset();
    m_opened.store(true);
    if (m_threadManager->spawn(AcceptThread, this, THR_NEW_LWP | THR_JOINABLE, &m_threadId) == -1)
    {
      const int err = errno;
      m_opened.store(false);
      AceBase::handle_close();
      errno = err;
      return -1;
    }
    m_threadRunning.store(true);
    return 0;
  }

  int accept_loop()
  {
    while (!m_stop.load() && m_opened.load())
    {
      if (!m_wait.wait(this->acceptor().get_handle()))
        continue;  // woken to stop, or nothing yet: the loop checks again
      SVC_HANDLER* sh = new (std::nothrow) SVC_HANDLER;
      if (sh == nullptr)
      {
        backoff();
        continue;
      }
      prepare(sh);
      m_refused = false;
      if (this->accept(sh, 0, m_options, false, false) == 0)
      {
        m_backoff.accepted();
        sh->release_ref();  // the map and the reactor hold it now
        continue;
      }
      const int err = errno;
      if (m_refused)
      {
        sh->release_ref();  // activation refused and undone: freed here, once
        continue;
      }
      if ((err == EWOULDBLOCK || err == EAGAIN) && m_options[ACE_Synch_Options::USE_REACTOR] &&
          this->reactor() != nullptr && !m_stop.load())
      {
        // Reactor mode (init): ACE completes this accept from the reactor,
        // whose loop runs on this thread until it is ended.
        const bool ended = run_reactor_here();
        // Whatever ACE still waits with must not outlive our reference.
        this->cancel();
        this->reactor()->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
        sh->release_ref();
        if (ended)
          break;  // the loop was ended (SIGINT, fini): accept no more
        continue;
      }
      sh->release_ref();  // never reached anyone: freed here, once
      if (YAcceptBackoff::starved(err) && !m_stop.load())
      {
        // Out of descriptors: one report per episode, and a rest.
        if (m_backoff.reportDue())
        {
          errno = err;
          YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1,
                       (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT(YAcceptBackoff::text())));
        }
        backoff(YAcceptBackoff::RETRY_MS);
        continue;
      }
      if (!m_stop.load())
      {
        errno = err;
        YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1,
                     (LM_ERROR, ACE_TEXT("%p on handle %d\n"), ACE_TEXT("accept"), this->acceptor().get_handle()));
      }
      if (err != ETIME && !m_stop.load())
        backoff();  // a persistent failure must not spin
    }
    return 0;
  }

  // Entry for ACE's service configurator; the library never calls it.
  int init(int argc, ACE_TCHAR* argv[]) override
  {
    yelvo_oneshot::ServiceArgs args;
    if (yelvo_oneshot::ParseServiceArgs(argc, argv, "20002", args) == -1)
    {
      YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("init")));
      return -1;
    }
    m_options.set(ACE_Synch_Options::USE_TIMEOUT | (args.reactorMode ? ACE_Synch_Options::USE_REACTOR : 0),
                  ACE_Time_Value(args.timeoutSeconds));
    if (m_opened.load())
      return 0;
    // ACE makes its process reactor on first use with an unlocked first
    // check; made here, before the accept thread (whose handlers ask for it)
    // starts, it is never made while another thread looks.
    ACE_Reactor* const processReactor = ACE_Reactor::instance();
    Addr addr;
    if (SetAddress(addr, args.address.c_str()) == -1 ||
        open(addr, ACE_Thread_Manager::instance(), ACE_Proactor::instance(),
             args.reactorMode ? processReactor : nullptr, m_strategy) == -1)
    {
      YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("open")));
      return -1;
    }
    if (processReactor->register_handler(SIGINT, &m_sigAdapter) == -1)
    {
      YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("register_handler")));
      return -1;
    }
    m_sigRegistered = true;
    return 0;
  }

  // Stops accepting: ends the accept thread and joins it (bounded), frees a
  // handler still waiting for a reactor-mode accept, and closes the
  // endpoint. The mapped connections stay.
  int fini() override
  {
    if (m_sigRegistered)
    {
      ACE_Reactor::instance()->remove_handler(SIGINT, (ACE_Sig_Action*)0);
      m_sigRegistered = false;
    }
    const bool wasOpen = m_opened.load();
    if (!wasOpen && !m_threadRunning.load())
      return 0;
    this->cancel();
    stop_thread();
    return AceBase::fini();
  }

  int handle_close(ACE_HANDLE = ACE_INVALID_HANDLE, ACE_Reactor_Mask = ACE_Event_Handler::ALL_EVENTS_MASK) override
  {
    YONESHOT_LOG("YOneshotAcceptor", LM_DEBUG, 0,
                 (LM_DEBUG, ACE_TEXT("calling YOneshotAcceptor handle_close, but accept handle stays open!\n")));
    m_opened.store(false);
    AceBase::handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
    return 0;
  }

  typename YAbstractAC<SVC_HANDLER>::HandlerMap* getHandlerMap() { return YAbstractAC<SVC_HANDLER>::getHandlerMap(); }
  bool is_open() const { return m_opened.load(); }
  bool accept_thread_running() const { return m_threadRunning.load(); }
  const ACE_Synch_Options& accept_options() const { return m_options; }

  void handler_closed(ACE_HANDLE h, const void* sh) override { yelvo_oneshot::UnbindIfSame<SVC_HANDLER>(*this, h, sh); }

protected:
  // Bind, then activate; a refused activation is undone here.
  int activate_svc_handler(SVC_HANDLER* sh) override
  {
    const ACE_HANDLE h = sh->get_handle();
    if (this->bind_handler(h, sh) != 0)
    {
      YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("bind")));
      sh->peer().close();
      m_refused = true;
      return -1;
    }
    // Callbacks set while the accept waited reach this handler too.
    sh->setReadCallback(this->YAbstractAC<SVC_HANDLER>::getReadCallback());
    sh->setWriteCallback(this->YAbstractAC<SVC_HANDLER>::getWriteCallback());
    if (AceBase::activate_svc_handler(sh) == 0)
      return 0;
    m_refused = true;
    YONESHOT_LOG("YOneshotAcceptor", LM_ERROR, -1,
                 (LM_ERROR, ACE_TEXT("%p on handle %d\n"), ACE_TEXT("activate_svc_handler"), h));
    sh->abandon();
    yelvo_oneshot::UnbindIfSame<SVC_HANDLER>(*this, h, sh);
    sh->peer().close();
    return -1;
  }

private:
  static ACE_THR_FUNC_RETURN AcceptThread(void* arg)
  {
    YOneshotAcceptor* self = static_cast<YOneshotAcceptor*>(arg);
    self->accept_loop();
    return 0;
  }

  static int SetAddress(Addr& addr, const char* text) { return addr.set(text); }

  void prepare(SVC_HANDLER* sh)
  {
    // Without a reactor of its own (init outside reactor mode) a handler
    // serves on the process-wide one.
    sh->reactor(m_reactor != nullptr ? m_reactor : ACE_Reactor::instance());
    sh->proactor(m_proactor);
    sh->owner(this);
    sh->setReadCallback(this->YAbstractAC<SVC_HANDLER>::getReadCallback());
    sh->setWriteCallback(this->YAbstractAC<SVC_HANDLER>::getWriteCallback());
  }

  // A rest of ms, cut short by a stop.
  void backoff(int ms = 10)
  {
    for (int i = 0; i < ms && !m_stop.load(); ++i)
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
  }

  // True when the reactor's loop has been ended.
  bool run_reactor_here()
  {
    ACE_Reactor* r = this->reactor();
    m_runsReactor.store(true);
    if (!m_stop.load())
    {
      r->owner(ACE_Thread::self());
      r->run_reactor_event_loop();
    }
    m_runsReactor.store(false);
    return m_stop.load() || r->reactor_event_loop_done();
  }

  void stop_thread()
  {
    if (!m_threadRunning.load())
      return;
    m_stop.store(true);
    // Wakes a thread blocked in accept (EINVAL); close() would not.
    if (this->acceptor().get_handle() != ACE_INVALID_HANDLE)
      ACE_OS::shutdown(this->acceptor().get_handle(), SHUT_RDWR);
    m_wait.wake();
    ACE_UINT32 state = 0;
    for (int waited = 0; m_threadManager->thr_state(m_threadId, state) == 1 && waited < STOP_WAIT_MS; ++waited)
    {
      if (m_runsReactor.load() && this->reactor() != nullptr)
        this->reactor()->end_reactor_event_loop();
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
    }
    m_threadManager->join(m_threadId);
    m_threadRunning.store(false);
  }

  ACE_Thread_Manager* m_threadManager;
  ACE_Proactor* m_proactor;
  ACE_Reactor* m_reactor;
  Addr m_localAddr;
  ACE_Synch_Options m_options;
  ACE_Sig_Adapter m_sigAdapter;
  ACE_Concurrency_Strategy<SVC_HANDLER>* m_strategy;
  std::atomic<bool> m_opened;
  std::atomic<bool> m_stop;
  std::atomic<bool> m_threadRunning;
  std::atomic<bool> m_runsReactor;
  bool m_sigRegistered;
  bool m_refused;  // the last accept's activation was refused (accept thread only)
  ACE_thread_t m_threadId;
  YOneshotAcceptWait<PEER_ACCEPTOR> m_wait;  // how the accept thread waits
  YAcceptBackoff m_backoff;                   // the accept thread's
};

#endif
