#ifndef YELVO_YELVO_INCLUDES_YYELVO_SVC_HANDLER_T_H
#define YELVO_YELVO_INCLUDES_YYELVO_SVC_HANDLER_T_H

// The template bodies of YYelvo_Svc_Handler (contract in YYelvo_Svc_Handler.h).
// Included by the translation unit that instantiates the handler for a stream.

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Thread.h>

#include <cerrno>
#include <new>

#include "pipeline/CYCompressor.h"
#include "platform/proactor/YProactorFactory.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

// Every report names the handler's source file as the framework knows it, not
// the build's path.
#define YSVC_ERROR(X)                                                   \
  do                                                                    \
  {                                                                     \
    int const ysvc_err_ = ACE_Log_Msg::last_error_adapter();            \
    ACE_Log_Msg* ysvc_log_ = ACE_Log_Msg::instance();                   \
    ysvc_log_->conditional_set("YYelvo_Svc_Handler", __LINE__, -1, ysvc_err_); \
    ysvc_log_->log X;                                                   \
  } while (0)

namespace yelvo_stream_detail
{
// The handler whose svc runs on this thread: close() on it is ACE's task
// clean-up, the thread's last use of the handler.
inline const void*& SvcOwner()
{
  // One slot per thread, null until svc fills it. It holds an untyped pointer because handlers of
  // different stream types share it and it is only compared, not followed.
  static thread_local const void* owner = nullptr;
  return owner;
}
}  // namespace yelvo_stream_detail

// The base gets the process-wide reactor, but m_reactor stays null: a virtual call made while the
// base is being built does not reach this class's reactor(r). A fresh handler is therefore in no
// mode, although reactor() may already return a non-null pointer.
template <class STREAM, class SYNCH>
YYelvo_Svc_Handler<STREAM, SYNCH>::YYelvo_Svc_Handler()
    : SvcBase(0, 0, ACE_Reactor::instance()),
      m_closing(false),
      m_outOfService(false),
      m_threadManager(nullptr),
      m_reactor(nullptr),
      m_proactor(nullptr),
      m_compressor(nullptr),
      m_coreReady(false),
      m_delivery(*this),
      m_recvBuf(nullptr),
      m_endReported(false),
      m_reactorRef(false),
      m_readPosted(false),
      m_tornDown(false),
      m_svcRunning(false),
      m_hadAsynch(false)
{
  init();
}

// The manager is kept here as the sign of direct mode that send_message tests. The ACE base has
// already been built with a null manager and is not told of this one.
template <class STREAM, class SYNCH>
YYelvo_Svc_Handler<STREAM, SYNCH>::YYelvo_Svc_Handler(ACE_Thread_Manager* tm)
    : YYelvo_Svc_Handler()
{
  m_threadManager = tm;
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::init()
{
  this->m_name = "YYelvo_Svc_Handler";
  m_compressor = new (std::nothrow) CYCompressor(false, COMPRESSION_ZLIB, &m_codecLock);
  m_core.setCompressor(m_compressor);
  // A peer's empty frame is consumed with a record, never delivered.
  m_core.setEmptyBody(YStreamCore::EMPTY_SKIPPED);
  m_core.setSendLimit(MAX_SEND_FRAME);
  m_recvBuf = new (std::nothrow) char[RECV_SIZE];
  m_coreReady = m_core.allocate() && m_compressor != nullptr && m_recvBuf != nullptr;
}

template <class STREAM, class SYNCH>
YYelvo_Svc_Handler<STREAM, SYNCH>::~YYelvo_Svc_Handler()
{
  // No operation is pending here (each holds a reference), so the close
  // path only has to keep the proactors from ever seeing this number again.
  const ACE_HANDLE h = this->peer().get_handle();
  // Clearing the peer's handle after this close keeps the base destructor from closing the same
  // number again, when another thread may already have been given it for a new descriptor.
  if (m_hadAsynch.load() && h != ACE_INVALID_HANDLE)
  {
    yelvo_platform::CloseHandle(h);
    this->peer().set_handle(ACE_INVALID_HANDLE);
  }
  // The codec lock is a member, so it still exists while the compressor that refers to it is
  // deleted.
  delete m_compressor;
  delete[] m_recvBuf;
}

// ---------------------------------------------------------------- reactor

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::handle_input(ACE_HANDLE)
{
  this->hold_ref();  // a callback may close and release the last other one
  const int rc = receive();
  this->release_ref();
  // The byte count is reduced to 0 because a positive result asks an ACE reactor to call again at
  // once, without waiting for input, and that receive could block the loop. A result of -1 makes
  // the reactor call handle_close. The result sits in a local since the handler may be gone after
  // release_ref.
  return rc < 0 ? -1 : 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::handle_output(ACE_HANDLE)
{
  // Reports 0 bytes, as this call has sent nothing itself. The descriptor travels as a
  // pointer-sized integer inside the void pointer, so a callback must convert it back and not
  // dereference it.
  const AsynchWriteCallback cb = this->getWriteCallback();
  if (cb != nullptr)
    cb(0, reinterpret_cast<void*>(static_cast<intptr_t>(this->get_handle())));
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::handle_timeout(const ACE_Time_Value&, const void*)
{
  // The timer set in open lands here, first after 5 seconds and then every 2. Returning 0 keeps it
  // running, while -1 would make the reactor cancel it and call handle_close.
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::handle_signal(int, siginfo_t*, ucontext_t*)
{
  return 0;
}

template <class STREAM, class SYNCH>
ACE_Reactor* YYelvo_Svc_Handler<STREAM, SYNCH>::reactor() const
{
  return ACE_Event_Handler::reactor();
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::reactor(ACE_Reactor* r)
{
  // Two copies are kept: m_reactor picks the send mode, and ACE's own pointer is the one used for
  // registration and timers.
  m_reactor.store(r);
  ACE_Event_Handler::reactor(r);
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
  // Set before the teardown test, so that a late or concurrent caller also stops the receive loops
  // and callbacks.
  m_closing.store(true);
  // The first caller tears down; it holds no lock of ours while it calls the
  // reactor, whose loop thread may be closing this handler at the same time.
  if (m_tornDown.exchange(true))
    return 0;
  // Dropping the reactor's reference below could otherwise free the handler in the middle of this
  // function.
  this->hold_ref();
  if (this->recv_queue() != nullptr)
    this->recv_queue()->deactivate();  // a waiting reader returns -1
  ACE_Reactor* r = reactor();
  if (r != nullptr)
  {
    // The second argument, 1, stops the reactor from calling handle_close again for the cancelled
    // timer; DONT_CALL does the same for the removal below.
    r->cancel_timer(this, 1);
    if (this->peer().get_handle() != ACE_INVALID_HANDLE)
      r->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    // Clears ACE's pointer but leaves m_reactor as it was, so send_message still sees direct mode
    // after a handle_close that did not come from close_connection.
    ACE_Event_Handler::reactor(0);
  }
  ACE_Proactor* p = ACE_Handler::proactor();
  if (p != nullptr)
  {
    p->cancel_timer(*static_cast<ACE_Handler*>(this), 1);
    ACE_Handler::proactor(0);
  }
  // The outstanding read completes with ECANCELED and posts no other.
  if (m_readPosted.load() && this->m_readStream != nullptr)
    this->m_readStream->cancel();
  release_reactor_ref();
  this->release_ref();
  return 0;
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::release_reactor_ref()
{
  // The exchange lets one caller win, so the reference is dropped once even if a failing open and
  // handle_close both get here.
  if (m_reactorRef.exchange(false))
    this->release_ref();
}

// ---------------------------------------------------------------- task

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::open(void*)
{
  // A handler closed before its activation registers nothing and takes no reference; the 0 tells
  // the caller that this is not a failure.
  if (m_closing.load())
    return 0;
  if (m_reactor.load() != nullptr)
  {
    // A sender may already read m_reactor (a one-shot handler is mapped
    // before it is activated): write it only when the strategy changed it.
    ACE_Reactor* const r = reactor();
    if (r != m_reactor.load())
      m_reactor.store(r);
    if (r != nullptr)
    {
      // The reactor's reference covers the timer and a registration that a
      // reactive strategy made before calling open.
      this->hold_ref();
      // The flag is set before the timer is scheduled, so a handle_close that follows at once on
      // the loop thread finds a reference to drop.
      m_reactorRef.store(true);
      if (r->schedule_timer(this, this, ACE_Time_Value(5), ACE_Time_Value(2)) == -1)
      {
        YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) can't register with reactor\n")));
        // Undoes a registration the strategy may have made before open. DONT_CALL keeps
        // handle_close out of it, so the reference is dropped explicitly on the next line.
        r->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
        release_reactor_ref();
        return -1;
      }
    }
  }
  // open_asynch_streams has to run first. Without a read stream initiate_read fails, receiving
  // ends with its zero-length callback, and open still returns 0.
  if (m_proactor != nullptr)
  {
    m_proactor = proactor();
    if (m_proactor != nullptr && initiate_read() == -1)
      end_receiving();  // the first read did not start: receiving has ended
  }
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::close(u_long)
{
  // A close() from a thread that is not running this handler's svc changes nothing. Clearing the
  // slot before the release means a second close() on the same thread cannot drop another
  // reference.
  const void*& owner = yelvo_stream_detail::SvcOwner();
  if (owner == static_cast<const void*>(this))
  {
    // ACE's clean-up of this handler's thread: its last use of the task.
    owner = nullptr;
    this->release_ref();
  }
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::activate(long flags, int n_threads, int force_active, long priority,
                                                int grp_id, ACE_Task_Base* task, ACE_hthread_t thread_handles[],
                                                void* stack[], size_t stack_size[], ACE_thread_t thread_ids[],
                                                const char* thr_name[])
{
  if (n_threads < 1)
    return -1;
  // The references are taken before the threads start, since a quick thread could finish and drop
  // its own before activate returns. With n_threads 3, three are taken, and a result of 1 or -1
  // gives all three back.
  for (int i = 0; i < n_threads; ++i)
    this->hold_ref();
  const int rc = SvcBase::activate(flags, n_threads, force_active, priority, grp_id, task, thread_handles, stack,
                                   stack_size, thread_ids, thr_name);
  if (rc != 0)  // -1 failed, 1 already active: no thread of ours started
    for (int i = 0; i < n_threads; ++i)
      this->release_ref();
  return rc;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::svc()
{
  // Marks this thread as the owner so that the close() ACE makes after svc returns can recognise
  // it and drop the thread's reference.
  yelvo_stream_detail::SvcOwner() = this;
  // Tells close_connection that a receive may be blocked and needs the read shutdown to wake it.
  m_svcRunning.store(true);
  // receive has already run end_receiving when it returns -1, so m_closing must be set after it:
  // with the flag set earlier, end_receiving would return without making the final callback.
  while (!m_closing.load())
    if (receive() == -1)
      m_closing.store(true);
  return 0;
}

// ---------------------------------------------------------------- closing

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::close_connection()
{
  this->hold_ref();
  m_outOfService.store(true);
  handle_close(this->get_handle(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  // Linux does not wake a recv blocked on a descriptor another thread
  // closes; a read shutdown does, and sends still go.
  if (m_svcRunning.load() && this->get_handle() != ACE_INVALID_HANDLE)
    ACE_OS::shutdown(this->get_handle(), ACE_SHUTDOWN_READ);
  // A callback in progress on another thread ends before we return, or we
  // stop waiting after CALLBACK_WAIT_MS: a callback that never returns must
  // not hold up a DeInitialize for ever (the handler stays held meanwhile).
  for (int waited = 0; waited < CALLBACK_WAIT_MS; ++waited)
  {
    if (m_deliverLock.tryacquire() == 0)
    {
      m_deliverLock.release();
      break;
    }
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
  }
  this->release_ref();
  return 0;
}

// ---------------------------------------------------------------- sending

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::send_message(const unsigned char* data, unsigned int length)
{
  // No frame for an empty message: a zero-length delivery means the end.
  if (length == 0)
    return 0;
  // Out of service: nothing more goes out on this connection.
  if (m_outOfService.load())
  {
    errno = ENOTCONN;
    return -1;
  }
  const bool asynch = m_proactor != nullptr;
  if (!asynch && m_reactor.load() == nullptr && m_threadManager == nullptr)
    return -1;
  if (length > static_cast<unsigned>(YStreamCore::MAX_BATCH))
  {
    errno = EMSGSIZE;
    return -1;
  }
  if (!m_coreReady || data == nullptr)
    return -1;
  YLockGuard guard(m_sendLock);
  int why = YStreamCore::WIRE_OK;
  ACE_Message_Block* mb =
      m_core.buildWire(reinterpret_cast<const char*>(data), static_cast<int>(length), why);
  if (mb == nullptr)
  {
    errno = why == YStreamCore::WIRE_NO_MEMORY ? ENOMEM : EMSGSIZE;
    return -1;
  }
  return asynch ? send_asynch(mb) : send_direct(mb);
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::send_direct(ACE_Message_Block* mb)
{
  // Saved now because the block is released before the result is checked.
  const size_t framed = mb->length();
  size_t sent = 0;
  const ssize_t n = YStreamIO<STREAM>::send_all(this->peer(), mb->rd_ptr(), framed, sent);
  mb->release();
  if (n < 0)
  {
    YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YYelvo_Svc_Handler logger")));
    return -1;
  }
  // A count of 0 means the peer has gone, and a short count means a truncated frame; both fail the
  // send and skip the write callback.
  if (n == 0 || static_cast<size_t>(n) != framed)
  {
    YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) closing log daemon (fd = %d)\n"), this->get_handle()));
    return -1;
  }
  // The callback gets the size on the wire, not the caller's length: with the default five-digit
  // header and no compression, a 3-byte message reports 8.
  const AsynchWriteCallback cb = this->getWriteCallback();
  if (cb != nullptr)
    cb(static_cast<unsigned int>(framed), reinterpret_cast<void*>(static_cast<intptr_t>(this->get_handle())));
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::send_asynch(ACE_Message_Block* mb)
{
  if (this->m_writeStream == nullptr)
  {
    mb->release();
    return -1;
  }
  // Taken before the write starts, because the completion can run on a loop thread, and drop it,
  // before write returns. Once the write has started, handle_write_stream releases the block.
  this->hold_ref();  // the write's, until its completion
  if (this->m_writeStream->write(*mb, mb->length()) == -1)
  {
    // No completion follows a write that did not start, so the block and the reference are both
    // given back here.
    mb->release();
    this->release_ref();
    return -1;
  }
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::read_message(unsigned char*& data, unsigned int& length)
{
  // ACE queue timeouts are absolute times, so a deadline of now has already passed and an empty
  // queue does not block the caller.
  ACE_Time_Value now = ACE_OS::gettimeofday();
  return this->read_queued(data, length, &now);
}

// ---------------------------------------------------------------- proactor

template <class STREAM, class SYNCH>
ACE_Proactor* YYelvo_Svc_Handler<STREAM, SYNCH>::proactor()
{
  return ACE_Handler::proactor();
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::proactor(ACE_Proactor* p)
{
  // m_proactor picks the send mode. handle_close clears only ACE's own copy, so the mode does not
  // change to direct when the handler closes.
  m_proactor = p;
  ACE_Handler::proactor(p);
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::open_asynch_streams()
{
  ACE_Proactor* p = proactor();
  if (p == nullptr)
    return -1;
  // A stream object left by an earlier failed attempt is used again instead of being leaked.
  if (this->m_readStream == nullptr)
    this->m_readStream = new (std::nothrow) ACE_Asynch_Read_Stream;
  if (this->m_writeStream == nullptr)
    this->m_writeStream = new (std::nothrow) ACE_Asynch_Write_Stream;
  if (this->m_readStream == nullptr || this->m_writeStream == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  // Set before either stream is opened, so that the destructor closes through the completion layer
  // even if one of the opens fails partway.
  m_hadAsynch.store(true);
  if (this->m_readStream->open(*this, this->get_handle(), this->m_name, p) == -1)
  {
    YSVC_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("YYelvo_Svc_Handler::open -> ACE_Asynch_Read_Stream::open")));
    return -1;
  }
  if (this->m_writeStream->open(*this, this->get_handle(), this->m_name, p) == -1)
  {
    YSVC_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("YYelvo_Svc_Handler::open -> ACE_Asynch_Write_Stream::open")));
    return -1;
  }
  return 0;
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::initiate_read()
{
  if (this->m_readStream == nullptr)
  {
    errno = EBADF;
    YSVC_ERROR((LM_ERROR, ACE_TEXT("%P\t%t\t%N\t%l\t%p\n"), ACE_TEXT("ACE_Asynch_Read_Stream::read")));
    return -1;
  }
  // One byte more than is asked for: the block holds 32,768 and the read below requests size() -
  // 1, which is 32,767.
  ACE_Message_Block* mb = new (std::nothrow) ACE_Message_Block(RECV_SIZE + 1);
  // The nothrow form covers the block object itself; a null base() shows that its data buffer
  // could not be allocated.
  if (mb == nullptr || mb->base() == nullptr)
  {
    delete mb;
    errno = ENOMEM;
    return -1;
  }
  this->hold_ref();  // the read's, until its completion
  // Must come before the read. The completion may run at once on a loop thread and clear the flag,
  // and a later store would leave it true with no read outstanding.
  m_readPosted.store(true);
  if (this->m_readStream->read(*mb, mb->size() - 1) == -1)
  {
    m_readPosted.store(false);
    YSVC_ERROR((LM_ERROR, ACE_TEXT("%P\t%t\t%N\t%l\t%p\n"), ACE_TEXT("ACE_Asynch_Read_Stream::read")));
    mb->release();
    this->release_ref();
    return -1;
  }
  // handle_close may have looked for a posted read just before this one.
  if (m_closing.load())
    this->m_readStream->cancel();
  return 0;
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::handle_read_stream(const ACE_Asynch_Read_Stream::Result& result)
{
  ACE_Message_Block& mb = result.message_block();
  // Cleared before the data is handled, because initiate_read below sets it again for the next
  // read.
  m_readPosted.store(false);
  const size_t n = result.bytes_transferred();
  // When closing, the data is discarded and no read is posted, but the block and the read's
  // reference are still released below.
  if (!m_closing.load())
  {
    if (result.success() && n > 0)
    {
      // The next read is posted only after these bytes have been split, so the core is fed by one
      // completion at a time and in stream order.
      const bool broken = join_leftover(mb.rd_ptr(), static_cast<int>(n)) == -1;
      if (broken)
        end_receiving();
      else if (!m_closing.load() && !m_endReported.load() && initiate_read() == -1)
        end_receiving();  // a read that cannot be re-posted ends receiving
    }
    else
      end_receiving();
  }
  mb.release();
  this->release_ref();
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::handle_write_stream(const ACE_Asynch_Write_Stream::Result& result)
{
  const size_t n = result.bytes_transferred();
  if (result.success() && n >= 1)
  {
    // Pairs with the barrier in close_connection: either this callback sees m_closing and is
    // skipped, or the close waits until it has finished.
    YLockGuard guard(m_deliverLock);
    const AsynchWriteCallback cb = this->getWriteCallback();
    if (cb != nullptr && !m_closing.load())
      cb(static_cast<unsigned int>(n), reinterpret_cast<void*>(static_cast<intptr_t>(this->get_handle())));
  }
  result.message_block().release();
  this->release_ref();
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::handle_time_out(const ACE_Time_Value&, const void*)
{
}

// ---------------------------------------------------------------- receiving

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::receive()
{
  // errno is set by hand because no system call failed here and %p prints its text. Receiving ends
  // at once, since there may be no buffer to read into.
  if (!m_coreReady)
  {
    errno = ENOMEM;
    YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YYelvo_Svc_Handler logger")));
    end_receiving();
    return -1;
  }
  // A receive interrupted by a signal is retried, unless closing has begun in the meantime; then
  // it falls through to the quiet end.
  ssize_t n;
  do
    n = YStreamIO<STREAM>::recv(this->peer(), m_recvBuf, RECV_SIZE);
  while (n < 0 && errno == EINTR && !m_closing.load());
  // A receive woken by close_connection ends quietly.
  if (n < 0)
  {
    if (!m_closing.load())
      YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %p bad read\n"), ACE_TEXT("YYelvo_Svc_Handler logger")));
    end_receiving();
    return -1;
  }
  if (n == 0)
  {
    if (!m_closing.load())
      YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) closing log daemon (fd = %d)\n"), this->get_handle()));
    end_receiving();
    return -1;
  }
  if (join_leftover(m_recvBuf, static_cast<int>(n)) == -1)
  {
    end_receiving();
    return -1;
  }
  // The count is above 0 here. svc looks only for -1, and handle_input turns the rest into 0.
  return static_cast<int>(n);
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::join_leftover(const char* data, int length)
{
  // The core keeps the leftover in front of its join buffer and splits there.
  return split_frames(data, length);
}

template <class STREAM, class SYNCH>
int YYelvo_Svc_Handler<STREAM, SYNCH>::split_frames(const char* data, int length)
{
  // One call may deliver no body, one or several, since a read can end inside a frame or span
  // many. With a five-byte header the largest body accepted is 65,535 - 5 = 65,530; with a
  // four-byte one it is 65,531.
  if (m_core.feed(data, length, m_delivery) == -1)
  {
    errno = EPROTO;
    YSVC_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) %p: broken frame header (fd = %d)\n"),
                ACE_TEXT("YYelvo_Svc_Handler::split_frames"), this->get_handle()));
    return -1;
  }
  return 0;
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::deliver(const char* data, unsigned len)
{
  // The flags are tested with the lock held. close_connection sets m_closing first and then takes
  // this lock, so a callback either sees the flag or is waited for.
  YLockGuard guard(m_deliverLock);
  if (m_closing.load() || m_endReported.load())
    return;
  const AsynchReadCallback cb = this->getReadCallback();
  if (cb != nullptr)
    cb(const_cast<char*>(data), len, reinterpret_cast<void*>(static_cast<intptr_t>(this->get_handle())));
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::end_receiving()
{
  YLockGuard guard(m_deliverLock);
  if (m_closing.load() || m_endReported.exchange(true))
    return;
  // As on the proactor model: once the end is reported nothing more is sent.
  m_outOfService.store(true);
  const AsynchReadCallback cb = this->getReadCallback();
  if (cb != nullptr)
    cb(const_cast<char*>(""), 0, reinterpret_cast<void*>(static_cast<intptr_t>(this->get_handle())));
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::Delivery::deliverBody(const char* data, unsigned len)
{
  m_h.deliver(data, len);
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::Delivery::decompressFailed(int result)
{
  errno = EILSEQ;
  // An empty body comes here too, with the proactor handlers' text for it.
  YSVC_ERROR((LM_ERROR,
              ACE_TEXT("(%P|%t) %p: Data uncompresison failed: frame dropped, its body does not expand (%d, fd = %d)\n"),
              ACE_TEXT("YYelvo_Svc_Handler::split_frames"), result, m_h.get_handle()));
}

template <class STREAM, class SYNCH>
bool YYelvo_Svc_Handler<STREAM, SYNCH>::Delivery::stopped()
{
  // Read without the lock, so this is an early exit for the core, for example after a callback has
  // closed the handler; deliver repeats both tests under the lock.
  return m_h.m_closing.load() || m_h.m_endReported.load();
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::set_fragmentor(FRAGMENTATION_TYPE type)
{
  // The fragmentor fixes the header's length and form, so both ends of the connection must use the
  // same type.
  m_core.setFragmentationType(type);
}

template <class STREAM, class SYNCH>
void YYelvo_Svc_Handler<STREAM, SYNCH>::set_compressor(bool enabled, COMPRESSION_TYPE type)
{
  // Reconfigures the existing object, so the pointer given to the core in init stays valid. The
  // call has no effect if that object could not be allocated.
  if (m_compressor != nullptr)
    m_compressor->ResetCompressor(enabled, type);
}

#endif
