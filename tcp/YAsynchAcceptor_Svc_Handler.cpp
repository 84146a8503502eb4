#include "tcp/YAsynchAcceptor_Svc_Handler.h"

#include <ace/ACE.h>
#include <ace/Flag_Manip.h>
#include <ace/OS_NS_errno.h>
#include <ace/Proactor.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/CY_YELVO_Logger.h"
#include "pipeline/CYMsg_Queue_Data.h"

namespace
{
const char kOpen[] = "YAsynchAcceptor_Svc_Handler::open";
const char kSetRead[] = "YAsynchAcceptor_Svc_Handler::set_asynch_read";
const char kInitRead[] = "YAsynchAcceptor_Svc_Handler::initiate_read_stream";
const char kReadStream[] = "YAsynchAcceptor_Svc_Handler::handle_read_stream";
const char kWriteStream[] = "YAsynchAcceptor_Svc_Handler::handle_write_stream";
const char kDrain[] = "YAsynchAcceptor_Svc_Handler::initiate_read_stream_result";
const char kDefrag[] = "YAsynchAcceptor_Svc_Handler::DeFragmentPacket";
const char kExec[] = "YAsynchAcceptor_Svc_Handler::executeCallBack";
const char kSend[] = "YAsynchAcceptor_Svc_Handler::send";
}  // namespace

YAsynchAcceptor_Svc_Handler::YAsynchAcceptor_Svc_Handler()
    : m_pendingReads(0),
      m_handle(ACE_INVALID_HANDLE),
      m_readCallback(nullptr),
      m_writeCallback(nullptr),
      m_context(nullptr),
      m_readBlock(16),
      m_logLevel(nullptr),
      m_connName(nullptr),
      m_peerLimiter(nullptr),
      m_opened(false),
      m_closed(false),
      m_broken(false),
      m_receiveEnded(false),
      m_endReported(false)
{
  // A stream handler sends an empty message as a header that announces 0
  // bytes: consumed with the decompression record; the connection stays.
  m_core.setEmptyBody(YStreamCore::EMPTY_SKIPPED);
  // Wire blocks come from and go back to the write tracker's pool.
  m_core.setBlockSource(&m_writes);
}

YAsynchAcceptor_Svc_Handler::~YAsynchAcceptor_Svc_Handler()
{
  // The socket has been closed through the close path by now, so no
  // operation can still use these blocks.
  m_writes.releaseAll();
}

int YAsynchAcceptor_Svc_Handler::get_log_type() const
{
  return m_logLevel != nullptr ? static_cast<int>(__atomic_load_n(m_logLevel, __ATOMIC_RELAXED)) : -1;
}

void YAsynchAcceptor_Svc_Handler::log(const char* func, int level, int result, const char* text,
                                      ACE_HANDLE socket)
{
  YLogActivity(func, get_connection_name(), result, get_log_type(), level, text,
               static_cast<unsigned>(std::strlen(text)), socket);
}

void YAsynchAcceptor_Svc_Handler::logPeer(const char* func, int level, int result, const char* text,
                                          ACE_HANDLE socket)
{
  if (m_peerLimiter == nullptr)
    return log(func, level, result, text, socket);
  m_peerLimiter->log(func, get_connection_name(), result, get_log_type(), level, text,
                     static_cast<unsigned>(std::strlen(text)), socket);
}

void YAsynchAcceptor_Svc_Handler::open(ACE_HANDLE h, ACE_Message_Block&, int role,
                                       ACE_Proactor* proactor)
{
  if (this->proactor() == nullptr)
    this->proactor(role == 8 && proactor != nullptr ? proactor : ACE_Proactor::instance());
  m_handle = h;
  if (!m_core.allocate() || m_rs.open(*this, h, 0, this->proactor()) == -1)
  {
    log(kOpen, YLOG_ERROR, -1, "ACE_Asynch_Read_Stream::open failed", 0);
    return;
  }
  if (ACE::set_flags(h, ACE_NONBLOCK) == -1)
  {
    log(kOpen, YLOG_ERROR, -1, "Error Setting Socket to Non Blocking Mode", 0);
    return;
  }
  if (m_ws.open(*this, h, 0, this->proactor()) == -1)
  {
    log(kOpen, YLOG_ERROR, -1, "Initiate write stream failed", 0);
    return;
  }
  m_opened = true;
}

int YAsynchAcceptor_Svc_Handler::close()
{
  m_closed = true;
  return 0;
}

bool YAsynchAcceptor_Svc_Handler::has_no_pending_io() const
{
  return m_pendingReads.load() <= 0 && m_writes.inFlight() < 1;
}

int YAsynchAcceptor_Svc_Handler::Read(unsigned char*& data, unsigned int& length)
{
  data = nullptr;
  length = 0;
  return -1;
}

void YAsynchAcceptor_Svc_Handler::set_asynch_read(AsynchReadCallback callback)
{
  m_readCallback = callback;
  if (m_receiveEnded.load() || m_closed.load())
    return;
  // Only one zero-byte read is ever posted: a second one would find the
  // socket drained and look like a close.
  int expected = 0;
  if (!m_pendingReads.compare_exchange_strong(expected, 1))
    return;
  if (m_receiveEnded.load() || !m_opened || initiate_read_stream() == -1)
  {
    --m_pendingReads;
    if (!m_receiveEnded.load())
      log(kSetRead, YLOG_ERROR, ACE_OS::last_error(), "Initiate read failed", 0);
  }
}

// The caller has counted the read as pending already: its completion may run
// on the loop thread before this returns.
int YAsynchAcceptor_Svc_Handler::initiate_read_stream()
{
  m_readBlock.reset();
  if (m_rs.read(m_readBlock, 0) == -1)
  {
    log(kInitRead, YLOG_ERROR, -1, "Initiate read stream failed", 0);
    return -1;
  }
  return 0;
}

bool YAsynchAcceptor_Svc_Handler::repost()
{
  ++m_pendingReads;
  if (initiate_read_stream() == 0)
    return true;
  --m_pendingReads;
  return false;
}

int YAsynchAcceptor_Svc_Handler::initiate_read_stream_result(ACE_HANDLE h)
{
  int err = 0;
  int n = m_core.drainInto(h, err);
  if (n == -1)
  {
    logPeer(kDrain, YLOG_ERROR, err, "WSARecv failed", 0);
  }
  return n;
}

void YAsynchAcceptor_Svc_Handler::reportEnd()
{
  AsynchReadCallback cb = m_readCallback.load();
  if (cb == nullptr || m_closed.load())
    return;
  if (m_endReported.exchange(true))
    return;
  char empty[1] = {0};
  cb(empty, 0, reinterpret_cast<void*>(static_cast<intptr_t>(m_handle)));
}

void YAsynchAcceptor_Svc_Handler::endReceiving(const char* text, int result)
{
  m_receiveEnded = true;
  --m_pendingReads;
  if (m_readCallback.load() != nullptr && !m_closed.load() && text != nullptr)
    logPeer(kReadStream, YLOG_ERROR, result, text, m_handle);
  reportEnd();
}

void YAsynchAcceptor_Svc_Handler::handle_read_stream(const ACE_Asynch_Read_Stream::Result& result)
{
  if (m_receiveEnded.load() || m_closed.load())
  {
    // A read posted before receiving ended, or after the application closed.
    m_receiveEnded = true;
    --m_pendingReads;
    return;
  }
  if (!result.success())
  {
    endReceiving("Client connection reset", static_cast<int>(result.error()));
    return;
  }
  int n = static_cast<int>(result.bytes_transferred());
  if (n == 0)
    n = initiate_read_stream_result(m_handle);
  if (n < 1 && n != YStreamCore::DRAIN_EMPTY)
  {
    endReceiving("read message failed", -1);
    return;
  }
  if (n > 0)
    YLogActivity(kReadStream, get_connection_name(), n, get_log_type(), YLOG_TRACE, "CLIENT MESSAGE",
                 14, 0);
  if (!repost())
  {
    endReceiving("Initiate read stream failed", -1);
    return;
  }
  --m_pendingReads;
  if (n == YStreamCore::DRAIN_EMPTY)
    return;  // a wake-up with nothing to read is no close: wait again
  if (m_core.processDrained(n, *this) == -1)
  {
    // The peer's framing is broken: no later byte can be trusted.
    m_receiveEnded = true;
    if (m_readCallback.load() != nullptr && !m_closed.load())
      logPeer(kDefrag, YLOG_ERROR, -1, "Invalid frame length, connection broken", m_handle);
    reportEnd();
  }
}

void YAsynchAcceptor_Svc_Handler::DeFragmentPacket(const char* data, int len)
{
  m_core.feed(data, len, *this);
}

void YAsynchAcceptor_Svc_Handler::deliverBody(const char* data, unsigned len)
{
  if (m_context != nullptr)
    m_context->unpackMessage(data, len);
}

void YAsynchAcceptor_Svc_Handler::decompressFailed(int result)
{
  logPeer(kDefrag, YLOG_ERROR, result, "Data uncompresison failed", 0);
}

int YAsynchAcceptor_Svc_Handler::mark_broken()
{
  if (!m_broken.exchange(true) && m_handle != ACE_INVALID_HANDLE)
    return ::shutdown(m_handle, SHUT_RDWR);
  return 0;
}

void YAsynchAcceptor_Svc_Handler::executeCallBack(const char* data, unsigned len)
{
  AsynchReadCallback cb = m_readCallback.load();
  if (cb == nullptr || m_closed.load())
    return;
  if (len == 0)
  {
    // The socket is shut down here and closed once, when the connection is
    // released: its number must not be freed while the server still maps it.
    const int rc = mark_broken();
    logPeer(kExec, YLOG_INFO, rc, "ZERO byte message; close socket result", m_handle);
    reportEnd();
    return;
  }
  cb(const_cast<char*>(data), len, reinterpret_cast<void*>(static_cast<intptr_t>(m_handle)));
}

int YAsynchAcceptor_Svc_Handler::send(const char* data, int len)
{
  ACE_Message_Block* mb = build_send(data, len);
  return mb != nullptr ? post_send(mb) : -1;
}

ACE_Message_Block* YAsynchAcceptor_Svc_Handler::build_send(const char* data, int len)
{
  if (m_broken.load() || m_closed.load() || !m_opened)
    return nullptr;
  int why = 0;
  ACE_Message_Block* mb = m_core.buildWire(data, len, why);
  if (mb == nullptr)
    log(kSend, YLOG_ERROR, why == YStreamCore::WIRE_NO_MEMORY ? ENOMEM : -1, "Write message failed", 0);
  return mb;
}

int YAsynchAcceptor_Svc_Handler::post_send(ACE_Message_Block* mb)
{
  if (m_broken.load() || m_closed.load())
  {
    // Closed since the block was built: nothing goes out.
    m_writes.giveBack(static_cast<YWireBlock*>(mb));
    return -1;
  }
  int err = 0;
  if (m_writes.post(m_ws, mb, err) == -1)
  {
    log(kSend, YLOG_ERROR, err, "Write message failed", 0);
    return -1;
  }
  return 0;
}

void YAsynchAcceptor_Svc_Handler::handle_write_stream(const ACE_Asynch_Write_Stream::Result& result)
{
  ACE_Message_Block* mb = &result.message_block();
  if (result.success() && mb->length() > 0 && !m_broken.load() && !m_closed.load())
  {
    // A short write: the rest goes before anything else.
    if (m_ws.write(*mb, mb->length()) == 0)
      return;
  }
  if (!result.success() || mb->length() > 0)
  {
    log(kWriteStream, YLOG_ERROR, static_cast<int>(result.error()), "Write message failed", m_handle);
    executeCallBack("", 0);
    mark_broken();
  }
  // Counted down before the flush is posted, so the flush never sees this
  // write as still outstanding.
  m_writes.completed(mb);
  if (m_context != nullptr && m_context->getTask() != nullptr)
  {
    // Only when no flush waits for this connection already: that one takes
    // whatever is listed when it runs.
    CYMsg_Queue* queue = m_context->getTask()->getMsgQueue();
    if (queue != nullptr && m_context->claimFlush())
      m_context->postFlush(*queue, true);
  }
}
