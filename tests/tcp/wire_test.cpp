// Bytes on the wire, both ways, against raw-socket peers.
#include "tests/support/log_capture.h"
#include "tests/tcp/tcp_support.h"

using namespace ttest;

namespace
{
struct WireCase
{
  FRAGMENTATION_TYPE kind;
  bool packing;
  int compression;  // -1: off
};

std::vector<WireCase> AllWireCases()
{
  std::vector<WireCase> out;
  const FRAGMENTATION_TYPE kinds[] = {FRAGMENTATION_STRING, FRAGMENTATION_MSB_FIRST, FRAGMENTATION_LSB_FIRST};
  const int codecs[] = {-1, COMPRESSION_ZLIB, COMPRESSION_LZO_1X, COMPRESSION_LZO_1Z};
  for (FRAGMENTATION_TYPE k : kinds)
    for (bool p : {true, false})
      for (int c : codecs)
        out.push_back(WireCase{k, p, c});
  return out;
}

Options OptionsFor(const WireCase& c)
{
  Options o;
  o.kind = c.kind;
  o.packing = c.packing;
  o.unpacking = c.packing;
  o.compression = c.compression >= 0;
  o.compressionType = c.compression >= 0 ? static_cast<COMPRESSION_TYPE>(c.compression) : COMPRESSION_LZO_1Z;
  return o;
}

// The codecs, for the cases with compression on.
const int kCodecs[] = {COMPRESSION_ZLIB, COMPRESSION_LZO_1X, COMPRESSION_LZO_1Z};

std::string Text(size_t n, char seed)
{
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(char('a' + (seed + i * 7 + i / 13) % 26));
  return s;
}
}  // namespace

TEST(TcpWire, GoldenBytesBothWays)
{
  for (const WireCase& c : AllWireCases())
  {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " packing " + std::to_string(c.packing) + " codec " +
                 std::to_string(c.compression));
    Recorder::get().reset();
    Server s(OptionsFor(c));
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    ASSERT_GE(fd, 0);

    // Peer to server: one frame, built by hand.
    const std::string alpha = "alpha message " + Text(300, 1);
    const std::string bravo = "bravo";
    const std::string body = c.packing ? Record(alpha) + Record(bravo) : alpha;
    ASSERT_TRUE(SendAll(fd, Frame(c.kind, c.compression, body)));
    const size_t expected = c.packing ? 2 : 1;
    ASSERT_TRUE(Recorder::get().waitCount(expected));
    auto got = Recorder::get().all();
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got[0].data, alpha);
    if (c.packing)
    {
      EXPECT_EQ(got[1].data, bravo);
    }
    const int h = got[0].handle;

    // Server to peer: the exact bytes.
    std::string msg = "hello from the server " + Text(200, 3);
    ASSERT_EQ(s.comm->Write(reinterpret_cast<unsigned char*>(&msg[0]), unsigned(msg.size()), H(h)), 0);
    const std::string wire = Frame(c.kind, c.compression, c.packing ? Record(msg) : msg);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(RecvN(fd, wire.size()), wire);
    EXPECT_TRUE(RecvN(fd, 1, 30).empty());  // nothing more: each write leaves once
    EXPECT_TRUE(s.waitStoreEmpty());
    EXPECT_EQ(Recorder::get().zeroCount(), 0u);
  }
}

TEST(TcpWire, RawModeMovesBytesAsTheyAre)
{
  Recorder::get().reset();
  Options o;
  o.raw = true;
  o.compression = true;
  o.unpacking = false;  // the bytes reach the unpacker as drained
  Server s(o);
  ASSERT_TRUE(s.start());
  Peers peers;
  int fd = peers.add(s.port);
  ASSERT_TRUE(SendAll(fd, "00005plain bytes"));
  ASSERT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
    std::string all;
    for (auto& d : v)
      all += d.data;
    return all == "00005plain bytes";
  }));
  int h = Recorder::get().all()[0].handle;
  std::string msg(32767, 'r');  // a raw message may fill the whole threshold
  ASSERT_EQ(s.comm->Write(reinterpret_cast<unsigned char*>(&msg[0]), unsigned(msg.size()), H(h)), 0);
  EXPECT_EQ(RecvN(fd, msg.size()), msg);
  // ... and above it, up to what one raw delivery holds (65,533 bytes).
  std::string most(65533, 'm');
  ASSERT_EQ(s.comm->Write(reinterpret_cast<unsigned char*>(&most[0]), unsigned(most.size()), H(h)), 0);
  EXPECT_EQ(RecvN(fd, most.size()), most);
  std::string over(65534, 'r');
  EXPECT_EQ(s.comm->Write(reinterpret_cast<unsigned char*>(&over[0]), unsigned(over.size()), H(h)), -1);
}

// A stream of frames sent in chunks: every message arrives once, whole and
// in order, whatever the cut, including tails that are only a header.
TEST(TcpWire, ReassemblyInChunks)
{
  const size_t chunks[] = {1, 2, 7, 4096, 65536};
  for (size_t chunk : chunks)
  {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Recorder::get().reset();
    Options o;
    o.unpacking = false;
    o.packing = false;
    Server s(o);
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    std::vector<std::string> msgs;
    if (chunk < 16)
      msgs = {"a", Text(9, 1), Text(40, 2), "z"};
    else
      msgs = {"a", Text(100, 1), Text(3000, 2), Text(30000, 3), Text(60000, 4), "z", Text(65530, 5)};
    std::string stream;
    for (auto& m : msgs)
      stream += Frame(FRAGMENTATION_STRING, -1, m);
    for (size_t off = 0; off < stream.size(); off += chunk)
    {
      ASSERT_TRUE(SendAll(fd, stream.substr(off, chunk)));
      if (chunk < 16 || off % (chunk * 4) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A header alone, then its body after a pause.
    ASSERT_TRUE(SendAll(fd, Header(FRAGMENTATION_STRING, 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(SendAll(fd, "tail"));
    msgs.push_back("tail");
    ASSERT_TRUE(Recorder::get().waitCount(msgs.size(), 15000));
    auto got = Recorder::get().all();
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i)
      EXPECT_EQ(got[i].data, msgs[i]) << "message " << i;
  }
}

// Lengths no frame of this library can have end the connection's receiving:
// one zero-length callback, nothing read past a buffer, nothing after it.
TEST(TcpWire, HostileFrameLengths)
{
  struct Hostile
  {
    FRAGMENTATION_TYPE kind;
    std::string header;
  };
  const Hostile cases[] = {
      {FRAGMENTATION_STRING, "99999"},
      {FRAGMENTATION_STRING, "65531"},  // one more than a five-digit frame may carry
      {FRAGMENTATION_MSB_FIRST, Header(FRAGMENTATION_MSB_FIRST, 0x7FFFFFFFu)},
      {FRAGMENTATION_MSB_FIRST, Header(FRAGMENTATION_MSB_FIRST, 0xFFFFFFFFu)},
      {FRAGMENTATION_MSB_FIRST, Header(FRAGMENTATION_MSB_FIRST, 65532)},
      {FRAGMENTATION_LSB_FIRST, Header(FRAGMENTATION_LSB_FIRST, 0xFFFFFFFFu)},
      {FRAGMENTATION_LSB_FIRST, Header(FRAGMENTATION_LSB_FIRST, 0x80000000u)},
  };
  for (const Hostile& c : cases)
  {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " header " + std::to_string(c.header.size()));
    Recorder::get().reset();
    Options o;
    o.kind = c.kind;
    o.packing = o.unpacking = false;
    Server s(o);
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    std::string stream = Frame(c.kind, -1, "good") + c.header + std::string(3000, 'x') +
                         Frame(c.kind, -1, "after");
    ASSERT_TRUE(SendAll(fd, stream));
    ASSERT_TRUE(Recorder::get().waitFor([](const std::vector<Delivery>& v) {
      for (auto& d : v)
        if (d.data.empty())
          return true;
      return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = Recorder::get().all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "good");
    EXPECT_TRUE(got[1].data.empty());
    // The connection stays until the application closes it.
    EXPECT_EQ(s.impl->clientCount(), 1);
    EXPECT_EQ(s.comm->CloseConnection(H(got[0].handle)), 0);
    EXPECT_TRUE(SeesClose(fd));
  }
}

// A header that announces 0 bytes (what a stream handler sends for an empty
// message; "abcde" parses the same) is consumed with the decompression
// record: nothing is delivered and the connection stays.
TEST(TcpWire, EmptyBodyIsConsumedAndTheConnectionStays)
{
  for (const char* empty : {"00000", "abcde"})
  {
    SCOPED_TRACE(empty);
    Recorder::get().reset();
    yelvo_test::LogCapture capture;
    Options o;
    o.packing = o.unpacking = false;
    Server s(o);
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    ASSERT_TRUE(SendAll(fd, std::string(empty) + Frame(FRAGMENTATION_STRING, -1, "good")));
    ASSERT_TRUE(Recorder::get().waitCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = Recorder::get().all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "good");
    EXPECT_FALSE(capture.LinesWithText("Data uncompresison failed").empty());
    EXPECT_EQ(s.impl->clientCount(), 1);
    const std::string reply = "still here";
    EXPECT_EQ(s.comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(reply.data())),
                            unsigned(reply.size()), H(got[0].handle)),
              0);
    EXPECT_EQ(RecvN(fd, 5 + reply.size()), Frame(FRAGMENTATION_STRING, -1, reply));
  }
}

// A body that does not expand is dropped alone; the frames around it arrive.
TEST(TcpWire, CorruptBodyBetweenGoodFrames)
{
  for (int codec : kCodecs)
  {
    SCOPED_TRACE(codec);
    Recorder::get().reset();
    Server s(OptionsFor(WireCase{FRAGMENTATION_STRING, true, codec}));
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    std::string junk(200, '\xff');
    std::string stream = Frame(FRAGMENTATION_STRING, codec, Record("first")) + Header(FRAGMENTATION_STRING, 200) +
                         junk + Frame(FRAGMENTATION_STRING, codec, Record("second"));
    ASSERT_TRUE(SendAll(fd, stream));
    ASSERT_TRUE(Recorder::get().waitCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto got = Recorder::get().all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "first");
    EXPECT_EQ(got[1].data, "second");
  }
}

// The largest batch, incompressible, through every codec: it leaves in one
// frame that the peer can expand.
TEST(TcpWire, LargestIncompressibleBatch)
{
  for (int codec : kCodecs)
  {
    SCOPED_TRACE(codec);
    Recorder::get().reset();
    Server s(OptionsFor(WireCase{FRAGMENTATION_STRING, true, codec}));
    ASSERT_TRUE(s.start());
    Peers peers;
    int fd = peers.add(s.port);
    ASSERT_TRUE(SendAll(fd, Frame(FRAGMENTATION_STRING, codec, Record("hi"))));
    ASSERT_TRUE(Recorder::get().waitCount(1));
    const int h = Recorder::get().all()[0].handle;
    std::string msg;
    unsigned x = 12345;
    for (int i = 0; i < 32762; ++i)
    {
      x = x * 1103515245u + 12345u;
      msg.push_back(char(x >> 16));
    }
    ASSERT_EQ(s.comm->Write(reinterpret_cast<unsigned char*>(&msg[0]), unsigned(msg.size()), H(h)), 0);
    const std::string wire = Frame(FRAGMENTATION_STRING, codec, Record(msg));
    EXPECT_EQ(RecvN(fd, wire.size()), wire);
  }
}
