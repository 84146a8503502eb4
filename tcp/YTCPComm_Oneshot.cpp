#include "tcp/YTCPComm_Oneshot.h"

#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <cerrno>
#include <new>

#include "yelvo_includes/YStrategyFactory.h"

namespace
{
// One lock for every set-up of these variants (tested before and after).
ACE_Thread_Mutex& SetUpLock()
{
  // Built on the first call, which C++ makes thread-safe, so the lock is ready however early a
  // set-up runs.
  static ACE_Thread_Mutex lock;
  return lock;
}

typedef YVariantClientClass<yelvo_tcp_oneshot::ClientTraits> ClientClass;
}  // namespace

// ---------------------------------------------------------------- server

int YTCPComm_Oneshot_Server::SetUp(YCommFactoryConfigData* config)
{
  return YVariantSetUpOnce(m_setUp, SetUpLock(), [&]() -> int {
    if (!takeLoops(true))
      return -1;
    CreateConcurrencyStrategy<Handler>(this, m_concurrency, config);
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
      m_acceptor = new (std::nothrow) Acceptor(*m_address, thread_manager(), proactor(), reactor(), m_concurrency);
      m_openResult = m_acceptor == nullptr ? -1
                                           : m_acceptor->open(*m_address, thread_manager(), proactor(), reactor(),
                                                              m_concurrency);
      m_openErrno = errno;
      if (m_acceptor != nullptr && !m_acceptor->is_open())
        m_openResult = -1;
    }
    return 0;
  });
}

int YTCPComm_Oneshot_Server::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Oneshot_Server::Initialize";
  ACE_INET_Addr checked;
  if (config == nullptr || ResolveInet(config, kInit, checked) == -1)
    return -1;
  const bool again = m_setUp.value() != 0;
  if (SetUp(config) == -1)
    return -1;
  m_config = config;
  // After a DeInitialize the acceptor listens again, or this fails.
  if (again && m_acceptor != nullptr && m_address != nullptr)
  {
    m_openResult = m_acceptor->open(*m_address, thread_manager(), proactor(), reactor(), m_concurrency);
    m_openErrno = errno;
  }
  if (m_openResult == -1)
  {
    char target[64];
    return FailInitialize(config, kInit, "Listen on", InetTarget(config, target, sizeof target), m_openErrno);
  }
  ClearError();
  const int rc = YComm_Impl::Initialize(config);
  m_running = rc == 0;
  return rc;
}

// ---------------------------------------------------------------- client

int YTCPComm_Oneshot_Client::SetUp()
{
  ClientClass& c = ClientClass::get();
  // Lives for the process: no release at the library's stop.
  return c.setUpFor(nullptr, SetUpLock(), [&]() -> int {
    if (!c.takeLoops(true))
      return -1;
    c.connector = new (std::nothrow) Connector(c.threadManager, c.proactor, c.reactor, 0);
    if (c.connector != nullptr)
      return 0;
    c.own.free();
    c.reactor = nullptr;
    return -1;
  }, false);
}

int YTCPComm_Oneshot_Client::Initialize(YCommFactoryConfigData* config)
{
  static const char kInit[] = "YTCPComm_Oneshot_Client::Initialize";
  if (config == nullptr || SetUp() == -1)
    return -1;
  ClientClass& c = ClientClass::get();
  m_config = config;
  // Every client object runs on the class-wide loop objects.
  c.adopt(this);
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
  const int started = YComm_Impl::Initialize(config);
  m_running = started == 0;
  return started;
}
