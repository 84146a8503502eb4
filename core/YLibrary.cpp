#include "core/YLibrary.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Init_ACE.h>
#include <ace/OS_NS_sys_resource.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
ACE_THR_FUNC_RETURN noop_thread(void*) { return 0; }

std::mutex g_hooksLock;
// Never destroyed: the unload hook walks it after exit() has run the static
// destructors of everything built at run time.
std::vector<yelvo_internal::ShutdownHook>& hooks()
{
  static std::vector<yelvo_internal::ShutdownHook>* list = new std::vector<yelvo_internal::ShutdownHook>;
  return *list;
}
}  // namespace

void yelvo_internal::RegisterShutdownHook(ShutdownHook hook)
{
  std::lock_guard<std::mutex> guard(g_hooksLock);
  hooks().push_back(hook);
}

ACE_Reactor* yelvo_internal::NewReactor()
{
  // Sized for a limit the process may raise later, up to its hard limit.
  size_t size = static_cast<size_t>(std::max(ACE::max_handles(), 1024));
  rlimit lim;
  if (ACE_OS::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    size = std::max<size_t>(size, lim.rlim_max == RLIM_INFINITY ? size_t(MAX_REACTOR_HANDLES)
                                                                : static_cast<size_t>(lim.rlim_max));
  size = std::min<size_t>(size, MAX_REACTOR_HANDLES);
  ACE_Dev_Poll_Reactor* impl = new (std::nothrow) ACE_Dev_Poll_Reactor(size);
  if (impl == nullptr)
    return nullptr;
  ACE_Reactor* r = new (std::nothrow) ACE_Reactor(impl, true);
  if (r == nullptr)
    delete impl;
  return r;
}

void yelvo_library_init()
{
  ACE::init();
  // ACE makes a thread-exit singleton lazily, double-checked, in each thread
  // it starts. One thread started and joined here makes it before the
  // library's own threads, which would otherwise race on it.
  ACE_thread_t warm;
  if (ACE_Thread_Manager::instance()->spawn(noop_thread, nullptr, THR_NEW_LWP | THR_JOINABLE, &warm) != -1)
    ACE_Thread_Manager::instance()->join(warm);
  // The process-wide proactor is ours, with completion-port behaviour.
  yelvo_platform::InstallProcessProactor();
  // So is the process-wide reactor: the epoll one, before anything asks
  // ACE for its default (select) reactor.
  if (ACE_Reactor* r = yelvo_internal::NewReactor())
    delete ACE_Reactor::instance(r, 1);
  static const char kInit[] = "YELVO initialization";
  CY_YELVO_Logger* logger = CY_YELVO_Logger::instance();
  if (logger != nullptr)
    logger->log_Activity("DllMain", "YNULL", 0, -1, YLOG_INFO, kInit, sizeof kInit - 1, 0);
}

void yelvo_library_fini()
{
  std::vector<yelvo_internal::ShutdownHook> run;
  {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    run.swap(hooks());
  }
  for (auto it = run.rbegin(); it != run.rend(); ++it)
    (*it)();
  // Left to ACE's exit-time cleanup these singletons hang; close them first.
  ACE_Proactor::close_singleton();
  ACE_Reactor::close_singleton();
  CY_YELVO_Logger::cleanup_ActivityLogger();
  ACE::fini();
}
