// Proactor clients and the proactor server, both from the factory, in both
// directions.
#include "tests/tcpclient/client_support.h"

using namespace ctest;

namespace
{
struct Combo
{
  FRAGMENTATION_TYPE kind;
  int compression;  // -1 off, else COMPRESSION_TYPE
  bool packing;
  // 1 delivers received messages on the client's own queued thread, 0 directly on the loop thread.
  int queued;
};

std::string Describe(const Combo& c)
{
  return "kind " + std::to_string(c.kind) + " compression " + std::to_string(c.compression) +
         " packing " + std::to_string(c.packing) + " queued " + std::to_string(c.queued);
}

// The handle is the number the server's recorder stored with a delivery, so a reply goes to the
// connection that message came from. A negative result means the write failed.
int Send(YComm* comm, const std::string& s, int handle)
{
  return comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                     static_cast<unsigned>(s.size()), H(handle));
}
}  // namespace

// Every header kind, codec, packing mode and receive mode; the largest message
// is the one that just fits a batch (threshold minus its record header).
TEST(EndToEnd, MatrixBothDirections)
{
  const FRAGMENTATION_TYPE kinds[] = {FRAGMENTATION_STRING, FRAGMENTATION_MSB_FIRST, FRAGMENTATION_LSB_FIRST};
  const int codecs[] = {-1, COMPRESSION_ZLIB, COMPRESSION_LZO_1X, COMPRESSION_LZO_1Z};
  // 32767 - 5 = 32762: with its 5-digit record header the message fills the 32767 threshold
  // exactly, and one more byte would be refused when packing.
  const size_t sizes[] = {1, 100, 10000, 32767 - 5};
  std::vector<Combo> combos;
  // The receive mode follows the parity of the list size before each push. Packing alternates in
  // the innermost loop, so these 24 combinations pair packing with queued and no packing with
  // direct; the loop below adds packing with direct for each codec.
  for (auto k : kinds)
    for (int c : codecs)
      for (bool p : {true, false})
        combos.push_back(Combo{k, c, p, (combos.size() % 2) ? 0 : 1});
  // Both receive modes for every codec, too.
  for (int c : codecs)
    combos.push_back(Combo{FRAGMENTATION_STRING, c, true, 0});

  for (const Combo& combo : combos)
  {
    SCOPED_TRACE(Describe(combo));
    // Both recorders are shared by the whole process. Left unreset, deliveries of the previous
    // combination would satisfy the waits below too early.
    Recorder::get().reset();
    ClientRec().reset();
    Options so;
    so.kind = combo.kind;
    so.compression = combo.compression >= 0;
    // With compression off the type is only a placeholder, so that -1 is never cast to the enum.
    so.compressionType = combo.compression >= 0 ? static_cast<COMPRESSION_TYPE>(combo.compression)
                                                : COMPRESSION_LZO_1Z;
    so.packing = so.unpacking = combo.packing;
    Server srv(so);
    ASSERT_TRUE(srv.start());
    ClientOptions co;
    co.kind = so.kind;
    co.compression = so.compression;
    co.compressionType = so.compressionType;
    co.packing = co.unpacking = combo.packing;
    co.queued = combo.queued;
    Client cl(co);
    ASSERT_EQ(1, cl.start(srv.port));

    std::vector<std::string> msgs;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
      msgs.push_back(Payload(sizes[i], unsigned(i + 7)));
    for (const auto& m : msgs)
      ASSERT_GE(cl.send(m), 0);
    ASSERT_TRUE(Recorder::get().waitCount(msgs.size()));
    auto got = Recorder::get().all();
    ASSERT_EQ(msgs.size(), got.size());
    // Only one client is connected, so the first delivery's handle serves for all replies.
    const int handle = got[0].handle;
    std::vector<std::string> gotData;
    for (auto& d : got)
      gotData.push_back(d.data);
    EXPECT_TRUE(gotData == msgs);  // not EXPECT_EQ: the payloads are binary and up to 32 KB

    for (const auto& m : msgs)
      ASSERT_GE(Send(srv.comm, m, handle), 0);
    ASSERT_TRUE(ClientRec().waitCount(msgs.size()));
    std::vector<std::string> back;
    for (auto& d : ClientRec().all())
      back.push_back(d.data);
    EXPECT_TRUE(back == msgs);
    cl.stop();
    srv.stop();
  }
}

namespace
{
// FNV-1a with 32-bit wraparound. The cast to unsigned char keeps bytes of 0x80 and above from
// being sign-extended before the xor.
uint32_t Fnv(const char* p, size_t n)
{
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i)
    h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}

// client index, sequence number, payload, checksum of all before it.
std::string Stamped(uint32_t client, uint32_t seq, size_t payload)
{
  std::string s(8, '\0');
  std::memcpy(&s[0], &client, 4);
  std::memcpy(&s[4], &seq, 4);
  // Sequence numbers stay below 10000 in the stress test, so client * 100003 + seq gives every
  // message its own seed.
  s += Payload(payload, client * 100003u + seq);
  uint32_t sum = Fnv(s.data(), s.size());
  s.append(reinterpret_cast<const char*>(&sum), 4);
  return s;
}

// The shortest stamped message is 12 bytes: two 4-byte numbers, no payload and the checksum.
// Checking that first also keeps size() - 4 from wrapping around.
bool Intact(const std::string& s)
{
  if (s.size() < 12)
    return false;
  uint32_t sum = 0;
  std::memcpy(&sum, s.data() + s.size() - 4, 4);
  return sum == Fnv(s.data(), s.size() - 4);
}
}  // namespace

// 16 clients send random-sized messages into one server, which echoes each
// one back: nothing lost, duplicated, reordered or corrupted.
TEST(EndToEnd, ChecksummedStressEcho)
{
  const int kClients = 16;
  const int kMessages = 10000;
  Recorder::get().reset();
  ClientRec().reset();
  Server srv;
  ASSERT_TRUE(srv.start());
  YComm* server = srv.comm;
  // Stamped messages are at least 12 bytes long, so skipping empty deliveries loses no echo.
  Recorder::get().setHook([server](int h, const std::string& d) {
    if (!d.empty())
      Send(server, d, h);
  });
  // Held by pointer because Client's destructor deletes its comm: a growing vector would copy
  // Client objects and have the same comm deleted twice.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i)
  {
    ClientOptions co;
    co.queued = i % 2;
    clients.emplace_back(new Client(co));
    ASSERT_EQ(1, clients.back()->start(srv.port));
  }
  // Sized before the threads start; each writer then touches only its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> sent(kClients);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i)
  {
    writers.emplace_back([&, i] {
      std::mt19937 rng(i + 1);
      std::uniform_int_distribution<int> size(0, 300);
      for (int k = 0; k < kMessages; ++k)
      {
        sent[i].push_back(Stamped(uint32_t(i), uint32_t(k), size_t(size(rng))));
        if (clients[i]->send(sent[i].back()) < 0)
          ++failures;
      }
    });
  }
  for (auto& t : writers)
    t.join();
  EXPECT_EQ(0, failures.load());
  ASSERT_TRUE(ClientRec().waitCount(size_t(kClients) * kMessages, 120000))
      << ClientRec().all().size() << " of " << kClients * kMessages;
  for (int i = 0; i < kClients; ++i)
  {
    // All clients record into one recorder, so the echoes are separated by descriptor. fd() asks
    // the live connector, which is why the clients are still running here.
    auto got = ClientRec().dataFor(clients[i]->fd());
    ASSERT_EQ(sent[i].size(), got.size()) << "client " << i;
    for (size_t k = 0; k < got.size(); ++k)
    {
      // Checked before the comparison to tell damage from disorder: an intact message that differs
      // from the one sent is in the wrong place.
      ASSERT_TRUE(Intact(got[k])) << "client " << i << " message " << k;
      ASSERT_EQ(sent[i][k], got[k]) << "client " << i << " message " << k;
    }
  }
  // The hook holds a bare pointer to the server's comm and the recorder outlives this test, so it
  // is removed before srv is destroyed.
  Recorder::get().setHook(nullptr);
  clients.clear();
}
