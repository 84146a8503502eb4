/*
 * Cuts a received body into packets for the target queue, one per length-prefixed record or one
 * for the whole body, and both ways share the same enqueue step.
 */
#include "pipeline/CYUnPacker.h"

CYFragmentor& CYActiveUnPacker::s_fragmentor = CYStaticFragmentor(CY_SFRAG_ACTIVE_UNPACKER);

int CYUnPacker::enqueue(const char* data, unsigned len)
{
  if (m_target == nullptr)
    return -1;
  CDataPacket* p = CDataPacket::Create(data, len);
  if (p == nullptr)
    return -1;
  if (m_target->enqueue_tail(p) != 0)
  {
    // A refused packet never entered the queue, so it is still owned here.
    delete p;
    return -1;
  }
  return 0;
}

int CYActiveUnPacker::UnPack(const char* buf, unsigned len)
{
  const long total = static_cast<long>(len);
  const long header = s_fragmentor.GetHeaderLength();
  long pos = 0;
  while (pos < total)
  {
    if (total - pos < header)
      return -1;
    const long recordLen = s_fragmentor.GetPacketLength(buf + pos);
    // With 12 bytes left and a 5-byte header, length 7 passes and 8 fails.
    if (recordLen < 1 || recordLen > total - pos - header)
      return -1;
    if (enqueue(buf + pos + header, static_cast<unsigned>(recordLen)) != 0)
      return -1;
    pos += recordLen + header;
  }
  return 0;
}

int CYInActiveUnPacker::UnPack(const char* buf, unsigned len) { return enqueue(buf, len); }
