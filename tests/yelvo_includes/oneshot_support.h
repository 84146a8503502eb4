#ifndef YELVO_TESTS_YELVO_INCLUDES_ONESHOT_SUPPORT_H
#define YELVO_TESTS_YELVO_INCLUDES_ONESHOT_SUPPORT_H

// Descriptor and thread counters, a reactor loop on a thread of its own, and
// a write-callback recorder for the one-shot tests. Every wait is bounded.

#include <sys/resource.h>

#include <ace/Select_Reactor.h>

#include "tests/tcp/tcp_support.h"
#include "support/proc_counts.h"

namespace otest
{
using namespace ttest;

inline int FdCount() { return static_cast<int>(yelvo_test::OpenDescriptorCount()); }
inline int ThreadCount() { return static_cast<int>(yelvo_test::ThreadCount()); }

inline std::string FdList() { return yelvo_test::DescriptorList(); }

// Waits until the count falls to at most want (threads and sockets leave
// a moment after the call that ends them).
inline bool SettlesTo(std::function<int()> count, int want, int ms = 5000)
{
  return Eventually([&] { return count() <= want; }, ms);
}

inline double CpuSeconds()
{
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A private select reactor whose loop runs on a thread of its own. It stops
// on a flag and a notification, not through end_reactor_event_loop (whose
// flag ACE writes and reads unlocked).
class ReactorThread
{
public:
  explicit ReactorThread(bool run = true) : impl_(new ACE_Select_Reactor), reactor_(impl_, 1)
  {
    if (run)
      start();
  }
  ~ReactorThread() { stop(); }
  void start()
  {
    if (thread_.joinable())
      return;
    thread_ = std::thread([this] {
      reactor_.owner(ACE_Thread::self());
      while (!stop_.load())
      {
        ACE_Time_Value slice(0, 100000);
        reactor_.handle_events(&slice);
      }
    });
  }
  void stop()
  {
    if (thread_.joinable())
    {
      stop_.store(true);
      reactor_.notify();
      thread_.join();
    }
  }
  ACE_Reactor* get() { return &reactor_; }

private:
  ACE_Select_Reactor* impl_;
  ACE_Reactor reactor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct WriteRecord
{
  static std::atomic<long>& bytes()
  {
    static std::atomic<long> b{0};
    return b;
  }
  static std::atomic<long>& calls()
  {
    static std::atomic<long> c{0};
    return c;
  }
  static int OnWrite(unsigned int n, void*)
  {
    bytes() += n;
    ++calls();
    return 0;
  }
};

// A loopback listener with the port held: bound, not listening, so a
// connect to it is refused while the test runs.
class HeldPort
{
public:
  HeldPort()
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = LocalPort(fd_);
  }
  ~HeldPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_;
};

// A raw loopback listener on an ephemeral port.
class RawListener
{
public:
  RawListener()
  {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    port_ = LocalPort(fd_);
  }
  ~RawListener() { ::close(fd_); }
  // The next accepted peer, or -1 within ms.
  int accept(int ms = 5000)
  {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
      return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  uint16_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_;
};

inline ACE_INET_Addr Loopback(uint16_t port) { return ACE_INET_Addr(port, "127.0.0.1", AF_INET); }
}  // namespace otest

#endif
