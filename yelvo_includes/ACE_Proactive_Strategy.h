#ifndef YELVO_INCLUDES_ACE_PROACTIVE_STRATEGY_H
#define YELVO_INCLUDES_ACE_PROACTIVE_STRATEGY_H

// The library's own concurrency strategy (stock ACE has none of this name):
// a new connection's handler runs on a proactor instead of a reactor or a
// thread of its own.
//
// Contract:
// - activate_svc_handler runs on the thread that completed the accept or the
//   connect; it keeps no state of its own beyond the proactor pointer and
//   takes no lock.
// - It never frees the handler. A -1 tells the acceptor or connector, which
//   owns the handle map, to unbind, close and free it; the handler's close()
//   that ACE expects to free it does nothing for the stream handlers.
// - The proactor is not owned.
//
// SVC_HANDLER needs proactor(), proactor(ACE_Proactor*) and
// open_asynch_streams() (the stream handler and its mix-in provide them).

#include <ace/Log_Msg.h>
#include <ace/Proactor.h>
#include <ace/Strategies_T.h>

#include "yelvo_includes/YStrategyLog.h"

template <class SVC_HANDLER>
class ACE_Proactive_Strategy : public ACE_Concurrency_Strategy<SVC_HANDLER>
{
  typedef ACE_Concurrency_Strategy<SVC_HANDLER> inherited;

public:
  ACE_Proactive_Strategy(ACE_Proactor* proactor = 0, int flags = 0) : inherited(0), m_proactor(0)
  {
    if (open(proactor, flags) == -1)
      YSTRATEGY_ERROR("ACE_Proactive_Strategy", 11,
                       "ACE_Proactive_Strategy<SVC_HANDLER>::ACE_Proactive_Strategy");
  }

  ~ACE_Proactive_Strategy() override {}

  // Stores both; -1 without a proactor (the strategy then refuses every handler).
  virtual int open(ACE_Proactor* proactor, int flags)
  {
    m_proactor = proactor;
    this->flags_ = flags;
    return proactor != 0 ? 0 : -1;
  }

  int activate_svc_handler(SVC_HANDLER* handler, void* arg = 0) override
  {
    if (m_proactor == 0)
    {
      handler->close(0);
      return -1;
    }
    // A handler that already has a proactor keeps it.
    if (handler->proactor() == 0)
      handler->proactor(m_proactor);
    if (handler->open_asynch_streams() == -1)
      return -1;
    return inherited::activate_svc_handler(handler, arg);
  }

  ACE_Proactor* proactor() const { return m_proactor; }

private:
  ACE_Proactor* m_proactor;
};

#endif
