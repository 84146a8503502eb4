#include "platform/proactor/YEpollProactor.h"

#include <ace/INET_Addr.h>
#include <ace/OS_NS_errno.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/proactor/YProactorOps.h"
#include "platform/proactor/YProactorRegistry.h"

namespace yelvo_platform
{
// Per-descriptor state. Entries live as long as their proactor, so a stale
// descriptor number never reaches freed memory; the generation tells events
// of an earlier file from those of the current one.
struct YEntry
{
  std::mutex rd;  // read direction; identity changes take both, rd first
  std::mutex wr;  // write direction
  std::atomic<bool> inuse{false};
  std::atomic<uint32_t> gen{0};
  bool pollable = true;
  bool socket = true;
  dev_t dev = 0;
  ino_t ino = 0;
  YOp* rq = nullptr;
  YOp* rqTail = nullptr;
  YOp* wq = nullptr;
  YOp* wqTail = nullptr;
  // Socket stream-write completions queued but not yet delivered, of this
  // generation. While there are any, new stream writes join the queue and
  // leave together once the last one has been delivered.
  int wout = 0;
};

namespace
{
const uint64_t kWakeKey = ~0ull;
// Buffers of one gathered send, and completions taken per lock round.
const size_t kGather = 64;
// Which proactor's handle_events this thread is inside, and how deep.
thread_local const void* t_loopOf = nullptr;
thread_local int t_loopDepth = 0;
// The open completion bursts of this thread, and the proactors whose wake-up
// they hold back (a burst rarely reaches more than one or two).
const int kBurstOwed = 8;
thread_local int t_burstDepth = 0;
thread_local int t_owedCount = 0;
thread_local YEpollProactor* t_owed[kBurstOwed];

// Inside a burst: notes that p is owed a wake-up; false when there is no
// room to note it (p is then woken at once).
bool owe_wake(YEpollProactor* p)
{
  for (int i = 0; i < t_owedCount; ++i)
    if (t_owed[i] == p)
      return true;
  if (t_owedCount == kBurstOwed)
    return false;
  t_owed[t_owedCount++] = p;
  return true;
}

std::atomic<unsigned long long> g_streamWrites{0};
std::atomic<unsigned long long> g_streamSendCalls{0};

// Stream writes on sockets are gathered; pipes and datagrams go one by one.
bool gathers(const YEntry* e, const YOp* op) { return e->socket && op->kind == YOp::WRITE_STREAM; }

uint64_t key_of(int fd, uint32_t gen) { return (uint64_t(gen) << 32) | uint32_t(fd); }

void push_back(YOp*& head, YOp*& tail, YOp* op)
{
  op->next = nullptr;
  if (tail)
    tail->next = op;
  else
    head = op;
  tail = op;
}

YOp* pop_front(YOp*& head, YOp*& tail)
{
  YOp* op = head;
  head = op->next;
  if (!head)
    tail = nullptr;
  op->next = nullptr;
  return op;
}

// write() to a non-socket has no MSG_NOSIGNAL: block SIGPIPE around it and
// swallow one it raised.
ssize_t write_nosignal(int fd, const void* buf, size_t n)
{
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t rc = ::write(fd, buf, n);
  int err = errno;
  if (rc < 0 && err == EPIPE)
  {
    timespec zero = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return rc;
}
}  // namespace

YStreamWriteCounts StreamWriteCounts()
{
  YStreamWriteCounts c;
  c.writes = g_streamWrites.load(std::memory_order_relaxed);
  c.sendCalls = g_streamSendCalls.load(std::memory_order_relaxed);
  return c;
}

// ---------------------------------------------------------------- timers

int YTimerQueue::expire(const ACE_Time_Value& now)
{
  std::lock_guard<std::mutex> g(gate_);
  if (shut_)
    return 0;
  return Base::expire(now);
}

bool YTimerQueue::is_empty() const
{
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, mon, const_cast<YTimerQueue*>(this)->mutex(), true);
  return Base::is_empty();
}

const ACE_Time_Value& YTimerQueue::earliest_time() const
{
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, mon, const_cast<YTimerQueue*>(this)->mutex(), earliest_);
  // The timer thread asks is_empty() first, but shut() may cancel the last
  // timer in between; the heap's head then points at a freed node. "Now"
  // makes that thread look again, and find the queue empty.
  if (Base::is_empty())
    earliest_ = const_cast<YTimerQueue*>(this)->gettimeofday();
  else
    earliest_ = Base::earliest_time();
  return earliest_;
}

void YTimerQueue::shut()
{
  std::lock_guard<std::mutex> g(gate_);
  shut_ = true;
  std::vector<long> ids;
  {
    ACE_GUARD(ACE_SYNCH_RECURSIVE_MUTEX, mon, this->mutex());
    ACE_Timer_Queue_Iterator_T<ACE_Handler*>& it = this->iter();
    for (it.first(); !it.isdone(); it.next())
      ids.push_back(it.item()->get_timer_id());
  }
  for (long id : ids)
    this->cancel(id, nullptr, 1);
}

// ---------------------------------------------------------------- life cycle

YEpollProactor::YEpollProactor()
{
  for (auto& c : chunks_)
    c.store(nullptr, std::memory_order_relaxed);
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && wakefd_ >= 0)
  {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level: every sleeper sees a pending wake-up
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0)
    {
      ::close(wakefd_);
      wakefd_ = -1;
    }
  }
  registry_add(this);
}

YEpollProactor::~YEpollProactor()
{
  // The base destructor's close() does not reach this class.
  close();
  if (epfd_ >= 0)
    ::close(epfd_);
  if (wakefd_ >= 0)
    ::close(wakefd_);
  for (auto& c : chunks_)
    delete[] c.load(std::memory_order_acquire);
}

int YEpollProactor::close()
{
  std::lock_guard<std::recursive_mutex> once(closeLock_);
  if (closed_.exchange(true))
    return 0;
  // No operation may be added from outside once the registry forgets us.
  registry_remove(this);
  if (timers_)
    timers_->shut();

  // Wake every loop thread and wait until they have left handle_events.
  wake_one();
  const int self = t_loopOf == this ? t_loopDepth : 0;
  while (inLoop_.load() > self)
  {
    // A woken thread resets the counter; keep it set until all have left.
    wake_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Whatever is still pending or undelivered ends now, on this thread:
  // pending operations complete with ECANCELED, completed ones are
  // delivered as they are (but no connection is handed out any more), and
  // results of destroyed handlers are dropped.
  std::vector<YOp*> pending;
  int top = maxFd_.load();
  for (int fd = 0; fd <= top; ++fd)
  {
    YEntry* e = entry(fd, false);
    if (!e)
      continue;
    std::scoped_lock lk(e->rd, e->wr);
    take_queues(e, pending, nullptr);
    e->inuse = false;
  }
  std::deque<Completion> left;
  {
    std::lock_guard<std::mutex> g(cqLock_);
    left.swap(cq_);
  }
  for (YOp* op : pending)
  {
    op->finish(op->done, ECANCELED);
    left.push_back(Completion{op->res, op});
  }
  for (Completion& c : left)
  {
    if (!c.op)
    {
      delete c.result;  // timer or wake-up nobody waits for any more
      continue;
    }
    if ((c.op->kind == YOp::ACCEPT || c.op->kind == YOp::CONNECT) && c.op->res->error() == 0)
    {
      c.op->discard();
      c.op->res->set_error(ECANCELED);
    }
    dispatch(c.result, c.op);
  }
  ACE_POSIX_Proactor::close();
  return 0;
}

// ---------------------------------------------------------------- table

YEntry* YEpollProactor::entry(int fd, bool create)
{
  if (fd < 0 || fd >= (kChunks << kChunkBits))
    return nullptr;
  int ci = fd >> kChunkBits;
  YEntry* chunk = chunks_[ci].load(std::memory_order_acquire);
  if (!chunk)
  {
    if (!create)
      return nullptr;
    std::lock_guard<std::mutex> g(tableLock_);
    chunk = chunks_[ci].load(std::memory_order_acquire);
    if (!chunk)
    {
      chunk = new (std::nothrow) YEntry[1 << kChunkBits];
      if (!chunk)
        return nullptr;
      chunks_[ci].store(chunk, std::memory_order_release);
    }
  }
  if (create)
  {
    int top = maxFd_.load(std::memory_order_relaxed);
    while (fd > top && !maxFd_.compare_exchange_weak(top, fd))
    {
    }
  }
  return &chunk[fd & ((1 << kChunkBits) - 1)];
}

// Takes the descriptor into use: records which file it is and registers it
// (edge-triggered, both directions) once.
int YEpollProactor::setup_entry(YEntry* e, int fd)
{
  std::scoped_lock lk(e->rd, e->wr);
  if (e->inuse)
    return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return -1;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->socket = S_ISSOCK(st.st_mode);
  e->pollable = true;
  uint32_t gen = e->gen.load() + 1;
  e->gen = gen;
  e->wout = 0;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = key_of(fd, gen);
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
  {
    if (errno == EEXIST)
      ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    else if (errno == EPERM)
      e->pollable = false;  // regular file: I/O never waits
    else
      return -1;
  }
  if (!e->socket && e->pollable)
  {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
      ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  e->inuse = true;
  return 0;
}

// Is the descriptor still the file the entry was set up for? A number that
// was closed with a plain close() and handed out again is not.
bool YEpollProactor::same_file(YEntry* e, int fd, int& err)
{
  struct stat st;
  if (::fstat(fd, &st) != 0)
  {
    err = errno;
    return false;
  }
  err = 0;
  return st.st_dev == e->dev && st.st_ino == e->ino;
}

void YEpollProactor::reset_stale(YEntry* e, int fd)
{
  std::vector<YOp*> stale;
  {
    std::scoped_lock lk(e->rd, e->wr);
    int err = 0;
    if (!e->inuse || same_file(e, fd, err))
      return;
    take_queues(e, stale, nullptr);
    e->gen = e->gen.load() + 1;  // events of the old file are ignored
    e->inuse = false;
  }
  cancel_list(stale);
}

void YEpollProactor::take_queues(YEntry* e, std::vector<YOp*>& out, const void* owner)
{
  for (int side = 0; side < 2; ++side)
  {
    YOp*& head = side == 0 ? e->rq : e->wq;
    YOp*& tail = side == 0 ? e->rqTail : e->wqTail;
    YOp* keep = nullptr;
    YOp* keepTail = nullptr;
    while (head)
    {
      YOp* op = pop_front(head, tail);
      if (owner == nullptr || op->owner == owner)
        out.push_back(op);
      else
        push_back(keep, keepTail, op);
    }
    head = keep;
    tail = keepTail;
  }
}

void YEpollProactor::cancel_list(std::vector<YOp*>& ops)
{
  if (ops.empty())
    return;
  std::vector<ACE_POSIX_Asynch_Result*> res;
  res.reserve(ops.size());
  for (YOp* op : ops)
  {
    op->finish(op->done, ECANCELED);
    res.push_back(op->res);
  }
  push_completions(res.data(), ops.data(), ops.size());
}

// ---------------------------------------------------------------- start

int YEpollProactor::start_aio(ACE_POSIX_Asynch_Result* result, Opcode)
{
  YOp* op = dynamic_cast<YOp*>(result);
  if (!op)
  {
    errno = ENOTSUP;
    return -1;
  }
  // As with ACE's own proactors, the caller deletes a result not started.
  return start_op(op);
}

int YEpollProactor::submit(YOp* op)
{
  int rc = start_op(op);
  if (rc != 0)
  {
    int err = errno;
    delete op->res;
    errno = err;
  }
  return rc;
}

int YEpollProactor::start_op(YOp* op)
{
  if (closed_.load(std::memory_order_acquire))
  {
    errno = ESHUTDOWN;
    return -1;
  }
  int fd = op->fd;

  if (op->kind == YOp::READ_FILE || op->kind == YOp::WRITE_FILE)
  {
    // Regular files never wait: the transfer runs here, the completion is
    // delivered by a loop thread as for any other operation.
    ACE_POSIX_Asynch_Result* r = op->res;
    off_t off = off_t(r->aio_offset);
    char* buf = static_cast<char*>(const_cast<void*>(r->aio_buf));
    size_t n = r->aio_nbytes;
    int err = 0;
    if (op->kind == YOp::READ_FILE)
    {
      ssize_t got;
      do
        got = ::pread(fd, buf, n, off);
      while (got < 0 && errno == EINTR);
      if (got < 0)
        err = errno;
      else
        op->done = size_t(got);
    }
    else
    {
      while (op->done < n)
      {
        ssize_t put = ::pwrite(fd, buf + op->done, n - op->done, off + off_t(op->done));
        if (put < 0 && errno == EINTR)
          continue;
        if (put <= 0)
        {
          err = put < 0 ? errno : EIO;
          break;
        }
        op->done += size_t(put);
      }
    }
    op->finish(op->done, err);
    post_done(op);
    return 0;
  }

  if (op->kind == YOp::WRITE_STREAM)
    g_streamWrites.fetch_add(1, std::memory_order_relaxed);
  YEntry* e = entry(fd, true);
  if (!e)
  {
    errno = fd < 0 ? EBADF : ENOMEM;
    return -1;
  }
  const bool readSide = op->reads();
  for (;;)
  {
    if (!e->inuse.load(std::memory_order_acquire) && setup_entry(e, fd) != 0)
      return -1;
    std::unique_lock<std::mutex> lk(readSide ? e->rd : e->wr);
    if (!e->inuse)
      continue;
    YOp*& head = readSide ? e->rq : e->wq;
    YOp*& tail = readSide ? e->rqTail : e->wqTail;
    // A socket stream write behind an undelivered write completion waits:
    // it leaves with the others once that completion has been delivered.
    const bool behind = gathers(e, op) && e->wout > 0;
    if (!head && !behind && try_io(e, op) == IO_DONE)
    {
      // Posted under the direction lock, so completions of one direction
      // are queued in the order their operations were issued.
      count_outstanding(e, &op, 1);
      post_done(op);
      return 0;
    }
    // The operation waits: make sure the entry is about this very file
    // before anything is queued behind an earlier one's operations.
    int err = 0;
    if (!same_file(e, fd, err))
    {
      lk.unlock();
      if (err != 0)
      {
        op->finish(op->done, err);
        post_done(op);
        return 0;
      }
      reset_stale(e, fd);
      continue;
    }
    push_back(head, tail, op);
    return 0;
  }
}

YEpollProactor::IoResult YEpollProactor::try_io(YEntry* e, YOp* op)
{
  ACE_POSIX_Asynch_Result* r = op->res;
  const int fd = op->fd;
  char* buf = static_cast<char*>(const_cast<void*>(r->aio_buf));
  const size_t n = r->aio_nbytes;
  for (;;)
  {
    ssize_t rc = -1;
    switch (op->kind)
    {
      case YOp::READ_STREAM:
        if (n == 0)
        {
          // Readiness only: data, end of stream or an error.
          if (e->socket)
          {
            char c;
            rc = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (rc >= 0)
              rc = 0;
          }
          else
          {
            pollfd p{fd, POLLIN, 0};
            rc = ::poll(&p, 1, 0);
            if (rc == 0)
            {
              errno = EAGAIN;
              rc = -1;
            }
            else if (rc > 0)
              rc = 0;
          }
        }
        else
          rc = e->socket ? ::recv(fd, buf, n, MSG_DONTWAIT) : ::read(fd, buf, n);
        if (rc >= 0)
        {
          op->finish(size_t(rc), 0);
          return IO_DONE;
        }
        break;

      case YOp::WRITE_STREAM:
        while (op->done < n)
        {
          g_streamSendCalls.fetch_add(1, std::memory_order_relaxed);
          rc = e->socket ? ::send(fd, buf + op->done, n - op->done, MSG_NOSIGNAL | MSG_DONTWAIT)
                         : write_nosignal(fd, buf + op->done, n - op->done);
          if (rc < 0)
            break;
          op->done += size_t(rc);
        }
        if (op->done >= n)
        {
          op->finish(op->done, 0);
          return IO_DONE;
        }
        break;

      case YOp::READ_DGRAM:
      {
        YReadDgramResult* d = static_cast<YReadDgramResult*>(op);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        rc = ::recvfrom(fd, buf, n, d->recv_flags() | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (rc >= 0)
        {
          d->set_sender(ss, len);
          op->finish(size_t(rc), 0);
          return IO_DONE;
        }
        break;
      }

      case YOp::WRITE_DGRAM:
      {
        YWriteDgramResult* d = static_cast<YWriteDgramResult*>(op);
        int flags = d->send_flags() | MSG_NOSIGNAL | MSG_DONTWAIT;
        if (d->destLen > 0)
          rc = ::sendto(fd, buf, n, flags, reinterpret_cast<sockaddr*>(&d->dest), d->destLen);
        else
          rc = ::send(fd, buf, n, flags);
        if (rc >= 0)
        {
          op->finish(size_t(rc), 0);
          return IO_DONE;
        }
        break;
      }

      case YOp::ACCEPT:
        rc = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (rc >= 0)
        {
          r->aio_fildes = int(rc);
          op->finish(0, 0);
          return IO_DONE;
        }
        if (errno == ECONNABORTED)
          continue;
        break;

      case YOp::CONNECT:
      {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
          soErr = errno;
        if (soErr == 0)
        {
          sockaddr_storage ss;
          socklen_t sl = sizeof ss;
          if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0)
          {
            if (errno == ENOTCONN)
              return IO_WAIT;  // still connecting
            soErr = errno;
          }
        }
        op->finish(0, soErr);
        return IO_DONE;
      }

      default:
        op->finish(0, EINVAL);
        return IO_DONE;
    }
    if (errno == EINTR)
      continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && e->pollable)
      return IO_WAIT;
    op->finish(op->done, errno);
    return IO_DONE;
  }
}

// With e->wr held: one sendmsg() for the run of stream writes at the head
// of the write queue (at most room - n of them). The writes it finishes
// leave the queue into res/ops[n...]; a partly sent head keeps its place.
// A failure ends the head with its error (the next ones try again and meet
// theirs, as single writes would). IO_WAIT once the socket is full.
YEpollProactor::IoResult YEpollProactor::send_gathered(YEntry* e, ACE_POSIX_Asynch_Result** res, YOp** ops,
                                                       size_t room, size_t& n)
{
  iovec iov[kGather];
  size_t k = 0;
  for (YOp* op = e->wq; op && k < room - n && gathers(e, op); op = op->next, ++k)
  {
    iov[k].iov_base = static_cast<char*>(const_cast<void*>(op->res->aio_buf)) + op->done;
    iov[k].iov_len = op->res->aio_nbytes - op->done;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = k;
  ssize_t rc;
  do
  {
    g_streamSendCalls.fetch_add(1, std::memory_order_relaxed);
    rc = ::sendmsg(e->wq->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0)
  {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return IO_WAIT;
    YOp* op = pop_front(e->wq, e->wqTail);
    op->finish(op->done, errno);
    res[n] = op->res;
    ops[n++] = op;
    return IO_DONE;
  }
  size_t left = size_t(rc);
  while (left > 0)
  {
    YOp* op = e->wq;
    const size_t want = op->res->aio_nbytes - op->done;
    const size_t take = left < want ? left : want;
    op->done += take;
    left -= take;
    if (op->done < op->res->aio_nbytes)
      break;
    pop_front(e->wq, e->wqTail);
    op->finish(op->done, 0);
    res[n] = op->res;
    ops[n++] = op;
  }
  return IO_DONE;
}

// With e->wr held, for completions about to be queued: the socket stream
// writes among them count as outstanding until write_delivered.
void YEpollProactor::count_outstanding(YEntry* e, YOp** ops, size_t n)
{
  const uint32_t gen = e->gen.load();
  for (size_t i = 0; i < n; ++i)
    if (gathers(e, ops[i]))
    {
      ops[i]->counted = true;
      ops[i]->gen = gen;
      ++e->wout;
    }
}

// On a loop thread, after a counted write completion's upcall (or its drop):
// once the last one of its generation is delivered, whatever the upcalls
// and other threads queued meanwhile leaves in one go.
void YEpollProactor::write_delivered(int fd, uint32_t gen)
{
  YEntry* e = entry(fd, false);
  if (!e)
    return;
  {
    std::lock_guard<std::mutex> lk(e->wr);
    if (!e->inuse || e->gen.load() != gen)
      return;
    if (e->wout > 0)
      --e->wout;
    if (e->wout > 0 || !e->wq)
      return;
  }
  drain_queue(e, fd, gen, false);
}

// ---------------------------------------------------------------- cancel

int YEpollProactor::cancel_aio(ACE_HANDLE handle) { return cancel_owned(handle, nullptr); }

int YEpollProactor::cancel_owned(ACE_HANDLE handle, const void* owner)
{
  YEntry* e = entry(handle, false);
  if (!e)
    return 2;  // nothing pending (AIO_ALLDONE)
  std::vector<YOp*> ops;
  {
    std::scoped_lock lk(e->rd, e->wr);
    take_queues(e, ops, owner);
  }
  if (ops.empty())
    return 2;
  cancel_list(ops);
  return 0;
}

int YEpollProactor::cancel_owned_everywhere(const void* owner)
{
  int rc = 2;
  int top = maxFd_.load();
  for (int fd = 0; fd <= top; ++fd)
  {
    YEntry* e = entry(fd, false);
    if (!e || !e->inuse.load())
      continue;
    if (cancel_owned(fd, owner) == 0)
      rc = 0;
  }
  return rc;
}

bool YEpollProactor::detach_begin(ACE_HANDLE handle, Detached& out)
{
  YEntry* e = entry(handle, false);
  if (!e)
    return false;
  e->rd.lock();
  e->wr.lock();
  out.entry = e;
  if (e->inuse)
  {
    take_queues(e, out.ops, nullptr);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, handle, nullptr);
    e->gen = e->gen.load() + 1;
    e->inuse = false;
  }
  return true;
}

void YEpollProactor::detach_finish(Detached& d)
{
  if (d.entry)
  {
    d.entry->wr.unlock();
    d.entry->rd.unlock();
  }
  cancel_list(d.ops);
}

// ---------------------------------------------------------------- events

void YEpollProactor::process_events(int fd, uint32_t gen, uint32_t events)
{
  YEntry* e = entry(fd, false);
  if (!e)
    return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
    drain_queue(e, fd, gen, true);
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
    drain_queue(e, fd, gen, false);
}

void YEpollProactor::drain_queue(YEntry* e, int fd, uint32_t gen, bool readSide)
{
  ACE_POSIX_Asynch_Result* res[kGather];
  YOp* ops[kGather];
  size_t n = 0;
  bool more = true;
  bool stale = false;
  while (more && !stale)
  {
    more = false;
    {
      std::lock_guard<std::mutex> lk(readSide ? e->rd : e->wr);
      if (!e->inuse || e->gen.load() != gen)
        return;
      YOp*& head = readSide ? e->rq : e->wq;
      YOp*& tail = readSide ? e->rqTail : e->wqTail;
      // An event can come from a file that was closed behind our back but
      // lives on through a dup(): never run its operations on whatever the
      // number names now.
      int err = 0;
      if (head && !same_file(e, fd, err))
      {
        stale = true;
        break;
      }
      while (head && n < kGather)
      {
        if (!readSide && gathers(e, head))
        {
          if (send_gathered(e, res, ops, kGather, n) != IO_DONE)
            break;
          continue;
        }
        if (try_io(e, head) != IO_DONE)
          break;
        YOp* op = pop_front(head, tail);
        res[n] = op->res;
        ops[n] = op;
        ++n;
      }
      more = head && n == kGather;
      if (n)
      {
        if (!readSide)
          count_outstanding(e, ops, n);
        push_completions(res, ops, n);
      }
    }
    n = 0;
  }
  if (stale)
    reset_stale(e, fd);
}

// ---------------------------------------------------------------- completions

void YEpollProactor::post_done(YOp* op)
{
  ACE_POSIX_Asynch_Result* r = op->res;
  if (closed_.load(std::memory_order_acquire))
  {
    op->discard();
    delete r;
    return;
  }
  push_completions(&r, &op, 1);
}

int YEpollProactor::post_completion(ACE_POSIX_Asynch_Result* result)
{
  if (closed_.load(std::memory_order_acquire))
  {
    // A timer expiring while the proactor closes is dropped quietly (ACE's
    // timer upcall deletes the result itself when this fails); anything
    // else is deleted here, as the interface says.
    const bool timer = dynamic_cast<ACE_POSIX_Asynch_Timer*>(result) != nullptr;
    delete result;
    if (timer)
      return 0;
    errno = ESHUTDOWN;
    return -1;
  }
  YOp* op = dynamic_cast<YOp*>(result);
  push_completions(&result, &op, 1);
  return 0;
}

void YEpollProactor::push_completions(ACE_POSIX_Asynch_Result** items, YOp** ops, size_t n)
{
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(cqLock_);
    for (size_t i = 0; i < n; ++i)
      cq_.push_back(Completion{items[i], ops[i]});
    if (sleepers_ > 0 && !wakePending_ && !(t_burstDepth > 0 && t_loopOf != this && owe_wake(this)))
      wake = wakePending_ = true;
  }
  if (wake)
    wake_one();
}

// The end of a burst: a sleeping loop thread is woken for what waits.
void YEpollProactor::wake_if_waiting()
{
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(cqLock_);
    if (!cq_.empty() && sleepers_ > 0 && !wakePending_)
      wake = wakePending_ = true;
  }
  if (wake)
    wake_one();
}

YCompletionBurst::YCompletionBurst() { ++t_burstDepth; }

YCompletionBurst::~YCompletionBurst()
{
  if (--t_burstDepth > 0)
    return;
  // A proactor closed meanwhile has left the registry: its close woke its
  // loop threads itself.
  for (int i = 0; i < t_owedCount; ++i)
  {
    YEpollProactor* p = t_owed[i];
    registry_with(p, [p] { p->wake_if_waiting(); });
  }
  t_owedCount = 0;
}

void YEpollProactor::wake_one()
{
  if (wakefd_ < 0)
    return;  // construction failed: no loop thread can be waiting
  uint64_t one = 1;
  ssize_t rc;
  do
    rc = ::write(wakefd_, &one, sizeof one);
  while (rc < 0 && errno == EINTR);
}

void YEpollProactor::dispatch(ACE_POSIX_Asynch_Result* result, YOp* op)
{
  // The result (and op with it) is gone after the upcall.
  const bool counted = op && op->counted;
  const int fd = op ? op->fd : -1;
  const uint32_t gen = op ? op->gen : 0;
  if (op && !op->handler_alive())
  {
    op->discard();
    delete result;
  }
  else
  {
    // Calls complete() and deletes the result.
    this->application_specific_code(result, result->bytes_transferred(), nullptr, result->error());
  }
  if (counted)
    write_delivered(fd, gen);
}

// ---------------------------------------------------------------- loop

int YEpollProactor::wait_and_process(int timeout_ms)
{
  {
    std::lock_guard<std::mutex> g(cqLock_);
    if (!cq_.empty())
      return 0;
    ++sleepers_;
  }
  epoll_event evs[128];
  int n = ::epoll_wait(epfd_, evs, 128, timeout_ms);
  int err = errno;
  bool woken = false;
  for (int i = 0; i < n; ++i)
    if (evs[i].data.u64 == kWakeKey)
      woken = true;
  {
    std::lock_guard<std::mutex> g(cqLock_);
    --sleepers_;
    if (woken)
    {
      uint64_t v;
      ssize_t rc = ::read(wakefd_, &v, sizeof v);
      (void)rc;
      wakePending_ = false;
    }
  }
  if (n < 0)
    return err == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i)
  {
    uint64_t k = evs[i].data.u64;
    if (k == kWakeKey)
      continue;
    process_events(int(uint32_t(k)), uint32_t(k >> 32), evs[i].events);
  }
  return 0;
}

// One completion, or none by the deadline. wait_time (if given) is lowered
// by the time spent, as ACE's loops expect.
int YEpollProactor::run_once(const ACE_Time_Value* deadline, ACE_Time_Value* wait_time)
{
  struct Depth
  {
    std::atomic<int>& n;
    const void* prevOf;
    int prevDepth;
    Depth(std::atomic<int>& c, const void* who) : n(c), prevOf(t_loopOf), prevDepth(t_loopDepth)
    {
      ++n;
      t_loopDepth = t_loopOf == who ? t_loopDepth + 1 : 1;
      t_loopOf = who;
    }
    ~Depth()
    {
      t_loopOf = prevOf;
      t_loopDepth = prevDepth;
      --n;
    }
  } depth(inLoop_, this);

  for (;;)
  {
    if (closed_.load(std::memory_order_acquire))
    {
      errno = ESHUTDOWN;
      return -1;
    }
    Completion c{nullptr, nullptr};
    bool more = false;
    {
      std::lock_guard<std::mutex> g(cqLock_);
      if (!cq_.empty())
      {
        c = cq_.front();
        cq_.pop_front();
        more = !cq_.empty() && sleepers_ > 0 && !wakePending_;
        if (more)
          wakePending_ = true;
      }
    }
    if (c.result)
    {
      if (more)
        wake_one();  // let a sleeping loop thread take the rest
      if (wait_time)
      {
        ACE_Time_Value left = *deadline - ACE_OS::gettimeofday();
        *wait_time = left < ACE_Time_Value::zero ? ACE_Time_Value::zero : left;
      }
      dispatch(c.result, c.op);
      return 1;
    }
    int timeout = -1;
    if (deadline)
    {
      ACE_Time_Value left = *deadline - ACE_OS::gettimeofday();
      if (left <= ACE_Time_Value::zero)
      {
        *wait_time = ACE_Time_Value::zero;
        return 0;
      }
      long ms = left.msec();
      if (ACE_Time_Value(0, ms * 1000) < left)
        ++ms;  // round up: never return before the time is out
      timeout = ms > 0x7fffffff ? 0x7fffffff : int(ms);
    }
    if (wait_and_process(timeout) != 0)
      return -1;
  }
}

int YEpollProactor::handle_events(ACE_Time_Value& wait_time)
{
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + wait_time;
  return run_once(&deadline, &wait_time);
}

int YEpollProactor::handle_events() { return run_once(nullptr, nullptr); }

// ---------------------------------------------------------------- factories

ACE_Asynch_Read_Stream_Impl* YEpollProactor::create_asynch_read_stream()
{
  return new (std::nothrow) YReadStream(this);
}
ACE_Asynch_Write_Stream_Impl* YEpollProactor::create_asynch_write_stream()
{
  return new (std::nothrow) YWriteStream(this);
}
ACE_Asynch_Read_File_Impl* YEpollProactor::create_asynch_read_file()
{
  return new (std::nothrow) YReadFile(this);
}
ACE_Asynch_Write_File_Impl* YEpollProactor::create_asynch_write_file()
{
  return new (std::nothrow) YWriteFile(this);
}
ACE_Asynch_Read_Dgram_Impl* YEpollProactor::create_asynch_read_dgram()
{
  return new (std::nothrow) YReadDgram(this);
}
ACE_Asynch_Write_Dgram_Impl* YEpollProactor::create_asynch_write_dgram()
{
  return new (std::nothrow) YWriteDgram(this);
}
ACE_Asynch_Accept_Impl* YEpollProactor::create_asynch_accept() { return new (std::nothrow) YAccept(this); }
ACE_Asynch_Connect_Impl* YEpollProactor::create_asynch_connect() { return new (std::nothrow) YConnect(this); }

ACE_Asynch_Read_Stream_Result_Impl* YEpollProactor::create_asynch_read_stream_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n, const void* act,
    ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YReadStreamResult(proxy, h, mb, n, act, ev, prio, sig);
}
ACE_Asynch_Write_Stream_Result_Impl* YEpollProactor::create_asynch_write_stream_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n, const void* act,
    ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YWriteStreamResult(proxy, h, mb, n, act, ev, prio, sig);
}
ACE_Asynch_Read_File_Result_Impl* YEpollProactor::create_asynch_read_file_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n, const void* act,
    u_long off, u_long offHigh, ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YReadFileResult(proxy, h, mb, n, act, off, offHigh, ev, prio, sig);
}
ACE_Asynch_Write_File_Result_Impl* YEpollProactor::create_asynch_write_file_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block& mb, size_t n, const void* act,
    u_long off, u_long offHigh, ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YWriteFileResult(proxy, h, mb, n, act, off, offHigh, ev, prio, sig);
}
ACE_Asynch_Read_Dgram_Result_Impl* YEpollProactor::create_asynch_read_dgram_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block* mb, size_t n, int flags,
    int family, const void* act, ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YReadDgramResult(proxy, h, mb, n, flags, family, act, ev, prio, sig);
}
ACE_Asynch_Write_Dgram_Result_Impl* YEpollProactor::create_asynch_write_dgram_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, ACE_Message_Block* mb, size_t n, int flags,
    const void* act, ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YWriteDgramResult(proxy, h, mb, n, flags, act, ev, prio, sig);
}
ACE_Asynch_Accept_Result_Impl* YEpollProactor::create_asynch_accept_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE listenH, ACE_HANDLE acceptH, ACE_Message_Block& mb,
    size_t n, const void* act, ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YAcceptResult(proxy, listenH, acceptH, mb, n, act, ev, prio, sig);
}
ACE_Asynch_Connect_Result_Impl* YEpollProactor::create_asynch_connect_result(
    const ACE_Handler::Proxy_Ptr& proxy, ACE_HANDLE h, const void* act, ACE_HANDLE ev, int prio, int sig)
{
  return new (std::nothrow) YConnectResult(proxy, h, act, ev, prio, sig);
}

}  // namespace yelvo_platform
