#ifndef YELVO_TESTS_TCP_STRATEGY_SUPPORT_H
#define YELVO_TESTS_TCP_STRATEGY_SUPPORT_H

// Strategy TCP servers and clients made through the factory on loopback
// (the server on a port the system chooses), with the proactor variants'
// raw peers and callback recorder (tcp_support.h). Every wait is bounded.

#include <dirent.h>

#include "support/test_support.h"
#include "tcp/YTCPComm_Strategy.h"
#include "tcp_support.h"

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

inline size_t CountDir(const char* path)
{
  size_t n = 0;
  if (DIR* d = ::opendir(path))
  {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.')
        ++n;
    ::closedir(d);
  }
  return n > 0 ? n - 0 : 0;
}
inline size_t Fds() { return CountDir("/proc/self/fd"); }
inline size_t Tasks() { return CountDir("/proc/self/task"); }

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
  if (auto* c = YTCPComm_Strategy_Client::connector())
    for (auto& h : c->snapshot())
      out.push_back(h->get_handle());
  return out;
}
}  // namespace sttest

#endif
