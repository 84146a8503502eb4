#ifndef YELVO_TESTS_TCP_STRATEGY_SUPPORT_H
#define YELVO_TESTS_TCP_STRATEGY_SUPPORT_H

// Strategy TCP servers and clients made through the factory on loopback
// (the server on a port the system chooses), with the proactor variants'
// raw peers and callback recorder (tcp_support.h). Every wait is bounded.


#include "support/test_support.h"
#include "tcp/YTCPComm_Strategy.h"
#include "tcp_support.h"
#include "support/proc_counts.h"

namespace sttest
{
using namespace ttest;

struct Link : LinkOptions
{
  int concurrency = CONCURRENCY_REACTIVE;
  int creation = 0;
  Link() { packing = false; unpacking = false; }
};

inline void ConfigureStrategy(YCommFactoryConfigData& cfg, CYSocketProperties& props, COMMTYPE role,
                              const Link& o)
{
  // The shared settings go in first, so the strategy choices below are applied on top of them.
  ConfigureLink(cfg, props, role, o);
  cfg.SetImplType(IMPL_STRATEGY);
  cfg.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(o.concurrency));
  cfg.SetCreationType(CREATION_STRATEGY_TYPE(o.creation));
}

// A communicator from the factory's StartNetwork; the record outlives it.
class End
{
public:
  End(COMMTYPE role, const Link& o, uint16_t port = 0, const char* address = "127.0.0.1") : cfg(CHNL_TCP)
  {
    ConfigureStrategy(cfg, props, role, o);
    cfg.SetServerAdd(address);
    cfg.SetPortNo(port);
  }
  ~End() { stop(); }
  bool start(AsynchReadCallback cb = OnRead)
  {
    YCommFactory f;
    comm = f.StartNetwork(&cfg);
    if (comm == nullptr)
      return false;
    if (cb != nullptr)
      comm->AsynchRead(cb, true);
    return true;
  }
  // Resets comm to null, so the destructor's call after an explicit stop does nothing, as it does
  // when start failed.
  void stop()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
      comm = nullptr;
    }
  }
  YComm_Impl* variant() const { return static_cast<YTCPComm*>(comm)->variant(); }
  // Null when the variant is not a strategy server; port() then gives 0.
  YTCPComm_Strategy_Server* server() const { return dynamic_cast<YTCPComm_Strategy_Server*>(variant()); }
  uint16_t port() const { return server() ? LocalPort(server()->listenHandle()) : 0; }
  int writeAll(const std::string& s)
  {
    return comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()));
  }
  int write(void* h, const std::string& s)
  {
    return comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()), h);
  }

  YCommFactoryConfigData cfg;
  CYSocketProperties props;
  YComm* comm = nullptr;
};

// A one-shot TCP server from the factory on 127.0.0.1 (a port the system
// chooses), or null; cfg outlives it.
inline YComm* StartOneshotServer(YCommFactoryConfigData& cfg)
{
  cfg.SetImplType(IMPL_ONESHOT);
  cfg.SetCommType(COMM_SERVER);
  cfg.SetServerAdd("127.0.0.1");
  cfg.SetPortNo(0);
  YCommFactory factory;
  return factory.StartNetwork(&cfg);
}

inline size_t Fds() { return yelvo_test::OpenDescriptorCount(); }
inline size_t Tasks() { return yelvo_test::ThreadCount(); }

// The port stays zero from the initializer, so bind takes a free one and LocalPort reads it back.
inline int BoundLoopback()
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw listener on 127.0.0.1; it closes what it accepted.
class RawListener
{
public:
  RawListener() : m_fd(BoundLoopback())
  {
    if (m_fd >= 0)
      ::listen(m_fd, 128);
  }
  ~RawListener()
  {
    for (int p : m_peers)
      ::close(p);
    ::close(m_fd);
  }
  uint16_t port() const { return LocalPort(m_fd); }
  int accept(int ms = 5000)
  {
    pollfd p{m_fd, POLLIN, 0};
    // Polling first bounds the wait: a timeout or an error gives -1 and accept4 is not reached.
    if (::poll(&p, 1, ms) <= 0)
      return -1;
    int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0)
      m_peers.push_back(c);
    return c;
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

private:
  int m_fd;
  std::vector<int> m_peers;
};

// A loopback port bound but not listening: connects to it are refused.
class DeadPort
{
public:
  // Holding the descriptor keeps the port reserved, so no other socket can start listening on it
  // during the test.
  DeadPort() : m_fd(BoundLoopback()) {}
  ~DeadPort() { ::close(m_fd); }
  uint16_t port() const { return LocalPort(m_fd); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

private:
  int m_fd;
};

// The -1 means no compression: Frame5("one") is "00003one".
inline std::string Frame5(const std::string& body) { return Frame(FRAGMENTATION_STRING, -1, body); }

// The mapped handles of a strategy server, in no order.
inline std::vector<int> ServerHandles(YTCPComm_Strategy_Server* s)
{
  std::vector<int> out;
  for (auto& h : s->acceptor()->snapshot())
    out.push_back(h->get_handle());
  return out;
}
inline std::vector<int> ClientHandles()
{
  std::vector<int> out;
  // The connector is class-wide, so this lists the connections of every strategy client in the
  // process; a null connector gives an empty list.
  if (auto* c = YTCPComm_Strategy_Client::connector())
    for (auto& h : c->snapshot())
      out.push_back(h->get_handle());
  return out;
}
}  // namespace sttest

#endif
