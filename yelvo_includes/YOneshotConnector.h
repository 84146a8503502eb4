#ifndef YELVO_YELVO_INCLUDES_YONESHOTCONNECTOR_H
#define YELVO_YELVO_INCLUDES_YONESHOTCONNECTOR_H

// The client side of the one-shot model: a plain ACE connector whose connect
// makes a new handler per connection, connects it and maps it by its handle.
//
// Each new handler gets the connector's reactor, proactor, back-reference and
// stored callbacks before it connects, so data that arrives at once reaches
// the application. Activation gives the handler the proactor; a handler with
// asynchronous streams (the stream handler) prepares them first, one without
// (the one-shot socket handler) skips that step. Its open registers it for
// input on the connector's reactor. A failed activation fails the connect.
//
// connect: 0 when the connection is made (or, with USE_REACTOR, under way:
// EWOULDBLOCK or EINPROGRESS), with the handler already mapped; -1 otherwise
// ("connect" report), and then the handler is freed and no descriptor of it
// is left. The overlapped bit (0x40000000) of the Windows connect flags is
// masked off; sockets ignore the rest.
//
// Threads: connect from any thread (blocking, the activation on that
// thread); the map and callbacks from any thread (YAbstractAC). The
// destructor closes every mapped connection.

#include <ace/Connector.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Sig_Adapter.h>
#include <ace/Synch_Options.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <string>

#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YOneshot_Common.h"
#include "yelvo_includes/YOneshot_Svc_Handler.h"

template <class SVC_HANDLER, class PEER_CONNECTOR>
class YOneshotConnector : public ACE_Connector<SVC_HANDLER, PEER_CONNECTOR>,
                          public YAbstractAC<SVC_HANDLER>,
                          public YOneshotOwner
{
public:
  typedef ACE_Connector<SVC_HANDLER, PEER_CONNECTOR> AceBase;
  typedef typename PEER_CONNECTOR::PEER_ADDR Addr;

  enum { OVERLAPPED_FLAG = 0x40000000 };

  YOneshotConnector(ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor, int flags)
      : AceBase(ACE_Reactor::instance(), 0),
        m_threadManager(tm),
        m_proactor(proactor),
        m_reactor(reactor),
        m_sigAdapter(yelvo_oneshot::EndReactorLoopOnSignal),
        m_opened(false),
        m_sigRegistered(false)
  {
    if (open(tm, proactor, reactor, flags) == -1)
    {
      YONESHOT_LOG("YOneshotConnector", LM_ERROR, -1,
                   (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("YOneshotConnector::YOneshotConnector")));
      m_opened.store(false);
    }
    else
    {
      m_opened.store(true);
    }
  }

  ~YOneshotConnector() override
  {
    fini();
    yelvo_oneshot::CloseAll<SVC_HANDLER>(*this);
    if (m_opened.load())
      AceBase::close();
  }

  using AceBase::open;
  virtual int open(ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor, int flags)
  {
    if (m_opened.load())
      return 0;
    m_threadManager = tm;
    m_proactor = proactor;
    m_reactor = reactor;
    return AceBase::open(reactor, flags);
  }

  int connect(SVC_HANDLER*& sh, const Addr& remote, const ACE_Synch_Options& options = ACE_Synch_Options::defaults,
              const Addr& local = (const Addr&)ACE_Addr::sap_any, int reuse_addr = 0, int flags = O_RDWR,
              int perms = 0) override
  {
    SVC_HANDLER* h = new (std::nothrow) SVC_HANDLER;
    if (h == nullptr)
    {
      errno = ENOMEM;
      return -1;
    }
    h->reactor(this->reactor());
    h->proactor(m_proactor);
    h->owner(this);
    h->setReadCallback(this->YAbstractAC<SVC_HANDLER>::getReadCallback());
    h->setWriteCallback(this->YAbstractAC<SVC_HANDLER>::getWriteCallback());
    SVC_HANDLER* made = h;
    const int rc = AceBase::connect(made, remote, options, local, reuse_addr, flags & ~OVERLAPPED_FLAG, perms);
    const int err = errno;
    const bool underway = rc == -1 && options[ACE_Synch_Options::USE_REACTOR] &&
                          (err == EWOULDBLOCK || err == EAGAIN || err == EINPROGRESS);
    if (rc != -1 || underway)
    {
      sh = h;
      this->bind_handler(h->get_handle(), h);
      // A peer that closed during the activation has ended the handler
      // before it could leave a map it was not in yet.
      if (h->is_closing())
        yelvo_oneshot::UnbindIfSame<SVC_HANDLER>(*this, h->get_handle(), h);
      h->release_ref();  // the map, the reactor (or ACE's pending connect) hold it now
      errno = err;
      return 0;
    }
    errno = err;
    YONESHOT_LOG("YOneshotConnector", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("connect")));
    h->abandon();
    h->release_ref();  // ACE's close() of a failed connect frees nothing: we do
    errno = err;
    return -1;
  }

  int run_reactor_loop()
  {
    ACE_Reactor* r = this->reactor();
    if (r != nullptr)
    {
      r->owner(ACE_Thread::self());
      r->run_reactor_event_loop();
    }
    return 0;
  }

  // Entry for ACE's service configurator; the library never calls it.
  int init(int argc, ACE_TCHAR* argv[]) override
  {
    if (!m_opened.load())
      AceBase::open(ACE_Reactor::instance(), 0);
    yelvo_oneshot::ServiceArgs args;
    if (yelvo_oneshot::ParseServiceArgs(argc, argv, "localhost:20002", args) == -1)
    {
      YONESHOT_LOG("YOneshotConnector", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("init")));
      return -1;
    }
    if (!m_sigRegistered)
    {
      if (ACE_Reactor::instance()->register_handler(SIGINT, &m_sigAdapter) == -1)
      {
        YONESHOT_LOG("YOneshotConnector", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("register_handler")));
        return -1;
      }
      m_sigRegistered = true;
    }
    Addr addr;
    if (addr.set(args.address.c_str()) == -1)
    {
      YONESHOT_LOG("YOneshotConnector", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("connect")));
      return -1;
    }
    SVC_HANDLER* sh = nullptr;
    ACE_Synch_Options options(ACE_Synch_Options::USE_REACTOR, ACE_Time_Value(args.timeoutSeconds));
    if (connect(sh, addr, options, (const Addr&)ACE_Addr::sap_any, 0, 0x40000002, 0) == -1)
    {
      YONESHOT_LOG("YOneshotConnector", LM_ERROR, -1, (LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("connect")));
      return -1;
    }
    return 0;  // connect has mapped the handler already
  }

  int fini() override
  {
    if (m_sigRegistered)
    {
      ACE_Reactor::instance()->remove_handler(SIGINT, (ACE_Sig_Action*)0);
      m_sigRegistered = false;
    }
    if (m_opened.load())
      return AceBase::fini();
    return 0;
  }

  bool is_open() const { return m_opened.load(); }
  ACE_Proactor* proactor() const { return m_proactor; }
  ACE_Thread_Manager* thread_manager() const { return m_threadManager; }

  void handler_closed(ACE_HANDLE h, const void* sh) override { yelvo_oneshot::UnbindIfSame<SVC_HANDLER>(*this, h, sh); }

protected:
  int activate_svc_handler(SVC_HANDLER* sh) override
  {
    sh->proactor(m_proactor);
    if (YHasAsynchStreams<SVC_HANDLER>::value && sh->open_asynch_streams() == -1)
      return -1;
    return AceBase::activate_svc_handler(sh);
  }

private:
  ACE_Thread_Manager* m_threadManager;
  ACE_Proactor* m_proactor;
  ACE_Reactor* m_reactor;
  ACE_Sig_Adapter m_sigAdapter;
  std::atomic<bool> m_opened;
  bool m_sigRegistered;
};

#endif
