// Helpers that every store shares.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQStore.h"
#include "platform/win32/YWinInternal.h"

namespace ymq_internal
{
std::string NameKey(const std::u16string& name)
{
  std::u16string f = Fold(name);
  return yw_internal::Utf16ToUtf8(f.data(), f.size());
}

std::string DaclText(const Dacl& d)
{
  std::string s;
  for (const auto& e : d)
  {
    if (!s.empty())
      s += ';';
    s += e.first + ":" + std::to_string(e.second);
  }
  return s;
}

Dacl DaclParse(const std::string& s)
{
  Dacl d;
  size_t at = 0;
  while (at < s.size())
  {
    size_t end = s.find(';', at);
    if (end == std::string::npos)
      end = s.size();
    std::string item = s.substr(at, end - at);
    size_t colon = item.find(':');
    if (colon != std::string::npos)
      d.emplace_back(item.substr(0, colon),
                     static_cast<DWORD>(std::strtoul(item.c_str() + colon + 1, nullptr, 10)));
    at = end + 1;
  }
  return d;
}

std::string WideBlob(const std::u16string& w)
{
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

std::u16string BlobWide(const std::string& b)
{
  std::u16string w(b.size() / 2, u'\0');
  if (!w.empty())
    std::memcpy(&w[0], b.data(), w.size() * 2);
  return w;
}

bool RandomGuid(std::string* out)
{
  unsigned char b[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
  ::close(fd);
  if (!ok)
    return false;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char s[40];
  std::snprintf(s, sizeof s,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  *out = s;
  return true;
}
}  // namespace ymq_internal
