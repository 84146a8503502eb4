#include "pipe/YPIPEComm_Oneshot.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <new>
#include <vector>

#include "core/YLibrary.h"
#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YStrategyFactory.h"
#include "yelvo_includes/YYelvo_Svc_Handler_T.h"

template class YAbstractAC<YOneshotPipe_Svc_Handler<NamedPipeStream> >;
template class YAbstractAC<YOneshotPipe_Svc_Handler<UserPipeStream> >;

namespace
{
// How long DeInitialize waits, in all, for the handlers it closed to go.
const int kCloseWaitMs = 3000;

ACE_HANDLE asHandle(void* h) { return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(h)); }

// The pipe name of a record: the port's decimal text or the server address.
template <class TAG>
void setName(ACE_SPIPE_Addr& addr, YCommFactoryConfigData* config)
{
  char port[16];
  const char* name = config->GetServerAdd();
  if (TAG::NAME_FROM_PORT)
  {
    std::snprintf(port, sizeof port, "%d", config->GetPortNo());
    name = port;
  }
  // A name the transport refuses is reported by the open or the connect.
  addr.set(name != nullptr ? name : "", 0, 0);
}

template <class SH>
int writeTo(YAbstractAC<SH>* ac, YComm_Impl* impl, void* handle, unsigned char* data, unsigned int length)
{
  if (ac == nullptr)
    return 0;
  YHandlerRef<SH> h = ac->find_and_hold(asHandle(handle));
  if (!h)
    return 0;
  const int rc = h->send_message(data, length);
  impl->RecordOutcome(rc);
  return rc;
}

template <class SH>
int readFrom(YAbstractAC<SH>* ac, YComm_Impl* impl, int unknown, void* handle, unsigned char*& data,
             unsigned int& length)
{
  if (ac == nullptr)
    return unknown;
  YHandlerRef<SH> h = ac->find_and_hold(asHandle(handle));
  if (!h)
    return unknown;
  const int rc = h->read_message(data, length);
  impl->RecordOutcome(rc);
  return rc;
}

template <class SH>
void writeAll(YAbstractAC<SH>* ac, unsigned char* data, unsigned int length)
{
  if (ac == nullptr)
    return;
  for (YHandlerRef<SH>& h : yelvo_oneshot::Snapshot(*ac))
    h->send_message(data, length);
}

// Takes every connection out of service and unmaps it, then waits (bounded)
// until nothing but this walk holds each; dropping the walk's reference then
// frees the handler and closes its stream once.
template <class SH>
void retireAll(YAbstractAC<SH>* ac)
{
  if (ac == nullptr)
    return;
  std::vector<YHandlerRef<SH> > all = yelvo_oneshot::Snapshot(*ac);
  for (YHandlerRef<SH>& h : all)
  {
    h->detach();
    h->close_connection();
    yelvo_oneshot::UnbindIfSame(*ac, h->get_handle(), h.get());
  }
  int waited = 0;
  for (YHandlerRef<SH>& h : all)
  {
    while (waited < kCloseWaitMs && h->ref_count() > 1)
    {
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
      ++waited;
    }
    h.reset();
  }
}

// The proactor a handler of this strategy runs on: the proactive strategy
// gives its own, every other kind none (the handler then runs on its reactor).
template <class SH>
ACE_Proactor* handlerProactor(ACE_Concurrency_Strategy<SH>* concurrency)
{
  return dynamic_cast<ACE_Proactive_Strategy<SH>*>(concurrency) != nullptr ? ACE_Proactor::instance() : nullptr;
}
}  // namespace

// ------------------------------------------------------------------ server

template <class TAG>
YPipeOneshotServer<TAG>::YPipeOneshotServer()
  : m_acceptor(nullptr), m_concurrency(nullptr), m_address(nullptr), m_setUp(0), m_running(false)
{
}

template <class TAG>
YPipeOneshotServer<TAG>::~YPipeOneshotServer()
{
  if (m_running)
    DeInitialize();
  if (m_acceptor != nullptr)
  {
    m_acceptor->fini();
    retireAll<Handler>(m_acceptor);
  }
  delete m_acceptor;
  delete m_concurrency;
  delete m_address;
}

template <class TAG>
int YPipeOneshotServer<TAG>::SetUp(YCommFactoryConfigData* config)
{
  if (m_setUp.value() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(m_setUpLock);
  if (!guard.locked())
    return -1;
  if (m_setUp.value() != 0)
    return 0;
  proactor(ACE_Proactor::instance());
  reactor(ACE_Reactor::instance());
  thread_manager(ACE_Thread_Manager::instance());
  CreateConcurrencyStrategy<Handler>(this, m_concurrency, config);
  m_address = new (std::nothrow) ACE_SPIPE_Addr;
  if (m_address == nullptr)
    return -1;
  setName<TAG>(*m_address, config);
  m_acceptor = new (std::nothrow)
      Acceptor(*m_address, thread_manager(), handlerProactor<Handler>(m_concurrency), reactor(), m_concurrency);
  if (m_acceptor == nullptr)
    return -1;
  m_setUp = 1;
  return 0;
}

template <class TAG>
int YPipeOneshotServer<TAG>::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr)
    return -1;
  if (SetUp(config) == -1)
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  m_config = config;
  // A failed open, or one DeInitialize has finished, is tried again: a server
  // that listens nowhere never reports success.
  int rc = 0;
  if (!m_acceptor->is_open())
    rc = m_acceptor->open(*m_address, thread_manager(), handlerProactor<Handler>(m_concurrency), reactor(),
                          m_concurrency);
  if (rc == -1)
    return FailInitialize(config, "YPipeOneshotServer::Initialize", "Listen on pipe", m_address->get_path_name(),
                          errno);
  ClearError();
  if (YComm_Impl::Initialize(config) == -1)
  {
    m_acceptor->fini();
    retireAll<Handler>(m_acceptor);
    return -1;
  }
  m_running = true;
  return 0;
}

template <class TAG>
int YPipeOneshotServer<TAG>::DeInitialize()
{
  if (m_acceptor != nullptr)
  {
    // No connection is accepted while the others are taken out of service.
    m_acceptor->fini();
    retireAll<Handler>(m_acceptor);
  }
  const bool wasRunning = m_running;
  m_running = false;
  if (!wasRunning && m_config == nullptr)
    return 0;
  return YComm_Impl::DeInitialize();
}

template <class TAG>
void YPipeOneshotServer<TAG>::stopAtLibraryEnd()
{
  m_running = false;
  if (m_acceptor != nullptr)
  {
    m_acceptor->fini();
    retireAll<Handler>(m_acceptor);
  }
}

template <class TAG>
int YPipeOneshotServer<TAG>::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return readFrom<Handler>(m_acceptor, this, TAG::UNKNOWN_READ, handle, data, length);
}

template <class TAG>
int YPipeOneshotServer<TAG>::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return writeTo<Handler>(m_acceptor, this, handle, data, length);
}

template <class TAG>
int YPipeOneshotServer<TAG>::WriteAll(unsigned char* const data, unsigned int length)
{
  writeAll<Handler>(m_acceptor, data, length);
  return 0;
}

template <class TAG>
int YPipeOneshotServer<TAG>::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setReadCallback(callback, flag);
  return 0;
}

template <class TAG>
int YPipeOneshotServer<TAG>::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setWriteCallback(callback, flag);
  return 0;
}

// ------------------------------------------------------------------ client

namespace
{
// What the client objects of one class share. Built once on the heap and
// never destroyed: the library's stop releases what it holds.
template <class TAG>
struct OneshotClientClass
{
  typedef typename YPipeOneshotClient<TAG>::Handler Handler;
  ACE_Thread_Mutex setUpLock;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> setUp{0};
  typename YPipeOneshotClient<TAG>::Connector* connector = nullptr;

  static OneshotClientClass& get()
  {
    static OneshotClientClass* state = new OneshotClientClass;
    return *state;
  }

  // At the library's stop, after the loops have been ended and joined.
  static void release()
  {
    OneshotClientClass& c = get();
    ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
    if (c.setUp.value() == 0)
      return;
    retireAll<Handler>(c.connector);
    delete c.connector;
    c.connector = nullptr;
    c.setUp = 0;
  }
};
}  // namespace

template <class TAG>
YPipeOneshotClient<TAG>::YPipeOneshotClient() : m_running(false)
{
}

template <class TAG>
YPipeOneshotClient<TAG>::~YPipeOneshotClient()
{
  if (m_running)
    DeInitialize();
}

template <class TAG>
typename YPipeOneshotClient<TAG>::Connector* YPipeOneshotClient<TAG>::connector()
{
  return OneshotClientClass<TAG>::get().connector;
}

template <class TAG>
int YPipeOneshotClient<TAG>::SetUp(YComm_Impl* impl, YCommFactoryConfigData*)
{
  OneshotClientClass<TAG>& c = OneshotClientClass<TAG>::get();
  if (c.setUp.value() == 0)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
    if (!guard.locked())
      return -1;
    if (c.setUp.value() == 0)
    {
      c.connector = new (std::nothrow) Connector(ACE_Thread_Manager::instance(), ACE_Proactor::instance(),
                                                 ACE_Reactor::instance(), CONNECT_FLAGS);
      if (c.connector == nullptr)
        return -1;
      c.setUp = 1;
      yelvo_internal::RegisterShutdownHook(&OneshotClientClass<TAG>::release);
    }
  }
  // Every object runs on the class-wide loop objects.
  impl->proactor(c.connector->proactor());
  impl->reactor(c.connector->reactor());
  impl->thread_manager(c.connector->thread_manager());
  return 0;
}

template <class TAG>
int YPipeOneshotClient<TAG>::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr)
    return -1;
  if (SetUp(this, config) == -1)
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  m_config = config;
  Connector* conn = connector();
  ACE_SPIPE_Addr remote;
  setName<TAG>(remote, config);
  Handler* handler = nullptr;
  const int rc = conn->connect(handler, remote, ACE_Synch_Options::defaults,
                               reinterpret_cast<const ACE_SPIPE_Addr&>(ACE_Addr::sap_any), 0, CONNECT_FLAGS, 0);
  if (rc == -1)
    return FailInitialize(config, "YPipeOneshotClient::Initialize", "Connect to pipe", remote.get_path_name(),
                          errno);
  ClearError();
  if (YComm_Impl::Initialize(config) == -1)
  {
    // A -1 leaves no live connection behind in the shared map.
    YHandlerRef<Handler> made = conn->find_and_hold(handler->get_handle());
    if (made && made.get() == handler)
    {
      made->detach();
      made->close_connection();
      yelvo_oneshot::UnbindIfSame(*conn, made->get_handle(), made.get());
    }
    return -1;
  }
  m_running = true;
  return 0;
}

template <class TAG>
int YPipeOneshotClient<TAG>::DeInitialize()
{
  Connector* conn = connector();
  if (conn != nullptr)
  {
    retireAll<Handler>(conn);
    conn->fini();
  }
  const bool wasRunning = m_running;
  m_running = false;
  if (!wasRunning && m_config == nullptr)
    return 0;
  return YComm_Impl::DeInitialize();
}

template <class TAG>
void YPipeOneshotClient<TAG>::stopAtLibraryEnd()
{
  m_running = false;
  retireAll<Handler>(connector());
}

template <class TAG>
int YPipeOneshotClient<TAG>::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return readFrom<Handler>(connector(), this, 0, handle, data, length);
}

template <class TAG>
int YPipeOneshotClient<TAG>::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return writeTo<Handler>(connector(), this, handle, data, length);
}

template <class TAG>
int YPipeOneshotClient<TAG>::WriteAll(unsigned char* const data, unsigned int length)
{
  writeAll<Handler>(connector(), data, length);
  return 0;
}

template <class TAG>
int YPipeOneshotClient<TAG>::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (Connector* c = connector())
    c->setReadCallback(callback, flag);
  return 0;
}

template <class TAG>
int YPipeOneshotClient<TAG>::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (Connector* c = connector())
    c->setWriteCallback(callback, flag);
  return 0;
}

template class YPipeOneshotServer<yelvo_pipe_variants::SpipeOneshot>;
template class YPipeOneshotServer<yelvo_pipe_variants::UpipeOneshot>;
template class YPipeOneshotClient<yelvo_pipe_variants::SpipeOneshot>;
template class YPipeOneshotClient<yelvo_pipe_variants::UpipeOneshot>;
