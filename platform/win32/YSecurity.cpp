// The security calls, over the Linux accounts. Users map to S-1-22-1-<uid>,
// groups to S-1-22-2-<gid>; the well-known names keep their Windows SIDs.
#include "platform/win32/YWinInternal.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

namespace
{
std::mutex g_hiddenLock;
// Returns the set itself without locking, so callers hold g_hiddenLock while using it. Names are
// stored in folded form.
std::set<std::string>& hidden()
{
  static std::set<std::string> names;
  return names;
}

// Lowers ASCII letters only. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged, and the result does not depend on the locale.
std::string fold(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isHidden(const std::string& name)
{
  std::lock_guard<std::mutex> guard(g_hiddenLock);
  return hidden().count(fold(name)) != 0;
}

std::string hostName()
{
  // The zeroed last byte is never offered to gethostname(), so the text is terminated even if a
  // long name was cut.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return "localhost";
  return buf;
}

// Uses the effective user, the same identity that CurrentUserSid() reports. It always returns
// true, since the number stands in when there is no name.
bool currentUserName(std::string* out)
{
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // A user without a passwd entry (as in some containers) goes by the number.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr)
    *out = std::to_string(::geteuid());
  else
    *out = pw.pw_name;
  return true;
}

// A resolved name in the parts a SID is made of. For uid 1000 the authority is 22 and subs is {1,
// 1000}, which reads S-1-22-1-1000.
struct Account
{
  uint64_t authority;
  std::vector<DWORD> subs;
  std::string domain;
  SID_NAME_USE use;
};

// One byte each for revision and count, six for the authority, then four per sub-authority: two of
// them give 8 + 4 * 2 = 16.
size_t sidBytesFor(size_t subs) { return 8 + 4 * subs; }

// Writes the binary SID without checking room, so the caller must have sidBytesFor(a.subs.size())
// bytes ready.
void writeSid(void* dst, const Account& a)
{
  BYTE* p = static_cast<BYTE*>(dst);
  p[0] = SID_REVISION;
  p[1] = static_cast<BYTE>(a.subs.size());
  // The authority is stored with its highest byte first: 22 becomes 0, 0, 0, 0, 0, 22. The
  // sub-authorities below keep the machine's own byte order.
  for (int i = 0; i < 6; ++i)
    p[2 + i] = static_cast<BYTE>(a.authority >> (8 * (5 - i)));
  for (size_t i = 0; i < a.subs.size(); ++i)
    std::memcpy(p + 8 + 4 * i, &a.subs[i], 4);
}

// The first match wins: hidden names fail, then come the well-known names, the current user, other
// users and finally groups. A user therefore hides a group of the same name. Well-known names and
// the current user match in any letter case, while the passwd and group searches use the name
// exactly as given.
bool lookup(const std::string& name, Account* a)
{
  if (isHidden(name))
    return false;
  std::string f = fold(name);
  // The current user is compared separately from the passwd search, so a user without an entry
  // still resolves by the number that currentUserName() returns.
  std::string user;
  if (f == "administrators")
    *a = Account{5, {32, 544}, "BUILTIN", SidTypeAlias};
  else if (f == "system")
    *a = Account{5, {18}, "NT AUTHORITY", SidTypeWellKnownGroup};
  else if (f == "everyone")
    *a = Account{1, {0}, "", SidTypeWellKnownGroup};
  else if (f == "anonymous logon")
    *a = Account{5, {7}, "NT AUTHORITY", SidTypeWellKnownGroup};
  else if (currentUserName(&user) && fold(user) == f)
    *a = Account{22, {1, static_cast<DWORD>(::geteuid())}, hostName(), SidTypeUser};
  else
  {
    // Shared by both searches. That works because the uid is copied out before anything else could
    // overwrite the buffer, and the group search runs only when no user was found.
    char buf[4096];
    struct passwd pw;
    struct passwd* pres = nullptr;
    struct group gr;
    struct group* gres = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &pres) == 0 && pres != nullptr)
      *a = Account{22, {1, static_cast<DWORD>(pw.pw_uid)}, hostName(), SidTypeUser};
    else if (::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &gres) == 0 && gres != nullptr)
      *a = Account{22, {2, static_cast<DWORD>(gr.gr_gid)}, hostName(), SidTypeGroup};
    else
      return false;
  }
  return true;
}

bool isLocalSystem(const std::string& s)
{
  return s.empty() || s == "." || fold(s) == fold(hostName()) || fold(s) == "localhost";
}

WORD get16(const BYTE* p)
{
  // Copied bytewise because the pointer may not be aligned for a WORD.
  WORD v;
  std::memcpy(&v, p, 2);
  return v;
}
void put16(BYTE* p, WORD v) { std::memcpy(p, &v, 2); }

// Walks the entries of an ACL; false when they do not add up.
bool aclUsed(const BYTE* acl, size_t* used)
{
  // The total size is at byte 2, the entry count at byte 4, and entries start at byte 8. An ACL
  // with one 20-byte entry gives used = 28. The caller must ensure that the header and the stated
  // size are readable.
  WORD size = get16(acl + 2);
  WORD count = get16(acl + 4);
  size_t off = 8;
  for (WORD i = 0; i < count; ++i)
  {
    // The entry's first four bytes must lie inside the ACL before its size field is read.
    if (off + 4 > size)
      return false;
    WORD aceSize = get16(acl + off + 2);
    // An entry holds at least its 4-byte header and 4-byte mask. The lower limit also keeps off
    // moving forward and lets ReadDacl() subtract 8 without wrapping.
    if (aceSize < 8 || off + aceSize > size)
      return false;
    off += aceSize;
  }
  *used = off;
  return true;
}
}  // namespace

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
  try
  {
    if (yw_internal::TakeFailure(yw_test::kGetUserName))
      return FALSE;
    std::string name;
    if (size == nullptr || !currentUserName(&name))
    {
      SetLastError(size == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NONE_MAPPED);
      return FALSE;
    }
    std::u16string w = yw_internal::Utf8ToUtf16(name);
    // Counted in UTF-16 units with the terminator, so "bob" needs 4. The same count is returned on
    // success and when the buffer is too small.
    DWORD need = static_cast<DWORD>(w.size() + 1);
    if (buffer == nullptr || *size < need)
    {
      *size = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, w.c_str(), need * sizeof(WCHAR));
    *size = need;
    return TRUE;
  }
  catch (...)
  {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Meant to be called twice: first with null or short buffers to learn both sizes, then with
// buffers of those sizes. For "BUILTIN\Administrators" the first call reports 16 SID bytes and 8
// domain characters, and the second writes them and returns 7, as the terminator is no longer
// counted.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes,
                        LPWSTR domain, LPDWORD domainChars, PSID_NAME_USE use)
{
  try
  {
    if (yw_internal::TakeFailure(yw_test::kLookupAccountName))
      return FALSE;
    if (accountName == nullptr || sidBytes == nullptr || domainChars == nullptr || use == nullptr)
    {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto wlen = [](LPCWSTR s) {
      size_t n = 0;
      while (s[n] != 0 && n < 4096)
        ++n;
      return n;
    };
    if (systemName != nullptr && !isLocalSystem(yw_internal::Utf16ToUtf8(systemName, wlen(systemName))))
    {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    std::string name = yw_internal::Utf16ToUtf8(accountName, wlen(accountName));
    std::string wantDomain;
    bool domainGiven = false;
    // Splits at the first backslash. A given domain must equal the account's own domain, ignoring
    // case; without one, the name alone decides.
    size_t slash = name.find('\\');
    if (slash != std::string::npos)
    {
      wantDomain = name.substr(0, slash);
      name = name.substr(slash + 1);
      domainGiven = true;
    }
    Account a;
    if (name.empty() || !lookup(name, &a) || (domainGiven && fold(wantDomain) != fold(a.domain)))
    {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    std::u16string dom = yw_internal::Utf8ToUtf16(a.domain);
    DWORD needSid = static_cast<DWORD>(sidBytesFor(a.subs.size()));
    DWORD needDom = static_cast<DWORD>(dom.size() + 1);
    // Nothing is written to the buffers unless both are large enough, and both sizes are reported
    // together so one retry is enough.
    if (sid == nullptr || *sidBytes < needSid || domain == nullptr || *domainChars < needDom)
    {
      *sidBytes = needSid;
      *domainChars = needDom;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    writeSid(sid, a);
    std::memcpy(domain, dom.c_str(), needDom * sizeof(WCHAR));
    *sidBytes = needSid;
    *domainChars = needDom - 1;
    *use = a.use;
    return TRUE;
  }
  catch (...)
  {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision)
{
  if (yw_internal::TakeFailure(yw_test::kInitializeSecurityDescriptor))
    return FALSE;
  if (sd == nullptr)
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION)
  {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Built in a local and copied over, so the caller's memory need not be aligned for the
  // structure. The zeroed control bits mean that no DACL is present yet.
  SECURITY_DESCRIPTOR d;
  std::memset(&d, 0, sizeof d);
  d.Revision = SECURITY_DESCRIPTOR_REVISION;
  std::memcpy(sd, &d, sizeof d);
  return TRUE;
}

// Writes an empty ACL whose size field records the whole buffer, which later limits what
// AddAccessAllowedAce() may append.
BOOL InitializeAcl(PACL acl, DWORD bytes, DWORD revision)
{
  if (yw_internal::TakeFailure(yw_test::kInitializeAcl))
    return FALSE;
  if (acl == nullptr)
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Eight bytes are the header alone. The size must also fit the 16-bit field and be a multiple of
  // 4, so 65532 is the largest accepted.
  if (bytes < 8)
  {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (bytes > 0xFFFF || (bytes & 3) != 0)
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* p = reinterpret_cast<BYTE*>(acl);
  // Only the header is cleared; the entry count of 0 keeps the bytes behind it from being read.
  std::memset(p, 0, 8);
  p[0] = static_cast<BYTE>(revision);
  put16(p + 2, static_cast<WORD>(bytes));
  return TRUE;
}

// Looks at the revision and the count only. It cannot know how long the buffer is, so the caller
// must provide as many bytes as the count implies.
BOOL IsValidSid(PSID sid)
{
  if (sid == nullptr)
    return FALSE;
  const BYTE* p = static_cast<const BYTE*>(sid);
  return p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid)
{
  if (!IsValidSid(sid))
    return 0;
  return static_cast<DWORD>(sidBytesFor(static_cast<const BYTE*>(sid)[1]));
}

// Appends one entry behind the existing ones. All checks come before the first write, so a failed
// call leaves the ACL as it was. The revision must be a known one but need not equal that in the
// header.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
  if (yw_internal::TakeFailure(yw_test::kAddAccessAllowedAce))
    return FALSE;
  if (acl == nullptr)
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsValidSid(sid))
  {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  BYTE* p = reinterpret_cast<BYTE*>(acl);
  if ((p[0] != ACL_REVISION && p[0] != ACL_REVISION_DS) || get16(p + 2) < 8)
  {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
  {
    SetLastError(ERROR_REVISION_MISMATCH);
    return FALSE;
  }
  size_t used = 0;
  if (!aclUsed(p, &used))
  {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  size_t sidLen = GetLengthSid(sid);
  // Four bytes of type, flags and size, four of mask, then the SID: a 16-byte SID makes a 24-byte
  // entry, and an empty ACL needs 8 + 24 = 32 bytes to take it.
  size_t aceSize = 8 + sidLen;
  if (used + aceSize > get16(p + 2))
  {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  BYTE* ace = p + used;
  ace[0] = ACCESS_ALLOWED_ACE_TYPE;
  ace[1] = 0;
  put16(ace + 2, static_cast<WORD>(aceSize));
  std::memcpy(ace + 4, &mask, 4);
  std::memcpy(ace + 8, sid, sidLen);
  // Raised after the entry is complete, since the count is what makes the entry part of the ACL.
  put16(p + 4, static_cast<WORD>(get16(p + 4) + 1));
  return TRUE;
}

// Stores the pointer and does not copy the ACL, so the ACL must live as long as the descriptor is
// used. A present but null DACL is kept distinct from an absent one, and ReadDacl() reports the
// two differently.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted)
{
  if (yw_internal::TakeFailure(yw_test::kSetSecurityDescriptorDacl))
    return FALSE;
  if (sd == nullptr)
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SECURITY_DESCRIPTOR d;
  std::memcpy(&d, sd, sizeof d);
  if (d.Revision != SECURITY_DESCRIPTOR_REVISION)
  {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  if (present)
  {
    d.Control = static_cast<WORD>(d.Control | SE_DACL_PRESENT);
    d.Dacl = dacl;
    if (defaulted)
      d.Control = static_cast<WORD>(d.Control | SE_DACL_DEFAULTED);
    else
      d.Control = static_cast<WORD>(d.Control & ~SE_DACL_DEFAULTED);
  }
  else
  {
    d.Control = static_cast<WORD>(d.Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    d.Dacl = nullptr;
  }
  std::memcpy(sd, &d, sizeof d);
  return TRUE;
}

// Converts a binary SID from a buffer of avail bytes. The fixed 8 bytes are checked before the
// count is read, and the count before the sub-authorities. On failure out and sidBytes stay
// untouched; on success sidBytes is the SID's own length, which may be less than avail.
bool yw_internal::SidToString(const void* sid, size_t avail, std::string* out, size_t* sidBytes)
{
  if (sid == nullptr || avail < 8)
    return false;
  const BYTE* p = static_cast<const BYTE*>(sid);
  if (p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES || avail < sidBytesFor(p[1]))
    return false;
  uint64_t auth = 0;
  // Rebuilds the number from its highest byte down, the reverse of writeSid(): 0, 0, 0, 0, 0, 5
  // gives 5.
  for (int i = 0; i < 6; ++i)
    auth = (auth << 8) | p[2 + i];
  std::string s = "S-1-" + std::to_string(auth);
  for (int i = 0; i < p[1]; ++i)
  {
    DWORD v;
    std::memcpy(&v, p + 8 + 4 * i, 4);
    s += "-" + std::to_string(v);
  }
  *out = s;
  *sidBytes = sidBytesFor(p[1]);
  return true;
}

std::string yw_internal::CurrentUserSid()
{
  // Must stay the same text that SidToString() makes from the current user's SID as built by
  // lookup(), or the user's own entries would not match.
  return "S-1-22-1-" + std::to_string(::geteuid());
}

// Lists the identities the caller counts as: the user, everyone, the primary group and the
// supplementary groups. A group can appear twice, as getgroups() may include the effective one.
std::vector<std::string> yw_internal::CallerPrincipals()
{
  std::vector<std::string> out;
  out.push_back(CurrentUserSid());
  out.push_back("S-1-1-0");
  out.push_back("S-1-22-2-" + std::to_string(::getegid()));
  gid_t groups[256];
  int n = ::getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    out.push_back("S-1-22-2-" + std::to_string(groups[i]));
  if (::geteuid() == 0)
  {
    // Root also counts as administrators and system, in the same SIDs that lookup() gives for
    // those names.
    out.push_back("S-1-5-32-544");
    out.push_back("S-1-5-18");
  }
  return out;
}

// Returns false for a descriptor that cannot be read. On true there are three cases: no DACL, a
// null DACL, or a DACL whose entries are listed, possibly none. After false, entries may hold a
// partial list and must not be used.
bool yw_internal::ReadDacl(const void* sdp, bool* present, bool* nullDacl,
                           std::vector<std::pair<std::string, DWORD>>* entries)
{
  entries->clear();
  *present = false;
  *nullDacl = false;
  if (sdp == nullptr)
    return false;
  SECURITY_DESCRIPTOR sd;
  std::memcpy(&sd, sdp, sizeof sd);
  if (sd.Revision != SECURITY_DESCRIPTOR_REVISION)
    return false;
  if (!(sd.Control & SE_DACL_PRESENT))
    return true;
  *present = true;
  if (sd.Dacl == nullptr)
  {
    *nullDacl = true;
    return true;
  }
  const BYTE* acl = reinterpret_cast<const BYTE*>(sd.Dacl);
  if (acl[0] != ACL_REVISION && acl[0] != ACL_REVISION_DS)
    return false;
  size_t used = 0;
  if (!aclUsed(acl, &used))
    return false;
  WORD count = get16(acl + 4);
  size_t off = 8;
  for (WORD i = 0; i < count; ++i)
  {
    const BYTE* ace = acl + off;
    WORD aceSize = get16(ace + 2);
    if (ace[0] == ACCESS_ALLOWED_ACE_TYPE)
    {
      DWORD mask;
      std::memcpy(&mask, ace + 4, 4);
      std::string s;
      size_t n = 0;
      // The SID may use only what is left of its entry after the 8 bytes of header and mask, so a
      // count that is too large fails here instead of reading into the next entry.
      if (!SidToString(ace + 8, aceSize - 8, &s, &n))
        return false;
      entries->emplace_back(s, mask);
    }
    else
      return false;  // only allowed entries are made by this layer
    off += aceSize;
  }
  return true;
}

void yw_test::HideAccount(const char* name)
{
  std::lock_guard<std::mutex> guard(g_hiddenLock);
  // Stored folded because isHidden() looks names up folded, so hiding "Everyone" also hides
  // "everyone".
  hidden().insert(fold(name));
}

void yw_test::ClearHiddenAccounts()
{
  std::lock_guard<std::mutex> guard(g_hiddenLock);
  hidden().clear();
}
