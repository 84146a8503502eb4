#ifndef YELVO_TCP_Y_TCP_TASK_H
#define YELVO_TCP_Y_TCP_TASK_H

// The send thread of a proactor TCP server. Writers store a message once and
// list it on each receiving connection, which then has one flush command
// waiting (at most one per connection); this thread packs each connection's
// waiting messages into one buffer under the server mutex and hands it to
// the connection handler's send. It starts each batch of commands inside a
// completion burst: the loop thread is woken once for the batch's writes.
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
#include <new>
#include <optional>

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
  enum { BUFFER_SIZE = 65536, WATER_MARK = 4194304, BATCH = 256 };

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
    CYPacketStore* store = context->getPacketStore();
    if (store == nullptr)
      return 0;
    const int threshold = static_cast<int>(context->getSizeThreshold());
    const bool raw = context->isNoDelay();
    const bool packing = context->isPacking() && !raw;
    CYFragmentor& fragmentor = Context::s_fragmentor;
    std::list<unsigned>& keys = context->getKeyList();
    int total = 0;
    while (!keys.empty())
    {
      const unsigned key = keys.front();
      CSharedDataPacket* packet = store->Find(key);
      if (packet == nullptr)
      {
        context->popKey(0);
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
        context->popKey(static_cast<unsigned>(len));
        continue;
      }
      if (!raw && total + need > threshold)
        break;
      if (raw || !packing)
        std::memcpy(buffer + total, packet->GetData(), static_cast<size_t>(len));
      else if (fragmentor.FragmentPacket(buffer + total, packet->GetData(), len, BUFFER_SIZE - total) != need)
        break;
      // Packing off, or raw: the message leaves unframed.
      total += (raw || !packing) ? len : need;
      store->Release(key);
      context->popKey(static_cast<unsigned>(len));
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
      // Commands already waiting are taken one by one, in order, and the
      // server mutex, once a flush has taken it, is kept for the rest: a
      // writer posting to many connections then does not hand the mutex
      // back and forth with this thread per command. Other commands never
      // wait for it (a stop may come from a holder of the mutex).
      // The batch's writes wake the loop thread once, after the mutex is
      // given back. The burst opens only once the mutex is held: while it
      // is open this thread never waits for anything.
      bool held = false;
      ACE_Time_Value past(0);
      std::optional<yelvo_platform::YCompletionBurst> burst;
      for (int n = 1; cmd != nullptr; ++n)
      {
        if (!held && cmd->GetType() == CYMsg_Queue_Data::TYPE_FLUSH)
        {
          held = task->m_mutex->acquire() == 0;
          if (held)
            burst.emplace();
        }
        task->run_command(cmd, buffer);
        delete cmd;
        cmd = n < BATCH && task->is_running() ? CYTakeCommand(task->m_queue, &past) : nullptr;
      }
      if (held)
        task->m_mutex->release();
      burst.reset();
    }
    delete[] buffer;
    return 0;
  }

private:
  Y_Tcp_Task(const Y_Tcp_Task&) = delete;
  Y_Tcp_Task& operator=(const Y_Tcp_Task&) = delete;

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
    ACE_Guard<MUTEX> guard(*m_mutex);
    typename OWNER::ContextMap* map = m_owner->getContextMap();
    Context* context = nullptr;
    if (map == nullptr || map->find(static_cast<ACE_HANDLE>(key), context) != 0 || context == nullptr)
      return;
    // Keys listed from here on get a flush of their own.
    context->flushStarted();
    auto handler = context->getHandler();
    if (handler == nullptr)
      return;
    if (handler->is_broken())
    {
      // The application has heard of the end once; later flushes only give
      // the shares back. A stalled peer's backlog can be hundreds of
      // thousands of keys: the owner gives them back a chunk at a time, so
      // this thread and the mutex go on to other connections at once.
      m_owner->handOffKeys(context);
      return;
    }
    // One flush command waits per connection, so the step (one message with
    // packing off or raw, one batch up to the size threshold otherwise)
    // repeats while keys remain and the connection is under its count
    // threshold, as the separate flushes per message did: each message
    // still leaves alone (or packed) and in order.
    for (bool first = true;; first = false)
    {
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
        logFor(context, YLOG_INFO, -1, "IO send failure");
        handler->executeCallBack("", 0);
        handler->mark_broken();
        return;
      }
      if (context->getKeyList().empty())
        return;
    }
  }

  MUTEX* m_mutex;
  CYMsg_Queue m_queue;
  std::atomic<bool> m_running;
  OWNER* m_owner;
  bool m_started;
  ACE_thread_t m_thread;
};

#endif
