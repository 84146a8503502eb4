#ifndef YELVO_PIPE_YPIPECOMM_ONESHOT_H
#define YELVO_PIPE_YPIPECOMM_ONESHOT_H

// The one-shot pipe variants: a one-shot acceptor (server, with its own
// accept thread) or the class-wide one-shot connector (client) over the pipe
// transport, one stream handler per connection.
//
// Names: named pipes take the decimal text of the port on both ends; user
// pipes take the server address on both ends.
//
// Loops: accepts run on the acceptor's thread, which polls the listening
// handle with a wake-up descriptor (the transport's accept never blocks).
// Handlers use the process-wide reactor (timers, reactive handlers) and the
// process-wide proactor (proactive handlers; every client handler), joined
// through YComm_Impl's counted loops: a DeInitialize gives its use back and
// never ends a loop another user counts on.
//
// Handlers: the stream handler with the default holders (five-digit frames,
// pass-through compressor), so both ends frame alike. A proactive handler
// leaves its map by itself when its receiving ends (peer close, failed
// read), after the one zero-length call; it is then an unknown handle. A
// reactive server handler stays mapped, refusing sends, until DeInitialize.
//
// Results: Initialize 0 or -1 (error recorded); a server whose acceptor is
// not open never reports success, and a server Initialize after its
// DeInitialize opens the acceptor again. Read with a known handle: -1 at
// once (the handler queues nothing). Unknown handle: Read -1 on the user-pipe
// server and 0 on the other three; Write 0 on all four. WriteAll: every
// connection tried, 0 when one took the message, else -1 with an ERROR
// record (YStreamVariant_T.h). AsynchRead and AsynchWrite: 0. Close and
// CloseConnection: -1 (the base's).
//
// DeInitialize: the server finishes its acceptor (accept thread joined) and
// the client closes the class connector; then every connection of the map
// is taken out of service, unmapped and released once its receive path has
// let go (bounded wait), so its stream is closed once and the peer sees the
// end. A later client Initialize connects again through the same connector.
//
// Client objects of one class share the connector, its map and callbacks,
// its strategy and the loop objects (every object records them in its base),
// built once per process and released when the library stops.
//
// Ownership: a server object owns its acceptor, strategy and address, freed
// by its destructor (which de-initialises a variant still in service).

#include <ace/SPIPE_Addr.h>

#include <atomic>

#include "pipe/YPIPEComm_Strategy.h"
#include "yelvo_includes/YOneshotAcceptWait.h"
#include "yelvo_includes/YOneshotAcceptor.h"
#include "yelvo_includes/YOneshotConnector.h"
#include "yelvo_includes/YStreamVariant_T.h"

// The transport's accept polls once: the accept thread waits in a poll.
template <>
struct YOneshotAcceptWait<NamedPipeAcceptor> : YOneshotPollWait
{
};
template <>
struct YOneshotAcceptWait<UserPipeAcceptor> : YOneshotPollWait
{
};

// The stream handler with what the one-shot acceptor and connector ask of a
// handler: the back-reference to its owner's map, and abandon().
template <class STREAM>
class YOneshotPipe_Svc_Handler : public YYelvo_Svc_Handler<STREAM, ACE_MT_SYNCH>
{
public:
  typedef YYelvo_Svc_Handler<STREAM, ACE_MT_SYNCH> Base;

  YOneshotPipe_Svc_Handler() : m_owner(nullptr), m_left(false) {}

  void owner(YOneshotOwner* o) { m_owner.store(o); }
  // A handler that never reached anyone (failed connect or activation):
  // closed without a word to its owner, which unbinds and frees it.
  void abandon()
  {
    m_left.store(true);
    this->close_connection();
  }

  // Receiving has ended (after the base's one zero-length call): out of
  // service, and out of its owner's map.
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& result) override
  {
    this->hold_ref();
    const bool ended = !result.success() || result.bytes_transferred() == 0;
    const bool wasClosing = this->is_closing();
    Base::handle_read_stream(result);
    if (ended && !wasClosing)
    {
      this->close_connection();
      leave_owner();
    }
    this->release_ref();
  }

  // Owner's close (DeInitialize): it unmaps the handler itself.
  void detach() { m_left.store(true); }

private:
  void leave_owner()
  {
    if (m_left.exchange(true))
      return;
    YOneshotOwner* o = m_owner.load();
    if (o != nullptr)
      o->handler_closed(this->get_handle(), this);
  }

  std::atomic<YOneshotOwner*> m_owner;
  std::atomic<bool> m_left;
};

namespace yelvo_pipe_variants
{
struct SpipeOneshot
{
  typedef NamedPipeStream Stream;
  typedef NamedPipeAcceptor PeerAcceptor;
  typedef NamedPipeConnector PeerConnector;
  enum { NAME_FROM_PORT = 1, UNKNOWN_READ = 0 };
};
struct UpipeOneshot
{
  typedef UserPipeStream Stream;
  typedef UserPipeAcceptor PeerAcceptor;
  typedef UserPipeConnector PeerConnector;
  enum { NAME_FROM_PORT = 0, UNKNOWN_READ = -1 };
};
}  // namespace yelvo_pipe_variants

namespace yelvo_pipe_variants
{
// What the template needs of a one-shot kind.
template <class TAG>
struct OneshotTraits
{
  typedef YPipeVariant Base;
  typedef YOneshotPipe_Svc_Handler<typename TAG::Stream> Handler;
  typedef YOneshotAcceptor<Handler, typename TAG::PeerAcceptor> Acceptor;
  typedef YOneshotConnector<Handler, typename TAG::PeerConnector> Connector;
  typedef ACE_SPIPE_Addr Addr;
  typedef YNoCreation Creation;
  static bool isOpen(const Acceptor& a) { return a.is_open(); }
  typedef yelvo_variant::DetachRetire<Handler> Retire;
  static int unknownWrite() { return 0; }
  enum { READ_FORWARDS = 1, RECORD_FAILURES = 0, WRITEALL_REFUSED = 0, QUIET_WHEN_IDLE = 1, CLOSE_AFTER_LOOPS = 0,
         DEINIT_IN_DTOR = 1, FINI_CONNECTOR = 1, UPDATE_HANDLE_RESULT = -1 };
};
template <class TAG>
struct OneshotServerTraits : OneshotTraits<TAG>
{
  static int unknownRead() { return TAG::UNKNOWN_READ; }
};
template <class TAG>
struct OneshotClientTraits : OneshotTraits<TAG>
{
  static int unknownRead() { return 0; }
};
}  // namespace yelvo_pipe_variants

template <class TAG>
class YPipeOneshotServer : public YPipeFront_T<YStreamServer_T<yelvo_pipe_variants::OneshotServerTraits<TAG> > >
{
public:
  typedef typename YStreamServer_T<yelvo_pipe_variants::OneshotServerTraits<TAG> >::Handler Handler;
  typedef typename YStreamServer_T<yelvo_pipe_variants::OneshotServerTraits<TAG> >::Acceptor Acceptor;

  int Initialize(YCommFactoryConfigData* config) override;

private:
  int SetUp(YCommFactoryConfigData* config);
};

template <class TAG>
class YPipeOneshotClient : public YPipeFront_T<YStreamClient_T<yelvo_pipe_variants::OneshotClientTraits<TAG> > >
{
public:
  typedef typename YStreamClient_T<yelvo_pipe_variants::OneshotClientTraits<TAG> >::Handler Handler;
  typedef typename YStreamClient_T<yelvo_pipe_variants::OneshotClientTraits<TAG> >::Connector Connector;

  // The connect flags (the overlapped bit is masked off by the connector).
  enum { CONNECT_FLAGS = 0x40000002 };

  int Initialize(YCommFactoryConfigData* config) override;

private:
  static int SetUp(YComm_Impl* impl, YCommFactoryConfigData* config);
};

class YSPIPEComm_Oneshot_Server : public YPipeOneshotServer<yelvo_pipe_variants::SpipeOneshot>
{
};
class YSPIPEComm_Oneshot_Client : public YPipeOneshotClient<yelvo_pipe_variants::SpipeOneshot>
{
};
class YUPIPEComm_Oneshot_Server : public YPipeOneshotServer<yelvo_pipe_variants::UpipeOneshot>
{
};
class YUPIPEComm_Oneshot_Client : public YPipeOneshotClient<yelvo_pipe_variants::UpipeOneshot>
{
};

extern template class YPipeOneshotServer<yelvo_pipe_variants::SpipeOneshot>;
extern template class YPipeOneshotServer<yelvo_pipe_variants::UpipeOneshot>;
extern template class YPipeOneshotClient<yelvo_pipe_variants::SpipeOneshot>;
extern template class YPipeOneshotClient<yelvo_pipe_variants::UpipeOneshot>;

#endif
