// The send task with a fake owner and handler: what one flush packs.
#include <gtest/gtest.h>

#include <ace/Functor_T.h>
#include <ace/Hash_Map_Manager_T.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/YLock.h"
#include "pipeline/CYSvcHandlerContext_T.h"
#include "tcp/Y_Tcp_Task.h"

namespace
{
// Stands in for a connection and records what the task asks of it. The task calls it on its own
// thread while the test reads, so the lists and counters are reached under m.
class FakeHandler
{
public:
  virtual ~FakeHandler() {}
  int send(const char* data, int len)
  {
    std::lock_guard<std::mutex> g(m);
    // Counted before the failure check, so tries() includes failed sends while sent() holds only
    // the successful ones.
    ++attempts;
    if (failSends)
      return -1;
    sends.emplace_back(data, size_t(len));
    return 0;
  }
  void executeCallBack(const char*, unsigned len)
  {
    std::lock_guard<std::mutex> g(m);
    // A call with length 0 is how the application learns that the connection is lost; calls with
    // data are not counted.
    if (len == 0)
      ++zeroCalls;
  }
  // Must equal the key under which the connection is bound in the owner's map and the handle
  // carried by the flush commands.
  ACE_HANDLE handle() const { return 7; }
  bool is_broken() const { return broken.load(); }
  void mark_broken() { broken = true; }
  const char* get_connection_name() const { return "fake"; }
  int get_log_type() const { return 0; }
  int get_pending_write_count() const { return pending; }

  std::vector<std::string> sent()
  {
    std::lock_guard<std::mutex> g(m);
    // Returns a copy made under the lock, so the caller can look through it while the task goes on
    // adding.
    return sends;
  }
  int zero()
  {
    std::lock_guard<std::mutex> g(m);
    return zeroCalls;
  }
  int tries()
  {
    std::lock_guard<std::mutex> g(m);
    return attempts;
  }

  std::mutex m;
  std::vector<std::string> sends;
  // Neither this nor pending is atomic. Tests change them before they post work or after settle(),
  // when the task is idle.
  bool failSends = false;
  int zeroCalls = 0;
  int attempts = 0;
  std::atomic<bool> broken{false};
  int pending = 0;
};

struct FakeOwner
{
  typedef CYTCPSvcHandlerContext_T<FakeHandler*> Context;
  // The map does no locking of its own (ACE_Null_Mutex); the owner's mutex is what protects it
  // once the task is running.
  typedef ACE_Hash_Map_Manager_Ex<ACE_HANDLE, Context*, ACE_Hash<ACE_HANDLE>, ACE_Equal_To<ACE_HANDLE>,
                                  ACE_Null_Mutex>
      ContextMap;
  YLock* getMutex() { return &mutex; }
  ContextMap* getContextMap() { return &map; }
  void handOffKeys(Context* context)
  {
    std::list<unsigned> keys;
    context->takeKeys(keys);
    // Gives back one share for each key taken from the connection, which lets the store drop
    // packets that will never be sent.
    for (unsigned key : keys)
      context->getPacketStore()->Release(key);
  }
  YLock mutex;
  ContextMap map;
};

typedef Y_Tcp_Task<YLock, CYMsg_Queue_Data*, FakeOwner> Task;

// A task, a store and one connection (handle 7).
struct Rig
{
  Rig(bool packing, bool raw, unsigned threshold)
      : task(&owner, &owner.mutex), handler(new FakeHandler), context(new FakeOwner::Context(packing, packing, 500, threshold))
  {
    context->setTask(&task);
    context->setPacketStore(&store);
    context->setHandler(handler);
    context->setNoDelay(raw);
    // Bound last, when the context is complete, because from here on a flush for handle 7 can find
    // it.
    owner.map.bind(7, context);
  }
  ~Rig()
  {
    // The task's thread may still be using the context, so it has to end before the connection is
    // unbound and deleted.
    task.stop();
    owner.map.unbind_all();
    delete context;
  }
  // Stores the messages and lists them on the connection while the flushes
  // they post wait for the mutex.
  void write(const std::vector<std::string>& msgs)
  {
    // Holding the mutex over the whole loop makes the first flush see all the messages at once.
    // Otherwise the first might leave alone, and the packing results would depend on timing.
    YLockGuard g(owner.mutex);
    for (auto& m : msgs)
    {
      unsigned key = store.Add(m.data(), unsigned(m.size()), 1);
      // A failed ASSERT leaves only write(), not the calling test, so the test goes on with fewer
      // messages listed.
      ASSERT_NE(key, 0u);
      ASSERT_EQ(context->addMessageKey(key), 0);
    }
  }
  // Needs both the expected number of sends and an empty queue. An empty queue says only that the
  // last command was taken, not that it is finished, which is why tests call settle() afterwards.
  bool waitSends(size_t n, int ms = 5000)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
      if (handler->sent().size() >= n && task.getMsgQueue()->message_count() == 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void settle()
  {
    for (int i = 0; i < 1000 && task.getMsgQueue()->message_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The last command may still be in progress after it has left the queue, so a short extra
    // pause follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The order of these members matters: the task gets the addresses of owner and its mutex, so
  // owner must be constructed before it, and owner and store must outlive it on destruction.
  FakeOwner owner;
  CYPacketStore store;
  Task task;
  FakeHandler* handler;
  FakeOwner::Context* context;
};

// Builds a message as it looks on the wire when packed: five decimal digits of length, then the
// text. The ten bytes "0123456789" become "000100123456789", 15 bytes in all.
std::string R(const std::string& m)
{
  char h[8];
  std::snprintf(h, sizeof h, "%05u", unsigned(m.size()));
  return std::string(h, 5) + m;
}
}  // namespace

TEST(TcpSendTask, PackingTable)
{
  const std::string ten1 = "0123456789", ten2 = "abcdefghij", ten3 = "ABCDEFGHIJ";
  const std::string s60(60, 's'), s40(40, 'f'), s100(100, 'h'), s101(101, 'o');
  struct Case
  {
    const char* name;
    bool packing;
    bool raw;
    unsigned threshold;
    std::vector<std::string> msgs;
    std::vector<std::string> sends;
  };
  // The threshold counts the five header bytes. 60 and 40 need 65 + 45 = 110, over 100, so they
  // leave in two sends. With packing off the header is not sent but still counted: 95 + 5 = 100
  // fits, 96 + 5 = 101 is dropped. Raw mode sends even 101 bytes, alone.
  const Case cases[] = {
      {"packing on, three of ten", true, false, 32767, {ten1, ten2, ten3}, {R(ten1) + R(ten2) + R(ten3)}},
      {"packing off, three of ten", false, false, 32767, {ten1, ten2, ten3}, {ten1, ten2, ten3}},
      {"raw, exactly the threshold", true, true, 100, {s100}, {s100}},
      {"raw, one over the threshold: alone", true, true, 100, {s101}, {s101}},
      {"packing on, 60 then 40 with 100", true, false, 100, {s60, s40}, {R(s60), R(s40)}},
      {"packing off, 95 fits 100 with its header", false, false, 100, {std::string(95, 'n')}, {std::string(95, 'n')}},
      {"packing off, 96 does not", false, false, 100, {std::string(96, 'n')}, {}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Rig rig(c.packing, c.raw, c.threshold);
    rig.write(c.msgs);
    // A row that expects no send has no event to wait for, so it can only let the task go idle.
    // For the other rows the settle() below gives a surplus send time to show up.
    if (c.sends.empty())
      rig.settle();
    else
      ASSERT_TRUE(rig.waitSends(c.sends.size()));
    rig.settle();
    EXPECT_EQ(rig.handler->sent(), c.sends);
    EXPECT_EQ(rig.store.Size(), 0u);  // every share given back, packed or dropped
    EXPECT_TRUE(rig.context->getKeyList().empty());
  }
}

TEST(TcpSendTask, SharedPacketReleasedOncePerReceiver)
{
  Rig rig(true, false, 32767);
  // Four receivers of one packet, all on this connection's list.
  {
    YLockGuard g(rig.owner.mutex);
    // The packet is stored once with four shares and listed four times, so each packed copy must
    // give back exactly one. One release too few would leave the packet in the store.
    unsigned key = rig.store.Add("shared", 6, 4);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(rig.context->addMessageKey(key), 0);
  }
  ASSERT_TRUE(rig.waitSends(1));
  rig.settle();
  EXPECT_EQ(rig.handler->sent(), (std::vector<std::string>{R("shared") + R("shared") + R("shared") + R("shared")}));
  EXPECT_EQ(rig.store.Size(), 0u);
}

TEST(TcpSendTask, FlushForUnknownHandleDoesNothing)
{
  Rig rig(true, false, 32767);
  // No connection is bound under 12345, so the lookup in the map finds nothing. The 19 is the
  // length of the text without its terminator.
  ASSERT_EQ(CYPostCommand(*rig.task.getMsgQueue(),
                          new CYMsg_Queue_Data(12345, CYMsg_Queue_Data::TYPE_FLUSH, "YELVO_DUMMY_MESSAGE", 19)),
            0);
  rig.settle();
  EXPECT_TRUE(rig.handler->sent().empty());
  // Checked as well as sent(), because a send that was tried and failed would leave that list
  // empty too.
  EXPECT_EQ(rig.handler->tries(), 0);
}

TEST(TcpSendTask, ThresholdHoldsMessagesBack)
{
  Rig rig(true, false, 32767);
  rig.handler->pending = 501;  // over the count threshold of 500
  rig.write({"held"});
  rig.settle();
  EXPECT_TRUE(rig.handler->sent().empty());
  // Holding back is not dropping: the packet keeps its share and waits for a later flush.
  EXPECT_EQ(rig.store.Size(), 1u);
  rig.handler->pending = 0;
  // Lowering the pending count wakes nobody; only a new flush makes the task look at the listed
  // message again.
  ASSERT_EQ(CYPostCommand(*rig.task.getMsgQueue(),
                          new CYMsg_Queue_Data(7, CYMsg_Queue_Data::TYPE_FLUSH, "YELVO_DUMMY_MESSAGE", 19)),
            0);
  ASSERT_TRUE(rig.waitSends(1));
  EXPECT_EQ(rig.handler->sent(), (std::vector<std::string>{R("held")}));
}

// A stop command at the head overtakes every waiting flush; stop() deletes
// what is left (LeakSanitizer counts).
TEST(TcpSendTask, StopAtTheHeadEndsAtOnce)
{
  Rig rig(true, false, 32767);
  {
    // While the test holds the mutex, the task can at most take a flush and block on it, so the
    // commands pile up behind it.
    YLockGuard g(rig.owner.mutex);
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(CYPostCommand(*rig.task.getMsgQueue(),
                              new CYMsg_Queue_Data(7, CYMsg_Queue_Data::TYPE_FLUSH, "YELVO_DUMMY_MESSAGE", 19)),
                0);
    // The last argument puts the command at the head of the queue instead of the tail.
    ASSERT_EQ(CYPostCommand(*rig.task.getMsgQueue(),
                            new CYMsg_Queue_Data(0, CYMsg_Queue_Data::TYPE_STOP, "YELVO_DUMMY_MESSAGE", 19), true),
              0);
  }
  for (int i = 0; i < 2000 && rig.task.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(rig.task.is_running());
  // Almost all of the 2000 flushes must still be waiting, which shows that the thread ended
  // without working through them; the margin allows for a few taken before the stop.
  EXPECT_GT(rig.task.getMsgQueue()->message_count(), 1900u);
  // Works on a task whose thread has already ended and empties the queue. The rig's destructor
  // calls it once more, so it has to stand repeated calls.
  rig.task.stop();
  EXPECT_EQ(rig.task.getMsgQueue()->message_count(), 0u);
}

TEST(TcpSendTask, UnknownCommandTypeGoesToStandardOutput)
{
  Rig rig(true, false, 32767);
  testing::internal::CaptureStdout();
  ASSERT_EQ(CYPostCommand(*rig.task.getMsgQueue(), new CYMsg_Queue_Data(7, 3, "x", 1)), 0);
  ASSERT_EQ(CYPostCommand(*rig.task.getMsgQueue(), new CYMsg_Queue_Data(7, CYMsg_Queue_Data::TYPE_NOTHING, "x", 1)), 0);
  rig.settle();  // the stop command would overtake them
  rig.task.stop();
  // The text is expected once although two commands were posted, so one of them has to pass
  // silently. The output is read after stop(), when the task can no longer print.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in msg processing thread");
}

// A failed send tells the application once; later flushes give the shares
// back and send nothing.
TEST(TcpSendTask, RepeatedSendFailureReportedOnce)
{
  Rig rig(false, false, 32767);
  rig.handler->failSends = true;
  rig.write({"one"});
  rig.settle();
  EXPECT_EQ(rig.handler->zero(), 1);
  EXPECT_TRUE(rig.handler->is_broken());
  // Messages can still be listed on a broken connection. Their shares must come back without
  // another attempt, so tries() stays at 1 and the store ends up empty.
  rig.write({"two", "three"});
  rig.settle();
  EXPECT_EQ(rig.handler->zero(), 1);
  EXPECT_EQ(rig.handler->tries(), 1);
  EXPECT_EQ(rig.store.Size(), 0u);
}

namespace
{
// A handler that builds its wire block under the mutex and posts it after:
// the post waits until the test has taken the server mutex, so it can only
// finish with the mutex given back.
class SplitHandler : public FakeHandler
{
public:
  // Allocated by build_send and deleted by post_send, so every block built has to be posted.
  struct Wire
  {
    std::string bytes;
  };
  Wire* build_send(const char* data, int len)
  {
    // Another thread cannot have the mutex now.
    int rc = 0;
    // Asks from a second thread, since the calling thread could succeed on a lock it already holds
    // if the lock is recursive. A result of 0 means that the probe got the mutex, so it gives it
    // back at once; anything else means it was held. The join makes rc readable without an atomic.
    std::thread probe([&] {
      rc = owner->tryacquire();
      if (rc == 0)
        owner->release();
    });
    probe.join();
    builtUnderMutex = rc != 0;
    return new Wire{std::string(data, size_t(len))};
  }
  int post_send(Wire* wire)
  {
    posting = true;
    // The wait is bounded: if the task kept the mutex during the post, the test would block on it
    // and this loop would give up after some five seconds instead of hanging forever.
    for (int i = 0; i < 5000 && !mutexTaken.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string bytes = wire->bytes;
    delete wire;
    posting = false;
    return send(bytes.data(), int(bytes.size()));
  }
  std::uint64_t get_pending_write_bytes() const { return inFlightBytes.load(); }
  YLock* owner = nullptr;
  std::atomic<std::uint64_t> inFlightBytes{0};
  bool builtUnderMutex = false;
  std::atomic<bool> posting{false};
  std::atomic<bool> mutexTaken{false};
};

struct SplitOwner
{
  typedef CYTCPSvcHandlerContext_T<SplitHandler*> Context;
  typedef ACE_Hash_Map_Manager_Ex<ACE_HANDLE, Context*, ACE_Hash<ACE_HANDLE>, ACE_Equal_To<ACE_HANDLE>,
                                  ACE_Null_Mutex>
      ContextMap;
  YLock* getMutex() { return &mutex; }
  ContextMap* getContextMap() { return &map; }
  // Can stay empty because no send fails in the tests that use this owner.
  void handOffKeys(Context*) {}
  YLock mutex;
  ContextMap map;
};
}  // namespace

// With a handler that splits its send, the bytes go out with the server
// mutex given back (a writer takes it meanwhile), the owner is told the
// connection is being sent on, and the batch still leaves whole.
TEST(TcpSendTask, SplitSendPostsWithTheMutexGivenBack)
{
  SplitOwner owner;
  CYPacketStore store;
  Y_Tcp_Task<YLock, CYMsg_Queue_Data*, SplitOwner> task(&owner, &owner.mutex);
  SplitHandler* handler = new SplitHandler;
  handler->owner = &owner.mutex;
  SplitOwner::Context* context = new SplitOwner::Context(true, true, 500, 32767);
  context->setTask(&task);
  context->setPacketStore(&store);
  context->setHandler(handler);
  owner.map.bind(7, context);
  {
    YLockGuard g(owner.mutex);
    for (const char* m : {"one", "two", "three"})
      ASSERT_EQ(context->addMessageKey(store.Add(m, unsigned(std::strlen(m)), 1)), 0);
  }
  // Once posting is set, the task's thread is inside post_send and stays there until mutexTaken is
  // set or the wait runs out, which gives the checks below a stable moment.
  for (int i = 0; i < 5000 && !handler->posting.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(handler->posting.load());
  EXPECT_TRUE(task.isSending(context));
  {
    // Taken while the post runs: the task does not hold it. Messages listed
    // now leave after the batch being posted.
    YLockGuard g(owner.mutex);
    for (const char* m : {"four", "five"})
      ASSERT_EQ(context->addMessageKey(store.Add(m, unsigned(std::strlen(m)), 1)), 0);
    // Set while the mutex is still held, after both messages are listed, so the next flush finds
    // "four" and "five" together and sends them as one batch.
    handler->mutexTaken = true;
  }
  for (int i = 0; i < 5000 && handler->sent().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The bytes are recorded before post_send returns, so the task may still count the connection as
  // being sent on when the second send appears.
  for (int i = 0; i < 5000 && task.isSendingAny(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(task.isSendingAny());
  EXPECT_TRUE(handler->builtUnderMutex);
  EXPECT_EQ(handler->sent(), (std::vector<std::string>{R("one") + R("two") + R("three"), R("four") + R("five")}));
  EXPECT_EQ(store.Size(), 0u);
  task.stop();
  owner.map.unbind_all();
  delete context;
}

// While a connection has 24 KiB of wire in flight, flushes add no batch and
// keep the messages listed; the flush that follows its completions sends.
TEST(TcpSendTask, WireInFlightHoldsNewBatchesBack)
{
  SplitOwner owner;
  CYPacketStore store;
  Y_Tcp_Task<YLock, CYMsg_Queue_Data*, SplitOwner> task(&owner, &owner.mutex);
  SplitHandler* handler = new SplitHandler;
  handler->owner = &owner.mutex;
  handler->mutexTaken = true;  // posts do not wait
  // Exactly at the limit of 24 * 1024 bytes, where a batch is already held back; 24575, one byte
  // less, lets it go further down.
  handler->inFlightBytes = 24576;
  SplitOwner::Context* context = new SplitOwner::Context(true, true, 500, 32767);
  context->setTask(&task);
  context->setPacketStore(&store);
  context->setHandler(handler);
  owner.map.bind(7, context);
  {
    YLockGuard g(owner.mutex);
    ASSERT_EQ(context->addMessageKey(store.Add("held", 4, 1)), 0);
  }
  for (int i = 0; i < 1000 && task.getMsgQueue()->message_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(handler->sent().empty());
  {
    // The key list belongs to the state the task changes under the mutex, so the test takes the
    // mutex to read it.
    YLockGuard g(owner.mutex);
    EXPECT_EQ(context->getKeyList().size(), 1u);
  }
  EXPECT_EQ(store.Size(), 1u);
  handler->inFlightBytes = 24575;
  ASSERT_EQ(CYPostCommand(*task.getMsgQueue(),
                          new CYMsg_Queue_Data(7, CYMsg_Queue_Data::TYPE_FLUSH, "YELVO_DUMMY_MESSAGE", 19)),
            0);
  for (int i = 0; i < 5000 && handler->sent().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(handler->sent(), (std::vector<std::string>{R("held")}));
  EXPECT_EQ(store.Size(), 0u);
  // The same teardown order as in Rig: first the thread, then the map entry, then the context that
  // both of them used.
  task.stop();
  owner.map.unbind_all();
  delete context;
}
