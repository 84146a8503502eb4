// The handler mix-in and the handle map: the callback walk, the receive-queue
// read, and the reference count that frees handlers.

#include "yelvo_includes/stream_support.h"

using namespace stest;

namespace
{
using Map = YAbstractAC<CountedHandler>;

// These do nothing, since the tests compare only their addresses.
int ReadA(char*, unsigned int, void*) { return 0; }
int WriteA(unsigned int, void*) { return 0; }

TEST(HandleMapWalk, RegisteringReachesEveryMappedHandlerAndFalseUnregisters)
{
  // The counter is a running total for the process, so tests compare against its value at the
  // start.
  const int before = CountedHandler::destroyed();
  {
    Map map;
    std::vector<CountedHandler*> hs;
    for (int i = 0; i < 5; ++i)
    {
      // A new handler starts with one reference and the bind adds the map's. Releasing the first
      // one takes the count from 2 back to 1.
      hs.push_back(new CountedHandler);
      ASSERT_EQ(map.bind_handler(static_cast<ACE_HANDLE>(100 + i), hs.back()), 0);
      hs.back()->release_ref();  // the map's reference is the only one
    }
    map.setReadCallback(&ReadA, true);
    map.setWriteCallback(&WriteA, true);
    EXPECT_EQ(map.getReadCallback(), &ReadA);
    for (CountedHandler* h : hs)
    {
      EXPECT_EQ(h->getReadCallback(), &ReadA);
      EXPECT_EQ(h->getWriteCallback(), &WriteA);
    }
    // With false the function passed in is not stored: the map and its handlers go back to null.
    map.setReadCallback(&ReadA, false);
    map.setWriteCallback(&WriteA, false);
    EXPECT_EQ(map.getReadCallback(), nullptr);
    EXPECT_EQ(map.getWriteCallback(), nullptr);
    for (CountedHandler* h : hs)
    {
      EXPECT_EQ(h->getReadCallback(), nullptr);
      EXPECT_EQ(h->getWriteCallback(), nullptr);
    }
    EXPECT_EQ(CountedHandler::destroyed(), before);
  }
  // Destroying the map dropped the only references.
  EXPECT_EQ(CountedHandler::destroyed(), before + 5);
}

TEST(HandleMapWalk, WithAnEmptyMapOnlyTheStoredCallbackChanges)
{
  Map map;
  map.setReadCallback(&ReadA, true);
  EXPECT_EQ(map.getReadCallback(), &ReadA);
  EXPECT_EQ(map.getHandlerMap()->current_size(), 0u);
  // A handler mapped later gets nothing unless its maker copies it in.
  auto* h = new CountedHandler;
  ASSERT_EQ(map.bind_handler(static_cast<ACE_HANDLE>(7), h), 0);
  EXPECT_EQ(h->getReadCallback(), nullptr);
  // 1 means the key is already bound. The count of 2 below, the test's reference and the map's,
  // shows that the refused bind took none.
  EXPECT_EQ(map.bind_handler(static_cast<ACE_HANDLE>(7), h), 1);
  EXPECT_EQ(h->ref_count(), 2);
  EXPECT_EQ(map.unbind_handler(static_cast<ACE_HANDLE>(7)), 0);
  // The second unbind finds nothing and must not drop another reference, as the test still holds
  // the last one.
  EXPECT_EQ(map.unbind_handler(static_cast<ACE_HANDLE>(7)), -1);
  h->release_ref();
}

// A walk under the map's lock never meets a half-linked bucket.
TEST(HandleMapWalk, WalksRaceBindsAndUnbindsSafely)
{
  Map map;
  // The test keeps its own reference to each handler, so an unbind in the other thread cannot free
  // one during a walk.
  std::vector<CountedHandler*> hs;
  for (int i = 0; i < 64; ++i)
    hs.push_back(new CountedHandler);
  std::atomic<bool> stop{false};
  std::thread binder([&] {
    unsigned i = 0;
    while (!stop.load())
    {
      const ACE_HANDLE k = static_cast<ACE_HANDLE>(i % 64);
      // Each key is toggled: i = 0 binds key 0, i = 64 finds it bound and unbinds it, i = 128
      // binds it again. The walks therefore meet a map that keeps changing.
      if (map.bind_handler(k, hs[i % 64]) != 0)
        map.unbind_handler(k);
      ++i;
    }
  });
  const auto end = Clock::now() + std::chrono::milliseconds(800);
  int walks = 0;
  while (Clock::now() < end)
  {
    map.setReadCallback(&ReadA, walks % 2 == 0);
    ++walks;
  }
  stop = true;
  // The binder must be finished before the clean-up, or it could bind a key again after its
  // unbind.
  binder.join();
  // Guards against a pass in which the walks hardly ran.
  EXPECT_GT(walks, 10);
  // Some keys are bound at this point and some are not, so the result is ignored. A count of 1
  // afterwards shows that binds and unbinds balanced.
  for (int k = 0; k < 64; ++k)
    map.unbind_handler(static_cast<ACE_HANDLE>(k));
  for (CountedHandler* h : hs)
  {
    EXPECT_EQ(h->ref_count(), 1);
    h->release_ref();
  }
}

TEST(HandleMapLifetime, DestroyingTheMapFreesNoHandlerStillHeld)
{
  const int before = CountedHandler::destroyed();
  auto* h = new CountedHandler;
  {
    Map map;
    ASSERT_EQ(map.bind_handler(static_cast<ACE_HANDLE>(3), h), 0);
    // One reference is the test's and one the map's; the map's destructor drops only its own.
    EXPECT_EQ(h->ref_count(), 2);
  }
  EXPECT_EQ(CountedHandler::destroyed(), before);
  EXPECT_EQ(h->ref_count(), 1);
  h->release_ref();
  EXPECT_EQ(CountedHandler::destroyed(), before + 1);
}

TEST(HandleMapLifetime, AFoundHandlerOutlivesItsUnbind)
{
  const int before = CountedHandler::destroyed();
  Map map;
  auto* h = new CountedHandler;
  ASSERT_EQ(map.bind_handler(static_cast<ACE_HANDLE>(9), h), 0);
  h->release_ref();
  {
    // The returned object holds a counted reference, so the count is 2 here and 1 after the
    // unbind. The inner block ends its life, and that frees the handler.
    YHandlerRef<CountedHandler> held = map.find_and_hold(static_cast<ACE_HANDLE>(9));
    ASSERT_TRUE(held);
    EXPECT_EQ(map.unbind_handler(static_cast<ACE_HANDLE>(9)), 0);
    EXPECT_EQ(CountedHandler::destroyed(), before);
    EXPECT_EQ(held->ref_count(), 1);
  }
  EXPECT_EQ(CountedHandler::destroyed(), before + 1);
  // An unknown key gives an empty reference, which tests false.
  EXPECT_FALSE(map.find_and_hold(static_cast<ACE_HANDLE>(9)));
}

TEST(HandleMapLifetime, TheMixInAloneHasNoAsynchronousStreams)
{
  // On the heap because release_ref at the end drops the last reference, which frees the object.
  YAbstractAC_Svc_Handler<ACE_MT_SYNCH>* m = new YAbstractAC_Svc_Handler<ACE_MT_SYNCH>;
  EXPECT_EQ(m->open_asynch_streams(), -1);
  EXPECT_EQ(m->name(), nullptr);
  ASSERT_NE(m->send_queue(), nullptr);
  ASSERT_NE(m->recv_queue(), nullptr);
  m->release_ref();
}

// ------------------------------------------------------------ receive queue

ACE_Message_Block* Block(const std::string& s)
{
  // Copies by length, so zero bytes inside s survive. The caller owns the block until it is
  // queued.
  auto* mb = new ACE_Message_Block(s.size());
  mb->copy(s.data(), s.size());
  return mb;
}

// want is as long as all the blocks together. Each block is copied up to its first zero byte and
// the rest is filled with zeros: "a\0c" and "de" make 5 bytes, of which "ade" is text and two are
// padding.
struct QueueCase
{
  const char* name;
  std::vector<std::string> blocks;
  std::string want;
};

// gtest finds this by argument type and prints the name instead of the raw bytes of the struct.
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class HandleMapQueue : public ::testing::TestWithParam<QueueCase>
{
};

TEST_P(HandleMapQueue, ReadsAChainCutAtZeroBytesAndFreesEveryBlock)
{
  const QueueCase& c = GetParam();
  // Lives on the stack, so its last reference must not be released by hand.
  YAbstractAC_Svc_Handler<ACE_MT_SYNCH> m;
  ACE_Message_Block* head = nullptr;
  ACE_Message_Block* tail = nullptr;
  for (const std::string& b : c.blocks)
  {
    ACE_Message_Block* mb = Block(b);
    if (head == nullptr)
      head = mb;
    else
      tail->cont(mb);
    // Blocks are linked through cont and only the head is queued, so the reader gets one message
    // made of several blocks.
    tail = mb;
  }
  ASSERT_NE(m.recv_queue()->enqueue_tail(head), -1);
  unsigned char* data = nullptr;
  unsigned int length = 0;
  // The return value and length both count the padding, not just the bytes before a zero.
  ASSERT_EQ(m.read_queued(data, length), static_cast<int>(c.want.size()));
  EXPECT_EQ(length, c.want.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), c.want);
  // The read hands over an array that the caller must free.
  delete[] data;
}

INSTANTIATE_TEST_SUITE_P(
    Chains, HandleMapQueue,
    ::testing::Values(QueueCase{"TwoBlocks", {"abc", "de"}, "abcde"},
                      QueueCase{"ZeroByteInside", {std::string("ab\0cd", 5)}, std::string("ab\0\0\0", 5)},
                      QueueCase{"ZeroInTheFirstOfTwo", {std::string("a\0c", 3), "de"}, std::string("ade\0\0", 5)}),
    [](const ::testing::TestParamInfo<QueueCase>& i) { return std::string(i.param.name); });

TEST(HandleMapQueueClosed, ADeactivatedQueueGivesMinusOneAndLeavesTheOutputs)
{
  YAbstractAC_Svc_Handler<ACE_MT_SYNCH> m;
  // Without this the read would wait, because the queue is empty.
  m.recv_queue()->deactivate();
  // The outputs start with recognisable values, so a failed read that writes to them is noticed.
  unsigned char marker = 0;
  unsigned char* data = &marker;
  unsigned int length = 77;
  EXPECT_EQ(m.read_queued(data, length), -1);
  EXPECT_EQ(data, &marker);
  EXPECT_EQ(length, 77u);
}

TEST(HandleMapQueueClosed, AWaitingReaderReturnsWhenTheHandlerCloses)
{
  const int before = CountedHandler::destroyed();
  auto* h = new CountedHandler;
  // Starts at 0 so that -1 can come only from the call.
  std::atomic<int> rc{0};
  std::thread reader([&] {
    unsigned char* data = nullptr;
    unsigned int length = 0;
    rc = h->read_queued(data, length);
  });
  // Gives the reader time to reach the wait, which is the case under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h->close_connection();
  // The reader uses h without a reference of its own, so it has to end before the release below.
  reader.join();
  EXPECT_EQ(rc.load(), -1);
  h->release_ref();
  EXPECT_EQ(CountedHandler::destroyed(), before + 1);
}

TEST(HandleMapQueueClosed, TheStreamHandlersReadMessageDoesNotWait)
{
  auto* h = new CountedHandler;
  unsigned char* data = nullptr;
  unsigned int length = 0;
  const auto start = Clock::now();
  // The queue is empty and still open, the state in which read_queued would wait.
  EXPECT_EQ(h->read_message(data, length), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(data, nullptr);
  h->release_ref();
}
}  // namespace
