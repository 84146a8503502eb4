// Multicast and broadcast on lo under the forced loopback policy: packing
// batches, the packing timer, the clamped batch size, broadcast receivers.
#include "udp_support.h"

namespace
{
using namespace utest;

class GroupUdp : public UdpTest, public ::testing::WithParamInterface<IMPLEMENTATION_TYPE>
{
protected:
  // A multicast endpoint of the model under test: the proactor's group is
  // MultiCastAddr and it binds ServerAdd; the reactor's group is ServerAdd.
  Options Member(COMMTYPE role, uint16_t port, const std::string& group)
  {
    Options o;
    o.model = GetParam();
    o.role = role;
    o.kind = DGRAM_MULTICAST;
    o.port = port;
    o.source = "127.0.0.1";
    if (o.model == IMPL_ASYNCH)
      o.group = group;
    else
      o.server = group;
    return o;
  }
  bool proactor() const { return GetParam() == IMPL_ASYNCH; }
};

std::string ModelName(const ::testing::TestParamInfo<IMPLEMENTATION_TYPE>& i)
{
  return i.param == IMPL_ASYNCH ? "Proactor" : "Reactor";
}

TEST_P(GroupUdp, PackingServerSendsOneBatchAtTheCountThreshold)
{
  const std::string group = Group();
  const uint16_t port = FreePort();
  // A plain socket in the same group sees the datagrams as they are on the wire, independent of
  // the client's unpacking.
  RawSocket watcher("0.0.0.0", port);
  ASSERT_TRUE(JoinGroup(watcher, group));
  Options s = Member(COMM_SERVER, port, group);
  s.packing = true;
  s.count = 3;
  // The interval is far longer than the test, so only the third message can release the batch, not
  // the timer.
  s.interval = 60000;
  Options c = Member(COMM_CLIENT, port, group);
  c.packing = true;
  Endpoint client = Start(c);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client->AsynchRead(OnRead<0>, true), 0);
  Endpoint server = Start(s);
  ASSERT_TRUE(server.ok());

  ASSERT_EQ(server->WriteAll(U(std::string("abc")), 3), 0);
  ASSERT_EQ(server->WriteAll(U(std::string("de")), 2), 0);
  EXPECT_TRUE(Silent(watcher, 200)) << "below the threshold nothing leaves";
  ASSERT_EQ(server->WriteAll(U(std::string("f")), 1), 0);
  std::string got;
  ASSERT_TRUE(watcher.Recv(got));
  const std::string batch = "00003abc00002de00001f";
  // The records take 8, 7 and 6 bytes with their headers. The proactor wraps the 21 bytes in one
  // more record, hence "00021"; the reactor sends the batch bare.
  EXPECT_EQ(got, proactor() ? "00021" + batch : batch);
  EXPECT_TRUE(Silent(watcher, 100)) << "one datagram";
  ASSERT_TRUE(Rec<0>().WaitCount(3));
  EXPECT_EQ(Rec<0>().Messages(), (std::vector<std::string>{"abc", "de", "f"}));
  // A client with packing on only receives.
  EXPECT_EQ(client->WriteAll(U(std::string("x")), 1), 0);
  // The client's WriteAll returned 0, yet nothing may reach the group.
  EXPECT_TRUE(Silent(watcher, 200));
}

TEST_P(GroupUdp, PackingTimerSendsWhatWaits)
{
  const std::string group = Group();
  const uint16_t port = FreePort();
  RawSocket watcher("0.0.0.0", port);
  ASSERT_TRUE(JoinGroup(watcher, group));
  Options s = Member(COMM_SERVER, port, group);
  s.packing = true;
  s.count = 3;
  // One message can't reach the count of 3, so only this short interval can send it.
  s.interval = 100;
  Endpoint server = Start(s);
  ASSERT_TRUE(server.ok());
  const auto start = Clock::now();
  ASSERT_EQ(server->WriteAll(U(std::string("lonely")), 6), 0);
  std::string got;
  ASSERT_TRUE(watcher.Recv(got, 3000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  // The inner record is 5 + 6 = 11 bytes, which gives the proactor's outer header "00011".
  EXPECT_EQ(got, proactor() ? "0001100006lonely" : "00006lonely");
}

// F-U14: with the clamped size threshold every accepted message fits a
// datagram, even incompressible data under LZO_1Z.
TEST_P(GroupUdp, ClampedBatchesOfIncompressibleDataAllArrive)
{
  const std::string group = Group();
  const uint16_t port = FreePort();
  Options s = Member(COMM_SERVER, port, group);
  s.packing = true;
  s.compression = COMPRESSION_LZO_1Z;
  s.count = 1000;
  // Asks for more than a datagram can safely carry once compression has made the data grow; the
  // handler is expected to lower it.
  s.size = 32767;
  s.interval = 50;
  Options c = s;
  c.role = COMM_CLIENT;
  Endpoint client = Start(c);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client->AsynchRead(OnRead<0>, true), 0);
  Endpoint server = Start(s);
  ASSERT_TRUE(server.ok());
  const unsigned clamped = proactor() ? ProactorOf(server)->size_threshold() : ReactorOf(server)->size_threshold();
  EXPECT_LT(clamped, 32762u);
  // The bound is the worst-case compressed size. The proactor has 5 bytes less room, 32767 - 5 =
  // 32762, because its outer header shares the datagram.
  EXPECT_LE(CYCompressBound(clamped), proactor() ? 32762u : 32767u);
  // Sixty records of 1005 bytes make 60300 bytes, more than one batch can hold, while the count
  // threshold of 1000 is never reached; size and timer do the splitting.
  const int n = 60;
  std::vector<std::string> sent;
  for (int i = 0; i < n; ++i)
  {
    sent.push_back(Incompressible(1000, i + 1));
    ASSERT_EQ(server->WriteAll(U(sent.back()), 1000), 0) << i;
    // A 5 ms pause after every tenth message spreads the load, since UDP drops datagrams that
    // overflow a receive buffer.
    if (i % 10 == 9)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Rec<0>().WaitCount(n, 10000)) << Rec<0>().Count();
  // Compares contents and order, so a lost, repeated or damaged batch fails even if the count is
  // right.
  EXPECT_EQ(Rec<0>().Messages(), sent);
}

// A sender at 127.0.0.1 reaches two receivers bound to INADDR_ANY:port.
TEST_P(GroupUdp, BroadcastReachesTwoReceivers)
{
  const uint16_t port = FreePort();
  Options r;
  r.model = GetParam();
  r.kind = DGRAM_BROADCAST;
  r.port = port;
  r.source = "127.0.0.1";
  // Both receivers hold the same port at the same time, and both install their callbacks before
  // the sender starts, as a datagram sent earlier would not be repeated.
  Endpoint one = Start(r);
  Endpoint two = Start(r);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(one->AsynchRead(OnRead<1>, true), 0);
  ASSERT_EQ(two->AsynchRead(OnRead<2>, true), 0);
  // The sender shares the receivers' port and kind; only the server role differs.
  Options s = r;
  s.role = COMM_SERVER;
  Endpoint sender = Start(s);
  ASSERT_TRUE(sender.ok());
  ASSERT_EQ(sender->WriteAll(U(std::string("to all on lo")), 12), 0);
  ASSERT_TRUE(Rec<1>().WaitCount(1));
  ASSERT_TRUE(Rec<2>().WaitCount(1));
  EXPECT_EQ(Rec<1>().Messages()[0], "to all on lo");
  EXPECT_EQ(Rec<2>().Messages()[0], "to all on lo");
}

INSTANTIATE_TEST_SUITE_P(Models, GroupUdp, ::testing::Values(IMPL_ASYNCH, IMPL_STRATEGY), ModelName);
}  // namespace
