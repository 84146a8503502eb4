// Stream reads and writes on the library's proactor: zero-byte reads,
// independent directions, full ordered writes, dispatch, cancellation and
// the close path.
#include "proactor_test_support.h"

#include <cstring>
#include <string>

using namespace ptest;

namespace
{
class StreamTest : public PairTest
{
 protected:
  void SetUp() override
  {
    PairTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_EQ(rs_.open(rec_, a_, nullptr, proactor_), 0);
    ASSERT_EQ(ws_.open(rec_, a_, nullptr, proactor_), 0);
  }
  // Queues writes on `a` until one of them stays pending (peer not reading).
  size_t FillUntilPending(std::vector<ACE_Message_Block*>& blocks)
  {
    size_t issued = 0;
    for (int i = 0; i < 64; ++i)
    {
      auto* mb = new ACE_Message_Block(1 << 20);
      mb->wr_ptr(1 << 20);
      blocks.push_back(mb);
      EXPECT_EQ(ws_.write(*mb, mb->length()), 0);
      ++issued;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (rec_.count(WRITE) < issued)
        break;
    }
    return issued;
  }

  Recorder rec_;
  ACE_Asynch_Read_Stream rs_;
  ACE_Asynch_Write_Stream ws_;
};

enum class PeerAction
{
  Data,
  EndOfStream,
  Reset
};

class ZeroByteRead : public StreamTest, public ::testing::WithParamInterface<PeerAction>
{
};

TEST_P(ZeroByteRead, CompletesOnlyWhenSomethingIsThere)
{
  StartLoop();
  ACE_Message_Block mb(64);
  ASSERT_EQ(rs_.read(mb, 0), 0);
  EXPECT_FALSE(rec_.wait(READ, 1, 150)) << "a zero-byte read completed with nothing there";

  switch (GetParam())
  {
    case PeerAction::Data:
      ASSERT_EQ(::send(b_, "hello", 5, MSG_NOSIGNAL), 5);
      break;
    case PeerAction::EndOfStream:
      ::shutdown(b_, SHUT_WR);
      break;
    case PeerAction::Reset:
      Reset(b_);
      b_ = -1;
      break;
  }
  ASSERT_TRUE(rec_.wait(READ, 1));
  Event e = rec_.events(READ)[0];
  EXPECT_EQ(e.bytes, 0u);
  EXPECT_EQ(mb.length(), 0u);
  if (GetParam() == PeerAction::Reset)
  {
    EXPECT_EQ(e.success, 0);
    EXPECT_EQ(e.error, unsigned(ECONNRESET));
  }
  else
  {
    EXPECT_EQ(e.success, 1);
    EXPECT_EQ(e.error, 0u);
  }
  if (GetParam() == PeerAction::Data)
  {
    // The read moved nothing: the handler drains with non-blocking receives.
    char buf[16];
    EXPECT_EQ(::recv(a_, buf, sizeof buf, MSG_DONTWAIT), 5);
    EXPECT_EQ(::recv(a_, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

INSTANTIATE_TEST_SUITE_P(PeerActions, ZeroByteRead,
                         ::testing::Values(PeerAction::Data, PeerAction::EndOfStream, PeerAction::Reset));

TEST_F(StreamTest, NonZeroReadsCompleteWithWhatIsThere)
{
  StartLoop();
  ACE_Message_Block big(1024);
  ASSERT_EQ(rs_.read(big, 1024), 0);
  EXPECT_FALSE(rec_.wait(READ, 1, 100));
  ASSERT_EQ(::send(b_, "0123456789", 10, MSG_NOSIGNAL), 10);
  ASSERT_TRUE(rec_.wait(READ, 1));
  EXPECT_EQ(rec_.events(READ)[0].bytes, 10u);
  EXPECT_EQ(std::string(big.rd_ptr(), big.length()), "0123456789");

  // Fewer bytes asked than are there: exactly that many, the rest stays.
  ASSERT_EQ(::send(b_, "abcdefghij", 10, MSG_NOSIGNAL), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ACE_Message_Block small(4);
  ASSERT_EQ(rs_.read(small, 4), 0);
  ASSERT_TRUE(rec_.wait(READ, 2));
  EXPECT_EQ(std::string(small.rd_ptr(), small.length()), "abcd");
  ACE_Message_Block rest(64);
  ASSERT_EQ(rs_.read(rest, 64), 0);
  ASSERT_TRUE(rec_.wait(READ, 3));
  EXPECT_EQ(std::string(rest.rd_ptr(), rest.length()), "efghij");

  // End of stream: 0 bytes, success.
  ::shutdown(b_, SHUT_WR);
  ACE_Message_Block eof(64);
  ASSERT_EQ(rs_.read(eof, 64), 0);
  ASSERT_TRUE(rec_.wait(READ, 4));
  Event e = rec_.events(READ)[3];
  EXPECT_EQ(e.bytes, 0u);
  EXPECT_EQ(e.success, 1);

  // A real read into a full block is refused, as by ACE.
  ACE_Message_Block full(4);
  full.wr_ptr(4);
  EXPECT_EQ(rs_.read(full, 4), -1);

  // A descriptor that is not open: refused at once, or completed with EBADF.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Recorder bad;
  ACE_Asynch_Read_Stream rs;
  ASSERT_EQ(rs.open(bad, fd, nullptr, proactor_), 0);
  ::close(fd);
  ACE_Message_Block mb(8);
  EXPECT_EQ(rs.read(mb, 8), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(StreamTest, PendingReadNeverDelaysAWrite)
{
  StartLoop();
  ACE_Message_Block rb(1024);
  ASSERT_EQ(rs_.read(rb, 1024), 0);
  ACE_Message_Block wb(100);
  std::memset(wb.wr_ptr(), 'x', 100);
  wb.wr_ptr(100);
  ASSERT_EQ(ws_.write(wb, 100), 0);
  ASSERT_TRUE(rec_.wait(WRITE, 1, 2000)) << "write waited behind the pending read";
  SetRecvTimeout(b_, 2000);
  char buf[200];
  size_t got = 0;
  while (got < 100)
  {
    ssize_t n = ::recv(b_, buf + got, sizeof buf - got, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(rec_.count(READ), 0u);
}

TEST_F(StreamTest, PendingWriteNeverDelaysARead)
{
  StartLoop();
  std::vector<ACE_Message_Block*> blocks;
  size_t issued = FillUntilPending(blocks);
  ASSERT_LT(rec_.count(WRITE), issued) << "could not make a write wait";
  ACE_Message_Block rb(64);
  ASSERT_EQ(rs_.read(rb, 64), 0);
  ASSERT_EQ(::send(b_, "ping", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(rec_.wait(READ, 1, 2000)) << "read waited behind the pending write";
  EXPECT_LT(rec_.count(WRITE), issued);
  // Let the writes finish, then clean up.
  std::thread drain([this] {
    char buf[65536];
    SetRecvTimeout(b_, 3000);
    while (::recv(b_, buf, sizeof buf, 0) > 0)
    {
    }
  });
  EXPECT_TRUE(rec_.wait(WRITE, issued));
  ::shutdown(b_, SHUT_RDWR);
  drain.join();
  for (auto* mb : blocks)
    mb->release();
}

TEST_F(StreamTest, WritesCompleteFullyAndInOrder)
{
  const size_t kBlock = 256 * 1024;
  const int kCount = 24;
  std::vector<ACE_Message_Block*> blocks;
  for (int i = 0; i < kCount; ++i)
  {
    auto* mb = new ACE_Message_Block(kBlock);
    for (size_t j = 0; j < kBlock; ++j)
      mb->wr_ptr()[j] = char((i * 131 + j) & 0xff);
    mb->wr_ptr(kBlock);
    blocks.push_back(mb);
  }
  StartLoop();
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(ws_.write(*blocks[i], kBlock, reinterpret_cast<const void*>(intptr_t(i))), 0);

  // A slow reader: the writes have to continue after partial sends.
  std::string got;
  SetRecvTimeout(b_, 5000);
  char buf[8192];
  while (got.size() < kBlock * kCount)
  {
    ssize_t n = ::recv(b_, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  ASSERT_TRUE(rec_.wait(WRITE, kCount));
  auto evs = rec_.events(WRITE);
  for (int i = 0; i < kCount; ++i)
  {
    EXPECT_EQ(evs[i].act, reinterpret_cast<const void*>(intptr_t(i)));
    EXPECT_EQ(evs[i].bytes, kBlock);
    EXPECT_EQ(evs[i].success, 1);
  }
  bool same = true;
  for (int i = 0; i < kCount && same; ++i)
    for (size_t j = 0; j < kBlock; ++j)
      if (got[i * kBlock + j] != char((i * 131 + j) & 0xff))
      {
        same = false;
        break;
      }
  EXPECT_TRUE(same) << "bytes arrived out of order";
  for (auto* mb : blocks)
    mb->release();
}

TEST_F(StreamTest, WriteToResetPeerFailsWithoutSigpipe)
{
  StartLoop();
  Reset(b_);
  b_ = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ACE_Message_Block wb(100);
  wb.wr_ptr(100);
  // The first send may still be accepted by the kernel; later ones fail.
  size_t failed = 0;
  for (int i = 0; i < 5 && failed == 0; ++i)
  {
    wb.rd_ptr(wb.base());
    ASSERT_EQ(ws_.write(wb, 100), 0);
    ASSERT_TRUE(rec_.wait(WRITE, size_t(i + 1)));
    Event e = rec_.events(WRITE)[size_t(i)];
    if (!e.success)
    {
      ++failed;
      EXPECT_TRUE(e.error == EPIPE || e.error == ECONNRESET) << e.error;
    }
  }
  EXPECT_EQ(failed, 1u);  // and the process is still alive
}

TEST_F(StreamTest, CompletionsRunOnlyOnLoopThreads)
{
  ACE_Message_Block wb(10);
  wb.wr_ptr(10);
  ASSERT_EQ(ws_.write(wb, 10), 0);  // can complete at once
  EXPECT_FALSE(rec_.wait(WRITE, 1, 100)) << "completion delivered without a loop thread";
  StartLoop(2);
  ASSERT_TRUE(rec_.wait(WRITE, 1));
  ASSERT_EQ(::send(b_, "x", 1, MSG_NOSIGNAL), 1);
  ACE_Message_Block rb(16);
  ASSERT_EQ(rs_.read(rb, 16), 0);
  ASSERT_TRUE(rec_.wait(READ, 1));
  for (Kind k : {WRITE, READ})
  {
    Event e = rec_.events(k)[0];
    EXPECT_NE(e.tid, std::this_thread::get_id());
    EXPECT_TRUE(IsLoopThread(e.tid));
  }
}

TEST_F(StreamTest, CancelCompletesEveryPendingOperationWithEcanceled)
{
  StartLoop();
  std::vector<ACE_Message_Block*> blocks;
  size_t issued = FillUntilPending(blocks);
  size_t doneBefore = rec_.count(WRITE);
  ASSERT_LT(doneBefore, issued);
  ACE_Message_Block rb(64);
  ASSERT_EQ(rs_.read(rb, 64), 0);
  ACE_Message_Block zb(64);
  ASSERT_EQ(rs_.read(zb, 0), 0);
  EXPECT_EQ(rs_.cancel(), 0);
  ASSERT_TRUE(rec_.wait(READ, 2));
  ASSERT_TRUE(rec_.wait(WRITE, issued));
  for (auto& e : rec_.events(READ))
  {
    EXPECT_EQ(e.success, 0);
    EXPECT_EQ(e.error, unsigned(ECANCELED));
  }
  auto w = rec_.events(WRITE);
  for (size_t i = doneBefore; i < w.size(); ++i)
    EXPECT_EQ(w[i].error, unsigned(ECANCELED));
  EXPECT_EQ(rs_.cancel(), 2);  // nothing left
  for (auto* mb : blocks)
    mb->release();
}

TEST_F(StreamTest, ClosePathCompletesPendingOperationsAndCloses)
{
  StartLoop();
  std::vector<ACE_Message_Block*> blocks;
  size_t issued = FillUntilPending(blocks);
  ACE_Message_Block rb(64);
  ASSERT_EQ(rs_.read(rb, 0), 0);
  const ino_t socketInode = InodeOf(a_);
  ASSERT_EQ(yelvo_platform::CloseHandle(a_), 0);
  int closed = a_;
  a_ = -1;
  // Another thread may take the freed number at once (the sanitizer build's
  // runtime opens pipes on any thread): the socket is gone if the number no
  // longer names it.
  EXPECT_TRUE(::fcntl(closed, F_GETFD) == -1 || InodeOf(closed) != socketInode);
  ASSERT_TRUE(rec_.wait(READ, 1));
  ASSERT_TRUE(rec_.wait(WRITE, issued));
  EXPECT_EQ(rec_.events(READ)[0].error, unsigned(ECANCELED));
  EXPECT_EQ(rec_.events(WRITE).back().error, unsigned(ECANCELED));
  EXPECT_EQ(yelvo_platform::CloseHandle(-1), -1);
  for (auto* mb : blocks)
    mb->release();
}

// A descriptor number closed behind the layer's back and handed out again:
// the old entry's operations never touch the new socket or their buffers.
enum class CloseKind
{
  Plain,          // close(): the old read stays queued
  ClosePath,      // CloseHandle(): the old read ends with ECANCELED
  PlainKeptByDup  // close(), but the old file lives on through a dup()
};

class Reuse : public ProactorTest, public ::testing::WithParamInterface<CloseKind>
{
};

TEST_P(Reuse, StaleOperationsNeverReachTheNewSocket)
{
  StartLoop();
  auto first = TcpPair();
  ASSERT_GE(first.first, 0);
  const int number = first.first;
  auto second = TcpPair();
  ASSERT_GE(second.first, 0);
  auto* oldRec = new Recorder;
  auto* oldBlock = new ACE_Message_Block(64);
  {
    ACE_Asynch_Read_Stream rs;
    ASSERT_EQ(rs.open(*oldRec, number, nullptr, proactor_), 0);
    ASSERT_EQ(rs.read(*oldBlock, 64), 0);
  }
  // The number is closed and handed out again: by one dup2() for the plain
  // kinds, by the kernel's lowest-free rule after the close path (DupOnto).
  int kept = -1;
  switch (GetParam())
  {
    case CloseKind::ClosePath:
    {
      ASSERT_EQ(yelvo_platform::CloseHandle(number), 0);
      ASSERT_TRUE(oldRec->wait(READ, 1));
      EXPECT_EQ(oldRec->events(READ)[0].error, unsigned(ECANCELED));
      ASSERT_EQ(DupOnto(second.first, number), number);
      break;
    }
    case CloseKind::PlainKeptByDup:
      kept = ::dup(number);
      ASSERT_GE(kept, 0);
      break;
    case CloseKind::Plain:
      break;
  }
  if (GetParam() != CloseKind::ClosePath)
  {
    ASSERT_EQ(::dup2(second.first, number), number);
  }
  ::close(second.first);
  // The old handler and its buffer go away.
  delete oldRec;
  oldBlock->release();
  ASSERT_EQ(::send(second.second, "new", 3, MSG_NOSIGNAL), 3);
  if (kept >= 0)
  {
    // The old file gets data: its events must not run the stale read on
    // the new socket.
    ASSERT_EQ(::send(first.second, "old", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Recorder rec;
  ACE_Asynch_Read_Stream rs;
  ASSERT_EQ(rs.open(rec, number, nullptr, proactor_), 0);
  ACE_Message_Block mb(64);
  const int rc = rs.read(mb, 64);
  const int err = errno;
  ASSERT_EQ(rc, 0) << std::strerror(err);
  ASSERT_TRUE(rec.wait(READ, 1));
  EXPECT_EQ(std::string(mb.rd_ptr(), mb.length()), "new");
  StopLoop();
  yelvo_platform::CloseHandle(number);
  if (kept >= 0)
    ::close(kept);
  ::close(first.second);
  ::close(second.second);
}

INSTANTIATE_TEST_SUITE_P(CloseKinds, Reuse,
                         ::testing::Values(CloseKind::Plain, CloseKind::ClosePath, CloseKind::PlainKeptByDup));

}  // namespace
