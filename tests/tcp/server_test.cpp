// The proactor TCP server with raw-socket peers: writes to one, some and all
// clients, many connections, closes, roles.
#include "tests/tcp/tcp_support.h"

using namespace ttest;

namespace
{
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

int WriteAllText(YComm* comm, std::string s) { return comm->WriteAll(U(s), unsigned(s.size())); }
}  // namespace

// Clients that never send still get everything: reads and writes of one
// socket do not wait for each other.
TEST(TcpServer, WriteAllFanOutToIdleClients)
{
  for (int n : {1, 3, 16})
  {
    SCOPED_TRACE(n);
    Server s;
    ASSERT_TRUE(s.start());
    Peers peers;
    for (int i = 0; i < n; ++i)
      ASSERT_GE(peers.add(s.port), 0);
    ASSERT_TRUE(s.waitClients(n));
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i)
    {
      sent.push_back("message " + std::to_string(i));
      ASSERT_EQ(WriteAllText(s.comm, sent.back()), 0);
    }
    for (int fd : peers.fds)
      EXPECT_EQ(StreamReader(fd).read(sent.size()), sent);
    EXPECT_TRUE(s.waitStoreEmpty());
  }
}

// 64 clients that read nothing while a burst far beyond their socket
// buffers is written: every WriteAll returns at once (0, or -1 when the send
// task cannot take more), and once the clients read, each gets the accepted
// messages in order and the store empties.
TEST(TcpServer, WriteAllBurstToSixtyFourStalledClients)
{
  alarm(60);
  Server s;
  ASSERT_TRUE(s.start());
  Peers peers;
  const int clients = 64;
  for (int i = 0; i < clients; ++i)
    ASSERT_GE(peers.add(s.port), 0);
  ASSERT_TRUE(s.waitClients(clients));
  std::vector<std::string> sent;
  int refused = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < 600; ++i)
  {
    std::string msg = std::to_string(i) + ":" + std::string(1000, char('a' + i % 26));
    if (WriteAllText(s.comm, msg) == 0)
      sent.push_back(msg);
    else
      ++refused;
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(refused, 0);
  for (int fd : peers.fds)
  {
    std::vector<std::string> got = StreamReader(fd).read(sent.size(), 20000);
    EXPECT_EQ(got, sent);
  }
  EXPECT_TRUE(s.waitStoreEmpty(20000));
  alarm(0);
}

TEST(TcpServer, WriteNDuplicateAndUnknownHandles)
{
  Server s;
  ASSERT_TRUE(s.start());
  Peers peers;
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(peers.add(s.port), 0);
  int h0 = s.handleOf(peers.fds[0]);
  int h2 = s.handleOf(peers.fds[2]);
  ASSERT_GE(h0, 0);
  ASSERT_GE(h2, 0);
  std::string msg = "to some";
  std::list<void*> some = {H(h0), H(h0), H(h2), H(100000)};
  EXPECT_EQ(s.comm->WriteN(U(msg), unsigned(msg.size()), &some), 0);
  EXPECT_EQ(StreamReader(peers.fds[0]).read(2), (std::vector<std::string>{msg, msg}));
  EXPECT_EQ(StreamReader(peers.fds[2]).read(1), (std::vector<std::string>{msg}));
  EXPECT_TRUE(StreamReader(peers.fds[1]).read(1, 200).empty());
  EXPECT_TRUE(s.waitStoreEmpty());

  std::list<void*> unknown = {H(100000), H(-1)};
  EXPECT_EQ(s.comm->WriteN(U(msg), unsigned(msg.size()), &unknown), -1);
  EXPECT_EQ(s.impl->storedPackets(), 0u);
  EXPECT_EQ(s.comm->WriteN(U(msg), unsigned(msg.size()), nullptr), -1);
  EXPECT_EQ(s.comm->WriteN(U(msg), 0, &some), 0);
  EXPECT_EQ(s.comm->Write(U(msg), 0, H(h0)), 0);
  EXPECT_EQ(s.comm->Write(U(msg), unsigned(msg.size()), H(100000)), -1);
  EXPECT_EQ(s.impl->storedPackets(), 0u);
}

TEST(TcpServer, WriteWithoutClients)
{
  Server s;
  ASSERT_TRUE(s.start());
  std::string msg = "nobody";
  EXPECT_EQ(WriteAllText(s.comm, msg), -1);
  std::list<void*> none = {H(5)};
  EXPECT_EQ(s.comm->WriteN(U(msg), unsigned(msg.size()), &none), -1);
  EXPECT_EQ(s.comm->WriteAll(U(msg), 0), 0);
  EXPECT_EQ(s.impl->storedPackets(), 0u);
}

// A message that no batch can hold is refused at once instead of blocking
// its connection for good.
TEST(TcpServer, OversizedWritesRefused)
{
  struct Case
  {
    int threshold;
    unsigned fits;
  };
  const Case cases[] = {{32767, 32762}, {100000, 32762}, {0, 32762}, {100, 95}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.threshold);
    Options o;
    o.sizeThreshold = c.threshold;
    Server s(o);
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    int h = s.handleOf(fd);
    ASSERT_GE(h, 0);
    std::string ok(c.fits, 'k');
    std::string big(c.fits + 1, 'b');
    std::list<void*> one = {H(h)};
    EXPECT_EQ(s.comm->Write(U(big), unsigned(big.size()), H(h)), -1);
    EXPECT_EQ(s.comm->WriteAll(U(big), unsigned(big.size())), -1);
    EXPECT_EQ(s.comm->WriteN(U(big), unsigned(big.size()), &one), -1);
    EXPECT_EQ(s.impl->storedPackets(), 0u);
    EXPECT_EQ(s.comm->Write(U(ok), unsigned(ok.size()), H(h)), 0);
    EXPECT_EQ(StreamReader(fd).read(1), (std::vector<std::string>{ok}));
  }
}

TEST(TcpServer, TwoHundredConnections)
{
  auto t0 = Clock::now();
  Recorder::get().reset();
  Server s;
  ASSERT_TRUE(s.start());
  Peers peers;
  const int n = 200;
  for (int i = 0; i < n; ++i)
  {
    int fd = peers.add(s.port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("ping " + std::to_string(i)))));
  }
  ASSERT_TRUE(Recorder::get().waitCount(n, 20000));
  for (auto& d : Recorder::get().all())
  {
    std::string reply = "pong " + d.data.substr(5);
    ASSERT_EQ(s.comm->Write(U(reply), unsigned(reply.size()), H(d.handle)), 0);
  }
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(StreamReader(peers.fds[size_t(i)]).read(1), (std::vector<std::string>{"pong " + std::to_string(i)}));
  EXPECT_TRUE(s.waitStoreEmpty());
  EXPECT_EQ(Recorder::get().zeroCount(), 0u);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
}

// A peer that closes: one zero-length call; the socket stays open until
// CloseConnection, and is then closed exactly once.
TEST(TcpServer, PeerCloseSemantics)
{
  Recorder::get().reset();
  Server s;
  ASSERT_TRUE(s.start());
  int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("bye"))));
  ASSERT_TRUE(Recorder::get().waitCount(1));
  const int h = Recorder::get().all()[0].handle;
  ::close(fd);
  ASSERT_TRUE(Recorder::get().waitCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Recorder::get().zeroCount(h), 1u);
  EXPECT_EQ(Recorder::get().all().size(), 2u);
  int type = 0;
  socklen_t len = sizeof type;
  EXPECT_EQ(::getsockopt(h, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(s.impl->clientCount(), 1);
  // The close is deliberate and abortive: SO_LINGER on with no time.
  linger lg{};
  len = sizeof lg;
  ASSERT_EQ(::getsockopt(h, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 0);

  EXPECT_EQ(s.comm->CloseConnection(H(h)), 0);
  EXPECT_EQ(s.comm->CloseConnection(H(h)), -1);
  EXPECT_TRUE(Eventually([&] { return !FdOpen(h); }));
  // Whatever now gets that number is not the server's to close.
  int fresh = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fresh, 0);
  s.comm->Close();
  s.stop();
  EXPECT_TRUE(FdOpen(fresh));
  ::close(fresh);
  EXPECT_EQ(Recorder::get().zeroCount(h), 1u);
}

// A reset peer makes the next send fail: the application hears of it once,
// however many writes follow, and their shares are given back.
TEST(TcpServer, SendFailureReportedOnce)
{
  Recorder::get().reset();
  Server s;
  ASSERT_TRUE(s.start());
  int fd = Connect(s.port);
  ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("hello"))));
  ASSERT_TRUE(Recorder::get().waitCount(1));
  const int h = Recorder::get().all()[0].handle;
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  std::string msg(1000, 'w');
  for (int i = 0; i < 30; ++i)
  {
    s.comm->Write(U(msg), unsigned(msg.size()), H(h));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(Recorder::get().waitFor([&](const std::vector<Delivery>& v) {
    for (auto& d : v)
      if (d.handle == h && d.data.empty())
        return true;
    return false;
  }));
  EXPECT_TRUE(s.waitStoreEmpty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Recorder::get().zeroCount(h), 1u);
  EXPECT_EQ(s.comm->CloseConnection(H(h)), 0);
}

TEST(TcpServer, CloseConnectionFromInsideTheCallback)
{
  Recorder::get().reset();
  Server s;
  ASSERT_TRUE(s.start());
  YComm* comm = s.comm;
  Recorder::get().setHook([comm](int h, const std::string& data) {
    if (data == "close me" || data.empty())
      comm->CloseConnection(H(h));
  });
  Peers peers;
  int a = peers.add(s.port);
  int b = peers.add(s.port);
  // More frames behind the one that closes: none of them is delivered.
  ASSERT_TRUE(SendAll(a, Frame(FRAGMENTATION_STRING, -1, Record("close me") + Record("not this")) +
                             Frame(FRAGMENTATION_STRING, -1, Record("nor this"))));
  EXPECT_TRUE(SeesClose(a));
  // The zero-length call of a peer close, closing from inside it.
  ASSERT_TRUE(SendAll(b, Frame(FRAGMENTATION_STRING, -1, Record("hi"))));
  ASSERT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
    for (auto& d : v)
      if (d.data == "hi")
        return true;
    return false;
  }));
  ::shutdown(b, SHUT_WR);
  EXPECT_TRUE(Eventually([&] { return s.impl->clientCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> got;
  for (auto& d : Recorder::get().all())
    got.push_back(d.data);
  EXPECT_EQ(got, (std::vector<std::string>{"close me", "hi", ""}));
  Recorder::get().setHook(nullptr);
}

// Closes while peers send and the server writes to everyone.
TEST(TcpServer, CloseConnectionDuringTraffic)
{
  Recorder::get().reset();
  Server s;
  ASSERT_TRUE(s.start());
  Peers peers;
  const int n = 8;
  for (int i = 0; i < n; ++i)
    ASSERT_GE(peers.add(s.port), 0);
  ASSERT_TRUE(s.waitClients(n));
  std::vector<int> handles = s.handles();
  std::atomic<bool> run{true};
  std::thread writer([&] {
    std::string msg = "to all";
    while (run)
    {
      s.comm->WriteAll(U(msg), unsigned(msg.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> senders;
  for (int fd : peers.fds)
    senders.emplace_back([fd, &run] {
      std::string f = Frame(FRAGMENTATION_STRING, -1, Record("traffic"));
      char sink[4096];
      while (run)
      {
        if (!SendAll(fd, f))
          break;
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0)
        {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int h : handles)
  {
    EXPECT_EQ(s.comm->CloseConnection(H(h)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run = false;
  writer.join();
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(s.impl->clientCount(), 0);
  EXPECT_TRUE(s.waitStoreEmpty());
  for (int fd : peers.fds)
    EXPECT_TRUE(SeesClose(fd));
}

TEST(TcpServer, AsynchReadToggleArmsOnce)
{
  Recorder::get().reset();
  Options o;
  o.readCallback = false;
  Server s(o);
  ASSERT_TRUE(s.start());
  Peers peers;
  int fd = peers.add(s.port);
  ASSERT_TRUE(s.waitClients(1));
  // Sent before anyone listens: kept in the socket until receiving starts.
  ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("early"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Recorder::get().all().empty());
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(s.comm->AsynchRead(OnRead, true), 0);
    EXPECT_EQ(s.comm->AsynchRead(OnRead, false), 0);
  }
  EXPECT_EQ(s.comm->AsynchRead(OnRead, true), 0);
  ASSERT_TRUE(Recorder::get().waitCount(1));
  ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("later"))));
  ASSERT_TRUE(Recorder::get().waitCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = Recorder::get().all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "early");
  EXPECT_EQ(got[1].data, "later");
  EXPECT_EQ(s.impl->clientCount(), 1);
}

TEST(TcpServer, InitialAcceptsFromBacklogAreBounded)
{
  for (unsigned backlog : {0u, 1u, 4294967295u})
  {
    SCOPED_TRACE(backlog);
    Options o;
    o.backlog = backlog;
    Server s(o);
    ASSERT_TRUE(s.start());
    Peers peers;
    for (int i = 0; i < 4; ++i)
      ASSERT_GE(peers.add(s.port), 0);
    EXPECT_TRUE(s.waitClients(4));
    EXPECT_LE(s.impl->acceptor()->outstandingAccepts(), 256);
  }
}

TEST(TcpServer, BindFailureIsReported)
{
  Server first;
  ASSERT_TRUE(first.start());
  YCommFactoryConfigData cfg(CHNL_TCP);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetServerAdd("127.0.0.1");
  cfg.SetPortNo(first.port);  // taken
  YCommFactory factory;
  auto t0 = Clock::now();
  EXPECT_EQ(factory.StartNetwork(&cfg), nullptr);
  cfg.SetServerAdd("192.0.2.1");  // not an address of this host
  cfg.SetPortNo(0);
  EXPECT_EQ(factory.StartNetwork(&cfg), nullptr);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

namespace
{
// Stops and joins a helper thread however the test leaves its scope: a
// failed ASSERT returns early, and a joinable std::thread would abort.
class StopAndJoin
{
public:
  StopAndJoin(std::atomic<bool>& run, std::thread& t) : run_(run), t_(t) {}
  ~StopAndJoin()
  {
    run_ = false;
    if (t_.joinable())
      t_.join();
  }

private:
  std::atomic<bool>& run_;
  std::thread& t_;
};

std::atomic<YComm*> g_adopter{nullptr};
std::atomic<int> g_handedOver{0};
int HandOver(void* handle)
{
  YComm* adopter = g_adopter.load();
  if (adopter != nullptr && adopter->UpdateClientHandle(handle) == 1)
    ++g_handedOver;
  return 0;
}
}  // namespace

// An acceptor (4) hands every socket to a communicator (8), which serves it,
// while the communicator writes to everyone it holds.
TEST(TcpServer, AcceptorToCommunicatorHandOff)
{
  Recorder::get().reset();
  g_handedOver = 0;
  Options oa;
  oa.role = COMM_ACCEPTOR;
  oa.readCallback = false;
  Server acceptor(oa);
  Options oc;
  oc.role = COMM_COMMUNICATOR;
  Server communicator(oc);
  ASSERT_TRUE(communicator.start());
  g_adopter = communicator.comm;
  ASSERT_TRUE(acceptor.start());
  EXPECT_EQ(acceptor.comm->HandleReceiver(HandOver), 0);
  EXPECT_EQ(communicator.impl->listenHandle(), ACE_INVALID_HANDLE);

  std::atomic<bool> run{true};
  std::thread writer([&] {
    std::string msg = "broadcast";
    while (run)
    {
      communicator.comm->WriteAll(U(msg), unsigned(msg.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  StopAndJoin writerEnds(run, writer);
  Peers peers;
  const int n = 10;
  for (int i = 0; i < n; ++i)
  {
    int fd = peers.add(acceptor.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("via " + std::to_string(i)))));
  }
  EXPECT_TRUE(Recorder::get().waitCount(n));
  // The count is raised after UpdateClientHandle returns, possibly after the
  // adopted connection's first delivery.
  EXPECT_TRUE(Eventually([] { return g_handedOver.load() == n; }));
  EXPECT_EQ(acceptor.impl->clientCount(), 0);
  EXPECT_EQ(communicator.impl->clientCount(), n);
  run = false;
  writer.join();
  for (auto& d : Recorder::get().all())
  {
    std::string reply = "back to " + d.data;
    EXPECT_EQ(communicator.comm->Write(U(reply), unsigned(reply.size()), H(d.handle)), 0);
  }
  for (int i = 0; i < n; ++i)
  {
    bool found = false;
    StreamReader r(peers.fds[size_t(i)]);
    for (int tries = 0; tries < 100 && !found; ++tries)
      for (auto& m : r.read(1000, 50))
        if (m == "back to via " + std::to_string(i))
          found = true;
    EXPECT_TRUE(found) << i;
  }
  g_adopter = nullptr;
}

TEST(TcpServer, AcceptorWithoutCallbackClosesTheSocket)
{
  Options o;
  o.role = COMM_ACCEPTOR;
  Server s(o);
  ASSERT_TRUE(s.start());
  int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SeesClose(fd));
  ::close(fd);
}

TEST(TcpServer, UpdateClientHandleRefusesWhatIsNotAConnectedTcpSocket)
{
  Options o;
  o.role = COMM_COMMUNICATOR;
  Server s(o);
  ASSERT_TRUE(s.start());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  int unixPair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unixPair), 0);
  for (int bad : {-1, 100000, pipefd[0], unconnected, udp, unixPair[0]})
    EXPECT_EQ(s.comm->UpdateClientHandle(H(bad)), -1) << bad;
  for (int fd : {pipefd[0], pipefd[1], unconnected, udp, unixPair[0], unixPair[1]})
  {
    EXPECT_TRUE(FdOpen(fd));
    ::close(fd);
  }
  EXPECT_EQ(s.impl->clientCount(), 0);

  // A real connection is adopted, once.
  Server listener;
  ASSERT_TRUE(listener.start());
  int peer = Connect(listener.port);
  int theirs = listener.handleOf(peer);
  ASSERT_GE(theirs, 0);
  int mine = ::dup(peer);
  EXPECT_EQ(s.comm->UpdateClientHandle(H(mine)), 1);
  EXPECT_EQ(s.comm->UpdateClientHandle(H(mine)), -1);
  EXPECT_EQ(s.impl->clientCount(), 1);
  ::close(peer);
}

// A key that cannot be posted (the send task's queue is full) gives its
// share of the stored packet back; the write reports -1.
// Each connection holds at most one flush command, so the queue fills only
// through several connections.
TEST(TcpServer, FullSendQueueGivesTheShareBack)
{
  Server s;
  ASSERT_TRUE(s.start());
  Peers peers;
  const int kPeers = 10;
  std::vector<int> handles;
  for (int i = 0; i < kPeers; ++i)
  {
    int fd = peers.add(s.port);
    ASSERT_GE(fd, 0);
    handles.push_back(s.handleOf(fd));
    ASSERT_GE(handles.back(), 0);
  }
  CYMsg_Queue* queue = s.impl->acceptor()->getTask()->getMsgQueue();
  std::vector<bool> accepted;
  {
    // The send task waits for the mutex, so the queue only grows.
    YLockGuard hold(s.impl->serverMutex());
    queue->high_water_mark(4 * sizeof(void*));
    queue->low_water_mark(4 * sizeof(void*));
    std::string msg = "queued";
    int ok = 0;
    int refused = 0;
    for (int h : handles)
    {
      int rc = s.comm->Write(U(msg), unsigned(msg.size()), H(h));
      (rc == 0 ? ok : refused)++;
      accepted.push_back(rc == 0);
    }
    EXPECT_GE(ok, 1);
    EXPECT_GE(refused, 1);
    // The first flush may already have been taken off the queue.
    EXPECT_EQ(s.impl->storedPackets(), size_t(ok));
    queue->high_water_mark(4194304);
    queue->low_water_mark(4194304);
  }
  for (int i = 0; i < kPeers; ++i)
  {
    if (accepted[size_t(i)])
    {
      EXPECT_EQ(StreamReader(peers.fds[size_t(i)]).read(1), (std::vector<std::string>{"queued"}));
    }
  }
  EXPECT_TRUE(s.waitStoreEmpty());
}

// Adoptions from the application's thread while the loop thread accepts:
// both bind under the server mutex, and every socket is closed once.
TEST(TcpServer, UpdateClientHandleDuringAccepts)
{
  Recorder::get().reset();
  Server s;
  ASSERT_TRUE(s.start());
  Server other;
  ASSERT_TRUE(other.start());
  Peers accepted;
  Peers adoptedPeers;
  const int n = 30;
  std::vector<int> adopted;
  for (int i = 0; i < n; ++i)
  {
    int peer = adoptedPeers.add(other.port);
    ASSERT_GE(peer, 0);
    int theirs = other.handleOf(peer);
    ASSERT_GE(theirs, 0);
    adopted.push_back(::dup(peer));
  }
  std::thread connector([&] {
    for (int i = 0; i < n; ++i)
    {
      int fd = accepted.add(s.port);
      if (fd >= 0)
        SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("accepted " + std::to_string(i))));
    }
  });
  int ok = 0;
  for (int fd : adopted)
    ok += s.comm->UpdateClientHandle(H(fd)) == 1 ? 1 : 0;
  connector.join();
  EXPECT_EQ(ok, n);
  EXPECT_TRUE(s.waitClients(2 * n));
  EXPECT_TRUE(Recorder::get().waitCount(n));
  s.stop();
  for (int fd : accepted.fds)
    EXPECT_TRUE(SeesClose(fd));
  for (int fd : adopted)
    EXPECT_FALSE(FdOpen(fd));
}

// Close while connections keep arriving: an accept completing on the loop
// thread must not leave a fresh accept behind the cancel (it would never
// complete, and its buffers would leak). A later Initialize accepts again,
// more than once.
TEST(TcpServer, CloseDuringAConnectStormLeavesNoAcceptBehind)
{
  Server s;
  ASSERT_TRUE(s.start());
  for (int round = 0; round < 5; ++round)
  {
    SCOPED_TRACE(round);
    const uint16_t port = LocalPort(s.impl->listenHandle());
    std::atomic<bool> stop(false);
    std::atomic<int> connected(0);
    std::thread storm([&] {
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (!stop.load() && Clock::now() < end)
      {
        const int fd = Connect(port);
        if (fd >= 0)
        {
          ++connected;
          ::close(fd);
        }
      }
    });
    EXPECT_TRUE(Eventually([&] { return connected.load() >= 20; }));
    EXPECT_EQ(0, s.impl->Close());
    EXPECT_EQ(0, s.impl->acceptor()->outstandingAccepts());
    stop = true;
    storm.join();
    ASSERT_EQ(0, s.impl->Initialize(&s.cfg));
    Peers peers;
    for (int i = 0; i < 3; ++i)
      ASSERT_GE(peers.add(LocalPort(s.impl->listenHandle())), 0);
    EXPECT_TRUE(s.waitClients(3));
  }
}

// Close, then an Initialize whose listen fails: the acceptor's connection
// maps are gone, and the writes must say so rather than use them.
TEST(TcpServer, WritesAfterAFailedReinitializeAreRefused)
{
  Server s;
  ASSERT_TRUE(s.start());
  unsigned char msg[] = "hello";
  EXPECT_EQ(-1, s.impl->Write(msg, 5, H(12345)));  // a write that looked the map up
  ASSERT_EQ(0, s.impl->Close());
  Server taken;
  ASSERT_TRUE(taken.start());
  s.cfg.SetPortNo(taken.port);
  EXPECT_EQ(-1, s.impl->Initialize(&s.cfg));
  EXPECT_EQ(-1, s.impl->Write(msg, 5, H(12345)));
  EXPECT_EQ(-1, s.impl->WriteAll(msg, 5));
  std::list<void*> handles{H(12345)};
  EXPECT_EQ(-1, s.impl->WriteN(msg, 5, &handles));
}
