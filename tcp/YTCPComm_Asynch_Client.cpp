#include "tcp/YTCPComm_Asynch_Client.h"

#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>

#include <cstring>
#include <new>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
const char kInit[] = "YTCPComm_Asynch_Client::Initialize";
const char kWrite[] = "YTCPComm_Asynch_Client::Write";
const char kWriteAll[] = "YTCPComm_Asynch_Client::WriteAll";
const char kClose[] = "YTCPComm_Asynch_Client::Close";

bool isSelf(ACE_thread_t id) { return ACE_OS::thr_equal(ACE_Thread::self(), id) != 0; }
}  // namespace

YTCPComm_Asynch_Client::YTCPComm_Asynch_Client()
    : m_closed(true),
      m_packer(nullptr),
      m_ownProactor(yelvo_platform::CreateProactor()),
      m_connector(nullptr),
      m_connectCount(0),
      m_connectFailReported(false),
      m_deferred(nullptr),
      m_loopJoinPending(false)
{
  if (m_ownProactor != nullptr)
  {
    m_connector = new (std::nothrow) Connector();
    if (m_connector != nullptr && m_connector->open(0, 1, m_ownProactor) == -1)
    {
      delete m_connector;
      m_connector = nullptr;
    }
  }
  proactor(m_ownProactor);
  thread_manager(ACE_Thread_Manager::instance());
}

YTCPComm_Asynch_Client::~YTCPComm_Asynch_Client()
{
  DeInitialize();
  if (m_loopThreadStarted)
    return;  // a loop thread that never ended keeps what it may still touch
  // Waits for queued threads that took over their context, since they may still be running handler
  // code.
  for (ACE_thread_t id : m_joins)
    ACE_Thread_Manager::instance()->join(id);
  m_joins.clear();
  delete m_deferred;
  m_deferred = nullptr;
  // The connector goes before its proactor.
  delete m_connector;
  m_connector = nullptr;
  delete m_packer;
  m_packer = nullptr;
  delete m_ownProactor;
  m_ownProactor = nullptr;
  // m_proactor pointed at the object just deleted; the base destructor must not find it.
  m_proactor = nullptr;
}

void YTCPComm_Asynch_Client::log(const char* func, int level, int result, const char* text)
{
  YLogActivity(func, m_connectionName, result, LogLevel(), level, text,
               static_cast<unsigned>(std::strlen(text)), 0);
}

// The order matters: the loop thread is joined first, then the context it could touch is disposed
// of, then the queued threads are joined, including one that disposeContext has just added. Runs
// without m_mutex, because a thread being waited for may be in a callback that needs that lock to
// write.
void YTCPComm_Asynch_Client::reapDeferred()
{
  if (m_loopJoinPending && m_loopThreadStarted && !isSelf(m_loopThreadId))
  {
    if (WaitForLoopThread(m_threadManager, m_loopThreadId, kClose))
    {
      m_loopThreadStarted = false;
      m_loopJoinPending = false;
    }
  }
  if (m_deferred != nullptr && !m_loopThreadStarted)
  {
    Context* c = m_deferred;
    m_deferred = nullptr;
    disposeContext(c);
  }
  for (auto it = m_joins.begin(); it != m_joins.end();)
  {
    // A thread cannot join itself, so its id stays in the list for a later call from another
    // thread.
    if (isSelf(*it))
    {
      ++it;
      continue;
    }
    ACE_Thread_Manager::instance()->join(*it);
    it = m_joins.erase(it);
  }
}

int YTCPComm_Asynch_Client::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr || m_ownProactor == nullptr || m_connector == nullptr)
    return -1;
  {
    YLockGuard guard(m_mutex);
    if (!m_closed)
    {
      // Connecting or connected: a second connect would orphan this one.
      log(kInit, YLOG_ERROR, -1, "Client already initialized");
      return -1;
    }
  }
  reapDeferred();
  if (m_loopThreadStarted)
  {
    log(kInit, YLOG_ERROR, -1, "Proactor thread did not end");
    return -1;
  }
  m_config = config;
  m_bound = CYBacklogBound();
  m_connector->setLogLevel(config->getActivityLogType());
  m_connector->setConnectionName(m_connectionName);
  ++m_connectCount;
  m_connectFailReported = false;
  m_connector->setQueuedImpl(config->GetTCPQueuedImpl());
  m_connector->resetConnectStatus();

  ACE_INET_Addr remote;
  if (ResolveInet(config, kInit, remote) == -1)
  {
    log(kInit, YLOG_ERROR, -1, "Connector connect result");
    return -1;
  }

  m_connector->setCompressionStatus(config->GetCompressionStatus());
  m_connector->setCompressionType(config->GetCompression_Type());
  m_connector->setDataPackingStatus(config->GetDataPackingStatus());
  m_connector->setDataUnPackingStatus(config->GetDataUnPackingStatus());
  m_connector->setFragmentationType(config->GetFragmentationType());
  const int count = config->GetPacketCountThreshold();
  m_connector->setPacketSizeThreshold(YStreamCore::sizeThreshold(config->GetPacketSizeThreshold()));
  m_connector->setPacketCountThreshold(count < 0 ? 0u : static_cast<unsigned>(count));
  m_connector->setKeepAlive(config->getKeepAlive_value());
  {
    YLockGuard guard(m_mutex);
    delete m_packer;
    m_packer = new (std::nothrow) Packer(CHNL_TCP, COMM_CLIENT, config->GetDataPackingStatus(),
                                         config->GetDataUnPackingStatus(), 0, nullptr, &m_mutex);
    if (m_packer == nullptr || m_packer->GetPacker() == nullptr)
    {
      delete m_packer;
      m_packer = nullptr;
      m_connector->setPacker(nullptr);
      return -1;
    }
    m_connector->setPacker(m_packer);
  }
  m_connector->setSocketProperties(config->GetSocketProperties());

  if (m_ownProactor->proactor_event_loop_done())
    m_ownProactor->proactor_reset_event_loop();
  // Any local address: no bind (a default ACE_INET_Addr would be IPv6 here).
  if (m_connector->connect(remote, reinterpret_cast<const ACE_INET_Addr&>(ACE_Addr::sap_any), 1) == -1)
  {
    const int err = errno;
    log(kInit, YLOG_ERROR, -1, "Connector connect result");
    char target[64];
    return FailInitialize(config, kInit, "Connect to", InetTarget(config, target, sizeof target), err);
  }
  ClearError();
  {
    YLockGuard guard(m_mutex);
    m_closed = false;
  }
  // The connect completes on the loop thread, which starts only now: the
  // connector holds every setting by then.
  const int rc = YComm_Impl::Initialize(config);
  if (rc == -1 || !m_loopThreadStarted)
  {
    Close();
    return -1;
  }
  return rc;
}

int YTCPComm_Asynch_Client::GetConnectStatus()
{
  const int status = m_connector != nullptr ? m_connector->getConnectStatus() : -1;
  if (status == -1 && m_connector != nullptr && !m_connectFailReported && m_config != nullptr)
  {
    // The front's wait ends the Initialize here: say why.
    m_connectFailReported = true;
    char target[64];
    FailInitialize(m_config, kInit, "Connect to", InetTarget(m_config, target, sizeof target),
                   m_connector->connectError());
  }
  return status;
}

void YTCPComm_Asynch_Client::ResetConnectStatus()
{
  if (m_connector != nullptr)
    m_connector->resetConnectStatus();
}

// Takes ownership of the context. It is deleted here when no queued thread runs or that thread has
// finished; otherwise the thread receives it through hand_off and its id goes to m_joins.
void YTCPComm_Asynch_Client::disposeContext(Context* context)
{
  if (context == nullptr)
    return;
  Handler* h = context->getHandler();
  if (h == nullptr || !h->queued_thread_started())
  {
    delete context;
    return;
  }
  const ACE_thread_t id = h->queued_thread_id();
  if (isSelf(id))
  {
    // Close from the application's callback: the thread frees it on its way out.
    if (!h->hand_off(context))
      delete context;  // not reached: the thread is running this very code
    m_joins.push_back(id);
    return;
  }
  static const char kWaiting[] = "Waiting for proactor task to end";
  // At most 10,500 sleeps of 1 ms, so roughly ten seconds, with a log line after every 500.
  for (int i = 0; i < 21 * 500 && !h->queued_thread_done(); ++i)
  {
    if (i % 500 == 499)
      YLogActivity(kClose, m_connectionName, 0, LogLevel(), YLOG_INFO, kWaiting, sizeof kWaiting - 1, 0);
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
  }
  // True means the thread was still running and now owns the context, so it must not be touched
  // here any more. False means the thread is finished, and the join below is short.
  if (h->hand_off(context))
  {
    // Still inside the application's callback: never freed under it.
    m_joins.push_back(id);
    return;
  }
  ACE_Thread_Manager::instance()->join(id);
  delete context;
}

int YTCPComm_Asynch_Client::Close()
{
  Context* context = nullptr;
  {
    YLockGuard guard(m_mutex);
    if (m_closed)
      return 0;
    m_closed = true;
    if (m_connector != nullptr && m_connector->connectOutstanding() && m_loopThreadStarted &&
        !isSelf(m_loopThreadId))
    {
      // A connect still under way completes (cancelled) before the loop
      // ends: left queued, it would complete into the next Initialize. Its
      // completion takes no client lock.
      m_connector->cancel();
      for (int i = 0; i < 2000 && m_connector->connectOutstanding(); ++i)
        ACE_OS::sleep(ACE_Time_Value(0, 1000));
    }
    if (m_ownProactor != nullptr)
      m_ownProactor->proactor_end_event_loop();
    if (m_connector != nullptr)
    {
      m_connector->cancel();
      context = m_connector->releaseContext();
    }
    if (context != nullptr && context->getHandler() != nullptr)
    {
      Handler* h = context->getHandler();
      h->close();
      h->closeSocket();
    }
  }
  if (m_loopThreadStarted)
  {
    if (isSelf(m_loopThreadId))
    {
      // Called from a completion (a direct-mode callback): the loop thread
      // is still inside this connection's code.
      m_loopJoinPending = true;
    }
    else
    {
      ACE_UINT32 state = 0;
      for (int i = 0; i < 500 && m_threadManager->thr_state(m_loopThreadId, state) == 1; ++i)
        ACE_OS::sleep(ACE_Time_Value(0, 1000));
      if (WaitForLoopThread(m_threadManager, m_loopThreadId, kClose))
        m_loopThreadStarted = false;
      else
        m_loopJoinPending = true;
    }
  }
  if (context != nullptr)
  {
    if (m_loopThreadStarted)
    {
      delete m_deferred;  // cannot hold one already: Initialize reaps it
      m_deferred = context;
    }
    else
    {
      disposeContext(context);
    }
  }
  // Nothing failed: no error recorded (a failed connect's stays readable).
  return 0;
}

int YTCPComm_Asynch_Client::DeInitialize()
{
  Close();
  reapDeferred();
  // The loop has ended in Close; the proactor stays open for a later
  // Initialize and is deleted with the variant.
  ACE_Proactor* own = m_proactor;
  // Hidden while the base class shuts down, so that it does not act on the proactor a later
  // Initialize needs, then put back.
  m_proactor = nullptr;
  const int rc = m_config != nullptr ? YComm_Impl::DeInitialize() : 0;
  m_proactor = own;
  return rc;
}

int YTCPComm_Asynch_Client::Read(unsigned char*& data, unsigned int& length, void*)
{
  YLockGuard guard(m_mutex);
  Context* context = m_connector != nullptr && !m_closed ? m_connector->getContext() : nullptr;
  if (context == nullptr || context->getHandler() == nullptr)
    return -1;
  const int rc = context->getHandler()->Read(data, length);
  SetError(YERR_NOT_IMPLEMENTED);
  return rc;
}

int YTCPComm_Asynch_Client::Write(unsigned char* const data, unsigned int length, void*)
{
  const int rc = WriteAll(data, length);
  log(kWrite, YLOG_INFO, rc, "Write delegated to Write All");
  return rc;
}

int YTCPComm_Asynch_Client::CloseConnection(void*)
{
  Close();
  return 0;
}

// Returns what the packer returns, 0 for an empty message even on a closed client, or -1 when
// refused. The lock is held from the backlog check through packing, so two writers cannot both be
// admitted against the same backlog.
int YTCPComm_Asynch_Client::WriteAll(unsigned char* const data, unsigned int length)
{
  if (length == 0)
  {
    log(kWriteAll, YLOG_WARNING, 0, "Attempted to send 0 bytes");
    return 0;
  }
  YLockGuard guard(m_mutex);
  Context* context = m_connector != nullptr && !m_closed ? m_connector->getContext() : nullptr;
  if (context == nullptr || m_packer == nullptr || data == nullptr)
    return -1;
  // 32,767 bytes still pass and 32,768 are refused, which also keeps the cast to int below in
  // range.
  if (length > static_cast<unsigned>(YStreamCore::MAX_BATCH))
  {
    // No batch and no frame can carry it.
    log(kWriteAll, YLOG_ERROR, -1, CY_MESSAGE_REFUSED_TEXT);
    return -1;
  }
  // A server that does not read: the batches waiting on the context and the
  // writes in flight stay under the backlog bound.
  Handler* handler = context->getHandler();
  const std::uint64_t backlog =
      context->getQueuedBytes() + (handler != nullptr ? handler->get_pending_write_bytes() : 0);
  bool logNow = false;
  // admit also decides through logNow whether this refusal is logged.
  if (!m_bound.admit(backlog, length, logNow))
  {
    if (logNow)
      log(kWriteAll, YLOG_ERROR, -1, CY_BACKLOG_REFUSED_TEXT);
    return -1;
  }
  const int rc = m_packer->PackMessage(context, reinterpret_cast<const char*>(data), static_cast<int>(length));
  // The message itself, at TRACE only.
  YLogActivity(kWriteAll, m_connectionName, rc, LogLevel(), YLOG_TRACE, reinterpret_cast<const char*>(data),
               length, 0);
  return rc;
}

int YTCPComm_Asynch_Client::WriteN(unsigned char* const data, unsigned int length, std::list<void*>*)
{
  // The handle list is ignored: there is only one connection to write to.
  return WriteAll(data, length);
}

int YTCPComm_Asynch_Client::AsynchRead(AsynchReadCallback callback, bool flag)
{
  // Returns 0 even without a connector, in which case the callback is dropped.
  YLockGuard guard(m_mutex);
  if (m_connector != nullptr)
    m_connector->setReadCallback(callback, flag);
  return 0;
}

int YTCPComm_Asynch_Client::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  YLockGuard guard(m_mutex);
  if (m_connector != nullptr)
    m_connector->setWriteCallback(callback, flag);
  return 0;
}

int YTCPComm_Asynch_Client::UpdateClientHandle(void*) { return 1; }
