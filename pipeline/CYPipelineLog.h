#ifndef YELVO_CYPIPELINELOG_H
#define YELVO_CYPIPELINELOG_H

#include <ace/os_include/os_netdb.h>
#include <ace/config-lite.h>

// Every activity record of the contexts, packers and timer goes through here,
// so tests can count records without reading log files.
typedef void (*CYPipelineLogHook)(const char* funcName, const char* connName, int result,
                                  int configured, int level, const char* text, unsigned length);

// Installs a hook that sees each record before it goes to the activity
// logger; null removes it. Internal, for tests.
void CYSetPipelineLogHook(CYPipelineLogHook hook);

int CYPipelineLog(const char* funcName, const char* connName, int result, int configured, int level,
                  const char* text, unsigned length, ACE_HANDLE socket = 0);

#endif
