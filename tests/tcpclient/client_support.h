#ifndef YELVO_TESTS_TCPCLIENT_SUPPORT_H
#define YELVO_TESTS_TCPCLIENT_SUPPORT_H

// Proactor clients made through the factory, their own callback recorder,
// and a raw-socket listener that plays the server. Every wait is bounded.

#include "tests/tcp/tcp_support.h"
#include "tcp/YTCPComm_Asynch_Client.h"

#include <memory>
#include <random>

namespace ctest
{
using namespace ttest;

inline Recorder& ClientRec()
{
  static Recorder r;
  return r;
}

inline int OnClientRead(char* data, unsigned int len, void* handle)
{
  ClientRec().add(Fd(handle), data, len);
  return 0;
}

struct ClientOptions : LinkOptions
{
  int queued = 1;
  int countThreshold = 500;
  AsynchReadCallback callback = OnClientRead;
};

class Client
{
public:
  explicit Client(const ClientOptions& o = ClientOptions()) : cfg(CHNL_TCP), opts(o)
  {
    ConfigureLink(cfg, props, COMM_CLIENT, o);
    if (o.raw)
      props.SetNoDelaySize(1);
    cfg.SetTCPQueuedImpl(o.queued);
    cfg.SetPacketCountThreshold(o.countThreshold);
    YCommFactory factory;
    comm = factory.CreateInstance(&cfg);
  }
  ~Client() { stop(); }

  // The front's result: 1 connected, -1 not.
  int start(uint16_t port)
  {
    if (comm == nullptr)
      return -1;
    cfg.SetPortNo(port);
    // The front makes its variant in Initialize: the callback goes after it.
    const int rc = comm->Initialize(nullptr);
    if (rc == 1 && opts.callback != nullptr)
      comm->AsynchRead(opts.callback, true);
    return rc;
  }
  void stop()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
      comm = nullptr;
    }
  }
  YTCPComm_Asynch_Client* impl()
  {
    return comm != nullptr ? dynamic_cast<YTCPComm_Asynch_Client*>(static_cast<YTCPComm*>(comm)->variant())
                           : nullptr;
  }
  YAsynchConnector_Svc_Handler* handler()
  {
    YTCPComm_Asynch_Client* i = impl();
    if (i == nullptr || i->connector()->getContext() == nullptr)
      return nullptr;
    return i->connector()->getContext()->getHandler();
  }
  int fd()
  {
    YTCPComm_Asynch_Client* i = impl();
    return i != nullptr ? static_cast<int>(i->connector()->getConnectHandle()) : -1;
  }
  int send(const std::string& s)
  {
    return comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                          static_cast<unsigned>(s.size()));
  }

  YCommFactoryConfigData cfg;
  CYSocketProperties props;
  ClientOptions opts;
  YComm* comm = nullptr;
};

// A TCP socket bound to an ephemeral loopback port, or -1.
inline int BoundLoopbackSocket()
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
  {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// A listening raw socket on an ephemeral loopback port.
class RawListener
{
public:
  RawListener()
  {
    fd = BoundLoopbackSocket();
    if (fd < 0 || ::listen(fd, 16) != 0)
      return;
    port = LocalPort(fd);
  }
  ~RawListener()
  {
    for (int p : peers)
      ::close(p);
    if (fd >= 0)
      ::close(fd);
  }
  int accept(int ms = 5000)
  {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
      return -1;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0)
      peers.push_back(c);
    return c;
  }
  void drop(int peer)
  {
    for (auto it = peers.begin(); it != peers.end(); ++it)
      if (*it == peer)
      {
        peers.erase(it);
        break;
      }
    ::close(peer);
  }

  int fd = -1;
  uint16_t port = 0;
  std::vector<int> peers;

  RawListener(const RawListener&) = delete;  // one owner closes the sockets
  RawListener& operator=(const RawListener&) = delete;
};

// A loopback port bound but not listening for as long as it lives: a
// connect to it is refused, and the port cannot be handed to another socket
// meanwhile (not even as the connecting socket's own source port, which
// would make the connect succeed onto itself).
class ClosedPort
{
public:
  ClosedPort()
  {
    fd = BoundLoopbackSocket();
    if (fd >= 0)
      port = LocalPort(fd);
  }
  ~ClosedPort()
  {
    if (fd >= 0)
      ::close(fd);
  }
  int fd = -1;
  uint16_t port = 0;

private:
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
};

inline std::string Payload(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}
}  // namespace ctest

#endif
