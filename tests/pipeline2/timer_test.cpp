#include <gtest/gtest.h>

#include <ace/Thread_Manager.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_handler.h"
#include "pipeline/CYDataPacker_T.h"

namespace
{
typedef CYUDPSvcHandlerContext_T<FakeHandler*> UdpCtx;
typedef CYMCastServerDataPacker_T<UdpCtx*> ServerPacker;
using Clock = std::chrono::steady_clock;

// A multicast-server packer over a UDP context with a fake handler.
struct TimerFixture
{
  explicit TimerFixture(unsigned intervalMs, unsigned count = 500)
      : ctx(new UdpCtx(false, 0, count, 32767))
  {
    FakeHandler* hp = &handler;
    ctx->setHandler(hp);
    packer = new ServerPacker(intervalMs, &ctx);
  }
  ~TimerFixture()
  {
    delete packer;
    delete ctx;
  }

  // Waits (bounded) until the handler has seen n sends.
  bool WaitForSends(size_t n, int ms)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end)
    {
      if (handler.Sent().size() >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return handler.Sent().size() >= n;
  }

  FakeHandler handler;
  UdpCtx* ctx;
  ServerPacker* packer;
};

bool ThreadGone(ACE_thread_t tid)
{
  ACE_UINT32 state = 0;
  return ACE_Thread_Manager::instance()->thr_state(tid, state) == 0;
}
}  // namespace

TEST(PackingTimer, FlushesWhatWaitsOncePerInterval)
{
  TimerFixture f(100);
  // The first expiry comes with nothing queued: nothing is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(f.handler.Sent().empty());

  const Clock::time_point written = Clock::now();
  ASSERT_EQ(f.packer->PackMessage(f.ctx, "tick", 4), 0);
  ASSERT_TRUE(f.WaitForSends(1, 2000));
  std::chrono::milliseconds waited;
  {
    std::lock_guard<std::mutex> g(f.handler.mu);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(f.handler.sendTimes[0] - written);
  }
  EXPECT_LE(waited.count(), 100 + 900);  // one interval plus slack for a loaded machine
  EXPECT_EQ(f.handler.Sent(), (std::vector<std::string>{"00004tick"}));
  EXPECT_EQ(f.ctx->getMessageCount(), 0);
  EXPECT_EQ(f.ctx->getPendingBytes(), 0);
}

TEST(PackingTimer, AfterAThresholdSendOnlyNewMessagesLeave)
{
  TimerFixture f(80, 2);
  EXPECT_EQ(f.packer->PackMessage(f.ctx, "a", 1), 0);
  EXPECT_EQ(f.packer->PackMessage(f.ctx, "b", 1), 0);  // threshold send
  ASSERT_GE(f.handler.Sent().size(), 1u);
  EXPECT_EQ(f.packer->PackMessage(f.ctx, "c", 1), 0);
  ASSERT_TRUE(f.WaitForSends(2, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // further expiries, nothing new
  std::vector<std::string> all;
  for (const std::string& b : f.handler.Sent())
    for (const std::string& r : SplitFramed(b))
      all.push_back(r);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PackingTimer, SurvivesOneFailedSend)
{
  TimerFixture f(50);
  f.handler.failNext = 1;
  ASSERT_EQ(f.packer->PackMessage(f.ctx, "lost", 4), 0);
  ASSERT_TRUE(f.WaitForSends(1, 2000));
  ASSERT_EQ(f.packer->PackMessage(f.ctx, "next", 4), 0);
  ASSERT_TRUE(f.WaitForSends(2, 2000));
  EXPECT_EQ(f.handler.Sent()[1], "00004next");
  EXPECT_EQ(f.packer->getTimer().GetControlHandler().getFailedSends(), 1);
}

TEST(PackingTimer, StopsPromptlyWhenIdle)
{
  TimerFixture f(60000);
  ACE_thread_t tid = f.packer->getTimerThreadId();
  ACE_UINT32 state = 0;
  ASSERT_EQ(ACE_Thread_Manager::instance()->thr_state(tid, state), 1);
  const Clock::time_point start = Clock::now();
  delete f.packer;
  f.packer = nullptr;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(ThreadGone(tid));
}

TEST(PackingTimer, StopsWhileASendIsInProgress)
{
  TimerFixture f(20);
  f.handler.sendDelayMs = 100;
  ASSERT_EQ(f.packer->PackMessage(f.ctx, "slow", 4), 0);
  // Wait until the timer thread is inside send.
  auto end = Clock::now() + std::chrono::seconds(2);
  while (f.packer->getTimer().GetControlHandler().getSends() == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ACE_thread_t tid = f.packer->getTimerThreadId();
  delete f.packer;
  f.packer = nullptr;
  EXPECT_TRUE(ThreadGone(tid));
  EXPECT_EQ(f.handler.Sent().size(), 1u);
}

TEST(PackingTimer, ResetIntervalBeforeTheFirstScheduleFailsHarmlessly)
{
  CYPackingTimer_T<UdpCtx*> timer(100);
  EXPECT_EQ(timer.GetTimerId(), -1);
  EXPECT_EQ(timer.ResetInterval(), -1);
  EXPECT_EQ(timer.GetInterval().msec(), 100);
}

TEST(PackingTimer, NoContextYetAtExpiryIsHarmless)
{
  // The owner may build the packer before its context pointer is set; the
  // timer reads the pointer at each expiry and skips while it is null.
  UdpCtx* ctx = nullptr;
  ServerPacker* packer = new ServerPacker(20, &ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  EXPECT_EQ(packer->getTimer().GetControlHandler().getSends(), 0);
  EXPECT_EQ(packer->PackMessage(ctx, "x", 1), -1);
  delete packer;
}

TEST(PackingTimer, ConcurrentWritesAndExpiries)
{
  TimerFixture f(5, 7);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&f, w] {
      for (int i = 0; i < 300; ++i)
      {
        std::string m = std::to_string(w) + ":" + std::to_string(i);
        f.packer->PackMessage(f.ctx, m.data(), static_cast<int>(m.size()));
        if (i % 50 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  for (std::thread& t : writers)
    t.join();
  auto sentRecords = [&f] {
    int n = 0;
    for (const std::string& b : f.handler.Sent())
      n += static_cast<int>(SplitFramed(b).size());
    return n;
  };
  auto end = Clock::now() + std::chrono::seconds(3);
  while (sentRecords() < 900 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  delete f.packer;
  f.packer = nullptr;
  // What the timer had not sent yet is still queued: count both.
  int total = f.ctx->getMessageCount();
  for (const std::string& b : f.handler.Sent())
    total += static_cast<int>(SplitFramed(b).size());
  EXPECT_EQ(total, 900);
}

// The timer packs a batch and is slow to send it; a writer's threshold batch,
// packed after it, must not leave before it: one sender's messages keep their
// order across batches.
TEST(PackingTimer, ThresholdBatchWaitsForTheTimersBatchPackedBefore)
{
  TimerFixture f(20, 3);
  f.handler.firstSendDelayMs = 300;
  ASSERT_EQ(f.packer->PackMessage(f.ctx, "a", 1), 0);
  // The timer has taken "a" and is in its (slow) send.
  auto end = Clock::now() + std::chrono::seconds(5);
  while (f.handler.sendCalls.load() == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f.handler.sendCalls.load(), 1);
  EXPECT_EQ(f.packer->PackMessage(f.ctx, "b", 1), 0);
  EXPECT_EQ(f.packer->PackMessage(f.ctx, "c", 1), 0);
  EXPECT_EQ(f.packer->PackMessage(f.ctx, "d", 1), 0);  // threshold send
  ASSERT_TRUE(f.WaitForSends(2, 3000));
  std::vector<std::string> all;
  for (const std::string& b : f.handler.Sent())
    for (const std::string& r : SplitFramed(b))
      all.push_back(r);
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d"}));
}
