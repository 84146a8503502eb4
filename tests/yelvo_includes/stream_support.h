#ifndef YELVO_TESTS_YELVO_INCLUDES_STREAM_SUPPORT_H
#define YELVO_TESTS_YELVO_INCLUDES_STREAM_SUPPORT_H

// Fixtures for the stream handler: a handler on one end of a loopback TCP
// connection or a socketpair and a raw socket on the other, a callback
// recorder, a private select reactor and a completion-layer proactor with
// their loop threads, and a process-wide ACE_Log_Msg capture. Every wait is
// bounded.

#include <gtest/gtest.h>

#include "yelvo_includes/YYelvo_Svc_Handler.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Strategies_T.h>
#include <ace/Thread_Manager.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/Proactor_Impl.h>

#include "platform/proactor/YProactorFactory.h"
#include "support/ace_backend.h"
#include "yelvo_includes/YAbstractAC.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

namespace stest
{
using Clock = std::chrono::steady_clock;
using Handler = YYelvo_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>;

inline void* H(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }
inline int Fd(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// Waits (bounded) until pred holds; true when it did.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 10000)
{
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred())
  {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A handler that counts its destructions.
class CountedHandler : public Handler
{
public:
  CountedHandler() {}
  explicit CountedHandler(ACE_Thread_Manager* tm) : Handler(tm) {}
  ~CountedHandler() override { ++destroyed(); }
  static std::atomic<int>& destroyed()
  {
    static std::atomic<int> n{0};
    return n;
  }
};

struct Call
{
  std::string data;
  unsigned length;
  int handle;
  std::thread::id thread;
};

// What the callbacks received, process-wide (they are plain function
// pointers). An optional hook runs inside each read callback.
class Recorder
{
public:
  static Recorder& get()
  {
    static Recorder r;
    return r;
  }
  static int OnRead(char* data, unsigned int len, void* h)
  {
    Recorder& r = get();
    std::function<void(const Call&)> hook;
    Call c{std::string(data, len), len, Fd(h), std::this_thread::get_id()};
    {
      std::lock_guard<std::mutex> g(r.m_lock);
      r.m_reads.push_back(c);
      hook = r.m_hook;
    }
    r.m_cv.notify_all();
    if (hook)
      hook(c);
    return 0;
  }
  static int OnWrite(unsigned int bytes, void* h)
  {
    Recorder& r = get();
    {
      std::lock_guard<std::mutex> g(r.m_lock);
      r.m_writes.push_back(Call{std::string(), bytes, Fd(h), std::this_thread::get_id()});
    }
    r.m_cv.notify_all();
    return 0;
  }
  void setHook(std::function<void(const Call&)> hook)
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_hook = std::move(hook);
  }
  std::vector<Call> reads()
  {
    std::lock_guard<std::mutex> g(m_lock);
    return m_reads;
  }
  std::vector<Call> writes()
  {
    std::lock_guard<std::mutex> g(m_lock);
    return m_writes;
  }
  size_t zeroCalls()
  {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const Call& c : m_reads)
      n += c.length == 0 ? 1 : 0;
    return n;
  }
  bool waitReads(size_t n, int ms = 10000)
  {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_reads.size() >= n; });
  }
  bool waitWrites(size_t n, int ms = 10000)
  {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_writes.size() >= n; });
  }

private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Call> m_reads;
  std::vector<Call> m_writes;
  std::function<void(const Call&)> m_hook;
};

// A private select reactor and its loop thread (which calls owner() first).
class ReactorLoop
{
public:
  ReactorLoop() : m_reactor(new ACE_Select_Reactor, true)
  {
    std::promise<std::thread::id> started;
    auto f = started.get_future();
    m_thread = std::thread([this, &started] {
      m_reactor.owner(ACE_Thread::self());
      started.set_value(std::this_thread::get_id());
      m_reactor.run_reactor_event_loop();
    });
    m_id = f.get();
  }
  ~ReactorLoop() { stop(); }
  void stop()
  {
    if (!m_thread.joinable())
      return;
    m_reactor.end_reactor_event_loop();
    m_thread.join();
  }
  ACE_Reactor* reactor() { return &m_reactor; }
  std::thread::id id() const { return m_id; }

private:
  ACE_Reactor m_reactor;
  std::thread m_thread;
  std::thread::id m_id;
};

// A proactor of the completion layer and its loop thread.
class ProactorLoop
{
public:
  ProactorLoop() : m_proactor(yelvo_platform::CreateProactor())
  {
    std::promise<std::thread::id> started;
    auto f = started.get_future();
    m_thread = std::thread([this, &started] {
      started.set_value(std::this_thread::get_id());
      m_proactor->proactor_run_event_loop();
    });
    m_id = f.get();
  }
  ~ProactorLoop()
  {
    stop();
    delete m_proactor;
  }
  void stop()
  {
    if (!m_thread.joinable())
      return;
    m_proactor->proactor_end_event_loop();
    m_thread.join();
  }
  ACE_Proactor* proactor() { return m_proactor; }
  std::thread::id id() const { return m_id; }

private:
  ACE_Proactor* m_proactor;
  std::thread m_thread;
  std::thread::id m_id;
};

// A connected pair: [0] for the handler, [1] the raw peer.
struct SocketPairFds
{
  int fd[2];
};

inline SocketPairFds LoopbackPair()
{
  SocketPairFds p{{-1, -1}};
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0)
  {
    if (ls >= 0)
      ::close(ls);
    return p;
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
  {
    p.fd[0] = ::accept(ls, nullptr, nullptr);
    p.fd[1] = c;
  }
  else
    ::close(c);
  ::close(ls);
  return p;
}

inline SocketPairFds UnixPair()
{
  SocketPairFds p{{-1, -1}};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, p.fd) != 0)
    p.fd[0] = p.fd[1] = -1;
  return p;
}

// Writes all of s to fd (blocking, no SIGPIPE).
inline bool WriteAll(int fd, const std::string& s)
{
  size_t at = 0;
  while (at < s.size())
  {
    ssize_t k = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (k <= 0)
      return false;
    at += static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes from fd within ms; what arrived.
inline std::string ReadN(int fd, size_t n, int ms = 10000)
{
  std::string out;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (out.size() < n && Clock::now() < end)
  {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0)
      continue;
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t k = ::recv(fd, buf, want, 0);
    if (k <= 0)
      break;
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

// Bytes waiting on fd right now (non-blocking), up to 64 KiB.
inline std::string ReadAvailable(int fd)
{
  char buf[65536];
  ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return k > 0 ? std::string(buf, static_cast<size_t>(k)) : std::string();
}

// A five-digit frame around body, compression off.
inline std::string Frame5(const std::string& body)
{
  char h[6];
  std::snprintf(h, sizeof h, "%05u", static_cast<unsigned>(body.size()));
  return std::string(h, 5) + body;
}

// The three receive modes, activated the way the concurrency strategies do.
enum Mode
{
  REACTOR,
  THREAD,
  PROACTOR
};

inline const char* ModeName(Mode m) { return m == REACTOR ? "Reactor" : m == THREAD ? "Thread" : "Proactor"; }

// A handler of type HT on fd, callbacks set, activated in mode m. Returns it
// holding the creator's reference, or null when activation failed.
// prepare runs first, for the holders (they are set before activation).
template <class HT>
HT* Activate(Mode m, int fd, ReactorLoop& r, ProactorLoop& p, bool callbacks = true,
             const std::function<void(HT*)>& prepare = nullptr)
{
  HT* h = new HT;
  if (prepare)
    prepare(h);
  h->peer().set_handle(fd);
  if (callbacks)
  {
    h->setReadCallback(&Recorder::OnRead);
    h->setWriteCallback(&Recorder::OnWrite);
  }
  int rc = -1;
  if (m == REACTOR)
  {
    h->reactor(r.reactor());
    ACE_Reactive_Strategy<HT> s(r.reactor());
    rc = s.activate_svc_handler(h, 0);
  }
  else if (m == THREAD)
  {
    h->reactor(r.reactor());
    ACE_Thread_Strategy<HT> s(ACE_Thread_Manager::instance(), THR_NEW_LWP | THR_DETACHED, 1);
    rc = s.activate_svc_handler(h, 0);
  }
  else
  {
    h->proactor(p.proactor());
    rc = h->open_asynch_streams();
    if (rc == 0)
    {
      ACE_Concurrency_Strategy<HT> s;
      rc = s.activate_svc_handler(h, 0);
    }
  }
  if (rc != 0)
  {
    h->release_ref();
    return nullptr;
  }
  return h;
}

// Every ACE_Log_Msg record of every thread while it lives.
class LogCapture : public yelvo_test::AceBackend
{
public:
  struct Record
  {
    ACE_Log_Priority priority;
    std::string text;
  };
  ssize_t log(ACE_Log_Record& rec) override
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_records.push_back(Record{static_cast<ACE_Log_Priority>(rec.type()), rec.msg_data()});
    return 0;
  }
  std::vector<Record> records()
  {
    std::lock_guard<std::mutex> g(m_lock);
    return m_records;
  }
  // Records at priority whose text contains part.
  size_t count(ACE_Log_Priority priority, const std::string& part)
  {
    size_t n = 0;
    for (const Record& r : records())
      n += r.priority == priority && r.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

private:
  std::mutex m_lock;
  std::vector<Record> m_records;
};
}  // namespace stest

#endif
