// A second process for the pipe transport tests:
//   pipe_helper listen <pipe-dir> <name>
// opens a named-pipe server, prints "ready" (or "fail <errno>") and echoes
// what each connection sends until its standard input closes, it is killed,
// or 60 seconds have passed.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/pipe/YPipeNames.h"
#include "platform/pipe/YPipeTransport.h"

int main(int argc, char** argv)
{
  if (argc != 4 || std::strcmp(argv[1], "listen") != 0)
    return 2;
  ::alarm(60);
  yelvo_pipe::SetPipeDirectory(argv[2]);
  NamedPipeAcceptor acceptor;
  if (acceptor.open(PipeAddr(argv[3])) != 0)
  {
    std::printf("fail %d\n", errno);
    std::fflush(stdout);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<NamedPipeStream> peers;
  for (;;)
  {
    std::vector<struct pollfd> fds;
    fds.push_back({0, POLLIN, 0});
    fds.push_back({acceptor.get_handle(), POLLIN, 0});
    for (auto& p : peers)
      fds.push_back({p.get_handle(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
      return 3;
    if (fds[0].revents != 0)
    {
      char c;
      if (::read(0, &c, 1) <= 0)
        break;
    }
    const size_t polled = peers.size();
    if (fds[1].revents != 0)
    {
      NamedPipeStream s;
      if (acceptor.accept(s) == 0)
        peers.push_back(s);
    }
    for (size_t i = 0; i < polled; ++i)
    {
      if (fds[i + 2].revents == 0)
        continue;
      char buf[4096];
      ssize_t n = peers[i].recv(buf, sizeof buf);
      if (n <= 0)
      {
        peers[i].close();
        peers.erase(peers.begin() + static_cast<long>(i));
        break;  // the poll set no longer matches
      }
      peers[i].send_n(buf, static_cast<size_t>(n));
    }
  }
  for (auto& p : peers)
    p.close();
  acceptor.close();
  return 0;
}
