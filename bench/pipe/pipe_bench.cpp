// Fixed workloads, medians of several runs, printed as "RESULT <key> <value>":
//   file   - the file channel's Write against a plain write(2) loop, 1 KiB and
//            32 KiB writes into one file in a temporary directory (MB/s);
//   pipe   - the named-pipe transport on its own: one write per message with
//            the five-digit header, a reader thread reassembling frames
//            (messages/s and MB/s, 100 B and 1 KiB).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "YCommFactory.h"
#include "core/YLibrary.h"
#include "platform/pipe/YPipeNames.h"
#include "platform/pipe/YPipeTransport.h"

namespace
{
typedef std::chrono::steady_clock Clock;

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

const size_t kFileBytes = 256u << 20;
const int kRuns = 7;

double fileChannelRun(const std::string& path, size_t size)
{
  std::vector<unsigned char> buf(size, 'f');
  YCommFactoryConfigData config(CHNL_FILE);
  config.SetServerAdd(path.c_str());
  YCommFactory factory;
  auto t0 = Clock::now();
  YComm* comm = factory.StartNetwork(&config);
  if (comm == nullptr)
    return 0;
  for (size_t done = 0; done < kFileBytes; done += size)
    if (comm->Write(buf.data(), static_cast<unsigned int>(size)) != static_cast<int>(size))
      return 0;
  comm->DeInitialize();
  auto t1 = Clock::now();
  delete comm;
  return kFileBytes / 1e6 / seconds(t0, t1);
}

double plainWriteRun(const std::string& path, size_t size)
{
  std::vector<unsigned char> buf(size, 'p');
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return 0;
  for (size_t done = 0; done < kFileBytes; done += size)
    if (::write(fd, buf.data(), size) != static_cast<ssize_t>(size))
      return 0;
  ::close(fd);
  auto t1 = Clock::now();
  return kFileBytes / 1e6 / seconds(t0, t1);
}

std::string fileSystemOf(const std::string& dir)
{
  struct statfs s;
  if (::statfs(dir.c_str(), &s) != 0)
    return "unknown";
  switch (static_cast<unsigned long>(s.f_type))
  {
    case 0x01021994UL: return "tmpfs";
    case 0xEF53UL: return "ext4";
    case 0x794c7630UL: return "overlayfs";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    default:
    {
      char b[32];
      std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(s.f_type));
      return b;
    }
  }
}

// One write per message, five-digit header; the reader splits frames.
void pipeRun(size_t size, int messages, double* msgPerSec)
{
  NamedPipeAcceptor acceptor;
  if (acceptor.open(PipeAddr("bench")) != 0)
    return;
  NamedPipeStream client, server;
  ACE_Time_Value wait(10);
  if (NamedPipeConnector().connect(client, PipeAddr("bench")) != 0 ||
      acceptor.accept(server, nullptr, &wait) != 0)
    return;
  std::vector<char> frame(size + 5, 'm');
  std::snprintf(frame.data(), 6, "%05u", static_cast<unsigned>(size % 100000));
  frame[5] = 'm';
  int received = 0;
  auto t0 = Clock::now();
  std::thread reader([&] {
    std::vector<char> buf(65536);
    std::string pending;
    while (received < messages)
    {
      ssize_t n = server.recv(buf.data(), buf.size());
      if (n <= 0)
        break;
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t at = 0;
      while (pending.size() - at >= 5)
      {
        size_t len = std::strtoul(pending.substr(at, 5).c_str(), nullptr, 10);
        if (pending.size() - at < 5 + len)
          break;
        at += 5 + len;
        ++received;
      }
      pending.erase(0, at);
    }
  });
  for (int i = 0; i < messages; ++i)
    if (client.send_n(frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      break;
  reader.join();
  auto t1 = Clock::now();
  client.close();
  server.close();
  acceptor.close();
  *msgPerSec = received / seconds(t0, t1);
}
}  // namespace

int main()
{
  yelvo_library_init();
  // Short: the record's address field holds 24 characters.
  char templ[] = "/tmp/yfb-XXXXXX";
  const char* dir = ::mkdtemp(templ);
  if (dir == nullptr)
    return 1;
  const std::string d = dir;
  std::printf("INFO filesystem %s\n", fileSystemOf(d).c_str());

  for (size_t size : {1024u, 32768u})
  {
    std::vector<double> chan, plain;
    for (int rep = 0; rep < kRuns; ++rep)
    {
      // One file for both, and alternating order: the second run of a pair
      // finds the page cache warmer.
      if (rep % 2 == 0)
        chan.push_back(fileChannelRun(d + "/c.dat", size));
      plain.push_back(plainWriteRun(d + "/c.dat", size));
      if (rep % 2 == 1)
        chan.push_back(fileChannelRun(d + "/c.dat", size));
    }
    std::printf("RESULT file.channel.%zu %.1f\n", size, median(chan));
    std::printf("RESULT file.plain.%zu %.1f\n", size, median(plain));
  }
  ::unlink((d + "/c.dat").c_str());

  yelvo_pipe::SetPipeDirectory((d + "/p").c_str());
  for (size_t size : {100u, 1024u})
  {
    std::vector<double> rates;
    for (int rep = 0; rep < 5; ++rep)
    {
      double r = 0;
      pipeRun(size, 200000, &r);
      rates.push_back(r);
    }
    const double m = median(rates);
    std::printf("RESULT pipe.plain.msgs.%zu %.0f\n", size, m);
    std::printf("RESULT pipe.plain.mbs.%zu %.1f\n", size, m * size / 1e6);
  }
  ::unlink((d + "/p/bench.lock").c_str());  // lock files stay after their server
  ::rmdir((d + "/p").c_str());
  ::rmdir(d.c_str());
  yelvo_library_fini();
  return 0;
}
