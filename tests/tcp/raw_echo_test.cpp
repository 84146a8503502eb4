// A proactor server in raw mode echoing to a one-shot client (the pairing
// the README gives for talking to the one-shot model): every chunk raw mode
// delivers is one that Write takes, so nothing is lost.
#include <atomic>

#include "tcp/YTCPComm_Oneshot.h"
#include "tests/yelvo_includes/oneshot_support.h"

using namespace otest;

namespace
{
std::atomic<int> g_refused{0};
std::atomic<unsigned> g_largest{0};
YComm* g_server = nullptr;

// The server's callback: each chunk straight back, as the README's echo.
int Echo(char* data, unsigned int len, void* handle)
{
  if (len == 0)
    return g_server->CloseConnection(handle);
  if (len > g_largest.load())
    g_largest = len;
  if (g_server->Write(reinterpret_cast<unsigned char*>(data), len, handle) != 0)
    ++g_refused;
  return 0;
}

std::string Pattern(size_t n, int seed)
{
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('A' + (i * 7 + size_t(seed)) % 50);
  return s;
}
}  // namespace

TEST(RawEcho, ProactorRawServerEchoesLargeBodiesToAOneshotClient)
{
  Recorder::get().reset();
  g_refused = 0;
  g_largest = 0;
  Options o;
  o.raw = true;
  o.unpacking = false;
  o.readCallback = false;
  Server server(o);
  ASSERT_TRUE(server.start());
  g_server = server.comm;
  server.comm->AsynchRead(Echo, true);

  YCommFactoryConfigData ccfg(CHNL_TCP);
  ccfg.SetImplType(IMPL_ONESHOT);
  ccfg.SetCommType(COMM_CLIENT);
  ccfg.SetServerAdd("127.0.0.1");
  ccfg.SetPortNo(server.port);
  YCommFactory factory;
  YComm* client = factory.StartNetwork(&ccfg);
  ASSERT_NE(client, nullptr);
  client->AsynchRead(OnRead, true);
  int ch = -1;
  for (auto& h : yelvo_oneshot::Snapshot(*YTCPComm_Oneshot_Client::connector()))
    ch = h->get_handle();
  ASSERT_GE(ch, 0);

  // Bodies written back to back, so the server drains more than one
  // 32,767-byte receive at a time.
  std::string sent;
  for (int i = 0; i < 192; ++i)
  {
    std::string m = Pattern(30000 + size_t(i) * 97, i);
    ASSERT_EQ(client->WriteAll(reinterpret_cast<unsigned char*>(&m[0]), unsigned(m.size())), 0);
    sent += m;
  }
  auto echoed = [&] {
    size_t n = 0;
    for (auto& d : Recorder::get().dataFor(ch))
      n += d.size();
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return echoed() >= sent.size() || g_refused.load() > 0; }, 60000));
  std::string back;
  for (auto& d : Recorder::get().dataFor(ch))
    back += d;
  EXPECT_EQ(g_refused.load(), 0) << "chunks Write refused; the largest delivered was " << g_largest.load();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "the echo differs";
  client->DeInitialize();
  delete client;
  server.stop();
  g_server = nullptr;
}
