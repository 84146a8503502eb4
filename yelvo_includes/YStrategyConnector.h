#ifndef YELVO_INCLUDES_YSTRATEGYCONNECTOR_H
#define YELVO_INCLUDES_YSTRATEGYCONNECTOR_H

// The client side of the strategy stream model: ACE's strategy connector,
// opened by its constructor; each connect makes one handler, connects it
// through ACE (which applies the creation, connect and concurrency
// strategies) and keeps it in the handle map of the YAbstractAC part.
//
// Generic over SVC_HANDLER (see YStrategyAcceptor.h) and PEER_CONNECTOR (an
// ACE peer connector with its PEER_ADDR).
//
// Threads: connect runs on the caller's thread and blocks until the
// connection is made or refused; connects are serialised. Open, fini and the
// setters run on the transport's thread.
//
// Handlers:
// - Prepared before ACE connects them: callbacks (the stored ones; a handler
//   connected after AsynchRead delivers at once), fragmentor and compressor.
// - Bound as they are activated (see YStrategyHandlers.h); a reused handle
//   replaces the earlier entry, as in the acceptor.
// - A failed connect or activation frees the handler it made.
// - The singleton creation strategy (kind 2): the handler connect made is
//   freed when ACE substitutes the singleton; the singleton serves one
//   connection, and a connect while it has one is refused (-1, EISCONN). The
//   map never frees it: its strategy owns it.
//
// Results: connect 0, or -1 with errno (ENOMEM when no handler could be made).

#include <ace/Connector.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_errno.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include <new>

#include "yelvo_includes/YStrategyHandlers.h"
#include "yelvo_includes/YStrategyLog.h"
#include "yelvo_includes/YStrategySettings.h"

template <class SVC_HANDLER, class PEER_CONNECTOR>
class YStrategyConnector : public ACE_Strategy_Connector<SVC_HANDLER, PEER_CONNECTOR>,
                           public YStrategyHandlers<SVC_HANDLER>,
                           public YStrategySettings
{
  typedef ACE_Strategy_Connector<SVC_HANDLER, PEER_CONNECTOR> Base;
  typedef ACE_Connector<SVC_HANDLER, PEER_CONNECTOR> PlainConnector;

  // ACE's opens, private as in YStrategyAcceptor: they would skip the
  // bookkeeping of the opens below.
  using Base::open;

public:
  typedef typename PEER_CONNECTOR::PEER_ADDR Addr;
  typedef ACE_Creation_Strategy<SVC_HANDLER> CreationStrategy;
  typedef ACE_Connect_Strategy<SVC_HANDLER, PEER_CONNECTOR> ConnectStrategy;
  typedef ACE_Concurrency_Strategy<SVC_HANDLER> ConcurrencyStrategy;

  YStrategyConnector(ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor,
                     CreationStrategy* cre = 0, ConnectStrategy* conn = 0, ConcurrencyStrategy* con = 0,
                     int flags = 0)
    // ACE's default creation strategy (kept when none is given) hands its
    // reactor to every handler: it must be the connector's.
    : Base(reactor != 0 ? reactor : ACE_Reactor::instance(), 0, 0, 0, 0),
      m_tm(tm),
      m_proactor(proactor),
      m_reactor(reactor),
      m_opened(false),
      m_singleton(0),
      m_singletonUsed(false)
  {
    if (Base::open(reactor, cre, conn, con, flags) == -1)
      YSTRATEGY_ERROR("YStrategyConnector", 40, "ACE_Strategy_Acceptor::ACE_Strategy_Acceptor");
    else
      m_opened = true;
  }

  ~YStrategyConnector() override
  {
    if (m_opened)
      Base::close();
  }

  // Makes and connects a new handler; the value passed in is not used.
  int connect(SVC_HANDLER*& sh, const Addr& remote,
              const ACE_Synch_Options& options = ACE_Synch_Options::defaults,
              const Addr& local = reinterpret_cast<const Addr&>(Addr::sap_any), int reuseAddr = 0,
              int flags = O_RDWR, int perms = 0) override
  {
    ACE_Guard<ACE_Thread_Mutex> serial(m_connectLock);
    if (!m_opened || this->creation_strategy_ == 0)
    {
      errno = ENOTCONN;
      return -1;
    }
    SVC_HANDLER* made = new (std::nothrow) SVC_HANDLER(m_tm);
    if (made == 0)
    {
      errno = ENOMEM;
      return -1;
    }
    m_made = made;
    m_madeFreed = false;
    SVC_HANDLER* h = made;
    const int rc = PlainConnector::connect(h, remote, options, local, reuseAddr, flags, perms);
    if (rc == -1)
    {
      ACE_Errno_Guard keep(errno);
      // A failed connect leaves no activated handler; a failed activation
      // was undone in activate_svc_handler.
      if (!m_madeFreed)
        made->release_ref();
      return -1;
    }
    if (h != m_singleton)
      h->release_ref();  // the maker's: the map and the activation hold it now
    sh = h;
    return 0;
  }

  // Stores the three pointers and opens ACE's part; when open, nothing (0).
  virtual int open(ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor, CreationStrategy* cre,
                   ConnectStrategy* conn, ConcurrencyStrategy* con, int flags)
  {
    if (m_opened)
      return 0;
    m_tm = tm;
    m_proactor = proactor;
    m_reactor = reactor;
    const int rc = Base::open(reactor, cre, conn, con, flags);
    m_opened = rc != -1;
    return rc;
  }

  // The same with ACE's default strategies.
  virtual int open(ACE_Thread_Manager* tm, ACE_Proactor* proactor, ACE_Reactor* reactor, int flags)
  {
    if (m_opened)
      return 0;
    m_tm = tm;
    m_proactor = proactor;
    m_reactor = reactor;
    const int rc = Base::open(reactor, flags);
    m_opened = rc != -1;
    return rc;
  }

  // On the process-wide loop objects; the address is not used.
  virtual int open(const Addr&, int)
  {
    if (m_opened)
      return 0;
    return open(ACE_Thread_Manager::instance(), ACE_Proactor::instance(), ACE_Reactor::instance(), 0) == -1 ? -1
                                                                                                            : 0;
  }

  int init(int, ACE_TCHAR*[]) override { return open(Addr(), 0); }

  int fini() override
  {
    if (!m_opened)
      return 0;
    m_opened = false;
    return Base::fini();
  }

  bool opened() const { return m_opened; }
  ACE_Thread_Manager* thread_manager() const { return m_tm; }
  ACE_Proactor* proactor() const { return m_proactor; }
  ACE_Reactor* strategy_reactor() const { return m_reactor; }
  // The creation strategy's singleton handler, once one was substituted.
  SVC_HANDLER* singleton() const { return m_singleton; }

protected:
  int make_svc_handler(SVC_HANDLER*& sh) override
  {
    SVC_HANDLER* made = sh;
    if (Base::make_svc_handler(sh) == -1)
      return -1;
    if (sh != made)
    {
      // The singleton strategy substituted its handler.
      if (made == m_made && !m_madeFreed)
      {
        made->release_ref();
        m_madeFreed = true;
      }
      m_singleton = sh;
      if (m_singletonUsed)
      {
        sh = 0;
        errno = EISCONN;
        return -1;
      }
    }
    this->prepare(sh, this->getReadCallback(), this->getWriteCallback());
    YStrategyOwnerHook<SVC_HANDLER>::set(sh, this);
    return 0;
  }

  int activate_svc_handler(SVC_HANDLER* sh) override
  {
    const ACE_HANDLE h = sh->get_handle();
    SVC_HANDLER* stale = 0;
    if (this->bind_activating(h, sh, stale) == -1)
    {
      sh->close_connection();
      return -1;
    }
    this->retire(stale, h);
    if (sh == m_singleton)
      m_singletonUsed = true;  // activated once: it cannot serve another connection
    const int rc = Base::activate_svc_handler(sh);
    this->activation_done(h, sh, rc != -1);
    return rc;
  }

private:
  ACE_Thread_Manager* m_tm;
  ACE_Proactor* m_proactor;
  ACE_Reactor* m_reactor;
  bool m_opened;
  ACE_Thread_Mutex m_connectLock;  // one connect at a time; guards the fields below
  SVC_HANDLER* m_made = 0;
  bool m_madeFreed = false;
  SVC_HANDLER* m_singleton;
  bool m_singletonUsed;
};

#endif
