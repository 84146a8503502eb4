#ifndef YELVO_CYPACKINGTIMER_T_H
#define YELVO_CYPACKINGTIMER_T_H

// Packing timer of the multicast-server packer: once per interval it packs
// what its context holds and sends it. CTXP is a pointer to a context class
// (CYSvcHandlerContext_T.h); the handler requirements are listed there.

#include <ace/Event.h>
#include <ace/Event_Handler.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>
#include <ace/Timer_List.h>

#include <atomic>
#include <type_traits>

#include "core/YLock.h"
#include "pipeline/CYSvcHandlerContext_T.h"

template <class CTXP>
class CYControlHandler_T : public ACE_Event_Handler
{
public:
  CYControlHandler_T() : m_ctx(nullptr), m_lock(nullptr), m_sendLock(nullptr), m_failedSends(0), m_sends(0) {}
  ~CYControlHandler_T() override {}

  // Keeps the address of the owner's context pointer and reads it at every
  // expiry, so an owner may set its context after building the packer.
  void setContext(CTXP& ctx) { m_ctx = &ctx; }
  void setMutex(YLock* lock) { m_lock = lock; }
  // Taken before the packer's mutex is given back and held through the send,
  // so batches leave in the order they were packed (see the packer).
  void setSendLock(YLock* lock) { m_sendLock = lock; }

  // Always 0: a -1 would make the timer list cancel the periodic timer, and
  // one failed send must not stop later flushes. Failures are counted.
  int handle_timeout(const ACE_Time_Value&, const void*) override
  {
    if (m_ctx == nullptr || m_lock == nullptr)
      return 0;
    char buffer[CY_PACK_BUFFER_SIZE];
    int n = 0;
    typename std::remove_pointer<CTXP>::type::handler_pointer handler = nullptr;
    YLock* order = nullptr;
    {
      YLockGuard guard(*m_lock);
      CTXP ctx = *m_ctx;
      if (ctx == nullptr || ctx->getMessageCount() < 1)
        return 0;
      n = ctx->packQueuedMessages(buffer, static_cast<int>(sizeof buffer));
      handler = ctx->getHandler();
      if (n > 0 && handler != nullptr && m_sendLock != nullptr)
      {
        m_sendLock->acquire();
        order = m_sendLock;
      }
    }
    if (n <= 0 || handler == nullptr)
      return 0;
    ++m_sends;
    if (handler->send(buffer, n) < 0)
      ++m_failedSends;
    if (order != nullptr)
      order->release();
    return 0;
  }

  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }

  long getFailedSends() const { return m_failedSends.load(); }
  long getSends() const { return m_sends.load(); }

private:
  CTXP* m_ctx;
  YLock* m_lock;
  YLock* m_sendLock;
  std::atomic<long> m_failedSends;
  std::atomic<long> m_sends;
};

template <class CTXP>
class CYPackingTimer_T
{
public:
  explicit CYPackingTimer_T(unsigned intervalMs) : m_event(0, 0), m_act(0), m_timerId(-1), m_stop(false)
  {
    m_interval.msec(static_cast<long>(intervalMs));
  }

  // The thread must have been stopped and joined (RequestStop, then join)
  // before this runs; the owner's destructor does that.
  ~CYPackingTimer_T() { m_list.cancel(&m_handler, 1); }

  CYControlHandler_T<CTXP>& GetControlHandler() { return m_handler; }
  const ACE_Time_Value& GetInterval() const { return m_interval; }

  long ScheduleTimer(const ACE_Time_Value& future)
  {
    return m_list.schedule(&m_handler, &m_act, future, m_interval);
  }
  void SetTimerId(long id) { m_timerId.store(id); }
  long GetTimerId() const { return m_timerId.load(); }

  // -1 while the thread has not scheduled yet (the id is -1 until then).
  int ResetInterval()
  {
    const long id = m_timerId.load();
    if (id < 0)
      return -1;
    return m_list.reset_interval(id, m_interval);
  }

  // Ends the loop at its next wake and wakes it now; the owner then joins.
  void RequestStop()
  {
    m_stop.store(true);
    m_event.signal();
  }

  static ACE_THR_FUNC_RETURN TimerThread(void* arg)
  {
    CYPackingTimer_T* self = static_cast<CYPackingTimer_T*>(arg);
    if (self != nullptr)
    {
      const ACE_Time_Value first = self->m_list.gettimeofday() + self->m_interval;
      self->SetTimerId(self->ScheduleTimer(first));
      self->RunTimerLoop();
    }
    return 0;
  }

  void RunTimerLoop()
  {
    while (!m_stop.load())
    {
      ACE_Time_Value now = m_list.gettimeofday();
      ACE_Time_Value* wait = m_list.calculate_timeout(&now);
      const ACE_Time_Value delay = wait != nullptr ? *wait : now;
      if (delay == ACE_Time_Value::zero)
      {
        m_list.expire();
        continue;
      }
      ACE_Time_Value deadline = m_list.gettimeofday() + delay;
      if (m_event.wait(&deadline, 1) == -1 && !m_stop.load())
        m_list.expire();
    }
  }

private:
  CYPackingTimer_T(const CYPackingTimer_T&) = delete;
  CYPackingTimer_T& operator=(const CYPackingTimer_T&) = delete;

  ACE_Timer_List m_list;
  ACE_Event m_event;
  CYControlHandler_T<CTXP> m_handler;
  ACE_Time_Value m_interval;
  int m_act;
  std::atomic<long> m_timerId;
  std::atomic<bool> m_stop;
};

#endif
