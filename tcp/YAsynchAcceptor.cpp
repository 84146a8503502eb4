#include "tcp/YAsynchAcceptor.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Proactor.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
const char kHandleAccept[] =
    "YAsynchAcceptor<class YAsynchAcceptor_Svc_Handler,class ACE_Thread_Mutex>::handle_accept";
const char kUpdate[] =
    "YAsynchAcceptor<class YAsynchAcceptor_Svc_Handler,class ACE_Thread_Mutex>::update_client_handle";
const char kOpenName[] = "YAsynchAcceptor<class YAsynchAcceptor_Svc_Handler,class ACE_Thread_Mutex>::open";
// The act of the accept retry timer; the sweep timer's is null.
const char kAcceptRetry[] = "accept retry";
}  // namespace

template <class HANDLER, class MUTEX>
YAsynchAcceptor<HANDLER, MUTEX>::YAsynchAcceptor(MUTEX* mutex)
    : m_task(nullptr),
      m_store(new (std::nothrow) CYPacketStore),
      m_mutex(mutex),
      m_contexts(new (std::nothrow) ContextMap),
      m_deferred(new (std::nothrow) ContextMap),
      m_currentHandle(ACE_INVALID_HANDLE),
      m_readCallback(nullptr),
      m_writeCallback(nullptr),
      m_compression(true),
      m_packing(true),
      m_unpacking(true),
      m_fragmentationType(FRAGMENTATION_STRING),
      m_sizeThreshold(32767),
      m_countThreshold(500),
      m_raw(false),
      m_keepAlive(false),
      m_compressor(mutex),
      m_acceptCallback(nullptr),
      m_role(COMM_SERVER),
      m_adoptingProactor(nullptr),
      m_logLevel(nullptr),
      m_connName(nullptr),
      m_compressionType(COMPRESSION_LZO_1Z),
      m_outstandingAccepts(0),
      m_sweepScheduled(false),
      m_deferredAccepts(0),
      m_cancelled(false)
{
  // The task's constructor sets the marks to 4,194,304 (the send task's
  // queue holds 8 bytes per command).
  Task* task = new (std::nothrow) Task(this, mutex);
  if (task != nullptr && !task->started())
  {
    delete task;
    task = nullptr;
  }
  m_task = task;
}

// ACE's map never rehashes, and its iteration (every WriteAll) visits every
// bucket: it starts at ACE's default and doubles once there are more
// connections than buckets, so lookups stay about one step.
template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::growContexts()
{
  // With 1024 buckets, say, the 1025th connection makes the map double to 2048. The caller must
  // not be iterating over m_contexts, since the map may be replaced.
  if (m_contexts == nullptr || m_contexts->current_size() <= m_contexts->total_size())
    return;
  ContextMap* bigger = new (std::nothrow) ContextMap(m_contexts->total_size() * 2);
  if (bigger == nullptr)
    return;  // the old map still works, only slower
  for (typename ContextMap::iterator it = m_contexts->begin(); it != m_contexts->end(); ++it)
  {
    // Both maps hold the same context pointers during the copy. If it fails, dropping the new map
    // leaves the contexts and the old map as they were, and the next connection tries again.
    if (bigger->bind((*it).ext_id_, (*it).int_id_) != 0)
    {
      delete bigger;
      return;
    }
  }
  delete m_contexts;
  m_contexts = bigger;
}

template <class HANDLER, class MUTEX>
YAsynchAcceptor<HANDLER, MUTEX>::~YAsynchAcceptor()
{
  // After an explicit stop the four pointers are null and there is nothing left to do.
  if (m_task != nullptr || m_store != nullptr || m_contexts != nullptr || m_deferred != nullptr)
    stop();
}

template <class HANDLER, class MUTEX>
bool YAsynchAcceptor<HANDLER, MUTEX>::valid() const
{
  return m_task != nullptr && m_store != nullptr && m_contexts != nullptr && m_deferred != nullptr;
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::log(const char* func, int level, int result, const char* text,
                                          ACE_HANDLE socket)
{
  const int configured = m_logLevel != nullptr ? static_cast<int>(__atomic_load_n(m_logLevel, __ATOMIC_RELAXED)) : -1;
  // Accept failures and refused connections come at a peer's pace.
  m_limiter.log(func, m_connName != nullptr ? m_connName : "", result, configured, level, text,
                static_cast<unsigned>(std::strlen(text)), socket);
}

template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::open(const ACE_INET_Addr& address, size_t bytesToRead, int passAddresses,
                                          int backlog, int reuseAddr, ACE_Proactor* proactor, int validate,
                                          int reissue, int initialAccepts)
{
  // 0 would never accept; a huge count (4294967295 reads back as -1, which
  // ACE turns into the backlog) would post accepts until memory runs out.
  int accepts = initialAccepts;
  if (accepts < 1 || accepts > MAX_INITIAL_ACCEPTS)
  {
    accepts = accepts < 1 ? 1 : MAX_INITIAL_ACCEPTS;
    static const char kClamped[] = "Number of initial accepts out of range, clamped";
    log(kOpenName, YLOG_WARNING, accepts, kClamped, 0);
  }
  m_cancelled = false;
  ACE_Asynch_Operation_Impl* old = this->asynch_accept().implementation();
  const int rc = Base::open(address, bytesToRead, passAddresses != 0, backlog, reuseAddr, proactor,
                            validate != 0, reissue, accepts);
  forgetAcceptImpl(old);
  return rc;
}

// ACE's accept operation makes a new implementation at every open and does
// not free the one it replaces.
template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::forgetAcceptImpl(ACE_Asynch_Operation_Impl* old)
{
  // If the open failed before it replaced anything, the old implementation is still the current
  // one and must stay.
  if (old != nullptr && old != this->asynch_accept().implementation())
    delete old;
}

template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::accept(size_t bytesToRead, const void* act)
{
  // Counted before the accept is posted, because its completion may run on another thread before
  // the call returns. A failed post brings no completion, so the count is taken back.
  ++m_outstandingAccepts;
  int rc = Base::accept(bytesToRead, act);
  if (rc == -1)
    --m_outstandingAccepts;
  return rc;
}

template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::cancel()
{
  m_cancelled = true;
  return Base::cancel();
}

// Ends an accept that does not go through ACE's own handle_accept: gives the message block back
// and posts the next accept. Without the new post each completion would leave one accept fewer
// waiting. It must run once per result, and not after a cancel or once the listening handle is
// gone.
template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::finishAccept(const ACE_Asynch_Accept::Result& result)
{
  result.message_block().release();
  if (this->should_reissue_accept() && this->get_handle() != ACE_INVALID_HANDLE &&
      result.error() != ECANCELED)
    this->accept(this->bytes_to_read(), result.act());
}

// Does for the non-server roles what ACE's handler does for the server, but without making a
// handler. On -1 the socket is still open and the caller has to close it.
template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::complete_accept(const ACE_Asynch_Accept::Result& result)
{
  bool failed = !result.success() || result.accept_handle() == ACE_INVALID_HANDLE;
  if (!failed && (this->pass_addresses() || this->validate_new_connection()))
  {
    ACE_INET_Addr local;
    ACE_INET_Addr remote;
    this->parse_address(result, remote, local);
    if (this->validate_new_connection() && this->validate_connection(result, remote, local) == -1)
      failed = true;
  }
  // Comes after the addresses were parsed, since they are read from the message block that this
  // releases.
  finishAccept(result);
  return failed ? -1 : 0;
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::handle_accept(const ACE_Asynch_Accept::Result& result)
{
  --m_outstandingAccepts;
  const ACE_HANDLE accepted = result.accept_handle();
  if (!result.success() && accepted == ACE_INVALID_HANDLE &&
      (result.error() == EMFILE || result.error() == ENFILE) && deferAccept(result))
    return;
  if (!result.success())
  {
    // An accept that our own cancel or close ended is expected.
    if (result.error() != ECANCELED || (!m_cancelled.load() && this->get_handle() != ACE_INVALID_HANDLE))
      log(kHandleAccept, YLOG_ERROR, static_cast<int>(result.error()), "handle accept failed", accepted);
    // No operation has run on it yet: a plain close.
    if (accepted != ACE_INVALID_HANDLE)
      ACE_OS::closesocket(accepted);
    // Close switches re-issue off under the mutex.
    ACE_Guard<MUTEX> guard(*m_mutex);
    finishAccept(result);
    return;
  }

  ACE_Guard<MUTEX> guard(*m_mutex);
  m_backoff.accepted();
  if (m_role != COMM_SERVER)
  {
    m_currentHandle = accepted;
    if (complete_accept(result) == -1)
    {
      if (accepted != ACE_INVALID_HANDLE)
        ACE_OS::closesocket(accepted);
      return;
    }
    applyKeepAlive(accepted);
    HandleReceiverCallback acceptCallback = m_acceptCallback.load();
    if (acceptCallback == nullptr)
    {
      // Nobody to hand it to.
      log(kHandleAccept, YLOG_ERROR, -1, "No accept callback registered, connection closed", accepted);
      ACE_OS::closesocket(accepted);
      return;
    }
    acceptCallback(reinterpret_cast<void*>(static_cast<intptr_t>(accepted)));
    return;
  }

  m_currentHandle = accepted;
  Base::handle_accept(result);
  Context* context = nullptr;
  if (accepted == ACE_INVALID_HANDLE || m_contexts == nullptr || m_contexts->find(accepted, context) != 0 ||
      context == nullptr)
    return;  // ACE refused it and closed the socket
  int sndbuf = SEND_BUFFER;
  ACE_OS::setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
  // A close resets the connection: unsent data is dropped (documented).
  linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 0;
  ACE_OS::setsockopt(accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  applyKeepAlive(accepted);
  if (m_readCallback != nullptr && context->getHandler() != nullptr)
    context->getHandler()->set_asynch_read(m_readCallback);
}

template <class HANDLER, class MUTEX>
bool YAsynchAcceptor<HANDLER, MUTEX>::deferAccept(const ACE_Asynch_Accept::Result& result)
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  if (!this->should_reissue_accept() || this->get_handle() == ACE_INVALID_HANDLE)
  {
    result.message_block().release();  // closing: nothing to try again
    return true;
  }
  if (m_backoff.retryDue())
  {
    if (this->proactor() == nullptr ||
        this->proactor()->schedule_timer(*this, kAcceptRetry, ACE_Time_Value(0, ACCEPT_RETRY_MS * 1000)) == -1)
      return false;
    m_backoff.retrySet();
  }
  if (m_backoff.reportDue())
    log(kHandleAccept, YLOG_ERROR, static_cast<int>(result.error()), YAcceptBackoff::text(), ACE_INVALID_HANDLE);
  ++m_deferredAccepts;
  result.message_block().release();
  return true;
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::retryAccepts()
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  m_backoff.retryFired();
  const int n = m_deferredAccepts;
  m_deferredAccepts = 0;
  // Close turns re-issue off under this mutex before it cancels.
  if (!this->should_reissue_accept() || this->get_handle() == ACE_INVALID_HANDLE)
    return;
  for (int i = 0; i < n; ++i)
    this->accept(this->bytes_to_read(), nullptr);
}

template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::deferredAccepts()
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  return m_deferredAccepts;
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::applyKeepAlive(ACE_HANDLE accepted)
{
  if (!m_keepAlive)
    return;
  int one = 1;
  // A failure is logged and the connection goes on without keep-alive.
  if (ACE_OS::setsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one),
                         sizeof one) == -1)
    log(kHandleAccept, YLOG_ERROR, -1, "setting socket option keep alive failed", accepted);
}

template <class HANDLER, class MUTEX>
HANDLER* YAsynchAcceptor<HANDLER, MUTEX>::make_handler()
{
  if (m_contexts == nullptr || m_task == nullptr || m_store == nullptr)
    return nullptr;
  HANDLER* handler = new (std::nothrow) HANDLER;
  if (handler == nullptr)
    return nullptr;
  Context* context = new (std::nothrow) Context(m_packing, m_unpacking, m_countThreshold, m_sizeThreshold);
  if (context == nullptr)
  {
    delete handler;
    return nullptr;
  }
  context->setTask(m_task);
  context->setPacketStore(m_store);
  context->setHandler(handler);
  context->setNoDelay(m_raw);
  handler->setCompressor(&m_compressor);
  handler->setFragmentationType(m_fragmentationType);
  handler->setContext(context);
  handler->setRaw(m_raw);
  handler->setConnectionName(m_connName);
  handler->setLogLevel(m_logLevel);
  handler->setPeerLimiter(&m_limiter);
  context->setPeerLimiter(&m_limiter);
  if (m_writeCallback.load() != nullptr)
    handler->setWriteCallback(m_writeCallback.load());
  if (m_contexts->bind(m_currentHandle, context) != 0)
  {
    delete context;  // deletes the handler
    return nullptr;
  }
  growContexts();
  if (m_role == COMM_COMMUNICATOR)
  {
    handler->handle(m_currentHandle);
    ACE_Message_Block block(16);
    handler->open(m_currentHandle, block, COMM_COMMUNICATOR, m_adoptingProactor);
  }
  return handler;
}

// Takes over a socket connected elsewhere: 1 when it is in the map, -1 when not.
template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::update_client_handle(ACE_HANDLE h, ACE_Proactor* proactor)
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  // The library closes what it adopts, so a wrong number must not get in.
  int type = 0;
  socklen_t len = sizeof type;
  sockaddr_storage addr;
  socklen_t alen = sizeof addr;
  sockaddr_storage peer;
  socklen_t plen = sizeof peer;
  Context* existing = nullptr;
  // The tests run from left to right: a stream socket, an IPv4 or IPv6 address, a connected peer,
  // and last a handle not in the map yet. A listening socket fails at getpeername. A refusal comes
  // before anything is stored, so the handle remains the caller's.
  if (h == ACE_INVALID_HANDLE || h < 0 || ::getsockopt(h, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_STREAM || ::getsockname(h, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
      (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) ||
      ::getpeername(h, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || m_contexts == nullptr ||
      m_contexts->find(h, existing) == 0)
  {
    log(kUpdate, YLOG_ERROR, -1, "Handle is not a connected TCP socket, refused", 0);
    return -1;
  }
  // make_handler takes no arguments and reads both members, so they are set first.
  m_currentHandle = h;
  m_adoptingProactor = proactor;
  if (make_handler() == nullptr)
    return -1;
  Context* context = nullptr;
  if (m_readCallback != nullptr && m_contexts->find(h, context) == 0 && context != nullptr &&
      context->getHandler() != nullptr)
    context->getHandler()->set_asynch_read(m_readCallback);
  return 1;
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::setReadCallback(AsynchReadCallback callback, bool enable)
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  // Switching off clears the stored pointer, so later connections are not started; the open ones
  // are not told here.
  if (!enable)
  {
    m_readCallback = nullptr;
    return;
  }
  // With a callback already set, just the stored pointer changes: set_asynch_read is not called
  // again on open connections, and new ones get the new callback.
  if (m_readCallback != nullptr)
  {
    m_readCallback = callback;
    return;
  }
  m_readCallback = callback;
  if (m_contexts == nullptr)
    return;
  for (typename ContextMap::iterator it = m_contexts->begin(); it != m_contexts->end(); ++it)
  {
    Context* context = (*it).int_id_;
    if (context != nullptr && context->getHandler() != nullptr)
      context->getHandler()->set_asynch_read(callback);
  }
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::setWriteCallback(AsynchWriteCallback callback, bool enable)
{
  // Handlers are given this pointer when they are made, so a change here reaches connections made
  // afterwards.
  m_writeCallback = enable ? callback : nullptr;
}

// Moves a connection from the live map to the parked one; nothing is freed here. It changes both
// maps without locking, so the caller must hold m_mutex. An unknown handle gives -1.
template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::closeConnection(ACE_HANDLE h)
{
  Context* context = nullptr;
  if (m_contexts == nullptr || m_contexts->find(h, context) != 0 || context == nullptr)
    return -1;
  HANDLER* handler = context->getHandler();
  if (handler != nullptr)
  {
    handler->close();
    handler->mark_broken();
  }
  const int rc = m_contexts->unbind(h);
  // Parked even when idle: a completion of this handler may be running on
  // the loop thread right now; the sweep there frees it.
  if (m_deferred == nullptr || m_deferred->bind(h, context) != 0)
    return rc;  // kept alive (leaked) rather than freed under a running completion
  scheduleSweep();
  return rc;
}

// A timer with no delay brings the sweep onto the loop thread. The flag lets several closes share
// one sweep. If the timer cannot be set the flag stays false and the next call tries again, while
// the contexts wait in m_deferred.
template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::scheduleSweep()
{
  if (!m_sweepScheduled && this->proactor() != nullptr &&
      this->proactor()->schedule_timer(*this, nullptr, ACE_Time_Value::zero) != -1)
    m_sweepScheduled = true;
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::handle_time_out(const ACE_Time_Value&, const void* act)
{
  // The address is compared, not the text, so the timer must be set with this very array.
  if (act == kAcceptRetry)
    retryAccepts();
  else
    sweep();
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::releaseContext(ACE_HANDLE h, Context* context)
{
  if (h != ACE_INVALID_HANDLE)
    yelvo_platform::CloseHandle(h);
  delete context;
}

template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::sweep()
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  m_sweepScheduled = false;
  if (m_deferred == nullptr)
    return 0;
  std::vector<std::pair<ACE_HANDLE, Context*>> parked;
  for (typename ContextMap::iterator it = m_deferred->begin(); it != m_deferred->end(); ++it)
    parked.push_back(std::make_pair((*it).ext_id_, (*it).int_id_));
  m_deferred->unbind_all();
  bool kept = false;
  for (auto& entry : parked)
  {
    if (m_task != nullptr && m_task->isSending(entry.second))
    {
      // The send task posts its last buffer outside the mutex right now:
      // freed by a later sweep (or kept, rather than freed under the post).
      m_deferred->bind(entry.first, entry.second);
      kept = true;
      continue;
    }
    if (entry.second != nullptr)
      entry.second->takeKeys(m_leftKeys);
    releaseContext(entry.first, entry.second);
  }
  if (kept)
    scheduleSweep();
  for (int n = 0; n < RELEASE_CHUNK && !m_leftKeys.empty(); ++n)
  {
    if (m_store != nullptr)
      m_store->Release(m_leftKeys.front());
    m_leftKeys.pop_front();
  }
  if (!m_leftKeys.empty())
    scheduleSweep();  // the rest after whatever else is waiting on the loop
  return static_cast<int>(parked.size());
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::handOffKeys(Context* context)
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  if (context == nullptr || context->getKeyList().empty())
    return;
  // Leaves the context in use and lets the sweep release its packets, so the caller does not wait
  // for that.
  context->takeKeys(m_leftKeys);
  scheduleSweep();
}

template <class HANDLER, class MUTEX>
size_t YAsynchAcceptor<HANDLER, MUTEX>::leftKeys()
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  return m_leftKeys.size();
}

// Closes the connections but leaves them in the map; releaseAll frees them later. It takes no lock
// itself.
template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::closeAll()
{
  if (m_contexts == nullptr)
    return;
  for (typename ContextMap::iterator it = m_contexts->begin(); it != m_contexts->end(); ++it)
  {
    Context* context = (*it).int_id_;
    if (context != nullptr && context->getHandler() != nullptr)
    {
      context->getHandler()->close();
      context->getHandler()->mark_broken();
    }
  }
}

template <class HANDLER, class MUTEX>
void YAsynchAcceptor<HANDLER, MUTEX>::releaseAll()
{
  ACE_Guard<MUTEX> guard(*m_mutex);
  // A buffer the send task posts outside the mutex is let finish (that
  // needs no lock); no other can start while the mutex is held.
  while (m_task != nullptr && m_task->isSendingAny())
    std::this_thread::yield();
  if (this->proactor() != nullptr)
    this->proactor()->cancel_timer(*this, 1);
  m_sweepScheduled = false;
  m_backoff.reset();
  m_deferredAccepts = 0;
  // The loop has ended: nothing waits for the mutex on it any more.
  for (unsigned key : m_leftKeys)
    if (m_store != nullptr)
      m_store->Release(key);
  m_leftKeys.clear();
  std::vector<std::pair<ACE_HANDLE, Context*>> all;
  ContextMap* maps[2] = {m_contexts, m_deferred};
  for (ContextMap* map : maps)
  {
    if (map == nullptr)
      continue;
    for (typename ContextMap::iterator it = map->begin(); it != map->end(); ++it)
      all.push_back(std::make_pair((*it).ext_id_, (*it).int_id_));
    map->unbind_all();
  }
  for (auto& entry : all)
    releaseContext(entry.first, entry.second);
  const ACE_HANDLE listen = this->get_handle();
  if (listen != ACE_INVALID_HANDLE)
  {
    yelvo_platform::CloseHandle(listen);
    // ACE's destructor would close it a second time. Forgetting it makes
    // ACE complain that the accept operation has no handle; that is expected.
    // ACE enables a priority when either mask has it, so both are cleared
    // for this one call.
    static ACE_Thread_Mutex maskLock;
    ACE_Guard<ACE_Thread_Mutex> maskGuard(maskLock);
    const u_long threadMask = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::THREAD);
    const u_long processMask = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::THREAD);
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
    ACE_Asynch_Operation_Impl* old = this->asynch_accept().implementation();
    this->set_handle(ACE_INVALID_HANDLE);
    forgetAcceptImpl(old);
    ACE_LOG_MSG->priority_mask(processMask, ACE_Log_Msg::PROCESS);
    ACE_LOG_MSG->priority_mask(threadMask, ACE_Log_Msg::THREAD);
  }
}

// The task goes first, so its thread has ended before the store is deleted. Deleting the maps does
// not delete contexts still in them, which is why releaseAll has to come before. A second call
// finds null pointers and does nothing.
template <class HANDLER, class MUTEX>
int YAsynchAcceptor<HANDLER, MUTEX>::stop()
{
  delete m_task;  // posts the stop command at the head and joins the thread
  m_task = nullptr;
  m_leftKeys.clear();  // the store's packets go with it
  delete m_store;
  m_store = nullptr;
  delete m_deferred;
  m_deferred = nullptr;
  delete m_contexts;
  m_contexts = nullptr;
  return 0;
}

// The method bodies are in a .cpp file, so they are generated here for this one pair of types;
// another handler or mutex needs its own line, or linking fails.
template class YAsynchAcceptor<YAsynchAcceptor_Svc_Handler, YLock>;
