#ifndef YELVO_TCP_YTCPCOMM_ONESHOT_H
#define YELVO_TCP_YTCPCOMM_ONESHOT_H

// The one-shot variants of the TCP channel (IMPLEMENTATION_TYPE 3): the server
// (COMMTYPE 2) listens through a YOneshotAcceptor with its own accept thread,
// the client (COMMTYPE 1) connects through one class-wide YOneshotConnector.
// Bytes go as they are (text: see YOneshot_Svc_Handler.h): no header, no codec,
// the record's compression and packing switches are ignored.
//
// Loops: each object runs on the process-wide proactor (counted: it ends only
// at its last user's DeInitialize) and on a private select reactor, the
// server's own or the clients' class-wide one, whose loop is counted too.
// DeInitialize ends what this object counted, waits for the loop thread, and
// only then closes the handlers, so no handler is closed while a loop
// thread may be inside it.
//
// Handles: Read and Write on a handle that no connection has return 0 (no
// record). Callers reach handlers through find-and-acquire references, so a
// peer close racing Write, WriteAll or DeInitialize never touches a freed
// handler. CloseConnection and Close are refused (-1).
//
// Server: the set-up (reactor, concurrency strategy from the record, address,
// acceptor) runs once per object; an Initialize after DeInitialize opens the
// acceptor again (new accept thread) or returns -1. DeInitialize stops the
// acceptor (no thread left in accept, the port refuses), ends the loops, then
// closes and unbinds every connection. The destructor frees the acceptor
// (joining its thread), the strategy, the address and the reactor.
//
// Client: the set-up (reactor, connector) runs once per process and lives for
// the process; every client object takes the class-wide loop objects, so a
// second object's Initialize succeeds. All client objects share the map: a
// DeInitialize of any of them closes the connections of all of them.
//
// Threads: Initialize, DeInitialize and the destructor on the application's
// thread, not concurrently for one object; Read, Write, WriteAll, AsynchRead
// and AsynchWrite from any thread.
//
// The shared shapes are YStreamVariant_T.h's; the traits below hold what
// differs.

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "core/YComm_Impl.h"
#include "yelvo_includes/YOneshotAcceptor.h"
#include "yelvo_includes/YOneshotConnector.h"
#include "yelvo_includes/YStreamVariant_T.h"

namespace yelvo_tcp_oneshot
{
struct Traits
{
  typedef YComm_Impl Base;
  typedef ACE_INET_Addr Addr;
  typedef YNoCreation Creation;
  static int unknownRead() { return 0; }
  static int unknownWrite() { return 0; }
  enum { READ_FORWARDS = 1, RECORD_FAILURES = 0, WRITEALL_REFUSED = 0, QUIET_WHEN_IDLE = 0, CLOSE_AFTER_LOOPS = 1,
         DEINIT_IN_DTOR = 0, FINI_CONNECTOR = 0, UPDATE_HANDLE_RESULT = 1 };
};
struct ServerTraits : Traits
{
  typedef YOneshotAcceptor_Svc_Handler<ACE_SOCK_Stream> Handler;
  typedef YOneshotAcceptor<Handler, ACE_SOCK_Acceptor> Acceptor;
  typedef yelvo_variant::CloseOnlyRetire<Handler> Retire;
};
struct ClientTraits : Traits
{
  typedef YOneshotConnector_Svc_Handler<ACE_SOCK_Stream> Handler;
  typedef YOneshotConnector<Handler, ACE_SOCK_Connector> Connector;
  typedef yelvo_variant::CloseOnlyRetire<Handler> Retire;
};
}  // namespace yelvo_tcp_oneshot

class YTCPComm_Oneshot_Server : public YStreamServer_T<yelvo_tcp_oneshot::ServerTraits>
{
public:
  int Initialize(YCommFactoryConfigData* config) override;

private:
  int SetUp(YCommFactoryConfigData* config);

  int m_openResult = -1;
  int m_openErrno = 0;  // errno of the open that gave m_openResult
};

class YTCPComm_Oneshot_Client : public YStreamClient_T<yelvo_tcp_oneshot::ClientTraits>
{
public:
  enum { CONNECT_FLAGS = 0x40000002 };

  int Initialize(YCommFactoryConfigData* config) override;

private:
  static int SetUp();
};

#endif
