/*
 * Picks one codec at construction and passes each call to it, answering empty input before looking
 * for a codec. A codec that could not be allocated therefore behaves like an unknown type: -4 for
 * 0 bytes, -1 otherwise.
 */
#include "pipeline/CYCompressionProcess.h"

#include <new>

#include "pipeline/CYLzo.h"
#include "pipeline/CYXcd.h"
#include "pipeline/CYzlib.h"

CYCompressionProcess::CYCompressionProcess() : m_codec(nullptr), m_type(nullptr), m_lock(nullptr) {}

CYCompressionProcess::CYCompressionProcess(int* type, YLock* lock) : m_codec(nullptr), m_type(type), m_lock(lock)
{
  // A null type counts as -1, which selects nothing. The choice is made once: changing *type later
  // does not replace the codec object.
  const int t = type ? *type : -1;
  if (t == 0)
    m_codec = new (std::nothrow) CYzlib(type, lock);
  else if (t >= 1 && t <= 9)
    m_codec = new (std::nothrow) CYLzo(type, lock);
  else if (t == 10)
    m_codec = new (std::nothrow) CYXcd(type, lock);
}

CYCompressionProcess::~CYCompressionProcess() { delete m_codec; }

int CYCompressionProcess::Compress(const char* src, unsigned len, char* dst, unsigned* outLen)
{
  if (len == 0)
    return -4;
  if (m_codec == nullptr)
    return -1;
  return m_codec->Compress(src, len, dst, outLen) == 1 ? 1 : -1;
}

int CYCompressionProcess::Decompress(const char* src, unsigned len, char** dst, unsigned* outLen)
{
  if (len == 0)
    return -4;
  if (m_codec == nullptr)
    return -1;
  return m_codec->Decompress(src, len, dst, outLen);
}
