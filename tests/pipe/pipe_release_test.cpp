// Finished pipe connections release their descriptor and memory when they
// end, and every acceptor rests (instead of spinning) while the process has
// no descriptor left, then serves again.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <malloc.h>

#include <fstream>

#include "pipe/YPIPEComm_Oneshot.h"
#include "pipe_comm_support.h"
#include "support/child_case.h"
#include "tcp/YTCPComm_Oneshot.h"
#include "tcp/YTCPComm_Strategy.h"

using namespace ptest;

namespace
{
const char kChildEnv[] = "YELVO_EXHAUST_CHILD";

// Resident memory of this process, in KiB.
long RssKiB()
{
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key)
  {
    if (key == "VmRSS:")
    {
      long kb = 0;
      in >> kb;
      return kb;
    }
    std::getline(in, key);
  }
  return 0;
}

// One raw connection that sends a record and goes.
bool ConnectSendClose(const Kind& k, const std::string& name)
{
  const std::string msg = Record("x");
  if (k.pipe == PIPE_NAMED)
  {
    NamedPipeStream s;
    if (NamedPipeConnector().connect(s, PipeAddr(name.c_str())) != 0)
      return false;
    const bool ok = s.send_n(msg.data(), msg.size()) == ssize_t(msg.size());
    s.close();
    return ok;
  }
  UserPipeStream s;
  if (UserPipeConnector().connect(s, PipeAddr(name.c_str())) != 0)
    return false;
  const bool ok = s.send_n(msg.data(), msg.size()) == ssize_t(msg.size());
  s.close();
  return ok;
}

// Whether the server's map holds h (activating handlers too).
bool Mapped(const End& e, int h)
{
  YComm_Impl* v = e.variant();
  if (auto* s = dynamic_cast<YSPIPEComm_Asynch_Server*>(v))
    return bool(s->acceptor()->find_and_hold(h));
  if (auto* s = dynamic_cast<YUPIPEComm_Asynch_Server*>(v))
    return bool(s->acceptor()->find_and_hold(h));
  if (auto* s = dynamic_cast<YSPIPEComm_Strategy_Server*>(v))
    return bool(s->acceptor()->find_and_hold(h));
  if (auto* s = dynamic_cast<YUPIPEComm_Strategy_Server*>(v))
    return bool(s->acceptor()->find_and_hold(h));
  return false;
}

struct ReleaseCase
{
  int kind;  // index into Kinds()
  int concurrency;
  int connections;
  const char* name;
};

const ReleaseCase kReleaseCases[] = {
    {0, CONCURRENCY_PROACTIVE, 5000, "SpipeAsynchProactive"},
    {0, CONCURRENCY_REACTIVE, 1000, "SpipeAsynchReactive"},
    {0, CONCURRENCY_THREAD, 300, "SpipeAsynchThread"},
    {1, CONCURRENCY_PROACTIVE, 1000, "UpipeAsynchProactive"},
    {2, CONCURRENCY_PROACTIVE, 1000, "SpipeStrategyProactive"},
    {3, CONCURRENCY_REACTIVE, 1000, "UpipeStrategyReactive"},
};

class PipeRelease : public PipeCommTest, public ::testing::WithParamInterface<ReleaseCase>
{
};

// Before, every finished connection kept its descriptor (and some 26 KB)
// until the server's DeInitialize: 5,000 connections, 5,000 descriptors.
TEST_P(PipeRelease, FinishedConnectionsLeaveNoDescriptorBehind)
{
  const ReleaseCase& c = GetParam();
  const Kind& k = Kinds()[size_t(c.kind)];
  End server(k, COMM_SERVER, "release", c.concurrency);
  ASSERT_TRUE(server.start());
  const std::string name = k.impl == IMPL_STRATEGY && k.pipe == PIPE_NAMED ? "20002" : "release";
  // The handle is still the connection's during its zero-length call.
  std::atomic<int> unmappedAtEnd{0};
  End* s = &server;
  Recorder::get().setHook([s, &unmappedAtEnd](int h, const std::string& data) {
    if (!data.empty())
      return;
    if (!Mapped(*s, h))
      ++unmappedAtEnd;
  });
  // Warm-up: whatever the first connection makes once.
  ASSERT_TRUE(ConnectSendClose(k, name));
  ASSERT_TRUE(Eventually([] { return Recorder::get().zeroCount() == 1; }));
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server).empty(); }));
  const size_t fds = CountFds();
  const long rss = RssKiB();
  for (int i = 0; i < c.connections; ++i)
    ASSERT_TRUE(ConnectSendClose(k, name)) << "connection " << i;
  EXPECT_TRUE(Eventually([&] { return Recorder::get().zeroCount() == size_t(c.connections) + 1; }, 60000))
      << Recorder::get().zeroCount();
  EXPECT_TRUE(Eventually([&] { return ServerHandles(server).empty(); }, 20000))
      << ServerHandles(server).size() << " finished connections still mapped";
  EXPECT_TRUE(Eventually([&] { return CountFds() <= fds; }, 20000)) << CountFds() << " descriptors, " << fds
                                                                     << " before: " << yelvo_test::DescriptorList();
  EXPECT_EQ(unmappedAtEnd.load(), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Nothing of the finished connections is held: what the allocator keeps
  // of freed memory goes back (the sanitizers hold it back on purpose).
  ::malloc_trim(0);
  EXPECT_LT(RssKiB() - rss, 16L * 1024) << "KiB grown over " << c.connections << " connections";
#else
  (void)rss;
#endif
  Recorder::get().setHook(nullptr);
  EXPECT_EQ(server.comm->DeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PipeRelease, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& i) { return std::string(i.param.name); });

// The one-shot pipe server's reactive handlers leave their map too.
TEST_F(PipeCommTest, OneshotReactiveConnectionsLeaveNoDescriptorBehind)
{
  YCommFactoryConfigData cfg(CHNL_PIPE);
  cfg.SetImplType(IMPL_ONESHOT);
  cfg.SetPipeType(PIPE_NAMED);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetConcurrType(CONCURRENCY_REACTIVE);
  cfg.SetPortNo(20007);
  YCommFactory f;
  YComm* server = f.StartNetwork(&cfg);
  ASSERT_NE(server, nullptr);
  server->AsynchRead(OnRead, true);
  auto* v = dynamic_cast<YSPIPEComm_Oneshot_Server*>(static_cast<YPIPEComm*>(server)->variant());
  ASSERT_NE(v, nullptr);
  auto mapped = [&] { return yelvo_oneshot::Snapshot(*v->acceptor()).size(); };
  const Kind& k = Kinds()[0];
  ASSERT_TRUE(ConnectSendClose(k, "20007"));
  ASSERT_TRUE(Eventually([&] { return Recorder::get().zeroCount() == 1 && mapped() == 0; }));
  const size_t fds = CountFds();
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(ConnectSendClose(k, "20007")) << i;
  EXPECT_TRUE(Eventually([&] { return Recorder::get().zeroCount() == 1001; }, 60000));
  EXPECT_TRUE(Eventually([&] { return mapped() == 0; }, 20000)) << mapped();
  EXPECT_TRUE(Eventually([&] { return CountFds() <= fds; }, 20000)) << CountFds() << " vs " << fds;
  server->DeInitialize();
  delete server;
}

// ---------------------------------------------------------------- exhaustion

double CpuSeconds()
{
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

YComm* g_echo = nullptr;

int EchoPing(char* data, unsigned int len, void* handle)
{
  if (len > 0 && g_echo != nullptr && std::string(data, len) == "PING")
    g_echo->Write(reinterpret_cast<unsigned char*>(const_cast<char*>("PONG")), 4, handle);
  return 0;
}

size_t SocketFiles(const std::string& dir)
{
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return 0;
  while (dirent* e = ::readdir(d))
  {
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
      ++n;
  }
  ::closedir(d);
  return n;
}

std::vector<int> FillDescriptors()
{
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;)
    filler.push_back(fd);
  return filler;
}

void Release(std::vector<int>& filler)
{
  for (int fd : filler)
    ::close(fd);
  filler.clear();
}

// The child: a server of the kind named by the environment, in a process
// whose descriptors run out while a client connects.
TEST_F(PipeCommTest, ExhaustionChild)
{
  const char* kind = std::getenv(kChildEnv);
  if (kind == nullptr)
    GTEST_SKIP() << "runs as the child of the exhaustion cases";
  const std::string which = kind;
  const bool pipe = which.rfind("pipe", 0) == 0;
  // ACE makes its process reactor on first use and then raises the
  // descriptor limit to its own size: made now, before the limit is lowered.
  ASSERT_NE(ACE_Reactor::instance(), nullptr);
  YCommFactoryConfigData cfg(pipe ? CHNL_PIPE : CHNL_TCP);
  cfg.SetCommType(COMM_SERVER);
  if (which == "pipe-asynch")
    Configure(cfg, Kinds()[0], COMM_SERVER, "exhaust");
  else if (which == "pipe-oneshot")
  {
    cfg.SetImplType(IMPL_ONESHOT);
    cfg.SetPipeType(PIPE_NAMED);
    cfg.SetPortNo(20011);
  }
  else
  {
    cfg.SetImplType(which == "tcp-strategy" ? IMPL_STRATEGY : IMPL_ONESHOT);
    cfg.SetConcurrType(CONCURRENCY_REACTIVE);
    cfg.SetServerAdd("127.0.0.1");
    cfg.SetPortNo(0);
    cfg.DisableCompression();
    cfg.DisableDataPacking();
    cfg.DisableDataUnPacking();
    cfg.SetFragmentationType(FRAGMENTATION_STRING);
  }
  YCommFactory f;
  g_echo = f.StartNetwork(&cfg);
  ASSERT_NE(g_echo, nullptr);
  g_echo->AsynchRead(EchoPing, true);

  // The client's socket is made while descriptors are there; its connect
  // needs none.
  sockaddr_storage sa{};
  socklen_t salen = 0;
  int client = -1;
  if (pipe)
  {
    std::string canonical, path;
    ASSERT_EQ(yelvo_pipe::CanonicalName(which == "pipe-asynch" ? "exhaust" : "20011", &canonical), 0);
    ASSERT_EQ(yelvo_pipe::SocketPath(dir, canonical, &path), 0);
    auto* un = reinterpret_cast<sockaddr_un*>(&sa);
    un->sun_family = AF_UNIX;
    std::snprintf(un->sun_path, sizeof un->sun_path, "%s", path.c_str());
    salen = sizeof(sockaddr_un);
    client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  else
  {
    YComm_Impl* v = static_cast<YTCPComm*>(g_echo)->variant();
    ACE_HANDLE listen = ACE_INVALID_HANDLE;
    if (auto* st = dynamic_cast<YTCPComm_Strategy_Server*>(v))
      listen = st->acceptor()->get_handle();
    else if (auto* os = dynamic_cast<YTCPComm_Oneshot_Server*>(v))
      listen = os->acceptor()->acceptor().get_handle();
    ASSERT_NE(listen, ACE_INVALID_HANDLE);
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(LocalPort(listen));
    salen = sizeof(sockaddr_in);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(client, 0);
  const std::string ping = which == "tcp-oneshot" ? std::string("PING") : Record("PING");
  const std::string pong = which == "tcp-oneshot" ? std::string("PONG") : Record("PONG");

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> filler = FillDescriptors();
  ASSERT_EQ(errno, EMFILE);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), salen), 0) << errno;
  ASSERT_EQ(::send(client, ping.data(), ping.size(), MSG_NOSIGNAL), ssize_t(ping.size()));
  // The accept fails for lack of descriptors: the CPU time over one second
  // shows whether anything spins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu = CpuSeconds() - cpu0;
  Release(filler);
  std::fprintf(stderr, "cpu %.3f\n", cpu);
  EXPECT_LT(cpu, 0.3) << "CPU seconds over one second without descriptors";
  // Descriptors are back: the waiting client is accepted and answered.
  EXPECT_EQ(RecvN(client, pong.size(), 10000), pong);
  ::close(client);

  if (pipe)
  {
    // A DeInitialize with no descriptor to spare still removes the socket file.
    ASSERT_EQ(SocketFiles(dir), 1u);
    filler = FillDescriptors();
    g_echo->DeInitialize();
    Release(filler);
    EXPECT_EQ(SocketFiles(dir), 0u) << "the server's socket file is left behind";
  }
  g_echo->DeInitialize();
  delete g_echo;
  g_echo = nullptr;
  std::fprintf(stderr, "child done\n");
}

class PipeExhaustion : public PipeCommTest, public ::testing::WithParamInterface<const char*>
{
};

// Before, the pipe server's loop spun on the failing accept (a full core),
// the one-shot acceptors reported every failed try, and a pipe server's
// socket file outlived a DeInitialize made at the limit.
TEST_P(PipeExhaustion, AcceptRestsAtTheDescriptorLimitAndRecovers)
{
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer (built in with it here) needs descriptors for
  // its own checks; the plain and thread builds run it.
  GTEST_SKIP() << "needs descriptors for the sanitizer's own checks";
#endif
  const std::string path = dir + ".out";
  yelvo_test::ChildResult r = yelvo_test::RunChildCase(
      "PipeCommTest.ExhaustionChild", {std::string(kChildEnv) + "=" + GetParam()}, path, 90000, true);
  EXPECT_TRUE(r.passed()) << r.stderrText.substr(0, 4000);
  EXPECT_NE(r.stderrText.find("child done"), std::string::npos);
  size_t reports = 0;
  for (size_t at = 0; (at = r.stderrText.find("Out of descriptors, accept paused for 100 ms", at)) != std::string::npos;
       ++at)
    ++reports;
  EXPECT_EQ(reports, 1u) << "one report for the episode:\n" << r.stderrText.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipeExhaustion,
                         ::testing::Values("pipe-asynch", "pipe-oneshot", "tcp-strategy", "tcp-oneshot"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });
}  // namespace
