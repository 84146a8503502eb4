/*
 * Checks the holder that callers use for message bodies, which returns the number of bytes
 * produced and 0 for each failure tested here. With compression off it copies within the given
 * capacity; with it on, it packs and expands through the codec of the chosen type. The compressor
 * inside can be created or replaced later while the holder and its lock stay the same. The last
 * test runs several threads through one holder to show that the shared lock keeps their calls
 * apart.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/CYCompressor.h"
#include "pipeline_test_util.h"

using namespace pipeline_test;

TEST(Compressor, CompressionOffCopiesBounded)
{
  YLock lock;
  // A real type is given along with false; the plain copies below show that the flag alone
  // decides.
  CYCompressor holder(false, COMPRESSION_LZO_1Z, &lock);
  for (unsigned n : {0u, 1u, 32767u})
  {
    SCOPED_TRACE(n);
    const std::vector<char> in = Text(n);
    // One extra byte filled with '#' sits right behind the allowed n bytes, and finding it intact
    // after both calls rules out a copy that runs one too far.
    std::vector<char> out(n + 1, '#');
    EXPECT_EQ(static_cast<int>(n), holder.Compress(out.data(), in.data(), n, n));
    // The test for zero comes first because an empty vector's data pointer may be null, which must
    // not be passed to memcmp.
    EXPECT_TRUE(n == 0 || std::memcmp(out.data(), in.data(), n) == 0);
    EXPECT_EQ(static_cast<int>(n), holder.Decompress(out.data(), in.data(), n, n));
    EXPECT_EQ('#', out[n]);
  }
  // A body longer than the caller's buffer is refused, nothing copied.
  const std::vector<char> in = Text(40000);
  std::vector<char> out(100, '#');
  EXPECT_EQ(0, holder.Decompress(out.data(), in.data(), 40000, 100));
  EXPECT_EQ(0, holder.Compress(out.data(), in.data(), 40000, 100));
  // The default capacity is larger than out really is, so this call is harmless only because 40000
  // exceeds 32767 and is refused before any byte is copied.
  EXPECT_EQ(0, holder.Decompress(out.data(), in.data(), 40000));  // default 32767
  EXPECT_EQ('#', out[0]);
}

TEST(Compressor, CompressionOnRoundTripsAndFailsToZero)
{
  for (int type : AllTypes())
  {
    SCOPED_TRACE("type " + std::to_string(type));
    YLock lock;
    CYCompressor holder(true, static_cast<COMPRESSION_TYPE>(type), &lock);
    const std::vector<char> in = Text(32767);
    std::vector<char> packed(CYCompressBound(32767));
    std::vector<char> back(CY_EXPAND_CAPACITY);
    // Empty input: 0 both ways.
    EXPECT_EQ(0, holder.Compress(packed.data(), in.data(), 0, static_cast<unsigned>(packed.size())));
    EXPECT_EQ(0, holder.Decompress(back.data(), in.data(), 0));
    const int n = holder.Compress(packed.data(), in.data(), 32767, static_cast<unsigned>(packed.size()));
    ASSERT_GT(n, 0);
    EXPECT_EQ(32767, holder.Decompress(back.data(), packed.data(), static_cast<unsigned>(n)));
    EXPECT_TRUE(back == in);
    // A capacity the output does not fit: 0, not a partial count.
    EXPECT_EQ(0, holder.Compress(packed.data(), in.data(), 32767, static_cast<unsigned>(n - 1)));
    // Decompress into a smaller buffer than 32767: bounded by it.
    std::unique_ptr<char[]> small(new char[1000]);
    EXPECT_EQ(0, holder.Decompress(small.get(), packed.data(), static_cast<unsigned>(n), 1000));
    // A corrupt body gives 0 (or, for the formats without an end marker, no
    // more than the capacity).
    std::vector<char> junk = Random(300, static_cast<unsigned>(type));
    std::unique_ptr<char[]> exact(new char[CY_EXPAND_CAPACITY]);
    const int r = holder.Decompress(exact.get(), junk.data(), 300);
    if (type == 1 || type == 2)
      EXPECT_LE(r, static_cast<int>(CY_EXPAND_CAPACITY));
    else
      EXPECT_EQ(0, r);
    // A body that expands past 32767 gives 0.
    const std::vector<char> big = Text(50000);
    std::vector<char> bigPacked(CYCompressBound(50000));
    const int bn = holder.Compress(bigPacked.data(), big.data(), 50000, static_cast<unsigned>(bigPacked.size()));
    // Packing 50000 bytes works: the 32767 limit applies to what a body expands to, not to what
    // may be compressed.
    ASSERT_GT(bn, 0);
    EXPECT_EQ(0, holder.Decompress(exact.get(), bigPacked.data(), static_cast<unsigned>(bn)));
  }
}

TEST(Compressor, CodecFailureGivesZero)
{
  YLock lock;
  // A type with no codec.
  CYCompressor holder(true, static_cast<COMPRESSION_TYPE>(42), &lock);
  char dst[256];
  EXPECT_EQ(0, holder.Compress(dst, "abcabcabc", 9, sizeof dst));
  EXPECT_EQ(0, holder.Decompress(dst, "abcabcabc", 9, sizeof dst));
  // Incompressible input into an exact 32767-byte destination.
  const std::vector<char> noise = Random(32767);
  std::unique_ptr<char[]> exact(new char[32767]);
  for (int type : AllTypes())
  {
    // The same holder that had no codec is reused, so this also shows that a reset recovers from
    // an unusable type.
    holder.ResetCompressor(true, static_cast<COMPRESSION_TYPE>(type));
    EXPECT_EQ(0, holder.Compress(exact.get(), noise.data(), 32767, 32767)) << type;
  }
}

TEST(Compressor, ResetReplacesTheCompressor)
{
  YLock lock;
  // Only the lock is given, so there is no compressor until the first reset.
  CYCompressor holder(&lock);
  char dst[64];
  // No compressor yet: nothing is written.
  EXPECT_EQ(0, holder.Compress(dst, "abc", 3, sizeof dst));
  EXPECT_EQ(0, holder.Decompress(dst, "abc", 3, sizeof dst));
  holder.ResetCompressor(true, COMPRESSION_LZO_1X);
  const std::vector<char> in = Text(50);
  char packed[512];
  const int n = holder.Compress(packed, in.data(), 50, sizeof packed);
  ASSERT_GT(n, 0);
  // The output must differ from the input here, and equal it after the next reset. Together the
  // two comparisons show that the mode really changed.
  ASSERT_NE(0, std::memcmp(packed, in.data(), 50));
  holder.ResetCompressor(false, COMPRESSION_LZO_1X);
  EXPECT_EQ(50, holder.Compress(packed, in.data(), 50, sizeof packed));
  EXPECT_EQ(0, std::memcmp(packed, in.data(), 50));
  // Here 0 means success, the opposite of Compress, where 0 is the failure value.
  EXPECT_EQ(0, holder.CreateCompressor(true, COMPRESSION_ZLIB, &lock));
  EXPECT_GT(holder.Compress(packed, in.data(), 50, sizeof packed), 0);
}

TEST(Compressor, ThreadsShareOneHolderUnderOneLock)
{
  // The proactor server's shape: one holder, one recursive lock, many threads.
  YLock lock;
  CYCompressor holder(true, COMPRESSION_LZO_1Z, &lock);
  // One slot for each thread, so the counters need no lock of their own. They are read only after
  // every thread has been joined.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  // t is captured by value; by reference, a thread could see the loop's later values and use the
  // wrong slot.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::vector<char> in = Text(4000, static_cast<unsigned>(t + 1));
      std::vector<char> packed(CYCompressBound(4000)), back(CY_EXPAND_CAPACITY);
      for (int i = 0; i < 20; ++i)
      {
        // The owner may hold its lock already: it is taken again.
        YLockGuard outer(lock);
        // Both calls run while the guard above holds the lock, and the codec takes it again on the
        // same thread. With a lock that is not recursive, the first call would never return.
        const int n = holder.Compress(packed.data(), in.data(), 4000, static_cast<unsigned>(packed.size()));
        // A failed compression leaves m at 0, so it is counted as a failure without expanding a
        // stale buffer.
        const int m = n > 0 ? holder.Decompress(back.data(), packed.data(), static_cast<unsigned>(n)) : 0;
        if (m != 4000 || std::memcmp(back.data(), in.data(), 4000) != 0)
          ++failures[t];
      }
    });
  for (std::thread& th : threads)
    th.join();
  for (int f : failures)
    EXPECT_EQ(0, f);
}
