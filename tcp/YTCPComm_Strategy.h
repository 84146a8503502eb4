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
// (kind 3). Write and WriteAll take no lock of the variant; Close and
// CloseConnection are serialised by its lock.
//
// Results: Initialize 0 or -1 (error code and text recorded); Read -1 at once
// (the stream handler queues nothing); Write the handler's result, -1 for an
// unknown handle; WriteAll 0 (each handler is tried; a handler is held while
// it is written to, so a concurrent close never frees it or lets its
// descriptor be reused under the write); CloseConnection 0, -1 for an unknown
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

#include <ace/Atomic_Op.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread_Mutex.h>

#include "core/YComm_Impl.h"
#include "core/YLock.h"
#include "yelvo_includes/YStrategyAcceptor.h"
#include "yelvo_includes/YStrategyConnector.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

namespace yelvo_tcp_strategy
{
typedef YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> Handler;
typedef YStrategyAcceptor<Handler, ACE_SOCK_Acceptor> Acceptor;
typedef YStrategyConnector<Handler, ACE_SOCK_Connector> Connector;
}  // namespace yelvo_tcp_strategy

class YTCPComm_Strategy_Server : public YComm_Impl
{
public:
  typedef yelvo_tcp_strategy::Handler Handler;
  typedef yelvo_tcp_strategy::Acceptor Acceptor;

  YTCPComm_Strategy_Server();
  ~YTCPComm_Strategy_Server() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, void* handle) override;
  int CloseConnection(void* handle) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;
  int UpdateClientHandle(void* handle) override;

  // The listening socket (ACE_INVALID_HANDLE while closed) and the acceptor.
  ACE_HANDLE listenHandle() const;
  Acceptor* acceptor() const { return m_acceptor; }

private:
  int SetUp(YCommFactoryConfigData* config);

  Acceptor* m_acceptor;
  ACE_Concurrency_Strategy<Handler>* m_concurrency;
  ACE_Creation_Strategy<Handler>* m_creation;
  ACE_Accept_Strategy<Handler, ACE_SOCK_Acceptor>* m_accept;
  ACE_Select_Reactor* m_reactorImpl;
  ACE_Reactor* m_ownReactor;
  ACE_INET_Addr* m_address;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> m_setUp;
  ACE_Thread_Mutex m_setUpLock;
  YLock m_lock;
  bool m_closed;
  bool m_running;  // Initialize succeeded and DeInitialize has not run
};

class YTCPComm_Strategy_Client : public YComm_Impl
{
public:
  typedef yelvo_tcp_strategy::Handler Handler;
  typedef yelvo_tcp_strategy::Connector Connector;

  YTCPComm_Strategy_Client();
  ~YTCPComm_Strategy_Client() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, void* handle) override;
  int CloseConnection(void* handle) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;
  int UpdateClientHandle(void* handle) override;

  // The class-wide connector (null before the first set-up).
  static Connector* connector();

private:
  static int SetUp(YComm_Impl* impl, YCommFactoryConfigData* config);

  YLock m_lock;
  bool m_closed;
  bool m_running;
};

#endif
