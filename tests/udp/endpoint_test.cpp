// Unicast endpoints own their address and port: a second receiver is
// refused; two peers of one host use two addresses. Multicast keeps sharing.
#include "udp_support.h"

#include "support/log_capture.h"

#include <algorithm>

namespace
{
using namespace utest;

class UnicastEndpoint : public UdpTest, public ::testing::WithParamInterface<IMPLEMENTATION_TYPE>
{
protected:
  void SetUp() override
  {
    UdpTest::SetUp();
    // The reactor binds the host name's address.
    yelvo_internal::SetHostNameForTest("127.0.0.1");
  }
};

Options UnicastOptions(IMPLEMENTATION_TYPE model, uint16_t port)
{
  Options o;
  o.model = model;
  o.port = port;
  return o;
}

TEST_P(UnicastEndpoint, SecondReceiverOnTheSameAddressAndPortIsRefused)
{
  const uint16_t port = FreePort();
  Endpoint first = Start(UnicastOptions(GetParam(), port));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->AsynchRead(OnRead<0>, true), 0);

  yelvo_test::LogCapture log;
  Endpoint second = Start(UnicastOptions(GetParam(), port));
  EXPECT_FALSE(second.ok()) << "the second bind must fail with EADDRINUSE";
  // Each model's own open record, then the factory's.
  const std::vector<std::string> lines = log.Lines();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Start network failed") != std::string::npos; }),
            1);
  if (GetParam() == IMPL_ASYNCH)
  {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("open failed") != std::string::npos; }),
              1);
  }

  // The first one keeps all the traffic.
  RawSocket peer("127.0.0.2");
  for (int i = 0; i < 5; ++i)
  {
    const std::string msg = "m" + std::to_string(i);
    ASSERT_TRUE(peer.SendTo(GetParam() == IMPL_ASYNCH ? Record(msg) : msg, "127.0.0.1", port));
  }
  ASSERT_TRUE(Rec<0>().WaitCount(5));
  EXPECT_EQ(Rec<0>().Count(), 5u);
  EXPECT_EQ(first->DeInitialize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, UnicastEndpoint, ::testing::Values(IMPL_ASYNCH, IMPL_STRATEGY),
                         [](const ::testing::TestParamInfo<IMPLEMENTATION_TYPE>& i) {
                           return std::string(i.param == IMPL_ASYNCH ? "Proactor" : "Reactor");
                         });

class UnicastPeers : public UdpTest
{
};

// Two proactor peers of one host: one port, two addresses, each accepting
// the other's address; each hears only the other.
TEST_F(UnicastPeers, TwoAddressesOnePortExchangeBothWays)
{
  const uint16_t port = FreePort();
  Options a = UnicastOptions(IMPL_ASYNCH, port);
  a.server = "127.0.0.1";
  a.source = "127.0.0.2";
  Options b = UnicastOptions(IMPL_ASYNCH, port);
  b.server = "127.0.0.2";
  b.source = "127.0.0.1";
  Endpoint ea = Start(a);
  Endpoint eb = Start(b);
  ASSERT_TRUE(ea.ok());
  ASSERT_TRUE(eb.ok());
  ASSERT_EQ(ea->AsynchRead(OnRead<1>, true), 0);
  ASSERT_EQ(eb->AsynchRead(OnRead<2>, true), 0);
  const std::string toB = Record("to b");
  const std::string toA = Record("to a");
  for (int i = 0; i < 20; ++i)
  {
    ASSERT_EQ(ea->Write(U(toB), static_cast<unsigned>(toB.size()), const_cast<char*>("127.0.0.2")), 0);
    ASSERT_EQ(eb->Write(U(toA), static_cast<unsigned>(toA.size()), const_cast<char*>("127.0.0.1")), 0);
  }
  ASSERT_TRUE(Rec<1>().WaitCount(20));
  ASSERT_TRUE(Rec<2>().WaitCount(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Rec<1>().Messages(), std::vector<std::string>(20, "to a"));
  EXPECT_EQ(Rec<2>().Messages(), std::vector<std::string>(20, "to b"));
  EXPECT_EQ(ea->DeInitialize(), 0);
  EXPECT_EQ(eb->DeInitialize(), 0);
}

class SharedGroup : public UdpTest, public ::testing::WithParamInterface<IMPLEMENTATION_TYPE>
{
};

// Multicast receivers still share their port.
TEST_P(SharedGroup, TwoMulticastReceiversOnOnePortBothOpen)
{
  Options o;
  o.model = GetParam();
  o.kind = DGRAM_MULTICAST;
  o.port = FreePort();
  o.group = Group();
  if (GetParam() == IMPL_STRATEGY)
    o.server = o.group;  // the reactor's group is ServerAdd
  Endpoint one = Start(o);
  Endpoint two = Start(o);
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(two.ok());
  EXPECT_EQ(one->DeInitialize(), 0);
  if (two.ok())
  {
    EXPECT_EQ(two->DeInitialize(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, SharedGroup, ::testing::Values(IMPL_ASYNCH, IMPL_STRATEGY),
                         [](const ::testing::TestParamInfo<IMPLEMENTATION_TYPE>& i) {
                           return std::string(i.param == IMPL_ASYNCH ? "Proactor" : "Reactor");
                         });
}  // namespace
