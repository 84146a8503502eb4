// The stream handler over real loopback TCP connections and socketpairs, in
// its three receive modes and in direct and proactor sending.

#include "yelvo_includes/stream_support.h"

#include <lzo/lzo1x.h>
#include <lzo/lzo2a.h>
#include <zlib.h>

#include <random>

#include "pipeline/CYCompressor.h"
#include "pipeline/CYFragmentor.h"

using namespace stest;

namespace
{
// Decodes the frames a raw peer reads, as a receiver with these settings.
struct Decoder : YStreamCore::Sink
{
  // The lock comes first because the compressor is built with its address; the core, which is
  // handed the compressor, is destroyed before it.
  YLock lock;
  CYCompressor compressor;
  YStreamCore core;
  std::vector<std::string> messages;
  Decoder(FRAGMENTATION_TYPE kind = FRAGMENTATION_STRING, bool enabled = false,
          COMPRESSION_TYPE type = COMPRESSION_ZLIB)
      : compressor(enabled, type, &lock)
  {
    core.setCompressor(&compressor);
    core.setFragmentationType(kind);
    core.setEmptyBody(YStreamCore::EMPTY_DELIVERED);
    core.allocate();
  }
  void deliverBody(const char* d, unsigned n) override { messages.emplace_back(d, n); }
  // A body that does not expand leaves a visible entry, so it upsets the count and the comparison
  // in a test instead of vanishing.
  void decompressFailed(int) override { messages.emplace_back("<failed>"); }
  bool stopped() override { return false; }
  // An unfinished frame stays in the core between calls, so one Decoder can be fed a stream piece
  // by piece. Returns the core's result, 0 while the stream is intact.
  int feed(const std::string& s) { return core.feed(s.data(), static_cast<int>(s.size()), *this); }
};

// Closes, drops the creator's reference and waits until the handler is gone.
void Finish(Handler* h, int destroyedBefore)
{
  // The close comes first, while the creator's reference still keeps the handler alive. After
  // release_ref the pointer must not be used. The wait is needed because a loop or a receiving
  // thread may drop the last reference a moment later. destroyedBefore must be read before the
  // handler is created, and no other handler may be destroyed in between, since the count has to
  // rise by exactly one.
  h->close_connection();
  h->release_ref();
  EXPECT_TRUE(WaitFor([&] { return CountedHandler::destroyed() == destroyedBefore + 1; }))
      << "the handler was not freed";
}

// Pseudo-random bytes that a codec cannot shrink. A fixed seed gives the same bytes in each run.
std::string Random(size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(rng());
  return s;
}

// ------------------------------------------------------------ wire bytes

struct WireCase
{
  const char* name;
  FRAGMENTATION_TYPE kind;
  int codec;  // -1 off, else COMPRESSION_TYPE
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class StreamHandlerWire : public ::testing::TestWithParam<WireCase>
{
};

// Writes the header by hand rather than with CYFragmentor, so the handler's framing is checked
// against a second implementation. For n = 12 the text kind gives "00012", most significant byte
// first gives 00 00 00 0c, and the reverse order gives 0c 00 00 00.
std::string Header(FRAGMENTATION_TYPE kind, size_t n)
{
  if (kind == FRAGMENTATION_STRING)
  {
    // Five digits and the terminating zero; the terminator is left out of the returned string.
    char h[6];
    std::snprintf(h, sizeof h, "%05u", static_cast<unsigned>(n));
    return std::string(h, 5);
  }
  unsigned char b[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  if (kind == FRAGMENTATION_LSB_FIRST)
    std::swap(b[0], b[3]), std::swap(b[1], b[2]);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// The codec's output, made with zlib or liblzo2 directly.
std::string Expected(int codec, const std::string& m)
{
  if (codec < 0)
    return m;
  // Room for input that grows: the 12-byte test message gets 12 + 1 + 256 = 269 bytes.
  std::vector<unsigned char> out(m.size() + m.size() / 8 + 256);
  if (codec == COMPRESSION_ZLIB)
  {
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    uLongf n = out.size();
    EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef*>(m.data()), m.size()), Z_OK);
    return std::string(reinterpret_cast<char*>(out.data()), n);
  }
  // The library has to be initialised before its other calls. A codec other than zlib ends up here
  // and is encoded with LZO1X-1, so only that one may be passed.
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  // Scratch memory of the size the LZO1X-1 compressor requires; it holds no part of the result.
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  EXPECT_EQ(lzo1x_1_compress(reinterpret_cast<const unsigned char*>(m.data()), m.size(), out.data(), &n,
                             work.data()),
            LZO_E_OK);
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

TEST_P(StreamHandlerWire, FramesAsTheHeaderKindAndCodecSay)
{
  const WireCase& c = GetParam();
  ReactorLoop r;
  SocketPairFds s = UnixPair();
  // Read before the handler exists, because Finish compares against this count.
  const int before = CountedHandler::destroyed();
  auto* h = new CountedHandler;
  h->peer().set_handle(s.fd[0]);
  h->reactor(r.reactor());  // direct mode, not activated: sending only
  h->setWriteCallback(&Recorder::OnWrite);
  h->set_fragmentor(c.kind);
  if (c.codec >= 0)
    h->set_compressor(true, static_cast<COMPRESSION_TYPE>(c.codec));

  const std::string m = "hello, world";  // 12 bytes
  ASSERT_EQ(h->send_message(reinterpret_cast<const unsigned char*>(m.data()), 12), 0);
  // The expected body comes straight from the library and the comparison is byte for byte, so a
  // handler using another compression level or variant could fail even if its output expanded
  // correctly.
  const std::string body = Expected(c.codec, m);
  const std::string want = Header(c.kind, body.size()) + body;
  EXPECT_EQ(ReadN(s.fd[1], want.size()), want);
  // Without a codec the body is known to be 12 bytes, so the header can be checked against
  // literals. This also checks the Header helper, which the other cases rely on.
  if (c.codec < 0)
  {
    EXPECT_EQ(want.substr(0, want.size() - 12),
              c.kind == FRAGMENTATION_STRING ? std::string("00012")
              : c.kind == FRAGMENTATION_MSB_FIRST ? std::string("\0\0\0\x0c", 4)
                                                  : std::string("\x0c\0\0\0", 4));
  }

  // An empty message sends nothing (and makes no write callback).
  ASSERT_EQ(h->send_message(reinterpret_cast<const unsigned char*>(""), 0), 0);

  // The write callback gets the framed length, on the sending thread.
  ASSERT_TRUE(Recorder::get().waitWrites(1));
  // Both sends are over by now, so a single record also shows that the empty message made no
  // callback.
  auto w = Recorder::get().writes();
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].length, want.size());
  EXPECT_EQ(w[0].thread, std::this_thread::get_id());
  EXPECT_EQ(w[0].handle, s.fd[0]);
  // Only the peer's descriptor is closed by the test. The handler's own stays with the handler
  // until it is freed.
  Finish(h, before);
  ::close(s.fd[1]);
}

INSTANTIATE_TEST_SUITE_P(
    KindsAndCodecs, StreamHandlerWire,
    ::testing::Values(WireCase{"StringOff", FRAGMENTATION_STRING, -1},
                      WireCase{"MsbOff", FRAGMENTATION_MSB_FIRST, -1},
                      WireCase{"LsbOff", FRAGMENTATION_LSB_FIRST, -1},
                      WireCase{"StringZlib", FRAGMENTATION_STRING, COMPRESSION_ZLIB},
                      WireCase{"MsbZlib", FRAGMENTATION_MSB_FIRST, COMPRESSION_ZLIB},
                      WireCase{"LsbZlib", FRAGMENTATION_LSB_FIRST, COMPRESSION_ZLIB},
                      WireCase{"StringLzo1x", FRAGMENTATION_STRING, COMPRESSION_LZO_1X},
                      WireCase{"MsbLzo1x", FRAGMENTATION_MSB_FIRST, COMPRESSION_LZO_1X},
                      WireCase{"LsbLzo1x", FRAGMENTATION_LSB_FIRST, COMPRESSION_LZO_1X}),
    [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

// ------------------------------------------------------------ size limits

TEST(StreamHandlerSizeLimit, TheLargestFramePassesAndOneByteMoreIsRefused)
{
  // The limit covers header and body together: 32,762 + 5 = 32,767 passes, and 32,763 + 5 = 32,768
  // is refused. The refused send goes first, so stray bytes from it would show up in the check
  // that follows or ahead of the good frame.
  ReactorLoop r;
  SocketPairFds s = UnixPair();
  const int before = CountedHandler::destroyed();
  auto* h = new CountedHandler;
  h->peer().set_handle(s.fd[0]);
  h->reactor(r.reactor());
  const std::string big = Random(32763, 3);
  EXPECT_EQ(h->send_message(reinterpret_cast<const unsigned char*>(big.data()), 32763), -1);
  EXPECT_EQ(ReadAvailable(s.fd[1]), "");
  ASSERT_EQ(h->send_message(reinterpret_cast<const unsigned char*>(big.data()), 32762), 0);
  EXPECT_EQ(ReadN(s.fd[1], 32767), "32762" + big.substr(0, 32762));
  Finish(h, before);
  ::close(s.fd[1]);
}

// The input itself is no longer than 32,767 bytes, but random data does not shrink. The encoded
// body and its 5-byte header therefore exceed the largest frame, and the send must fail without
// writing a partial one.
TEST(StreamHandlerSizeLimit, IncompressibleInputThatGrowsPastTheFrameIsRefused)
{
  ReactorLoop r;
  const COMPRESSION_TYPE codecs[] = {COMPRESSION_ZLIB, COMPRESSION_LZO_1X, COMPRESSION_LZO_2A};
  // Each codec gets its own socket pair and handler, so bytes or state left by one cannot affect
  // the next.
  for (COMPRESSION_TYPE t : codecs)
  {
    SocketPairFds s = UnixPair();
    const int before = CountedHandler::destroyed();
    auto* h = new CountedHandler;
    h->peer().set_handle(s.fd[0]);
    h->reactor(r.reactor());
    h->set_compressor(true, t);
    const std::string noise = Random(32767, 5);
    EXPECT_EQ(h->send_message(reinterpret_cast<const unsigned char*>(noise.data()), 32767), -1) << t;
    EXPECT_EQ(ReadAvailable(s.fd[1]), "") << t;
    Finish(h, before);
    ::close(s.fd[1]);
  }
}

// The receive limit is wider than the send limit: 32,767 + 5 = 32,772 bytes is more than
// send_message would produce, so the raw peer writes the frame itself.
TEST(StreamHandlerSizeLimit, AFrameOf32772BytesFromAPeerIsReceived)
{
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = UnixPair();
  const int before = CountedHandler::destroyed();
  CountedHandler* h = Activate<CountedHandler>(REACTOR, s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  const std::string body = Random(32767, 9);
  ASSERT_TRUE(WriteAll(s.fd[1], Frame5(body)));
  ASSERT_TRUE(Recorder::get().waitReads(1));
  EXPECT_TRUE(Recorder::get().reads()[0].data == body);
  Finish(h, before);
  ::close(s.fd[1]);
}

// ------------------------------------------------------------ the three modes

class StreamHandlerModes : public ::testing::TestWithParam<Mode>
{
protected:
  // The count is read before Activate creates the handler. A failed ASSERT here skips the test
  // body, but TearDown still runs.
  void SetUp() override
  {
    pair = LoopbackPair();
    ASSERT_GE(pair.fd[0], 0);
    before = CountedHandler::destroyed();
    h = Activate<CountedHandler>(GetParam(), pair.fd[0], reactor, proactor);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override
  {
    // h is still null when SetUp stopped early, and a test that has finished its handler itself
    // sets it to null.
    if (h != nullptr)
      Finish(h, before);
    // A test that closes the peer sets this to -1. Closing the old number again could hit a
    // descriptor opened since.
    if (pair.fd[1] >= 0)
      ::close(pair.fd[1]);
  }
  // The thread every callback of this mode must run on (thread mode: not
  // ours, not a loop's, and the same for all).
  void ExpectModeThread(const std::vector<Call>& calls)
  {
    // calls[0] is read only inside the loop, so an empty list passes; tests must check the number
    // of calls themselves.
    for (const Call& c : calls)
    {
      if (GetParam() == REACTOR)
        EXPECT_EQ(c.thread, reactor.id());
      else if (GetParam() == PROACTOR)
        EXPECT_EQ(c.thread, proactor.id());
      else
      {
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_NE(c.thread, reactor.id());
        EXPECT_NE(c.thread, proactor.id());
        EXPECT_EQ(c.thread, calls[0].thread);
      }
    }
  }
  // TearDown finishes the handler before the members are destroyed, so both loops are still there
  // while it closes and drops its references.
  ReactorLoop reactor;
  ProactorLoop proactor;
  SocketPairFds pair{{-1, -1}};
  int before = 0;
  CountedHandler* h = nullptr;
};

// The 21 bytes "00005first00006second" can arrive in one receive. The handler must then go on to
// the second frame without waiting for more input.
TEST_P(StreamHandlerModes, TwoFramesInOneWriteGiveTwoCallsInOrder)
{
  ASSERT_TRUE(WriteAll(pair.fd[1], Frame5("first") + Frame5("second")));
  ASSERT_TRUE(Recorder::get().waitReads(2));
  auto calls = Recorder::get().reads();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, "first");
  EXPECT_EQ(calls[1].data, "second");
  EXPECT_EQ(calls[0].handle, pair.fd[0]);
  ExpectModeThread(calls);
}

TEST_P(StreamHandlerModes, AFrameSplitOverTwoWritesGivesOneCallAfterTheSecond)
{
  // The frame is "00013split message", so the first seven bytes are the header and "sp": the
  // length is known but the body is not complete. The 200 ms of silence show that no partial
  // message is reported.
  const std::string f = Frame5("split message");
  ASSERT_TRUE(WriteAll(pair.fd[1], f.substr(0, 7)));
  EXPECT_FALSE(Recorder::get().waitReads(1, 200));
  ASSERT_TRUE(WriteAll(pair.fd[1], f.substr(7)));
  ASSERT_TRUE(Recorder::get().waitReads(1));
  EXPECT_FALSE(Recorder::get().waitReads(2, 100));
  auto calls = Recorder::get().reads();
  EXPECT_EQ(calls[0].data, "split message");
  ExpectModeThread(calls);
}

// A read callback with length 0 stands for the end of the stream. It must come after the data sent
// before the close, and the further 300 ms check that it is not repeated.
TEST_P(StreamHandlerModes, ThePeersCloseGivesExactlyOneZeroLengthCall)
{
  ASSERT_TRUE(WriteAll(pair.fd[1], Frame5("last words")));
  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  ASSERT_TRUE(Recorder::get().waitReads(2));
  EXPECT_FALSE(Recorder::get().waitReads(3, 300));
  auto calls = Recorder::get().reads();
  EXPECT_EQ(calls[0].data, "last words");
  EXPECT_EQ(calls[1].length, 0u);
  EXPECT_EQ(calls[1].handle, pair.fd[0]);
  ExpectModeThread(calls);
}

TEST_P(StreamHandlerModes, AResetGivesExactlyOneZeroLengthCall)
{
  // Lingering on with a timeout of 0 makes close send a reset instead of an orderly end, so the
  // handler meets a receive error. The application must see the same single zero-length call.
  linger l{1, 0};
  ASSERT_EQ(::setsockopt(pair.fd[1], SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  ASSERT_TRUE(Recorder::get().waitReads(1));
  EXPECT_FALSE(Recorder::get().waitReads(2, 300));
  EXPECT_EQ(Recorder::get().zeroCalls(), 1u);
}

TEST_P(StreamHandlerModes, RepliesFromInsideTheCallbackWhileReceiving)
{
  CountedHandler* self = h;
  // The hook runs inside the read callback, so the handler sends while its own receive code is
  // still on the stack; a lock held across the callback could deadlock here. The length test
  // avoids answering the end-of-stream call.
  Recorder::get().setHook([self](const Call& c) {
    if (c.length > 0)
      self->send_message(reinterpret_cast<const unsigned char*>(("re:" + c.data).data()),
                         static_cast<unsigned>(c.length + 3));
  });
  // One decoder serves all rounds and its list grows, which is why round i expects i + 1 messages.
  Decoder d;
  for (int i = 0; i < 20; ++i)
  {
    const std::string q = "request " + std::to_string(i);
    ASSERT_TRUE(WriteAll(pair.fd[1], Frame5(q)));
    // Header, prefix and text: "request 0" has 9 characters, so the first reply is 17 bytes.
    const std::string a = ReadN(pair.fd[1], 5 + 3 + q.size());
    ASSERT_EQ(d.feed(a), 0);
    ASSERT_EQ(d.messages.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(d.messages.back(), "re:" + q);
  }
  // The hook holds the handler's pointer, so it is removed before TearDown frees the handler.
  Recorder::get().setHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamHandlerModes, ::testing::Values(REACTOR, THREAD, PROACTOR),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(ModeName(i.param)); });

// ------------------------------------------------------------ short sends

TEST(StreamHandlerShortSend, WholeFramesReachASlowReaderThroughASmallBuffer)
{
  ReactorLoop r;
  SocketPairFds s = LoopbackPair();
  // Far less than one 32,767-byte frame, so the handler has to continue after partial sends. The
  // test is about that continuation, not about the exact buffer size the system picks.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(s.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(s.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Non-blocking, so a single send() call would stop short.
  ASSERT_EQ(::fcntl(s.fd[0], F_SETFL, ::fcntl(s.fd[0], F_GETFL) | O_NONBLOCK), 0);
  const int before = CountedHandler::destroyed();
  auto* h = new CountedHandler;
  h->peer().set_handle(s.fd[0]);
  h->reactor(r.reactor());
  h->setWriteCallback(&Recorder::OnWrite);

  std::vector<std::string> sent;
  // Different seeds give different bodies, so a lost or reordered frame cannot pass for its
  // neighbour.
  for (unsigned i = 0; i < 4; ++i)
    sent.push_back(Random(32762, 20 + i));
  std::string got;
  // The reader must run alongside the sends: the buffers cannot hold the 131,068 bytes, and a
  // sender without a reader would make no progress.
  std::thread reader([&] {
    char buf[1024];
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (got.size() < 4 * 32767u && Clock::now() < end)
    {
      ssize_t k = ::recv(s.fd[1], buf, sizeof buf, 0);
      if (k <= 0)
        break;
      got.append(buf, static_cast<size_t>(k));
      // The short pause after each piece of at most 1,024 bytes keeps the reader behind the
      // sender.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (const std::string& m : sent)
    EXPECT_EQ(h->send_message(reinterpret_cast<const unsigned char*>(m.data()), 32762), 0);
  // got belongs to the reader thread until this join; only then may the test look at it.
  reader.join();
  Decoder d;
  ASSERT_EQ(d.feed(got), 0);
  ASSERT_EQ(d.messages.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(d.messages[i] == sent[i]) << i;
  // No wait is needed: in direct mode the callback runs on the sending thread, so the records
  // exist once the sends have returned. There must be one record per frame with its whole length,
  // however many partial sends it took.
  auto w = Recorder::get().writes();
  ASSERT_EQ(w.size(), 4u);
  for (const Call& c : w)
    EXPECT_EQ(c.length, 32767u);
  Finish(h, before);
  ::close(s.fd[1]);
}

// ------------------------------------------------------------ concurrent senders

class StreamHandlerConcurrent : public ::testing::TestWithParam<Mode>
{
};

TEST_P(StreamHandlerConcurrent, FourSendersNeverInterleaveTheirFrames)
{
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = LoopbackPair();
  const int before = CountedHandler::destroyed();
  CountedHandler* h = Activate<CountedHandler>(GetParam(), s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  const int threads = 4, each = 200;
  // Builds a message that names its sender and number and can be rebuilt for checking. The letter
  // shows whose bytes they are, and the length varies: text(1, 2) is "t1:2:" and 50 + (262 + 17) =
  // 329 times 'b'.
  auto text = [](int t, int i) {
    std::string m = "t" + std::to_string(t) + ":" + std::to_string(i) + ":";
    m.append(static_cast<size_t>(50 + (i * 131 + t * 17) % 3000), static_cast<char>('a' + t));
    return m;
  };
  std::string got;
  size_t wantBytes = 0;
  // Adds up the framed sizes beforehand, so the reader knows exactly how many bytes to expect.
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < each; ++i)
      wantBytes += 5 + text(t, i).size();
  // Started before the senders, so that the socket keeps draining while they write.
  std::thread reader([&] { got = ReadN(s.fd[1], wantBytes, 30000); });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
      {
        const std::string m = text(t, i);
        if (h->send_message(reinterpret_cast<const unsigned char*>(m.data()), static_cast<unsigned>(m.size())) != 0)
          ++failures;
      }
    });
  for (std::thread& t : senders)
    t.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  Decoder d;
  ASSERT_EQ(d.feed(got), 0);
  ASSERT_EQ(d.messages.size(), static_cast<size_t>(threads * each));
  // The next number expected from each sender. Frames of different senders may mix in any order,
  // but those of one sender must arrive in the order it sent them.
  std::vector<int> next(threads, 0);
  for (const std::string& m : d.messages)
  {
    // The second character is the sender's digit, which works for up to ten threads. The range
    // check that follows must come before t is used as an index.
    const int t = m[1] - '0';
    ASSERT_TRUE(t >= 0 && t < threads) << m.substr(0, 20);
    EXPECT_EQ(m, text(t, next[t])) << "thread " << t;
    ++next[t];
  }
  Finish(h, before);
  ::close(s.fd[1]);
}

// Receiving on the reactor goes with direct sending, so that case is named for its way of sending.
INSTANTIATE_TEST_SUITE_P(Modes, StreamHandlerConcurrent, ::testing::Values(REACTOR, PROACTOR),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return std::string(i.param == REACTOR ? "Direct" : "Proactor");
                         });

// ------------------------------------------------------------ no mode

TEST(StreamHandlerNoMode, SendsNothingAndClosingLeavesTheStreamOpen)
{
  SocketPairFds s = UnixPair();
  const int before = CountedHandler::destroyed();
  auto* h = new CountedHandler;
  // The handler gets a stream but no reactor, proactor or thread. open and both closes still
  // return 0, while a send is refused.
  h->peer().set_handle(s.fd[0]);
  h->setWriteCallback(&Recorder::OnWrite);
  EXPECT_EQ(h->open(0), 0);
  EXPECT_EQ(h->send_message(reinterpret_cast<const unsigned char*>("abc"), 3), -1);
  EXPECT_EQ(ReadAvailable(s.fd[1]), "");
  EXPECT_EQ(h->close_connection(), 0);
  EXPECT_EQ(h->close(0), 0);
  // Still open both ways.
  EXPECT_NE(::fcntl(s.fd[0], F_GETFD), -1);
  ASSERT_TRUE(WriteAll(s.fd[1], "ping"));
  EXPECT_EQ(ReadN(s.fd[0], 4), "ping");
  // The test uses the handler's descriptor directly to show that closing did not shut either
  // direction.
  ASSERT_EQ(::send(s.fd[0], "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadN(s.fd[1], 4), "pong");
  EXPECT_TRUE(Recorder::get().writes().empty());
  h->release_ref();
  // Checked at once, without waiting: no loop or thread holds a reference, so release_ref drops
  // the last one here.
  EXPECT_EQ(CountedHandler::destroyed(), before + 1);
  ::close(s.fd[1]);
}

// ------------------------------------------------------------ broken input

struct BrokenCase
{
  const char* name;
  FRAGMENTATION_TYPE kind;
  std::string header;
  size_t tail;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class StreamHandlerHostile : public ::testing::TestWithParam<BrokenCase>
{
};

// One good message, then the end reported once; nothing after it.
TEST_P(StreamHandlerHostile, EndsReceivingOnceAndDeliversNothingAfter)
{
  const BrokenCase& c = GetParam();
  LogCapture log;
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = UnixPair();
  const int before = CountedHandler::destroyed();
  // The header kind is set through the function passed to Activate. Setting it after Activate
  // returns could be too late, as the loop may already be reading.
  CountedHandler* h = Activate<CountedHandler>(REACTOR, s.fd[0], r, p, true,
                                               [&](CountedHandler* x) { x->set_fragmentor(c.kind); });
  ASSERT_NE(h, nullptr);
  const std::string good = Header(c.kind, 4) + "good";
  // The writer has its own thread because the handler stops reading at the bad header. A
  // 40,000-byte tail could then fill the socket and block the write, and the test would not reach
  // its checks.
  std::thread writer([&] { WriteAll(s.fd[1], good + c.header + std::string(c.tail, 'z') + good); });
  ASSERT_TRUE(Recorder::get().waitReads(2));
  // The last good frame is on the wire too, so a handler that resumed after the bad header would
  // produce a third call.
  EXPECT_FALSE(Recorder::get().waitReads(3, 300));
  auto calls = Recorder::get().reads();
  EXPECT_EQ(calls[0].data, "good");
  EXPECT_EQ(calls[1].length, 0u);
  EXPECT_EQ(log.count(LM_ERROR, "broken frame header"), 1u);
  Finish(h, before);
  ::shutdown(s.fd[1], SHUT_RDWR);
  // The shutdown before this makes a write still blocked on the full socket fail; without it the
  // join might not return.
  writer.join();
  ::close(s.fd[1]);
}

// Headers also used on the core alone; here they show that its error becomes one log entry and one
// zero-length call.
INSTANTIATE_TEST_SUITE_P(
    Headers, StreamHandlerHostile,
    ::testing::Values(BrokenCase{"Digits99999", FRAGMENTATION_STRING, "99999", 40000},
                      BrokenCase{"Minus0001", FRAGMENTATION_STRING, "-0001", 8},
                      BrokenCase{"MsbAllOnes", FRAGMENTATION_MSB_FIRST, std::string("\xff\xff\xff\xff", 4), 8},
                      BrokenCase{"LsbSignBit", FRAGMENTATION_LSB_FIRST, std::string("\x00\x00\x00\x80", 4), 8},
                      BrokenCase{"Msb65536", FRAGMENTATION_MSB_FIRST, std::string("\x00\x01\x00\x00", 4), 40000}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

// A zero-length call means the end of the stream, so a body that does not expand must not be
// passed on as an empty message. It is logged once, and the frames on either side arrive as usual.
TEST(StreamHandlerCorruptBody, IsReportedAndDroppedNotDeliveredAsEmpty)
{
  LogCapture log;
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = UnixPair();
  const int before = CountedHandler::destroyed();
  CountedHandler* h = Activate<CountedHandler>(REACTOR, s.fd[0], r, p, true, [](CountedHandler* x) {
    x->set_compressor(true, COMPRESSION_ZLIB);
  });
  ASSERT_NE(h, nullptr);
  const std::string one = Expected(COMPRESSION_ZLIB, "one"), two = Expected(COMPRESSION_ZLIB, "two");
  // The five bad bytes contain no zero, so the conversion from a C string keeps them all and the
  // header says 5.
  ASSERT_TRUE(WriteAll(s.fd[1], Frame5(one) + Frame5("\x01\x02\x03\x04\x05") + Frame5(two)));
  ASSERT_TRUE(Recorder::get().waitReads(2));
  EXPECT_FALSE(Recorder::get().waitReads(3, 200));
  auto calls = Recorder::get().reads();
  EXPECT_EQ(calls[0].data, "one");
  EXPECT_EQ(calls[1].data, "two");
  EXPECT_EQ(log.count(LM_ERROR, "does not expand"), 1u);
  Finish(h, before);
  ::close(s.fd[1]);
}

// Out of service: after close_connection nothing more goes out, in every
// mode (the stream itself stays open until the handler goes).
TEST_P(StreamHandlerModes, SendAfterCloseConnectionIsRefusedAndSendsNothing)
{
  // This local name hides the fixture's count of the same name, which TearDown still uses.
  const unsigned char before[] = "before";
  ASSERT_EQ(h->send_message(before, 6), 0);
  // Reading the whole first frame empties the socket, so a byte found later can only come from the
  // refused send.
  EXPECT_EQ(ReadN(pair.fd[1], Frame5("before").size()), Frame5("before"));
  ASSERT_EQ(h->close_connection(), 0);
  const unsigned char after[] = "after";
  // Cleared so that an older error code cannot satisfy the ENOTCONN check.
  errno = 0;
  EXPECT_EQ(h->send_message(after, 5), -1);
  EXPECT_EQ(errno, ENOTCONN);
  char c;
  // -1 with EAGAIN means the connection is open with nothing to read. A closed stream would give
  // 0, and a sent frame would give 1.
  EXPECT_EQ(::recv(pair.fd[1], &c, 1, MSG_DONTWAIT), -1) << "nothing was sent";
  EXPECT_EQ(errno, EAGAIN);
}

// ------------------------------------------------------------ closing

struct CloseCase
{
  Mode mode;
  // True when the read callback itself closes the handler, on the thread that is delivering; false
  // when the test's thread closes it while callbacks may be running.
  bool fromCallback;
};

class StreamHandlerClose : public ::testing::TestWithParam<CloseCase>
{
};

TEST_P(StreamHandlerClose, NoCallbackStartsAfterCloseConnectionReturns)
{
  const CloseCase c = GetParam();
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = LoopbackPair();
  const int before = CountedHandler::destroyed();
  CountedHandler* h = Activate<CountedHandler>(c.mode, s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string f = Frame5("traffic");
    // Without MSG_DONTWAIT the send would block for good once the handler stops reading and the
    // socket fills, and the join below would hang. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of a fatal signal.
    while (!stop.load())
      if (::send(s.fd[1], f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<size_t> atClose{0};
  if (c.fromCallback)
  {
    std::atomic<bool> closed{false};
    Recorder::get().setHook([&, h](const Call&) {
      // Waits until traffic is flowing. exchange returns the old value, so only the first callback
      // to get here closes the handler.
      if (Recorder::get().reads().size() >= 5 && !closed.exchange(true))
      {
        h->close_connection();
        // Counted after close_connection has returned, because that is the moment from which no
        // further callback may start. The test's thread waits for this value to become non-zero.
        atClose = Recorder::get().reads().size();
      }
    });
    ASSERT_TRUE(WaitFor([&] { return atClose.load() > 0; }));
  }
  else
  {
    ASSERT_TRUE(Recorder::get().waitReads(5));
    h->close_connection();
    atClose = Recorder::get().reads().size();
  }
  // The writer goes on sending during this time, so a read still active would add calls and the
  // count would differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Recorder::get().reads().size(), atClose.load());
  for (const Call& call : Recorder::get().reads())
    EXPECT_EQ(call.data, "traffic");
  // The handler is freed once (its thread, in thread mode, has ended); a
  // descriptor opened afterwards outlives everything that follows.
  h->release_ref();
  EXPECT_TRUE(WaitFor([&] { return CountedHandler::destroyed() == before + 1; }));
  // The writer is stopped only now, so the handler was also freed under incoming traffic.
  stop = true;
  writer.join();
  // A new socket takes the lowest free descriptor number, which may well be the one the handler
  // gave back. If the handler's descriptor were closed a second time, this socket would be lost
  // and the fcntl check below would fail.
  int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fresh, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stopping both loops lets late work run out before the final checks, so a second destruction or
  // a stray close would still be noticed.
  r.stop();
  p.stop();
  EXPECT_NE(::fcntl(fresh, F_GETFD), -1);
  EXPECT_EQ(CountedHandler::destroyed(), before + 1);
  Recorder::get().setHook(nullptr);
  ::close(fresh);
  ::close(s.fd[1]);
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamHandlerClose,
                         ::testing::Values(CloseCase{REACTOR, false}, CloseCase{REACTOR, true},
                                           CloseCase{THREAD, false}, CloseCase{THREAD, true},
                                           CloseCase{PROACTOR, false}, CloseCase{PROACTOR, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) {
                           return std::string(ModeName(i.param.mode)) + (i.param.fromCallback ? "FromCallback" : "FromOtherThread");
                         });

// The application closes while the loop closes the same handler for the
// peer's close: neither waits for the other.
TEST_P(StreamHandlerModes, ClosingWhileThePeerClosesNeverDeadlocks)
{
  TearDown();  // this case makes handlers of its own
  // The handler and the peer are already finished, so clearing both makes the framework's own
  // TearDown call skip them.
  h = nullptr;
  pair.fd[1] = -1;
  for (int i = 0; i < 30; ++i)
  {
    SocketPairFds s = LoopbackPair();
    const int was = CountedHandler::destroyed();
    CountedHandler* x = Activate<CountedHandler>(GetParam(), s.fd[0], reactor, proactor);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(WriteAll(s.fd[1], Frame5("bye")));
    ::close(s.fd[1]);
    // Varies how the two closes meet. Even rounds close at once; odd ones wait 100 µs times i % 7,
    // such as 100 µs for i = 1, none for i = 7 and 600 µs for i = 13.
    if (i % 2)
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
    // Runs on another thread so that a hang can be detected. The wait must be bounded and the
    // process ended on failure, because the destructor of a future from std::async waits for its
    // task too.
    auto done = std::async(std::launch::async, [x] { x->close_connection(); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
      ADD_FAILURE() << "close_connection did not return";
      std::_Exit(1);  // a deadlocked loop cannot be torn down
    }
    x->release_ref();
    ASSERT_TRUE(WaitFor([&] { return CountedHandler::destroyed() == was + 1; })) << "iteration " << i;
  }
}

TEST(StreamHandlerClose, ThreadModeEndsWhileBlockedInReceive)
{
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = LoopbackPair();
  const int before = CountedHandler::destroyed();
  CountedHandler* h = Activate<CountedHandler>(THREAD, s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let svc block in recv
  // The peer sends nothing and stays open, so this call alone has to wake the blocked receive. The
  // handler being freed shows that the thread ended, and the empty record shows that a local close
  // is not reported as the end of the stream.
  h->close_connection();
  h->release_ref();
  EXPECT_TRUE(WaitFor([&] { return CountedHandler::destroyed() == before + 1; }, 5000));
  EXPECT_TRUE(Recorder::get().reads().empty());
  ::close(s.fd[1]);
}

TEST(StreamHandlerClose, ProactorPostsNoReadAfterClose)
{
  ReactorLoop r;
  ProactorLoop p;
  SocketPairFds s = LoopbackPair();
  const int before = CountedHandler::destroyed();
  CountedHandler* h = Activate<CountedHandler>(PROACTOR, s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  h->close_connection();
  // The cancelled read let go of its reference: only ours is left.
  EXPECT_TRUE(WaitFor([&] { return h->ref_count() == 1; }));
  // Input that arrives now would complete a read still posted and show up as a callback.
  ASSERT_TRUE(WriteAll(s.fd[1], Frame5("late")));
  EXPECT_FALSE(Recorder::get().waitReads(1, 200));
  // The stream is still open (the peer sees no end of stream), but a
  // connection out of service sends nothing more.
  EXPECT_EQ(h->send_message(reinterpret_cast<const unsigned char*>("out"), 3), -1);
  char c;
  EXPECT_EQ(::recv(s.fd[1], &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  h->release_ref();
  EXPECT_TRUE(WaitFor([&] { return CountedHandler::destroyed() == before + 1; }));
  ::close(s.fd[1]);
}

// A read that cannot be posted again after a successful one ends receiving
// with the zero-length call. The callback swaps in a read stream whose
// proactor has shut, so the re-post is refused.
class SwappingHandler : public CountedHandler
{
public:
  // Puts s in place of the handler's read stream and returns the one it had. Ownership crosses
  // over: the handler frees the new stream, and the caller has to delete the returned one.
  ACE_Asynch_Read_Stream* swapReadStream(ACE_Asynch_Read_Stream* s)
  {
    std::swap(this->m_readStream, s);
    return s;
  }
};

TEST(StreamHandlerProactor, AReadThatCannotBeRepostedEndsReceiving)
{
  LogCapture log;
  ReactorLoop r;
  ProactorLoop p;
  ACE_Proactor* shut = yelvo_platform::CreateProactor();
  ASSERT_NE(shut, nullptr);
  SocketPairFds s = LoopbackPair();
  const int before = CountedHandler::destroyed();
  SwappingHandler* h = Activate<SwappingHandler>(PROACTOR, s.fd[0], r, p);
  ASSERT_NE(h, nullptr);
  // Allocated on the heap because the handler takes it over and deletes it.
  auto* dead = new ACE_Asynch_Read_Stream;
  // Opened for the same handler and descriptor but on the other proactor. This has to happen
  // before that proactor is closed, so that opening succeeds and only the later read fails.
  ASSERT_EQ(dead->open(*h, s.fd[0], 0, shut), 0);
  shut->implementation()->close();
  ACE_Asynch_Read_Stream* original = nullptr;
  Recorder::get().setHook([&](const Call& c) {
    // Swaps once, during the first data callback: the completed read came from the good stream,
    // and the next one is posted on the dead one. The zero-length call that follows must not swap
    // again.
    if (c.length > 0 && original == nullptr)
      original = h->swapReadStream(dead);
  });
  ASSERT_TRUE(WriteAll(s.fd[1], Frame5("only")));
  ASSERT_TRUE(Recorder::get().waitReads(2));
  auto calls = Recorder::get().reads();
  EXPECT_EQ(calls[0].data, "only");
  EXPECT_EQ(calls[1].length, 0u);
  EXPECT_EQ(log.count(LM_ERROR, "ACE_Asynch_Read_Stream::read"), 1u);
  Recorder::get().setHook(nullptr);
  Finish(h, before);  // frees the dead stream with the handler
  // The swap gave this stream to the test. It is deleted after the handler is gone.
  delete original;
  // Deleted last of the three, since the dead stream was opened on this proactor and was freed
  // only in Finish.
  delete shut;
  ::close(s.fd[1]);
}
}  // namespace
