/*
 * Drives the compression codecs in both directions: data packed through a Holder is unpacked by
 * the same codec, by zlib or by liblzo2, and output of those libraries is fed back in. Type 0 is
 * zlib and types 1 to 9 select LZO algorithms, which sit at index type - 1 in the reference
 * tables. Lengths are in-out values, holding the capacity before a call and the produced size
 * after it. Many destinations are heap blocks of exactly the size being tested, so a stray write
 * shows up under ASan. One test switches on a simulated LZO initialisation failure and has to
 * switch it off again for the tests after it.
 */
#include <gtest/gtest.h>

#include <lzo/lzo1.h>
#include <lzo/lzo1a.h>
#include <lzo/lzo1b.h>
#include <lzo/lzo1c.h>
#include <lzo/lzo1f.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo1y.h>
#include <lzo/lzo1z.h>
#include <lzo/lzo2a.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/CYCompressionProcess.h"
#include "pipeline/CYLzo.h"
#include "pipeline/CYLzoBounded.h"
#include "pipeline/CYzlib.h"
#include "pipeline_test_util.h"
#include "platform/xcd/YXcdLibrary.h"

using namespace pipeline_test;

namespace
{
// Compressors and decoders share this signature, which lets both go in tables. The last argument
// is work memory: the compressors need it, while the decoders here are given null.
typedef int (*LzoFn)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp);

// liblzo2's own decoder for each LZO type (the plain ones: fed only our output).
const LzoFn kReferenceDecoders[9] = {lzo1_decompress,  lzo1a_decompress, lzo1b_decompress,
                                     lzo1c_decompress, lzo1f_decompress, lzo1x_decompress,
                                     lzo1y_decompress, lzo1z_decompress, lzo2a_decompress};
// Types 8 and 9 use the 999 level because liblzo2 has no faster compressor for lzo1z and lzo2a.
// The level changes how matches are searched for, not the format, so the decoder table stays
// valid.
const LzoFn kReferenceCompressors[9] = {lzo1_compress,      lzo1a_compress,    lzo1b_1_compress,
                                        lzo1c_1_compress,   lzo1f_1_compress,  lzo1x_1_compress,
                                        lzo1y_1_compress,   lzo1z_999_compress, lzo2a_999_compress};

// A codec holder with its type and lock, as a compressor embeds it.
struct Holder
{
  // The process is handed the addresses of type and lock, so changing type later affects the next
  // call. Both members are declared before process, which means they are built first and destroyed
  // last. A copied Holder would have a process that still points into the original.
  explicit Holder(int t) : type(t), process(&type, &lock) {}
  int type;
  YLock lock;
  CYCompressionProcess process;

  // Compresses into a worst-case buffer; empty on failure.
  std::vector<char> compress(const std::vector<char>& in)
  {
    std::vector<char> out(CYCompressBound(static_cast<unsigned>(in.size())));
    // Carries the buffer's capacity in and the packed size out; the resize below trims the vector
    // to it.
    unsigned outLen = static_cast<unsigned>(out.size());
    if (process.Compress(in.data(), static_cast<unsigned>(in.size()), out.data(), &outLen) != 1)
      return {};
    out.resize(outLen);
    return out;
  }

  // Expands into an exact 32767-byte heap buffer (an overrun trips ASan).
  int expand(const std::vector<char>& in, std::vector<char>* out, unsigned capacity = CY_EXPAND_CAPACITY)
  {
    std::unique_ptr<char[]> buf(new char[capacity]);
    char* dst = buf.get();
    // Decompress receives the address of the destination pointer as well as the capacity. A local
    // copy is passed so that buf keeps ownership of the block whatever happens to dst.
    unsigned outLen = capacity;
    const int rc = process.Decompress(in.data(), static_cast<unsigned>(in.size()), &dst, &outLen);
    // Checked on failure too: an error must not report more bytes than there was room for.
    EXPECT_LE(outLen, capacity);
    // After a failure the caller's vector is emptied, so leftovers from an earlier call cannot be
    // taken for output.
    if (out)
      out->assign(buf.get(), buf.get() + (rc == 1 ? outLen : 0));
    return rc;
  }
};

std::string trace(int type, const char* what) { return "type " + std::to_string(type) + ": " + what; }
}  // namespace

TEST(Codec, RoundTripsEveryTypeByteForByte)
{
  for (int type : AllTypes())
  {
    Holder h(type);
    ASSERT_TRUE(h.process.HasCodec());
    for (const Input& in : Inputs())
    {
      SCOPED_TRACE(trace(type, in.name));
      std::vector<char> packed = h.compress(in.bytes);
      // An empty result is how Holder::compress reports failure, so it has to be ruled out before
      // expanding.
      ASSERT_FALSE(packed.empty());
      std::vector<char> back;
      ASSERT_EQ(1, h.expand(packed, &back));
      EXPECT_TRUE(back == in.bytes);
    }
  }
}

TEST(Codec, ZlibInteroperatesWithZlib)
{
  Holder h(0);
  for (const Input& in : Inputs())
  {
    SCOPED_TRACE(in.name);
    std::vector<char> packed = h.compress(in.bytes);
    ASSERT_FALSE(packed.empty());
    // The buffer has exactly the original size, so zlib itself reports an error if our stream
    // expands to more.
    std::vector<char> back(in.bytes.size());
    uLongf backLen = back.size();
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(back.data()), &backLen,
                               reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
    ASSERT_EQ(in.bytes.size(), backLen);
    EXPECT_TRUE(back == in.bytes);

    // Here the bound comes from zlib, because zlib does the compressing.
    std::vector<char> theirs(compressBound(in.bytes.size()));
    uLongf theirsLen = theirs.size();
    ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(theirs.data()), &theirsLen,
                             reinterpret_cast<const Bytef*>(in.bytes.data()), in.bytes.size()));
    theirs.resize(theirsLen);
    ASSERT_EQ(1, h.expand(theirs, &back));
    EXPECT_TRUE(back == in.bytes);
  }
}

TEST(Codec, LzoInteroperatesWithLiblzo2)
{
  // One block serves all nine compressors. It can be reused without clearing because they carry
  // nothing from one call to the next in it.
  std::vector<unsigned char> work(CYLzo::WORK_MEMORY_SIZE);
  for (int type = 1; type <= 9; ++type)
  {
    Holder h(type);
    for (const Input& in : Inputs())
    {
      SCOPED_TRACE(trace(type, in.name));
      // Ours expands with liblzo2's decoder for the type.
      std::vector<char> packed = h.compress(in.bytes);
      ASSERT_FALSE(packed.empty());
      // The plain decoders do not check the room left, so the buffer has to be big enough
      // beforehand. backLen is trusted only as a result, and must equal the input size exactly.
      std::vector<char> back(in.bytes.size() + 1024);
      lzo_uint backLen = back.size();
      ASSERT_EQ(LZO_E_OK, kReferenceDecoders[type - 1](reinterpret_cast<const lzo_bytep>(packed.data()),
                                                       packed.size(), reinterpret_cast<lzo_bytep>(back.data()),
                                                       &backLen, nullptr));
      ASSERT_EQ(in.bytes.size(), backLen);
      back.resize(backLen);
      EXPECT_TRUE(back == in.bytes);

      // liblzo2's compressor output expands with ours.
      std::vector<char> theirs(CYCompressBound(static_cast<unsigned>(in.bytes.size())));
      // Starting from 0 is fine: liblzo2's compressors treat the length purely as an output and
      // rely on the caller for enough space.
      lzo_uint theirsLen = 0;
      ASSERT_EQ(LZO_E_OK, kReferenceCompressors[type - 1](reinterpret_cast<const lzo_bytep>(in.bytes.data()),
                                                          in.bytes.size(),
                                                          reinterpret_cast<lzo_bytep>(theirs.data()), &theirsLen,
                                                          work.data()));
      theirs.resize(theirsLen);
      ASSERT_EQ(1, h.expand(theirs, &back));
      EXPECT_TRUE(back == in.bytes);
    }
  }
}

// The bounded lzo1/lzo1a decoders against liblzo2's compressors and its
// unchecked decoders, on many shapes of input.
TEST(Codec, BoundedLzo1DecodersMatchLiblzo2)
{
  std::vector<unsigned char> work(CYLzo::WORK_MEMORY_SIZE);
  const LzoFn ours[2] = {CYLzo1DecompressBounded, CYLzo1aDecompressBounded};
  // A fixed seed gives the same sequence of lengths and changes on every run, so a failing case
  // can be repeated from its traced number.
  std::mt19937 rng(11);
  for (int a = 0; a < 2; ++a)
  {
    for (int i = 0; i < 300; ++i)
    {
      // A multiple of 25 is also a multiple of 5, so the lengths up to 65536 go to the Random
      // case: 12 of the 300 rounds for each algorithm. The other rounds have 1 to 3000 bytes.
      const size_t n = (i % 25 == 0) ? 1 + rng() % 65536 : 1 + rng() % 3000;
      std::vector<char> in;
      switch (i % 5)
      {
      case 0: in = Random(n, i); break;
      case 1: in = Text(n, i); break;
      case 2: in = Zeros(n); break;
      case 3:
        in = Text(n, i);
        // Steps of 1 to 64 bytes scatter random values through the text, which breaks long matches
        // into short ones with literals between them.
        for (size_t k = 0; k < n; k += 1 + rng() % 64)
          in[k] = static_cast<char>(rng());
        break;
      default:
        // Long zero runs between random stretches: long literal runs and long matches.
        in = Random(n, i);
        for (size_t k = rng() % n; k < n && k < n / 2 + 40000; ++k)
          in[k] = 0;
        break;
      }
      SCOPED_TRACE("algorithm " + std::to_string(a) + " case " + std::to_string(i) + " n " + std::to_string(n));
      std::vector<unsigned char> packed(CYCompressBound(static_cast<unsigned>(n)));
      lzo_uint packedLen = 0;
      ASSERT_EQ(LZO_E_OK, kReferenceCompressors[a](reinterpret_cast<const lzo_bytep>(in.data()), n,
                                                   packed.data(), &packedLen, work.data()));
      // The bounded decoder gets exactly n bytes, while the unchecked one gets 1024 spare.
      std::vector<unsigned char> mine(n), theirs(n + 1024);
      // For the bounded decoders the length is also an input: mineLen tells them how much room
      // there is. A successful decode must leave it at n.
      lzo_uint mineLen = n, theirsLen = theirs.size();
      ASSERT_EQ(LZO_E_OK, ours[a](packed.data(), packedLen, mine.data(), &mineLen, nullptr));
      ASSERT_EQ(LZO_E_OK, kReferenceDecoders[a](packed.data(), packedLen, theirs.data(), &theirsLen, nullptr));
      ASSERT_EQ(n, mineLen);
      ASSERT_EQ(n, theirsLen);
      ASSERT_EQ(0, std::memcmp(mine.data(), in.data(), n));
      ASSERT_EQ(0, std::memcmp(theirs.data(), in.data(), n));
      // One byte short of room: an output overrun, never a write past it.
      if (n > 1)
      {
        // For n = 100 the block holds 99 bytes, so the last byte of a valid stream has nowhere to
        // go.
        std::unique_ptr<unsigned char[]> tight(new unsigned char[n - 1]);
        lzo_uint tightLen = n - 1;
        EXPECT_EQ(LZO_E_OUTPUT_OVERRUN, ours[a](packed.data(), packedLen, tight.get(), &tightLen, nullptr));
        EXPECT_LE(tightLen, n - 1);
      }
    }
  }
}

TEST(Codec, BoundedLzo1DecodersRefuseHostileStreams)
{
  // Each stream has one expected code per decoder, so the two formats may differ in how they fail
  // without needing separate tables.
  struct Case
  {
    const char* name;
    std::vector<unsigned char> stream;
    int lzo1;
    int lzo1a;
  };
  const Case cases[] = {
      // A literal run of 5 with only 2 bytes behind it.
      {"literal past input end", {5, 'a', 'b'}, LZO_E_INPUT_OVERRUN, LZO_E_INPUT_OVERRUN},
      // A 0 marker with its length byte missing.
      {"run length missing", {0}, LZO_E_INPUT_OVERRUN, LZO_E_INPUT_OVERRUN},
      // Long run of 32768 bytes from a 2-byte stream.
      {"long run past input", {0, 255}, LZO_E_INPUT_OVERRUN, LZO_E_INPUT_OVERRUN},
      // A match before anything was written.
      {"match before start", {0x40, 0x00}, LZO_E_LOOKBEHIND_OVERRUN, LZO_E_LOOKBEHIND_OVERRUN},
      // One literal, then a match reaching 8 KiB back.
      {"match far back", {1, 'a', 0x5F, 0xFF}, LZO_E_LOOKBEHIND_OVERRUN, LZO_E_LOOKBEHIND_OVERRUN},
      // A match marker with its offset byte missing.
      {"offset missing", {1, 'a', 0x40}, LZO_E_INPUT_OVERRUN, LZO_E_INPUT_OVERRUN},
      // A long match with its length byte missing.
      {"long length missing", {1, 'a', 0xE0, 0x00}, LZO_E_INPUT_OVERRUN, LZO_E_INPUT_OVERRUN},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    unsigned char out[64];
    lzo_uint outLen = sizeof out;
    EXPECT_EQ(c.lzo1, CYLzo1DecompressBounded(c.stream.data(), c.stream.size(), out, &outLen, nullptr));
    // The first decoder received outLen by pointer and may have changed it, so the capacity is set
    // again for the second.
    outLen = sizeof out;
    EXPECT_EQ(c.lzo1a, CYLzo1aDecompressBounded(c.stream.data(), c.stream.size(), out, &outLen, nullptr));
  }
  // About 90x expansion: one literal, then long matches of 264 bytes each.
  std::vector<unsigned char> bomb = {1, 'a'};
  // In total 1 + 200 * 264 = 52801 bytes would come out of 602. After the literal and 124 matches
  // 32737 bytes are written, and the 125th match no longer fits in 32767, so the decoder has to
  // stop there.
  for (int i = 0; i < 200; ++i)
  {
    bomb.push_back(0xE0);
    bomb.push_back(0x00);
    bomb.push_back(0xFF);
  }
  std::unique_ptr<unsigned char[]> out(new unsigned char[CY_EXPAND_CAPACITY]);
  lzo_uint outLen = CY_EXPAND_CAPACITY;
  EXPECT_EQ(LZO_E_OUTPUT_OVERRUN, CYLzo1DecompressBounded(bomb.data(), bomb.size(), out.get(), &outLen, nullptr));
  EXPECT_LE(outLen, CY_EXPAND_CAPACITY);
}

TEST(Codec, HostileInputFailsWithoutOverrun)
{
  std::mt19937 rng(5);
  const std::vector<char> big = Text(40000);
  for (int type : AllTypes())
  {
    Holder h(type);
    const std::vector<char> packed = h.compress(Text(32767));
    ASSERT_FALSE(packed.empty());
    const std::vector<char> original = Text(32767);

    // Truncated: a failure, or for the formats without an end marker (lzo1,
    // lzo1a) at most a prefix of the original.
    for (size_t cut : {size_t(1), size_t(2), packed.size() / 3, packed.size() / 2, packed.size() - 1})
    {
      SCOPED_TRACE(trace(type, "truncated") + " at " + std::to_string(cut));
      std::vector<char> back;
      const int rc = h.expand(std::vector<char>(packed.begin(), packed.begin() + cut), &back);
      if (rc == 1)
      {
        EXPECT_TRUE(type == 1 || type == 2);
        // Strictly shorter, because even the smallest cut takes away something that the full
        // stream needed.
        EXPECT_LT(back.size(), original.size());
        EXPECT_EQ(0, std::memcmp(back.data(), original.data(), back.size()));
      }
    }
    // Random bytes and randomly damaged streams.
    for (int i = 0; i < 200; ++i)
    {
      // Odd rounds use pure noise of 1 to 2000 bytes. Even rounds start from a valid stream and
      // overwrite four positions, which gets the decoder further in before it meets the damage.
      std::vector<char> junk = i % 2 ? Random(1 + rng() % 2000, i) : packed;
      if (i % 2 == 0)
        for (int k = 0; k < 4; ++k)
          junk[rng() % junk.size()] = static_cast<char>(rng());
      std::vector<char> back;
      // The return code is ignored on purpose in this loop: a damaged stream can still be
      // decodable. What must hold is the capacity, checked here and inside expand.
      h.expand(junk, &back);
      ASSERT_LE(back.size(), CY_EXPAND_CAPACITY);
    }
    // A valid stream that expands past 32767.
    {
      SCOPED_TRACE(trace(type, "expands past 32767"));
      // The compressor accepts 40000 bytes, so the stream itself is valid and the refusal can come
      // only from the expanding side.
      std::vector<char> bigPacked = h.compress(big);
      ASSERT_FALSE(bigPacked.empty());
      EXPECT_NE(1, h.expand(bigPacked, nullptr));
      // And with a smaller caller capacity than 32767.
      EXPECT_NE(1, h.expand(packed, nullptr, 1000));
    }
  }
}

TEST(Codec, LzoInputLengthLimit)
{
  for (int type = 1; type <= 9; ++type)
  {
    SCOPED_TRACE(trace(type, "65536/65537"));
    Holder h(type);
    // 65537 bytes: -9, checked before the lock.
    EXPECT_TRUE(FinishesWhileLockHeld(h.lock, [&] { EXPECT_EQ(-9, h.expand(Random(65537), nullptr)); }));
    // Exactly 65536 bytes reach the decoder: a decoder's code, not -9.
    const int rc = h.expand(Random(65536), nullptr);
    EXPECT_NE(-9, rc);
    EXPECT_NE(1, rc);
    // 65536 literal bytes of lzo1 framing: proceeds and fails only for room.
    if (type == 1)
    {
      std::vector<char> runs;
      // Each round adds 32 bytes: a length byte of 31 and 31 literals. 2048 rounds make 65536
      // bytes, which would expand to 2048 * 31 = 63488, well past the 32767 available. The decoder
      // therefore runs out of room, not out of input.
      while (runs.size() + 32 <= 65536)
      {
        runs.push_back(31);
        runs.insert(runs.end(), 31, 'r');
      }
      while (runs.size() < 65536)
        runs.push_back(0);  // trailing 0 markers: run-length bytes
      ASSERT_EQ(65536u, runs.size());
      EXPECT_EQ(LZO_E_OUTPUT_OVERRUN, h.expand(runs, nullptr));
    }
  }
}

TEST(Codec, IncompressibleInputIntoExactDestinationFails)
{
  const std::vector<char> in = Random(32767, 9);
  for (int type : AllTypes())
  {
    SCOPED_TRACE(trace(type, "incompressible"));
    Holder h(type);
    std::unique_ptr<char[]> dst(new char[32767]);
    unsigned outLen = 32767;
    // Compress reports a lack of room as -1 for every type here, whichever library is behind it.
    const int rc = h.process.Compress(in.data(), 32767, dst.get(), &outLen);
    // Every codec grows random input; the destination is exact, so ASan
    // catches a write past it.
    EXPECT_EQ(-1, rc);
  }
}

TEST(Codec, WorstCaseBoundHoldsForEveryType)
{
  for (int type : AllTypes())
  {
    Holder h(type);
    for (unsigned n : {1u, 15u, 16u, 100u, 1000u, 4096u, 32767u, 65536u})
    {
      SCOPED_TRACE(trace(type, "bound") + " " + std::to_string(n));
      const std::vector<char> in = Random(n, n);
      // The buffer has exactly the computed bound, so a bound that was too small for any type
      // would make the compression fail, not just the comparison after it.
      const unsigned bound = CYCompressBound(n);
      std::unique_ptr<char[]> dst(new char[bound]);
      unsigned outLen = bound;
      ASSERT_EQ(1, h.process.Compress(in.data(), n, dst.get(), &outLen));
      EXPECT_LE(outLen, bound);
    }
  }
}

TEST(Codec, ZlibIsToldTheRealCapacity)
{
  Holder h(0);
  const std::vector<char> in = Random(1000);
  // 1000 random bytes cannot shrink to 500, so this succeeds only if the codec ignores the
  // capacity it is given.
  std::unique_ptr<char[]> dst(new char[500]);
  unsigned outLen = 500;
  EXPECT_EQ(-1, h.process.Compress(in.data(), 1000, dst.get(), &outLen));
  // zlib reports a too-small output as Z_BUF_ERROR.
  std::vector<char> packed = h.compress(Text(32767));
  std::unique_ptr<char[]> small(new char[100]);
  char* p = small.get();
  outLen = 100;
  // Decompress hands zlib's own error code through, whereas Compress above turned its failure into
  // -1. Callers that tell the codes apart can do so only when expanding.
  EXPECT_EQ(Z_BUF_ERROR, h.process.Decompress(packed.data(), static_cast<unsigned>(packed.size()), &p, &outLen));
  // Noise is rejected as bad data even though there is plenty of room, so the two zlib errors stay
  // distinct.
  EXPECT_EQ(Z_DATA_ERROR, h.expand(Random(100), nullptr));
}

TEST(Codec, HolderWithoutCodecFailsCleanly)
{
  for (int type : {-1, 11, 99, 1 << 30})
  {
    SCOPED_TRACE(trace(type, "no codec"));
    Holder h(type);
    EXPECT_FALSE(h.process.HasCodec());
    char dst[64];
    char* p = dst;
    unsigned outLen = sizeof dst;
    EXPECT_EQ(-1, h.process.Compress("abc", 3, dst, &outLen));
    EXPECT_EQ(-1, h.process.Decompress("abc", 3, &p, &outLen));
    // The empty-input check comes before the one for a missing codec: zero length gives -4 here,
    // while three bytes gave -1.
    EXPECT_EQ(-4, h.process.Compress("abc", 0, dst, &outLen));
  }
  // Built with neither a type nor a lock, and the calls must still return an error.
  CYCompressionProcess empty;
  char dst[8];
  char* p = dst;
  unsigned outLen = sizeof dst;
  EXPECT_EQ(-1, empty.Compress("abc", 3, dst, &outLen));
  EXPECT_EQ(-1, empty.Decompress("abc", 3, &p, &outLen));
}

TEST(Codec, EmptyInputGivesMinusFourWithoutCallingTheCodec)
{
  for (int type : AllTypes())
  {
    SCOPED_TRACE(trace(type, "empty"));
    Holder h(type);
    // The counter is compared with its value from before the calls, so work done while the Holder
    // was being built does not count.
    const int calls = yxcd_test::MemoryCalls();
    char dst[16];
    char* p = dst;
    // An arbitrary marker value. Finding it unchanged afterwards shows that the early return
    // leaves the caller's length alone, for both calls.
    unsigned outLen = 12345;
    // The lock is held elsewhere: a call reaching the codec would block.
    EXPECT_TRUE(FinishesWhileLockHeld(h.lock, [&] {
      // The pointer is valid and only the length is 0, so it is the length that decides.
      EXPECT_EQ(-4, h.process.Compress("x", 0, dst, &outLen));
      EXPECT_EQ(-4, h.process.Decompress("x", 0, &p, &outLen));
    }));
    EXPECT_EQ(12345u, outLen);
    EXPECT_EQ(calls, yxcd_test::MemoryCalls());
  }
}

TEST(Codec, FailedLzoInitFailsEveryCall)
{
  // Switched on before any Holder is built, so construction also happens in the failed state. The
  // loop uses only non-fatal checks, which means a mismatch cannot leave the function before the
  // switch is turned off again.
  CYLzo::FailInitForTest(true);
  for (int type = 1; type <= 9; ++type)
  {
    SCOPED_TRACE(trace(type, "lzo_init failed"));
    Holder h(type);
    char dst[256];
    char* p = dst;
    unsigned outLen = sizeof dst;
    EXPECT_EQ(-1, h.process.Compress("abcabcabc", 9, dst, &outLen));
    outLen = sizeof dst;
    // The literal is split because a hex escape takes every hex digit that follows it; written in
    // one piece, a, b and c would become part of the escape. The four bytes are a run length of 3
    // and its three literals.
    EXPECT_EQ(-1, h.process.Decompress("\x03" "abc", 4, &p, &outLen));
  }
  CYLzo::FailInitForTest(false);
  // A Holder built after the switch is off compresses normally, so an earlier failure is not
  // remembered.
  Holder ok(6);
  EXPECT_FALSE(ok.compress(Text(100)).empty());
}

TEST(Codec, LzoTypeReadAtEveryCall)
{
  // The codec reads the type through its pointer: a value outside 1-9 later fails.
  Holder h(6);
  std::vector<char> packed = h.compress(Text(500));
  ASSERT_FALSE(packed.empty());
  // Changed behind the codec's back, with no new process built. Both directions must notice that
  // 12 is out of range on their next call.
  h.type = 12;
  EXPECT_EQ(-1, h.expand(packed, nullptr));
  EXPECT_TRUE(h.compress(Text(500)).empty());
  h.type = 7;  // lzo1y reads lzo1x's stream differently or fails; it must not crash
  h.expand(packed, nullptr);
}

TEST(Codec, CompressBoundSaturates)
{
  // The first two values follow n + n / 8 + 256 in whole numbers: 1 / 8 is 0, and 32767 / 8 is
  // 4095. For 0xFFFFFFF0 the same sum would wrap around in 32 bits and give a tiny buffer size, so
  // the largest unsigned value is expected instead.
  EXPECT_EQ(256u + 1u, CYCompressBound(1));
  EXPECT_EQ(32767u + 4095u + 256u, CYCompressBound(32767));
  EXPECT_EQ(0xFFFFFFFFu, CYCompressBound(0xFFFFFFF0u));
}
