#ifndef YELVO_TESTS_SUPPORT_PEER_CODEC_H
#define YELVO_TESTS_SUPPORT_PEER_CODEC_H

// What a peer built on zlib and liblzo2 directly sends and reads: tests use it
// to check the library's wire bytes without going through its own codecs.
// A negative type means compression off; a failure gives an empty string
// (PeerCompress) or a "<bad ...>" marker (PeerExpand).

#include <YCommFactoryConfigData.h>

#include <lzo/lzo1x.h>
#include <lzo/lzo1z.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace yelvo_test
{
inline std::string PeerCompress(int type, const std::string& in)
{
  if (type < 0)
    return in;
  std::string out(in.size() + in.size() / 8 + 256, '\0');
  if (type == COMPRESSION_ZLIB)
  {
    uLongf n = out.size();
    if (compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()) != Z_OK)
      return std::string();
    out.resize(n);
    return out;
  }
  static bool init = lzo_init() == LZO_E_OK;
  if (!init)
    return std::string();
  std::vector<unsigned char> work(LZO1Z_999_MEM_COMPRESS > LZO1X_1_MEM_COMPRESS ? LZO1Z_999_MEM_COMPRESS
                                                                                 : LZO1X_1_MEM_COMPRESS);
  lzo_uint n = out.size();
  int rc = type == COMPRESSION_LZO_1X
               ? lzo1x_1_compress(reinterpret_cast<const lzo_bytep>(in.data()), in.size(),
                                  reinterpret_cast<lzo_bytep>(&out[0]), &n, work.data())
               : lzo1z_999_compress(reinterpret_cast<const lzo_bytep>(in.data()), in.size(),
                                    reinterpret_cast<lzo_bytep>(&out[0]), &n, work.data());
  if (rc != LZO_E_OK)
    return std::string();
  out.resize(n);
  return out;
}

inline std::string PeerExpand(int type, const std::string& in)
{
  if (type < 0)
    return in;
  std::string out(70000, '\0');
  if (type == COMPRESSION_ZLIB)
  {
    uLongf n = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()) != Z_OK)
      return "<bad zlib>";
    out.resize(n);
    return out;
  }
  lzo_uint n = out.size();
  int rc = type == COMPRESSION_LZO_1X
               ? lzo1x_decompress_safe(reinterpret_cast<const lzo_bytep>(in.data()), in.size(),
                                       reinterpret_cast<lzo_bytep>(&out[0]), &n, nullptr)
               : lzo1z_decompress_safe(reinterpret_cast<const lzo_bytep>(in.data()), in.size(),
                                       reinterpret_cast<lzo_bytep>(&out[0]), &n, nullptr);
  if (rc != LZO_E_OK)
    return "<bad lzo>";
  out.resize(n);
  return out;
}

}  // namespace yelvo_test

#endif
