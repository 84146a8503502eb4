#ifndef YELVO_PLATFORM_YWININTERNAL_H
#define YELVO_PLATFORM_YWININTERNAL_H

// Shared between the Windows stand-ins and the queue manager; not for the channel.

#include <string>
#include <vector>
#include <utility>

#include "platform/win32/YWinSecurity.h"

namespace yw_internal
{
// Handle values of every kind come from one counter and are never reused.
HANDLE NewHandleValue();

// The queue manager lets ports find its handles: returns 0 and stores the port
// when the handle is one of its own, else a last-error value.
typedef DWORD (*AssociateHook)(HANDLE handle, HANDLE port, ULONG_PTR key);
void SetAssociateHook(AssociateHook hook);

// Queues one completion; false when the port is gone.
bool PostStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED ovl, DWORD status);
bool PortAlive(HANDLE port);

std::string Utf16ToUtf8(const WCHAR* s, size_t n);
std::u16string Utf8ToUtf16(const std::string& s);

// SIDs as "S-1-..." texts.
bool SidToString(const void* sid, size_t avail, std::string* out, size_t* sidBytes);
// The caller's principals for the advisory access checks.
std::vector<std::string> CallerPrincipals();
std::string CurrentUserSid();

// A DACL read out of a security descriptor: (SID text, mask) in order. Returns
// false when the descriptor or its list is malformed; *present is false for a
// descriptor without a DACL, *nullDacl true for a present but null one.
bool ReadDacl(const void* sd, bool* present, bool* nullDacl,
              std::vector<std::pair<std::string, DWORD>>* entries);
}  // namespace yw_internal

// Test hooks of the Windows stand-ins.
namespace yw_test
{
enum Op
{
  kCreatePort,
  kAssociatePort,
  kLocalAlloc,
  kInitializeSecurityDescriptor,
  kInitializeAcl,
  kLookupAccountName,
  kAddAccessAllowedAce,
  kSetSecurityDescriptorDacl,
  kGetUserName,
  kOpCount
};
// The next call of op fails with this last error.
void FailNext(Op op, DWORD lastError);
// The same, after skip calls of op that run normally.
void FailAfter(Op op, DWORD lastError, unsigned skip);
void ClearFailures();
// LookupAccountNameW no longer finds this name (case-insensitive).
void HideAccount(const char* name);
void ClearHiddenAccounts();
int OpenPorts();
}  // namespace yw_test

namespace yw_internal
{
// True (and the last error set) when the test hooks want op to fail now.
bool TakeFailure(yw_test::Op op);
}

#endif
