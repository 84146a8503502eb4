#ifndef YELVO_CYCOMPRESSIONPROCESS_H
#define YELVO_CYCOMPRESSIONPROCESS_H

#include "pipeline/CYCommonProcess.h"

// Makes the codec that COMPRESSION_TYPE selects (0 zlib, 1-9 LZO, 10 Xceed,
// anything else none) and wraps its calls with the empty-input check.
class CYCompressionProcess
{
public:
  CYCompressionProcess();
  CYCompressionProcess(int* type, YLock* lock);
  ~CYCompressionProcess();

  // *outLen on entry: capacity of dst. 0 bytes give -4 (outLen untouched);
  // success 1; any failure, no codec included, -1.
  int Compress(const char* src, unsigned len, char* dst, unsigned* outLen);
  // 0 bytes give -4; no codec gives -1; else the codec's result (1 success).
  int Decompress(const char* src, unsigned len, char** dst, unsigned* outLen);

  bool HasCodec() const { return m_codec != nullptr; }

private:
  CYCompressionProcess(const CYCompressionProcess&) = delete;
  CYCompressionProcess& operator=(const CYCompressionProcess&) = delete;

  CYCommonProcess* m_codec;
  [[maybe_unused]] int* m_type;    // what the codec was made for
  [[maybe_unused]] YLock* m_lock;  // handed to the codec
};

#endif
