#ifndef YELVO_CYCOMPRESSOR_H
#define YELVO_CYCOMPRESSOR_H

#include "YCommFactoryConfigData.h"
#include "core/YLock.h"
#include "pipeline/CYYelvoCompressor_Impl.h"

// Holder of the compressor in force. Takes no lock itself: the codec locks the
// owner's lock around each call. ResetCompressor is not synchronised: the owner
// calls it only while no thread compresses through this holder.
class CYCompressor
{
public:
  // No compressor until ResetCompressor; until then both operations give 0.
  explicit CYCompressor(YLock* lock);
  CYCompressor(bool enabled, COMPRESSION_TYPE type, YLock* lock);
  ~CYCompressor();

  // enabled: a codec-running compressor of type, else a copying one. Returns 0.
  int CreateCompressor(bool enabled, COMPRESSION_TYPE type, YLock* lock);
  void ResetCompressor(bool enabled, COMPRESSION_TYPE type);

  // Compressed length written to dst (at most capacity), or 0 for empty input
  // or failure: a sender must not frame or send anything for 0.
  int Compress(char* dst, const char* src, unsigned len, unsigned capacity);
  // Expanded length written to dst (at most capacity, and at most 32767 with
  // compression on), or 0 when nothing was expanded.
  int Decompress(char* dst, const char* src, unsigned len, unsigned capacity = CY_EXPAND_CAPACITY);

private:
  CYCompressor(const CYCompressor&) = delete;
  CYCompressor& operator=(const CYCompressor&) = delete;

  YLock* m_lock;
  CYYelvoCompressor_Impl* m_compressor;
};

#endif
