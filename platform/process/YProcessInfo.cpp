/*
 * Answers the logger's questions about the running process with direct Linux calls, taking the
 * application name from the /proc link to the executable.
 */
#include "platform/process/YProcessInfo.h"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace
{
// Full path of the executable, or "" when /proc cannot tell.
std::string ExecutablePath()
{
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink() adds no terminator and cuts long paths silently, so a result that fills the buffer
  // counts as unknown and the length is passed on explicitly.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
    return std::string();
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string yelvo_platform::ApplicationName()
{
  std::string path = ExecutablePath();
  std::string::size_type slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty())
    return "APPNAME";
  for (char& c : name)
    if (c == '.')
      c = '_';
  return name;
}

int yelvo_platform::MakeDirectory(const char* path)
{
  if (::mkdir(path, 0775) == 0 || errno == EEXIST)
    return 0;
  return -1;
}

long yelvo_platform::ProcessId() { return static_cast<long>(::getpid()); }

void yelvo_platform::LocalTimeNow(struct tm& out)
{
  time_t now = ::time(nullptr);
  // A failed conversion leaves a zeroed time rather than undefined fields.
  if (::localtime_r(&now, &out) == nullptr)
    out = tm();
}
