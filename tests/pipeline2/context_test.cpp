#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "fake_handler.h"
#include "pipeline/CYPipelineLog.h"
#include "pipeline/CYSvcHandlerContext_T.h"

namespace
{
typedef CYTCPSvcHandlerContext_T<FakeHandler*> TcpCtx;
typedef CYUDPSvcHandlerContext_T<FakeHandler*> UdpCtx;

// A TCP context with its own fake handler (the context deletes it).
struct TcpFixture
{
  // For this context count limits the handler's pending writes, and size limits one packed batch
  // in bytes.
  TcpFixture(bool packing, bool unpacking, unsigned count = 500, unsigned size = 32767)
      : ctx(new TcpCtx(packing, unpacking, count, size)), handler(new FakeHandler)
  {
    ctx->setHandler(handler);
  }
  ~TcpFixture() { delete ctx; }
  TcpCtx* ctx;
  FakeHandler* handler;
};

std::string Pack(CYSvcHandlerContext_T<FakeHandler*>& ctx, int capacity = CY_PACK_BUFFER_SIZE)
{
  // The 64 extra '#' bytes lie behind the capacity the context is told. Every byte from n on must
  // still be '#', which catches writes past the batch as well as past the buffer.
  std::vector<char> out(static_cast<size_t>(capacity) + 64, '#');
  int n = ctx.packQueuedMessages(out.data(), capacity);
  for (size_t i = static_cast<size_t>(n); i < out.size(); ++i)
    if (out[i] != '#')
      ADD_FAILURE() << "wrote past the packed bytes at " << i;
  return std::string(out.data(), static_cast<size_t>(n));
}

// Gives a context a command queue with no thread behind it, so posted commands stay there until
// the test or the destructor takes them.
class FakeTask : public CYSendTaskQueue
{
public:
  CYMsg_Queue* getMsgQueue() override { return &queue; }
  ~FakeTask() override
  {
    // Time zero is already past, so taking from an empty queue gives null at once and ends the
    // loop instead of waiting.
    ACE_Time_Value now(0);
    while (CYMsg_Queue_Data* cmd = CYTakeCommand(queue, &now))
      delete cmd;
  }
  CYMsg_Queue queue;
};
}  // namespace

TEST(ContextPacking, FramedBatchesStopAtTheThreshold)
{
  TcpFixture f(true, true);
  const std::string m(10000, 'm');
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(f.ctx->addMessage(m.data(), 10000), 0);
  std::string first = Pack(*f.ctx);
  // Each framed record has 10005 bytes. Three make 30015; a fourth would make 40020, above the
  // threshold of 32767, so it waits for the next call.
  EXPECT_EQ(first.size(), 30015u);
  EXPECT_EQ(first, Framed(m) + Framed(m) + Framed(m));
  EXPECT_EQ(f.ctx->getMessageCount(), 1);
  EXPECT_EQ(Pack(*f.ctx), Framed(m));
  EXPECT_EQ(f.ctx->getMessageCount(), 0);
  EXPECT_EQ(Pack(*f.ctx), "");
}

TEST(ContextPacking, RecordsInOrderWithFiveDigitHeaders)
{
  TcpFixture f(true, true, 500, 40);
  ASSERT_EQ(f.ctx->addMessage("abc", 3), 0);
  ASSERT_EQ(f.ctx->addMessage("de", 2), 0);
  ASSERT_EQ(f.ctx->addMessage(std::string(25, 'f').data(), 25), 0);
  // 8 + 7 = 15; the 30-byte third record would make 45 > 40.
  EXPECT_EQ(Pack(*f.ctx), "00003abc00002de");
  EXPECT_EQ(Pack(*f.ctx), "00025" + std::string(25, 'f'));
}

TEST(ContextPacking, RawBatchesAreConcatenations)
{
  TcpFixture f(true, true, 500, 250);
  // Raw records have no header, so 100 + 100 = 200 fits the threshold of 250 and a third would
  // make 300.
  f.ctx->setNoDelay(true);
  EXPECT_TRUE(f.ctx->isNoDelay());
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  ASSERT_EQ(f.ctx->addMessage(a.data(), 100), 0);
  ASSERT_EQ(f.ctx->addMessage(b.data(), 100), 0);
  ASSERT_EQ(f.ctx->addMessage(c.data(), 100), 0);
  EXPECT_EQ(Pack(*f.ctx), a + b);
  EXPECT_EQ(Pack(*f.ctx), c);
}

TEST(ContextPacking, ThresholdAboveTheBufferIsClamped)
{
  TcpFixture f(true, true, 500, 40000);
  // 40000 was asked for, but a batch must not outgrow the 32767-byte pack buffer.
  EXPECT_EQ(f.ctx->getSizeThreshold(), 32767u);
  const std::string m(10000, 'm');
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(f.ctx->addMessage(m.data(), 10000), 0);
  EXPECT_EQ(Pack(*f.ctx).size(), 30015u);  // Pack checks a canary behind 32767 bytes
  // A smaller caller buffer bounds the batch as well.
  EXPECT_EQ(Pack(*f.ctx, 9000).size(), 0u);
  // The record left over has 10005 bytes with its header. The 9000-byte buffer got nothing and the
  // record stayed queued, so this call can still take it at the exact size.
  EXPECT_EQ(Pack(*f.ctx, 10005).size(), 10005u);
}

// len is the payload without a header, threshold the batch limit in bytes, and rc the result
// expected from addMessage.
struct RefusalCase
{
  const char* name;
  bool raw;
  unsigned threshold;
  unsigned len;
  int rc;
};

TEST(ContextPacking, NeverFittingMessagesAreRefusedAtQueueTime)
{
  // With a header 95 + 5 = 100 just fits and 96 + 5 = 101 does not; raw, the payload alone counts.
  const std::vector<RefusalCase> cases = {
      {"framed fits exactly", false, 100, 95, 0},
      {"framed one over", false, 100, 96, -1},
      {"raw fits exactly", true, 100, 100, 0},
      {"raw one over", true, 100, 101, -1},
      {"over a record", true, 32767, 65537, -1},
      {"empty", false, 100, 0, -1},
  };
  for (const RefusalCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TcpFixture f(true, true, 500, c.threshold);
    // Set before addMessage, because the check at queue time depends on whether a header will be
    // added.
    f.ctx->setNoDelay(c.raw);
    std::string m(c.len, 'q');
    EXPECT_EQ(f.ctx->addMessage(m.data(), c.len), c.rc);
    EXPECT_EQ(f.ctx->getMessageCount(), c.rc == 0 ? 1 : 0);
    // An empty message is refused without a log record; each of the other refusals leaves exactly
    // one.
    EXPECT_EQ(log.Count(YLOG_ERROR, CY_MESSAGE_REFUSED_TEXT), c.rc == 0 || c.len == 0 ? 0 : 1);
  }
}

TEST(ContextPacking, RefusedMessageDoesNotBlockTheQueue)
{
  TcpFixture f(true, true, 500, 100);
  ASSERT_EQ(f.ctx->addMessage("one", 3), 0);
  std::string big(200, 'B');
  EXPECT_EQ(f.ctx->addMessage(big.data(), 200), -1);
  ASSERT_EQ(f.ctx->addMessage("two", 3), 0);
  // The 200-byte message was never queued, so its neighbours still share one batch.
  EXPECT_EQ(Pack(*f.ctx), "00003one00003two");
}

TEST(ContextPacking, HeadThatCanNoLongerFitIsDroppedNotSpun)
{
  // Queued raw at the threshold, then the raw flag goes off: framed it can
  // never fit, so packing drops it (logged) and moves on.
  LogCapture log;
  TcpFixture f(true, true, 500, 100);
  f.ctx->setNoDelay(true);
  std::string m(100, 'r');
  ASSERT_EQ(f.ctx->addMessage(m.data(), 100), 0);
  // The 100 bytes matched the threshold raw, but with a header they need 105.
  f.ctx->setNoDelay(false);
  ASSERT_EQ(f.ctx->addMessage("ok", 2), 0);
  EXPECT_EQ(Pack(*f.ctx), "00002ok");
  EXPECT_EQ(log.Count(YLOG_ERROR, CY_MESSAGE_REFUSED_TEXT), 1);
}

TEST(TcpDelivery, RecordsBecomeCallbacksInOrder)
{
  TcpFixture f(true, true);
  EXPECT_EQ(f.ctx->unpackMessage("00003abc00002de", 15), 0);
  EXPECT_EQ(f.handler->Delivered(), (std::vector<std::string>{"abc", "de"}));
}

TEST(TcpDelivery, UnpackingOffDeliversTheWholeBody)
{
  // The second argument turns splitting off, so the header digits reach the handler as ordinary
  // data.
  TcpFixture f(false, false);
  EXPECT_EQ(f.ctx->unpackMessage("00003abc00002de", 15), 0);
  EXPECT_EQ(f.handler->Delivered(), (std::vector<std::string>{"00003abc00002de"}));
}

TEST(TcpDelivery, BadHeaderLogsOnceAndDeliversEarlierRecords)
{
  // After a good first record come, in turn: a zero length, a length of 9 with 2 bytes left, a
  // header of only four characters, a length of -2, and 99999 with nothing behind it.
  const std::vector<std::string> bodies = {"00003abc00000", "00003abc00009de", "00003abc0000",
                                           "00003abc-0002xy", "00003abc99999"};
  for (const std::string& body : bodies)
  {
    SCOPED_TRACE(body);
    LogCapture log;
    TcpFixture f(true, true);
    // A copy of exactly the body's size, without the string's terminator, lets a memory checker
    // notice a read past the end.
    std::vector<char> exact(body.begin(), body.end());
    // Bad data still returns 0; the failure shows only in the log record, whose result is -1.
    EXPECT_EQ(f.ctx->unpackMessage(exact.data(), static_cast<unsigned>(exact.size())), 0);
    EXPECT_EQ(f.handler->Delivered(), (std::vector<std::string>{"abc"}));
    std::vector<LogRecord> records = log.Get();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, YLOG_ERROR);
    EXPECT_EQ(records[0].result, -1);
    EXPECT_EQ(records[0].text, "Defragmentation failed");
    EXPECT_EQ(records[0].func, "CYTCPSvcHandlerContext_T<class H *>::unpackMessage");
  }
}

TEST(TcpContext, FunctionNamesOfTheRealInstantiations)
{
  // Compilers spell template names differently, so the expected text is fixed here, down to the
  // word class and the space before the star.
  EXPECT_STREQ(CYTCPSvcHandlerContext_T<YAsynchConnector_Svc_Handler*>::ContextName(),
               "CYTCPSvcHandlerContext_T<class YAsynchConnector_Svc_Handler *>");
  EXPECT_STREQ(CYTCPSvcHandlerContext_T<YAsynchAcceptor_Svc_Handler*>::ContextName(),
               "CYTCPSvcHandlerContext_T<class YAsynchAcceptor_Svc_Handler *>");
  EXPECT_STREQ(CYUDPSvcHandlerContext_T<YUDPReactor*>::ContextName(),
               "CYUDPSvcHandlerContext_T<class YUDPReactor *>");
}

TEST(TcpContext, ThresholdFollowsPendingWrites)
{
  TcpFixture f(true, true, 2);
  // The limit itself does not count as reached: with a count of 2, two pending writes pass and
  // three trip it.
  f.handler->pending = 2;
  EXPECT_FALSE(f.ctx->isThresholdReached());
  f.handler->pending = 3;
  EXPECT_TRUE(f.ctx->isThresholdReached());
}

struct UdpSplitCase
{
  const char* name;
  std::string body;
  std::vector<std::string> delivered;
};

TEST(UdpDelivery, SplitTable)
{
  std::string big;
  std::vector<std::string> bigRecords;
  for (int i = 0; i < 400; ++i)
  {
    // 400 records of 105 framed bytes make a body of 42000, more than a 32767-byte buffer could
    // hold. The cycling letters would show records delivered out of order.
    bigRecords.emplace_back(100, static_cast<char>('A' + i % 26));
    big += Framed(bigRecords.back());
  }
  // The first bad record ends the split: what came before it is delivered and the rest of the body
  // is dropped. A zero length at the front therefore delivers nothing, although a good record
  // follows.
  const std::vector<UdpSplitCase> cases = {
      {"normal", "00003abc00002de", {"abc", "de"}},
      {"leading zero header", "00000" "00003abc", {}},
      {"truncated last record", "00003abc00009de", {"abc"}},
      {"short header", "00003abc00", {"abc"}},
      {"empty", "", {}},
      {"larger than 32767", big, bigRecords},
  };
  for (const UdpSplitCase& c : cases)
  {
    SCOPED_TRACE(c.name);
    UdpCtx ctx(false, 0, 500, 32767);
    FakeHandler h;
    FakeHandler* hp = &h;
    ctx.setHandler(hp);
    std::vector<char> exact(c.body.begin(), c.body.end());
    EXPECT_EQ(ctx.unpackMessage(exact.data(), static_cast<unsigned>(exact.size())), 0);
    EXPECT_EQ(h.Delivered(), c.delivered);
  }
}

TEST(UdpContext, CountAndSizeThresholds)
{
  UdpCtx ctx(false, 0, 3, 32767);
  EXPECT_FALSE(ctx.isNoDelay());
  // The flag has no effect on a UDP context, so its records keep their headers.
  ctx.setNoDelay(true);
  EXPECT_FALSE(ctx.isNoDelay());
  // UDP counts queued messages and is reached at the limit, not above it: false with 0, 1 and 2
  // queued, true with 3. Each takes 4 + 5 = 9 bytes, 27 in all.
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_FALSE(ctx.isThresholdReached()) << i;
    ASSERT_EQ(ctx.addMessage("abcd", 4), 0);
  }
  EXPECT_TRUE(ctx.isThresholdReached());
  EXPECT_EQ(ctx.getPendingBytes(), 27);
  char out[CY_PACK_BUFFER_SIZE];
  EXPECT_EQ(ctx.packQueuedMessages(out), 27);
  EXPECT_EQ(std::string(out, 27), "00004abcd00004abcd00004abcd");
  EXPECT_FALSE(ctx.isThresholdReached());
  EXPECT_EQ(ctx.getPendingBytes(), 0);

  UdpCtx bySize(false, 0, 500, 100);
  std::string m(45, 's');
  ASSERT_EQ(bySize.addMessage(m.data(), 45), 0);
  EXPECT_FALSE(bySize.isThresholdReached());
  ASSERT_EQ(bySize.addMessage(m.data(), 45), 0);
  EXPECT_TRUE(bySize.isThresholdReached());  // 2 x 50 bytes framed
  // A batch may equal the threshold, so both records leave together.
  EXPECT_EQ(bySize.packQueuedMessages(out), 100);
  EXPECT_EQ(bySize.getPendingBytes(), 0);
}

TEST(AddMessageKey, FullQueueRefusesTheKey)
{
  TcpFixture f(false, true);
  FakeTask task;
  task.queue.high_water_mark(8);  // room for one command cell
  f.ctx->setTask(&task);
  EXPECT_EQ(f.ctx->addMessageKey(11), 0);
  // The command for key 11 fills the queue. A key whose command cannot be posted must not stay in
  // the list, so -1 leaves the list as it was.
  EXPECT_EQ(f.ctx->addMessageKey(12), -1);
  EXPECT_EQ(f.ctx->getKeyList(), (std::list<unsigned>{11}));
}

TEST(AddMessageKey, ThresholdKeepsTheKeyAndPostsNothing)
{
  TcpFixture f(false, true, 1);
  FakeTask task;
  f.ctx->setTask(&task);
  // Two pending writes are over the count of 1. The key is accepted and kept, but no flush command
  // is posted for it.
  f.handler->pending = 2;
  EXPECT_EQ(f.ctx->addMessageKey(5), 0);
  EXPECT_EQ(f.ctx->getKeyList(), (std::list<unsigned>{5}));
  EXPECT_EQ(task.queue.message_count(), 0u);
}

TEST(AddMessageKey, PostsOneFlushCommandForTheSocket)
{
  TcpFixture f(false, true);
  FakeTask task;
  f.ctx->setTask(&task);
  f.handler->socket = 321;
  EXPECT_EQ(f.ctx->addMessageKey(9), 0);
  EXPECT_EQ(f.ctx->getKeyList(), (std::list<unsigned>{9}));
  ASSERT_EQ(task.queue.message_count(), 1u);
  ACE_Time_Value now(0);
  CYMsg_Queue_Data* cmd = CYTakeCommand(task.queue, &now);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->GetType(), 2u);
  // The command carries the socket number as its key, not the message key 9, which stays in the
  // context's list.
  EXPECT_EQ(cmd->GetKey(), 321u);
  EXPECT_EQ(cmd->GetLength(), 19u);
  EXPECT_EQ(std::string(cmd->GetText(), 19), "YELVO_DUMMY_MESSAGE");
  // The rest of the text area must be zero, so that no stale memory travels with the command.
  for (int i = 19; i < 1024; ++i)
    ASSERT_EQ(cmd->GetText()[i], '\0');
  // A command taken from the queue belongs to the taker.
  delete cmd;
}

// Keys that leave give their list nodes to later keys: the list keeps
// write order through many rounds, also past the bound of nodes kept.
TEST(AddMessageKey, ReusedListNodesKeepWriteOrder)
{
  TcpFixture f(false, true);
  FakeTask task;
  f.ctx->setTask(&task);
  unsigned next = 1;
  unsigned expectFront = 1;
  for (int round = 0; round < 6; ++round)
  {
    const int adds = round % 2 == 0 ? 400 : 50;
    for (int i = 0; i < adds; ++i)
    {
      ASSERT_EQ(f.ctx->addMessageKey(next, 1), 0);
      ++next;
      f.ctx->flushStarted();  // each key may post again
    }
    const int pops = round % 2 == 0 ? 300 : 120;
    for (int i = 0; i < pops && !f.ctx->getKeyList().empty(); ++i)
    {
      ASSERT_EQ(f.ctx->getKeyList().front(), expectFront);
      f.ctx->popKey(1);
      ++expectFront;
    }
  }
  std::list<unsigned> want;
  for (unsigned k = expectFront; k < next; ++k)
    want.push_back(k);
  EXPECT_EQ(f.ctx->getKeyList(), want);
  EXPECT_EQ(f.ctx->getKeyBytes(), want.size());
}

// Keys lent to the send task and given back: the used ones leave, the rest
// go back in front of keys listed meanwhile, and the byte count follows.
TEST(AddMessageKey, LentKeysComeBackInFrontOfNewOnes)
{
  TcpFixture f(false, true);
  FakeTask task;
  f.ctx->setTask(&task);
  for (unsigned k = 1; k <= 5; ++k)
    ASSERT_EQ(f.ctx->addMessageKey(k, 10), 0);
  std::list<unsigned> lent;
  f.ctx->lendKeys(lent);
  EXPECT_TRUE(f.ctx->getKeyList().empty());
  EXPECT_EQ(f.ctx->getKeyBytes(), 50u);  // still counted while lent
  f.ctx->flushStarted();
  ASSERT_EQ(f.ctx->addMessageKey(6, 10), 0);
  ASSERT_EQ(f.ctx->addMessageKey(7, 10), 0);
  f.ctx->returnKeys(lent, 3, 30);
  EXPECT_TRUE(lent.empty());
  EXPECT_EQ(f.ctx->getKeyList(), (std::list<unsigned>{4, 5, 6, 7}));
  EXPECT_EQ(f.ctx->getKeyBytes(), 40u);
  // All used: only the new ones stay.
  f.ctx->lendKeys(lent);
  f.ctx->returnKeys(lent, 4, 40);
  EXPECT_TRUE(f.ctx->getKeyList().empty());
  EXPECT_EQ(f.ctx->getKeyBytes(), 0u);
}

TEST(AddMessageKey, NoTaskIsRefused)
{
  TcpFixture f(false, true);
  // With no task there is nowhere to post the flush, so the key is refused and not kept.
  EXPECT_EQ(f.ctx->addMessageKey(1), -1);
  EXPECT_TRUE(f.ctx->getKeyList().empty());
}

TEST(ContextLifetime, DestructionReleasesEverything)
{
  CYPacketStore store;
  // The last argument is the starting reference count, 2 here and 1 for k2.
  std::uint32_t k1 = store.Add("one", 3, 2);
  std::uint32_t k2 = store.Add("two", 3, 1);
  // Store and task are declared outside the inner block because the context points at both and
  // still needs the store while it is destroyed.
  FakeTask task;
  // The counter is shared by the tests of this program, so only the change from here on counts.
  const int destroyedBefore = FakeHandler::destroyed.load();
  {
    TcpFixture f(true, true);
    f.ctx->setPacketStore(&store);
    f.ctx->setTask(&task);
    ASSERT_EQ(f.ctx->addMessageKey(k1), 0);
    ASSERT_EQ(f.ctx->addMessageKey(k2), 0);
    ASSERT_EQ(f.ctx->addMessage("queued", 6), 0);
    ASSERT_EQ(f.ctx->addMessage("queued too", 10), 0);
  }
  EXPECT_EQ(FakeHandler::destroyed.load(), destroyedBefore + 1);
  // One reference went for each queued key: k1 falls from 2 to 1, and k2 from 1 to 0, which
  // removes it from the store.
  ASSERT_NE(store.Find(k1), nullptr);
  EXPECT_EQ(store.Find(k1)->GetRefCount(), 1u);
  EXPECT_EQ(store.Find(k2), nullptr);
  // LeakSanitizer checks that the queued records went with the context.
}

TEST(ContextLifetime, UdpContextDoesNotOwnItsHandler)
{
  // The handler is on the stack, so a context that deleted it would free memory that never came
  // from new.
  FakeHandler h;
  const int destroyedBefore = FakeHandler::destroyed.load();
  {
    UdpCtx ctx(false, 0, 500, 32767);
    FakeHandler* hp = &h;
    ctx.setHandler(hp);
    ASSERT_EQ(ctx.addMessage("left", 4), 0);
  }
  EXPECT_EQ(FakeHandler::destroyed.load(), destroyedBefore);
}

namespace
{
// The log hook is a plain function pointer and cannot carry a capture, so its count has to be a
// global.
std::atomic<int> g_backlogRecords{0};
void CountBacklogRecords(const char*, const char*, int, int, int level, const char* text, unsigned len)
{
  // The text is compared by its length, so it need not end in a terminator.
  if (level == YLOG_ERROR && std::string(text, len) == CY_BACKLOG_REFUSED_TEXT)
    ++g_backlogRecords;
}
}  // namespace

// Lengths passed in, so no 64 MiB is needed: the bound, one record per
// episode, and an episode that ends only below half the bound.
TEST(AddMessageKey, BacklogBoundRefusesWithOneRecordPerEpisode)
{
  TcpFixture f(false, true, 1);
  FakeTask task;
  f.ctx->setTask(&task);
  f.handler->pending = 2;  // over the count threshold: no flush commands
  g_backlogRecords = 0;
  CYSetPipelineLogHook(CountBacklogRecords);
  // Four quarters meet the bound exactly and are still accepted; one byte more is refused.
  const unsigned quarter = unsigned(CY_BACKLOG_LIMIT / 4);
  for (unsigned k = 1; k <= 4; ++k)
    ASSERT_EQ(f.ctx->addMessageKey(k, quarter), 0);
  EXPECT_EQ(f.ctx->getKeyBytes(), CY_BACKLOG_LIMIT);
  EXPECT_EQ(f.ctx->addMessageKey(5, 1), -1);
  EXPECT_EQ(f.ctx->addMessageKey(6, 1), -1);
  EXPECT_EQ(g_backlogRecords.load(), 1);
  EXPECT_EQ(f.ctx->getKeyList(), (std::list<unsigned>{1, 2, 3, 4}));

  // Two leave: room again, and a refusal now belongs to the same episode.
  f.ctx->popKey(quarter);
  f.ctx->popKey(quarter);
  // Keys 3 and 4 remain, exactly half the bound. That is not below half, so the episode is still
  // open while keys 7 and 8 fill the bound again.
  EXPECT_EQ(f.ctx->addMessageKey(7, quarter), 0);
  EXPECT_EQ(f.ctx->addMessageKey(8, quarter), 0);
  EXPECT_EQ(f.ctx->addMessageKey(9, 1), -1);
  EXPECT_EQ(g_backlogRecords.load(), 1);

  // Below half: the episode is over, the next refusal is recorded again.
  for (int i = 0; i < 3; ++i)
    f.ctx->popKey(quarter);
  // Only key 8 is left, a quarter of the bound and so below half.
  EXPECT_EQ(f.ctx->getKeyBytes(), quarter);
  EXPECT_EQ(f.ctx->addMessageKey(10, quarter), 0);
  EXPECT_EQ(f.ctx->addMessageKey(11, quarter), 0);
  EXPECT_EQ(f.ctx->addMessageKey(12, quarter), 0);
  EXPECT_EQ(f.ctx->addMessageKey(13, 1), -1);
  EXPECT_EQ(g_backlogRecords.load(), 2);
  // The hook is set for the whole process, so it is taken out before other tests log.
  CYSetPipelineLogHook(nullptr);

  // Handed off: the list is empty and the bound starts from nothing.
  std::list<unsigned> out;
  f.ctx->takeKeys(out);
  // popKey drops the oldest key: first 1 and 2, then 3, 4 and 7, which leaves 8 in front of the
  // later ones.
  EXPECT_EQ(out, (std::list<unsigned>{8, 10, 11, 12}));
  EXPECT_TRUE(f.ctx->getKeyList().empty());
  EXPECT_EQ(f.ctx->getKeyBytes(), 0u);
}

TEST(AddMessageKey, LengthComesFromTheStoreWhenNotGiven)
{
  // Declared before the fixture, so store and task are destroyed after the context that points at
  // them.
  CYPacketStore store;
  FakeTask task;
  TcpFixture f(false, true);
  f.ctx->setPacketStore(&store);
  f.ctx->setTask(&task);
  const std::uint32_t key = store.Add("twelve bytes", 12, 1);
  ASSERT_EQ(f.ctx->addMessageKey(key), 0);
  // No length was passed, so the 12 comes from the store's entry for the key.
  EXPECT_EQ(f.ctx->getKeyBytes(), 12u);
  // popKey takes the key off the list and its bytes off the count; the store's reference is given
  // back separately by Release below.
  f.ctx->popKey(12);
  EXPECT_EQ(f.ctx->getKeyBytes(), 0u);
  store.Release(key);
}
