// The reactor datagram handler through the factory: bare datagrams, size
// limits, the shared reactor loop, deregistration.
#include "udp_support.h"

namespace
{
using namespace utest;

class ReactorUdp : public UdpTest
{
};

// IMPL_STRATEGY matters to callers: ReactorOf finds a handler only behind a YUDPComm_Strategy
// variant. The port is probed anew on each call, so tests read it back from o.port.
Options ReactorOptions(COMMTYPE role = COMM_CLIENT, DGRAM_TYPE kind = DGRAM_UNICAST)
{
  Options o;
  o.model = IMPL_STRATEGY;
  o.role = role;
  o.kind = kind;
  o.port = FreePort();
  return o;
}

// The parameter is the codec: -1 leaves compression off, anything else is a COMPRESSION_TYPE as an
// int.
class ReactorBytes : public ReactorUdp, public ::testing::WithParamInterface<int>
{
};

TEST_P(ReactorBytes, ServerSendsTheBarePayload)
{
  const int codec = GetParam();
  const std::string group = Group();
  Options o = ReactorOptions(COMM_SERVER, DGRAM_MULTICAST);
  o.server = group;  // the reactor's group is ServerAdd
  o.compression = codec;
  // Bound to the wildcard address because the datagram is addressed to the group, not to
  // 127.0.0.1. It joins before the server writes, so the datagram waits in the socket until Recv.
  RawSocket watcher("0.0.0.0", o.port);
  ASSERT_TRUE(JoinGroup(watcher, group));
  Endpoint server = Start(o);
  ASSERT_TRUE(server.ok());
  const std::string msg = "bare bare bare bare bare bare bare bare payload";
  ASSERT_EQ(server->WriteAll(U(msg), msg.size()), 0);
  std::string got;
  ASSERT_TRUE(watcher.Recv(got));
  EXPECT_EQ(PeerExpand(codec, got), msg);
  // With the codec off the wire bytes are compared directly too, so a header or length prefix
  // cannot hide behind PeerExpand.
  if (codec < 0)
  {
    EXPECT_EQ(got, msg);
  }
  EXPECT_EQ(server->DeInitialize(), 0);
}

TEST_P(ReactorBytes, ClientExpandsABarePayload)
{
  const int codec = GetParam();
  Options o = ReactorOptions();
  o.compression = codec;
  Endpoint client = Start(o);
  ASSERT_TRUE(client.ok());
  // The flag is false here, where the other tests pass true, and the delivery is still expected.
  ASSERT_EQ(client->AsynchRead(OnRead<0>, false), 0);
  RawSocket peer("127.0.0.2");
  const std::string msg = "from a peer, from a peer, from a peer";
  ASSERT_TRUE(peer.SendTo(PeerCompress(codec, msg), "127.0.0.1", o.port));
  // An ASSERT, because the lines below index element 0, which does not exist after a time-out.
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  EXPECT_EQ(Rec<0>().Messages()[0], msg);
  // The handle is the socket.
  EXPECT_EQ(Fd(Rec<0>().All()[0].handle), ReactorOf(client)->get_handle());
  EXPECT_EQ(client->DeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ReactorBytes,
                         ::testing::Values(-1, COMPRESSION_ZLIB, COMPRESSION_LZO_1X, COMPRESSION_LZO_1Z),
                         [](const ::testing::TestParamInfo<int>& i) {
                           // A gtest parameter name may hold only letters, digits and underscores,
                           // so the minus sign of -1 has to go.
                           return i.param < 0 ? std::string("Off") : "Codec" + std::to_string(i.param);
                         });

TEST_F(ReactorUdp, SizeLimitsWithCompressionOff)
{
  const std::string group = Group();
  Options o = ReactorOptions(COMM_SERVER, DGRAM_MULTICAST);
  o.server = group;
  RawSocket watcher("0.0.0.0", o.port);
  ASSERT_TRUE(JoinGroup(watcher, group));
  Endpoint server = Start(o);
  ASSERT_TRUE(server.ok());
  // Registered so that the empty log at the end means something: with no callback set it would be
  // empty anyway.
  ASSERT_EQ(server->AsynchWrite(OnWrite<0>, true), 0);
  // 32767 bytes is the largest payload accepted and 32768 the first refused. Compression is off,
  // so payload and datagram have the same length.
  const std::string fits(32767, 'a');
  ASSERT_EQ(server->WriteAll(U(fits), fits.size()), 0);
  std::string got;
  ASSERT_TRUE(watcher.Recv(got));
  EXPECT_EQ(got, fits);
  const std::string over(32768, 'b');
  EXPECT_EQ(server->WriteAll(U(over), over.size()), -1);
  EXPECT_TRUE(Silent(watcher));
  // Same lock as OnWrite, which would append from another thread.
  std::lock_guard<std::mutex> g(Writes<0>().m);
  EXPECT_TRUE(Writes<0>().bytes.empty()) << "the reactor never calls the write callback";
}

TEST_F(ReactorUdp, RawWriteIsUnchangedAndUnicastPackingIsOff)
{
  Options o = ReactorOptions();
  o.compression = COMPRESSION_ZLIB;
  o.packing = true;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  // Packing is still on in the record, so the whole delivery further down is not due to a lost
  // setting.
  EXPECT_EQ(ep.config->GetDataPackingStatus(), true);
  // Write takes an address but no port. The datagram goes to the endpoint's own port number, so
  // the target binds that number on 127.0.0.2.
  RawSocket target("127.0.0.2", o.port);
  ASSERT_TRUE(target.bound());
  const std::string raw = "as it is, as it is";
  char address[] = "127.0.0.2";
  ASSERT_EQ(ep->Write(U(raw), raw.size(), address), 0);
  std::string got;
  ASSERT_TRUE(target.Recv(got));
  // Unchanged although zlib is on: Write bypasses the codec, unlike WriteAll in the multicast
  // tests.
  EXPECT_EQ(got, raw);
  // Unicast: WriteAll sends nothing; packing was passed as off, so a
  // datagram of records is delivered whole.
  EXPECT_EQ(ep->WriteAll(U(raw), raw.size()), 0);
  EXPECT_TRUE(Silent(target));
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  RawSocket peer("127.0.0.2");
  // "00003xyz" is one packed record, five digits of length and then the payload. An unpacker would
  // deliver "xyz"; getting all eight characters back shows that only the codec ran.
  ASSERT_TRUE(peer.SendTo(PeerCompress(COMPRESSION_ZLIB, "00003xyz"), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  EXPECT_EQ(Rec<0>().Messages(), std::vector<std::string>{"00003xyz"});
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(ep->Read(data, len, nullptr), -1);
}

// F-U10: one reactor communicator's DeInitialize leaves the others running.
TEST_F(ReactorUdp, OneDeInitializeLeavesTheOtherReceiving)
{
  Options a = ReactorOptions();
  Options b = ReactorOptions();
  // Taken before the first Start, as the baseline for both thread checks.
  const size_t before = ThreadCount();
  Endpoint ea = Start(a);
  Endpoint eb = Start(b);
  ASSERT_TRUE(ea.ok());
  ASSERT_TRUE(eb.ok());
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 2);
  EXPECT_EQ(ThreadCount(), before + 1) << "one loop thread";
  // Registered before the other endpoint closes, so this registration has to survive that
  // DeInitialize.
  ASSERT_EQ(eb->AsynchRead(OnRead<1>, true), 0);
  ASSERT_EQ(ea->DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 1);
  RawSocket peer("127.0.0.2");
  ASSERT_TRUE(peer.SendTo("still here", "127.0.0.1", b.port));
  ASSERT_TRUE(Rec<1>().WaitCount(1));
  ASSERT_EQ(eb->DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 0);
  // Polled, since the loop thread may still be on its way out when the user count is already 0.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; }));
}

// F-U9: a socket that takes the old descriptor number gets its datagrams,
// and no event reaches the freed handler (ASan).
TEST_F(ReactorUdp, DeInitializedHandlerGetsNoEventsForAReusedDescriptor)
{
  Options keep = ReactorOptions();
  Endpoint keeper = Start(keep);  // keeps the reactor loop running
  ASSERT_TRUE(keeper.ok());
  Options o = ReactorOptions();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  // Read while the handler still exists; it is gone after the reset below.
  const int oldFd = ReactorOf(ep)->get_handle();
  ASSERT_EQ(ep->DeInitialize(), 0);
  // Frees the communicator, so an event that still reached its handler would touch freed memory,
  // which ASan reports.
  ep.comm.reset();
  // Must be the first descriptor opened after the close. Anything opened earlier, the peer
  // included, would take the number instead.
  RawSocket reuse("127.0.0.3");
  EXPECT_EQ(reuse.fd(), oldFd) << "Linux hands the lowest free number out again";
  RawSocket peer("127.0.0.2");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(peer.SendTo("for the new socket", "127.0.0.3", reuse.port()));
  for (int i = 0; i < 3; ++i)
  {
    std::string got;
    ASSERT_TRUE(reuse.Recv(got)) << i;
    EXPECT_EQ(got, "for the new socket");
  }
  EXPECT_EQ(Rec<0>().Count(), 0u);
  EXPECT_EQ(keeper->DeInitialize(), 0);
}

// A datagram longer than any payload is dropped whole, never cut; one that
// expands to nothing gives no zero-length call; reading goes on.
TEST_F(ReactorUdp, OversizedAndEmptyExpansionsAreDropped)
{
  Options o = ReactorOptions();
  o.compression = COMPRESSION_ZLIB;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  RawSocket peer("127.0.0.2");
  // 40000 bytes exceed the 32767 limit but still fit a UDP datagram. The second datagram is no
  // zlib stream and the third is valid. All go from one socket to one port, so "good" arriving
  // means the other two were already handled.
  ASSERT_TRUE(peer.SendTo(Incompressible(40000), "127.0.0.1", o.port));
  ASSERT_TRUE(peer.SendTo("\x01\x02\x03 not zlib", "127.0.0.1", o.port));
  ASSERT_TRUE(peer.SendTo(PeerCompress(COMPRESSION_ZLIB, "good"), "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  // Leaves time for a wrong extra callback to show up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Rec<0>().Messages(), std::vector<std::string>{"good"});
  EXPECT_EQ(Rec<0>().ZeroLength(), 0);
}

TEST_F(ReactorUdp, OversizedRawDatagramIsNotDeliveredCut)
{
  Options o = ReactorOptions();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  RawSocket peer("127.0.0.2");
  // A cut delivery would appear as a run of 'c' ahead of "good" and break the comparison below.
  ASSERT_TRUE(peer.SendTo(std::string(40000, 'c'), "127.0.0.1", o.port));
  ASSERT_TRUE(peer.SendTo("good", "127.0.0.1", o.port));
  ASSERT_TRUE(Rec<0>().WaitCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Rec<0>().Messages(), std::vector<std::string>{"good"});
}

TEST_F(ReactorUdp, OpenTwiceIsRefused)
{
  Options o = ReactorOptions();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  // Start has already opened the handler, so this is the second Open.
  EXPECT_EQ(ReactorOf(ep)->Open(), -1);
}

TEST_F(ReactorUdp, UnjoinableGroupFailsInitialize)
{
  Options o = ReactorOptions(COMM_CLIENT, DGRAM_MULTICAST);
  o.server = "127.0.0.9";
  Endpoint ep = Start(o);
  EXPECT_FALSE(ep.ok());
  // A failed start must give back its hold on the shared loop, or the count would stay at 1.
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 0);
}
}  // namespace
