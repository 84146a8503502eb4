// Accept and connect through ACE's own acceptor and connector (also above
// descriptor 1023), datagrams with addresses, and file writes.
#include "proactor_test_support.h"

#include <ace/Asynch_Acceptor.h>
#include <ace/Asynch_Connector.h>
#include <ace/SOCK_Dgram_Mcast.h>

#include <atomic>
#include <cstring>
#include <string>

#include "support/test_support.h"

using namespace ptest;

namespace
{
// Set by the handlers' open() on a loop thread and read by the test thread, hence atomic. While
// still -1 no connection was opened, and the checks for 1024 and above fail.
std::atomic<int> g_serverHandle{-1};
std::atomic<int> g_clientHandle{-1};
// Guards g_serverGot, which a loop thread appends to while the test polls it.
std::mutex g_gotLock;
std::string g_serverGot;

// Server side: a zero-byte read, then a non-blocking drain.
class ServerHandler : public ACE_Service_Handler
{
 public:
  ~ServerHandler() override
  {
    if (this->handle() != ACE_INVALID_HANDLE)
      yelvo_platform::CloseHandle(this->handle());
    // ACE's base destructor closes a handle that is still set, so it is cleared here to keep the
    // descriptor from being closed twice.
    this->handle(ACE_INVALID_HANDLE);
  }
  void open(ACE_HANDLE h, ACE_Message_Block&) override
  {
    g_serverHandle = h;
    rs_.open(*this, h, nullptr, this->proactor());
    // A zero-byte read takes no data: it completes once the socket has something to read, and
    // handle_read_stream() then fetches the bytes itself. mb_ stays empty, so the same block
    // serves every later read.
    rs_.read(mb_, 0);
  }
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& r) override
  {
    if (!r.success())
      return;
    char buf[256];
    ssize_t n = ::recv(this->handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0)
    {
      std::lock_guard<std::mutex> g(g_gotLock);
      g_serverGot.append(buf, size_t(n));
    }
    // Zero means the peer has closed, and no further read is posted. After data, or when nothing
    // was there (-1), the next read must be posted here or later bytes would go unnoticed.
    if (n != 0)
      rs_.read(mb_, 0);
  }

 private:
  ACE_Asynch_Read_Stream rs_;
  ACE_Message_Block mb_{16};
};

class ClientHandler : public ACE_Service_Handler
{
 public:
  ~ClientHandler() override
  {
    if (this->handle() != ACE_INVALID_HANDLE)
      yelvo_platform::CloseHandle(this->handle());
    this->handle(ACE_INVALID_HANDLE);
  }
  void open(ACE_HANDLE h, ACE_Message_Block&) override
  {
    g_clientHandle = h;
    ws_.open(*this, h, nullptr, this->proactor());
    // out_ is a member because the write may finish after open() has returned, and its bytes must
    // stay in place until then.
    std::memcpy(out_.wr_ptr(), "ping", 4);
    out_.wr_ptr(4);
    ws_.write(out_, 4);
  }
  void handle_write_stream(const ACE_Asynch_Write_Stream::Result&) override {}

 private:
  ACE_Asynch_Write_Stream ws_;
  ACE_Message_Block out_{16};
};

std::vector<ServerHandler*> g_servers;
std::vector<ClientHandler*> g_clients;

class Acceptor : public ACE_Asynch_Acceptor<ServerHandler>
{
 public:
  std::atomic<int> cancelled{0};
  void handle_accept(const ACE_Asynch_Accept::Result& r) override
  {
    if (r.error() == ECANCELED)
      ++cancelled;
    ACE_Asynch_Acceptor<ServerHandler>::handle_accept(r);
  }
  ServerHandler* make_handler() override
  {
    auto* h = new ServerHandler;
    g_servers.push_back(h);
    return h;
  }
};

class Connector : public ACE_Asynch_Connector<ClientHandler>
{
 public:
  std::atomic<int> refused{0};
  std::atomic<int> validated{0};
  // ACE calls this for failed connects as well as good ones, so it is where a refusal can be seen.
  // Returning -1 makes the base class drop the attempt without asking make_handler() for a
  // handler.
  int validate_connection(const ACE_Asynch_Connect::Result& r, const ACE_INET_Addr&, const ACE_INET_Addr&) override
  {
    ++validated;
    if (!r.success() && r.error() == ECONNREFUSED)
      ++refused;
    return r.success() ? 0 : -1;
  }
  ClientHandler* make_handler() override
  {
    auto* h = new ClientHandler;
    g_clients.push_back(h);
    return h;
  }
};

// The parameter tells whether low descriptors are used up first, so that the sockets get numbers
// of 1024 and more, beyond what select()'s fd_set can hold.
class AcceptConnect : public ProactorTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(AcceptConnect, AcceptorAndConnectorWork)
{
  const bool highFds = GetParam();
  std::vector<int> fillers;
  if (highFds)
  {
    if (!RaiseFdLimit(2048))
      GTEST_SKIP() << "descriptor hard limit below 2048";
    while (true)
    {
      // The kernel hands out the lowest free number, so holding every one up to 1100 forces later
      // sockets above it. If 0 to 9 are taken, the fillers get 10 to 1100 and the next socket gets
      // 1101. The limit of 2048 leaves room for those.
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      fillers.push_back(fd);
      if (fd >= 1100)
        break;
    }
  }
  StartLoop();
  Acceptor acceptor;
  // Port 0 lets the kernel choose, and the port is read back below. With no count of initial
  // accepts given, ACE posts as many as the backlog and re-issues one after each connection, so
  // ACE_DEFAULT_ASYNCH_BACKLOG accepts stay outstanding.
  ASSERT_EQ(acceptor.open(ACE_INET_Addr(u_short(0), "127.0.0.1"), 0, false, ACE_DEFAULT_ASYNCH_BACKLOG, 1,
                          proactor_, true),
            0);
  uint16_t port = PortOf(acceptor.get_handle());
  Connector connector;
  ASSERT_EQ(connector.open(false, proactor_, true), 0);
  ASSERT_EQ(connector.connect(ACE_INET_Addr(port, "127.0.0.1")), 0);

  for (int i = 0; i < 500; ++i)
  {
    {
      std::lock_guard<std::mutex> g(g_gotLock);
      if (g_serverGot == "ping")
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> g(g_gotLock);
    EXPECT_EQ(g_serverGot, "ping");
  }
  if (highFds)
  {
    EXPECT_GE(g_serverHandle.load(), 1024);
    EXPECT_GE(g_clientHandle.load(), 1024);
    EXPECT_GE(acceptor.get_handle(), 1024);
  }

  // Refused: the connector hears of it through validate_connection.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket is bound but never listens. Its port has to be read before the close, after which a
  // connect to it finds no listener and ends in ECONNREFUSED.
  uint16_t deadPort = PortOf(probe);
  ::close(probe);
  ASSERT_EQ(connector.connect(ACE_INET_Addr(deadPort, "127.0.0.1")), 0);
  for (int i = 0; i < 500 && connector.refused == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(connector.refused.load(), 1);

  // Cancel the outstanding accepts and let them complete before the
  // acceptor goes (their buffers are released by handle_accept).
  acceptor.cancel();
  for (int i = 0; i < 500 && acceptor.cancelled < ACE_DEFAULT_ASYNCH_BACKLOG; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(acceptor.cancelled.load(), ACE_DEFAULT_ASYNCH_BACKLOG);
  // The loop stops before the handlers are deleted, since a completion on a loop thread could
  // still call into them.
  StopLoop();
  for (auto* h : g_servers)
    delete h;
  for (auto* h : g_clients)
    delete h;
  for (int fd : fillers)
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, AcceptConnect, ::testing::Values(false, true));

// Binds to a free loopback port and returns it through port. On a failed bind the result is -1 and
// port is left unchanged.
int UdpSocket(uint16_t& port)
{
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return -1;
  port = PortOf(fd);
  return fd;
}

TEST_F(ProactorTest, DatagramsCarrySenderAndHonourDestination)
{
  uint16_t p1 = 0, p2 = 0;
  int u1 = UdpSocket(p1);
  int u2 = UdpSocket(p2);
  ASSERT_GE(u1, 0);
  ASSERT_GE(u2, 0);
  StartLoop();
  Recorder rec;
  ACE_Asynch_Read_Dgram rd;
  ACE_Asynch_Write_Dgram wd;
  ASSERT_EQ(rd.open(rec, u1, nullptr, proactor_), 0);
  ASSERT_EQ(wd.open(rec, u2, nullptr, proactor_), 0);
  ACE_Message_Block in(2048);
  size_t n = 0;
  // The read is posted before anything is sent, so the 100 ms wait has to run out without a
  // completion. Only -1 means that the call failed.
  ASSERT_NE(rd.recv(&in, n, 0, PF_INET), -1);
  EXPECT_FALSE(rec.wait(READ_DGRAM, 1, 100));

  // u2 is not connected: only the destination address can route this.
  ACE_Message_Block out(64);
  std::memcpy(out.wr_ptr(), "datagram-1", 10);
  out.wr_ptr(10);
  ASSERT_NE(wd.send(&out, n, 0, ACE_INET_Addr(p1, "127.0.0.1")), -1);
  ASSERT_TRUE(rec.wait(WRITE_DGRAM, 1));
  Event w = rec.events(WRITE_DGRAM)[0];
  EXPECT_EQ(w.success, 1) << w.error;
  EXPECT_EQ(w.bytes, 10u);
  ASSERT_TRUE(rec.wait(READ_DGRAM, 1));
  Event r = rec.events(READ_DGRAM)[0];
  EXPECT_EQ(r.bytes, 10u);
  EXPECT_EQ(std::string(in.rd_ptr(), in.length()), "datagram-1");
  EXPECT_EQ(r.from.get_port_number(), p2);
  EXPECT_EQ(r.from.get_ip_address(), INADDR_LOOPBACK);
  StopLoop();
  yelvo_platform::CloseHandle(u1);
  yelvo_platform::CloseHandle(u2);
}

TEST_F(ProactorTest, DatagramWriteReachesMulticastGroupOnLoopback)
{
  ACE_INET_Addr group(u_short(0), "239.255.0.77");
  // Find a free port for the group first.
  uint16_t port = 0;
  int probe = UdpSocket(port);
  ::close(probe);
  group.set_port_number(port);
  ACE_SOCK_Dgram_Mcast rx;
  if (rx.join(group, 1, "lo") != 0)
    GTEST_SKIP() << "cannot join a multicast group on lo";
  uint16_t sp = 0;
  int tx = UdpSocket(sp);
  // rx joined the group on lo only. Without this option the kernel would pick the outgoing
  // interface by its routes, and the datagram could leave elsewhere.
  in_addr lo{htonl(INADDR_LOOPBACK)};
  ASSERT_EQ(::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  StartLoop();
  Recorder rec;
  ACE_Asynch_Read_Dgram rd;
  ACE_Asynch_Write_Dgram wd;
  ASSERT_EQ(rd.open(rec, rx.get_handle(), nullptr, proactor_), 0);
  ASSERT_EQ(wd.open(rec, tx, nullptr, proactor_), 0);
  ACE_Message_Block in(256);
  size_t n = 0;
  ASSERT_NE(rd.recv(&in, n, 0, PF_INET), -1);
  ACE_Message_Block out(16);
  std::memcpy(out.wr_ptr(), "mcast", 5);
  out.wr_ptr(5);
  ASSERT_NE(wd.send(&out, n, 0, group), -1);
  ASSERT_TRUE(rec.wait(READ_DGRAM, 1));
  EXPECT_EQ(std::string(in.rd_ptr(), in.length()), "mcast");
  EXPECT_EQ(rec.events(READ_DGRAM)[0].from.get_port_number(), sp);
  StopLoop();
  yelvo_platform::CloseHandle(tx);
  // rx's descriptor has had operations: take it out of the proactor first.
  rx.leave(group, "lo");
  ACE_HANDLE h = rx.get_handle();
  rx.set_handle(ACE_INVALID_HANDLE);
  yelvo_platform::CloseHandle(h);
}

TEST_F(ProactorTest, AsynchronousFileWritesAndReads)
{
  std::string path = yelvo_test::TestDirectory() + "/async.dat";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  StartLoop();
  Recorder rec;
  ACE_Asynch_Write_File wf;
  ASSERT_EQ(wf.open(rec, fd, nullptr, proactor_), 0);
  const int kBlocks = 16;
  const size_t kSize = 4096;
  std::vector<ACE_Message_Block*> blocks;
  // Block i holds the letter 'a' + i and belongs at offset i * 4096, so block 3 is all 'd' from
  // 12288. Block 15 goes first: were offsets ignored, the file would begin with 'p' instead of
  // 'a'.
  for (int i = kBlocks - 1; i >= 0; --i)  // out of order on purpose
  {
    auto* mb = new ACE_Message_Block(kSize);
    std::memset(mb->wr_ptr(), 'a' + i, kSize);
    mb->wr_ptr(kSize);
    blocks.push_back(mb);
    ASSERT_EQ(wf.write(*mb, kSize, u_long(i * kSize)), 0);
  }
  ASSERT_TRUE(rec.wait(WRITE_FILE, kBlocks));
  for (auto& e : rec.events(WRITE_FILE))
  {
    EXPECT_EQ(e.success, 1);
    EXPECT_EQ(e.bytes, kSize);
    EXPECT_TRUE(IsLoopThread(e.tid));
  }
  std::string all(kBlocks * kSize, '\0');
  ASSERT_EQ(::pread(fd, &all[0], all.size(), 0), ssize_t(all.size()));
  for (int i = 0; i < kBlocks; ++i)
    EXPECT_EQ(all[size_t(i) * kSize + 17], char('a' + i));

  ACE_Asynch_Read_File rf;
  ASSERT_EQ(rf.open(rec, fd, nullptr, proactor_), 0);
  ACE_Message_Block back(kSize);
  ASSERT_EQ(rf.read(back, kSize, u_long(3 * kSize)), 0);
  ASSERT_TRUE(rec.wait(READ_FILE, 1));
  EXPECT_EQ(back.length(), kSize);
  EXPECT_EQ(back.rd_ptr()[0], 'd');
  StopLoop();
  for (auto* mb : blocks)
    mb->release();
  ::close(fd);
}

}  // namespace
