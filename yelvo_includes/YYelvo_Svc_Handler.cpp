// The socket instantiations of the stream framework, compiled once here.

#include "yelvo_includes/YYelvo_Svc_Handler_T.h"

#include "yelvo_includes/YAbstractAC.h"

template class YAbstractAC_Svc_Handler<ACE_MT_SYNCH>;
template class YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>;
template class YAbstractAC<YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> >;
