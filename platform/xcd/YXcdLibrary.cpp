/*
 * Compresses and expands memory blocks with zlib, handing out its functions by ordinal as untyped
 * pointers. A caller initialises, creates an object, passes it to the compress or uncompress call,
 * and releases the returned buffer through the matching ordinal. Both calls check their arguments
 * first, then any forced failure, and then run zlib into a buffer that passes to the caller on
 * success. Atomic counters and one failure mask are shared by these functions and the test hooks.
 */
#include "platform/xcd/YXcdLibrary.h"

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{
std::atomic<unsigned> g_failures(0);
std::atomic<int> g_liveBuffers(0);
std::atomic<int> g_liveObjects(0);
std::atomic<int> g_initCount(0);
std::atomic<int> g_memoryCalls(0);

const unsigned char kMagic[4] = {'Y', 'X', 'Z', '1'};
const unsigned kHeaderSize = 8;
const unsigned kObjectTag = 0x59584344u;

struct Object
{
  // Holds kObjectTag from creation on; checkCall and destroyObject compare it to recognise an
  // object.
  unsigned tag;
};

// True when at least one bit of what is set in the mask.
bool failing(unsigned what) { return (g_failures.load() & what) != 0; }

void* allocate(unsigned size)
{
  if (failing(yxcd_test::FAIL_ALLOCATE))
    return nullptr;
  // Zero still gets a real block, so null means failure even for an empty expanded output.
  void* p = std::malloc(size ? size : 1);
  if (p)
    ++g_liveBuffers;
  return p;
}

void release(void* p)
{
  // Null must not reach the counter, or LiveBuffers would drop without a buffer being freed.
  if (p)
  {
    --g_liveBuffers;
    std::free(p);
  }
}

int initialize()
{
  if (failing(yxcd_test::FAIL_INITIALIZE))
    return yxcd::YXCD_E_FORCED;
  ++g_initCount;
  return yxcd::YXCD_OK;
}

void shutdown()
{
  int n = g_initCount.load();
  // Lowers the count but never below zero, so a surplus shutdown can't cancel a later initialize.
  // A failed exchange reloads n, and the loop tests it again.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1))
  {
  }
}

void* createObject()
{
  // Needs an initialize that has not been undone; checkCall repeats that test on later calls.
  if (g_initCount.load() <= 0 || failing(yxcd_test::FAIL_CREATE_OBJECT))
    return nullptr;
  Object* o = static_cast<Object*>(std::malloc(sizeof(Object)));
  if (!o)
    return nullptr;
  o->tag = kObjectTag;
  ++g_liveObjects;
  return o;
}

void destroyObject(void* object)
{
  Object* o = static_cast<Object*>(object);
  if (o && o->tag == kObjectTag)
  {
    o->tag = 0;
    --g_liveObjects;
    std::free(o);
  }
}

// Clears the outputs before the remaining checks, so a refused call leaves null and 0 rather than
// stale values. Null input is accepted when len is 0.
int checkCall(void* object, const void* in, unsigned len, void** out, unsigned* outLen, int mode)
{
  if (out == nullptr || outLen == nullptr)
    return yxcd::YXCD_E_BAD_ARGUMENT;
  *out = nullptr;
  *outLen = 0;
  if (g_initCount.load() <= 0)
    return yxcd::YXCD_E_NOT_INITIALISED;
  const Object* o = static_cast<const Object*>(object);
  if (o == nullptr || o->tag != kObjectTag)
    return yxcd::YXCD_E_BAD_OBJECT;
  if ((in == nullptr && len != 0) || mode != yxcd::YXCD_OUTPUT_ALLOCATED)
    return yxcd::YXCD_E_BAD_ARGUMENT;
  return yxcd::YXCD_OK;
}

// A forced failure, with or without a (dummy) output buffer for the caller.
int forcedFailure(bool withOutput, void** out, unsigned* outLen)
{
  // The buffer comes from allocate, so with FAIL_ALLOCATE also set the caller gets null and length
  // 0.
  if (withOutput)
  {
    *out = allocate(16);
    *outLen = *out ? 16 : 0;
  }
  return yxcd::YXCD_E_FORCED;
}

int compressMemory(void* object, const void* in, unsigned len, void** out, unsigned* outLen, int mode)
{
  // Counted before the checks, so refused calls show up in MemoryCalls too.
  ++g_memoryCalls;
  int rc = checkCall(object, in, len, out, outLen, mode);
  if (rc != yxcd::YXCD_OK)
    return rc;
  // With both bits set, the variant that returns a buffer wins.
  if (failing(yxcd_test::FAIL_COMPRESS) || failing(yxcd_test::FAIL_COMPRESS_WITH_OUTPUT))
    return forcedFailure(failing(yxcd_test::FAIL_COMPRESS_WITH_OUTPUT), out, outLen);
  if (len > yxcd::YXCD_MAX_EXPANDED)
    return yxcd::YXCD_E_TOO_LARGE;

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // Negative window bits select a raw deflate stream without zlib's own header and checksum;
  // inflateInit2 below must use the same -15.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return yxcd::YXCD_E_NO_MEMORY;
  // The bound depends on the stream's settings, so it comes after deflateInit2. A buffer this
  // large lets one deflate call with Z_FINISH complete the stream.
  const uLong bound = deflateBound(&zs, len);
  unsigned char* buf = static_cast<unsigned char*>(allocate(static_cast<unsigned>(bound + kHeaderSize)));
  if (!buf)
  {
    deflateEnd(&zs);
    return yxcd::YXCD_E_NO_MEMORY;
  }
  std::memcpy(buf, kMagic, 4);
  // Least significant byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
  for (int i = 0; i < 4; ++i)
    buf[4 + i] = static_cast<unsigned char>((len >> (8 * i)) & 0xFF);
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  zs.avail_in = len;
  zs.next_out = buf + kHeaderSize;
  zs.avail_out = static_cast<uInt>(bound);
  const int zrc = deflate(&zs, Z_FINISH);
  const uLong produced = zs.total_out;
  deflateEnd(&zs);
  if (zrc != Z_STREAM_END)
  {
    release(buf);
    return yxcd::YXCD_E_CORRUPT;
  }
  *out = buf;
  *outLen = static_cast<unsigned>(produced + kHeaderSize);
  return yxcd::YXCD_OK;
}

int uncompressMemory(void* object, const void* in, unsigned len, void** out, unsigned* outLen, int mode)
{
  ++g_memoryCalls;
  int rc = checkCall(object, in, len, out, outLen, mode);
  if (rc != yxcd::YXCD_OK)
    return rc;
  if (failing(yxcd_test::FAIL_UNCOMPRESS) || failing(yxcd_test::FAIL_UNCOMPRESS_WITH_OUTPUT))
    return forcedFailure(failing(yxcd_test::FAIL_UNCOMPRESS_WITH_OUTPUT), out, outLen);

  const unsigned char* p = static_cast<const unsigned char*>(in);
  if (len < kHeaderSize || std::memcmp(p, kMagic, 4) != 0)
    return yxcd::YXCD_E_BAD_FORMAT;
  unsigned expanded = 0;
  // Reverses the header's byte order: 2C 01 00 00 gives 0x2C + 0x100 = 300. The cast keeps the
  // shift by 24 out of signed int.
  for (int i = 0; i < 4; ++i)
    expanded |= static_cast<unsigned>(p[4 + i]) << (8 * i);
  // Tested before allocating, so a stated length above 1048576 costs no buffer.
  if (expanded > yxcd::YXCD_MAX_EXPANDED)
    return yxcd::YXCD_E_TOO_LARGE;
  unsigned char* buf = static_cast<unsigned char*>(allocate(expanded));
  if (!buf)
    return yxcd::YXCD_E_NO_MEMORY;

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, -15) != Z_OK)
  {
    release(buf);
    return yxcd::YXCD_E_NO_MEMORY;
  }
  zs.next_in = const_cast<Bytef*>(p + kHeaderSize);
  zs.avail_in = len - kHeaderSize;
  zs.next_out = buf;
  zs.avail_out = expanded;
  const int zrc = inflate(&zs, Z_FINISH);
  // The stream must end, fill the stated length exactly and use up the input. A header saying 300
  // over a stream of 299 bytes is refused, as are extra bytes after the stream.
  const bool whole = zrc == Z_STREAM_END && zs.total_out == expanded && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole)
  {
    release(buf);
    return yxcd::YXCD_E_CORRUPT;
  }
  *out = buf;
  *outLen = expanded;
  return yxcd::YXCD_OK;
}
}  // namespace

// The caller must cast the result back to the function type declared for that ordinal before
// calling it.
void* yxcd::GetProcByOrdinal(int ordinal)
{
  switch (ordinal)
  {
  case ORD_INITIALIZE:
    return reinterpret_cast<void*>(&initialize);
  case ORD_SHUTDOWN:
    return reinterpret_cast<void*>(&shutdown);
  case ORD_CREATE_OBJECT:
    return reinterpret_cast<void*>(&createObject);
  case ORD_DESTROY_OBJECT:
    return reinterpret_cast<void*>(&destroyObject);
  case ORD_ALLOCATE:
    return reinterpret_cast<void*>(&allocate);
  case ORD_FREE:
    return reinterpret_cast<void*>(&release);
  case ORD_COMPRESS:
    return reinterpret_cast<void*>(&compressMemory);
  case ORD_UNCOMPRESS:
    return reinterpret_cast<void*>(&uncompressMemory);
  default:
    return nullptr;
  }
}

// Replaces the whole mask, which stays in force until the next call; 0 turns forced failures off.
void yxcd_test::SetFailures(unsigned mask) { g_failures.store(mask); }
int yxcd_test::LiveBuffers() { return g_liveBuffers.load(); }
int yxcd_test::LiveObjects() { return g_liveObjects.load(); }
int yxcd_test::InitializeCount() { return g_initCount.load(); }
int yxcd_test::MemoryCalls() { return g_memoryCalls.load(); }
