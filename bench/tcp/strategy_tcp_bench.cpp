// Strategy TCP client and server from the factory, on loopback: throughput
// and ping-pong latency for one concurrency kind per process (a process's
// strategy clients share one connector). RESULT lines for run.sh.
//   strategy_tcp_bench thr <kind>   100 B and 1 KiB, one client, compression off
//   strategy_tcp_bench lat <kind>   64 B round trips
#include "bench_common.h"

#include <YCommFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/YComm_Impl.h"
#include "core/YLibrary.h"
#include "tcp/YTCPComm.h"
#include "tcp/YTCPComm_Strategy.h"

using namespace tbench;

namespace
{
std::atomic<long> g_msgs{0};
// The release add pairs with the acquire load in RoundTrips, which waits on this total.
std::atomic<long> g_bytes{0};
// The server that Echo answers through; while it is null, Echo drops what it receives.
std::atomic<YComm*> g_echo{nullptr};

// Serves as the server's callback in the throughput run and as the client's in the latency run, so
// g_bytes counts replies there.
int Count(char*, unsigned int len, void*)
{
  if (len > 0)
  {
    g_msgs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(len, std::memory_order_release);
  }
  return 0;
}

// Passes the handle it was given back to Write, so the reply goes to the connection the data came
// from.
int Echo(char* data, unsigned int len, void* handle)
{
  YComm* s = g_echo.load();
  if (len > 0 && s != nullptr)
    s->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

// Owns its communicator together with the configuration it was started from. cfg is a member, so
// it is still alive while the destructor shuts comm down.
struct Endpoint
{
  YCommFactoryConfigData cfg{CHNL_TCP};
  YComm* comm = nullptr;

  Endpoint(COMMTYPE role, int kind, uint16_t port)
  {
    cfg.SetCommType(role);
    cfg.SetImplType(IMPL_STRATEGY);
    cfg.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(kind));
    cfg.SetServerAdd("127.0.0.1");
    cfg.SetPortNo(port);
    cfg.DisableCompression();
    cfg.DisableDataPacking();
    cfg.DisableDataUnPacking();
  }
  ~Endpoint()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
    }
  }
  // On failure comm stays null and the destructor has nothing to undo. A null callback leaves a
  // communicator that only sends.
  bool start(AsynchReadCallback cb)
  {
    YCommFactory f;
    comm = f.StartNetwork(&cfg);
    if (comm == nullptr)
      return false;
    if (cb != nullptr)
      comm->AsynchRead(cb, true);
    return true;
  }
  // Call only after a successful start, as comm is dereferenced. Returns 0 if the variant is not a
  // strategy server or the socket has no readable address.
  uint16_t port() const
  {
    auto* s = dynamic_cast<YTCPComm_Strategy_Server*>(static_cast<YTCPComm*>(comm)->variant());
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (s == nullptr || getsockname(s->listenHandle(), reinterpret_cast<sockaddr*>(&a), &l) != 0)
      return 0;
    return ntohs(a.sin_port);
  }
  int write(const std::string& s)
  {
    return comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()));
  }
};

void RunThroughput(int kind, size_t size)
{
  g_msgs = 0;
  g_bytes = 0;
  Endpoint server(COMM_SERVER, kind, 0);
  if (!server.start(Count))
    return;
  Endpoint client(COMM_CLIENT, kind, server.port());
  if (!client.start(nullptr))
    return;
  const long total = ThroughputMessages(size);
  const std::string msg(size, 'y');
  auto t0 = Clock::now();
  // k advances only once a write is not refused, so a refused message is tried again after a short
  // sleep.
  for (long k = 0; k < total; ++k)
    while (client.write(msg) < 0)
      BackOff();
  // WriteAll reports 0 whatever each send did; the count at the server is
  // what arrived.
  bool ok = WaitUntil([&] { return g_msgs.load() >= total; }, 60);
  auto t1 = Clock::now();
  // On a time-out the figures use what arrived. In full, 50000 messages of 1024 bytes in 0.5 s
  // give 100000 msgs and 102.4 mbs.
  Throughput("thr.strategy_k" + std::to_string(kind) + "." + std::to_string(size) + ".1",
             ok ? total : g_msgs.load(), ok ? long(total * size) : g_bytes.load(), Seconds(t0, t1));
}

void RoundTrips(int kind)
{
  g_bytes = 0;
  Endpoint server(COMM_SERVER, kind, 0);
  if (!server.start(Echo))
    return;
  // Set before the client connects, so the first ping already finds a server to answer it.
  g_echo = server.comm;
  Endpoint client(COMM_CLIENT, kind, server.port());
  if (!client.start(Count))
    return;
  const std::string msg(64, 'p');
  std::vector<long> ns;
  ns.reserve(kLatencyRounds);
  for (int i = 0; i < kLatencyRounds + 1000; ++i)
  {
    // One ping is in flight at a time, so the reply is complete when the total has grown by 64,
    // even if it arrives in pieces.
    const long want = g_bytes.load() + 64;
    auto t0 = Clock::now();
    client.write(msg);
    // The spin time equals the time-out, so the wait yields throughout; a 100-microsecond sleep
    // would distort the round trip.
    if (!WaitUntil([&] { return g_bytes.load(std::memory_order_acquire) >= want; }, 5, 5))
      break;
    auto t1 = Clock::now();
    if (i >= 1000)  // warm-up
      ns.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  // Cleared before the endpoints are destroyed, client first and then server, so later callbacks
  // do not write.
  g_echo = nullptr;
  Latency("lat.strategy_k" + std::to_string(kind), ns);
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3)
  {
    std::fprintf(stderr, "usage: %s thr|lat <concurrency kind 2|3|4>\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const int kind = std::atoi(argv[2]);
  yelvo_library_init();
  // The servers listen on a port the system picks, which Initialize refuses by default.
  yelvo_internal::AllowPortZeroForTest(true);
  if (what == "thr")
  {
    RunThroughput(kind, 100);
    RunThroughput(kind, 1024);
  }
  else if (what == "lat")
  {
    RoundTrips(kind);
  }
  yelvo_library_fini();
  return 0;
}
