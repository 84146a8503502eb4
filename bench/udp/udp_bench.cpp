// UDP throughput on loopback: the library's unicast and multicast paths and
// a plain sendto/recvfrom loop, measured in the same run. Prints one table
// of medians over RUNS runs: datagrams/s, delivered messages/s, loss.
//
// First paced rows: proactor unicast of 1 KiB against the plain loop at
// fixed send rates (YELVO_UDP_RATE, datagrams/s, comma-separated), the
// ratio and the loss of each (YELVO_UDP_PACED_ONLY=1 stops after them).
//
// Usage: yelvo_udp_bench [messages-per-run]
#include <YCommFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/YLibrary.h"
#include "udp/YUdpNetPolicy.h"

namespace
{
using Clock = std::chrono::steady_clock;
// An odd count gives median a true middle element: index 2 of 5 sorted values.
const int RUNS = 5;

// onRead updates these counters and settle polls them. unicast and multicast reset the delivered
// count and last-arrival time before sending.
std::atomic<long> g_delivered{0};
std::atomic<long> g_bytes{0};
// Zero means nothing has arrived yet in this run; settle depends on that meaning.
std::atomic<long long> g_lastNs{0};

// The steady clock's epoch is arbitrary, so only differences between two of these values mean
// anything.
long long nowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int onRead(char*, unsigned len, void*)
{
  ++g_delivered;
  g_bytes += len;
  g_lastNs = nowNs();
  return 0;
}

// Binding to port 0 makes the kernel choose a port, getsockname reads it back, and closing the
// socket frees it for the caller to bind.
uint16_t freePort()
{
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Result
{
  double datagramsPerSec;
  double messagesPerSec;
  double lossPct;
};

// Waits until delivery stops (200 ms idle) or everything arrived.
double settle(long expected, long long startNs)
{
  // Bounds the wait to 1000 sleeps of 2 ms, at least two seconds in total, even if messages keep
  // trickling in.
  for (int i = 0; i < 1000; ++i)
  {
    if (g_delivered.load() >= expected)
      break;
    const long long last = g_lastNs.load();
    if (last != 0 && nowNs() - last > 200000000LL)
      break;
    // Nothing has arrived at all, so the idle test above cannot apply; give up two seconds after
    // the start.
    if (last == 0 && nowNs() - startNs > 2000000000LL)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Time ends at the last arrival, not at the end of the wait. If the last message lands 50 ms
  // after the start, the result is 0.05 although the idle check runs on to about 250 ms.
  const long long end = g_lastNs.load() != 0 ? g_lastNs.load() : nowNs();
  return static_cast<double>(end - startNs) / 1e9;
}

// Waits until the i-th send of a paced run is due (rate per second).
void pace(long long startNs, long i, double rate)
{
  const long long due = startNs + static_cast<long long>(1e9 * static_cast<double>(i) / rate);
  while (nowNs() < due)
  {
  }
}

// A plain-socket loop with no library in between; at a rate above 0 the sends are
// paced to it, to show what the loop delivers and loses there.
Result plainLoop(size_t size, long n, double rate = 0)
{
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<long> got{0};
  std::atomic<long long> last{0};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    for (;;)
    {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1)
        break;
      if (::recv(rx, buf.data(), buf.size(), 0) > 0)
      {
        ++got;
        last = nowNs();
        if (got.load() >= n)
          break;
      }
    }
  });
  std::string msg(size, 'p');
  const long long start = nowNs();
  for (long i = 0; i < n; ++i)
  {
    if (rate > 0)
      pace(start, i, rate);
    ::sendto(tx, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  reader.join();
  const double secs = static_cast<double>((last.load() ? last.load() : nowNs()) - start) / 1e9;
  ::close(rx);
  ::close(tx);
  const double r = got.load() / secs;
  return Result{r, r, 100.0 * (n - got.load()) / n};
}

// Fills a UDP record in place: the communicator keeps a pointer to it.
void configure(YCommFactoryConfigData& c, IMPLEMENTATION_TYPE model, COMMTYPE role, DGRAM_TYPE kind,
               uint16_t port, const char* server, const char* source, const char* group, bool packing)
{
  c.SetImplType(model);
  c.SetCommType(role);
  c.SetDgramType(kind);
  c.SetPortNo(port);
  c.SetServerAdd(server);
  c.SetSourceAdd(source);
  c.SetMultiCastAddr(group);
  c.DisableCompression();
  if (packing)
    c.EnablePackingAndUnpacking();
  else
    c.DisablePackingAndUnpacking();
  c.SetPacketSendInterval(5);
  c.SetPacketCountThreshold(1000000);
  // multicast divides by this same 32767 to estimate messages per datagram; change both together.
  c.SetPacketSizeThreshold(32767);
  c.setActivityLogType(YLOG_ERROR);
}

// Unicast: the sender's Write goes to (127.0.0.1, own port); rate > 0
// paces the sends at that many per second.
Result unicast(IMPLEMENTATION_TYPE model, size_t size, long n, double rate = 0)
{
  const uint16_t port = freePort();
  YCommFactoryConfigData rc(CHNL_UDP);
  YCommFactoryConfigData sc(CHNL_UDP);
  configure(rc, model, COMM_CLIENT, DGRAM_UNICAST, port, "127.0.0.1", "127.0.0.2", "", false);
  configure(sc, model, COMM_CLIENT, DGRAM_UNICAST, port, "127.0.0.2", "", "", false);
  YCommFactory factory;
  // The reactor binds the host name's address: the two ends take two.
  if (model == IMPL_STRATEGY)
    yelvo_internal::SetHostNameForTest("127.0.0.1");
  std::unique_ptr<YComm> rx(factory.StartNetwork(&rc));
  if (model == IMPL_STRATEGY)
    yelvo_internal::SetHostNameForTest("127.0.0.2");
  std::unique_ptr<YComm> tx(factory.StartNetwork(&sc));
  yelvo_internal::SetHostNameForTest(nullptr);
  if (!rx || !tx)
    return Result{0, 0, 100};
  rx->AsynchRead(onRead, true);
  g_delivered = 0;
  g_lastNs = 0;
  std::string msg(size, 'u');
  char h[8];
  std::snprintf(h, sizeof h, "%05u", static_cast<unsigned>(size));
  const std::string wire = model == IMPL_ASYNCH ? std::string(h, 5) + msg : msg;
  char address[] = "127.0.0.1";
  const long long start = nowNs();
  for (long i = 0; i < n; ++i)
  {
    if (rate > 0)
      pace(start, i, rate);
    tx->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(wire.data())), wire.size(), address);
  }
  const double secs = settle(n, start);
  const long got = g_delivered.load();
  tx->DeInitialize();
  rx->DeInitialize();
  return Result{got / secs, got / secs, 100.0 * (n - got) / n};
}

// Multicast on lo: server WriteAll to a client.
Result multicast(IMPLEMENTATION_TYPE model, size_t size, long n, bool packing)
{
  const uint16_t port = freePort();
  const char* group = "239.255.43.1";
  const bool p = model == IMPL_ASYNCH;
  YCommFactoryConfigData cc(CHNL_UDP);
  YCommFactoryConfigData sc(CHNL_UDP);
  configure(cc, model, COMM_CLIENT, DGRAM_MULTICAST, port, p ? "127.0.0.1" : group, "127.0.0.1", p ? group : "",
            packing);
  configure(sc, model, COMM_SERVER, DGRAM_MULTICAST, port, p ? "127.0.0.1" : group, "127.0.0.1", p ? group : "",
            packing);
  YCommFactory factory;
  std::unique_ptr<YComm> rx(factory.StartNetwork(&cc));
  std::unique_ptr<YComm> tx(factory.StartNetwork(&sc));
  if (!rx || !tx)
    return Result{0, 0, 100};
  rx->AsynchRead(onRead, true);
  g_delivered = 0;
  g_lastNs = 0;
  std::string msg(size, 'm');
  const long long start = nowNs();
  for (long i = 0; i < n; ++i)
    tx->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(msg.data())), msg.size());
  const double secs = settle(n, start);
  const long got = g_delivered.load();
  tx->DeInitialize();
  rx->DeInitialize();
  // With packing a datagram carries a whole batch.
  const double perDatagram = packing ? std::max(1.0, static_cast<double>(32767 / (size + 5))) : 1.0;
  return Result{got / secs / perDatagram, got / secs, 100.0 * (n - got) / n};
}

// Runs f RUNS times and takes the median of each field separately, so the returned rate and loss
// may come from different runs.
template <class F>
Result median(F f)
{
  std::vector<Result> r;
  for (int i = 0; i < RUNS; ++i)
    r.push_back(f());
  auto mid = [&](double Result::*m) {
    std::vector<double> v;
    for (const Result& x : r)
      v.push_back(x.*m);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Result{mid(&Result::datagramsPerSec), mid(&Result::messagesPerSec), mid(&Result::lossPct)};
}
}  // namespace

int main(int argc, char** argv)
{
  const long n = argc > 1 ? std::atol(argv[1]) : 20000;
  yelvo_library_init();
  yelvo_internal::SetUdpLoopbackForTest(true);
  // Proactor unicast of 1 KiB at paced rates (YELVO_UDP_RATE: datagrams/s,
  // comma-separated; default 100,000 and 150,000, which the plain loop
  // serves without loss here), beside the plain loop at the same rate: the
  // ratio of what each delivers per second, and the loss of each.
  {
    const char* env = std::getenv("YELVO_UDP_RATE");
    std::string list = env != nullptr && *env != 0 ? env : "100000,150000";
    std::printf("Paced unicast, 1024 B (medians of %d runs)\n", RUNS);
    std::printf("| rate/s | plain delivered/s | plain loss %% | proactor delivered/s | proactor loss %% | ratio |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (size_t pos = 0; pos < list.size();)
    {
      size_t end = list.find(',', pos);
      if (end == std::string::npos)
        end = list.size();
      const double rate = std::atof(list.substr(pos, end - pos).c_str());
      pos = end + 1;
      if (rate <= 0)
        continue;
      const long pn = std::max(n, static_cast<long>(rate / 2));
      const Result plain = median([&] { return plainLoop(1024, pn, rate); });
      const Result pro = median([&] { return unicast(IMPL_ASYNCH, 1024, pn, rate); });
      std::printf("| %.0f | %.0f | %.1f | %.0f | %.1f | %.2f |\n", rate, plain.messagesPerSec, plain.lossPct,
                  pro.messagesPerSec, pro.lossPct, pro.messagesPerSec / plain.messagesPerSec);
    }
    std::printf("\n");
    if (std::getenv("YELVO_UDP_PACED_ONLY") != nullptr)
    {
      yelvo_library_fini();
      return 0;
    }
  }
  std::printf("| size | path | datagrams/s | messages/s | loss %% | ratio to plain |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (size_t size : {size_t(100), size_t(1024)})
  {
    const Result plain = median([&] { return plainLoop(size, n); });
    auto row = [&](const char* name, const Result& r) {
      std::printf("| %zu | %s | %.0f | %.0f | %.1f | %.2f |\n", size, name, r.datagramsPerSec, r.messagesPerSec,
                  r.lossPct, r.messagesPerSec / plain.messagesPerSec);
    };
    row("plain sendto/recvfrom", plain);
    row("proactor unicast Write", median([&] { return unicast(IMPL_ASYNCH, size, n); }));
    row("reactor unicast Write", median([&] { return unicast(IMPL_STRATEGY, size, n); }));
    row("proactor multicast WriteAll, packing off", median([&] { return multicast(IMPL_ASYNCH, size, n, false); }));
    row("proactor multicast WriteAll, packing on", median([&] { return multicast(IMPL_ASYNCH, size, n, true); }));
    row("reactor multicast WriteAll, packing off", median([&] { return multicast(IMPL_STRATEGY, size, n, false); }));
    row("reactor multicast WriteAll, packing on", median([&] { return multicast(IMPL_STRATEGY, size, n, true); }));
  }
  yelvo_library_fini();
  return 0;
}
