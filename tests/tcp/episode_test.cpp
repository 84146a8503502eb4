// The threshold WARNING once per backlog episode: a connection whose writes
// back up reports it once, and again only after it has sent a batch and
// backed up anew. Other records written meanwhile are not crowded out.
#include "tests/tcpclient/client_support.h"
#include "support/log_capture.h"

using namespace ctest;
using yelvo_test::LogCapture;

namespace
{
const char kClientWarning[] = "Threashold condition reached, buffering message";
const char kTaskWarning[] = "Threshold condition reached, buffering message";
const char kRefused[] = CY_MESSAGE_REFUSED_TEXT;

bool EndsWith(const std::string& line, const std::string& text)
{
  return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
}

// Running totals of the two records these tests look for.
class Totals
{
public:
  explicit Totals(const char* warning) : m_warning(warning) {}
  void update()
  {
    for (const std::string& line : m_log.Lines())
    {
      warnings += EndsWith(line, m_warning);
      refused += EndsWith(line, kRefused);
    }
  }
  size_t warnings = 0;
  size_t refused = 0;

private:
  LogCapture m_log;
  std::string m_warning;
};

// A small fixed receive buffer keeps the peer's window (and so each fill)
// small: no autotuning grows it once the peer has read.
const int kPeerBuffer = 8192;

int SmallBufferPeer(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = kPeerBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Calls write() until messages wait (waiting() > 0) and their number does
// not move for a while: the peer's buffers and the sender's are full. False
// if that never comes.
template <class W, class S>
bool WriteUntilStalled(W write, S waiting, size_t& writes)
{
  for (int round = 0; round < 400; ++round)
  {
    for (int i = 0; i < 50; ++i, ++writes)
      if (write() < 0)
      {
        ADD_FAILURE() << "write failed in round " << round;
        return false;
      }
    const size_t before = size_t(waiting());
    if (before == 0)
      continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (size_t(waiting()) == before)
      return true;
  }
  return false;
}

// Reads and drops whatever the peer gets until done() holds (bounded).
template <class D>
bool ReadUntil(int fd, D done)
{
  char buf[65536];
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end)
  {
    if (done())
      return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0)
      return done();
  }
  return done();
}

TEST(Episodes, ClientWarnsOncePerBacklogEpisode)
{
  Totals log(kClientWarning);
  RawListener l;
  int size = kPeerBuffer;
  ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // inherited by the peer
  ClientOptions co;
  co.countThreshold = 1;
  Client cl(co);
  ASSERT_EQ(1, cl.start(l.port));
  const int peer = l.accept();
  ASSERT_GE(peer, 0);
  YTCPComm_Asynch_Client* impl = cl.impl();
  ASSERT_NE(impl, nullptr);
  auto waiting = [&] {
    YLockGuard g(impl->clientMutex());
    auto* ctx = impl->connector()->getContext();
    return ctx != nullptr ? ctx->getMessageCount() : 0;
  };
  const std::string msg(1000, 'm');
  auto write = [&] { return cl.send(msg); };

  // The peer does not read: the writes back up.
  size_t writes = 0;
  ASSERT_TRUE(WriteUntilStalled(write, waiting, writes));
  log.update();
  const size_t first = log.warnings;
  EXPECT_GE(first, 1u);
  // Still the same episode: many more buffered writes, no more WARNINGs,
  // and a record of another kind written meanwhile is there.
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(cl.send(msg), 1);
  const std::string big(40000, 'b');
  EXPECT_EQ(cl.send(big), -1);
  log.update();
  EXPECT_EQ(log.warnings, first);
  EXPECT_EQ(log.refused, 1u);

  // The backlog drains (batches leave), then builds again: a new episode.
  ASSERT_TRUE(ReadUntil(peer, [&] { return waiting() == 0 && cl.handler()->get_pending_write_count() == 0; }));
  ASSERT_TRUE(WriteUntilStalled(write, waiting, writes));
  log.update();
  const size_t second = log.warnings;
  EXPECT_GT(second, first);
  // Each episode ends with a batch of many buffered writes: far fewer
  // WARNINGs than writes, never one per write.
  EXPECT_LT(second * 10, writes + 1000);
}

TEST(Episodes, SendTaskWarnsOncePerBacklogEpisode)
{
  Totals log(kTaskWarning);
  Server s;
  s.cfg.SetPacketCountThreshold(1);
  ASSERT_TRUE(s.start());
  Peers peers;
  const int peer = SmallBufferPeer(s.port);
  ASSERT_GE(peer, 0);
  peers.fds.push_back(peer);
  ASSERT_TRUE(s.waitClients(1));
  std::string msg(1000, 's');
  auto waiting = [&] { return s.impl->storedPackets(); };
  auto write = [&] {
    // The send task's queue may be full for a moment: that is no failure.
    s.comm->WriteAll(reinterpret_cast<unsigned char*>(&msg[0]), unsigned(msg.size()));
    return 0;
  };

  // A burst the send task sees only as a whole (it waits for the mutex):
  // its flushes send batches until the writes in flight pass the threshold
  // and the peer's buffers are full; the rest waits.
  size_t writes = 0;
  auto burst = [&] {
    {
      YLockGuard hold(s.impl->serverMutex());
      for (int i = 0; i < 300; ++i, ++writes)
        write();
    }
    return WriteUntilStalled([] { return 0; }, waiting, writes);
  };
  ASSERT_TRUE(burst());
  log.update();
  const size_t first = log.warnings;
  EXPECT_GE(first, 1u);
  int accepted = 0;
  for (int i = 0; i < 1000; ++i)
    if (s.comm->WriteAll(reinterpret_cast<unsigned char*>(&msg[0]), unsigned(msg.size())) == 0)
      ++accepted;
  EXPECT_GT(accepted, 0);
  std::string big(40000, 'b');
  EXPECT_EQ(s.comm->WriteAll(reinterpret_cast<unsigned char*>(&big[0]), unsigned(big.size())), -1);
  log.update();
  EXPECT_EQ(log.warnings, first);
  EXPECT_EQ(log.refused, 1u);

  // Drained: nothing stored and no write of the connection in flight.
  auto inFlight = [&] {
    YLockGuard g(s.impl->serverMutex());
    auto* map = s.impl->acceptor()->getContextMap();
    int n = 0;
    for (auto it = map->begin(); it != map->end(); ++it)
      n += (*it).int_id_->getHandler()->get_pending_write_count();
    return n;
  };
  ASSERT_TRUE(ReadUntil(peer, [&] { return s.impl->storedPackets() == 0 && inFlight() == 0; }));
  ASSERT_TRUE(burst());
  log.update();
  const size_t second = log.warnings;
  EXPECT_GT(second, first);
  EXPECT_LT(second * 10, writes + size_t(accepted));
}
}  // namespace
