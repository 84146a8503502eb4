#ifndef YELVO_TCP_Y_TCP_TASK_H
#define YELVO_TCP_Y_TCP_TASK_H

// The send thread of a proactor TCP server. Writers store a message once and
// list it on each receiving connection, which then has one flush command
// waiting (at most one per connection); this thread packs each connection's
// waiting messages into one buffer under the server mutex and hands it to
// the connection handler's send. It starts each batch of commands inside a
// completion burst: the loop thread is woken once for the batch's writes.
//
// A handler that offers build_send (under the mutex: the wire block, built
// with the server's shared compressor), post_send (the write, started with
// the mutex given back) and get_pending_write_bytes (wire bytes posted and
// not yet completed) lets writers in while the task packs and while the
// bytes go to the kernel: the connection's keys are borrowed under the
// mutex, packed without it and the unsent ones given back in front.
// Meanwhile isSending(context) is true: the owner keeps that context (does
// not free it) until it turns false, which needs no lock.
//
// OWNER offers: MUTEX* getMutex(); ContextMap* getContextMap() (handle to
// context, ACE hash map); typedef Context; handOffKeys(Context*) (under the
// mutex: takes a broken connection's listed keys and gives their shares back
// later, a bounded number at a time). The context's handler offers
// send, executeCallBack, handle, is_broken, mark_broken, get_connection_name and
// get_log_type. Tests run the task with a fake owner and handler.

#include <ace/Guard_T.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/CY_YELVO_Logger.h"
#include "pipeline/CYFragmentor.h"
#include "pipeline/CYMsg_Queue_Data.h"
#include "pipeline/CYPacketStore.h"
#include "platform/proactor/YCompletionBurst.h"

template <class MUTEX, class MSG, class OWNER>
class Y_Tcp_Task : public CYSendTaskQueue
{
public:
  typedef typename OWNER::Context Context;
  enum { BUFFER_SIZE = 65536, WATER_MARK = 4194304, BATCH = 256, IN_FLIGHT_BYTES = 24576 };

  // Starts the thread; is_running() is true before it runs.
  Y_Tcp_Task(OWNER* owner, MUTEX* mutex) : m_mutex(mutex), m_running(true), m_owner(owner), m_started(false)
  {
    m_queue.high_water_mark(WATER_MARK);
    m_queue.low_water_mark(WATER_MARK);
    m_started = ACE_Thread_Manager::instance()->spawn(tcp_task_thread, this, THR_NEW_LWP | THR_JOINABLE,
                                                      &m_thread) != -1;
    if (!m_started)
      m_running = false;
  }

  ~Y_Tcp_Task() override { stop(); }

  bool is_running() const { return m_running.load(); }
  // True while this thread posts a buffer of that context outside the mutex.
  bool isSending(const Context* context) const
  {
    return context != nullptr && m_sending.load(std::memory_order_acquire) == context;
  }
  bool isSendingAny() const { return m_sending.load(std::memory_order_acquire) != nullptr; }
  bool started() const { return m_started; }
  OWNER* get_owner() const { return m_owner; }
  CYMsg_Queue* getMsgQueue() override { return &m_queue; }

  // Ends the thread: the stop command overtakes waiting flushes; the thread
  // is joined (no polling), then every command left is deleted.
  void stop()
  {
    if (m_started)
    {
      CYMsg_Queue_Data* cmd = new (std::nothrow)
          CYMsg_Queue_Data(0, CYMsg_Queue_Data::TYPE_STOP, "YELVO_DUMMY_MESSAGE", 19);
      if (cmd == nullptr || CYPostCommand(m_queue, cmd, true) != 0)
        m_queue.deactivate();  // the thread's dequeue fails and it ends
      ACE_Thread_Manager::instance()->join(m_thread);
      m_started = false;
    }
    m_running = false;
    ACE_Time_Value now(0);
    CYMsg_Queue_Data* left = nullptr;
    m_queue.activate();
    while ((left = CYTakeCommand(m_queue, &now)) != nullptr)
      delete left;
  }

  // Packs one connection's waiting messages into buffer (BUFFER_SIZE bytes);
  // returns the bytes packed. Takes the server mutex again: the flush holds it.
  int pack_context_messages(Context* context, char* buffer)
  {
    ACE_Guard<MUTEX> guard(*m_mutex);
    context->lendKeys(m_lent);
    size_t used = 0;
    std::uint64_t usedBytes = 0;
    const int n = pack_lent_messages(context, m_lent, buffer, used, usedBytes);
    context->returnKeys(m_lent, used, usedBytes);
    return n;
  }

  // pack_context_messages over keys lent by the context (lendKeys), without
  // the server mutex: the front keys it used up (packed, dropped, or without
  // a packet) are counted in used, their message bytes in usedBytes; the
  // keys stay in lent. The store has a lock of its own, and each lent key
  // holds its packet's share.
  int pack_lent_messages(Context* context, std::list<unsigned>& lent, char* buffer, size_t& used,
                         std::uint64_t& usedBytes)
  {
    used = 0;
    usedBytes = 0;
    CYPacketStore* store = context->getPacketStore();
    if (store == nullptr)
      return 0;
    const int threshold = static_cast<int>(context->getSizeThreshold());
    const bool raw = context->isNoDelay();
    const bool packing = context->isPacking() && !raw;
    CYFragmentor& fragmentor = Context::s_fragmentor;
    int total = 0;
    for (std::list<unsigned>::iterator it = lent.begin(); it != lent.end(); ++it)
    {
      const unsigned key = *it;
      CSharedDataPacket* packet = store->Find(key);
      if (packet == nullptr)
      {
        ++used;
        continue;
      }
      const int len = static_cast<int>(packet->GetLength());
      const int need = raw ? len : len + CStringBasedFragmentor::HEADER_LENGTH;
      // Raw: one message per flush, alone, up to the buffer (Write bounds it).
      if ((!raw && need > threshold) || need > BUFFER_SIZE)
      {
        // Writes refuse such messages; one that got here anyway must not
        // hold up the connection for good.
        logFor(context, YLOG_ERROR, -1, "Message larger than the packet size threshold, dropped");
        store->Release(key);
        ++used;
        usedBytes += static_cast<unsigned>(len);
        continue;
      }
      if (!raw && total + need > threshold)
        break;
      if (raw || !packing)
        std::memcpy(buffer + total, packet->GetData(), static_cast<size_t>(len));
      else if (fragmentor.FragmentPacket(buffer + total, packet->GetData(), len, BUFFER_SIZE - total) != need)
        break;
      total += (raw || !packing) ? len : need;
      store->Release(key);
      ++used;
      usedBytes += static_cast<unsigned>(len);
      if (raw || !packing)
        break;
    }
    return total;
  }

  static ACE_THR_FUNC_RETURN tcp_task_thread(void* arg)
  {
    Y_Tcp_Task* task = static_cast<Y_Tcp_Task*>(arg);
    char* buffer = new (std::nothrow) char[BUFFER_SIZE];
    while (task->is_running())
    {
      CYMsg_Queue_Data* cmd = CYTakeCommand(task->m_queue);
      if (cmd == nullptr)
      {
        task->m_running = false;
        delete[] buffer;
        return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(-1));
      }
      // Commands already waiting are taken one by one, in order. The
      // batch's writes wake the loop thread once; the burst is given up
      // before this thread would sleep on the server mutex (see lockMutex),
      // so it never waits for anything while one is open. Only flushes take
      // the mutex (a stop may come from a holder of it).
      ACE_Time_Value past(0);
      task->m_burst.emplace();
      for (int n = 1; cmd != nullptr; ++n)
      {
        task->run_command(cmd, buffer);
        delete cmd;
        cmd = n < BATCH && task->is_running() ? CYTakeCommand(task->m_queue, &past) : nullptr;
      }
      task->m_burst.reset();
    }
    delete[] buffer;
    return 0;
  }

private:
  Y_Tcp_Task(const Y_Tcp_Task&) = delete;
  Y_Tcp_Task& operator=(const Y_Tcp_Task&) = delete;

  typedef decltype(std::declval<Context&>().getHandler()) HandlerPtr;
  template <class H>
  static auto splitSend(H h, int) -> decltype(h->post_send(h->build_send(nullptr, 0)), std::true_type());
  template <class H>
  static std::false_type splitSend(H, long);
  static constexpr bool SPLIT_SEND = decltype(splitSend(std::declval<HandlerPtr>(), 0))::value;

  // The server mutex, taken without sleeping inside an open burst: a taker
  // that finds it busy for long sends the burst's wake-ups first, so that
  // no completion waits behind this thread's wait.
  bool lockMutex()
  {
    for (int i = 0; i < 64; ++i)
      if (m_mutex->tryacquire() == 0)
        return true;
    const bool open = m_burst.has_value();
    m_burst.reset();
    const bool held = m_mutex->acquire() == 0;
    if (open)
      m_burst.emplace();
    return held;
  }

  // Under the mutex: what a failed send does to its connection.
  void sendFailed(Context* context, HandlerPtr handler)
  {
    logFor(context, YLOG_INFO, -1, "IO send failure");
    handler->executeCallBack("", 0);
    handler->mark_broken();
  }

  // Under the mutex: the context of the key, or null once it is not mapped.
  Context* findContext(std::uint64_t key)
  {
    typename OWNER::ContextMap* map = m_owner->getContextMap();
    Context* context = nullptr;
    if (map == nullptr || map->find(static_cast<ACE_HANDLE>(key), context) != 0)
      return nullptr;
    return context;
  }

  // The mutex as a flush step holds it: given back at the end of the step
  // unless the step gave it back itself.
  struct Held
  {
    MUTEX* mutex;
    bool held;
    ~Held()
    {
      if (held)
        mutex->release();
    }
  };

  static const char* funcName()
  {
    return "Y_Tcp_Task<class ACE_Thread_Mutex,class CYMsg_Queue_Data *>::tcp_task_thread";
  }

  void logFor(Context* context, int level, int result, const char* text)
  {
    auto handler = context->getHandler();
    if (handler == nullptr)
      return;
    YLogActivity(funcName(), handler->get_connection_name(), result, handler->get_log_type(), level, text,
                 static_cast<unsigned>(std::strlen(text)), handler->handle());
  }

  void run_command(CYMsg_Queue_Data* cmd, char* buffer)
  {
    switch (cmd->GetType())
    {
      case CYMsg_Queue_Data::TYPE_FLUSH:
        if (buffer != nullptr)
          flush(cmd->GetKey(), buffer);
        break;
      case CYMsg_Queue_Data::TYPE_STOP_4:
      case CYMsg_Queue_Data::TYPE_STOP:
        m_running = false;
        break;
      case CYMsg_Queue_Data::TYPE_NOTHING:
        break;
      default:
        std::printf("Error in msg processing thread");
        std::fflush(stdout);
        break;
    }
  }

  void flush(std::uint64_t key, char* buffer)
  {
    // One flush command waits per connection, so the step (one message with
    // packing off or raw, one batch up to the size threshold otherwise)
    // repeats while keys remain and the connection is under its count
    // threshold, as the separate flushes per message did: each message
    // still leaves alone (or packed) and in order. Each step takes the
    // mutex anew and finds the connection again: it may have been closed
    // while the last buffer was posted.
    for (bool first = true;; first = false)
    {
      Held lock{m_mutex, lockMutex()};
      if (!lock.held)
        return;
      Context* context = findContext(key);
      if (context == nullptr)
        return;
      auto handler = context->getHandler();
      if (first)
      {
        // Keys listed from here on get a flush of their own.
        context->flushStarted();
        if (handler == nullptr)
          return;
        if (handler->is_broken())
        {
          // The application has heard of the end once; later flushes only
          // give the shares back. A stalled peer's backlog can be hundreds
          // of thousands of keys: the owner gives them back a chunk at a
          // time, so this thread and the mutex go on to other connections.
          m_owner->handOffKeys(context);
          return;
        }
      }
      else if (handler == nullptr || handler->is_broken() || context->getKeyList().empty())
        return;
      if (context->isThresholdReached())
      {
        // Once per backlog episode (see the client's packer).
        if (!context->isThresholdReported())
        {
          context->setThresholdReported(true);
          logFor(context, YLOG_WARNING, 0, "Threshold condition reached, buffering message");
        }
        return;
      }
      if constexpr (SPLIT_SEND)
      {
        // Packing: while IN_FLIGHT_BYTES of the connection's wire wait to
        // leave, no batch is added; the next write completion posts the
        // flush. The messages stay listed (one key each) rather than copied
        // into wire blocks that a slow reader holds, and batches grow.
        // Single messages (packing off, raw) go by the count threshold only.
        if (context->isPacking() && !context->isNoDelay() &&
            handler->get_pending_write_bytes() >= IN_FLIGHT_BYTES)
        {
          // The backlog is reported as the count threshold would see it had
          // each waiting batch been started: once per episode.
          const std::uint64_t batch = context->getSizeThreshold() > 0 ? context->getSizeThreshold() : 1;
          const std::uint64_t writes =
              static_cast<std::uint64_t>(handler->get_pending_write_count()) + context->getKeyBytes() / batch;
          if (writes > context->getCountThreshold() && !context->isThresholdReported())
          {
            context->setThresholdReported(true);
            logFor(context, YLOG_WARNING, 0, "Threshold condition reached, buffering message");
          }
          return;
        }
        // The keys are packed with the mutex given back (writers list new
        // ones behind them meanwhile), then the unused ones go back in front.
        if (context->getKeyList().empty())
        {
          if (first)
            logFor(context, YLOG_INFO, 0, "no message found for packing, ignoring");
          return;
        }
        context->lendKeys(m_lent);
        m_sending.store(context, std::memory_order_release);
        lock.held = false;
        m_mutex->release();
        size_t used = 0;
        std::uint64_t usedBytes = 0;
        const int n = pack_lent_messages(context, m_lent, buffer, used, usedBytes);
        lock.held = lockMutex();
        if (!lock.held)
        {
          // Cannot happen with YLock; the keys stay lent rather than touched unlocked.
          m_sending.store(nullptr, std::memory_order_release);
          return;
        }
        context->returnKeys(m_lent, used, usedBytes);
        m_sending.store(nullptr, std::memory_order_release);
        if (n <= 0)
        {
          if (first)
            logFor(context, YLOG_INFO, 0, "no message found for packing, ignoring");
          return;
        }
        // Closed meanwhile: its messages are not sent.
        if (findContext(key) != context || handler->is_broken())
          return;
        context->setThresholdReported(false);
        auto* wire = handler->build_send(buffer, n);
        if (wire == nullptr)
        {
          sendFailed(context, handler);
          return;
        }
        // The write starts with the mutex given back; the owner keeps the
        // context meanwhile (isSending).
        m_sending.store(context, std::memory_order_release);
        lock.held = false;
        m_mutex->release();
        const int rc = handler->post_send(wire);
        m_sending.store(nullptr, std::memory_order_release);
        if (rc == -1)
        {
          Held again{m_mutex, lockMutex()};
          if (again.held && findContext(key) == context)
            sendFailed(context, handler);
          return;
        }
      }
      else
      {
        const int n = pack_context_messages(context, buffer);
        if (n <= 0)
        {
          if (first)
            logFor(context, YLOG_INFO, 0, "no message found for packing, ignoring");
          return;
        }
        context->setThresholdReported(false);
        if (handler->send(buffer, n) == -1)
        {
          sendFailed(context, handler);
          return;
        }
        if (context->getKeyList().empty())
          return;
      }
    }
  }

  MUTEX* m_mutex;
  CYMsg_Queue m_queue;
  std::atomic<const Context*> m_sending{nullptr};
  // Keys lent by the context being packed (task thread only).
  std::list<unsigned> m_lent;
  // The task thread's open burst, if any (only that thread touches it).
  std::optional<yelvo_platform::YCompletionBurst> m_burst;
  std::atomic<bool> m_running;
  OWNER* m_owner;
  bool m_started;
  ACE_thread_t m_thread;
};

#endif
