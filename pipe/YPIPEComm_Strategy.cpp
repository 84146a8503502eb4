#include "pipe/YPIPEComm_Strategy.h"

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

template class YYelvo_Svc_Handler<NamedPipeStream, ACE_MT_SYNCH>;
template class YYelvo_Svc_Handler<UserPipeStream, ACE_MT_SYNCH>;
template class YAbstractAC<YYelvo_Svc_Handler<NamedPipeStream, ACE_MT_SYNCH> >;
template class YAbstractAC<YYelvo_Svc_Handler<UserPipeStream, ACE_MT_SYNCH> >;

namespace
{
// How long DeInitialize waits, in all, for the handlers it closed to go.
const int kCloseWaitMs = 3000;

ACE_HANDLE asHandle(void* h) { return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(h)); }

// The result for a handle that no connection has.
template <class TAG>
int unknownHandle()
{
  return TAG::ASYNCH ? -1 : 0;
}

template <class SH>
int writeTo(YStrategyHandlers<SH>* handlers, YComm_Impl* impl, int unknown, void* handle,
            unsigned char* data, unsigned int length)
{
  if (handlers == nullptr)
    return unknown;
  YHandlerRef<SH> h = handlers->find_and_hold(asHandle(handle));
  if (!h)
    return unknown;
  const int rc = h->send_message(data, length);
  impl->RecordOutcome(rc);
  return rc;
}

template <class SH>
int readFrom(YStrategyHandlers<SH>* handlers, YComm_Impl* impl, int unknown, void* handle,
             unsigned char*& data, unsigned int& length)
{
  if (handlers == nullptr)
    return unknown;
  YHandlerRef<SH> h = handlers->find_and_hold(asHandle(handle));
  if (!h)
    return unknown;
  const int rc = h->read_message(data, length);
  impl->RecordOutcome(rc);
  return rc;
}

template <class SH>
void writeAll(YStrategyHandlers<SH>* handlers, unsigned char* data, unsigned int length)
{
  if (handlers == nullptr)
    return;
  for (YHandlerRef<SH>& h : handlers->snapshot())
    h->send_message(data, length);
}

// Takes one handler out of service and unmaps it, then waits (bounded, in
// the budget waited) until nothing but the caller holds it; releasing the
// caller's reference then frees it and closes its stream once.
template <class SH>
void retireOne(YStrategyHandlers<SH>* handlers, YHandlerRef<SH>& h, int& waited)
{
  h->close_connection();
  handlers->unbind_if(h->get_handle(), h.get());
  while (waited < kCloseWaitMs && (h->ref_count() > 1 || !YStrategyHandlers<SH>::wait_threads(h.get(), 0)))
  {
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
    ++waited;
  }
  h.reset();
}

template <class SH>
void closeAll(YStrategyHandlers<SH>* handlers)
{
  if (handlers == nullptr)
    return;
  std::vector<YHandlerRef<SH> > all = handlers->snapshot();
  for (YHandlerRef<SH>& h : all)
  {
    h->close_connection();
    handlers->unbind_if(h->get_handle(), h.get());
  }
  int waited = 0;
  for (YHandlerRef<SH>& h : all)
    retireOne(handlers, h, waited);
}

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

// The record's kinds, with a plain creation strategy on the variant's own
// reactor when the record names none: ACE's default would put the handlers
// on the process-wide reactor whatever reactor the variant runs on.
template <class SH>
void makeStrategies(YComm_Impl* impl, YCommFactoryConfigData* config, ACE_Concurrency_Strategy<SH>*& concurrency,
                    ACE_Creation_Strategy<SH>*& creation)
{
  CreateConcurrencyStrategy<SH>(impl, concurrency, config);
  CreateCreationStrategy<SH>(impl, creation, config);
  if (creation == nullptr)
    creation = new (std::nothrow) ACE_Creation_Strategy<SH>(impl->thread_manager(), impl->reactor());
}

// The proactor an "Asynch" variant records in its base: the process-wide one
// when its handlers run on it, else none, so that the counted proactor loop
// is joined exactly when something needs it. The "Strategy" kind always
// records it.
template <class TAG, class SH>
ACE_Proactor* loopProactor(ACE_Concurrency_Strategy<SH>* concurrency)
{
  if (!TAG::ASYNCH || dynamic_cast<ACE_Proactive_Strategy<SH>*>(concurrency) != nullptr)
    return ACE_Proactor::instance();
  return nullptr;
}
}  // namespace

// ------------------------------------------------------------------ server

template <class TAG>
YPipeServer<TAG>::YPipeServer()
  : m_acceptor(nullptr),
    m_concurrency(nullptr),
    m_creation(nullptr),
    m_reactorImpl(nullptr),
    m_ownReactor(nullptr),
    m_address(nullptr),
    m_setUp(0),
    m_running(false)
{
}

template <class TAG>
YPipeServer<TAG>::~YPipeServer()
{
  if (m_running)
    DeInitialize();
  if (m_acceptor != nullptr)
  {
    m_acceptor->fini();
    closeAll(m_acceptor);
  }
  delete m_acceptor;
  delete m_concurrency;
  delete m_creation;
  freeLoopObjects(m_ownReactor, m_reactorImpl);
  delete m_address;
}

template <class TAG>
int YPipeServer<TAG>::SetUp(YCommFactoryConfigData* config)
{
  if (m_setUp.value() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(m_setUpLock);
  if (!guard.locked())
    return -1;
  if (m_setUp.value() != 0)
    return 0;
  if (TAG::OWN_SERVER_REACTOR && !makeReactor(m_ownReactor, m_reactorImpl))
    return -1;
  proactor(ACE_Proactor::instance());
  reactor(TAG::OWN_SERVER_REACTOR ? m_ownReactor : ACE_Reactor::instance());
  thread_manager(ACE_Thread_Manager::instance());
  makeStrategies<Handler>(this, config, m_concurrency, m_creation);
  proactor(loopProactor<TAG>(m_concurrency));
  char port[16];
  const char* name = config->GetServerAdd();
  if (TAG::NAME_FROM_PORT)
  {
    std::snprintf(port, sizeof port, "%d", config->GetPortNo());
    name = port;
  }
  m_address = new (std::nothrow) ACE_SPIPE_Addr;
  if (m_address == nullptr)
    return -1;
  // A name the transport refuses is reported by the open.
  m_address->set(name != nullptr ? name : "", 0, 0);
  m_acceptor = new (std::nothrow) Acceptor(*m_address, thread_manager(), ACE_Proactor::instance(), reactor(),
                                           m_creation, 0, m_concurrency, 0, 0, 0, 1, 1);
  if (m_acceptor == nullptr)
    return -1;
  m_setUp = 1;
  return 0;
}

template <class TAG>
int YPipeServer<TAG>::Initialize(YCommFactoryConfigData* config)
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
  if (!m_acceptor->opened())
    rc = m_acceptor->open(*m_address, thread_manager(), ACE_Proactor::instance(), reactor(), m_creation, 0,
                          m_concurrency, 0, 0, 0, 1, 1);
  if (rc == -1)
    return FailInitialize(config, "YPipeServer::Initialize", "Listen on pipe", m_address->get_path_name(), errno);
  ClearError();
  if (YComm_Impl::Initialize(config) == -1)
  {
    m_acceptor->fini();
    return -1;
  }
  m_running = true;
  return 0;
}

template <class TAG>
int YPipeServer<TAG>::DeInitialize()
{
  if (m_acceptor != nullptr)
  {
    // No connection is accepted while the others are taken out of service.
    m_acceptor->fini();
    closeAll(m_acceptor);
  }
  m_running = false;
  return YComm_Impl::DeInitialize();
}

template <class TAG>
void YPipeServer<TAG>::stopAtLibraryEnd()
{
  m_running = false;
  if (m_acceptor != nullptr)
  {
    m_acceptor->fini();
    closeAll(m_acceptor);
  }
}

template <class TAG>
int YPipeServer<TAG>::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return readFrom(m_acceptor, this, unknownHandle<TAG>(), handle, data, length);
}

template <class TAG>
int YPipeServer<TAG>::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return writeTo(m_acceptor, this, unknownHandle<TAG>(), handle, data, length);
}

template <class TAG>
int YPipeServer<TAG>::WriteAll(unsigned char* const data, unsigned int length)
{
  if (!TAG::ASYNCH)
    return -1;
  writeAll(m_acceptor, data, length);
  return 0;
}

template <class TAG>
int YPipeServer<TAG>::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setReadCallback(callback, flag);
  return 0;
}

template <class TAG>
int YPipeServer<TAG>::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setWriteCallback(callback, flag);
  return 0;
}

// ------------------------------------------------------------------ client

namespace
{
// Everything the client objects of one class share. Built once on the heap
// and never destroyed: the library's stop releases what it holds, and may
// run after exit() has begun destroying statics.
template <class TAG>
struct ClientClass
{
  typedef typename YPipeClient<TAG>::Handler Handler;
  ACE_Thread_Mutex setUpLock;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> setUp{0};
  typename YPipeClient<TAG>::Connector* connector = nullptr;
  ACE_Concurrency_Strategy<Handler>* concurrency = nullptr;
  ACE_Creation_Strategy<Handler>* creation = nullptr;
  ACE_Select_Reactor* reactorImpl = nullptr;
  ACE_Reactor* ownReactor = nullptr;
  ACE_Reactor* reactor = nullptr;
  ACE_Proactor* proactor = nullptr;
  ACE_Proactor* baseProactor = nullptr;  // what the objects record (loopProactor)
  ACE_Thread_Manager* threadManager = nullptr;

  static ClientClass& get()
  {
    static ClientClass* state = new ClientClass;
    return *state;
  }

  // At the library's stop, after the loops have been ended and joined.
  static void release()
  {
    ClientClass& c = get();
    ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
    if (c.setUp.value() == 0)
      return;
    if (c.connector != nullptr)
      closeAll(c.connector);
    delete c.connector;
    c.connector = nullptr;
    delete c.concurrency;
    c.concurrency = nullptr;
    delete c.creation;
    c.creation = nullptr;
    freeLoopObjects(c.ownReactor, c.reactorImpl);
    c.setUp = 0;
  }
};
}  // namespace

template <class TAG>
YPipeClient<TAG>::YPipeClient() : m_running(false)
{
}

template <class TAG>
YPipeClient<TAG>::~YPipeClient()
{
  if (m_running)
    DeInitialize();
}

template <class TAG>
typename YPipeClient<TAG>::Connector* YPipeClient<TAG>::connector()
{
  return ClientClass<TAG>::get().connector;
}

template <class TAG>
int YPipeClient<TAG>::SetUp(YComm_Impl* impl, YCommFactoryConfigData* config)
{
  ClientClass<TAG>& c = ClientClass<TAG>::get();
  if (c.setUp.value() == 0)
  {
    ACE_Guard<ACE_Thread_Mutex> guard(c.setUpLock);
    if (!guard.locked())
      return -1;
    if (c.setUp.value() == 0)
    {
      if (!TAG::ASYNCH && !makeReactor(c.ownReactor, c.reactorImpl))
        return -1;
      c.reactor = TAG::ASYNCH ? ACE_Reactor::instance() : c.ownReactor;
      c.proactor = ACE_Proactor::instance();
      c.threadManager = ACE_Thread_Manager::instance();
      impl->proactor(c.proactor);
      impl->reactor(c.reactor);
      impl->thread_manager(c.threadManager);
      makeStrategies<Handler>(impl, config, c.concurrency, c.creation);
      c.baseProactor = loopProactor<TAG>(c.concurrency);
      c.connector = new (std::nothrow) Connector(c.threadManager, c.proactor, c.reactor, c.creation, 0,
                                                 c.concurrency, 0);
      if (c.connector == nullptr)
      {
        delete c.concurrency;
        c.concurrency = nullptr;
        delete c.creation;
        c.creation = nullptr;
        freeLoopObjects(c.ownReactor, c.reactorImpl);
        return -1;
      }
      c.setUp = 1;
      yelvo_internal::RegisterShutdownHook(&ClientClass<TAG>::release);
    }
  }
  // Every object runs on the class-wide loop objects.
  impl->proactor(c.baseProactor);
  impl->reactor(c.reactor);
  impl->thread_manager(c.threadManager);
  return 0;
}

template <class TAG>
int YPipeClient<TAG>::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr)
    return -1;
  if (SetUp(this, config) == -1)
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  m_config = config;
  ClientClass<TAG>& c = ClientClass<TAG>::get();
  Connector* conn = c.connector;
  if (conn == nullptr)
    return -1;
  // ACE's close() of the connector (a DeInitialize of the class) leaves its
  // strategy pointers null: open it again with the class's strategies.
  if (!conn->opened() &&
      conn->open(c.threadManager, c.proactor, c.reactor, c.creation, 0, c.concurrency, 0) == -1)
    return FailInitialize(config, "YPipeClient::Initialize", "Open connector for", config->GetServerAdd(), errno);
  ACE_SPIPE_Addr remote;
  const char* name = config->GetServerAdd();
  remote.set(name != nullptr ? name : "", 0, 0);
  Handler* handler = nullptr;
  const int rc = conn->connect(handler, remote, ACE_Synch_Options::defaults,
                               reinterpret_cast<const ACE_SPIPE_Addr&>(ACE_Addr::sap_any), 0, O_RDWR, 0);
  if (rc == -1)
    return FailInitialize(config, "YPipeClient::Initialize", "Connect to pipe", remote.get_path_name(), errno);
  ClearError();
  if (YComm_Impl::Initialize(config) == -1)
  {
    // A -1 leaves no live connection behind in the shared map.
    YHandlerRef<Handler> made = conn->find_and_hold(handler->get_handle());
    if (made && made.get() == handler)
    {
      int waited = 0;
      retireOne(conn, made, waited);
    }
    return -1;
  }
  m_running = true;
  return 0;
}

template <class TAG>
int YPipeClient<TAG>::DeInitialize()
{
  Connector* conn = connector();
  if (conn != nullptr)
  {
    closeAll(conn);
    conn->fini();
  }
  m_running = false;
  return YComm_Impl::DeInitialize();
}

template <class TAG>
void YPipeClient<TAG>::stopAtLibraryEnd()
{
  m_running = false;
  if (Connector* conn = connector())
    closeAll(conn);
}

template <class TAG>
int YPipeClient<TAG>::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return readFrom(connector(), this, unknownHandle<TAG>(), handle, data, length);
}

template <class TAG>
int YPipeClient<TAG>::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return writeTo(connector(), this, unknownHandle<TAG>(), handle, data, length);
}

template <class TAG>
int YPipeClient<TAG>::WriteAll(unsigned char* const data, unsigned int length)
{
  if (!TAG::ASYNCH)
    return -1;
  writeAll(connector(), data, length);
  return 0;
}

template <class TAG>
int YPipeClient<TAG>::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (Connector* c = connector())
    c->setReadCallback(callback, flag);
  return 0;
}

template <class TAG>
int YPipeClient<TAG>::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (Connector* c = connector())
    c->setWriteCallback(callback, flag);
  return 0;
}

template class YPipeServer<yelvo_pipe_variants::SpipeAsynch>;
template class YPipeServer<yelvo_pipe_variants::SpipeStrategy>;
template class YPipeServer<yelvo_pipe_variants::UpipeAsynch>;
template class YPipeServer<yelvo_pipe_variants::UpipeStrategy>;
template class YPipeClient<yelvo_pipe_variants::SpipeAsynch>;
template class YPipeClient<yelvo_pipe_variants::SpipeStrategy>;
template class YPipeClient<yelvo_pipe_variants::UpipeAsynch>;
template class YPipeClient<yelvo_pipe_variants::UpipeStrategy>;
