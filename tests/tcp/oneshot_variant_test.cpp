// The TCP one-shot variants through the factory, against raw sockets, each
// other and the proactor variants. Every wait is bounded.
#include <ace/Proactor.h>

#include "tcp/YTCPComm_Oneshot.h"
#include "tests/yelvo_includes/oneshot_support.h"

using namespace otest;

namespace
{
// The default TCP record (compression and packing on: ignored here).
void OneshotRecord(YCommFactoryConfigData& cfg, COMMTYPE role, uint16_t port)
{
  // Port 0 asks the system for any free port, so a server's real port has to be read back from its
  // listening socket once it has started.
  cfg.SetImplType(IMPL_ONESHOT);
  cfg.SetCommType(role);
  cfg.SetServerAdd("127.0.0.1");
  cfg.SetPortNo(port);
  cfg.EnableCompression();
  cfg.EnableDataPacking();
}

// Runs one server for a test and shuts it down in the destructor, so a test that leaves early
// through an ASSERT still closes it. The comm object is owned here; impl only points into it and
// is valid as long as comm is.
struct OneshotServer
{
  explicit OneshotServer(int concurrency = 0) : cfg(CHNL_TCP)
  {
    ACE_Reactor::instance();  // made now, not by a first handler while a test counts
    OneshotRecord(cfg, COMM_SERVER, 0);
    // Zero means that the strategy already in the record stays, so a strategy whose enum value is
    // 0 cannot be asked for through this argument.
    if (concurrency != 0)
      cfg.SetConcurrType(static_cast<CONCURRENCY_STRATEGY_TYPE>(concurrency));
  }
  ~OneshotServer() { stop(); }
  bool start(bool callback = true)
  {
    YCommFactory factory;
    comm = factory.StartNetwork(&cfg);
    if (comm == nullptr)
      return false;
    // The inner cast is unchecked and relies on the record's CHNL_TCP; the dynamic_cast then
    // verifies that the factory chose the one-shot server. On a mismatch start() returns false
    // with comm still set, so stop() can clean it up.
    impl = dynamic_cast<YTCPComm_Oneshot_Server*>(static_cast<YTCPComm*>(comm)->variant());
    if (impl == nullptr || impl->acceptor() == nullptr)
      return false;
    port = LocalPort(impl->acceptor()->acceptor().get_handle());
    if (callback)
      comm->AsynchRead(OnRead, true);
    return true;
  }
  void stop()
  {
    if (comm != nullptr)
    {
      // DeInitialize comes before the delete, and it may be a second call when the test has
      // already made one. Clearing both pointers turns a repeated stop() into a no-op, which the
      // destructor needs after an explicit stop(), and makes handles() return an empty list.
      comm->DeInitialize();
      delete comm;
      comm = nullptr;
      impl = nullptr;
    }
  }
  std::vector<int> handles()
  {
    std::vector<int> out;
    if (impl != nullptr)
      for (auto& h : yelvo_oneshot::Snapshot(*impl->acceptor()))
        out.push_back(h->get_handle());
    return out;
  }
  int handleOf(int peer)
  {
    // Finds the server's end of a raw client socket by its port: if peer is bound locally to
    // 40000, the match is the handle whose remote port is 40000. It polls because the accept
    // happens on another thread, and gives -1 when no handle matches in time.
    int found = -1;
    Eventually([&] {
      for (int h : handles())
        if (PeerPort(h) == LocalPort(peer))
          found = h;
      return found != -1;
    });
    return found;
  }
  YCommFactoryConfigData cfg;
  YComm* comm = nullptr;
  YTCPComm_Oneshot_Server* impl = nullptr;
  uint16_t port = 0;
};

struct OneshotClient
{
  explicit OneshotClient(uint16_t port) : cfg(CHNL_TCP) { OneshotRecord(cfg, COMM_CLIENT, port); }
  ~OneshotClient() { stop(); }
  bool start()
  {
    YCommFactory factory;
    comm = factory.StartNetwork(&cfg);
    if (comm != nullptr)
      comm->AsynchRead(OnRead, true);  // again after every Initialize
    return comm != nullptr;
  }
  void stop()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
      comm = nullptr;
    }
  }
  YCommFactoryConfigData cfg;
  YComm* comm = nullptr;
};

// The connector is reached through a static member, so this lists the connections of every
// one-shot client in the process, not those of one object. Tests that use element 0 therefore need
// exactly one client to be connected.
std::vector<int> ClientHandles()
{
  std::vector<int> out;
  if (YTCPComm_Oneshot_Client::connector() != nullptr)
    for (auto& h : yelvo_oneshot::Snapshot(*YTCPComm_Oneshot_Client::connector()))
      out.push_back(h->get_handle());
  return out;
}

// TCP keeps no message boundaries, so one write may arrive in several chunks or share a chunk with
// another. Tests compare the chunks of a handle joined in order of arrival, never one by one.
std::string Joined(int handle)
{
  std::string all;
  for (auto& d : Recorder::get().dataFor(handle))
    all += d;
  return all;
}

std::string AllBytes()
{
  std::string s;
  // Starts at 1 because a zero byte does not pass through Write unchanged: whatever follows it
  // arrives as zeros. The result is 255 bytes long.
  for (int i = 1; i < 256; ++i)
    s.push_back(static_cast<char>(i));
  return s;
}

std::string Pattern(size_t n)
{
  std::string s(n, 'x');
  // Gives 'A', 'N', '[' and so on, repeating after 50 bytes because 13 and 50 share no factor. The
  // values stay between 'A' and 'r', so there is no zero byte, and a lost or shifted piece shows
  // in the comparison unless it is a multiple of 50 long.
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('A' + (i * 13) % 50);
  return s;
}

// The pointer leads into the string itself, so it is good only as long as that string lives; a
// temporary lasts to the end of the calling statement.
unsigned char* U(const std::string& s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())); }

const std::vector<std::string>& Messages()
{
  static const std::vector<std::string> m = {"z", AllBytes(), Pattern(20000)};
  return m;
}
}  // namespace

// ---------------------------------------------------------------- raw bytes

TEST(OneshotTcp, ServerCarriesRawBytesBothWays)
{
  Recorder::get().reset();
  WriteRecord::bytes() = 0;
  OneshotServer s;
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.comm->WriteAll(U("x"), 1), -1);  // no connection yet: nothing sent
  s.comm->AsynchWrite(WriteRecord::OnWrite, true);
  int peer = Connect(s.port);
  ASSERT_GE(peer, 0);
  const int h = s.handleOf(peer);
  ASSERT_GE(h, 0);
  std::string expected;
  for (const std::string& m : Messages())
  {
    ASSERT_TRUE(SendAll(peer, m));
    expected += m;
    // The counter keeps adding up over the whole test, so each write is judged by the difference.
    // It is read straight after Write returns, without waiting, which requires the write callback
    // to have run by then.
    const long before = WriteRecord::bytes().load();
    EXPECT_EQ(s.comm->Write(U(m), static_cast<unsigned>(m.size()), H(h)), static_cast<int>(m.size()));
    EXPECT_EQ(WriteRecord::bytes().load() - before, static_cast<long>(m.size()));
    EXPECT_EQ(RecvN(peer, m.size()), m);
  }
  EXPECT_EQ(RecvN(peer, 1, 100), "");  // nothing after the bytes
  EXPECT_TRUE(Eventually([&] { return Joined(h) == expected; }));
  // Text rule, zero length, unknown handles, refused closes.
  EXPECT_EQ(s.comm->Write(U(std::string("ab\0cd", 5)), 5, H(h)), 5);
  // The string is built with an explicit length, since a plain literal would end at its zero byte.
  // Write still reports 5 and five bytes arrive, but 'c' and 'd' have become zeros.
  EXPECT_EQ(RecvN(peer, 5), std::string("ab\0\0\0", 5));
  EXPECT_EQ(s.comm->Write(U("q"), 0, H(h)), 0);
  EXPECT_EQ(RecvN(peer, 1, 100), "");
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(s.comm->Read(data, len, H(100000)), 0);
  EXPECT_EQ(s.comm->Write(U("q"), 1, H(100000)), 0);
  // Both close calls must be refused with -1, and the write of "still" further down proves that
  // the connection really stayed open.
  EXPECT_EQ(s.comm->CloseConnection(H(h)), -1);
  EXPECT_EQ(s.comm->Close(), -1);
  EXPECT_EQ(s.comm->UpdateClientHandle(H(h)), 1);
  EXPECT_EQ(s.comm->Write(U("still"), 5, H(h)), 5);
  EXPECT_EQ(RecvN(peer, 5), "still");
  ::close(peer);
}

TEST(OneshotTcp, ClientCarriesRawBytesBothWays)
{
  Recorder::get().reset();
  RawListener listener;
  OneshotClient c(listener.port());
  ASSERT_TRUE(c.start());
  // start() can connect before accept() is called on this same thread, because the system
  // completes the handshake for a listening socket by itself.
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  // Exactly one entry also shows that no earlier test left a connection in the shared connector.
  ASSERT_EQ(ClientHandles().size(), 1u);
  const int h = ClientHandles()[0];
  std::string expected;
  for (const std::string& m : Messages())
  {
    // WriteAll reports success as 0, while Write reports the number of bytes.
    EXPECT_EQ(c.comm->WriteAll(U(m), static_cast<unsigned>(m.size())), 0);
    EXPECT_EQ(RecvN(peer, m.size()), m);
    ASSERT_TRUE(SendAll(peer, m));
    expected += m;
  }
  EXPECT_EQ(RecvN(peer, 1, 100), "");
  EXPECT_TRUE(Eventually([&] { return Joined(h) == expected; }));
  EXPECT_EQ(c.comm->Write(U("q"), 1, H(100000)), 0);
  EXPECT_EQ(c.comm->CloseConnection(H(h)), -1);
  EXPECT_EQ(c.comm->UpdateClientHandle(H(h)), 1);
  ::close(peer);
}

// ---------------------------------------------------------------- end to end

TEST(OneshotTcp, ClientAndServerExchangeAThousandMessages)
{
  Recorder::get().reset();
  OneshotServer s;
  ASSERT_TRUE(s.start());
  OneshotClient c(s.port);
  ASSERT_TRUE(c.start());
  // The client's start() can return before the server's accept thread has made its handler, so the
  // server side has to be waited for.
  ASSERT_TRUE(Eventually([&] { return s.handles().size() == 1; }));
  const int sh = s.handles()[0];
  const int ch = ClientHandles()[0];
  std::string up, down;
  for (int i = 0; i < 1000; ++i)
  {
    const std::string m = "message " + std::to_string(i) + ";";
    up += m;
    down += "re:" + m;
    ASSERT_EQ(c.comm->WriteAll(U(m), static_cast<unsigned>(m.size())), 0);
    const std::string r = "re:" + m;
    ASSERT_EQ(s.comm->Write(U(r), static_cast<unsigned>(r.size()), H(sh)), static_cast<int>(r.size()));
  }
  // Waits with >= so that surplus bytes end the wait at once and fail in the exact comparisons
  // below, instead of running into the time limit.
  EXPECT_TRUE(Eventually([&] { return Joined(sh).size() >= up.size() && Joined(ch).size() >= down.size(); }));
  EXPECT_EQ(Joined(sh), up);
  EXPECT_EQ(Joined(ch), down);
}

TEST(OneshotTcp, LaterClientObjectsShareTheClassState)
{
  Recorder::get().reset();
  OneshotServer s;
  ASSERT_TRUE(s.start());
  OneshotClient a(s.port), b(s.port);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());  // takes the class-wide loop objects
  ASSERT_TRUE(Eventually([&] { return s.handles().size() == 2; }));
  // Copied now because handles() no longer lists these connections once they are closed, while the
  // recorder is still asked about them by number.
  const std::vector<int> served = s.handles();
  EXPECT_EQ(ClientHandles().size(), 2u);
  // One DeInitialize takes every client connection of the class out of service.
  EXPECT_EQ(a.comm->DeInitialize(), 0);
  EXPECT_TRUE(ClientHandles().empty());
  EXPECT_TRUE(Eventually([&] { return Recorder::get().zeroCount(served[0]) == 1 && Recorder::get().zeroCount(served[1]) == 1; }));
  OneshotClient third(s.port);
  ASSERT_TRUE(third.start());
  EXPECT_EQ(ClientHandles().size(), 1u);
  const std::string m = "third";
  EXPECT_EQ(third.comm->WriteAll(U(m), 5), 0);
  // The new connection may get any handle number, even one used before, so every current handle is
  // searched for the text.
  EXPECT_TRUE(Eventually([&] {
    for (int h : s.handles())
      if (Joined(h) == m)
        return true;
    return false;
  }));
}

// ---------------------------------------------------------------- proactor interop

namespace
{
// A proactor record in raw mode: no-delay on, unpacking off.
void RawProactor(YCommFactoryConfigData& cfg, CYSocketProperties& props, COMMTYPE role, uint16_t port)
{
  LinkOptions o;
  o.raw = true;
  o.unpacking = false;
  o.packing = false;
  ConfigureLink(cfg, props, role, o);
  // Set after ConfigureLink, so the port passed in is the one that stands whatever that call puts
  // in the record.
  cfg.SetPortNo(port);
}
}  // namespace

TEST(OneshotTcp, InteropWithTheProactorVariantsInRawMode)
{
  Recorder::get().reset();
  // A one-shot client to a proactor server.
  YCommFactoryConfigData pcfg(CHNL_TCP);
  CYSocketProperties pprops;
  RawProactor(pcfg, pprops, COMM_SERVER, 0);
  YCommFactory factory;
  YComm* pserver = factory.StartNetwork(&pcfg);
  ASSERT_NE(pserver, nullptr);
  pserver->AsynchRead(OnRead, true);
  auto* pimpl = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(pserver)->variant());
  ASSERT_NE(pimpl, nullptr);
  const uint16_t pport = LocalPort(pimpl->listenHandle());
  {
    // The block ends the client before the server is taken down. The client must still be
    // connected while the lambda below runs, as that lambda reads ClientHandles()[0].
    OneshotClient c(pport);
    ASSERT_TRUE(c.start());
    const std::string m = AllBytes();
    EXPECT_EQ(c.comm->WriteAll(U(m), static_cast<unsigned>(m.size())), 0);
    EXPECT_TRUE(Eventually([&] {
      std::string all;
      // Both ends live in this process and share one recorder, so data under the client's own
      // handle is left out and the rest is what the server received.
      for (auto& d : Recorder::get().all())
        if (d.handle != ClientHandles()[0])
          all += d.data;
      return all == m;
    }));
  }
  pserver->DeInitialize();
  delete pserver;

  // A proactor client to a one-shot server.
  Recorder::get().reset();
  // The recorder was cleared just before, because handle numbers from the first half can be given
  // out again and old bytes would then mix with new ones.
  OneshotServer s;
  ASSERT_TRUE(s.start());
  YCommFactoryConfigData ccfg(CHNL_TCP);
  CYSocketProperties cprops;
  RawProactor(ccfg, cprops, COMM_CLIENT, s.port);
  YComm* pclient = factory.StartNetwork(&ccfg);
  ASSERT_NE(pclient, nullptr);
  ASSERT_TRUE(Eventually([&] { return s.handles().size() == 1; }));
  const int h = s.handles()[0];
  const std::string m = Pattern(3000);
  EXPECT_GE(pclient->WriteAll(U(m), static_cast<unsigned>(m.size())), 0);
  EXPECT_TRUE(Eventually([&] { return Joined(h) == m; }));
  pclient->DeInitialize();
  delete pclient;
}

// ---------------------------------------------------------------- self-removal

TEST(OneshotTcp, PeerCloseRemovesTheHandlerAndLaterCallsAreSafe)
{
  Recorder::get().reset();
  OneshotServer s;
  ASSERT_TRUE(s.start());
  int peer = Connect(s.port);
  const int h = s.handleOf(peer);
  ASSERT_GE(h, 0);
  // The counter is process-wide and includes removals from earlier tests, so only the increase of
  // exactly one counts.
  const long removed = yelvo_internal::OneshotCounters::removals().load();
  ::close(peer);
  ASSERT_TRUE(Eventually([&] { return s.handles().empty(); }));
  EXPECT_EQ(yelvo_internal::OneshotCounters::removals().load(), removed + 1);
  EXPECT_EQ(s.comm->Write(U("x"), 1, H(h)), 0);
  EXPECT_EQ(s.comm->WriteAll(U("x"), 1), -1) << "nothing sent";
  // A new socket takes the lowest free descriptor number, which can be the one the removed handler
  // held. If stop() closed that old number again, it would hit this socket, and FdOpen would
  // notice.
  int survivor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s.stop();
  EXPECT_TRUE(FdOpen(survivor));
  ::close(survivor);
}

TEST(OneshotTcp, PeerClosesWhileAnotherThreadWritesAndTheServerStops)
{
  for (int round = 0; round < 50; ++round)
  {
    OneshotServer s;
    ASSERT_TRUE(s.start(false));
    int peer = Connect(s.port);
    ASSERT_GE(peer, 0);
    ASSERT_GE(s.handleOf(peer), 0);
    std::atomic<bool> stop{false};
    // The thread uses its own copy of the pointer, since s.stop() clears s.comm. DeInitialize runs
    // while the writer is still busy, but the delete inside s.stop() must wait until the writer
    // has been joined.
    YComm* comm = s.comm;
    std::thread writer([&] {
      while (!stop.load())
        comm->WriteAll(U("payload"), 7);
    });
    ::close(peer);
    // Moves the shutdown relative to the peer's close by 0, 200, 400, 600 or 800 microseconds;
    // round 7, for example, sleeps 400.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    // EXPECT rather than ASSERT: leaving the function here would destroy a thread that is not
    // joined, and that ends the process.
    EXPECT_EQ(comm->DeInitialize(), 0);
    stop.store(true);
    writer.join();
    s.stop();
  }
}

// ---------------------------------------------------------------- failure paths

TEST(OneshotTcp, FailedStartsLeaveNothing)
{
  HeldPort held;
  OneshotServer warm;  // the class-wide client state and loops exist before counting
  ASSERT_TRUE(warm.start());
  {
    OneshotClient c(warm.port);
    ASSERT_TRUE(c.start());
  }
  // Without this wait the baseline could include the server's descriptor of a connection that is
  // just closing, and the later comparison would be against too high a number.
  ASSERT_TRUE(Eventually([&] { return warm.handles().empty(); }));
  {
    // The activity log file opens with the first failure's record.
    OneshotClient first(held.port());
    EXPECT_FALSE(first.start());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fds = FdCount();
  const int threads = ThreadCount();
  {
    OneshotClient refused(held.port());
    EXPECT_FALSE(refused.start());
    YCommFactoryConfigData mc(CHNL_TCP);
    OneshotRecord(mc, COMM_CLIENT, 9);
    // A multicast address cannot be the far end of a TCP connection, so this start has to fail.
    mc.SetServerAdd("224.0.0.1");
    YCommFactory factory;
    EXPECT_EQ(factory.StartNetwork(&mc), nullptr);
    YCommFactoryConfigData bad(CHNL_TCP);
    OneshotRecord(bad, COMM_SERVER, 0);
    // The address belongs to a block reserved for documentation, so no local interface should
    // carry it and the server cannot listen there.
    bad.SetServerAdd("192.0.2.1");
    EXPECT_EQ(factory.StartNetwork(&bad), nullptr);
  }
  EXPECT_TRUE(SettlesTo(FdCount, fds)) << FdCount() << " vs " << fds;
  EXPECT_TRUE(SettlesTo(ThreadCount, threads));
}

TEST(OneshotTcp, ProactiveKindRefusesEveryConnectionCleanly)
{
  OneshotServer s(CONCURRENCY_PROACTIVE);
  ASSERT_TRUE(s.start());
  const int fds = FdCount();
  int peer = Connect(s.port);
  // Connecting still works because the listener is up; the refusal shows only afterwards, when the
  // server closes the accepted socket.
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(SeesClose(peer));
  EXPECT_TRUE(s.handles().empty());
  ::close(peer);
  EXPECT_TRUE(SettlesTo(FdCount, fds));
}

TEST(OneshotTcp, ThreadKindStillReceivesThroughTheReactor)
{
  Recorder::get().reset();
  OneshotServer s(CONCURRENCY_THREAD);
  ASSERT_TRUE(s.start());
  int peer = Connect(s.port);
  const int h = s.handleOf(peer);
  ASSERT_GE(h, 0);
  ASSERT_TRUE(SendAll(peer, "threaded"));
  EXPECT_TRUE(Eventually([&] { return Joined(h) == "threaded"; }));
  EXPECT_EQ(s.comm->Write(U("back"), 4, H(h)), 4);
  EXPECT_EQ(RecvN(peer, 4), "back");
  ::close(peer);
}

// ---------------------------------------------------------------- accept thread and cycles

TEST(OneshotTcp, DeInitializeStopsAcceptingWithinABound)
{
  OneshotServer s;
  ASSERT_TRUE(s.start());
  int peer = Connect(s.port);
  ASSERT_GE(s.handleOf(peer), 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(s.comm->DeInitialize(), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  // The acceptor object can still be queried here because DeInitialize leaves comm and impl in
  // place; only stop() deletes them.
  EXPECT_FALSE(s.impl->acceptor()->accept_thread_running());
  EXPECT_EQ(Connect(s.port), -1);
  EXPECT_TRUE(SeesClose(peer));  // the connection was closed too
  ::close(peer);
}

TEST(OneshotTcp, InitializeCyclesAcceptAgainAndStayFlat)
{
  OneshotServer s;
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.comm->DeInitialize(), 0);
  // The baseline is taken while the server is down, the same state in which every cycle below
  // ends. A descriptor or thread left behind per cycle would add up to 20.
  const int fds = FdCount();
  const std::string fdsBefore = FdList();
  const int threads = ThreadCount();
  for (int i = 0; i < 20; ++i)
  {
    ASSERT_NE(s.comm->Initialize(nullptr), -1) << i;
    s.port = LocalPort(s.impl->acceptor()->acceptor().get_handle());  // port 0: a new one each time
    int peer = Connect(s.port);
    ASSERT_GE(peer, 0);
    ASSERT_GE(s.handleOf(peer), 0) << i;
    ::close(peer);
    EXPECT_EQ(s.comm->DeInitialize(), 0);
  }
  EXPECT_TRUE(SettlesTo(FdCount, fds)) << fdsBefore << "\n" << FdList();
  EXPECT_TRUE(SettlesTo(ThreadCount, threads));
  s.stop();
  // The second baseline has no server object at all, since each round below builds a new one and
  // destroys it at the end of the round.
  const int fds2 = FdCount();
  const int threads2 = ThreadCount();
  for (int i = 0; i < 20; ++i)
  {
    OneshotServer fresh;
    ASSERT_TRUE(fresh.start());
    int peer = Connect(fresh.port);
    ASSERT_GE(fresh.handleOf(peer), 0);
    ::close(peer);
  }
  EXPECT_TRUE(SettlesTo(FdCount, fds2));
  EXPECT_TRUE(SettlesTo(ThreadCount, threads2));
}

TEST(OneshotTcp, ClientRoundsLeaveNothingBehind)
{
  Recorder::get().reset();
  OneshotServer s;
  ASSERT_TRUE(s.start());
  int fds = -1, threads = -1;
  for (int i = 0; i < 20; ++i)
  {
    OneshotClient c(s.port);
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.comm->WriteAll(U("hi"), 2), 0);
    c.stop();
    // The first round may create things that are made once and kept, so the baseline is taken
    // after it and the other 19 rounds must add nothing. The server's end of the connection must
    // be gone first, or it would be counted too.
    if (i == 0)
    {
      ASSERT_TRUE(Eventually([&] { return s.handles().empty(); }));
      fds = FdCount();
      threads = ThreadCount();
    }
  }
  EXPECT_TRUE(Eventually([&] { return s.handles().empty(); }));
  EXPECT_TRUE(SettlesTo(FdCount, fds));
  EXPECT_TRUE(SettlesTo(ThreadCount, threads));
}

TEST(OneshotTcp, RapidDeInitializeInitializeLeavesOneLoopThreadOfEachKind)
{
  OneshotServer s;
  ASSERT_TRUE(s.start());
  const int threads = ThreadCount();
  for (int i = 0; i < 50; ++i)
  {
    ASSERT_EQ(s.comm->DeInitialize(), 0);
    ASSERT_NE(s.comm->Initialize(nullptr), -1);
  }
  EXPECT_TRUE(SettlesTo(ThreadCount, threads));
  EXPECT_EQ(ThreadCount(), threads);
  // Each DeInitialize must give back the one use that the matching Initialize takes, so after 50
  // pairs the count is again that of the single running server.
  EXPECT_EQ(YComm_Impl::SharedProactorLoopUsers(), 1);
}

// ---------------------------------------------------------------- shared loops

namespace
{
struct TimerProbe : ACE_Handler
{
  std::atomic<bool> fired{false};
  // Called on the thread that runs the proactor loop while the test polls, hence the atomic flag.
  void handle_time_out(const ACE_Time_Value&, const void*) override { fired.store(true); }
};
}  // namespace

TEST(OneshotTcp, OneDeInitializeLeavesTheProcessWideProactorToOthers)
{
  OneshotServer a, b;
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  EXPECT_EQ(YComm_Impl::SharedProactorLoopUsers(), 2);
  EXPECT_EQ(a.comm->DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedProactorLoopUsers(), 1);
  TimerProbe probe;
  // The timer is due after 20 ms and is dispatched only if some thread still runs the proactor
  // loop, so its firing proves that the first server's shutdown did not end the loop for the
  // second.
  ASSERT_NE(ACE_Proactor::instance()->schedule_timer(probe, nullptr, ACE_Time_Value(0, 20000)), -1);
  EXPECT_TRUE(Eventually([&] { return probe.fired.load(); }, 5000));
  // Makes sure that no timer still refers to the probe, a local object, if it did not fire in
  // time.
  ACE_Proactor::instance()->cancel_timer(probe);
}

TEST(OneshotTcp, WriteAllWhileClientsComeAndGo)
{
  OneshotServer s;
  ASSERT_TRUE(s.start(false));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The result is ignored because -1 is normal whenever no client is connected at that moment.
    while (!stop.load())
      s.comm->WriteAll(U("tick"), 4);
  });
  for (int i = 0; i < 20; ++i)
  {
    int peer = Connect(s.port);
    ASSERT_GE(peer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(peer);
  }
  stop.store(true);
  writer.join();
  EXPECT_TRUE(Eventually([&] { return s.handles().empty(); }));
}
