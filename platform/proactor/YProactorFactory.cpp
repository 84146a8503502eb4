#include "platform/proactor/YProactorFactory.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "platform/proactor/YEpollProactor.h"
#include "platform/proactor/YProactorRegistry.h"

namespace yelvo_platform
{
namespace
{
// ACE_Proactor deletes a timer queue it did not make only if told so; the
// flag is protected, so reach it through a member pointer formed here.
struct ProactorAccess : ACE_Proactor
{
  static int ACE_Proactor::*deleteTimerQueue() { return &ProactorAccess::delete_timer_queue_; }
  static ACE_Proactor_Impl* ACE_Proactor::*implementation() { return &ProactorAccess::implementation_; }
  static bool ACE_Proactor::*deleteImplementation() { return &ProactorAccess::delete_implementation_; }
};

// Stands in for the implementation of a closed proactor, so that closing
// it again (as its destructor does) finds something to call.
class YClosedProactor : public ACE_POSIX_Proactor
{
 public:
  int handle_events(ACE_Time_Value&) override { return refuse(); }
  int handle_events() override { return refuse(); }
  int post_completion(ACE_POSIX_Asynch_Result* result) override
  {
    delete result;
    return refuse();
  }
  int start_aio(ACE_POSIX_Asynch_Result*, Opcode) override { return refuse(); }
  int cancel_aio(ACE_HANDLE) override { return 2; }
  int close() override { return 0; }

 private:
  static int refuse()
  {
    errno = ESHUTDOWN;
    return -1;
  }
};

ACE_Proactor_Impl* closed_implementation()
{
  // Made once and kept for the life of the process.
  static YClosedProactor* impl = new (std::nothrow) YClosedProactor;
  return impl;
}
}  // namespace

// Never destroyed (both): the library's unload path closes the process
// proactor, which walks this list, after exit() has run the static destructors.
std::mutex& registry_lock()
{
  static std::mutex* m = new std::mutex;
  return *m;
}

std::vector<YEpollProactor*>& registry_list()
{
  static std::vector<YEpollProactor*>* list = new std::vector<YEpollProactor*>;
  return *list;
}

void registry_add(YEpollProactor* p)
{
  std::lock_guard<std::mutex> g(registry_lock());
  registry_list().push_back(p);
}

void registry_remove(YEpollProactor* p)
{
  std::lock_guard<std::mutex> g(registry_lock());
  std::vector<YEpollProactor*>& l = registry_list();
  for (size_t i = 0; i < l.size(); ++i)
    if (l[i] == p)
    {
      l.erase(l.begin() + long(i));
      break;
    }
}

ACE_Proactor* CreateProactor()
{
  YEpollProactor* impl = new (std::nothrow) YEpollProactor;
  if (impl == nullptr)
    return nullptr;
  if (!impl->valid())
  {
    delete impl;
    return nullptr;
  }
  YTimerQueue* timers = new (std::nothrow) YTimerQueue;
  if (timers == nullptr)
  {
    delete impl;
    return nullptr;
  }
  ACE_Proactor* p = new (std::nothrow) ACE_Proactor(impl, true, timers);
  if (p == nullptr)
  {
    delete impl;
    delete timers;
    return nullptr;
  }
  impl->attach_timer_queue(timers);
  p->*ProactorAccess::deleteTimerQueue() = 1;
  return p;
}

int CloseHandle(ACE_HANDLE handle)
{
  if (handle == ACE_INVALID_HANDLE)
  {
    errno = EBADF;
    return -1;
  }
  std::vector<YEpollProactor::Detached> parts;
  std::vector<YEpollProactor*> owners;
  int rc;
  {
    std::lock_guard<std::mutex> g(registry_lock());
    for (YEpollProactor* p : registry_list())
    {
      YEpollProactor::Detached d;
      if (p->detach_begin(handle, d))
      {
        parts.push_back(std::move(d));
        owners.push_back(p);
      }
    }
    // The entries stay locked across close(): no I/O of any proactor can
    // land on this number, nor on a socket that reuses it meanwhile.
    rc = ::close(handle);
    int err = errno;
    for (size_t i = 0; i < parts.size(); ++i)
      owners[i]->detach_finish(parts[i]);
    errno = err;
  }
  return rc;
}

int CloseProactor(ACE_Proactor* proactor)
{
  if (proactor == nullptr)
  {
    errno = EINVAL;
    return -1;
  }
  ACE_Proactor_Impl* closed = closed_implementation();
  if (closed == nullptr)
  {
    errno = ENOMEM;
    return -1;
  }
  if (proactor->implementation() == closed)
    return 0;
  proactor->close();
  proactor->*ProactorAccess::implementation() = closed;
  proactor->*ProactorAccess::deleteImplementation() = false;
  return 0;
}

int InstallProcessProactor()
{
  ACE_Proactor* p = CreateProactor();
  if (p == nullptr)
    return -1;
  ACE_Proactor* old = ACE_Proactor::instance(p, true);
  delete old;
  return 0;
}

}  // namespace yelvo_platform
