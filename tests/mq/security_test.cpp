// The security calls inside the caller's buffers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "mq_util.h"
#include "platform/win32/YWinInternal.h"

namespace
{
// Drives the Win32-style security calls for user names, account lookup, descriptors and access
// lists with fixed-size caller buffers, and checks the results together with the last-error codes.
// A lookup writes a binary SID into a local array; sidText turns it into text for comparison, and
// the DACL test puts such a SID into an access entry and reads it back through ReadDacl. Hidden
// accounts and injected failures live outside the fixture, so tests that set them rely on TearDown
// to clear both.
std::string sidText(const void* sid)
{
  std::string s;
  size_t n = 0;
  return yw_internal::SidToString(sid, 1024, &s, &n) ? s : std::string();
}

class Security : public ::testing::Test
{
protected:
  // Runs after a fatal assertion too, so neither a hidden account nor an unused injected failure
  // carries over into the next test.
  void TearDown() override
  {
    yw_test::ClearHiddenAccounts();
    yw_test::ClearFailures();
  }
};
}  // namespace

TEST_F(Security, UserNameFromTheEffectiveUser)
{
  WCHAR name[80];
  DWORD size = 80;
  ASSERT_TRUE(GetUserNameW(name, &size));
  std::u16string w(name);
  // On success the size includes the terminator: a four-letter name gives 5.
  EXPECT_EQ(w.size() + 1, size);
  // One WCHAR has room for the terminator alone, so the call fails and replaces tiny with the size
  // needed, the same count as on success.
  DWORD tiny = 1;
  EXPECT_FALSE(GetUserNameW(name, &tiny));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(w.size() + 1, tiny);
}

TEST_F(Security, AccountTable)
{
  WCHAR user[80];
  DWORD userLen = 80;
  ASSERT_TRUE(GetUserNameW(user, &userLen));
  struct Case
  {
    std::u16string name;
    std::string sid;
    SID_NAME_USE use;
  } cases[] = {
      {user, "S-1-22-1-" + std::to_string(::geteuid()), SidTypeUser},
      {u"Administrators", "S-1-5-32-544", SidTypeAlias},
      {u"administrators", "S-1-5-32-544", SidTypeAlias},
      {u"BUILTIN\\Administrators", "S-1-5-32-544", SidTypeAlias},
      {u"SYSTEM", "S-1-5-18", SidTypeWellKnownGroup},
      {u"Everyone", "S-1-1-0", SidTypeWellKnownGroup},
      {u"ANONYMOUS LOGON", "S-1-5-7", SidTypeWellKnownGroup},
      {u"root", "S-1-22-1-0", SidTypeUser},
  };
  for (const Case& c : cases)
  {
    alignas(8) unsigned char sid[1024];
    WCHAR domain[80];
    // The lengths go in as the room available, and sidLen comes back as the length of the SID
    // written, so each row needs fresh values.
    DWORD sidLen = sizeof sid, domLen = 80;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.name.c_str(), sid, &sidLen, domain, &domLen, &use))
        << mqt::N(c.name);
    EXPECT_EQ(c.sid, sidText(sid)) << mqt::N(c.name);
    EXPECT_EQ(c.use, use);
    EXPECT_EQ(GetLengthSid(sid), sidLen);
  }
  // Unknown, wrong domain, hidden, buffer too small.
  alignas(8) unsigned char sid[1024];
  WCHAR domain[80];
  DWORD sidLen = sizeof sid, domLen = 80;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"no such account 42", sid, &sidLen, domain, &domLen, &use));
  EXPECT_EQ(ERROR_NONE_MAPPED, GetLastError());
  // The alias resolves under BUILTIN in the table above; the same name under another domain does
  // not.
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"NT AUTHORITY\\Administrators", sid, &sidLen, domain, &domLen, &use));
  // Hidden in capitals but looked up in mixed case: hiding ignores case, as the lookup does.
  yw_test::HideAccount("ADMINISTRATORS");
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"Administrators", sid, &sidLen, domain, &domLen, &use));
  EXPECT_EQ(ERROR_NONE_MAPPED, GetLastError());
  sidLen = 4;
  domLen = 80;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"SYSTEM", sid, &sidLen, domain, &domLen, &use));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // A SID takes 8 bytes plus 4 for each sub-authority; S-1-5-18 has one, which makes 12. The
  // domain length is reported as well, although its buffer was large enough.
  EXPECT_EQ(12u, sidLen);
  EXPECT_EQ(13u, domLen);  // "NT AUTHORITY" and NUL
  EXPECT_FALSE(LookupAccountNameW(u"faraway-host", u"SYSTEM", sid, &sidLen, domain, &domLen, &use));
}

TEST_F(Security, DescriptorAndAclInsideTheCallersBuffers)
{
  alignas(8) unsigned char sd[40];
  // With a non-zero fill, what ReadDacl finds later cannot come from memory that happened to be
  // zero.
  std::memset(sd, 0xAB, sizeof sd);
  EXPECT_FALSE(InitializeSecurityDescriptor(sd, 2));
  EXPECT_EQ(ERROR_UNKNOWN_REVISION, GetLastError());
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  alignas(8) unsigned char acl[1024];
  // Four bytes cannot even hold the 8-byte list header.
  EXPECT_FALSE(InitializeAcl(reinterpret_cast<PACL>(acl), 4, ACL_REVISION));
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION));
  alignas(8) unsigned char sid[1024];
  WCHAR domain[80];
  DWORD sidLen = sizeof sid, domLen = 80;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"Everyone", sid, &sidLen, domain, &domLen, &use));
  ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, 0x20024, sid));
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, reinterpret_cast<PACL>(acl), FALSE));
  // Both flags start as the opposite of what is expected, so a ReadDacl that left them alone would
  // fail the checks.
  bool present = false, nullDacl = true;
  std::vector<std::pair<std::string, DWORD>> entries;
  ASSERT_TRUE(yw_internal::ReadDacl(sd, &present, &nullDacl, &entries));
  EXPECT_TRUE(present);
  EXPECT_FALSE(nullDacl);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("S-1-1-0", entries[0].first);
  EXPECT_EQ(0x20024u, entries[0].second);

  // A small list fills up: the entry that does not fit is refused, the rest stays.
  alignas(8) unsigned char small[40];
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(small), sizeof small, ACL_REVISION));
  EXPECT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(small), ACL_REVISION, 1, sid));  // 8+20
  // The header and the first entry use 28 of the 40 bytes. The 12 left cannot take another 20-byte
  // entry (4 header, 4 mask, 12 SID).
  EXPECT_FALSE(AddAccessAllowedAce(reinterpret_cast<PACL>(small), ACL_REVISION, 2, sid));
  EXPECT_EQ(ERROR_ALLOTTED_SPACE_EXCEEDED, GetLastError());
  EXPECT_EQ(1, reinterpret_cast<ACL*>(small)->AceCount);
  // The first byte of a SID is its revision, 9 here instead of 1. The roomy list is used so that
  // lack of space cannot be the cause.
  unsigned char bad[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, 1, bad));
  EXPECT_EQ(ERROR_INVALID_SID, GetLastError());

  // Injected failures for the channel's error paths.
  yw_test::FailNext(yw_test::kInitializeAcl, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION));
  // An injected failure is used up by one call, so the same arguments succeed again.
  EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION));
}
