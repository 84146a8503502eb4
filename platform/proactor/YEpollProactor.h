#ifndef YELVO_PLATFORM_YEPOLLPROACTOR_H
#define YELVO_PLATFORM_YEPOLLPROACTOR_H

// ACE proactor implementation for Linux on epoll, with completion-port
// behaviour: zero-byte reads, independent read and write directions, full
// writes, datagram addresses, completions only on event-loop threads, and
// ECANCELED for operations that are cancelled or whose handle is closed.
//
// Built and tested against ACE 7.0.8. Make proactors with
// yelvo_platform::CreateProactor() (YProactorFactory.h), not directly.
//
// Close path: a handle that has had operations on a proactor is closed with
// yelvo_platform::CloseHandle(handle), never with a plain close()/closesocket
// while operations are pending. It completes every pending operation on the
// handle with ECANCELED (on a loop thread), takes the handle out of every
// proactor and then closes it. Cancelling first and closing afterwards is
// equally safe. Stale entries left by a plain close are detected (device and
// inode) before any I/O runs on a reused descriptor number.
//
// A proactor that is closed but deleted later is closed with
// yelvo_platform::CloseProactor(), not ACE_Proactor::close().

#include <ace/POSIX_Proactor.h>
#include <ace/Proactor.h>
#include <ace/Timer_Heap_T.h>

#include "platform/proactor/YCompletionBurst.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace yelvo_platform
{
struct YOp;
struct YEntry;

// The proactor's timer queue. Its expiry can be shut, so that no timer
// upcall reaches the implementation while ACE_Proactor::close deletes it.
class YTimerQueue
  : public ACE_Timer_Heap_T<ACE_Handler*, ACE_Proactor_Handle_Timeout_Upcall, ACE_SYNCH_RECURSIVE_MUTEX>
{
 public:
  typedef ACE_Timer_Heap_T<ACE_Handler*, ACE_Proactor_Handle_Timeout_Upcall, ACE_SYNCH_RECURSIVE_MUTEX> Base;
  using Base::expire;
  int expire(const ACE_Time_Value& now) override;
  // ACE's timer thread asks these without the queue's lock.
  bool is_empty() const override;
  const ACE_Time_Value& earliest_time() const override;
  // Cancels every timer and waits for an expiry in progress; no expiry
  // runs afterwards.
  void shut();

 private:
  std::mutex gate_;
  bool shut_ = false;
  mutable ACE_Time_Value earliest_;
};

class YEpollProactor : public ACE_POSIX_Proactor
{
 public:
  YEpollProactor();
  ~YEpollProactor() override;

  // False when the epoll or wake-up descriptor could not be made.
  bool valid() const { return epfd_ >= 0 && wakefd_ >= 0; }

  // The timer queue of the owning ACE_Proactor, shut first at close.
  void attach_timer_queue(YTimerQueue* queue) { timers_ = queue; }

  Proactor_Type get_impl_type() override { return PROACTOR_POSIX; }
  int close() override;
  int handle_events(ACE_Time_Value& wait_time) override;
  int handle_events() override;
  int post_completion(ACE_POSIX_Asynch_Result* result) override;
  int start_aio(ACE_POSIX_Asynch_Result* result, Opcode op) override;
  int cancel_aio(ACE_HANDLE handle) override;

  ACE_Asynch_Read_Stream_Impl* create_asynch_read_stream() override;
  ACE_Asynch_Write_Stream_Impl* create_asynch_write_stream() override;
  ACE_Asynch_Read_File_Impl* create_asynch_read_file() override;
  ACE_Asynch_Write_File_Impl* create_asynch_write_file() override;
  ACE_Asynch_Read_Dgram_Impl* create_asynch_read_dgram() override;
  ACE_Asynch_Write_Dgram_Impl* create_asynch_write_dgram() override;
  ACE_Asynch_Accept_Impl* create_asynch_accept() override;
  ACE_Asynch_Connect_Impl* create_asynch_connect() override;

  ACE_Asynch_Read_Stream_Result_Impl* create_asynch_read_stream_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, ACE_Message_Block& message_block,
      size_t bytes_to_read, const void* act, ACE_HANDLE event, int priority, int signal_number) override;
  ACE_Asynch_Write_Stream_Result_Impl* create_asynch_write_stream_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, ACE_Message_Block& message_block,
      size_t bytes_to_write, const void* act, ACE_HANDLE event, int priority, int signal_number) override;
  ACE_Asynch_Read_File_Result_Impl* create_asynch_read_file_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, ACE_Message_Block& message_block,
      size_t bytes_to_read, const void* act, u_long offset, u_long offset_high, ACE_HANDLE event,
      int priority, int signal_number) override;
  ACE_Asynch_Write_File_Result_Impl* create_asynch_write_file_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, ACE_Message_Block& message_block,
      size_t bytes_to_write, const void* act, u_long offset, u_long offset_high, ACE_HANDLE event,
      int priority, int signal_number) override;
  ACE_Asynch_Read_Dgram_Result_Impl* create_asynch_read_dgram_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, ACE_Message_Block* message_block,
      size_t bytes_to_read, int flags, int protocol_family, const void* act, ACE_HANDLE event,
      int priority, int signal_number) override;
  ACE_Asynch_Write_Dgram_Result_Impl* create_asynch_write_dgram_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, ACE_Message_Block* message_block,
      size_t bytes_to_write, int flags, const void* act, ACE_HANDLE event, int priority,
      int signal_number) override;
  ACE_Asynch_Accept_Result_Impl* create_asynch_accept_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE listen_handle, ACE_HANDLE accept_handle,
      ACE_Message_Block& message_block, size_t bytes_to_read, const void* act, ACE_HANDLE event,
      int priority, int signal_number) override;
  ACE_Asynch_Connect_Result_Impl* create_asynch_connect_result(
      const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE connect_handle, const void* act,
      ACE_HANDLE event, int priority, int signal_number) override;

  // Layer internals used by the operation classes.
  int submit(YOp* op);                        // deletes op on failure
  int cancel_owned(ACE_HANDLE handle, const void* owner);
  int cancel_owned_everywhere(const void* owner);
  void post_done(YOp* op);

  // The close path's per-proactor part: with the entry locked, pending
  // operations are taken out and the handle leaves epoll. The caller closes
  // the descriptor while the returned locks are held, then releases them
  // and calls finish_detach.
  struct Detached;
  bool detach_begin(ACE_HANDLE handle, Detached& out);
  void detach_finish(Detached& d);

 private:
  enum IoResult { IO_DONE, IO_WAIT };

  int start_op(YOp* op);  // leaves op to the caller on failure
  YEntry* entry(int fd, bool create);
  int setup_entry(YEntry* e, int fd);
  bool same_file(YEntry* e, int fd, int& err);
  void reset_stale(YEntry* e, int fd);
  IoResult try_io(YEntry* e, YOp* op);
  IoResult send_gathered(YEntry* e, ACE_POSIX_Asynch_Result** res, YOp** ops, size_t room, size_t& n);
  void count_outstanding(YEntry* e, YOp** ops, size_t n);
  void write_delivered(int fd, uint32_t gen);
  void process_events(int fd, uint32_t gen, uint32_t events);
  void drain_queue(YEntry* e, int fd, uint32_t gen, bool readSide);
  void take_queues(YEntry* e, std::vector<YOp*>& out, const void* owner);
  void cancel_list(std::vector<YOp*>& ops);
  void push_completions(ACE_POSIX_Asynch_Result** items, YOp** ops, size_t n);
  void wake_one();
  friend class YCompletionBurst;
  void wake_if_waiting();
  void dispatch(ACE_POSIX_Asynch_Result* result, YOp* op);
  int wait_and_process(int timeout_ms);
  int run_once(const ACE_Time_Value* deadline, ACE_Time_Value* wait_time);

  struct Completion
  {
    ACE_POSIX_Asynch_Result* result;
    YOp* op;
  };

  int epfd_ = -1;
  int wakefd_ = -1;
  YTimerQueue* timers_ = nullptr;

  static const int kChunkBits = 10;
  static const int kChunks = 1024;  // 1M descriptors
  std::atomic<YEntry*> chunks_[kChunks];
  std::mutex tableLock_;
  std::atomic<int> maxFd_{-1};

  std::mutex cqLock_;
  std::deque<Completion> cq_;
  int sleepers_ = 0;
  bool wakePending_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<int> inLoop_{0};
  std::recursive_mutex closeLock_;
};

// Process-wide counts of the layer's stream writes, for tests and
// benchmarks only: writes started, and the send()/sendmsg()/write() calls
// that carried their bytes (including calls that moved nothing).
struct YStreamWriteCounts
{
  unsigned long long writes = 0;
  unsigned long long sendCalls = 0;
};
YStreamWriteCounts StreamWriteCounts();

struct YEpollProactor::Detached
{
  YEntry* entry = nullptr;
  std::vector<YOp*> ops;
};

}  // namespace yelvo_platform

#endif
