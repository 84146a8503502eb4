// Child process for the logger tests. Usage:
//   logger_child name                      one record, then the normal stop
//   logger_child shutdown <stall> <count>  <count> records (writer stalled or
//                                          not), stop, then log again
// After the stop it prints "AFTER rc=<log result> inst=<0|1>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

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
  yelvo_library_init();

  if (std::strcmp(argv[1], "name") == 0)
  {
    YLogActivity("child", "CHILD", 0, YLOG_INFO, YLOG_INFO, "naming", 6);
    yelvo_library_fini();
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
