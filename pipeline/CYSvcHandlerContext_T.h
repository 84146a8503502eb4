#ifndef YELVO_CYSVCHANDLERCONTEXT_T_H
#define YELVO_CYSVCHANDLERCONTEXT_T_H

// Per-connection contexts: the queue between the application's writes and the
// transport, and the splitter between a received body and the application.
// The send queue's records and list nodes come from bounded caches of the
// context (CYRecordCache.h), used under the lock that guards the queue.
//
// The template argument HP is a pointer to the handler class. A handler must
// offer exactly this (the contexts, packers and packing timer call nothing
// else):
//
//   int  get_pending_write_count();               TCP contexts: writes in flight
//   void executeCallBack(const char* data, int len);   delivery to the application
//                                                 (any return type, int len or
//                                                 unsigned len both work)
//   const char* get_connection_name();            for log records
//   int  get_log_type();                          configured log level
//   int  send(const char* data, int len);         packers and timer; -1 = failure
//   ACE_HANDLE handle();                          TCP contexts that post flush
//                                                 commands (addMessageKey)
//   virtual destructor                            TCP contexts delete their handler
//
// UDP contexts need only executeCallBack, get_connection_name and
// get_log_type (and send, through their packers).
//
// Two meanings of "count threshold": a TCP context compares the handler's
// writes in flight (reached when above it), a UDP context the records it has
// queued (reached when at least it), or the bytes queued against the size
// threshold.

#include <ace/Containers_T.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "core/CYLogLimiter.h"
#include "pipeline/CDataPacket.h"
#include "pipeline/CYBacklogBound.h"
#include "pipeline/CYFragmentor.h"
#include "pipeline/CYMsg_Queue_Data.h"
#include "pipeline/CYPacketStore.h"
#include "pipeline/CYPipelineLog.h"
#include "pipeline/CYRecordCache.h"
#include "pipeline/CYUnPacker.h"

class YAsynchConnector_Svc_Handler;
class YAsynchAcceptor_Svc_Handler;
class YUDPProactor;
class YUDPReactor;

// Size of the buffers that the packers and the packing timer pack into, and
// so the largest size threshold.
enum { CY_PACK_BUFFER_SIZE = 32767 };

// Per-handler names for log records and the five-digit holder each context
// class frames with. Unknown handler kinds (test fakes) get a plain name and
// the first holder of their kind.
template <class HP>
struct CYSvcHandlerTraits
{
  static const char* HandlerName() { return "class H *"; }
  static const int Fragmentor = -1;
};
template <>
struct CYSvcHandlerTraits<YAsynchConnector_Svc_Handler*>
{
  static const char* HandlerName() { return "class YAsynchConnector_Svc_Handler *"; }
  static const int Fragmentor = CY_SFRAG_TCP_CONNECTOR_CONTEXT;
};
template <>
struct CYSvcHandlerTraits<YAsynchAcceptor_Svc_Handler*>
{
  static const char* HandlerName() { return "class YAsynchAcceptor_Svc_Handler *"; }
  static const int Fragmentor = CY_SFRAG_TCP_ACCEPTOR_CONTEXT;
};
template <>
struct CYSvcHandlerTraits<YUDPProactor*>
{
  static const char* HandlerName() { return "class YUDPProactor *"; }
  static const int Fragmentor = CY_SFRAG_UDP_PROACTOR_CONTEXT;
};
template <>
struct CYSvcHandlerTraits<YUDPReactor*>
{
  static const char* HandlerName() { return "class YUDPReactor *"; }
  static const int Fragmentor = CY_SFRAG_UDP_REACTOR_CONTEXT;
};

// Text of the ERROR record for a message that can never fit one batch.
#define CY_MESSAGE_REFUSED_TEXT "Message larger than the packet size threshold, refused"

template <class HP>
class CYSvcHandlerContext_T
{
public:
  typedef HP handler_pointer;

  CYSvcHandlerContext_T(unsigned countThreshold, unsigned sizeThreshold)
      : m_store(nullptr),
        m_sendQueue(&m_nodes),
        m_countThreshold(countThreshold),
        // Every caller packs into a CY_PACK_BUFFER_SIZE buffer.
        m_sizeThreshold(sizeThreshold < static_cast<unsigned>(CY_PACK_BUFFER_SIZE)
                            ? sizeThreshold
                            : static_cast<unsigned>(CY_PACK_BUFFER_SIZE)),
        m_handler(nullptr),
        m_queuedBytes(0),
        m_thresholdReported(false),
        m_peerLimiter(nullptr)
  {
  }

  virtual ~CYSvcHandlerContext_T()
  {
    m_handler = nullptr;
    deleteAll();
    m_keys.clear();
  }

  virtual int getMessageCount() { return static_cast<int>(m_sendQueue.size()); }
  // 0 when queued; -1 (logged) for a message that can never fit one batch,
  // or when the record cannot be made.
  virtual int addMessage(const char* data, unsigned len) = 0;
  // Packs queued messages into out, at most min(size threshold, capacity)
  // bytes; returns the bytes written.
  virtual int packQueuedMessages(char* out, int capacity = CY_PACK_BUFFER_SIZE) = 0;
  virtual int unpackMessage(const char* data, unsigned len) = 0;
  virtual bool isThresholdReached() = 0;
  virtual void setNoDelay(bool on) = 0;
  virtual bool isNoDelay() = 0;

  void setHandler(HP& handler) { m_handler = handler; }
  void setPacketStore(CYPacketStore* store) { m_store = store; }
  // Bounds the records a peer's bytes cause (its communicator's limiter,
  // which outlives the context); null: not bounded.
  void setPeerLimiter(CYLogLimiter* limiter) { m_peerLimiter = limiter; }

  HP getHandler() const { return m_handler; }
  CYPacketStore* getPacketStore() const { return m_store; }
  // Packet-store keys queued for this connection; the send task takes them
  // from the front under the server mutex.
  std::list<unsigned>& getKeyList() { return m_keys; }
  unsigned getCountThreshold() const { return m_countThreshold; }
  // Message bytes of the records in the send queue (addMessage).
  std::uint64_t getQueuedBytes() const { return m_queuedBytes; }
  // Already clamped to CY_PACK_BUFFER_SIZE.
  unsigned getSizeThreshold() const { return m_sizeThreshold; }
  // The threshold WARNING goes once per backlog episode: set when it is
  // written, cleared when the connection next sends a batch. Under the lock
  // that guards the send queue (the client or the server mutex).
  bool isThresholdReported() const { return m_thresholdReported; }
  void setThresholdReported(bool on) { m_thresholdReported = on; }

protected:
  void deleteAll()
  {
    CDataPacket* p = nullptr;
    while (m_sendQueue.dequeue_head(p) == 0)
      m_records.recycle(p);
  }

  // The room a message takes in a batch.
  static int footprint(unsigned len, bool framed)
  {
    return static_cast<int>(len) + (framed ? CStringBasedFragmentor::HEADER_LENGTH : 0);
  }

  // Queues a copy of data unless it can never leave in one batch.
  int queueMessage(const char* data, unsigned len, bool framed, const char* funcName, int* pending)
  {
    if (len < 1)
      return -1;
    if (len > static_cast<unsigned>(CDataPacket::MAX_LENGTH) ||
        footprint(len, framed) > static_cast<int>(m_sizeThreshold))
    {
      logHandler(funcName, -1, YLOG_ERROR, CY_MESSAGE_REFUSED_TEXT);
      return -1;
    }
    CDataPacket* p = m_records.make(data, len);
    if (p == nullptr)
      return -1;
    if (m_sendQueue.enqueue_tail(p) != 0)
    {
      m_records.recycle(p);
      return -1;
    }
    m_queuedBytes += len;
    if (pending != nullptr)
      *pending += footprint(len, framed);
    return 0;
  }

  // Packing common to all contexts. A record that can never fit any batch
  // (possible only if the raw flag changed after it was queued) is dropped
  // with a record rather than left to block the queue.
  int packInto(char* out, int capacity, bool framed, CYFragmentor& fragmentor, const char* funcName,
               int* pending)
  {
    if (out == nullptr || capacity < 0)
      return 0;
    const int threshold = static_cast<int>(m_sizeThreshold);
    const int limit = threshold < capacity ? threshold : capacity;
    int total = 0;
    while (!m_sendQueue.is_empty())
    {
      CDataPacket** head = nullptr;
      if (m_sendQueue.get(head, 0) != 0 || head == nullptr)
        break;
      CDataPacket* record = *head;
      const int len = static_cast<int>(record->GetLength());
      const int need = footprint(record->GetLength(), framed);
      if (need > threshold)
      {
        logHandler(funcName, -1, YLOG_ERROR, CY_MESSAGE_REFUSED_TEXT);
      }
      else
      {
        if (total + need > limit)
          break;
        if (framed)
        {
          if (fragmentor.FragmentPacket(out + total, record->GetData(), len, limit - total) != need)
            break;
        }
        else if (len > 0)
        {
          std::memcpy(out + total, record->GetData(), static_cast<size_t>(len));
        }
        total += need;
      }
      m_sendQueue.dequeue_head(record);
      m_queuedBytes -= record->GetLength();
      m_records.recycle(record);
      if (pending != nullptr)
        *pending -= need;
    }
    return total;
  }

  // peer: the record comes from a peer's bytes and goes through the limiter.
  void logHandler(const char* funcName, int result, int level, const char* text, bool peer = false)
  {
    const char* conn = m_handler != nullptr ? m_handler->get_connection_name() : "";
    const int configured = m_handler != nullptr ? static_cast<int>(m_handler->get_log_type()) : 0;
    if (peer && m_peerLimiter != nullptr && !m_peerLimiter->admit(funcName, conn, configured, level, text))
      return;
    CYPipelineLog(funcName, conn, result, configured, level, text,
                  static_cast<unsigned>(std::strlen(text)), 0);
  }

  CYPacketStore* m_store;
  std::list<unsigned> m_keys;
  // The send queue's records and list nodes (declared first: they outlive
  // the queue). Under the lock that guards the queue.
  CYRecordCache m_records;
  CYNodeCache m_nodes;
  CYPacketQueue m_sendQueue;
  unsigned m_countThreshold;
  unsigned m_sizeThreshold;
  HP m_handler;
  std::uint64_t m_queuedBytes;
  bool m_thresholdReported;
  CYLogLimiter* m_peerLimiter;

private:
  CYSvcHandlerContext_T(const CYSvcHandlerContext_T&) = delete;
  CYSvcHandlerContext_T& operator=(const CYSvcHandlerContext_T&) = delete;
};

// Context of one proactor TCP connection; owns and deletes its handler.
template <class HP>
class CYTCPSvcHandlerContext_T : public CYSvcHandlerContext_T<HP>
{
  typedef CYSvcHandlerContext_T<HP> Base;

public:
  CYTCPSvcHandlerContext_T(bool packing, bool unpacking, unsigned countThreshold,
                           unsigned sizeThreshold)
      : Base(countThreshold, sizeThreshold),
        m_task(nullptr),
        m_unpacking(unpacking),
        m_packing(packing),
        m_raw(false),
        m_keyBytes(0),
        m_flushWaiting(false)
  {
  }

  // A server context with a long backlog should have handed it off with
  // takeKeys first (the server's sweep does): the releases here are one by one.
  ~CYTCPSvcHandlerContext_T() override
  {
    if (this->m_store != nullptr)
    {
      for (unsigned key : this->m_keys)
        this->m_store->Release(key);
    }
    this->m_keys.clear();
    m_keyBytes = 0;
    delete this->m_handler;
    this->m_handler = nullptr;
  }

  // "CYTCPSvcHandlerContext_T<class X *>", as log records name it.
  static const char* ContextName()
  {
    static const std::string name =
        std::string("CYTCPSvcHandlerContext_T<") + CYSvcHandlerTraits<HP>::HandlerName() + ">";
    return name.c_str();
  }

  int addMessage(const char* data, unsigned len) override
  {
    static const std::string fn = std::string(ContextName()) + "::addMessage";
    return this->queueMessage(data, len, !m_raw, fn.c_str(), nullptr);
  }

  int packQueuedMessages(char* out, int capacity = CY_PACK_BUFFER_SIZE) override
  {
    static const std::string fn = std::string(ContextName()) + "::packQueuedMessages";
    return this->packInto(out, capacity, !m_raw, s_fragmentor, fn.c_str(), nullptr);
  }

  // Hands the body's messages to the handler straight from the body (valid
  // during each call): the records of a packed batch, or the whole body
  // with unpacking off. One validating walk comes first: a record needs its
  // five header bytes and a length from 1 to what is left (the peer controls
  // these), and a broken one ends the batch. Its ERROR is written before any
  // delivery; the records before it are still delivered. Always 0.
  int unpackMessage(const char* data, unsigned len) override
  {
    static const std::string fn = std::string(ContextName()) + "::unpackMessage";
    if (!m_unpacking)
    {
      if (data == nullptr || len > static_cast<unsigned>(CDataPacket::MAX_LENGTH))
        this->logHandler(fn.c_str(), -1, YLOG_ERROR, "Defragmentation failed", true);
      else
        deliver(data, len);
      return 0;
    }
    CYFragmentor& f = CYActiveUnPacker::s_fragmentor;
    const long total = data != nullptr ? static_cast<long>(len) : 0;
    const long header = f.GetHeaderLength();
    long good = 0;
    while (good < total)
    {
      const long record = total - good >= header ? f.GetPacketLength(data + good) : 0;
      if (record < 1 || record > total - good - header)
        break;
      good += header + record;
    }
    if (good < total)
      this->logHandler(fn.c_str(), -1, YLOG_ERROR, "Defragmentation failed", true);
    for (long pos = 0; pos < good;)
    {
      const long record = f.GetPacketLength(data + pos);
      deliver(data + pos + header, static_cast<unsigned>(record));
      pos += header + record;
    }
    return 0;
  }

  bool isThresholdReached() override
  {
    if (this->m_handler == nullptr)
      return false;
    return static_cast<int>(this->m_handler->get_pending_write_count()) >
           static_cast<int>(this->m_countThreshold);
  }

  // On: batches are plain concatenations without record headers.
  void setNoDelay(bool on) override { m_raw = on; }
  bool isNoDelay() override { return m_raw; }

  bool isPacking() const { return m_packing; }
  bool isUnPacking() const { return m_unpacking; }

  // Server connections only: the send task whose command queue takes the
  // flush commands.
  void setTask(CYSendTaskQueue* task) { m_task = task; }
  CYSendTaskQueue* getTask() const { return m_task; }

  // Server connections only, under the server mutex. -1 when there is no
  // task or its queue is full, when the key's length (taken from the store
  // when 0) would take the listed keys past CY_BACKLOG_LIMIT (one ERROR
  // record per episode), or when memory runs out: the key is not kept.
  // Otherwise the key is listed, and unless the connection is over its
  // count threshold, or a flush command for it waits already (it takes this
  // key too), one is posted; 0.
  int addMessageKey(unsigned key, unsigned length = 0)
  {
    static const std::string fn = std::string(ContextName()) + "::addMessageKey";
    CYMsg_Queue* queue = m_task != nullptr ? m_task->getMsgQueue() : nullptr;
    if (queue == nullptr || queue->is_full())
      return -1;
    if (length == 0 && this->m_store != nullptr)
    {
      CSharedDataPacket* packet = this->m_store->Find(key);
      length = packet != nullptr ? packet->GetLength() : 0;
    }
    bool logNow = false;
    if (!m_bound.admit(m_keyBytes, length, logNow))
    {
      if (logNow)
        this->logHandler(fn.c_str(), -1, YLOG_ERROR, CY_BACKLOG_REFUSED_TEXT);
      return -1;
    }
    if (!m_idleKeys.empty())
    {
      m_idleKeys.front() = key;
      this->m_keys.splice(this->m_keys.end(), m_idleKeys, m_idleKeys.begin());
    }
    else
    {
      try
      {
        this->m_keys.push_back(key);
      }
      catch (...)
      {
        return -1;
      }
    }
    m_keyBytes += length;
    if (isThresholdReached() || !claimFlush())
      return 0;
    if (postFlush(*queue) != 0)
    {
      this->m_keys.pop_back();
      m_keyBytes -= length;
      return -1;
    }
    return 0;
  }

  // At most one flush command waits for a connection. claimFlush() is true
  // for the one caller that is to post it (addMessageKey, the write
  // completion); flushStarted() is the send task's, as it starts the flush
  // and before it packs, so a key listed after that gets a later flush.
  bool claimFlush() { return !m_flushWaiting.exchange(true, std::memory_order_acq_rel); }
  void flushStarted() { m_flushWaiting.store(false, std::memory_order_release); }
  bool isFlushWaiting() const { return m_flushWaiting.load(std::memory_order_acquire); }

  // Posts the flush command the caller has claimed; on failure the claim is
  // given back. 0, or -1. Writers never wait for room (wait false): they
  // post under the server mutex, which the send task needs to drain the
  // queue, so a blocking post could deadlock. The write completion, which
  // holds no lock, waits for room as it always has.
  int postFlush(CYMsg_Queue& queue, bool wait = false)
  {
    const std::uint64_t socketKey =
        this->m_handler != nullptr ? static_cast<std::uint64_t>(this->m_handler->handle()) : 0;
    CYMsg_Queue_Data* cmd = new (std::nothrow)
        CYMsg_Queue_Data(socketKey, CYMsg_Queue_Data::TYPE_FLUSH, "YELVO_DUMMY_MESSAGE", 19);
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (cmd == nullptr || CYPostCommand(queue, cmd, false, wait ? nullptr : &noWait) != 0)
    {
      flushStarted();
      return -1;
    }
    return 0;
  }

  // Server connections, under the server mutex: the front key has left (or
  // was dropped); length is its message's, 0 when unknown.
  void popKey(unsigned length)
  {
    if (this->m_keys.empty())
      return;
    // The node is kept for the next key (a bounded number of them).
    if (m_idleKeys.size() < IDLE_KEYS)
      m_idleKeys.splice(m_idleKeys.begin(), this->m_keys, this->m_keys.begin());
    else
      this->m_keys.pop_front();
    m_keyBytes = this->m_keys.empty() || length > m_keyBytes ? 0 : m_keyBytes - length;
  }
  // Server connections, under the server mutex: the send task packs the
  // listed keys without the mutex. lendKeys moves them all to out (their
  // bytes still count); returnKeys takes back such a list, of which the
  // first used keys have left (usedBytes their message bytes), and puts the
  // others back in front of any listed since.
  void lendKeys(std::list<unsigned>& out) { out.splice(out.end(), this->m_keys); }
  void returnKeys(std::list<unsigned>& lent, size_t used, std::uint64_t usedBytes)
  {
    for (size_t i = 0; i < used && !lent.empty(); ++i)
    {
      if (m_idleKeys.size() < IDLE_KEYS)
        m_idleKeys.splice(m_idleKeys.begin(), lent, lent.begin());
      else
        lent.pop_front();
    }
    this->m_keys.splice(this->m_keys.begin(), lent);
    m_keyBytes = this->m_keys.empty() || usedBytes > m_keyBytes ? 0 : m_keyBytes - usedBytes;
  }
  // Moves every listed key to the back of out (no copy, no release): the
  // caller gives the shares back, a bounded number at a time.
  void takeKeys(std::list<unsigned>& out)
  {
    out.splice(out.end(), this->m_keys);
    m_keyBytes = 0;
  }
  // Message bytes of the listed keys.
  std::uint64_t getKeyBytes() const { return m_keyBytes; }

  static CYFragmentor& s_fragmentor;

private:
  void deliver(const char* data, unsigned len)
  {
    if (this->m_handler != nullptr)
      this->m_handler->executeCallBack(data, len);
  }

  // Server connections: list nodes of keys that have left, reused by
  // addMessageKey (under the server mutex, as the key list).
  enum { IDLE_KEYS = 256 };
  std::list<unsigned> m_idleKeys;

  CYSendTaskQueue* m_task;
  bool m_unpacking;
  bool m_packing;
  bool m_raw;
  std::uint64_t m_keyBytes;
  CYBacklogBound m_bound;
  std::atomic<bool> m_flushWaiting;
};

template <class HP>
CYFragmentor& CYTCPSvcHandlerContext_T<HP>::s_fragmentor = CYStaticFragmentor(
    static_cast<CYStaticFragmentorOwner>(CYSvcHandlerTraits<HP>::Fragmentor >= 0
                                             ? CYSvcHandlerTraits<HP>::Fragmentor
                                             : CY_SFRAG_TCP_CONNECTOR_CONTEXT));

// Context of a datagram handler; a member of its handler, owns nothing of it.
template <class HP>
class CYUDPSvcHandlerContext_T : public CYSvcHandlerContext_T<HP>
{
  typedef CYSvcHandlerContext_T<HP> Base;

public:
  // The first two arguments (compression switch and type) are not used.
  CYUDPSvcHandlerContext_T(bool, int, unsigned countThreshold, unsigned sizeThreshold)
      : Base(countThreshold, sizeThreshold), m_pendingBytes(0)
  {
  }

  static const char* ContextName()
  {
    static const std::string name =
        std::string("CYUDPSvcHandlerContext_T<") + CYSvcHandlerTraits<HP>::HandlerName() + ">";
    return name.c_str();
  }

  int addMessage(const char* data, unsigned len) override
  {
    static const std::string fn = std::string(ContextName()) + "::addMessage";
    return this->queueMessage(data, len, true, fn.c_str(), &m_pendingBytes);
  }

  int packQueuedMessages(char* out, int capacity = CY_PACK_BUFFER_SIZE) override
  {
    static const std::string fn = std::string(ContextName()) + "::packQueuedMessages";
    return this->packInto(out, capacity, true, s_fragmentor, fn.c_str(), &m_pendingBytes);
  }

  // Splits in place. A record needs five header bytes and a length from 1 to
  // what is left; anything else (peer-controlled) ends the split silently,
  // keeping what was delivered. Returns 0.
  int unpackMessage(const char* data, unsigned len) override
  {
    const long total = static_cast<long>(len);
    const long header = s_fragmentor.GetHeaderLength();
    long pos = 0;
    while (data != nullptr && pos < total)
    {
      if (total - pos < header)
        break;
      const long recordLen = s_fragmentor.GetPacketLength(data + pos);
      if (recordLen < 1 || recordLen > total - pos - header)
        break;
      if (this->m_handler != nullptr)
        this->m_handler->executeCallBack(data + pos + header, static_cast<unsigned>(recordLen));
      pos += recordLen + header;
    }
    return 0;
  }

  bool isThresholdReached() override
  {
    return this->getMessageCount() >= static_cast<int>(this->m_countThreshold) ||
           m_pendingBytes >= static_cast<int>(this->m_sizeThreshold);
  }

  void setNoDelay(bool) override {}
  bool isNoDelay() override { return false; }

  // Bytes that packing everything queued would take (length + 5 each).
  int getPendingBytes() const { return m_pendingBytes; }

  static CYFragmentor& s_fragmentor;

private:
  int m_pendingBytes;
};

template <class HP>
CYFragmentor& CYUDPSvcHandlerContext_T<HP>::s_fragmentor = CYStaticFragmentor(
    static_cast<CYStaticFragmentorOwner>(CYSvcHandlerTraits<HP>::Fragmentor >= 0
                                             ? CYSvcHandlerTraits<HP>::Fragmentor
                                             : CY_SFRAG_UDP_PROACTOR_CONTEXT));

#endif
