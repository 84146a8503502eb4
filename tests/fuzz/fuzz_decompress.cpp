// Feeds arbitrary bytes to one compression type's expansion path, as a peer's
// frame body would arrive: through the compressor holder into an exact
// 32767-byte buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pipeline/CYCompressor.h"

#ifndef YELVO_FUZZ_TYPE
#error "YELVO_FUZZ_TYPE names the compression type"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static YLock lock;
  static CYCompressor holder(true, static_cast<COMPRESSION_TYPE>(YELVO_FUZZ_TYPE), &lock);
  if (size > 70000)
    return 0;
  std::unique_ptr<char[]> out(new char[CY_EXPAND_CAPACITY]);
  const int n = holder.Decompress(out.get(), reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
  if (n < 0 || n > static_cast<int>(CY_EXPAND_CAPACITY))
    std::abort();
  // What expanded must compress and expand back to itself.
  if (n > 0)
  {
    const unsigned bound = CYCompressBound(static_cast<unsigned>(n));
    std::unique_ptr<char[]> packed(new char[bound]);
    std::unique_ptr<char[]> back(new char[CY_EXPAND_CAPACITY]);
    const int c = holder.Compress(packed.get(), out.get(), static_cast<unsigned>(n), bound);
    if (c <= 0 || holder.Decompress(back.get(), packed.get(), static_cast<unsigned>(c)) != n ||
        std::memcmp(back.get(), out.get(), static_cast<size_t>(n)) != 0)
      std::abort();
  }
  return 0;
}
