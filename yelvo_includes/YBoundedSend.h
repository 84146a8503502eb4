#ifndef YELVO_YELVO_INCLUDES_YBOUNDEDSEND_H
#define YELVO_YELVO_INCLUDES_YBOUNDEDSEND_H

// Synchronous sends that a peer which stops reading cannot hold for good.
//
// YSendWithin(h, buf, len, sent, wait): the whole buffer on a connected
// socket handle, with MSG_NOSIGNAL | MSG_DONTWAIT (the handle's own blocking
// mode is never changed: another thread may be receiving on it). Waits for
// room at most `wait` at a time. Returns len; 0 when the peer has gone
// without an error; -1 with errno (ETIME: a wait for room ran out). sent gets
// the bytes moved either way.
//
// YSendBounded<IO>(stream, buf, len, sent, stop): the whole buffer through
// IO::send_within in slices of SEND_SLICE_MS, giving up once no byte has
// moved for SEND_STALL_MS (SEND_STALLED) or once stop reads true
// (SEND_STOPPED). Otherwise SEND_DONE, SEND_PEER_GONE (0 from the stream) or
// SEND_FAILED (errno set). Runs on the caller's thread, under whatever lock
// keeps the caller's frames whole; takes none itself.

#include <ace/Time_Value.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace yelvo_stream_send
{
enum
{
  SEND_STALL_MS = 5000,  // no progress for this long: the connection is taken out of service
  SEND_SLICE_MS = 100    // how often a waiting send looks at its stop flag
};
enum Outcome { SEND_DONE, SEND_PEER_GONE, SEND_FAILED, SEND_STALLED, SEND_STOPPED };
}  // namespace yelvo_stream_send

inline ssize_t YSendWithin(ACE_HANDLE h, const void* buf, size_t len, size_t& sent, const ACE_Time_Value& wait)
{
  sent = 0;
  const char* p = static_cast<const char*>(buf);
  const int ms = static_cast<int>(wait.msec());
  while (sent < len)
  {
    const ssize_t k = ::send(h, p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0)
    {
      sent += static_cast<size_t>(k);
      continue;
    }
    if (k == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
    pollfd pf;
    pf.fd = h;
    pf.events = POLLOUT;
    pf.revents = 0;
    int rc;
    do
      rc = ::poll(&pf, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc == 0)
    {
      errno = ETIME;
      return -1;
    }
    if (rc < 0)
      return -1;
  }
  return static_cast<ssize_t>(len);
}

template <class IO, class STREAM>
yelvo_stream_send::Outcome YSendBounded(STREAM& s, const char* buf, size_t len, size_t& sent,
                                        const std::atomic<bool>& stop)
{
  using namespace yelvo_stream_send;
  typedef std::chrono::steady_clock Clock;
  const ACE_Time_Value slice(0, SEND_SLICE_MS * 1000);
  Clock::time_point progress = Clock::now();
  sent = 0;
  for (;;)
  {
    size_t moved = 0;
    const ssize_t n = IO::send_within(s, buf + sent, len - sent, moved, slice);
    sent += moved;
    if (n > 0 || sent >= len)
      return SEND_DONE;
    if (n == 0)
      return SEND_PEER_GONE;
    if (errno != ETIME)
      return SEND_FAILED;
    const Clock::time_point now = Clock::now();
    if (moved > 0)
      progress = now;
    if (stop.load())
      return SEND_STOPPED;
    if (now - progress >= std::chrono::milliseconds(SEND_STALL_MS))
      return SEND_STALLED;
  }
}

#endif
