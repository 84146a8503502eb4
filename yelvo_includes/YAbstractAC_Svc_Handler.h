#ifndef YELVO_YELVO_INCLUDES_YABSTRACTAC_SVC_HANDLER_H
#define YELVO_YELVO_INCLUDES_YABSTRACTAC_SVC_HANDLER_H

// What every connection handler of the stream framework shares: its
// asynchronous streams, its name, a send and a receive queue, the
// application's two callbacks, and the reference count that decides when the
// handler is freed.
//
// Callbacks (see YComm.h for the types):
//   AsynchReadCallback  (data, length, handle): one whole message; data is
//       valid during the call only. Length 0 is either an empty message (a
//       header that announced 0 bytes) or, once per connection, the end of
//       receiving: the peer closed, a receive failed, the stream broke or a
//       read could not be posted. Nothing is delivered after that call.
//   AsynchWriteCallback (bytes, handle): the framed bytes one send put on the
//       connection; 0 when the reactor reports the connection writable.
//   The handle is the connection's descriptor as void* (descriptor 0 would
//   read as null). Both fields may be set from any thread at any time; a
//   handler reads the field each time it is about to call it.
//
// Lifetime: a handler is freed by the last release_ref(). A new handler
// holds one reference, its creator's. References are also held by its map
// entry (YAbstractAC::bind_handler), by each caller that found it in a map
// (YAbstractAC::find_and_hold), by its reactor registration and timer, by each
// outstanding asynchronous operation and by its own thread in thread mode.
// Nobody deletes a handler directly; destroying one that is still in use is
// undefined.
//
// Ownership: the mix-in owns and frees the two stream objects and the two
// queues (in its destructor); the derived handlers use them and free none.

#include <ace/Asynch_IO.h>
#include <ace/Message_Block.h>
#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <cstring>
#include <new>

#include "YComm.h"
#include "core/CYLogLimiter.h"

#include <memory>

template <class SYNCH>
class YAbstractAC_Svc_Handler
{
public:
  enum { QUEUE_WATER_MARK = 16384 };

  YAbstractAC_Svc_Handler()
      : m_readStream(nullptr),
        m_writeStream(nullptr),
        m_name(nullptr),
        m_sendQueue(nullptr),
        m_recvQueue(nullptr),
        m_readCallback(nullptr),
        m_writeCallback(nullptr),
        m_refs(1)
  {
    // A queue that cannot be made stays null.
    m_sendQueue = new (std::nothrow) ACE_Message_Queue<SYNCH>(QUEUE_WATER_MARK, QUEUE_WATER_MARK);
    m_recvQueue = new (std::nothrow) ACE_Message_Queue<SYNCH>(QUEUE_WATER_MARK, QUEUE_WATER_MARK);
  }

  // Handlers that derive from ACE_Svc_Handler come from its operator new;
  // an optimised build that guesses the dynamic type of `delete this` in
  // release_ref warns about the global delete it would never take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  virtual ~YAbstractAC_Svc_Handler()
  {
    delete m_readStream;
    delete m_writeStream;
    delete m_sendQueue;
    delete m_recvQueue;
  }
#pragma GCC diagnostic pop

  void setReadCallback(AsynchReadCallback cb) { m_readCallback.store(cb); }
  void setWriteCallback(AsynchWriteCallback cb) { m_writeCallback.store(cb); }
  AsynchReadCallback getReadCallback() const { return m_readCallback.load(); }
  AsynchWriteCallback getWriteCallback() const { return m_writeCallback.load(); }

  // The limiter of the acceptor or connector that maps the handler (set as
  // it is bound): reports a peer causes at will (resets, closes, broken
  // frames) go out at most once a second per kind for all its handlers.
  void setPeerLimiter(const std::shared_ptr<CYLogLimiter>& limiter) { std::atomic_store(&m_peerLimiter, limiter); }
  // Whether such a report (kind: its text) may go out now; true unmapped.
  bool admitPeer(const char* reporter, const char* kind) const
  {
    const std::shared_ptr<CYLogLimiter> limiter = std::atomic_load(&m_peerLimiter);
    return limiter == nullptr || limiter->admit(reporter, "", 0, 0, kind);
  }

  // A handler built on the mix-in alone has no asynchronous streams.
  int open_asynch_streams() { return -1; }

  const char* name() const { return m_name; }
  ACE_Message_Queue<SYNCH>* send_queue() const { return m_sendQueue; }
  ACE_Message_Queue<SYNCH>* recv_queue() const { return m_recvQueue; }

  // Reference count (see Lifetime above). Thread-safe.
  void hold_ref() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void release_ref()
  {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      destroy();
  }
  long ref_count() const { return m_refs.load(); }

  // Takes the next message chain from the receive queue, waiting until one
  // comes (or until timeout, an absolute time, when given). Returns its
  // length and a new[] buffer the caller owns: the bytes of each block up to
  // its first zero byte, one block after the other, the rest zero-filled.
  // -1, with data and length untouched, when the queue is deactivated or
  // closed (a handler deactivates it when it closes), the wait timed out, or
  // there is no memory. Every block of the chain is freed.
  int read_queued(unsigned char*& data, unsigned int& length, ACE_Time_Value* timeout = 0)
  {
    if (m_recvQueue == nullptr)
      return -1;
    ACE_Message_Block* mb = nullptr;
    if (m_recvQueue->dequeue_head(mb, timeout) == -1 || mb == nullptr)
      return -1;
    const size_t total = mb->total_length();
    unsigned char* out = new (std::nothrow) unsigned char[total > 0 ? total : 1]();
    if (out == nullptr)
    {
      mb->release();
      return -1;
    }
    size_t at = 0;
    for (ACE_Message_Block* b = mb; b != nullptr; b = b->cont())
    {
      const size_t len = b->length();
      const void* zero = std::memchr(b->rd_ptr(), 0, len);
      const size_t take = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - b->rd_ptr()) : len;
      std::memcpy(out + at, b->rd_ptr(), take);
      at += take;
    }
    mb->release();  // the whole chain, with the data the producers handed over
    data = out;
    length = static_cast<unsigned int>(total);
    return static_cast<int>(total);
  }

protected:
  ACE_Asynch_Read_Stream* m_readStream;
  ACE_Asynch_Write_Stream* m_writeStream;
  const char* m_name;
  ACE_Message_Queue<SYNCH>* m_sendQueue;
  ACE_Message_Queue<SYNCH>* m_recvQueue;
  std::atomic<AsynchReadCallback> m_readCallback;
  std::atomic<AsynchWriteCallback> m_writeCallback;
  std::shared_ptr<CYLogLimiter> m_peerLimiter;

private:
  YAbstractAC_Svc_Handler(const YAbstractAC_Svc_Handler&) = delete;
  YAbstractAC_Svc_Handler& operator=(const YAbstractAC_Svc_Handler&) = delete;

  // Out of line: inlined into a caller, GCC takes the delete of this base
  // part for a free at a nonzero offset (-Wfree-nonheap-object), although the
  // destructor is virtual.
  __attribute__((noinline)) void destroy() { delete this; }

  std::atomic<long> m_refs;
};

// One reference to a handler, released when the holder goes. Empty when the
// look-up found nothing.
template <class SH>
class YHandlerRef
{
public:
  YHandlerRef() : m_handler(nullptr) {}
  // Adopts a reference the caller already holds.
  explicit YHandlerRef(SH* adopted) : m_handler(adopted) {}
  YHandlerRef(YHandlerRef&& other) noexcept : m_handler(other.m_handler) { other.m_handler = nullptr; }
  YHandlerRef& operator=(YHandlerRef&& other) noexcept
  {
    if (this != &other)
    {
      reset();
      m_handler = other.m_handler;
      other.m_handler = nullptr;
    }
    return *this;
  }
  ~YHandlerRef() { reset(); }

  SH* get() const { return m_handler; }
  SH* operator->() const { return m_handler; }
  explicit operator bool() const { return m_handler != nullptr; }
  void reset()
  {
    if (m_handler != nullptr)
      m_handler->release_ref();
    m_handler = nullptr;
  }

private:
  YHandlerRef(const YHandlerRef&) = delete;
  YHandlerRef& operator=(const YHandlerRef&) = delete;
  SH* m_handler;
};

#endif
