/*
 * Turns ACE-style asynchronous read, write, accept and connect calls into result objects that the
 * epoll proactor carries to completion. A typical call checks its arguments, allocates the
 * matching result with nothrow new, fills in the aio_ fields and hands it to submit(); the bytes
 * moved are reported by the completion, not by the call. Argument and allocation errors come back
 * at once as -1 with errno set. Connecting differs, since the socket calls run here first and
 * their errors travel in a completion too. Accept and connect results carry owner = this, by which
 * cancel and the destructors pick out their own pending work.
 */
#include "platform/proactor/YProactorOps.h"

#include <ace/INET_Addr.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/proactor/YEpollProactor.h"
#include "platform/proactor/YProactorRegistry.h"

namespace yelvo_platform
{
namespace
{
// Takes the handle by reference and resets it, so a second discard() of the same result finds
// ACE_INVALID_HANDLE and cannot close a descriptor number the system has reused meanwhile.
void close_fd(ACE_HANDLE& h)
{
  if (h != ACE_INVALID_HANDLE)
    ::close(h);
  h = ACE_INVALID_HANDLE;
}
}  // namespace

// ---------------------------------------------------------------- results

void YReadDgramResult::set_sender(const sockaddr_storage& ss, socklen_t len)
{
  // The private copy is kept whatever the length, because remote_address() answers from it; the
  // base class's own address object is updated only when one exists and the sender is known.
  sender_ = ss;
  senderLen_ = len;
  if (remote_address_ != nullptr && len > 0)
  {
    remote_address_->set_addr(const_cast<sockaddr_storage*>(&ss), int(len));
    addr_len_ = int(len);
  }
}

// Answers from the address stored by set_sender(). With no sender recorded it fails with ENOTCONN
// for any address type; with one recorded, an address that is not an ACE_INET_Addr is left to the
// base class.
int YReadDgramResult::remote_address(ACE_Addr& addr) const
{
  ACE_INET_Addr* inet = dynamic_cast<ACE_INET_Addr*>(&addr);
  if (inet != nullptr && senderLen_ > 0)
    return inet->set(reinterpret_cast<const sockaddr_in*>(&sender_), int(senderLen_));
  if (senderLen_ == 0)
  {
    errno = ENOTCONN;
    return -1;
  }
  return ACE_POSIX_Asynch_Read_Dgram_Result::remote_address(addr);
}

// Once an accept has succeeded aio_fildes holds the new socket, which nobody else would close if
// the result is dropped. Before that it is ACE_INVALID_HANDLE and nothing is closed; the listener
// in fd is left alone.
void YAcceptResult::discard() { close_fd(this->aio_fildes); }

// Here aio_fildes is the socket being connected, so dropping the result also ends the connection
// attempt.
void YConnectResult::discard() { close_fd(this->aio_fildes); }

// ---------------------------------------------------------------- streams

YReadStream::YReadStream(YEpollProactor* p) : ACE_POSIX_Asynch_Read_Stream(p), p_(p) {}

// Asking for zero bytes is valid even when the block is full: the comparison below is then false
// and the result is submitted with a length of 0. Only a request for data with no room to put it
// fails.
int YReadStream::read(ACE_Message_Block& mb, size_t bytes_to_read, const void* act, int priority,
                      int signal_number)
{
  size_t space = mb.space();
  // The length is cut to the free room so the read cannot run past the block: asking for 4096 with
  // 100 bytes free submits a read of 100.
  if (bytes_to_read > space)
  {
    if (space == 0)
    {
      errno = ENOSPC;  // a real read into a full block
      return -1;
    }
    bytes_to_read = space;
  }
  YReadStreamResult* r = new (std::nothrow) YReadStreamResult(
      this->handler_proxy_, this->handle_, mb, bytes_to_read, act, ACE_INVALID_HANDLE, priority, signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  // Data lands directly at the block's write pointer, so the block must stay alive and unmoved
  // until the completion arrives.
  r->aio_buf = mb.wr_ptr();
  r->aio_nbytes = bytes_to_read;
  return p_->submit(r);
}

YWriteStream::YWriteStream(YEpollProactor* p) : ACE_POSIX_Asynch_Write_Stream(p), p_(p) {}

int YWriteStream::write(ACE_Message_Block& mb, size_t bytes_to_write, const void* act, int priority,
                        int signal_number)
{
  // No more than the unread part of the block can be sent: asking for 500 with 200 bytes held
  // submits 200. Unlike a stream read, a length of zero is refused here.
  if (bytes_to_write > mb.length())
    bytes_to_write = mb.length();
  if (bytes_to_write == 0)
  {
    errno = ENOSPC;
    return -1;
  }
  YWriteStreamResult* r = new (std::nothrow) YWriteStreamResult(
      this->handler_proxy_, this->handle_, mb, bytes_to_write, act, ACE_INVALID_HANDLE, priority, signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  // Writing starts at the read pointer, where the block's unsent data begins, and uses the block's
  // memory in place.
  r->aio_buf = mb.rd_ptr();
  r->aio_nbytes = bytes_to_write;
  return p_->submit(r);
}

// ---------------------------------------------------------------- files

namespace
{
// Joins the two halves of a file position. The high half is widened to 64 bits before the shift,
// so high = 1 and low = 10 give 4294967296 + 10 = 4294967306.
off_t file_offset(u_long offset, u_long offset_high)
{
  return off_t((uint64_t(offset_high) << 32) | uint64_t(offset));
}
}  // namespace

YReadFile::YReadFile(YEpollProactor* p) : ACE_POSIX_Asynch_Read_File(p), p_(p) {}

// Reads at an explicit position. A full block or a zero request is refused with ENOSPC, so the
// zero-byte read that streams allow does not exist for files.
int YReadFile::read(ACE_Message_Block& mb, size_t bytes_to_read, u_long offset, u_long offset_high,
                    const void* act, int priority, int signal_number)
{
  if (bytes_to_read > mb.space())
    bytes_to_read = mb.space();
  if (bytes_to_read == 0)
  {
    errno = ENOSPC;
    return -1;
  }
  YReadFileResult* r = new (std::nothrow) YReadFileResult(this->handler_proxy_, this->handle_, mb, bytes_to_read,
                                                          act, offset, offset_high, ACE_INVALID_HANDLE, priority,
                                                          signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  r->aio_buf = mb.wr_ptr();
  r->aio_nbytes = bytes_to_read;
  // The position is set in the aio_ fields as well as passed to the constructor, with both halves
  // combined into one offset.
  r->aio_offset = file_offset(offset, offset_high);
  return p_->submit(r);
}

// Without a position the read starts at the beginning of the file on each call; nothing here
// remembers where an earlier read ended.
int YReadFile::read(ACE_Message_Block& mb, size_t bytes_to_read, const void* act, int priority, int signal_number)
{
  return read(mb, bytes_to_read, 0, 0, act, priority, signal_number);
}

YWriteFile::YWriteFile(YEpollProactor* p) : ACE_POSIX_Asynch_Write_File(p), p_(p) {}

// Mirrors the file read: the length is limited to the data held in the block, an empty write fails
// with ENOSPC, and the data goes to the given position.
int YWriteFile::write(ACE_Message_Block& mb, size_t bytes_to_write, u_long offset, u_long offset_high,
                      const void* act, int priority, int signal_number)
{
  if (bytes_to_write > mb.length())
    bytes_to_write = mb.length();
  if (bytes_to_write == 0)
  {
    errno = ENOSPC;
    return -1;
  }
  YWriteFileResult* r = new (std::nothrow) YWriteFileResult(this->handler_proxy_, this->handle_, mb,
                                                            bytes_to_write, act, offset, offset_high,
                                                            ACE_INVALID_HANDLE, priority, signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  r->aio_buf = mb.rd_ptr();
  r->aio_nbytes = bytes_to_write;
  r->aio_offset = file_offset(offset, offset_high);
  return p_->submit(r);
}

// Without a position the write goes to offset 0, so repeated calls address the same bytes.
int YWriteFile::write(ACE_Message_Block& mb, size_t bytes_to_write, const void* act, int priority,
                      int signal_number)
{
  return write(mb, bytes_to_write, 0, 0, act, priority, signal_number);
}

// ---------------------------------------------------------------- datagrams

YReadDgram::YReadDgram(YEpollProactor* p) : ACE_POSIX_Asynch_Read_Dgram(p), p_(p) {}

ssize_t YReadDgram::recv(ACE_Message_Block* mb, size_t& number_of_bytes_recvd, int flags, int protocol_family,
                         const void* act, int priority, int signal_number)
{
  // Stays 0 even on success, since the datagram has not arrived yet; the real count comes with the
  // completion.
  number_of_bytes_recvd = 0;
  if (mb == nullptr || mb->space() == 0)
  {
    errno = ENOSPC;
    return -1;
  }
  // The whole free room of this one block is offered; blocks chained behind it are not used.
  size_t n = mb->space();
  YReadDgramResult* r = new (std::nothrow) YReadDgramResult(this->handler_proxy_, this->handle_, mb, n, flags,
                                                            protocol_family, act, ACE_INVALID_HANDLE, priority,
                                                            signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  r->aio_buf = mb->wr_ptr();
  r->aio_nbytes = n;
  return p_->submit(r);
}

YWriteDgram::YWriteDgram(YEpollProactor* p) : ACE_POSIX_Asynch_Write_Dgram(p), p_(p) {}

// An empty block is accepted, as a datagram may carry no data. The count sent is reported by the
// completion, so the output stays 0.
ssize_t YWriteDgram::send(ACE_Message_Block* mb, size_t& number_of_bytes_sent, int flags, const ACE_Addr& addr,
                          const void* act, int priority, int signal_number)
{
  number_of_bytes_sent = 0;
  if (mb == nullptr)
  {
    errno = EINVAL;
    return -1;
  }
  size_t n = mb->length();
  YWriteDgramResult* r = new (std::nothrow) YWriteDgramResult(this->handler_proxy_, this->handle_, mb, n, flags,
                                                              act, ACE_INVALID_HANDLE, priority, signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  r->aio_buf = mb->rd_ptr();
  r->aio_nbytes = n;
  // sap_any (or no address) means the socket's connected peer.
  if (addr != ACE_Addr::sap_any && addr.get_addr() != nullptr && addr.get_size() > 0)
  {
    size_t len = size_t(addr.get_size());
    // The result has not been submitted yet and is still owned here, so it has to be deleted
    // before the call fails.
    if (len > sizeof r->dest)
    {
      delete r;
      errno = EINVAL;
      return -1;
    }
    std::memcpy(&r->dest, addr.get_addr(), len);
    // destLen stays 0 when no address was given, which is how the result tells a send to the
    // connected peer from one to dest.
    r->destLen = socklen_t(len);
  }
  return p_->submit(r);
}

// ---------------------------------------------------------------- accept

YAccept::YAccept(YEpollProactor* p) : ACE_POSIX_Asynch_Operation(p), p_(p) {}

YAccept::~YAccept()
{
  // Accepts of this operation that are still queued end here; the
  // proactor may already be gone.
  if (this->handle_ != ACE_INVALID_HANDLE)
    registry_with(p_, [this] { p_->cancel_owned(this->handle_, this); });
}

// The base class fills in handle_ first, as the fcntl calls work on it. Existing file flags are
// read and kept, with O_NONBLOCK added.
int YAccept::open(const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, const void* completion_key,
                  ACE_Proactor* proactor)
{
  int rc = ACE_POSIX_Asynch_Operation::open(handler_proxy, handle, completion_key, proactor);
  if (rc == 0)
  {
    // Several loop threads may try the same listener: it must not block.
    int fl = ::fcntl(this->handle_, F_GETFL);
    if (fl < 0 || ::fcntl(this->handle_, F_SETFL, fl | O_NONBLOCK) != 0)
      return -1;
  }
  return rc;
}

int YAccept::accept(ACE_Message_Block& mb, size_t bytes_to_read, ACE_HANDLE accept_handle, const void* act,
                    int priority, int signal_number, int addr_family)
{
  // The same room ACE's acceptors reserve for the two addresses.
  size_t addrSize = addr_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // For an IPv4 listener with bytes_to_read = 0 the block needs 2 * 16 = 32 free bytes; for IPv6
  // it needs 2 * 28 = 56.
  if (mb.space() < bytes_to_read + 2 * addrSize)
  {
    errno = ENOBUFS;
    return -1;
  }
  YAcceptResult* r = new (std::nothrow) YAcceptResult(this->handler_proxy_, this->handle_, accept_handle, mb,
                                                      bytes_to_read, act, ACE_INVALID_HANDLE, priority,
                                                      signal_number);
  if (r == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  // Lets cancel_owned() match this result to the object that issued it, so that other accepts on
  // the same listener can be told apart.
  r->owner = this;
  r->aio_fildes = ACE_INVALID_HANDLE;  // set to the accepted socket
  return p_->submit(r);
}

// Uses p_ without asking the registry, unlike the destructor, so the proactor must still exist
// when this is called.
int YAccept::cancel() { return p_->cancel_owned(this->handle_, this); }

// ---------------------------------------------------------------- connect

YConnect::YConnect(YEpollProactor* p) : ACE_POSIX_Asynch_Operation(p), p_(p) {}

YConnect::~YConnect()
{
  // A connector has no single handle, so its pending connects are looked up by owner over all
  // descriptors, and only if the proactor is still registered.
  registry_with(p_, [this] { p_->cancel_owned_everywhere(this); });
}

// The base class's return code is ignored because it reports a missing handle as an error. open_
// records that the handler proxy has been set and connect() may run.
int YConnect::open(const ACE_Handler::Proxy_Ptr& handler_proxy, ACE_HANDLE handle, const void* completion_key,
                   ACE_Proactor* proactor)
{
  // Connectors open without a handle; each connect brings its own.
  ACE_POSIX_Asynch_Operation::open(handler_proxy, handle, completion_key, proactor);
  open_ = true;
  return 0;
}

// Returning 0 means that a completion will follow, not that the connection succeeded. An error in
// socket, bind, fcntl or connect is kept in err, the later steps are skipped, and the completion
// carries it.
int YConnect::connect(ACE_HANDLE connect_handle, const ACE_Addr& remote_sap, const ACE_Addr& local_sap,
                      int reuse_addr, const void* act, int priority, int signal_number)
{
  if (!open_)
  {
    errno = EINVAL;
    return -1;
  }
  int err = 0;
  if (connect_handle == ACE_INVALID_HANDLE)
  {
    connect_handle = ::socket(remote_sap.get_type(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect_handle == ACE_INVALID_HANDLE)
      err = errno;
  }
  YConnectResult* r = new (std::nothrow)
      YConnectResult(this->handler_proxy_, connect_handle, act, ACE_INVALID_HANDLE, priority, signal_number);
  if (r == nullptr)
  {
    if (connect_handle != ACE_INVALID_HANDLE)
      ::close(connect_handle);
    errno = ENOMEM;
    return -1;
  }
  r->owner = this;
  r->aio_fildes = connect_handle;
  if (err == 0 && local_sap != ACE_Addr::sap_any)
  {
    // SO_REUSEADDR has to be set before bind() to have an effect on it.
    int one = 1;
    if (reuse_addr)
      ::setsockopt(connect_handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(connect_handle, static_cast<sockaddr*>(local_sap.get_addr()), socklen_t(local_sap.get_size())) != 0)
      err = errno;
  }
  if (err == 0)
  {
    // Must come before connect(), which would otherwise block the caller until the peer answers.
    int fl = ::fcntl(connect_handle, F_GETFL);
    if (fl < 0 || ::fcntl(connect_handle, F_SETFL, fl | O_NONBLOCK) != 0)
      err = errno;
  }
  if (err == 0)
  {
    int rc;
    do
      rc = ::connect(connect_handle, static_cast<sockaddr*>(remote_sap.get_addr()),
                     socklen_t(remote_sap.get_size()));
    while (rc != 0 && errno == EINTR);
    // EINPROGRESS is the normal answer of a non-blocking connect: the outcome is still open, so
    // the result goes to the proactor to wait for it.
    if (rc != 0 && errno == EINPROGRESS)
    {
      if (p_->submit(r) != 0)
      {
        // close() may change errno, so the reason submit() failed is saved and put back for the
        // caller.
        int e = errno;
        ::close(connect_handle);
        errno = e;
        return -1;
      }
      return 0;
    }
    if (rc != 0)
      err = errno;
  }
  // Done at once (or failed): still reported through a completion, as the
  // connector expects; on failure it closes the socket.
  r->finish(0, err);
  p_->post_done(r);
  return 0;
}

int YConnect::cancel() { return p_->cancel_owned_everywhere(this); }

}  // namespace yelvo_platform
