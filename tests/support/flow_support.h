#ifndef YELVO_TESTS_SUPPORT_FLOW_SUPPORT_H
#define YELVO_TESTS_SUPPORT_FLOW_SUPPORT_H

// Raw peers for the flow-control cases: one that never reads, one that
// counts what it receives, one that keeps sending, a reset, the process's
// resident size, and the fill of a connection up to its backlog bound. Every
// loop is bounded.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "pipeline/CYBacklogBound.h"
#include "support/log_capture.h"

namespace yelvo_test
{
// A raw peer that never reads, with a receive buffer of 4 KiB.
inline int StalledPeer(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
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

// Leaves with a reset, as a killed peer's socket does with unread data.
inline void Reset(int fd)
{
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Counts what a peer receives, on a thread of its own.
class Counter
{
public:
  explicit Counter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Counter() { stop(); }
  void stop()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  size_t bytes() const { return bytes_.load(); }

private:
  void run()
  {
    char buf[65536];
    while (!stop_)
    {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      ssize_t k = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR))
        return;
      if (k > 0)
        bytes_ += size_t(k);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytes_{0};
  std::thread thread_;
};

// Sends s over and over from a raw peer until stopped, never blocking.
class Pump
{
public:
  Pump(int fd, std::string s) : fd_(fd), s_(std::move(s)), thread_([this] { run(); }) {}
  ~Pump() { stop(); }
  void stop()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

private:
  void run()
  {
    size_t off = 0;
    while (!stop_)
    {
      ssize_t k = ::send(fd_, s_.data() + off, s_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0)
      {
        off = (off + size_t(k)) % s_.size();
        continue;
      }
      if (k < 0 && errno != EAGAIN && errno != EINTR)
        return;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  int fd_;
  std::string s_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline size_t Resident()
{
  long pages = 0, rss = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr)
    return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
    rss = 0;
  std::fclose(f);
  return size_t(rss) * size_t(::sysconf(_SC_PAGESIZE));
}
// The size of each message FillToBacklogBound writes.
const size_t kBacklogMessage = 30000;

// Writes kBacklogMessage bytes to a connection that does not read and the
// same to one that does, until the first is refused: the bound comes near
// CY_BACKLOG_LIMIT, is recorded once, and the other connection is never
// refused. accepted: how many the stalled connection took. Call it under
// ASSERT_NO_FATAL_FAILURE.
template <class WriteStalled, class WriteGood>
void FillToBacklogBound(WriteStalled writeStalled, WriteGood writeGood, LogCapture& log, size_t* accepted)
{
  const size_t kLen = kBacklogMessage;
  const std::string m(kLen, 'b');
  const size_t limit = size_t(CY_BACKLOG_LIMIT);
  const size_t most = (limit + 32 * 1024 * 1024) / kLen;
  *accepted = 0;
  int rc = 0;
  for (size_t i = 0; i < most && rc == 0; ++i)
  {
    rc = writeStalled(m);
    EXPECT_EQ(writeGood(m), 0);
    if (rc == 0)
      ++*accepted;
  }
  ASSERT_EQ(rc, -1) << "no bound after " << *accepted << " messages";
  EXPECT_GE(*accepted * kLen, limit / 2);
  // The bound counts writes in flight; the socket's own buffers come on top.
  EXPECT_LE(*accepted * (kLen + 5), limit + 16 * 1024 * 1024);
  EXPECT_EQ(writeStalled(m), -1);
  EXPECT_EQ(log.LinesWithText(CY_BACKLOG_REFUSED_TEXT).size(), 1u);
}
}  // namespace yelvo_test

#endif
