// What a one-shot echo writes to standard error in a process that leaves
// ACE's log settings as they are: nothing of the received bytes, and none
// of the traces, unless YELVO_STREAM_TRACE asks for them.
#include <ace/Log_Msg.h>

#include <cstdlib>

#include "support/child_case.h"
#include "support/test_support.h"
#include "tcp/YTCPComm_Oneshot.h"
#include "tests/yelvo_includes/oneshot_support.h"

using namespace otest;

namespace
{
const char kChildEnv[] = "YELVO_QUIET_CHILD";
const char kSecret[] = "secret-password-123";

YComm* g_server = nullptr;

int Echo(char* data, unsigned int len, void* handle)
{
  Recorder::get().add(Fd(handle), data, len);
  if (len > 0 && g_server != nullptr)
    g_server->Write(reinterpret_cast<unsigned char*>(data), len, handle);
  return 0;
}

void OneshotRecord(YCommFactoryConfigData& cfg, COMMTYPE role, uint16_t port)
{
  cfg.SetImplType(IMPL_ONESHOT);
  cfg.SetCommType(role);
  cfg.SetServerAdd("127.0.0.1");
  cfg.SetPortNo(port);
}

std::string Received(int handle)
{
  std::string all;
  for (auto& d : Recorder::get().dataFor(handle))
    all += d;
  return all;
}
}  // namespace

// The child: a one-shot server echoing to a one-shot client and to a raw
// peer that then closes. Skipped unless started by the cases below.
TEST(OneshotQuiet, EchoChild)
{
  if (std::getenv(kChildEnv) == nullptr)
    GTEST_SKIP() << "runs as the child of the cases below";
  // An application that never touched ACE's log: every priority, to stderr.
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) | LM_DEBUG | LM_TRACE,
                             ACE_Log_Msg::PROCESS);
  Recorder::get().reset();
  YCommFactoryConfigData scfg(CHNL_TCP);
  OneshotRecord(scfg, COMM_SERVER, 0);
  YCommFactory factory;
  g_server = factory.StartNetwork(&scfg);
  ASSERT_NE(g_server, nullptr);
  auto* impl = dynamic_cast<YTCPComm_Oneshot_Server*>(static_cast<YTCPComm*>(g_server)->variant());
  ASSERT_NE(impl, nullptr);
  const uint16_t port = LocalPort(impl->acceptor()->acceptor().get_handle());
  g_server->AsynchRead(Echo, true);

  YCommFactoryConfigData ccfg(CHNL_TCP);
  OneshotRecord(ccfg, COMM_CLIENT, port);
  YComm* client = factory.StartNetwork(&ccfg);
  ASSERT_NE(client, nullptr);
  client->AsynchRead(OnRead, true);
  std::string sent;
  for (int i = 0; i < 20; ++i)
  {
    std::string m = std::string(kSecret) + "-" + std::to_string(i) + ";";
    ASSERT_EQ(client->WriteAll(reinterpret_cast<unsigned char*>(&m[0]), unsigned(m.size())), 0);
    sent += m;
  }
  ASSERT_EQ(YTCPComm_Oneshot_Client::connector()->getHandlerMap()->current_size(), 1u);
  int ch = -1;
  for (auto& h : yelvo_oneshot::Snapshot(*YTCPComm_Oneshot_Client::connector()))
    ch = h->get_handle();
  EXPECT_TRUE(Eventually([&] { return Received(ch) == sent; })) << Received(ch);

  // A raw peer that sends and goes: the server sees its orderly close.
  int peer = Connect(port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendAll(peer, kSecret));
  EXPECT_EQ(RecvN(peer, sizeof kSecret - 1), kSecret);
  ::close(peer);
  EXPECT_TRUE(Eventually([&] { return Recorder::get().zeroCount() >= 1; }));

  client->DeInitialize();
  delete client;
  g_server->DeInitialize();
  delete g_server;
  g_server = nullptr;
}

// By default: no received bytes and no trace on standard error.
TEST(OneshotQuiet, ReceivedDataNeverReachesStandardError)
{
  const std::string path = yelvo_test::TestDirectory() + "/child.err";
  yelvo_test::ChildResult r =
      yelvo_test::RunChildCase("OneshotQuiet.EchoChild", {std::string(kChildEnv) + "=1"}, path);
  ASSERT_TRUE(r.passed()) << r.stderrText;
  for (const char* text : {kSecret, "from client", "closing log daemon", "stays open", "byte transferred"})
    EXPECT_EQ(r.stderrText.find(text), std::string::npos) << text << " in:\n" << r.stderrText.substr(0, 2000);
}

// Asked for, the traces come by the same route, with their texts.
TEST(OneshotQuiet, TracesComeWhenAskedFor)
{
  const std::string path = yelvo_test::TestDirectory() + "/child.err";
  yelvo_test::ChildResult r = yelvo_test::RunChildCase(
      "OneshotQuiet.EchoChild", {std::string(kChildEnv) + "=1", "YELVO_STREAM_TRACE=1"}, path);
  ASSERT_TRUE(r.passed()) << r.stderrText.substr(0, 2000);
  EXPECT_NE(r.stderrText.find(std::string("from client: ") + kSecret), std::string::npos);
  EXPECT_NE(r.stderrText.find("closing log daemon (fd = "), std::string::npos);
}
