#ifndef YELVO_TESTS_PIPE_COMM_SUPPORT_H
#define YELVO_TESTS_PIPE_COMM_SUPPORT_H

// Pipe communicators made through the factory, each test in a pipe
// directory of its own, with the read-callback recorder of the TCP tests.
// Every wait is bounded.

#include <gtest/gtest.h>

#include <YCommFactory.h>


#include <string>
#include <vector>

#include "pipe/YPIPEComm.h"
#include "pipe/YPIPEComm_Strategy.h"
#include "platform/pipe/YPipeNames.h"
#include "support/test_support.h"
#include "tcp/tcp_support.h"
#include "support/proc_counts.h"

namespace ptest
{
using namespace ttest;

// One of the eight variants, by kind and pipe type.
struct Kind
{
  IMPLEMENTATION_TYPE impl;
  PIPE_TYPE pipe;
  const char* name;
  bool asynch() const { return impl == IMPL_ASYNCH; }
};

inline const std::vector<Kind>& Kinds()
{
  static const std::vector<Kind> k = {{IMPL_ASYNCH, PIPE_NAMED, "SpipeAsynch"},
                                      {IMPL_ASYNCH, PIPE_USER, "UpipeAsynch"},
                                      {IMPL_STRATEGY, PIPE_NAMED, "SpipeStrategy"},
                                      {IMPL_STRATEGY, PIPE_USER, "UpipeStrategy"}};
  return k;
}

inline void Configure(YCommFactoryConfigData& cfg, const Kind& k, COMMTYPE role, const char* name,
                      int concurrency = CONCURRENCY_PROACTIVE, int port = 20002)
{
  cfg.SetCommChannel(CHNL_PIPE);
  cfg.SetImplType(k.impl);
  cfg.SetPipeType(k.pipe);
  cfg.SetCommType(role);
  cfg.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(concurrency));
  cfg.SetPortNo(port);
  // The named "Strategy" server listens on its port's text; its client
  // reaches it only with that text as its server address.
  std::string address = name;
  if (k.impl == IMPL_STRATEGY && k.pipe == PIPE_NAMED)
    address = std::to_string(port);
  cfg.SetServerAdd(address.c_str());
}

// A communicator from the factory; the record outlives it.
class End
{
public:
  End(const Kind& k, COMMTYPE role, const char* name = "\\\\.\\pipe\\yelvo_pipe",
      int concurrency = CONCURRENCY_PROACTIVE)
    : kind(k), cfg(CHNL_PIPE)
  {
    Configure(cfg, k, role, name, concurrency);
  }
  ~End() { stop(); }
  // StartNetwork, then the recorder as read callback.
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
  YComm_Impl* variant() const { return comm ? static_cast<YPIPEComm*>(comm)->variant() : nullptr; }
  int writeAll(const std::string& s)
  {
    return comm->WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()));
  }
  int write(void* h, const std::string& s)
  {
    return comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), unsigned(s.size()), h);
  }
  long error() const
  {
    long code = 0;
    comm->Error(code);
    return code;
  }

  Kind kind;
  YCommFactoryConfigData cfg;
  YComm* comm = nullptr;
};

// The handles in the map of a variant (server: its acceptor; client: its
// class connector): the only way to a first handle on the "Strategy" kind.
template <class V>
std::vector<void*> MapHandles(V* v)
{
  std::vector<void*> out;
  if (v == nullptr)
    return out;
  for (auto& h : v->snapshot())
    out.push_back(H(h->get_handle()));
  return out;
}

inline std::vector<void*> ClientHandles(const Kind& k)
{
  if (k.impl == IMPL_ASYNCH)
    return k.pipe == PIPE_NAMED ? MapHandles(YSPIPEComm_Asynch_Client::connector())
                                : MapHandles(YUPIPEComm_Asynch_Client::connector());
  return k.pipe == PIPE_NAMED ? MapHandles(YSPIPEComm_Strategy_Client::connector())
                              : MapHandles(YUPIPEComm_Strategy_Client::connector());
}

inline std::vector<void*> ServerHandles(const End& e)
{
  YComm_Impl* v = e.variant();
  if (auto* s = dynamic_cast<YSPIPEComm_Asynch_Server*>(v))
    return MapHandles(s->acceptor());
  if (auto* s = dynamic_cast<YUPIPEComm_Asynch_Server*>(v))
    return MapHandles(s->acceptor());
  if (auto* s = dynamic_cast<YSPIPEComm_Strategy_Server*>(v))
    return MapHandles(s->acceptor());
  if (auto* s = dynamic_cast<YUPIPEComm_Strategy_Server*>(v))
    return MapHandles(s->acceptor());
  return {};
}

// Each test case gets a pipe directory of its own.
class PipeCommTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    dir = yelvo_test::TestDirectory() + "/p";
    yelvo_pipe::SetPipeDirectory(dir.c_str());
    Recorder::get().reset();
  }
  void TearDown() override { yelvo_pipe::SetPipeDirectory(nullptr); }

  std::string dir;
};

inline size_t CountFds() { return yelvo_test::OpenDescriptorCount(); }

// Every byte value, repeated to n bytes.
inline std::string Body(size_t n, int seed = 0)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char((i + size_t(seed)) & 0xff);
  return s;
}
}  // namespace ptest

#endif
