#include "pipe/YPIPEComm_Oneshot.h"

#include <ace/Guard_T.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <cstdio>
#include <new>

#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YStrategyFactory.h"
#include "yelvo_includes/YYelvo_Svc_Handler_T.h"

template class YAbstractAC<YOneshotPipe_Svc_Handler<NamedPipeStream> >;
template class YAbstractAC<YOneshotPipe_Svc_Handler<UserPipeStream> >;

namespace
{
// The pipe name of a record: the port's decimal text or the server address.
template <class TAG>
void setName(ACE_SPIPE_Addr& addr, YCommFactoryConfigData* config)
{
  // Declared outside the branch because name may point into it until addr.set has run. Sixteen
  // bytes are enough for a 32-bit int: the longest text, -2147483648, takes 11 characters and the
  // terminating null.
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

// The proactor a handler of this strategy runs on: the proactive strategy
// gives its own, every other kind none (the handler then runs on its reactor).
template <class SH>
ACE_Proactor* handlerProactor(ACE_Concurrency_Strategy<SH>* concurrency)
{
  // A null strategy also ends up with no proactor, because dynamic_cast of a null pointer gives
  // null.
  return dynamic_cast<ACE_Proactive_Strategy<SH>*>(concurrency) != nullptr ? ACE_Proactor::instance() : nullptr;
}
}  // namespace

// ------------------------------------------------------------------ server

template <class TAG>
int YPipeOneshotServer<TAG>::SetUp(YCommFactoryConfigData* config)
{
  return YVariantSetUpOnce(this->m_setUp, this->m_setUpLock, [&]() -> int {
    this->takeLoops(false);
    CreateConcurrencyStrategy<Handler>(this, this->m_concurrency, config);
    this->m_address = new (std::nothrow) ACE_SPIPE_Addr;
    if (this->m_address == nullptr)
      return -1;
    setName<TAG>(*this->m_address, config);
    this->m_acceptor = new (std::nothrow) Acceptor(*this->m_address, this->thread_manager(),
                                                   handlerProactor<Handler>(this->m_concurrency), this->reactor(),
                                                   this->m_concurrency);
    return this->m_acceptor == nullptr ? -1 : 0;
  });
}

template <class TAG>
int YPipeOneshotServer<TAG>::Initialize(YCommFactoryConfigData* config)
{
  yelvo_variant::StartReport report{"YPipeOneshotServer::Initialize", "Listen on pipe", std::string()};
  return this->serveOn(config, [this](YCommFactoryConfigData* c) { return SetUp(c); }, [&]() {
    report.target = std::string("'") + this->m_address->get_path_name() + "'";
    return this->m_acceptor->open(*this->m_address, this->thread_manager(),
                                  handlerProactor<Handler>(this->m_concurrency), this->reactor(), this->m_concurrency);
  }, true, report);
}

// ------------------------------------------------------------------ client

template <class TAG>
int YPipeOneshotClient<TAG>::SetUp(YComm_Impl* impl, YCommFactoryConfigData*)
{
  typename YPipeOneshotClient<TAG>::ClientClass& c = YPipeOneshotClient<TAG>::ClientClass::get();
  return c.setUpFor(impl, c.setUpLock, [&]() -> int {
    c.connector = new (std::nothrow)
        Connector(ACE_Thread_Manager::instance(), ACE_Proactor::instance(), ACE_Reactor::instance(), CONNECT_FLAGS);
    if (c.connector == nullptr)
      return -1;
    c.baseProactor = c.proactor = c.connector->proactor();
    c.reactor = c.connector->reactor();
    c.threadManager = c.connector->thread_manager();
    return 0;
  });
}

template <class TAG>
int YPipeOneshotClient<TAG>::Initialize(YCommFactoryConfigData* config)
{
  Handler* handler = nullptr;
  yelvo_variant::StartReport report{"YPipeOneshotClient::Initialize", "Connect to pipe", std::string()};
  return this->serve(
      config, [this](YCommFactoryConfigData* cfg) { return SetUp(this, cfg); },
      [&]() -> int {
        ACE_SPIPE_Addr remote;
        setName<TAG>(remote, config);
        report.target = std::string("'") + remote.get_path_name() + "'";
        return this->connector()->connect(handler, remote, ACE_Synch_Options::defaults,
                                          reinterpret_cast<const ACE_SPIPE_Addr&>(ACE_Addr::sap_any), 0,
                                          CONNECT_FLAGS, 0);
      },
      [&]() {
        // A -1 leaves no live connection behind in the shared map.
        Connector* conn = this->connector();
        YHandlerRef<Handler> made = conn->find_and_hold(handler->get_handle());
        if (made && made.get() == handler)
          yelvo_variant::StopOne<typename YPipeOneshotClient<TAG>::Retire>(*conn, made);
      },
      report);
}

// The member definitions are in this source file, so a new tag needs its own lines here to link
// elsewhere.
template class YPipeOneshotServer<yelvo_pipe_variants::SpipeOneshot>;
template class YPipeOneshotServer<yelvo_pipe_variants::UpipeOneshot>;
template class YPipeOneshotClient<yelvo_pipe_variants::SpipeOneshot>;
template class YPipeOneshotClient<yelvo_pipe_variants::UpipeOneshot>;
