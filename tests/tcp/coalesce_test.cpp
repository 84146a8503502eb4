// One waiting flush command per connection: writes that arrive while their
// connection's flush runs, or while one waits, all leave, in order, whatever
// the packing mode and count threshold; every share goes back to the store.
#include "tests/tcp/tcp_support.h"

using namespace ttest;

namespace
{
struct Mode
{
  const char* name;
  bool packing;
  bool raw;
  int countThreshold;
};

class Coalescing : public ::testing::TestWithParam<Mode>
{
};

// Fixed-length messages, so raw mode (no framing) can be cut up too.
std::string Message(int i)
{
  char b[16];
  std::snprintf(b, sizeof b, "m%08d", i);
  return std::string(b, 9);
}

// Cuts what the peer got into messages: batches of five-digit records
// (packing on), one message per frame (packing off) or the bare bytes (raw).
std::vector<std::string> Cut(const std::string& bytes, const Mode& m)
{
  std::vector<std::string> out;
  if (m.raw)
  {
    for (size_t p = 0; p + 9 <= bytes.size(); p += 9)
      out.push_back(bytes.substr(p, 9));
    return out;
  }
  for (size_t p = 0; p + 5 <= bytes.size();)
  {
    const size_t len = std::stoul(bytes.substr(p, 5));
    if (p + 5 + len > bytes.size())
      break;
    const std::string body = bytes.substr(p + 5, len);
    p += 5 + len;
    if (!m.packing)
    {
      out.push_back(body);
      continue;
    }
    for (size_t q = 0; q + 5 <= body.size();)
    {
      const size_t r = std::stoul(body.substr(q, 5));
      out.push_back(body.substr(q + 5, r));
      q += 5 + r;
    }
  }
  return out;
}

TEST_P(Coalescing, WritesDuringFlushesAllLeaveInOrder)
{
  const Mode& m = GetParam();
  Options o;
  o.packing = m.packing;
  o.raw = m.raw;
  Server s(o);
  s.cfg.SetPacketCountThreshold(m.countThreshold);
  ASSERT_TRUE(s.start());
  Peers peers;
  const int fd = peers.add(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(s.waitClients(1));

  // The writer keeps the connection's flushes busy: most writes find one
  // running or waiting. The peer reads at the same time.
  const int kCount = 5000;
  std::atomic<int> refused{0};
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i)
    {
      std::string msg = Message(i);
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (s.comm->WriteAll(reinterpret_cast<unsigned char*>(&msg[0]), unsigned(msg.size())) != 0 &&
             Clock::now() < end)
      {
        ++refused;  // the send task's queue is full for a moment
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  });
  std::string bytes;
  std::vector<std::string> got;
  const auto end = Clock::now() + std::chrono::seconds(30);
  char buf[65536];
  while (got.size() < size_t(kCount) && Clock::now() < end)
  {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k <= 0)
      break;
    bytes.append(buf, size_t(k));
    got = Cut(bytes, m);
  }
  writer.join();
  ASSERT_EQ(got.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(got[size_t(i)], Message(i)) << "message " << i;
  EXPECT_TRUE(s.waitStoreEmpty());
  EXPECT_EQ(s.impl->storedPackets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Coalescing,
                         ::testing::Values(Mode{"PackingDefaultThreshold", true, false, 500},
                                           Mode{"PackingThresholdOne", true, false, 1},
                                           Mode{"NoPackingThresholdOne", false, false, 1},
                                           Mode{"RawThresholdOne", true, true, 1}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });
}  // namespace
