/*
 * Receives datagrams when an ACE reactor reports the socket readable, and sends them directly on
 * the calling thread. Open binds the socket and registers for read events; each event drains
 * several datagrams, and each one is filtered by sender, expanded and given to the packer.
 * WriteAll goes through the packer to send, which compresses without adding a header, while Write
 * passes bytes unchanged; both end in sendTo. Closing first takes the handler out of the reactor,
 * then closes the socket under the lock that senders use, then stops the packing timer.
 */
#include "udp/YUDPReactor.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "udp/YUdpNetPolicy.h"

// Opens and registers nothing. Failed allocations stay null, and Open refuses to start with them.
// The compressor and the packer are given the same m_lock.
YUDPReactor::YUDPReactor(unsigned short port, char* serverAdd, char* sourceAdd, ACE_Reactor* reactor,
                         DGRAM_TYPE kind, COMMTYPE role, bool compression,
                         COMPRESSION_TYPE compressionType, bool packing, unsigned interval,
                         unsigned countThreshold, unsigned sizeThreshold)
    : ACE_Event_Handler(reactor),
      m_socket(nullptr),
      m_mcast(nullptr),
      m_loopback(false),
      m_open(false),
      m_closed(false),
      m_registered(false),
      m_port(port),
      m_serverAdd(serverAdd),
      m_sourceAdd(sourceAdd),
      m_readCallback(nullptr),
      m_writeCallback(nullptr),
      m_kind(kind),
      m_packingClient(packing && role != COMM_SERVER),
      m_context(compression, compressionType, countThreshold,
                packing ? yelvo_udp::ClampBatchSize(sizeThreshold, compression, MAX_PAYLOAD)
                        : sizeThreshold),
      m_contextPtr(&m_context),
      m_packer(nullptr),
      m_compressor(compression, compressionType, &m_lock),
      m_receive(new (std::nothrow) char[yelvo_udp::RECEIVE_BUFFER]),
      m_expand(new (std::nothrow) char[MAX_PAYLOAD]),
      m_logLevel(nullptr)
{
  m_connName[0] = '\0';
  YUDPReactor* self = this;
  m_context.setHandler(self);
  m_packer = new (std::nothrow) Packer(CHNL_UDP, role, packing, true, interval, &m_contextPtr, &m_lock);
}

YUDPReactor::~YUDPReactor()
{
  // Must come first: it ends event dispatch and the packing timer, both of which use the packer
  // and the buffers deleted below. When Open did not succeed it returns at once.
  close();
  delete m_packer;
  discardSocket();
  delete[] m_receive;
  delete[] m_expand;
}

void YUDPReactor::set_connection_name(const char* name)
{
  // The loop thread reads the name while reporting, so the lock keeps it from seeing a
  // half-written one. A long name is cut to fit, and null becomes an empty name.
  std::lock_guard<std::mutex> guard(m_nameLock);
  std::snprintf(m_connName, sizeof m_connName, "%s", name != nullptr ? name : "");
}

void YUDPReactor::report(const char* text)
{
  // One load serves both the null test and the read, so a pointer swapped in between does no harm.
  YLOG_TYPE* level = m_logLevel.load();
  const int configured = level != nullptr ? static_cast<int>(__atomic_load_n(level, __ATOMIC_RELAXED)) : 0;
  std::lock_guard<std::mutex> guard(m_nameLock);
  m_limiter.log("YUDPReactor::handle_input", m_connName, -1, configured, YLOG_ERROR, text,
                static_cast<unsigned>(std::strlen(text)), 0);
}

ACE_HANDLE YUDPReactor::get_handle() const
{
  return m_socket != nullptr ? m_socket->get_handle() : ACE_INVALID_HANDLE;
}

void YUDPReactor::discardSocket()
{
  // After close() the handle is already invalid and this second close does nothing; in a failed
  // Open it is what frees the descriptor.
  if (m_socket != nullptr)
    m_socket->close();
  // ACE_SOCK_Dgram has no virtual destructor.
  if (m_mcast != nullptr)
    delete m_mcast;
  else
    delete m_socket;
  m_socket = nullptr;
  m_mcast = nullptr;
}

int YUDPReactor::Open()
{
  if (reactor() == nullptr || m_packer == nullptr || m_receive == nullptr || m_expand == nullptr)
    return -1;
  // Works once: a second call gives -1, even while the socket is open. A failed attempt leaves
  // m_socket null and may be repeated.
  if (m_open.load() || m_closed.load() || m_socket != nullptr)
    return -1;
  // The socket is bound by this machine's own host name. m_serverAdd is not used for that; it is
  // the group address in the multicast case below.
  char host[257];
  if (yelvo_udp::LocalHostName(host, sizeof host) != 0)
    return -1;
  ACE_INET_Addr bindAddr;
  if (yelvo_udp::MakeAddr(bindAddr, m_port, host) != 0)
  {
    ACE_ERROR((LM_ERROR, "%p\n", "YUDPReactor::Open"));
    return -1;
  }
  m_loopback = yelvo_udp::UseLoopback(bindAddr);
  yelvo_udp::MakeAddr(m_broadcast, m_port, yelvo_udp::BroadcastAddress(m_loopback));
  const char* iface = yelvo_udp::MulticastInterface(m_loopback);

  switch (m_kind)
  {
    case DGRAM_UNICAST:
    case DGRAM_BROADCAST:
    {
      m_socket = new (std::nothrow) ACE_SOCK_Dgram;
      // A failed allocation takes the same error path as a failed open; deleting the null pointer
      // there has no effect.
      const int rc = m_socket == nullptr ? -1
                     : m_kind == DGRAM_UNICAST
                         // No address reuse: a second receiver fails (EADDRINUSE).
                         ? m_socket->open(bindAddr, AF_INET, 0, 0)
                         : yelvo_udp::OpenBroadcastSocket(*m_socket, m_port);
      if (rc == -1)
      {
        ACE_ERROR((LM_ERROR, "%p\n", "ACE_SOCK_Dgram_Bcast::open"));
        delete m_socket;
        m_socket = nullptr;
        return -1;
      }
      break;
    }
    case DGRAM_MULTICAST:
    {
      m_mcast = new (std::nothrow) ACE_SOCK_Dgram_Mcast(static_cast<ACE_SOCK_Dgram_Mcast::options>(0));
      // Shares the object with m_socket, so receiving, sending and closing need not know the kind;
      // discardSocket deletes it once, by its real type.
      m_socket = m_mcast;
      if (m_mcast == nullptr || m_mcast->open(bindAddr, iface, 1) == -1)
      {
        ACE_ERROR((LM_ERROR, "%p\n", "YUDPReactor::Open -> ACE_SOCK_Dgram_Mcast::open"));
        discardSocket();
        return -1;
      }
      if (m_serverAdd == nullptr || yelvo_udp::MakeAddr(m_group, m_port, m_serverAdd) != 0 ||
          m_mcast->join(m_group, 1, iface) == -1)
      {
        ACE_ERROR((LM_ERROR, "%p\n", "YUDPReactor::Open -> ACE_Sock_Dgram_Mcast::join"));
        discardSocket();
        return -1;
      }
      break;
    }
    default:
      return -1;
  }

  // Set before registering, because an event can be dispatched at once and a callback it runs may
  // call Write or WriteAll, which refuse while this is false.
  m_open.store(true);
  if (reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1)
  {
    ACE_ERROR((LM_ERROR, "ACE_Reactor::register_handler:YUDPReactor\n"));
    m_open.store(false);
    discardSocket();
    return -1;
  }
  // Only a successful registration is recorded, so close() does not remove a handler the reactor
  // does not hold.
  m_registered.store(true);
  return 0;
}

int YUDPReactor::close()
{
  // One caller gets past this; the others return 0. On a handler that is not open nothing changes
  // and m_closed stays false, so Open can still follow.
  if (!m_open.exchange(false))
    return 0;
  m_closed.store(true);
  // Out of the reactor first: this waits for a dispatch running on the loop
  // thread, and no later event can reach this handler or a socket that
  // reuses its descriptor number.
  if (m_registered.exchange(false) && reactor() != nullptr)
    reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  int rc = 0;
  {
    // sendTo holds this lock for its whole system call, so the descriptor cannot be closed in the
    // middle of a send. The group is left first, as that needs the open socket.
    std::lock_guard<std::mutex> guard(m_ioLock);
    if (m_mcast != nullptr)
      m_mcast->leave(m_group, yelvo_udp::MulticastInterface(m_loopback));
    if (m_socket != nullptr)
      rc = m_socket->close();
  }
  if (m_packer != nullptr)
  {
    // Runs without m_ioLock, since a timer thread that is sending needs it to finish.
    typedef CYMCastServerDataPacker_T<Context*> Server;
    Server* server = dynamic_cast<Server*>(m_packer->GetPacker());
    if (server != nullptr)
      server->StopTimer();
  }
  return rc;
}

int YUDPReactor::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
  // The reactor calls this when handle_input returns -1. An invalid handle means the socket is
  // already closed; otherwise close() does the work, and its DONT_CALL flag keeps the removal from
  // calling back into this method.
  if (reactor() == nullptr)
    return 0;
  reactor()->cancel_timer(this, 1);
  if (get_handle() == ACE_INVALID_HANDLE)
    return 0;
  close();
  return 0;
}

// One datagram: result -1 on a real receive error; more is false once the
// socket is drained.
void YUDPReactor::receiveOne(ACE_HANDLE fd, int& result, bool& more)
{
  result = 0;
  more = false;
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // MSG_DONTWAIT makes an empty socket return EAGAIN, which ends the drain; a blocking call would
  // hold up the loop thread and all other handlers on it.
  const ssize_t n = ::recvfrom(fd, m_receive, yelvo_udp::RECEIVE_BUFFER, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0)
  {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    {
      ACE_ERROR((LM_ERROR, "(%P|%t) %p bad read\n", "handle_input logger"));
      result = -1;
    }
    return;
  }
  // Set before the checks below, so a datagram that is filtered out or dropped does not stop the
  // drain while others wait behind it.
  more = true;
  ACE_INET_Addr sender;
  sender.set(&from, static_cast<int>(fromLen));
  char text[32] = {0};
  sender.get_host_addr(text, sizeof text);
  // The source filter first; then an empty datagram means nothing.
  if (is_other_source(text) || n == 0)
    return;
  if (n > MAX_PAYLOAD)
  {
    report("Datagram longer than 32767 bytes, dropped");
    return;
  }
  // The last argument is the size m_expand was allocated with, so the output limit and that
  // allocation must change together.
  const int out = m_compressor.Decompress(m_expand, m_receive, static_cast<unsigned>(n), MAX_PAYLOAD);
  if (out <= 0)
  {
    report("Datagram expands to nothing, dropped");
    return;
  }
  m_packer->UnPackMessage(m_contextPtr, m_expand, out);
}

int YUDPReactor::handle_input(ACE_HANDLE fd)
{
  // The limit returns the loop thread to other handlers even when datagrams keep coming. The
  // closed flag is tested each turn because a callback run by the previous datagram may have
  // closed the handler.
  for (int i = 0; i < DRAIN_LIMIT && !m_closed.load(); ++i)
  {
    int result = 0;
    bool more = false;
    receiveOne(fd, result, more);
    if (result == -1)
      return -1;
    if (!more)
      break;
  }
  return 0;
}

void YUDPReactor::executeCallBack(const char* data, unsigned length)
{
  // The local copy stays valid for the call even if the callback is removed meanwhile. The
  // callback also gets the socket handle, cast to a pointer.
  AsynchReadCallback cb = m_readCallback.load();
  if (cb != nullptr && length > 0 && !m_closed.load())
    cb(const_cast<char*>(data), length, reinterpret_cast<void*>(static_cast<intptr_t>(get_handle())));
}

int YUDPReactor::is_other_source(const char* sender) const
{
  // With no source configured, every datagram is dropped. Otherwise the dotted text must match
  // exactly.
  if (m_sourceAdd == nullptr || sender == nullptr)
    return 1;
  return std::strcmp(sender, m_sourceAdd) != 0;
}

int YUDPReactor::sendTo(const char* data, size_t n, const ACE_INET_Addr& to)
{
  ssize_t rc = -1;
  {
    // The closed test and the system call share one hold of the lock, so a descriptor that close()
    // has given up is not used. The send is finished on return, so the caller keeps ownership of
    // its buffer.
    std::lock_guard<std::mutex> guard(m_ioLock);
    if (m_closed.load() || m_socket == nullptr)
      return -1;
    rc = ::sendto(m_socket->get_handle(), data, n, MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(to.get_addr()), static_cast<socklen_t>(to.get_size()));
  }
  if (rc == -1)
  {
    ACE_ERROR((LM_ERROR, "%p\n", "Write::send"));
    return -1;
  }
  return 0;
}

int YUDPReactor::send(const char* data, int length)
{
  if (m_closed.load() || !m_open.load() || data == nullptr || length < 1)
    return -1;
  // Unicast has no fixed peer to send to, so this reports success without sending; Write, which
  // names its address, is the way to reach one.
  if (m_kind == DGRAM_UNICAST)
    return 0;
  // Sized for the worst case of compression. The n bytes produced are the whole datagram, with no
  // length in front.
  const unsigned bound = CYCompressBound(static_cast<unsigned>(length));
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bound]);
  if (!buffer)
    return -1;
  const int n = m_compressor.Compress(buffer.get(), data, static_cast<unsigned>(length), bound);
  if (n <= 0)
  {
    ACE_ERROR((LM_ERROR, "(%P|%t) YUDPReactor::send: compression failed\n"));
    return -1;
  }
  if (n > MAX_PAYLOAD)
  {
    ACE_ERROR((LM_ERROR, "(%P|%t) YUDPReactor::send: payload of %d bytes refused\n", n));
    return -1;
  }
  return sendTo(buffer.get(), static_cast<size_t>(n), m_kind == DGRAM_BROADCAST ? m_broadcast : m_group);
}

int YUDPReactor::Write(const unsigned char* data, unsigned int length, const char* address)
{
  if (data == nullptr || address == nullptr || length == 0 ||
      length > static_cast<unsigned>(yelvo_udp::MAX_DATAGRAM) || m_closed.load() || !m_open.load())
    return -1;
  ACE_INET_Addr to;
  if (yelvo_udp::MakeAddr(to, m_port, address) != 0)
    return -1;
  // Goes out uncompressed and outside the packer, to the given address on this handler's own port.
  return sendTo(reinterpret_cast<const char*>(data), length, to);
}

int YUDPReactor::WriteAll(const unsigned char* data, unsigned int length)
{
  // PackMessage takes an int length, hence the upper limit.
  if (m_closed.load() || !m_open.load() || m_packer == nullptr || data == nullptr || length == 0 ||
      length > static_cast<unsigned>(INT_MAX))
    return -1;
  // A client with packing on sends nothing and still reports success.
  if (m_packingClient)
    return 0;
  const int rc = m_packer->PackMessage(m_contextPtr, reinterpret_cast<const char*>(data),
                                       static_cast<int>(length));
  return rc < 0 ? -1 : 0;
}

int YUDPReactor::Read(unsigned char*&, unsigned int&) { return -1; }
