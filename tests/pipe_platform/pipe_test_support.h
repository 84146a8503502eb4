#ifndef YELVO_TESTS_PIPE_PLATFORM_SUPPORT_H
#define YELVO_TESTS_PIPE_PLATFORM_SUPPORT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/pipe/YPipeNames.h"
#include "platform/pipe/YPipeTransport.h"
#include "support/test_support.h"

extern char** environ;

namespace pipet
{
// Every case gets its own pipe directory inside its working directory.
class PipeDirTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir = yelvo_test::TestDirectory() + "/p";
    yelvo_pipe::SetPipeDirectory(dir.c_str());
  }
  void TearDown() override { yelvo_pipe::SetPipeDirectory(nullptr); }

  std::string dir;
};

const ACE_Time_Value kWait(10);

// Sends text on from and reads exactly its bytes on to, with a time limit.
inline ::testing::AssertionResult Carries(const yelvo_pipe::YPipeStream& from,
                                          const yelvo_pipe::YPipeStream& to, const std::string& text)
{
  if (from.send_n(text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return ::testing::AssertionFailure() << "send_n: errno " << errno;
  std::string got(text.size(), '\0');
  if (to.recv_n(&got[0], got.size(), &kWait) != static_cast<ssize_t>(got.size()))
    return ::testing::AssertionFailure() << "recv_n: errno " << errno;
  if (got != text)
    return ::testing::AssertionFailure() << "got \"" << got << "\"";
  return ::testing::AssertionSuccess();
}

// Connects a client to name and accepts it on acceptor.
template <class CONNECTOR, class ACCEPTOR, class STREAM>
::testing::AssertionResult Pair(ACCEPTOR& acceptor, const char* name, STREAM* client, STREAM* server)
{
  if (CONNECTOR().connect(*client, PipeAddr(name)) != 0)
    return ::testing::AssertionFailure() << "connect: errno " << errno;
  ACE_Time_Value wait(kWait);
  if (acceptor.accept(*server, nullptr, &wait) != 0)
    return ::testing::AssertionFailure() << "accept: errno " << errno;
  return ::testing::AssertionSuccess();
}

// True when h becomes readable within ms.
inline bool Readable(int h, int ms)
{
  struct pollfd p = {h, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

#ifdef PIPE_HELPER_PATH
// The helper process serving a named pipe; its stdout is read for "ready".
struct Helper
{
  pid_t pid = -1;
  int out = -1;  // its stdout
  int in = -1;   // its stdin: closing it ends the helper

  // The helper's first line ("ready" or "fail <errno>"), "" on time-out.
  std::string Start(const std::string& dir, const std::string& name)
  {
    int o[2], i[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(i, O_CLOEXEC) != 0)
      return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    const char* argv[] = {PIPE_HELPER_PATH, "listen", dir.c_str(), name.c_str(), nullptr};
    int rc = ::posix_spawn(&pid, PIPE_HELPER_PATH, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(i[0]);
    out = o[0];
    in = i[1];
    if (rc != 0)
    {
      pid = -1;
      return "";
    }
    std::string line;
    char c;
    while (Readable(out, 10000) && ::read(out, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    return line;
  }
  // Kills it (SIGKILL) and reaps it.
  void Kill()
  {
    if (pid > 0)
    {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Helper()
  {
    if (in >= 0)
      ::close(in);
    if (pid > 0)
    {
      // Closing stdin ends it within a second; kill it when it is late.
      for (int i = 0; i < 50; ++i)
      {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
        {
          pid = -1;
          break;
        }
        ::usleep(100 * 1000);
      }
      Kill();
    }
    if (out >= 0)
      ::close(out);
  }
};
#endif
}  // namespace pipet

#endif
