/*
 * Builds UDP endpoints from a plain set of options and lets a test observe both ends of the
 * traffic. A test fills Options, Start turns them into a config record and a communicator kept
 * together in an Endpoint, and RawSocket plays the peer that sends or watches real datagrams.
 * OnRead and OnWrite store what they get in static recorders chosen by template number, on which
 * the test thread waits or looks under a lock. Those recorders last for the whole process and are
 * not cleared between tests. Fixtures derive from UdpTest, whose SetUp has to run before the first
 * Start.
 */
#ifndef YELVO_TESTS_UDP_SUPPORT_H
#define YELVO_TESTS_UDP_SUPPORT_H

// UDP endpoints made through the factory on free loopback ports, raw
// sockets on 127.0.0.1-3 as peers, recorders for the callbacks. The
// loopback policy is forced before any endpoint opens, so no datagram can
// leave lo. Every wait is bounded.

#include <gtest/gtest.h>

#include <YCommFactory.h>

#include "support/config_record.h"
#include "support/peer_codec.h"

#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo1z.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/YComm_Impl.h"
#include "udp/YUDPComm.h"
#include "udp/YUDPProactor.h"
#include "udp/YUDPReactor.h"
#include "udp/YUdpNetPolicy.h"
#include "support/proc_counts.h"

namespace utest
{
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000)
{
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end)
  {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try after the deadline, so a condition met during the final sleep still counts. With
  // ms at 0 this is the only try.
  return pred();
}

struct Delivery
{
  std::string data;
  void* handle;
  std::thread::id thread;
};

// What one read callback received (callbacks are plain function pointers:
// one recorder per template number).
class Recorder
{
public:
  void add(const char* data, unsigned len, void* handle)
  {
    {
      std::lock_guard<std::mutex> g(m_);
      // Copies the bytes, so the record does not depend on the caller's buffer after the callback
      // returns.
      all_.push_back(Delivery{std::string(data, len), handle, std::this_thread::get_id()});
      if (len == 0)
        ++zeroLength_;
    }
    // Notifies after the lock is released, so the woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  bool WaitCount(size_t n, int ms = 5000)
  {
    std::unique_lock<std::mutex> g(m_);
    // Waits for at least n deliveries, not exactly n, and returns at once if they are already
    // there. To rule out extra ones, check Count or Messages afterwards.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return all_.size() >= n; });
  }
  std::vector<std::string> Messages()
  {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const Delivery& d : all_)
      out.push_back(d.data);
    return out;
  }
  // Returns a copy, because a callback may grow the vector while the test reads it.
  std::vector<Delivery> All()
  {
    std::lock_guard<std::mutex> g(m_);
    return all_;
  }
  size_t Count()
  {
    std::lock_guard<std::mutex> g(m_);
    return all_.size();
  }
  int ZeroLength()
  {
    std::lock_guard<std::mutex> g(m_);
    return zeroLength_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Delivery> all_;
  int zeroLength_ = 0;
};

template <int N>
Recorder& Rec()
{
  // Built on first use, by either the callback or the test thread; the language makes that
  // initialisation thread-safe.
  static Recorder r;
  return r;
}
template <int N>
int OnRead(char* data, unsigned len, void* handle)
{
  Rec<N>().add(data, len, handle);
  return 0;
}

struct WriteLog
{
  std::mutex m;
  std::vector<unsigned> bytes;
  std::vector<void*> handles;
};
template <int N>
WriteLog& Writes()
{
  static WriteLog w;
  return w;
}
template <int N>
int OnWrite(unsigned bytes, void* handle)
{
  // Both vectors grow under one lock, so the same index in each describes the same call.
  std::lock_guard<std::mutex> g(Writes<N>().m);
  Writes<N>().bytes.push_back(bytes);
  Writes<N>().handles.push_back(handle);
  return 0;
}

// ip must be a dotted IPv4 address, as names are not resolved. The port is given in host order.
inline sockaddr_in Addr(const char* ip, uint16_t port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A plain datagram socket bound to ip:port (0: any free port).
class RawSocket
{
public:
  // A failed bind does not throw; ask bound(). On Linux two UDP sockets can share an address and
  // port only if both set SO_REUSEADDR, which is why reuse is on by default.
  explicit RawSocket(const char* ip, uint16_t port = 0, bool reuse = true)
  {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (reuse)
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Asks for 1 MiB so that a burst is less likely to be dropped before the test reads it; the
    // kernel may grant less.
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a = Addr(ip, port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  uint16_t port() const
  {
    // Asks the kernel, since a socket made with port 0 learns its number only from bind. An
    // unbound socket gives 0.
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  bool SendTo(const std::string& data, const char* ip, uint16_t port) const
  {
    sockaddr_in a = Addr(ip, port);
    return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram within ms; false on time-out.
  bool Recv(std::string& out, int ms = 3000, std::string* from = nullptr) const
  {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
      return false;
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut here.
    std::string buf(70000, '\0');
    sockaddr_in a{};
    socklen_t n = sizeof a;
    // MSG_DONTWAIT keeps the wait bounded: Linux can report a socket readable and then discard the
    // datagram, for example on a bad checksum.
    ssize_t rc = ::recvfrom(fd_, &buf[0], buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &n);
    if (rc < 0)
      return false;
    buf.resize(static_cast<size_t>(rc));
    out = buf;
    if (from != nullptr)
    {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      *from = text;
    }
    return true;
  }

private:
  int fd_ = -1;
  bool bound_ = false;
};

// A port free on every loopback address the tests use.
inline uint16_t FreePort()
{
  for (int i = 0; i < 50; ++i)
  {
    // Bound to the wildcard address without SO_REUSEADDR, so the kernel picks a number that
    // clashes with no local address. The probe closes on return, which releases the number for the
    // caller's own bind.
    RawSocket probe("0.0.0.0", 0, false);
    uint16_t p = probe.port();
    if (p != 0)
      return p;
  }
  return 0;
}

struct Options
{
  IMPLEMENTATION_TYPE model = IMPL_ASYNCH;
  COMMTYPE role = COMM_CLIENT;
  DGRAM_TYPE kind = DGRAM_UNICAST;
  uint16_t port = 0;
  std::string server = "127.0.0.1";
  std::string source = "127.0.0.2";
  std::string group;
  int compression = -1;  // -1 off, else a COMPRESSION_TYPE
  bool packing = false;
  int interval = 60000;
  int count = 100;
  int size = 32767;
};

// One communicator and the record it points into.
struct Endpoint
{
  // Declared before comm so that it is destroyed after it: members go in reverse order, and the
  // communicator points into this record.
  yelvo_test::ConfigDataPtr config;
  std::unique_ptr<YComm> comm;
  bool ok() const { return comm != nullptr; }
  YComm* operator->() const { return comm.get(); }
};

inline yelvo_test::ConfigDataPtr MakeConfig(const Options& o)
{
  yelvo_test::ConfigDataPtr c = yelvo_test::NewConfigData(CHNL_UDP);
  c->SetImplType(o.model);
  c->SetCommType(o.role);
  c->SetDgramType(o.kind);
  c->SetPortNo(o.port);
  c->SetServerAdd(o.server.c_str());
  c->SetSourceAdd(o.source.c_str());
  c->SetMultiCastAddr(o.group.c_str());
  if (o.compression >= 0)
  {
    c->EnableCompression();
    c->setCompressionType(static_cast<COMPRESSION_TYPE>(o.compression));
  }
  else
  {
    c->DisableCompression();
  }
  if (o.packing)
    c->EnablePackingAndUnpacking();
  else
    c->DisablePackingAndUnpacking();
  c->SetPacketSendInterval(o.interval);
  c->SetPacketCountThreshold(o.count);
  c->SetPacketSizeThreshold(o.size);
  c->setActivityLogType(YLOG_TRACE);
  return c;
}

inline Endpoint Start(const Options& o)
{
  Endpoint e;
  e.config = MakeConfig(o);
  YCommFactory factory;
  // A null result leaves ok() false, which is how a refused start reaches the test.
  e.comm.reset(factory.StartNetwork(e.config.get()));
  return e;
}

inline YUDPProactor* ProactorOf(const Endpoint& e)
{
  YUDPComm* f = dynamic_cast<YUDPComm*>(e.comm.get());
  YUDPComm_Asynch* v = f != nullptr ? dynamic_cast<YUDPComm_Asynch*>(f->variant()) : nullptr;
  return v != nullptr ? v->handler() : nullptr;
}
// Null for an empty endpoint or another model, since each dynamic_cast passes null on. The
// communicator keeps ownership, so the pointer must not be used after comm is reset.
inline YUDPReactor* ReactorOf(const Endpoint& e)
{
  YUDPComm* f = dynamic_cast<YUDPComm*>(e.comm.get());
  YUDPComm_Strategy* v = f != nullptr ? dynamic_cast<YUDPComm_Strategy*>(f->variant()) : nullptr;
  return v != nullptr ? v->handler() : nullptr;
}

// The handle carries the descriptor number itself, not an address. It goes through intptr_t
// because a 64-bit pointer does not convert directly to int.
inline int Fd(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// No copy is made: s must outlive the call that gets the pointer, and the callee must not write
// through it.
inline unsigned char* U(const std::string& s)
{
  return reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
}

// "xyz" becomes "00003xyz". Five digits limit the payload to 99999 bytes.
inline std::string Record(const std::string& payload)
{
  char h[8];
  std::snprintf(h, sizeof h, "%05u", static_cast<unsigned>(payload.size()));
  return std::string(h, 5) + payload;
}

using yelvo_test::PeerCompress;
using yelvo_test::PeerExpand;

// Bytes that no codec can shrink.
inline std::string Incompressible(size_t n, unsigned seed = 7)
{
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s)
  {
    // A fixed generator, so a failing run repeats with the same bytes. Bits 16 to 23 are used
    // because the low bits of such a generator repeat quickly. Seed 7 gives 3429651764 after the
    // 32-bit wrap, whose shifted value 52332 leaves 108 as the first byte.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Forces the loopback policy for the whole test process.
class UdpTest : public ::testing::Test
{
protected:
  void SetUp() override { yelvo_internal::SetUdpLoopbackForTest(true); }
  // Clears a host name that a test may have set, so it does not reach the next one.
  void TearDown() override { yelvo_internal::SetHostNameForTest(nullptr); }
};

// Threads of this process.
inline size_t ThreadCount() { return yelvo_test::ThreadCount(); }
}  // namespace utest

namespace utest
{
// A group address of this process (tests run in parallel).
inline std::string Group()
{
  // The last part runs from 1 to 200: process 4321 gives 121 + 1, so 239.255.42.122.
  return "239.255.42." + std::to_string(::getpid() % 200 + 1);
}

// Joins group on lo.
inline bool JoinGroup(const RawSocket& s, const std::string& group)
{
  ip_mreq m{};
  ::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
  // Names the loopback interface; with no interface given, the kernel would choose one by its
  // routes.
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  return ::setsockopt(s.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

// Nothing arrives within ms.
inline bool Silent(const RawSocket& s, int ms = 300)
{
  std::string ignored;
  // A datagram that does arrive is taken off the socket and lost. A silent socket costs the full
  // ms.
  return !s.Recv(ignored, ms);
}
}  // namespace utest

#endif
