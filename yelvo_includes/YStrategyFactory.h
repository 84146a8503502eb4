#ifndef YELVO_INCLUDES_YSTRATEGYFACTORY_H
#define YELVO_INCLUDES_YSTRATEGYFACTORY_H

// The factories that turn a record's concurrency and creation kinds into
// ACE strategy objects for the strategy acceptor and connector.
//
// Contract:
// - The caller sets the output pointer (usually to null) first; a kind
//   without a strategy leaves it untouched, a failed allocation stores null.
// - Ownership of what is stored passes to the caller. Acceptors and
//   connectors use the strategies and never delete them; the transports free
//   them after the acceptor or connector has gone.
// - The factories run inside a transport's one-time set-up, which the
//   transport serialises; they take no lock.
//
// Concurrency kinds: 2 reactive (the reactor, READ_MASK), 3 proactive (the
// proactor), 4 a thread per connection (the thread manager), 5 a process per
// connection (see YNoForkProcessStrategy). Creation kinds: 1 plain (thread
// manager and reactor), 2 a singleton handler.

#include <ace/Event_Handler.h>
#include <ace/OS_NS_errno.h>
#include <ace/Strategies_T.h>

#include <new>

#include "YCommFactoryConfigData.h"
#include "core/YComm_Impl.h"
#include "yelvo_includes/ACE_Proactive_Strategy.h"
#include "yelvo_includes/YStrategyLog.h"

// Kind 5. ACE's process strategy forks the whole multi-threaded application
// for every connection (only the forking thread survives in the child, with
// the other threads' locks frozen), and the parent keeps a handler nobody
// serves. So this one is a process strategy whose activation always fails,
// as it did on the platform the kind was designed for: the connection is
// refused and its acceptor or connector frees the handler. No process is made.
template <class SVC_HANDLER>
class YNoForkProcessStrategy : public ACE_Process_Strategy<SVC_HANDLER>
{
public:
  explicit YNoForkProcessStrategy(ACE_Reactor* reactor)
    : ACE_Process_Strategy<SVC_HANDLER>(1, 0, reactor, 0)
  {
  }

  int activate_svc_handler(SVC_HANDLER* handler, void* arg = 0) override
  {
    ACE_UNUSED_ARG(arg);
    errno = ENOTSUP;
    YSTRATEGY_ERROR("YStrategyFactory", 70, "ACE_Process_Strategy<SVC_HANDLER>::activate_svc_handler");
    handler->close(0);
    errno = ENOTSUP;
    return -1;
  }
};

namespace yelvo_strategy
{
// The tables themselves, on explicit loop objects.
template <class SVC_HANDLER>
void CreateConcurrencyStrategy(int kind, ACE_Reactor* reactor, ACE_Proactor* proactor,
                               ACE_Thread_Manager* tm, ACE_Concurrency_Strategy<SVC_HANDLER>*& out)
{
  switch (kind)
  {
    case CONCURRENCY_REACTIVE:
      out = new (std::nothrow)
          ACE_Reactive_Strategy<SVC_HANDLER>(reactor, ACE_Event_Handler::READ_MASK, 0);
      break;
    case CONCURRENCY_PROACTIVE:
      out = new (std::nothrow) ACE_Proactive_Strategy<SVC_HANDLER>(proactor, 0);
      break;
    case CONCURRENCY_THREAD:
      out = new (std::nothrow) ACE_Thread_Strategy<SVC_HANDLER>(tm, THR_DETACHED, 1, 0);
      break;
    case CONCURRENCY_PROCESS:
      out = new (std::nothrow) YNoForkProcessStrategy<SVC_HANDLER>(reactor);
      break;
    default:
      break;
  }
}

template <class SVC_HANDLER>
void CreateCreationStrategy(int kind, ACE_Reactor* reactor, ACE_Proactor* proactor,
                            ACE_Thread_Manager* tm, ACE_Creation_Strategy<SVC_HANDLER>*& out)
{
  ACE_UNUSED_ARG(proactor);
  switch (kind)
  {
    case CREATION_NEW:
      out = new (std::nothrow) ACE_Creation_Strategy<SVC_HANDLER>(tm, reactor);
      break;
    case CREATION_SINGLETON:
      out = new (std::nothrow) ACE_Singleton_Strategy<SVC_HANDLER>(0, tm);
      break;
    default:
      break;
  }
}
}  // namespace yelvo_strategy

// The record's kinds on the implementation's loop objects.
template <class SVC_HANDLER>
void CreateConcurrencyStrategy(YComm_Impl* impl, ACE_Concurrency_Strategy<SVC_HANDLER>*& out,
                               YCommFactoryConfigData* config)
{
  if (impl == 0 || config == 0)
    return;
  yelvo_strategy::CreateConcurrencyStrategy<SVC_HANDLER>(
      config->GetConcurrType(), impl->reactor(), impl->proactor(), impl->thread_manager(), out);
}

template <class SVC_HANDLER>
void CreateCreationStrategy(YComm_Impl* impl, ACE_Creation_Strategy<SVC_HANDLER>*& out,
                            YCommFactoryConfigData* config)
{
  if (impl == 0 || config == 0)
    return;
  yelvo_strategy::CreateCreationStrategy<SVC_HANDLER>(
      config->GetCreationType(), impl->reactor(), impl->proactor(), impl->thread_manager(), out);
}

#endif
