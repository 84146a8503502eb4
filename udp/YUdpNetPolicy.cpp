/*
 * Supplies the UDP handlers with IPv4 addresses, the choice between loopback and default network
 * targets, the local host name, a batch size limit and a broadcast socket. Names go through
 * DottedAddress, which MakeAddr calls when the text is not already numeric. The only state is the
 * pair of test overrides: an atomic flag, and a host name under a mutex.
 */
#include "udp/YUdpNetPolicy.h"

#include "pipeline/CYCommonProcess.h"

#include <ace/OS_NS_unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
std::atomic<bool> g_forceLoopback{false};
std::mutex g_hostLock;
bool g_hostOverride = false;
std::string g_hostName;
}  // namespace

void yelvo_internal::SetUdpLoopbackForTest(bool forced) { g_forceLoopback.store(forced); }

void yelvo_internal::SetHostNameForTest(const char* name)
{
  std::lock_guard<std::mutex> guard(g_hostLock);
  // A separate flag, so that an empty override means "no host name available" and not "use the
  // real one".
  g_hostOverride = name != nullptr;
  g_hostName = name != nullptr ? name : "";
}

namespace yelvo_udp
{
int DottedAddress(const char* name, char* buf, size_t len)
{
  if (name == nullptr || *name == '\0' || buf == nullptr || len < INET_ADDRSTRLEN)
  {
    errno = EINVAL;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
  {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  // The hints restrict the results to AF_INET, which makes this cast valid. The first address is
  // used when a name has several.
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const char* ok = ::inet_ntop(AF_INET, &sin->sin_addr, buf, static_cast<socklen_t>(len));
  ::freeaddrinfo(res);
  return ok != nullptr ? 0 : -1;
}

int MakeAddr(ACE_INET_Addr& addr, unsigned short port, const char* host)
{
  // Dotted text needs no lookup.
  in_addr numeric{};
  // inet_pton gives network byte order while set() takes host order, hence ntohl.
  if (host != nullptr && ::inet_pton(AF_INET, host, &numeric) == 1)
    return addr.set(port, ntohl(numeric.s_addr));
  char dotted[INET_ADDRSTRLEN];
  if (DottedAddress(host, dotted, sizeof dotted) != 0)
    return -1;
  return addr.set(port, dotted, 1, AF_INET);
}

void MakeAnyAddr(ACE_INET_Addr& addr, unsigned short port)
{
  addr.set(port, static_cast<ACE_UINT32>(INADDR_ANY));
}

bool UseLoopback(const ACE_INET_Addr& local)
{
  if (g_forceLoopback.load())
    return true;
  if (local.get_type() != AF_INET)
    return false;
  return (local.get_ip_address() >> 24) == 127;
}

const char* MulticastInterface(bool loopback) { return loopback ? "lo" : nullptr; }

const char* BroadcastAddress(bool loopback)
{
  return loopback ? "127.255.255.255" : "255.255.255.255";
}

int LocalHostName(char* buf, size_t len)
{
  if (buf == nullptr || len == 0)
    return -1;
  {
    std::lock_guard<std::mutex> guard(g_hostLock);
    if (g_hostOverride)
    {
      // A name as long as the buffer is refused too, because the terminator needs a byte.
      if (g_hostName.empty() || g_hostName.size() >= len)
        return -1;
      std::memcpy(buf, g_hostName.c_str(), g_hostName.size() + 1);
      return 0;
    }
  }
  if (ACE_OS::hostname(buf, len) != 0)
    return -1;
  // Ends the text even if the system cut a long name without a terminator.
  buf[len - 1] = '\0';
  return buf[0] != '\0' ? 0 : -1;
}

// Steps down from maxPayload until the worst compressed size fits. With compression off and a
// maxPayload of 32767, 40000 becomes 32767 and 1000 stays 1000.
unsigned ClampBatchSize(unsigned threshold, bool compression, unsigned maxPayload)
{
  unsigned limit = maxPayload;
  if (compression)
  {
    while (limit > 0 && CYCompressBound(limit) > maxPayload)
      --limit;
  }
  return threshold < limit ? threshold : limit;
}

int OpenBroadcastSocket(ACE_SOCK_Dgram& sock, unsigned short port)
{
  ACE_INET_Addr any;
  MakeAnyAddr(any, port);
  if (sock.open(any, AF_INET, 0, 1) == -1)
    return -1;
  int on = 1;
  if (sock.set_option(SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1)
  {
    // Closing may overwrite errno, so the cause of the failure is saved for the caller.
    const int err = errno;
    sock.close();
    errno = err;
    return -1;
  }
  return 0;
}
}  // namespace yelvo_udp
