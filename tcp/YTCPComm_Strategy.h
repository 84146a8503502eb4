#ifndef YELVO_TCP_YTCPCOMM_STRATEGY_H
#define YELVO_TCP_YTCPCOMM_STRATEGY_H

// The reactor-driven ("Strategy") TCP variants: a strategy acceptor or
// connector over ACE sockets, one stream handler per connection, activated by
// the record's concurrency strategy, and the communicator's operations routed
// to the handlers by connection handle.
//
// Loops: the process-wide proactor (ACE_Proactor::instance(), the counted
// loop shared with every other user) and a private select reactor: one per
// server object, one per process for all client objects. Each reactor's loop
// thread is started once and ended and joined by its last user's
// DeInitialize (YComm_Impl).
//
// Threads: the application's threads call every operation; accepts run on
// the reactor's loop thread; callbacks run on the reactor's loop thread, a
// connection's own thread (concurrency kind 4) or the proactor's loop thread
// (kind 3). No operation holds a lock of the variant while it sends on,
// closes or waits for a handler: closing a handler waits (bounded) for a
// callback in progress, and that callback may call CloseConnection, Close or
// Write itself.
//
// Results: Initialize 0 or -1 (error code and text recorded); Read -1 at once
// (the stream handler queues nothing); Write the handler's result, -1 for an
// unknown handle; WriteAll 0 when a connection took the message, else -1
// with an ERROR record (each handler is tried; a handler is held while it is
// written to, so a concurrent close never frees it or lets its descriptor be
// reused under the write); CloseConnection 0, -1 for an unknown
// handle; Close 0; UpdateClientHandle 1.
//
// Closing: a connection's handler is stopped and unmapped; its socket closes
// once, when the handler goes (after its reactor registration, read or thread
// has let go of it). Close and DeInitialize wait, bounded, until the handlers
// they closed are gone, so a DeInitialize leaves no descriptor or thread.
//
// Client objects share, once per process: the connector, its handle map and
// callbacks, the strategies and the reactor. Close, WriteAll, AsynchRead and
// DeInitialize of any client object reach the connections of all of them.
// They are released when the library stops.
//
// Ownership: a server object owns its acceptor, strategies, listening
// address and reactor, released by its destructor after its loops have ended.
//
// The shared shapes (forwarders, walks, DeInitialize, class-wide client
// state) are YStreamVariant_T.h's; the traits below hold what differs.

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Thread_Mutex.h>

#include "core/YComm_Impl.h"
#include "yelvo_includes/YStrategyAcceptor.h"
#include "yelvo_includes/YStrategyConnector.h"
#include "yelvo_includes/YStreamVariant_T.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

namespace yelvo_tcp_strategy
{
typedef YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> Handler;
typedef YStrategyAcceptor<Handler, ACE_SOCK_Acceptor> Acceptor;
typedef YStrategyConnector<Handler, ACE_SOCK_Connector> Connector;

struct Traits
{
  typedef YComm_Impl Base;
  typedef yelvo_tcp_strategy::Handler Handler;
  typedef yelvo_tcp_strategy::Acceptor Acceptor;
  typedef yelvo_tcp_strategy::Connector Connector;
  typedef ACE_INET_Addr Addr;
  typedef ACE_Creation_Strategy<Handler> Creation;
  typedef yelvo_variant::StrategyRetire<Handler> Retire;
  static int unknownRead() { return -1; }
  static int unknownWrite() { return -1; }
  enum { READ_FORWARDS = 0, RECORD_FAILURES = 1, WRITEALL_REFUSED = 0, CLOSE_AFTER_LOOPS = 0, DEINIT_IN_DTOR = 1,
         FINI_CONNECTOR = 0, UPDATE_HANDLE_RESULT = 1 };
};
struct ServerTraits : Traits
{
  enum { QUIET_WHEN_IDLE = 1 };
  static bool isOpen(const Acceptor& a) { return a.opened(); }
};
struct ClientTraits : Traits
{
  enum { QUIET_WHEN_IDLE = 0 };
};
}  // namespace yelvo_tcp_strategy

class YTCPComm_Strategy_Server : public YStreamServer_T<yelvo_tcp_strategy::ServerTraits>
{
public:
  ~YTCPComm_Strategy_Server() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int CloseConnection(void* handle) override;
  int Close() override;

  // The listening socket (ACE_INVALID_HANDLE while closed).
  ACE_HANDLE listenHandle() const;

private:
  int SetUp(YCommFactoryConfigData* config);

  ACE_Accept_Strategy<Handler, ACE_SOCK_Acceptor>* m_accept = nullptr;
};

class YTCPComm_Strategy_Client : public YStreamClient_T<yelvo_tcp_strategy::ClientTraits>
{
public:
  int Initialize(YCommFactoryConfigData* config) override;
  int CloseConnection(void* handle) override;
  int Close() override;

private:
  static int SetUp(YComm_Impl* impl, YCommFactoryConfigData* config);
};

#endif
