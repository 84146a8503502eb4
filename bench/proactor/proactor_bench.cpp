// Proactor throughput and latency against plain blocking sockets and an
// ACE_Dev_Poll_Reactor, all on loopback and in one run:
//   1. 100-byte writes, one write per message;
//   2. 100-byte messages batched into 32 KiB writes;
//   3. ping-pong round trip of a 100-byte message.
// Each side of a connection has its own thread (blocking), its own reactor
// and loop thread, or its own proactor and loop thread. The proactor's
// receiver uses zero-byte reads and a non-blocking drain, as the library's
// connection handlers do. Prints medians of several runs and the ratios.
//
// Usage: proactor_bench [repetitions=5]

#include <ace/Asynch_IO.h>
#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Flag_Manip.h>
#include <ace/Event_Handler.h>
#include <ace/Message_Block.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/YLibrary.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
using Clock = std::chrono::steady_clock;

// The two sides of a connection run pinned to two fixed CPUs, the same for
// every method: loopback throughput otherwise swings by 2x with placement.
int g_cpu[2] = {-1, -1};

// Walks down from the highest CPU number and keeps the first two this process may run on. If the
// affinity query fails, both entries keep their initial -1, which Pin takes as "do not pin".
void PickCpus()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return;
  int found = 0;
  for (int c = CPU_SETSIZE - 1; c >= 0 && found < 2; --c)
    if (CPU_ISSET(c, &set))
      g_cpu[found++] = c;
  // With a single allowed CPU the loop has already filled g_cpu[0]. Resetting both entries avoids
  // a run with one side pinned and the other floating.
  if (found < 2)
    g_cpu[0] = g_cpu[1] = -1;
}

// side 0: sender / client; side 1: receiver / echo.
void Pin(int side)
{
  if (g_cpu[side] < 0)
    return;
  // The mask applies to the calling thread alone, so each side's thread has to call Pin itself
  // before it starts its work.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu[side], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Builds a connected loopback pair from a single thread. This works because connect completes
// against the listen backlog, before accept4 is called.
std::pair<int, int> TcpPair()
{
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the kernel picks a free port. getsockname then writes
  // that port back into the same struct, which connect uses below.
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    std::abort();
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {c, s};  // sender, receiver
}

// Round trips are measured with Nagle off, as latency-minded peers run.
std::pair<int, int> NoDelayPair()
{
  auto p = TcpPair();
  // Without this option a small write may be held back until earlier data is acknowledged, which
  // would distort the round-trip times.
  int one = 1;
  ::setsockopt(p.first, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(p.second, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return p;
}

// One-shot signal from a loop thread to the waiting caller. The flag never returns to false, so
// each measurement needs its own instance, and that instance must outlive the thread that calls
// set.
struct Done
{
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set()
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  }
  void wait()
  {
    std::unique_lock<std::mutex> lk(m);
    // Testing the flag covers both a spurious wakeup and a set that came before the wait, in which
    // case this returns at once.
    cv.wait(lk, [&] { return done; });
  }
};

// ------------------------------------------------------------ blocking

double BlockingStream(size_t chunk, size_t total)
{
  auto p = TcpPair();
  std::vector<char> out(chunk, 'x');
  // The clock starts before the two threads exist, so their creation and pinning count towards the
  // result. That cost is spread over the whole transfer.
  auto t0 = Clock::now();
  std::thread rx([&] {
    Pin(1);
    std::vector<char> buf(65536);
    size_t got = 0;
    // Counts bytes, not messages, because one recv may return parts of several writes. The peer
    // closing early gives 0 and aborts the run instead of yielding a false figure.
    while (got < total)
    {
      ssize_t n = ::recv(p.second, buf.data(), buf.size(), 0);
      if (n <= 0)
        std::abort();
      got += size_t(n);
    }
  });
  std::thread tx([&] {
    Pin(0);
    // Sends whole chunks only, so total should be a multiple of chunk: 20000000 bytes in chunks of
    // 100 make 200000 passes.
    for (size_t sent = 0; sent < total; sent += chunk)
    {
      // A send may accept only part of the chunk. If it takes 60 of 100 bytes, off becomes 60 and
      // the next call offers the remaining 40.
      size_t off = 0;
      while (off < chunk)
      {
        ssize_t n = ::send(p.first, out.data() + off, chunk - off, MSG_NOSIGNAL);
        if (n <= 0)
          std::abort();
        off += size_t(n);
      }
    }
  });
  tx.join();
  rx.join();
  // Read after both joins, so the interval runs until the receiver has the last byte, not just
  // until the sender has handed it to the kernel.
  double s = Seconds(t0, Clock::now());
  ::close(p.first);
  ::close(p.second);
  return double(total) / s;
}

// TCP keeps no message boundaries, so a 100-byte message can arrive in pieces. Returns only with
// all n bytes in buf; a close or an error aborts.
void RecvExact(int fd, char* buf, size_t n)
{
  size_t got = 0;
  while (got < n)
  {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0)
      std::abort();
    got += size_t(r);
  }
}

// Keeps one message in flight: the client sends the next only after the whole reply is in. Returns
// the median round trip in seconds.
double BlockingPingPong(int rounds)
{
  auto p = NoDelayPair();
  std::thread echo([&] {
    Pin(1);
    char buf[100];
    for (int i = 0; i < rounds; ++i)
    {
      RecvExact(p.second, buf, 100);
      ::send(p.second, buf, 100, MSG_NOSIGNAL);
    }
  });
  std::vector<double> rtt;
  // Reserving up front keeps vector growth out of the loop that takes the timings.
  rtt.reserve(size_t(rounds));
  std::thread client([&] {
    Pin(0);
    char buf[100] = {};
    for (int i = 0; i < rounds; ++i)
    {
      auto t0 = Clock::now();
      ::send(p.first, buf, 100, MSG_NOSIGNAL);
      RecvExact(p.first, buf, 100);
      rtt.push_back(Seconds(t0, Clock::now()));
    }
  });
  client.join();
  echo.join();
  ::close(p.first);
  ::close(p.second);
  // A partial sort is enough to put the median in its place. For 20000 rounds that is index 10000,
  // the upper of the two middle values.
  std::nth_element(rtt.begin(), rtt.begin() + long(rtt.size() / 2), rtt.end());
  return rtt[rtt.size() / 2];
}

// ------------------------------------------------------------ reactor

struct ReactorLoop
{
  // Must be declared before reactor, which is built with its address and is therefore destroyed
  // first.
  ACE_Dev_Poll_Reactor impl;
  ACE_Reactor reactor{&impl};
  std::thread t;
  void start(int side)
  {
    t = std::thread([this, side] {
      Pin(side);
      reactor.owner(ACE_Thread::self());
      reactor.run_reactor_event_loop();
    });
  }
  // Once the join returns, no callback can run on this loop. Callers depend on that before they
  // destroy handlers, close sockets or read results.
  void stop()
  {
    reactor.end_reactor_event_loop();
    t.join();
  }
};

void SetNonBlocking(int fd) { ACE::set_flags(fd, ACE_NONBLOCK); }

// Writes as much as the socket takes on each writable event and keeps its position in sent_ and
// off_, so the next event resumes in mid-chunk.
class RSender : public ACE_Event_Handler
{
 public:
  RSender(int fd, size_t chunk, size_t total) : fd_(fd), out_(chunk, 'x'), total_(total) {}
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_output(ACE_HANDLE) override
  {
    while (sent_ < total_)
    {
      size_t left = out_.size() - off_;
      ssize_t n = ::send(fd_, out_.data() + off_, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full socket buffer returns 0, which keeps the registration and waits for the next
      // writable event. Other errors return -1, which removes the handler.
      if (n < 0)
        return errno == EAGAIN ? 0 : -1;
      off_ += size_t(n);
      // sent_ grows by whole chunks only; a partly sent chunk is tracked in off_ until it is
      // complete.
      if (off_ == out_.size())
      {
        off_ = 0;
        sent_ += out_.size();
      }
    }
    return -1;  // all sent: leave the reactor
  }
  // Must not delete the object: the handlers live on the stack of the function that runs the
  // measurement.
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }

 private:
  int fd_;
  std::vector<char> out_;
  size_t total_;
  size_t sent_ = 0;
  size_t off_ = 0;
};

// Empties the socket on each readable event and signals done_ once total bytes have arrived.
class RReceiver : public ACE_Event_Handler
{
 public:
  RReceiver(int fd, size_t total, Done& d) : fd_(fd), total_(total), done_(d) {}
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override
  {
    for (;;)
    {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0)
      {
        got_ += size_t(n);
        if (got_ >= total_)
        {
          done_.set();
          return -1;
        }
        continue;
      }
      // An empty socket keeps the handler registered. A closed peer gives n == 0 and leaves
      // through -1; errno is looked at only when n is negative.
      return n < 0 && errno == EAGAIN ? 0 : -1;
    }
  }
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }

 private:
  int fd_;
  size_t total_;
  size_t got_ = 0;
  Done& done_;
  char buf_[65536];
};

// Runs the sender and the receiver on separate reactors. The handlers are locals here, so both
// loops must be stopped before the function returns.
double ReactorStream(size_t chunk, size_t total)
{
  auto p = TcpPair();
  SetNonBlocking(p.first);
  SetNonBlocking(p.second);
  ReactorLoop sl, rl;
  sl.start(0);
  rl.start(1);
  Done done;
  RSender s(p.first, chunk, total);
  RReceiver r(p.second, total, done);
  auto t0 = Clock::now();
  // The reader is registered ahead of the writer so that it is in place when the first data
  // arrives.
  rl.reactor.register_handler(&r, ACE_Event_Handler::READ_MASK);
  sl.reactor.register_handler(&s, ACE_Event_Handler::WRITE_MASK);
  done.wait();
  // Taken before the loops are stopped, so shutdown and joining stay out of the figure.
  double secs = Seconds(t0, Clock::now());
  sl.stop();
  rl.stop();
  ::close(p.first);
  ::close(p.second);
  return double(total) / secs;
}

// Reads 100-byte messages; the echo side answers each, the client side
// times each round trip and sends the next.
class RPing : public ACE_Event_Handler
{
 public:
  RPing(int fd, bool client, int rounds, Done& d) : fd_(fd), client_(client), rounds_(rounds), done_(d) {}
  ACE_HANDLE get_handle() const override { return fd_; }
  // Called once from outside to start the exchange, then from handle_input after each reply. The
  // time is stamped before the send, so the send call is part of the round trip.
  void kick()
  {
    t0_ = Clock::now();
    ::send(fd_, msg_, 100, MSG_NOSIGNAL);
  }
  int handle_input(ACE_HANDLE) override
  {
    for (;;)
    {
      // Asks only for what the current message still lacks: with 60 bytes held, it requests 40 and
      // places them behind the first 60.
      ssize_t n = ::recv(fd_, msg_ + have_, 100 - have_, MSG_DONTWAIT);
      if (n <= 0)
        return n < 0 && errno == EAGAIN ? 0 : -1;
      have_ += size_t(n);
      if (have_ < 100)
        continue;
      // Reset before the answer or the next request goes out, so the following receive fills msg_
      // from the start.
      have_ = 0;
      if (!client_)
      {
        ::send(fd_, msg_, 100, MSG_NOSIGNAL);
        continue;
      }
      rtt.push_back(Seconds(t0_, Clock::now()));
      // The last reply signals completion without a new kick, which leaves exactly rounds_ samples
      // and nothing in flight.
      if (int(rtt.size()) == rounds_)
      {
        done_.set();
        return -1;
      }
      kick();
    }
  }
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override { return 0; }
  std::vector<double> rtt;

 private:
  int fd_;
  bool client_;
  int rounds_;
  Done& done_;
  char msg_[100] = {};
  size_t have_ = 0;
  Clock::time_point t0_;
};

double ReactorPingPong(int rounds)
{
  auto p = NoDelayPair();
  SetNonBlocking(p.first);
  SetNonBlocking(p.second);
  ReactorLoop cl, sl;
  cl.start(0);
  sl.start(1);
  // The echo side needs a Done for its constructor, but only the client branch ever calls set.
  Done done, unused;
  RPing client(p.first, true, rounds, done);
  RPing server(p.second, false, rounds, unused);
  sl.reactor.register_handler(&server, ACE_Event_Handler::READ_MASK);
  cl.reactor.register_handler(&client, ACE_Event_Handler::READ_MASK);
  client.kick();
  done.wait();
  // The samples are written on the client's loop thread; joining it first makes them safe to
  // reorder here.
  cl.stop();
  sl.stop();
  ::close(p.first);
  ::close(p.second);
  std::vector<double>& v = client.rtt;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------ proactor

struct ProactorLoop
{
  // Created with the struct and deleted by stop, so stop must be called exactly once and p must
  // not be used after it.
  ACE_Proactor* p = yelvo_platform::CreateProactor();
  std::thread t;
  void start(int side)
  {
    t = std::thread([this, side] {
      Pin(side);
      p->proactor_run_event_loop();
    });
  }
  void stop()
  {
    // The order matters: end the loop, wait for its thread to leave, and only then delete the
    // proactor that thread was running on.
    p->proactor_end_event_loop();
    t.join();
    delete p;
  }
};

// Keeps `window` writes of `chunk` bytes outstanding until `total` is sent.
class PSender : public ACE_Handler
{
 public:
  PSender(ACE_Proactor* p, int fd, size_t chunk, size_t total, int window)
    : chunk_(chunk), total_(total)
  {
    // Ties the stream to this handler and to the given proactor, whose loop thread then delivers
    // the completions to handle_write_stream.
    ws_.open(*this, fd, nullptr, p);
    for (int i = 0; i < window; ++i)
    {
      // Each block belongs to one slot of the window and is reused. Advancing wr_ptr marks the
      // whole chunk as readable data, which is what a write takes from the block.
      blocks_.push_back(new ACE_Message_Block(chunk));
      std::memset(blocks_.back()->wr_ptr(), 'x', chunk);
      blocks_.back()->wr_ptr(chunk);
    }
  }
  // Pending writes still point into these blocks, so the proactor loop has to be stopped before
  // this runs.
  ~PSender() override
  {
    for (auto* b : blocks_)
      b->release();
  }
  void start()
  {
    for (auto* b : blocks_)
      issue(*b);
  }
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& r) override
  {
    if (!r.success())
      std::abort();
    ACE_Message_Block& mb = r.message_block();
    // Rewinding the read pointer makes the full chunk available again; the payload itself is
    // unchanged, so it need not be refilled.
    mb.rd_ptr(mb.base());
    issue(mb);
  }

 private:
  void issue(ACE_Message_Block& mb)
  {
    // Past the total, a finished block is simply not reissued, and the window drains by itself.
    // issued_ counts bytes handed to write, not bytes completed.
    if (issued_ >= total_)
      return;
    issued_ += chunk_;
    if (ws_.write(mb, chunk_) != 0)
      std::abort();
  }
  ACE_Asynch_Write_Stream ws_;
  std::vector<ACE_Message_Block*> blocks_;
  size_t chunk_;
  size_t total_;
  size_t issued_ = 0;
};

// Zero-byte read, then drain with non-blocking receives.
class PReceiver : public ACE_Handler
{
 public:
  PReceiver(ACE_Proactor* p, int fd, size_t total, Done& d) : fd_(fd), total_(total), done_(d)
  {
    rs_.open(*this, fd, nullptr, p);
  }
  // Asks for no data at all: the completion only tells that the socket has become readable, and
  // handle_read_stream fetches the bytes itself.
  void start() { rs_.read(mb_, 0); }
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& r) override
  {
    if (!r.success())
      std::abort();
    for (;;)
    {
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0)
      {
        got_ += size_t(n);
        if (got_ >= total_)
        {
          // Returning here skips the next zero-byte read, so the receiver stops by itself once
          // everything has arrived.
          done_.set();
          return;
        }
        continue;
      }
      break;
    }
    // The socket has been drained, so a new zero-byte read is needed to hear about later data.
    // Without it the transfer would stall.
    rs_.read(mb_, 0);
  }

 private:
  int fd_;
  size_t total_;
  Done& done_;
  size_t got_ = 0;
  ACE_Asynch_Read_Stream rs_;
  // Only satisfies the read call's signature; zero-byte reads put nothing in it.
  ACE_Message_Block mb_{8};
  char buf_[65536];
};

// window is the number of writes kept outstanding: 16 for the small messages and 4 for the 32 KiB
// ones.
double ProactorStream(size_t chunk, size_t total, int window)
{
  auto p = TcpPair();
  ProactorLoop sl, rl;
  sl.start(0);
  rl.start(1);
  Done done;
  double secs;
  {
    // The inner scope destroys both handlers after their loops have stopped and before the sockets
    // are closed below.
    PSender s(sl.p, p.first, chunk, total, window);
    PReceiver r(rl.p, p.second, total, done);
    auto t0 = Clock::now();
    r.start();
    s.start();
    done.wait();
    secs = Seconds(t0, Clock::now());
    sl.stop();
    rl.stop();
  }
  yelvo_platform::CloseHandle(p.first);
  yelvo_platform::CloseHandle(p.second);
  return double(total) / secs;
}

// Same exchange as RPing, but woken by zero-byte reads and answering through asynchronous writes.
class PPing : public ACE_Handler
{
 public:
  PPing(ACE_Proactor* p, int fd, bool client, int rounds, Done& d)
    : fd_(fd), client_(client), rounds_(rounds), done_(d)
  {
    rs_.open(*this, fd, nullptr, p);
    ws_.open(*this, fd, nullptr, p);
  }
  void start() { rs_.read(zero_, 0); }
  void kick()
  {
    t0_ = Clock::now();
    send();
  }
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& r) override
  {
    if (!r.success())
      std::abort();
    // Frees the block that send allocated; each write has its own, so no other owner remains.
    r.message_block().release();
  }
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& r) override
  {
    if (!r.success())
      return;
    for (;;)
    {
      ssize_t n = ::recv(fd_, msg_ + have_, 100 - have_, MSG_DONTWAIT);
      if (n <= 0)
        break;
      have_ += size_t(n);
      if (have_ < 100)
        continue;
      have_ = 0;
      // The echo side returns the message and goes on draining; the client side records a sample
      // instead.
      if (!client_)
      {
        send();
        continue;
      }
      rtt.push_back(Seconds(t0_, Clock::now()));
      if (int(rtt.size()) == rounds_)
      {
        done_.set();
        return;
      }
      kick();
    }
    // Reached when the socket has no more data for now. have_ keeps a partial message across this
    // wait.
    rs_.read(zero_, 0);
  }
  std::vector<double> rtt;

 private:
  void send()
  {
    // The write completes later, while the next receive may already be overwriting msg_. A
    // separate copy keeps the outgoing bytes stable until completion.
    auto* mb = new ACE_Message_Block(100);
    std::memcpy(mb->wr_ptr(), msg_, 100);
    mb->wr_ptr(100);
    if (ws_.write(*mb, 100) != 0)
      std::abort();
  }
  int fd_;
  bool client_;
  int rounds_;
  Done& done_;
  ACE_Asynch_Read_Stream rs_;
  ACE_Asynch_Write_Stream ws_;
  ACE_Message_Block zero_{8};
  char msg_[100] = {};
  size_t have_ = 0;
  Clock::time_point t0_;
};

double ProactorPingPong(int rounds)
{
  auto p = NoDelayPair();
  ProactorLoop cl, sl;
  cl.start(0);
  sl.start(1);
  Done done, unused;
  // Declared outside the scope because the samples disappear with the client object.
  double med;
  {
    PPing client(cl.p, p.first, true, rounds, done);
    PPing server(sl.p, p.second, false, rounds, unused);
    // Both sides have a read pending before the kick, so neither the first request nor its reply
    // goes unnoticed.
    server.start();
    client.start();
    client.kick();
    done.wait();
    cl.stop();
    sl.stop();
    std::vector<double>& v = client.rtt;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    med = v[v.size() / 2];
  }
  yelvo_platform::CloseHandle(p.first);
  yelvo_platform::CloseHandle(p.second);
  return med;
}

// Takes its argument by value so that sorting leaves the caller's run order intact, which the
// run-by-run ratios need. The input must not be empty; for 1, 2, 3, 4 it returns 3.
double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// runs[i][r] is method i in repetition r, and row 0 must be the blocking baseline. scale turns the
// stored bytes per second or seconds into the printed unit.
void Report(const char* title, const char* unit, double scale, const std::vector<std::string>& names,
            const std::vector<std::vector<double>>& runs, bool lowerIsBetter)
{
  // Ratios are taken run by run (the three methods of one run ran back to
  // back), then their median is shown next to the medians of the values.
  std::printf("\n%s\n", title);
  for (size_t i = 0; i < names.size(); ++i)
  {
    std::vector<double> ratios;
    // Above 100% means faster than blocking in both cases. For round trips of 20 us blocking and
    // 25 us here, the ratio is 20 / 25 = 80%.
    for (size_t r = 0; r < runs[i].size(); ++r)
      ratios.push_back(lowerIsBetter ? runs[0][r] / runs[i][r] : runs[i][r] / runs[0][r]);
    std::printf("  %-34s median %10.2f %-8s  ratio to blocking %3.0f%%%s\n", names[i].c_str(),
                Median(runs[i]) * scale, unit, Median(ratios) * 100, lowerIsBetter ? " (by speed)" : "");
  }
}
}  // namespace

int main(int argc, char** argv)
{
  // Text that is not a number parses as 0 and is raised to 1, so the medians always have at least
  // one value.
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // "proactor_bench N batched" runs only the batched proactor case (profiling).
  if (argc > 2 && std::strcmp(argv[2], "batched") == 0)
  {
    // This mode and the next return before PickCpus is called, so their threads run unpinned.
    yelvo_library_init();
    for (int r = 0; r < reps; ++r)
      std::printf("proactor batched: %.1f MB/s\n", ProactorStream(32768, size_t(512) << 20, 4) * 1e-6);
    yelvo_library_fini();
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[2], "small") == 0)
  {
    yelvo_library_init();
    for (int r = 0; r < reps; ++r)
      std::printf("proactor small: %.1f k msg/s\n", ProactorStream(100, 100 * 200000, 16) * 1e-5);
    yelvo_library_fini();
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Has to come before the first measurement, since the threads read g_cpu as they start.
  PickCpus();
  yelvo_library_init();

  const size_t kSmallTotal = 100 * 200000;   // 200k messages
  const size_t kBatch = 32768;
  // 512 MiB, which is 16384 writes of 32768 bytes.
  const size_t kBatchTotal = size_t(512) << 20;
  const int kRounds = 20000;

  std::vector<std::string> names = {"blocking sockets", "ACE_Dev_Poll_Reactor", "proactor (16 writes outstanding)"};
  // The outer index is the method and has to follow the order of the name lists.
  std::vector<std::vector<double>> small(3), batched(3), rtt(3);
  std::vector<std::string> bnames = {"blocking sockets", "ACE_Dev_Poll_Reactor", "proactor (4 writes outstanding)"};
  for (int r = 0; r < reps; ++r)
  {
    small[0].push_back(BlockingStream(100, kSmallTotal));
    small[1].push_back(ReactorStream(100, kSmallTotal));
    small[2].push_back(ProactorStream(100, kSmallTotal, 16));
    batched[0].push_back(BlockingStream(kBatch, kBatchTotal));
    batched[1].push_back(ReactorStream(kBatch, kBatchTotal));
    batched[2].push_back(ProactorStream(kBatch, kBatchTotal, 4));
    rtt[0].push_back(BlockingPingPong(kRounds));
    rtt[1].push_back(ReactorPingPong(kRounds));
    rtt[2].push_back(ProactorPingPong(kRounds));
    // Progress goes to stderr, which keeps the result tables on stdout clean for redirection.
    std::fprintf(stderr, "run %d/%d: batched MB/s blocking %.0f reactor %.0f proactor %.0f\n", r + 1, reps,
                 batched[0].back() * 1e-6, batched[1].back() * 1e-6, batched[2].back() * 1e-6);
  }
  std::printf("proactor_bench: loopback TCP, %d runs each, medians; sides pinned to CPUs %d and %d\n", reps,
              g_cpu[0], g_cpu[1]);
  // Bytes per second divided by 100 gives messages, and 1e-3 gives thousands: 20000000 bytes/s
  // prints as 200 k msg/s.
  Report("100-byte writes, one write per message", "k msg/s", 1e-3 / 100, names, small, false);
  Report("100-byte messages batched into 32 KiB writes", "MB/s", 1e-6, bnames, batched, false);
  Report("ping-pong round trip, 100 bytes", "us", 1e6, {"blocking sockets", "ACE_Dev_Poll_Reactor", "proactor"}, rtt, true);
  yelvo_library_fini();
  return 0;
}
