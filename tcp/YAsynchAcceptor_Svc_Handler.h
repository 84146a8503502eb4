#ifndef YELVO_TCP_YASYNCHACCEPTOR_SVC_HANDLER_H
#define YELVO_TCP_YASYNCHACCEPTOR_SVC_HANDLER_H

#include <ace/Asynch_IO.h>
#include <ace/Message_Block.h>

#include <atomic>
#include <mutex>
#include <set>

#include "YComm.h"
#include "pipeline/CYSvcHandlerContext_T.h"
#include "pipeline/YStreamCore.h"

class CYCompressor;

// One client connection of the proactor TCP server. Made by the acceptor,
// owned and deleted by its context; deleted only on the server's loop thread
// or once that thread has ended, so its completions never race its deletion.
//
// The socket is closed by whoever releases the context, once. An end event
// (peer close, error, failed send) shuts the socket down and marks the
// connection broken; the application hears of it through exactly one
// zero-length call of its read callback. After close() the handler calls
// the application no more.
class YAsynchAcceptor_Svc_Handler : public ACE_Service_Handler, private YStreamCore::Sink
{
public:
  typedef CYTCPSvcHandlerContext_T<YAsynchAcceptor_Svc_Handler*> Context;

  YAsynchAcceptor_Svc_Handler();
  ~YAsynchAcceptor_Svc_Handler() override;

  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& result) override;
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& result) override;
  void handle(ACE_HANDLE h) override { m_handle = h; }
  ACE_HANDLE handle() const override { return m_handle; }

  // Hides ACE_Service_Handler::open, so ACE's accept completion reaches it with
  // role 2. Posts no read: receiving starts with set_asynch_read.
  // The hiding is the point: with the base's open visible (a using-declaration)
  // or overridden, ACE's two-argument call would be ambiguous.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  void open(ACE_HANDLE h, ACE_Message_Block& block, int role = 2, ACE_Proactor* proactor = 0);
#pragma GCC diagnostic pop
  // Stops every later call into the application; the server closes the socket.
  int close();

  // Stores the callback and posts the zero-byte read unless one is already
  // posted or receiving has ended.
  void set_asynch_read(AsynchReadCallback callback);
  int initiate_read_stream();
  int initiate_read_stream_result(ACE_HANDLE h);
  void DeFragmentPacket(const char* data, int len);
  void executeCallBack(const char* data, unsigned len);
  // Send task thread, under the server mutex. 0, or -1 (nothing was sent).
  int send(const char* data, int len);

  bool has_no_pending_io() const;
  int get_pending_write_count() const { return m_writes.inFlight(); }
  const char* get_connection_name() const { return m_connName != nullptr ? m_connName : ""; }
  int get_log_type() const;
  // No received data is ever queued for synchronous reads: -1.
  int Read(unsigned char*& data, unsigned int& length);

  void setCompressor(CYCompressor* compressor) { m_core.setCompressor(compressor); }
  void setFragmentationType(FRAGMENTATION_TYPE type) { m_core.setFragmentationType(type); }
  void setContext(Context* context) { m_context = context; }
  void setRaw(bool raw) { m_core.setRaw(raw); }
  void setWriteCallback(AsynchWriteCallback callback) { m_writeCallback = callback; }
  void setLogLevel(YLOG_TYPE* level) { m_logLevel = level; }
  void setConnectionName(const char* name) { m_connName = name; }

  // Shut down after an end event; the send task then only discards.
  bool is_broken() const { return m_broken.load(); }
  // The shutdown's result, or 0 when it was shut down before.
  int mark_broken();
  bool is_closed() const { return m_closed.load(); }
  bool is_opened() const { return m_opened; }
  int header_length() const { return m_core.headerLength(); }

private:
  // The stream core's sink: bodies go on to the application, none after close().
  void deliverBody(const char* data, unsigned len) override;
  void decompressFailed(int result) override;
  bool stopped() override { return m_closed.load(); }

  void log(const char* func, int level, int result, const char* text, ACE_HANDLE socket);
  // Receiving is over: the last completed read is accounted for, and the
  // application hears of it once.
  void endReceiving(const char* text, int result);
  void reportEnd();
  bool repost();

  ACE_Asynch_Write_Stream m_ws;
  ACE_Asynch_Read_Stream m_rs;
  std::atomic<int> m_pendingReads;
  ACE_HANDLE m_handle;
  std::atomic<AsynchReadCallback> m_readCallback;
  AsynchWriteCallback m_writeCallback;
  YStreamCore m_core;
  Context* m_context;
  ACE_Message_Block m_readBlock;
  YLOG_TYPE* m_logLevel;
  const char* m_connName;
  bool m_opened;
  std::atomic<bool> m_closed;
  std::atomic<bool> m_broken;
  std::atomic<bool> m_receiveEnded;
  std::atomic<bool> m_endReported;
  // Writes not yet completed; their blocks are freed here if the handler goes first.
  YWriteTracker m_writes;
};

#endif
