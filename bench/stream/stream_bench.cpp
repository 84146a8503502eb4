// The stream handler in one run:
//   1. messages per second over a loopback TCP connection: a direct-mode
//      sender handler into a receiver handler in reactor, thread and
//      proactor mode, 100-byte and 1 KiB messages, compression off;
//      beside it the proactor TCP server's connection handler for the same
//      messages;
//   2. the reassembly alone on a 64 KiB chunk of 10-byte frames, in frames
//      per second, beside a plain memcpy of the same chunk.
// Prints the median of several runs and the ratios.
//
// Usage: stream_bench [repetitions=5]

#include "yelvo_includes/YYelvo_Svc_Handler.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Strategies_T.h>
#include <ace/Thread_Manager.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <YCommFactory.h>

#include "core/YLibrary.h"
#include "tcp/YTCPComm.h"
#include "tcp/YTCPComm_Asynch_Server.h"
#include "pipeline/CYCompressor.h"
#include "platform/proactor/YProactorFactory.h"
#include "pipeline/YStreamCore.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

namespace
{
using Clock = std::chrono::steady_clock;
using Handler = YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>;

// Written by the receiving callback and polled by the measuring thread. Relaxed order is enough
// because only the number matters, and no other data is read on the strength of it.
std::atomic<long> g_received{0};
std::atomic<bool> g_ended{false};

// A zero length is not counted as a message, so g_received can be compared directly with the
// number of messages sent.
int OnRead(char*, unsigned int len, void*)
{
  if (len == 0)
    g_ended = true;
  else
    g_received.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Makes a connected loopback pair: fd[0] is the accepted end and fd[1] the connecting end. One
// thread can do both because the kernel completes the handshake against the listen backlog, so
// connect returns before accept is called.
bool Pair(int fd[2])
{
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  // The port in a is still 0, so bind lets the system choose one. getsockname writes the chosen
  // port back into a, which connect then uses.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return false;
  fd[1] = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return false;
  fd[0] = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  return fd[0] >= 0;
}

// Takes a copy, so the caller's order survives the sort. The vector must not be empty. With an
// even count it returns the upper middle value: four runs give index 2, the third smallest.
double Median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The values index kModeNames, so both lists must keep the same order.
enum Mode { REACTOR, THREAD, PROACTOR };
const char* kModeNames[] = {"reactor", "thread", "proactor"};

// Messages per second from a direct-mode sender into a receiver in mode m.
double Throughput(Mode m, size_t size, long count)
{
  // The true hands the select reactor to the ACE_Reactor, which deletes it when it goes out of
  // scope.
  ACE_Reactor reactor(new ACE_Select_Reactor, true);
  std::promise<void> started;
  // A select reactor runs its event loop only in its owner thread, at first the one that created
  // it. The loop thread therefore takes ownership before it signals started, and no handler is
  // registered until that has happened.
  std::thread loop([&] {
    reactor.owner(ACE_Thread::self());
    started.set_value();
    reactor.run_reactor_event_loop();
  });
  started.get_future().wait();
  // The reactor and proactor loops both run in every mode, so the modes are compared with the same
  // background threads present.
  ACE_Proactor* proactor = yelvo_platform::CreateProactor();
  std::thread ploop([&] { proactor->proactor_run_event_loop(); });

  int fd[2];
  if (!Pair(fd))
    std::exit(1);
  g_received = 0;
  g_ended = false;

  Handler* rx = new Handler;
  rx->peer().set_handle(fd[0]);
  rx->setReadCallback(&OnRead);
  int rc = -1;
  if (m == REACTOR)
  {
    rx->reactor(&reactor);
    // Registers the receiver for input with the reactor before opening it, so its reads run on the
    // loop thread.
    ACE_Reactive_Strategy<Handler> s(&reactor);
    rc = s.activate_svc_handler(rx, 0);
  }
  else if (m == THREAD)
  {
    rx->reactor(&reactor);
    // Gives the receiver one thread of its own. It is detached, so nothing here can join it at the
    // end of the run.
    ACE_Thread_Strategy<Handler> s(ACE_Thread_Manager::instance(), THR_NEW_LWP | THR_DETACHED, 1);
    rc = s.activate_svc_handler(rx, 0);
  }
  else
  {
    rx->proactor(proactor);
    rc = rx->open_asynch_streams();
    // The base strategy only opens the handler; it neither registers it with a reactor nor starts
    // a thread. The streams opened just above carry the input instead.
    ACE_Concurrency_Strategy<Handler> s;
    if (rc == 0)
      rc = s.activate_svc_handler(rx, 0);
  }
  if (rc != 0)
    std::exit(1);

  Handler* tx = new Handler;
  tx->peer().set_handle(fd[1]);
  tx->reactor(&reactor);  // direct mode, sending only
  std::string msg(size, 'm');
  // The clock runs from before the first send until the last message is counted, so the rate
  // covers draining as well as sending.
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i)
    if (tx->send_message(reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(size)) != 0)
      std::exit(1);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (g_received.load() < count && Clock::now() < deadline)
    std::this_thread::yield();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  tx->close_connection();
  tx->release_ref();
  rx->close_connection();
  rx->release_ref();
  // The receiver goes once its loop or thread lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both loops are ended and their threads joined before the proactor is deleted and the reactor
  // leaves scope, because the threads use those objects until they return.
  reactor.end_reactor_event_loop();
  loop.join();
  proactor->proactor_end_event_loop();
  ploop.join();
  delete proactor;
  // A run that hits the 60-second deadline reports 0 rather than a partial rate. Otherwise 200000
  // messages in 0.5 s give 400000 per second.
  return g_received.load() >= count ? count / secs : 0.0;
}

// The same sender into the proactor TCP server's connection handler
// (packing and compression off, five-digit frames).
double ServerPath(size_t size, long count)
{
  YCommFactoryConfigData cfg(CHNL_TCP);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetImplType(IMPL_ASYNCH);
  cfg.SetServerAdd("127.0.0.1");
  cfg.SetPortNo(0);
  cfg.DisableCompression();
  cfg.DisableDataPacking();
  cfg.DisableDataUnPacking();
  YCommFactory f;
  YComm* server = f.CreateInstance(&cfg);
  if (server == nullptr || server->Initialize(nullptr) == -1)
    std::exit(1);
  auto* variant = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(server)->variant());
  sockaddr_in a{};
  socklen_t al = sizeof a;
  ::getsockname(variant->listenHandle(), reinterpret_cast<sockaddr*>(&a), &al);
  g_received = 0;
  // The callback is in place before the client connects, so the first message already finds it.
  server->AsynchRead(&OnRead, true);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Only the address is replaced; the port that getsockname stored stays in network byte order.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    std::exit(1);
  // No thread runs this reactor's loop; it is there for the sender to refer to and must outlive
  // it.
  ACE_Reactor reactor(new ACE_Select_Reactor, true);
  Handler* tx = new Handler;
  tx->peer().set_handle(fd);
  tx->reactor(&reactor);
  std::string msg(size, 'm');
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i)
    if (tx->send_message(reinterpret_cast<const unsigned char*>(msg.data()), static_cast<unsigned>(size)) != 0)
      std::exit(1);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (g_received.load() < count && Clock::now() < deadline)
    std::this_thread::yield();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  tx->close_connection();
  tx->release_ref();
  server->DeInitialize();
  delete server;
  return g_received.load() >= count ? count / secs : 0.0;
}

// Does nothing but count, so the timing shows the cost of splitting frames rather than of using
// them. stopped stays false so that a feed is not cut short.
struct Count : YStreamCore::Sink
{
  long frames = 0;
  void deliverBody(const char*, unsigned) override { ++frames; }
  void decompressFailed(int) override {}
  bool stopped() override { return false; }
};

// Frames per second through the reassembly, and the same chunk's memcpy.
void Reassembly(int reps)
{
  // 6553 whole frames make 65530 bytes. Each frame is five length digits and a five-byte body, and
  // as the chunk ends on a frame boundary, each round starts with a fresh header.
  const int frames = 65530 / 10;
  std::string chunk;
  for (int i = 0; i < frames; ++i)
    chunk += "00005abcde";
  YLock lock;
  CYCompressor off(false, COMPRESSION_ZLIB, &lock);
  YStreamCore core;
  core.setCompressor(&off);
  core.setEmptyBody(YStreamCore::EMPTY_DELIVERED);
  core.allocate();
  std::vector<char> dst(chunk.size());
  const int rounds = 2000;
  std::vector<double> fps, cps, tails;
  for (int r = 0; r < reps; ++r)
  {
    Count sink;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
      core.feed(chunk.data(), static_cast<int>(chunk.size()), sink);
    const double split = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
    {
      // The empty asm after the copy tells the compiler that the memory is read, so it cannot drop
      // copies whose result is never used.
      std::memcpy(dst.data(), chunk.data(), chunk.size());
      asm volatile("" : : "r"(dst.data()) : "memory");
    }
    const double copy = std::chrono::duration<double>(Clock::now() - t0).count();
    // The reference: copying the remaining tail for every frame.
    t0 = Clock::now();
    // One pass copies 65530 + 65520 + ... + 10 bytes, about 3277 times the chunk. That is why a
    // single pass is timed here instead of 2000 rounds.
    for (size_t pos = 0; pos < chunk.size(); pos += 10)
    {
      std::memcpy(dst.data(), chunk.data() + pos, chunk.size() - pos);
      asm volatile("" : : "r"(dst.data()) : "memory");
    }
    tails.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // With 6553 frames and 2000 rounds the sink must hold exactly 13106000; a lost or doubled
    // frame ends the program instead of yielding a wrong rate.
    if (sink.frames != static_cast<long>(frames) * rounds)
      std::exit(1);
    fps.push_back(sink.frames / split);
    cps.push_back(rounds / copy);
  }
  // f / frames turns frames into chunks per second. If that is 100000 and c is 1000000, one chunk
  // costs 10 memcpys. tail is in seconds, so tail * c is also a number of memcpys.
  const double f = Median(fps), c = Median(cps), tail = Median(tails);
  std::printf("reassembly, 64 KiB of 10-byte frames: %.1f M frames/s (%.0f chunks/s); memcpy of the chunk: %.0f/s; "
              "one chunk costs %.0f memcpys of it; copying the tail per frame would cost %.0f\n",
              f / 1e6, f / frames, c, c / (f / frames), tail * c);
}
}  // namespace

int main(int argc, char** argv)
{
  // Text that is not a number becomes 0 and is raised to 1, so Median never gets an empty vector.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  yelvo_library_init();
  // Masks all ACE log priorities for the whole process, so log output does not disturb the
  // timings.
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
  const size_t sizes[] = {100, 1024};
  for (size_t size : sizes)
  {
    const long count = size == 100 ? 200000 : 100000;
    double reactorRate = 0;
    // REACTOR has to come first: its median is the base of the ratios for the other modes and the
    // server handler. If it is 0, the ratios print as 0.
    for (Mode m : {REACTOR, THREAD, PROACTOR})
    {
      std::vector<double> runs;
      for (int r = 0; r < reps; ++r)
        runs.push_back(Throughput(m, size, count));
      const double med = Median(runs);
      if (m == REACTOR)
        reactorRate = med;
      std::printf("%4zu-byte messages, receiver in %-8s mode: %.0f msg/s (median of %d; %.2fx reactor)\n", size,
                  kModeNames[m], med, reps, reactorRate > 0 ? med / reactorRate : 0.0);
    }
    std::vector<double> runs;
    for (int r = 0; r < reps; ++r)
      runs.push_back(ServerPath(size, count));
    const double med = Median(runs);
    std::printf("%4zu-byte messages, proactor TCP server handler: %.0f msg/s (median of %d; %.2fx reactor)\n", size,
                med, reps, reactorRate > 0 ? med / reactorRate : 0.0);
  }
  Reassembly(reps);
  yelvo_library_fini();
  return 0;
}
