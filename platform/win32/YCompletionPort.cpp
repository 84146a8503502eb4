// Completion ports: a locked queue of completions per port. A handle value
// names each port; closing the port wakes its waiters.
#include "platform/win32/YWinInternal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace
{
// Everything one waiter receives for one finished operation. The pointer in ovl is handed through
// as it is and never followed here.
struct Completion
{
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED ovl;
  DWORD status;  // 0: success, else the failed operation's code
};

// Held by shared_ptr, so a thread waiting inside a port keeps its mutex and condition variable
// alive after CloseHandle() has removed the port from the table. The lock guards both queue and
// closed.
struct Port
{
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Completion> queue;
  bool closed = false;
};

// Guards the port table and g_associate. It is released before a port's own lock is taken, so the
// two are never held together and cannot deadlock.
std::mutex g_portsLock;
// Never destroyed: the queue manager's stop hook posts through it from the
// library's unload path, after exit() has run the static destructors.
std::map<HANDLE, std::shared_ptr<Port>>& ports()
{
  static std::map<HANDLE, std::shared_ptr<Port>>* table = new std::map<HANDLE, std::shared_ptr<Port>>;
  return *table;
}
yw_internal::AssociateHook g_associate = nullptr;

// Returns a shared reference, which stays usable after the table lock is released even if the
// handle is closed at that moment.
std::shared_ptr<Port> findPort(HANDLE h)
{
  std::lock_guard<std::mutex> guard(g_portsLock);
  auto it = ports().find(h);
  return it == ports().end() ? nullptr : it->second;
}
}  // namespace

void yw_internal::SetAssociateHook(AssociateHook hook)
{
  std::lock_guard<std::mutex> guard(g_portsLock);
  g_associate = hook;
}

// Does two jobs. With INVALID_HANDLE_VALUE it creates a port and returns its new handle; with a
// real handle it ties that handle to an existing port through the hook and returns the same port.
// The last argument is ignored.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD)
{
  try
  {
    if (fileHandle == INVALID_HANDLE_VALUE)
    {
      if (existingPort != nullptr)
      {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      if (yw_internal::TakeFailure(yw_test::kCreatePort))
        return nullptr;
      std::shared_ptr<Port> port(new (std::nothrow) Port);
      if (!port)
      {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      HANDLE h = yw_internal::NewHandleValue();
      std::lock_guard<std::mutex> guard(g_portsLock);
      ports()[h] = port;
      return h;
    }
    if (yw_internal::TakeFailure(yw_test::kAssociatePort))
      return nullptr;
    if (fileHandle == nullptr || !findPort(existingPort))
    {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    yw_internal::AssociateHook hook;
    {
      // The hook is copied under the lock but called without it, so it may use functions such as
      // PortAlive(), which take the same non-recursive mutex.
      std::lock_guard<std::mutex> guard(g_portsLock);
      hook = g_associate;
    }
    DWORD err = hook != nullptr ? hook(fileHandle, existingPort, key) : ERROR_INVALID_HANDLE;
    if (err != 0)
    {
      SetLastError(err);
      return nullptr;
    }
    return existingPort;
  }
  catch (...)
  {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL GetQueuedCompletionStatus(HANDLE portHandle, LPDWORD bytes, PULONG_PTR key,
                               LPOVERLAPPED* overlapped, DWORD milliseconds)
{
  // Cleared first, so that after FALSE a non-null value means a failed operation was taken from
  // the queue, while a timeout or a closed port leaves null.
  if (overlapped != nullptr)
    *overlapped = nullptr;
  std::shared_ptr<Port> port = findPort(portHandle);
  if (!port || overlapped == nullptr || bytes == nullptr || key == nullptr)
  {
    SetLastError(port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::unique_lock<std::mutex> lk(port->lock);
  // Checked again after each wake-up, which covers spurious ones. With milliseconds = 0 the wait
  // becomes a poll.
  auto ready = [&] { return port->closed || !port->queue.empty(); };
  if (milliseconds == INFINITE)
    port->ready.wait(lk, ready);
  else if (!port->ready.wait_for(lk, std::chrono::milliseconds(milliseconds), ready))
  {
    SetLastError(WAIT_TIMEOUT);
    return FALSE;
  }
  // Tested before the queue is touched, because closing has emptied it and front() would have
  // nothing to return.
  if (port->closed)
  {
    SetLastError(ERROR_ABANDONED_WAIT_0);
    return FALSE;
  }
  Completion c = port->queue.front();
  port->queue.pop_front();
  *bytes = c.bytes;
  *key = c.key;
  *overlapped = c.ovl;
  // The outputs are already filled in, so the caller learns which operation failed as well as its
  // code.
  if (c.status != 0)
  {
    SetLastError(c.status);
    return FALSE;
  }
  return TRUE;
}

bool yw_internal::PostStatus(HANDLE portHandle, DWORD bytes, ULONG_PTR key, LPOVERLAPPED ovl,
                             DWORD status)
{
  std::shared_ptr<Port> port = findPort(portHandle);
  if (!port)
    return false;
  {
    std::lock_guard<std::mutex> guard(port->lock);
    if (port->closed)
      return false;
    // Pushed under the lock so a waiter cannot miss it between testing the queue and going to
    // sleep. One completion serves one waiter, hence notify_one() after the lock is released.
    port->queue.push_back(Completion{bytes, key, ovl, status});
  }
  port->ready.notify_one();
  return true;
}

bool yw_internal::PortAlive(HANDLE port) { return findPort(port) != nullptr; }

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped)
{
  if (!yw_internal::PostStatus(port, bytes, key, overlapped, 0))
  {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Knows only completion ports; any other value, or a port closed before, gives
// ERROR_INVALID_HANDLE. Removing the table entry first stops new lookups from finding the port.
BOOL CloseHandle(HANDLE handle)
{
  std::shared_ptr<Port> port;
  {
    std::lock_guard<std::mutex> guard(g_portsLock);
    auto it = ports().find(handle);
    if (it != ports().end())
    {
      port = it->second;
      ports().erase(it);
    }
  }
  if (!port)
  {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(port->lock);
    // Reaches threads that looked the port up before it was removed: they see closed and leave.
    // Completions still queued are dropped without being delivered.
    port->closed = true;
    port->queue.clear();
  }
  // All waiters have to wake, as each must return ERROR_ABANDONED_WAIT_0.
  port->ready.notify_all();
  return TRUE;
}

int yw_test::OpenPorts()
{
  std::lock_guard<std::mutex> guard(g_portsLock);
  return static_cast<int>(ports().size());
}
