#ifndef YELVO_CYDATAPACKER_T_H
#define YELVO_CYDATAPACKER_T_H

// Data packers: when a message leaves (at once, or batched in the context)
// and how a received body reaches the application. CTXP is a pointer to a
// context class of CYSvcHandlerContext_T.h; "send" is its handler's send.
//
// Locks: the multicast-server packer and its timer thread share the packer's
// mutex for the context's queue and send outside it, one batch at a time and
// in packing order (a send lock taken before the mutex is given back).

#include <ace/Thread_Manager.h>

#include <atomic>
#include <new>
#include <cstring>
#include <string>
#include <type_traits>

#include "YCommFactoryConfigData.h"
#include "core/YLock.h"
#include "pipeline/CYPackingTimer_T.h"
#include "pipeline/CYPipelineLog.h"
#include "pipeline/CYSvcHandlerContext_T.h"

template <class CTXP>
class CYDataPackerImpl_T
{
public:
  virtual ~CYDataPackerImpl_T() {}
  virtual int PackMessage(CTXP& ctx, const char* data, int len) = 0;
  virtual int UnPackMessage(CTXP& ctx, const char* data, int len) = 0;

protected:
  typedef typename std::remove_pointer<CTXP>::type Context;

  // "<packer><class <context> *>::<op>", as log records name it.
  static std::string FunctionName(const char* packer, const char* op)
  {
    return std::string(packer) + "<class " + Context::ContextName() + " *>::" + op;
  }

  // Received bodies that go through the context's splitter.
  static int UnPackThroughContext(CTXP& ctx, const char* data, int len)
  {
    if (ctx == nullptr || len < 0)
      return -1;
    return ctx->unpackMessage(data, static_cast<unsigned>(len));
  }

  static void LogFor(CTXP ctx, const char* funcName, int result, int level, const char* text)
  {
    typename Context::handler_pointer h = ctx != nullptr ? ctx->getHandler() : nullptr;
    CYPipelineLog(funcName, h != nullptr ? h->get_connection_name() : "", result,
                  h != nullptr ? static_cast<int>(h->get_log_type()) : 0, level, text,
                  static_cast<unsigned>(std::strlen(text)), 0);
  }
};

// Sends each message alone; delivers each body to the handler as it is.
template <class CTXP>
class CYDummyDataPacker_T : public CYDataPackerImpl_T<CTXP>
{
public:
  int PackMessage(CTXP& ctx, const char* data, int len) override
  {
    if (len < 1)
      return 0;
    if (ctx == nullptr || ctx->getHandler() == nullptr)
      return -1;
    return ctx->getHandler()->send(data, len);
  }
  int UnPackMessage(CTXP& ctx, const char* data, int len) override
  {
    if (ctx == nullptr || ctx->getHandler() == nullptr)
      return -1;
    ctx->getHandler()->executeCallBack(data, len);
    return 0;
  }
};

// Sends each message alone; received bodies go through the context.
template <class CTXP>
class CYTCPInActiveDataPacker_T : public CYDataPackerImpl_T<CTXP>
{
public:
  int PackMessage(CTXP& ctx, const char* data, int len) override
  {
    if (len < 1 || ctx == nullptr || ctx->getHandler() == nullptr)
      return -1;
    return ctx->getHandler()->send(data, len);
  }
  int UnPackMessage(CTXP& ctx, const char* data, int len) override
  {
    return this->UnPackThroughContext(ctx, data, len);
  }
};

// Queues every message on the context and sends batches while the handler's
// writes in flight do not exceed the count threshold.
template <class CTXP>
class CYTCPActiveDataPacker_T : public CYDataPackerImpl_T<CTXP>
{
  typedef CYDataPackerImpl_T<CTXP> Base;

public:
  // lock is the owner's (the TCP client passes its mutex, which it already
  // holds when it calls PackMessage); it must be recursive.
  explicit CYTCPActiveDataPacker_T(YLock* lock) : m_lock(lock) {}

  // 1 when nothing was sent, else the result of the last send; the first
  // failed send ends the flush with -1 and leaves the rest queued. -1 also
  // for a message the context refuses.
  int PackMessage(CTXP& ctx, const char* data, int len) override
  {
    static const std::string fn = Base::FunctionName("CYTCPActiveDataPacker_T", "PackMessage");
    if (ctx == nullptr)
      return -1;
    YLockGuard guard(m_lock != nullptr ? *m_lock : m_ownLock);
    if (len > 0 && ctx->addMessage(data, static_cast<unsigned>(len)) != 0)
      return -1;
    int result = 1;
    if (ctx->isThresholdReached())
    {
      // Once per backlog episode: one record per buffered write would
      // flood the logger's queue and crowd out every other record.
      if (!ctx->isThresholdReported())
      {
        ctx->setThresholdReported(true);
        Base::LogFor(ctx, fn.c_str(), 0, YLOG_WARNING, "Threashold condition reached, buffering message");
      }
      return result;
    }
    typename Base::Context::handler_pointer handler = ctx->getHandler();
    if (handler == nullptr)
      return ctx->getMessageCount() > 0 ? -1 : result;
    char buffer[CY_PACK_BUFFER_SIZE];
    while (ctx->getMessageCount() > 0)
    {
      const int n = ctx->packQueuedMessages(buffer, static_cast<int>(sizeof buffer));
      if (n <= 0)
        break;
      ctx->setThresholdReported(false);  // the episode, if any, is over
      result = handler->send(buffer, n);
      Base::LogFor(ctx, fn.c_str(), result, YLOG_INFO, "Message send result");
      if (result < 0)
        return -1;
    }
    return result;
  }

  int UnPackMessage(CTXP& ctx, const char* data, int len) override
  {
    return this->UnPackThroughContext(ctx, data, len);
  }

private:
  YLock* m_lock;
  YLock m_ownLock;
};

// Receives only: the multicast client side of a packing endpoint.
template <class CTXP>
class CYMCastClientDataPacker_T : public CYDataPackerImpl_T<CTXP>
{
public:
  int PackMessage(CTXP&, const char*, int) override { return -1; }
  int UnPackMessage(CTXP& ctx, const char* data, int len) override
  {
    return this->UnPackThroughContext(ctx, data, len);
  }
};

// Sends only: queues messages and sends one batch when the context's
// threshold is reached; its timer sends what waits once per interval.
template <class CTXP>
class CYMCastServerDataPacker_T : public CYDataPackerImpl_T<CTXP>
{
public:
  // ctx is the address of the owner's context pointer, read at every timer
  // expiry (it may still be null here). The timer thread starts now.
  CYMCastServerDataPacker_T(unsigned interval, CTXP* ctx)
      : m_timer(interval), m_nullContext(nullptr), m_threadId(), m_threadStarted(false)
  {
    m_timer.GetControlHandler().setContext(ctx != nullptr ? *ctx : m_nullContext);
    m_timer.GetControlHandler().setMutex(&m_lock);
    m_timer.GetControlHandler().setSendLock(&m_sendLock);
    m_threadStarted = ACE_Thread_Manager::instance()->spawn(&CYPackingTimer_T<CTXP>::TimerThread,
                                                             &m_timer, 0, &m_threadId) != -1;
  }

  // Stops and joins the timer thread before the timer goes. Records still
  // queued belong to the context, which deletes them.
  ~CYMCastServerDataPacker_T() override { StopTimer(); }

  // Stops and joins the timer thread now, once; for an owner that closes
  // before it is destroyed. Batches still leave when a threshold is reached.
  void StopTimer()
  {
    if (m_threadStarted.exchange(false))
    {
      m_timer.RequestStop();
      ACE_Thread_Manager::instance()->join(m_threadId);
    }
  }

  int PackMessage(CTXP& ctx, const char* data, int len) override
  {
    if (ctx == nullptr)
      return -1;
    char buffer[CY_PACK_BUFFER_SIZE];
    int n = 0;
    typename CYDataPackerImpl_T<CTXP>::Context::handler_pointer handler = nullptr;
    {
      YLockGuard guard(m_lock);
      if (len > 0 && ctx->addMessage(data, static_cast<unsigned>(len)) != 0)
        return -1;
      if (!ctx->isThresholdReached())
        return 0;
      n = ctx->packQueuedMessages(buffer, static_cast<int>(sizeof buffer));
      handler = ctx->getHandler();
      // The send happens outside the mutex, so writers keep queueing; the
      // send lock, taken before the mutex goes, keeps batches that the timer
      // and the writers packed leaving in packing order.
      if (n > 0)
        m_sendLock.acquire();
    }
    int rc = 0;
    if (n > 0)
    {
      rc = handler != nullptr ? handler->send(buffer, n) : -1;
      m_sendLock.release();
    }
    m_timer.ResetInterval();
    return rc;
  }

  int UnPackMessage(CTXP&, const char*, int) override { return -1; }

  bool isTimerRunning() const { return m_threadStarted.load(); }
  ACE_thread_t getTimerThreadId() const { return m_threadId; }
  CYPackingTimer_T<CTXP>& getTimer() { return m_timer; }

private:
  CYPackingTimer_T<CTXP> m_timer;
  YLock m_lock;
  YLock m_sendLock;
  CTXP m_nullContext;
  ACE_thread_t m_threadId;
  std::atomic<bool> m_threadStarted;
};

// Picks one packer from channel, role and the packing switches and forwards
// to it. Channels other than TCP and UDP get none (operations return -1).
template <class CTXP>
class CYDataPacker_T
{
public:
  CYDataPacker_T(COMMCHNNEL channel, COMMTYPE type, bool packing, bool unpacking, unsigned interval,
                 CTXP* ctx, YLock* lock)
      : m_lock(lock), m_packer(nullptr)
  {
    switch (static_cast<int>(channel))
    {
    case CHNL_TCP:
      if (packing)
        m_packer = new (std::nothrow) CYTCPActiveDataPacker_T<CTXP>(lock);
      else if (unpacking)
        m_packer = new (std::nothrow) CYTCPInActiveDataPacker_T<CTXP>();
      else
        m_packer = new (std::nothrow) CYDummyDataPacker_T<CTXP>();
      break;
    case CHNL_UDP:
      if (packing && static_cast<int>(type) == COMM_SERVER)
        m_packer = new (std::nothrow) CYMCastServerDataPacker_T<CTXP>(interval, ctx);
      else if (packing)
        m_packer = new (std::nothrow) CYMCastClientDataPacker_T<CTXP>();
      else
        m_packer = new (std::nothrow) CYDummyDataPacker_T<CTXP>();
      break;
    default:
      break;
    }
  }

  ~CYDataPacker_T() { delete m_packer; }

  int PackMessage(CTXP& ctx, const char* data, int len)
  {
    return m_packer != nullptr ? m_packer->PackMessage(ctx, data, len) : -1;
  }
  int UnPackMessage(CTXP& ctx, const char* data, int len)
  {
    return m_packer != nullptr ? m_packer->UnPackMessage(ctx, data, len) : -1;
  }

  // The packer picked; null for other channels or when memory ran out.
  CYDataPackerImpl_T<CTXP>* GetPacker() const { return m_packer; }
  YLock* GetLock() const { return m_lock; }

private:
  CYDataPacker_T(const CYDataPacker_T&) = delete;
  CYDataPacker_T& operator=(const CYDataPacker_T&) = delete;

  YLock* m_lock;
  CYDataPackerImpl_T<CTXP>* m_packer;
};

#endif
