/*
 * Moves bytes over a connected pipe socket, with optional time-outs. The timed calls wait with
 * poll and then transfer without blocking; send_n and recv_n repeat that until the whole buffer is
 * done. The pipe's name is kept beside the handle and serves as both the local and the remote
 * address.
 */
#include "platform/pipe/YPipeInternal.h"
#include "platform/pipe/YPipeTransport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/proactor/YProactorFactory.h"

namespace
{

// 1 ready, 0 timed out (errno ETIME), -1 failed.
int waitFor(ACE_HANDLE h, short events, int ms)
{
  // An error or hang-up also counts as ready, so the send or recv that follows reports the actual
  // cause. A signal restarts the wait with the full ms.
  struct pollfd p;
  p.fd = h;
  p.events = events;
  p.revents = 0;
  for (;;)
  {
    int rc = ::poll(&p, 1, ms);
    if (rc > 0)
      return 1;
    if (rc == 0)
    {
      errno = ETIME;
      return 0;
    }
    if (errno != EINTR)
      return -1;
  }
}
}  // namespace

using yelvo_pipe::YPipeStream;

YPipeStream::YPipeStream() {}
YPipeStream::YPipeStream(ACE_HANDLE h) { set_handle(h); }

ssize_t YPipeStream::send(const void* buf, size_t n) const { return send(buf, n, 0); }

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that could
// end the process.
ssize_t YPipeStream::send(const void* buf, size_t n, int flags) const
{
  ssize_t rc;
  do
    rc = ::send(get_handle(), buf, n, flags | MSG_NOSIGNAL);
  while (rc < 0 && errno == EINTR);
  return rc;
}

ssize_t YPipeStream::send(const void* buf, size_t n, const ACE_Time_Value* timeout) const
{
  if (timeout == nullptr)
    return send(buf, n, 0);
  if (waitFor(get_handle(), POLLOUT, yelvo_pipe::PollMs(timeout, -1)) != 1)
    return -1;
  // MSG_DONTWAIT keeps the time-out meaningful: if the room is gone again or too small, the call
  // returns an error or a short count instead of blocking.
  return send(buf, n, MSG_DONTWAIT);
}

ssize_t YPipeStream::recv(void* buf, size_t n) const { return recv(buf, n, 0); }

ssize_t YPipeStream::recv(void* buf, size_t n, int flags) const
{
  ssize_t rc;
  do
    rc = ::recv(get_handle(), buf, n, flags);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// A time-out gives -1 with ETIME, which keeps it apart from 0, the end of the stream.
ssize_t YPipeStream::recv(void* buf, size_t n, const ACE_Time_Value* timeout) const
{
  if (timeout == nullptr)
    return recv(buf, n, 0);
  if (waitFor(get_handle(), POLLIN, yelvo_pipe::PollMs(timeout, -1)) != 1)
    return -1;
  return recv(buf, n, MSG_DONTWAIT);
}

// Returns n or -1, never a partial count; transferred tells how much went out before a failure.
// The time-out applies to each wait and not to the whole: with 100 ms, ten pieces may take about a
// second.
ssize_t YPipeStream::send_n(const void* buf, size_t n, const ACE_Time_Value* timeout,
                            size_t* transferred) const
{
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  ssize_t result = static_cast<ssize_t>(n);
  const int ms = yelvo_pipe::PollMs(timeout, -1);
  while (done < n)
  {
    // With a time-out, wait for room before each piece.
    if (timeout != nullptr && waitFor(get_handle(), POLLOUT, ms) != 1)
    {
      result = -1;
      break;
    }
    ssize_t rc = send(p + done, n - done, timeout != nullptr ? MSG_DONTWAIT : 0);
    if (rc > 0)
    {
      done += static_cast<size_t>(rc);
      continue;
    }
    // With a time-out the loop returns to the bounded wait at its top. Without one, a non-blocking
    // descriptor is waited on here with no limit.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        (timeout != nullptr || waitFor(get_handle(), POLLOUT, -1) == 1))
      continue;
    result = -1;
    break;
  }
  if (transferred != nullptr)
    *transferred = done;
  return result;
}

// Returns n when the buffer is full, 0 if the peer closed first and -1 on failure. A 0 can follow
// a partial read, so transferred is needed to see the bytes that did arrive.
ssize_t YPipeStream::recv_n(void* buf, size_t n, const ACE_Time_Value* timeout,
                            size_t* transferred) const
{
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  ssize_t result = static_cast<ssize_t>(n);
  const int ms = yelvo_pipe::PollMs(timeout, -1);
  while (done < n)
  {
    if (timeout != nullptr && waitFor(get_handle(), POLLIN, ms) != 1)
    {
      result = -1;
      break;
    }
    ssize_t rc = recv(p + done, n - done, timeout != nullptr ? MSG_DONTWAIT : 0);
    if (rc > 0)
    {
      done += static_cast<size_t>(rc);
      continue;
    }
    if (rc == 0)
    {
      result = 0;
      break;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        (timeout != nullptr || waitFor(get_handle(), POLLIN, -1) == 1))
      continue;
    result = -1;
    break;
  }
  if (transferred != nullptr)
    *transferred = done;
  return result;
}

int YPipeStream::close()
{
  ACE_HANDLE h = get_handle();
  if (h == ACE_INVALID_HANDLE)
    return 0;
  // Forgetting the handle before closing it makes a repeated close harmless: it returns 0.
  set_handle(ACE_INVALID_HANDLE);
  return yelvo_platform::CloseHandle(h);
}

// Shuts one direction only; the descriptor stays open and still needs close. After close_writer
// the peer reads what was sent and then sees the end of the stream.
int YPipeStream::close_writer() { return ::shutdown(get_handle(), SHUT_WR); }
int YPipeStream::close_reader() { return ::shutdown(get_handle(), SHUT_RD); }

int YPipeStream::get_local_addr(PEER_ADDR& addr) const
{
  if (get_handle() == ACE_INVALID_HANDLE)
  {
    errno = EBADF;
    return -1;
  }
  addr = m_name;
  return 0;
}

int YPipeStream::get_remote_addr(PEER_ADDR& addr) const
{
  // The address is discarded: getpeername only proves that the socket is connected, and the pipe
  // name is the answer.
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(get_handle(), reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
    return -1;
  addr = m_name;
  return 0;
}

void YPipeStream::pipe_name(const std::string& canonical) { m_name.set(canonical.c_str()); }
