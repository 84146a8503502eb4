// The wire-block pool of a proactor TCP handler (YWriteTracker): a block is
// never handed out again while its write is in flight, goes back at its
// completion, the pool keeps no more than its bound, and whatever it holds
// at close is freed (the sanitize build's leak check runs at exit).
#include "proactor/proactor_test_support.h"
#include "tests/tcp/tcp_support.h"

#include <ace/Asynch_IO.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pipeline/CYCommonProcess.h"
#include "platform/proactor/YEpollProactor.h"
#include "pipeline/YStreamCore.h"

using namespace ptest;

namespace
{
char Pattern(unsigned seed, size_t j) { return char((seed * 131 + j * 7) & 0xff); }

// Sizes across every class and its edges; the last one is a full batch.
const std::vector<size_t> kSizes = {1, 256, 257, 1029, 4000, 4097, 16384, 20000,
                                    YWriteTracker::classSize(YWriteTracker::CLASSES - 1)};

// Posts like a connection handler: blocks from the tracker's pool, back at
// the completion, and (as the client's packer does) the next write started
// from inside the completion, so it lands in the block just given back.
class PoolHandler : public ACE_Handler
{
public:
  bool post(size_t n)
  {
    std::lock_guard<std::mutex> g(mu);
    YWireBlock* mb = tracker.take(n);
    if (mb == nullptr)
      return false;
    if (inFlight.count(mb) != 0)
      ++handedOutInFlight;
    const unsigned seed = posts++;
    for (size_t j = 0; j < n; ++j)
      mb->wr_ptr()[j] = Pattern(seed, j);
    mb->wr_ptr(n);
    expected.append(mb->rd_ptr(), n);
    inFlight.insert(mb);
    blocks.insert(mb);
    int err = 0;
    if (tracker.post(ws, mb, err) != 0)
    {
      inFlight.erase(mb);
      return false;
    }
    return true;
  }
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result& r) override
  {
    {
      std::lock_guard<std::mutex> g(mu);
      inFlight.erase(&r.message_block());
      tracker.completed(&r.message_block());
    }
    if (chained.fetch_sub(1) > 0)
      post(kSizes[(posts.load() * 5) % kSizes.size()]);
    ++completions;
  }

  YWriteTracker tracker;
  ACE_Asynch_Write_Stream ws;
  std::mutex mu;
  std::string expected;  // the bytes of every write, in post order
  std::set<ACE_Message_Block*> inFlight;
  std::set<ACE_Message_Block*> blocks;  // every block ever used
  std::atomic<unsigned> posts{0};
  std::atomic<int> chained{0};
  std::atomic<int> completions{0};
  int handedOutInFlight = 0;
};

class WirePool : public PairTest
{
protected:
  void SetUp() override
  {
    PairTest::SetUp();
    if (HasFatalFailure())
      return;
    // Small buffers: most writes wait in flight while the peer does not read.
    int small = 16384;
    ::setsockopt(a_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(b_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(h_.ws.open(h_, a_, nullptr, proactor_), 0);
  }
  std::string ReadPeer(size_t want) { return RecvAtLeast(b_, want); }

  PoolHandler h_;  // destroyed after the proactor: its blocks outlive every operation
};
}  // namespace

TEST_F(WirePool, BlockInFlightIsNeverHandedOutAgainAndEveryByteArrives)
{
  const int kFirst = 200;
  const int kChained = 200;
  h_.chained = kChained;
  StartLoop();
  for (int i = 0; i < kFirst; ++i)
    ASSERT_TRUE(h_.post(kSizes[size_t(i) % kSizes.size()]));
  EXPECT_GT(h_.tracker.inFlight(), 1) << "nothing waited in flight: the test shows nothing";
  // Completions hand blocks back and start the chained writes in them; the
  // peer reads only now, so reading, completions and new writes overlap.
  std::string got;
  std::vector<char> buf(65536);
  SetRecvTimeout(b_, 5000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && h_.completions.load() < kFirst + kChained)
  {
    ssize_t n = ::recv(b_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0)
      got.append(buf.data(), size_t(n));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h_.completions.load(), kFirst + kChained);
  std::string expected;
  {
    std::lock_guard<std::mutex> g(h_.mu);
    expected = h_.expected;
    EXPECT_EQ(h_.handedOutInFlight, 0) << "a block was handed out while its write was in flight";
    EXPECT_LT(h_.blocks.size(), size_t(kFirst + kChained)) << "no block was reused";
  }
  got += ReadPeer(expected.size() - got.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes changed or reordered on the wire";
  EXPECT_EQ(h_.tracker.inFlight(), 0);
  EXPECT_EQ(h_.tracker.bytes(), 0u);
  EXPECT_LE(h_.tracker.idleBytes(), size_t(YWriteTracker::CLASSES * YWriteTracker::KEEP_BYTES));
}

struct ClassCase
{
  size_t want;
  size_t room;  // capacity of the block handed out
  int sizeClass;  // -1: a block of its own, never kept
};

TEST_F(WirePool, ClassesFitTheirSizesAndThePoolKeepsItsBound)
{
  const size_t full = YWriteTracker::classSize(YWriteTracker::CLASSES - 1);
  EXPECT_EQ(full, size_t(CYCompressBound(32767) + 5));
  const std::vector<ClassCase> cases = {{1, 256, 0},        {256, 256, 0},      {257, 1024, 1},
                                        {1029, 4096, 2},     {4096, 4096, 2},    {4097, 16384, 3},
                                        {16385, full, 4},    {full, full, 4},    {full + 1, full + 1, -1}};
  YWriteTracker& t = h_.tracker;
  for (const ClassCase& c : cases)
  {
    const size_t idleBefore = t.idleBlocks();
    std::vector<YWireBlock*> taken;
    const int fill = int(2 * YWriteTracker::KEEP_BYTES / c.room) + 1;
    for (int i = 0; i < fill; ++i)
    {
      taken.push_back(t.take(c.want));
      ASSERT_NE(taken.back(), nullptr);
      EXPECT_EQ(taken.back()->size(), c.room) << c.want << " bytes";
      EXPECT_EQ(taken.back()->length(), 0u);
      taken.back()->wr_ptr(c.want);  // a given-back block must come back empty
    }
    for (YWireBlock* mb : taken)
      t.giveBack(mb);
    if (c.sizeClass < 0)
    {
      EXPECT_EQ(t.idleBlocks(), idleBefore) << "a block of its own size was kept";
    }
    for (int k = 0; k < YWriteTracker::CLASSES; ++k)
      EXPECT_LE(t.idleBytes(k), size_t(YWriteTracker::KEEP_BYTES)) << c.want << " bytes, class " << k;
    if (c.sizeClass >= 0)
    {
      EXPECT_GT(t.idleBytes(c.sizeClass), size_t(YWriteTracker::KEEP_BYTES) - c.room) << c.want << " bytes: not kept";
    }
    YWireBlock* again = t.take(c.want);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(again->rd_ptr(), again->base());
    t.giveBack(again);
  }
  EXPECT_GT(t.idleBlocks(), 0u);
}

// Full pools and writes still in flight when the connection goes: the loop
// never runs, so no completion comes, and the tracker frees everything.
TEST_F(WirePool, LeakSanitizerIsCleanWithFullPoolsAtClose)
{
  YWriteTracker& t = h_.tracker;
  for (size_t size : kSizes)
  {
    std::vector<YWireBlock*> taken;
    for (size_t i = 0; i <= YWriteTracker::KEEP_BYTES / size; ++i)
      taken.push_back(t.take(size));
    for (YWireBlock* mb : taken)
      t.giveBack(mb);
  }
  EXPECT_GE(t.idleBytes(), size_t(YWriteTracker::CLASSES - 1) * YWriteTracker::KEEP_BYTES);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(h_.post(kSizes[size_t(i) % kSizes.size()]));
  EXPECT_EQ(t.inFlight(), 40);
  yelvo_platform::CloseHandle(a_);
  a_ = -1;
}

// The same through a server: writes of every class to clients that read
// them all, so each connection's pool holds blocks when the server goes.
TEST(WirePoolServer, LeakSanitizerIsCleanWithFullPoolsAtClose)
{
  ttest::Server s;
  ASSERT_TRUE(s.start());
  ttest::Peers peers;
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(peers.add(s.port), 0);
  ASSERT_TRUE(s.waitClients(3));
  std::vector<std::string> sent;
  for (unsigned i = 0; i < 120; ++i)
  {
    const size_t n = std::min<size_t>(kSizes[i % kSizes.size()], 32762);
    std::string m(n, '\0');
    for (size_t j = 0; j < n; ++j)
      m[j] = Pattern(i, j);
    sent.push_back(m);
    ASSERT_EQ(s.comm->WriteAll(reinterpret_cast<unsigned char*>(&m[0]), unsigned(n)), 0);
  }
  for (int fd : peers.fds)
    EXPECT_EQ(ttest::StreamReader(fd).read(sent.size()), sent);
  EXPECT_TRUE(s.waitStoreEmpty());
  s.stop();
}
