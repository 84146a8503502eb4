// Event loop control, timers, teardown, scale and the process-wide proactor.
#include "proactor_test_support.h"

#include <ace/Asynch_Acceptor.h>

#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/proactor/YEpollProactor.h"
#include "support/proc_counts.h"

using namespace ptest;

namespace
{
int ThreadCount() { return static_cast<int>(yelvo_test::ThreadCount()); }

TEST_F(ProactorTest, TimersFireOnLoopThreads)
{
  StartLoop();
  Recorder rec;
  int tag = 7;
  ASSERT_NE(proactor_->schedule_timer(rec, &tag, ACE_Time_Value(0, 20000)), -1);
  ASSERT_TRUE(rec.wait(TIMER, 1));
  Event e = rec.events(TIMER)[0];
  EXPECT_EQ(e.act, &tag);
  EXPECT_TRUE(IsLoopThread(e.tid));

  Recorder rep;
  long id = proactor_->schedule_repeating_timer(rep, nullptr, ACE_Time_Value(0, 5000));
  ASSERT_NE(id, -1);
  ASSERT_TRUE(rep.wait(TIMER, 3));
  // A repeating timer keeps its id after it expires, so one cancel is still found and returns 1.
  // It has to go before rep, the handler it calls, leaves scope.
  EXPECT_EQ(proactor_->cancel_timer(id), 1);
}

TEST_F(ProactorTest, EndFromAnotherThreadStopsEveryLoopThreadAndResetRestarts)
{
  StartLoop(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proactor_->proactor_end_event_loop(), 0);
  for (auto& t : threads_)
    t.join();  // bounded by the alarm
  // The threads are already joined, and joining a std::thread twice throws, so the list is emptied
  // before it is used again.
  threads_.clear();
  EXPECT_EQ(proactor_->proactor_event_loop_done(), 1);

  // The end flag stays set until this call, and loop threads started without it would return at
  // once. The write further down shows that the new threads do deliver completions.
  proactor_->proactor_reset_event_loop();
  StartLoop(2);
  auto p = TcpPair();
  Recorder rec;
  ACE_Asynch_Write_Stream ws;
  ASSERT_EQ(ws.open(rec, p.first, nullptr, proactor_), 0);
  ACE_Message_Block mb(8);
  mb.wr_ptr(8);
  ASSERT_EQ(ws.write(mb, 8), 0);
  EXPECT_TRUE(rec.wait(WRITE, 1));
  StopLoop();
  yelvo_platform::CloseHandle(p.first);
  ::close(p.second);
}

TEST_F(ProactorTest, TimedLoopRunsForItsWholeTime)
{
  ACE_Time_Value tv(0, 150000);
  auto t0 = std::chrono::steady_clock::now();
  // The loop runs on the test's own thread and takes the time it used off tv, which therefore ends
  // at zero. The check allows 5 ms less than the 150 ms asked for.
  proactor_->proactor_run_event_loop(tv);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 145);  // it must not give up before its time is out
  EXPECT_EQ(tv, ACE_Time_Value::zero);
}

TEST_F(ProactorTest, NoThreadPerOperationOrConnection)
{
  StartLoop();
  // Taken after StartLoop(), so the loop threads are part of the count and only threads added by
  // the 200 reads could change it.
  int before = ThreadCount();
  std::vector<std::pair<int, int>> pairs;
  Recorder rec;
  std::vector<std::unique_ptr<ACE_Asynch_Read_Stream>> streams;
  std::vector<std::unique_ptr<ACE_Message_Block>> blocks;
  for (int i = 0; i < 200; ++i)
  {
    pairs.push_back(TcpPair());
    streams.emplace_back(new ACE_Asynch_Read_Stream);
    blocks.emplace_back(new ACE_Message_Block(16));
    ASSERT_EQ(streams.back()->open(rec, pairs.back().first, nullptr, proactor_), 0);
    // Half the reads ask for 16 bytes and half for none. No peer sends, so all of them stay
    // pending until CloseHandle() ends them, one completion each.
    ASSERT_EQ(streams.back()->read(*blocks.back(), i % 2 ? 16 : 0), 0);
  }
  EXPECT_EQ(ThreadCount(), before);
  for (auto& p : pairs)
    yelvo_platform::CloseHandle(p.first);
  ASSERT_TRUE(rec.wait(READ, pairs.size()));
  for (auto& p : pairs)
    ::close(p.second);
}

TEST(ProactorTeardown, DestroyWithEverythingPending)
{
  ::alarm(60);
  ACE_Proactor* p = yelvo_platform::CreateProactor();
  ASSERT_NE(p, nullptr);
  std::thread loop([p] { p->proactor_run_event_loop(); });

  auto pair = TcpPair();
  Recorder alive;
  // On the heap so that the handler and its block can be destroyed while their read is still
  // pending.
  auto* gone = new Recorder;
  auto* goneBlock = new ACE_Message_Block(64);
  ACE_Asynch_Read_Stream rs, rs2;
  ASSERT_EQ(rs.open(alive, pair.first, nullptr, p), 0);
  ASSERT_EQ(rs2.open(*gone, pair.first, nullptr, p), 0);
  ACE_Message_Block mb(64);
  ASSERT_EQ(rs.read(mb, 0), 0);
  ASSERT_EQ(rs2.read(*goneBlock, 64), 0);
  ACE_Asynch_Acceptor<ACE_Service_Handler> acceptor;
  ASSERT_EQ(acceptor.open(ACE_INET_Addr(u_short(0), "127.0.0.1"), 0, false, 5, 1, p), 0);
  Recorder timers;
  ASSERT_NE(p->schedule_repeating_timer(timers, nullptr, ACE_Time_Value(0, 1000)), -1);
  ASSERT_NE(p->schedule_timer(timers, nullptr, ACE_Time_Value(3600)), -1);
  ASSERT_TRUE(timers.wait(TIMER, 3));

  // A handler and its buffer that go away first must never be touched.
  delete gone;
  goneBlock->release();

  p->proactor_end_event_loop();
  loop.join();
  delete p;  // pending accepts complete (ECANCELED), releasing their blocks
  // Nothing was ever sent to this socket, so the teardown alone ended the read, and it did so
  // exactly once.
  EXPECT_EQ(alive.count(READ), 1u);
  EXPECT_EQ(alive.events(READ)[0].error, unsigned(ECANCELED));
  ::close(pair.first);
  ::close(pair.second);
  ::alarm(0);
}

TEST(ProactorTeardown, RepeatingTimerNeverOutlivesTheProactor)
{
  ::alarm(60);
  // A 200 microsecond period gives up to about 15 expiries in the 3 ms sleep, so the loop can end
  // with one under way. Repeating it 20 times varies the moment, and timers outlives p in each
  // round.
  for (int i = 0; i < 20; ++i)
  {
    ACE_Proactor* p = yelvo_platform::CreateProactor();
    ASSERT_NE(p, nullptr);
    Recorder timers;
    std::thread loop([p] { p->proactor_run_event_loop(); });
    ASSERT_NE(p->schedule_repeating_timer(timers, nullptr, ACE_Time_Value(0, 200)), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    p->proactor_end_event_loop();
    loop.join();
    delete p;
  }
  ::alarm(0);
}

// ACE's timer thread asks is_empty() and then earliest_time() under two
// separate locks; a close that cancels the last timer in between must not
// leave it reading the freed node (AddressSanitizer sees that read).
TEST(ProactorTeardown, EarliestTimeOfAnEmptiedQueueReadsNoFreedNode)
{
  yelvo_platform::YTimerQueue q;
  Recorder timers;
  ACE_Handler* h = &timers;
  const ACE_Time_Value due = q.gettimeofday() + ACE_Time_Value(60);
  const long id = q.schedule(h, nullptr, due);
  ASSERT_NE(id, -1);
  EXPECT_EQ(q.earliest_time(), due);
  // The last argument tells the queue not to call the handler's handle_close(). The queue is empty
  // after this, and a result still equal to due would be the cancelled timer's time.
  ASSERT_EQ(q.cancel(id, nullptr, 1), 1);
  ASSERT_TRUE(q.is_empty());
  EXPECT_LT(q.earliest_time(), due);
}

// ACE_Proactor::close() and then the destructor crash in ACE 7.0.8;
// CloseProactor leaves a proactor that can be closed again and deleted.
TEST(ProactorTeardown, CloseThenDeleteIsSafe)
{
  ::alarm(60);
  ACE_Proactor* p = yelvo_platform::CreateProactor();
  ASSERT_NE(p, nullptr);
  auto pair = TcpPair();
  Recorder rec;
  ACE_Asynch_Read_Stream rs;
  ASSERT_EQ(rs.open(rec, pair.first, nullptr, p), 0);
  ACE_Message_Block mb(16);
  ASSERT_EQ(rs.read(mb, 0), 0);
  ASSERT_NE(p->schedule_repeating_timer(rec, nullptr, ACE_Time_Value(0, 1000)), -1);
  EXPECT_EQ(yelvo_platform::CloseProactor(p), 0);
  // No loop ever ran here, so it was CloseProactor() that delivered the read's completion.
  EXPECT_EQ(rec.events(READ).size(), 1u);
  EXPECT_EQ(yelvo_platform::CloseProactor(p), 0);
  EXPECT_EQ(p->handle_events(), -1);  // a closed proactor refuses to run
  delete p;
  EXPECT_EQ(yelvo_platform::CloseProactor(nullptr), -1);
  yelvo_platform::CloseHandle(pair.first);
  ::close(pair.second);
  ::alarm(0);
}

// The peers live in a child process, so this process needs one descriptor
// per connection. Each connection has a zero-byte read posted and one
// 100-byte write: every write completes while the reads wait, then the peer
// answers and every read completes.
TEST_F(ProactorTest, TenThousandIdleConnectionsWithZeroByteReads)
{
  const int kConns = 10000;
  if (!RaiseFdLimit(kConns + 200))
    GTEST_SKIP() << "descriptor hard limit too low for " << kConns << " connections";
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog is shorter than the 10,000 connects, which works because the child connects while
  // the parent is already accepting below.
  ASSERT_EQ(::listen(l, 4096), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int ctl[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl), 0);

  // Forked before StartLoop(), and the child keeps to system calls: fork() copies only the calling
  // thread, so a lock held by another thread would stay locked in the child for good.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    // Peer: connect everything, then on "go" read each 100-byte write and
    // answer with one byte. Plain system calls only.
    ::alarm(120);
    ::close(l);
    ::close(ctl[0]);
    static int peers[kConns];
    for (int i = 0; i < kConns; ++i)
    {
      // Each step has its own exit code, 3 to 7, so the status printed at the end tells where the
      // child stopped.
      peers[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      if (peers[i] < 0 || ::connect(peers[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ::_exit(3);
    }
    char go;
    if (::read(ctl[1], &go, 1) != 1)
      ::_exit(4);
    for (int i = 0; i < kConns; ++i)
    {
      char buf[100];
      size_t got = 0;
      while (got < sizeof buf)
      {
        ssize_t n = ::recv(peers[i], buf + got, sizeof buf - got, 0);
        if (n <= 0)
          ::_exit(5);
        got += size_t(n);
      }
      if (::send(peers[i], "r", 1, MSG_NOSIGNAL) != 1)
        ::_exit(6);
    }
    // Keeps all the peer sockets open until the parent closes ctl[0], when read() returns 0. The
    // child closed its own copy of ctl[0] earlier, without which that end of file would never
    // come.
    if (::read(ctl[1], &go, 1) < 0)  // until the parent is done
      ::_exit(7);
    ::_exit(0);
  }
  ::close(ctl[1]);
  std::vector<int> server;
  server.reserve(kConns);
  for (int i = 0; i < kConns; ++i)
  {
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0) << i;
    server.push_back(s);
  }
  ::close(l);

  StartLoop(2);
  Recorder rec;
  std::vector<std::unique_ptr<ACE_Asynch_Read_Stream>> readers(kConns);
  std::vector<std::unique_ptr<ACE_Asynch_Write_Stream>> writers(kConns);
  std::vector<std::unique_ptr<ACE_Message_Block>> rblocks(kConns), wblocks(kConns);
  for (int i = 0; i < kConns; ++i)
  {
    readers[i].reset(new ACE_Asynch_Read_Stream);
    rblocks[i].reset(new ACE_Message_Block(16));
    ASSERT_EQ(readers[i]->open(rec, server[i], nullptr, proactor_), 0);
    ASSERT_EQ(readers[i]->read(*rblocks[i], 0), 0);
  }
  for (int i = 0; i < kConns; ++i)
  {
    writers[i].reset(new ACE_Asynch_Write_Stream);
    wblocks[i].reset(new ACE_Message_Block(100));
    wblocks[i]->wr_ptr(100);
    ASSERT_EQ(writers[i]->open(rec, server[i], nullptr, proactor_), 0);
    ASSERT_EQ(writers[i]->write(*wblocks[i], 100), 0);
  }
  EXPECT_TRUE(rec.wait(WRITE, kConns, 60000)) << rec.count(WRITE) << " writes completed";
  // The peers have been told nothing yet, so a read counted here was completed by something other
  // than data.
  EXPECT_EQ(rec.count(READ), 0u) << "idle connections completed their reads";
  size_t failed = 0;
  for (auto& e : rec.events(WRITE))
    failed += e.success != 1 || e.bytes != 100;
  EXPECT_EQ(failed, 0u);

  ASSERT_EQ(::write(ctl[0], "g", 1), 1);
  EXPECT_TRUE(rec.wait(READ, kConns, 60000)) << rec.count(READ) << " reads completed";
  // The byte count is 0 although the peer's "r" has arrived, since a zero-byte read leaves it in
  // the socket.
  for (auto& e : rec.events(READ))
    failed += e.success != 1 || e.bytes != 0;
  EXPECT_EQ(failed, 0u);
  StopLoop();
  for (int s : server)
    yelvo_platform::CloseHandle(s);
  ::close(ctl[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Zero-byte read plus drain, re-posted after each completion; checks that
// the bytes of its connection arrive whole and in order.
class DrainingReader : public ACE_Handler
{
 public:
  // Posting the read is the last step because a loop thread may run the completion before the
  // constructor returns. By then the member initialisers have set got_ and ok_.
  DrainingReader(ACE_Proactor* p, int fd) : fd_(fd)
  {
    rs_.open(*this, fd, nullptr, p);
    rs_.read(mb_, 0);
  }
  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& r) override
  {
    if (!r.success())
      return;
    unsigned char buf[4096];
    for (;;)
    {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0)
        break;
      std::lock_guard<std::mutex> g(m_);
      // The byte at position p must be p % 251. Once one differs, the && no longer evaluates
      // got_++, so the count stops there and ok_ stays false.
      for (ssize_t i = 0; i < n; ++i)
        ok_ = ok_ && buf[i] == (unsigned char)(got_++ % 251);
    }
    // Posted only after the drain, so there is one read at a time and no two loop threads take
    // bytes from the same connection, which keeps them in order.
    rs_.read(mb_, 0);
  }
  size_t got()
  {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }
  bool ok()
  {
    std::lock_guard<std::mutex> g(m_);
    return ok_;
  }

 private:
  int fd_;
  ACE_Asynch_Read_Stream rs_;
  ACE_Message_Block mb_{8};
  std::mutex m_;
  size_t got_ = 0;
  bool ok_ = true;
};

TEST_F(ProactorTest, ConcurrentTrafficOnSeveralLoopThreads)
{
  const int kConns = 8;
  const int kWrites = 400;
  const size_t kSize = 700;
  StartLoop(4);
  std::vector<std::pair<int, int>> pairs;
  std::vector<std::unique_ptr<DrainingReader>> readers;
  for (int i = 0; i < kConns; ++i)
  {
    pairs.push_back(TcpPair());
    readers.emplace_back(new DrainingReader(proactor_, pairs.back().second));
  }
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<Recorder>> recs;
  for (int i = 0; i < kConns; ++i)
    recs.emplace_back(new Recorder);
  for (int i = 0; i < kConns; ++i)
    writers.emplace_back([&, i] {
      ACE_Asynch_Write_Stream ws;
      ws.open(*recs[i], pairs[i].first, nullptr, proactor_);
      std::vector<std::unique_ptr<ACE_Message_Block>> blocks;
      size_t seq = 0;
      for (int w = 0; w < kWrites; ++w)
      {
        blocks.emplace_back(new ACE_Message_Block(kSize));
        // 251 does not divide 700, so neighbouring blocks start at different values and a swapped
        // pair shows: the first starts at 0, the second at 700 % 251 = 198.
        for (size_t j = 0; j < kSize; ++j)
          blocks.back()->wr_ptr()[j] = char((unsigned char)(seq++ % 251));
        blocks.back()->wr_ptr(kSize);
        EXPECT_EQ(ws.write(*blocks.back(), kSize), 0);
      }
      // Waited for inside the thread because ws and the blocks are its locals, and the blocks must
      // live until their writes are done.
      EXPECT_TRUE(recs[i]->wait(WRITE, kWrites, 30000));
    });
  for (auto& t : writers)
    t.join();
  for (int i = 0; i < kConns; ++i)
  {
    // A completed write means the kernel took the bytes, not that the reader has them, so the
    // 280,000 bytes of each connection get up to about 3 seconds more.
    for (int k = 0; k < 3000 && readers[i]->got() < kWrites * kSize; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(readers[i]->got(), kWrites * kSize);
    EXPECT_TRUE(readers[i]->ok()) << "connection " << i;
  }
  // The readers' own receives run on loop threads: stop those first.
  StopLoop();
  for (auto& p : pairs)
  {
    yelvo_platform::CloseHandle(p.first);
    yelvo_platform::CloseHandle(p.second);
  }
}

TEST(ProcessProactor, SingletonIsTheEpollImplementation)
{
  ACE_Proactor* p = ACE_Proactor::instance();
  ASSERT_NE(p, nullptr);
  EXPECT_NE(dynamic_cast<yelvo_platform::YEpollProactor*>(p->implementation()), nullptr);

  // And it has the zero-byte read.
  auto pair = TcpPair();
  Recorder rec;
  ACE_Asynch_Read_Stream rs;
  ASSERT_EQ(rs.open(rec, pair.first, nullptr, p), 0);
  ACE_Message_Block mb(8);
  ASSERT_EQ(rs.read(mb, 0), 0);
  ASSERT_EQ(::send(pair.second, "z", 1, MSG_NOSIGNAL), 1);
  ACE_Time_Value tv(5);
  // No loop thread runs here, so the test drives the proactor itself. handle_events() takes the
  // time it used off tv, which bounds the whole wait to about 5 seconds.
  while (rec.count(READ) == 0 && tv > ACE_Time_Value::zero)
    p->handle_events(tv);
  EXPECT_EQ(rec.count(READ), 1u);
  yelvo_platform::CloseHandle(pair.first);
  ::close(pair.second);
}

}  // namespace
