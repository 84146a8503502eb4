#include "pipeline/CYLzoBounded.h"

#include <cstring>

// Both formats are byte-oriented. A marker byte below 32 starts a literal run
// of that many bytes; 0 starts a longer run whose length follows in one byte
// (32 + b for b below 248; 280 for 248; 256 << (b - 248) above). A marker m of
// 32 or more is a match: its low five bits and the next byte give the
// distance back from the byte before the current position (13 bits), its top
// three bits the length (m >> 5) + 2, or for 7 a length of 9 + the next byte.
// lzo1a adds one rule: right after a literal run, a marker below 32 is a
// three-byte match (distance as above) followed by one literal byte, and such
// pairs repeat until a marker of 32 or more.
namespace
{
enum
{
  RUN_MIN = 32,            // markers below this are literal runs
  RUN_LONG_BASE = 248,     // long-run selector in the byte after a 0 marker
  RUN_FAST = 280,
  OFFSET_BITS = 5,
  OFFSET_MASK = (1 << OFFSET_BITS) - 1,
  LONG_MATCH_MARKER = 7 << OFFSET_BITS,
  LONG_MATCH_MIN = 9
};

class Decoder
{
public:
  Decoder(const lzo_bytep in, lzo_uint inLen, lzo_bytep out, lzo_uint capacity)
      : m_ip(in), m_ipEnd(in + inLen), m_out(out), m_op(out), m_capacity(capacity), m_error(LZO_E_OK)
  {
  }

  bool more() const { return m_error == LZO_E_OK && m_ip < m_ipEnd; }
  bool failed() const { return m_error != LZO_E_OK; }
  int error() const { return m_error; }
  lzo_uint written() const { return static_cast<lzo_uint>(m_op - m_out); }

  // Next input byte, or 0 with the input-overrun error set.
  lzo_uint next()
  {
    if (m_ip >= m_ipEnd)
    {
      fail(LZO_E_INPUT_OVERRUN);
      return 0;
    }
    return *m_ip++;
  }

  void literal(lzo_uint n)
  {
    if (failed())
      return;
    if (static_cast<lzo_uint>(m_ipEnd - m_ip) < n)
    {
      fail(LZO_E_INPUT_OVERRUN);
      return;
    }
    if (m_capacity - written() < n)
    {
      fail(LZO_E_OUTPUT_OVERRUN);
      return;
    }
    std::memcpy(m_op, m_ip, n);
    m_op += n;
    m_ip += n;
  }

  // Copies n bytes starting distance + 1 bytes back; the ranges may overlap.
  void match(lzo_uint distance, lzo_uint n)
  {
    if (failed())
      return;
    if (distance >= written())
    {
      fail(LZO_E_LOOKBEHIND_OVERRUN);
      return;
    }
    if (m_capacity - written() < n)
    {
      fail(LZO_E_OUTPUT_OVERRUN);
      return;
    }
    const lzo_bytep from = m_op - distance - 1;
    if (distance + 1 >= n)
    {
      std::memcpy(m_op, from, n);
      m_op += n;
      return;
    }
    // Overlapping: each byte may be one this match just wrote.
    for (lzo_uint i = 0; i < n; ++i)
      *m_op++ = from[i];
  }

  // The run length of a 0 marker; 0 when the input ended.
  lzo_uint runLength(bool* isLong)
  {
    lzo_uint b = next();
    *isLong = false;
    if (failed())
      return 0;
    if (b >= RUN_LONG_BASE)
    {
      *isLong = true;
      b -= RUN_LONG_BASE;
      return b == 0 ? static_cast<lzo_uint>(RUN_FAST) : static_cast<lzo_uint>(256) << b;
    }
    return b + RUN_MIN;
  }

  // A match whose marker (32 or more) has been read.
  void matchFromMarker(lzo_uint marker)
  {
    const lzo_uint distance = (marker & OFFSET_MASK) | (next() << OFFSET_BITS);
    lzo_uint n;
    if (marker >= LONG_MATCH_MARKER)
      n = LONG_MATCH_MIN + next();
    else
      n = (marker >> OFFSET_BITS) + 2;
    if (!failed())
      match(distance, n);
  }

  // lzo1a: three bytes from distance back, then one literal byte.
  void shortPair(lzo_uint marker)
  {
    const lzo_uint distance = marker | (next() << OFFSET_BITS);
    if (failed())
      return;
    match(distance, 3);
    literal(1);
  }

private:
  void fail(int code)
  {
    if (m_error == LZO_E_OK)
      m_error = code;
  }

  const lzo_bytep m_ip;
  const lzo_bytep m_ipEnd;
  lzo_bytep m_out;
  lzo_bytep m_op;
  lzo_uint m_capacity;
  int m_error;
};

int finish(const Decoder& d, lzo_uintp out_len)
{
  *out_len = d.written();
  return d.error();
}
}  // namespace

int CYLzo1DecompressBounded(const lzo_bytep in, lzo_uint in_len, lzo_bytep out, lzo_uintp out_len,
                            lzo_voidp)
{
  Decoder d(in, in_len, out, *out_len);
  while (d.more())
  {
    const lzo_uint marker = d.next();
    if (marker >= RUN_MIN)
    {
      d.matchFromMarker(marker);
      continue;
    }
    lzo_uint n = marker;
    if (n == 0)
    {
      bool isLong;
      n = d.runLength(&isLong);
    }
    d.literal(n);
  }
  return finish(d, out_len);
}

int CYLzo1aDecompressBounded(const lzo_bytep in, lzo_uint in_len, lzo_bytep out, lzo_uintp out_len,
                             lzo_voidp)
{
  Decoder d(in, in_len, out, *out_len);
  while (d.more())
  {
    lzo_uint marker = d.next();
    if (marker >= RUN_MIN)
    {
      d.matchFromMarker(marker);
      continue;
    }
    lzo_uint n = marker;
    if (n == 0)
    {
      bool isLong;
      n = d.runLength(&isLong);
      if (isLong)
      {
        // A long run stands alone: the next marker starts afresh.
        d.literal(n);
        continue;
      }
    }
    d.literal(n);
    // After a literal run: pairs until a match marker.
    while (d.more())
    {
      marker = d.next();
      if (marker >= RUN_MIN)
      {
        d.matchFromMarker(marker);
        break;
      }
      d.shortPair(marker);
    }
  }
  return finish(d, out_len);
}
