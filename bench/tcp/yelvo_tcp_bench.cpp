// Proactor TCP client and server from the factory, and a plain
// blocking-socket baseline with the same five-digit framing, on loopback.
#include "bench_common.h"

#include <YCommFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/CY_YELVO_Logger.h"
#include "core/YComm_Impl.h"
#include "core/YLibrary.h"
#include "platform/proactor/YEpollProactor.h"
#include "tcp/YTCPComm.h"
#include "tcp/YTCPComm_Asynch_Server.h"

using namespace tbench;

namespace
{
// Measures TCP on loopback: throughput, fan-out, a stalled peer, peak memory and round-trip
// latency, for library endpoints and for plain blocking sockets. Library cases build a server
// Endpoint, then client Endpoints on the port it obtained. The receiving side adds to the shared
// atomics, while the sending side polls them with WaitUntil or joins its reader threads before
// stopping the clock. Cases must run one after another, because they zero and reuse the same
// counters. g_echo lends the current server to the callbacks that reply, and main picks the cases
// from the argument and environment.
std::atomic<long> g_msgs{0};
std::atomic<long> g_bytes{0};
// Borrowed, not owned: Endpoint deletes the communicator. While this is null the echo callbacks
// send nothing.
std::atomic<YComm*> g_echo{nullptr};

// Serves as the server's callback in throughput runs and as the clients' callback in fan-out runs.
// Calls with zero length are not counted as messages. Relaxed order is enough because the waiting
// thread compares totals and reads no other data through them.
int Count(char*, unsigned int len, void*)
{
  if (len > 0)
  {
    g_msgs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(len, std::memory_order_relaxed);
  }
  return 0;
}

// Passing the received handle back to Write directs the reply to the connection the data came
// from.
int Echo(char* data, unsigned int len, void* handle)
{
  YComm* s = g_echo.load();
  if (len > 0 && s != nullptr)
    s->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

// What one case cost besides time: activity-log lines written and records
// refused as "message queue full", and the completion layer's stream writes
// and send calls per 1,000 messages.
class CaseCounts
{
 public:
  // The counters are running totals, so the constructor takes a baseline and report() subtracts
  // it. Construct this after the connections are up and just before the timed loop, or setup
  // activity is charged to the case.
  CaseCounts()
    : lines_(CY_YELVO_Logger::lines_written_for_test()),
      full_(CY_YELVO_Logger::queue_full_for_test()),
      io_(yelvo_platform::StreamWriteCounts())
  {
  }
  // Call it after the end time is taken, since it can sleep for up to 2 s (100 steps of 20 ms).
  // msgs is the delivered count; at zero the per-thousand figures are left out, which avoids a
  // division by zero. For example, 25 writes for 500 messages give 1000 * 25 / 500 = 50.
  void report(const std::string& key, long msgs)
  {
    // Read before the wait below, so stream writes made during that wait are not charged to the
    // case.
    const yelvo_platform::YStreamWriteCounts io = yelvo_platform::StreamWriteCounts();
    // The log writer runs behind the callers: wait (bounded) until its
    // count stops moving.
    unsigned long lines = CY_YELVO_Logger::lines_written_for_test();
    for (int i = 0; i < 100; ++i)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const unsigned long now = CY_YELVO_Logger::lines_written_for_test();
      if (now == lines)
        break;
      lines = now;
    }
    Result(key + ".loglines", double(lines - lines_));
    Result(key + ".qfull", double(CY_YELVO_Logger::queue_full_for_test() - full_));
    if (msgs > 0)
    {
      Result(key + ".writes_k", 1000.0 * double(io.writes - io_.writes) / double(msgs));
      Result(key + ".sends_k", 1000.0 * double(io.sendCalls - io_.sendCalls) / double(msgs));
    }
  }

 private:
  unsigned long lines_;
  unsigned long full_;
  yelvo_platform::YStreamWriteCounts io_;
};

// For a socket bound to port 0 this returns the port the system assigned, converted from network
// to host byte order.
uint16_t PortOf(int fd)
{
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Owns one communicator together with its configuration. cfg and props are members because their
// addresses are handed out, and the destructor body deletes comm before they are destroyed. A copy
// would delete the same comm twice; callers keep groups of these behind unique_ptr, so a growing
// vector never moves an Endpoint.
struct Endpoint
{
  YCommFactoryConfigData cfg{CHNL_TCP};
  CYSocketProperties props;
  YComm* comm = nullptr;
  uint16_t port = 0;

  Endpoint(COMMTYPE role, bool packing, bool raw, int queued)
  {
    cfg.SetCommType(role);
    cfg.SetImplType(IMPL_ASYNCH);
    cfg.SetServerAdd("127.0.0.1");
    // A server keeps 0 and gets a free port; a client replaces it in startClient before its
    // instance is created.
    cfg.SetPortNo(0);
    cfg.DisableCompression();
    if (packing)
    {
      cfg.EnableDataPacking();
      cfg.EnableDataUnPacking();
    }
    else
    {
      cfg.DisableDataPacking();
      cfg.DisableDataUnPacking();
    }
    cfg.SetPacketSizeThreshold(32767);
    // Without the variable the record's own default stays. Text that is not a number becomes 0
    // through atoi.
    if (const char* count = std::getenv("YELVO_BENCH_COUNT_THRESHOLD"))
      cfg.SetPacketCountThreshold(std::atoi(count));
    cfg.SetTCPQueuedImpl(queued);
    // YELVO_BENCH_LOG_LEVEL=9 keeps only ERROR records (default: WARNING).
    if (const char* level = std::getenv("YELVO_BENCH_LOG_LEVEL"))
      cfg.setActivityLogType(YLOG_TYPE(std::atoi(level)));
    if (const char* buf = std::getenv("YELVO_BENCH_SOCKET_BUFFER"))
    {
      props.SetSendBufferSize(std::atoi(buf));
      props.SetReceiveBufferSize(std::atoi(buf));
      cfg.SetSocketProperties(&props);
    }
    // Uses the same props object as the buffer block above, so buffer sizes and no-delay both hold
    // when both are requested.
    if (raw)
    {
      props.SetNoDelay(true);
      props.SetNoDelaySize(1);
      cfg.SetSocketProperties(&props);
    }
  }
  // comm is null if no start was tried, but set if Initialize failed, so a failed start is also
  // shut down and deleted here.
  ~Endpoint()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
    }
  }
  // Needs an Endpoint built with COMM_SERVER. The port is read after Initialize, when the
  // listening socket exists, and clients need it for startClient. On failure the caller just
  // returns and the destructor cleans up.
  bool startServer(AsynchReadCallback cb)
  {
    YCommFactory f;
    comm = f.CreateInstance(&cfg);
    if (comm == nullptr || comm->Initialize(nullptr) == -1)
      return false;
    // The cast relies on the COMM_SERVER and IMPL_ASYNCH settings made in the constructor.
    auto* s = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(comm)->variant());
    port = PortOf(s->listenHandle());
    comm->AsynchRead(cb, true);
    return true;
  }
  bool startClient(uint16_t p, AsynchReadCallback cb)
  {
    cfg.SetPortNo(p);
    YCommFactory f;
    comm = f.CreateInstance(&cfg);
    // Stricter than the server's check: here only a result of 1 counts as started, while the
    // server rejects only -1.
    if (comm == nullptr || comm->Initialize(nullptr) != 1)
      return false;
    // The throughput case passes null because its clients only send.
    if (cb != nullptr)
      comm->AsynchRead(cb, true);
    return true;
  }
  // Callers treat a negative result as a refused message and either retry or count it. The
  // const_cast is there because WriteAll takes a non-const pointer.
  int write(const std::string& s)
  {
    return comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()));
  }
};

// One thread per client sends an equal share, and the server's Count tallies arrivals. The clock
// runs until the last message arrives, not until the last write returns. If an endpoint fails to
// start, the case ends without printing a result.
void YelvoThroughput(size_t size, bool packing, int clients)
{
  g_msgs = 0;
  g_bytes = 0;
  Endpoint server(COMM_SERVER, packing, false, 1);
  if (!server.startServer(Count))
    return;
  std::vector<std::unique_ptr<Endpoint>> cs;
  for (int i = 0; i < clients; ++i)
  {
    cs.emplace_back(new Endpoint(COMM_CLIENT, packing, false, 1));
    if (!cs.back()->startClient(server.port, nullptr))
      return;
  }
  const long total = ThroughputMessages(size);
  const std::string msg(size, 'y');
  CaseCounts counts;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      // A refused message is retried after BackOff, so refusals lengthen the run instead of
      // lowering the count.
      for (long k = 0; k < total / clients; ++k)
        while (cs[i]->write(msg) < 0)
          BackOff();
    });
  for (auto& t : ts)
    t.join();
  // Repeats the integer division of the sender loops: with 10 messages and 4 clients each sends 2,
  // so 8 are expected. Waiting for 10 would never succeed.
  const long want = (total / clients) * clients;
  bool ok = WaitUntil([&] { return g_msgs.load() >= want; }, 60);
  auto t1 = Clock::now();
  // The tag lands directly after the packing word: "_x" with packing, 100 bytes and 4 clients
  // gives "thr.yelvo_pack_x.100.4".
  const char* tag = std::getenv("YELVO_BENCH_TAG");
  const std::string key = "thr.yelvo_" + std::string(packing ? "pack" : "nopack") + (tag != nullptr ? tag : "") + "." +
                          std::to_string(size) + "." + std::to_string(clients);
  Throughput(key, ok ? want : g_msgs.load(), ok ? long(want * size) : g_bytes.load(), Seconds(t0, t1));
  counts.report(key, ok ? want : g_msgs.load());
}

// Packing off: each message leaves alone, unframed by the server's packing.
void YelvoFanout(int clients, bool packing = true)
{
  g_msgs = 0;
  const std::string key = std::string(packing ? "fan.yelvo." : "fan.yelvo_nopack.") + std::to_string(clients);
  Endpoint server(COMM_SERVER, packing, false, 1);
  // The server also gets Count, but clients write nothing in this case, so g_msgs holds client
  // deliveries alone.
  if (!server.startServer(Count))
    return;
  std::vector<std::unique_ptr<Endpoint>> cs;
  for (int i = 0; i < clients; ++i)
  {
    cs.emplace_back(new Endpoint(COMM_CLIENT, packing, false, 1));
    if (!cs.back()->startClient(server.port, Count))
      return;
  }
  auto* s = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(server.comm)->variant());
  // A client can finish connecting before the server has listed it. Writing earlier could miss
  // that client and leave the expected total out of reach.
  WaitUntil([&] { return s->clientCount() >= clients; }, 10);
  const std::string msg(100, 'f');
  CaseCounts counts;
  auto t0 = Clock::now();
  // Bounded: a write the server keeps refusing ends the run (reported).
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  long refused = 0;
  // The deadline is tested in both loops: the inner test gives up on a message that stays refused,
  // the outer one stops starting new messages.
  for (int k = 0; k < kFanoutMessages && Clock::now() < deadline; ++k)
    while (server.write(msg) < 0 && Clock::now() < deadline)
    {
      ++refused;
      BackOff();
    }
  // Based on the full message count, so a run cut short by the deadline is reported with complete
  // = 0 and its actual deliveries.
  const long want = long(kFanoutMessages) * clients;
  bool ok = WaitUntil([&] { return g_msgs.load() >= want; }, 30);
  auto t1 = Clock::now();
  Result(key + ".complete", ok ? 1 : 0);
  Result(key + ".refused", double(refused));
  Throughput(key, ok ? want : g_msgs.load(), (ok ? want : g_msgs.load()) * 100, Seconds(t0, t1));
  counts.report(key, ok ? want : g_msgs.load());
}

// Counts bytes, not callbacks, because a raw stream may hand over one 64-byte echo in several
// pieces. The release add pairs with the acquire load in YelvoLatency's wait.
std::atomic<long> g_rx{0};
int CountBytes(char*, unsigned int len, void*)
{
  g_rx.fetch_add(len, std::memory_order_release);
  return 0;
}

// raw: no-delay raw mode without packing; otherwise the default record
// (framed, packing on).
void YelvoLatency(int queued, bool raw)
{
  g_rx = 0;
  // raw switches packing off and no-delay on for both ends. The server is always queued; only the
  // client's mode follows the queued argument.
  Endpoint server(COMM_SERVER, !raw, raw, 1);
  if (!server.startServer(Echo))
    return;
  // Set before the client sends its first message, since Echo drops input while this is null.
  g_echo = server.comm;
  Endpoint client(COMM_CLIENT, !raw, raw, queued);
  if (!client.startClient(server.port, CountBytes))
    return;
  const std::string msg(64, 'p');
  std::vector<long> ns;
  ns.reserve(kLatencyRounds);
  for (int i = 0; i < kLatencyRounds + 1000; ++i)
  {
    // Only one message is in flight at a time, so the target is the current count plus 64: after
    // three rounds g_rx is 192 and the fourth waits for 256.
    const long want = g_rx.load() + 64;
    auto t0 = Clock::now();
    client.write(msg);
    // A lost echo ends the loop, and Latency then gets only the samples collected so far.
    if (!WaitUntil([&] { return g_rx.load(std::memory_order_acquire) >= want; }, 5, 5))
      break;
    auto t1 = Clock::now();
    if (i >= 1000)  // warm-up
      ns.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  // Cleared before return destroys the endpoints, client first and then server.
  g_echo = nullptr;
  Latency(std::string("lat.yelvo_") + (raw ? "" : "pack_") + (queued ? "queued" : "direct"), ns);
}

// Resident and peak resident memory of this process, in MB.
double MemoryMb(const char* field)
{
  // The field name must include its colon. Values there are in kB: "VmRSS: 20480 kB" is parsed
  // from after the name as 20480 and returned as 20. A field that isn't found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(field), field) == 0)
      return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return 0;
}

// A raw reader of the server's stream (five-digit frames of five-digit
// records, compression off): counts the records into g_msgs until the close.
void CountRecords(int fd)
{
  // A frame with its header must fit in this buffer: once the buffer is full of an incomplete
  // frame, recv gets a length of 0, returns 0 and ends the loop.
  std::vector<char> buf(1 << 16);
  size_t have = 0;
  for (;;)
  {
    ssize_t k = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (k <= 0)
      return;
    have += size_t(k);
    size_t p = 0;
    while (have - p >= 5)
    {
      // The sixth byte stays zero and terminates the five digits for atol.
      char h[6] = {0};
      std::memcpy(h, buf.data() + p, 5);
      const size_t len = size_t(std::atol(h));
      // An incomplete frame stays in the buffer; the memmove below shifts it to the front and the
      // next recv appends to it.
      if (have - p < 5 + len)
        break;
      // Walks the records inside one frame. For "00018" followed by "00004abcd00004efgh", r goes
      // 5, 14, 23 and stops at the frame's end, having counted two records.
      for (size_t r = p + 5; r + 5 <= p + 5 + len;)
      {
        std::memcpy(h, buf.data() + r, 5);
        r += 5 + size_t(std::atol(h));
        g_msgs.fetch_add(1, std::memory_order_relaxed);
      }
      p += 5 + len;
    }
    std::memmove(buf.data(), buf.data() + p, have - p);
    have -= p;
  }
}

int Dial(uint16_t port);

std::atomic<bool> g_pong{false};
int WatchPong(char* data, unsigned int len, void*)
{
  // This client also receives the broadcast test messages, so anything not starting with PONG is
  // ignored.
  if (len >= 4 && std::memcmp(data, "PONG", 4) == 0)
    g_pong = true;
  return 0;
}
int EchoPing(char* data, unsigned int len, void* handle)
{
  YComm* s = g_echo.load();
  if (len >= 4 && std::memcmp(data, "PING", 4) == 0 && s != nullptr)
    s->Write(reinterpret_cast<unsigned char*>(const_cast<char*>("PONG")), 4, handle);
  return 0;
}

// Four reading clients and one echo client; with `stalled`, one raw peer
// with a 4 KiB receive buffer that never reads. 150,000 WriteAll of 100 B,
// then the stalled peer resets: how long until an echo on another
// connection comes back, and how long the next WriteAll takes.
void YelvoStalled(bool stalled)
{
  g_msgs = 0;
  g_pong = false;
  const std::string tag = stalled ? "stall.yelvo.stalled" : "stall.yelvo.none";
  Endpoint server(COMM_SERVER, true, false, 1);
  if (!server.startServer(EchoPing))
    return;
  g_echo = server.comm;
  int peer = -1;
  if (stalled)
  {
    peer = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // Must come before connect, because the receive window is settled while the connection is set
    // up.
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<std::unique_ptr<Endpoint>> cs;
  for (int i = 0; i < 4; ++i)
  {
    cs.emplace_back(new Endpoint(COMM_CLIENT, true, false, 1));
    if (!cs.back()->startClient(server.port, Count))
      return;
  }
  Endpoint echo(COMM_CLIENT, true, false, 1);
  if (!echo.startClient(server.port, WatchPong))
    return;
  auto* s = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(server.comm)->variant());
  // Four readers and the echo client make 5 connections; the stalled peer is the sixth.
  WaitUntil([&] { return s->clientCount() >= (stalled ? 6 : 5); }, 10);
  const double rss0 = MemoryMb("VmRSS:");
  const long total = 150000;
  const std::string msg(100, 's');
  long refused = 0;
  auto t0 = Clock::now();
  // Refused writes are counted but not retried, so the rate below shows how fast WriteAll returns,
  // refusals included.
  for (long k = 0; k < total; ++k)
    if (server.write(msg) < 0)
      ++refused;
  auto t1 = Clock::now();
  Result(tag + ".writeall_per_s", total / Seconds(t0, t1));
  Result(tag + ".refused", double(refused));
  // Only the four readers use Count, so full delivery is 600,000. After refusals or losses the
  // wait runs to its limit, and the rate uses what did arrive.
  WaitUntil([&] { return g_msgs.load() >= total * 4; }, 60);
  Result(tag + ".delivered_per_s", g_msgs.load() / Seconds(t0, Clock::now()));
  Result(tag + ".rss_growth_mb", MemoryMb("VmRSS:") - rss0);
  if (!stalled)
    return;
  // Linger on with zero time makes close() send a reset instead of an orderly shutdown.
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  auto r0 = Clock::now();
  close(peer);
  echo.write("PING");
  WaitUntil([&] { return g_pong.load(); }, 30);
  Result(tag + ".reset_to_echo_ms", Seconds(r0, Clock::now()) * 1000);
  auto w0 = Clock::now();
  server.write(msg);
  Result(tag + ".next_writeall_ms", Seconds(w0, Clock::now()) * 1000);
  g_echo = nullptr;
}

// Fan-out to K raw readers, WriteAll as fast as it returns: peak memory
// (the readers take little of it) and how long the first reader waits.
void YelvoFanoutPeak(int clients)
{
  g_msgs = 0;
  Endpoint server(COMM_SERVER, true, false, 1);
  if (!server.startServer(Count))
    return;
  auto* s = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(server.comm)->variant());
  std::vector<int> fds;
  // Plain sockets stand in for library clients, so the measured memory is mostly the server's.
  for (int i = 0; i < clients; ++i)
    fds.push_back(Dial(server.port));
  WaitUntil([&] { return s->clientCount() >= clients; }, 20);
  std::vector<std::thread> readers;
  for (int fd : fds)
    readers.emplace_back([fd] { CountRecords(fd); });
  const double base = MemoryMb("VmRSS:");
  const std::string msg(100, 'f');
  long refused = 0;
  double firstMs = -1;
  auto t0 = Clock::now();
  for (int k = 0; k < kFanoutMessages; ++k)
  {
    if (server.write(msg) < 0)
      ++refused;
    // Checked only between writes, so the figure is as coarse as one WriteAll. It stays -1 if
    // nothing arrived before the last write returned.
    if (firstMs < 0 && g_msgs.load(std::memory_order_relaxed) > 0)
      firstMs = Seconds(t0, Clock::now()) * 1000;
  }
  // A refused WriteAll reaches no reader, so 10 refusals with 200 clients lower the target by
  // 2,000.
  const long want = long(kFanoutMessages - refused) * clients;
  bool ok = WaitUntil([&] { return g_msgs.load() >= want; }, 60);
  auto t1 = Clock::now();
  const std::string tag = "fanpeak.yelvo." + std::to_string(clients);
  Result(tag + ".complete", ok ? 1 : 0);
  Result(tag + ".refused_writes", double(refused));
  Result(tag + ".first_delivery_ms", firstMs);
  Result(tag + ".base_mb", base);
  Result(tag + ".peak_mb", MemoryMb("VmHWM:"));
  Throughput(tag, g_msgs.load(), g_msgs.load() * 100, Seconds(t0, t1));
  // Shutdown makes the blocked recv calls return, so the readers finish and can be joined. The
  // descriptors are closed only after that, while no thread uses them.
  for (int fd : fds)
    shutdown(fd, SHUT_RDWR);
  for (auto& t : readers)
    t.join();
  for (int fd : fds)
    close(fd);
}

// ---- plain blocking sockets, five-digit framing ----

int Listen(uint16_t& port)
{
  // sin_port stays 0, so bind picks a free port, which is passed back through the reference.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 128);
  port = PortOf(fd);
  return fd;
}

int Dial(uint16_t port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* p, size_t n)
{
  while (n > 0)
  {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Reads frames until `want` messages (or the close); counts into g_msgs.
void ReadFrames(int fd, long want)
{
  // Five digits allow at most 99,999 bytes, or 100,004 with the header, so any frame fits in these
  // 131,072 bytes.
  std::vector<char> buf(1 << 17);
  size_t have = 0;
  long got = 0;
  while (got < want)
  {
    ssize_t k = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (k <= 0)
      return;
    have += size_t(k);
    size_t p = 0;
    while (have - p >= 5)
    {
      char h[6] = {0};
      std::memcpy(h, buf.data() + p, 5);
      size_t len = size_t(std::atol(h));
      if (have - p < 5 + len)
        break;
      p += 5 + len;
      ++got;
      g_msgs.fetch_add(1, std::memory_order_relaxed);
    }
    std::memmove(buf.data(), buf.data() + p, have - p);
    have -= p;
  }
}

void PlainThroughput(size_t size, bool batched, int clients)
{
  g_msgs = 0;
  uint16_t port = 0;
  int lfd = Listen(port);
  const long total = ThroughputMessages(size);
  const long per = total / clients;
  std::vector<int> cfds, sfds;
  for (int i = 0; i < clients; ++i)
  {
    // Dial can return before accept is called because the kernel completes the connection in the
    // listen backlog. Connecting one pair at a time makes cfds[i] and sfds[i] the two ends of the
    // same connection.
    cfds.push_back(Dial(port));
    sfds.push_back(accept(lfd, nullptr, nullptr));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i)
    readers.emplace_back([&, i] { ReadFrames(sfds[i], per); });
  const std::string frame = Frame5(std::string(size, 'b'));
  auto t0 = Clock::now();
  std::vector<std::thread> writers;
  for (int i = 0; i < clients; ++i)
    writers.emplace_back([&, i] {
      if (!batched)
      {
        for (long k = 0; k < per; ++k)
          SendAll(cfds[i], frame.data(), frame.size());
        return;
      }
      std::string batch;
      for (long k = 0; k < per; ++k)
      {
        // Flushes before the limit would be passed. A 100-byte message makes a 105-byte frame: 312
        // frames are 32,760 bytes, and the next would reach 32,865, so 312 leave together.
        if (batch.size() + frame.size() > 32767)
        {
          SendAll(cfds[i], batch.data(), batch.size());
          batch.clear();
        }
        batch += frame;
      }
      // Sends the last partial batch, without which the reader would wait forever for its
      // remaining messages.
      SendAll(cfds[i], batch.data(), batch.size());
    });
  for (auto& t : writers)
    t.join();
  // Each reader returns after its own share, so joining them marks the moment of full delivery.
  for (auto& t : readers)
    t.join();
  auto t1 = Clock::now();
  Throughput(std::string("thr.plain_") + (batched ? "batched" : "write1") + "." + std::to_string(size) + "." +
                 std::to_string(clients),
             per * clients, long(per * clients * size), Seconds(t0, t1));
  for (int fd : cfds)
    close(fd);
  for (int fd : sfds)
    close(fd);
  close(lfd);
}

void PlainFanout(int clients)
{
  g_msgs = 0;
  uint16_t port = 0;
  int lfd = Listen(port);
  std::vector<int> cfds, sfds;
  for (int i = 0; i < clients; ++i)
  {
    cfds.push_back(Dial(port));
    sfds.push_back(accept(lfd, nullptr, nullptr));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i)
    readers.emplace_back([&, i] { ReadFrames(cfds[i], kFanoutMessages); });
  const std::string frame = Frame5(std::string(100, 'f'));
  auto t0 = Clock::now();
  // One thread writes to the sockets in turn, so a reader that falls behind blocks delivery to the
  // others too.
  for (int k = 0; k < kFanoutMessages; ++k)
    for (int fd : sfds)
      SendAll(fd, frame.data(), frame.size());
  for (auto& t : readers)
    t.join();
  auto t1 = Clock::now();
  Throughput("fan.plain." + std::to_string(clients), long(kFanoutMessages) * clients,
             long(kFanoutMessages) * clients * 100, Seconds(t0, t1));
  for (int fd : cfds)
    close(fd);
  for (int fd : sfds)
    close(fd);
  close(lfd);
}

// False means the stream closed or failed before n bytes came, and some of them may already be in
// p.
bool RecvN(int fd, char* p, size_t n)
{
  while (n > 0)
  {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0)
      return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

void PlainLatency()
{
  uint16_t port = 0;
  int lfd = Listen(port);
  int c = Dial(port);
  int s = accept(lfd, nullptr, nullptr);
  int one = 1;
  // Dial sets no-delay only on the connecting end; the accepted end needs it too, or echoes could
  // be held back.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string frame = Frame5(std::string(64, 'p'));
  std::thread echo([&] {
    // Large enough for the 69-byte frame, five digits plus 64 bytes.
    char buf[128];
    while (RecvN(s, buf, frame.size()))
      SendAll(s, buf, frame.size());
  });
  std::vector<long> ns;
  char buf[128];
  for (int i = 0; i < kLatencyRounds + 1000; ++i)
  {
    auto t0 = Clock::now();
    SendAll(c, frame.data(), frame.size());
    RecvN(c, buf, frame.size());
    auto t1 = Clock::now();
    if (i >= 1000)
      ns.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  // Ends the echo thread: its RecvN sees the end of the stream and returns false. Without this,
  // join would block forever.
  shutdown(c, SHUT_RDWR);
  echo.join();
  close(c);
  close(s);
  close(lfd);
  Latency("lat.plain", ns);
}
}  // namespace

// Optional argument: "<peer>:<part>", e.g. "yelvo:fan" or "plain" (all parts);
// "yelvo:fannp" is the fan-out with packing off (only when asked for).
int main(int argc, char** argv)
{
  const std::string arg = argc > 1 ? argv[1] : "";
  const std::string peer = arg.substr(0, arg.find(':'));
  // "yelvo:fan" gives peer "yelvo" and part "fan"; "plain" has no colon and leaves part empty.
  const std::string part = arg.find(':') == std::string::npos ? "" : arg.substr(arg.find(':') + 1);
  // An empty peer or part matches everything, so a run without an argument takes every case tested
  // through this.
  auto want = [&](const char* p, const char* what) {
    return (peer.empty() || peer == p) && (part.empty() || part == what);
  };
  yelvo_library_init();
  // The servers listen on a port the system picks, which Initialize refuses by default.
  yelvo_internal::AllowPortZeroForTest(true);
  // YELVO_BENCH_ONLY="<size>.<clients>" runs one throughput case (profiling).
  const char* only = std::getenv("YELVO_BENCH_ONLY");
  for (size_t size : {size_t(100), size_t(1024)})
    for (int clients : {1, 4})
    {
      // Compares text such as "1024.4". It filters only the throughput cases; the others still
      // follow the argument.
      if (only != nullptr && std::to_string(size) + "." + std::to_string(clients) != only)
        continue;
      if (want("yelvo", "thr"))
      {
        YelvoThroughput(size, true, clients);
        YelvoThroughput(size, false, clients);
      }
      if (want("plain", "thr"))
      {
        PlainThroughput(size, false, clients);
        PlainThroughput(size, true, clients);
      }
    }
  const char* fanEnv = std::getenv("YELVO_BENCH_FANOUT");
  std::vector<int> fans = {1, 8, 64};
  // One value replaces the whole list of client counts; the fanpeak case below reads the same
  // variable.
  if (fanEnv != nullptr)
    fans = {std::atoi(fanEnv)};
  for (int k : fans)
  {
    if (want("yelvo", "fan"))
      YelvoFanout(k);
    if (peer == "yelvo" && part == "fannp")
      YelvoFanout(k, false);
    if (want("plain", "fan"))
      PlainFanout(k);
  }
  // One process per case: the peak memory is this process's.
  if (peer == "yelvo" && part == "stall")
  {
    YelvoStalled(false);
    YelvoStalled(true);
  }
  // Tested directly instead of through want(), which would also accept an empty part and add this
  // case to default runs.
  if (peer == "yelvo" && part == "fanpeak")
    YelvoFanoutPeak(fanEnv != nullptr ? std::atoi(fanEnv) : 200);
  if (want("yelvo", "lat"))
  {
    // Raw queued, raw direct, then packed queued.
    YelvoLatency(1, true);
    YelvoLatency(0, true);
    YelvoLatency(1, false);
  }
  if (want("plain", "lat"))
    PlainLatency();
  // Every Endpoint is local to its case function, so all communicators are gone before the library
  // shuts down.
  yelvo_library_fini();
  return 0;
}
