#ifndef YELVO_CYXCD_H
#define YELVO_CYXCD_H

#include "pipeline/CYCommonProcess.h"

// The Xceed codec: a compression library reached by ordinal.
class CYXcd : public CYCommonProcess
{
public:
  enum { STAGING_SIZE = 65536 };

  CYXcd(int* type, YLock* lock);
  ~CYXcd() override;

  // 1 on success; -1 when not ready (no lock taken), for input over 65536
  // bytes, for a library failure or output larger than *outLen.
  int Compress(const char* src, unsigned len, char* dst, unsigned* outLen) override;
  // 1 on success; -1 when not ready (no lock taken), for input over 65536
  // bytes or output larger than *outLen; else the library's failure code.
  int Decompress(const char* src, unsigned len, char** dst, unsigned* outLen) override;

  bool IsReady() const { return m_ready; }

private:
  bool Resolve();
  void Release();
  // One library call (slot: compress or uncompress) on a staged copy of src.
  // The output goes to *dst when it fits in *outLen (*fits), and back to the
  // library in any case. Returns the library's code, -1 when not ready or for
  // input over STAGING_SIZE (no lock taken then).
  int Transform(int slot, const char* src, unsigned len, char* const* dst, unsigned* outLen, bool* fits);

  void* m_object;         // the library's compression object
  char* m_staging;        // library-allocated copy of the input
  char* m_output;         // output the library returned on the last call
  bool m_ready;
  bool m_initialised;     // the library's initialisation succeeded
  void* m_procs[8];       // entry points, resolved by ordinal
};

#endif
