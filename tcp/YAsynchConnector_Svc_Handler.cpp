#include "tcp/YAsynchConnector_Svc_Handler.h"

#include <ace/ACE.h>
#include <ace/Flag_Manip.h>
#include <ace/OS_NS_errno.h>
#include <ace/Proactor.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Manager.h>

#include <cstring>
#include <new>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
const char kOpen[] = "YAsynchConnector_Svc_Handler::open";
const char kInitRead[] = "YAsynchConnector_Svc_Handler::initiate_read_stream";
const char kReadStream[] = "YAsynchConnector_Svc_Handler::handle_read_stream";
const char kDrain[] = "YAsynchConnector_Svc_Handler::initiate_read_stream_result";
const char kDefrag[] = "YAsynchConnector_Svc_Handler::DeFragmentPacket";
const char kExec[] = "YAsynchConnector_Svc_Handler::executeCallBack";
const char kSend[] = "YAsynchConnector_Svc_Handler::send";

// m_orphan once the queued thread has left: nothing may be handed to it.
YAsynchConnector_Svc_Handler::Context* const kThreadGone =
    reinterpret_cast<YAsynchConnector_Svc_Handler::Context*>(static_cast<uintptr_t>(1));
}  // namespace

YAsynchConnector_Svc_Handler::YAsynchConnector_Svc_Handler()
    : m_queuedImpl(0),
      m_handle(ACE_INVALID_HANDLE),
      m_readCallback(nullptr),
      m_writeCallback(nullptr),
      m_packer(nullptr),
      m_context(nullptr),
      m_compressor(&m_mutex),
      m_readBlock(16),
      m_scratch(new (std::nothrow) char[YStreamCore::DRAIN_MAX]),
      m_queuedThreadId(),
      m_queuedStarted(false),
      m_logLevel(nullptr),
      m_connName(nullptr),
      m_queuedRunning(false),
      m_orphan(nullptr),
      m_opened(false),
      m_closed(false),
      m_receiveEnded(false),
      m_endReported(false),
      m_socketClosed(false)
{
  // Chunks, not bytes: each queued chunk counts as one CDataPacket.
  const size_t marks = RECEIVE_QUEUE_DEPTH * sizeof(CDataPacket);
  m_receiveQueue.high_water_mark(marks);
  m_receiveQueue.low_water_mark(marks);
  m_core.setCompressor(&m_compressor);
  // An empty message from a stream handler (a header announcing 0 bytes) is
  // consumed with the decompression record; the connection stays.
  m_core.setEmptyBody(YStreamCore::EMPTY_SKIPPED);
  // Wire blocks come from and go back to the write tracker's pool.
  m_core.setBlockSource(&m_writes);
}

YAsynchConnector_Svc_Handler::~YAsynchConnector_Svc_Handler()
{
  // The client deletes a handler only once its loop and queued threads are
  // gone (or from the queued thread's last step), so nothing runs in here.
  m_queuedRunning = false;
  // A deactivated queue gives nothing back: reopen it to free what is left.
  if (m_receiveQueue.state() == ACE_Message_Queue_Base::DEACTIVATED)
    m_receiveQueue.activate();
  drain_receive_queue();
  m_receiveQueue.close();
  m_writes.releaseAll();
  delete[] m_scratch;
}

int YAsynchConnector_Svc_Handler::get_log_type() const
{
  return m_logLevel != nullptr ? static_cast<int>(__atomic_load_n(m_logLevel, __ATOMIC_RELAXED)) : -1;
}

void YAsynchConnector_Svc_Handler::log(const char* func, int level, int result, const char* text)
{
  YLogActivity(func, get_connection_name(), result, get_log_type(), level, text,
               static_cast<unsigned>(std::strlen(text)), m_handle);
}

void YAsynchConnector_Svc_Handler::logPeer(const char* func, int level, int result, const char* text)
{
  m_peerLimiter.log(func, get_connection_name(), result, get_log_type(), level, text,
                    static_cast<unsigned>(std::strlen(text)), 0);
}

void YAsynchConnector_Svc_Handler::open(ACE_HANDLE h, ACE_Message_Block&)
{
  if (this->proactor() == nullptr)
    this->proactor(ACE_Proactor::instance());
  m_handle = h;
  if (m_scratch == nullptr || !m_core.allocate() || m_rs.open(*this, h, 0, this->proactor()) == -1)
  {
    log(kOpen, YLOG_ERROR, -1, "read stream open failed");
    return;
  }
  if (ACE::set_flags(h, ACE_NONBLOCK) == -1)
  {
    log(kOpen, YLOG_ERROR, -1, "setting socket option failed");
    return;
  }
  if (m_ws.open(*this, h, 0, this->proactor()) == -1)
  {
    log(kOpen, YLOG_ERROR, -1, "write stream open failed");
    return;
  }
  if (initiate_read_stream() == -1)
    return;
  m_opened = true;
}

int YAsynchConnector_Svc_Handler::close()
{
  m_closed = true;
  m_queuedRunning = false;
  if (m_queuedStarted && m_receiveQueue.state() != ACE_Message_Queue_Base::DEACTIVATED)
    m_receiveQueue.deactivate();
  return 0;
}

int YAsynchConnector_Svc_Handler::closeSocket()
{
  // Under the client mutex, so no send can be on its way into this number.
  YLock* lock = m_packer != nullptr ? m_packer->GetLock() : nullptr;
  if (lock != nullptr)
    lock->acquire();
  int rc = 0;
  {
    std::lock_guard<std::mutex> fd(m_fdLock);
    if (!m_socketClosed.exchange(true) && m_handle != ACE_INVALID_HANDLE)
      rc = yelvo_platform::CloseHandle(m_handle);
  }
  if (lock != nullptr)
    lock->release();
  return rc;
}

int YAsynchConnector_Svc_Handler::Read(unsigned char*& data, unsigned int& length)
{
  data = nullptr;
  length = 0;
  return -1;
}

void YAsynchConnector_Svc_Handler::setCompression(bool enabled, COMPRESSION_TYPE type)
{
  m_compressor.ResetCompressor(enabled, type);
}

void YAsynchConnector_Svc_Handler::setQueuedImpl(int mode)
{
  m_queuedImpl = mode;
  if (mode != 1 || m_queuedStarted)
    return;
  m_queuedRunning = true;
  // Joinable: the client joins it once it has ended.
  if (ACE_Thread_Manager::instance()->spawn(queued_receive_thread, this, THR_NEW_LWP | THR_JOINABLE,
                                             &m_queuedThreadId) == -1)
  {
    m_queuedRunning = false;
    m_queuedImpl = 0;  // deliver directly rather than not at all
    log("YAsynchConnector_Svc_Handler::setQueuedImpl", YLOG_ERROR, -1, "queued receive thread not started");
    return;
  }
  m_queuedStarted = true;
}

bool YAsynchConnector_Svc_Handler::queued_thread_done() const
{
  return !m_queuedStarted || m_orphan.load() == kThreadGone;
}

bool YAsynchConnector_Svc_Handler::hand_off(Context* context)
{
  if (!m_queuedStarted)
    return false;
  Context* expected = nullptr;
  return m_orphan.compare_exchange_strong(expected, context);
}

ACE_THR_FUNC_RETURN YAsynchConnector_Svc_Handler::queued_receive_thread(void* arg)
{
  YAsynchConnector_Svc_Handler* h = static_cast<YAsynchConnector_Svc_Handler*>(arg);
  h->runQueued();
  // Last step: a context handed over by a Close that could not wait for this
  // thread is deleted here, and the handler is not touched afterwards.
  Context* context = h->m_orphan.exchange(kThreadGone);
  if (context != nullptr && context != kThreadGone)
    delete context;
  return 0;
}

void YAsynchConnector_Svc_Handler::runQueued()
{
  while (m_queuedRunning.load())
  {
    CDataPacket* p = nullptr;
    if (m_receiveQueue.dequeue_head(p) == -1 || p == nullptr)
    {
      m_queuedRunning = false;
      return;
    }
    if (p->GetLength() == 0)
    {
      m_queuedRunning = false;
      drain_receive_queue();
      delete p;
      executeCallBack(nullptr, 0);
      return;
    }
    int rc = 0;
    if (m_core.raw())
      executeCallBack(p->GetData(), p->GetLength());
    else
      rc = DeFragmentPacket(p->GetData(), static_cast<int>(p->GetLength()));
    delete p;
    if (rc == -1)
    {
      m_queuedRunning = false;
      drain_receive_queue();
      executeCallBack(nullptr, 0);
      return;
    }
  }
}

void YAsynchConnector_Svc_Handler::drain_receive_queue()
{
  while (!m_receiveQueue.is_empty())
  {
    CDataPacket* p = nullptr;
    ACE_Time_Value now = ACE_OS::gettimeofday();  // absolute: do not wait
    if (m_receiveQueue.dequeue_head(p, &now) == -1)
      break;
    delete p;
  }
}

int YAsynchConnector_Svc_Handler::initiate_read_stream()
{
  m_readBlock.reset();
  if (m_rs.read(m_readBlock, 0) == -1)
  {
    log(kInitRead, YLOG_ERROR, -1, "initiate read stream failed");
    return -1;
  }
  return 0;
}

int YAsynchConnector_Svc_Handler::initiate_read_stream_result(ACE_HANDLE h)
{
  int err = 0;
  const int n = YStreamCore::drain(h, m_scratch, YStreamCore::DRAIN_MAX, err);
  if (n == -1)
    logPeer(kDrain, YLOG_ERROR, err, "WSARecv failed");
  return n;
}

void YAsynchConnector_Svc_Handler::handle_read_stream(const ACE_Asynch_Read_Stream::Result& result)
{
  if (m_receiveEnded.load() || m_closed.load())
  {
    m_receiveEnded = true;
    return;
  }
  if (!result.success())
  {
    logPeer(kReadStream, YLOG_ERROR, static_cast<int>(result.error()), "server connection reset");
    dispatch(nullptr, 0);
    return;
  }
  std::unique_lock<std::mutex> fd(m_fdLock);
  if (m_socketClosed.load())
  {
    // Closed by the application while this completion was on its way.
    m_receiveEnded = true;
    return;
  }
  int n = static_cast<int>(result.bytes_transferred());
  if (n == 0)
    n = initiate_read_stream_result(m_handle);
  if (n < 1 && n != YStreamCore::DRAIN_EMPTY)
  {
    fd.unlock();
    logPeer(kReadStream, YLOG_ERROR, ACE_OS::last_error(), "Read message failed");
    dispatch(nullptr, 0);
    return;
  }
  // Woken with nothing to read is no close: wait again. Drained bytes stay
  // in the scratch block: the next read moves nothing, the next drain runs
  // only after this dispatch on this thread.
  if (initiate_read_stream() == -1)
  {
    fd.unlock();
    log(kReadStream, YLOG_ERROR, ACE_OS::last_error(), "initiate read failed");
    dispatch(nullptr, 0);
    return;
  }
  fd.unlock();
  if (n > 0)
    dispatch(m_scratch, n);
}

void YAsynchConnector_Svc_Handler::dispatch(const char* data, int n)
{
  if (n == 0)
    m_receiveEnded = true;
  if (m_queuedImpl == 1 && m_queuedStarted)
    queue_received(data, n);
  else
    dispatch_received(data, n);
}

void YAsynchConnector_Svc_Handler::dispatch_received(const char* data, int n)
{
  if (n == 0)
  {
    executeCallBack(nullptr, 0);
    return;
  }
  if (DeFragmentPacket(data, n) == -1)
  {
    m_receiveEnded = true;
    executeCallBack(nullptr, 0);
  }
}

void YAsynchConnector_Svc_Handler::queue_received(const char* data, int n)
{
  CDataPacket* p = CDataPacket::Create(data, static_cast<unsigned>(n));
  if (p == nullptr)
  {
    log(kReadStream, YLOG_ERROR, ENOMEM, "Read message failed");
    return;
  }
  // The end of receiving overtakes what waits; the thread discards the rest.
  const int rc = n == 0 ? m_receiveQueue.enqueue_head(p) : m_receiveQueue.enqueue_tail(p);
  if (rc == -1)
    delete p;  // deactivated by Close
}

int YAsynchConnector_Svc_Handler::DeFragmentPacket(const char* data, int len)
{
  // The core keeps the tail between calls and never joins more than its
  // reassembly buffer holds; only one thread splits for this handler.
  if (m_core.feed(data, len, *this) == -1)
  {
    if (!m_closed.load())
      logPeer(kDefrag, YLOG_ERROR, -1, "Invalid frame length, connection broken");
    return -1;
  }
  return 0;
}

void YAsynchConnector_Svc_Handler::deliverBody(const char* data, unsigned len)
{
  Context* context = m_context;
  if (m_packer != nullptr && context != nullptr)
    m_packer->UnPackMessage(context, data, static_cast<int>(len));
}

void YAsynchConnector_Svc_Handler::decompressFailed(int result)
{
  logPeer(kDefrag, YLOG_ERROR, result, "Decompression failed");
}

void YAsynchConnector_Svc_Handler::executeCallBack(const char* data, unsigned len)
{
  AsynchReadCallback cb = m_readCallback.load();
  if (cb == nullptr || m_closed.load())
    return;
  if (len == 0)
  {
    if (m_endReported.exchange(true))
      return;
    const int rc = closeSocket();
    logPeer(kExec, YLOG_INFO, rc, "ZERO byte message; close socket result");
    char empty[1] = {0};
    cb(empty, 0, reinterpret_cast<void*>(static_cast<intptr_t>(m_handle)));
    return;
  }
  cb(const_cast<char*>(data), len, reinterpret_cast<void*>(static_cast<intptr_t>(m_handle)));
}

int YAsynchConnector_Svc_Handler::send(const char* data, int len)
{
  if (!m_opened || m_closed.load() || m_socketClosed.load())
    return -1;
  int why = 0;
  ACE_Message_Block* mb = m_core.buildWire(data, len, why);
  if (mb == nullptr)
  {
    log(kSend, YLOG_ERROR, why == YStreamCore::WIRE_NO_MEMORY ? ENOMEM : -1, "write failed");
    return -1;
  }
  int err = 0;
  if (m_writes.post(m_ws, mb, err) == -1)
  {
    log(kSend, YLOG_ERROR, err, "write failed");
    return -1;
  }
  return 0;
}

void YAsynchConnector_Svc_Handler::handle_write_stream(const ACE_Asynch_Write_Stream::Result& result)
{
  ACE_Message_Block* mb = &result.message_block();
  if (result.success() && mb->length() > 0 && !m_closed.load() && !m_socketClosed.load())
  {
    // A short write: the rest goes before anything else.
    if (m_ws.write(*mb, mb->length()) == 0)
      return;
  }
  if (!result.success() && !m_closed.load())
    log(kSend, YLOG_ERROR, static_cast<int>(result.error()), "write failed");
  m_writes.completed(mb);
  if (result.success() && !m_closed.load() && !m_socketClosed.load() && m_packer != nullptr)
  {
    // The next batch waiting on the context, if any.
    Context* context = m_context;
    if (context != nullptr)
      m_packer->PackMessage(context, nullptr, 0);
  }
}
