#ifndef YELVO_YELVO_INCLUDES_YONESHOTACCEPTWAIT_H
#define YELVO_YELVO_INCLUDES_YONESHOTACCEPTWAIT_H

// How the one-shot acceptor's thread waits for the next connection.
//
// YOneshotAcceptWait<PEER_ACCEPTOR> (the default): the thread blocks in the
// peer acceptor's accept, which the acceptor's stop wakes by shutdown();
// wait() always answers "accept now".
//
// YOneshotPollWait: for a transport whose accept never blocks (it polls once
// and fails with EWOULDBLOCK). wait() polls the listening handle and an
// eventfd of its own, and answers "accept now" only when the listening
// handle is readable (or has failed, so the accept reports it); wake() makes
// every wait return at once until reset(). A transport specialises
// YOneshotAcceptWait to derive from it.
//
// Threads: wait on the accept thread; wake and reset on the owner's thread.
// The eventfd is made by the constructor and closed by the destructor.

#include <ace/OS_NS_unistd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

template <class PEER_ACCEPTOR>
struct YOneshotAcceptWait
{
  bool wait(ACE_HANDLE) { return true; }
  void wake() {}
  void reset() {}
};

class YOneshotPollWait
{
public:
  // A poll that saw nothing ends after this long, and the thread checks its
  // stop flag again (a lost wake-up can never hold it for good).
  enum { POLL_MS = 1000 };

  YOneshotPollWait() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~YOneshotPollWait()
  {
    if (m_wakeFd != -1)
      ::close(m_wakeFd);
  }

  bool wait(ACE_HANDLE listening)
  {
    if (listening == ACE_INVALID_HANDLE)
      return true;  // the accept reports the closed endpoint
    struct pollfd fds[2];
    fds[0].fd = listening;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = m_wakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    const int n = ::poll(fds, m_wakeFd != -1 ? 2 : 1, POLL_MS);
    if (n <= 0 || fds[1].revents != 0)
      return false;
    return fds[0].revents != 0;
  }

  void wake()
  {
    const std::uint64_t one = 1;
    if (m_wakeFd != -1)
      (void)!::write(m_wakeFd, &one, sizeof one);
  }

  void reset()
  {
    std::uint64_t value = 0;
    if (m_wakeFd != -1)
      (void)!::read(m_wakeFd, &value, sizeof value);
  }

private:
  YOneshotPollWait(const YOneshotPollWait&) = delete;
  YOneshotPollWait& operator=(const YOneshotPollWait&) = delete;

  int m_wakeFd;
};

#endif
