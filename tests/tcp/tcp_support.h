/*
 * Lets a test drive a real server over loopback sockets and check both directions byte by byte.
 * Inbound, Frame and Record build the bytes, SendAll writes them, and the server's read callback
 * puts each delivery into the one process-wide Recorder, where the test thread waits for it.
 * Outbound, the test writes through Server::comm and reads the peer socket with RecvN or
 * StreamReader. Because the Recorder is shared by all servers in the process, a test resets it
 * before starting its own. Server::start must succeed before port, comm or impl are used.
 */
#ifndef YELVO_TESTS_TCP_SUPPORT_H
#define YELVO_TESTS_TCP_SUPPORT_H

// A proactor TCP server on an ephemeral loopback port, raw-socket peers that
// speak the frame format, and a recorder for the read callback. Every wait
// is bounded.

#include <gtest/gtest.h>

#include <YCommFactory.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo1z.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_codec.h"
#include "tcp/YTCPComm.h"
#include "tcp/YTCPComm_Asynch_Server.h"

namespace ttest
{
using Clock = std::chrono::steady_clock;

// The descriptor's number itself travels as the callback's opaque pointer, so it is cast back and
// never dereferenced: Fd(H(7)) is 7. Going through intptr_t matches the pointer's width.
inline void* H(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }
inline int Fd(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

struct Delivery
{
  int handle;
  std::string data;
  std::thread::id thread;
};

// What the read callback received, process-wide (callbacks are plain
// function pointers).
class Recorder
{
public:
  // A function-local static: built on first use, and that initialisation is thread-safe even when
  // a delivering thread gets here first.
  static Recorder& get()
  {
    static Recorder r;
    return r;
  }
  void reset()
  {
    std::lock_guard<std::mutex> g(m_);
    all_.clear();
    // The hook goes too, so one test's hook is not picked up by deliveries of the next.
    hook_ = nullptr;
  }
  // Called on the delivering thread. The bytes are copied into the record, so it does not depend
  // on the caller's buffer after the return.
  void add(int handle, const char* data, unsigned len)
  {
    std::function<void(int, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> g(m_);
      all_.push_back(Delivery{handle, std::string(data, len), std::this_thread::get_id()});
      // Copied under the lock but called after its release: m_ is not recursive, so a hook that
      // calls back into the Recorder would otherwise deadlock. Waiters are notified before the
      // hook runs, so a test that sees the record cannot assume the hook has finished.
      hook = hook_;
    }
    cv_.notify_all();
    if (hook)
      hook(handle, std::string(data, len));
  }
  // Runs on the delivering thread after the record is kept.
  void setHook(std::function<void(int, const std::string&)> hook)
  {
    std::lock_guard<std::mutex> g(m_);
    hook_ = hook;
  }
  // The predicate runs with m_ held and must look only at the vector it is given; calling all() or
  // zeroCount() from it would deadlock. It is tested before the first wait, so deliveries that
  // came earlier count. False means it still did not hold at the time-out.
  bool waitFor(std::function<bool(const std::vector<Delivery>&)> pred, int ms = 10000)
  {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(all_); });
  }
  bool waitCount(size_t n, int ms = 10000)
  {
    return waitFor([n](const std::vector<Delivery>& v) { return v.size() >= n; }, ms);
  }
  std::vector<Delivery> all()
  {
    std::lock_guard<std::mutex> g(m_);
    return all_;
  }
  // Payloads of one handle in delivery order. Zero-length deliveries are left out unless withEmpty
  // is set, since they carry no message.
  std::vector<std::string> dataFor(int handle, bool withEmpty = false)
  {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (auto& d : all_)
      if (d.handle == handle && (withEmpty || !d.data.empty()))
        out.push_back(d.data);
    return out;
  }
  // Counts zero-length deliveries; handle -1 counts them over all connections.
  size_t zeroCount(int handle = -1)
  {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto& d : all_)
      if (d.data.empty() && (handle == -1 || d.handle == handle))
        ++n;
    return n;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Delivery> all_;
  std::function<void(int, const std::string&)> hook_;
};

inline int OnRead(char* data, unsigned int len, void* handle)
{
  Recorder::get().add(Fd(handle), data, len);
  return 0;
}

// Polls pred every 2 ms for at most ms.
inline bool Eventually(std::function<bool()> pred, int ms = 10000)
{
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end)
  {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and with ms of 0 the predicate runs exactly once.
  return pred();
}

// The frame header of each kind, written by hand.
inline std::string Header(int kind, uint32_t len)
{
  // A length of 300 (0x012C) gives the bytes 00 00 01 2C here, 2C 01 00 00 in the LSB-first
  // branch, and the text "00300" in the string form.
  if (kind == FRAGMENTATION_MSB_FIRST)
    return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  if (kind == FRAGMENTATION_LSB_FIRST)
    return std::string{char(len), char(len >> 8), char(len >> 16), char(len >> 24)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", len);
  // Exactly five characters, without the terminator; the text form therefore holds lengths up to
  // 99999.
  return std::string(buf, 5);
}

// One message inside a packed batch, with its own five-digit length whatever the outer frame's
// kind. Record("bravo") is "00005bravo", and an uncompressed string frame around it is
// "0001000005bravo".
inline std::string Record(const std::string& msg) { return Header(FRAGMENTATION_STRING, msg.size()) + msg; }

// One frame: body compressed with type (-1: compression off), then framed.
inline std::string Frame(int kind, int compression, const std::string& body)
{
  // Compression comes first because the header counts the bytes on the wire, not those of the
  // original body.
  std::string c = yelvo_test::PeerCompress(compression, body);
  return Header(kind, c.size()) + c;
}

// Returns a connected socket the caller must close, or -1 with nothing left open.
inline int Connect(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
  {
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  // With Nagle's algorithm off, small sends are not held back to be merged, so a test that cuts a
  // stream into chunks gets them out promptly.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const std::string& s)
{
  size_t off = 0;
  while (off < s.size())
  {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test process.
    ssize_t k = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    off += size_t(k);
  }
  return true;
}

// Exactly n bytes, or what came before the time-out or the close.
inline std::string RecvN(int fd, size_t n, int ms = 10000)
{
  std::string out;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (out.size() < n)
  {
    // The time left is worked out anew each round, so ms bounds the whole call rather than each
    // read.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0)
      break;
    // Never asks for more than is still missing, so the bytes of a following frame stay in the
    // socket for the next call.
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t k = ::recv(fd, buf, want, 0);
    if (k <= 0)
      break;
    out.append(buf, size_t(k));
  }
  return out;
}

// True when the peer's side reads end-of-stream (or a reset) within ms.
inline bool SeesClose(int fd, int ms = 5000)
{
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (Clock::now() < end)
  {
    pollfd p{fd, POLLIN, 0};
    // Waits in 50 ms slices so that the deadline is checked even on a silent connection. Data that
    // arrives before the close is read and thrown away.
    if (::poll(&p, 1, 50) <= 0)
      continue;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0)
      return true;
  }
  return false;
}

inline uint16_t LocalPort(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}
inline uint16_t PeerPort(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}
inline bool FdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What both ends of a test connection set the same way.
struct LinkOptions
{
  bool compression = false;
  COMPRESSION_TYPE compressionType = COMPRESSION_LZO_1Z;
  FRAGMENTATION_TYPE kind = FRAGMENTATION_STRING;
  bool packing = true;
  bool unpacking = true;
  bool raw = false;
  int sizeThreshold = 32767;
};

// A loopback proactor record with the link's codec, framing and batching.
// Raw mode is the no-delay socket property: props must outlive cfg.
inline void ConfigureLink(YCommFactoryConfigData& cfg, CYSocketProperties& props, COMMTYPE role,
                          const LinkOptions& o)
{
  cfg.SetCommType(role);
  cfg.SetImplType(IMPL_ASYNCH);
  cfg.SetServerAdd("127.0.0.1");
  if (o.compression)
    cfg.EnableCompression();
  else
    cfg.DisableCompression();
  cfg.setCompressionType(o.compressionType);
  cfg.SetFragmentationType(o.kind);
  if (o.packing)
    cfg.EnableDataPacking();
  else
    cfg.DisableDataPacking();
  if (o.unpacking)
    cfg.EnableDataUnPacking();
  else
    cfg.DisableDataUnPacking();
  cfg.SetPacketSizeThreshold(o.sizeThreshold);
  if (o.raw)
  {
    props.SetNoDelay(true);
    cfg.SetSocketProperties(&props);
  }
}

struct Options : LinkOptions
{
  COMMTYPE role = COMM_SERVER;
  unsigned backlog = 5;
  bool readCallback = true;
};

// A server made through the factory on 127.0.0.1, port chosen by the system.
class Server
{
public:
  explicit Server(const Options& o = Options()) : cfg(CHNL_TCP), opts(o)
  {
    ConfigureLink(cfg, props, o.role, o);
    // Port 0 lets the system pick a free one; start() reads the real number back from the
    // listening socket.
    cfg.SetPortNo(0);
    cfg.setTCPServerBackLog(o.backlog);
  }
  ~Server() { stop(); }

  // On false, comm may already exist; stop() or the destructor cleans it up.
  bool start()
  {
    YCommFactory factory;
    comm = factory.CreateInstance(&cfg);
    if (comm == nullptr || comm->Initialize(nullptr) == -1)
      return false;
    // The dynamic_cast gives null when the variant is not the asynchronous server, and start()
    // then fails instead of leaving impl unusable.
    impl = dynamic_cast<YTCPComm_Asynch_Server*>(static_cast<YTCPComm*>(comm)->variant());
    if (impl == nullptr)
      return false;
    if (impl->listenHandle() != ACE_INVALID_HANDLE)
      port = LocalPort(impl->listenHandle());
    if (opts.readCallback)
      comm->AsynchRead(OnRead, true);
    return true;
  }
  // Can be called repeatedly, as the destructor does after an explicit stop. impl is only a view
  // into comm, so it is cleared with it and not deleted; handles() and the wait methods test it
  // for null.
  void stop()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
      comm = nullptr;
      impl = nullptr;
    }
  }

  // The server-side socket of a peer (matched by port), once accepted.
  int handleOf(int peer, int ms = 5000)
  {
    // The peer's local port is the remote port seen by the server's accepted socket, which pairs
    // the two ends. The peer must be connected. The result is -1 if no match turns up in time.
    const uint16_t want = LocalPort(peer);
    int found = -1;
    Eventually(
        [&] {
          for (int h : handles())
            if (PeerPort(h) == want)
            {
              found = h;
              return true;
            }
          return false;
        },
        ms);
    return found;
  }
  std::vector<int> handles()
  {
    std::vector<int> out;
    if (impl == nullptr)
      return out;
    // The context map is read under the server's own mutex. The result is a snapshot: a connection
    // may go as soon as the lock is released.
    YLockGuard g(impl->serverMutex());
    auto* map = impl->acceptor()->getContextMap();
    if (map == nullptr)
      return out;
    for (auto it = map->begin(); it != map->end(); ++it)
      out.push_back((*it).ext_id_);
    return out;
  }
  // Satisfied by n clients or more, not exactly n.
  bool waitClients(int n, int ms = 10000)
  {
    return Eventually([&] { return impl != nullptr && impl->clientCount() >= n; }, ms);
  }
  bool waitStoreEmpty(int ms = 10000)
  {
    return Eventually([&] { return impl != nullptr && impl->storedPackets() == 0; }, ms);
  }

  YCommFactoryConfigData cfg;
  CYSocketProperties props;
  Options opts;
  YComm* comm = nullptr;
  YTCPComm_Asynch_Server* impl = nullptr;
  uint16_t port = 0;
};

// Messages in a stream of five-digit frames (compression off) of batches.
class StreamReader
{
public:
  explicit StreamReader(int fd) : fd_(fd) {}
  // Reads until n messages are there or ms pass.
  std::vector<std::string> read(size_t n, int ms = 10000)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (msgs_.size() < n && Clock::now() < end)
    {
      // Waits up to 50 ms for a single byte, which keeps the deadline checked; the loop below then
      // drains whatever else is there without blocking.
      std::string more = RecvN(fd_, 1, 50);
      if (more.empty())
        continue;
      buf_ += more;
      pollfd p{fd_, POLLIN, 0};
      char tmp[65536];
      while (::poll(&p, 1, 0) > 0)
      {
        ssize_t k = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        if (k <= 0)
          break;
        buf_.append(tmp, size_t(k));
      }
      parse();
    }
    return msgs_;
  }
  // Frames taken apart so far.
  int frames() const { return frames_; }

private:
  void parse()
  {
    while (buf_.size() >= 5)
    {
      size_t len = std::stoul(buf_.substr(0, 5));
      // An incomplete frame stays in buf_ with its header, and the next call parses it again from
      // the start.
      if (buf_.size() < 5 + len)
        return;
      std::string body = buf_.substr(5, len);
      buf_.erase(0, 5 + len);
      ++frames_;
      // Splits the batch into its records. For "0002000005alpha00005bravo" len is 20; p goes 0,
      // 10, 20, giving two messages and one frame.
      for (size_t p = 0; p + 5 <= body.size();)
      {
        size_t r = std::stoul(body.substr(p, 5));
        msgs_.push_back(body.substr(p + 5, r));
        p += 5 + r;
      }
    }
  }
  int fd_;
  int frames_ = 0;
  std::string buf_;
  std::vector<std::string> msgs_;
};

// Closes the raw peers a test opened.
struct Peers
{
  std::vector<int> fds;
  Peers() = default;
  Peers(const Peers&) = delete;  // one owner closes the sockets
  Peers& operator=(const Peers&) = delete;
  ~Peers()
  {
    for (int fd : fds)
      ::close(fd);
  }
  // A failed connect returns -1 and is not stored. Stored sockets are closed by the destructor, so
  // a test that closes one itself must also take it out of fds, or the number could by then belong
  // to another descriptor.
  int add(uint16_t port)
  {
    int fd = Connect(port);
    if (fd >= 0)
      fds.push_back(fd);
    return fd;
  }
};
}  // namespace ttest

#endif
