#ifndef YELVO_PLATFORM_PIPE_YPIPETRANSPORT_H
#define YELVO_PLATFORM_PIPE_YPIPETRANSPORT_H

// The pipe transport: what the pipe channel uses where Windows has named pipes
// and ACE's user pipes. ACE's SPIPE and UPIPE classes do not work on Linux, so
// these classes give ACE_Acceptor, ACE_Strategy_Acceptor and ACE_Connector
// (and their accept and connect strategies) the peer acceptor, connector and
// stream they expect: PEER_ADDR and PEER_STREAM, open, accept, connect,
// complete, get_handle, enable/disable, close, send and recv.
//
// Named pipes are UNIX-domain stream sockets in the private pipe directory
// (YPipeNames.h), one server per name:
// - a server holds an exclusive flock on "<name>.lock" beside its socket for
//   as long as it listens, so liveness is known without connecting to it;
// - a name whose server is alive (in any process) gives EADDRINUSE; a socket
//   left by a dead server is removed and bound again; a file of any other kind
//   is never removed (EADDRINUSE);
// - close removes the socket file (when it is still ours); lock files stay.
// User pipes live in-process only: a registry keyed by the same canonical
// names (a namespace apart from named pipes). connect makes a socketpair and
// queues one end at the acceptor, whose listening handle is an eventfd that
// is readable while ends are pending.
//
// Common rules:
// - accept never blocks without a time-out: with no time-out it polls once and
//   fails with EWOULDBLOCK when nothing is pending, so a reactor thread woken
//   spuriously on a blocking listener is never stuck;
// - connect completes or fails at once (it never answers "in progress"); flags,
//   permissions, local address and reuse_addr are ignored;
// - every send passes MSG_NOSIGNAL: a peer that has gone gives EPIPE;
// - every descriptor is close-on-exec;
// - streams close through yelvo_platform::CloseHandle, since the proactor may
//   have had operations on them. Like ACE's streams they do not close on
//   destruction: their owner (the service handler) closes them once.
// Results: 0 (or a byte count) on success, -1 with errno set.
// Threads: an acceptor or stream object is used by one thread at a time, as
// ACE's are; the user-pipe registry has its own lock.

#include <ace/IPC_SAP.h>
#include <ace/SPIPE_Addr.h>
#include <ace/Time_Value.h>

#include <sys/socket.h>

#include <string>

namespace yelvo_pipe
{
// A connected pipe end (either kind).
class YPipeStream : public ACE_IPC_SAP
{
public:
  typedef ACE_SPIPE_Addr PEER_ADDR;

  YPipeStream();
  explicit YPipeStream(ACE_HANDLE h);

  ssize_t send(const void* buf, size_t n) const;
  ssize_t send(const void* buf, size_t n, int flags) const;
  // Waits up to *timeout for room (null: no limit), then sends what fits.
  ssize_t send(const void* buf, size_t n, const ACE_Time_Value* timeout) const;
  ssize_t recv(void* buf, size_t n) const;
  ssize_t recv(void* buf, size_t n, int flags) const;
  ssize_t recv(void* buf, size_t n, const ACE_Time_Value* timeout) const;
  // All n bytes, or -1 (or 0 at the peer's end of stream for recv_n). Works on
  // blocking and non-blocking handles; with a time-out, each wait for room or
  // data lasts at most that long (ETIME). *transferred gets the bytes moved.
  ssize_t send_n(const void* buf, size_t n, const ACE_Time_Value* timeout = nullptr,
                 size_t* transferred = nullptr) const;
  ssize_t recv_n(void* buf, size_t n, const ACE_Time_Value* timeout = nullptr,
                 size_t* transferred = nullptr) const;

  // Closes the handle once (through the proactor layer's close path).
  int close();
  int close_writer();
  int close_reader();

  // The pipe address: the canonical name of the pipe this end belongs to.
  // get_remote_addr fails with ENOTCONN when the handle is not connected.
  int get_local_addr(PEER_ADDR& addr) const;
  int get_remote_addr(PEER_ADDR& addr) const;
  void pipe_name(const std::string& canonical);

  void dump() const {}

private:
  ACE_SPIPE_Addr m_name;
};

// Stream types of the two kinds, kept apart so that a handler class of one
// kind never shares class-wide state with the other.
class YNamedPipeStream : public YPipeStream
{
};
class YUserPipeStream : public YPipeStream
{
};

// Named-pipe server end.
class YNamedPipeAcceptor : public ACE_IPC_SAP
{
public:
  typedef ACE_SPIPE_Addr PEER_ADDR;
  typedef YNamedPipeStream PEER_STREAM;

  YNamedPipeAcceptor();
  // Opens at once; check get_handle() for the outcome.
  explicit YNamedPipeAcceptor(const ACE_SPIPE_Addr& local, int reuse_addr = 1);
  ~YNamedPipeAcceptor();

  // EADDRINUSE while the name has a live server, or holds a file that is not
  // a socket; EISCONN when this acceptor is already open.
  int open(const ACE_SPIPE_Addr& local, int reuse_addr = 1, int protocol_family = PF_UNIX,
           int backlog = SOMAXCONN);
  // With a null timeout: one poll, EWOULDBLOCK when nothing is pending. With a
  // timeout: waits up to that long (ETIME). The new end is blocking.
  int accept(YNamedPipeStream& stream, ACE_SPIPE_Addr* remote = nullptr,
             ACE_Time_Value* timeout = nullptr, bool restart = true,
             bool reset_new_handle = false) const;
  // Removes the socket file, closes the listener and drops the liveness lock.
  int close();
  int get_local_addr(ACE_SPIPE_Addr& addr) const;
  // Path of the socket file while open (tests and diagnostics).
  const std::string& socket_path() const { return m_path; }

  void dump() const {}

private:
  YNamedPipeAcceptor(const YNamedPipeAcceptor&) = delete;
  YNamedPipeAcceptor& operator=(const YNamedPipeAcceptor&) = delete;

  std::string m_name;  // canonical
  std::string m_path;
  std::string m_dir;
  int m_lockFd;
  unsigned long long m_dev;
  unsigned long long m_ino;
};

// Named-pipe client end.
class YNamedPipeConnector
{
public:
  typedef ACE_SPIPE_Addr PEER_ADDR;
  typedef YNamedPipeStream PEER_STREAM;

  YNamedPipeConnector() {}
  // ENOENT or ECONNREFUSED when nobody serves the name. A null timeout waits
  // while the server's backlog is full; a zero one fails then (ETIMEDOUT).
  int connect(YNamedPipeStream& stream, const ACE_SPIPE_Addr& remote,
              ACE_Time_Value* timeout = nullptr, const ACE_Addr& local = ACE_Addr::sap_any,
              int reuse_addr = 0, int flags = 0, int perms = 0);
  // Connects complete at once: 0 while the stream has a handle.
  int complete(YNamedPipeStream& stream, ACE_SPIPE_Addr* remote = nullptr,
               const ACE_Time_Value* timeout = nullptr);
  bool reset_new_handle(ACE_HANDLE) { return false; }
  void dump() const {}
};

// User-pipe server end.
class YUserPipeAcceptor : public ACE_IPC_SAP
{
public:
  typedef ACE_SPIPE_Addr PEER_ADDR;
  typedef YUserPipeStream PEER_STREAM;

  YUserPipeAcceptor();
  explicit YUserPipeAcceptor(const ACE_SPIPE_Addr& local, int reuse_addr = 1);
  ~YUserPipeAcceptor();

  // EADDRINUSE when an acceptor of this process has the name.
  int open(const ACE_SPIPE_Addr& local, int reuse_addr = 1, int protocol_family = PF_UNIX,
           int backlog = SOMAXCONN);
  int accept(YUserPipeStream& stream, ACE_SPIPE_Addr* remote = nullptr,
             ACE_Time_Value* timeout = nullptr, bool restart = true,
             bool reset_new_handle = false) const;
  // Unregisters the name and closes the ends still pending.
  int close();
  int get_local_addr(ACE_SPIPE_Addr& addr) const;

  void dump() const {}

private:
  YUserPipeAcceptor(const YUserPipeAcceptor&) = delete;
  YUserPipeAcceptor& operator=(const YUserPipeAcceptor&) = delete;

  std::string m_name;
  void* m_entry;  // the registry's entry while open
};

// User-pipe client end.
class YUserPipeConnector
{
public:
  typedef ACE_SPIPE_Addr PEER_ADDR;
  typedef YUserPipeStream PEER_STREAM;

  YUserPipeConnector() {}
  // ENOENT when no acceptor of this process has the name; ECONNREFUSED when
  // its backlog is full.
  int connect(YUserPipeStream& stream, const ACE_SPIPE_Addr& remote,
              ACE_Time_Value* timeout = nullptr, const ACE_Addr& local = ACE_Addr::sap_any,
              int reuse_addr = 0, int flags = 0, int perms = 0);
  int complete(YUserPipeStream& stream, ACE_SPIPE_Addr* remote = nullptr,
               const ACE_Time_Value* timeout = nullptr);
  bool reset_new_handle(ACE_HANDLE) { return false; }
  void dump() const {}
};
}  // namespace yelvo_pipe

// The names the pipe instantiations use where Windows uses ACE_SPIPE_* and
// ACE_UPIPE_*.
typedef ACE_SPIPE_Addr PipeAddr;
typedef yelvo_pipe::YNamedPipeStream NamedPipeStream;
typedef yelvo_pipe::YNamedPipeAcceptor NamedPipeAcceptor;
typedef yelvo_pipe::YNamedPipeConnector NamedPipeConnector;
typedef yelvo_pipe::YUserPipeStream UserPipeStream;
typedef yelvo_pipe::YUserPipeAcceptor UserPipeAcceptor;
typedef yelvo_pipe::YUserPipeConnector UserPipeConnector;

#endif
