#ifndef YELVO_TESTS_SUPPORT_CHILD_CASE_H
#define YELVO_TESTS_SUPPORT_CHILD_CASE_H

// Runs one case of this test binary again in a child process, with extra
// environment entries, its standard error sent to a file, and a bounded
// wait (the child is killed when it overstays); withStdout sends its
// standard output to the same file. The child case skips
// itself unless its environment entry is there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace yelvo_test
{
struct ChildResult
{
  bool ended = false;  // within the bound
  int status = -1;
  std::string stderrText;
  bool passed() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline ChildResult RunChildCase(const std::string& testName, const std::vector<std::string>& extraEnv,
                                const std::string& stderrPath, int timeoutMs = 60000,
                                bool withStdout = false)
{
  ChildResult r;
  std::vector<std::string> envs(extraEnv);
  for (char** e = environ; *e != nullptr; ++e)
    envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (withStdout)
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return r;
  for (int waited = 0; waited < timeoutMs; waited += 10)
  {
    if (::waitpid(pid, &r.status, WNOHANG) == pid)
    {
      r.ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!r.ended)
  {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  std::ifstream in(stderrPath);
  std::stringstream ss;
  ss << in.rdbuf();
  r.stderrText = ss.str();
  return r;
}
}  // namespace yelvo_test

#endif
