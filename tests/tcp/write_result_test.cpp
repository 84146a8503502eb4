// What the strategy and one-shot TCP writes return when they send nothing,
// and the empty message: a write that sends nothing says so (-1 and an
// ERROR record naming the reason); a zero-length write sends nothing and
// returns 0; a zero-length call only ever means the end of a connection.
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <mutex>

#include "strategy_support.h"
#include "support/ace_backend.h"
#include "support/log_capture.h"
#include "tcp/YTCPComm_Oneshot.h"

using namespace sttest;

namespace
{
unsigned char* U(const std::string& s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())); }

// Pseudo-random bytes: no codec makes them shorter.
std::string Noise(size_t n)
{
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s)
  {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x & 0xff);
  }
  return s;
}

bool Logged(yelvo_test::LogCapture& log, const std::string& text) { return !log.LinesWithText(text).empty(); }

// The stream framework's ACE_Log_Msg records, from every thread.
class AceLog : public yelvo_test::AceBackend
{
public:
  AceLog() : AceBackend(false) {}
  ssize_t log(ACE_Log_Record& r) override
  {
    std::lock_guard<std::mutex> g(m_);
    m_text.emplace_back(r.msg_data());
    return 0;
  }
  bool has(const std::string& part)
  {
    std::lock_guard<std::mutex> g(m_);
    for (const std::string& t : m_text)
      if (t.find(part) != std::string::npos)
        return true;
    return false;
  }

private:
  std::mutex m_;
  std::vector<std::string> m_text;
};
}  // namespace

// ------------------------------------------------------------ strategy

TEST(StrategyWrites, TooLongForOneFrameIsRefusedWithARecord)
{
  yelvo_test::LogCapture log;
  Recorder::get().reset();
  Link o;  // compression off: the body is the message
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  End client(COMM_CLIENT, o, server.port());
  ASSERT_TRUE(client.start());
  // 32,763 bytes: one more than a five-digit frame carries.
  const std::string big = Noise(32763);
  EXPECT_EQ(client.comm->WriteAll(U(big), unsigned(big.size())), -1);
  EXPECT_TRUE(Logged(log, "Message longer than one frame can carry, nothing sent"));
  // The stream stays whole: the next message arrives as it was sent.
  EXPECT_EQ(client.writeAll("after"), 0);
  EXPECT_TRUE(Eventually([] {
    for (const Delivery& d : Recorder::get().all())
      if (d.data == "after")
        return true;
    return false;
  }));
  for (const Delivery& d : Recorder::get().all())
    EXPECT_TRUE(d.data.empty() || d.data == "after") << d.data.size();
  // Above the input limit.
  const std::string huge = Noise(40000);
  EXPECT_EQ(client.comm->WriteAll(U(huge), unsigned(huge.size())), -1);
  void* any = H(ServerHandles(server.server()).empty() ? 0 : ServerHandles(server.server())[0]);
  EXPECT_EQ(server.comm->Write(U(huge), unsigned(huge.size()), any), -1);
}

// After the peer has gone (its zero-length call), after DeInitialize, with
// no data and with no connection: -1 and a record each time.
TEST(StrategyWrites, WritesThatCannotSendReportIt)
{
  yelvo_test::LogCapture log;
  Recorder::get().reset();
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.writeAll("nobody"), -1);
  EXPECT_TRUE(Logged(log, "No connection, nothing sent"));
  End client(COMM_CLIENT, o, server.port());
  ASSERT_TRUE(client.start());
  EXPECT_EQ(client.comm->WriteAll(nullptr, 5), -1);
  EXPECT_TRUE(Logged(log, "No data given, nothing sent"));
  ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == 1; }));
  server.stop();  // the client's connection ends
  ASSERT_TRUE(Eventually([] { return Recorder::get().zeroCount() >= 1; }));
  int refused = 0;
  for (int i = 0; i < 100; ++i)
    refused += client.writeAll("late") == -1;
  EXPECT_EQ(refused, 100);
  client.comm->DeInitialize();
  EXPECT_EQ(client.writeAll("after"), -1);
  EXPECT_TRUE(Logged(log, "Not in service (not initialised, or de-initialised), nothing sent"));
}

// A zero-length write sends nothing: the peer's callback never sees a
// zero-length call while the connection lives, and later messages still go.
TEST(StrategyWrites, ZeroLengthWriteSendsNothing)
{
  for (int concurrency : {CONCURRENCY_REACTIVE, CONCURRENCY_PROACTIVE, CONCURRENCY_THREAD})
  {
    SCOPED_TRACE(concurrency);
    yelvo_test::LogCapture log;
    Recorder::get().reset();
    Link o;
    o.concurrency = concurrency;
    End server(COMM_SERVER, o);
    ASSERT_TRUE(server.start());
    const int peer = Connect(server.port());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(Eventually([&] { return ServerHandles(server.server()).size() == 1; }));
    const int sh = ServerHandles(server.server())[0];
    EXPECT_EQ(server.comm->WriteAll(U("x"), 0), 0);
    EXPECT_EQ(server.comm->Write(U("x"), 0, H(sh)), 0);
    EXPECT_EQ(RecvN(peer, 1, 200), "") << "nothing on the wire";
    EXPECT_TRUE(Logged(log, "Attempted to send 0 bytes"));
    ::close(peer);
    server.stop();
  }
  // Client to server: no zero-length call at the server.
  Recorder::get().reset();
  Link o;
  End server(COMM_SERVER, o);
  ASSERT_TRUE(server.start());
  End client(COMM_CLIENT, o, server.port());
  ASSERT_TRUE(client.start());
  EXPECT_EQ(client.comm->WriteAll(U("x"), 0), 0);
  EXPECT_EQ(client.writeAll("next"), 0);
  ASSERT_TRUE(Eventually([] { return !Recorder::get().all().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Recorder::get().zeroCount(), 0u);
  EXPECT_EQ(Recorder::get().all()[0].data, "next");
}

// A foreign peer's empty frame is consumed with the proactor handlers'
// record; nothing is delivered for it and the connection goes on.
TEST(StrategyWrites, ForeignEmptyFrameIsConsumed)
{
  for (int concurrency : {CONCURRENCY_REACTIVE, CONCURRENCY_PROACTIVE, CONCURRENCY_THREAD})
  {
    SCOPED_TRACE(concurrency);
    AceLog ace;
    Recorder::get().reset();
    Link o;
    o.concurrency = concurrency;
    End server(COMM_SERVER, o);
    ASSERT_TRUE(server.start());
    const int peer = Connect(server.port());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(SendAll(peer, "00000" + Record("good")));
    ASSERT_TRUE(Eventually([] { return !Recorder::get().all().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Recorder::get().all().size(), 1u);
    EXPECT_EQ(Recorder::get().all()[0].data, "good");
    EXPECT_TRUE(ace.has("Data uncompresison failed"));
    ASSERT_EQ(ServerHandles(server.server()).size(), 1u);
    EXPECT_EQ(server.write(H(ServerHandles(server.server())[0]), "still"), 0);
    EXPECT_EQ(RecvN(peer, 10), Record("still"));
    ::close(peer);
    server.stop();
  }
}

// ------------------------------------------------------------ one-shot

TEST(OneshotWrites, WritesThatCannotSendReportIt)
{
  yelvo_test::LogCapture log;
  YCommFactoryConfigData cfg(CHNL_TCP);
  YComm* comm = StartOneshotServer(cfg);
  ASSERT_NE(comm, nullptr);
  EXPECT_EQ(comm->WriteAll(nullptr, 3), -1);
  EXPECT_TRUE(Logged(log, "No data given, nothing sent"));
  EXPECT_EQ(comm->WriteAll(U("abc"), 3), -1);
  EXPECT_TRUE(Logged(log, "No connection, nothing sent"));
  EXPECT_EQ(comm->WriteAll(U("abc"), 0), 0);
  comm->DeInitialize();
  EXPECT_EQ(comm->WriteAll(U("abc"), 3), -1);
  EXPECT_TRUE(Logged(log, "Not in service (not initialised, or de-initialised), nothing sent"));
  delete comm;
}
