// Child process for the logger tests. Usage:
//   logger_child name                      one record, then the normal stop
//   logger_child race                      threads race to create the logger
//   logger_child shutdown <stall> <count>  <count> records (writer stalled or
//                                          not), stop, then log again
//   logger_child pushstop <threads>        threads log "t<k> n<i>" until the
//                                          stop has ended; each prints
//                                          "PUSHED <k> <accepted> <sum of i>"
// After the stop it prints "AFTER rc=<log result> inst=<0|1>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <ace/Init_ACE.h>
#include <ace/Thread_Manager.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "core/YLibrary.h"

namespace
{
void logNumbered(int count)
{
  for (int i = 0; i < count; ++i)
  {
    char text[64];
    int n = std::snprintf(text, sizeof text, "rec %d", i);
    YLogActivity("child", "CHILD", i, YLOG_INFO, YLOG_INFO, text, static_cast<unsigned>(n));
  }
}
}  // namespace

int main(int argc, char** argv)
{
  ::alarm(60);
  if (argc < 2)
    return 2;

  if (std::strcmp(argv[1], "race") == 0)
  {
    // No load hook has made the logger: the first callers race to create it.
    ACE::init();
    const int kThreads = 8;
    std::atomic<bool> go{false};
    CY_YELVO_Logger* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        while (!go.load())
          std::this_thread::yield();
        seen[t] = CY_YELVO_Logger::instance();
        YLogActivity("child", "CHILD", t, YLOG_INFO, YLOG_INFO, "race", 4);
      });
    go.store(true);
    for (std::thread& th : threads)
      th.join();
    bool same = seen[0] != nullptr;
    for (int t = 1; t < kThreads; ++t)
      same = same && seen[t] == seen[0];
    std::printf("SAME %d THREADS %zu\n", same ? 1 : 0, ACE_Thread_Manager::instance()->count_threads());
    std::fflush(stdout);
    yelvo_library_fini();
    return 0;
  }

  yelvo_library_init();

  if (std::strcmp(argv[1], "name") == 0)
  {
    YLogActivity("child", "CHILD", 0, YLOG_INFO, YLOG_INFO, "naming", 6);
    yelvo_library_fini();
    return 0;
  }

  if (std::strcmp(argv[1], "pushstop") == 0 && argc == 3)
  {
    const int kThreads = std::atoi(argv[2]);
    const int kMax = 200000;  // bounds the run if the stop never came
    std::atomic<bool> stopped{false};
    std::atomic<int> warm{0};
    std::vector<long long> accepted(kThreads, 0), sum(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMax && !stopped.load(); ++i)
        {
          char text[64];
          int n = std::snprintf(text, sizeof text, "t%d n%d", t, i);
          if (YLogActivity("child", "CHILD", i, YLOG_INFO, YLOG_INFO, text, static_cast<unsigned>(n)) > 0)
          {
            ++accepted[t];
            sum[t] += i;
          }
          if (i == 500)
            ++warm;
        }
      });
    for (int i = 0; i < 20000 && warm.load() < kThreads; ++i)
      ::usleep(100);
    yelvo_library_fini();  // while they push
    stopped.store(true);
    for (std::thread& th : threads)
      th.join();
    // The logger's stdout texts start with a newline and end without one:
    // start on a line of our own.
    std::printf("\n");
    for (int t = 0; t < kThreads; ++t)
      std::printf("PUSHED %d %lld %lld\n", t, accepted[t], sum[t]);
    std::fflush(stdout);
    return 0;
  }

  if (std::strcmp(argv[1], "shutdown") == 0 && argc == 4)
  {
    bool stall = std::atoi(argv[2]) != 0;
    int count = std::atoi(argv[3]);
    if (stall)
      CY_YELVO_Logger::set_writer_stall_for_test(true);
    logNumbered(count);
    if (!stall && count > 0 && count < 10)
    {
      // Let the writer go idle, waiting in its dequeue.
      for (int i = 0; i < 5000 && CY_YELVO_Logger::lines_written_for_test() < unsigned(count); ++i)
        ::usleep(1000);
      ::usleep(20000);
    }
    yelvo_library_fini();

    int rc = YLogActivity("child", "CHILD", 0, YLOG_INFO, YLOG_INFO, "late", 4);
    CY_YELVO_Logger::cleanup_ActivityLogger();
    int inst = CY_YELVO_Logger::instance() != nullptr ? 1 : 0;
    std::printf("AFTER rc=%d inst=%d\n", rc, inst);
    std::fflush(stdout);
    return 0;
  }
  yelvo_library_fini();
  return 2;
}
