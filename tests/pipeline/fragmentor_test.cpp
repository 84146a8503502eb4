/*
 * Checks that CYFragmentor puts a length header in front of a payload and reads the same length
 * back. Type 1 is expected to write four bytes high byte first, type 2 four bytes low byte first,
 * and the other values used here five decimal digits. Tables pin the exact bytes, a seeded loop
 * feeds the output of FragmentPacket to GetPacketLength, and refused lengths must give -1 with the
 * destination untouched. The last tests use the shared holders from CYStaticFragmentor, first
 * before main and then from several threads at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/CYFragmentor.h"

namespace
{
// Used from a static initialiser in this file, before main.
const int g_headerAtStaticInit = CYStaticFragmentor(CY_SFRAG_ACTIVE_UNPACKER).GetHeaderLength();

// Byte i starts at text offset 3 * i, two digits and a space, and HeaderBytesOnTheWire relies on
// that spacing to turn the table back into bytes.
std::string hexOf(const char* p, int n)
{
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i)
  {
    // Where char is signed, a byte such as 0xFF would otherwise shift to a negative index into
    // digits.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (i)
      s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

struct HeaderCase
{
  int type;
  int len;
  const char* header;  // hex bytes
};

// For example 300 is 0x12C: the digits 00300, then 00 00 01 2C high byte first and 2C 01 00 00 low
// byte first. Types 7 and -1 expect the same digits as type 0.
const HeaderCase kHeaders[] = {
    {0, 0, "30 30 30 30 30"},        {0, 1, "30 30 30 30 31"},
    {0, 300, "30 30 33 30 30"},      {0, 65535, "36 35 35 33 35"},
    {0, 99999, "39 39 39 39 39"},    {7, 0, "30 30 30 30 30"},
    {7, 300, "30 30 33 30 30"},      {7, 65535, "36 35 35 33 35"},
    {7, 99999, "39 39 39 39 39"},    {-1, 300, "30 30 33 30 30"},
    {1, 0, "00 00 00 00"},           {1, 1, "00 00 00 01"},
    {1, 300, "00 00 01 2C"},         {1, 65535, "00 00 FF FF"},
    {1, 99999, "00 01 86 9F"},       {1, 0x12345678, "12 34 56 78"},
    {2, 0, "00 00 00 00"},           {2, 1, "01 00 00 00"},
    {2, 300, "2C 01 00 00"},         {2, 65535, "FF FF 00 00"},
    {2, 99999, "9F 86 01 00"},       {2, 0x12345678, "78 56 34 12"},
};
}  // namespace

TEST(Fragmentor, HeaderBytesOnTheWire)
{
  for (const HeaderCase& c : kHeaders)
  {
    SCOPED_TRACE("type " + std::to_string(c.type) + " len " + std::to_string(c.len));
    CYFragmentor f(static_cast<FRAGMENTATION_TYPE>(c.type));
    const int hl = (c.type == 1 || c.type == 2) ? 4 : 5;
    ASSERT_EQ(hl, f.GetHeaderLength());
    // Payload only for the small lengths; the header is what is checked.
    const int payload = c.len <= 100000 ? c.len : 0;  // header-only check above that
    // The spare byte keeps both vectors non-empty at length 0, and in dst it is the '#' that would
    // show a write past the frame.
    std::vector<char> src(payload + 1, 'x');
    std::vector<char> dst(payload + hl + 1, '#');
    if (payload == c.len)
    {
      ASSERT_EQ(c.len + hl, f.FragmentPacket(dst.data(), src.data(), c.len));
      EXPECT_EQ(c.header, hexOf(dst.data(), hl));
      EXPECT_EQ(0, std::memcmp(dst.data() + hl, src.data(), payload));
      EXPECT_EQ('#', dst[payload + hl]);
    }
    // And back from the expected bytes, through the zeroed copy callers use.
    char header[6] = {0};
    // header has six zeroed bytes and at most five are filled, so the digit form ends in a
    // terminator.
    for (int i = 0; i < hl; ++i)
      header[i] = static_cast<char>(std::stoi(std::string(c.header + 3 * i, 2), nullptr, 16));
    EXPECT_EQ(c.len, f.GetPacketLength(header));
  }
}

TEST(Fragmentor, ParsesHeaders)
{
  struct ParseCase
  {
    int type;
    const char header[6];
    int expected;
  };
  // The digit form is read leniently: leading white space and a sign are accepted, the first other
  // character ends the number, and no digits give 0, so "12a45" is 12.
  const ParseCase cases[] = {
      {0, "00042", 42},  {0, "abcde", 0},   {0, " 0042", 42},    {0, "-0001", -1},
      {0, "+0042", 42},  {0, "12a45", 12},  {0, "\t\n 42", 42},  {0, "", 0},
      {0, "99999", 99999}, {7, "00042", 42},
      {1, {'\x80', 0, 0, 0}, static_cast<int>(0x80000000u)},
      {1, {'\xFF', '\xFF', '\xFF', '\xFF'}, -1},
      {2, {0, 0, 0, '\x80'}, static_cast<int>(0x80000000u)},
  };
  for (const ParseCase& c : cases)
  {
    SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " header " + hexOf(c.header, 5));
    CYFragmentor f(static_cast<FRAGMENTATION_TYPE>(c.type));
    EXPECT_EQ(c.expected, f.GetPacketLength(c.header));
  }
  // A four-byte value from 2^31 up parses negative: callers must reject it.
  CYFragmentor msb(FRAGMENTATION_MSB_FIRST);
  EXPECT_LT(msb.GetPacketLength("\x80\x00\x00\x00"), 0);
}

TEST(Fragmentor, StringHeaderParseStopsAtFiveCharacters)
{
  // Pointing into a stream: the digits of the payload behind must not count.
  CYFragmentor f(FRAGMENTATION_STRING);
  // The first five characters are 00123; reading on would give 123456789.
  EXPECT_EQ(123, f.GetPacketLength("00123456789"));
}

TEST(Fragmentor, RoundTripsRandomLengths)
{
  // The fixed seed makes a failing length repeatable.
  std::mt19937 rng(7);
  std::vector<char> src(100000, 'p');
  // The largest length drawn is 99999, which with a five-byte header makes 100004, so each frame
  // fits.
  std::vector<char> dst(100005);
  for (int type : {0, 1, 2})
  {
    CYFragmentor f(static_cast<FRAGMENTATION_TYPE>(type));
    for (int i = 0; i < 300; ++i)
    {
      const int len = static_cast<int>(rng() % 100000u);
      ASSERT_EQ(len + f.GetHeaderLength(), f.FragmentPacket(dst.data(), src.data(), len));
      char header[6] = {0};
      std::memcpy(header, dst.data(), f.GetHeaderLength());
      ASSERT_EQ(len, f.GetPacketLength(header));
    }
  }
}

TEST(Fragmentor, RefusesLengthsTheHeaderCannotCarry)
{
  struct RefuseCase
  {
    int type;
    int len;
  };
  // 100000 needs a sixth digit, and a negative length is refused by types 0, 1 and 2 alike. src
  // has only 16 bytes, so the refusal must come before a payload copy.
  const RefuseCase cases[] = {{0, 100000}, {0, -1}, {7, 100000}, {1, -1}, {2, -1}, {0, 1 << 30}};
  for (const RefuseCase& c : cases)
  {
    SCOPED_TRACE("type " + std::to_string(c.type) + " len " + std::to_string(c.len));
    CYFragmentor f(static_cast<FRAGMENTATION_TYPE>(c.type));
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    char src[16] = {0};
    EXPECT_EQ(-1, f.FragmentPacket(dst, src, c.len));
    for (char ch : dst)
      ASSERT_EQ('#', ch);
  }
}

TEST(Fragmentor, CapacityCheckedFramingRefusesOverflow)
{
  for (int type : {0, 1, 2})
  {
    CYFragmentor f(static_cast<FRAGMENTATION_TYPE>(type));
    const int hl = f.GetHeaderLength();
    char src[10] = "abcdefghi";
    char dst[16];
    std::memset(dst, '#', sizeof dst);
    // Nine payload bytes need 9 + hl: with a four-byte header a capacity of 12 is refused and 13
    // is enough.
    EXPECT_EQ(-1, f.FragmentPacket(dst, src, 9, 9 + hl - 1));
    EXPECT_EQ('#', dst[0]);
    EXPECT_EQ(-1, f.FragmentPacket(dst, src, 9, -1));
    EXPECT_EQ(9 + hl, f.FragmentPacket(dst, src, 9, 9 + hl));
    EXPECT_EQ('#', dst[9 + hl]);
  }
}

TEST(Fragmentor, StaticHoldersAreFiveDigitAndShared)
{
  // The 5 was stored before main, so the holder already worked during static initialisation.
  EXPECT_EQ(5, g_headerAtStaticInit);
  for (int i = 0; i < CY_SFRAG_OWNER_COUNT; ++i)
  {
    CYFragmentor& f = CYStaticFragmentor(static_cast<CYStaticFragmentorOwner>(i));
    EXPECT_EQ(5, f.GetHeaderLength());
    EXPECT_EQ(&f, &CYStaticFragmentor(static_cast<CYStaticFragmentorOwner>(i)));
  }
  EXPECT_NE(&CYStaticFragmentor(CY_SFRAG_ACTIVE_UNPACKER), &CYStaticFragmentor(CY_SFRAG_UDP_REACTOR_CONTEXT));
  // An owner value out of range, here 99, falls back to the CY_SFRAG_ACTIVE_UNPACKER holder.
  EXPECT_EQ(&CYStaticFragmentor(CY_SFRAG_ACTIVE_UNPACKER),
            &CYStaticFragmentor(static_cast<CYStaticFragmentorOwner>(99)));
}

TEST(Fragmentor, StaticHoldersServeManyThreads)
{
  std::vector<std::thread> threads;
  // One slot per thread, so the increments need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      CYFragmentor& f = CYStaticFragmentor(static_cast<CYStaticFragmentorOwner>(t % CY_SFRAG_OWNER_COUNT));
      char buf[64];
      char src[32] = "payload";
      for (int i = 0; i < 5000; ++i)
      {
        // Lengths run from 0 to 29, which keeps the read inside src and the frame inside buf.
        const int len = (i * 7 + t) % 30;
        if (f.FragmentPacket(buf, src, len) != len + 5 || f.GetPacketLength(buf) != len)
          ++failures[t];
      }
    });
  // The joins make the threads' writes to failures visible to the checks below.
  for (std::thread& th : threads)
    th.join();
  for (int n : failures)
    EXPECT_EQ(0, n);
}
