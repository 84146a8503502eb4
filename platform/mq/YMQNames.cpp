// Path names and format names. Names stay data: they are parsed here and
// compared by key in the store, never used as file names.
#include "platform/mq/YMQInternal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32/YWinInternal.h"

namespace
{
// Length limit, in UTF-16 units without the terminator, for both path names and format names. A
// string of 1024 units is parsed; one of 1025 is refused as malformed.
const size_t kMaxFormat = 1024;

// Folds only A to Z on both sides, independent of the locale. The length check comes first, so an
// offset close to the end of s gives false instead of a read past it.
bool startsWithFold(const std::u16string& s, size_t at, const char* prefix)
{
  size_t n = std::strlen(prefix);
  if (s.size() < at + n)
    return false;
  for (size_t i = 0; i < n; ++i)
  {
    char16_t c = s[at + i];
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c - u'A' + u'a');
    char p = prefix[i];
    if (p >= 'A' && p <= 'Z')
      p = static_cast<char>(p - 'A' + 'a');
    if (c != static_cast<unsigned char>(p))
      return false;
  }
  return true;
}

bool endsWithFold(const std::u16string& s, const char* suffix)
{
  size_t n = std::strlen(suffix);
  // The size test must stand before the subtraction, which would wrap around for a string shorter
  // than the suffix.
  return s.size() >= n && startsWithFold(s, s.size() - n, suffix);
}

// Plain ASCII or nothing: addresses and host names.
bool asciiOf(const std::u16string& s, std::string* out)
{
  out->clear();
  for (char16_t c : s)
  {
    // The range leaves out the space and the control characters as well. On failure out keeps the
    // characters copied so far, so it counts only when true is returned. An empty string passes.
    if (c < 0x21 || c > 0x7E)
      return false;
    *out += static_cast<char>(c);
  }
  return true;
}

std::string foldAscii(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool parseIPv4(const std::string& s, in_addr* a)
{
  // inet_pton accepts only the four-part dotted form.
  return ::inet_pton(AF_INET, s.c_str(), a) == 1;
}

// "private$\<name>" after the machine part.
HRESULT splitPrivate(const std::u16string& rest, std::u16string* name, HRESULT malformed)
{
  // The caller hands in its own error for a malformed name, so path names and format names share
  // this split. The rest "orders" gives MQ_ERROR_NO_DS, while an empty rest or "a\b" gives the
  // malformed code.
  if (!startsWithFold(rest, 0, "private$\\"))
  {
    if (rest.find(u'\\') == std::u16string::npos && !rest.empty())
      return MQ_ERROR_NO_DS;  // a public queue: no directory service here
    return malformed;
  }
  *name = rest.substr(9);
  // The name is already stored when this check fails, so callers may use it only after MQ_OK.
  if (!ymq_internal::ValidQueueName(*name))
    return malformed;
  return MQ_OK;
}
}  // namespace

bool ymq_internal::WideLength(LPCWSTR s, size_t limit, size_t* n)
{
  if (s == nullptr)
    return false;
  // Index limit itself is read, because the terminator of a string of exactly limit units sits
  // there. Nothing beyond it is touched, and n stays as it was when no terminator is found.
  for (size_t i = 0; i <= limit; ++i)
    if (s[i] == 0)
    {
      *n = i;
      return true;
    }
  return false;
}

std::u16string ymq_internal::Fold(const std::u16string& s)
{
  std::u16string out = s;
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

bool ymq_internal::ValidQueueName(const std::u16string& name)
{
  if (name.empty() || name.size() > MQ_MAX_Q_NAME_LEN)
    return false;
  for (size_t i = 0; i < name.size(); ++i)
  {
    char16_t c = name[i];
    if (c < 0x20 || c == 0x7F || c == u'\\')
      return false;
    // A high surrogate must be followed by a low one. The extra step skips that low half, so the
    // branch below meets unpaired ones only. The length limit above counts a pair as two units.
    if (c >= 0xD800 && c <= 0xDBFF)
    {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF)
        return false;
      ++i;
    }
    else if (c >= 0xDC00 && c <= 0xDFFF)
      return false;
  }
  return true;
}

bool ymq_internal::ParseMulticast(const std::string& text, std::string* norm)
{
  size_t colon = text.find(':');
  // After the colon come one to five characters, which keeps the port at 99999 or less before its
  // range is checked.
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6)
    return false;
  in_addr a;
  if (!parseIPv4(text.substr(0, colon), &a))
    return false;
  uint32_t host = ntohl(a.s_addr);
  if ((host >> 28) != 0xE)
    return false;
  long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i)
  {
    if (text[i] < '0' || text[i] > '9')
      return false;
    port = port * 10 + (text[i] - '0');
  }
  if (port < 1 || port > 65535)
    return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%ld", host >> 24, (host >> 16) & 0xFF,
                (host >> 8) & 0xFF, host & 0xFF, port);
  *norm = buf;
  return true;
}

std::vector<std::string> ymq_internal::ComputerIdentity()
{
  std::vector<std::string> out;
  const char* env = std::getenv("YELVO_MQ_COMPUTER");
  if (env != nullptr && *env != '\0')
  {
    std::string text(env);
    size_t at = 0;
    while (at <= text.size())
    {
      size_t end = text.find(',', at);
      if (end == std::string::npos)
        end = text.size();
      std::string item = text.substr(at, end - at);
      while (!item.empty() && item.front() == ' ')
        item.erase(0, 1);
      while (!item.empty() && item.back() == ' ')
        item.pop_back();
      if (!item.empty())
        out.push_back(item);
      at = end + 1;
    }
    if (!out.empty())
      return out;
  }
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) == 0)
    out.push_back(name);
  else
    out.push_back("localhost");
  return out;
}

std::string ymq_internal::ComputerName() { return ComputerIdentity().front(); }

bool ymq_internal::IsLocalHost(const std::string& hostIn)
{
  std::string host = foldAscii(hostIn);
  if (host == ".")
    return true;
  const char* env = std::getenv("YELVO_MQ_COMPUTER");
  if (env != nullptr && *env != '\0')
  {
    // Only the names and addresses given are this computer.
    for (const std::string& id : ComputerIdentity())
      if (host == foldAscii(id))
        return true;
    return false;
  }
  if (host == "localhost")
    return true;
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) == 0 && host == foldAscii(name))
    return true;
  in_addr a;
  if (!parseIPv4(host, &a))
    return false;
  if ((ntohl(a.s_addr) >> 24) == 127)
    return true;
  bool local = false;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0)
  {
    // An interface may come without an address, so the pointer is tested first. Both addresses are
    // in network byte order and compare directly.
    for (struct ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next)
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr)
        local = true;
    ::freeifaddrs(list);
  }
  return local;
}

// Turns ".\private$\orders" into "orders". The queue part is judged before the machine, so a
// malformed name on another computer is reported as malformed, not as unreachable.
HRESULT ymq_internal::ParsePathName(LPCWSTR pathW, std::u16string* name)
{
  size_t n = 0;
  if (pathW == nullptr)
    return MQ_ERROR_INVALID_PARAMETER;
  if (!WideLength(pathW, kMaxFormat, &n))
    return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
  std::u16string path(pathW, n);
  size_t slash = path.find(u'\\');
  if (slash == std::u16string::npos || slash == 0)
    return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
  std::string machine;
  if (!asciiOf(path.substr(0, slash), &machine))
    return MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
  HRESULT hr = splitPrivate(path.substr(slash + 1), name, MQ_ERROR_ILLEGAL_QUEUE_PATHNAME);
  if (hr != MQ_OK)
    return hr;
  if (!IsLocalHost(machine))
    return MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE;
  return MQ_OK;
}

// Takes off a ";journal" suffix, then chooses by prefix: PRIVATE= gives a queue id, DIRECT= a name
// and perhaps a host, MULTICAST= a group. Fields are filled along the way, so out has meaning only
// after MQ_OK.
HRESULT ymq_internal::ParseFormatName(LPCWSTR formatW, const std::string& machineGuid, Target* out)
{
  *out = Target();
  size_t n = 0;
  if (formatW == nullptr)
    return MQ_ERROR_INVALID_PARAMETER;
  if (!WideLength(formatW, kMaxFormat, &n))
    return MQ_ERROR_ILLEGAL_FORMATNAME;
  std::u16string f(formatW, n);
  if (endsWithFold(f, ";journal"))
  {
    out->journal = true;
    f.resize(f.size() - 8);
  }
  if (f.find(u';') != std::u16string::npos)
    return MQ_ERROR_ILLEGAL_FORMATNAME;
  if (startsWithFold(f, 0, "PRIVATE="))
  {
    std::string rest;
    if (!asciiOf(f.substr(8), &rest))
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    size_t slash = rest.find('\\');
    // One to eight hex digits must follow the backslash, so the value fits in 32 bits. "0000001A"
    // gives 26; zero is refused below.
    if (slash == std::string::npos || slash + 1 >= rest.size() || rest.size() - slash - 1 > 8)
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    std::string id = rest.substr(slash + 1);
    unsigned long v = 0;
    for (char c : id)
    {
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0)
        return MQ_ERROR_ILLEGAL_FORMATNAME;
      v = v * 16 + static_cast<unsigned long>(d);
    }
    if (v == 0)
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    if (foldAscii(rest.substr(0, slash)) != foldAscii(machineGuid))
      return MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE;
    out->kind = Target::kPrivateId;
    out->queueId = v;
    return MQ_OK;
  }
  if (startsWithFold(f, 0, "DIRECT="))
  {
    size_t at;
    bool tcp;
    if (startsWithFold(f, 7, "TCP:"))
    {
      at = 11;
      tcp = true;
    }
    else if (startsWithFold(f, 7, "OS:"))
    {
      at = 10;
      tcp = false;
    }
    else
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    size_t slash = f.find(u'\\', at);
    if (slash == std::u16string::npos || slash == at)
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    std::string host;
    if (!asciiOf(f.substr(at, slash - at), &host))
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    in_addr a;
    // TCP takes an IPv4 address or any name that IsLocalHost accepts. An unknown host name is
    // therefore malformed here, while the same name after OS: counts as a remote machine.
    if (tcp && !parseIPv4(host, &a) && !IsLocalHost(host))
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    HRESULT hr = splitPrivate(f.substr(slash + 1), &out->name, MQ_ERROR_ILLEGAL_FORMATNAME);
    if (hr != MQ_OK)
      return hr;
    out->kind = Target::kName;
    out->direct = true;
    if (!IsLocalHost(host))
    {
      // Another computer's queue is reached by its address through a store.
      if (!tcp)
        return MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE;
      out->remote = true;
      out->host = host;
    }
    return MQ_OK;
  }
  if (startsWithFold(f, 0, "MULTICAST="))
  {
    std::string text;
    // A multicast group has no journal, so the suffix makes the name illegal.
    if (out->journal || !asciiOf(f.substr(10), &text) || !ParseMulticast(text, &out->multicast))
      return MQ_ERROR_ILLEGAL_FORMATNAME;
    out->kind = Target::kMulticast;
    return MQ_OK;
  }
  if (startsWithFold(f, 0, "PUBLIC="))
    return MQ_ERROR_NO_DS;
  return MQ_ERROR_ILLEGAL_FORMATNAME;
}
