/*
 * Drives the packer holder against a fake handler and checks which packer is chosen, when records
 * are sent or held back, how they are batched and what a failure leaves behind. The TCP tests
 * steer the active packer by setting the handler's pending count around the context's threshold,
 * while on UDP the number of queued records triggers the send. For the active TCP packer,
 * PackMessage with null data and length 0 flushes what is queued. Holder and callers share one
 * lock, which the threaded tests rely on.
 */
#include <gtest/gtest.h>

#include <ace/Thread_Manager.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_handler.h"
#include "pipeline/CYDataPacker_T.h"

namespace
{
typedef CYTCPSvcHandlerContext_T<FakeHandler*> TcpCtx;
typedef CYUDPSvcHandlerContext_T<FakeHandler*> UdpCtx;

// Tests the dynamic type of the chosen packer; a null packer gives false, since dynamic_cast of
// null is null.
template <class P, class CTXP>
bool Is(CYDataPacker_T<CTXP>& holder)
{
  return dynamic_cast<P*>(holder.GetPacker()) != nullptr;
}

// Runs f on another thread and fails (instead of hanging) past the limit.
template <class F>
void WithinSeconds(int seconds, F f)
{
  auto done = std::async(std::launch::async, f);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(seconds)), std::future_status::ready)
      << "did not finish in time";
  // Reached only once f has finished; get rethrows here any exception f threw on the other thread.
  done.get();
}

// Bundles a context, a fake handler and a TCP client holder. Members are initialized in
// declaration order, so lock and nullCtx are ready before the holder receives their addresses. The
// holder's own context pointer stays null, and the tests pass ctx with each call instead.
struct TcpClient
{
  explicit TcpClient(unsigned count = 500, unsigned size = 32767, bool packing = true,
                     bool unpacking = true)
      : ctx(new TcpCtx(packing, unpacking, count, size)),
        handler(new FakeHandler),
        holder(CHNL_TCP, COMM_CLIENT, packing, unpacking, 0, &nullCtx, &lock)
  {
    ctx->setHandler(handler);
  }
  ~TcpClient() { delete ctx; }
  YLock lock;
  TcpCtx* ctx;
  FakeHandler* handler;
  TcpCtx* nullCtx = nullptr;
  CYDataPacker_T<TcpCtx*> holder;
};

// Expected outcome of a table row; NONE means the holder has no packer at all.
enum Kind
{
  NONE,
  DUMMY,
  INACTIVE,
  ACTIVE,
  MCLIENT,
  MSERVER
};

// Channel and role are plain ints so that a row can carry 0, and they are cast to the enums when
// the holder is built.
struct SelectionCase
{
  int channel;
  int role;
  bool packing;
  bool unpacking;
  Kind kind;
};
}  // namespace

// The packing flag decides first: TCP with it set gives ACTIVE whatever unpacking says, and
// without it INACTIVE or DUMMY depending on unpacking. UDP without packing is DUMMY even when
// unpacking is set; with packing, the server role gives MSERVER and the other listed roles
// MCLIENT. UdpCtx serves the TCP rows too, because only the choice of packer is tested.
TEST(PackerSelection, Table)
{
  const std::vector<SelectionCase> cases = {
      {CHNL_TCP, COMM_CLIENT, true, true, ACTIVE},   {CHNL_TCP, COMM_CLIENT, true, false, ACTIVE},
      {CHNL_TCP, COMM_SERVER, true, true, ACTIVE},   {CHNL_TCP, COMM_CLIENT, false, true, INACTIVE},
      {CHNL_TCP, COMM_SERVER, false, true, INACTIVE}, {CHNL_TCP, COMM_CLIENT, false, false, DUMMY},
      {CHNL_UDP, COMM_SERVER, true, true, MSERVER},  {CHNL_UDP, COMM_SERVER, true, false, MSERVER},
      {CHNL_UDP, COMM_CLIENT, true, true, MCLIENT},  {CHNL_UDP, COMM_ACCEPTOR, true, false, MCLIENT},
      {CHNL_UDP, COMM_COMMUNICATOR, true, true, MCLIENT}, {CHNL_UDP, COMM_SERVER, false, true, DUMMY},
      {CHNL_UDP, COMM_CLIENT, false, false, DUMMY},  {CHNL_PIPE, COMM_CLIENT, true, true, NONE},
      {CHNL_NONE, COMM_SERVER, true, true, NONE},    {CHNL_MSMQ, COMM_SERVER, false, false, NONE},
      {CHNL_FILE, COMM_CLIENT, true, false, NONE},   {0, COMM_CLIENT, true, true, NONE},
  };
  for (const SelectionCase& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " role " << c.role << " packing "
                                    << c.packing << " unpacking " << c.unpacking);
    UdpCtx* ctx = nullptr;
    YLock lock;
    CYDataPacker_T<UdpCtx*> holder(static_cast<COMMCHNNEL>(c.channel), static_cast<COMMTYPE>(c.role),
                                   c.packing, c.unpacking, 50, &ctx, &lock);
    switch (c.kind)
    {
    case NONE:
      EXPECT_EQ(holder.GetPacker(), nullptr);
      // The context is null in this test, so a holder without a packer has to answer -1 without
      // using it.
      EXPECT_EQ(holder.PackMessage(ctx, "x", 1), -1);
      EXPECT_EQ(holder.UnPackMessage(ctx, "x", 1), -1);
      break;
    case DUMMY:
      EXPECT_TRUE((Is<CYDummyDataPacker_T<UdpCtx*>>(holder)));
      break;
    case INACTIVE:
      EXPECT_TRUE((Is<CYTCPInActiveDataPacker_T<UdpCtx*>>(holder)));
      break;
    case ACTIVE:
      EXPECT_TRUE((Is<CYTCPActiveDataPacker_T<UdpCtx*>>(holder)));
      break;
    case MCLIENT:
      EXPECT_TRUE((Is<CYMCastClientDataPacker_T<UdpCtx*>>(holder)));
      break;
    case MSERVER:
      EXPECT_TRUE((Is<CYMCastServerDataPacker_T<UdpCtx*>>(holder)));
      break;
    }
  }
}

// The two packers send payloads unframed but differ on input: the dummy delivers "00003abc" with
// its header, while the inactive one strips headers and delivers each record. They also differ on
// a null, zero-length pack, which returns 0 from the dummy and -1 from the inactive packer.
TEST(PassThroughPackers, DummyAndInActive)
{
  TcpClient dummy(500, 32767, false, false);
  EXPECT_EQ(dummy.holder.PackMessage(dummy.ctx, nullptr, 0), 0);
  EXPECT_EQ(dummy.holder.PackMessage(dummy.ctx, "hello", 5), 0);
  EXPECT_EQ(dummy.handler->Sent(), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(dummy.holder.UnPackMessage(dummy.ctx, "00003abc", 8), 0);
  EXPECT_EQ(dummy.handler->Delivered(), (std::vector<std::string>{"00003abc"}));
  // The handler's send result has to come back as the result of PackMessage.
  dummy.handler->sendResult = -1;
  EXPECT_EQ(dummy.holder.PackMessage(dummy.ctx, "x", 1), -1);

  TcpClient inactive(500, 32767, false, true);
  EXPECT_EQ(inactive.holder.PackMessage(inactive.ctx, nullptr, 0), -1);
  EXPECT_EQ(inactive.holder.PackMessage(inactive.ctx, "hello", 5), 0);
  EXPECT_EQ(inactive.handler->Sent(), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(inactive.holder.UnPackMessage(inactive.ctx, "00003abc00002de", 15), 0);
  EXPECT_EQ(inactive.handler->Delivered(), (std::vector<std::string>{"abc", "de"}));
}

// The pending count stays 0, under the threshold of 2, so each message goes out in its own send
// with its own header and one info log entry.
TEST(TcpActivePacker, BelowThresholdEachWriteLeavesAlone)
{
  LogCapture log;
  TcpClient c(2);
  EXPECT_EQ(c.holder.PackMessage(c.ctx, "one", 3), 0);
  EXPECT_EQ(c.holder.PackMessage(c.ctx, "two", 3), 0);
  EXPECT_EQ(c.handler->Sent(), (std::vector<std::string>{"00003one", "00003two"}));
  EXPECT_EQ(log.Count(YLOG_INFO, "Message send result"), 2);
  EXPECT_EQ(log.Get()[0].func,
            "CYTCPActiveDataPacker_T<class CYTCPSvcHandlerContext_T<class H *> *>::PackMessage");
  // Nothing queued, nothing sent.
  EXPECT_EQ(c.holder.PackMessage(c.ctx, nullptr, 0), 1);
}

TEST(TcpActivePacker, AboveThresholdBuffersThenFlushesInFewBuffers)
{
  LogCapture log;
  TcpClient c(2, 100);
  // Three pending writes exceed the threshold of 2, so the packer queues each message and returns
  // 1 instead of sending.
  c.handler->pending = 3;
  std::vector<std::string> msgs;
  for (int i = 0; i < 6; ++i)
  {
    msgs.push_back(std::string(40, static_cast<char>('a' + i)));
    EXPECT_EQ(c.holder.PackMessage(c.ctx, msgs.back().data(), 40), 1);
  }
  EXPECT_TRUE(c.handler->Sent().empty());
  // Once for the episode, not once per buffered write.
  EXPECT_EQ(log.Count(YLOG_WARNING, "Threashold condition reached, buffering message"), 1);
  // A pending count equal to the threshold already lets the flush through; only a higher one holds
  // records back.
  c.handler->pending = 2;
  EXPECT_EQ(c.holder.PackMessage(c.ctx, nullptr, 0), 0);
  // 45 bytes a record, two per 100-byte buffer.
  std::vector<std::string> sent = c.handler->Sent();
  // A third record would bring a batch to 135 bytes, so the six records leave as three sends of 90
  // within a single flush.
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> got;
  for (const std::string& b : sent)
  {
    EXPECT_EQ(b.size(), 90u);
    for (const std::string& r : SplitFramed(b))
      got.push_back(r);
  }
  // Comparing the whole list also proves that batching kept the order.
  EXPECT_EQ(got, msgs);
  // The batches ended the episode: backing up again is a new one.
  c.handler->pending = 3;
  // Three more buffered writes add a single warning, which takes the total from 1 to 2.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c.holder.PackMessage(c.ctx, msgs[0].data(), 40), 1);
  EXPECT_EQ(log.Count(YLOG_WARNING, "Threashold condition reached, buffering message"), 2);
}

// Four 45-byte records make two batches. The first send fails and its two records are not put
// back, so the count drops from 4 to 2 and the second batch is not tried until the next flush.
TEST(TcpActivePacker, FirstFailedSendStopsTheFlush)
{
  TcpClient c(2, 100);
  c.handler->pending = 3;
  // The payload is a temporary that dies at the end of the statement, so the queue must hold its
  // own copy.
  for (int i = 0; i < 4; ++i)
    c.holder.PackMessage(c.ctx, std::string(40, 'x').data(), 40);
  c.handler->pending = 0;
  c.handler->failNext = 1;
  EXPECT_EQ(c.holder.PackMessage(c.ctx, nullptr, 0), -1);
  EXPECT_EQ(c.handler->Sent().size(), 1u);
  EXPECT_EQ(c.ctx->getMessageCount(), 2);  // left for the next flush
  EXPECT_EQ(c.holder.PackMessage(c.ctx, nullptr, 0), 0);
  EXPECT_EQ(c.ctx->getMessageCount(), 0);
}

// With its header the message needs 205 bytes and can never fit a 100-byte buffer. It must be
// refused and not stay queued, or it would block the records behind it; "after" going out alone
// shows that the queue is clear.
TEST(TcpActivePacker, OversizedMessageIsRefusedWithoutHanging)
{
  TcpClient c(500, 100);
  WithinSeconds(5, [&c] {
    std::string big(200, 'B');
    EXPECT_EQ(c.holder.PackMessage(c.ctx, big.data(), 200), -1);
    EXPECT_EQ(c.holder.PackMessage(c.ctx, "after", 5), 0);
  });
  EXPECT_EQ(c.handler->Sent(), (std::vector<std::string>{"00005after"}));
}

TEST(TcpActivePacker, ReentersTheLockItsCallerHolds)
{
  TcpClient c;
  // Guard and PackMessage run on the same thread inside the lambda. A lock that its owner could
  // not take again would deadlock here.
  WithinSeconds(5, [&c] {
    YLockGuard outer(c.lock);  // as WriteAll holds the client mutex
    EXPECT_EQ(c.holder.PackMessage(c.ctx, "nested", 6), 0);
  });
  EXPECT_EQ(c.handler->Sent(), (std::vector<std::string>{"00006nested"}));
}

TEST(TcpActivePacker, ConcurrentWritersAndCompletions)
{
  // With a threshold of 1, the pending values 0 to 3 cycled below make the writers alternate
  // between direct sends and buffering.
  TcpClient c(1, 200);
  const int writers = 4, perWriter = 500;
  std::atomic<bool> done{false};
  std::thread completion([&] {
    while (!done.load())
    {
      // Writes in flight come and go as completions would.
      c.handler->pending = (c.handler->pending.load() + 1) % 4;
      // This thread flushes with the lock already held, while the writers call PackMessage without
      // it, so both ways in are exercised against each other.
      YLockGuard guard(c.lock);
      c.holder.PackMessage(c.ctx, nullptr, 0);
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
  {
    threads.emplace_back([&c, w] {
      for (int i = 0; i < perWriter; ++i)
      {
        std::string m = std::to_string(w) + ":" + std::to_string(i);
        c.holder.PackMessage(c.ctx, m.data(), static_cast<int>(m.size()));
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  done = true;
  completion.join();
  // Records may still be queued when the threads end. With nothing pending, this last flush sends
  // them, so the count below can be exact.
  c.handler->pending = 0;
  c.holder.PackMessage(c.ctx, nullptr, 0);

  // Holds the next number expected from each writer, starting at 0 through operator[]. Writers may
  // interleave freely, but each one's records must arrive in order: "2:17" is accepted only when
  // next[2] is 17. A lost, repeated or swapped record breaks the sequence or the total of 2000.
  std::map<int, int> next;
  int total = 0;
  for (const std::string& batch : c.handler->Sent())
  {
    for (const std::string& r : SplitFramed(batch))
    {
      size_t colon = r.find(':');
      ASSERT_NE(colon, std::string::npos);
      int w = std::stoi(r.substr(0, colon)), i = std::stoi(r.substr(colon + 1));
      ASSERT_EQ(i, next[w]) << "writer " << w;
      next[w] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, writers * perWriter);
}

// The threshold is 3 queued records. The first two calls return 0 without sending, and the third
// sends all three as one 21-byte batch. The handler's pending count stays 0, so it plays no part.
TEST(UdpPackers, ServerSendsOneBatchAtTheCountThreshold)
{
  UdpCtx* ctx = new UdpCtx(false, 0, 3, 32767);
  FakeHandler h;
  FakeHandler* hp = &h;
  ctx->setHandler(hp);
  YLock lock;
  {
    // The inner block destroys the holder before the context it points to is deleted.
    CYDataPacker_T<UdpCtx*> holder(CHNL_UDP, COMM_SERVER, true, true, 60000, &ctx, &lock);
    EXPECT_EQ(holder.PackMessage(ctx, "a1", 2), 0);
    EXPECT_EQ(holder.PackMessage(ctx, "b2", 2), 0);
    EXPECT_TRUE(h.Sent().empty());
    EXPECT_EQ(holder.PackMessage(ctx, "c3", 2), 0);
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"00002a100002b200002c3"}));
    // The server packer does not receive, so even a well-formed record is refused and nothing is
    // delivered.
    EXPECT_EQ(holder.UnPackMessage(ctx, "00002xy", 7), -1);
    EXPECT_TRUE(h.Delivered().empty());
    h.sendResult = -1;
    // The earlier batch emptied the queue, so counting starts again and only the third record
    // triggers the failing send.
    holder.PackMessage(ctx, "d", 1);
    holder.PackMessage(ctx, "e", 1);
    EXPECT_EQ(holder.PackMessage(ctx, "f", 1), -1);
  }
  delete ctx;
}

// Mirror image of the server: packing returns -1 and leaves nothing queued, while received batches
// are split into records.
TEST(UdpPackers, ClientOnlyReceives)
{
  UdpCtx* ctx = new UdpCtx(false, 0, 3, 32767);
  FakeHandler h;
  FakeHandler* hp = &h;
  ctx->setHandler(hp);
  YLock lock;
  CYDataPacker_T<UdpCtx*> holder(CHNL_UDP, COMM_CLIENT, true, true, 1500, &ctx, &lock);
  EXPECT_EQ(holder.PackMessage(ctx, "a", 1), -1);
  EXPECT_EQ(ctx->getMessageCount(), 0);
  EXPECT_TRUE(h.Sent().empty());
  EXPECT_EQ(holder.UnPackMessage(ctx, "00003abc00002de", 15), 0);
  EXPECT_EQ(h.Delivered(), (std::vector<std::string>{"abc", "de"}));
  delete ctx;
}

TEST(UdpPackers, HolderDestructionJoinsTheTimerThread)
{
  UdpCtx* ctx = new UdpCtx(false, 0, 500, 32767);
  FakeHandler h;
  FakeHandler* hp = &h;
  ctx->setHandler(hp);
  YLock lock;
  // Kept outside the lambda so that the thread can be looked up again after the holder is gone.
  ACE_thread_t tid{};
  WithinSeconds(5, [&] {
    CYDataPacker_T<UdpCtx*> holder(CHNL_UDP, COMM_SERVER, true, true, 60000, &ctx, &lock);
    auto* server = dynamic_cast<CYMCastServerDataPacker_T<UdpCtx*>*>(holder.GetPacker());
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->isTimerRunning());
    tid = server->getTimerThreadId();
    ACE_UINT32 running = 0;
    // The return value tells whether the thread manager knows the thread: 1 while the timer runs,
    // 0 once it has been joined. The state written to the second argument is not checked.
    EXPECT_EQ(ACE_Thread_Manager::instance()->thr_state(tid, running), 1);
    holder.PackMessage(ctx, "pending", 7);
  });
  ACE_UINT32 state = 0;
  EXPECT_EQ(ACE_Thread_Manager::instance()->thr_state(tid, state), 0);
  delete ctx;  // the unsent record goes with the context
}

namespace
{
// Republishes FunctionName as a public member. It is called without an object, so no probe is ever
// constructed.
template <class CTXP>
struct NameProbe : CYDataPackerImpl_T<CTXP>
{
  using CYDataPackerImpl_T<CTXP>::FunctionName;
};
}  // namespace

// The packer part of the name comes from the argument and the context part from the template
// parameter, which is why the second case can pair a TCP packer name with a UDP context.
TEST(PackerNames, NameTheirInstantiation)
{
  EXPECT_EQ(NameProbe<CYTCPSvcHandlerContext_T<YAsynchConnector_Svc_Handler*>*>::FunctionName(
                "CYTCPActiveDataPacker_T", "PackMessage"),
            "CYTCPActiveDataPacker_T<class CYTCPSvcHandlerContext_T<class YAsynchConnector_Svc_Handler *> "
            "*>::PackMessage");
  EXPECT_EQ(NameProbe<CYUDPSvcHandlerContext_T<YUDPProactor*>*>::FunctionName("CYTCPActiveDataPacker_T",
                                                                              "PackMessage"),
            "CYTCPActiveDataPacker_T<class CYUDPSvcHandlerContext_T<class YUDPProactor *> *>::PackMessage");
}
