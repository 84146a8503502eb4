// The proactor client on its own: wire bytes against a raw listener, connect
// outcomes, lifecycle, receive modes, peer close and Close from the callback.
#include "tests/tcpclient/client_support.h"

#include "tests/support/log_capture.h"

using namespace ctest;

namespace
{
// Frames of one header kind read off a raw peer: the bodies, in order.
std::vector<std::string> ReadFrames(int fd, int kind, size_t wantBytes, int ms = 10000)
{
  std::string all = RecvN(fd, wantBytes, ms);
  std::vector<std::string> out;
  const size_t h = kind == FRAGMENTATION_STRING ? 5 : 4;
  size_t p = 0;
  while (p + h <= all.size())
  {
    uint32_t len = 0;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(all.data() + p);
    if (kind == FRAGMENTATION_STRING)
      len = uint32_t(std::stoul(all.substr(p, 5)));
    else if (kind == FRAGMENTATION_MSB_FIRST)
      len = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
    else
      len = (uint32_t(u[3]) << 24) | (uint32_t(u[2]) << 16) | (uint32_t(u[1]) << 8) | u[0];
    if (p + h + len > all.size())
      break;
    out.push_back(all.substr(p + h, len));
    p += h + len;
  }
  return out;
}
}  // namespace

TEST(ClientConnect, ConnectsWithNameAndStatus)
{
  Server srv;
  ASSERT_TRUE(srv.start());
  Client cl;
  ASSERT_EQ(1, cl.start(srv.port));
  EXPECT_EQ("TCP_CLIENT_127.0.0.1:" + std::to_string(srv.port), std::string(cl.impl()->GetConnectionName()));
  EXPECT_EQ(0, cl.impl()->GetConnectStatus());  // the front reset it
  EXPECT_NE(nullptr, cl.handler());
  EXPECT_TRUE(srv.waitClients(1));
  // A second Initialize while connected is refused and leaves the connection.
  EXPECT_EQ(-1, cl.comm->Initialize(nullptr));
  ASSERT_GE(cl.send("still here"), 0);
  EXPECT_TRUE(Recorder::get().waitCount(1));
}

TEST(ClientConnect, FailuresReturnPromptly)
{
  struct Case
  {
    const char* name;
    const char* address;
    bool closedPort;
  };
  const Case cases[] = {
      {"no listener", "127.0.0.1", true},
      {"bad numeric address", "999.1.2.3", false},
      {"empty address", "", false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Client cl;
    cl.cfg.SetServerAdd(c.address);
    ClosedPort closed;
    ASSERT_NE(0, closed.port);
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, cl.start(c.closedPort ? closed.port : 1));
    // Milliseconds in practice; the bound only has to tell it from the
    // 30-second connect wait on a loaded machine.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(nullptr, cl.handler());
    // And it can still connect later.
    Server srv;
    ASSERT_TRUE(srv.start());
    cl.cfg.SetServerAdd("127.0.0.1");
    EXPECT_EQ(1, cl.start(srv.port));
  }
}

TEST(ClientConnect, RefusedConnectIsLogged)
{
  yelvo_test::LogCapture capture;
  Client cl;
  cl.cfg.setActivityLogType(YLOG_TRACE);
  ClosedPort closed;
  ASSERT_NE(0, closed.port);
  EXPECT_EQ(-1, cl.start(closed.port));
  EXPECT_FALSE(capture.LinesWithText("Handle connect failed").empty());
}

TEST(ClientLifecycle, ReconnectAfterCloseAndRepeat)
{
  Server srv;
  ASSERT_TRUE(srv.start());
  for (int mode : {1, 0})
  {
    ClientOptions co;
    co.queued = mode;
    Client cl(co);
    for (int round = 0; round < 10; ++round)
    {
      SCOPED_TRACE(round);
      Recorder::get().reset();
      ClientRec().reset();
      ASSERT_EQ(1, cl.start(srv.port));
      const std::string m = "round " + std::to_string(round);
      ASSERT_GE(cl.send(m), 0);
      // The server may still report the previous connection's end.
      int handle = -1;
      ASSERT_TRUE(Recorder::get().waitFor([&](const std::vector<Delivery>& v) {
        for (auto& d : v)
          if (d.data == m)
            handle = d.handle;
        return handle != -1;
      }));
      ASSERT_GE(srv.comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(m.data())),
                                unsigned(m.size()), H(handle)),
                0);
      ASSERT_TRUE(ClientRec().waitCount(1));
      EXPECT_EQ(m, ClientRec().all()[0].data);
      if (round % 2 == 0)
        EXPECT_EQ(0, cl.comm->Close());
      else
        EXPECT_EQ(0, cl.comm->DeInitialize());
      EXPECT_EQ(0, cl.comm->Close());  // a second Close returns at once
      EXPECT_EQ(-1, cl.send("after close"));
    }
  }
  // Destroyed without DeInitialize after Close.
  Client last;
  ASSERT_EQ(1, last.start(srv.port));
  last.comm->Close();
  delete last.comm;
  last.comm = nullptr;
}

TEST(ClientWrite, GoldenBytesPerHeaderKind)
{
  const std::string msg = "0123456789";
  for (FRAGMENTATION_TYPE kind : {FRAGMENTATION_STRING, FRAGMENTATION_MSB_FIRST, FRAGMENTATION_LSB_FIRST})
  {
    SCOPED_TRACE(int(kind));
    RawListener l;
    ClientOptions co;
    co.kind = kind;
    Client cl(co);
    ASSERT_EQ(1, cl.start(l.port));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    ASSERT_GE(cl.send(msg), 0);
    const std::string want = Header(kind, 15) + "00010" + msg;
    EXPECT_EQ(want, RecvN(peer, want.size()));
  }
}

TEST(ClientWrite, WriteAndWriteNBehaveAsWriteAll)
{
  RawListener l;
  ClientOptions co;
  co.packing = false;
  co.unpacking = false;
  Client cl(co);
  EXPECT_EQ(-1, cl.send("before connect"));
  ASSERT_EQ(1, cl.start(l.port));
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  unsigned char a[] = "aaa";
  unsigned char b[] = "bbbb";
  std::list<void*> none;
  EXPECT_EQ(0, cl.comm->Write(a, 3, static_cast<void*>(nullptr)));
  EXPECT_EQ(0, cl.comm->WriteN(b, 4, &none));
  EXPECT_EQ(0, cl.comm->WriteAll(a, 0));  // nothing to send, no failure
  EXPECT_EQ("00003aaa00004bbbb", RecvN(peer, 17));
  EXPECT_EQ(1, cl.impl()->UpdateClientHandle(nullptr));
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(-1, cl.comm->Read(data, len, nullptr));
}

TEST(ClientWrite, OversizedIsRefusedPromptlyAndLaterOnesFlow)
{
  for (bool packing : {true, false})
  {
    SCOPED_TRACE(packing);
    RawListener l;
    ClientOptions co;
    co.packing = co.unpacking = packing;
    Client cl(co);
    ASSERT_EQ(1, cl.start(l.port));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, cl.send(std::string(32768, 'x')));
    EXPECT_EQ(-1, cl.send(std::string(100000, 'x')));
    if (packing)
    {
      EXPECT_EQ(-1, cl.send(std::string(32763, 'x')));  // its record header no longer fits
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    ASSERT_GE(cl.send("ok"), 0);
    auto frames = ReadFrames(peer, FRAGMENTATION_STRING, packing ? 12 : 7);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(packing ? "00002ok" : "ok", frames[0]);
  }
}

// With a count threshold of 1 the writes back up: the messages wait on the
// context and leave in batches, in order, driven by write completions.
TEST(ClientWrite, CongestionBatchesInOrder)
{
  RawListener l;
  ClientOptions co;
  co.countThreshold = 1;
  Client cl(co);
  ASSERT_EQ(1, cl.start(l.port));
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  const int kCount = 1000;
  for (int i = 0; i < kCount; ++i)
    ASSERT_GE(cl.send("message " + std::to_string(i)), 0);
  StreamReader reader(peer);
  const std::vector<std::string> records = reader.read(kCount);
  ASSERT_EQ(size_t(kCount), records.size());
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ("message " + std::to_string(i), records[i]);
  EXPECT_LT(reader.frames(), kCount);
}

namespace
{
// Which pthread delivered the last message.
std::atomic<pthread_t> g_deliverer;
std::atomic<int> g_delivered{0};
int RecordThread(char*, unsigned int len, void*)
{
  if (len > 0)
  {
    g_deliverer = pthread_self();
    ++g_delivered;
  }
  return 0;
}
}  // namespace

TEST(ClientReceive, QueuedOnItsOwnThreadDirectOnTheLoop)
{
  for (int mode : {1, 0})
  {
    SCOPED_TRACE(mode);
    g_delivered = 0;
    RawListener l;
    ClientOptions co;
    co.queued = mode;
    co.callback = RecordThread;
    Client cl(co);
    ASSERT_EQ(1, cl.start(l.port));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(SendAll(peer, Frame(0, -1, Record("x"))));
    ASSERT_TRUE(Eventually([] { return g_delivered.load() == 1; }));
    const pthread_t who = g_deliverer.load();
    const bool onLoop = pthread_equal(who, cl.impl()->loopThreadId()) != 0;
    const bool onQueued = mode == 1 && pthread_equal(who, cl.handler()->queued_thread_id()) != 0;
    EXPECT_EQ(mode == 0, onLoop);
    EXPECT_EQ(mode == 1, onQueued);
  }
}

// Raw mode: what the peer sends arrives unchanged, nothing framed.
TEST(ClientReceive, RawQueuedChunksUnchanged)
{
  ClientRec().reset();
  RawListener l;
  ClientOptions co;
  co.raw = true;
  co.queued = 1;
  Client cl(co);
  ASSERT_EQ(1, cl.start(l.port));
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  const std::string s = Payload(100000, 3);
  ASSERT_TRUE(SendAll(peer, s));
  ASSERT_TRUE(ClientRec().waitFor([&](const std::vector<Delivery>& v) {
    size_t n = 0;
    for (auto& d : v)
      n += d.data.size();
    return n >= s.size();
  }));
  std::string got;
  for (auto& d : ClientRec().all())
    got += d.data;
  EXPECT_EQ(s, got);
  ASSERT_GE(cl.send("raw out"), 0);
  EXPECT_EQ("raw out", RecvN(peer, 7));
}

// One stream of frames (some near the largest body) cut into odd chunks:
// every frame arrives whole and in order, across the reassembly cap.
TEST(ClientReceive, ReassemblyAcrossChunksAndTheJoinCap)
{
  for (int mode : {1, 0})
  {
    SCOPED_TRACE(mode);
    ClientRec().reset();
    RawListener l;
    ClientOptions co;
    co.queued = mode;
    co.packing = co.unpacking = false;
    Client cl(co);
    ASSERT_EQ(1, cl.start(l.port));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    std::vector<std::string> bodies;
    std::string stream;
    const size_t sizes[] = {40000, 30000, 65530, 1, 25535, 4465, 65000, 7, 12345, 65530, 2};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
    {
      bodies.push_back(Payload(sizes[i], unsigned(i)));
      stream += Record(bodies.back());
    }
    const size_t chunks[] = {1, 2, 7, 4096, 65536, 3, 40005, 30000};
    size_t p = 0;
    for (size_t i = 0; p < stream.size(); ++i)
    {
      size_t n = std::min(chunks[i % 8], stream.size() - p);
      ASSERT_TRUE(SendAll(peer, stream.substr(p, n)));
      p += n;
      if (i % 3 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ClientRec().waitCount(bodies.size()));
    auto got = ClientRec().all();
    ASSERT_EQ(bodies.size(), got.size());
    for (size_t i = 0; i < bodies.size(); ++i)
      EXPECT_TRUE(bodies[i] == got[i].data) << "frame " << i;
  }
}

// The peer closes (or breaks its framing): one zero-length call, the socket
// closed once (a descriptor opened afterwards survives Close), and the
// queued thread ends.
TEST(ClientReceive, PeerEndGivesOneZeroLengthCall)
{
  struct Case
  {
    const char* name;
    int mode;
    bool hostile;
  };
  const Case cases[] = {{"close queued", 1, false},
                        {"close direct", 0, false},
                        {"bad length queued", 1, true},
                        {"bad length direct", 0, true}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    ClientRec().reset();
    RawListener l;
    ClientOptions co;
    co.queued = c.mode;
    co.packing = co.unpacking = false;
    Client cl(co);
    ASSERT_EQ(1, cl.start(l.port));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(SendAll(peer, Record("last")));
    ASSERT_TRUE(ClientRec().waitCount(1));
    if (c.hostile)
      ASSERT_TRUE(SendAll(peer, "99999abc"));
    else
      l.drop(peer);
    ASSERT_TRUE(ClientRec().waitCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1u, ClientRec().zeroCount());
    EXPECT_EQ(2u, ClientRec().all().size());
    if (c.mode == 1)
    {
      EXPECT_TRUE(Eventually([&] { return cl.handler()->queued_thread_done(); }));
    }
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    cl.comm->Close();
    EXPECT_TRUE(FdOpen(fds[0]));
    EXPECT_TRUE(FdOpen(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// An empty message from a stream handler (a header announcing 0 bytes) is
// consumed with the decompression record; the next frame arrives and the
// connection stays.
TEST(ClientReceive, EmptyBodyIsConsumedAndTheConnectionStays)
{
  for (int mode : {1, 0})
  {
    SCOPED_TRACE(mode);
    ClientRec().reset();
    yelvo_test::LogCapture capture;
    RawListener l;
    ClientOptions co;
    co.queued = mode;
    co.packing = co.unpacking = false;
    Client cl(co);
    ASSERT_EQ(1, cl.start(l.port));
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(SendAll(peer, "00000" + Record("good")));
    ASSERT_TRUE(ClientRec().waitCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1u, ClientRec().all().size());
    EXPECT_EQ("good", ClientRec().all()[0].data);
    EXPECT_EQ(0u, ClientRec().zeroCount());
    EXPECT_FALSE(capture.LinesWithText("Decompression failed").empty());
    EXPECT_EQ(0, cl.send("up"));
    EXPECT_EQ(Record("up"), RecvN(peer, 7));
  }
}

namespace
{
std::atomic<YComm*> g_self{nullptr};
std::atomic<int> g_calls{0};
std::atomic<int> g_closeResult{99};
std::atomic<bool> g_deinit{false};
int CloseFromCallback(char*, unsigned int len, void*)
{
  ++g_calls;
  YComm* c = g_self.load();
  if (len > 0 && c != nullptr)
    g_closeResult = g_deinit ? c->DeInitialize() : c->Close();
  return 0;
}
}  // namespace

// The application closes its client from inside the read callback; several
// messages are waiting behind the one that triggers it.
TEST(ClientLifecycle, CloseFromInsideTheCallback)
{
  for (int mode : {1, 0})
    for (bool deinit : {false, true})
    {
      SCOPED_TRACE(std::to_string(mode) + (deinit ? " DeInitialize" : " Close"));
      g_calls = 0;
      g_closeResult = 99;
      g_deinit = deinit;
      RawListener l;
      ClientOptions co;
      co.queued = mode;
      co.callback = CloseFromCallback;
      Client cl(co);
      g_self = cl.comm;
      ASSERT_EQ(1, cl.start(l.port));
      int peer = l.accept();
      ASSERT_GE(peer, 0);
      std::string many;
      for (int i = 0; i < 50; ++i)
        many += Frame(0, -1, Record("m" + std::to_string(i)));
      ASSERT_TRUE(SendAll(peer, many));
      ASSERT_TRUE(Eventually([] { return g_closeResult.load() != 99; }));
      EXPECT_EQ(0, g_closeResult.load());
      EXPECT_TRUE(SeesClose(peer));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(1, g_calls.load());
      g_self = nullptr;
      // Reconnects and is destroyed cleanly afterwards.
      ASSERT_EQ(1, cl.start(l.port));
      int again = l.accept();
      ASSERT_GE(again, 0);
      ASSERT_TRUE(SendAll(again, Frame(0, -1, Record("again"))));
      cl.stop();
    }
}

// Close right after the variant started a connect (the front not waiting),
// repeatedly: no stale completion reaches the next connect, which works.
TEST(ClientLifecycle, CloseWhileConnectingThenReconnect)
{
  Server srv;
  ASSERT_TRUE(srv.start());
  Client cl;
  ASSERT_EQ(1, cl.start(srv.port));
  EXPECT_EQ(0, cl.comm->Close());
  for (int i = 0; i < 20; ++i)
  {
    ASSERT_EQ(0, cl.impl()->Initialize(&cl.cfg));  // the variant reports 0, the front 1
    EXPECT_EQ(0, cl.impl()->Close());
  }
  Recorder::get().reset();
  ASSERT_EQ(1, cl.start(srv.port));
  ASSERT_GE(cl.send("after churn"), 0);
  EXPECT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
    for (auto& d : v)
      if (d.data == "after churn")
        return true;
    return false;
  }));
}

// Close on the application's thread while the loop thread is receiving: the
// socket must not be closed (and its number reused) under a receive. The
// sanitizer build is the one that sees it; every build sees a crash or hang.
TEST(ClientLifecycle, CloseWhileBytesStreamIn)
{
  for (int mode : {1, 0})
  {
    for (int round = 0; round < 10; ++round)
    {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " round " << round);
      ClientRec().reset();
      RawListener l;
      ClientOptions co;
      co.raw = true;
      co.unpacking = false;  // the bytes are no records: hand them over as they come
      co.queued = mode;
      Client cl(co);
      ASSERT_EQ(1, cl.start(l.port));
      const int peer = l.accept();
      ASSERT_GE(peer, 0);
      std::atomic<bool> stop(false);
      std::thread sender([&] {
        const std::string chunk = Payload(8192, static_cast<unsigned>(round));
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!stop.load() && Clock::now() < end)
        {
          const ssize_t k = ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;  // the client has gone
          if (k < 0)
          {
            pollfd p{peer, POLLOUT, 0};
            ::poll(&p, 1, 20);
          }
        }
      });
      EXPECT_TRUE(ClientRec().waitFor([](const std::vector<Delivery>& v) { return !v.empty(); }));
      cl.stop();
      stop = true;
      sender.join();
    }
  }
}
