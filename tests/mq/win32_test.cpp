// Last error, "ANSI" conversions and completion ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win32/YWinInternal.h"

// Exercises the Win32-style base calls for the last error, code-page conversion, the local heap
// and completion ports, judging each by its result and often by GetLastError. That code belongs to
// the calling thread and can be replaced by later calls, so it is read right after the call in
// question, inside the waiter thread where one is used. A failure set with FailNext hits one
// matching call and is then gone. The port tests close the ports they create, which the final
// OpenPorts count relies on.
TEST(Win32LastError, IsPerThread)
{
  SetLastError(42);
  // Starts at 1 so that the 0 checked below must have come from the new thread.
  DWORD other = 1;
  std::thread t([&] {
    other = GetLastError();
    SetLastError(7);
  });
  t.join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(42u, GetLastError());
  EXPECT_NE(0u, GetCurrentThreadId());
}

TEST(Win32Ansi, EveryByteMapsOneToOneAndBack)
{
  char bytes[256];
  for (int i = 0; i < 256; ++i)
    bytes[i] = static_cast<char>(i);
  WCHAR wide[256];
  // Byte n becomes code unit n, for example 0x80 becomes 0x0080. The explicit count of 256 makes
  // the zero byte at index 0 plain data instead of a terminator.
  ASSERT_EQ(256, MultiByteToWideChar(CP_ACP, 0, bytes, 256, wide, 256));
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(static_cast<WCHAR>(i), wide[i]);
  char back[256];
  ASSERT_EQ(256, WideCharToMultiByte(CP_ACP, 0, wide, 256, back, 256, nullptr, nullptr));
  EXPECT_EQ(0, std::memcmp(bytes, back, 256));
}

TEST(Win32Ansi, LengthsBuffersAndUnmappable)
{
  struct Case
  {
    const char* src;
    int srcLen;
    int room;
    int result;
    DWORD error;
  } cases[] = {
      {"abc", -1, 10, 4, 0},                           // with the terminator
      {"abc", 3, 10, 3, 0},                            // without
      {"abc", -1, 0, 4, 0},                            // size query
      {"abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER},    // too small
      {"abc", 0, 10, 0, ERROR_INVALID_PARAMETER},      // empty input
  };
  for (const Case& c : cases)
  {
    WCHAR out[10];
    // Rows that succeed expect 0, so a code left by the row before must be cleared first.
    SetLastError(0);
    // Room 0 goes with a null buffer and turns the call into a size query: "abc" with length -1
    // needs 4.
    EXPECT_EQ(c.result, MultiByteToWideChar(CP_ACP, 0, c.src, c.srcLen, c.room ? out : nullptr, c.room))
        << c.src << " " << c.srcLen << " " << c.room;
    EXPECT_EQ(c.error, GetLastError());
  }
  // Another code page is refused, even for a mere size query.
  EXPECT_EQ(0, MultiByteToWideChar(65001, 0, "a", 1, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  const WCHAR wide[] = {u'a', 0x20AC, u'b', 0};
  char out[8];
  BOOL used = FALSE;
  // Length -1 converts the terminator too, hence 4. 0x20AC does not fit in one byte, so it becomes
  // '?' and sets used.
  ASSERT_EQ(4, WideCharToMultiByte(CP_ACP, 0, wide, -1, out, 8, nullptr, &used));
  EXPECT_STREQ("a?b", out);
  EXPECT_TRUE(used);
}

TEST(Win32LocalHeap, ZeroFilledAndInjectedFailure)
{
  unsigned char* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(0, p[i]);
  // LocalFree returns null on success and the pointer itself on failure.
  EXPECT_EQ(nullptr, LocalFree(p));
  yw_test::FailNext(yw_test::kLocalAlloc, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(nullptr, LocalAlloc(LPTR, 8));
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
  void* q = LocalAlloc(LPTR, 8);
  EXPECT_NE(nullptr, q);
  LocalFree(q);
}

TEST(CompletionPort, PostWaitAndTimeout)
{
  // An invalid handle with no existing port asks for a new port that is tied to no handle yet.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(nullptr, port);
  OVERLAPPED ovl{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 12, 7, &ovl));
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED got = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
  EXPECT_EQ(12u, bytes);
  EXPECT_EQ(7u, key);
  EXPECT_EQ(&ovl, got);

  // A wake-up without an OVERLAPPED succeeds with a null pointer.
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  // Set to a non-null value first, so the null seen afterwards must come from the call.
  got = &ovl;
  EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
  EXPECT_EQ(nullptr, got);

  got = &ovl;
  // FALSE with a null OVERLAPPED means that nothing was taken from the queue. The aborted
  // operation below also gives FALSE but with its OVERLAPPED, so callers must look at both.
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 20));
  EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
  EXPECT_EQ(nullptr, got);

  // A failed operation gives FALSE with its OVERLAPPED.
  ASSERT_TRUE(yw_internal::PostStatus(port, 0, 3, &ovl, ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 1000));
  EXPECT_EQ(&ovl, got);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, GetLastError());

  EXPECT_TRUE(CloseHandle(port));
  // Once closed, the handle is refused by the second close as well as by posting and waiting.
  EXPECT_FALSE(CloseHandle(port));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(CompletionPort, CloseWakesAWaiterAndFailuresAreReported)
{
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(nullptr, port);
  BOOL ok = TRUE;
  DWORD err = 0;
  // A non-null start value shows that the abandoned wait clears the pointer.
  LPOVERLAPPED got = reinterpret_cast<LPOVERLAPPED>(1);
  std::thread waiter([&] {
    DWORD bytes;
    ULONG_PTR key;
    ok = GetQueuedCompletionStatus(port, &bytes, &key, &got, INFINITE);
    err = GetLastError();
  });
  // Gives the waiter time to block inside the call. One that arrived after the close would get
  // ERROR_INVALID_HANDLE, as in the test above, instead of ERROR_ABANDONED_WAIT_0.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(CloseHandle(port));
  waiter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(ERROR_ABANDONED_WAIT_0, err);
  EXPECT_EQ(nullptr, got);

  yw_test::FailNext(yw_test::kCreatePort, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(nullptr, CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
  HANDLE p2 = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(nullptr, p2);
  // Only queue handles can be associated.
  EXPECT_EQ(nullptr, CreateIoCompletionPort(reinterpret_cast<HANDLE>(0x12345), p2, 0, 1));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // Only p2 counts: the first port is closed, and neither the injected failure nor the refused
  // association left one behind.
  EXPECT_EQ(1, yw_test::OpenPorts());
  CloseHandle(p2);
  EXPECT_EQ(0, yw_test::OpenPorts());
}
