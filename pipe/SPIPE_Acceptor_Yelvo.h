#ifndef YELVO_PIPE_SPIPE_ACCEPTOR_YELVO_H
#define YELVO_PIPE_SPIPE_ACCEPTOR_YELVO_H

// The named-pipe peer acceptor of the "Asynch" named-pipe server. ACE's
// acceptor templates call enable(ACE_NONBLOCK) on their peer acceptor; this
// one hides enable, does nothing and returns 0, so the listening pipe stays
// blocking. That is safe on the transport: its accept polls first and fails
// with EWOULDBLOCK when nothing is pending, so a reactor thread woken
// spuriously never blocks in accept.
//
// Everything else (open, accept, close removing the socket file) is the
// transport's named-pipe acceptor; threads and results as there.

#include "platform/pipe/YPipeTransport.h"

class SPIPE_Acceptor_Yelvo : public NamedPipeAcceptor
{
public:
  SPIPE_Acceptor_Yelvo();
  virtual ~SPIPE_Acceptor_Yelvo();

  int enable(int) const { return 0; }
};

#endif
