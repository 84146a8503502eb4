#include "tcp/YTCPComm_Asynch_Server.h"

#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Proactor.h>

#include <cstring>
#include <new>

#include "CYSocketProperties.h"
#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
const char kInit[] = "YTCPComm_Asynch_Server::Initialize";
const char kWrite[] = "YTCPComm_Asynch_Server::Write";
const char kWriteAll[] = "YTCPComm_Asynch_Server::WriteAll";
const char kWriteN[] = "YTCPComm_Asynch_Server::WriteN";
const char kClose[] = "YTCPComm_Asynch_Server::Close";

ACE_HANDLE toHandle(void* handle)
{
  return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(handle));
}

// How long Close lets cancelled accepts come back before ending the loop.
const int kAcceptDrainWaits = 400;  // x 5 ms
}  // namespace

YTCPComm_Asynch_Server::YTCPComm_Asynch_Server()
    : m_listenHandle(ACE_INVALID_HANDLE),
      m_closed(false),
      m_initialized(false),
      m_ownProactor(yelvo_platform::CreateProactor()),
      m_acceptor(nullptr),
      m_role(COMM_SERVER)
{
  m_acceptor = new (std::nothrow) YServerAcceptor(&m_mutex);
  if (m_acceptor != nullptr)
  {
    m_acceptor->proactor(m_ownProactor);
    // A stable buffer, filled by YComm_Impl::Initialize before the loop runs.
    m_acceptor->setConnectionName(m_connectionName);
  }
  proactor(m_ownProactor);
  thread_manager(ACE_Thread_Manager::instance());
}

YTCPComm_Asynch_Server::~YTCPComm_Asynch_Server()
{
  if (m_initialized)
    DeInitialize();
  if (m_loopThreadStarted)
    return;  // the loop thread never ended: freeing would pull everything away from it
  if (m_acceptor != nullptr)
  {
    m_acceptor->releaseAll();
    delete m_acceptor;  // before its proactor
    m_acceptor = nullptr;
  }
  delete m_ownProactor;
  m_ownProactor = nullptr;
  m_proactor = nullptr;
}

void YTCPComm_Asynch_Server::log(const char* func, int level, int result, const char* text)
{
  logText(func, level, result, text, static_cast<unsigned>(std::strlen(text)));
}

void YTCPComm_Asynch_Server::logText(const char* func, int level, int result, const char* text,
                                     unsigned len)
{
  YLogActivity(func, m_connectionName, result, LogLevel(), level, text, len, 0);
}

int YTCPComm_Asynch_Server::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr || m_ownProactor == nullptr)
    return -1;
  // A communicator listens nowhere; every other role needs a valid address.
  ACE_INET_Addr address;
  if (config->GetCommType() != COMM_COMMUNICATOR && ResolveInet(config, kInit, address) == -1)
    return -1;
  if (m_initialized && !m_closed)
  {
    // Already listening and looping: a second open would replace the listen
    // socket under the running accepts.
    log(kInit, YLOG_ERROR, -1, "Server already initialized");
    return -1;
  }
  if (m_loopThreadStarted)
  {
    // An earlier Close gave up on a loop thread stuck in a callback: a
    // second thread on the same proactor would never be joined.
    ACE_UINT32 state = 0;
    if (m_threadManager->thr_state(m_loopThreadId, state) == 1)
    {
      log(kInit, YLOG_ERROR, -1, "Proactor thread did not end");
      return -1;
    }
    m_threadManager->join(m_loopThreadId);
    m_loopThreadStarted = false;
    // What that Close kept for the thread goes now.
    if (m_acceptor != nullptr)
      m_acceptor->releaseAll();
    YLockGuard guard(m_mutex);
    m_listenHandle = ACE_INVALID_HANDLE;
  }
  m_config = config;
  if (m_acceptor == nullptr || m_acceptor->stopped())
  {
    if (m_acceptor != nullptr)
      m_acceptor->releaseAll();
    delete m_acceptor;
    m_acceptor = new (std::nothrow) YServerAcceptor(&m_mutex);
    if (m_acceptor == nullptr)
      return -1;
    m_acceptor->proactor(m_ownProactor);
    m_acceptor->setConnectionName(m_connectionName);
  }
  if (!m_acceptor->valid())
  {
    SetError(YERR_UNDEFINED);
    return -1;
  }
  if (m_ownProactor->proactor_event_loop_done())
    m_ownProactor->proactor_reset_event_loop();

  m_acceptor->setLogLevel(config->getActivityLogType());
  m_acceptor->setNoDelay(config->GetSocketProperties() != nullptr && config->GetSocketProperties()->GetNoDelay());
  {
    YLockGuard guard(m_mutex);
    if (!guard.locked())
      return -1;
    m_acceptor->setCompressionStatus(config->GetCompressionStatus());
    m_acceptor->setCompressionType(config->GetCompression_Type());
    m_role = config->GetCommType();
    m_acceptor->setRole(m_role);
    int rc = 0;
    if (m_role != COMM_COMMUNICATOR)
    {
      rc = m_acceptor->open(address, 0, 0, 0x7fffffff, 1, m_ownProactor, 1, 1,
                            config->getTCPServerBackLog());
      if (rc == -1)
      {
        const int err = errno;
        m_acceptor->cancel();
        // The proactor stays open: it is closed once, when the variant goes.
        m_acceptor->stop();
        char target[64];
        return FailInitialize(config, kInit, "Listen on", InetTarget(config, target, sizeof target), err);
      }
    }
    static const char kInitializing[] = "Acceptor initializing";
    YLogActivity(kInit, m_connectionName, rc, LogLevel(), YLOG_INFO, kInitializing,
                 sizeof kInitializing - 1, 0);
    int count = config->GetPacketCountThreshold();
    m_acceptor->resetCompressor();
    m_listenHandle = m_acceptor->get_handle();
    m_closed = false;
    m_acceptor->setDataPackingStatus(config->GetDataPackingStatus());
    m_acceptor->setDataUnPackingStatus(config->GetDataUnPackingStatus());
    m_acceptor->setFragmentationType(config->GetFragmentationType());
    m_acceptor->setPacketSizeThreshold(YStreamCore::sizeThreshold(config->GetPacketSizeThreshold()));
    m_acceptor->setPacketCountThreshold(count < 0 ? 0u : static_cast<unsigned>(count));
    m_acceptor->setKeepAlive(config->getKeepAlive_value());
  }
  ClearError();
  // Names the server in m_connectionName (the acceptor's name pointer), then
  // starts the loop thread.
  const int rc = YComm_Impl::Initialize(config);
  m_initialized = true;
  return rc;
}

int YTCPComm_Asynch_Server::Close()
{
  if (m_closed || m_acceptor == nullptr)
    return 0;
  {
    // A connection being accepted on the loop thread right now would post
    // a fresh accept behind the cancel; with re-issue off (under the mutex
    // that accept completions take) none comes. open() turns it back on.
    YLockGuard guard(m_mutex);
    m_acceptor->reissue_accept(0);
    m_acceptor->cancel();
  }
  // Cancelled accepts come back on the loop thread and give their buffers
  // back there; let them before the loop ends.
  for (int i = 0; i < kAcceptDrainWaits && m_loopThreadStarted && m_acceptor->outstandingAccepts() > 0; ++i)
  {
    if (i % 20 == 19)
      m_acceptor->cancel();  // one re-issued by a failed accept that read the switch before it went off
    ACE_OS::sleep(ACE_Time_Value(0, 5000));
  }
  {
    YLockGuard guard(m_mutex);
    m_acceptor->closeAll();
    m_ownProactor->proactor_end_event_loop();
  }
  if (m_loopThreadStarted)
  {
    // The loop usually leaves within a few milliseconds; the base wait
    // sleeps half a second per check.
    ACE_UINT32 state = 0;
    for (int i = 0; i < 100 && m_threadManager->thr_state(m_loopThreadId, state) == 1; ++i)
      ACE_OS::sleep(ACE_Time_Value(0, 2000));
    if (!WaitForLoopThread(m_threadManager, m_loopThreadId, kClose))
    {
      // Still inside a completion (a slow callback): its connections stay
      // allocated rather than freed under it.
      static const char kStuck[] = "Proactor thread did not end, connections kept";
      log(kClose, YLOG_ERROR, -1, kStuck);
      m_closed = true;
      return 0;
    }
    m_loopThreadStarted = false;
  }
  m_acceptor->releaseAll();
  {
    YLockGuard guard(m_mutex);
    m_listenHandle = ACE_INVALID_HANDLE;
    m_closed = true;
  }
  return 0;
}

int YTCPComm_Asynch_Server::DeInitialize()
{
  if (!m_closed)
    Close();
  // The loop has already ended and been joined in Close. The base would close
  // the proactor for good, but a later Initialize runs on it again, so hide it.
  ACE_Proactor* own = m_proactor;
  m_proactor = nullptr;
  YComm_Impl::DeInitialize();
  m_proactor = own;
  if (m_acceptor != nullptr && !m_loopThreadStarted)
    m_acceptor->stop();
  m_initialized = false;
  return 0;
}

// Asked of the acceptor each time: a failed open stops the acceptor (its
// maps go) and a later Initialize may replace it.
YServerAcceptor::ContextMap* YTCPComm_Asynch_Server::contextMap()
{
  return m_acceptor != nullptr ? m_acceptor->getContextMap() : nullptr;
}

bool YTCPComm_Asynch_Server::fits(unsigned length, const char* func)
{
  // Raw mode sends each message alone and unframed: it takes whatever one
  // raw delivery holds, whatever the threshold.
  const bool raw = m_acceptor->isNoDelay();
  const unsigned threshold = m_acceptor->getPacketSizeThreshold();
  if (raw ? length > static_cast<unsigned>(YStreamCore::DRAIN_MAX)
          : length > static_cast<unsigned>(YStreamCore::MAX_BATCH) || length + 5 > threshold)
  {
    log(func, YLOG_ERROR, -1, CY_MESSAGE_REFUSED_TEXT);
    return false;
  }
  return true;
}

int YTCPComm_Asynch_Server::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  YLockGuard guard(m_mutex);
  YServerAcceptor::ContextMap* map = contextMap();
  YServerAcceptor::Context* context = nullptr;
  if (map == nullptr || map->find(toHandle(handle), context) != 0 || context == nullptr ||
      context->getHandler() == nullptr)
  {
    SetError(YERR_HANDLE_NOT_READY);
    return -1;
  }
  int rc = context->getHandler()->Read(data, length);
  RecordOutcome(rc);
  return rc;
}

int YTCPComm_Asynch_Server::Write(unsigned char* const data, unsigned int length, void* handle)
{
  if (length == 0)
  {
    log(kWrite, YLOG_WARNING, 0, "Attempted to send 0 byte");
    return 0;
  }
  if (data == nullptr)
    return -1;
  YServerAcceptor::Context* context = nullptr;
  {
    YLockGuard guard(m_mutex);
    YServerAcceptor::ContextMap* map = contextMap();
    if (map != nullptr && map->find(toHandle(handle), context) == 0 && context != nullptr)
    {
      if (!fits(length, kWrite))
        return -1;
      CYPacketStore* store = m_acceptor->getPacketStore();
      const std::uint32_t key = store->Add(reinterpret_cast<const char*>(data), length, 1);
      if (key == CYPacketStore::ADD_FAILED)
        return -1;
      const int rc = context->addMessageKey(key, length);
      if (rc == -1)
        store->Release(key);  // nobody else holds this share
      return rc;
    }
  }
  log(kWrite, YLOG_ERROR, -1, "Client not found");
  SetError(YERR_HANDLE_NOT_READY);
  return -1;
}

int YTCPComm_Asynch_Server::WriteAll(unsigned char* const data, unsigned int length)
{
  if (length == 0)
  {
    log(kWriteAll, YLOG_WARNING, 0, "Attempted to send 0 bytes");
    return 0;
  }
  if (data == nullptr)
    return -1;
  YLockGuard guard(m_mutex);
  YServerAcceptor::ContextMap* map = contextMap();
  if (map == nullptr || map->current_size() == 0)
  {
    log(kWriteAll, YLOG_INFO, -1, "NO clients, nothing to write");
    return -1;
  }
  if (!fits(length, kWriteAll))
    return -1;
  CYPacketStore* store = m_acceptor->getPacketStore();
  const std::uint32_t key =
      store->Add(reinterpret_cast<const char*>(data), length, static_cast<std::uint32_t>(map->current_size()));
  if (key == CYPacketStore::ADD_FAILED)
    return -1;
  int rc = -1;
  // ACE's iterator walks every bucket: the walk ends at the last connection
  // instead of at the map's end, so a few clients cost a few steps.
  size_t left = map->current_size();
  for (YServerAcceptor::ContextMap::iterator it = map->begin(); left > 0 && it != map->end(); --left)
  {
    rc = (*it).int_id_->addMessageKey(key, length);
    if (rc == -1)
      store->Release(key);
    // The message itself, at TRACE only (documented).
    logText(kWriteAll, YLOG_TRACE, rc, reinterpret_cast<const char*>(data), length);
    if (left > 1)
      ++it;
  }
  return rc;
}

int YTCPComm_Asynch_Server::WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles)
{
  if (length == 0)
  {
    log(kWriteN, YLOG_WARNING, 0, "Attempted to send 0 bytes");
    return 0;
  }
  if (data == nullptr || handles == nullptr)
    return -1;
  YLockGuard guard(m_mutex);
  YServerAcceptor::ContextMap* map = contextMap();
  if (map == nullptr || map->current_size() == 0)
  {
    log(kWriteN, YLOG_INFO, -1, "NO clients, nothing to write");
    return -1;
  }
  std::vector<YServerAcceptor::Context*> found;
  for (void* h : *handles)
  {
    YServerAcceptor::Context* context = nullptr;
    if (map->find(toHandle(h), context) == 0 && context != nullptr)
      found.push_back(context);
  }
  if (found.empty())
    return -1;
  if (!fits(length, kWriteN))
    return -1;
  CYPacketStore* store = m_acceptor->getPacketStore();
  const std::uint32_t key =
      store->Add(reinterpret_cast<const char*>(data), length, static_cast<std::uint32_t>(found.size()));
  if (key == CYPacketStore::ADD_FAILED)
    return -1;
  int rc = -1;
  for (YServerAcceptor::Context* context : found)
  {
    rc = context->addMessageKey(key, length);
    if (rc == -1)
      store->Release(key);
    logText(kWriteN, YLOG_TRACE, rc, reinterpret_cast<const char*>(data), length);
  }
  return rc;
}

int YTCPComm_Asynch_Server::CloseConnection(void* handle)
{
  YLockGuard guard(m_mutex);
  if (m_acceptor == nullptr)
    return -1;
  const int rc = m_acceptor->closeConnection(toHandle(handle));
  // -1 only for a handle that no connection has.
  if (rc == -1)
    SetError(YERR_HANDLE_NOT_READY);
  else
    ClearError();
  return rc;
}

int YTCPComm_Asynch_Server::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setReadCallback(callback, flag);
  return 0;
}

int YTCPComm_Asynch_Server::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  if (m_acceptor != nullptr)
    m_acceptor->setWriteCallback(callback, flag);
  return 0;
}

int YTCPComm_Asynch_Server::HandleReceiver(HandleReceiverCallback callback)
{
  if (m_acceptor != nullptr)
    m_acceptor->setAcceptCallback(callback);
  return 0;
}

int YTCPComm_Asynch_Server::UpdateClientHandle(void* handle)
{
  if (m_acceptor == nullptr || m_acceptor->stopped())
    return -1;
  return m_acceptor->update_client_handle(toHandle(handle), m_ownProactor);
}

int YTCPComm_Asynch_Server::clientCount()
{
  YLockGuard guard(m_mutex);
  YServerAcceptor::ContextMap* map = contextMap();
  return map != nullptr ? static_cast<int>(map->current_size()) : 0;
}

size_t YTCPComm_Asynch_Server::storedPackets()
{
  YLockGuard guard(m_mutex);
  CYPacketStore* store = m_acceptor != nullptr ? m_acceptor->getPacketStore() : nullptr;
  return store != nullptr ? store->Size() : 0;
}
