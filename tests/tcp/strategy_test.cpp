// The strategy TCP variants through the factory: with each other, with raw
// peers that speak the frame format, and with the proactor variants. Each
// case runs in its own process; the strategy clients of a process share one
// connector, so a client's concurrency kind is one case per kind.
#include "strategy_support.h"

#include <sys/wait.h>

using namespace sttest;

namespace
{
// Matches whole messages under one handle, so a body that arrives split, joined to another or on a
// different connection does not count.
bool Has(int handle, const std::string& data)
{
  for (const std::string& d : Recorder::get().dataFor(handle, true))
    if (d == data)
      return true;
  return false;
}

// Servers and clients of a test share the one recorder, so this also finds what the sending side's
// own end received. Callers need a text that only one direction uses, and a reset between rounds
// that reuse texts.
bool HasAny(const std::string& data)
{
  for (const Delivery& d : Recorder::get().all())
    if (d.data == data)
      return true;
  return false;
}

bool WaitAny(const std::string& data, int ms = 10000)
{
  return Eventually([&] { return HasAny(data); }, ms);
}

// The server-side handle of the connection whose other end is peer.
int ServerHandleOf(End& server, int peer, int ms = 5000)
{
  // The two ends of a TCP connection name each other by port: what is local to the raw peer is the
  // remote port of the server's descriptor. That makes the match exact even with many connections
  // open.
  const uint16_t want = LocalPort(peer);
  // Stays -1 when no mapped handle matches in time, which is why callers check for a result of at
  // least 0 before using it.
  int found = -1;
  Eventually(
      [&] {
        for (int h : ServerHandles(server.server()))
          if (PeerPort(h) == want)
          {
            found = h;
            return true;
          }
        return false;
      },
      ms);
  return found;
}

// The letters repeat every 13 places, and the seed shifts the start. Seed 1 gives b, i, c
// (remainders 1, 8, 2) and seed 2 gives c, j, d, so the two directions of a link differ even in a
// message of one byte.
std::string Pattern(size_t n, int seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char('a' + (i * 7 + size_t(seed)) % 13);  // compressible, so 32,762 bytes still fit a frame
  return s;
}

// One link per header kind and compression, a new server and client each,
// messages of every size both ways.
void EndToEndTable(int concurrency)
{
  // Four codec rows under three header kinds make twelve links in a run. The first row has
  // compression off.
  const struct { bool on; COMPRESSION_TYPE type; } codecs[] = {
      {false, COMPRESSION_ZLIB}, {true, COMPRESSION_ZLIB}, {true, COMPRESSION_LZO_1X}, {true, COMPRESSION_LZO_1Z}};
  const size_t sizes[] = {1, 100, 10000, 32762};
  for (int kind : {FRAGMENTATION_STRING, FRAGMENTATION_MSB_FIRST, FRAGMENTATION_LSB_FIRST})
    for (auto& codec : codecs)
    {
      SCOPED_TRACE("kind " + std::to_string(kind) + " compression " + std::to_string(codec.on) + "/" +
                   std::to_string(codec.type));
      // Every link sends the same patterns, so deliveries left from the link before would satisfy
      // the waits below at once.
      Recorder::get().reset();
      Link o;
      o.concurrency = concurrency;
      o.kind = FRAGMENTATION_TYPE(kind);
      o.compression = codec.on;
      o.compressionType = codec.type;
      End server(COMM_SERVER, o);
      ASSERT_TRUE(server.start());
      // The server must be started first: it asks for port 0, and the real port can be read only
      // from its listening socket.
      End client(COMM_CLIENT, o, server.port());
      ASSERT_TRUE(client.start());
      for (size_t n : sizes)
        ASSERT_EQ(client.writeAll(Pattern(n, 1)), 0) << n;
      // The client's connect can finish before the server has accepted and mapped the connection.
      // Without this wait, taking element 0 could read an empty list.
      ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == 1; }));
      const int sh = ServerHandles(server.server())[0];
      for (size_t n : sizes)
        ASSERT_EQ(server.write(H(sh), Pattern(n, 2)), 0) << n;
      // The server side is checked by handle. The client's handle is not looked up, so its side
      // accepts any handle; that is enough because the seed 2 texts are never sent to the server.
      for (size_t n : sizes)
      {
        EXPECT_TRUE(Eventually([&] { return Has(sh, Pattern(n, 1)); })) << "to the server, " << n;
        EXPECT_TRUE(Eventually([&] { return HasAny(Pattern(n, 2)); })) << "to the client, " << n;
      }
      client.stop();
      server.stop();
    }
}
}  // namespace

TEST(StrategyEndToEnd, TableReactive) { EndToEndTable(CONCURRENCY_REACTIVE); }
TEST(StrategyEndToEnd, TableProactive) { EndToEndTable(CONCURRENCY_PROACTIVE); }
TEST(StrategyEndToEnd, TableThread) { EndToEndTable(CONCURRENCY_THREAD); }

// ------------------------------------------------------------ golden bytes

TEST(StrategyWire, ServerGoldenBytes)
{
  // A compression of -1 means none, both for the link's options and for the Frame helper that
  // builds the bytes.
  const struct { int kind; int compression; } rows[] = {{FRAGMENTATION_STRING, -1},
                                                          {FRAGMENTATION_MSB_FIRST, -1},
                                                          {FRAGMENTATION_LSB_FIRST, -1},
                                                          {FRAGMENTATION_STRING, COMPRESSION_LZO_1Z}};
  for (auto& row : rows)
  {
    SCOPED_TRACE(row.kind * 100 + row.compression);
    Recorder::get().reset();
    Link o;
    o.kind = FRAGMENTATION_TYPE(row.kind);
    o.compression = row.compression >= 0;
    if (o.compression)
      o.compressionType = COMPRESSION_TYPE(row.compression);
    End server(COMM_SERVER, o);
    ASSERT_TRUE(server.start());
    int peer = Connect(server.port());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(SendAll(peer, Frame(row.kind, row.compression, "helloworld")));
    ASSERT_TRUE(WaitAny("helloworld"));
    // The delivery above proves that the server has read from the connection, but the raw peer
    // knows only its own descriptor. The port lookup gives the server's one, needed for Has and
    // for Write.
    const int sh = ServerHandleOf(server, peer);
    ASSERT_GE(sh, 0);
    EXPECT_TRUE(Has(sh, "helloworld")) << "delivered with the connection's handle";
    ASSERT_EQ(server.writeAll("ABC"), 0);
    const std::string abc = Frame(row.kind, row.compression, "ABC");
    EXPECT_EQ(RecvN(peer, abc.size()), abc);
    if (row.compression < 0)
    {
      // Only the rows without compression try an empty message. The read that follows waits 100 ms
      // for a single byte and must come back with nothing.
      ASSERT_EQ(server.write(H(sh), ""), 0);
      EXPECT_EQ(RecvN(peer, 1, 100), "") << "an empty message sends nothing";
    }
    ::close(peer);
    server.stop();
  }
  // The rows above take both input and expected output from the same Frame helper, so a mistake in
  // it could cancel out. This last part uses fixed text instead: five decimal digits of body
  // length, then the body, as in 00010 before the ten letters of helloworld.
  Recorder::get().reset();
  Link o;
  End literal(COMM_SERVER, o);
  ASSERT_TRUE(literal.start());
  int peer = Connect(literal.port());
  ASSERT_TRUE(SendAll(peer, "00010helloworld"));
  EXPECT_TRUE(WaitAny("helloworld"));
  ASSERT_GE(ServerHandleOf(literal, peer), 0);
  ASSERT_EQ(literal.writeAll("ABC"), 0);
  EXPECT_EQ(RecvN(peer, 8), "00003ABC");
  ::close(peer);
}

// The client side against a raw listener.
TEST(StrategyWire, ClientGoldenBytes)
{
  // The listener is up before the client starts, and its backlog lets the connect complete before
  // accept is called, so one thread can play both ends.
  RawListener listener;
  Link o;
  o.kind = FRAGMENTATION_LSB_FIRST;
  End client(COMM_CLIENT, o, listener.port());
  ASSERT_TRUE(client.start());
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(client.writeAll("ABC"), 0);
  // The length 3 comes lowest byte first. The literal is split because A, B and C are hex digits
  // and would be absorbed into the last escape; the explicit 7 keeps the zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(RecvN(peer, 7), std::string("\x03\x00\x00\x00" "ABC", 7));
  // Here 0x0a is the body length 10, and 14 counts the four header bytes plus the body.
  ASSERT_TRUE(SendAll(peer, std::string("\x0a\x00\x00\x00" "helloworld", 14)));
  EXPECT_TRUE(WaitAny("helloworld"));
  ::close(peer);
}

// ------------------------------------------------- with the proactor variants

namespace
{
// Numbered(1) is "1:" and 998 letters. For 13 the product is 12,961, which leaves 961 after the
// division by 12,000, so 962 letters follow "13:". The letters never exceed 12,000.
std::string Numbered(int i)
{
  // Varied sizes, compressible; the number leads so order can be checked.
  return std::to_string(i) + ":" + Pattern(size_t(1 + (i * 997) % 12000), i);
}

// Keeps the recorder's order, on which the comparisons by index below depend.
std::vector<std::string> Bodies(int handle)
{
  std::vector<std::string> out;
  for (const std::string& d : Recorder::get().dataFor(handle))
    out.push_back(d);
  return out;
}

// A negative codec turns compression off; otherwise the number is the compression type. Both ends
// are configured from the one result, so they agree on the format.
Link InteropLink(int concurrency, int codec)
{
  Link o;
  o.concurrency = concurrency;
  o.compression = codec >= 0;
  o.compressionType = codec >= 0 ? COMPRESSION_TYPE(codec) : COMPRESSION_LZO_1Z;
  o.packing = false;
  o.unpacking = false;
  return o;
}

// A strategy client to a proactor server and back: 200 messages in order.
void StrategyClientToProactorServer(int concurrency)
{
  for (int codec : {-1, int(COMPRESSION_ZLIB), int(COMPRESSION_LZO_1Z)})
  {
    SCOPED_TRACE(codec);
    // The system reuses descriptor numbers, so a new connection may get the handle of the last
    // round's. Old deliveries under that number would be counted as its own.
    Recorder::get().reset();
    Link o = InteropLink(concurrency, codec);
    Options po;
    // Assigns only the part the two option types share. The concurrency and creation kinds belong
    // to Link alone and are left out, so they affect the strategy client and not this server.
    static_cast<LinkOptions&>(po) = o;
    Server server(po);
    ASSERT_TRUE(server.start());
    End client(COMM_CLIENT, o, server.port);
    ASSERT_TRUE(client.start());
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(client.writeAll(Numbered(i)), 0);
    ASSERT_TRUE(server.waitClients(1));
    const int sh = server.handles().at(0);
    // Waiting for 200 makes the indexes 0 to 199 valid; the loop after it then checks content and
    // order together.
    ASSERT_TRUE(Eventually([&] { return Bodies(sh).size() >= 200; }));
    std::vector<std::string> got = Bodies(sh);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(got[i], Numbered(i)) << i;
    // The pointer comes from a temporary string. It stays valid through the call because
    // temporaries live to the end of the full expression.
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(server.comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(Numbered(i).data())),
                                   unsigned(Numbered(i).size()), H(sh)),
                0);
    // The list covers every strategy client in the process. Finding exactly one also shows that
    // the client of the previous round left the shared connector when it stopped.
    const std::vector<int> ch = ClientHandles();
    ASSERT_EQ(ch.size(), 1u);
    ASSERT_TRUE(Eventually([&] { return Bodies(ch[0]).size() >= 200; }));
    got = Bodies(ch[0]);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(got[i], Numbered(i)) << i;
    client.stop();
    server.stop();
  }
}

// A proactor client to a strategy server and back.
void ProactorClientToStrategyServer(int concurrency)
{
  for (int codec : {-1, int(COMPRESSION_ZLIB), int(COMPRESSION_LZO_1Z)})
  {
    SCOPED_TRACE(codec);
    Recorder::get().reset();
    Link o = InteropLink(concurrency, codec);
    End server(COMM_SERVER, o);
    ASSERT_TRUE(server.start());
    YCommFactoryConfigData cfg(CHNL_TCP);
    CYSocketProperties props;
    ConfigureLink(cfg, props, COMM_CLIENT, o);
    cfg.SetPortNo(server.port());
    YCommFactory f;
    YComm* client = f.CreateInstance(&cfg);
    ASSERT_NE(client, nullptr);
    // This client reports success as 1, while a strategy server's Initialize returns 0 in the
    // lifecycle test further down.
    ASSERT_EQ(client->Initialize(nullptr), 1);
    client->AsynchRead(OnRead, true);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(client->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(Numbered(i).data())),
                                 unsigned(Numbered(i).size())),
                0);
    ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == 1; }));
    const int sh = ServerHandles(server.server())[0];
    ASSERT_TRUE(Eventually([&] { return Bodies(sh).size() >= 200; }));
    std::vector<std::string> got = Bodies(sh);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(got[i], Numbered(i)) << i;
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(server.write(H(sh), Numbered(i)), 0);
    // The client's handle is not known here, so every delivery not made on the server's handle
    // counts as the client's. Both ends live in this process, so their descriptors differ. Empty
    // deliveries are skipped, since a zero length marks the end of a connection and is no message.
    ASSERT_TRUE(Eventually([&] {
      size_t n = 0;
      for (const Delivery& d : Recorder::get().all())
        n += d.handle != sh && !d.data.empty() ? 1 : 0;
      return n >= 200;
    }));
    std::vector<std::string> back;
    for (const Delivery& d : Recorder::get().all())
      if (d.handle != sh && !d.data.empty())
        back.push_back(d.data);
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(back[i], Numbered(i)) << i;
    client->DeInitialize();
    delete client;
    server.stop();
  }
}
}  // namespace

TEST(StrategyInterop, ClientToProactorServerReactive) { StrategyClientToProactorServer(CONCURRENCY_REACTIVE); }
TEST(StrategyInterop, ClientToProactorServerProactive) { StrategyClientToProactorServer(CONCURRENCY_PROACTIVE); }
TEST(StrategyInterop, ClientToProactorServerThread) { StrategyClientToProactorServer(CONCURRENCY_THREAD); }
TEST(StrategyInterop, ProactorClientToServerReactive) { ProactorClientToStrategyServer(CONCURRENCY_REACTIVE); }
TEST(StrategyInterop, ProactorClientToServerProactive) { ProactorClientToStrategyServer(CONCURRENCY_PROACTIVE); }
TEST(StrategyInterop, ProactorClientToServerThread) { ProactorClientToStrategyServer(CONCURRENCY_THREAD); }

// ------------------------------------------------------------ behaviour

TEST(StrategyVariant, CloseConnectionWriteAndPeerEnd)
{
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  int peer = Connect(server.port());
  const int sh = ServerHandleOf(server, peer);
  ASSERT_GE(sh, 0);
  EXPECT_EQ(server.comm->CloseConnection(H(sh + 1000)), -1) << "an unknown handle";
  // The first close succeeds and takes the handle out of use: the write after it and a second
  // close both return -1, just as for a handle that was never known.
  EXPECT_EQ(server.comm->CloseConnection(H(sh)), 0);
  EXPECT_EQ(server.write(H(sh), "late"), -1);
  EXPECT_TRUE(SeesClose(peer)) << "the peer sees the end of the stream";
  EXPECT_EQ(server.comm->CloseConnection(H(sh)), -1) << "closed once";
  ::close(peer);
}

TEST(StrategyVariant, WriteAllReachesEveryWorkingConnection)
{
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.writeAll("nobody"), -1) << "no connection: nothing sent";
  int p[3];
  for (int& fd : p)
  {
    // Each connection is awaited in the server's map before the next step, because WriteAll can
    // reach only those already there.
    fd = Connect(server.port());
    ASSERT_GE(ServerHandleOf(server, fd), 0);
  }
  // The first connection is reset: its send fails.
  linger lg{1, 0};
  ::setsockopt(p[0], SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(p[0]);
  ::usleep(50000);
  // The result must stay 0 though one of the three peers is gone: two working connections are
  // enough, and -1 is what the call gave with none.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(server.writeAll("all"), 0);
  // Three messages of five header digits and three letters make 24 bytes, so a message lost on
  // this connection would leave the read short.
  EXPECT_EQ(RecvN(p[1], 24), "00003all00003all00003all");
  EXPECT_EQ(RecvN(p[2], 24), "00003all00003all00003all");
  ::close(p[1]);
  ::close(p[2]);
}

TEST(StrategyVariant, AsynchReadSilencesAndRestores)
{
  Recorder::get().reset();
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  int peer = Connect(server.port());
  ASSERT_TRUE(SendAll(peer, Frame5("one")));
  ASSERT_TRUE(WaitAny("one"));
  EXPECT_EQ(server.comm->AsynchRead(OnRead, false), 0);
  ASSERT_TRUE(SendAll(peer, Frame5("two")));
  ::usleep(200000);
  // The 200 ms before this give a wrong delivery time to show up. The third message then arrives
  // on the same socket, so silencing does not cost the connection.
  EXPECT_FALSE(HasAny("two")) << "silenced";
  EXPECT_EQ(server.comm->AsynchRead(OnRead, true), 0);
  ASSERT_TRUE(SendAll(peer, Frame5("three")));
  EXPECT_TRUE(WaitAny("three"));
  ::close(peer);
}

TEST(StrategyVariant, UpdateClientHandleAndReadAreImmediate)
{
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  int peer = Connect(server.port());
  const int sh = ServerHandleOf(server, peer);
  EXPECT_EQ(server.comm->UpdateClientHandle(H(sh)), 1);
  EXPECT_EQ(server.comm->UpdateClientHandle(nullptr), 1);
  unsigned char* data = nullptr;
  unsigned int len = 0;
  const auto start = Clock::now();
  // Read does not wait for data here: with nothing sent it must return -1, and the time check
  // catches a version that blocks.
  EXPECT_EQ(server.comm->Read(data, len, H(sh)), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ::close(peer);
}

TEST(StrategyVariant, ServerOnAnAddressOfNoHostHereFails)
{
  Link o;
  // The address comes from a block reserved for documentation, so no interface here should hold it
  // and the server cannot listen on it.
  End server(COMM_SERVER, o, 0, "192.0.2.1");
  EXPECT_FALSE(server.start());
}

TEST(StrategyVariant, ClientToABoundButNotListeningPortFailsPromptly)
{
  // Holding the port bound for the whole test keeps any other program from listening on it, so the
  // connect is refused and does not run into a timeout.
  DeadPort dead;
  Link o;
  End client(COMM_CLIENT, o, dead.port());
  const auto start = Clock::now();
  EXPECT_FALSE(client.start());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // The failed attempt must leave no handler behind in the connector that all strategy clients
  // share.
  EXPECT_TRUE(ClientHandles().empty());
}

TEST(StrategyVariant, ProcessKindRefusesConnectionsAndForksNothing)
{
  Link o;
  o.concurrency = CONCURRENCY_PROCESS;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  // The server starts and listens normally even with this kind. The refusal comes per connection,
  // after the connect itself has succeeded, and the peer sees it as a close.
  int peer = Connect(server.port());
  EXPECT_TRUE(SeesClose(peer)) << "refused";
  EXPECT_TRUE(ServerHandles(server.server()).empty());
  int status = 0;
  // With -1 as the process id, waitpid asks about any child. A failure with ECHILD means that this
  // process has none, so nothing was forked.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::close(peer);
}

TEST(StrategyVariant, ProcessKindClientFailsToConnect)
{
  // A live listener rules out a refused port, so the failure below comes from the concurrency
  // kind.
  RawListener listener;
  Link o;
  o.concurrency = CONCURRENCY_PROCESS;
  End client(COMM_CLIENT, o, listener.port());
  EXPECT_FALSE(client.start());
  EXPECT_TRUE(ClientHandles().empty());
}

// ------------------------------------------------------------ concurrency

// WriteAll on three connections while a fourth connects and disconnects.
TEST(StrategyChurn, WriteAllWhileAConnectionComesAndGoes)
{
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  int p[3];
  for (int& fd : p)
  {
    fd = Connect(server.port());
    ASSERT_GE(ServerHandleOf(server, fd), 0);
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i)
    {
      int c = Connect(server.port());
      if (c >= 0)
        ::close(c);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<long> got[3] = {{0}, {0}, {0}};
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&, i] {
      // Each reader stores into its own slot the bytes it got, at most 2,400: 300 messages of 8
      // bytes each.
      got[i] = long(RecvN(p[i], 8 * 300, 20000).size());
    });
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(server.writeAll("msg"), 0);
  // The churn thread uses the server's port, so it has to be joined before the server goes out of
  // scope.
  stop = true;
  churn.join();
  for (auto& t : readers)
    t.join();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got[i].load(), 8 * 300) << i;
  for (int fd : p)
    ::close(fd);
}

namespace
{
// 100 raw clients at once, each exchanging a message through an echo.
std::atomic<YComm*> g_echo{nullptr};
int Echo(char* data, unsigned int len, void* handle)
{
  if (len > 0 && g_echo.load() != nullptr)
    g_echo.load()->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

void ManyClients(int concurrency)
{
  Link o;
  o.concurrency = concurrency;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start(Echo));
  // The callback is already installed at this point, but no peer has connected yet, so no message
  // can meet the null pointer.
  g_echo = server.comm;
  std::vector<int> peers;
  for (int i = 0; i < 100; ++i)
  {
    peers.push_back(Connect(server.port()));
    ASSERT_GE(peers.back(), 0);
  }
  // All messages are sent before any answer is read, which puts the hundred exchanges in flight
  // together.
  for (size_t i = 0; i < peers.size(); ++i)
    ASSERT_TRUE(SendAll(peers[i], Frame5("c" + std::to_string(i))));
  for (size_t i = 0; i < peers.size(); ++i)
  {
    // Each peer sends its own text, such as 00002c7 for number 7, so an echo written to the wrong
    // connection fails the comparison.
    const std::string want = Frame5("c" + std::to_string(i));
    EXPECT_EQ(RecvN(peers[i], want.size(), 15000), want) << i;
  }
  // Cleared before the peers close and the server is destroyed; a callback that starts later finds
  // null and does nothing.
  g_echo = nullptr;
  for (int fd : peers)
    ::close(fd);
}
}  // namespace

TEST(StrategyMany, HundredClientsReactive) { ManyClients(CONCURRENCY_REACTIVE); }
TEST(StrategyMany, HundredClientsProactive) { ManyClients(CONCURRENCY_PROACTIVE); }
TEST(StrategyMany, HundredClientsThread) { ManyClients(CONCURRENCY_THREAD); }

// Hostile lengths from one peer: no crash, nothing from it, the others fine.
TEST(StrategyHostile, BrokenLengthsEndOnlyThatConnection)
{
  // The lengths are too large or negative: all ff bytes are -1 as a signed 32-bit number, and 7f
  // with three ff bytes is 2,147,483,647 in either byte order. The literals are split before abc
  // because those letters are hex digits too.
  const struct { int kind; std::string bytes; } rows[] = {
      {FRAGMENTATION_STRING, "99999abc"},
      {FRAGMENTATION_STRING, "-0001abc"},
      {FRAGMENTATION_MSB_FIRST, std::string("\xff\xff\xff\xff" "abc", 7)},
      {FRAGMENTATION_MSB_FIRST, std::string("\x7f\xff\xff\xff" "abc", 7)},
      {FRAGMENTATION_LSB_FIRST, std::string("\xff\xff\xff\xff" "abc", 7)},
      {FRAGMENTATION_LSB_FIRST, std::string("\xff\xff\xff\x7f" "abc", 7)}};
  for (auto& row : rows)
  {
    SCOPED_TRACE(row.kind);
    Recorder::get().reset();
    Link o;
    o.kind = FRAGMENTATION_TYPE(row.kind);
    End server(COMM_SERVER, o);
    ASSERT_TRUE(server.start());
    int bad = Connect(server.port()), good = Connect(server.port());
    const int badHandle = ServerHandleOf(server, bad);
    // A valid frame follows the broken one in the same send. If the server skipped the bad header
    // and picked up the stream again, "after" would be delivered and fail the check below.
    ASSERT_TRUE(SendAll(bad, row.bytes + Frame(row.kind, -1, "after")));
    ASSERT_TRUE(SendAll(good, Frame(row.kind, -1, "fine")));
    EXPECT_TRUE(WaitAny("fine"));
    ::usleep(100000);
    // Empty entries are allowed, as a zero length only tells the callback that the connection
    // ended.
    for (const std::string& d : Recorder::get().dataFor(badHandle))
      EXPECT_TRUE(d.empty()) << "nothing delivered from the hostile connection";
    ::close(bad);
    ::close(good);
  }
}

// ------------------------------------------------------------ lifecycle

namespace
{
void Lifecycle(int concurrency)
{
  Link o;
  o.concurrency = concurrency;
  size_t fds = 0, tasks = 0;
  for (int round = 0; round < 10; ++round)
  {
    const auto start = Clock::now();
    Recorder::get().reset();
    {
      // Both ends live in this inner block, so their destructors run before the round is measured:
      // the client first, then the server, in reverse order of declaration.
      End server(COMM_SERVER, o);
      ASSERT_TRUE(server.start());
      End client(COMM_CLIENT, o, server.port());
      ASSERT_TRUE(client.start());
      ASSERT_EQ(client.writeAll("round"), 0);
      ASSERT_TRUE(WaitAny("round"));
      // A proactive handler can deliver before its activation is done and
      // it shows in the map.
      ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == 1; }));
      const int sh = ServerHandles(server.server()).at(0);
      ASSERT_EQ(server.write(H(sh), "back"), 0);
      // The handle test makes sure that the reply was seen by the client's end and not on the
      // server's.
      ASSERT_TRUE(Eventually([&] {
        for (const Delivery& d : Recorder::get().all())
          if (d.data == "back" && d.handle != sh)
            return true;
        return false;
      }));
    }
    // The time includes the teardown of both ends, so a stop that hangs for long is caught here as
    // well.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "round " << round;
    if (round == 0)
    {
      // The first round sets the baseline, since objects shared by the whole process may be
      // created in it and stay. Later rounds may use fewer descriptors or threads but never more,
      // so a leak of one per round shows in the second.
      fds = Fds();
      tasks = Tasks();
    }
    else
    {
      EXPECT_LE(Fds(), fds) << "round " << round;
      EXPECT_LE(Tasks(), tasks) << "round " << round;
    }
  }
}
}  // namespace

TEST(StrategyLifecycle, TenRoundsReactive) { Lifecycle(CONCURRENCY_REACTIVE); }
TEST(StrategyLifecycle, TenRoundsProactive) { Lifecycle(CONCURRENCY_PROACTIVE); }
TEST(StrategyLifecycle, TenRoundsThread) { Lifecycle(CONCURRENCY_THREAD); }

// A second Initialize pushes settings and starts no loop; after
// DeInitialize, Initialize listens again.
TEST(StrategyLifecycle, ServerInitializeAgain)
{
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  // Saved now because port() reads the listening socket, which DeInitialize closes.
  const uint16_t port = server.port();
  const size_t tasks = Tasks();
  EXPECT_EQ(server.comm->Initialize(nullptr), 0);
  EXPECT_EQ(Tasks(), tasks) << "no second loop thread";
  EXPECT_EQ(server.comm->DeInitialize(), 0);
  int none = Connect(port);
  EXPECT_EQ(none, -1) << "closed after DeInitialize";
  if (none >= 0)
    ::close(none);
  ASSERT_EQ(server.comm->Initialize(nullptr), 0);
  Recorder::get().reset();
  server.comm->AsynchRead(OnRead, true);
  // The port is asked for again: the configuration still says 0, so the system may choose another
  // one for the new listening socket.
  int peer = Connect(server.port());
  ASSERT_GE(peer, 0) << "listening again";
  ASSERT_TRUE(SendAll(peer, Frame5("again")));
  EXPECT_TRUE(WaitAny("again"));
  ::close(peer);
}

// ------------------------------------------------------------ shared loops

TEST(StrategySharedLoops, OneProactiveServerDeInitializeLeavesTheOtherReceiving)
{
  Link o;
  o.concurrency = CONCURRENCY_PROACTIVE;
  End first(COMM_SERVER, o), second(COMM_SERVER, o);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  // The second server is tested only after the first has stopped. If that ended a loop both depend
  // on, "still" would never be delivered.
  first.stop();
  Recorder::get().reset();
  int peer = Connect(second.port());
  ASSERT_TRUE(SendAll(peer, Frame5("still")));
  EXPECT_TRUE(WaitAny("still"));
  ::close(peer);
}

TEST(StrategySharedLoops, TwoClientObjectsShareTheConnector)
{
  Recorder::get().reset();
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  End a(COMM_CLIENT, o, server.port()), b(COMM_CLIENT, o, server.port());
  ASSERT_TRUE(a.start());
  // Counted after the first client is up and before the second starts, so a thread added by the
  // second would show.
  const size_t tasks = Tasks();
  ASSERT_TRUE(b.start()) << "the second object's Initialize succeeds";
  EXPECT_EQ(Tasks(), tasks) << "no second loop on the class-wide reactor";
  const std::vector<int> handles = ClientHandles();
  ASSERT_EQ(handles.size(), 2u);
  // The snapshot has no fixed order, so handles[0] may belong to either client. The writes must
  // succeed all the same, because both objects reach their connections through the shared
  // connector.
  EXPECT_EQ(a.write(H(handles[0]), "via-a"), 0);
  EXPECT_EQ(b.write(H(handles[1]), "via-b"), 0);
  EXPECT_TRUE(WaitAny("via-a"));
  EXPECT_TRUE(WaitAny("via-b"));
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == 2; }));
  EXPECT_EQ(server.writeAll("both"), 0);
  // Checked for each handle, since a search over all deliveries would be satisfied by a single
  // copy.
  EXPECT_TRUE(Eventually([&] { return Has(handles[0], "both") && Has(handles[1], "both"); }));
}
