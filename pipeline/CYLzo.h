#ifndef YELVO_CYLZO_H
#define YELVO_CYLZO_H

#include "pipeline/CYCommonProcess.h"

// The nine LZO algorithms, chosen by COMPRESSION_TYPE 1 to 9 at every call.
class CYLzo : public CYCommonProcess
{
public:
  enum { WORK_MEMORY_SIZE = 0x70000, DECOMPRESS_INPUT_TOO_LONG = -9, DECOMPRESS_OUTPUT_TOO_LONG = -8 };

  CYLzo(int* type, YLock* lock);
  ~CYLzo() override;

  // 1 on success, -1 on failure (type outside 1-9, codec not ready, output
  // larger than *outLen).
  int Compress(const char* src, unsigned len, char* dst, unsigned* outLen) override;
  // 1 on success; -9 for input over 65536 bytes; else the LZO code (-4 input
  // overrun, -5 output overrun, -6 look-behind overrun, ...), -1 for a type
  // outside 1-9 or a codec that is not ready. Writes at most
  // min(*outLen, 32767) bytes.
  int Decompress(const char* src, unsigned len, char** dst, unsigned* outLen) override;

  bool IsReady() const { return m_ready; }

  // Test hook: codecs made while set behave as if lzo_init had failed.
  static void FailInitForTest(bool fail);

private:
  unsigned char* m_work;     // compressor work memory
  unsigned char* m_scratch;  // worst-case compress output, copied out if it fits
  unsigned m_scratchSize;
  bool m_ready;
};

#endif
