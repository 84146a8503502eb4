/*
 * Lays out SIDs, access lists and security descriptors as plain structs and declares the calls
 * that build them. The usual order is to initialise the descriptor and the list, look up SIDs, add
 * an entry for each, then attach the list as the DACL. The descriptor holds pointers to its parts,
 * so the list must outlive its use.
 */
#ifndef YELVO_PLATFORM_YWINSECURITY_H
#define YELVO_PLATFORM_YWINSECURITY_H

// The security calls the queue channel makes. Every structure lives inside the
// caller's buffers, in the Windows binary layouts.

#include "platform/win32/YWinTypes.h"

typedef void* PSID;

struct SID_IDENTIFIER_AUTHORITY
{
  BYTE Value[6];
};

struct SID
{
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  // First of SubAuthorityCount values; the others follow in memory. A SID with two takes 8 + 2 * 4
  // = 16 bytes, more than sizeof(SID).
  DWORD SubAuthority[1];
};

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15

struct ACL
{
  BYTE AclRevision;
  BYTE Sbz1;
  // Bytes of the whole list including this 8-byte header, which the entries follow directly.
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
typedef ACL* PACL;

struct ACE_HEADER
{
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

struct ACCESS_ALLOWED_ACE
{
  ACE_HEADER Header;
  DWORD Mask;
  // First four bytes of the SID, which runs on past the struct. An entry for a 16-byte SID takes
  // 12 - 4 + 16 = 24 bytes.
  DWORD SidStart;
};

#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define ACCESS_ALLOWED_ACE_TYPE 0

typedef WORD SECURITY_DESCRIPTOR_CONTROL;
struct SECURITY_DESCRIPTOR
{
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
typedef void* PSECURITY_DESCRIPTOR;
// With 8-byte pointers the size is exactly 40: four bytes, four of padding and four pointers.
// Another field would break the build here.
static_assert(sizeof(SECURITY_DESCRIPTOR) <= 40, "the channel allocates 40 bytes");

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008

typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x1u
#define GROUP_SECURITY_INFORMATION 0x2u
#define DACL_SECURITY_INFORMATION 0x4u

enum SID_NAME_USE
{
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer
};
typedef SID_NAME_USE* PSID_NAME_USE;

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidBytes,
                        LPWSTR domain, LPDWORD domainChars, PSID_NAME_USE use);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL InitializeAcl(PACL acl, DWORD bytes, DWORD revision);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);

#endif
