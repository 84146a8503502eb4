#ifndef YELVO_PIPE_YPIPECOMM_STRATEGY_H
#define YELVO_PIPE_YPIPECOMM_STRATEGY_H

// The "Strategy" and "Asynch" pipe variants: a strategy acceptor (server) or
// connector (client) over the pipe transport, one stream handler per
// connection, activated by the record's concurrency strategy. One server and
// one client template, with a tag per kind and pipe type; the eight names
// below are thin.
//
// Pipe names: the named "Strategy" server listens on the decimal text of its
// port, every other variant uses the server address.
//
// Loops (counted in YComm_Impl; no variant starts or ends a loop itself):
//   - "Asynch": the process-wide reactor for accepts and connects (and for
//     reactive handlers), the process-wide proactor for proactive handlers;
//   - the named "Strategy" server: the process-wide reactor and proactor;
//   - the user-pipe "Strategy" server: a select reactor of its own object;
//   - "Strategy" clients: one select reactor per class.
//
// Threads: the application's threads call every operation; accepts run on
// the reactor's loop thread; callbacks run on that thread, on a
// connection's own thread (kind 4) or on the proactor's loop thread (kind 3).
// Walks over the map (WriteAll, DeInitialize) go over a snapshot taken under
// the map's lock, each handler held until the walk ends.
//
// Results: Initialize 0 or -1 (error recorded); a server whose acceptor is
// not open never reports success. Read: -1 at once for a known handle (the
// handler queues nothing); Read and Write with a handle no connection has:
// 0 on the "Strategy" kind, -1 on the "Asynch" kind, error unchanged.
// WriteAll: "Asynch": every connection tried, 0 when one took the message,
// else -1 with an ERROR record; "Strategy": -1.
// AsynchRead and AsynchWrite: 0. Close and CloseConnection: -1 (the base's).
//
// DeInitialize: the acceptor is finished (server) or the class connector
// closed (client); every connection of the map is taken out of service
// (it sends and delivers nothing more), unmapped, and its stream closed once
// when its handler goes, after its receive path has let go of it (bounded
// wait). A handle used afterwards is unknown. A client connect after a
// DeInitialize of its class reopens the class connector first.
//
// Client objects of one class share, once per process: the connector, its
// map and callbacks, the strategies and the loop objects; every object
// records the class-wide proactor, reactor and thread manager in its base.
// A connection whose Initialize fails after the connect is taken out of
// service and released. The class state is released when the library stops.
//
// Ownership: a server object owns its acceptor, strategies, address and
// reactor, freed by its destructor (which de-initialises a variant still in
// service; the front never deletes one in service).
//
// The shared shapes are YStreamVariant_T.h's; Traits below hold what differs.

#include <ace/SPIPE_Addr.h>

#include "core/YComm_Impl.h"
#include "core/YLock.h"
#include "pipe/SPIPE_Acceptor_Yelvo.h"
#include "platform/pipe/YPipeTransport.h"
#include "yelvo_includes/YStrategyAcceptor.h"
#include "yelvo_includes/YStrategyConnector.h"
#include "yelvo_includes/YStreamVariant_T.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

// The pipe streams' own send and receive calls (every send is MSG_NOSIGNAL
// inside the transport).
template <>
struct YStreamIO<NamedPipeStream>
{
  static ssize_t send_all(NamedPipeStream& s, const void* buf, size_t len, size_t& sent)
  {
    return s.send_n(buf, len, nullptr, &sent);
  }
  static ssize_t recv(NamedPipeStream& s, void* buf, size_t len) { return s.recv(buf, len); }
};

template <>
struct YStreamIO<UserPipeStream>
{
  static ssize_t send_all(UserPipeStream& s, const void* buf, size_t len, size_t& sent)
  {
    return s.send_n(buf, len, nullptr, &sent);
  }
  static ssize_t recv(UserPipeStream& s, void* buf, size_t len) { return s.recv(buf, len); }
};

extern template class YYelvo_Svc_Handler<NamedPipeStream, ACE_MT_SYNCH>;
extern template class YYelvo_Svc_Handler<UserPipeStream, ACE_MT_SYNCH>;

namespace yelvo_pipe_variants
{
// The kinds and pipe types.
struct SpipeAsynch
{
  typedef NamedPipeStream Stream;
  typedef SPIPE_Acceptor_Yelvo PeerAcceptor;
  typedef NamedPipeConnector PeerConnector;
  enum { ASYNCH = 1, NAME_FROM_PORT = 0, OWN_SERVER_REACTOR = 0 };
};
struct SpipeStrategy
{
  typedef NamedPipeStream Stream;
  typedef NamedPipeAcceptor PeerAcceptor;
  typedef NamedPipeConnector PeerConnector;
  enum { ASYNCH = 0, NAME_FROM_PORT = 1, OWN_SERVER_REACTOR = 0 };
};
struct UpipeAsynch
{
  typedef UserPipeStream Stream;
  typedef UserPipeAcceptor PeerAcceptor;
  typedef UserPipeConnector PeerConnector;
  enum { ASYNCH = 1, NAME_FROM_PORT = 0, OWN_SERVER_REACTOR = 0 };
};
struct UpipeStrategy
{
  typedef UserPipeStream Stream;
  typedef UserPipeAcceptor PeerAcceptor;
  typedef UserPipeConnector PeerConnector;
  enum { ASYNCH = 0, NAME_FROM_PORT = 0, OWN_SERVER_REACTOR = 1 };
};
}  // namespace yelvo_pipe_variants

// What the pipe front asks of every pipe variant.
class YPipeVariant : public YComm_Impl
{
public:
  // Initialize succeeded and DeInitialize has not run since.
  virtual bool inService() const = 0;
  // At the library's stop: every connection and the acceptor or connector
  // closed, without the record (which may be gone by then) and without
  // touching the loops (the library's stop ends them).
  virtual void stopAtLibraryEnd() = 0;
};

// A variant template as the pipe front sees it.
template <class VARIANT>
class YPipeFront_T : public VARIANT
{
public:
  bool inService() const override { return this->m_running; }
  void stopAtLibraryEnd() override { this->stopServing(); }
};

namespace yelvo_pipe_variants
{
// What the template needs of a kind: its handler and map owners, the results
// for unknown handles and whether WriteAll is served.
template <class TAG>
struct Traits
{
  typedef YPipeVariant Base;
  typedef YYelvo_Svc_Handler<typename TAG::Stream, ACE_MT_SYNCH> Handler;
  typedef YStrategyAcceptor<Handler, typename TAG::PeerAcceptor> Acceptor;
  typedef YStrategyConnector<Handler, typename TAG::PeerConnector> Connector;
  typedef ACE_SPIPE_Addr Addr;
  typedef ACE_Creation_Strategy<Handler> Creation;
  static bool isOpen(const Acceptor& a) { return a.opened(); }
  typedef yelvo_variant::StrategyRetire<Handler> Retire;
  static int unknownRead() { return TAG::ASYNCH ? -1 : 0; }
  static int unknownWrite() { return TAG::ASYNCH ? -1 : 0; }
  enum { READ_FORWARDS = 1, RECORD_FAILURES = 0, WRITEALL_REFUSED = TAG::ASYNCH ? 0 : 1, QUIET_WHEN_IDLE = 0,
         CLOSE_AFTER_LOOPS = 0, DEINIT_IN_DTOR = 1, FINI_CONNECTOR = 1,
         UPDATE_HANDLE_RESULT = -1 };
};
}  // namespace yelvo_pipe_variants

template <class TAG>
class YPipeServer : public YPipeFront_T<YStreamServer_T<yelvo_pipe_variants::Traits<TAG> > >
{
public:
  typedef typename YStreamServer_T<yelvo_pipe_variants::Traits<TAG> >::Handler Handler;
  typedef typename YStreamServer_T<yelvo_pipe_variants::Traits<TAG> >::Acceptor Acceptor;

  int Initialize(YCommFactoryConfigData* config) override;

private:
  int SetUp(YCommFactoryConfigData* config);
};

template <class TAG>
class YPipeClient : public YPipeFront_T<YStreamClient_T<yelvo_pipe_variants::Traits<TAG> > >
{
public:
  typedef typename YStreamClient_T<yelvo_pipe_variants::Traits<TAG> >::Handler Handler;
  typedef typename YStreamClient_T<yelvo_pipe_variants::Traits<TAG> >::Connector Connector;

  int Initialize(YCommFactoryConfigData* config) override;

private:
  static int SetUp(YComm_Impl* impl, YCommFactoryConfigData* config);
};

class YSPIPEComm_Asynch_Server : public YPipeServer<yelvo_pipe_variants::SpipeAsynch>
{
};
class YSPIPEComm_Asynch_Client : public YPipeClient<yelvo_pipe_variants::SpipeAsynch>
{
};
class YSPIPEComm_Strategy_Server : public YPipeServer<yelvo_pipe_variants::SpipeStrategy>
{
};
class YSPIPEComm_Strategy_Client : public YPipeClient<yelvo_pipe_variants::SpipeStrategy>
{
};
class YUPIPEComm_Asynch_Server : public YPipeServer<yelvo_pipe_variants::UpipeAsynch>
{
};
class YUPIPEComm_Asynch_Client : public YPipeClient<yelvo_pipe_variants::UpipeAsynch>
{
};
class YUPIPEComm_Strategy_Server : public YPipeServer<yelvo_pipe_variants::UpipeStrategy>
{
};
class YUPIPEComm_Strategy_Client : public YPipeClient<yelvo_pipe_variants::UpipeStrategy>
{
};

extern template class YPipeServer<yelvo_pipe_variants::SpipeAsynch>;
extern template class YPipeServer<yelvo_pipe_variants::SpipeStrategy>;
extern template class YPipeServer<yelvo_pipe_variants::UpipeAsynch>;
extern template class YPipeServer<yelvo_pipe_variants::UpipeStrategy>;
extern template class YPipeClient<yelvo_pipe_variants::SpipeAsynch>;
extern template class YPipeClient<yelvo_pipe_variants::SpipeStrategy>;
extern template class YPipeClient<yelvo_pipe_variants::UpipeAsynch>;
extern template class YPipeClient<yelvo_pipe_variants::UpipeStrategy>;

#endif
