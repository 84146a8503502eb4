// Activity logger seen from outside a process: the log file's name and place,
// and what shutdown leaves in it. The child is a real executable (fork+exec),
// so it has its own logger with its own writer thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "logger_test_util.h"
#include "support/test_support.h"

using namespace logger_test;

namespace
{
struct ChildRun
{
  int status = -1;
  pid_t pid = -1;
  std::string out;
};

ChildRun RunChild(const std::string& exe, const std::vector<std::string>& args,
                  const std::string& cwd)
{
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0)
    return run;
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0)
  {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    std::vector<char*> argv;
    std::string name = exe.substr(exe.rfind('/') + 1);
    argv.push_back(&name[0]);
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  run.pid = pid;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    run.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::string DatePart(time_t t)
{
  struct tm tm;
  ::localtime_r(&t, &tm);
  return std::to_string(tm.tm_mday) + std::to_string(tm.tm_mon + 1) +
         std::to_string(tm.tm_year + 1900);
}

std::string MakeDir(const std::string& path)
{
  ::mkdir(path.c_str(), 0755);
  return path;
}

bool CopyExecutable(const std::string& from, const std::string& to)
{
  std::string bytes = ReadFile(from);
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0 || bytes.empty())
    return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// The only log file under dir/YELVOLOGS, or "".
std::string OnlyLogIn(const std::string& dir, pid_t pid)
{
  std::string name = "YELVO_ACTIVITY_" + DatePart(::time(nullptr)) + "_logger_child_" +
                     std::to_string(pid) + ".log";
  return dir + "/YELVOLOGS/" + name;
}

class LoggerProcessTest : public ::testing::Test
{
protected:
  void SetUp() override { ::alarm(120); }
  void TearDown() override { ::alarm(0); }

  // Runs "shutdown <stall> <count>" and returns the child's log lines.
  std::vector<std::string> RunShutdown(int stall, int count, ChildRun& run)
  {
    std::string dir = MakeDir(yelvo_test::TestDirectory() + "/shutdown_" + std::to_string(stall) +
                              "_" + std::to_string(count));
    run = RunChild(YELVO_LOGGER_CHILD, {"shutdown", std::to_string(stall), std::to_string(count)},
                   dir);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    std::string bytes = ReadFile(OnlyLogIn(dir, run.pid));
    std::vector<std::string> lines = SplitLines(bytes);
    EXPECT_EQ(lines.front(), "");
    lines.erase(lines.begin());
    return lines;
  }

  void ExpectShutdownLast(const std::vector<std::string>& lines, int count, const ChildRun& run)
  {
    ASSERT_EQ(lines.size(), static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i)
    {
      Line l = ParseLine(lines[i]);
      ASSERT_TRUE(l.ok) << lines[i];
      ASSERT_EQ(l.text, "rec " + std::to_string(i));
    }
    Line last = ParseLine(lines.back());
    ASSERT_TRUE(last.ok) << lines.back();
    EXPECT_EQ(last.level, 81);
    EXPECT_EQ(last.levelName, "INFO");
    EXPECT_EQ(last.conn, "");
    EXPECT_EQ(last.peer, "");
    EXPECT_EQ(last.result, 0);
    EXPECT_EQ(last.text, "Activity logger shutdown");
    // After shutdown a record is refused and nothing is re-created.
    EXPECT_NE(run.out.find("AFTER rc=-1 inst=0\n"), std::string::npos) << run.out;
  }
};
}  // namespace

// Folder and file are made under the working directory, which differs from
// the executable's; dots in the executable's name become underscores.
TEST_F(LoggerProcessTest, FileNameFromExecutableWithDots)
{
  std::string base = yelvo_test::TestDirectory();
  std::string bin = MakeDir(base + "/bin");
  std::string work = MakeDir(base + "/work");
  std::string exe = bin + "/my.app.exe";
  ASSERT_TRUE(CopyExecutable(YELVO_LOGGER_CHILD, exe));

  time_t before = ::time(nullptr);
  ChildRun run = RunChild(exe, {"name"}, work);
  time_t after = ::time(nullptr);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;

  std::string path;
  for (time_t t : {before, after})
  {
    std::string p = work + "/YELVOLOGS/YELVO_ACTIVITY_" + DatePart(t) + "_my_app_exe_" +
                    std::to_string(run.pid) + ".log";
    if (::access(p.c_str(), F_OK) == 0)
      path = p;
  }
  ASSERT_FALSE(path.empty()) << "no log file under " << work << "/YELVOLOGS";

  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);  // "", the record, the shutdown record
  Line l = ParseLine(lines[1]);
  EXPECT_EQ(l.conn, "CHILD");
  EXPECT_EQ(l.text, "naming");
  EXPECT_EQ(ParseLine(lines[2]).text, "Activity logger shutdown");

  // Not readable by others: the log may hold traced payloads.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(LoggerProcessTest, ShutdownOfIdleWriterWritesShutdownRecordLast)
{
  ChildRun run;
  std::vector<std::string> lines = RunShutdown(0, 3, run);
  ExpectShutdownLast(lines, 3, run);
}

// Records still queued when the logger stops are written before the file closes.
TEST_F(LoggerProcessTest, ShutdownWritesRecordsLeftInQueue)
{
  struct Case
  {
    int stall;
    int count;
  } cases[] = {{1, 2000}, {0, 20000}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE("stall " + std::to_string(c.stall) + " count " + std::to_string(c.count));
    ChildRun run;
    std::vector<std::string> lines = RunShutdown(c.stall, c.count, run);
    ExpectShutdownLast(lines, c.count, run);
  }
}

// Without a load hook the first callers race; one logger and one writer result.
TEST_F(LoggerProcessTest, ConcurrentFirstUseCreatesOneLogger)
{
  std::string dir = MakeDir(yelvo_test::TestDirectory() + "/race");
  ChildRun run = RunChild(YELVO_LOGGER_CHILD, {"race"}, dir);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_NE(run.out.find("SAME 1 THREADS 1\n"), std::string::npos) << run.out;
  std::vector<std::string> lines = SplitLines(ReadFile(OnlyLogIn(dir, run.pid)));
  EXPECT_EQ(lines.size(), 10u);  // "", 8 records, shutdown
}

// The stop comes while eight threads push: every record accepted before it is
// in the file, in its thread's order, the shutdown record is last, and the
// stop does not hang (the child's alarm would end it).
TEST_F(LoggerProcessTest, StopWhileProducersPushLosesNothingAccepted)
{
  const int kThreads = 8;
  std::string dir = MakeDir(yelvo_test::TestDirectory() + "/pushstop");
  ChildRun run = RunChild(YELVO_LOGGER_CHILD, {"pushstop", std::to_string(kThreads)}, dir);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;

  std::vector<long long> wantCount(kThreads, -1), wantSum(kThreads, -1);
  std::istringstream out(run.out);
  std::string word;
  while (out >> word)
  {
    int t = -1;
    long long count = 0, sum = 0;
    if (word == "PUSHED" && out >> t >> count >> sum && t >= 0 && t < kThreads)
    {
      wantCount[t] = count;
      wantSum[t] = sum;
    }
  }

  std::vector<std::string> lines = SplitLines(ReadFile(OnlyLogIn(dir, run.pid)));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines.back()).text, "Activity logger shutdown");
  std::vector<long long> count(kThreads, 0), sum(kThreads, 0);
  std::vector<int> last(kThreads, -1);
  for (size_t k = 1; k + 1 < lines.size(); ++k)
  {
    Line l = ParseLine(lines[k]);
    ASSERT_TRUE(l.ok) << lines[k];
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.text.c_str(), "t%d n%d", &t, &i), 2) << l.text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l.text;
    ASSERT_GT(i, last[t]) << "thread order";
    last[t] = i;
    ++count[t];
    sum[t] += i;
  }
  // Each thread made 500 attempts before the stop (the child waits for
  // that); how many were accepted depends on how full the queue was.
  long long accepted = 0;
  for (int t = 0; t < kThreads; ++t)
  {
    EXPECT_GE(wantCount[t], 0) << "thread " << t << " reported nothing";
    EXPECT_EQ(count[t], wantCount[t]) << "thread " << t;
    EXPECT_EQ(sum[t], wantSum[t]) << "thread " << t;
    accepted += wantCount[t];
  }
  EXPECT_GT(accepted, 500) << "the stop came before anything was pushed";
}
