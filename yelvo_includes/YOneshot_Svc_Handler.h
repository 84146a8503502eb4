#ifndef YELVO_YELVO_INCLUDES_YONESHOT_SVC_HANDLER_H
#define YELVO_YELVO_INCLUDES_YONESHOT_SVC_HANDLER_H

// The per-connection handlers of the one-shot model: YOneshotConnector_Svc_Handler
// (made by YOneshotConnector) and YOneshotAcceptor_Svc_Handler (made by
// YOneshotAcceptor), one implementation in YOneshot_Svc_Handler.
//
// Bytes: no header and no codec. send_message sends the application's bytes
// as text: up to the first zero byte, the rest of the length as zeros, and
// the full length counts. Each received chunk (at most 32,766 bytes) goes to
// the receive callback as it arrived and then to the receive queue, where
// read_message takes it cut at its first zero byte (the mix-in's read_queued).
//
// Reactor only. open() schedules the 5 s / 2 s timer and registers the
// handler for input on its reactor (unless a reactive strategy registered it
// already). handle_input and the receive callback run on that reactor's loop
// thread; send_message sends on the caller's thread (MSG_NOSIGNAL) and calls
// the write callback there. A send that moves no byte for 5 s gives up: the
// connection is taken out of service (one ERROR record in the activity log
// naming its handle, sends refused) and its receiving ends as for a peer
// close, on the loop thread. There is no thread mode: activate()
// starts no thread, so a thread strategy leaves the handler on its reactor.
//
// Receive queue (high water mark 16,384 bytes). With a receive callback set,
// every chunk reaches the callback; it is queued too while the queue has room,
// and left out of the queue (one ERROR report per connection) while it is
// full. Without a receive callback nothing is dropped: once the queue is full
// the handler stops taking input (the peer is held back by TCP) until
// read_message takes a chunk. The loop thread never waits on the queue.
//
// Receiving ends once per connection (peer close, failed receive,
// close_connection, or the owner's close at DeInitialize): handle_close then
// makes exactly one zero-length call to the receive callback, leaves the
// reactor (timers cancelled, handler removed), deactivates the receive queue
// (a waiting reader gets -1) and removes the handler from its owner's map,
// once. The socket stays open until the handler is freed, so its number is
// never reused while the handler can still be reached.
//
// Lifetime (see YAbstractAC_Svc_Handler.h): freed by the last release_ref(),
// whose destructor closes the socket once. The reactor counts its own uses
// through ACE's reference counting (mapped onto the mix-in's count): one per
// registration and timer, and one around each dispatch, so a handler whose
// last other reference goes on another thread is freed only once the reactor
// has let go of it. The owner's map holds one per entry. close(),
// close_connection() and handle_close() never delete directly.
//
// Reports go through ACE_Log_Msg only: failures at LM_ERROR (status -1, the
// last error for %p), traces at LM_DEBUG (made only when asked for, see
// YStreamTrace.h; the peer's orderly close is one), with the handler's
// source file name and the line.

#include <ace/Log_Msg.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "YComm.h"
#include "core/CY_YELVO_Logger.h"
#include "core/YLock.h"
#include "yelvo_includes/YAbstractAC_Svc_Handler.h"
#include "yelvo_includes/YStreamTrace.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

// Whoever maps a one-shot handler: told once when the handler's connection
// has ended, so it drops its entry (only if h still maps to sh).
class YOneshotOwner
{
public:
  virtual void handler_closed(ACE_HANDLE h, const void* sh) = 0;

protected:
  ~YOneshotOwner() = default;
};

// Test seam: how many one-shot handlers left their owner's map and how many
// were freed, process-wide.
namespace yelvo_internal
{
struct OneshotCounters
{
  static std::atomic<long>& removals()
  {
    static std::atomic<long> n{0};
    return n;
  }
  static std::atomic<long>& deletions()
  {
    static std::atomic<long> n{0};
    return n;
  }
};
}  // namespace yelvo_internal

// Traces (LM_DEBUG) only when asked for (YStreamTrace.h).
#define YONESHOT_LOG(FILE, PRIO, STATUS, X)                               \
  do                                                                     \
  {                                                                      \
    if (!yelvo_stream::Reported(PRIO))                                   \
      break;                                                             \
    int const yos_err_ = ACE_Log_Msg::last_error_adapter();              \
    ACE_Log_Msg* yos_log_ = ACE_Log_Msg::instance();                     \
    yos_log_->conditional_set(FILE, __LINE__, STATUS, yos_err_);         \
    yos_log_->log X;                                                     \
    ACE_OS::last_error(yos_err_);                                        \
  } while (0)

template <class STREAM, class SYNCH = ACE_MT_SYNCH>
// The mix-in comes first: its release_ref() frees the handler from offset 0.
class YOneshot_Svc_Handler : public YAbstractAC_Svc_Handler<SYNCH>, public ACE_Svc_Handler<STREAM, SYNCH>
{
public:
  typedef ACE_Svc_Handler<STREAM, SYNCH> SvcBase;
  typedef YAbstractAC_Svc_Handler<SYNCH> MixIn;

  enum
  {
    RECV_SIZE = 32767,       // one receive buffer; 32,766 bytes and a zero
    HAS_ASYNCH_STREAMS = 0   // the connector skips the stream preparation
  };

  explicit YOneshot_Svc_Handler(const char* file)
      : MixIn(),
        SvcBase(0, 0, ACE_Reactor::instance()),
        m_file(file),
        m_proactor(nullptr),
        m_owner(nullptr),
        m_closing(false),
        m_endReported(false),
        m_left(false),
        m_paused(false),
        m_dropReported(false),
        m_stalled(false),
        m_activeReactor(nullptr),
        m_recvBuf(nullptr),
        m_reactorPtr(ACE_Reactor::instance())
  {
    this->reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
    // The reactor lives in m_reactorPtr; ACE's own field stays empty, so
    // ACE_Svc_Handler's destructor finds no reactor to leave.
    ACE_Event_Handler::reactor(0);
  }

  // The reactor's references are the mix-in's.
  ACE_Event_Handler::Reference_Count add_reference() override
  {
    this->hold_ref();
    return 1;
  }
  ACE_Event_Handler::Reference_Count remove_reference() override
  {
    this->release_ref();
    return 1;
  }

  ~YOneshot_Svc_Handler() override
  {
    yelvo_internal::OneshotCounters::deletions().fetch_add(1);
    delete[] m_recvBuf;
    // ACE_Svc_Handler's destructor closes the socket (our reactor is gone).
  }

  using SvcBase::open;

  // Read and written from several threads (preparation, activation, close).
  ACE_Reactor* reactor() const override { return m_reactorPtr.load(); }
  void reactor(ACE_Reactor* r) override { m_reactorPtr.store(r); }

  // The map that holds this handler; set before anyone can reach it.
  void owner(YOneshotOwner* o) { m_owner.store(o); }
  ACE_Proactor* proactor() const { return m_proactor; }
  void proactor(ACE_Proactor* p) { m_proactor = p; }
  bool is_closing() const { return m_closing.load(); }

  int handle_input(ACE_HANDLE) override
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) YStrategyAcceptor_Service::handle_input\n")));
    if (pause_if_full())
      return 0;
    this->hold_ref();  // a callback may close and release the last other one
    const int rc = receive();
    this->release_ref();
    return rc < 0 ? -1 : 0;
  }

  int handle_output(ACE_HANDLE) override
  {
    const AsynchWriteCallback cb = this->getWriteCallback();
    if (cb != nullptr)
      cb(0, handle_arg());
    return 0;
  }

  int handle_timeout(const ACE_Time_Value&, const void*) override
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) handling timeout from this = %@\n"), this));
    return 0;
  }

  int handle_signal(int signum, siginfo_t*, ucontext_t*) override
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("received signal %S\n"), signum));
    return 0;
  }

  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) in YStrategyAcceptor_Service::handle_close()\n")));
    this->hold_ref();
    if (leave_reactor())
    {
      end_receiving();
      leave_owner();
    }
    this->release_ref();
    return 0;
  }

  int open(void* = 0) override
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) in YStrategyAcceptor_Service::open()\n")));
    if (m_closing.load())
      return 0;  // the peer went before activation finished: nothing to serve
    ACE_Reactor* r = this->reactor();
    if (r == nullptr && m_closing.load())
      return 0;  // closed just now, and the close took the reactor along
    if (r == nullptr)
    {
      errno = EINVAL;
      YONESHOT_LOG(m_file, LM_ERROR, -1, (LM_ERROR, ACE_TEXT("(%P|%t) can't register with reactor\n")));
      return -1;
    }
    bool failed = r->schedule_timer(this, this, ACE_Time_Value(5), ACE_Time_Value(2)) == -1;
    if (!failed && r->handler(this->get_handle(), ACE_Event_Handler::READ_MASK) != 0)
      failed = r->register_handler(this, ACE_Event_Handler::READ_MASK) == -1;
    if (failed)
    {
      YONESHOT_LOG(m_file, LM_ERROR, -1, (LM_ERROR, ACE_TEXT("(%P|%t) can't register with reactor\n")));
      abandon();
      drop_reactor(r);  // a close that came first left our timer behind
      return -1;
    }
    m_activeReactor.store(r);
    // A close (the peer's on the loop thread, or the application's) may have
    // run between the check above and the calls here, and left the reactor
    // before this timer and registration came: take them back, or they hold
    // the handler, out of its map, for good.
    if (m_closing.load())
    {
      m_activeReactor.store(nullptr);
      drop_reactor(r);
      return 0;
    }
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) connected with client\n")));
    return 0;
  }

  int close(u_long = 0) override
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) in YStrategyAcceptor_Service::close()\n")));
    return 0;
  }

  // No thread mode: a thread strategy's activation leaves the handler on its
  // reactor.
  int activate(long = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, int = 1, int = 0,
               long = ACE_DEFAULT_THREAD_PRIORITY, int = -1, ACE_Task_Base* = 0, ACE_hthread_t[] = 0, void*[] = 0,
               size_t[] = 0, ACE_thread_t[] = 0, const char*[] = 0) override
  {
    return 0;
  }

  // A refused activation: out of the reactor without a zero-length call; the
  // owner unbinds and frees the handler. Safe to call more than once.
  void abandon() { leave_reactor(); }

  virtual int close_connection()
  {
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) in YStrategyAcceptor_Service::close()\n")));
    handle_close(this->get_handle(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    return 0;
  }

  virtual int send_message(const unsigned char* data, unsigned int length)
  {
    if (length == 0)
      return 0;  // nothing to send, and nothing went wrong
    if (data == nullptr || m_closing.load() || m_stalled.load() || this->send_queue() == nullptr)
      return -1;
    ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(length);
    if (mb == nullptr || mb->base() == nullptr)
    {
      delete mb;
      errno = ENOMEM;
      return -1;
    }
    // As text: the bytes up to the first zero, then zeros to the full length.
    const void* zero = std::memchr(data, 0, length);
    const size_t take = zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) : length;
    std::memcpy(mb->wr_ptr(), data, take);
    std::memset(mb->wr_ptr() + take, 0, length - take);
    mb->wr_ptr(length);
    YLockGuard guard(m_sendLock);  // each caller sends its own message
    if (m_stalled.load())  // the send before ours stalled
    {
      mb->release();
      errno = ENOTCONN;
      return -1;
    }
    ACE_Time_Value now = ACE_Time_Value::zero;
    if (this->send_queue()->enqueue_tail(mb, &now) == -1)
    {
      mb->release();
      return -1;
    }
    return send_queued();
  }

  virtual int read_message(unsigned char*& data, unsigned int& length)
  {
    const int rc = this->read_queued(data, length);
    resume_if_room();
    return rc;
  }

  // One receive from the socket: the chunk's length, or -1 when receiving
  // has ended (reported).
  int receive()
  {
    if (m_recvBuf == nullptr)
      m_recvBuf = new (std::nothrow) char[RECV_SIZE];
    if (m_recvBuf == nullptr)
    {
      errno = ENOMEM;
      YONESHOT_LOG(m_file, LM_ERROR, -1,
                   (LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YOneshotConnector_Svc_Handler logger")));
      return -1;
    }
    if (m_stalled.load())
      return -1;
    const ssize_t n = this->peer().recv(m_recvBuf, RECV_SIZE - 1);
    if (m_stalled.load())
      return -1;  // out of service after a stalled send (reported there): receiving ends
    // A peer resets or closes at will: bounded reports.
    if (n < 0)
    {
      if (this->admitPeer(m_file, "bad read"))
        YONESHOT_LOG(m_file, LM_ERROR, -1,
                     (LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YOneshotConnector_Svc_Handler logger")));
      return -1;
    }
    if (n == 0)
    {
      // The peer's orderly close is no failure: a trace.
      YONESHOT_LOG(m_file, LM_DEBUG, 0,
                   (LM_DEBUG, ACE_TEXT("(%P|%t) closing log daemon (fd = %d)\n"), this->get_handle()));
      return -1;
    }
    // The queue counts blocks by their size: each holds its chunk and a zero.
    ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(static_cast<size_t>(n) + 1);
    if (mb == nullptr || mb->base() == nullptr)
    {
      delete mb;
      errno = ENOMEM;
      YONESHOT_LOG(m_file, LM_ERROR, -1,
                   (LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YOneshotConnector_Svc_Handler logger")));
      return -1;
    }
    std::memcpy(mb->wr_ptr(), m_recvBuf, static_cast<size_t>(n));
    mb->wr_ptr(static_cast<size_t>(n));
    *mb->wr_ptr() = 0;  // behind the chunk, inside the block
    // The callback sees the chunk before a reader can take and free it.
    const AsynchReadCallback cb = this->getReadCallback();
    if (cb != nullptr)
    {
      YLockGuard guard(m_deliverLock);
      if (!m_endReported.load())
        cb(mb->rd_ptr(), static_cast<unsigned int>(n), handle_arg());
    }
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) from client: %s\n"), mb->rd_ptr()));
    ACE_Message_Queue<SYNCH>* q = this->recv_queue();
    ACE_Time_Value now = ACE_Time_Value::zero;
    if (q == nullptr || q->enqueue_tail(mb, &now) == -1)
    {
      mb->release();
      if (q != nullptr && !q->deactivated() && !m_dropReported.exchange(true))
      {
        errno = EWOULDBLOCK;
        YONESHOT_LOG(m_file, LM_ERROR, -1,
                     (LM_ERROR, ACE_TEXT("(%P|%t) %p: receive queue full, chunks left out (fd = %d)\n"),
                      ACE_TEXT("YOneshotConnector_Svc_Handler::receive"), this->get_handle()));
      }
    }
    return static_cast<int>(n);
  }

  // Sends the message at the head of the send queue: the bytes sent, 0 when
  // the queue is empty, -1 when the send failed (the message is dropped).
  int send_queued()
  {
    ACE_Message_Block* mb = nullptr;
    ACE_Time_Value now = ACE_Time_Value::zero;
    if (this->send_queue()->is_empty() || this->send_queue()->dequeue_head(mb, &now) == -1 || mb == nullptr)
      return 0;
    size_t sent = 0;
    const size_t len = mb->length();
    const yelvo_stream_send::Outcome out =
        YSendBounded<YStreamIO<STREAM> >(this->peer(), mb->rd_ptr(), len, sent, m_closing);
    mb->release();
    const ssize_t n = out == yelvo_stream_send::SEND_DONE ? static_cast<ssize_t>(sent)
                      : out == yelvo_stream_send::SEND_PEER_GONE ? 0
                                                                 : -1;
    if (out == yelvo_stream_send::SEND_STALLED)
    {
      stalled();
      errno = ETIMEDOUT;
      return -1;
    }
    if (out == yelvo_stream_send::SEND_STOPPED)
    {
      errno = ENOTCONN;  // closed while the send waited
      return -1;
    }
    if (n < 0)
    {
      YONESHOT_LOG(m_file, LM_ERROR, -1,
                   (LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YStrategyAcceptor_Service logger")));
      return -1;
    }
    if (n == 0)
    {
      YONESHOT_LOG(m_file, LM_ERROR, -1,
                   (LM_ERROR, ACE_TEXT("(%P|%t) closing log daemon (fd = %d)\n"), this->get_handle()));
      return -1;
    }
    const AsynchWriteCallback cb = this->getWriteCallback();
    if (cb != nullptr)
      cb(static_cast<unsigned int>(n), handle_arg());
    YONESHOT_LOG(m_file, LM_DEBUG, 0, (LM_DEBUG, ACE_TEXT("(%P|%t) byte transferred : %d\n"), static_cast<int>(n)));
    return static_cast<int>(n);
  }

private:
  YOneshot_Svc_Handler(const YOneshot_Svc_Handler&) = delete;
  YOneshot_Svc_Handler& operator=(const YOneshot_Svc_Handler&) = delete;

  void* handle_arg() const { return reinterpret_cast<void*>(static_cast<intptr_t>(this->get_handle())); }

  // A send that made no progress for the bound: sends are refused and
  // nothing more is delivered; shutting the read side ends receiving the
  // usual way (zero-length call, out of the reactor and the owner's map) on
  // the loop thread. The record goes to the activity log.
  void stalled()
  {
    if (m_stalled.exchange(true))
      return;
    char text[160];
    std::snprintf(text, sizeof text, "No send progress for %d s, connection taken out of service (fd = %d)",
                  yelvo_stream_send::SEND_STALL_MS / 1000, static_cast<int>(this->get_handle()));
    char conn[32];
    std::snprintf(conn, sizeof conn, "fd %d", static_cast<int>(this->get_handle()));
    YLogActivity("YOneshot_Svc_Handler::send_message", conn, -1, YLOG_WARNING, YLOG_ERROR, text,
                 static_cast<unsigned>(std::strlen(text)), 0);
    if (this->get_handle() != ACE_INVALID_HANDLE)
      ACE_OS::shutdown(this->get_handle(), ACE_SHUTDOWN_READ);
  }

  // Marks the handler closing and takes it out of its reactor; true for the
  // first caller, which alone makes these reactor calls (an activation that
  // raced it undoes its own, see open()). No lock is held
  // around them: the loop thread holds the reactor's token when it closes a
  // handler, and an application thread's close waits for that token.
  bool leave_reactor()
  {
    if (m_closing.exchange(true))
      return false;
    m_activeReactor.store(nullptr);
    if (this->recv_queue() != nullptr)
      this->recv_queue()->deactivate();  // a waiting reader returns -1
    ACE_Reactor* r = m_reactorPtr.load();
    if (r != nullptr)
      drop_reactor(r);
    return true;
  }

  // Cancels the handler's timers on r and removes its registration there;
  // each drops the reactor's reference only for what was there, so a close
  // and an activation that raced may both call it.
  void drop_reactor(ACE_Reactor* r)
  {
    r->cancel_timer(this, 1);
    if (this->peer().get_handle() != ACE_INVALID_HANDLE)
      r->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    m_reactorPtr.store(nullptr);
  }

  void end_receiving()
  {
    YLockGuard guard(m_deliverLock);  // after a callback in progress
    if (m_endReported.exchange(true))
      return;
    const AsynchReadCallback cb = this->getReadCallback();
    if (cb != nullptr)
      cb(const_cast<char*>(""), 0, handle_arg());
  }

  void leave_owner()
  {
    if (m_left.exchange(true))
      return;
    YOneshotOwner* o = m_owner.load();
    if (o != nullptr)
    {
      o->handler_closed(this->get_handle(), this);
      yelvo_internal::OneshotCounters::removals().fetch_add(1);
    }
  }

  // Without a receive callback the queue is the only way in: while it is
  // full, input waits (true: the handler paused and read nothing). No lock
  // is held around the reactor calls (the loop thread holds the reactor's
  // token here); the check after the suspension catches a reader that made
  // room meanwhile.
  bool pause_if_full()
  {
    ACE_Message_Queue<SYNCH>* q = this->recv_queue();
    if (this->getReadCallback() != nullptr || q == nullptr || !q->is_full())
      return false;
    ACE_Reactor* r = m_activeReactor.load();
    if (r == nullptr)
      return true;
    m_paused.store(true);
    r->suspend_handler(this);
    if (!q->is_full() && m_paused.exchange(false))
      r->resume_handler(this);
    return true;
  }

  void resume_if_room()
  {
    ACE_Message_Queue<SYNCH>* q = this->recv_queue();
    if (q == nullptr || q->is_full() || !m_paused.exchange(false))
      return;
    ACE_Reactor* r = m_activeReactor.load();
    if (r != nullptr)
      r->resume_handler(this);
  }

  const char* m_file;
  ACE_Proactor* m_proactor;  // handed over by the connector; not used here
  std::atomic<YOneshotOwner*> m_owner;
  std::atomic<bool> m_closing;
  std::atomic<bool> m_endReported;
  std::atomic<bool> m_left;
  std::atomic<bool> m_paused;
  std::atomic<bool> m_dropReported;
  std::atomic<bool> m_stalled;  // a send made no progress for the bound
  std::atomic<ACE_Reactor*> m_activeReactor;  // while registered; for the flow control
  char* m_recvBuf;  // RECV_SIZE, made at the first receive; the loop thread's only
  std::atomic<ACE_Reactor*> m_reactorPtr;     // the handler's reactor (ACE's field, atomic)
  YLock m_sendLock;
  YLock m_deliverLock;
};

template <class STREAM, class SYNCH = ACE_MT_SYNCH>
class YOneshotConnector_Svc_Handler : public YOneshot_Svc_Handler<STREAM, SYNCH>
{
public:
  YOneshotConnector_Svc_Handler() : YOneshot_Svc_Handler<STREAM, SYNCH>("YOneshotConnector_Svc_Handler") {}
};

template <class STREAM, class SYNCH = ACE_MT_SYNCH>
class YOneshotAcceptor_Svc_Handler : public YOneshot_Svc_Handler<STREAM, SYNCH>
{
public:
  YOneshotAcceptor_Svc_Handler() : YOneshot_Svc_Handler<STREAM, SYNCH>("YOneshotAcceptor_Svc_Handler") {}
};

// Whether a handler type prepares asynchronous streams before activation
// (the stream handler does; the one-shot socket handlers do not).
template <class SH, class = void>
struct YHasAsynchStreams
{
  static const bool value = true;
};
template <class SH>
struct YHasAsynchStreams<SH, decltype(void(SH::HAS_ASYNCH_STREAMS))>
{
  static const bool value = SH::HAS_ASYNCH_STREAMS != 0;
};

#endif
