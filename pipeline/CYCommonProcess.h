#ifndef YELVO_CYCOMMONPROCESS_H
#define YELVO_CYCOMMONPROCESS_H

#include "YCommFactoryConfigData.h"
#include "core/YLock.h"

// A codec: turns one buffer into its compressed form and back. Result 1 is
// success, anything else a failure code. On entry *outLen holds the capacity
// of the destination; on success it holds the bytes written. Every call that
// touches shared codec state runs under the owner's lock.
class CYCommonProcess
{
public:
  CYCommonProcess(int* type, YLock* lock) : m_type(type), m_lock(lock) {}
  virtual ~CYCommonProcess() {}

  virtual int Compress(const char* src, unsigned len, char* dst, unsigned* outLen) = 0;
  virtual int Decompress(const char* src, unsigned len, char** dst, unsigned* outLen) = 0;

protected:
  int* m_type;    // the owning compressor's COMPRESSION_TYPE, read at every call
  YLock* m_lock;  // the owner's, not owned; may be null (no locking)

private:
  CYCommonProcess(const CYCommonProcess&) = delete;
  CYCommonProcess& operator=(const CYCommonProcess&) = delete;
};

// Takes the owner's lock for the life of a scope, when there is one.
class CYCodecGuard
{
public:
  explicit CYCodecGuard(YLock* lock) : m_lock(lock)
  {
    if (m_lock)
      m_lock->acquire();
  }
  ~CYCodecGuard()
  {
    if (m_lock)
      m_lock->release();
  }

private:
  CYCodecGuard(const CYCodecGuard&) = delete;
  CYCodecGuard& operator=(const CYCodecGuard&) = delete;
  YLock* m_lock;
};

// Capacities and bounds shared by the codecs and their callers.
constexpr unsigned CY_EXPAND_CAPACITY = 32767;    // most bytes a decompression writes
constexpr unsigned CY_CODEC_INPUT_LIMIT = 65536;  // longest input the LZO and Xceed codecs accept

// Room that len bytes may need once compressed, under any codec (lzo2a grows
// incompressible input by about 12%). Senders size their compress buffers by it.
// Saturates at the largest unsigned value, which no buffer reaches.
inline unsigned CYCompressBound(unsigned len)
{
  const unsigned long long bound = static_cast<unsigned long long>(len) + len / 8 + 256;
  return bound > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(bound);
}

#endif
