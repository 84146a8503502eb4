/*
 * Defines the objects that travel through the epoll proactor and the ACE operation classes that
 * create them. Each result class joins an ACE POSIX result, which holds the caller's arguments and
 * makes the upcall, with a YOp, through which the proactor can handle different kinds alike. An
 * operation object is opened, builds one result per call and submits it to the YEpollProactor it
 * points to. The outcome is stored with finish() before delivery, while a result whose handler has
 * gone is dropped after discard() releases any socket it owns.
 */
#ifndef YELVO_PLATFORM_YPROACTOROPS_H
#define YELVO_PLATFORM_YPROACTOROPS_H

// Result and operation classes of the epoll proactor. Every result the
// layer queues is one of these, so it carries the layer's own bookkeeping
// (YOp) next to ACE's result.

#include <ace/POSIX_Asynch_IO.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace yelvo_platform
{
// A forward declaration is enough, since the classes below only hold pointers to the proactor.
class YEpollProactor;

// The proactor's view of a queued result. A YOp is a base of the same object that res points to,
// so the two share one lifetime and must not be freed separately; the virtual destructor allows
// deletion through a YOp pointer.
struct YOp
{
  // Tells which concrete result class stands behind a YOp, so each result constructor must pass
  // the value matching its own class.
  enum Kind
  {
    READ_STREAM,
    WRITE_STREAM,
    READ_FILE,
    WRITE_FILE,
    READ_DGRAM,
    WRITE_DGRAM,
    ACCEPT,
    CONNECT
  };

  YOp(Kind k, ACE_POSIX_Asynch_Result* r, int descriptor) : kind(k), res(r), fd(descriptor) {}
  virtual ~YOp() {}
  // The handler is gone: the result is dropped without an upcall.
  virtual bool handler_alive() = 0;
  // What a dropped result still owns (an accepted or connecting socket).
  virtual void discard() {}

  // True for operations that wait until their descriptor is readable. ACCEPT belongs here because
  // a listening socket becomes readable when a connection is pending. A connect is not included,
  // as its end shows as writability, and neither is READ_FILE.
  bool reads() const { return kind == READ_STREAM || kind == READ_DGRAM || kind == ACCEPT; }
  // Sets the outcome the completion reports.
  void finish(size_t bytes, int err)
  {
    // Both values go into the ACE part of the object, where the handler's completion reads them;
    // an err of 0 means success.
    res->set_bytes_transferred(bytes);
    res->set_error(static_cast<u_long>(err));
  }

  Kind kind;
  ACE_POSIX_Asynch_Result* res;
  // Fixed at construction, and for an accept not the same as aio_fildes: fd is the listener,
  // aio_fildes the accepted socket.
  int fd;                        // descriptor the operation waits on
  // Used for comparison when cancelling; it stays null for stream, file and datagram operations.
  const void* owner = nullptr;   // accept/connect operation that issued it
  size_t done = 0;               // bytes moved so far
  // The link is part of the object, so an operation can be in only one list at a time and queueing
  // it needs no allocation.
  YOp* next = nullptr;
  // A socket stream write whose completion counts as outstanding on its
  // descriptor's generation gen until it is delivered.
  bool counted = false;
  // Has a meaning only while counted is true. A generation number tells apart successive uses of
  // one descriptor number.
  uint32_t gen = 0;
};

// A macro because handler_proxy_ belongs to the ACE base, which YOp cannot reach, so each result
// class needs its own override. The proxy is reference counted and outlives the handler; its
// handler pointer turns null when the handler is destroyed, which makes the check possible without
// touching the handler.
#define YELVO_RESULT_ALIVE                                              \
  bool handler_alive() override                                        \
  {                                                                     \
    ACE_Handler::Proxy* p = this->handler_proxy_.get();                 \
    return p != nullptr && p->handler() != nullptr;                     \
  }

// The ACE base is listed first and so is constructed before YOp, which receives this converted to
// the ACE result type. The other result classes follow the same order.
class YReadStreamResult : public ACE_POSIX_Asynch_Read_Stream_Result, public YOp
{
 public:
  YReadStreamResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n,
                    const void* act, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Read_Stream_Result(proxy, h, mb, n, act, ev, prio, sig), YOp(READ_STREAM, this, h)
  {
  }
  YELVO_RESULT_ALIVE
};

class YWriteStreamResult : public ACE_POSIX_Asynch_Write_Stream_Result, public YOp
{
 public:
  YWriteStreamResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n,
                     const void* act, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Write_Stream_Result(proxy, h, mb, n, act, ev, prio, sig), YOp(WRITE_STREAM, this, h)
  {
  }
  YELVO_RESULT_ALIVE
};

// The file position reaches ACE's result in two halves; the issuing operation also stores the
// combined value in aio_offset.
class YReadFileResult : public ACE_POSIX_Asynch_Read_File_Result, public YOp
{
 public:
  YReadFileResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n,
                  const void* act, u_long off, u_long offHigh, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Read_File_Result(proxy, h, mb, n, act, off, offHigh, ev, prio, sig),
      YOp(READ_FILE, this, h)
  {
  }
  YELVO_RESULT_ALIVE
};

class YWriteFileResult : public ACE_POSIX_Asynch_Write_File_Result, public YOp
{
 public:
  YWriteFileResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n,
                   const void* act, u_long off, u_long offHigh, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Write_File_Result(proxy, h, mb, n, act, off, offHigh, ev, prio, sig),
      YOp(WRITE_FILE, this, h)
  {
  }
  YELVO_RESULT_ALIVE
};

// Fills in the sender's address, which ACE's POSIX result never does.
class YReadDgramResult : public ACE_POSIX_Asynch_Read_Dgram_Result, public YOp
{
 public:
  // ACE_POSIX_Asynch_Result is a virtual base, and C++ has the most derived class construct it.
  // Without its own initializer here, the arguments the middle class passes on would be ignored.
  YReadDgramResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block* mb, size_t n,
                   int flags, int family, const void* act, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Result(proxy, act, ev, 0, 0, prio, sig),
      ACE_POSIX_Asynch_Read_Dgram_Result(proxy, h, mb, n, flags, family, act, ev, prio, sig),
      YOp(READ_DGRAM, this, h)
  {
  }
  YELVO_RESULT_ALIVE
  int remote_address(ACE_Addr& addr) const override;
  // Has to be called before the completion is delivered, or the handler's remote_address() fails
  // with ENOTCONN.
  void set_sender(const sockaddr_storage& ss, socklen_t len);
  int recv_flags() const { return flags_; }

 private:
  sockaddr_storage sender_{};
  // Zero means that no sender has been recorded.
  socklen_t senderLen_ = 0;
};

// Keeps the destination, which ACE's POSIX write ignores.
class YWriteDgramResult : public ACE_POSIX_Asynch_Write_Dgram_Result, public YOp
{
 public:
  YWriteDgramResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block* mb, size_t n,
                    int flags, const void* act, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Write_Dgram_Result(proxy, h, mb, n, flags, act, ev, prio, sig),
      YOp(WRITE_DGRAM, this, h)
  {
  }
  YELVO_RESULT_ALIVE
  int send_flags() const { return flags_; }
  // Large enough for an address of any family; send() refuses longer ones. It is meaningful only
  // when destLen is above 0.
  sockaddr_storage dest{};
  socklen_t destLen = 0;
};

// Waits on the listener but delivers another socket. YOp gets listenH, while aio_fildes starts out
// invalid and later holds the accepted connection, which discard() closes.
class YAcceptResult : public ACE_POSIX_Asynch_Accept_Result, public YOp
{
 public:
  YAcceptResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE listenH, ACE_HANDLE acceptH,
                ACE_Message_Block& mb, size_t n, const void* act, ACE_HANDLE ev, int prio, int sig)
    : ACE_POSIX_Asynch_Accept_Result(proxy, listenH, acceptH, mb, n, act, ev, prio, sig),
      YOp(ACCEPT, this, listenH)
  {
  }
  YELVO_RESULT_ALIVE
  void discard() override;
};

// Waits on the very socket it connects, so h serves both as YOp's descriptor and as the handle
// that discard() closes.
class YConnectResult : public ACE_POSIX_Asynch_Connect_Result, public YOp
{
 public:
  YConnectResult(const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, const void* act, ACE_HANDLE ev, int prio,
                 int sig)
    : ACE_POSIX_Asynch_Connect_Result(proxy, h, act, ev, prio, sig), YOp(CONNECT, this, h)
  {
  }
  YELVO_RESULT_ALIVE
  void discard() override;
};

#undef YELVO_RESULT_ALIVE

// Stream read that accepts zero bytes: it completes, moving nothing, once
// data or the end of the stream is there.
class YReadStream : public ACE_POSIX_Asynch_Read_Stream
{
 public:
  explicit YReadStream(YEpollProactor* p);
  int read(ACE_Message_Block& mb, size_t bytes_to_read, const void* act, int priority,
           int signal_number) override;

 private:
  // Not owned. The operation object may outlive the proactor, so this pointer alone does not prove
  // that the proactor still exists.
  YEpollProactor* p_;
};

class YWriteStream : public ACE_POSIX_Asynch_Write_Stream
{
 public:
  explicit YWriteStream(YEpollProactor* p);
  int write(ACE_Message_Block& mb, size_t bytes_to_write, const void* act, int priority,
            int signal_number) override;

 private:
  YEpollProactor* p_;
};

class YReadFile : public ACE_POSIX_Asynch_Read_File
{
 public:
  explicit YReadFile(YEpollProactor* p);
  // Both overloads are declared because overriding just one would hide the other from callers
  // using this class.
  int read(ACE_Message_Block& mb, size_t bytes_to_read, u_long offset, u_long offset_high, const void* act,
           int priority, int signal_number) override;
  int read(ACE_Message_Block& mb, size_t bytes_to_read, const void* act, int priority,
           int signal_number) override;

 private:
  YEpollProactor* p_;
};

class YWriteFile : public ACE_POSIX_Asynch_Write_File
{
 public:
  explicit YWriteFile(YEpollProactor* p);
  int write(ACE_Message_Block& mb, size_t bytes_to_write, u_long offset, u_long offset_high, const void* act,
            int priority, int signal_number) override;
  int write(ACE_Message_Block& mb, size_t bytes_to_write, const void* act, int priority,
            int signal_number) override;

 private:
  YEpollProactor* p_;
};

class YReadDgram : public ACE_POSIX_Asynch_Read_Dgram
{
 public:
  explicit YReadDgram(YEpollProactor* p);
  ssize_t recv(ACE_Message_Block* mb, size_t& number_of_bytes_recvd, int flags, int protocol_family,
               const void* act, int priority, int signal_number) override;

 private:
  YEpollProactor* p_;
};

class YWriteDgram : public ACE_POSIX_Asynch_Write_Dgram
{
 public:
  explicit YWriteDgram(YEpollProactor* p);
  ssize_t send(ACE_Message_Block* mb, size_t& number_of_bytes_sent, int flags, const ACE_Addr& addr,
               const void* act, int priority, int signal_number) override;

 private:
  YEpollProactor* p_;
};

// Accept on epoll (ACE's POSIX accept runs on a select-based helper).
class YAccept : public virtual ACE_Asynch_Accept_Impl, public ACE_POSIX_Asynch_Operation
{
 public:
  // Only stores the proactor; open() has to succeed before accept() has a handler proxy and a
  // listener to work with.
  explicit YAccept(YEpollProactor* p);
  // Withdraws accepts still pending for this object, since their owner pointer would otherwise
  // refer to a destroyed operation.
  ~YAccept() override;
  int open(const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, const void* completion_key,
           ACE_Proactor* proactor) override;
  int accept(ACE_Message_Block& mb, size_t bytes_to_read, ACE_HANDLE accept_handle, const void* act,
             int priority, int signal_number, int addr_family) override;
  int cancel() override;

 private:
  YEpollProactor* p_;
};

// Connect on epoll.
class YConnect : public virtual ACE_Asynch_Connect_Impl, public ACE_POSIX_Asynch_Operation
{
 public:
  explicit YConnect(YEpollProactor* p);
  ~YConnect() override;
  int open(const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, const void* completion_key,
           ACE_Proactor* proactor) override;
  int connect(ACE_HANDLE connect_handle, const ACE_Addr& remote_sap, const ACE_Addr& local_sap,
              int reuse_addr, const void* act, int priority, int signal_number) override;
  // Reaches all connects issued by this object, whichever socket each one uses.
  int cancel() override;

 private:
  YEpollProactor* p_;
  // Replaces the usual test for a valid handle, because a connector is opened without one.
  bool open_ = false;
};

}  // namespace yelvo_platform

#endif
