// Connections per second on loopback. One connection: connect, send 64 bytes,
// read the 64-byte reply, close. Prints one table: connections per second
// (median of the runs), p50 and p99 time per connection, ratio to the plain
// loop of the same side; then the one-shot server's ratio against the plain
// server and against two plain references that share what the one-shot model
// cannot change: the server closes only after its peer (so the client's ports
// wait in TIME_WAIT), and one thread accepts while one loop thread serves.
//
//   yelvo_cps_bench [seconds per run (3)] [runs (3)] [rows]
// rows, for profiling one case: a text that the wanted rows' tags contain
// ("server-4-oneshot", "server-1-proactor", "client-oneshot", ...); the plain
// row of each side runs whenever a row of it does.
#include <YCommFactory.h>

#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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

#include "core/YComm_Impl.h"
#include "core/YLibrary.h"
#include "tcp/YTCPComm.h"
#include "tcp/YTCPComm_Asynch_Server.h"
#include "tcp/YTCPComm_Oneshot.h"

namespace
{
using Clock = std::chrono::steady_clock;
const size_t kMsg = 64;
double g_seconds = 3;
int g_runs = 3;
std::string g_rows;

bool Want(const std::string& tag) { return g_rows.empty() || tag.find(g_rows) != std::string::npos; }

// Finds the port the kernel assigned to a socket bound to port 0, in host byte order.
uint16_t LocalPort(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Collects exactly n bytes, however the stream splits them. ms limits each wait for more data, not
// the whole read. Returns false on a time-out, an error or a close before the last byte.
bool ReadN(int fd, char* buf, size_t n, int ms = 5000)
{
  size_t got = 0;
  while (got < n)
  {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
      return false;
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k <= 0)
      return false;
    got += size_t(k);
  }
  return true;
}

// One plain-socket connection to port; its time in ns, or -1.
long PlainConnection(uint16_t port)
{
  // Taken before the socket is created and read again after the close, so the figure covers the
  // whole life of the connection.
  const auto t0 = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char msg[kMsg];
  std::memset(msg, 'm', sizeof msg);
  char reply[kMsg];
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok)
  {
    // Sends the small message at once, without waiting to merge it with later data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // MSG_NOSIGNAL turns a send to a closed peer into an error return, where SIGPIPE would end the
    // process. A short send counts as a failure too.
    ok = ::send(fd, msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg) && ReadN(fd, reply, kMsg);
  }
  if (fd >= 0)
    ::close(fd);
  return ok ? std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() : -1;
}

// cps is the median over the runs, while the two percentiles are taken over the connections of all
// runs together. failed is a total and enters neither.
struct Figures
{
  double cps = 0, p50us = 0, p99us = 0;
  long failed = 0;
};

// Runs one(thread) in `threads` threads for g_seconds, g_runs times.
Figures Measure(int threads, std::function<long()> one)
{
  // The callable is shared by all threads and called at the same time, so it must cope with
  // concurrent calls. It returns nanoseconds, or a negative value for a failure.
  std::vector<double> rates;
  std::vector<long> all;
  long failed = 0;
  for (int run = 0; run < g_runs; ++run)
  {
    // Each thread appends to its own inner vector, so no lock is needed. The outer vector has its
    // full size before the threads start and does not move under them.
    std::vector<std::vector<long>> per(threads);
    std::atomic<long> bad{0};
    const auto end = Clock::now() + std::chrono::duration<double>(g_seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        // Tested between connections only: one that began before the end is finished and counted.
        while (Clock::now() < end)
        {
          const long ns = one();
          if (ns < 0)
            ++bad;
          else
            per[t].push_back(ns);
        }
      });
    for (auto& t : ts)
      t.join();
    long n = 0;
    for (auto& v : per)
    {
      n += long(v.size());
      all.insert(all.end(), v.begin(), v.end());
    }
    // For example, 60,000 connections from all threads in a 3-second run give 20,000 per second.
    rates.push_back(n / g_seconds);
    failed += bad.load();
  }
  Figures f;
  std::sort(rates.begin(), rates.end());
  // rates holds one entry per run, and main rejects a run count below 1, so the index is valid.
  f.cps = rates[rates.size() / 2];
  std::sort(all.begin(), all.end());
  if (!all.empty())
  {
    f.p50us = all[all.size() / 2] / 1000.0;
    // With 1000 samples this picks index 990 of the sorted times; the division turns nanoseconds
    // into microseconds.
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  }
  f.failed = failed;
  return f;
}

int PlainListener(uint16_t& port, int flags)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, SOMAXCONN);
  port = LocalPort(fd);
  return fd;
}

// A plain blocking server: accept, read, reply, close (one thread per worker).
// With afterPeer it closes only once the peer has closed, as a server does
// that cannot close a connection itself (the one-shot model): the client's
// ports then wait in TIME_WAIT instead of the server's.
class PlainServer
{
public:
  explicit PlainServer(int workers, bool afterPeer = false)
  {
    // Non-blocking: the workers poll one listener, and a loser's accept
    // must not block.
    fd_ = PlainListener(port_, SOCK_NONBLOCK);
    for (int i = 0; i < workers; ++i)
      ts_.emplace_back([this, afterPeer] {
        char buf[kMsg];
        while (!stop_.load())
        {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0)
            continue;
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0)
            continue;
          if (ReadN(c, buf, kMsg) && ::send(c, buf, kMsg, MSG_NOSIGNAL) == static_cast<ssize_t>(kMsg) && afterPeer)
            ReadN(c, buf, 1);  // ends at the peer's close
          ::close(c);
        }
      });
  }
  ~PlainServer()
  {
    stop_.store(true);
    for (auto& t : ts_)
      t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> ts_;
};

// The one-shot server's shape in plain sockets: one thread accepts and
// registers each connection with epoll, one loop thread reads, replies and
// closes at the peer's close.
class PlainShapeServer
{
public:
  PlainShapeServer()
  {
    fd_ = PlainListener(port_, 0);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    accepter_ = std::thread([this] {
      while (!stop_.load())
      {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
          continue;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = c;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &e) != 0)
          ::close(c);
      }
    });
    loop_ = std::thread([this] {
      char buf[32766];
      epoll_event ev[16];
      while (!stop_.load())
      {
        const int n = ::epoll_wait(ep_, ev, 16, 50);
        for (int i = 0; i < n; ++i)
        {
          const int c = ev[i].data.fd;
          const ssize_t k = ::recv(c, buf, sizeof buf, 0);
          if (k > 0)
          {
            ::send(c, buf, size_t(k), MSG_NOSIGNAL);
            continue;
          }
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, c, nullptr);
          ::close(c);
        }
      }
    });
  }
  ~PlainShapeServer()
  {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    accepter_.join();
    loop_.join();
    ::close(ep_);  // connections still open go with the process
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

private:
  int fd_, ep_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread accepter_, loop_;
};

// The read callbacks are plain functions and reach their server through this pointer. main sets it
// before installing a callback and clears it after the delete.
YComm* g_server = nullptr;
// Used with the one-shot server; a length of 0 needs no action here.
int ReplyWithWrite(char* data, unsigned int len, void* handle)
{
  if (len > 0)
    g_server->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}
// Used with the proactor server, where the callback itself closes the connection when it gets
// length 0.
int ReplyOrClose(char* data, unsigned int len, void* handle)
{
  if (len == 0)
    return g_server->CloseConnection(handle);
  return g_server->Write(reinterpret_cast<unsigned char*>(data), len, handle);
}

// plain is the rate the ratio is taken against; a plain rate of 0 prints 0 and avoids the
// division.
void Row(const char* side, const char* what, int threads, const Figures& f, double plain)
{
  std::printf("| %-6s | %-44s | %2d | %9.0f | %8.1f | %8.1f | %5.2f | %ld |\n", side, what, threads, f.cps, f.p50us,
              f.p99us, plain > 0 ? f.cps / plain : 0.0, f.failed);
}

// A client communicator per connection: StartNetwork, WriteAll, wait for the
// reply, DeInitialize, delete.
std::mutex g_replyLock;
std::condition_variable g_replyCv;
std::atomic<long> g_replies{0};
// The count changes under the same lock the waiter holds while testing it, so a reply cannot slip
// in between that test and the sleep. Zero-length calls also wake the waiter, which tests again
// and goes on waiting.
int OnReply(char*, unsigned int len, void*)
{
  if (len > 0)
  {
    std::lock_guard<std::mutex> g(g_replyLock);
    ++g_replies;
  }
  g_replyCv.notify_all();
  return 0;
}

// Suits one measuring thread only: g_replies is shared, so with two threads one client's reply
// could end the other's wait. main measures it with a single thread.
long CommunicatorConnection(IMPLEMENTATION_TYPE impl, uint16_t port)
{
  const auto t0 = Clock::now();
  YCommFactoryConfigData cfg(CHNL_TCP);
  // Declared outside the branch below, so it outlives the communicator whose configuration points
  // to it.
  CYSocketProperties props;
  cfg.SetImplType(impl);
  cfg.SetCommType(COMM_CLIENT);
  cfg.SetServerAdd("127.0.0.1");
  cfg.SetPortNo(port);
  if (impl == IMPL_ASYNCH)
  {
    // No-delay with packing and compression off is the raw mode, in which only the message bytes
    // travel. PlainServer reads exactly 64 bytes and knows no length prefix.
    props.SetNoDelay(true);
    cfg.SetSocketProperties(&props);
    cfg.DisableDataPacking();
    cfg.DisableDataUnPacking();
    cfg.DisableCompression();
  }
  YCommFactory factory;
  // Read before the client starts, so even a very quick reply raises the count above it.
  const long before = g_replies.load();
  YComm* c = factory.StartNetwork(&cfg);
  if (c == nullptr)
    return -1;
  c->AsynchRead(OnReply, true);
  unsigned char msg[kMsg];
  std::memset(msg, 'm', sizeof msg);
  c->WriteAll(msg, sizeof msg);
  bool ok;
  {
    std::unique_lock<std::mutex> lk(g_replyLock);
    ok = g_replyCv.wait_for(lk, std::chrono::seconds(5), [&] { return g_replies.load() > before; });
  }
  // Teardown and delete are part of the measured time, as the close is for the plain socket.
  c->DeInitialize();
  delete c;
  return ok ? std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count() : -1;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc > 1)
    g_seconds = std::atof(argv[1]);
  if (argc > 2)
    g_runs = std::atoi(argv[2]);
  if (argc > 3)
    g_rows = argv[3];
  if (g_seconds <= 0 || g_runs <= 0)
    return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // As an application has it: the library's own proactor and epoll reactor.
  yelvo_library_init();
  // The servers listen on a port the system picks, which Initialize refuses by default.
  yelvo_internal::AllowPortZeroForTest(true);
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);

  std::printf("Connections per second on loopback (connect, 64 bytes out, 64 back, close); %g s x %d runs, medians\n\n",
              g_seconds, g_runs);
  std::printf("| side   | against / by                                 | th | conn/s    | p50 us   | p99 us   | ratio | failed |\n");
  std::printf("|--------|----------------------------------------------|----|-----------|----------|----------|-------|--------|\n");
  struct OneshotRatios
  {
    int threads;
    double plain, afterPeer, shape;
  };
  std::vector<OneshotRatios> oneshot;
  for (int threads : {1, 4})
  {
    const std::string side = "server-" + std::to_string(threads) + "-";
    if (!Want(side + "oneshot") && !Want(side + "proactor"))
      continue;
    double plainRate = 0;
    {
      PlainServer plain(threads);
      Figures f = Measure(threads, [&] { return PlainConnection(plain.port()); });
      plainRate = f.cps;
      Row("server", "plain blocking server", threads, f, plainRate);
    }
    // References for the one-shot row: the same close order, and then the
    // same threads (one accepts, one serves).
    double afterPeerRate = 0, shapeRate = 0;
    if (Want(side + "oneshot"))
    {
      {
        PlainServer plain(threads, true);
        Figures f = Measure(threads, [&] { return PlainConnection(plain.port()); });
        afterPeerRate = f.cps;
        Row("server", "plain blocking server, closing after peer", threads, f, plainRate);
      }
      {
        PlainShapeServer plain;
        Figures f = Measure(threads, [&] { return PlainConnection(plain.port()); });
        shapeRate = f.cps;
        Row("server", "plain accept thread + epoll thread, ditto", threads, f, plainRate);
      }
    }
    if (Want(side + "oneshot"))
    {
      YCommFactoryConfigData cfg(CHNL_TCP);
      cfg.SetImplType(IMPL_ONESHOT);
      cfg.SetCommType(COMM_SERVER);
      cfg.SetServerAdd("127.0.0.1");
      cfg.SetPortNo(0);
      YCommFactory factory;
      g_server = factory.StartNetwork(&cfg);
      auto* impl = g_server ? dynamic_cast<YTCPComm_Oneshot_Server*>(static_cast<YTCPComm*>(g_server)->variant())
                            : nullptr;
      if (impl != nullptr)
      {
        g_server->AsynchRead(ReplyWithWrite, true);
        const uint16_t port = LocalPort(impl->acceptor()->acceptor().get_handle());
        Figures f = Measure(threads, [&] { return PlainConnection(port); });
        Row("server", "one-shot TCP server (Write in the callback)", threads, f, plainRate);
        oneshot.push_back({threads, f.cps / plainRate, f.cps / afterPeerRate, f.cps / shapeRate});
        g_server->DeInitialize();
      }
      delete g_server;
      g_server = nullptr;
    }
    if (Want(side + "proactor"))
    {
      YCommFactoryConfigData cfg(CHNL_TCP);
      CYSocketProperties props;
      props.SetNoDelay(true);
      cfg.SetSocketProperties(&props);
      cfg.SetImplType(IMPL_ASYNCH);
      cfg.SetCommType(COMM_SERVER);
      cfg.SetServerAdd("127.0.0.1");
      cfg.SetPortNo(0);
      cfg.DisableDataPacking();
      cfg.DisableDataUnPacking();
      cfg.DisableCompression();
      YCommFactory factory;
      g_server = factory.StartNetwork(&cfg);
      auto* impl = g_server ? dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(g_server)->variant())
                            : nullptr;
      if (impl != nullptr)
      {
        g_server->AsynchRead(ReplyOrClose, true);
        const uint16_t port = LocalPort(impl->listenHandle());
        Figures f = Measure(threads, [&] { return PlainConnection(port); });
        Row("server", "proactor TCP server, raw (CloseConnection at 0)", threads, f, plainRate);
        g_server->DeInitialize();
      }
      delete g_server;
      g_server = nullptr;
    }
  }
  if (Want("client-oneshot") || Want("client-proactor"))
  {
    PlainServer echo(4);
    Figures plain = Measure(1, [&] { return PlainConnection(echo.port()); });
    Row("client", "plain-socket client loop", 1, plain, plain.cps);
    if (Want("client-oneshot"))
    {
      Figures one = Measure(1, [&] { return CommunicatorConnection(IMPL_ONESHOT, echo.port()); });
      Row("client", "one-shot TCP client communicator per conn.", 1, one, plain.cps);
    }
    if (Want("client-proactor"))
    {
      Figures pro = Measure(1, [&] { return CommunicatorConnection(IMPL_ASYNCH, echo.port()); });
      Row("client", "proactor TCP client communicator per conn.", 1, pro, plain.cps);
    }
  }
  for (const OneshotRatios& r : oneshot)
    std::printf("\none-shot server, %d client thread%s: %.2f x plain, %.2f x plain closing after peer, %.2f x plain "
                "accept + epoll thread\n",
                r.threads, r.threads == 1 ? "" : "s", r.plain, r.afterPeer, r.shape);
  yelvo_library_fini();
  return 0;
}
