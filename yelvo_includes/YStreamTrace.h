#ifndef YELVO_YELVO_INCLUDES_YSTREAMTRACE_H
#define YELVO_YELVO_INCLUDES_YSTREAMTRACE_H

// Whether the stream framework makes its ACE_Log_Msg traces (LM_DEBUG and
// LM_TRACE): only when the environment variable YELVO_STREAM_TRACE holds a
// value other than "" or "0" at the first question; the answer is kept for
// the process. Off by default: the traces carry received bytes, and with
// ACE's default output they would reach the terminal.
//
// Threads: any; the first call reads the environment once.

#include <ace/Log_Priority.h>

#include <cstdlib>
#include <cstring>

namespace yelvo_stream
{
inline bool TraceEnabled()
{
  static const bool on = [] {
    const char* v = std::getenv("YELVO_STREAM_TRACE");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// True for a report that may be made: every failure, a trace only when asked for.
inline bool Reported(ACE_Log_Priority priority)
{
  return (priority != LM_DEBUG && priority != LM_TRACE) || TraceEnabled();
}
}  // namespace yelvo_stream

#endif
