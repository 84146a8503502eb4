/*
 * Passes each activity record to an optional hook, then to YLogActivity, whose result is returned.
 */
#include "pipeline/CYPipelineLog.h"

#include <atomic>

#include "core/CY_YELVO_Logger.h"

namespace
{
std::atomic<CYPipelineLogHook> g_hook{nullptr};
}

void CYSetPipelineLogHook(CYPipelineLogHook hook) { g_hook.store(hook); }

int CYPipelineLog(const char* funcName, const char* connName, int result, int configured, int level,
                  const char* text, unsigned length, ACE_HANDLE socket)
{
  // Loaded once, so a concurrent removal cannot null the pointer between test and call.
  CYPipelineLogHook hook = g_hook.load();
  if (hook != nullptr)
    hook(funcName, connName, result, configured, level, text, length);
  return YLogActivity(funcName, connName, result, configured, level, text, length, socket);
}
