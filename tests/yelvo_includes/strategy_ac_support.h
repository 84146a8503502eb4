/*
 * Supplies the loopback plumbing shared by the strategy tests: helpers that open, number and watch
 * raw sockets, plus two peers, one that accepts and greets and one that refuses. A test pairs such
 * a raw end with an acceptor or connector, so it sees the wire from outside the classes it checks.
 * Ports come from the kernel through a bind to port 0 and are read back with PortOf, so no number
 * is reserved in advance. GreetingServer shares its accepted sockets between its own thread and
 * the test under one lock.
 */
#ifndef YELVO_TESTS_YELVO_INCLUDES_STRATEGY_AC_SUPPORT_H
#define YELVO_TESTS_YELVO_INCLUDES_STRATEGY_AC_SUPPORT_H

// The strategy acceptor and connector over loopback sockets, on a private
// select reactor and a completion-layer proactor with their loop threads,
// with raw peers. Reuses the stream handler's fixtures.

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>

#include <sys/wait.h>

#include "stream_support.h"
#include "yelvo_includes/YStrategyAcceptor.h"
#include "yelvo_includes/YStrategyConnector.h"
#include "yelvo_includes/YStrategyFactory.h"
#include "support/proc_counts.h"

namespace stest
{
typedef YStrategyAcceptor<CountedHandler, ACE_SOCK_Acceptor> Acceptor;
typedef YStrategyConnector<CountedHandler, ACE_SOCK_Connector> Connector;

inline size_t Fds() { return yelvo_test::OpenDescriptorCount(); }

inline ACE_INET_Addr Loopback(u_short port = 0) { return ACE_INET_Addr(port, "127.0.0.1", AF_INET); }

inline uint16_t PortOf(int fd)
{
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
    return 0;
  return ntohs(a.sin_port);
}

inline int RawConnect(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when fd reads end-of-stream (or a reset) within ms.
inline bool SeesEnd(int fd, int ms = 5000)
{
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  // Bytes that arrive first are read and dropped, so an end behind unread data is still found; the
  // 20 ms poll limits how far the loop overruns the deadline.
  while (Clock::now() < end)
  {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0)
      continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0)
      return true;
  }
  return false;
}

template <class AC>
size_t Mapped(AC& ac)
{
  return ac.snapshot().size();
}

// A raw listener on 127.0.0.1 that sends greeting to each connection it
// accepts, and keeps the accepted sockets.
class GreetingServer
{
public:
  explicit GreetingServer(std::string greeting) : m_greeting(std::move(greeting))
  {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 16);
    m_port = PortOf(m_fd);
    m_thread = std::thread([this] {
      // Polling in 20 ms steps lets the thread notice m_stop; a plain blocking accept would hang
      // the join.
      while (!m_stop.load())
      {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
          continue;
        int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          continue;
        if (!m_greeting.empty())
          WriteAll(c, m_greeting);
        // The socket is published after its greeting is written, so a test cannot write ahead of
        // the greeting.
        std::lock_guard<std::mutex> g(m_lock);
        m_accepted.push_back(c);
      }
    });
  }
  ~GreetingServer()
  {
    // Join before closing: the thread still uses m_fd and m_accepted until it ends.
    m_stop = true;
    m_thread.join();
    for (int c : m_accepted)
      ::close(c);
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }
  int accepted(size_t i, int ms = 5000)
  {
    // Index i follows accept order and needs i + 1 connections; a timeout gives -1. The server
    // still owns the descriptor.
    WaitFor([&] {
      std::lock_guard<std::mutex> g(m_lock);
      return m_accepted.size() > i;
    }, ms);
    std::lock_guard<std::mutex> g(m_lock);
    return i < m_accepted.size() ? m_accepted[i] : -1;
  }

private:
  std::string m_greeting;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<int> m_accepted;
  std::thread m_thread;
};

// A loopback port that is bound but not listening: connects are refused.
class DeadPort
{
public:
  DeadPort()
  {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The socket stays open so that the port remains taken.
    m_port = PortOf(m_fd);
  }
  ~DeadPort() { ::close(m_fd); }
  uint16_t port() const { return m_port; }

private:
  int m_fd;
  uint16_t m_port;
};
}  // namespace stest

#endif
