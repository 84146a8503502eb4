/*
 * Defines a constructor and destructor that add no work to NamedPipeAcceptor's own.
 */
#include "pipe/SPIPE_Acceptor_Yelvo.h"

SPIPE_Acceptor_Yelvo::SPIPE_Acceptor_Yelvo() {}
SPIPE_Acceptor_Yelvo::~SPIPE_Acceptor_Yelvo() {}
