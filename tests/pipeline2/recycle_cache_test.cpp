// The send queue's recycling: a slot reused for a longer record must hold
// all of it, the free lists stay within their bounds, and whatever they keep
// is freed with them (the sanitize build's leak check runs at exit).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_handler.h"
#include "pipeline/CYRecordCache.h"
#include "pipeline/CYSvcHandlerContext_T.h"

namespace
{
std::string Bytes(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
  return s;
}
}  // namespace

// Each row is made after the one before it was recycled, so it lands in the
// slot that row left.
TEST(RecordCache, LongerRecordInAReusedSlotKeepsAllItsBytes)
{
  const std::vector<unsigned> sizes = {1, 200, 10, CYRecordCache::ROOM, 0, CYRecordCache::ROOM + 1,
                                       3, CYRecordCache::ROOM, 70000, 128};
  CYRecordCache cache;
  for (size_t i = 0; i < sizes.size(); ++i)
  {
    const std::string want = Bytes(sizes[i], unsigned(i));
    CDataPacket* p = cache.make(want.data(), sizes[i]);
    if (sizes[i] > CDataPacket::MAX_LENGTH)
    {
      EXPECT_EQ(p, nullptr) << "row " << i;
      continue;
    }
    ASSERT_NE(p, nullptr) << "row " << i;
    EXPECT_EQ(std::string(p->GetData(), p->GetLength()), want) << "row " << i;
    cache.recycle(p);
  }
  EXPECT_EQ(cache.idle(), 1u);
}

TEST(RecordCache, FreeListsKeepAtMostTheirBound)
{
  CYRecordCache records;
  std::vector<CDataPacket*> made;
  for (int i = 0; i < 2 * CYRecordCache::KEEP; ++i)
    made.push_back(records.make("abc", 3));
  for (CDataPacket* p : made)
    records.recycle(p);
  EXPECT_EQ(records.idle(), size_t(CYRecordCache::KEEP));

  CYNodeCache nodes;
  std::vector<void*> got;
  for (int i = 0; i < 2 * CYNodeCache::KEEP; ++i)
    got.push_back(nodes.malloc(16));
  for (void* n : got)
    nodes.free(n);
  EXPECT_EQ(nodes.idle(), size_t(CYNodeCache::KEEP));
  // A request larger than a node is never served from the kept ones.
  void* big = nodes.malloc(CYNodeCache::NODE_SIZE * 4);
  ASSERT_NE(big, nullptr);
  std::memset(big, 0x5a, CYNodeCache::NODE_SIZE * 4);
  EXPECT_EQ(nodes.idle(), size_t(CYNodeCache::KEEP));
  nodes.free(big);
}

// Through the context: batches of records whose sizes grow and shrink across
// the slot room keep every byte and the order, round after round.
TEST(RecordCache, ContextBatchesOfMixedSizesRoundAfterRound)
{
  typedef CYTCPSvcHandlerContext_T<FakeHandler*> Ctx;
  Ctx* ctx = new Ctx(true, true, 500, 32767);
  FakeHandler* handler = new FakeHandler;
  ctx->setHandler(handler);
  const std::vector<unsigned> sizes = {5, CYRecordCache::ROOM + 40, 1, CYRecordCache::ROOM, 90, 2000, 17};
  std::vector<char> out(CY_PACK_BUFFER_SIZE);
  for (unsigned round = 0; round < 20; ++round)
  {
    std::string want;
    for (size_t i = 0; i < sizes.size(); ++i)
    {
      // Rotate, so each slot sees another size every round.
      const unsigned len = sizes[(i + round) % sizes.size()];
      const std::string m = Bytes(len, round * 100 + unsigned(i));
      ASSERT_EQ(ctx->addMessage(m.data(), len), 0);
      want += Framed(m);
    }
    const int n = ctx->packQueuedMessages(out.data());
    ASSERT_EQ(std::string(out.data(), size_t(n)), want) << "round " << round;
    ASSERT_EQ(ctx->getMessageCount(), 0);
  }
  // Closed with records still queued: the caches free them with the context.
  const std::string m = Bytes(100, 1);
  for (int i = 0; i < 3 * CYRecordCache::KEEP; ++i)
    ASSERT_EQ(ctx->addMessage(m.data(), 100), 0);
  delete ctx;
}
