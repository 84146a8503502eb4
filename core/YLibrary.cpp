#include "core/YLibrary.h"

#include <ace/Init_ACE.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>

#include <mutex>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
std::mutex g_hooksLock;
std::vector<yelvo_internal::ShutdownHook>& hooks()
{
  static std::vector<yelvo_internal::ShutdownHook> list;
  return list;
}
}  // namespace

void yelvo_internal::RegisterShutdownHook(ShutdownHook hook)
{
  std::lock_guard<std::mutex> guard(g_hooksLock);
  hooks().push_back(hook);
}

void yelvo_library_init()
{
  ACE::init();
  // The process-wide proactor is ours, with completion-port behaviour.
  yelvo_platform::InstallProcessProactor();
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
