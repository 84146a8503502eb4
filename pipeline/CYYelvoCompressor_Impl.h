#ifndef YELVO_CYYELVOCOMPRESSOR_IMPL_H
#define YELVO_CYYELVOCOMPRESSOR_IMPL_H

#include "YCommFactoryConfigData.h"
#include "core/YLock.h"
#include "pipeline/CYCompressionProcess.h"

// A compressor: what senders and receivers call. Both operations return the
// number of bytes written to dst; 0 means nothing was written (empty input or
// failure), and a sender must then treat its send as failed.
class CYYelvoCompressor_Impl
{
public:
  CYYelvoCompressor_Impl(COMPRESSION_TYPE type, YLock* lock);
  explicit CYYelvoCompressor_Impl(YLock* lock);
  virtual ~CYYelvoCompressor_Impl();

  // capacity: bytes available at dst. Size it with CYCompressBound(len).
  virtual int Compress(char* dst, const char* src, unsigned len, unsigned capacity) = 0;
  // capacity: bytes available at dst; with compression on at most 32767 are
  // ever written.
  virtual int Decompress(char* dst, const char* src, unsigned len,
                         unsigned capacity = CY_EXPAND_CAPACITY) = 0;

protected:
  YLock* m_lock;
  int m_compressionType;
  CYCompressionProcess m_process;

private:
  CYYelvoCompressor_Impl(const CYYelvoCompressor_Impl&) = delete;
  CYYelvoCompressor_Impl& operator=(const CYYelvoCompressor_Impl&) = delete;
};

// Runs the codec. A failed compression gives 0, never a partial count.
class CYActiveCompressor : public CYYelvoCompressor_Impl
{
public:
  CYActiveCompressor(COMPRESSION_TYPE type, YLock* lock);
  int Compress(char* dst, const char* src, unsigned len, unsigned capacity) override;
  int Decompress(char* dst, const char* src, unsigned len,
                 unsigned capacity = CY_EXPAND_CAPACITY) override;
};

// Compression off: copies. A body longer than capacity gives 0 and copies
// nothing.
class CYDeActiveCompressor : public CYYelvoCompressor_Impl
{
public:
  explicit CYDeActiveCompressor(YLock* lock);
  int Compress(char* dst, const char* src, unsigned len, unsigned capacity) override;
  int Decompress(char* dst, const char* src, unsigned len,
                 unsigned capacity = CY_EXPAND_CAPACITY) override;
};

#endif
