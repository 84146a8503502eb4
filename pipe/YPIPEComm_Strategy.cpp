#include "pipe/YPIPEComm_Strategy.h"

#include <ace/Guard_T.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <new>

#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YStrategyFactory.h"
#include "yelvo_includes/YYelvo_Svc_Handler_T.h"

template class YYelvo_Svc_Handler<NamedPipeStream, ACE_MT_SYNCH>;
template class YYelvo_Svc_Handler<UserPipeStream, ACE_MT_SYNCH>;
template class YAbstractAC<YPipe_Svc_Handler<NamedPipeStream> >;
template class YAbstractAC<YPipe_Svc_Handler<UserPipeStream> >;

namespace
{
// The record's kinds, with a plain creation strategy on the variant's own
// reactor when the record names none: ACE's default would put the handlers
// on the process-wide reactor whatever reactor the variant runs on.
template <class SH>
void makeStrategies(YComm_Impl* impl, YCommFactoryConfigData* config, ACE_Concurrency_Strategy<SH>*& concurrency,
                    ACE_Creation_Strategy<SH>*& creation)
{
  // The reactor and the thread manager must already be set on impl, because the fallback below
  // reads them from it. Both pointers must come in as null: the test below takes a null creation
  // to mean that the record named none.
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
  // An ASYNCH tag with a reactive strategy, or with none at all, gets null; with a proactive
  // strategy it gets the process-wide proactor. The other tags get that one without a look at the
  // strategy.
  if (!TAG::ASYNCH || dynamic_cast<ACE_Proactive_Strategy<SH>*>(concurrency) != nullptr)
    return ACE_Proactor::instance();
  return nullptr;
}
}  // namespace

// ------------------------------------------------------------------ server

template <class TAG>
int YPipeServer<TAG>::SetUp(YCommFactoryConfigData* config)
{
  return YVariantSetUpOnce(this->m_setUp, this->m_setUpLock, [&]() -> int {
    if (!this->takeLoops(TAG::OWN_SERVER_REACTOR))
      return -1;
    makeStrategies<Handler>(this, config, this->m_concurrency, this->m_creation);
    this->proactor(loopProactor<TAG>(this->m_concurrency));
    char port[16];
    const char* name = config->GetServerAdd();
    if (TAG::NAME_FROM_PORT)
    {
      std::snprintf(port, sizeof port, "%d", config->GetPortNo());
      name = port;
    }
    this->m_address = new (std::nothrow) ACE_SPIPE_Addr;
    if (this->m_address == nullptr)
      return -1;
    // A name the transport refuses is reported by the open.
    this->m_address->set(name != nullptr ? name : "", 0, 0);
    this->m_acceptor = new (std::nothrow) Acceptor(*this->m_address, this->thread_manager(), ACE_Proactor::instance(),
                                                   this->reactor(), this->m_creation, 0, this->m_concurrency, 0, 0, 0,
                                                   1, 1);
    return this->m_acceptor == nullptr ? -1 : 0;
  });
}

template <class TAG>
int YPipeServer<TAG>::Initialize(YCommFactoryConfigData* config)
{
  yelvo_variant::StartReport report{"YPipeServer::Initialize", "Listen on pipe", std::string()};
  return this->serveOn(config, [this](YCommFactoryConfigData* c) { return SetUp(c); }, [&]() {
    report.target = std::string("'") + this->m_address->get_path_name() + "'";
    return this->m_acceptor->open(*this->m_address, this->thread_manager(), ACE_Proactor::instance(), this->reactor(),
                                  this->m_creation, 0, this->m_concurrency, 0, 0, 0, 1, 1);
  }, false, report);
}

// ------------------------------------------------------------------ client

template <class TAG>
int YPipeClient<TAG>::SetUp(YComm_Impl* impl, YCommFactoryConfigData* config)
{
  typename YPipeClient<TAG>::ClientClass& c = YPipeClient<TAG>::ClientClass::get();
  return c.setUpFor(impl, c.setUpLock, [&]() -> int {
    if (!c.takeLoops(!TAG::ASYNCH))
      return -1;
    impl->proactor(c.proactor);
    impl->reactor(c.reactor);
    impl->thread_manager(c.threadManager);
    makeStrategies<Handler>(impl, config, c.concurrency, c.creation);
    c.baseProactor = loopProactor<TAG>(c.concurrency);
    c.connector = new (std::nothrow) Connector(c.threadManager, c.proactor, c.reactor, c.creation, 0, c.concurrency, 0);
    if (c.connector != nullptr)
      return 0;
    c.freeParts();
    return -1;
  });
}

template <class TAG>
int YPipeClient<TAG>::Initialize(YCommFactoryConfigData* config)
{
  typename YPipeClient<TAG>::ClientClass& c = YPipeClient<TAG>::ClientClass::get();
  Handler* handler = nullptr;
  yelvo_variant::StartReport report{"YPipeClient::Initialize", "Open connector for",
                                    std::string("'") + (config != nullptr ? config->GetServerAdd() : "") + "'"};
  return this->serve(
      config, [this](YCommFactoryConfigData* cfg) { return SetUp(this, cfg); },
      [&]() -> int {
        Connector* conn = c.connector;
        if (conn == nullptr)
          return -1;
        // ACE's close() of the connector (a DeInitialize of the class) leaves its
        // strategy pointers null: open it again with the class's strategies.
        if (!conn->opened() && conn->open(c.threadManager, c.proactor, c.reactor, c.creation, 0, c.concurrency, 0) == -1)
          return -1;
        ACE_SPIPE_Addr remote;
        const char* name = config->GetServerAdd();
        remote.set(name != nullptr ? name : "", 0, 0);
        report.operation = "Connect to pipe";
        report.target = std::string("'") + remote.get_path_name() + "'";
        return conn->connect(handler, remote, ACE_Synch_Options::defaults,
                             reinterpret_cast<const ACE_SPIPE_Addr&>(ACE_Addr::sap_any), 0, O_RDWR, 0);
      },
      [&]() {
        // A -1 leaves no live connection behind in the shared map.
        YHandlerRef<Handler> made = c.connector->find_and_hold(handler->get_handle());
        if (made && made.get() == handler)
        {
          int waited = 0;
          yelvo_variant::RetireOne<typename YPipeClient<TAG>::Retire>(*c.connector, made, waited);
        }
      },
      report);
}

// The templates are defined in this source file, so every tag used elsewhere needs its server and
// client instantiated here.
template class YPipeServer<yelvo_pipe_variants::SpipeAsynch>;
template class YPipeServer<yelvo_pipe_variants::SpipeStrategy>;
template class YPipeServer<yelvo_pipe_variants::UpipeAsynch>;
template class YPipeServer<yelvo_pipe_variants::UpipeStrategy>;
template class YPipeClient<yelvo_pipe_variants::SpipeAsynch>;
template class YPipeClient<yelvo_pipe_variants::SpipeStrategy>;
template class YPipeClient<yelvo_pipe_variants::UpipeAsynch>;
template class YPipeClient<yelvo_pipe_variants::UpipeStrategy>;
