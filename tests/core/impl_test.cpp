/*
 * Exercises YComm_Impl directly: error codes and texts, connection names, and the event loop
 * threads that Initialize starts and DeInitialize ends. In the loop tests an object gets a thread
 * manager and a proactor or reactor before Initialize, and the channel and implementation type in
 * its record decide which loop it uses. The user counts are shared by all objects in the process,
 * so a loop test must bring them back to zero for the next one. A loop is judged alive when a
 * short timer fires on it, and its thread gone when the thread manager counts none.
 */
#include <gtest/gtest.h>
#include <YCommFactory.h>

#include <ace/Event_Handler.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/YComm_Impl.h"
#include "platform/proactor/YProactorFactory.h"
#include "support/log_capture.h"

namespace
{
// Takes ownership of a text allocated with new[] and frees it. A null pointer becomes "<null>", so
// a missing text can't pass for an empty one.
std::string takeText(char* text)
{
  std::string s = text ? text : "<null>";
  delete[] text;
  return s;
}

TEST(ImplErrors, NewObjectHasNoError)
{
  YComm_Impl impl;
  long code = 77;
  impl.Error(code);
  EXPECT_EQ(code, 0);
  char* text = nullptr;
  // Error(char*&) returns the length of the text, here 0, yet still hands out a buffer: takeText
  // would give "<null>" otherwise.
  EXPECT_EQ(impl.Error(text), 0);
  EXPECT_EQ(takeText(text), "");
}

TEST(ImplErrors, UnsupportedSlotsReturnMinusOne)
{
  YComm_Impl impl;
  unsigned char* data = nullptr;
  unsigned int len = 0;
  unsigned char buf[4] = {1, 2, 3, 4};
  std::list<void*> handles;
  EXPECT_EQ(impl.Read(data, len, nullptr), -1);
  EXPECT_EQ(impl.Read(), -1);
  EXPECT_EQ(impl.Write(buf, 4, static_cast<char*>(nullptr)), -1);
  EXPECT_EQ(impl.Write(buf, 4, static_cast<void*>(nullptr)), -1);
  EXPECT_EQ(impl.Write(buf, 4), -1);
  EXPECT_EQ(impl.CloseConnection(nullptr), -1);
  EXPECT_EQ(impl.Close(), -1);
  EXPECT_EQ(impl.WriteAll(buf, 4), -1);
  EXPECT_EQ(impl.WriteN(buf, 4, &handles), -1);
  EXPECT_EQ(impl.AsynchRead(nullptr, false), -1);
  EXPECT_EQ(impl.AsynchWrite(nullptr, false), -1);
  EXPECT_EQ(impl.RemoveMessage(nullptr, nullptr, 0), -1);
  EXPECT_EQ(impl.Restart(1, 0), -1);
  EXPECT_EQ(impl.MoveNext(), -1);
  EXPECT_EQ(impl.PurgeQueue(), -1);
  EXPECT_EQ(impl.SetPriority(3), -1);
  EXPECT_EQ(impl.UpdateClientHandle(nullptr), -1);
  EXPECT_EQ(impl.GetConnectStatus(), -1);
  EXPECT_EQ(impl.HandleReceiver(nullptr), -1);
  // Has no result to check; the call just has to return on an object that was never initialised.
  impl.ResetConnectStatus();
}

TEST(ImplErrors, LibraryCodesAndTexts)
{
  struct Row
  {
    int code;
    const char* text;
  } rows[] = {{12000, "Handle is not ready."},
              {12001, "Undefined Error."},
              {12002, "Feature Not Implemented."}};
  for (const Row& r : rows)
  {
    // A new object per row, so that no error is carried over from the row before.
    YComm_Impl impl;
    impl.SetError(r.code);
    long code = 0;
    char* text = nullptr;
    impl.Error(code, text);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(takeText(text), r.text);
    // The first buffer has been freed by takeText, so this call must allocate a new one. For 12000
    // the result is 20, the length of "Handle is not ready." without the terminator.
    EXPECT_EQ(impl.Error(text), static_cast<int>(std::strlen(r.text)));
    delete[] text;
    EXPECT_EQ(takeText(YComm_Impl::GetErrorText(r.code)), r.text);
  }
  // The codes just outside 12000 to 12002 have no text, and the static lookup says so with null
  // instead of a fallback.
  EXPECT_EQ(YComm_Impl::GetErrorText(12003), nullptr);
  EXPECT_EQ(YComm_Impl::GetErrorText(11999), nullptr);
}

// Unlike the static lookup, which returns null for an unknown code, SetError keeps the code as
// given and pairs it with the text of 12001.
TEST(ImplErrors, UnknownCodeIsStoredWithTheUndefinedText)
{
  YComm_Impl impl;
  impl.SetError(99999);
  long code = 0;
  char* text = nullptr;
  impl.Error(code, text);
  EXPECT_EQ(code, 99999);
  EXPECT_EQ(takeText(text), "Undefined Error.");
}

TEST(ImplErrors, RecordLastErrorUsesTheSystemText)
{
  YComm_Impl impl;
  // Set directly before the call, since library calls in between may change errno.
  errno = ECONNREFUSED;
  impl.RecordLastError();
  long code = 0;
  char* text = nullptr;
  impl.Error(code, text);
  EXPECT_EQ(code, ECONNREFUSED);
  EXPECT_EQ(takeText(text), std::strerror(ECONNREFUSED));
}

// One row of the name table: the raw channel and role values, and the name Initialize must build
// from them. Plain ints let a row hold a role that has no name of its own.
struct NameRow
{
  int channel;
  int role;
  const char* expected;
};

class ConnectionNames : public ::testing::TestWithParam<NameRow>
{
};

// Fills in every address, the port and the queue name for each row, so the expected name also
// shows which of them a channel leaves out.
TEST_P(ConnectionNames, PrefixRoleAndDetail)
{
  const NameRow& row = GetParam();
  YCommFactoryConfigData config;
  config.SetCommChannel(COMMCHNNEL(row.channel));
  config.SetCommType(COMMTYPE(row.role));
  config.SetServerAdd("127.0.0.1");
  config.SetMultiCastAddr("239.1.1.1");
  config.SetSourceAdd("10.0.0.1");
  config.SetPortNo(5000);
  config.SetQueueName("orders");
  YComm_Impl impl;
  // No thread manager: -1, but the record and the name are stored.
  EXPECT_EQ(impl.Initialize(&config), -1);
  EXPECT_STREQ(impl.GetConnectionName(), row.expected);
  EXPECT_EQ(impl.GetConfig(), &config);
}

const NameRow kNames[] = {
    {1, 1, "TCP_CLIENT_127.0.0.1:5000"},
    {1, 2, "TCP_SERVER_127.0.0.1:5000"},
    {1, 4, "TCP_ACCEPTOR_127.0.0.1:5000"},
    {1, 8, "TCP_COMMUNICATOR_127.0.0.1:5000"},
    {1, 16, "TCP_TYPE_127.0.0.1:5000"},
    {2, 1, "UDP_CLIENT_127.0.0.1_239.1.1.1_10.0.0.1:5000"},
    {2, 2, "UDP_SERVER_127.0.0.1_239.1.1.1_10.0.0.1:5000"},
    {32, 1, "MSMQ_CLIENT_orders"},
    {32, 2, "MSMQ_SERVER_orders"},
    {4, 2, "CHNNL_SERVER_"},
    {128, 1, "CHNNL_CLIENT_"},
    {16, 8, "CHNNL_COMMUNICATOR_"},
};
INSTANTIATE_TEST_SUITE_P(Table, ConnectionNames, ::testing::ValuesIn(kNames));

TEST(ImplLifecycle, NullRecordIsRefused)
{
  YComm_Impl impl;
  // With a thread manager in place, the null record is the reason left for the -1.
  impl.thread_manager(ACE_Thread_Manager::instance());
  EXPECT_EQ(impl.Initialize(nullptr), -1);
  EXPECT_EQ(impl.GetConfig(), nullptr);
}

TEST(ImplLifecycle, DeInitializeWithoutThreadManagerFails)
{
  YComm_Impl impl;
  EXPECT_EQ(impl.DeInitialize(), -1);
}

TEST(ImplLifecycle, SetLogTypeChangesTheRecord)
{
  YCommFactoryConfigData config;
  YComm_Impl impl;
  impl.setLogType(YLOG_ERROR);  // no record yet: nothing
  // Returns -1 for want of a thread manager, but the record is stored by then, which is all that
  // setLogType needs.
  impl.Initialize(&config);
  impl.setLogType(YLOG_ERROR);
  EXPECT_EQ(*config.getActivityLogType(), YLOG_ERROR);
}

// Counts proactor timer expiries.
class ProactorTick : public ACE_Handler
{
public:
  // Atomic because the loop thread increments it while the test thread polls it.
  std::atomic<int> fired{0};
  void handle_time_out(const ACE_Time_Value&, const void*) override { ++fired; }
};

// Counts reactor timer expiries.
class ReactorTick : public ACE_Event_Handler
{
public:
  std::atomic<int> fired{0};
  int handle_timeout(const ACE_Time_Value&, const void*) override
  {
    ++fired;
    return 0;
  }
};

// Polls every 5 ms until the predicate holds or the time is up; the default of 3000 ms gives 600
// polls. The last check after the loop catches a change during the final sleep, and is the sole
// check when ms is below 5.
template <typename Pred>
bool waitFor(Pred pred, int ms = 3000)
{
  for (int i = 0; i < ms / 5; ++i)
  {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Schedules a one-shot timer of 1000 microseconds and waits for it to fire, which needs a thread
// running this proactor's loop. It returns false if the timer can't be scheduled or doesn't fire
// in time.
bool proactorLoopRuns(ACE_Proactor& proactor)
{
  ProactorTick tick;
  long id = proactor.schedule_timer(tick, nullptr, ACE_Time_Value(0, 1000));
  bool ok = id != -1 && waitFor([&] { return tick.fired.load() > 0; });
  // tick lives on this stack frame, so a timer that is still pending must be cancelled before
  // returning.
  if (!ok && id != -1)
    proactor.cancel_timer(id);
  return ok;
}

// The reactor counterpart of proactorLoopRuns. It cancels by handler, which covers a timer that
// never fired and does nothing harmful when none is left, so the local tick isn't referenced after
// the return.
bool reactorLoopRuns(ACE_Reactor& reactor)
{
  ReactorTick tick;
  long id = reactor.schedule_timer(&tick, nullptr, ACE_Time_Value(0, 1000));
  bool ok = id != -1 && waitFor([&] { return tick.fired.load() > 0; });
  reactor.cancel_timer(&tick);
  return ok;
}

YCommFactoryConfigData makeConfig(COMMCHNNEL channel, IMPLEMENTATION_TYPE model)
{
  YCommFactoryConfigData config(channel);
  config.SetImplType(model);
  return config;
}

// Takes the user count through 2, 1, 0 and back to 1 on one proactor. The thread count stays at 1
// however many users there are, and drops to 0 with the last.
TEST(ImplLoops, SharedUdpLoopIsCountedAndRestartable)
{
  ACE_Thread_Manager tm;
  std::unique_ptr<ACE_Proactor> owned(yelvo_platform::CreateProactor());
  ASSERT_NE(owned, nullptr);
  ACE_Proactor& proactor = *owned;
  YCommFactoryConfigData config = makeConfig(CHNL_UDP, IMPL_ASYNCH);
  YComm_Impl a, b, c;
  for (YComm_Impl* impl : {&a, &b, &c})
  {
    impl->thread_manager(&tm);
    impl->proactor(&proactor);
  }

  ASSERT_EQ(a.Initialize(&config), 0);
  ASSERT_EQ(b.Initialize(&config), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 2);
  EXPECT_EQ(tm.count_threads(), 1u);
  EXPECT_TRUE(proactorLoopRuns(proactor));

  ASSERT_EQ(a.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 1);
  EXPECT_TRUE(proactorLoopRuns(proactor)) << "loop must survive its first user";

  ASSERT_EQ(b.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  EXPECT_EQ(tm.count_threads(), 0u) << "loop thread joined before the reset";

  // A new first user on the same proactor: this fails if the end-of-loop state was not reset after
  // the old thread was joined.
  ASSERT_EQ(c.Initialize(&config), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 1);
  EXPECT_EQ(tm.count_threads(), 1u);
  EXPECT_TRUE(proactorLoopRuns(proactor)) << "a later user gets a running loop";
  ASSERT_EQ(c.DeInitialize(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}

TEST(ImplLoops, TcpLoopEndsAndIsJoined)
{
  ACE_Thread_Manager tm;
  std::unique_ptr<ACE_Proactor> owned(yelvo_platform::CreateProactor());
  ASSERT_NE(owned, nullptr);
  ACE_Proactor& proactor = *owned;
  YCommFactoryConfigData config = makeConfig(CHNL_TCP, IMPL_ASYNCH);
  YComm_Impl impl;
  impl.thread_manager(&tm);
  impl.proactor(&proactor);
  ASSERT_EQ(impl.Initialize(&config), 0);
  EXPECT_EQ(tm.count_threads(), 1u);
  EXPECT_TRUE(proactorLoopRuns(proactor));
  yelvo_test::LogCapture log;
  // Raised to trace just before DeInitialize, so that a message about waiting for the thread would
  // be captured if there were one.
  config.setActivityLogType(YLOG_TRACE);
  ASSERT_EQ(impl.DeInitialize(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
  // A loop that ends at once is not waited for.
  EXPECT_TRUE(log.LinesWithText("Waiting for proactor thread to end").empty());
  // DeInitialize closed the proactor; deleting it afterwards must be safe.
}

TEST(ImplLoops, StrategyReactorLoopIsRearmedAfterDeInitialize)
{
  ACE_Thread_Manager tm;
  // The second argument makes the reactor own the ACE_Select_Reactor and delete it.
  ACE_Reactor reactor(new ACE_Select_Reactor, true);
  YCommFactoryConfigData config = makeConfig(CHNL_TCP, IMPL_STRATEGY);
  // The second round uses a new object on the same reactor. Its timer would not fire if
  // DeInitialize left the reactor marked as ended.
  for (int round = 0; round < 2; ++round)
  {
    YComm_Impl impl;
    impl.thread_manager(&tm);
    impl.reactor(&reactor);
    ASSERT_EQ(impl.Initialize(&config), 0);
    EXPECT_TRUE(reactorLoopRuns(reactor)) << "round " << round;
    ASSERT_EQ(impl.DeInitialize(), 0);
    // Makes sure no loop thread is still on the reactor when the next round starts.
    tm.wait();
  }
}

TEST(ImplLoops, StrategyProactorLoopIsRearmedAfterDeInitialize)
{
  ACE_Thread_Manager tm;
  std::unique_ptr<ACE_Proactor> owned(yelvo_platform::CreateProactor());
  ASSERT_NE(owned, nullptr);
  ACE_Proactor& proactor = *owned;
  // Here the one-shot type on a pipe channel is given a proactor, where the test above gave a
  // strategy TCP object a reactor; the two-round check is the same.
  YCommFactoryConfigData config = makeConfig(CHNL_PIPE, IMPL_ONESHOT);
  for (int round = 0; round < 2; ++round)
  {
    YComm_Impl impl;
    impl.thread_manager(&tm);
    impl.proactor(&proactor);
    ASSERT_EQ(impl.Initialize(&config), 0);
    EXPECT_TRUE(proactorLoopRuns(proactor)) << "round " << round;
    ASSERT_EQ(impl.DeInitialize(), 0);
    tm.wait();
  }
}

// Reactor UDP variants share the process-wide reactor's loop under a count:
// one communicator's DeInitialize must not stop the others.
TEST(ImplLoops, SharedReactorLoopIsCountedAndRestartable)
{
  ACE_Thread_Manager tm;
  ACE_Reactor reactor(new ACE_Select_Reactor, true);
  YCommFactoryConfigData config = makeConfig(CHNL_UDP, IMPL_STRATEGY);
  YComm_Impl a, b, c;
  for (YComm_Impl* impl : {&a, &b, &c})
  {
    impl->thread_manager(&tm);
    impl->reactor(&reactor);
  }
  ASSERT_EQ(a.Initialize(&config), 0);
  ASSERT_EQ(b.Initialize(&config), 0);
  // Reactor users have a counter of their own, separate from SharedUdpLoopUsers.
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 2);
  EXPECT_EQ(tm.count_threads(), 1u);
  EXPECT_TRUE(reactorLoopRuns(reactor));

  ASSERT_EQ(a.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 1);
  EXPECT_TRUE(reactorLoopRuns(reactor)) << "loop must survive its first user";
  // a has already left, so this call must succeed without taking b's place in the count; otherwise
  // the count would reach 0 and stop the loop under b.
  ASSERT_EQ(a.DeInitialize(), 0) << "a second DeInitialize";
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 1) << "leaves only once";

  ASSERT_EQ(b.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedReactorLoopUsers(), 0);
  EXPECT_EQ(tm.count_threads(), 0u) << "loop thread joined before the reset";

  ASSERT_EQ(c.Initialize(&config), 0);
  EXPECT_EQ(tm.count_threads(), 1u);
  EXPECT_TRUE(reactorLoopRuns(reactor)) << "a later user gets a running loop";
  ASSERT_EQ(c.DeInitialize(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}

TEST(ImplLoops, SharedLoopJoinsOnceAndLeavesOnlyWhenJoined)
{
  ACE_Thread_Manager tm;
  std::unique_ptr<ACE_Proactor> owned(yelvo_platform::CreateProactor());
  ASSERT_NE(owned, nullptr);
  YCommFactoryConfigData config = makeConfig(CHNL_UDP, IMPL_ASYNCH);
  // never is given the same thread manager and proactor as a but isn't initialised, so its
  // DeInitialize succeeds and must not lower the count.
  YComm_Impl a, never;
  for (YComm_Impl* impl : {&a, &never})
  {
    impl->thread_manager(&tm);
    impl->proactor(owned.get());
  }
  ASSERT_EQ(a.Initialize(&config), 0);
  // A repeated Initialize succeeds without counting a again, so one DeInitialize is enough to
  // bring the count back to 0.
  ASSERT_EQ(a.Initialize(&config), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 1) << "joined once";
  ASSERT_EQ(never.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 1) << "an object that never joined leaves nothing";
  EXPECT_TRUE(proactorLoopRuns(*owned));
  ASSERT_EQ(a.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}

// A refused spawn must leave the flag and count as they were, say so, and
// fail Initialize: nothing would run the communicator's completions.
struct SpawnCase
{
  const char* name;
  IMPLEMENTATION_TYPE model;
};
class SharedLoopSpawn : public ::testing::TestWithParam<SpawnCase>
{
};

// Runs once with the proactor loop and once with the reactor loop. The first object meets the
// refused spawn, and the second shows that the failure left nothing behind that blocks a later
// start.
TEST_P(SharedLoopSpawn, RefusedSpawnChangesNothing)
{
  ACE_Thread_Manager tm;
  std::unique_ptr<ACE_Proactor> proactor(yelvo_platform::CreateProactor());
  ASSERT_NE(proactor, nullptr);
  ACE_Reactor reactor(new ACE_Select_Reactor, true);
  const bool asynch = GetParam().model == IMPL_ASYNCH;
  YCommFactoryConfigData config = makeConfig(CHNL_UDP, GetParam().model);
  config.setActivityLogType(YLOG_TRACE);
  // Reads the counter that belongs to the loop under test, as the two kinds are counted
  // separately.
  auto users = [&] {
    return asynch ? YComm_Impl::SharedUdpLoopUsers() : YComm_Impl::SharedReactorLoopUsers();
  };
  YComm_Impl first, second;
  for (YComm_Impl* impl : {&first, &second})
  {
    impl->thread_manager(&tm);
    if (asynch)
      impl->proactor(proactor.get());
    else
      impl->reactor(&reactor);
  }
  yelvo_test::LogCapture log;
  // Makes one spawn fail, so it is armed directly before the Initialize that should meet it;
  // second.Initialize below then starts its thread normally.
  yelvo_internal::FailNextLoopSpawnForTest();
  EXPECT_EQ(first.Initialize(&config), -1);
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
  EXPECT_EQ(log.LinesWithText("Loop thread could not be started").size(), 1u);
  // Cleaning up after a failed Initialize still returns 0, and must not push the count below zero.
  EXPECT_EQ(first.DeInitialize(), 0);
  EXPECT_EQ(users(), 0) << "the refused object never joined";

  // The next spawn works again and the loop starts normally.
  ASSERT_EQ(second.Initialize(&config), 0);
  EXPECT_EQ(users(), 1);
  EXPECT_EQ(tm.count_threads(), 1u);
  if (asynch)
    EXPECT_TRUE(proactorLoopRuns(*proactor));
  else
    EXPECT_TRUE(reactorLoopRuns(reactor));
  ASSERT_EQ(second.DeInitialize(), 0);
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}

const SpawnCase kSpawnCases[] = {{"Proactor", IMPL_ASYNCH}, {"Reactor", IMPL_STRATEGY}};
// The generator appends the row's name to the test name; GoogleTest requires these names to be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Loops, SharedLoopSpawn, ::testing::ValuesIn(kSpawnCases),
                         [](const ::testing::TestParamInfo<SpawnCase>& info) {
                           return std::string(info.param.name);
                         });

// The last user de-initialising from a callback on the loop thread cannot
// join that thread; the loop ends and the next first user joins it.
class LeaveFromLoopThread : public ACE_Handler
{
public:
  YComm_Impl* impl = nullptr;
  // 99 means that the callback hasn't run yet; it can't be mistaken for the 0 or -1 that
  // DeInitialize returns.
  std::atomic<int> result{99};
  void handle_time_out(const ACE_Time_Value&, const void*) override { result = impl->DeInitialize(); }
};

// a leaves from inside a timer callback, so the thread that would have to be joined is the one
// making the call. DeInitialize must return there without waiting for that thread to end.
TEST(ImplLoops, LastUserLeavingOnTheLoopThreadDoesNotWaitForItself)
{
  ACE_Thread_Manager tm;
  std::unique_ptr<ACE_Proactor> owned(yelvo_platform::CreateProactor());
  ASSERT_NE(owned, nullptr);
  YCommFactoryConfigData config = makeConfig(CHNL_UDP, IMPL_ASYNCH);
  YComm_Impl a, b;
  for (YComm_Impl* impl : {&a, &b})
  {
    impl->thread_manager(&tm);
    impl->proactor(owned.get());
  }
  ASSERT_EQ(a.Initialize(&config), 0);
  LeaveFromLoopThread leave;
  leave.impl = &a;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(owned->schedule_timer(leave, nullptr, ACE_Time_Value(0, 1000)), -1);
  // leave and a are used by the loop thread, so the test waits for the callback's result before it
  // goes on.
  ASSERT_TRUE(waitFor([&] { return leave.result.load() != 99; }));
  EXPECT_EQ(leave.result.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 0);
  // Polled instead of checked at once, because the loop thread can finish only after the callback
  // has returned.
  ASSERT_TRUE(waitFor([&] { return tm.count_threads() == 0u; }));

  ASSERT_EQ(b.Initialize(&config), 0) << "joins the old thread, then starts a new loop";
  EXPECT_EQ(tm.count_threads(), 1u);
  EXPECT_TRUE(proactorLoopRuns(*owned));
  ASSERT_EQ(b.DeInitialize(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}
}  // namespace

// Strategy and one-shot variants run on ACE_Proactor::instance(): its loop is
// the shared proactor loop, counted with the proactor UDP users, so one
// variant's DeInitialize no longer ends it for the others.
TEST(ImplLoops, ProcessProactorLoopIsSharedByEveryUser)
{
  ACE_Thread_Manager tm;
  // The process-wide instance belongs to ACE, so no unique_ptr holds it here, unlike the proactors
  // from CreateProactor.
  ACE_Proactor* process = ACE_Proactor::instance();
  YCommFactoryConfigData udp = makeConfig(CHNL_UDP, IMPL_ASYNCH);
  YCommFactoryConfigData strategy = makeConfig(CHNL_TCP, IMPL_STRATEGY);
  YComm_Impl u, s1, s2;
  for (YComm_Impl* impl : {&u, &s1, &s2})
  {
    impl->thread_manager(&tm);
    impl->proactor(process);
  }
  ASSERT_EQ(u.Initialize(&udp), 0);
  ASSERT_EQ(s1.Initialize(&strategy), 0);
  ASSERT_EQ(s1.Initialize(&strategy), 0) << "a second Initialize joins nothing more";
  ASSERT_EQ(s2.Initialize(&strategy), 0);
  // Three objects are counted from four Initialize calls: u, s1 once despite its second call, and
  // s2.
  EXPECT_EQ(YComm_Impl::SharedProactorLoopUsers(), 3);
  EXPECT_EQ(YComm_Impl::SharedUdpLoopUsers(), 3) << "the older name counts every user";
  EXPECT_EQ(tm.count_threads(), 1u);

  // Users leave in the order s1, u, s2, taking the count from 3 to 0. The timer checks in between
  // show that neither kind of user ends the loop while another remains.
  ASSERT_EQ(s1.DeInitialize(), 0);
  EXPECT_TRUE(proactorLoopRuns(*process)) << "the loop survives one strategy user";
  ASSERT_EQ(u.DeInitialize(), 0);
  EXPECT_TRUE(proactorLoopRuns(*process));
  ASSERT_EQ(s2.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::SharedProactorLoopUsers(), 0);
  EXPECT_EQ(tm.count_threads(), 0u) << "the last user joined the loop thread";

  // s1 has been through a full cycle already, so this also shows that an object can join again
  // after its DeInitialize.
  ASSERT_EQ(s1.Initialize(&strategy), 0);
  EXPECT_TRUE(proactorLoopRuns(*process)) << "a later first user runs it again";
  ASSERT_EQ(s1.DeInitialize(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}

// A private reactor (a strategy server's, or the strategy clients' one per
// process) gets one loop thread however many objects and Initialize calls use
// it; the last user's DeInitialize ends and joins it.
TEST(ImplLoops, PrivateReactorLoopIsStartedOnceAndEndedByTheLastUser)
{
  ACE_Thread_Manager tm;
  ACE_Reactor reactor(new ACE_Select_Reactor, true);
  YCommFactoryConfigData config = makeConfig(CHNL_TCP, IMPL_STRATEGY);
  YComm_Impl a, b;
  for (YComm_Impl* impl : {&a, &b})
  {
    impl->thread_manager(&tm);
    impl->reactor(&reactor);
  }
  ASSERT_EQ(a.Initialize(&config), 0);
  ASSERT_EQ(a.Initialize(&config), 0);
  ASSERT_EQ(b.Initialize(&config), 0);
  // Counted per reactor, so the reactor is passed in. Two objects give 2 although a was
  // initialised twice.
  EXPECT_EQ(YComm_Impl::ReactorLoopUsers(&reactor), 2);
  EXPECT_EQ(tm.count_threads(), 1u) << "no second loop on the same reactor";
  EXPECT_TRUE(reactorLoopRuns(reactor));

  ASSERT_EQ(a.DeInitialize(), 0);
  EXPECT_TRUE(reactorLoopRuns(reactor)) << "the other user still runs on it";
  ASSERT_EQ(b.DeInitialize(), 0);
  EXPECT_EQ(YComm_Impl::ReactorLoopUsers(&reactor), 0);
  EXPECT_EQ(tm.count_threads(), 0u);

  // Armed after the loop has ended, because a spawn is needed only for a first user; joining a
  // running loop would not meet the refusal.
  yelvo_internal::FailNextLoopSpawnForTest();
  EXPECT_EQ(a.Initialize(&config), -1) << "a refused spawn fails Initialize";
  EXPECT_EQ(YComm_Impl::ReactorLoopUsers(&reactor), 0);
  // The same object can retry after the refusal, and starts the loop as a new first user.
  ASSERT_EQ(a.Initialize(&config), 0);
  EXPECT_TRUE(reactorLoopRuns(reactor));
  ASSERT_EQ(a.DeInitialize(), 0);
  EXPECT_EQ(tm.count_threads(), 0u);
}
