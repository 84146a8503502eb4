#ifndef YELVO_CYZLIB_H
#define YELVO_CYZLIB_H

#include "pipeline/CYCommonProcess.h"

// zlib's one-shot compress and uncompress.
class CYzlib : public CYCommonProcess
{
public:
  CYzlib(int* type, YLock* lock) : CYCommonProcess(type, lock) {}
  // 1 on success, -1 otherwise (Z_BUF_ERROR when *outLen is too small).
  int Compress(const char* src, unsigned len, char* dst, unsigned* outLen) override;
  // 1 on success, else zlib's code: -5 output too small, -3 corrupt, -4 memory.
  int Decompress(const char* src, unsigned len, char** dst, unsigned* outLen) override;
};

#endif
