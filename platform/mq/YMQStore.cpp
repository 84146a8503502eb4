// Helpers that every store shares.
#include <libpq-fe.h>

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
  // Folding comes before the conversion, so that names differing only in case share one key.
  std::u16string f = Fold(name);
  return yw_internal::Utf16ToUtf8(f.data(), f.size());
}

// Joins the entries in list order with a semicolon only between them: ("a", 1) and ("b", 2) give
// "a:1;b:2", which DaclParse splits back. An empty list gives empty text.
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
    // The first colon splits the item, and an item without one is skipped instead of failing the
    // list. strtoul stops at the first non-digit, so an item with no number after its colon gets
    // rights of 0.
    if (colon != std::string::npos)
      d.emplace_back(item.substr(0, colon),
                     static_cast<DWORD>(std::strtoul(item.c_str() + colon + 1, nullptr, 10)));
    at = end + 1;
  }
  return d;
}

std::string WideBlob(const std::u16string& w)
{
  // The bytes are in the machine's own order with no terminator; the explicit length keeps
  // embedded zeros.
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

std::u16string BlobWide(const std::string& b)
{
  // The division drops an odd last byte: 5 bytes give 2 units.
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
  // A short read is a failure, since the rest of b would be uninitialized; out is written only on
  // success.
  bool ok = ::read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
  ::close(fd);
  if (!ok)
    return false;
  // Sets the version nibble to 4 and, on the next line, the top two variant bits to binary 10: a
  // byte of 0xFF becomes 0x4F here and 0xBF there.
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

namespace
{
bool startsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

bool isUri(const std::string& s) { return startsWith(s, "postgresql://") || startsWith(s, "postgres://"); }

// Whether libpq reads the text as a connection, and the password it carries.
bool parseConninfo(const std::string& text, std::string* password)
{
  char* err = nullptr;
  // Parsing opens no connection. The option values belong to the returned array, so the password
  // is copied out before PQconninfoFree.
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (err != nullptr)
    PQfreemem(err);
  if (opts == nullptr)
    return false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && password != nullptr)
      *password = o->val;
  PQconninfoFree(opts);
  return true;
}

// Masks the value after every "password" key of key=value text (also a URI's
// query part); a quoted value ends at its closing quote.
std::string maskKeyValues(const std::string& s, size_t from)
{
  std::string out = s.substr(0, from);
  size_t i = from;
  while (i < s.size())
  {
    size_t k = s.find("password", i);
    if (k == std::string::npos)
    {
      out += s.substr(i);
      break;
    }
    size_t j = k + 8;
    while (j < s.size() && s[j] == ' ')
      ++j;
    bool keyStart = k == 0 || s[k - 1] == ' ' || s[k - 1] == '?' || s[k - 1] == '&' || s[k - 1] == '\t';
    // Not a key: copies the text through this occurrence unchanged and goes on searching behind
    // it.
    if (!keyStart || j >= s.size() || s[j] != '=')
    {
      out += s.substr(i, k + 8 - i);
      i = k + 8;
      continue;
    }
    ++j;
    while (j < s.size() && s[j] == ' ')
      ++j;
    // With "password=x y=1" this appends "password=****"; the steps below move j past the x, and
    // copying resumes at " y=1".
    out += s.substr(i, j - i) + "****";
    if (j < s.size() && s[j] == '\'')
    {
      ++j;
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // Without a closing quote, the value runs to the end of the text.
      while (j < s.size() && s[j] != '\'')
        j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
      if (j < s.size())
        ++j;
    }
    else
      while (j < s.size() && s[j] != ' ' && s[j] != '&' && s[j] != '\t')
        ++j;
    i = j;
  }
  return out;
}
}  // namespace

std::string ymq_internal::MaskPassword(const std::string& text)
{
  if (isUri(text))
  {
    size_t start = text.find("://") + 3;
    size_t end = text.find_first_of("/?", start);
    size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    std::string out = text;
    if (at != std::string::npos && at >= start)
    {
      size_t colon = text.find(':', start);
      // A colon behind the @ belongs to the port, so "u@h:5432" stays as it is, while "u:pw@h"
      // becomes "u:****@h".
      if (colon != std::string::npos && colon < at)
        out = text.substr(0, colon + 1) + "****" + text.substr(at);
    }
    size_t q = out.find('?');
    // Passes the whole text with the position of the ?, because the key test looks at the
    // character before "password".
    return q == std::string::npos ? out : maskKeyValues(out, q);
  }
  return maskKeyValues(text, 0);
}

std::string ymq_internal::HidePassword(const std::string& conninfo, const std::string& text)
{
  std::string password;
  std::string out = MaskPassword(text);
  // The parser yields the decoded value, so a password that stands in text without its key is
  // found too. If conninfo does not parse or has no password, the masking above is the whole
  // result.
  if (!parseConninfo(conninfo, &password) || password.empty())
    return out;
  size_t at;
  while ((at = out.find(password)) != std::string::npos)
    out.replace(at, password.size(), "****");
  return out;
}

ymq_internal::StoreChoice ymq_internal::ChooseStore(const std::string& text,
                                                    const std::string& defaultDir)
{
  StoreChoice c;
  c.shown = MaskPassword(text);
  if (text.empty())
  {
    c.kind = StoreChoice::kSqlite;
    c.where = defaultDir;
    c.shown = defaultDir;
  }
  else if (text[0] == '/')
  {
    // Tested before the search for =, so a path such as "/data/a=b" remains a directory.
    c.kind = StoreChoice::kSqlite;
    c.where = text;
  }
  else if ((isUri(text) || text.find('=') != std::string::npos) && parseConninfo(text, nullptr))
  {
    c.kind = StoreChoice::kPostgres;
    c.where = text;
  }
  return c;
}
