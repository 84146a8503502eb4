#ifndef YELVO_YELVO_INCLUDES_YYELVO_SVC_HANDLER_H
#define YELVO_YELVO_INCLUDES_YYELVO_SVC_HANDLER_H

// The per-connection service handler of the stream framework, generic over
// the stream type (its send_n, recv and get_handle; see YStreamIO below). The
// library carries the socket instantiation, YYelvo_Svc_Handler<ACE_SOCK_Stream,
// ACE_MT_SYNCH>; other streams include YYelvo_Svc_Handler_T.h and instantiate
// it themselves.
//
// Frames: a header from the fragmentor holder (five ASCII digits, or a
// four-byte length in either order) and the body from the compressor holder.
//
// Holders: built with a five-digit fragmentor and a copying compressor
// (compression off), both owned. set_fragmentor and set_compressor replace
// them before the handler is activated, never while a receive path or a send
// may use them. The compressor's codec locks a YLock of this handler's own.
//
// Modes, chosen by the pointer fields:
//   proactor set (proactor(p), then open_asynch_streams): proactor mode.
//       Sends start an asynchronous write; receives come from asynchronous
//       reads on the handler's proactor. A proactor wins over a reactor.
//   else reactor or thread manager set: direct mode. A send is one blocking
//       framed send on the caller's thread, looped until the whole frame is
//       out, and the write callback runs on that thread. Receives come from
//       the reactor (handle_input) or from the handler's own thread (svc,
//       started by activate, e.g. through ACE_Thread_Strategy).
//   neither: send_message returns -1 and sends nothing.
//
// Sending (send_message, any thread): 0 when the frame went out (direct) or
// its write started (proactor), else -1 with nothing sent: no mode, a
// message whose header plus compressed body exceeds MAX_SEND_FRAME (32,767),
// a longer input than 32,767 bytes (errno EMSGSIZE), a codec failure, no
// memory, or a failed send. An empty message sends nothing and returns 0.
// One send lock per handler keeps the frames of concurrent senders whole and
// in the order the lock was taken.
//
// Receiving: frames of up to 65,535 bytes (header and body) are accepted. A
// header announcing a body below 0 or above 65,535 minus the header length is
// a broken stream. A header announcing an empty body (which no library end
// sends) and a body that does not expand are reported and dropped; the
// frames after them still come, and no message is ever delivered empty. Messages go to the receive callback and are
// dropped while none is set; nothing is queued, so read_message returns -1
// at once. Callbacks run on the reactor's loop thread, the handler's own
// thread or the proactor's loop thread. Every mode makes exactly one
// zero-length call when receiving ends (peer close, failed receive, broken
// stream, a read that cannot be posted), and nothing after it.
//
// Closing: close_connection (any thread, also from inside a callback) or
// handle_close sets closing, cancels the timers, leaves the reactor, cancels
// the outstanding asynchronous read, and in thread mode shuts the socket
// down for reading (the stream stays writable) so the blocked receive
// returns and the thread ends. The first handle_close tears down; one that
// runs meanwhile or later only sets closing. Once close_connection has
// returned no callback starts (it waits, at most CALLBACK_WAIT_MS, for one in
// progress on another thread, so do not call it while holding a lock that
// the callback takes).
// After close_connection send_message refuses (-1, ENOTCONN) and sends
// nothing. The stream stays open; it is
// closed once, by the handler's destruction: through the completion layer's
// close path when it had asynchronous operations, else peer().close().
//
// Lifetime (see YAbstractAC_Svc_Handler.h): freed by the last release_ref().
// open() takes a reference for the reactor (its registration and timer),
// dropped by handle_close; each outstanding asynchronous read or write holds
// one; activate() takes one per thread, dropped by close() on that thread as
// ACE's task clean-up runs, after svc has returned (ACE's last use of the
// task). close() does nothing else; close, close_connection and handle_close
// never delete the handler directly, so the owners of ACE's failure paths
// (which call close()) must drop their reference themselves.
//
// Reports go through ACE_Log_Msg only (LM_ERROR, status -1, the last error for
// %p, source file "YYelvo_Svc_Handler" and the line).

#include <ace/Asynch_IO.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Stream.h>
// ACE's operator new and delete pair new char[] with delete[]; optimised
// builds misread that as a mismatch inside ACE's own template.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <ace/Svc_Handler.h>
#pragma GCC diagnostic pop
#include <ace/Synch_Traits.h>

#include <atomic>

#include "YComm.h"
#include "YCommFactoryConfigData.h"
#include "core/YLock.h"
#include "pipeline/YStreamCore.h"
#include "yelvo_includes/YAbstractAC_Svc_Handler.h"

class CYCompressor;

// How the handler sends on and receives from its stream. The default fits
// ACE_SOCK_Stream and every stream with the same calls; a stream with other
// calls specialises it.
template <class STREAM>
struct YStreamIO
{
  // The whole buffer, or -1 (error) or 0 (the peer has gone); bytes sent so
  // far in sent. Never raises SIGPIPE.
  static ssize_t send_all(STREAM& s, const void* buf, size_t len, size_t& sent)
  {
    return s.send_n(buf, len, MSG_NOSIGNAL, 0, &sent);
  }
  // One blocking receive of at most len bytes.
  static ssize_t recv(STREAM& s, void* buf, size_t len) { return s.recv(buf, len); }
};

template <class STREAM, class SYNCH>
class YYelvo_Svc_Handler : public ACE_Svc_Handler<STREAM, SYNCH>,
                           public ACE_Service_Handler,
                           public YAbstractAC_Svc_Handler<SYNCH>
{
public:
  typedef ACE_Svc_Handler<STREAM, SYNCH> SvcBase;
  typedef YAbstractAC_Svc_Handler<SYNCH> MixIn;

  enum
  {
    RECV_SIZE = 32767,          // one receive, one asynchronous read
    MAX_SEND_FRAME = 32767,     // header + compressed body a send may make
    MAX_RECV_FRAME = YStreamCore::MAX_FRAME,  // header + body a receive accepts
    CALLBACK_WAIT_MS = 5000     // how long close_connection waits for a callback
  };

  YYelvo_Svc_Handler();
  explicit YYelvo_Svc_Handler(ACE_Thread_Manager* tm);
  ~YYelvo_Svc_Handler() override;

  using SvcBase::open;
  using ACE_Service_Handler::open;
  using SvcBase::init;  // ACE's configurator entry, beside the private init()

  // ACE_Event_Handler / ACE_Svc_Handler / ACE_Task.
  int handle_input(ACE_HANDLE h = ACE_INVALID_HANDLE) override;
  int handle_output(ACE_HANDLE h = ACE_INVALID_HANDLE) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act = 0) override;
  int handle_close(ACE_HANDLE h = ACE_INVALID_HANDLE, ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
  int handle_signal(int signum, siginfo_t* info = 0, ucontext_t* ctx = 0) override;
  ACE_Reactor* reactor() const override;
  void reactor(ACE_Reactor* r) override;
  int open(void* arg = 0) override;
  int close(u_long flags = 0) override;
  int svc() override;
  // Takes one reference per thread it starts (see Lifetime).
  int activate(long flags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, int n_threads = 1,
               int force_active = 0, long priority = ACE_DEFAULT_THREAD_PRIORITY, int grp_id = -1,
               ACE_Task_Base* task = 0, ACE_hthread_t thread_handles[] = 0, void* stack[] = 0,
               size_t stack_size[] = 0, ACE_thread_t thread_ids[] = 0, const char* thr_name[] = 0) override;

  // The channel variants' operations.
  virtual int close_connection();
  virtual int send_message(const unsigned char* data, unsigned int length);
  // Nothing is queued by this handler: -1 at once when the queue is empty.
  virtual int read_message(unsigned char*& data, unsigned int& length);

  // ACE_Handler (proactor completions, on a loop thread).
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& result) override;
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& result) override;
  void handle_time_out(const ACE_Time_Value& tv, const void* act = 0) override;

  ACE_Proactor* proactor();
  void proactor(ACE_Proactor* p);
  // Opens the read and write streams on the handler's proactor, with the
  // name as completion key. 0, or -1 (no proactor, or a stream that did not
  // open; reported).
  int open_asynch_streams();

  void set_fragmentor(FRAGMENTATION_TYPE type);
  void set_compressor(bool enabled, COMPRESSION_TYPE type);
  int header_length() const { return m_core.headerLength(); }
  bool is_closing() const { return m_closing.load(); }

protected:
  // The receive paths' steps (see YYelvo_Svc_Handler_T.h).
  int receive();
  int initiate_read();
  int join_leftover(const char* data, int length);
  int split_frames(const char* data, int length);

private:
  YYelvo_Svc_Handler(const YYelvo_Svc_Handler&) = delete;
  YYelvo_Svc_Handler& operator=(const YYelvo_Svc_Handler&) = delete;

  class Delivery : public YStreamCore::Sink
  {
  public:
    explicit Delivery(YYelvo_Svc_Handler& h) : m_h(h) {}
    void deliverBody(const char* data, unsigned len) override;
    void decompressFailed(int result) override;
    bool stopped() override;

  private:
    YYelvo_Svc_Handler& m_h;
  };

  void init();
  void deliver(const char* data, unsigned len);
  void end_receiving();
  void release_reactor_ref();
  int send_direct(ACE_Message_Block* mb);
  int send_asynch(ACE_Message_Block* mb);

  std::atomic<bool> m_closing;
  std::atomic<bool> m_outOfService;  // close_connection ran: sends are refused
  ACE_Thread_Manager* m_threadManager;
  // Atomic: a one-shot handler is mapped before it is activated, so senders
  // read it while the accept thread's activation (ACE's schedule_timer and
  // register_handler set the handler's reactor) writes it.
  std::atomic<ACE_Reactor*> m_reactor;
  ACE_Proactor* m_proactor;
  YLock m_codecLock;          // the compressor's codec lock
  CYCompressor* m_compressor;  // owned
  YStreamCore m_core;          // owns the fragmentor; the reassembly and framing
  bool m_coreReady;
  Delivery m_delivery;
  char* m_recvBuf;             // RECV_SIZE, for the blocking receive
  YLock m_sendLock;            // one frame at a time on the wire
  YLock m_deliverLock;         // held around each callback; close_connection waits on it
  std::atomic<bool> m_endReported;
  std::atomic<bool> m_reactorRef;
  std::atomic<bool> m_readPosted;
  std::atomic<bool> m_tornDown;    // handle_close's teardown has run
  std::atomic<bool> m_svcRunning;
  std::atomic<bool> m_hadAsynch;
};

// Compiled once, in the core library.
extern template class YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>;

#endif
