#include "tcp/YTCPComm_Strategy.h"

#include <ace/Guard_T.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <new>

#include "yelvo_includes/YStrategyFactory.h"

using yelvo_tcp_strategy::Handler;
using yelvo_variant::asHandle;
typedef yelvo_tcp_strategy::Traits::Retire Retire;
typedef YVariantClientClass<yelvo_tcp_strategy::ClientTraits> ClientClass;

namespace
{
// The range test has to come before the cast, which would wrap: 70000 as u_short is 4464, a valid
// but different port. Port 0 passes. After a false, the content of out must not be relied on.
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
  to->setActivityLogType(*config->getActivityLogType());
  to->setCompressionType(config->GetCompressionType());
  to->setDataPackingStatus(config->GetDataPackingStatus());
  to->setDataUnPackingStatus(config->GetDataUnPackingStatus());
  to->setFragmentationType(config->GetFragmentationType());
}

// Stops and unmaps one connection; its socket closes when its last
// reference goes. The unbind result.
template <class MAP>
int closeOne(MAP* handlers, void* handle)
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
  // Fills the base's address and reuse members itself, because the base's own open is not called.
  int open(const ACE_INET_Addr& local, bool reuseAddr) override
  {
    this->reuse_addr_ = reuseAddr;
    this->peer_acceptor_addr_ = local;
    if (this->peer_acceptor_.open(local, reuseAddr, PF_INET, m_backlog) == -1)
      return -1;
    // A client can vanish between the reactor's report and the accept. A blocking accept would
    // then hold the loop thread until another client came.
    return this->peer_acceptor_.enable(ACE_NONBLOCK);
  }

private:
  int m_backlog;
};
}  // namespace

// ------------------------------------------------------------------ server

YTCPComm_Strategy_Server::~YTCPComm_Strategy_Server()
{
  // The acceptor goes before the accept strategy it uses.
  teardown();
  delete m_accept;
}

int YTCPComm_Strategy_Server::SetUp(YCommFactoryConfigData* config)
{
  return YVariantSetUpOnce(m_setUp, m_setUpLock, [&]() -> int {
    if (!takeLoops(true))
      return -1;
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
    m_acceptor = new (std::nothrow) Acceptor(*m_address, thread_manager(), proactor(), reactor(), m_creation,
                                             m_accept, m_concurrency, 0, 0, 0, 1, 1);
    return m_acceptor == nullptr ? -1 : 0;
  });
}

int YTCPComm_Strategy_Server::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Strategy_Server::Initialize";
  ACE_INET_Addr checked;
  if (config == nullptr || ResolveInet(config, kInit, checked) == -1)
    return -1;
  char target[64];
  yelvo_variant::StartReport report{kInit, "Listen on", InetTarget(config, target, sizeof target)};
  auto setUp = [this](YCommFactoryConfigData* c) -> int {
    if (SetUp(c) == -1)
      return -1;
    m_closed = false;
    pushSettings(m_acceptor, c);
    return 0;
  };
  return serveOn(config, setUp, [this]() {
    return m_acceptor->open(*m_address, thread_manager(), proactor(), reactor(), m_creation, m_accept, m_concurrency, 0,
                            0, 0, 1, 1);
  }, false, report);
}

// No lock of ours is held while a handler closes: closing waits for a
// callback in progress, which may itself call CloseConnection.
int YTCPComm_Strategy_Server::CloseConnection(void* handle)
{
  const int rc = closeOne(m_acceptor, handle);
  recordOutcome(rc);
  return rc;
}

int YTCPComm_Strategy_Server::Close()
{
  if (m_acceptor != nullptr)
  {
    // No new connection while the others close; the listening socket is
    // closed once, here (fini then finds nothing left to close).
    m_acceptor->fini();
    yelvo_variant::RetireAll<Retire>(m_acceptor);
  }
  m_closed = true;
  return 0;
}

ACE_HANDLE YTCPComm_Strategy_Server::listenHandle() const
{
  return m_acceptor != nullptr ? m_acceptor->get_handle() : ACE_INVALID_HANDLE;
}

// ------------------------------------------------------------------ client

int YTCPComm_Strategy_Client::SetUp(YComm_Impl* impl, YCommFactoryConfigData* config)
{
  ClientClass& c = ClientClass::get();
  return c.setUpFor(impl, c.setUpLock, [&]() -> int {
    if (!c.takeLoops(true))
      return -1;
    c.adopt(impl);
    CreateConcurrencyStrategy<Handler>(impl, c.concurrency, config);
    CreateCreationStrategy<Handler>(impl, c.creation, config);
    c.connector = new (std::nothrow) Connector(c.threadManager, c.proactor, c.reactor, c.creation, 0, c.concurrency, 0);
    if (c.connector != nullptr)
      return 0;
    c.own.free();
    c.reactor = nullptr;
    return -1;
  });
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
  m_closed = false;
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

int YTCPComm_Strategy_Client::CloseConnection(void* handle)
{
  const int rc = closeOne(connector(), handle);
  recordOutcome(rc);
  m_closed = true;
  return rc;
}

int YTCPComm_Strategy_Client::Close()
{
  yelvo_variant::RetireAll<Retire>(connector());
  m_closed = true;
  return 0;
}
