// The socket instantiations of the strategy framework, compiled once here.

#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "yelvo_includes/YStrategyFactory.h"
#include "yelvo_includes/YStrategyAcceptor.h"
#include "yelvo_includes/YStrategyConnector.h"
#include "yelvo_includes/YYelvo_Svc_Handler_T.h"

// Generates code for the strategy templates' members on one multithreaded TCP handler type, so a
// mismatch fails to build here even in a member nobody calls.
typedef YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> YSockHandler;

template class ACE_Proactive_Strategy<YSockHandler>;
template class YNoForkProcessStrategy<YSockHandler>;
// Listed separately because explicitly instantiating the acceptor does not extend to its base
// classes' members.
template class YStrategyHandlers<YSockHandler>;
template class YStrategyAcceptor<YSockHandler, ACE_SOCK_Acceptor>;
template class YStrategyConnector<YSockHandler, ACE_SOCK_Connector>;
