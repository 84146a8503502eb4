#include "tcp/YTCPComm_Strategy.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread_Manager.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/YLibrary.h"
#include "yelvo_includes/YStrategyFactory.h"

using yelvo_tcp_strategy::Handler;
typedef YStrategyHandlers<Handler> Handlers;

namespace
{
// How long Close waits, in all, for the handlers it closed to go.
const int kCloseWaitMs = 3000;

ACE_HANDLE asHandle(void* h) { return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(h)); }

bool addressOf(YCommFactoryConfigData* config, ACE_INET_Addr& out)
{
  // AF_INET: a name must not become a v4-mapped address that AF_INET peers never match.
  const int port = config->GetPortNo();
  return config->GetServerAdd() != nullptr && port >= 0 && port <= 65535 &&
         out.set(static_cast<u_short>(port), config->GetServerAdd(), 1, AF_INET) != -1;
}

template <class SETTINGS>
void pushSettings(SETTINGS* to, YCommFactoryConfigData* config)
{
  to->setCompressionStatus(config->GetCompressionStatus());
  to->setCompressionType(config->GetCompressionType());
  to->setDataPackingStatus(config->GetDataPackingStatus());
  to->setDataUnPackingStatus(config->GetDataUnPackingStatus());
  to->setFragmentationType(config->GetFragmentationType());
}

int writeTo(Handlers* handlers, void* handle, unsigned char* data, unsigned int length)
{
  if (handlers == nullptr)
    return -1;
  YHandlerRef<Handler> h = handlers->find_and_hold(asHandle(handle));
  if (!h)
    return -1;
  return h->send_message(data, length);
}

void writeAll(Handlers* handlers, unsigned char* data, unsigned int length)
{
  if (handlers == nullptr)
    return;
  for (YHandlerRef<Handler>& h : handlers->snapshot())
    h->send_message(data, length);
}

// Stops and unmaps one connection; its socket closes when its last
// reference goes. The unbind result.
int closeOne(Handlers* handlers, void* handle)
{
  if (handlers == nullptr)
    return -1;
  const ACE_HANDLE h = asHandle(handle);
  YHandlerRef<Handler> ref = handlers->find_and_hold(h);
  if (!ref)
    return -1;
  ref->close_connection();
  return handlers->unbind_if(h, ref.get());
}

// Stops and unmaps every connection, then waits (bounded) until each is
// gone: its reactor registration, read or own thread has let go of it.
void closeAll(Handlers* handlers)
{
  if (handlers == nullptr)
    return;
  std::vector<YHandlerRef<Handler> > all = handlers->snapshot();
  for (YHandlerRef<Handler>& h : all)
  {
    h->close_connection();
    handlers->unbind_if(h->get_handle(), h.get());
  }
  int waited = 0;
  for (YHandlerRef<Handler>& h : all)
  {
    while (waited < kCloseWaitMs && (h->ref_count() > 1 || !Handlers::wait_threads(h.get(), 0)))
    {
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
      ++waited;
    }
    h.reset();
  }
}

// ACE's accept strategy listens with a backlog of 5: a burst of clients
// would see their connects dropped and retried for seconds. This one listens
// with the record's backlog (SOMAXCONN when it sets none).
class BacklogAcceptStrategy : public ACE_Accept_Strategy<Handler, ACE_SOCK_Acceptor>
{
public:
  BacklogAcceptStrategy(ACE_Reactor* reactor, int backlog)
    : ACE_Accept_Strategy<Handler, ACE_SOCK_Acceptor>(reactor), m_backlog(backlog > 0 ? backlog : SOMAXCONN)
  {
  }
  int open(const ACE_INET_Addr& local, bool reuseAddr) override
  {
    this->reuse_addr_ = reuseAddr;
    this->peer_acceptor_addr_ = local;
    if (this->peer_acceptor_.open(local, reuseAddr, PF_INET, m_backlog) == -1)
      return -1;
    return this->peer_acceptor_.enable(ACE_NONBLOCK);
  }

private:
  int m_backlog;
};

void freeLoopObjects(ACE_Reactor*& reactor, ACE_Select_Reactor*& impl)
{
  delete reactor;
  reactor = nullptr;
  delete impl;
  impl = nullptr;
}

bool makeReactor(ACE_Reactor*& reactor, ACE_Select_Reactor*& impl)
{
  impl = new (std::nothrow) ACE_Select_Reactor;
  reactor = impl != nullptr ? new (std::nothrow) ACE_Reactor(impl, false) : nullptr;
  if (reactor != nullptr)
    return true;
  freeLoopObjects(reactor, impl);
  return false;
}
}  // namespace

// ------------------------------------------------------------------ server

YTCPComm_Strategy_Server::YTCPComm_Strategy_Server()
  : m_acceptor(nullptr),
    m_concurrency(nullptr),
    m_creation(nullptr),
    m_accept(nullptr),
    m_reactorImpl(nullptr),
    m_ownReactor(nullptr),
    m_address(nullptr),
    m_setUp(0),
    m_closed(false),
    m_running(false)
{
}

YTCPComm_Strategy_Server::~YTCPComm_Strategy_Server()
{
  if (m_running)
    DeInitialize();
  // The loops have ended: nothing dispatches for the acceptor or its handlers.
  if (m_acceptor != nullptr)
    closeAll(m_acceptor);
  delete m_acceptor;
  delete m_accept;
  delete m_concurrency;
  delete m_creation;
  freeLoopObjects(m_ownReactor, m_reactorImpl);
  delete m_address;
}

int YTCPComm_Strategy_Server::SetUp(YCommFactoryConfigData* config)
{
  if (m_setUp.value() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(m_setUpLock);
  if (!guard.locked())
    return -1;
  if (m_setUp.value() != 0)
    return 0;
  if (!makeReactor(m_ownReactor, m_reactorImpl))
    return -1;
  proactor(ACE_Proactor::instance());
  reactor(m_ownReactor);
  thread_manager(ACE_Thread_Manager::instance());
  CreateConcurrencyStrategy<Handler>(this, m_concurrency, config);
  CreateCreationStrategy<Handler>(this, m_creation, config);
  m_address = new (std::nothrow) ACE_INET_Addr;
  if (m_address == nullptr)
    return -1;
  if (!addressOf(config, *m_address))
  {
    // An address that cannot be built is reported by the first open.
    m_address->set(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_NONE));
  }
  m_accept = new (std::nothrow) BacklogAcceptStrategy(reactor(), config->getTCPServerBackLog());
  if (m_accept == nullptr)
    return -1;
  m_acceptor = new (std::nothrow) Acceptor(*m_address, thread_manager(), proactor(), reactor(), m_creation, m_accept,
                                           m_concurrency, 0, 0, 0, 1, 1);
  if (m_acceptor == nullptr)
    return -1;
  m_setUp = 1;
  return 0;
}

int YTCPComm_Strategy_Server::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Strategy_Server::Initialize";
  ACE_INET_Addr checked;
  if (config == nullptr || ResolveInet(config, kInit, checked) == -1)
    return -1;
  if (SetUp(config) == -1)
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  m_config = config;
  {
    YLockGuard guard(m_lock);
    m_closed = false;
  }
  pushSettings(m_acceptor, config);
  // After DeInitialize (or a failed first open) the acceptor listens again.
  int rc = 0;
  if (!m_acceptor->opened())
    rc = m_acceptor->open(*m_address, thread_manager(), proactor(), reactor(), m_creation, m_accept, m_concurrency,
                          0, 0, 0, 1, 1);
  if (rc == -1)
  {
    const int err = errno;
    char target[64];
    return FailInitialize(config, kInit, "Listen on", InetTarget(config, target, sizeof target), err);
  }
  ClearError();
  if (YComm_Impl::Initialize(config) == -1)
  {
    m_acceptor->fini();
    return -1;
  }
  m_running = true;
  return 0;
}

int YTCPComm_Strategy_Server::DeInitialize()
{
  if (m_acceptor == nullptr)
    return 0;
  bool closed;
  {
    YLockGuard guard(m_lock);
    closed = m_closed;
  }
  if (!closed)
    Close();
  YComm_Impl::DeInitialize();
  m_acceptor->fini();
  m_running = false;
  return 0;
}

int YTCPComm_Strategy_Server::Read(unsigned char*&, unsigned int&, void*)
{
  // The stream handler queues nothing: it delivers to the read callback.
  return -1;
}

int YTCPComm_Strategy_Server::Write(unsigned char* const data, unsigned int length, void* handle)
{
  const int rc = writeTo(m_acceptor, handle, data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YTCPComm_Strategy_Server::CloseConnection(void* handle)
{
  YLockGuard guard(m_lock);
  const int rc = closeOne(m_acceptor, handle);
  RecordOutcome(rc);
  return rc;
}

int YTCPComm_Strategy_Server::Close()
{
  YLockGuard guard(m_lock);
  if (m_acceptor != nullptr)
  {
    // No new connection while the others close; the listening socket is
    // closed once, here (fini then finds nothing left to close).
    m_acceptor->fini();
    closeAll(m_acceptor);
  }
  m_closed = true;
  return 0;
}

int YTCPComm_Strategy_Server::WriteAll(unsigned char* const data, unsigned int length)
{
  writeAll(m_acceptor, data, length);
  return 0;
}

int YTCPComm_Strategy_Server::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setReadCallback(callback, flag);
  return 0;
}

int YTCPComm_Strategy_Server::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setWriteCallback(callback, flag);
  return 0;
}

int YTCPComm_Strategy_Server::UpdateClientHandle(void*) { return 1; }

ACE_HANDLE YTCPComm_Strategy_Server::listenHandle() const
{
  return m_acceptor != nullptr ? m_acceptor->get_handle() : ACE_INVALID_HANDLE;
}

// ------------------------------------------------------------------ client

namespace
{
// Everything the strategy clients of the process share. Built once on the
// heap and never destroyed: the library's stop releases what it holds, and
// may run after exit() has begun destroying statics.
struct ClientClass
{
  ACE_Thread_Mutex setUpLock;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> setUp{0};
  yelvo_tcp_strategy::Connector* connector = nullptr;
  ACE_Concurrency_Strategy<Handler>* concurrency = nullptr;
  ACE_Creation_Strategy<Handler>* creation = nullptr;
  ACE_Select_Reactor* reactorImpl = nullptr;
  ACE_Reactor* reactor = nullptr;
  ACE_Proactor* proactor = nullptr;
  ACE_Thread_Manager* threadManager = nullptr;
};

ClientClass& clientClass()
{
  static ClientClass* state = new ClientClass;
  return *state;
}

// At the library's stop, after the loops have been ended and joined: the
// connections, the connector, the strategies and the reactor go.
void releaseClientClass()
{
  ClientClass& c = clientClass();
  ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
  if (c.setUp.value() == 0)
    return;
  if (c.connector != nullptr)
    closeAll(c.connector);
  delete c.connector;
  c.connector = nullptr;
  // The singleton creation strategy frees its handler here.
  delete c.concurrency;
  c.concurrency = nullptr;
  delete c.creation;
  c.creation = nullptr;
  freeLoopObjects(c.reactor, c.reactorImpl);
  c.setUp = 0;
}
}  // namespace

YTCPComm_Strategy_Client::YTCPComm_Strategy_Client() : m_closed(false), m_running(false) {}

YTCPComm_Strategy_Client::~YTCPComm_Strategy_Client()
{
  if (m_running)
    DeInitialize();
}

YTCPComm_Strategy_Client::Connector* YTCPComm_Strategy_Client::connector()
{
  return clientClass().connector;
}

int YTCPComm_Strategy_Client::SetUp(YComm_Impl* impl, YCommFactoryConfigData* config)
{
  ClientClass& c = clientClass();
  if (c.setUp.value() == 0)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
    if (!guard.locked())
      return -1;
    if (c.setUp.value() == 0)
    {
      if (!makeReactor(c.reactor, c.reactorImpl))
        return -1;
      c.proactor = ACE_Proactor::instance();
      c.threadManager = ACE_Thread_Manager::instance();
      impl->proactor(c.proactor);
      impl->reactor(c.reactor);
      impl->thread_manager(c.threadManager);
      CreateConcurrencyStrategy<Handler>(impl, c.concurrency, config);
      CreateCreationStrategy<Handler>(impl, c.creation, config);
      c.connector = new (std::nothrow)
          yelvo_tcp_strategy::Connector(c.threadManager, c.proactor, c.reactor, c.creation, 0, c.concurrency, 0);
      if (c.connector == nullptr)
      {
        freeLoopObjects(c.reactor, c.reactorImpl);
        return -1;
      }
      c.setUp = 1;
      yelvo_internal::RegisterShutdownHook(releaseClientClass);
    }
  }
  // Later objects run on the class-wide loop objects too.
  impl->proactor(c.proactor);
  impl->reactor(c.reactor);
  impl->thread_manager(c.threadManager);
  return 0;
}

int YTCPComm_Strategy_Client::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Strategy_Client::Initialize";
  ACE_INET_Addr checked;
  if (config == nullptr || ResolveInet(config, kInit, checked) == -1)
    return -1;
  if (SetUp(this, config) == -1)
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  m_config = config;
  Connector* conn = connector();
  pushSettings(conn, config);
  ACE_INET_Addr remote;
  if (!addressOf(config, remote))
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  if (conn == nullptr)
    return -1;
  Handler* handler = nullptr;
  const int rc = conn->connect(handler, remote, ACE_Synch_Options::defaults,
                               reinterpret_cast<const ACE_INET_Addr&>(ACE_Addr::sap_any), 0, O_RDWR, 0);
  const int err = errno;
  {
    YLockGuard guard(m_lock);
    m_closed = false;
  }
  if (rc == -1)
  {
    char target[64];
    return FailInitialize(config, kInit, "Connect to", InetTarget(config, target, sizeof target), err);
  }
  ClearError();
  if (YComm_Impl::Initialize(config) == -1)
    return -1;
  m_running = true;
  return 0;
}

int YTCPComm_Strategy_Client::DeInitialize()
{
  bool closed;
  {
    YLockGuard guard(m_lock);
    closed = m_closed;
  }
  if (!closed)
    Close();
  m_running = false;
  return YComm_Impl::DeInitialize();
}

int YTCPComm_Strategy_Client::Read(unsigned char*&, unsigned int&, void*) { return -1; }

int YTCPComm_Strategy_Client::Write(unsigned char* const data, unsigned int length, void* handle)
{
  const int rc = writeTo(connector(), handle, data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YTCPComm_Strategy_Client::CloseConnection(void* handle)
{
  YLockGuard guard(m_lock);
  const int rc = closeOne(connector(), handle);
  RecordOutcome(rc);
  m_closed = true;
  return rc;
}

int YTCPComm_Strategy_Client::Close()
{
  YLockGuard guard(m_lock);
  closeAll(connector());
  m_closed = true;
  return 0;
}

int YTCPComm_Strategy_Client::WriteAll(unsigned char* const data, unsigned int length)
{
  writeAll(connector(), data, length);
  return 0;
}

int YTCPComm_Strategy_Client::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (Connector* c = connector())
    c->setReadCallback(callback, flag);
  return 0;
}

int YTCPComm_Strategy_Client::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (Connector* c = connector())
    c->setWriteCallback(callback, flag);
  return 0;
}

int YTCPComm_Strategy_Client::UpdateClientHandle(void*) { return 1; }
