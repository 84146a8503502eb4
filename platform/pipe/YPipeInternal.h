#ifndef YELVO_PLATFORM_PIPE_YPIPEINTERNAL_H
#define YELVO_PLATFORM_PIPE_YPIPEINTERNAL_H

// Helpers shared by the transport's sources; not for its users.

#include <ace/Time_Value.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/pipe/YPipeTransport.h"

namespace yelvo_pipe
{
// A time-out as poll's milliseconds; a null one gives whenNull.
inline int PollMs(const ACE_Time_Value* timeout, int whenNull)
{
  if (timeout == nullptr)
    return whenNull;
  long long ms = static_cast<long long>(timeout->sec()) * 1000 + timeout->usec() / 1000;
  if (ms < 0)
    return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// What the connectors' complete() answers: their connects finish at once.
inline int CompleteConnect(const YPipeStream& stream, ACE_SPIPE_Addr* remote)
{
  if (stream.get_handle() == ACE_INVALID_HANDLE)
  {
    errno = ENOTCONN;
    return -1;
  }
  return remote != nullptr ? stream.get_remote_addr(*remote) : 0;
}
// Gives an accepted descriptor to its stream; 0.
inline int HandOver(YPipeStream& stream, int fd, const std::string& name, ACE_SPIPE_Addr* remote)
{
  stream.set_handle(fd);
  stream.pipe_name(name);
  if (remote != nullptr)
    remote->set(name.c_str());
  return 0;
}
}  // namespace yelvo_pipe

#endif
