// The libzmq peer on loopback TCP: PUSH/PULL throughput, PUB/SUB fan-out,
// REQ/REP latency, with the same workloads as yelvo_tcp_bench.
#include "bench_common.h"

#include <zmq.h>

#include <atomic>
#include <cstring>

using namespace tbench;

namespace
{
// The wildcard lets the system pick a free port, so ZMQ_LAST_ENDPOINT is read back to get the
// concrete address the connecting sockets need. The option value is null-terminated, which lets
// the buffer convert straight to a string.
std::string Bind(void* s)
{
  zmq_bind(s, "tcp://127.0.0.1:*");
  char ep[256];
  size_t n = sizeof ep;
  zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, ep, &n);
  return ep;
}

// Zero means no high-water mark. Call it before bind or connect, because libzmq applies these
// limits only to later connections. With a limit, a PUB socket drops messages for a slow
// subscriber, and PubSub's counting loop would then wait for messages that never come.
void NoLimits(void* s)
{
  int zero = 0;
  zmq_setsockopt(s, ZMQ_SNDHWM, &zero, sizeof zero);
  zmq_setsockopt(s, ZMQ_RCVHWM, &zero, sizeof zero);
}

void PushPull(void* ctx, size_t size, int pushers)
{
  void* pull = zmq_socket(ctx, ZMQ_PULL);
  NoLimits(pull);
  const std::string ep = Bind(pull);
  const long total = ThroughputMessages(size);
  // Integer division drops the remainder, so the receiver must wait for per * pushers and not
  // total: 10 messages over 4 pushers gives 2 each, 8 in all.
  const long per = total / pushers;
  std::vector<void*> pushes;
  for (int i = 0; i < pushers; ++i)
  {
    pushes.push_back(zmq_socket(ctx, ZMQ_PUSH));
    NoLimits(pushes.back());
    zmq_connect(pushes.back(), ep.c_str());
  }
  // One message each to be sure every pusher is connected.
  for (void* p : pushes)
    zmq_send(p, "x", 1, 0);
  char buf[2048];
  // Taking exactly one message per pusher keeps the warm-up out of the timed count.
  for (int i = 0; i < pushers; ++i)
    zmq_recv(pull, buf, sizeof buf, 0);
  const std::string msg(size, 'z');
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  // A libzmq socket must not be used by two threads at once, so each thread gets its own, and i is
  // captured by value because the loop variable moves on.
  for (int i = 0; i < pushers; ++i)
    ts.emplace_back([&, i] {
      for (long k = 0; k < per; ++k)
        zmq_send(pushes[i], msg.data(), msg.size(), 0);
    });
  long got = 0;
  while (got < per * pushers && zmq_recv(pull, buf, sizeof buf, 0) >= 0)
    ++got;
  // The clock stops at the last receive, before the joins.
  auto t1 = Clock::now();
  for (auto& t : ts)
    t.join();
  Throughput("thr.zmq_pushpull." + std::to_string(size) + "." + std::to_string(pushers), got,
             long(got * size), Seconds(t0, t1));
  int zero = 0;
  for (void* p : pushes)
  {
    // Zero linger drops anything unsent at close, so zmq_ctx_term in main cannot block on it.
    zmq_setsockopt(p, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(p);
  }
  zmq_setsockopt(pull, ZMQ_LINGER, &zero, sizeof zero);
  zmq_close(pull);
}

void PubSub(void* ctx, int subscribers)
{
  void* pub = zmq_socket(ctx, ZMQ_PUB);
  NoLimits(pub);
  const std::string ep = Bind(pub);
  std::atomic<int> ready{0};
  std::atomic<long> delivered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < subscribers; ++i)
    ts.emplace_back([&] {
      void* sub = zmq_socket(ctx, ZMQ_SUB);
      NoLimits(sub);
      zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
      zmq_connect(sub, ep.c_str());
      char buf[256];
      // Warm-up messages until the subscription is in place.
      while (zmq_recv(sub, buf, sizeof buf, 0) >= 0 && buf[0] != 'w')
      {
      }
      ++ready;
      long got = 0;
      // Warm-up messages still queued are read but not counted; only those starting with 'm' move
      // the loop towards its end.
      while (got < kFanoutMessages && zmq_recv(sub, buf, sizeof buf, 0) >= 0)
        if (buf[0] == 'm')
          ++got;
      delivered += got;
      int zero = 0;
      zmq_setsockopt(sub, ZMQ_LINGER, &zero, sizeof zero);
      zmq_close(sub);
    });
  // PUB discards messages for subscriptions it has not seen yet, so the warm-up repeats until
  // every subscriber has received one.
  while (ready.load() < subscribers)
  {
    zmq_send(pub, "w", 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One tag byte plus 99 of filler makes the 100 bytes used in the byte total below.
  const std::string msg = "m" + std::string(99, 'p');
  auto t0 = Clock::now();
  for (int k = 0; k < kFanoutMessages; ++k)
    zmq_send(pub, msg.data(), msg.size(), 0);
  for (auto& t : ts)
    t.join();
  // Taken after the joins, so the time runs until the slowest subscriber is done.
  auto t1 = Clock::now();
  (void)go;
  Throughput("fan.zmq_pubsub." + std::to_string(subscribers), delivered.load(), delivered.load() * 100,
             Seconds(t0, t1));
  int zero = 0;
  zmq_setsockopt(pub, ZMQ_LINGER, &zero, sizeof zero);
  zmq_close(pub);
}

void ReqRep(void* ctx)
{
  void* rep = zmq_socket(ctx, ZMQ_REP);
  const std::string ep = Bind(rep);
  std::thread echo([&] {
    char buf[128];
    // Must equal the requester's round count, or one side would wait forever. The first 1000
    // rounds are warm-up and leave no sample.
    for (int i = 0; i < kLatencyRounds + 1000; ++i)
    {
      int n = zmq_recv(rep, buf, sizeof buf, 0);
      if (n < 0)
        return;
      zmq_send(rep, buf, size_t(n), 0);
    }
  });
  void* req = zmq_socket(ctx, ZMQ_REQ);
  zmq_connect(req, ep.c_str());
  const std::string msg(64, 'r');
  char buf[128];
  std::vector<long> ns;
  for (int i = 0; i < kLatencyRounds + 1000; ++i)
  {
    auto t0 = Clock::now();
    zmq_send(req, msg.data(), msg.size(), 0);
    zmq_recv(req, buf, sizeof buf, 0);
    auto t1 = Clock::now();
    if (i >= 1000)
      ns.push_back(long(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  // The echo thread uses rep, so it has to finish before rep is closed.
  echo.join();
  zmq_close(req);
  zmq_close(rep);
  Latency("lat.zmq_reqrep", ns);
}
}  // namespace

int main()
{
  void* ctx = zmq_ctx_new();
  for (size_t size : {size_t(100), size_t(1024)})
    for (int pushers : {1, 4})
      PushPull(ctx, size, pushers);
  for (int k : {1, 8, 64})
    PubSub(ctx, k);
  ReqRep(ctx);
  zmq_ctx_term(ctx);
  return 0;
}
