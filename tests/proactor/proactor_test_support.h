#ifndef YELVO_TESTS_PROACTOR_SUPPORT_H
#define YELVO_TESTS_PROACTOR_SUPPORT_H

#include <gtest/gtest.h>

#include <ace/Asynch_IO.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/Proactor.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/proactor/YProactorFactory.h"

namespace ptest
{
enum Kind
{
  READ,
  WRITE,
  READ_DGRAM,
  WRITE_DGRAM,
  READ_FILE,
  WRITE_FILE,
  TIMER
};

struct Event
{
  Kind kind;
  size_t bytes;
  int success;
  unsigned long error;
  std::thread::id tid;
  const void* act;
  ACE_INET_Addr from;
};

// Records every completion it gets, and lets the test wait for them.
class Recorder : public ACE_Handler
{
 public:
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& r) override
  {
    add(Event{READ, r.bytes_transferred(), r.success(), r.error(), std::this_thread::get_id(), r.act(), {}});
  }
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& r) override
  {
    add(Event{WRITE, r.bytes_transferred(), r.success(), r.error(), std::this_thread::get_id(), r.act(), {}});
  }
  void handle_read_dgram(const ACE_Asynch_Read_Dgram::Result& r) override
  {
    Event e{READ_DGRAM, r.bytes_transferred(), r.success(), r.error(), std::this_thread::get_id(), r.act(), {}};
    r.remote_address(e.from);
    add(e);
  }
  void handle_write_dgram(const ACE_Asynch_Write_Dgram::Result& r) override
  {
    add(Event{WRITE_DGRAM, r.bytes_transferred(), r.success(), r.error(), std::this_thread::get_id(), r.act(), {}});
  }
  void handle_read_file(const ACE_Asynch_Read_File::Result& r) override
  {
    add(Event{READ_FILE, r.bytes_transferred(), r.success(), r.error(), std::this_thread::get_id(), r.act(), {}});
  }
  void handle_write_file(const ACE_Asynch_Write_File::Result& r) override
  {
    add(Event{WRITE_FILE, r.bytes_transferred(), r.success(), r.error(), std::this_thread::get_id(), r.act(), {}});
  }
  void handle_time_out(const ACE_Time_Value&, const void* act) override
  {
    add(Event{TIMER, 0, 1, 0, std::this_thread::get_id(), act, {}});
  }

  // Waits until at least n completions of the kind arrived (bounded).
  bool wait(Kind k, size_t n, int ms = 10000)
  {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return count_locked(k) >= n; });
  }
  size_t count(Kind k)
  {
    std::lock_guard<std::mutex> g(m_);
    return count_locked(k);
  }
  std::vector<Event> events(Kind k)
  {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Event> out;
    for (auto& e : evs_)
      if (e.kind == k)
        out.push_back(e);
    return out;
  }

 protected:
  void add(const Event& e)
  {
    std::lock_guard<std::mutex> g(m_);
    evs_.push_back(e);
    cv_.notify_all();
  }

 private:
  size_t count_locked(Kind k)
  {
    size_t n = 0;
    for (auto& e : evs_)
      n += e.kind == k;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> evs_;
};

// A connected loopback TCP pair: first = proactor side, second = peer.
inline std::pair<int, int> TcpPair()
{
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return {-1, -1};
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return {-1, -1};
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {s, c};
}

// The inode a descriptor names, or 0 when it names nothing.
inline ino_t InodeOf(int fd)
{
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Gives the freed number `number` to another descriptor of src's file, the
// way the kernel hands numbers out: dup() takes the lowest free number, so
// numbers are taken until it is `number`, and the others go back. In the
// sanitizer build the runtime opens and closes pipes on any thread; a number
// taken with dup2() could be one it holds for a moment (and then closes), a
// number the kernel hands to us is ours. -1 when it never came free.
inline int DupOnto(int src, int number)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until)
  {
    std::vector<int> others;
    int got = -1;
    while (others.size() < 4096)
    {
      const int d = ::dup(src);
      if (d < 0 || d >= number)
      {
        got = d;
        break;
      }
      others.push_back(d);
    }
    for (int d : others)
      ::close(d);
    if (got == number)
      return number;
    if (got >= 0)
      ::close(got);  // someone else holds the number for now
    std::this_thread::yield();
  }
  return -1;
}

inline uint16_t PortOf(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline void Reset(int fd)
{
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

inline void SetRecvTimeout(int fd, int ms)
{
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads from fd until `want` bytes came, the peer closed, or a receive
// waited `ms` in vain.
inline std::string RecvAtLeast(int fd, size_t want, int ms = 5000)
{
  std::string got;
  SetRecvTimeout(fd, ms);
  std::vector<char> buf(65536);
  while (got.size() < want)
  {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0)
      break;
    got.append(buf.data(), size_t(n));
  }
  return got;
}

// Raises the descriptor soft limit to the hard limit; false below `need`.
inline bool RaiseFdLimit(rlim_t need)
{
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return false;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= need;
}

// A proactor of the library with its own loop threads; never hangs.
class ProactorTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ::alarm(120);
    ::signal(SIGPIPE, SIG_DFL);  // a send that raised it would kill the test
    proactor_ = yelvo_platform::CreateProactor();
    ASSERT_NE(proactor_, nullptr);
  }
  void TearDown() override
  {
    StopLoop();
    delete proactor_;
    ::alarm(0);
  }
  void StartLoop(int threads = 1)
  {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] { proactor_->proactor_run_event_loop(); });
  }
  void StopLoop()
  {
    if (proactor_ && !threads_.empty())
      proactor_->proactor_end_event_loop();
    for (auto& t : threads_)
      t.join();
    threads_.clear();
  }
  bool IsLoopThread(std::thread::id id)
  {
    for (auto& t : threads_)
      if (t.get_id() == id)
        return true;
    return false;
  }

  ACE_Proactor* proactor_ = nullptr;
  std::vector<std::thread> threads_;
};

// A proactor test with a connected loopback pair: a_ is the proactor's side
// (closed through the close path after the loop stopped), b_ the peer.
// Derived fixtures call SetUp() first and stop on HasFatalFailure().
class PairTest : public ProactorTest
{
 protected:
  void SetUp() override
  {
    ProactorTest::SetUp();
    auto p = TcpPair();
    a_ = p.first;
    b_ = p.second;
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
  }
  void TearDown() override
  {
    StopLoop();
    if (a_ >= 0)
      yelvo_platform::CloseHandle(a_);
    if (b_ >= 0)
      ::close(b_);
    a_ = b_ = -1;
    ProactorTest::TearDown();
  }

  int a_ = -1;
  int b_ = -1;
};
}  // namespace ptest

#endif
