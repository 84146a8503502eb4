// The "Asynch" named-pipe variants through the factory, printed as
// "RESULT <key> <value>":
//   thr <kind> <size> <clients>  - client processes send with WriteAll to one
//        server in this process (messages/s and MB/s at the server, from the
//        first message to the last; median of 3 runs);
//   lat <kind>                   - 50,000 round trips in one process: the
//        client sends with WriteAll, the server replies with Write(handle)
//        from its callback (p50, p99, p99.9 in microseconds);
//   fds                          - descriptors after 1,000 client rounds, and
//        after 1,000 short connections to a server (before its DeInitialize);
//   client <dir> <name> <kind> <size> <count>  - one sending process.
// <kind> is the concurrency kind: 2 reactive, 3 proactive.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "YCommFactory.h"
#include "core/YLibrary.h"
#include "platform/pipe/YPipeNames.h"
#include "platform/pipe/YPipeTransport.h"

// Runs named-pipe servers and clients made by the factory and prints what it measures. Server and
// client callbacks do no more than update global atomics or send a reply, while the measuring
// thread polls those atomics. For throughput, the parent starts copies of its own binary as
// clients and hands them its temporary pipe directory, so that both ends meet under the same name.
// Every YComm is used in the order StartNetwork, AsynchRead where it receives, DeInitialize,
// delete, all between yelvo_library_init and yelvo_library_fini.
extern char** environ;

namespace
{
typedef std::chrono::steady_clock Clock;

const long kMessages = 200000;
const int kRoundTrips = 50000;

void result(const std::string& key, double v) { std::printf("RESULT %s %.3f\n", key.c_str(), v); }


// Used for servers and clients alike, so the two ends differ only in role. kind is cast unchecked
// from the command-line number.
void configure(YCommFactoryConfigData& c, COMMTYPE role, const char* name, int kind)
{
  c.SetImplType(IMPL_ASYNCH);
  c.SetPipeType(PIPE_NAMED);
  c.SetCommType(role);
  c.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(kind));
  c.SetServerAdd(name);
}

// Written in the callbacks and read by the measuring thread, hence atomic. A g_firstNs of 0 means
// that no message has arrived in this run.
std::atomic<long> g_msgs{0};
std::atomic<long> g_bytes{0};
std::atomic<long> g_firstNs{0};
std::atomic<long> g_lastNs{0};
// The callbacks receive no server pointer, so echoAtServer finds it here. It has to be set before
// reading starts.
YComm* g_server = nullptr;
std::atomic<int> g_replies{0};

long nowNs() { return long(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count()); }

// Counts one message per call with data; calls with length 0 are ignored.
int countAtServer(char*, unsigned int len, void*)
{
  if (len == 0)
    return 0;
  const long t = nowNs();
  long zero = 0;
  // Succeeds only while g_firstNs is still 0: after a first message at 500, one at 700 leaves 500
  // in place. The expected value sits in a local because a failed exchange overwrites it.
  g_firstNs.compare_exchange_strong(zero, t);
  g_bytes += len;
  ++g_msgs;
  g_lastNs = t;
  return 0;
}

// Passing the received handle back to Write sends the reply to the connection the message came
// from.
int echoAtServer(char* data, unsigned int len, void* handle)
{
  if (len > 0)
    g_server->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

int replyAtClient(char*, unsigned int len, void*)
{
  if (len > 0)
    ++g_replies;
  return 0;
}

// Body of a spawned sending process; it returns 1 if the channel does not start. It measures
// nothing itself, since the rates come from the server's time stamps.
int client(const char* dir, const char* name, int kind, unsigned size, long count)
{
  yelvo_pipe::SetPipeDirectory(dir);
  YCommFactoryConfigData cfg(CHNL_PIPE);
  configure(cfg, COMM_CLIENT, name, kind);
  YCommFactory f;
  YComm* c = f.StartNetwork(&cfg);
  if (c == nullptr)
    return 1;
  std::vector<unsigned char> body(size, 'p');
  for (long i = 0; i < count; ++i)
    c->WriteAll(body.data(), size);
  // Proactive sends complete later: give them time before the stream closes.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  c->DeInitialize();
  delete c;
  return 0;
}

// Returns messages per second, or 0 if the server does not start or the messages do not all
// arrive. mbs is written only on success, so the caller's initial 0 stands for a failed run.
double throughputRun(const std::string& self, const std::string& dir, int kind, unsigned size, int clients,
                     double& mbs)
{
  const std::string name = "bench_thr";
  YCommFactoryConfigData cfg(CHNL_PIPE);
  configure(cfg, COMM_SERVER, name.c_str(), kind);
  YCommFactory f;
  YComm* server = f.StartNetwork(&cfg);
  if (server == nullptr)
    return 0;
  server->AsynchRead(countAtServer, true);
  // Reset before any client is spawned, so no message of this run is lost. g_lastNs needs no reset
  // because each message overwrites it.
  g_msgs = 0;
  g_bytes = 0;
  g_firstNs = 0;
  // Integer division may drop a remainder, so the target is computed from per: 3 clients send
  // 66666 each and the server waits for 199998.
  const long per = kMessages / clients;
  std::vector<pid_t> pids;
  const std::string k = std::to_string(kind), s = std::to_string(size), n = std::to_string(per);
  for (int i = 0; i < clients; ++i)
  {
    const char* argv[] = {self.c_str(), "client", dir.c_str(), name.c_str(), k.c_str(), s.c_str(), n.c_str(), nullptr};
    pid_t pid;
    // A client that fails to spawn still counts in the target, so such a run waits out the 60
    // seconds and yields 0.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
      pids.push_back(pid);
  }
  const long want = per * clients;
  const auto end = Clock::now() + std::chrono::seconds(60);
  // The 1 ms polling step does not blur the rate, because both time stamps are taken in the
  // callback.
  while (g_msgs.load() < want && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (pid_t pid : pids)
    ::waitpid(pid, nullptr, 0);
  server->DeInitialize();
  delete server;
  const double secs = (g_lastNs.load() - g_firstNs.load()) / 1e9;
  if (g_msgs.load() < want || secs <= 0)
    return 0;
  // Example: 200000 messages totalling 204800000 bytes in 0.5 s give 409.6 MB/s and 400000
  // messages/s.
  mbs = g_bytes.load() / secs / 1e6;
  return g_msgs.load() / secs;
}

// Server and client share this process, and one message is sent at a time, so a sample is a full
// round trip without queued traffic.
int latency(int kind)
{
  YCommFactoryConfigData scfg(CHNL_PIPE), ccfg(CHNL_PIPE);
  configure(scfg, COMM_SERVER, "bench_lat", kind);
  configure(ccfg, COMM_CLIENT, "bench_lat", kind);
  YCommFactory f;
  g_server = f.StartNetwork(&scfg);
  // The client is started only once the server is up; a null c therefore covers the failure of
  // either.
  YComm* c = g_server != nullptr ? f.StartNetwork(&ccfg) : nullptr;
  if (c == nullptr)
    return 1;
  g_server->AsynchRead(echoAtServer, true);
  c->AsynchRead(replyAtClient, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the accept
  for (size_t size : {64u, 1024u})
  {
    std::vector<unsigned char> body(size, 'l');
    std::vector<long> ns;
    ns.reserve(kRoundTrips);
    for (int i = 0; i < kRoundTrips; ++i)
    {
      // Read before the send, because the reply may arrive before WriteAll returns.
      const int before = g_replies.load();
      const auto t0 = Clock::now();
      c->WriteAll(body.data(), unsigned(size));
      const auto end = t0 + std::chrono::seconds(5);
      // Yields instead of sleeping, since a sleep would add its own delay to round trips measured
      // in microseconds. With no reply, the loop ends after 5 seconds and that time goes in as the
      // sample.
      while (g_replies.load() == before && Clock::now() < end)
        std::this_thread::yield();
      ns.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    }
    std::sort(ns.begin(), ns.end());
    const std::string key = "lat.pipe" + std::to_string(kind) + "." + std::to_string(size);
    // Percentiles are picked by index from the sorted samples: with 50000 of them, 25000, 49500
    // and 49950. Dividing by 1000 turns nanoseconds into microseconds.
    result(key + ".p50", ns[ns.size() / 2] / 1000.0);
    result(key + ".p99", ns[size_t(ns.size() * 0.99)] / 1000.0);
    result(key + ".p999", ns[size_t(ns.size() * 0.999)] / 1000.0);
  }
  c->DeInitialize();
  g_server->DeInitialize();
  delete c;
  delete g_server;
  return 0;
}

// Counts the entries of /proc/self/fd except "." and "..". The descriptor opendir uses is
// included, but it is there in every call and cancels out in a difference.
size_t countFds()
{
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd"))
  {
    while (dirent* e = ::readdir(d))
      n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int descriptors()
{
  YCommFactoryConfigData scfg(CHNL_PIPE), ccfg(CHNL_PIPE);
  configure(scfg, COMM_SERVER, "bench_fds", 3);
  configure(ccfg, COMM_CLIENT, "bench_fds", 3);
  YCommFactory f;
  YComm* server = f.StartNetwork(&scfg);
  if (server == nullptr)
    return 1;
  // Taken with the server already running, so its own descriptors belong to the baseline.
  const size_t start = countFds();
  for (int i = 0; i < 1000; ++i)
  {
    YComm* c = f.StartNetwork(&ccfg);
    if (c == nullptr)
      return 1;
    c->DeInitialize();
    delete c;
  }
  // Gives the server time to notice the last disconnects before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  result("fds.server_after_1000_short_connections", double(countFds() - start));
  server->DeInitialize();
  delete server;
  // Both counts become double before the subtraction, because closing the server can take the
  // number below the baseline: 15 after 20 gives -5.
  result("fds.after_server_deinitialize", double(countFds()) - double(start));
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  yelvo_library_init();
  const std::string mode = argc > 1 ? argv[1] : "";
  int rc = 2;
  // A client uses the directory its parent passed in and skips the creation of a new one. Unknown
  // modes or wrong argument counts leave rc at 2.
  if (mode == "client" && argc == 7)
    rc = client(argv[2], argv[3], std::atoi(argv[4]), unsigned(std::atoi(argv[5])), std::atol(argv[6]));
  else
  {
    char templ[] = "/tmp/ypb-XXXXXX";
    const char* dir = ::mkdtemp(templ);
    if (dir == nullptr)
      return 1;
    const std::string pdir = std::string(dir) + "/p";
    yelvo_pipe::SetPipeDirectory(pdir.c_str());
    if (mode == "thr" && argc == 5)
    {
      const int kind = std::atoi(argv[2]), clients = std::atoi(argv[4]);
      const unsigned size = unsigned(std::atoi(argv[3]));
      std::vector<double> msgs, mbs;
      // The two result lists are sorted separately, so the middle values printed below may come
      // from different runs.
      for (int run = 0; run < 3; ++run)
      {
        double m = 0;
        msgs.push_back(throughputRun(argv[0], pdir, kind, size, clients, m));
        mbs.push_back(m);
      }
      std::sort(msgs.begin(), msgs.end());
      std::sort(mbs.begin(), mbs.end());
      const std::string key = "thr.pipe" + std::to_string(kind) + "." + std::to_string(size) + "." +
                              std::to_string(clients);
      result(key + ".msgs", msgs[1]);
      result(key + ".mbs", mbs[1]);
      rc = 0;
    }
    else if (mode == "lat" && argc == 3)
      rc = latency(std::atoi(argv[2]));
    else if (mode == "fds")
      rc = descriptors();
    yelvo_pipe::SetPipeDirectory(nullptr);
  }
  std::fflush(stdout);
  yelvo_library_fini();
  return rc;
}
