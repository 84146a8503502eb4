// The TCP front: variant choice, port allocator, factory, lifecycle.
#include "tests/tcp/tcp_support.h"

#include "platform/port_allocator/Y_Port_Allocator.h"
#include "tcp/YTCPComm_Asynch_Client.h"
#include "tcp/YTCPComm_Pending.h"
#include "tcp/YTCPComm_Strategy.h"

using namespace ttest;

namespace
{
// The outcome a table row expects. NONE means Initialize returns -1 and variant() stays null; the
// other values each name the concrete class that the switch looks for with dynamic_cast.
enum Kind
{
  NONE,
  SERVER,
  CLIENT,
  PENDING,
  STRATEGY_SERVER,
  STRATEGY_CLIENT
};

// impl and role are plain ints, cast to the enums only where they are used, so the table can also
// hold values such as 0 and 4 that select no variant.
struct VariantCase
{
  int impl;
  int role;
  Kind kind;
};

// The acceptor and communicator roles yield a server only under IMPL_ASYNCH; under the other two
// implementations they yield nothing. The last four rows put one unusable value beside a usable
// one, so each proves that the implementation and the role are both checked.
const VariantCase kVariantTable[] = {
    {IMPL_ASYNCH, COMM_CLIENT, CLIENT},      {IMPL_ASYNCH, COMM_SERVER, SERVER},
    {IMPL_ASYNCH, COMM_ACCEPTOR, SERVER},    {IMPL_ASYNCH, COMM_COMMUNICATOR, SERVER},
    {IMPL_STRATEGY, COMM_CLIENT, STRATEGY_CLIENT}, {IMPL_STRATEGY, COMM_SERVER, STRATEGY_SERVER},
    {IMPL_STRATEGY, COMM_ACCEPTOR, NONE},    {IMPL_STRATEGY, COMM_COMMUNICATOR, NONE},
    {IMPL_ONESHOT, COMM_CLIENT, PENDING},    {IMPL_ONESHOT, COMM_SERVER, PENDING},
    {IMPL_ONESHOT, COMM_ACCEPTOR, NONE},     {IMPL_ONESHOT, COMM_COMMUNICATOR, NONE},
    {0, COMM_SERVER, NONE},                  {4, COMM_SERVER, NONE},
    {IMPL_ASYNCH, 3, NONE},                  {IMPL_ASYNCH, 0, NONE},
};
}  // namespace

TEST(TcpFront, VariantTableAndPortAllocator)
{
  for (const VariantCase& c : kVariantTable)
  {
    SCOPED_TRACE("impl " + std::to_string(c.impl) + " role " + std::to_string(c.role));
    // The allocator is shared by the whole process, so its call count is cleared for each row;
    // otherwise the count of 1 below would hold only for the first.
    Y_Port_Allocator::getAllocator()->resetForTest();
    YCommFactoryConfigData cfg(CHNL_TCP);
    cfg.SetImplType(static_cast<IMPLEMENTATION_TYPE>(c.impl));
    cfg.SetCommType(static_cast<COMMTYPE>(c.role));
    cfg.SetPortNo(0);
    // Each pair gets its own number, so lastPort() shows that this row's value was passed on: impl
    // 4 with role r asks for 15040 + r.
    cfg.setPort_ace_local(15000 + c.impl * 10 + c.role);
    YTCPComm front(&cfg);
    const int rc = front.Initialize(nullptr);
    // The allocator is asked once even in rows that end without a variant or whose start fails.
    EXPECT_EQ(Y_Port_Allocator::getAllocator()->callCount(), 1);
    EXPECT_EQ(Y_Port_Allocator::getAllocator()->lastPort(), 15000 + c.impl * 10 + c.role);
    switch (c.kind)
    {
      case NONE:
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(front.variant(), nullptr);
        break;
      case SERVER:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(dynamic_cast<YTCPComm_Asynch_Server*>(front.variant()), nullptr);
        EXPECT_EQ(front.DeInitialize(), 0);
        break;
      case CLIENT:
        // Nothing listens on port 0: the connect fails, within the front's bound.
        EXPECT_EQ(rc, -1);
        // A failed start does not discard the variant: it can still be inspected although
        // Initialize returned -1.
        EXPECT_NE(dynamic_cast<YTCPComm_Asynch_Client*>(front.variant()), nullptr);
        break;
      case STRATEGY_SERVER:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(dynamic_cast<YTCPComm_Strategy_Server*>(front.variant()), nullptr);
        EXPECT_EQ(front.DeInitialize(), 0);
        break;
      case STRATEGY_CLIENT:
        // Nothing listens on port 0: the connect is refused.
        EXPECT_EQ(rc, -1);
        EXPECT_NE(dynamic_cast<YTCPComm_Strategy_Client*>(front.variant()), nullptr);
        break;
      case PENDING:
      {
        EXPECT_EQ(rc, -1);
        ASSERT_NE(dynamic_cast<YTCPComm_Pending*>(front.variant()), nullptr);
        long code = 0;
        char* text = nullptr;
        front.Error(code, text);
        EXPECT_EQ(code, 12002);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "Feature Not Implemented.");
        // Error hands over a buffer made with new[], and the caller has to free it.
        delete[] text;
        break;
      }
    }
  }
}

// With no local port set in the record, the allocator is asked for 15000. The variant pointer is
// kept to show that a stop and a restart reuse the same object.
TEST(TcpFront, DefaultLocalPortAndNoSecondAllocatorCall)
{
  Y_Port_Allocator::getAllocator()->resetForTest();
  YCommFactoryConfigData cfg(CHNL_TCP);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetPortNo(0);
  YTCPComm front(&cfg);
  ASSERT_EQ(front.Initialize(nullptr), 0);
  EXPECT_EQ(Y_Port_Allocator::getAllocator()->lastPort(), 15000);
  YComm_Impl* first = front.variant();
  EXPECT_EQ(front.DeInitialize(), 0);
  // The same variant, started again; the allocator is not asked again.
  ASSERT_EQ(front.Initialize(nullptr), 0);
  EXPECT_EQ(front.variant(), first);
  EXPECT_EQ(Y_Port_Allocator::getAllocator()->callCount(), 1);
  EXPECT_EQ(front.DeInitialize(), 0);
}

// A null record leaves the front without a variant. Each forwarding call must then answer -1
// instead of going through the null pointer, and so must DeInitialize.
TEST(TcpFront, NoRecordAndNoVariant)
{
  YTCPComm front(nullptr);
  EXPECT_EQ(front.Initialize(nullptr), -1);
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(front.Read(data, len, nullptr), -1);
  unsigned char b[1] = {'x'};
  EXPECT_EQ(front.Write(b, 1, H(3)), -1);
  EXPECT_EQ(front.WriteN(b, 1, nullptr), -1);
  EXPECT_EQ(front.AsynchRead(OnRead, true), -1);
  EXPECT_EQ(front.AsynchWrite(nullptr, true), -1);
  EXPECT_EQ(front.HandleReceiver(nullptr), -1);
  EXPECT_EQ(front.UpdateClientHandle(H(3)), -1);
  EXPECT_EQ(front.DeInitialize(), -1);
}

// Implementation 0 yields no variant in the table above, so a return of 0 can only come from the
// record passed to Initialize. The front then reports that record's own address, which is why both
// records are declared before it and outlive it.
TEST(TcpFront, InitializeWithAnotherRecordReplacesIt)
{
  YCommFactoryConfigData bad(CHNL_TCP);
  bad.SetImplType(static_cast<IMPLEMENTATION_TYPE>(0));
  YCommFactoryConfigData good(CHNL_TCP);
  good.SetCommType(COMM_SERVER);
  good.SetPortNo(0);
  YTCPComm front(&bad);
  EXPECT_EQ(front.Initialize(&good), 0);
  EXPECT_EQ(front.GetFactoryConfig(), &good);
  EXPECT_EQ(front.DeInitialize(), 0);
}

// StartNetwork returns null when the start fails, so the caller gets no half-started communicator
// to delete. The time check guards against a connect that hangs.
TEST(TcpFront, ProactorClientNotYetBuiltFailsAtOnce)
{
  YCommFactoryConfigData cfg(CHNL_TCP);  // proactor client by default
  YCommFactory factory;
  auto t0 = Clock::now();
  EXPECT_EQ(factory.StartNetwork(&cfg), nullptr);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

// Start, one exchange, stop: twenty times, each bounded; LeakSanitizer
// checks the rest.
TEST(TcpFront, LifecycleTwentyTimes)
{
  for (int i = 0; i < 20; ++i)
  {
    SCOPED_TRACE(i);
    auto t0 = Clock::now();
    // The wait for one message and the use of entry 0 below both rely on an empty recorder.
    Recorder::get().reset();
    {
      Server s;
      ASSERT_TRUE(s.start());
      Peers peers;
      int fd = peers.add(s.port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, -1, Record("ping"))));
      ASSERT_TRUE(Recorder::get().waitCount(1));
      // This is the server's handle for the connection, not the test's own fd; Write needs it to
      // pick the receiver.
      int h = Recorder::get().all()[0].handle;
      unsigned char pong[] = {'p', 'o', 'n', 'g'};
      ASSERT_EQ(s.comm->Write(pong, 4, H(h)), 0);
      // The reply is 14 bytes: 4 of payload and 10 that Frame and Record add around them.
      EXPECT_EQ(RecvN(fd, 14), Frame(FRAGMENTATION_STRING, -1, Record("pong")));
      s.stop();
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
}

TEST(TcpFront, SameFrontReinitializedTwentyTimes)
{
  YCommFactoryConfigData cfg(CHNL_TCP);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetPortNo(0);
  cfg.DisableCompression();
  YTCPComm front(&cfg);
  for (int i = 0; i < 20; ++i)
  {
    SCOPED_TRACE(i);
    auto t0 = Clock::now();
    ASSERT_EQ(front.Initialize(nullptr), 0);
    // A second Initialize while running is refused.
    EXPECT_EQ(front.Initialize(nullptr), -1);
    auto* impl = dynamic_cast<YTCPComm_Asynch_Server*>(front.variant());
    ASSERT_NE(impl, nullptr);
    int fd = Connect(LocalPort(impl->listenHandle()));
    ASSERT_GE(fd, 0);
    // Connect can return before the server has registered the connection. Without this wait,
    // DeInitialize might run first and the close check below would not concern a served client.
    EXPECT_TRUE(Eventually([&] { return impl->clientCount() == 1; }));
    EXPECT_EQ(front.DeInitialize(), 0);
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
}

// CreateInstance builds the communicator without connecting it, so it succeeds with the same
// default client record for which StartNetwork returns null. The caller owns the result.
TEST(TcpFront, FactoryMakesTcpCommunicators)
{
  YCommFactoryConfigData cfg(CHNL_TCP);
  YCommFactory factory;
  YComm* comm = factory.CreateInstance(&cfg);
  ASSERT_NE(comm, nullptr);
  EXPECT_NE(dynamic_cast<YTCPComm*>(comm), nullptr);
  delete comm;
}
