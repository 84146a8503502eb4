// Gathered stream writes: a write behind a queued write or an undelivered
// write completion waits and leaves with the others in one sendmsg(); each
// still completes once, whole, in issue order, with its own byte count.
#include "proactor_test_support.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/proactor/YEpollProactor.h"

using namespace ptest;

namespace
{
const void* Act(size_t i) { return reinterpret_cast<const void*>(intptr_t(i + 1)); }

class GatherTest : public PairTest
{
 protected:
  void SetUp() override
  {
    PairTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_EQ(ws_.open(rec_, a_, nullptr, proactor_), 0);
  }
  void TearDown() override
  {
    // The blocks go once no operation can use them any more.
    PairTest::TearDown();
    for (auto* mb : blocks_)
      mb->release();
  }
  // One write of n bytes; byte j of write i is Pattern(i, j).
  static char Pattern(size_t i, size_t j) { return char((i * 131 + j * 7) & 0xff); }
  ACE_Message_Block* Block(size_t i, size_t n)
  {
    auto* mb = new ACE_Message_Block(n);
    for (size_t j = 0; j < n; ++j)
      mb->wr_ptr()[j] = Pattern(i, j);
    mb->wr_ptr(n);
    blocks_.push_back(mb);
    return mb;
  }
  // Issues writes of `size` bytes until one stays pending (the peer does
  // not read), then `extra` more behind it. Returns how many were issued.
  size_t QueueBehindAFullSocket(size_t size, size_t extra)
  {
    size_t issued = 0;
    for (int round = 0; round < 400; ++round)
    {
      ACE_Message_Block* mb = Block(issued, size);
      EXPECT_EQ(ws_.write(*mb, size, Act(issued)), 0);
      ++issued;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (rec_.count(WRITE) + 1 >= issued)
        continue;
      // Still two behind after a while: the socket is full.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (rec_.count(WRITE) + 1 < issued)
        break;
    }
    for (size_t k = 0; k < extra; ++k, ++issued)
    {
      ACE_Message_Block* mb = Block(issued, size);
      EXPECT_EQ(ws_.write(*mb, size, Act(issued)), 0);
    }
    return issued;
  }
  // Reads from the peer until `want` bytes came (bounded).
  std::string ReadPeer(size_t want) { return RecvAtLeast(b_, want); }

  Recorder rec_;
  ACE_Asynch_Write_Stream ws_;
  std::vector<ACE_Message_Block*> blocks_;
};

TEST_F(GatherTest, ThousandMixedWritesCompleteOnceInOrderWithTheirOwnCounts)
{
  const size_t kWrites = 1000;
  std::vector<size_t> sizes;
  size_t total = 0;
  for (size_t i = 0; i < kWrites; ++i)
  {
    sizes.push_back(1 + (i * 7919) % 6000);  // 1 B to 6,000 B
    total += sizes.back();
  }
  StartLoop();
  const yelvo_platform::YStreamWriteCounts before = yelvo_platform::StreamWriteCounts();
  for (size_t i = 0; i < kWrites; ++i)
    ASSERT_EQ(ws_.write(*Block(i, sizes[i]), sizes[i], Act(i)), 0);
  // The peer reads only now: most writes waited in the queue.
  const std::string got = ReadPeer(total);
  ASSERT_EQ(got.size(), total);
  ASSERT_TRUE(rec_.wait(WRITE, kWrites));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto evs = rec_.events(WRITE);
  ASSERT_EQ(evs.size(), kWrites) << "a write completed twice";
  size_t at = 0;
  for (size_t i = 0; i < kWrites; ++i)
  {
    EXPECT_EQ(evs[i].act, Act(i)) << "completion " << i << " out of order";
    EXPECT_EQ(evs[i].bytes, sizes[i]);
    EXPECT_EQ(evs[i].success, 1);
    EXPECT_TRUE(IsLoopThread(evs[i].tid));
    for (size_t j = 0; j < sizes[i]; ++j)
      if (got[at + j] != Pattern(i, j))
      {
        ADD_FAILURE() << "write " << i << " arrived damaged or out of order";
        return;
      }
    at += sizes[i];
  }
  const yelvo_platform::YStreamWriteCounts after = yelvo_platform::StreamWriteCounts();
  EXPECT_EQ(after.writes - before.writes, kWrites);
  EXPECT_LT(after.sendCalls - before.sendCalls, kWrites) << "queued writes were not gathered";
}

TEST_F(GatherTest, PeerResetEndsTheHeadWithItsErrorAndEveryLaterWriteInOrder)
{
  StartLoop();
  const size_t kSize = 16 * 1024;
  const size_t issued = QueueBehindAFullSocket(kSize, 100);
  // The peer reads a part, then resets the connection.
  std::string got = ReadPeer(kSize * 3);
  ASSERT_GE(got.size(), kSize * 3);
  Reset(b_);
  b_ = -1;
  ASSERT_TRUE(rec_.wait(WRITE, issued));
  auto evs = rec_.events(WRITE);
  ASSERT_EQ(evs.size(), issued);
  size_t failedAt = issued;
  for (size_t i = 0; i < issued; ++i)
  {
    EXPECT_EQ(evs[i].act, Act(i)) << "completion " << i << " out of order";
    if (evs[i].success)
    {
      EXPECT_EQ(failedAt, issued) << "write " << i << " succeeded after a failed one";
      EXPECT_EQ(evs[i].bytes, kSize);
    }
    else
    {
      if (failedAt == issued)
        failedAt = i;
      EXPECT_TRUE(evs[i].error == ECONNRESET || evs[i].error == EPIPE) << evs[i].error;
    }
  }
  EXPECT_LT(failedAt, issued) << "no write saw the reset";
}

TEST_F(GatherTest, CloseHandleEndsQueuedWritesWithEcanceledInOrder)
{
  StartLoop();
  const size_t issued = QueueBehindAFullSocket(16 * 1024, 50);
  ASSERT_EQ(yelvo_platform::CloseHandle(a_), 0);
  a_ = -1;
  ASSERT_TRUE(rec_.wait(WRITE, issued));
  auto evs = rec_.events(WRITE);
  ASSERT_EQ(evs.size(), issued);
  size_t cancelled = 0;
  for (size_t i = 0; i < issued; ++i)
  {
    EXPECT_EQ(evs[i].act, Act(i)) << "completion " << i << " out of order";
    if (evs[i].success)
      EXPECT_EQ(cancelled, 0u) << "write " << i << " succeeded after a cancelled one";
    else
    {
      EXPECT_EQ(evs[i].error, unsigned(ECANCELED));
      ++cancelled;
    }
  }
  EXPECT_GE(cancelled, 50u);
}

TEST_F(GatherTest, WriteOnAnIdleSocketIsInThePeerBeforeTheCallReturns)
{
  StartLoop();
  for (int round = 0; round < 3; ++round)
  {
    ACE_Message_Block* mb = Block(size_t(round), 100);
    ASSERT_EQ(ws_.write(*mb, 100, Act(size_t(round))), 0);
    char buf[256];
    EXPECT_EQ(::recv(b_, buf, sizeof buf, MSG_DONTWAIT), 100) << "round " << round;
    ASSERT_TRUE(rec_.wait(WRITE, size_t(round + 1)));
    // The socket is idle again once the loop thread is past the upcall.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A number whose write completion was never delivered is closed and handed
// out again: the new socket's first write must not wait behind it.
enum class ReuseKind
{
  Plain,      // close(): the layer learns of it from the new file
  ClosePath   // CloseHandle()
};

class GatherReuse : public ProactorTest, public ::testing::WithParamInterface<ReuseKind>
{
};

TEST_P(GatherReuse, ReusedNumberStartsWithNothingOutstanding)
{
  auto first = TcpPair();
  ASSERT_GE(first.first, 0);
  const int number = first.first;
  auto second = TcpPair();
  ASSERT_GE(second.first, 0);
  Recorder oldRec;
  ACE_Message_Block oldBlock(10);
  oldBlock.wr_ptr(10);
  {
    ACE_Asynch_Write_Stream ws;
    ASSERT_EQ(ws.open(oldRec, number, nullptr, proactor_), 0);
    ASSERT_EQ(ws.write(oldBlock, 10), 0);  // done, but not delivered: no loop runs
  }
  // The number is handed out again: by one dup2() after a plain close, by
  // the kernel's lowest-free rule after the close path (see DupOnto).
  if (GetParam() == ReuseKind::ClosePath)
  {
    ASSERT_EQ(yelvo_platform::CloseHandle(number), 0);
    ASSERT_EQ(DupOnto(second.first, number), number);
  }
  else
  {
    ASSERT_EQ(::dup2(second.first, number), number);
  }
  ::close(second.first);

  Recorder rec;
  ACE_Asynch_Write_Stream ws;
  ASSERT_EQ(ws.open(rec, number, nullptr, proactor_), 0);
  ACE_Message_Block mb(5);
  mb.copy("fresh", 5);
  ASSERT_EQ(ws.write(mb, 5), 0);
  char buf[16];
  EXPECT_EQ(::recv(second.second, buf, sizeof buf, MSG_DONTWAIT), 5) << "the write waited behind the old file";

  StartLoop();
  ASSERT_TRUE(oldRec.wait(WRITE, 1));
  ASSERT_TRUE(rec.wait(WRITE, 1));
  EXPECT_EQ(rec.events(WRITE)[0].bytes, 5u);
  // Later writes on the new socket still go out and complete.
  ACE_Message_Block more(4);
  more.copy("more", 4);
  ASSERT_EQ(ws.write(more, 4), 0);
  ASSERT_TRUE(rec.wait(WRITE, 2));
  SetRecvTimeout(second.second, 5000);
  EXPECT_EQ(::recv(second.second, buf, sizeof buf, 0), 4);
  StopLoop();
  yelvo_platform::CloseHandle(number);
  ::close(first.second);
  ::close(second.second);
}

INSTANTIATE_TEST_SUITE_P(ReuseKinds, GatherReuse, ::testing::Values(ReuseKind::Plain, ReuseKind::ClosePath));

}  // namespace

namespace
{
// Writes that one thread starts inside a completion burst wake the sleeping
// loop thread once, when the burst ends, and every one of them completes.
TEST_F(ProactorTest, BurstOfWritesWakesTheLoopOnceItEnds)
{
  const int kSockets = 4;
  const int kPerSocket = 25;
  std::vector<std::pair<int, int>> pairs;
  std::vector<std::unique_ptr<ACE_Asynch_Write_Stream>> streams;
  Recorder rec;
  for (int i = 0; i < kSockets; ++i)
  {
    pairs.push_back(TcpPair());
    ASSERT_GE(pairs.back().first, 0);
    streams.emplace_back(new ACE_Asynch_Write_Stream);
    ASSERT_EQ(streams.back()->open(rec, pairs.back().first, nullptr, proactor_), 0);
  }
  StartLoop();
  // One write each first, so the sockets are known (their first writable
  // edge has come and gone) and the loop thread goes back to sleep. A block
  // each: a completion moves its block's read pointer on the loop thread.
  std::vector<std::unique_ptr<ACE_Message_Block>> firsts;
  for (auto& ws : streams)
  {
    firsts.emplace_back(new ACE_Message_Block(8));
    firsts.back()->wr_ptr(8);
    ASSERT_EQ(ws->write(*firsts.back(), 8), 0);
  }
  ASSERT_TRUE(rec.wait(WRITE, size_t(kSockets)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<std::unique_ptr<ACE_Message_Block>> blocks;
  {
    yelvo_platform::YCompletionBurst burst;
    for (int k = 0; k < kPerSocket; ++k)
      for (auto& ws : streams)
      {
        blocks.emplace_back(new ACE_Message_Block(64));
        blocks.back()->wr_ptr(64);
        ASSERT_EQ(ws->write(*blocks.back(), 64), 0);
      }
    {
      yelvo_platform::YCompletionBurst nested;  // ending it wakes nothing yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.count(WRITE), size_t(kSockets)) << "the burst's writes woke the loop thread";
  }
  ASSERT_TRUE(rec.wait(WRITE, size_t(kSockets + kSockets * kPerSocket)));
  for (auto& e : rec.events(WRITE))
  {
    EXPECT_EQ(e.success, 1);
    EXPECT_TRUE(IsLoopThread(e.tid));
  }
  StopLoop();
  for (auto& p : pairs)
  {
    yelvo_platform::CloseHandle(p.first);
    ::close(p.second);
  }
}
}  // namespace
