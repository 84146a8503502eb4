// The stream handler's reassembly, on the socket-free core configured as the
// handler configures it: every split position, seeded random chunkings, and
// hostile headers.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pipeline/CYCompressor.h"
#include "pipeline/CYFragmentor.h"
#include "pipeline/YStreamCore.h"

namespace
{
// Records what the core hands out, in order, so a test can compare it with what went in. Bodies
// that do not expand are only counted, and stopped() stays false, so the sink itself does not end
// a feed early.
struct Collect : YStreamCore::Sink
{
  std::vector<std::string> messages;
  int failed = 0;
  // The string is built from pointer and length, so a body with zero bytes in it keeps its full
  // size and an empty body still adds an entry.
  void deliverBody(const char* data, unsigned len) override { messages.emplace_back(data, len); }
  void decompressFailed(int) override { ++failed; }
  bool stopped() override { return false; }
};

struct Codec
{
  const char* name;
  bool enabled;
  COMPRESSION_TYPE type;
};

// Indexed by the second test parameter. "Off" still names a codec because the compressor's
// constructor takes one even when compression is disabled.
const Codec kCodecs[] = {{"Off", false, COMPRESSION_ZLIB},
                         {"Zlib", true, COMPRESSION_ZLIB},
                         {"Lzo1x", true, COMPRESSION_LZO_1X}};
// Indexed by the first test parameter. The order must match the names in ParamName, which uses the
// same index, or failures would be reported under the wrong kind.
const FRAGMENTATION_TYPE kKinds[] = {FRAGMENTATION_STRING, FRAGMENTATION_MSB_FIRST, FRAGMENTATION_LSB_FIRST};

// Builds n bytes from a short word list, so the text repeats and can shrink under a codec. The
// same n and seed give the same text, and n = 0 skips the loop and gives an empty message.
std::string Message(size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "frame ", "bus ", "42 ", "\0zero "};
  std::string s;
  while (s.size() < n)
  {
    const char* w = words[rng() % 6];
    // strlen would stop at the leading zero byte and append nothing, so the length of that word is
    // given as 6: the zero, four letters and a space.
    s.append(w, w[0] == 0 ? 6 : std::strlen(w));
  }
  // The last word may overshoot n. For n = 8, "alpha " twice makes 12 bytes, which are cut to
  // "alpha al".
  s.resize(n);
  return s;
}

// The handler's receive side: the core with empty bodies as messages.
struct Receiver
{
  // The declaration order matters: the compressor is given the lock's address and the core the
  // compressor's, so each is built before its user and destroyed after it.
  YLock lock;
  CYCompressor compressor;
  YStreamCore core;
  Collect sink;
  Receiver(FRAGMENTATION_TYPE kind, const Codec& c) : compressor(c.enabled, c.type, &lock)
  {
    core.setCompressor(&compressor);
    core.setFragmentationType(kind);
    core.setEmptyBody(YStreamCore::EMPTY_DELIVERED);
    // The ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // allocation is only recorded here.
    EXPECT_TRUE(core.allocate());
  }
};

// Frames messages the way a sender does, without the send limit, so the
// largest frames a receiver accepts can be made.
std::string Frames(FRAGMENTATION_TYPE kind, const Codec& c, const std::vector<std::string>& messages)
{
  YLock lock;
  CYCompressor compressor(c.enabled, c.type, &lock);
  CYFragmentor fragmentor(kind);
  std::string wire;
  // Sized for 70,000 input bytes, above the largest message Sizes makes, with 8 more for the
  // header, which is 4 or 5 bytes long.
  std::vector<char> body(CYCompressBound(70000)), frame(CYCompressBound(70000) + 8);
  for (const std::string& m : messages)
  {
    // An empty message bypasses the codec, so its frame is a bare header with length 0 rather than
    // a compressed empty stream.
    int n = m.empty() ? 0
                      : compressor.Compress(body.data(), m.data(), static_cast<unsigned>(m.size()),
                                            static_cast<unsigned>(body.size()));
    EXPECT_TRUE(m.empty() || n > 0);
    int f = fragmentor.FragmentPacket(frame.data(), body.data(), n, static_cast<int>(frame.size()));
    EXPECT_EQ(f, n + fragmentor.GetHeaderLength());
    wire.append(frame.data(), static_cast<size_t>(f));
  }
  return wire;
}

// One uncompressed frame with the text header: Frame("x") is "00001x".
std::string Frame(const std::string& body) { return Frames(FRAGMENTATION_STRING, kCodecs[0], {body}); }

// Lists messages whose sizes sit around the header length, with empty ones between others. For the
// 5-byte text header the small set is 1, 0, 4, 5, 100, 0 and 1 bytes. The seed rises with each
// message, so equal sizes still differ in how they were drawn.
std::vector<std::string> Sizes(FRAGMENTATION_TYPE kind, const Codec& c, bool big)
{
  const size_t h = CYFragmentor(kind).GetHeaderLength();
  // With compression on a receiver expands at most 32,767 bytes; with it off
  // a frame may carry up to 65,535 bytes with its header.
  const size_t largest = c.enabled ? 32767 : 65535 - h;
  std::vector<size_t> sizes = {1, 0, h - 1, h, 100, 0, 1};
  // 32,762 bytes plus a 5-byte header fill one 32,767-byte receive exactly when compression is
  // off. The largest size stands twice, so one big frame also follows closely on another.
  if (big)
    sizes = {1, 0, h - 1, 32762, h, largest, 100, 0, largest, 1};
  std::vector<std::string> out;
  unsigned seed = 7;
  for (size_t n : sizes)
    out.push_back(Message(n, seed++));
  return out;
}

class ReassemblerTable : public ::testing::TestWithParam<std::tuple<int, int>>
{
protected:
  FRAGMENTATION_TYPE kind() const { return kKinds[std::get<0>(GetParam())]; }
  const Codec& codec() const { return kCodecs[std::get<1>(GetParam())]; }
};

// The ASSERT macros leave only this helper, not the calling test. Bodies are compared with ==
// inside ASSERT_TRUE, so a mismatch names the message index instead of printing up to 64 KB.
void ExpectSame(const std::vector<std::string>& want, const Collect& got, const std::string& where)
{
  ASSERT_EQ(got.failed, 0) << where;
  ASSERT_EQ(got.messages.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(got.messages[i] == want[i]) << where << " message " << i;
}

TEST_P(ReassemblerTable, EveryTwoWaySplitOfSmallFrames)
{
  const std::vector<std::string> msgs = Sizes(kind(), codec(), false);
  const std::string wire = Frames(kind(), codec(), msgs);
  // Both ends are included, so the first or the second feed can be empty and must still return 0.
  // With the text header and no codec the wire is 35 header and 111 body bytes, which makes 147
  // cuts.
  for (size_t cut = 0; cut <= wire.size(); ++cut)
  {
    // A new receiver for each cut keeps bytes held back in one round from reaching the next.
    Receiver r(kind(), codec());
    ASSERT_EQ(r.core.feed(wire.data(), static_cast<int>(cut), r.sink), 0);
    ASSERT_EQ(r.core.feed(wire.data() + cut, static_cast<int>(wire.size() - cut), r.sink), 0);
    ExpectSame(msgs, r.sink, "cut " + std::to_string(cut));
  }
}

// Receives are at most 32,767 bytes, as the handler's are.
void FeedChunked(Receiver& r, const std::string& wire, size_t from, size_t to)
{
  while (from < to)
  {
    size_t n = to - from < 32767 ? to - from : 32767;
    ASSERT_EQ(r.core.feed(wire.data() + from, static_cast<int>(n), r.sink), 0);
    from += n;
  }
}

TEST_P(ReassemblerTable, SplitsAroundEveryBoundaryOfLargeFrames)
{
  const std::vector<std::string> msgs = Sizes(kind(), codec(), true);
  const std::string wire = Frames(kind(), codec(), msgs);
  const size_t h = static_cast<size_t>(CYFragmentor(kind()).GetHeaderLength());
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t i = 0; i < msgs.size(); ++i)
  {
    for (size_t d = 0; d <= h + 2; ++d)
    {
      cuts.push_back(at + d);
      // at is unsigned, so near the start of the stream at - d would wrap to a huge offset without
      // this check.
      if (at >= d)
        cuts.push_back(at - d);
    }
    // The frame's framed length, read back from the stream.
    char header[8] = {0};
    std::memcpy(header, wire.data() + at, h);
    at += h + static_cast<size_t>(CYFragmentor(kind()).GetPacketLength(header));
  }
  // Confirms that the walk over the headers ended exactly at the end of the wire; otherwise the
  // cuts would not lie on real boundaries.
  ASSERT_EQ(at, wire.size());
  for (size_t c = 0; c < wire.size(); c += 4099)
    cuts.push_back(c);
  for (size_t cut : cuts)
  {
    // The last message is one byte, so its frame is h + 1 long and the offset h + 2 lies one past
    // the end.
    if (cut > wire.size())
      continue;
    Receiver r(kind(), codec());
    FeedChunked(r, wire, 0, cut);
    FeedChunked(r, wire, cut, wire.size());
    ExpectSame(msgs, r.sink, "cut " + std::to_string(cut));
  }
}

TEST_P(ReassemblerTable, TwentySeededRandomChunkings)
{
  const std::vector<std::string> msgs = Sizes(kind(), codec(), true);
  const std::string wire = Frames(kind(), codec(), msgs);
  for (unsigned seed = 1; seed <= 20; ++seed)
  {
    // The sequence of mt19937 is fixed by the standard, so the seed in a failure message is enough
    // to replay the chunks.
    std::mt19937 rng(seed);
    Receiver r(kind(), codec());
    size_t at = 0;
    while (at < wire.size())
    {
      // Small and large chunks alike, never more than one receive.
      size_t n = rng() % 2 ? rng() % 16 + 1 : rng() % 32767 + 1;
      if (n > wire.size() - at)
        n = wire.size() - at;
      ASSERT_EQ(r.core.feed(wire.data() + at, static_cast<int>(n), r.sink), 0);
      at += n;
    }
    ExpectSame(msgs, r.sink, "seed " + std::to_string(seed));
  }
}

// Turns the index pair into the test's suffix: (1, 2) becomes "MsbFirstLzo1x".
std::string ParamName(const ::testing::TestParamInfo<std::tuple<int, int>>& info)
{
  static const char* kinds[] = {"String", "MsbFirst", "LsbFirst"};
  return std::string(kinds[std::get<0>(info.param)]) + kCodecs[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(KindsAndCodecs, ReassemblerTable,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0, 3)), ParamName);

// The first feed ends inside the header; the second supplies its last two digits and the body, so
// "00003" and "abc" only exist once the core has joined them.
TEST(ReassemblerEdges, HeaderOnlyTailWaitsForItsBody)
{
  Receiver r(FRAGMENTATION_STRING, kCodecs[0]);
  ASSERT_EQ(r.core.feed("000", 3, r.sink), 0);
  EXPECT_TRUE(r.sink.messages.empty());
  ASSERT_EQ(r.core.feed("03abc", 5, r.sink), 0);
  ASSERT_EQ(r.sink.messages.size(), 1u);
  EXPECT_EQ(r.sink.messages[0], "abc");
}

// A buffer holding just a header gives no message yet, even when the length is 0. The empty
// message comes with the next bytes, ahead of "x".
TEST(ReassemblerEdges, AWholeHeaderAloneIsKeptEvenForAnEmptyMessage)
{
  Receiver r(FRAGMENTATION_STRING, kCodecs[0]);
  ASSERT_EQ(r.core.feed("00000", 5, r.sink), 0);
  EXPECT_TRUE(r.sink.messages.empty());
  ASSERT_EQ(r.core.feed("00001x", 6, r.sink), 0);
  ASSERT_EQ(r.sink.messages.size(), 2u);
  EXPECT_EQ(r.sink.messages[0], "");
  EXPECT_EQ(r.sink.messages[1], "x");
}

TEST(ReassemblerEdges, ABodyThatDoesNotExpandIsDroppedAndTheNextFramesStillCome)
{
  Receiver r(FRAGMENTATION_STRING, kCodecs[1]);
  std::string wire = Frames(FRAGMENTATION_STRING, kCodecs[1], {"first"});
  // The length in the header is right, so the core can step over the bad body and find the next
  // header.
  wire += "00004" + std::string("\xff\xfe\xfd\xfc", 4);  // not a zlib stream
  wire += Frames(FRAGMENTATION_STRING, kCodecs[1], {"", "after"});
  ASSERT_EQ(r.core.feed(wire.data(), static_cast<int>(wire.size()), r.sink), 0);
  EXPECT_EQ(r.sink.failed, 1);
  ASSERT_EQ(r.sink.messages.size(), 3u);
  EXPECT_EQ(r.sink.messages[0], "first");
  EXPECT_EQ(r.sink.messages[1], "");
  EXPECT_EQ(r.sink.messages[2], "after");
}

// Without the option the core keeps the proactor TCP handlers' rule.
TEST(ReassemblerEdges, EmptyBodyOutcomesAreTheOwnersChoice)
{
  const std::string wire = "00000" + Frame("x");
  struct Case
  {
    YStreamCore::EmptyBody option;
    int rc;
    size_t delivered;
    int failed;
  } cases[] = {{YStreamCore::EMPTY_BREAKS, -1, 0, 0},
               {YStreamCore::EMPTY_SKIPPED, 0, 1, 1},
               {YStreamCore::EMPTY_DELIVERED, 0, 2, 0}};
  for (const Case& c : cases)
  {
    Receiver r(FRAGMENTATION_STRING, kCodecs[0]);
    // Replaces the choice the Receiver constructor made. The wire is "0000000001x": breaking loses
    // the "x" too, skipping reports one failure and delivers "x", and delivering gives "" and "x".
    r.core.setEmptyBody(c.option);
    EXPECT_EQ(r.core.feed(wire.data(), static_cast<int>(wire.size()), r.sink), c.rc) << c.option;
    EXPECT_EQ(r.sink.messages.size(), c.delivered) << c.option;
    EXPECT_EQ(r.sink.failed, c.failed) << c.option;
  }
}

struct Hostile
{
  const char* name;
  FRAGMENTATION_TYPE kind;
  std::string header;
  size_t tail;  // bytes that follow the header
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class ReassemblerHostile : public ::testing::TestWithParam<Hostile>
{
};

// A good frame, the hostile header with its tail, a good frame: the first
// comes, the stream is broken at the header, nothing comes after it.
TEST_P(ReassemblerHostile, BreaksTheStreamWithoutOverrunOrLoop)
{
  const Hostile& c = GetParam();
  Receiver r(c.kind, kCodecs[0]);
  std::string wire = Frames(c.kind, kCodecs[0], {"before"}) + c.header + std::string(c.tail, 'q') +
                     Frames(c.kind, kCodecs[0], {"after"});
  int rc = 0;
  // Stops at the first non-zero result, as a handler would stop reading. With a 40,000-byte tail
  // the wire is longer than one receive.
  for (size_t at = 0; at < wire.size() && rc == 0; at += 32767)
  {
    const size_t n = wire.size() - at < 32767 ? wire.size() - at : 32767;
    rc = r.core.feed(wire.data() + at, static_cast<int>(n), r.sink);
  }
  EXPECT_EQ(rc, -1);
  ASSERT_EQ(r.sink.messages.size(), 1u);
  EXPECT_EQ(r.sink.messages[0], "before");
}

// The lengths are negative or above what a frame may carry; 65,536 is one more than 65,535.
// "-0005" plus its 5 header bytes makes 0, so a parser advancing by that sum would stand still.
// The explicit string length 4 keeps the zero bytes in the binary headers.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReassemblerHostile,
    ::testing::Values(Hostile{"Digits99999", FRAGMENTATION_STRING, "99999", 40000},
                      Hostile{"Minus0001", FRAGMENTATION_STRING, "-0001", 10},
                      Hostile{"MinusFive", FRAGMENTATION_STRING, "-0005", 10},
                      Hostile{"MsbAllOnes", FRAGMENTATION_MSB_FIRST, std::string("\xff\xff\xff\xff", 4), 10},
                      Hostile{"LsbAllOnes", FRAGMENTATION_LSB_FIRST, std::string("\xff\xff\xff\xff", 4), 10},
                      Hostile{"MsbSignBit", FRAGMENTATION_MSB_FIRST, std::string("\x80\x00\x00\x00", 4), 10},
                      Hostile{"LsbSignBit", FRAGMENTATION_LSB_FIRST, std::string("\x00\x00\x00\x80", 4), 10},
                      Hostile{"Msb65536", FRAGMENTATION_MSB_FIRST, std::string("\x00\x01\x00\x00", 4), 40000},
                      Hostile{"Lsb65536", FRAGMENTATION_LSB_FIRST, std::string("\x00\x00\x01\x00", 4), 40000}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// Five letters give the length 0, so they are consumed as an empty frame and the next header is
// found at offset 5.
TEST(ReassemblerHostileText, LettersReadAsAnEmptyMessageAndParsingGoesOn)
{
  Receiver r(FRAGMENTATION_STRING, kCodecs[0]);
  const std::string wire = "abcde" + Frame("x");
  ASSERT_EQ(r.core.feed(wire.data(), static_cast<int>(wire.size()), r.sink), 0);
  ASSERT_EQ(r.sink.messages.size(), 2u);
  EXPECT_EQ(r.sink.messages[0], "");
  EXPECT_EQ(r.sink.messages[1], "x");
}
}  // namespace
