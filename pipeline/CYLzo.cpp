/*
 * Compresses and decompresses buffers with one of nine LZO algorithms, looked up in a table
 * through the type pointer on each call. The constructor allocates one work area and one scratch
 * buffer, and the codec counts as ready only if both exist, LZO initialised and the work area
 * suits every table row. Calls hold the codec lock while LZO runs, since compression shares those
 * buffers. Output sizes travel through outLen, which is capacity on entry and bytes produced
 * afterwards.
 */
#include "pipeline/CYLzo.h"

#include <lzo/lzo1.h>
#include <lzo/lzo1a.h>
#include <lzo/lzo1b.h>
#include <lzo/lzo1c.h>
#include <lzo/lzo1f.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo1y.h>
#include <lzo/lzo1z.h>
#include <lzo/lzo2a.h>

#include <atomic>
#include <cstring>
#include <new>

#include "pipeline/CYLzoBounded.h"

namespace
{
typedef int (*LzoFn)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp);

// The function pointers share one signature, so callers need no switch on the type.
struct Algorithm
{
  LzoFn compress;
  LzoFn decompress;  // bounded: *out_len on entry is the capacity
  lzo_uint workMemory;
};

// Indexed by COMPRESSION_TYPE - 1. liblzo2 has no bounded decoder for lzo1 and
// lzo1a; ours stand in.
const Algorithm kAlgorithms[9] = {
    {lzo1_compress, CYLzo1DecompressBounded, LZO1_MEM_COMPRESS},
    {lzo1a_compress, CYLzo1aDecompressBounded, LZO1A_MEM_COMPRESS},
    {lzo1b_1_compress, lzo1b_decompress_safe, LZO1B_MEM_COMPRESS},
    {lzo1c_1_compress, lzo1c_decompress_safe, LZO1C_MEM_COMPRESS},
    {lzo1f_1_compress, lzo1f_decompress_safe, LZO1F_MEM_COMPRESS},
    {lzo1x_1_compress, lzo1x_decompress_safe, LZO1X_1_MEM_COMPRESS},
    {lzo1y_1_compress, lzo1y_decompress_safe, LZO1Y_MEM_COMPRESS},
    {lzo1z_999_compress, lzo1z_decompress_safe, LZO1Z_999_MEM_COMPRESS},
    {lzo2a_999_compress, lzo2a_decompress_safe, LZO2A_999_MEM_COMPRESS},
};

const Algorithm* algorithmFor(const int* type)
{
  // The null test must come first. Type 1 maps to row 0 and type 9 to row 8.
  if (type == nullptr || *type < 1 || *type > 9)
    return nullptr;
  return &kAlgorithms[*type - 1];
}

std::atomic<bool> g_failInitForTest(false);
}  // namespace

void CYLzo::FailInitForTest(bool fail) { g_failInitForTest.store(fail); }

CYLzo::CYLzo(int* type, YLock* lock)
    : CYCommonProcess(type, lock),
      m_work(new (std::nothrow) unsigned char[WORK_MEMORY_SIZE]()),
      m_scratch(nullptr),
      m_scratchSize(CYCompressBound(CY_CODEC_INPUT_LIMIT)),
      m_ready(false)
{
  m_scratch = new (std::nothrow) unsigned char[m_scratchSize];
  const bool initialised = lzo_init() == LZO_E_OK && !g_failInitForTest.load();
  m_ready = initialised && m_work != nullptr && m_scratch != nullptr;
  // All algorithms share m_work and the type may change between calls, so one row that needs more
  // than the buffer holds disables the whole codec.
  for (const Algorithm& a : kAlgorithms)
    if (a.workMemory > WORK_MEMORY_SIZE)
      m_ready = false;
}

CYLzo::~CYLzo()
{
  delete[] m_work;
  delete[] m_scratch;
}

int CYLzo::Compress(const char* src, unsigned len, char* dst, unsigned* outLen)
{
  const Algorithm* a = algorithmFor(m_type);
  if (a == nullptr || !m_ready)
    return -1;
  const unsigned capacity = *outLen;
  // LZO compressors take no output bound: write straight to dst only when it
  // has worst-case room, else through the scratch and copy if it fits.
  const unsigned bound = CYCompressBound(len);
  const bool direct = bound != 0xFFFFFFFFu && capacity >= bound;
  // The scratch is sized for the worst case of CY_CODEC_INPUT_LIMIT input bytes; a longer input
  // could overrun it.
  if (!direct && len > CY_CODEC_INPUT_LIMIT)
    return -1;

  // Held until return, so the copy out of m_scratch is finished before another call can overwrite
  // it.
  CYCodecGuard guard(m_lock);
  lzo_bytep out = direct ? reinterpret_cast<lzo_bytep>(dst) : m_scratch;
  lzo_uint produced = 0;
  const int rc = a->compress(reinterpret_cast<const lzo_bytep>(src), static_cast<lzo_uint>(len), out,
                             &produced, m_work);
  // On the scratch path the output may be complete yet too big for the caller; dst is then left
  // untouched.
  if (rc != LZO_E_OK || produced > capacity)
  {
    *outLen = 0;
    return -1;
  }
  if (!direct)
    std::memcpy(dst, m_scratch, produced);
  *outLen = static_cast<unsigned>(produced);
  return 1;
}

int CYLzo::Decompress(const char* src, unsigned len, char** dst, unsigned* outLen)
{
  const Algorithm* a = algorithmFor(m_type);
  if (a == nullptr || !m_ready)
    return -1;
  if (len > CY_CODEC_INPUT_LIMIT)
    return DECOMPRESS_INPUT_TOO_LONG;

  // The decoder reads this as its capacity and overwrites it with the bytes written, so it bounds
  // the output even when the caller offers more room.
  lzo_uint produced = *outLen < CY_EXPAND_CAPACITY ? *outLen : CY_EXPAND_CAPACITY;
  int rc;
  {
    CYCodecGuard guard(m_lock);
    rc = a->decompress(reinterpret_cast<const lzo_bytep>(src), static_cast<lzo_uint>(len),
                       reinterpret_cast<lzo_bytep>(*dst), &produced, nullptr);
    *outLen = static_cast<unsigned>(produced);
    if (produced > CY_CODEC_INPUT_LIMIT)
      return DECOMPRESS_OUTPUT_TOO_LONG;
  }
  // LZO_E_OK is 0, while success here is 1; error codes pass through unchanged.
  return rc == LZO_E_OK ? 1 : rc;
}
