#ifndef YELVO_TCP_YASYNCHCONNECTOR_SVC_HANDLER_H
#define YELVO_TCP_YASYNCHCONNECTOR_SVC_HANDLER_H

#include <ace/Asynch_IO.h>
#include <ace/Message_Block.h>
#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <mutex>
#include <set>

#include "YComm.h"
#include "core/YLock.h"
#include "pipeline/CDataPacket.h"
#include "pipeline/CYCompressor.h"
#include "pipeline/CYDataPacker_T.h"
#include "pipeline/CYSvcHandlerContext_T.h"
#include "pipeline/YStreamCore.h"

// The connection of the proactor TCP client. Made by the connector inside the
// connect completion, owned and deleted by its context. Receiving starts in
// open(); frames go through the client's packer holder to the application.
//
// Queued mode (the default) hands every drained chunk to the queued-receive
// thread, which splits, expands and calls the application; the loop thread
// only drains. Direct mode does all of it on the loop thread.
//
// The socket is closed once, through closeSocket(): by the end of receiving
// (before the application's zero-length call) or by the client's Close.
class YAsynchConnector_Svc_Handler : public ACE_Service_Handler, private YStreamCore::Sink
{
public:
  typedef CYTCPSvcHandlerContext_T<YAsynchConnector_Svc_Handler*> Context;
  typedef CYDataPacker_T<Context*> Packer;
  typedef ACE_Message_Queue_Ex<CDataPacket, ACE_MT_SYNCH> ReceiveQueue;

  // The queue counts one CDataPacket per message: room for this many chunks
  // before the loop thread waits for the application.
  enum { RECEIVE_QUEUE_DEPTH = 256 };

  YAsynchConnector_Svc_Handler();
  ~YAsynchConnector_Svc_Handler() override;

  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& result) override;
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& result) override;
  void handle(ACE_HANDLE h) override { m_handle = h; }
  ACE_HANDLE handle() const override { return m_handle; }
  void open(ACE_HANDLE h, ACE_Message_Block& block) override;
  // Stops every later call into the application and the queued thread.
  int close();

  int initiate_read_stream();
  int initiate_read_stream_result(ACE_HANDLE h);
  int DeFragmentPacket(const char* data, int len);
  void executeCallBack(const char* data, unsigned len);
  // Under the client mutex (the packers hold it). 0, or -1.
  int send(const char* data, int len);

  // 1 spawns the queued-receive thread; anything else delivers directly.
  void setQueuedImpl(int mode);
  void setCompression(bool enabled, COMPRESSION_TYPE type);
  void setFragmentationType(FRAGMENTATION_TYPE type) { m_core.setFragmentationType(type); }
  void setRaw(bool raw) { m_core.setRaw(raw); }
  void setPacker(Packer* packer) { m_packer = packer; }
  void setContext(Context* context) { m_context = context; }
  void setReadCallback(AsynchReadCallback cb) { m_readCallback = cb; }
  void setWriteCallback(AsynchWriteCallback cb) { m_writeCallback = cb; }
  void setLogLevel(YLOG_TYPE* level) { m_logLevel = level; }
  void setConnectionName(const char* name) { m_connName = name; }

  int get_pending_write_count() const { return m_writes.inFlight(); }
  // Bytes of the writes in flight.
  std::uint64_t get_pending_write_bytes() const { return m_writes.bytes(); }
  const char* get_connection_name() const { return m_connName != nullptr ? m_connName : ""; }
  int get_log_type() const;
  // Nothing fills a synchronous-read queue: always -1.
  int Read(unsigned char*& data, unsigned int& length);

  // Closes the socket unless that was done already. The result of the close,
  // or 0 when it was closed before.
  int closeSocket();
  bool is_opened() const { return m_opened; }
  bool is_closed() const { return m_closed.load(); }
  bool queued_thread_started() const { return m_queuedStarted; }
  ACE_thread_t queued_thread_id() const { return m_queuedThreadId; }
  // True once the queued thread has left its loop (or was never started).
  bool queued_thread_done() const;
  // Gives the context to the queued thread to delete as its last step. False
  // when the thread has ended already: the caller deletes the context.
  bool hand_off(Context* context);

private:
  // The stream core's sink: bodies go on to the application, none after close().
  void deliverBody(const char* data, unsigned len) override;
  void decompressFailed(int result) override;
  bool stopped() override { return m_closed.load(); }

  static ACE_THR_FUNC_RETURN queued_receive_thread(void* arg);
  void runQueued();
  void dispatch_received(const char* data, int n);
  void queue_received(const char* data, int n);
  void drain_receive_queue();
  void dispatch(const char* data, int n);
  void log(const char* func, int level, int result, const char* text);

  ACE_Asynch_Read_Stream m_rs;
  ACE_Asynch_Write_Stream m_ws;
  int m_queuedImpl;
  ACE_HANDLE m_handle;
  std::atomic<AsynchReadCallback> m_readCallback;
  AsynchWriteCallback m_writeCallback;
  Packer* m_packer;
  Context* m_context;
  YLock m_mutex;
  CYCompressor m_compressor;
  YStreamCore m_core;
  ACE_Message_Block m_readBlock;
  char* m_scratch;
  ACE_thread_t m_queuedThreadId;
  bool m_queuedStarted;
  YLOG_TYPE* m_logLevel;
  const char* m_connName;
  ReceiveQueue m_receiveQueue;
  std::atomic<bool> m_queuedRunning;
  std::atomic<Context*> m_orphan;  // see hand_off
  bool m_opened;
  std::atomic<bool> m_closed;
  std::atomic<bool> m_receiveEnded;
  std::atomic<bool> m_endReported;
  std::atomic<bool> m_socketClosed;
  // Held around each receive and re-arm on the loop thread and around the
  // close, so the number is never closed (and reused) under a recv().
  std::mutex m_fdLock;
  YWriteTracker m_writes;
};

#endif
