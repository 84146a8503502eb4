// The one-shot handlers, acceptor and connector on real loopback sockets.
#include <signal.h>

#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>

#include "tests/yelvo_includes/oneshot_support.h"
#include "yelvo_includes/ACE_Proactive_Strategy.h"
#include "yelvo_includes/YOneshotAcceptor.h"
#include "yelvo_includes/YOneshotConnector.h"

using namespace otest;

namespace
{
typedef YOneshotAcceptor_Svc_Handler<ACE_SOCK_Stream> AH;
typedef YOneshotAcceptor<AH, ACE_SOCK_Acceptor> Acc;
typedef YOneshotConnector_Svc_Handler<ACE_SOCK_Stream> CH;
typedef YOneshotConnector<CH, ACE_SOCK_Connector> Conn;

// The counters are process-wide and are not set back between tests, so a test notes a value first
// and then checks the difference.
long Deletions() { return yelvo_internal::OneshotCounters::deletions().load(); }
long Removals() { return yelvo_internal::OneshotCounters::removals().load(); }

template <class SH>
size_t MapSize(YAbstractAC<SH>& ac)
{
  // Handlers are bound and removed on the accept and reactor threads, so the size is read under
  // the map's own mutex.
  YLockGuard guard(ac.getHandlerMap()->mutex());
  return ac.getHandlerMap()->current_size();
}

// An acceptor on an ephemeral loopback port over a reactor of its own.
struct AcceptorFix
{
  explicit AcceptorFix(ACE_Concurrency_Strategy<AH>* cs = nullptr)
  {
    // Made now, not by the accept thread's first handler while a test counts.
    ACE_Reactor::instance();
    // Port 0 lets the kernel choose a free port. The accept thread already runs when the
    // constructor returns, so the port is read back from the listening handle.
    acc = new Acc(Loopback(0), ACE_Thread_Manager::instance(), ACE_Proactor::instance(), rt.get(), cs);
    port = LocalPort(acc->acceptor().get_handle());
  }
  ~AcceptorFix()
  {
    // The loop stops before the acceptor goes, so no handler is being dispatched while the
    // acceptor is deleted. A test may already have stopped the loop, deleted the acceptor and set
    // acc to null; stop() then runs a second time and the delete does nothing.
    rt.stop();
    delete acc;
  }
  // The handle the acceptor mapped for a raw peer.
  int handleOf(int peer)
  {
    int found = -1;
    // A client's connect can return before the accept thread has mapped the new handler, so the
    // search repeats. The two ends are matched by port: the handler's remote port is the raw
    // peer's local port. If the wait runs out the result is -1.
    Eventually([&] {
      for (auto& h : yelvo_oneshot::Snapshot<AH>(*acc))
        if (PeerPort(h->get_handle()) == LocalPort(peer))
          found = h->get_handle();
      return found != -1;
    });
    return found;
  }
  ReactorThread rt;
  Acc* acc = nullptr;
  uint16_t port = 0;
};

std::string Pattern(size_t n)
{
  std::string s(n, 'x');
  // Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes.
  // Neighbouring bytes differ, so lost or misplaced data shows up in a comparison.
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

std::string Joined(int handle)
{
  // TCP keeps no message boundaries, so tests compare the joined bytes and not the separate
  // callbacks. A zero-length call adds nothing here.
  std::string all;
  for (auto& d : Recorder::get().dataFor(handle))
    all += d;
  return all;
}
}  // namespace

// ---------------------------------------------------------------- accept thread

TEST(OneshotAcceptor, StopWhileBlockedInAcceptIsBoundedAndJoined)
{
  ReactorThread rt;
  // Counted once the reactor thread's object exists, so that the one extra thread expected below
  // is the accept thread.
  const int threadsBefore = ThreadCount();
  Acc* acc = new Acc(Loopback(0), ACE_Thread_Manager::instance(), ACE_Proactor::instance(), rt.get(), nullptr);
  const uint16_t port = LocalPort(acc->acceptor().get_handle());
  ASSERT_TRUE(acc->accept_thread_running());
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in accept() by now
  const long deletedBefore = Deletions();
  const auto t0 = Clock::now();
  EXPECT_EQ(acc->fini(), 0);
  // The listener is idle, so no client arrives to wake accept(). fini() has to end the wait
  // itself, and a join that hung would break this bound.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(acc->accept_thread_running());
  EXPECT_TRUE(SettlesTo(ThreadCount, threadsBefore));
  // The waiting handler was freed once (F46), and nothing listens any more.
  EXPECT_EQ(Deletions(), deletedBefore + 1);
  EXPECT_EQ(Connect(port), -1);
  delete acc;
}

TEST(OneshotAcceptor, NoCpuSpentAfterFini)
{
  AcceptorFix f;
  f.acc->fini();
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A thread left spinning on a closed listener would use about 0.5 s of processor time in this
  // half second. The limit is a tenth of that.
  EXPECT_LT(CpuSeconds() - before, 0.05);
}

TEST(OneshotAcceptor, FiniCancelsOnlyItsOwnThread)
{
  // The thread body has to convert to a plain function pointer, so it can't capture locals. The
  // flags are static for that reason.
  static std::atomic<bool> cancelled{false};
  static std::atomic<bool> stop{false};
  auto body = [](void*) -> ACE_THR_FUNC_RETURN {
    // The bystander lives in the same thread manager as the accept thread and looks for a cancel
    // request about once a millisecond. The 3000 rounds end it after some seconds even if stop is
    // not set.
    for (int i = 0; i < 3000 && !stop.load(); ++i)
    {
      if (ACE_Thread_Manager::instance()->testcancel(ACE_Thread::self()))
        cancelled.store(true);
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
    }
    return 0;
  };
  ACE_thread_t id;
  // Spawned joinable, so the test must join it by its id at the end.
  ASSERT_NE(ACE_Thread_Manager::instance()->spawn(body, nullptr, THR_NEW_LWP | THR_JOINABLE, &id), -1);
  {
    // The inner scope makes the acceptor's destructor run as well before the flag is checked, so a
    // cancel sent to the whole manager from either place would be noticed.
    AcceptorFix f;
    EXPECT_EQ(f.acc->fini(), 0);
  }
  // Long enough for the bystander to poll several times after the acceptor is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(cancelled.load());
  stop.store(true);
  ACE_Thread_Manager::instance()->join(id);
}

TEST(OneshotAcceptor, ReopensAfterFiniWithANewThread)
{
  AcceptorFix f;
  // The port chosen at the first opening is used again in each round, so open() must be able to
  // bind an address that was in use a moment ago.
  ACE_INET_Addr addr = Loopback(f.port);
  for (int round = 0; round < 3; ++round)
  {
    // From the second round on, this closes what the previous round opened, including an accept
    // thread that has already served a client. The last opening is left to the fixture's
    // destructor.
    EXPECT_EQ(f.acc->fini(), 0);
    EXPECT_EQ(Connect(f.port), -1);
    ASSERT_EQ(f.acc->open(addr, ACE_Thread_Manager::instance(), ACE_Proactor::instance(), f.rt.get(), nullptr), 0);
    EXPECT_TRUE(f.acc->accept_thread_running());
    int peer = Connect(f.port);
    ASSERT_GE(peer, 0);
    EXPECT_GE(f.handleOf(peer), 0);
    ::close(peer);
  }
}

// ---------------------------------------------------------------- ready before visible

TEST(OneshotAcceptor, EarlyDataAndAnImmediateReplyOnTheOwnHandle)
{
  Recorder::get().reset();
  AcceptorFix f;
  // Set before the client connects, so the handler has its callback by the time its first bytes
  // arrive.
  f.acc->YAbstractAC<AH>::setReadCallback(OnRead, true);
  static Acc* acc = f.acc;
  // The start value -2 differs from both outcomes of the hook: 0 when the handler was not found in
  // the map, and 4 when the whole reply was sent.
  static std::atomic<int> replyResult{-2};
  Recorder::get().setHook([](int handle, const std::string& data) {
    if (data.empty())
      return;
    // The hook runs inside the read callback. The lookup succeeds only if the handler was mapped
    // before its first data was dispatched, which is the order this test guards.
    auto h = acc->find_and_hold(handle);
    replyResult.store(h ? h->send_message(reinterpret_cast<const unsigned char*>("pong"), 4) : 0);
  });
  int peer = Connect(f.port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendAll(peer, "ping"));  // at once, before anything else
  EXPECT_EQ(RecvN(peer, 4), "pong");
  EXPECT_TRUE(Eventually([] { return replyResult.load() == 4; }));
  // The recorder is shared between tests and outlives this one, while the hook uses this test's
  // acceptor, so the hook is taken out first.
  Recorder::get().setHook(nullptr);
  ::close(peer);
}

TEST(OneshotAcceptor, RefusedActivationLeavesNothing)
{
  // The strategy is made outside the inner scope and deleted after it, so it outlives the acceptor
  // that uses it. The acceptor does not own it.
  ACE_Proactive_Strategy<AH>* cs = new ACE_Proactive_Strategy<AH>(ACE_Proactor::instance());
  {
    AcceptorFix f(cs);
    const int fdsBefore = FdCount();
    const long deletedBefore = Deletions();
    int peer = Connect(f.port);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(SeesClose(peer));
    // The refused handler is freed on the accept thread, so the count is waited for. One deletion
    // is right: the next waiting handler must stay alive.
    EXPECT_TRUE(Eventually([&] { return Deletions() == deletedBefore + 1; }));
    EXPECT_EQ(MapSize(*f.acc), 0u);
    ::close(peer);
    EXPECT_TRUE(SettlesTo(FdCount, fdsBefore));
  }
  delete cs;
}

// ---------------------------------------------------------------- self-removal

TEST(OneshotHandler, PeerCloseRemovesOnceAndNothingIsClosedTwice)
{
  Recorder::get().reset();
  AcceptorFix f;
  f.acc->YAbstractAC<AH>::setReadCallback(OnRead, true);
  int peer = Connect(f.port);
  ASSERT_GE(peer, 0);
  const int h = f.handleOf(peer);
  ASSERT_GE(h, 0);
  const long removedBefore = Removals();
  const long deletedBefore = Deletions();
  ::close(peer);
  // The free is the last step of the removal. Once it is counted, the map, the removal count and
  // the callbacks can be checked without more waiting.
  ASSERT_TRUE(Eventually([&] { return Deletions() == deletedBefore + 1; }));
  EXPECT_EQ(Removals(), removedBefore + 1);
  EXPECT_EQ(MapSize(*f.acc), 0u);
  EXPECT_FALSE(f.acc->find_and_hold(h));
  EXPECT_EQ(Recorder::get().zeroCount(h), 1u);  // one zero-length call
  // The number is free again; whatever takes it must survive the acceptor.
  int survivor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The teardown is done by hand so that the survivor can be checked after it. Setting acc to null
  // keeps the fixture from deleting it again.
  f.rt.stop();
  delete f.acc;
  f.acc = nullptr;
  // A new socket gets the lowest free number, which can be the one the handler had. A second close
  // of that number by the acceptor would close this socket.
  EXPECT_TRUE(FdOpen(survivor));
  EXPECT_EQ(Removals(), removedBefore + 1);
  ::close(survivor);
}

TEST(OneshotHandler, ApplicationCloseRacingAPeerResetNeverDeadlocks)
{
  AcceptorFix f;
  for (int round = 0; round < 100; ++round)
  {
    int peer = Connect(f.port);
    ASSERT_GE(peer, 0);
    const int h = f.handleOf(peer);
    ASSERT_GE(h, 0);
    // The held reference keeps the handler alive through the race, even if the reactor side
    // removes it from the map before close_connection() is called.
    auto sh = f.acc->find_and_hold(h);
    ASSERT_TRUE(sh);
    // Linger on with a time of zero makes close() send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // The byte gives the loop thread a read to dispatch at about the same time as the reset and
    // the application's close.
    SendAll(peer, "x");
    std::thread resetter([&] { ::close(peer); });  // a reset, on the loop thread's side
    // Must return 0 whichever side gets there first. A deadlock would show as a hang here or in a
    // later round, not as a failed check.
    EXPECT_EQ(sh->close_connection(), 0);
    resetter.join();
  }
  EXPECT_TRUE(Eventually([&] { return MapSize(*f.acc) == 0u; }));
}

namespace
{
// A reactor whose next timer request first lets a close of the target land:
// a close racing an activation, at the moment after open() checked for one.
class CloseOnScheduleReactor : public ACE_Reactor
{
public:
  // The second argument tells ACE_Reactor to delete the implementation it is given.
  CloseOnScheduleReactor() : ACE_Reactor(new ACE_Select_Reactor, true) {}
  long schedule_timer(ACE_Event_Handler* eh, const void* arg, const ACE_Time_Value& delay,
                      const ACE_Time_Value& interval) override
  {
    AH* t = target;
    // Cleared before the close, so the hook fires once and later timer requests go straight
    // through.
    target = nullptr;
    if (t != nullptr)
      t->close_connection();
    // The timer is still set, now for a handler that is already closing. open() has to notice this
    // afterwards and take the timer back.
    return ACE_Reactor::schedule_timer(eh, arg, delay, interval);
  }
  AH* target = nullptr;
};
}  // namespace

TEST(OneshotHandler, CloseRacingActivationLeavesNoTimerOrRegistration)
{
  // Registered before open() (the reactive strategy) or by open() itself.
  for (const bool registeredFirst : {true, false})
  {
    SCOPED_TRACE(registeredFirst ? "registered before open" : "registered by open");
    int sv[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // No thread runs this reactor's loop. Everything happens on the test's thread, so the order of
    // close and activation is the same on each run.
    CloseOnScheduleReactor r;
    AH* sh = new AH;
    sh->reactor(&r);
    sh->peer().set_handle(sv[0]);
    if (registeredFirst)
    {
      ASSERT_EQ(r.register_handler(sh, ACE_Event_Handler::READ_MASK), 0);
    }
    r.target = sh;
    const long deletedBefore = Deletions();
    // open() reports success although the close has won. The state is read from is_closing()
    // instead.
    EXPECT_EQ(sh->open(), 0);
    EXPECT_TRUE(sh->is_closing());
    EXPECT_NE(r.handler(sv[0], ACE_Event_Handler::READ_MASK), 0);  // not registered
    EXPECT_EQ(sh->ref_count(), 1);  // ours only: no timer, no registration
    // This drops the last reference and frees the handler, so sh must not be used after it.
    sh->release_ref();
    EXPECT_EQ(Deletions(), deletedBefore + 1);
    EXPECT_FALSE(FdOpen(sv[0]));  // closed once, by the handler's free
    ::close(sv[1]);
  }
}

// ---------------------------------------------------------------- bytes

TEST(OneshotHandler, TextRuleCountsAndZeroLength)
{
  WriteRecord::bytes() = 0;
  AcceptorFix f;
  f.acc->YAbstractAC<AH>::setWriteCallback(WriteRecord::OnWrite, true);
  int peer = Connect(f.port);
  ASSERT_GE(peer, 0);
  const int h = f.handleOf(peer);
  auto sh = f.acc->find_and_hold(h);
  ASSERT_TRUE(sh);
  const unsigned char text[] = {'a', 'b', 0, 'c', 'd'};
  // The text ends at the first zero but the length is kept: of a, b, 0, c, d the peer gets a, b
  // and three zeros. The return value and the write callback still count 5.
  EXPECT_EQ(sh->send_message(text, 5), 5);
  EXPECT_EQ(WriteRecord::bytes().load(), 5);
  EXPECT_EQ(RecvN(peer, 5), std::string("ab\0\0\0", 5));
  EXPECT_EQ(sh->send_message(text, 0), 0);  // nothing sent
  EXPECT_EQ(RecvN(peer, 1, 100), "");
  // Received "ab\0cd" comes back from the queue cut at its zero.
  ASSERT_TRUE(SendAll(peer, std::string("ab\0cd", 5)));
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(sh->read_message(data, len), 5);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), std::string("ab\0\0\0", 5));
  // read_message() hands over an array that the caller must free with delete[].
  delete[] data;
  ::close(peer);
}

// ---------------------------------------------------------------- receive queue

TEST(OneshotQueue, CallbackOnlyReceivesAMebibyteAndTheReactorServesOthers)
{
  Recorder::get().reset();
  AcceptorFix f;
  f.acc->YAbstractAC<AH>::setReadCallback(OnRead, true);
  int peer = Connect(f.port);
  int other = Connect(f.port);
  ASSERT_GE(peer, 0);
  ASSERT_GE(other, 0);
  const int h = f.handleOf(peer);
  const int h2 = f.handleOf(other);
  const std::string big = Pattern(1 << 20);
  // A mebibyte is more than the socket buffers can be relied on to take, so the send may block. It
  // runs on its own thread while this one waits for the data.
  std::thread sender([&] { SendAll(peer, big); });
  // Nobody calls read_message() here, so the receive queue is not drained. The callback must still
  // get the whole stream.
  EXPECT_TRUE(Eventually([&] { return Joined(h).size() >= big.size(); }, 30000));
  sender.join();
  EXPECT_EQ(Joined(h), big);
  ASSERT_TRUE(SendAll(other, "still served"));
  EXPECT_TRUE(Eventually([&] { return Joined(h2) == "still served"; }));
  ::close(peer);
  ::close(other);
}

TEST(OneshotQueue, ReadOnlyReceivesAMebibyteInOrderWithNothingDropped)
{
  AcceptorFix f;
  int peer = Connect(f.port);
  ASSERT_GE(peer, 0);
  const int h = f.handleOf(peer);
  auto sh = f.acc->find_and_hold(h);
  ASSERT_TRUE(sh);
  const std::string big = Pattern(1 << 20);
  std::thread sender([&] { SendAll(peer, big); });
  std::string got;
  // The deadline is looked at between reads. It does not interrupt a read_message() that is
  // waiting.
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (got.size() < big.size() && Clock::now() < end)
  {
    unsigned char* data = nullptr;
    unsigned int len = 0;
    if (sh->read_message(data, len) <= 0)
      break;
    got.append(reinterpret_cast<char*>(data), len);
    delete[] data;
  }
  sender.join();
  EXPECT_EQ(got.size(), big.size());
  // Compared as a bool, so a failure does not print two strings of a mebibyte.
  EXPECT_TRUE(got == big);
  ::close(peer);
}

TEST(OneshotQueue, CallbackAndReaderSeeTheSameBytesWhileAReaderDrains)
{
  Recorder::get().reset();
  AcceptorFix f;
  f.acc->YAbstractAC<AH>::setReadCallback(OnRead, true);
  int peer = Connect(f.port);
  ASSERT_GE(peer, 0);
  const int h = f.handleOf(peer);
  auto sh = f.acc->find_and_hold(h);
  ASSERT_TRUE(sh);
  // Written by the reader thread alone and looked at after the join, so it needs no lock.
  std::string drained;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load())
    {
      unsigned char* data = nullptr;
      unsigned int len = 0;
      if (sh->read_message(data, len) <= 0)
        break;
      drained.append(reinterpret_cast<char*>(data), len);
      delete[] data;
    }
  });
  std::string sent;
  for (int i = 0; i < 200; ++i)
  {
    const std::string m = "chunk-" + std::to_string(i) + ";";
    sent += m;
    ASSERT_TRUE(SendAll(peer, m));
  }
  EXPECT_TRUE(Eventually([&] { return Joined(h).size() >= sent.size(); }));
  EXPECT_EQ(Joined(h), sent);
  // Set before the close, so that a reader woken by the close leaves its loop.
  done.store(true);
  ::close(peer);  // ends receiving: the reader's wait returns
  reader.join();
  // The queue may leave chunks out while it is full (a callback is set), but
  // what it gives is whole and in order.
  size_t at = 0;
  for (size_t from = 0; from < drained.size();)
  {
    const size_t end = drained.find(';', from);
    ASSERT_NE(end, std::string::npos) << drained;
    const std::string token = drained.substr(from, end + 1 - from);
    // Each search starts behind the previous match. With "chunk-3;chunk-7;" drained, both are
    // found in turn, but "chunk-3;" after "chunk-7;" would not be. The semicolon in the token
    // keeps "chunk-1;" from matching "chunk-10;".
    const size_t found = sent.find(token, at);
    ASSERT_NE(found, std::string::npos) << token;
    at = found + token.size();
    from = end + 1;
  }
}

// ---------------------------------------------------------------- connector

TEST(OneshotConnector, FailedConnectsLeaveNothing)
{
  HeldPort held;
  ReactorThread rt;
  Conn conn(ACE_Thread_Manager::instance(), ACE_Proactor::instance(), rt.get(), 0);
  const struct
  {
    const char* host;
    uint16_t port;
  } cases[] = {{"127.0.0.1", held.port()}, {"224.0.0.1", 9}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.host);
    const int fdsBefore = FdCount();
    const long deletedBefore = Deletions();
    // A null pointer leaves the making of the handler to the connector, which must then free it
    // when the connect fails.
    CH* h = nullptr;
    EXPECT_EQ(conn.connect(h, ACE_INET_Addr(c.port, c.host, AF_INET), ACE_Synch_Options::defaults,
                           (const ACE_INET_Addr&)ACE_Addr::sap_any, 0, 0x40000002, 0),
              -1);
    EXPECT_EQ(MapSize(conn), 0u);
    EXPECT_EQ(Deletions(), deletedBefore + 1);
    EXPECT_LE(FdCount(), fdsBefore);  // none left behind
  }
}

namespace
{
// The TCP connect succeeds and the failure comes from the activation step after it.
struct FailingOpenHandler : CH
{
  int open(void* = 0) override { return -1; }
};
}  // namespace

TEST(OneshotConnector, FailedActivationFailsTheConnectAndFreesTheHandler)
{
  RawListener listener;
  ReactorThread rt;
  YOneshotConnector<FailingOpenHandler, ACE_SOCK_Connector> conn(ACE_Thread_Manager::instance(),
                                                                 ACE_Proactor::instance(), rt.get(), 0);
  const int fdsBefore = FdCount();
  const long deletedBefore = Deletions();
  FailingOpenHandler* h = nullptr;
  EXPECT_EQ(conn.connect(h, Loopback(listener.port())), -1);
  EXPECT_EQ(MapSize(conn), 0u);
  EXPECT_EQ(Deletions(), deletedBefore + 1);
  // The kernel finished the handshake in the listener's backlog, so the connection can still be
  // accepted after connect() has failed. The peer then sees it close.
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(SeesClose(peer));
  ::close(peer);
  EXPECT_LE(FdCount(), fdsBefore);  // none left behind
}

TEST(OneshotConnector, SocketActivationConnectsAndReceives)
{
  Recorder::get().reset();
  RawListener listener;
  ReactorThread rt;
  Conn conn(ACE_Thread_Manager::instance(), ACE_Proactor::instance(), rt.get(), 0);
  conn.YAbstractAC<CH>::setReadCallback(OnRead, true);  // stored before the connect: copied in
  CH* h1 = nullptr;
  CH* h2 = nullptr;
  ASSERT_EQ(conn.connect(h1, Loopback(listener.port())), 0);
  ASSERT_EQ(conn.connect(h2, Loopback(listener.port())), 0);
  EXPECT_EQ(MapSize(conn), 2u);
  int peer1 = listener.accept();
  int peer2 = listener.accept();
  ASSERT_GE(peer1, 0);
  ASSERT_GE(peer2, 0);
  // Kept as a number because h1 may be freed once its peer closes.
  const int fd1 = h1->get_handle();
  // The order of accepting need not be the order of connecting, so the peer belonging to h1 is
  // found by its port.
  ASSERT_TRUE(SendAll(PeerPort(peer1) == LocalPort(fd1) ? peer1 : peer2, "hello"));
  EXPECT_TRUE(Eventually([&] { return Joined(fd1) == "hello"; }));
  const long deletedBefore = Deletions();
  ::close(peer1);
  ::close(peer2);
  EXPECT_TRUE(Eventually([&] { return Deletions() == deletedBefore + 2; }));
  EXPECT_EQ(MapSize(conn), 0u);
}

// ---------------------------------------------------------------- service entries

TEST(OneshotService, ArgumentTable)
{
  // The default address "20002" comes from the call below and the default timeout is 5. For "x"
  // and "12" the result is address "x", timeout 12 and no reactor mode. A negative timeout,
  // trailing letters or an empty string make the parse fail.
  const struct
  {
    std::vector<const char*> argv;
    int rc;
    const char* address;
    long timeout;
    bool reactor;
  } cases[] = {
      {{"prog"}, 0, "20002", 5, false},
      {{"prog", "127.0.0.1:7"}, 0, "127.0.0.1:7", 5, false},
      {{"prog", "x", "12"}, 0, "x", 12, false},
      {{"prog", "x", "5", "r"}, 0, "x", 5, true},
      {{"prog", "x", "-1"}, -1, "", 0, false},
      {{"prog", "x", "five"}, -1, "", 0, false},
      {{"prog", "x", "5s"}, -1, "", 0, false},
      {{"prog", "x", ""}, -1, "", 0, false},
      {{"prog", ""}, -1, "", 0, false},
  };
  for (const auto& c : cases)
  {
    yelvo_oneshot::ServiceArgs a;
    std::vector<char*> argv;
    for (const char* s : c.argv)
      argv.push_back(const_cast<char*>(s));
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "-");
    ASSERT_EQ(yelvo_oneshot::ParseServiceArgs(static_cast<int>(argv.size()), argv.data(), "20002", a), c.rc);
    // In the failing rows the last three columns are fillers and are not compared.
    if (c.rc == 0)
    {
      EXPECT_EQ(a.address, c.address);
      EXPECT_EQ(a.timeoutSeconds, c.timeout);
      EXPECT_EQ(a.reactorMode, c.reactor);
    }
  }
}

namespace
{
bool SigintIsDefault()
{
  struct sigaction sa;
  ::sigaction(SIGINT, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}
}  // namespace

TEST(OneshotService, AcceptorInitOnLoopbackAndSigintOnlyThere)
{
  ReactorThread rt;
  // A first opening that fails leaves the acceptor closed for init.
  Acc acc(ACE_INET_Addr(9, "192.0.2.1", AF_INET), ACE_Thread_Manager::instance(), ACE_Proactor::instance(),
          rt.get(), nullptr);
  ASSERT_FALSE(acc.is_open());
  EXPECT_TRUE(SigintIsDefault());
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("127.0.0.1:0"), const_cast<char*>("5")};
  // init() does the opening that failed in the constructor, here with port 0 on loopback and a
  // timeout of 5 seconds. The signal handler is set by init() and not by the constructor.
  ASSERT_EQ(acc.init(3, argv), 0);
  EXPECT_FALSE(SigintIsDefault());
  EXPECT_EQ(acc.accept_options().timeout(), ACE_Time_Value(5));
  const uint16_t port = LocalPort(acc.acceptor().get_handle());
  int peer = Connect(port);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(Eventually([&] { return MapSize(acc) == 1u; }));
  EXPECT_EQ(acc.fini(), 0);
  EXPECT_TRUE(SigintIsDefault());
  ::close(peer);
}

TEST(OneshotService, ConnectorInitInReactorModeMapsTheHandlerAtOnce)
{
  RawListener listener;
  // The loop starts after init: the connect is still under way when init
  // returns (ACE's own connect helper is not watched here while it runs).
  ReactorThread rt(false);
  Conn conn(ACE_Thread_Manager::instance(), ACE_Proactor::instance(), rt.get(), 0);
  EXPECT_TRUE(SigintIsDefault());
  // argv points into this string, so it must live until init() has returned.
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  char* argv[] = {const_cast<char*>("prog"), const_cast<char*>(address.c_str()), const_cast<char*>("5")};
  ASSERT_EQ(conn.init(3, argv), 0);  // connected or still under way: both succeed
  // The loop has not run yet, so the entry was made inside init() itself.
  EXPECT_EQ(MapSize(conn), 1u);
  EXPECT_FALSE(SigintIsDefault());
  rt.start();
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendAll(peer, "done"));
  rt.stop();
  conn.fini();
  EXPECT_TRUE(SigintIsDefault());
  ::close(peer);
}
