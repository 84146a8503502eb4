#include "tcp/YTCPComm_Oneshot.h"

#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread_Manager.h>

#include <new>

#include "yelvo_includes/YStrategyFactory.h"

namespace
{
// One lock for every set-up of these variants (tested before and after).
ACE_Thread_Mutex& SetUpLock()
{
  static ACE_Thread_Mutex lock;
  return lock;
}

ACE_Reactor* NewSelectReactor()
{
  ACE_Select_Reactor* impl = new (std::nothrow) ACE_Select_Reactor;
  if (impl == nullptr)
    return nullptr;
  ACE_Reactor* r = new (std::nothrow) ACE_Reactor(impl, 1);
  if (r == nullptr)
    delete impl;
  return r;
}

ACE_HANDLE AsFd(void* h) { return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(h)); }

template <class AC>
int ReadFrom(YComm_Impl& impl, AC* ac, unsigned char*& data, unsigned int& length, void* handle)
{
  if (ac == nullptr)
    return 0;
  auto h = ac->find_and_hold(AsFd(handle));
  if (!h)
    return 0;
  const int rc = h->read_message(data, length);
  impl.RecordOutcome(rc);
  return rc;
}

template <class AC>
int WriteTo(YComm_Impl& impl, AC* ac, unsigned char* const data, unsigned int length, void* handle)
{
  if (ac == nullptr)
    return 0;
  auto h = ac->find_and_hold(AsFd(handle));
  if (!h)
    return 0;
  const int rc = h->send_message(data, length);
  impl.RecordOutcome(rc);
  return rc;
}

template <class SH>
int WriteToAll(YAbstractAC<SH>* ac, unsigned char* const data, unsigned int length)
{
  if (ac == nullptr)
    return 0;
  for (auto& h : yelvo_oneshot::Snapshot<SH>(*ac))
    h->send_message(data, length);
  return 0;
}

// The class-wide state of the client variant, for the life of the process.
struct ClientClass
{
  std::atomic<long> setUp{0};
  YTCPComm_Oneshot_Client::Connector* connector = nullptr;
  ACE_Proactor* proactor = nullptr;
  ACE_Reactor* reactor = nullptr;
  ACE_Thread_Manager* threadManager = nullptr;
};

ClientClass& Client()
{
  static ClientClass c;
  return c;
}
}  // namespace

// ---------------------------------------------------------------- server

YTCPComm_Oneshot_Server::YTCPComm_Oneshot_Server()
    : m_acceptor(nullptr),
      m_strategy(nullptr),
      m_address(nullptr),
      m_ownReactor(nullptr),
      m_openResult(-1),
      m_openErrno(0),
      m_setUp(0)
{
}

YTCPComm_Oneshot_Server::~YTCPComm_Oneshot_Server()
{
  // The acceptor first: it joins its accept thread and closes what it maps.
  delete m_acceptor;
  m_acceptor = nullptr;
  delete m_strategy;
  delete m_address;
  delete m_ownReactor;
}

int YTCPComm_Oneshot_Server::SetUp(YCommFactoryConfigData* config)
{
  if (m_setUp.load() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(SetUpLock());
  if (!guard.locked())
    return -1;
  if (m_setUp.load() != 0)
    return 0;
  m_ownReactor = NewSelectReactor();
  if (m_ownReactor == nullptr)
    return -1;
  proactor(ACE_Proactor::instance());
  reactor(m_ownReactor);
  thread_manager(ACE_Thread_Manager::instance());
  CreateConcurrencyStrategy<Handler>(this, m_strategy, config);
  m_address = new (std::nothrow) ACE_INET_Addr;
  if (m_address == nullptr)
    return -1;
  // AF_INET: a default address would be IPv6 with IPv4 mapped in.
  const int set = m_address->set(static_cast<u_short>(config->GetPortNo()), config->GetServerAdd(), 1, AF_INET);
  if (set == -1)
  {
    m_openResult = -1;
    m_openErrno = errno;
  }
  else
  {
    m_acceptor = new (std::nothrow) Acceptor(*m_address, thread_manager(), proactor(), reactor(), m_strategy);
    m_openResult = m_acceptor == nullptr ? -1
                                         : m_acceptor->open(*m_address, thread_manager(), proactor(), reactor(),
                                                            m_strategy);
    m_openErrno = errno;
    if (m_acceptor != nullptr && !m_acceptor->is_open())
      m_openResult = -1;
  }
  m_setUp.store(1);
  return 0;
}

int YTCPComm_Oneshot_Server::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Oneshot_Server::Initialize";
  ACE_INET_Addr checked;
  if (config == nullptr || ResolveInet(config, kInit, checked) == -1)
    return -1;
  const bool again = m_setUp.load() != 0;
  if (SetUp(config) == -1)
    return -1;
  m_config = config;
  // After a DeInitialize the acceptor listens again, or this fails.
  if (again && m_acceptor != nullptr && m_address != nullptr)
    m_openResult = m_acceptor->open(*m_address, thread_manager(), proactor(), reactor(), m_strategy);
  if (again)
    m_openErrno = errno;
  if (m_openResult == -1)
  {
    char target[64];
    return FailInitialize(config, kInit, "Listen on", InetTarget(config, target, sizeof target), m_openErrno);
  }
  ClearError();
  return YComm_Impl::Initialize(config);
}

int YTCPComm_Oneshot_Server::DeInitialize()
{
  if (m_acceptor == nullptr)
    return YComm_Impl::DeInitialize();
  // No new connection from here on; the accept thread is joined.
  m_acceptor->fini();
  const int rc = YComm_Impl::DeInitialize();
  // The loop threads have left; now nothing is inside a handler.
  yelvo_oneshot::CloseAll<Handler>(*m_acceptor);
  return rc;
}

int YTCPComm_Oneshot_Server::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return ReadFrom(*this, m_acceptor, data, length, handle);
}

int YTCPComm_Oneshot_Server::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return WriteTo(*this, m_acceptor, data, length, handle);
}

int YTCPComm_Oneshot_Server::WriteAll(unsigned char* const data, unsigned int length)
{
  return WriteToAll<Handler>(m_acceptor, data, length);
}

int YTCPComm_Oneshot_Server::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->YAbstractAC<Handler>::setReadCallback(callback, flag);
  return 0;
}

int YTCPComm_Oneshot_Server::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->YAbstractAC<Handler>::setWriteCallback(callback, flag);
  return 0;
}

int YTCPComm_Oneshot_Server::UpdateClientHandle(void*) { return 1; }

// ---------------------------------------------------------------- client

YTCPComm_Oneshot_Client::YTCPComm_Oneshot_Client() {}

YTCPComm_Oneshot_Client::~YTCPComm_Oneshot_Client() {}

YTCPComm_Oneshot_Client::Connector* YTCPComm_Oneshot_Client::connector() { return Client().connector; }

int YTCPComm_Oneshot_Client::SetUp()
{
  ClientClass& c = Client();
  if (c.setUp.load() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(SetUpLock());
  if (!guard.locked())
    return -1;
  if (c.setUp.load() != 0)
    return 0;
  c.reactor = NewSelectReactor();
  if (c.reactor == nullptr)
    return -1;
  c.proactor = ACE_Proactor::instance();
  c.threadManager = ACE_Thread_Manager::instance();
  c.connector = new (std::nothrow) Connector(c.threadManager, c.proactor, c.reactor, 0);
  if (c.connector == nullptr)
  {
    delete c.reactor;
    c.reactor = nullptr;
    return -1;
  }
  c.setUp.store(1);
  return 0;
}

int YTCPComm_Oneshot_Client::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Oneshot_Client::Initialize";
  if (config == nullptr || SetUp() == -1)
    return -1;
  ClientClass& c = Client();
  m_config = config;
  // Every client object runs on the class-wide loop objects.
  proactor(c.proactor);
  reactor(c.reactor);
  thread_manager(c.threadManager);
  ACE_INET_Addr remote;
  if (ResolveInet(config, kInit, remote) == -1)
    return -1;
  if (c.connector == nullptr)
    return -1;
  Handler* h = nullptr;
  const int rc = c.connector->connect(h, remote, ACE_Synch_Options::defaults, (const ACE_INET_Addr&)ACE_Addr::sap_any,
                                      0, CONNECT_FLAGS, 0);
  if (rc == -1)
  {
    const int err = errno;
    char target[64];
    return FailInitialize(config, kInit, "Connect to", InetTarget(config, target, sizeof target), err);
  }
  ClearError();
  return YComm_Impl::Initialize(config);
}

int YTCPComm_Oneshot_Client::DeInitialize()
{
  const int rc = YComm_Impl::DeInitialize();
  Connector* conn = Client().connector;
  if (conn != nullptr)
    yelvo_oneshot::CloseAll<Handler>(*conn);
  return rc;
}

int YTCPComm_Oneshot_Client::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return ReadFrom(*this, Client().connector, data, length, handle);
}

int YTCPComm_Oneshot_Client::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return WriteTo(*this, Client().connector, data, length, handle);
}

int YTCPComm_Oneshot_Client::WriteAll(unsigned char* const data, unsigned int length)
{
  return WriteToAll<Handler>(Client().connector, data, length);
}

int YTCPComm_Oneshot_Client::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (Client().connector != nullptr)
    Client().connector->YAbstractAC<Handler>::setReadCallback(callback, flag);
  return 0;
}

int YTCPComm_Oneshot_Client::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (Client().connector != nullptr)
    Client().connector->YAbstractAC<Handler>::setWriteCallback(callback, flag);
  return 0;
}

int YTCPComm_Oneshot_Client::UpdateClientHandle(void*) { return 1; }
