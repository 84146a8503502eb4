// Last error, thread id, "ANSI" conversions, local heap and the test hooks.
#include "platform/win32/YWinInternal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
thread_local DWORD t_lastError = 0;
// NewHandleValue hands out the value before each addition, so the first handles are 0x100, 0x104
// and 0x108. Starting above zero keeps the first ones distinct from null.
std::atomic<uintptr_t> g_nextHandle{0x100};
// Guards the three arrays below, which are indexed by Op and describe one pending failure per
// operation.
std::mutex g_failLock;
bool g_failArmed[yw_test::kOpCount];
DWORD g_failCode[yw_test::kOpCount];
// Calls still to let through before the armed failure fires.
unsigned g_failSkip[yw_test::kOpCount];
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR src, int srcBytes, LPWSTR dst, int dstChars)
{
  if (codePage != CP_ACP || src == nullptr || srcBytes == 0 || srcBytes < -1 || dstChars < 0 ||
      (dstChars > 0 && dst == nullptr))
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is counted and converted too: "ab" gives 3. An explicit length of 2
  // gives 2 and writes no terminator.
  size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
  // Size query: returns the room needed and leaves dst alone, so dst may be null here.
  if (dstChars == 0)
    return static_cast<int>(n);
  if (n > static_cast<size_t>(dstChars))
  {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Going through unsigned char matters where char is signed: 0xE9 must become U+00E9, not the
  // sign-extended 0xFFE9.
  for (size_t i = 0; i < n; ++i)
    dst[i] = static_cast<WCHAR>(static_cast<unsigned char>(src[i]));
  return static_cast<int>(n);
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR src, int srcChars, LPSTR dst, int dstBytes,
                        LPCSTR defaultChar, LPBOOL usedDefault)
{
  if (codePage != CP_ACP || src == nullptr || srcChars == 0 || srcChars < -1 || dstBytes < 0 ||
      (dstBytes > 0 && dst == nullptr))
  {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = 0;
  if (srcChars == -1)
  {
    while (src[n] != 0)
      ++n;
    ++n;
  }
  else
    n = static_cast<size_t>(srcChars);
  // Cleared before the size query and the buffer check, so the caller's flag is set on those
  // returns as well.
  if (usedDefault != nullptr)
    *usedDefault = FALSE;
  if (dstBytes == 0)
    return static_cast<int>(n);
  if (n > static_cast<size_t>(dstBytes))
  {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char def = defaultChar != nullptr ? *defaultChar : '?';
  for (size_t i = 0; i < n; ++i)
  {
    // Units are converted one by one, which keeps the byte count equal to the unit count. A
    // surrogate pair therefore becomes two default characters.
    if (src[i] > 0xFF)
    {
      dst[i] = def;
      if (usedDefault != nullptr)
        *usedDefault = TRUE;
    }
    else
      dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]));
  }
  return static_cast<int>(n);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
  // TakeFailure has already set the last error when it returns true.
  if (yw_internal::TakeFailure(yw_test::kLocalAlloc))
    return nullptr;
  // A request for zero bytes becomes one byte, because malloc(0) may return null and null must
  // mean failure here.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (p == nullptr)
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem)
{
  std::free(mem);
  return nullptr;
}

HANDLE yw_internal::NewHandleValue()
{
  return reinterpret_cast<HANDLE>(g_nextHandle.fetch_add(4));
}

std::string yw_internal::Utf16ToUtf8(const WCHAR* s, size_t n)
{
  std::string out;
  for (size_t i = 0; i < n; ++i)
  {
    uint32_t c = s[i];
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra
    // ++i consumes the second half. A surrogate without its partner, including a high one at the
    // very end, becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
    {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    else if (c >= 0xD800 && c <= 0xDFFF)
      c = 0xFFFD;
    // Picks the shortest encoding that fits: U+00E9 takes two bytes, 0xC0 | 3 = C3 and 0x80 | 0x29
    // = A9.
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0x800)
    {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string yw_internal::Utf8ToUtf16(const std::string& s)
{
  std::u16string out;
  size_t i = 0;
  while (i < s.size())
  {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t extra;
    if (b < 0x80) { c = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
    else { out += u'\uFFFD'; ++i; continue; }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k)
    {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
      {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    // Skips just the lead byte, so the byte that broke the sequence is decoded afresh: E2 41
    // yields U+FFFD and then 'A'.
    if (!ok)
    {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += extra + 1;
    // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D and DE00.
    if (c >= 0x10000)
    {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
    else
      out += static_cast<char16_t>(c);
  }
  return out;
}

void yw_test::FailNext(Op op, DWORD lastError) { FailAfter(op, lastError, 0); }

// Arming an operation again replaces its earlier code and skip count; failures don't queue up.
void yw_test::FailAfter(Op op, DWORD lastError, unsigned skip)
{
  std::lock_guard<std::mutex> guard(g_failLock);
  g_failArmed[op] = true;
  g_failCode[op] = lastError;
  g_failSkip[op] = skip;
}

void yw_test::ClearFailures()
{
  std::lock_guard<std::mutex> guard(g_failLock);
  // Dropping the flag is enough: TakeFailure tests it first, and FailAfter rewrites the code and
  // skip count.
  for (int i = 0; i < kOpCount; ++i)
    g_failArmed[i] = false;
}

// With a skip of 2, calls one and two run normally, the third fails and the fourth runs normally
// again. The error lands in the calling thread's last error, whichever thread armed it.
bool yw_internal::TakeFailure(yw_test::Op op)
{
  std::lock_guard<std::mutex> guard(g_failLock);
  if (!g_failArmed[op])
    return false;
  if (g_failSkip[op] > 0)
  {
    --g_failSkip[op];
    return false;
  }
  g_failArmed[op] = false;
  SetLastError(g_failCode[op]);
  return true;
}
