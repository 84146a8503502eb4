/*
 * Wraps zlib's one-shot calls, holding the codec lock only for the call itself and writing the
 * caller's length back only on success.
 */
#include "pipeline/CYzlib.h"

#include <zlib.h>

int CYzlib::Compress(const char* src, unsigned len, char* dst, unsigned* outLen)
{
  // zlib's own length types (64-bit on Linux) for everything passed by address.
  uLongf destLen = *outLen;
  const uLong srcLen = len;
  int rc;
  {
    CYCodecGuard guard(m_lock);
    rc = compress(reinterpret_cast<Bytef*>(dst), &destLen, reinterpret_cast<const Bytef*>(src), srcLen);
  }
  if (rc != Z_OK)
    return -1;
  *outLen = static_cast<unsigned>(destLen);
  return 1;
}

int CYzlib::Decompress(const char* src, unsigned len, char** dst, unsigned* outLen)
{
  // Room at *dst going in, bytes produced coming out; a separate variable keeps *outLen unchanged
  // when zlib fails.
  uLongf destLen = *outLen;
  const uLong srcLen = len;
  int rc;
  {
    CYCodecGuard guard(m_lock);
    rc = uncompress(reinterpret_cast<Bytef*>(*dst), &destLen, reinterpret_cast<const Bytef*>(src), srcLen);
  }
  if (rc != Z_OK)
    return rc;
  *outLen = static_cast<unsigned>(destLen);
  return 1;
}
