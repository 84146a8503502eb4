/*
 * Tests CYXcd against a library whose failures can be switched on and whose live buffers, objects
 * and initialisations are counted. A typical test sets a failure, calls Compress or Decompress,
 * then checks the return code and the counters. A ready codec is expected to hold one library
 * buffer between calls, and the fixture demands zero once the test body has ended. The last two
 * tests look at the layers around the codec: CYCompressor above it and the library's ordinals
 * below it.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/CYCompressor.h"
#include "pipeline/CYXcd.h"
#include "pipeline_test_util.h"
#include "platform/xcd/YXcdLibrary.h"

using namespace pipeline_test;

namespace
{
// The failure switches outlive a test, so they are cleared on both sides of it. TearDown runs
// after the locals of the test body are destroyed, which is why it can demand zero for each count.
class XcdTest : public ::testing::Test
{
protected:
  void SetUp() override { yxcd_test::SetFailures(yxcd_test::FAIL_NONE); }
  void TearDown() override
  {
    yxcd_test::SetFailures(yxcd_test::FAIL_NONE);
    // Every codec of the test is gone: nothing of the library may be left.
    EXPECT_EQ(0, yxcd_test::LiveBuffers());
    EXPECT_EQ(0, yxcd_test::LiveObjects());
    EXPECT_EQ(0, yxcd_test::InitializeCount());
  }

  // CYXcd is given the addresses of type and lock, so both live in the fixture and outlast the
  // codecs of a test body.
  int type = COMPRESSION_XCD;
  YLock lock;
};

// Returns the packed bytes, or an empty vector when Compress gives anything but 1.
std::vector<char> compressWith(CYXcd& codec, const std::vector<char>& in)
{
  std::vector<char> out(CYCompressBound(static_cast<unsigned>(in.size())));
  // In and out: the capacity on the way in, the number of bytes written on the way out.
  unsigned outLen = static_cast<unsigned>(out.size());
  if (codec.Compress(in.data(), static_cast<unsigned>(in.size()), out.data(), &outLen) != 1)
    return {};
  out.resize(outLen);
  return out;
}
}  // namespace

TEST_F(XcdTest, NotReadyGivesMinusOneWithoutTakingTheLock)
{
  const unsigned failures[] = {yxcd_test::FAIL_INITIALIZE, yxcd_test::FAIL_CREATE_OBJECT,
                               yxcd_test::FAIL_ALLOCATE};
  for (unsigned f : failures)
  {
    SCOPED_TRACE("failure " + std::to_string(f));
    yxcd_test::SetFailures(f);
    {
      // The inner block destroys the codec before the counts below are read.
      CYXcd codec(&type, &lock);
      // The failure is active only while the constructor runs. With it cleared, a -1 below comes
      // from the codec's not-ready state and not from a second library failure.
      yxcd_test::SetFailures(yxcd_test::FAIL_NONE);
      EXPECT_FALSE(codec.IsReady());
      // If this count is unchanged afterwards, neither call got as far as the library's memory
      // functions.
      const int calls = yxcd_test::MemoryCalls();
      EXPECT_TRUE(FinishesWhileLockHeld(lock, [&] {
        char dst[64];
        char* p = dst;
        unsigned outLen = sizeof dst;
        EXPECT_EQ(-1, codec.Compress("abc", 3, dst, &outLen));
        outLen = sizeof dst;
        EXPECT_EQ(-1, codec.Decompress("abc", 3, &p, &outLen));
      }));
      EXPECT_EQ(calls, yxcd_test::MemoryCalls());
    }
    // A half-made codec gives back what it obtained (checked in TearDown too).
    EXPECT_EQ(0, yxcd_test::LiveBuffers());
    EXPECT_EQ(0, yxcd_test::LiveObjects());
    EXPECT_EQ(0, yxcd_test::InitializeCount());
  }
}

TEST_F(XcdTest, ReadyCodecHoldsOnlyItsStagingBuffer)
{
  CYXcd codec(&type, &lock);
  ASSERT_TRUE(codec.IsReady());
  // The one buffer exists from construction on. Buffers the library makes for output have to be
  // gone when Compress or Decompress returns, so the count is still 1 after each step of the round
  // trip.
  EXPECT_EQ(1, yxcd_test::LiveBuffers());
  const std::vector<char> in = Text(32767);
  std::vector<char> packed = compressWith(codec, in);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(0, std::memcmp(packed.data(), "YXZ1", 4));
  EXPECT_EQ(1, yxcd_test::LiveBuffers());
  std::vector<char> back(CY_EXPAND_CAPACITY);
  char* p = back.data();
  unsigned outLen = CY_EXPAND_CAPACITY;
  ASSERT_EQ(1, codec.Decompress(packed.data(), static_cast<unsigned>(packed.size()), &p, &outLen));
  back.resize(outLen);
  EXPECT_TRUE(back == in);
  EXPECT_EQ(1, yxcd_test::LiveBuffers());
}

TEST_F(XcdTest, FailedCallsGiveCodesAndLeaveNoLibraryBuffers)
{
  struct Case
  {
    const char* name;
    unsigned failure;
    bool compress;
    int expected;
  };
  // Compress turns each library failure into -1, while Decompress passes the library's own code
  // through. The rows with output cover a failing call that still hands back a buffer, which the
  // codec must free as well.
  const Case cases[] = {
      {"compress fails", yxcd_test::FAIL_COMPRESS, true, -1},
      {"compress fails with output", yxcd_test::FAIL_COMPRESS_WITH_OUTPUT, true, -1},
      {"compress cannot allocate", yxcd_test::FAIL_ALLOCATE, true, -1},
      {"uncompress fails", yxcd_test::FAIL_UNCOMPRESS, false, yxcd::YXCD_E_FORCED},
      {"uncompress fails with output", yxcd_test::FAIL_UNCOMPRESS_WITH_OUTPUT, false, yxcd::YXCD_E_FORCED},
      {"uncompress cannot allocate", yxcd_test::FAIL_ALLOCATE, false, yxcd::YXCD_E_NO_MEMORY},
  };
  CYXcd codec(&type, &lock);
  ASSERT_TRUE(codec.IsReady());
  // Packed before a failure is switched on, so the Decompress rows start from valid input and fail
  // only for the injected reason.
  const std::vector<char> packed = compressWith(codec, Text(1000));
  ASSERT_FALSE(packed.empty());
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    yxcd_test::SetFailures(c.failure);
    std::vector<char> dst(CY_EXPAND_CAPACITY);
    char* p = dst.data();
    unsigned outLen = CY_EXPAND_CAPACITY;
    const int rc = c.compress ? codec.Compress("hello hello hello", 17, dst.data(), &outLen)
                              : codec.Decompress(packed.data(), static_cast<unsigned>(packed.size()), &p, &outLen);
    yxcd_test::SetFailures(yxcd_test::FAIL_NONE);
    EXPECT_EQ(c.expected, rc);
    EXPECT_EQ(1, yxcd_test::LiveBuffers());  // the staging buffer alone
  }
}

TEST_F(XcdTest, RefusesInputLargerThanTheStagingBuffer)
{
  CYXcd codec(&type, &lock);
  const std::vector<char> in = Text(65537);
  const int calls = yxcd_test::MemoryCalls();
  std::vector<char> dst(CYCompressBound(65537));
  char* p = dst.data();
  unsigned outLen = static_cast<unsigned>(dst.size());
  // The size test has to come before the lock and the library call: 65537 is one byte over, and it
  // is refused even while another thread holds the lock.
  EXPECT_TRUE(FinishesWhileLockHeld(lock, [&] {
    EXPECT_EQ(-1, codec.Compress(in.data(), 65537, dst.data(), &outLen));
    EXPECT_EQ(-1, codec.Decompress(in.data(), 65537, &p, &outLen));
  }));
  EXPECT_EQ(calls, yxcd_test::MemoryCalls());
  // Exactly 65536 is accepted.
  EXPECT_EQ(1, codec.Compress(in.data(), 65536, dst.data(), &outLen));
}

TEST_F(XcdTest, OutputLargerThanCapacityIsRefused)
{
  CYXcd codec(&type, &lock);
  // 40000 bytes expand past the 32767 capacity.
  const std::vector<char> packed = compressWith(codec, Text(40000));
  ASSERT_FALSE(packed.empty());
  // A heap block of exactly the capacity lets a memory checker catch a write of even one byte too
  // many.
  std::unique_ptr<char[]> dst(new char[CY_EXPAND_CAPACITY]);
  char* p = dst.get();
  unsigned outLen = CY_EXPAND_CAPACITY;
  EXPECT_EQ(-1, codec.Decompress(packed.data(), static_cast<unsigned>(packed.size()), &p, &outLen));
  // Compressed output larger than the destination.
  const std::vector<char> noise = Random(2000);
  // Random bytes hardly shrink, so the packed form of 2000 cannot fit in 1000 bytes and has to be
  // refused, not cut short.
  std::unique_ptr<char[]> small(new char[1000]);
  outLen = 1000;
  EXPECT_EQ(-1, codec.Compress(noise.data(), 2000, small.get(), &outLen));
  EXPECT_EQ(1, yxcd_test::LiveBuffers());
}

TEST_F(XcdTest, ForeignStreamsFailLoudly)
{
  CYXcd codec(&type, &lock);
  const std::vector<char> text = Text(2000);
  // A plain zlib stream does not begin with the YXZ1 mark, so the answer has to be a format error.
  std::vector<char> z(compressBound(text.size()));
  uLongf zLen = z.size();
  ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(z.data()), &zLen,
                           reinterpret_cast<const Bytef*>(text.data()), text.size()));
  std::vector<char> dst(CY_EXPAND_CAPACITY);
  char* p = dst.data();
  unsigned outLen = CY_EXPAND_CAPACITY;
  EXPECT_EQ(yxcd::YXCD_E_BAD_FORMAT, codec.Decompress(z.data(), static_cast<unsigned>(zLen), &p, &outLen));
  // Our header in front of damaged deflate data.
  std::vector<char> packed = compressWith(codec, text);
  // Half of the stream keeps the header but cuts the deflate data short. That must give an error
  // code and not a shorter result.
  packed.resize(packed.size() / 2);
  outLen = CY_EXPAND_CAPACITY;
  EXPECT_EQ(yxcd::YXCD_E_CORRUPT, codec.Decompress(packed.data(), static_cast<unsigned>(packed.size()), &p, &outLen));
  // A declared length above the library's limit.
  const char huge[] = {'Y', 'X', 'Z', '1', 0, 0, 0, 0x40, 0};
  outLen = CY_EXPAND_CAPACITY;
  // After the mark come 00 00 00 40, which read low byte first are 0x40000000, or 1 GiB. High byte
  // first they would be only 64.
  EXPECT_EQ(yxcd::YXCD_E_TOO_LARGE, codec.Decompress(huge, sizeof huge, &p, &outLen));
  EXPECT_EQ(1, yxcd_test::LiveBuffers());
}

TEST_F(XcdTest, CompressorGivesZeroOnLibraryFailure)
{
  // CYCompressor returns a byte count, so 0 stands for failure in place of the codec's codes. Its
  // destination argument comes first, unlike in CYXcd::Compress.
  CYCompressor holder(true, COMPRESSION_XCD, &lock);
  const std::vector<char> in = Text(1000);
  std::vector<char> dst(CYCompressBound(1000));
  yxcd_test::SetFailures(yxcd_test::FAIL_COMPRESS_WITH_OUTPUT);
  EXPECT_EQ(0, holder.Compress(dst.data(), in.data(), 1000, static_cast<unsigned>(dst.size())));
  yxcd_test::SetFailures(yxcd_test::FAIL_NONE);
  // The same holder is used again, since one failed call must not spoil the next.
  const int n = holder.Compress(dst.data(), in.data(), 1000, static_cast<unsigned>(dst.size()));
  ASSERT_GT(n, 0);
  std::vector<char> back(CY_EXPAND_CAPACITY);
  yxcd_test::SetFailures(yxcd_test::FAIL_UNCOMPRESS_WITH_OUTPUT);
  EXPECT_EQ(0, holder.Decompress(back.data(), dst.data(), static_cast<unsigned>(n)));
  yxcd_test::SetFailures(yxcd_test::FAIL_NONE);
  EXPECT_EQ(1000, holder.Decompress(back.data(), dst.data(), static_cast<unsigned>(n)));
}

TEST(XcdLibrary, OrdinalsAndResultCodes)
{
  for (int ord : {5, 6, 11, 12, 15, 16, 171, 172})
    EXPECT_NE(nullptr, yxcd::GetProcByOrdinal(ord)) << ord;
  // The neighbours of valid ordinals are included, so a gap in the numbering must give null and
  // not some other function.
  for (int ord : {0, 1, 7, 170, 173, -1})
    EXPECT_EQ(nullptr, yxcd::GetProcByOrdinal(ord)) << ord;
  // Without initialisation the library refuses to work.
  auto create = reinterpret_cast<yxcd::CreateObjectFn>(yxcd::GetProcByOrdinal(yxcd::ORD_CREATE_OBJECT));
  EXPECT_EQ(nullptr, create());
  auto compressFn = reinterpret_cast<yxcd::MemoryFn>(yxcd::GetProcByOrdinal(yxcd::ORD_COMPRESS));
  // A non-null start value that is never dereferenced: the null seen later shows that the failing
  // call cleared it.
  void* out = reinterpret_cast<void*>(1);
  unsigned outLen = 7;
  const int rc = compressFn(nullptr, "a", 1, &out, &outLen, yxcd::YXCD_OUTPUT_ALLOCATED);
  EXPECT_EQ(yxcd::YXCD_E_NOT_INITIALISED, rc);
  EXPECT_EQ(nullptr, out);
  for (int code : {yxcd::YXCD_E_NOT_INITIALISED, yxcd::YXCD_E_BAD_OBJECT, yxcd::YXCD_E_BAD_ARGUMENT,
                   yxcd::YXCD_E_NO_MEMORY, yxcd::YXCD_E_BAD_FORMAT, yxcd::YXCD_E_CORRUPT, yxcd::YXCD_E_TOO_LARGE,
                   yxcd::YXCD_E_FORCED})
  {
    // The codec returns 1 for success and CYCompressor returns 0 for failure, so a library code
    // equal to either could be misread.
    EXPECT_NE(0, code);
    EXPECT_NE(1, code);
  }
}
