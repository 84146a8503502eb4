// The UDP front and its variants: the model choice, the shared loops,
// replaced variants, the source filter, lifecycle and concurrency.
#include "udp_support.h"

#include "support/log_capture.h"

namespace
{
using namespace utest;

class FrontUdp : public UdpTest
{
};

// The refusal shows on two paths: the factory hands back no communicator at all, while a directly
// built one fails Initialize but can still be asked for its error code and text.
TEST_F(FrontUdp, OneShotModelIsNotImplemented)
{
  Options o;
  o.model = IMPL_ONESHOT;
  o.port = FreePort();
  yelvo_test::ConfigDataPtr config = MakeConfig(o);
  YCommFactory factory;
  EXPECT_EQ(factory.StartNetwork(config.get()), nullptr);
  YUDPComm comm(config.get());
  EXPECT_EQ(comm.Initialize(nullptr), -1);
  long code = 0;
  comm.Error(code);
  EXPECT_EQ(code, 12002);
  // The text overload of Error sets the pointer to a new array that the caller owns and must
  // release with delete[].
  char* text = nullptr;
  comm.Error(text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Feature Not Implemented.");
  delete[] text;
  // After a failed Initialize there is nothing to send through, so WriteAll must report -1 and not
  // succeed quietly.
  EXPECT_EQ(comm.WriteAll(U(std::string("x")), 1), -1);
}

TEST_F(FrontUdp, UnknownModelWithoutVariantFails)
{
  Options o;
  // The cast forces in a model value that has no variant behind it, so Initialize has nothing to
  // build and Close has nothing to close; both answer -1.
  o.model = static_cast<IMPLEMENTATION_TYPE>(7);
  yelvo_test::ConfigDataPtr config = MakeConfig(o);
  YUDPComm comm(config.get());
  EXPECT_EQ(comm.Initialize(nullptr), -1);
  EXPECT_EQ(comm.Close(), -1);
}

// The shared proactor loop across three communicators.
TEST_F(FrontUdp, SharedProactorLoopAcrossThreeCommunicators)
{
  // The baseline is taken before the first start, because the later checks compare against it and
  // not against a fixed number of threads.
  const size_t before = ThreadCount();
  Options o[3];
  Endpoint e[3];
  for (int i = 0; i < 3; ++i)
  {
    o[i].port = FreePort();
    e[i] = Start(o[i]);
    ASSERT_TRUE(e[i].ok());
    // The user count follows the starts one by one: 1, 2, 3. The thread count below rises by one
    // only.
    EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), i + 1);
  }
  EXPECT_EQ(ThreadCount(), before + 1) << "one loop thread for all";
  ASSERT_EQ(e[1]->AsynchRead(OnRead<1>, true), 0);
  ASSERT_EQ(e[2]->AsynchRead(OnRead<2>, true), 0);
  // The communicator that started the loop leaves first. The loop must outlive it, so the
  // datagrams for the other two are sent only after this and still have to arrive.
  ASSERT_EQ(e[0]->DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 2);
  RawSocket peer("127.0.0.2");
  ASSERT_TRUE(peer.SendTo(Record("to one"), "127.0.0.1", o[1].port));
  ASSERT_TRUE(peer.SendTo(Record("to two"), "127.0.0.1", o[2].port));
  ASSERT_TRUE(Rec<1>().WaitCount(1));
  ASSERT_TRUE(Rec<2>().WaitCount(1));
  EXPECT_EQ(Rec<1>().All()[0].thread, Rec<2>().All()[0].thread) << "callbacks share the loop thread";
  ASSERT_EQ(e[1]->DeInitialize(), 0);
  ASSERT_EQ(e[2]->DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << "the last user joins the loop";

  // F-U15: a refused spawn leaves the count unchanged and fails the start.
  yelvo_internal::FailNextLoopSpawnForTest();
  // The failure armed above hits the next loop spawn. It can only take effect because the user
  // count is back at 0; with a loop still running, this start would not need to spawn one.
  Options refused;
  refused.port = FreePort();
  Endpoint none = Start(refused);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  // The false argument binds without SO_REUSEADDR, so this bind would fail if the refused
  // communicator still held the port.
  RawSocket free("127.0.0.1", refused.port, false);
  EXPECT_TRUE(free.bound()) << "the refused communicator closed its handler";

  // The armed failure is used up by one start: this one spawns a fresh loop, brings the count from
  // 0 to 1 and really delivers.
  Options later;
  later.port = FreePort();
  Endpoint again = Start(later);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 1);
  ASSERT_EQ(again->AsynchRead(OnRead<3>, true), 0);
  ASSERT_TRUE(peer.SendTo(Record("new loop"), "127.0.0.1", later.port));
  ASSERT_TRUE(Rec<3>().WaitCount(1));
}

TEST_F(FrontUdp, RefusedSpawnFailsTheReactorVariantToo)
{
  // This must come before Start, which is where the loop thread is spawned. The reactor loop keeps
  // its own user count, separate from the proactor's.
  yelvo_internal::FailNextLoopSpawnForTest();
  Options o;
  o.model = IMPL_STRATEGY;
  o.port = FreePort();
  Endpoint none = Start(o);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 0);
}

// F-U6: a second Initialize first de-initialises what it replaces.
class Reinit : public FrontUdp, public ::testing::WithParamInterface<IMPLEMENTATION_TYPE>
{
};

TEST_P(Reinit, ReplacedVariantIsClosedAndItsUserGivenBack)
{
  const std::string group = Group();
  Options o;
  o.model = GetParam();
  o.role = COMM_SERVER;
  o.kind = DGRAM_MULTICAST;
  o.packing = true;
  o.port = FreePort();
  // The two models read the multicast group from different options: the proactor from group, the
  // reactor from server.
  if (o.model == IMPL_ASYNCH)
    o.group = group;
  else
    o.server = group;
  // Picks the user count of the loop that the model under test runs on.
  auto users = [&] {
    return o.model == IMPL_ASYNCH ? YComm_Impl::SharedUdpLoopUsers() : YComm_Impl::SharedReactorLoopUsers();
  };
  const size_t before = ThreadCount();
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  const size_t running = ThreadCount();
  EXPECT_EQ(running, before + 2) << "loop and packing timer";
  const uint16_t first = o.port;
  // The new port lets the second Initialize bind elsewhere, so that the first port can be probed
  // on its own afterwards.
  ep.config->SetPortNo(FreePort());
  ASSERT_EQ(ep->Initialize(nullptr), 0);
  // A replaced variant that kept its user would leave 2 here, and one that kept its packing timer
  // would make the thread count before + 3.
  EXPECT_EQ(users(), 1);
  EXPECT_EQ(ThreadCount(), running) << "the old timer thread is gone";
  RawSocket old("0.0.0.0", first, false);
  EXPECT_TRUE(old.bound()) << "the replaced port is free";
  ASSERT_EQ(ep->DeInitialize(), 0);
  EXPECT_EQ(users(), 0);
  // The communicator is destroyed before the last thread check, so that nothing it owns can still
  // count.
  ep.comm.reset();
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; }));
}

INSTANTIATE_TEST_SUITE_P(Models, Reinit, ::testing::Values(IMPL_ASYNCH, IMPL_STRATEGY),
                         [](const ::testing::TestParamInfo<IMPLEMENTATION_TYPE>& i) {
                           return std::string(i.param == IMPL_ASYNCH ? "Proactor" : "Reactor");
                         });

// The source filter comes first; empty datagrams are ignored and reading
// goes on.
struct FilterRow
{
  const char* name;
  // The address the test datagram is sent from.
  const char* from;
  // The only sender address the endpoint is told to accept; an empty one accepts nobody.
  const char* source;
  std::string datagram;
  // Whether the test datagram itself must reach the callback; the follow-up "after" is not covered
  // by this flag.
  bool delivered;
};

const FilterRow kFilterRows[] = {
    {"MatchingSender", "127.0.0.2", "127.0.0.2", "hello", true},
    {"OtherAddress", "127.0.0.3", "127.0.0.2", "hello", false},
    {"EmptySourceAcceptsNothing", "127.0.0.2", "", "hello", false},
    {"EmptyFromTheSource", "127.0.0.2", "127.0.0.2", "", false},
    {"EmptyFromAForeignAddress", "127.0.0.3", "127.0.0.2", "", false},
};

class SourceFilter : public FrontUdp,
                     public ::testing::WithParamInterface<std::tuple<FilterRow, IMPLEMENTATION_TYPE>>
{
};

// Each row sends one datagram that may be filtered, then a good one from the accepted source.
// Comparing the whole message list shows both that the first was handled as expected and that
// reading went on.
TEST_P(SourceFilter, Table)
{
  const FilterRow& row = std::get<0>(GetParam());
  Options o;
  o.model = std::get<1>(GetParam());
  o.port = FreePort();
  o.source = row.source;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
  const bool proactor = o.model == IMPL_ASYNCH;
  RawSocket sender(row.from);
  // The proactor expects a length header, so "hello" goes out as "00005hello"; the reactor takes
  // the bare text. An empty row stays empty for both, since Record would add a header and the
  // datagram would no longer be empty.
  const std::string payload = row.datagram.empty() ? "" : (proactor ? Record(row.datagram) : row.datagram);
  ASSERT_TRUE(sender.SendTo(payload, "127.0.0.1", o.port));
  if (*row.source != '\0')
  {
    // The handler still reads: a good datagram from the source arrives.
    RawSocket source(row.source);
    ASSERT_TRUE(source.SendTo(proactor ? Record("after") : "after", "127.0.0.1", o.port));
    // MatchingSender expects "hello" then "after"; OtherAddress expects just "after".
    std::vector<std::string> expected;
    if (row.delivered)
      expected.push_back(row.datagram);
    expected.push_back("after");
    ASSERT_TRUE(Rec<0>().WaitCount(expected.size()));
    EXPECT_EQ(Rec<0>().Messages(), expected);
  }
  else
  {
    // With no accepted source, no later datagram can mark the end of the wait, so the test gives a
    // wrong delivery 200 ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Rec<0>().Count(), 0u);
  }
  EXPECT_EQ(Rec<0>().ZeroLength(), 0);
  if (!proactor)
  {
    EXPECT_TRUE(ReactorOf(ep)->is_open()) << "an empty datagram must not close the handler";
  }
  EXPECT_EQ(ep->DeInitialize(), 0);
}

// Five rows times two models give ten tests, named like OtherAddressReactor.
INSTANTIATE_TEST_SUITE_P(Rows, SourceFilter,
                         ::testing::Combine(::testing::ValuesIn(kFilterRows),
                                            ::testing::Values(IMPL_ASYNCH, IMPL_STRATEGY)),
                         [](const ::testing::TestParamInfo<std::tuple<FilterRow, IMPLEMENTATION_TYPE>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) == IMPL_ASYNCH ? "Proactor" : "Reactor");
                         });

// Initialize and DeInitialize twenty times per model and kind.
struct CycleCase
{
  IMPLEMENTATION_TYPE model;
  DGRAM_TYPE kind;
};

class Lifecycle : public FrontUdp, public ::testing::WithParamInterface<CycleCase>
{
};

TEST_P(Lifecycle, TwentyCyclesLeaveNothingBehind)
{
  const CycleCase c = GetParam();
  const std::string group = Group();
  const size_t before = ThreadCount();
  for (int i = 0; i < 20; ++i)
  {
    Options o;
    o.model = c.model;
    o.kind = c.kind;
    // Even cycles are clients and odd ones servers. Packing is on for i = 1, 5, 9, 13 and 17, so
    // it falls on servers only, and the servers at 3, 7 and so on run without it.
    o.role = i % 2 == 0 ? COMM_CLIENT : COMM_SERVER;
    o.packing = i % 4 == 1;
    o.interval = 20;
    o.port = FreePort();
    if (c.kind == DGRAM_MULTICAST)
    {
      if (c.model == IMPL_ASYNCH)
        o.group = group;
      else
        o.server = group;
    }
    // The time limit covers the whole cycle, including the close with a read installed and the
    // destructor, so a shutdown that hangs or waits out a long timeout fails here.
    const auto start = Clock::now();
    Endpoint ep = Start(o);
    ASSERT_TRUE(ep.ok()) << i;
    ASSERT_EQ(ep->AsynchRead(OnRead<0>, true), 0);
    ASSERT_EQ(ep->DeInitialize(), 0);
    ep.comm.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << i;
  }
  // Checked once after all cycles: a single leaked thread per cycle would show up as twenty.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount() << " vs " << before;
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 0);
}

const CycleCase kCycles[] = {
    {IMPL_ASYNCH, DGRAM_UNICAST},   {IMPL_ASYNCH, DGRAM_BROADCAST},   {IMPL_ASYNCH, DGRAM_MULTICAST},
    {IMPL_STRATEGY, DGRAM_UNICAST}, {IMPL_STRATEGY, DGRAM_BROADCAST}, {IMPL_STRATEGY, DGRAM_MULTICAST},
};
INSTANTIATE_TEST_SUITE_P(Kinds, Lifecycle, ::testing::ValuesIn(kCycles),
                         [](const ::testing::TestParamInfo<CycleCase>& i) {
                           return std::string(i.param.model == IMPL_ASYNCH ? "Proactor" : "Reactor") +
                                  std::to_string(static_cast<int>(i.param.kind));
                         });

// F-U7: WriteAll from four threads while datagrams arrive and the callback
// is swapped; then Close during traffic.
class Concurrency : public FrontUdp, public ::testing::WithParamInterface<IMPLEMENTATION_TYPE>
{
};

TEST_P(Concurrency, WritersReadersAndCloseTogether)
{
  const std::string group = Group();
  const bool proactor = GetParam() == IMPL_ASYNCH;
  Options o;
  o.model = GetParam();
  o.kind = DGRAM_MULTICAST;
  o.port = FreePort();
  o.source = "127.0.0.1";
  if (proactor)
    o.group = group;
  else
    o.server = group;
  Endpoint ep = Start(o);
  ASSERT_TRUE(ep.ok());
  ASSERT_EQ(ep->AsynchRead(OnRead<1>, true), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      const std::string msg = "concurrent message";
      // Refused writes are not failures here, because Close may land while a writer is still in
      // its loop; only the successes are counted.
      for (int i = 0; i < 200 && !stop.load(); ++i)
        if (ep->WriteAll(U(msg), msg.size()) == 0)
          ++sent;
    });
  for (int i = 0; i < 50; ++i)
  {
    // Swapping between two recorders while datagrams arrive means either may get a given message,
    // which is why the check below adds both counts.
    ep->AsynchRead(i % 2 == 0 ? OnRead<2> : OnRead<1>, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(WaitFor([] { return Rec<1>().Count() + Rec<2>().Count() > 0; }));
  // Close runs before the writers are joined, so it may overlap with their WriteAll calls.
  EXPECT_EQ(ep->Close(), 0);
  for (std::thread& w : writers)
    w.join();
  // With the writers gone, these calls test the closed state alone: both ways of writing are
  // refused, yet DeInitialize after Close still returns 0.
  const std::string late = "late";
  EXPECT_EQ(ep->WriteAll(U(late), 4), -1) << "closed";
  char address[] = "127.0.0.1";
  EXPECT_EQ(ep->Write(U(late), 4, address), -1);
  EXPECT_EQ(ep->DeInitialize(), 0);
  // Without this, the test could pass with every write refused and no concurrent sending at all.
  EXPECT_GT(sent.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, Concurrency, ::testing::Values(IMPL_ASYNCH, IMPL_STRATEGY),
                         [](const ::testing::TestParamInfo<IMPLEMENTATION_TYPE>& i) {
                           return std::string(i.param == IMPL_ASYNCH ? "Proactor" : "Reactor");
                         });
}  // namespace
