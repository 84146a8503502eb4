// The stream handler's ACE_Log_Msg reports: text, priority and the argument
// of %p, caught from every thread.

#include "yelvo_includes/YYelvo_Svc_Handler_T.h"
#include "yelvo_includes/stream_support.h"

using namespace stest;

// A stream whose send reports that the peer has gone without an error.
struct ZeroSendStream : public ACE_SOCK_Stream
{
};

// The specialisation has to stand before the instantiation below, so that the handler's sends go
// through it and not through the general template.
template <>
struct YStreamIO<ZeroSendStream>
{
  static ssize_t send_within(ZeroSendStream&, const void*, size_t, size_t& sent, const ACE_Time_Value&)
  {
    // Nothing sent, a return of 0 and errno untouched: the handler is told the peer has gone
    // although the socket under it is still connected.
    sent = 0;
    return 0;
  }
  static ssize_t recv(ZeroSendStream& s, void* buf, size_t len) { return s.recv(buf, len); }
};

// Compiles every member of the handler for this stream type, including those no case calls.
template class YYelvo_Svc_Handler<ZeroSendStream, ACE_MT_SYNCH>;

namespace
{
// A reactor that refuses every timer.
class RefusingReactor : public ACE_Reactor
{
public:
  long schedule_timer(ACE_Event_Handler*, const void*, const ACE_Time_Value&,
                      const ACE_Time_Value& = ACE_Time_Value::zero) override
  {
    errno = ENOMEM;
    return -1;
  }
};

struct ReportCase
{
  const char* name;
  std::function<void()> provoke;
  std::string text;     // part of the record's text
  int result;           // what the provoking call returned must equal
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

// The provoking functions return nothing, so each leaves its call's return value here for the test
// body to compare.
int g_result = 0;

// Each case drops its handler in the same order: close_connection, then release_ref for the
// creator's reference. Both run before the local reactor or proactor goes out of scope, because
// the handler was given a plain pointer to it.
const ReportCase kReports[] = {
    {"RefusedTimer",
     [] {
       RefusingReactor r;
       auto* h = new Handler;
       h->reactor(&r);
       g_result = h->open(0);
       h->close_connection();
       h->release_ref();
     },
     "can't register with reactor", -1},
    {"FailedSend",
     [] {
       ReactorLoop r;
       // The peer end is closed before the send, so writing the 3 bytes fails with EPIPE, the
       // "Broken pipe" of the expected text.
       SocketPairFds s = UnixPair();
       ::close(s.fd[1]);
       auto* h = new Handler;
       h->peer().set_handle(s.fd[0]);
       h->reactor(r.reactor());
       g_result = h->send_message(reinterpret_cast<const unsigned char*>("abc"), 3);
       h->close_connection();
       h->release_ref();
     },
     "YYelvo_Svc_Handler logger: Broken pipe bad read", -1},
    {"SendReturnsZero",
     [] {
       ReactorLoop r;
       SocketPairFds s = UnixPair();
       auto* h = new YYelvo_Svc_Handler<ZeroSendStream, ACE_MT_SYNCH>;
       h->peer().set_handle(s.fd[0]);
       h->reactor(r.reactor());
       // fd[1] stays open until the handler is released, so the 0 comes from the specialised
       // send_within and not from a closed socket.
       g_result = h->send_message(reinterpret_cast<const unsigned char*>("abc"), 3);
       h->close_connection();
       h->release_ref();
       ::close(s.fd[1]);
     },
     "closing log daemon (fd = ", -1},
    {"ReadStreamDoesNotOpen",
     [] {
       ProactorLoop p;
       auto* h = new Handler;
       h->proactor(p.proactor());
       // Cleared so that an error left by earlier calls cannot pass for one from opening the
       // streams.
       errno = 0;
       g_result = h->open_asynch_streams();
       h->close_connection();
       h->release_ref();
     },
     "YYelvo_Svc_Handler::open -> ACE_Asynch_Read_Stream::open", -1},
    {"ReadDoesNotStart",
     [] {
       ProactorLoop p;
       SocketPairFds s = UnixPair();
       auto* h = new Handler;
       h->peer().set_handle(s.fd[0]);
       h->setReadCallback(&Recorder::OnRead);
       h->proactor(p.proactor());  // no streams opened
       // Here open succeeds and the failed read shows as a zero-length callback. Both facts are
       // folded into the table's result: open 0 with one such call gives -1, open 0 with none
       // gives 0 and fails the case.
       g_result = h->open(0) == 0 && Recorder::get().zeroCalls() == 1 ? -1 : 0;
       h->close_connection();
       h->release_ref();
       ::close(s.fd[1]);
     },
     "YYelvo_Svc_Handler\t", -1},
};

class StreamHandlerReports : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(StreamHandlerReports, AreLoggedAtErrorWithTheirTexts)
{
  const ReportCase& c = GetParam();
  LogCapture log;
  // No case expects this value, so one that forgets to store its result fails the comparison
  // below.
  g_result = 12345;
  c.provoke();
  EXPECT_EQ(g_result, c.result);
  // Exactly one match is required: a report made twice fails just as a missing one does. The
  // lambda runs only on failure and lists what was logged instead.
  EXPECT_EQ(log.count(LM_ERROR, c.text), 1u) << [&] {
    std::string all;
    for (const auto& r : log.records())
      all += r.text;
    return all;
  }();
}

INSTANTIATE_TEST_SUITE_P(Table, StreamHandlerReports, ::testing::ValuesIn(kReports),
                         [](const ::testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

TEST(StreamHandlerReportsRead, TheReadReportCarriesTheFileLineAndError)
{
  LogCapture log;
  ProactorLoop p;
  auto* h = new Handler;
  h->proactor(p.proactor());
  h->open(0);
  h->close_connection();
  h->release_ref();
  auto recs = log.records();
  // Stops the test before recs[0] is read from an empty vector.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].text.find("\tYYelvo_Svc_Handler\t"), std::string::npos) << recs[0].text;
  EXPECT_NE(recs[0].text.find("ACE_Asynch_Read_Stream::read: "), std::string::npos) << recs[0].text;
}

// The peer's orderly close, on the reactor's loop thread: the zero-length
// call, and no failure report (its "closing log daemon" is a trace, made
// only when YELVO_STREAM_TRACE asks for it).
TEST(StreamHandlerReportsReceive, PeerCloseIsNoFailureReport)
{
  // Declared first and so destroyed last: records made while the two loops shut down are still
  // caught.
  LogCapture log;
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = UnixPair();
  Handler* h = Activate<Handler>(REACTOR, s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  ::close(s.fd[1]);
  ASSERT_TRUE(Recorder::get().waitReads(1));
  // waitReads(1) is met by a read of any length, so the zero-length call is waited for separately.
  EXPECT_TRUE(WaitFor([] { return Recorder::get().zeroCalls() == 1u; }));
  EXPECT_EQ(log.count(LM_ERROR, "closing log daemon"), 0u) << [&] {
    std::string all;
    for (const auto& r : log.records())
      all += r.text;
    return all;
  }();
  h->close_connection();
  h->release_ref();
}
}  // namespace
