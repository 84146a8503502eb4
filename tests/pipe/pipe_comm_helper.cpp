// A second process with one "Asynch" named-pipe server and nothing else: it
// echoes every message, writes 'R' to stdout once it listens, and ends when
// its stdout's reader goes (or after 60 s).
// Arguments: pipe directory, pipe name, concurrency kind.
#include <YCommFactory.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "core/YLibrary.h"
#include "platform/pipe/YPipeNames.h"

namespace
{
YComm* g_comm = nullptr;

int Echo(char* data, unsigned int len, void* handle)
{
  if (len > 0)
    g_comm->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 4)
    return 2;
  yelvo_library_init();
  yelvo_pipe::SetPipeDirectory(argv[1]);
  YCommFactoryConfigData cfg(CHNL_PIPE);
  cfg.SetImplType(IMPL_ASYNCH);
  cfg.SetPipeType(PIPE_NAMED);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(std::atoi(argv[3])));
  cfg.SetServerAdd(argv[2]);
  YCommFactory f;
  g_comm = f.StartNetwork(&cfg);
  if (g_comm == nullptr)
    return 3;
  g_comm->AsynchRead(Echo, true);
  if (::write(1, "R", 1) != 1)
    return 4;
  for (int i = 0; i < 600; ++i)
  {
    pollfd p{1, 0, 0};
    if (::poll(&p, 1, 100) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0)
      break;
  }
  g_comm->DeInitialize();
  delete g_comm;
  yelvo_library_fini();
  return 0;
}
