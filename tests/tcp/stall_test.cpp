// The server beside peers that stop reading, leave with a backlog, or come
// when the process has no descriptors left; and a loop thread stuck in a
// callback. Real sockets on loopback; every wait bounded.
#include "tests/tcp/tcp_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "tests/support/flow_support.h"
#include "tests/support/log_capture.h"

extern char** environ;

using namespace ttest;
using yelvo_test::StalledPeer;

namespace
{
// Reads a peer's stream on its own thread (five-digit frames of five-digit
// records, compression off) and keeps the records, or only counts them.
class Drain
{
public:
  Drain(int fd, bool keep) : fd_(fd), keep_(keep), thread_([this] { run(); }) {}
  ~Drain() { stop(); }
  void stop()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  size_t count() const { return count_.load(); }
  bool waitCount(size_t n, int ms = 30000)
  {
    return Eventually([&] { return count_.load() >= n; }, ms);
  }
  std::vector<std::string> records()
  {
    std::lock_guard<std::mutex> g(m_);
    return records_;
  }
  // Whether a record equal to text (shorter than 16 bytes) arrived.
  bool seen(const std::string& text)
  {
    std::lock_guard<std::mutex> g(m_);
    return seen_.count(text) > 0;
  }

private:
  void run()
  {
    std::vector<char> buf(1 << 17);
    size_t have = 0;
    while (!stop_)
    {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      ssize_t k = ::recv(fd_, buf.data() + have, buf.size() - have, MSG_DONTWAIT);
      if (k <= 0)
      {
        if (k == 0 || (errno != EAGAIN && errno != EINTR))
          return;
        continue;
      }
      have += size_t(k);
      size_t at = 0;
      while (have - at >= 5)
      {
        const size_t len = size_t(std::stoul(std::string(buf.data() + at, 5)));
        if (have - at < 5 + len)
          break;
        for (size_t r = at + 5; r + 5 <= at + 5 + len;)
        {
          const size_t rl = size_t(std::stoul(std::string(buf.data() + r, 5)));
          std::string rec(buf.data() + r + 5, rl);
          r += 5 + rl;
          {
            std::lock_guard<std::mutex> g(m_);
            if (keep_)
              records_.push_back(rec);
            if (rl < 16)
              seen_.insert(rec);
          }
          ++count_;
        }
        at += 5 + len;
      }
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
  }
  int fd_;
  bool keep_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> count_{0};
  std::mutex m_;
  std::vector<std::string> records_;
  std::set<std::string> seen_;
  std::thread thread_;
};

int WriteTo(Server& s, const std::string& m, int handle)
{
  return s.comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(m.data())), unsigned(m.size()), H(handle));
}
int WriteAll(Server& s, const std::string& m)
{
  return s.comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(m.data())), unsigned(m.size()));
}

// What a server application does: "PING" is answered on its connection,
// the end of a connection closes it.
void EchoAndCloseOnEnd(Server& s)
{
  YComm* comm = s.comm;
  Recorder::get().setHook([comm](int handle, const std::string& data) {
    if (data.empty())
      comm->CloseConnection(H(handle));
    else if (data == "PING")
      comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>("PONG")), 4, H(handle));
  });
}

long MsSince(Clock::time_point t0)
{
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A peer with 150,000 messages queued leaves (a reset, or a clean close);
// before, its keys were given back one by one under the server mutex on the
// loop thread, through a store whose lookups walked chains of
// (packets / 1,024): seconds of freeze.
void StalledPeerLeaves(bool reset)
{
  Recorder::get().reset();
  Server server;
  // At most 101 full batches (about 31,500 messages) leave the store for the
  // stalled peer, so its backlog holds most of them whatever the timing;
  // with 500, how many left depended on how fast the send task ran.
  server.cfg.SetPacketCountThreshold(100);
  ASSERT_TRUE(server.start());
  EchoAndCloseOnEnd(server);
  int stalled = StalledPeer(server.port);
  ASSERT_GE(stalled, 0);
  Peers peers;
  const int a = peers.add(server.port);
  const int b = peers.add(server.port);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(server.waitClients(3));
  const int stalledHandle = server.handleOf(stalled);
  ASSERT_GE(stalledHandle, 0);
  Drain da(a, false), db(b, false);

  const size_t kMessages = 150000;
  const std::string msg(100, 'w');
  for (size_t i = 0; i < kMessages; ++i)
    WriteAll(server, msg);
  ASSERT_TRUE(da.waitCount(kMessages, 120000));
  ASSERT_TRUE(db.waitCount(kMessages, 120000));
  // The stalled connection holds nearly all of them.
  EXPECT_GT(server.impl->storedPackets(), kMessages / 2);

  auto t0 = Clock::now();
  if (reset)
  {
    linger lg{1, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(stalled);
    stalled = -1;
  }
  else
  {
    ::shutdown(stalled, SHUT_WR);
  }
  // The end reaches the application, which closes the connection.
  ASSERT_TRUE(Eventually([&] { return Recorder::get().zeroCount(stalledHandle) == 1; }, 5000));
  ASSERT_TRUE(SendAll(a, Frame(FRAGMENTATION_STRING, -1, Record("PING"))));
  ASSERT_TRUE(Eventually([&] { return da.seen("PONG"); }, 5000));
  const long echoMs = MsSince(t0);
  auto w0 = Clock::now();
  WriteAll(server, "after");
  const long writeMs = MsSince(w0);
  // The freeze this guards against lasted one to four seconds; the bound
  // leaves room for a loaded machine and the sanitizer builds.
  EXPECT_LT(echoMs, 800) << "echo after the peer left";
  EXPECT_LT(writeMs, 800) << "first WriteAll after the peer left";
  EXPECT_TRUE(Eventually([&] { return db.seen("after"); }, 5000));
  // Every share of the departed backlog goes back in the end.
  EXPECT_TRUE(server.waitStoreEmpty(30000));
  EXPECT_EQ(server.impl->acceptor()->leftKeys(), 0u);
  da.stop();
  db.stop();
  if (stalled >= 0)
    ::close(stalled);
  Recorder::get().setHook(nullptr);
}
}  // namespace

TEST(TcpStall, StalledPeerResettingFreezesNothing) { StalledPeerLeaves(true); }
TEST(TcpStall, StalledPeerClosingFreezesNothing) { StalledPeerLeaves(false); }

// A stalled peer's backlog stops at the bound: its writes are refused with
// one ERROR record, the other connection gets everything, and the stalled
// peer, reading again, gets what was queued before the bound, in order.
TEST(TcpStall, BacklogBoundOnTheServer)
{
  Recorder::get().reset();
  Server server;
  server.cfg.SetPacketCountThreshold(2);  // few writes in flight beside the backlog
  ASSERT_TRUE(server.start());
  int stalled = StalledPeer(server.port);
  ASSERT_GE(stalled, 0);
  Peers peers;
  peers.fds.push_back(stalled);
  const int reader = peers.add(server.port);
  ASSERT_TRUE(server.waitClients(2));
  const int sh = server.handleOf(stalled);
  const int rh = server.handleOf(reader);
  ASSERT_GE(sh, 0);
  ASSERT_GE(rh, 0);
  Drain other(reader, true);
  yelvo_test::LogCapture log;

  const size_t kLen = 30000;
  auto message = [&](size_t i) {
    std::string m = std::to_string(i) + ":";
    m.resize(kLen, char('a' + i % 26));
    return m;
  };
  const size_t limit = size_t(CY_BACKLOG_LIMIT);
  const size_t most = (limit + 32 * 1024 * 1024) / kLen;  // bound + what is in flight, generously
  size_t accepted = 0;
  int rc = 0;
  for (size_t i = 0; i < most && rc == 0; ++i)
  {
    rc = WriteTo(server, message(i), sh);
    ASSERT_EQ(WriteTo(server, message(i), rh), 0);
    if (rc == 0)
      ++accepted;
  }
  ASSERT_EQ(rc, -1) << "no bound after " << accepted << " messages";
  EXPECT_GE(accepted * kLen, limit - kLen);
  // Refused again, and a WriteAll still reaches the other connection.
  EXPECT_EQ(WriteTo(server, message(accepted), sh), -1);
  WriteAll(server, message(accepted + 1));
  EXPECT_EQ(log.LinesWithText(CY_BACKLOG_REFUSED_TEXT).size(), 1u);

  ASSERT_TRUE(other.waitCount(accepted + 2, 60000));
  std::vector<std::string> got = other.records();
  ASSERT_EQ(got.size(), accepted + 2);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], message(i)) << i;

  // The stalled peer reads again: everything queued before the bound, intact
  // and in order; then its writes go through again.
  Drain back(stalled, true);
  ASSERT_TRUE(back.waitCount(accepted, 60000));
  got = back.records();
  ASSERT_EQ(got.size(), accepted);
  for (size_t i = 0; i < accepted; ++i)
    ASSERT_EQ(got[i], message(i)) << i;
  EXPECT_EQ(WriteTo(server, "again", sh), 0);
  EXPECT_TRUE(Eventually([&] { return back.seen("again"); }, 10000));
  EXPECT_EQ(log.LinesWithText(CY_BACKLOG_REFUSED_TEXT).size(), 0u) << "no second record";
  back.stop();
  other.stop();
}

namespace
{
std::mutex g_stuckLock;
std::condition_variable g_stuckCv;
bool g_release = false;
std::atomic<bool> g_inside{false};
int StuckCallback(char*, unsigned int len, void*)
{
  if (len == 0)
    return 0;
  g_inside = true;
  std::unique_lock<std::mutex> lk(g_stuckLock);
  g_stuckCv.wait_for(lk, std::chrono::seconds(60), [] { return g_release; });
  g_inside = false;
  return 0;
}
}  // namespace

// Close gives up on a loop thread inside a callback; a later Initialize
// would have started a second loop thread on the same proactor.
TEST(TcpStall, InitializeRefusedWhileAnEarlierLoopThreadRuns)
{
  Options o;
  o.readCallback = false;
  Server server(o);
  ASSERT_TRUE(server.start());
  server.comm->AsynchRead(StuckCallback, true);
  Peers peers;
  const int p = peers.add(server.port);
  ASSERT_TRUE(server.waitClients(1));
  ASSERT_TRUE(SendAll(p, Frame(FRAGMENTATION_STRING, -1, Record("block"))));
  ASSERT_TRUE(Eventually([] { return g_inside.load(); }, 5000));

  EXPECT_EQ(server.impl->Close(), 0);  // gives up after its bounded wait
  EXPECT_EQ(server.comm->Initialize(nullptr), -1);
  {
    std::lock_guard<std::mutex> g(g_stuckLock);
    g_release = true;
  }
  g_stuckCv.notify_all();
  ASSERT_TRUE(Eventually([] { return !g_inside.load(); }, 5000));
  int rc = -1;
  ASSERT_TRUE(Eventually([&] { return (rc = server.comm->Initialize(nullptr)) != -1; }, 10000));
  server.port = LocalPort(server.impl->listenHandle());
  Recorder::get().reset();
  server.comm->AsynchRead(OnRead, true);
  Peers later;
  const int q = later.add(server.port);
  ASSERT_GE(q, 0);
  ASSERT_TRUE(SendAll(q, Frame(FRAGMENTATION_STRING, -1, Record("served"))));
  EXPECT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
    for (auto& d : v)
      if (d.data == "served")
        return true;
    return false;
  }));
}

namespace
{
const char kChildEnv[] = "YELVO_TEST_EXHAUST_FDS";

double CpuSeconds()
{
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool ReadLine(int fd, std::string& line, int ms = 20000)
{
  line.clear();
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end)
  {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    char ch = 0;
    if (::read(fd, &ch, 1) != 1)
      return false;
    if (ch == '\n')
      return true;
    line += ch;
  }
  return false;
}

void Say(int fd, const std::string& s)
{
  const std::string line = s + "\n";
  if (::write(fd, line.data(), line.size()) < 0)
    std::abort();
}
}  // namespace

// The child half of the next test: a server in a process whose descriptors
// run out. Skipped unless started by it.
TEST(TcpStall, DescriptorExhaustionChild)
{
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr)
    GTEST_SKIP() << "runs as the child of DescriptorExhaustionBacksOff";
  int in = -1, out = -1;
  ASSERT_EQ(std::sscanf(env, "%d,%d", &in, &out), 2);
  Recorder::get().reset();
  Server server;
  ASSERT_TRUE(server.start());
  EchoAndCloseOnEnd(server);
  yelvo_test::LogCapture log;
  log.Lines();  // opens what it needs while descriptors are there
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(in)) >= 0;)
    filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  Say(out, std::to_string(server.port));
  std::string line;
  ASSERT_TRUE(ReadLine(in, line)) << "connected";
  // The accept now fails for lack of descriptors: this process's CPU time
  // over one second shows whether the loop spins.
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = CpuSeconds() - cpu0;
  const int deferred = server.impl->acceptor()->deferredAccepts();
  for (int fd : filler)
    ::close(fd);
  Say(out, "cpu " + std::to_string(cpu) + " deferred " + std::to_string(deferred));
  ASSERT_TRUE(ReadLine(in, line)) << "served";
  Say(out, "records " + std::to_string(log.LinesWithText("Out of descriptors, accept paused for 100 ms").size()));
  ASSERT_TRUE(ReadLine(in, line)) << "quit";
}

// An accept failing with EMFILE was re-issued at once: the loop thread spun
// for as long as descriptors stayed exhausted.
TEST(TcpStall, DescriptorExhaustionBacksOff)
{
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer (built in with it here, and not recoverable)
  // checks an object's type through a pipe: with no descriptors left every
  // virtual call looks like a bad object. The plain and thread builds run it.
  GTEST_SKIP() << "needs descriptors for the sanitizer's own checks";
#endif
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const std::string env = std::string(kChildEnv) + "=" + std::to_string(toChild[0]) + "," + std::to_string(fromChild[1]);
  std::vector<std::string> envs{env};
  for (char** e = environ; *e != nullptr; ++e)
    envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=TcpStall.DescriptorExhaustionChild";
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  const int in = fromChild[0], out = toChild[1];
  // Ends the child however the test ends.
  struct Reap
  {
    pid_t pid;
    int in, out;
    int status = -1;
    bool wait(int ms)
    {
      for (int i = 0; i < ms / 10; ++i)
      {
        if (::waitpid(pid, &status, WNOHANG) == pid)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }
    ~Reap()
    {
      ::close(out);
      ::close(in);
      if (status == -1 && !wait(5000))
      {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  } reap{pid, in, out};

  std::string line;
  ASSERT_TRUE(ReadLine(in, line, 60000)) << "the child's port";
  const uint16_t port = uint16_t(std::stoi(line));
  Peers peers;
  const int p = peers.add(port);  // the kernel completes it; the accept cannot
  ASSERT_GE(p, 0);
  Say(out, "connected");
  ASSERT_TRUE(ReadLine(in, line, 30000));
  double cpu = 99;
  int deferred = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "cpu %lf deferred %d", &cpu, &deferred), 2) << line;
  EXPECT_LT(cpu, 0.3) << "the server's CPU time over one second without descriptors";
  EXPECT_GE(deferred, 1);
  // Descriptors are back: the waiting connection is accepted and served.
  ASSERT_TRUE(SendAll(p, Frame(FRAGMENTATION_STRING, -1, Record("PING"))));
  StreamReader reader(p);
  std::vector<std::string> got = reader.read(1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "PONG");
  Say(out, "served");
  ASSERT_TRUE(ReadLine(in, line, 30000));
  EXPECT_EQ(line, "records 1");
  Say(out, "quit");
  ASSERT_TRUE(reap.wait(30000));
  EXPECT_TRUE(WIFEXITED(reap.status) && WEXITSTATUS(reap.status) == 0) << "the child's own checks";
}
