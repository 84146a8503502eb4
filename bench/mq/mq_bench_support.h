// What the queue-manager benchmarks share: private queues by name, opened
// through the Message Queuing calls. Results: an empty format name or a null
// handle on failure. Single-threaded helpers, no state.
#pragma once

#include <cstring>
#include <string>

#include "platform/mq/YMQ.h"

namespace mq_bench
{
inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The format name of private queue `queue`, made first when create is set.
inline std::u16string formatOf(const std::string& queue, bool create)
{
  std::u16string path = W(".\\private$\\" + queue);
  WCHAR fmt[256] = {0};
  DWORD len = 256;
  if (MQPathNameToFormatName(path.c_str(), fmt, &len) == MQ_OK)
    return fmt;
  if (!create)
    return std::u16string();
  QUEUEPROPID ids[1] = {PROPID_Q_PATHNAME};
  MQPROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_LPWSTR;
  v.pwszVal = &path[0];
  MQQUEUEPROPS props{1, ids, &v, nullptr};
  len = 256;
  return MQCreateQueue(nullptr, &props, fmt, &len) == MQ_OK ? std::u16string(fmt) : std::u16string();
}

inline QUEUEHANDLE open(const std::u16string& fmt, DWORD access)
{
  QUEUEHANDLE h = nullptr;
  return MQOpenQueue(fmt.c_str(), access, MQ_DENY_NONE, &h) == MQ_OK ? h : nullptr;
}
}  // namespace mq_bench
