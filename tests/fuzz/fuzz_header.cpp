// Parses arbitrary header bytes with one frame-header kind, from a buffer of
// exactly the header's length, and checks that framing gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pipeline/CYFragmentor.h"

#ifndef YELVO_FUZZ_KIND
#error "YELVO_FUZZ_KIND names the fragmentation type"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static CYFragmentor fragmentor(static_cast<FRAGMENTATION_TYPE>(YELVO_FUZZ_KIND));
  const size_t hl = static_cast<size_t>(fragmentor.GetHeaderLength());
  if (size < hl)
    return 0;
  // A pointer into the stream: exactly the header's bytes, nothing behind.
  std::unique_ptr<char[]> header(new char[hl]);
  std::memcpy(header.get(), data, hl);
  const int len = fragmentor.GetPacketLength(header.get());
  // The callers' form: a zeroed six-byte copy. Same answer.
  char copy[6] = {0};
  std::memcpy(copy, data, hl);
  if (fragmentor.GetPacketLength(copy) != len)
    std::abort();
  if (hl == 5 && (len < -9999 || len > 99999))
    std::abort();
  if (len >= 0 && len <= 4096)
  {
    std::unique_ptr<char[]> frame(new char[hl + static_cast<size_t>(len)]);
    std::unique_ptr<char[]> payload(new char[static_cast<size_t>(len) + 1]);
    std::memset(payload.get(), 'p', static_cast<size_t>(len));
    if (fragmentor.FragmentPacket(frame.get(), payload.get(), len, static_cast<int>(hl) + len) !=
        static_cast<int>(hl) + len)
      std::abort();
    char again[6] = {0};
    std::memcpy(again, frame.get(), hl);
    if (fragmentor.GetPacketLength(again) != len)
      std::abort();
    // Four-byte kinds: the bytes are the value, so they come back exactly.
    if (hl == 4 && std::memcmp(frame.get(), data, 4) != 0)
      std::abort();
  }
  return 0;
}
