/*
 * Frames payloads for a byte stream by writing a length header and then the bytes, and reads the
 * length back from such a header. A holder picks one of three header encodings when it is built
 * and passes its calls on to that object, so both directions use the same encoding. Five shared
 * holders, all of the five-digit kind, are built once and handed out by owner index. Framing
 * returns the total size or -1; reading a length does no range check, so that is left to the
 * caller.
 */
#include "pipeline/CYFragmentor.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
void copyPayload(char* dst, const char* src, int len)
{
  // An empty payload may come with a null src: memcpy is skipped, as it requires valid pointers
  // even for zero bytes.
  if (len > 0)
    std::memcpy(dst, src, static_cast<size_t>(len));
}

// Where char is signed, a byte such as 0x90 would widen to a negative int and set all the higher
// bits of the assembled length; the cast prevents that.
unsigned char byteAt(const char* p, int i) { return static_cast<unsigned char>(p[i]); }
}  // namespace

int CStringBasedFragmentor::FragmentPacket(char* dst, const char* src, int len)
{
  // Five digits hold at most 99999; a longer or negative length would frame
  // the wrong count and desynchronise the stream.
  if (len < 0 || len > MAX_LENGTH)
    return -1;
  int v = len;
  // Fills from the last digit backwards, so the leading zeros come by themselves: 42 writes '2',
  // '4', then three '0's, giving "00042".
  for (int i = HEADER_LENGTH - 1; i >= 0; --i)
  {
    dst[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  copyPayload(dst + HEADER_LENGTH, src, len);
  return len + HEADER_LENGTH;
}

int CStringBasedFragmentor::GetPacketLength(const char* header)
{
  // Parse a zero-ended copy so the parse ends where the header ends, even when
  // a caller points into the stream.
  char text[HEADER_LENGTH + 1] = {0};
  for (int i = 0; i < HEADER_LENGTH && header[i] != '\0'; ++i)
    text[i] = header[i];
  return std::atoi(text);
}

int CLittleEndianFragmentor::FragmentPacket(char* dst, const char* src, int len)
{
  if (len < 0)
    return -1;
  const unsigned v = static_cast<unsigned>(len);
  // 70000 is 0x00011170 and goes out as 00 01 11 70.
  dst[0] = static_cast<char>((v >> 24) & 0xFF);
  dst[1] = static_cast<char>((v >> 16) & 0xFF);
  dst[2] = static_cast<char>((v >> 8) & 0xFF);
  dst[3] = static_cast<char>(v & 0xFF);
  copyPayload(dst + HEADER_LENGTH, src, len);
  return len + HEADER_LENGTH;
}

int CLittleEndianFragmentor::GetPacketLength(const char* header)
{
  // Must mirror the shifts in FragmentPacket. A header of FF FF FF FF comes back as -1.
  const unsigned v = (static_cast<unsigned>(byteAt(header, 0)) << 24) |
                     (static_cast<unsigned>(byteAt(header, 1)) << 16) |
                     (static_cast<unsigned>(byteAt(header, 2)) << 8) |
                     static_cast<unsigned>(byteAt(header, 3));
  return static_cast<int>(v);
}

int CBigEndianFragmentor::FragmentPacket(char* dst, const char* src, int len)
{
  if (len < 0)
    return -1;
  const unsigned v = static_cast<unsigned>(len);
  dst[0] = static_cast<char>(v & 0xFF);
  dst[1] = static_cast<char>((v >> 8) & 0xFF);
  dst[2] = static_cast<char>((v >> 16) & 0xFF);
  dst[3] = static_cast<char>((v >> 24) & 0xFF);
  copyPayload(dst + HEADER_LENGTH, src, len);
  return len + HEADER_LENGTH;
}

int CBigEndianFragmentor::GetPacketLength(const char* header)
{
  const unsigned v = static_cast<unsigned>(byteAt(header, 0)) |
                     (static_cast<unsigned>(byteAt(header, 1)) << 8) |
                     (static_cast<unsigned>(byteAt(header, 2)) << 16) |
                     (static_cast<unsigned>(byteAt(header, 3)) << 24);
  return static_cast<int>(v);
}

CYFragmentor::CYFragmentor(FRAGMENTATION_TYPE type) : m_impl(nullptr)
{
  // A failed allocation leaves m_impl null instead of throwing; the methods below test for that.
  switch (static_cast<int>(type))
  {
  case 1:
    m_impl = new (std::nothrow) CLittleEndianFragmentor();
    break;
  case 2:
    m_impl = new (std::nothrow) CBigEndianFragmentor();
    break;
  default:
    m_impl = new (std::nothrow) CStringBasedFragmentor();
    break;
  }
}

CYFragmentor::~CYFragmentor() { delete m_impl; }

int CYFragmentor::GetHeaderLength() const
{
  return m_impl ? m_impl->GetHeaderLength() : static_cast<int>(CStringBasedFragmentor::HEADER_LENGTH);
}

int CYFragmentor::FragmentPacket(char* dst, const char* src, int len)
{
  return m_impl ? m_impl->FragmentPacket(dst, src, len) : -1;
}

int CYFragmentor::FragmentPacket(char* dst, const char* src, int len, int capacity)
{
  // The header is subtracted from capacity, not added to len, because len + header could overflow
  // for a huge len. With five digits and capacity 10, len 5 passes and 6 is refused.
  if (m_impl == nullptr || len < 0 || capacity < 0 || len > capacity - m_impl->GetHeaderLength())
    return -1;
  return m_impl->FragmentPacket(dst, src, len);
}

int CYFragmentor::GetPacketLength(const char* header)
{
  return m_impl ? m_impl->GetPacketLength(header) : -1;
}

namespace
{
// Built on first use (so another static initialiser may use them) and forced
// at load below; destroyed at unload with the other statics.
CYFragmentor* staticHolders()
{
  static CYFragmentor holders[CY_SFRAG_OWNER_COUNT] = {
      CYFragmentor(FRAGMENTATION_STRING), CYFragmentor(FRAGMENTATION_STRING),
      CYFragmentor(FRAGMENTATION_STRING), CYFragmentor(FRAGMENTATION_STRING),
      CYFragmentor(FRAGMENTATION_STRING)};
  return holders;
}

// Its constructor runs during static initialisation, so the holders exist even if no other
// initialiser asked for them.
struct StaticHoldersAtLoad
{
  StaticHoldersAtLoad() { staticHolders(); }
} s_staticHoldersAtLoad;
}  // namespace

CYFragmentor& CYStaticFragmentor(CYStaticFragmentorOwner owner)
{
  int i = static_cast<int>(owner);
  if (i < 0 || i >= CY_SFRAG_OWNER_COUNT)
    i = 0;
  return staticHolders()[i];
}
