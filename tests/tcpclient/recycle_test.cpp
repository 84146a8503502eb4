// What per-connection buffers and records must never do: hand a message
// bytes of an earlier, longer one, lose or reorder any size up to a full
// batch, or deliver past a broken record header.
#include "tests/tcpclient/client_support.h"
#include "support/log_capture.h"

using namespace ctest;

namespace
{
int SendTo(YComm* comm, const std::string& s, int handle)
{
  return comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                     static_cast<unsigned>(s.size()), H(handle));
}

// A server and one client, packing on or off on both; the server echoes
// every message back to its sender.
struct EchoPair
{
  explicit EchoPair(bool packing, int countThreshold = 500)
  {
    Recorder::get().reset();
    ClientRec().reset();
    Options so;
    so.packing = so.unpacking = packing;
    srv.reset(new Server(so));
    ok = srv->start();
    YComm* server = srv->comm;
    Recorder::get().setHook([server](int h, const std::string& d) {
      if (!d.empty())
        SendTo(server, d, h);
    });
    ClientOptions co;
    co.packing = co.unpacking = packing;
    co.countThreshold = countThreshold;
    cl.reset(new Client(co));
    ok = ok && cl->start(srv->port) == 1;
  }
  ~EchoPair()
  {
    Recorder::get().setHook(nullptr);
    cl.reset();
    srv.reset();
  }
  // Sends each message and waits until every echo is back; true when both
  // sides got exactly the messages, in order.
  ::testing::AssertionResult roundTrip(const std::vector<std::string>& msgs)
  {
    const size_t before = ClientRec().dataFor(cl->fd()).size();
    for (const std::string& m : msgs)
      if (cl->send(m) < 0)
        return ::testing::AssertionFailure() << "write refused";
    if (!ClientRec().waitFor(
            [&](const std::vector<Delivery>& v) { return v.size() >= before + msgs.size(); }, 30000))
      return ::testing::AssertionFailure() << "echoes missing";
    std::vector<std::string> got = ClientRec().dataFor(cl->fd());
    got.erase(got.begin(), got.begin() + long(before));
    if (got.size() != msgs.size())
      return ::testing::AssertionFailure() << got.size() << " echoes for " << msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i)
      if (got[i] != msgs[i])
        return ::testing::AssertionFailure() << "message " << i << " (" << msgs[i].size() << " bytes) came back as "
                                             << got[i].size() << " bytes, or changed";
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<Server> srv;
  std::unique_ptr<Client> cl;
  bool ok = false;
};

class Recycling : public ::testing::TestWithParam<bool>
{
};

TEST_P(Recycling, ShortMessageAfterALongOneIsExactlyItsBytes)
{
  EchoPair p(GetParam());
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.roundTrip({Payload(32762, 1), "abc"}));
  EXPECT_TRUE(p.roundTrip({Payload(20000, 2), "x", Payload(1000, 3), "yz"}));
}

TEST_P(Recycling, RandomSizesUpToAFullBatchBothWays)
{
  EchoPair p(GetParam());
  ASSERT_TRUE(p.ok);
  std::mt19937 rng(GetParam() ? 7 : 11);
  std::uniform_int_distribution<int> size(1, 32762);
  std::vector<std::string> msgs;
  for (unsigned i = 0; i < 400; ++i)
    msgs.push_back(Payload(size_t(i % 5 == 0 ? 1 + i % 7 : size(rng)), i));
  EXPECT_TRUE(p.roundTrip(msgs));
}

// The client's count threshold 1 queues most writes, so its record and node
// caches and its block pool are all in use; everything they keep is freed at
// close (the sanitize build's leak check runs at exit; the server's side is
// in tcp_tests, where nothing is suppressed).
TEST_P(Recycling, LeakSanitizerIsCleanWithFullPoolsAtClose)
{
  EchoPair p(GetParam(), 1);
  ASSERT_TRUE(p.ok);
  std::vector<std::string> msgs;
  for (unsigned i = 0; i < 600; ++i)
    msgs.push_back(Payload(size_t(i % 3 == 0 ? 1 + i % 250 : 1 + (i * 7919) % 20000), i));
  EXPECT_TRUE(p.roundTrip(msgs));
  p.cl.reset();
  p.srv.reset();
}

INSTANTIATE_TEST_SUITE_P(Packing, Recycling, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "On" : "Off"); });

// A batch whose third record header is broken: the two records before it
// are delivered, and the ERROR record is written before them.
TEST(RecyclingReceive, BadRecordHeaderDeliversWhatCameBeforeAfterItsError)
{
  yelvo_test::LogCapture log;
  Recorder::get().reset();
  Recorder::get().setHook([](int, const std::string& d) {
    const std::string mark = "delivered " + d;
    YLogActivity("RecyclingReceive", "TEST", 0, YLOG_ERROR, YLOG_ERROR, mark.data(), unsigned(mark.size()), 0);
  });
  Server s;
  ASSERT_TRUE(s.start());
  Peers peers;
  const int fd = peers.add(s.port);
  ASSERT_GE(fd, 0);
  const std::string body = std::string("00003abc") + "00002de" + "0x0zzgarbage";
  char header[8];
  std::snprintf(header, sizeof header, "%05u", unsigned(body.size()));
  ASSERT_TRUE(SendAll(fd, std::string(header, 5) + body));
  ASSERT_TRUE(Recorder::get().waitCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Recorder::get().setHook(nullptr);
  std::vector<std::string> got;
  for (auto& d : Recorder::get().all())
    if (!d.data.empty())
      got.push_back(d.data);
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "de"}));
  std::vector<std::string> order;
  for (const std::string& line : log.Lines())
    for (const char* text : {"Defragmentation failed", "delivered abc", "delivered de"})
      if (line.size() >= std::strlen(text) && line.compare(line.size() - std::strlen(text), std::string::npos, text) == 0)
        order.push_back(text);
  EXPECT_EQ(order, (std::vector<std::string>{"Defragmentation failed", "delivered abc", "delivered de"}));
}
}  // namespace
