#ifndef YELVO_TCP_YASYNCHACCEPTOR_H
#define YELVO_TCP_YASYNCHACCEPTOR_H

#include <ace/Asynch_Acceptor.h>
#include <ace/Functor_T.h>
#include <ace/Hash_Map_Manager_T.h>
#include <ace/INET_Addr.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <list>

#include "YComm.h"
#include "core/YAcceptBackoff.h"
#include "core/YLock.h"
#include "pipeline/CYCompressor.h"
#include "pipeline/CYPacketStore.h"
#include "pipeline/CYSvcHandlerContext_T.h"
#include "tcp/YAsynchAcceptor_Svc_Handler.h"
#include "tcp/Y_Tcp_Task.h"

// Accepts the proactor TCP server's connections and keeps one context (with
// its handler) per client, keyed by socket. Every map change happens under
// the server mutex; contexts are freed only on the loop thread (the sweep
// timer) or after the loop thread has ended.
//
// A freed context's backlog (its store keys) is handed off and given back
// RELEASE_CHUNK keys per sweep, so a stalled peer's departure never holds
// the server mutex or the loop thread for long. An accept that fails for
// lack of descriptors is tried again after ACCEPT_RETRY_MS on the loop
// thread instead of at once (which would spin), with one ERROR record per
// episode.
template <class HANDLER, class MUTEX>
class YAsynchAcceptor : public ACE_Asynch_Acceptor<HANDLER>
{
  typedef ACE_Asynch_Acceptor<HANDLER> Base;

  // ACE's open, no longer hidden but private: it would skip the clamp and
  // the clean-up of the open below. Through ACE's type it is as before.
  using Base::open;

public:
  typedef CYTCPSvcHandlerContext_T<HANDLER*> Context;
  typedef ACE_Hash_Map_Manager_Ex<ACE_HANDLE, Context*, ACE_Hash<ACE_HANDLE>, ACE_Equal_To<ACE_HANDLE>,
                                  ACE_Thread_Mutex>
      ContextMap;
  typedef Y_Tcp_Task<MUTEX, CYMsg_Queue_Data*, YAsynchAcceptor> Task;

  enum
  {
    MAX_INITIAL_ACCEPTS = 256,
    SEND_BUFFER = 32767,
    RELEASE_CHUNK = 4096,
    ACCEPT_RETRY_MS = YAcceptBackoff::RETRY_MS
  };

  explicit YAsynchAcceptor(MUTEX* mutex);
  ~YAsynchAcceptor() override;

  // False when the task, store or maps could not be made.
  bool valid() const;
  bool stopped() const { return m_task == nullptr; }

  int open(const ACE_INET_Addr& address, size_t bytesToRead, int passAddresses, int backlog, int reuseAddr,
           ACE_Proactor* proactor, int validate, int reissue, int initialAccepts);
  int accept(size_t bytesToRead = 0, const void* act = 0) override;
  int cancel() override;
  int complete_accept(const ACE_Asynch_Accept::Result& result);
  // Adopts a connected TCP socket; 1, or -1 for a handle that is not one.
  int update_client_handle(ACE_HANDLE h, ACE_Proactor* proactor);

  void setReadCallback(AsynchReadCallback callback, bool enable);
  void setWriteCallback(AsynchWriteCallback callback, bool enable);
  void setAcceptCallback(HandleReceiverCallback callback) { m_acceptCallback = callback; }

  void setCompressionStatus(bool on) { m_compression = on; }
  void setCompressionType(COMPRESSION_TYPE type) { m_compressionType = type; }
  void setDataPackingStatus(bool on) { m_packing = on; }
  void setDataUnPackingStatus(bool on) { m_unpacking = on; }
  void setFragmentationType(FRAGMENTATION_TYPE type) { m_fragmentationType = type; }
  void setPacketSizeThreshold(unsigned t) { m_sizeThreshold = t; }
  void setPacketCountThreshold(unsigned t) { m_countThreshold = t; }
  void setNoDelay(bool on) { m_raw = on; }
  void setKeepAlive(bool on) { m_keepAlive = on; }
  void setRole(COMMTYPE role) { m_role = role; }
  void setLogLevel(YLOG_TYPE* level) { m_logLevel = level; }
  void setConnectionName(const char* name) { m_connName = name; }
  void resetCompressor() { m_compressor.ResetCompressor(m_compression, m_compressionType); }

  bool isNoDelay() const { return m_raw; }
  unsigned getPacketSizeThreshold() const { return m_sizeThreshold; }
  // Under the server mutex; not to be kept past it (the map is replaced as
  // it grows).
  ContextMap* getContextMap() { return m_contexts; }
  MUTEX* getMutex() { return m_mutex; }
  CYPacketStore* getPacketStore() { return m_store; }
  Task* getTask() { return m_task; }
  int outstandingAccepts() const { return m_outstandingAccepts.load(); }
  // For tests: cancels the pending accepts underneath cancel().
  int cancelAcceptsForTest() { return this->asynch_accept().cancel(); }
  const CYLogLimiter& limiter() const { return m_limiter; }

  // Under the server mutex. Closes one connection: no more callbacks, the
  // peer sees the close, and the context is freed on the loop thread.
  // The unbind result, or -1 for a handle that names no client.
  int closeConnection(ACE_HANDLE h);
  // Under the server mutex: shuts every connection down (Close, step 2).
  void closeAll();
  // Loop thread ended (or never ran): frees every context of both maps and
  // closes the listen socket, each socket once.
  void releaseAll();
  // Contexts parked by closeConnection; number freed. Gives back at most
  // RELEASE_CHUNK handed-off keys and comes again for the rest.
  int sweep();
  // Under the server mutex (the send task, for a broken connection): takes
  // the context's listed keys; the sweep gives them back.
  void handOffKeys(Context* context);
  // Store keys handed off, not yet given back.
  size_t leftKeys();
  // Accepts waiting for descriptors (tests).
  int deferredAccepts();
  // Ends the send task; frees task, store and maps. 0.
  int stop();

  void handle_time_out(const ACE_Time_Value& tv, const void* act) override;

protected:
  void handle_accept(const ACE_Asynch_Accept::Result& result) override;
  HANDLER* make_handler() override;

private:
  void log(const char* func, int level, int result, const char* text, ACE_HANDLE socket);
  void finishAccept(const ACE_Asynch_Accept::Result& result);
  // SO_KEEPALIVE on an accepted socket when keep-alive is configured.
  void applyKeepAlive(ACE_HANDLE accepted);
  void forgetAcceptImpl(ACE_Asynch_Operation_Impl* old);
  static void releaseContext(ACE_HANDLE h, Context* context);
  // Under the server mutex: the sweep timer, unless one is due.
  void scheduleSweep();
  // For EMFILE and ENFILE: the accept is tried again later. False when no
  // timer could be set (the caller re-issues at once, as before).
  bool deferAccept(const ACE_Asynch_Accept::Result& result);
  void retryAccepts();
  // Under the server mutex, after a bind: doubles the live map's buckets
  // once it holds more connections than buckets.
  void growContexts();

  Task* m_task;
  CYPacketStore* m_store;
  MUTEX* m_mutex;
  ContextMap* m_contexts;
  ContextMap* m_deferred;
  ACE_HANDLE m_currentHandle;
  AsynchReadCallback m_readCallback;
  std::atomic<AsynchWriteCallback> m_writeCallback;  // set without the lock
  bool m_compression;
  bool m_packing;
  bool m_unpacking;
  FRAGMENTATION_TYPE m_fragmentationType;
  unsigned m_sizeThreshold;
  unsigned m_countThreshold;
  bool m_raw;
  bool m_keepAlive;
  CYCompressor m_compressor;
  std::atomic<HandleReceiverCallback> m_acceptCallback;
  COMMTYPE m_role;
  ACE_Proactor* m_adoptingProactor;
  YLOG_TYPE* m_logLevel;
  const char* m_connName;
  COMPRESSION_TYPE m_compressionType;
  std::atomic<int> m_outstandingAccepts;
  bool m_sweepScheduled;
  std::list<unsigned> m_leftKeys;
  int m_deferredAccepts;
  YAcceptBackoff m_backoff;  // under the server mutex
  // Set by cancel(), cleared by open(): accepts that then end with
  // ECANCELED are the library's own doing, not failures.
  std::atomic<bool> m_cancelled;
  // The server's records that peers cause at will (its handlers share it).
  CYLogLimiter m_limiter;
};

typedef YAsynchAcceptor<YAsynchAcceptor_Svc_Handler, YLock> YServerAcceptor;
extern template class YAsynchAcceptor<YAsynchAcceptor_Svc_Handler, YLock>;

#endif
