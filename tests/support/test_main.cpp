// Test entry: each test process works in its own temporary directory and runs
// the library's start and stop around the tests, as the shared object would.
#include <gtest/gtest.h>

#include <ace/Log_Msg.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include "core/YComm_Impl.h"
#include "core/YLibrary.h"
#include "support/test_support.h"

namespace
{
std::string g_testDir;

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
  return ::remove(path);
}
}  // namespace

const std::string& yelvo_test::TestDirectory() { return g_testDir; }

int main(int argc, char** argv)
{
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
      listing = true;

  ::testing::InitGoogleTest(&argc, argv);
  if (listing)
    return RUN_ALL_TESTS();

  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/yelvo-test-XXXXXX";
  std::string buf = templ;
  if (::mkdtemp(&buf[0]) == nullptr || ::chdir(buf.c_str()) != 0)
  {
    std::perror("test working directory");
    return 2;
  }
  g_testDir = buf;

  // The POSIX proactor and friends chatter at LM_DEBUG.
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) &
                                 ~(LM_DEBUG | LM_TRACE),
                             ACE_Log_Msg::PROCESS);

  // Servers listen on ports the system picks; tests of the port check turn
  // this off.
  yelvo_internal::AllowPortZeroForTest(true);
  yelvo_library_init();
  int rc = RUN_ALL_TESTS();
  yelvo_library_fini();

  if (std::getenv("YELVO_KEEP_TESTDIR") == nullptr)
  {
    if (::chdir("/") == 0)
      ::nftw(g_testDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  return rc;
}
