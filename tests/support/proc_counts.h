#ifndef YELVO_TESTS_SUPPORT_PROC_COUNTS_H
#define YELVO_TESTS_SUPPORT_PROC_COUNTS_H

// Descriptors and threads of this process, for tests that check nothing is
// left behind.
//
// In the sanitizer build the runtime opens and closes pipes on any thread
// (its memory-access checks), so a reading can include a descriptor that is
// gone a moment later. Descriptor readings are therefore settled: the least
// of a few readings (the set common to them), which a leak survives and a
// passing descriptor does not. The activity log's file is not counted.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>

namespace yelvo_test
{
// Entries of a /proc directory, without "." and ".."; -1 when it cannot be
// read. skipOwn leaves out the directory stream's own descriptor.
inline std::set<int> ProcEntries(const char* path, bool skipOwn)
{
  std::set<int> out;
  DIR* d = ::opendir(path);
  if (d == nullptr)
    return out;
  const int self = skipOwn ? ::dirfd(d) : -1;
  while (dirent* e = ::readdir(d))
  {
    if (e->d_name[0] == '.')
      continue;
    const int n = std::atoi(e->d_name);
    if (n != self)
      out.insert(n);
  }
  ::closedir(d);
  return out;
}

// What a descriptor names ("socket:[...]", a path), or "" when it is gone.
inline std::string DescriptorTarget(int fd)
{
  char target[256] = {0};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// Open descriptors less the activity log's file, which the logger opens at
// its first written record (whenever that comes) and keeps for the process.
inline std::set<int> OwnDescriptors()
{
  std::set<int> out = ProcEntries("/proc/self/fd", true);
  for (auto it = out.begin(); it != out.end();)
  {
    if (DescriptorTarget(*it).find("/YELVOLOGS/YELVO_ACTIVITY_") != std::string::npos)
      it = out.erase(it);
    else
      ++it;
  }
  return out;
}

// The descriptors that stay open across a few readings.
inline std::set<int> SettledDescriptors()
{
  std::set<int> common = OwnDescriptors();
  for (int i = 0; i < 4 && !common.empty(); ++i)
  {
    ::usleep(200);
    const std::set<int> next = OwnDescriptors();
    std::set<int> both;
    std::set_intersection(common.begin(), common.end(), next.begin(), next.end(),
                          std::inserter(both, both.begin()));
    common.swap(both);
  }
  return common;
}

inline size_t OpenDescriptorCount() { return SettledDescriptors().size(); }

// "fd=target ..." of every open descriptor, for a failure message.
inline std::string DescriptorList()
{
  std::string out;
  for (int fd : ProcEntries("/proc/self/fd", true))
  {
    const std::string target = DescriptorTarget(fd);
    out += std::to_string(fd) + "=" + (target.empty() ? "?" : target) + " ";
  }
  return out;
}

inline size_t ThreadCount() { return ProcEntries("/proc/self/task", false).size(); }
}  // namespace yelvo_test

#endif
