// The proactor datagram handler through the factory: the record walk, the
// record bytes against raw peers, size limits, close with a read posted.
#include "udp_support.h"

#include "support/log_capture.h"

namespace
{
using namespace utest;

class ProactorUdp : public UdpTest
{
protected:
  // A proactor client on 127.0.0.1:port that accepts 127.0.0.2, and the
  // raw peer on 127.0.0.2.
  void StartClient(int compression = -1)
  {
    Options o;
    o.port = FreePort();
    o.compression = compression;
    client = Start(o);
    ASSERT_TRUE(client.ok());
    port = o.port;
    ASSERT_EQ(client->AsynchRead(OnRead<0>, true), 0);
  }

  Endpoint client;
  uint16_t port = 0;
  RawSocket peer{"127.0.0.2"};
};

// Each row is followed by a good datagram that must arrive: the walk never
// hangs, never reads past the datagram, and never delivers zero bytes.
struct WalkRow
{
  const char* name;
  std::string datagram;
  std::vector<std::string> delivered;
  int compression;
  bool logs;  // an ERROR record for what was dropped
};

// 40 records of 1,000 bytes in one 40,000-byte datagram: handled whole.
WalkRow FortyThousandBytes()
{
  WalkRow row{"FortyThousandBytes", "", {}, -1, false};
  for (int i = 0; i < 40; ++i)
  {
    std::string payload(995, static_cast<char>('A' + i % 26));
    row.datagram += Record(payload);
    row.delivered.push_back(payload);
  }
  return row;
}

std::vector<WalkRow> WalkRows()
{
  std::string zlibGood = Record(PeerCompress(COMPRESSION_ZLIB, "fine"));
  return {
      {"OneRecord", "00005hello", {"hello"}, -1, false},
      {"TwoRecordsInOrder", "00003abc00002de", {"abc", "de"}, -1, false},
      {"NegativeLength", "-0005x", {}, -1, true},
      {"LengthPastTheEnd", "99999ab", {}, -1, true},
      {"NotDigits", "12a45" + std::string(20, 'x'), {}, -1, true},
      {"ShortHeader", "000", {}, -1, true},
      {"ZeroLength", "00000", {}, -1, true},
      {"LengthOneTooLong", "00004ab", {}, -1, true},
      {"GoodThenPastTheEnd", "00003abc99999zz", {"abc"}, -1, true},
      {"CorruptZlibThenGood", Record("\x01\x02\x03\x04\x05\x06") + zlibGood, {"fine"}, COMPRESSION_ZLIB, true},
      {"FortyThousandBytesOfJunk", std::string(40000, 'x'), {}, -1, true},
      FortyThousandBytes(),
  };
}

class RecordWalk : public ProactorUdp, public ::testing::WithParamInterface<WalkRow>
{
};

TEST_P(RecordWalk, DeliversWhatIsWholeAndGoesOn)
{
  const WalkRow& row = GetParam();
  StartClient(row.compression);
  yelvo_test::LogCapture log;
  ASSERT_TRUE(peer.SendTo(row.datagram, "127.0.0.1", port));
  const std::string good = row.compression < 0 ? Record("good") : Record(PeerCompress(row.compression, "good"));
  ASSERT_TRUE(peer.SendTo(good, "127.0.0.1", port));
  std::vector<std::string> expected = row.delivered;
  expected.push_back("good");
  ASSERT_TRUE(Rec<0>().WaitCount(expected.size())) << "reading must go on";
  EXPECT_EQ(Rec<0>().Messages(), expected);
  EXPECT_EQ(Rec<0>().ZeroLength(), 0);
  size_t records = 0;
  for (const std::string& line : log.Lines())
    if (line.find("Malformed record, rest of datagram dropped") != std::string::npos ||
        line.find("Record expands to nothing, skipped") != std::string::npos)
      ++records;
  EXPECT_EQ(records > 0, row.logs);
  EXPECT_EQ(client->DeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordWalk, ::testing::ValuesIn(WalkRows()),
                         [](const ::testing::TestParamInfo<WalkRow>& i) { return std::string(i.param.name); });

// Record bytes, both directions, every codec, checked with zlib and liblzo2.
class RecordBytes : public UdpTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(RecordBytes, ServerSendsOneRecordPerDatagram)
{
  const int codec = GetParam();
  const std::string group = Group();
  Options o;
  o.role = COMM_SERVER;
  o.kind = DGRAM_MULTICAST;
  o.group = group;
  o.port = FreePort();
  o.compression = codec;
  RawSocket watcher("0.0.0.0", o.port);
  ASSERT_TRUE(JoinGroup(watcher, group));
  Endpoint server = Start(o);
  ASSERT_TRUE(server.ok());
  const std::string msg = "the same words, the same words, the same words again";
  ASSERT_EQ(server->WriteAll(U(msg), msg.size()), 0);
  std::string got;
  ASSERT_TRUE(watcher.Recv(got));
  ASSERT_GE(got.size(), 5u);
  const std::string body = got.substr(5);
  char header[8];
  std::snprintf(header, sizeof header, "%05u", static_cast<unsigned>(body.size()));
  EXPECT_EQ(got.substr(0, 5), header);
  EXPECT_EQ(PeerExpand(codec, body), msg);
  if (codec < 0)
  {
    EXPECT_EQ(got, Record(msg));
  }
  EXPECT_EQ(server->DeInitialize(), 0);
}

TEST_P(RecordBytes, ClientExpandsARecordFromAPeer)
{
  const int codec = GetParam();
  Options o;
  o.port = FreePort();
  o.compression = codec;
  Endpoint client = Start(o);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client->AsynchRead(OnRead<0>, true), 0);
  RawSocket peer("127.0.0.2");
  const std::string msg = "peer message peer message peer message";
  ASSERT_TRUE(peer.SendTo(Record(PeerCompress(codec, msg)), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  EXPECT_EQ(Rec<0>().Messages()[0], msg);
  EXPECT_EQ(client->DeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordBytes,
                         ::testing::Values(-1, COMPRESSION_ZLIB, COMPRESSION_LZO_1X, COMPRESSION_LZO_1Z),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param < 0 ? std::string("Off") : "Codec" + std::to_string(i.param);
                         });

// With compression off a record is at most 32,767 bytes: what a peer reads.
TEST_F(ProactorUdp, SizeLimitsWithCompressionOff)
{
  const std::string group = Group();
  Options o;
  o.role = COMM_SERVER;
  o.kind = DGRAM_MULTICAST;
  o.group = group;
  o.port = FreePort();
  RawSocket watcher("0.0.0.0", o.port);
  ASSERT_TRUE(JoinGroup(watcher, group));
  Endpoint server = Start(o);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(server->AsynchWrite(OnWrite<0>, true), 0);
  const std::string fits(32762, 'a');
  ASSERT_EQ(server->WriteAll(U(fits), fits.size()), 0);
  std::string got;
  ASSERT_TRUE(watcher.Recv(got));
  EXPECT_EQ(got.size(), 32767u);
  EXPECT_EQ(got, Record(fits));
  const std::string over(32763, 'b');
  EXPECT_EQ(server->WriteAll(U(over), over.size()), -1);
  EXPECT_TRUE(Silent(watcher));
  // The write callback counts the record: N + 5.
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> g(Writes<0>().m);
    return !Writes<0>().bytes.empty();
  }));
  std::lock_guard<std::mutex> g(Writes<0>().m);
  EXPECT_EQ(Writes<0>().bytes, std::vector<unsigned>{32767u});
}

// The write callback gets N + 5 for a record and the length for a raw
// Write; raw bytes go unchanged to (address, own port) even with
// compression on.
TEST_F(ProactorUdp, RawWriteAndWriteCallback)
{
  Options o;
  o.port = FreePort();
  o.compression = COMPRESSION_LZO_1Z;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  RawSocket target("127.0.0.2", o.port);
  ASSERT_TRUE(target.bound());
  ASSERT_EQ(ep->AsynchWrite(OnWrite<1>, false), 0);
  const std::string raw = "raw bytes, raw bytes, raw bytes";
  char address[] = "127.0.0.2";
  ASSERT_EQ(ep->Write(U(raw), raw.size(), address), 0);
  std::string got;
  ASSERT_TRUE(target.Recv(got));
  EXPECT_EQ(got, raw);
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> g(Writes<1>().m);
    return !Writes<1>().bytes.empty();
  }));
  {
    std::lock_guard<std::mutex> g(Writes<1>().m);
    EXPECT_EQ(Writes<1>().bytes[0], raw.size());
  }
  // Refused: null address or data, an empty or oversized datagram.
  EXPECT_EQ(ep->Write(U(raw), raw.size(), static_cast<char*>(nullptr)), -1);
  EXPECT_EQ(ep->Write(nullptr, 4, address), -1);
  std::string huge(65508, 'h');
  EXPECT_EQ(ep->Write(U(huge), huge.size(), address), -1);
  // Unicast sends nothing for WriteAll, by design.
  EXPECT_EQ(ep->WriteAll(U(raw), raw.size()), 0);
  EXPECT_TRUE(Silent(target));
  EXPECT_EQ(ep->DeInitialize(), 0);
}

// A unicast record with packing on is built with packing off: the record is
// delivered whole.
TEST_F(ProactorUdp, UnicastWithPackingDeliversTheRecordWhole)
{
  Options o;
  o.port = FreePort();
  o.packing = true;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  RawSocket peer("127.0.0.2");
  ASSERT_TRUE(peer.SendTo(Record("00003xyz"), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  EXPECT_EQ(Rec<0>().Messages(), std::vector<std::string>{"00003xyz"});
}

// The callback's handle is null; a second AsynchRead only swaps the
// callback; the flag does not matter.
TEST_F(ProactorUdp, AsynchReadInstallsAndSwaps)
{
  Options o;
  o.port = FreePort();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, false), 0);
  RawSocket peer("127.0.0.2");
  ASSERT_TRUE(peer.SendTo(Record("one"), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  EXPECT_EQ(Rec<0>().All()[0].handle, nullptr);
  ASSERT_EQ(ep->AsynchRead(OnRead<1>, false), 0);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(peer.SendTo(Record("n" + std::to_string(i)), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<1>().WaitCount(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Rec<1>().Count(), 5u) << "one delivery per datagram";
  EXPECT_EQ(Rec<0>().Count(), 1u);
  unsigned char* data = nullptr;
  unsigned int len = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ep->Read(data, len, nullptr), -1);
  // At once: a blocking read would wait for a datagram that never comes.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(ProactorUdp, ServerRoleNeverReads)
{
  Options o;
  o.role = COMM_SERVER;
  o.port = FreePort();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  EXPECT_FALSE(ProactorOf(ep)->read_posted());
  RawSocket peer("127.0.0.2");
  ASSERT_TRUE(peer.SendTo(Record("ignored"), "127.0.0.1", o.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Rec<0>().Count(), 0u);
}

// DeInitialize with a read posted returns at once, and the port is free:
// a socket bound without SO_REUSEADDR gets the next datagram.
TEST_F(ProactorUdp, DeInitializeWithAReadPostedReleasesThePort)
{
  StartClient();
  ASSERT_TRUE(WaitFor([&] { return ProactorOf(client)->in_flight() == 1; }));
  const auto start = Clock::now();
  EXPECT_EQ(client->DeInitialize(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(ProactorOf(client)->in_flight(), 0);
  RawSocket again("127.0.0.1", port, false);
  ASSERT_TRUE(again.bound()) << "the port must be released";
  ASSERT_TRUE(peer.SendTo("after", "127.0.0.1", port));
  std::string got;
  ASSERT_TRUE(again.Recv(got));
  EXPECT_EQ(got, "after");
  EXPECT_EQ(Rec<0>().Count(), 0u);
}

// Close and DeInitialize from inside the read callback.
YComm* g_self = nullptr;
std::atomic<int> g_selfResult{99};
int CloseInside(char*, unsigned, void*)
{
  g_selfResult = g_self->Close();
  return 0;
}
int DeInitializeInside(char*, unsigned, void*)
{
  g_selfResult = g_self->DeInitialize();
  return 0;
}

class ProactorInside : public ProactorUdp, public ::testing::WithParamInterface<AsynchReadCallback>
{
};

TEST_P(ProactorInside, CallbackEndsItsOwnCommunicator)
{
  Options o;
  o.port = FreePort();
  client = Start(o);
  ASSERT_TRUE(client.ok());
  g_self = client.comm.get();
  ASSERT_EQ(client->AsynchRead(GetParam(), true), 0);
  ASSERT_TRUE(peer.SendTo(Record("a") + Record("b"), "127.0.0.1", o.port));
  ASSERT_TRUE(WaitFor([] { return g_selfResult.load() != 99; }));
  EXPECT_EQ(g_selfResult.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return ProactorOf(client)->in_flight() == 0; }));
  const auto start = Clock::now();
  EXPECT_EQ(client->DeInitialize(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  client.comm.reset();
}

INSTANTIATE_TEST_SUITE_P(Calls, ProactorInside, ::testing::Values(CloseInside, DeInitializeInside));

// An empty ServerAdd becomes the host name; one longer than 24 characters
// becomes its dotted address, which the socket binds.
TEST_F(ProactorUdp, EmptyServerAddressTakesTheHostName)
{
  Options o;
  o.server = "";
  o.port = FreePort();
  char host[257] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  if (std::strlen(host) <= 24)
  {
    Endpoint real = Start(o);
    ASSERT_TRUE(real.ok());
    EXPECT_STREQ(real.config->GetServerAdd(), host);
    EXPECT_EQ(real->DeInitialize(), 0);
    o.port = FreePort();
  }
  yelvo_internal::SetHostNameForTest("localhost");
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  EXPECT_STREQ(ep.config->GetServerAdd(), "localhost");
  EXPECT_EQ(ep->DeInitialize(), 0);

  // 26 characters, resolved without any name service.
  const char* longName = "0x00000000000000007f000001";
  ASSERT_GT(std::strlen(longName), 24u);
  Options l = o;
  l.port = FreePort();
  yelvo_internal::SetHostNameForTest(longName);
  Endpoint ep2 = Start(l);
  ASSERT_TRUE(ep2.ok());
  EXPECT_STREQ(ep2.config->GetServerAdd(), "127.0.0.1");
  ASSERT_EQ(ep2->AsynchRead(OnRead<0>, true), 0);
  ASSERT_TRUE(peer.SendTo(Record("bound"), "127.0.0.1", l.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
}

TEST_F(ProactorUdp, UnbindableAddressFailsWithARecord)
{
  Options o;
  o.server = "192.0.2.1";  // not an address of this host
  o.port = FreePort();
  yelvo_test::LogCapture log;
  Endpoint ep = Start(o);
  EXPECT_FALSE(ep.ok());
  EXPECT_EQ(log.LinesWithText("open failed").size(), 1u);
}

// A write the system refuses completes with an error: a record, no callback.
TEST_F(ProactorUdp, FailedWriteCompletionIsRecorded)
{
  Options o;
  o.port = FreePort();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchWrite(OnWrite<2>, true), 0);
  yelvo_test::LogCapture log;
  char broadcast[] = "255.255.255.255";  // no SO_BROADCAST on a unicast socket
  ASSERT_EQ(ep->Write(U(std::string("x")), 1, broadcast), 0);
  ASSERT_TRUE(WaitFor([&] { return !log.LinesWithText("handle write failed").empty(); }));
  std::lock_guard<std::mutex> g(Writes<2>().m);
  EXPECT_TRUE(Writes<2>().bytes.empty());
}

TEST_F(ProactorUdp, UnjoinableGroupFailsInitialize)
{
  Options o;
  o.kind = DGRAM_MULTICAST;
  o.group = "127.0.0.9";
  o.port = FreePort();
  yelvo_test::LogCapture log;
  Endpoint ep = Start(o);
  EXPECT_FALSE(ep.ok());
  EXPECT_EQ(log.LinesWithText("join failed").size(), 1u);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
}
}  // namespace
