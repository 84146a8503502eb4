#ifndef YELVO_PLATFORM_YPROACTORREGISTRY_H
#define YELVO_PLATFORM_YPROACTORREGISTRY_H

// Live epoll proactors of the process: the close path reaches every one,
// and operation objects that outlive their proactor can tell.

#include <mutex>
#include <vector>

namespace yelvo_platform
{
class YEpollProactor;

std::mutex& registry_lock();
std::vector<YEpollProactor*>& registry_list();
void registry_add(YEpollProactor* p);
void registry_remove(YEpollProactor* p);

// Runs f() under the registry lock when p is still open.
template <class F>
bool registry_with(YEpollProactor* p, F f)
{
  std::lock_guard<std::mutex> g(registry_lock());
  for (YEpollProactor* q : registry_list())
    if (q == p)
    {
      f();
      return true;
    }
  return false;
}
}  // namespace yelvo_platform

#endif
