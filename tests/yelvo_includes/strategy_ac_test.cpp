// The strategy acceptor and connector on real loopback sockets, with the
// stream handler, a private select reactor and a completion-layer proactor.
#include "strategy_ac_support.h"

#include <ace/LSOCK_Acceptor.h>
#include <ace/LSOCK_Connector.h>
#include <ace/LSOCK_Stream.h>
#include <ace/UNIX_Addr.h>

#include "support/test_support.h"
#include "yelvo_includes/YYelvo_Svc_Handler_T.h"

using namespace stest;

namespace
{
// Declared ahead of the acceptors, connectors and strategies in each test, so the loops are
// destroyed after the objects that use them.
struct Loops
{
  ReactorLoop reactor;
  ProactorLoop proactor;
};

typedef ACE_Concurrency_Strategy<CountedHandler> Concurrency;

// The caller owns the result. The pointer starts null because a kind without a strategy leaves it
// as it was.
Concurrency* Strategy(int kind, Loops& loops)
{
  Concurrency* out = nullptr;
  yelvo_strategy::CreateConcurrencyStrategy<CountedHandler>(kind, loops.reactor.reactor(), loops.proactor.proactor(),
                                                            ACE_Thread_Manager::instance(), out);
  return out;
}

// Searches all recorded reads by content, since the order in which different connections deliver
// is not fixed.
bool HasRead(const std::string& data)
{
  for (const Call& c : Recorder::get().reads())
    if (c.data == data)
      return true;
  return false;
}

bool WaitRead(const std::string& data, int ms = 10000)
{
  return WaitFor([&] { return HasRead(data); }, ms);
}

// Listens on a port the kernel picks, which tests read back with PortOf. The strategies stay the
// caller's; tests declare them before the acceptor so that they outlive it.
std::unique_ptr<Acceptor> Listen(Loops& loops, Concurrency* con, ACE_Creation_Strategy<CountedHandler>* cre = 0)
{
  std::unique_ptr<Acceptor> a(new Acceptor(Loopback(), ACE_Thread_Manager::instance(), loops.proactor.proactor(),
                                           loops.reactor.reactor(), cre, 0, con));
  return a;
}
}  // namespace

// A client that sends at once is delivered with the registered callback and
// the configured header, while another thread writes to every connection.
TEST(StrategyAcceptor, PreparedBeforeVisibleWhileWriteAllRuns)
{
  Loops loops;
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_REACTIVE, loops));
  auto acceptor = Listen(loops, con.get());
  ASSERT_TRUE(acceptor->opened());
  // Header kind and callback are set before the first client connects, because a client may send
  // before the test could reach its handler.
  acceptor->setFragmentationType(FRAGMENTATION_MSB_FIRST);
  acceptor->setReadCallback(&Recorder::OnRead, true);
  const uint16_t port = PortOf(acceptor->get_handle());

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Bounded, so the unread sockets never fill and block a send.
    const unsigned char ping[] = "ping";
    // A ping is 4 bytes behind a 4-byte header, so a client that reads nothing collects at most
    // 500 * 8 = 4000 bytes. A new snapshot each round also reaches connections mapped since the
    // last one.
    for (int i = 0; i < 500 && !stop.load(); ++i)
      for (auto& h : acceptor->snapshot())
        h->send_message(ping, 4);
  });
  const int kClients = 20;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i)
  {
    int fd = RawConnect(port);
    ASSERT_GE(fd, 0);
    const std::string body = "hello" + std::to_string(i);
    // Most significant byte first, to match the acceptor's setting: "hello7" has 6 bytes and gets
    // 00 00 00 06, "hello12" gets 00 00 00 07.
    std::string frame{0, 0, 0, char(body.size())};
    ASSERT_TRUE(WriteAll(fd, frame + body));
    fds.push_back(fd);
  }
  for (int i = 0; i < kClients; ++i)
    EXPECT_TRUE(WaitRead("hello" + std::to_string(i))) << i;
  // The writer uses the acceptor, so it is joined before the final checks and the teardown.
  stop = true;
  writer.join();
  EXPECT_EQ(Mapped(*acceptor), size_t(kClients));
  // A handle of -1 would mean that a callback ran on a handler with no socket.
  for (const Call& c : Recorder::get().reads())
    EXPECT_NE(c.handle, -1);
  loops.reactor.stop();
  for (auto& h : acceptor->snapshot())
    h->close_connection();
  for (int fd : fds)
    ::close(fd);
}

// Linux hands out the lowest free descriptor at once: a connection accepted
// on the number of an entry still mapped replaces it, and retiring the
// earlier handler leaves the new connection's descriptor alone.
TEST(StrategyAcceptor, ReusedDescriptorReplacesTheStaleEntry)
{
  Loops loops;
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_REACTIVE, loops));
  auto acceptor = Listen(loops, con.get());
  const uint16_t port = PortOf(acceptor->get_handle());
  int a = RawConnect(port);
  // The kernel completes the handshake before the server accepts, so a finished connect does not
  // yet mean a mapped entry.
  ASSERT_TRUE(WaitFor([&] { return Mapped(*acceptor) == 1; }));
  // B's client socket first, so that A's number is the lowest free one
  // when the server accepts B.
  int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int number = -1;
  {
    // The snapshot shares ownership of the handler. The inner scope ends that share; otherwise the
    // stale handler could not be freed further down.
    auto held = acceptor->snapshot();
    ASSERT_EQ(held.size(), 1u);
    number = held[0]->get_handle();
    // Closed the way a transport that keeps its entries would: the entry stays.
    held[0]->close_connection();
    // Frees the number while the map still has an entry under it. If A's server side was 12 and b
    // took 13, 12 is now the lowest free number and the next accept returns it.
    held[0]->peer().close();
  }
  // Counted after the close and before the connect, so the one destruction awaited below comes
  // from the replacement.
  const int before = CountedHandler::destroyed().load();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket b already exists, so connecting it takes no further descriptor in this process and
  // leaves A's number for accept.
  ASSERT_EQ(::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Waited for before the map size, because the stale entry alone also makes the size 1 and would
  // not tell old from new.
  ASSERT_TRUE(WaitFor([&] { return CountedHandler::destroyed().load() == before + 1; }))
      << "the stale handler is retired";
  ASSERT_TRUE(WaitFor([&] { return Mapped(*acceptor) == 1; })) << "the new one is activated";
  auto held = acceptor->snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->get_handle(), number) << "the new connection took the same number";
  // F_GETFD fails on a closed descriptor, so success shows that the stale handler's end did not
  // close the number it once had.
  EXPECT_NE(::fcntl(number, F_GETFD), -1) << "retiring the stale handler did not close it";
  const unsigned char x[] = "x";
  EXPECT_EQ(held[0]->send_message(x, 1), 0);
  // No header kind was set here, so the length goes out as five digits: one byte gives "00001" and
  // then "x".
  EXPECT_EQ(ReadN(b, 6), "00001x") << "the new connection is reachable";
  EXPECT_TRUE(SeesEnd(a));
  held[0]->close_connection();
  held.clear();
  ::close(a);
  ::close(b);
  loops.reactor.stop();
}

// Rows share one acceptor, so each starts from the state left by the row above. "LZO_1X" and
// "lzo_1x" both give type 6, yet the name is returned in the case it was given.
TEST(StrategyAcceptor, CompressionNameTable)
{
  Loops loops;
  auto acceptor = Listen(loops, nullptr);
  const struct { const char* name; int type; } rows[] = {
      {"LZO_1X", 6}, {"lzo_1x", 6}, {"XCD", 10}, {"ZLIB", 0}, {"LZO_1", 1}, {"LZO_2A", 9}, {"LZO_1Z", 8}, {"", 8}};
  for (auto& row : rows)
  {
    acceptor->setCompressionType(row.name);
    EXPECT_EQ(int(acceptor->compressionType()), row.type) << row.name;
    EXPECT_STREQ(acceptor->compressionName(), row.name);
  }
  // The 26 letters are cut after S, the 19th.
  acceptor->setCompressionType("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_STREQ(acceptor->compressionName(), "ABCDEFGHIJKLMNOPQRS") << "19 characters kept";
  loops.reactor.stop();
}

TEST(StrategyAcceptor, FiniThenOpenListensAgain)
{
  Loops loops;
  auto acceptor = Listen(loops, nullptr);
  ASSERT_TRUE(acceptor->opened());
  // Remembered because get_handle() is invalid after fini, while the test must both probe this
  // port and listen on it again.
  const uint16_t port = PortOf(acceptor->get_handle());
  ASSERT_NE(port, 0);

  // A second open while open changes nothing but the three pointers.
  ACE_Thread_Manager other;
  // Port 1 differs from the port in use, so a rebind would show in the next check. The call still
  // reports success.
  EXPECT_EQ(acceptor->open(Loopback(1), &other, nullptr, loops.reactor.reactor(), 0, 0, 0, 0, 0, 0, 1, 1), 0);
  EXPECT_EQ(PortOf(acceptor->get_handle()), port);
  EXPECT_EQ(acceptor->thread_manager(), &other);
  EXPECT_EQ(acceptor->proactor(), nullptr);

  EXPECT_EQ(acceptor->fini(), 0);
  EXPECT_FALSE(acceptor->opened());
  EXPECT_EQ(acceptor->get_handle(), ACE_INVALID_HANDLE);
  EXPECT_EQ(RawConnect(port), -1) << "nothing listens after fini";
  EXPECT_EQ(acceptor->fini(), 0) << "a second fini closes nothing";

  // Also replaces the acceptor's pointer to the local thread manager, which is destroyed before
  // the acceptor is.
  ASSERT_EQ(acceptor->open(Loopback(port), ACE_Thread_Manager::instance(), loops.proactor.proactor(),
                           loops.reactor.reactor(), 0, 0, 0, 0, 0, 0, 1, 1),
            0);
  EXPECT_TRUE(acceptor->opened());
  int fd = RawConnect(port);
  EXPECT_GE(fd, 0) << "listening again";
  ASSERT_TRUE(WaitFor([&] { return Mapped(*acceptor) == 1; }));
  for (auto& h : acceptor->snapshot())
    h->close_connection();
  ::close(fd);
  loops.reactor.stop();
}

// The acceptor makes every handler itself, whatever the creation strategy.
TEST(StrategyAcceptor, SingletonCreationStillGivesOneHandlerPerConnection)
{
  Loops loops;
  // Given no handler, ACE's singleton strategy makes one of its own and would hand out that same
  // object each time.
  ACE_Singleton_Strategy<CountedHandler> singleton(0, ACE_Thread_Manager::instance());
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_REACTIVE, loops));
  auto acceptor = Listen(loops, con.get(), &singleton);
  acceptor->setReadCallback(&Recorder::OnRead, true);
  const uint16_t port = PortOf(acceptor->get_handle());
  int a = RawConnect(port), b = RawConnect(port);
  ASSERT_TRUE(WriteAll(a, Frame5("from-a")));
  ASSERT_TRUE(WriteAll(b, Frame5("from-b")));
  ASSERT_TRUE(WaitRead("from-a"));
  ASSERT_TRUE(WaitRead("from-b"));
  auto held = acceptor->snapshot();
  ASSERT_EQ(held.size(), 2u);
  // Two connections served by the singleton would show the same pointer twice.
  EXPECT_NE(held[0].get(), held[1].get());
  for (auto& h : held)
    h->close_connection();
  // Drops the snapshot's references while the loop is still running.
  held.clear();
  ::close(a);
  ::close(b);
  loops.reactor.stop();
}

// A refused activation leaves no entry, no descriptor and no handler.
void ExpectRefused(Loops& loops, Concurrency* con)
{
  auto acceptor = Listen(loops, con);
  const uint16_t port = PortOf(acceptor->get_handle());
  ACE_Reactor::instance();  // made once per process by the first handler
  // The baseline is taken once the listener and the process-wide reactor exist; otherwise their
  // descriptors would look like a leak from the refused connection.
  const size_t fds = Fds();
  const int destroyed = CountedHandler::destroyed().load();
  int fd = RawConnect(port);
  ASSERT_GE(fd, 0);
  // The raw connect itself succeeds, as the kernel completes it from the backlog. The refusal
  // reaches the client as an end of stream.
  EXPECT_TRUE(SeesEnd(fd)) << "the connection is closed";
  // Waited for, not read at once: the client can see the end before the reactor thread has
  // finished freeing the handler.
  EXPECT_TRUE(WaitFor([&] { return CountedHandler::destroyed().load() == destroyed + 1; })) << "and freed";
  EXPECT_EQ(Mapped(*acceptor), 0u);
  ::close(fd);
  // The client's socket is closed by now, so both ends must be gone for the counts to match.
  EXPECT_EQ(Fds(), fds);
  loops.reactor.stop();
}

TEST(ProactiveStrategy, WithoutProactorReportsAndRefusesEveryConnection)
{
  Loops loops;
  // Capture starts before the strategy is built, because the missing proactor is reported by the
  // constructor.
  LogCapture log;
  ACE_Proactive_Strategy<CountedHandler> strategy(nullptr, 0);
  EXPECT_EQ(log.count(LM_ERROR, "ACE_Proactive_Strategy<SVC_HANDLER>::ACE_Proactive_Strategy"), 1u);
  ExpectRefused(loops, &strategy);
}

TEST(ProcessStrategy, RefusesTheConnectionAndMakesNoProcess)
{
  Loops loops;
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_PROCESS, loops));
  ExpectRefused(loops, con.get());
  int status = 0;
  // With WNOHANG a running child would give 0 and an ended one its pid; -1 with ECHILD means there
  // is no child at all.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "no child process";
}

// Each connection of the thread kind has its own thread; a closed
// connection's handler goes only after its thread has left (ASan).
TEST(ThreadStrategy, OwnThreadPerConnectionAndFreedAfterItEnds)
{
  Loops loops;
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_THREAD, loops));
  auto acceptor = Listen(loops, con.get());
  acceptor->setReadCallback(&Recorder::OnRead, true);
  const uint16_t port = PortOf(acceptor->get_handle());
  int a = RawConnect(port), b = RawConnect(port);
  ASSERT_TRUE(WriteAll(a, Frame5("A")));
  ASSERT_TRUE(WriteAll(b, Frame5("B")));
  ASSERT_TRUE(WaitRead("A"));
  ASSERT_TRUE(WaitRead("B"));
  // The thread ids come from the recorded calls: the message "A" fills ta and the other one fills
  // tb. The ids must differ from each other, and ta must not be the reactor's thread.
  std::thread::id ta, tb;
  for (const Call& c : Recorder::get().reads())
    (c.data == "A" ? ta : tb) = c.thread;
  EXPECT_NE(ta, tb);
  EXPECT_NE(ta, loops.reactor.id());
  // Taken while both handlers are alive, so the two closes below account for exactly two
  // destructions.
  const int destroyed = CountedHandler::destroyed().load();
  for (auto& h : acceptor->snapshot())
  {
    h->close_connection();
    // Closing leaves the map entry in place, and that entry holds a reference. Without the unbind
    // the handler would not be freed. The snapshot's own references go when the loop ends.
    acceptor->unbind_if(h->get_handle(), h.get());
  }
  EXPECT_TRUE(WaitFor([&] { return CountedHandler::destroyed().load() == destroyed + 2; }));
  EXPECT_TRUE(SeesEnd(a));
  EXPECT_TRUE(SeesEnd(b));
  ::close(a);
  ::close(b);
  loops.reactor.stop();
}

// ------------------------------------------------------------------ connector

namespace
{
// Builds the connector without connecting, which leaves room to set its callback first. The
// strategies remain the caller's.
std::unique_ptr<Connector> MakeConnector(Loops& loops, Concurrency* con,
                                         ACE_Creation_Strategy<CountedHandler>* cre = 0)
{
  return std::unique_ptr<Connector>(new Connector(ACE_Thread_Manager::instance(), loops.proactor.proactor(),
                                                  loops.reactor.reactor(), cre, 0, con, 0));
}

// A server that greets on accept; the connector was given its callback
// before it connected, so the greeting is delivered.
void GreetingArrives(int kind)
{
  Loops loops;
  GreetingServer server(Frame5("greeting"));
  std::unique_ptr<Concurrency> con(Strategy(kind, loops));
  auto connector = MakeConnector(loops, con.get());
  // The server writes right after its accept, so the greeting may be waiting before connect
  // returns. A callback set after that could miss it.
  connector->setReadCallback(&Recorder::OnRead, true);
  // A null pointer asks connect to make the handler, and on success it is set to the connected
  // one.
  CountedHandler* h = nullptr;
  ASSERT_EQ(connector->connect(h, Loopback(server.port())), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(WaitRead("greeting"));
  EXPECT_EQ(Mapped(*connector), 1u);
  for (auto& held : connector->snapshot())
    held->close_connection();
  loops.reactor.stop();
}
}  // namespace

// One scenario runs for three concurrency kinds, so a difference in outcome points at the
// strategy.
TEST(StrategyConnector, GreetingOnAcceptReactive) { GreetingArrives(CONCURRENCY_REACTIVE); }
TEST(StrategyConnector, GreetingOnAcceptProactive) { GreetingArrives(CONCURRENCY_PROACTIVE); }
TEST(StrategyConnector, GreetingOnAcceptThread) { GreetingArrives(CONCURRENCY_THREAD); }

TEST(StrategyConnector, RefusedConnectLeavesNothingBehind)
{
  Loops loops;
  DeadPort dead;
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_REACTIVE, loops));
  auto connector = MakeConnector(loops, con.get());
  ACE_Reactor::instance();  // made once per process by the first handler (its two descriptors)
  // Measured after the dead port's socket and the process-wide reactor exist, so the comparison at
  // the end covers the connects alone.
  const size_t fds = Fds();
  const int destroyed = CountedHandler::destroyed().load();
  CountedHandler* h = nullptr;
  // Five tries make a leak of one handler or descriptor per failure add up. A failed connect
  // leaves h null, so the next one makes a handler again.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(connector->connect(h, Loopback(dead.port())), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Mapped(*connector), 0u);
  EXPECT_EQ(CountedHandler::destroyed().load(), destroyed + 5) << "each handler it made is freed";
  EXPECT_EQ(Fds(), fds);
  loops.reactor.stop();
}

TEST(StrategyConnector, TwoConnectsTwoHandlers)
{
  Loops loops;
  GreetingServer server("");
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_REACTIVE, loops));
  auto connector = MakeConnector(loops, con.get());
  connector->setReadCallback(&Recorder::OnRead, true);
  CountedHandler *h1 = nullptr, *h2 = nullptr;
  ASSERT_EQ(connector->connect(h1, Loopback(server.port())), 0);
  ASSERT_EQ(connector->connect(h2, Loopback(server.port())), 0);
  EXPECT_NE(h1, h2);
  // Both connections are open at once, so they cannot share a number.
  EXPECT_NE(h1->get_handle(), h2->get_handle());
  // Without a creation strategy ACE's default one gives each handler the
  // connector's reactor, the one its registration is on.
  EXPECT_EQ(h1->reactor(), loops.reactor.reactor());
  EXPECT_EQ(Mapped(*connector), 2u);
  // The connects were made one after the other and the server lists its sockets in accept order,
  // so index 0 faces h1 and index 1 faces h2. The handle check below relies on that pairing.
  const int s1 = server.accepted(0), s2 = server.accepted(1);
  ASSERT_TRUE(WriteAll(s1, Frame5("one")));
  ASSERT_TRUE(WriteAll(s2, Frame5("two")));
  ASSERT_TRUE(WaitRead("one"));
  ASSERT_TRUE(WaitRead("two"));
  for (const Call& c : Recorder::get().reads())
    EXPECT_EQ(c.handle, c.data == "one" ? h1->get_handle() : h2->get_handle());
  for (auto& held : connector->snapshot())
    held->close_connection();
  loops.reactor.stop();
}

// The singleton serves one connection: a second connect is refused and the
// first keeps working; the handler connect made is freed, the singleton is not.
TEST(StrategyConnector, SingletonRefusesASecondConnect)
{
  Loops loops;
  GreetingServer server("");
  ACE_Singleton_Strategy<CountedHandler> singleton(0, ACE_Thread_Manager::instance());
  std::unique_ptr<Concurrency> con(Strategy(CONCURRENCY_REACTIVE, loops));
  auto connector = MakeConnector(loops, con.get(), &singleton);
  connector->setReadCallback(&Recorder::OnRead, true);
  const int destroyed = CountedHandler::destroyed().load();
  CountedHandler *h1 = nullptr, *h2 = nullptr;
  ASSERT_EQ(connector->connect(h1, Loopback(server.port())), 0);
  // On success h1 points at the strategy's handler, not at the one connect had made beforehand.
  EXPECT_EQ(h1, connector->singleton());
  // Cleared so that EISCONN must come from the second connect.
  errno = 0;
  EXPECT_EQ(connector->connect(h2, Loopback(server.port())), -1);
  EXPECT_EQ(errno, EISCONN);
  // One pre-made handler goes when the singleton takes its place in the first connect, the other
  // when the second connect is refused: 1 + 1 = 2.
  EXPECT_EQ(CountedHandler::destroyed().load(), destroyed + 2) << "both pre-made handlers freed";
  EXPECT_EQ(Mapped(*connector), 1u);
  const unsigned char ok[] = "ok";
  EXPECT_EQ(h1->send_message(ok, 2), 0);
  // Two bytes behind a five-digit header make 7. The exchange in both directions shows that the
  // refusal left the first connection intact.
  EXPECT_EQ(ReadN(server.accepted(0), 7), "00002ok");
  ASSERT_TRUE(WriteAll(server.accepted(0), Frame5("back")));
  EXPECT_TRUE(WaitRead("back"));
  h1->close_connection();
  // The entry is dropped while the singleton strategy, which owns this handler, is still alive.
  connector->unbind_if(h1->get_handle(), h1);
  loops.reactor.stop();
}

// The templates over a second stream type: UNIX-domain stream sockets.
TEST(StrategyStreams, UnixDomainAcceptorAndConnectorExchangeMessages)
{
  typedef YYelvo_Svc_Handler<ACE_LSOCK_Stream, ACE_MT_SYNCH> UHandler;
  typedef YStrategyAcceptor<UHandler, ACE_LSOCK_Acceptor> UAcceptor;
  typedef YStrategyConnector<UHandler, ACE_LSOCK_Connector> UConnector;
  Loops loops;
  const std::string path = yelvo_test::TestDirectory() + "/strategy.sock";
  // Server and client have separate strategies on one reactor, so both ends are served by the same
  // loop thread.
  ACE_Reactive_Strategy<UHandler> serverCon(loops.reactor.reactor());
  ACE_Reactive_Strategy<UHandler> clientCon(loops.reactor.reactor());
  // No proactor is passed, as the reactive strategy does its work through the reactor.
  UAcceptor acceptor(ACE_UNIX_Addr(path.c_str()), ACE_Thread_Manager::instance(), 0, loops.reactor.reactor(), 0, 0,
                     &serverCon);
  ASSERT_TRUE(acceptor.opened());
  acceptor.setReadCallback(&Recorder::OnRead, true);
  UConnector connector(ACE_Thread_Manager::instance(), 0, loops.reactor.reactor(), 0, 0, &clientCon, 0);
  connector.setReadCallback(&Recorder::OnRead, true);
  UHandler* h = nullptr;
  ASSERT_EQ(connector.connect(h, ACE_UNIX_Addr(path.c_str())), 0);
  const unsigned char up[] = "up";
  ASSERT_EQ(h->send_message(up, 2), 0);
  ASSERT_TRUE(WaitRead("up"));
  ASSERT_TRUE(WaitFor([&] { return acceptor.snapshot().size() == 1; }));
  const unsigned char down[] = "down";
  // The temporary snapshot lives to the end of the full expression and so keeps the handler alive
  // during the send.
  ASSERT_EQ(acceptor.snapshot()[0]->send_message(down, 4), 0);
  ASSERT_TRUE(WaitRead("down"));
  for (auto& x : acceptor.snapshot())
    x->close_connection();
  for (auto& x : connector.snapshot())
    x->close_connection();
  loops.reactor.stop();
  ::unlink(path.c_str());
}

// The service-configurator entries: init with an address, name and
// description, and open with a name and description (the base frees both
// texts, so the acceptor keeps copies of its own; ASan).
TEST(StrategyAcceptor, InitAndNamedOpenListen)
{
  Loops loops;
  // Writable arrays, because ACE_TCHAR* argv takes no string literals. Port 0 in the address lets
  // the kernel choose.
  char prog[] = "acceptor", addr[] = "127.0.0.1:0", name[] = "Strategy", desc[] = "A test service";
  ACE_TCHAR* argv[] = {prog, addr, name, desc};
  {
    Acceptor acceptor(Loopback(), ACE_Thread_Manager::instance(), nullptr, loops.reactor.reactor());
    // The constructor has already opened the acceptor, and init on an open one returns 0 without
    // using the address, so it must be closed first.
    ASSERT_EQ(acceptor.fini(), 0);
    EXPECT_EQ(acceptor.init(4, argv), 0);
    EXPECT_TRUE(acceptor.opened());
    EXPECT_NE(PortOf(acceptor.get_handle()), 0);
    EXPECT_EQ(acceptor.init(4, argv), 0) << "already open";
    char bad[] = "127.0.0.1:notaport";  // no name to resolve
    ACE_TCHAR* badArgv[] = {prog, bad};
    // Closed again so that init reads the bad address; while open it would report success, as just
    // above.
    ASSERT_EQ(acceptor.fini(), 0);
    EXPECT_EQ(acceptor.init(2, badArgv), -1) << "an address that cannot be built";
  }
  {
    Acceptor acceptor(Loopback(), ACE_Thread_Manager::instance(), nullptr, loops.reactor.reactor());
    ASSERT_EQ(acceptor.fini(), 0);
    // These strings are changed after open has returned, so what the acceptor needs of them must
    // have been copied during the call.
    std::string n = "named", d = "described";
    EXPECT_EQ(acceptor.open(Loopback(), 0, n.c_str(), d.c_str()), 0);
    n.assign(64, 'x');  // the caller's texts may go
    d.assign(64, 'y');
    EXPECT_TRUE(acceptor.opened());
  }
  loops.reactor.stop();
}
