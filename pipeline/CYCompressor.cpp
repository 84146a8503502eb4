/*
 * Turns codec status codes into byte counts, with 0 for nothing usable. The holder forwards to one
 * implementation: the active one runs the codec, the other copies bytes unchanged. Both keep to
 * the caller's capacity, so callers handle them alike.
 */
#include "pipeline/CYCompressor.h"

#include <climits>
#include <cstring>
#include <new>

// m_process reads the type through this address while it is constructed, so m_compressionType must
// be declared before it: members are initialised in declaration order.
CYYelvoCompressor_Impl::CYYelvoCompressor_Impl(COMPRESSION_TYPE type, YLock* lock)
    : m_lock(lock), m_compressionType(static_cast<int>(type)), m_process(&m_compressionType, lock)
{
}

CYYelvoCompressor_Impl::CYYelvoCompressor_Impl(YLock* lock)
    : m_lock(lock), m_compressionType(-1), m_process()
{
}

CYYelvoCompressor_Impl::~CYYelvoCompressor_Impl() {}

CYActiveCompressor::CYActiveCompressor(COMPRESSION_TYPE type, YLock* lock) : CYYelvoCompressor_Impl(type, lock) {}

int CYActiveCompressor::Compress(char* dst, const char* src, unsigned len, unsigned capacity)
{
  if (len == 0)
    return 0;
  unsigned outLen = capacity;
  // A failure gives 0: the caller must not send whatever the codec left.
  if (m_process.Compress(src, len, dst, &outLen) != 1 || outLen > capacity || outLen > INT_MAX)
    return 0;
  return static_cast<int>(outLen);
}

int CYActiveCompressor::Decompress(char* dst, const char* src, unsigned len, unsigned capacity)
{
  if (len == 0)
    return 0;
  // The smaller bound wins: capacity 1000 gives 1000, capacity 65536 gives 32767. The codec
  // receives it in outLen, which then returns the bytes written.
  const unsigned limit = capacity < CY_EXPAND_CAPACITY ? capacity : CY_EXPAND_CAPACITY;
  unsigned outLen = limit;
  char* out = dst;
  if (m_process.Decompress(src, len, &out, &outLen) != 1 || outLen > limit)
    return 0;
  return static_cast<int>(outLen);
}

CYDeActiveCompressor::CYDeActiveCompressor(YLock* lock) : CYYelvoCompressor_Impl(lock) {}

namespace
{
int copyBounded(char* dst, const char* src, unsigned len, unsigned capacity)
{
  // All or nothing: 10 bytes into a capacity of 8 give 0, not a cut copy. Lengths above INT_MAX
  // would not fit the int result.
  if (len > capacity || len > INT_MAX)
    return 0;
  if (len)
    std::memcpy(dst, src, len);
  return static_cast<int>(len);
}
}  // namespace

int CYDeActiveCompressor::Compress(char* dst, const char* src, unsigned len, unsigned capacity)
{
  return copyBounded(dst, src, len, capacity);
}

int CYDeActiveCompressor::Decompress(char* dst, const char* src, unsigned len, unsigned capacity)
{
  return copyBounded(dst, src, len, capacity);
}

CYCompressor::CYCompressor(YLock* lock) : m_lock(lock), m_compressor(nullptr) {}

// m_compressor has to be null before the body runs, because CreateCompressor deletes the previous
// one.
CYCompressor::CYCompressor(bool enabled, COMPRESSION_TYPE type, YLock* lock) : m_lock(lock), m_compressor(nullptr)
{
  CreateCompressor(enabled, type, lock);
}

CYCompressor::~CYCompressor() { delete m_compressor; }

int CYCompressor::CreateCompressor(bool enabled, COMPRESSION_TYPE type, YLock* lock)
{
  // The old compressor goes first, so if the allocation fails the holder is left with null and
  // both operations give 0.
  delete m_compressor;
  if (enabled)
    m_compressor = new (std::nothrow) CYActiveCompressor(type, lock);
  else
    m_compressor = new (std::nothrow) CYDeActiveCompressor(lock);
  return 0;
}

void CYCompressor::ResetCompressor(bool enabled, COMPRESSION_TYPE type)
{
  // Uses the lock given at construction; one passed directly to CreateCompressor is not
  // remembered.
  CreateCompressor(enabled, type, m_lock);
}

int CYCompressor::Compress(char* dst, const char* src, unsigned len, unsigned capacity)
{
  return m_compressor ? m_compressor->Compress(dst, src, len, capacity) : 0;
}

int CYCompressor::Decompress(char* dst, const char* src, unsigned len, unsigned capacity)
{
  return m_compressor ? m_compressor->Decompress(dst, src, len, capacity) : 0;
}
