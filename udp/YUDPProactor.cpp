/*
 * Sends and receives datagrams through an ACE proactor, where a call only posts an operation and
 * its completion arrives later on the loop thread. Inbound, one read at a time is posted; its
 * completion filters by sender, cuts the datagram into records, expands each one, hands it to the
 * packer and then posts the next read. Outbound, WriteAll goes through the packer to send, which
 * compresses and frames, while Write skips both; the two meet in post_write. The in-flight count
 * and the closed flag tie these paths together and decide when the object may be deleted. The
 * order of use is open, set_asynch_read, close, Release.
 */
#include "udp/YUDPProactor.h"

#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>
#include <ace/Time_Value.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"
#include "udp/YUdpNetPolicy.h"

namespace
{
// Set while this thread runs a completion of any proactor UDP handler: that
// is the shared loop thread, and a close there must not wait for
// completions only it can deliver.
thread_local int t_inCompletion = 0;

// Counts up for the length of one completion, whichever return ends it. It holds no pointer to the
// handler, so its destructor can still run after finish_op has deleted that handler.
struct CompletionScope
{
  CompletionScope() { ++t_inCompletion; }
  ~CompletionScope() { --t_inCompletion; }
};

// Five ASCII digits; -1 for anything else.
long parseHeader(const char* p)
{
  // "00042" runs through 0, 0, 0, 4 and 42. Testing each character also refuses the blanks and
  // signs that strtol would accept.
  long n = 0;
  for (int i = 0; i < YUDPProactor::HEADER; ++i)
  {
    if (p[i] < '0' || p[i] > '9')
      return -1;
    n = n * 10 + (p[i] - '0');
  }
  return n;
}
}  // namespace

// Opens nothing. An allocation that fails leaves a null pointer, which open() turns into -1. The
// compressor and the packer are given the same m_lock, which is declared first in the class and
// therefore outlives both.
YUDPProactor::YUDPProactor(unsigned short port, char* multicastAdd, char* serverAdd, char* sourceAdd,
                           ACE_Proactor* proactor, DGRAM_TYPE kind, COMMTYPE role, bool compression,
                           COMPRESSION_TYPE compressionType, bool packing, unsigned interval,
                           unsigned countThreshold, unsigned sizeThreshold)
    : ACE_Handler(proactor),
      m_socket(nullptr),
      m_mcast(nullptr),
      m_loopback(false),
      m_open(false),
      m_closed(false),
      m_port(port),
      m_completionKey("MulticastHandler Completion key"),
      m_act("MulticastHandler act"),
      m_multicastAdd(multicastAdd),
      m_sourceAdd(sourceAdd),
      m_serverAdd(serverAdd),
      m_readCallback(nullptr),
      m_writeCallback(nullptr),
      m_kind(kind),
      m_role(role),
      m_packingClient(packing && role != COMM_SERVER),
      m_context(compression, compressionType, countThreshold,
                packing ? ClampSizeThreshold(sizeThreshold, compression) : sizeThreshold),
      m_contextPtr(&m_context),
      m_packer(nullptr),
      m_compressor(compression, compressionType, &m_lock),
      m_logLevel(nullptr),
      m_readStarted(false),
      m_opsOpen(false),
      m_expand(new (std::nothrow) char[CY_EXPAND_CAPACITY]),
      m_readBlock(new (std::nothrow) ACE_Message_Block(yelvo_udp::RECEIVE_BUFFER)),
      m_inFlight(0),
      m_released(false)
{
  m_connName[0] = '\0';
  YUDPProactor* self = this;
  m_context.setHandler(self);
  m_packer = new (std::nothrow) Packer(CHNL_UDP, role, packing, true, interval, &m_contextPtr, &m_lock);
}

YUDPProactor::~YUDPProactor()
{
  // The packer goes first, while the context and the lock it was given still exist. After close()
  // the socket's handle is invalid, so the descriptor is closed here only when close() did not do
  // it.
  delete m_packer;
  if (m_socket != nullptr && m_socket->get_handle() != ACE_INVALID_HANDLE)
    yelvo_platform::CloseHandle(m_socket->get_handle());
  deleteSocket();
  delete[] m_expand;
  if (m_readBlock != nullptr)
    m_readBlock->release();
}

// ACE_SOCK_Dgram has no virtual destructor.
void YUDPProactor::deleteSocket()
{
  // For multicast both pointers name one object, so exactly one delete may run, through the
  // derived type. Nulling both makes a repeated call harmless.
  if (m_mcast != nullptr)
    delete m_mcast;
  else
    delete m_socket;
  m_mcast = nullptr;
  m_socket = nullptr;
}

unsigned YUDPProactor::ClampSizeThreshold(unsigned threshold, bool compression)
{
  // MAX_PAYLOAD is 32767 - 5 = 32762, which leaves room for the header in the largest record.
  return yelvo_udp::ClampBatchSize(threshold, compression, MAX_PAYLOAD);
}

void YUDPProactor::set_connection_name(const char* name)
{
  std::snprintf(m_connName, sizeof m_connName, "%s", name != nullptr ? name : "");
}

int YUDPProactor::get_log_type() const
{
  // Loaded once, so the null test and the read see the same pointer even if set_log_type replaces
  // it in between. Without a level the result is 0.
  YLOG_TYPE* level = m_logLevel.load();
  return level != nullptr ? static_cast<int>(__atomic_load_n(level, __ATOMIC_RELAXED)) : 0;
}

void YUDPProactor::log(const char* funcName, int result, const char* text)
{
  m_limiter.log(funcName, m_connName, result, get_log_type(), YLOG_ERROR, text,
                static_cast<unsigned>(std::strlen(text)), 0);
}

ACE_HANDLE YUDPProactor::get_handle() const
{
  return m_socket != nullptr ? m_socket->get_handle() : ACE_INVALID_HANDLE;
}

int YUDPProactor::resolve_server_address()
{
  char name[257];
  if (yelvo_udp::LocalHostName(name, sizeof name) != 0)
  {
    log("YUDPProactor::open", -1, "Get Host name failed");
    return -1;
  }
  // The record's field holds 24 characters; a longer name is replaced by
  // its address, which is also what the socket binds.
  if (std::strlen(name) < YCommFactoryConfigData::ADDRESS_WIDTH)
  {
    // Written into the application's record, terminator included, so a later open with that record
    // finds an address and skips this lookup.
    std::memcpy(m_serverAdd, name, std::strlen(name) + 1);
    return 0;
  }
  char dotted[INET_ADDRSTRLEN];
  if (yelvo_udp::DottedAddress(name, dotted, sizeof dotted) != 0)
  {
    log("YUDPProactor::open", -1, "Get Host name failed");
    return -1;
  }
  // A dotted IPv4 address has at most 15 characters, so it fits the field.
  std::memcpy(m_serverAdd, dotted, std::strlen(dotted) + 1);
  return 0;
}

int YUDPProactor::open()
{
  // Held to the end, so close() and the posting methods cannot meet a half-built socket. Each
  // failure leaves m_socket null and m_open false, so open may be tried again, though not after
  // close().
  std::lock_guard<std::mutex> guard(m_ioLock);
  if (m_open.load())
    return 0;
  if (m_closed.load() || m_serverAdd == nullptr || m_packer == nullptr || m_expand == nullptr ||
      m_readBlock == nullptr || m_readBlock->size() < static_cast<size_t>(yelvo_udp::RECEIVE_BUFFER))
    return -1;
  if (m_serverAdd[0] == '\0' && resolve_server_address() != 0)
    return -1;

  ACE_INET_Addr bindAddr;
  if (yelvo_udp::MakeAddr(bindAddr, m_port, m_serverAdd) != 0)
  {
    log("YUDPProactor::open", -1, "open failed");
    return -1;
  }
  m_loopback = yelvo_udp::UseLoopback(bindAddr);
  yelvo_udp::MakeAddr(m_broadcast, m_port, yelvo_udp::BroadcastAddress(m_loopback));
  const char* iface = yelvo_udp::MulticastInterface(m_loopback);

  switch (m_kind)
  {
    case DGRAM_UNICAST:
      // No address reuse: a second receiver on this address and port must
      // fail (EADDRINUSE) rather than take the traffic.
      m_socket = new (std::nothrow) ACE_SOCK_Dgram;
      if (m_socket == nullptr || m_socket->open(bindAddr, AF_INET, 0, 0) == -1)
      {
        log("YUDPProactor::open", -1, "open failed");
        delete m_socket;
        m_socket = nullptr;
        return -1;
      }
      break;
    case DGRAM_BROADCAST:
      m_socket = new (std::nothrow) ACE_SOCK_Dgram;
      if (m_socket == nullptr || yelvo_udp::OpenBroadcastSocket(*m_socket, m_port) == -1)
      {
        log("YUDPProactor::open", -1, "open failed");
        delete m_socket;
        m_socket = nullptr;
        return -1;
      }
      break;
    case DGRAM_MULTICAST:
    {
      // Checked before a socket exists, so a bad group address leaves nothing to undo. The stored
      // m_group is used again by send() and by the leave in close().
      if (m_multicastAdd == nullptr || yelvo_udp::MakeAddr(m_group, m_port, m_multicastAdd) != 0)
      {
        log("YUDPProactor::open", -1, "join failed");
        return -1;
      }
      // Options 0: bind the port only.
      m_mcast = new (std::nothrow) ACE_SOCK_Dgram_Mcast(static_cast<ACE_SOCK_Dgram_Mcast::options>(0));
      // Both names for one object: the shared code works through m_socket, while join, leave and
      // the delete need the multicast type.
      m_socket = m_mcast;
      if (m_mcast == nullptr || m_mcast->open(bindAddr, iface, 1) == -1)
      {
        log("YUDPProactor::open", -1, "open failed");
        if (m_mcast != nullptr)
          m_mcast->close();
        deleteSocket();
        return -1;
      }
      if (m_mcast->join(m_group, 1, iface) == -1)
      {
        log("YUDPProactor::open", -1, "join failed");
        m_mcast->close();
        deleteSocket();
        return -1;
      }
      break;
    }
    default:
      return -1;
  }

  if (m_reader.open(*this, m_socket->get_handle(), m_completionKey, proactor()) == -1 ||
      m_writer.open(*this, m_socket->get_handle(), m_completionKey, proactor()) == -1)
  {
    log("YUDPProactor::open", -1, "open failed");
    // The descriptor is closed first and then marked invalid, so that nothing closes the same
    // number again when the socket object goes.
    yelvo_platform::CloseHandle(m_socket->get_handle());
    m_socket->set_handle(ACE_INVALID_HANDLE);
    deleteSocket();
    return -1;
  }
  // Set last, when both operations can take work. m_opsOpen is read under m_ioLock; m_open is the
  // quick test that the sending methods make without it.
  m_opsOpen = true;
  m_open.store(true);
  return 0;
}

int YUDPProactor::close()
{
  int rc = 0;
  {
    // Setting the flag under m_ioLock splits all posts in two: those made before are cancelled
    // below, those after are refused. The exchange lets one caller do the work; later calls return
    // 0. Closing a handler that was not opened still marks it closed, and open then refuses.
    std::lock_guard<std::mutex> guard(m_ioLock);
    if (m_closed.exchange(true))
      return 0;
    m_open.store(false);
    if (m_socket != nullptr)
    {
      // Pending operations complete with ECANCELED on the loop thread.
      if (m_opsOpen)
      {
        m_reader.cancel();
        m_writer.cancel();
      }
      // Leaving the group needs the descriptor, so it comes before the close.
      if (m_mcast != nullptr)
        m_mcast->leave(m_group, yelvo_udp::MulticastInterface(m_loopback));
      rc = yelvo_platform::CloseHandle(m_socket->get_handle());
      // Keeps the destructor from closing this number again, which the system may by then have
      // given to another socket.
      m_socket->set_handle(ACE_INVALID_HANDLE);
    }
  }
  // The packing-timer thread sends through this handler; it goes now.
  if (m_packer != nullptr)
  {
    // Done after m_ioLock is given up, because a timer thread in the middle of a send needs that
    // lock to finish. The cast gives null for a packer of another type, which has no timer to stop
    // here.
    typedef CYMCastServerDataPacker_T<Context*> Server;
    Server* server = dynamic_cast<Server*>(m_packer->GetPacker());
    if (server != nullptr)
      server->StopTimer();
  }
  if (t_inCompletion == 0)
  {
    // Up to 2000 sleeps of 1000 microseconds, so about two seconds at least when nothing
    // completes. Whatever is still pending then is left to Release() and finish_op().
    for (int ms = 0; ms < CLOSE_WAIT_MS && m_inFlight.load() > 0; ++ms)
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
    if (m_inFlight.load() > 0)
      log("YUDPProactor::close", -1, "Operations still pending after close, handler kept");
  }
  return rc;
}

void YUDPProactor::Release()
{
  bool last = false;
  {
    // The flag is set and the count read under the lock that finish_op uses, so just one of the
    // two finds the handler both released and idle. With two operations in flight, Release sees 2
    // and leaves; the completions bring the count to 1 and then 0, and the second one deletes.
    std::lock_guard<std::mutex> guard(m_lifeLock);
    m_released = true;
    last = m_inFlight.load() == 0;
  }
  // Outside the block above, since the guard must unlock the mutex before the object that contains
  // it is destroyed.
  if (last)
    delete this;
}

void YUDPProactor::finish_op()
{
  bool last = false;
  {
    // The count drops and the released flag is read in one step. A caller must not touch any
    // member after this method returns, as the object may be gone.
    std::lock_guard<std::mutex> guard(m_lifeLock);
    last = --m_inFlight == 0 && m_released;
  }
  if (last)
    delete this;
}

void YUDPProactor::set_asynch_read(AsynchReadCallback callback)
{
  // Stored before the read is posted, so a datagram that arrives at once finds its callback. The
  // exchange stands last in the test, so a null callback or a server does not use up the one
  // start, and replacing the callback does not post a second read into the single block.
  m_readCallback.store(callback);
  if (callback == nullptr || m_role != COMM_CLIENT || m_readStarted.exchange(true))
    return;
  if (initiate_read_dgram() == -1)
    YLogActivity("YUDPProactor::set_asynch_read", m_connName, ACE_OS::last_error(), get_log_type(),
                 YLOG_ERROR, "Initiate read failed", 20, 0);
}

int YUDPProactor::initiate_read_dgram()
{
  std::lock_guard<std::mutex> guard(m_ioLock);
  if (m_closed.load() || !m_opsOpen)
    return -1;
  ACE_Message_Block* mb = m_readBlock;
  // Rewinds the read and write pointers, so the whole block is free for the next datagram.
  mb->reset();
  // Counted before the read starts: its completion may come first.
  ++m_inFlight;
  size_t got = 0;
  const ssize_t rc = m_reader.recv(mb, got, 0, PF_INET, m_act);
  // 0 means pending and 1 means finished at once; in both cases the count is left for
  // handle_read_dgram to take down.
  if (rc == 0 || rc == 1)
    return 0;
  // Kept across the logging, which may change errno; set_asynch_read reports the value afterwards.
  const int err = errno;
  --m_inFlight;
  log("YUDPProactor::initiate_read_dgram", -1, "recv failed");
  errno = err;
  return -1;
}

void YUDPProactor::handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& result)
{
  CompletionScope scope;
  ACE_Message_Block* mb = result.message_block();
  if (!result.success())
  {
    // ECANCELED is this handler's own close; anything else ends reading.
    if (result.error() != ECANCELED && !m_closed.load())
      log("YUDPProactor::handle_read_dgram", static_cast<int>(result.error()), "recv failed");
    finish_op();
    return;
  }
  if (!m_closed.load() && mb != nullptr)
  {
    // The sender is compared as dotted text, without its port.
    ACE_INET_Addr from;
    result.remote_address(from);
    char sender[64] = {0};
    from.get_host_addr(sender, sizeof sender);
    // The source filter first; then an empty datagram means nothing.
    const size_t n = result.bytes_transferred();
    if (!is_other_source(sender) && n > 0)
      walk(mb->rd_ptr(), n);
  }
  // The next read is posted only now, because the block and the expansion buffer are both in use
  // during the walk. It is counted before finish_op drops this one, so the count goes 1, 2, 1 and
  // does not touch zero while reading goes on. If posting fails on an open handler, clearing the
  // flag lets a later set_asynch_read start again.
  if (!m_closed.load() && initiate_read_dgram() == -1 && !m_closed.load())
    m_readStarted.store(false);
  finish_op();
}

// Records: five ASCII digits N (1 to what is left), then N bytes. A bad
// header ends the walk; what came before it was delivered.
void YUDPProactor::walk(const char* data, size_t n)
{
  // The 15 bytes "00003abc00002de" give length 3 with 10 bytes left after the header, then at
  // position 8 length 2 with 2 left, and the walk ends at 15. With fewer than five bytes left the
  // length is -1, so the subtraction of HEADER is not reached and cannot wrap.
  size_t pos = 0;
  while (pos < n && !m_closed.load())
  {
    const size_t left = n - pos;
    const long len = left >= static_cast<size_t>(HEADER) ? parseHeader(data + pos) : -1;
    if (len < 1 || static_cast<size_t>(len) > left - HEADER)
    {
      log("YUDPProactor::handle_read_dgram", -1, "Malformed record, rest of datagram dropped");
      return;
    }
    const int out = m_compressor.Decompress(m_expand, data + pos + HEADER, static_cast<unsigned>(len),
                                            CY_EXPAND_CAPACITY);
    // Moves on before the result is judged, so a record that expands to nothing is passed over and
    // not read again.
    pos += HEADER + static_cast<size_t>(len);
    if (out <= 0)
    {
      log("YUDPProactor::handle_read_dgram", -1, "Record expands to nothing, skipped");
      continue;
    }
    // The expanded bytes last only until the next record, which reuses the buffer.
    m_packer->UnPackMessage(m_contextPtr, m_expand, out);
  }
}

void YUDPProactor::handle_write_dgram(const ACE_Asynch_Write_Dgram::Result& result)
{
  CompletionScope scope;
  if (result.success() && result.bytes_transferred() > 0)
  {
    // Taken into a local, so removing the callback between the test and the call cannot leave a
    // null call. The size reported is that of the datagram: a 100-byte payload from send() counts
    // as 105.
    AsynchWriteCallback cb = m_writeCallback.load();
    if (cb != nullptr && !m_closed.load())
      cb(static_cast<unsigned>(result.bytes_transferred()),
         reinterpret_cast<void*>(static_cast<intptr_t>(handle())));
  }
  else if (result.error() != ECANCELED)
  {
    log("YUDPProactor::handle_write_dgram", -1, "handle write failed");
  }
  // This is the end of the block that post_write handed over, after success and failure alike.
  if (result.message_block() != nullptr)
    result.message_block()->release();
  finish_op();
}

void YUDPProactor::executeCallBack(const char* data, unsigned length)
{
  AsynchReadCallback cb = m_readCallback.load();
  if (cb != nullptr && length > 0 && !m_closed.load())
    cb(const_cast<char*>(data), length, nullptr);
}

int YUDPProactor::is_other_source(const char* sender) const
{
  // Without a configured source every sender counts as foreign and is dropped. The match is on
  // exact text, so the source must be written in dotted form.
  if (m_sourceAdd == nullptr || sender == nullptr)
    return 1;
  return std::strcmp(sender, m_sourceAdd) != 0;
}

int YUDPProactor::post_write(ACE_Message_Block* mb, const ACE_INET_Addr& to, const char* funcName)
{
  // Takes over mb in every case: it is released here on failure and by handle_write_dgram once
  // posted, so callers must not use it afterwards.
  std::lock_guard<std::mutex> guard(m_ioLock);
  if (m_closed.load() || !m_opsOpen)
  {
    mb->release();
    return -1;
  }
  ++m_inFlight;
  size_t sent = 0;
  const ssize_t rc = m_writer.send(mb, sent, 0, to, m_act);
  if (rc == 0 || rc == 1)
    return 0;
  const int err = errno;
  // Not released: the handler is open, so nobody waits on this count.
  --m_inFlight;
  log(funcName, static_cast<int>(rc), "send failed");
  mb->release();
  errno = err;
  return -1;
}

int YUDPProactor::send(const char* data, int length)
{
  if (m_closed.load() || !m_open.load() || data == nullptr || length < 1)
    return -1;
  if (m_kind == DGRAM_UNICAST)
    return 0;
  // Room for the worst case of compression plus the header. The payload is compressed into place
  // behind a five-byte gap, because its length is known only afterwards.
  const unsigned bound = CYCompressBound(static_cast<unsigned>(length));
  ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(HEADER + static_cast<size_t>(bound));
  // The block object can exist although its data buffer could not be allocated; the space test
  // catches that.
  if (mb == nullptr || mb->space() < HEADER + static_cast<size_t>(bound))
  {
    if (mb != nullptr)
      mb->release();
    errno = ENOMEM;
    return -1;
  }
  const int n = m_compressor.Compress(mb->wr_ptr() + HEADER, data, static_cast<unsigned>(length), bound);
  if (n <= 0)
  {
    log("YUDPProactor::send", -1, "Compression failed");
    mb->release();
    return -1;
  }
  if (n > MAX_PAYLOAD)
  {
    log("YUDPProactor::send", -1, "Payload larger than one datagram, refused");
    mb->release();
    return -1;
  }
  char header[HEADER + 1];
  // A payload of 42 bytes gets "00042" and makes a datagram of 47. The limit checked above keeps
  // the number within five digits, and the terminator is not copied.
  std::snprintf(header, sizeof header, "%05d", n);
  std::memcpy(mb->wr_ptr(), header, HEADER);
  mb->wr_ptr(HEADER + static_cast<size_t>(n));
  return post_write(mb, m_kind == DGRAM_BROADCAST ? m_broadcast : m_group, "YUDPProactor::send");
}

int YUDPProactor::Write(const unsigned char* data, unsigned int length, const char* address)
{
  if (data == nullptr || address == nullptr || length == 0 ||
      length > static_cast<unsigned>(yelvo_udp::MAX_DATAGRAM) || m_closed.load() || !m_open.load())
    return -1;
  ACE_INET_Addr to;
  if (yelvo_udp::MakeAddr(to, m_port, address) != 0)
    return -1;
  ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(length);
  if (mb == nullptr || mb->space() < length)
  {
    if (mb != nullptr)
      mb->release();
    errno = ENOMEM;
    return -1;
  }
  // Copied because the send may finish after this call has returned and the caller has reused its
  // buffer.
  std::memcpy(mb->wr_ptr(), data, length);
  mb->wr_ptr(length);
  return post_write(mb, to, "YUDPProactor::Write");
}

int YUDPProactor::WriteAll(const unsigned char* data, unsigned int length)
{
  // The upper limit is there because PackMessage takes the length as an int.
  if (m_closed.load() || !m_open.load() || m_packer == nullptr || data == nullptr || length == 0 ||
      length > static_cast<unsigned>(INT_MAX))
    return -1;
  // A client with packing on only receives.
  if (m_packingClient)
    return 0;
  const int rc = m_packer->PackMessage(m_contextPtr, reinterpret_cast<const char*>(data),
                                       static_cast<int>(length));
  return rc < 0 ? -1 : 0;
}

int YUDPProactor::Read(unsigned char*&, unsigned int&) { return -1; }
