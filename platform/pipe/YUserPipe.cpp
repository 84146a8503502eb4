/*
 * Connects two ends inside one process by pairing sockets through a process-wide map from
 * canonical pipe name to entry. An acceptor's open registers an entry whose eventfd doubles as the
 * acceptor's handle; connect makes a socketpair, queues one end on that entry and keeps the other;
 * accept takes queued ends in order of arrival. One lock guards the map and the pending queues,
 * and the eventfd is raised and drained under it, so readiness and queue contents change together.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/pipe/YPipeNames.h"
#include "platform/pipe/YPipeInternal.h"
#include "platform/pipe/YPipeTransport.h"

using yelvo_pipe::YUserPipeAcceptor;
using yelvo_pipe::YUserPipeConnector;
using yelvo_pipe::YUserPipeStream;

namespace
{
// Owned by the acceptor that opened it; the registry only points to it, so close must unregister
// it before deleting it.
struct Entry
{
  int event;                // readable while ends are pending
  std::deque<int> pending;  // acceptor-side ends of connected socketpairs
  size_t backlog;
};

// The registry of user pipes, process-wide. Held only for short bookkeeping.
std::mutex& registryLock()
{
  static std::mutex* m = new std::mutex;  // outlives every static acceptor
  return *m;
}
std::map<std::string, Entry*>& registry()
{
  static std::map<std::string, Entry*>* r = new std::map<std::string, Entry*>;
  return *r;
}

void drainEvent(int event)
{
  // The eventfd is non-blocking: a read resets the whole counter to 0, and on a counter already at
  // 0 it fails with EAGAIN, which ends the loop.
  uint64_t v;
  while (::read(event, &v, sizeof v) < 0 && errno == EINTR)
  {
  }
}

void raiseEvent(int event)
{
  uint64_t one = 1;
  while (::write(event, &one, sizeof one) < 0 && errno == EINTR)
  {
  }
}

}  // namespace

YUserPipeAcceptor::YUserPipeAcceptor() : m_entry(nullptr) {}

YUserPipeAcceptor::YUserPipeAcceptor(const ACE_SPIPE_Addr& local, int reuse_addr) : m_entry(nullptr)
{
  open(local, reuse_addr);
}

YUserPipeAcceptor::~YUserPipeAcceptor() { close(); }

int YUserPipeAcceptor::open(const ACE_SPIPE_Addr& local, int, int, int backlog)
{
  if (m_entry != nullptr)
  {
    errno = EISCONN;
    return -1;
  }
  std::string name;
  if (yelvo_pipe::CanonicalName(local.get_path_name(), &name) != 0)
    return -1;
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0)
    return -1;
  Entry* e = new (std::nothrow) Entry;
  if (e == nullptr)
  {
    ::close(event);
    errno = ENOMEM;
    return -1;
  }
  e->event = event;
  // With a backlog of 2, a third connect before any accept is refused; zero or less selects
  // SOMAXCONN.
  e->backlog = backlog > 0 ? static_cast<size_t>(backlog) : SOMAXCONN;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    // On a duplicate name emplace leaves the existing entry alone, so the new one is still ours to
    // free.
    if (!registry().emplace(name, e).second)
    {
      delete e;
      ::close(event);
      errno = EADDRINUSE;
      return -1;
    }
  }
  // Set only after registration succeeded, so a failed open leaves the acceptor closed and open
  // can be called again.
  m_name = name;
  m_entry = e;
  set_handle(event);
  return 0;
}

int YUserPipeAcceptor::accept(YUserPipeStream& stream, ACE_SPIPE_Addr* remote,
                              ACE_Time_Value* timeout, bool restart, bool) const
{
  Entry* e = static_cast<Entry*>(m_entry);
  if (e == nullptr)
  {
    errno = EBADF;
    return -1;
  }
  const int ms = yelvo_pipe::PollMs(timeout, 0);
  if (ms > 0)
  {
    struct pollfd p;
    p.fd = e->event;
    p.events = POLLIN;
    p.revents = 0;
    int rc;
    do
      rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR && restart);
    if (rc < 0)
      return -1;
  }
  // The queue decides, not the poll result: an end that arrives just after the poll timed out is
  // still accepted.
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    if (!e->pending.empty())
    {
      fd = e->pending.front();
      e->pending.pop_front();
      // With two ends queued, the first accept leaves the event readable and the second drains it.
      if (e->pending.empty())
        drainEvent(e->event);
    }
  }
  if (fd < 0)
  {
    errno = ms == 0 ? EWOULDBLOCK : ETIME;
    return -1;
  }
  return yelvo_pipe::HandOver(stream, fd, m_name, remote);
}

int YUserPipeAcceptor::close()
{
  // A null entry makes a repeated close harmless, as when the destructor follows an explicit
  // close.
  Entry* e = static_cast<Entry*>(m_entry);
  if (e == nullptr)
    return 0;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    registry().erase(m_name);
  }
  // No connector can reach the entry any more. The pending ends never had
  // any I/O: their peers see the end of the stream.
  for (int fd : e->pending)
    ::close(fd);
  set_handle(ACE_INVALID_HANDLE);
  int rc = ::close(e->event);
  delete e;
  m_entry = nullptr;
  return rc;
}

int YUserPipeAcceptor::get_local_addr(ACE_SPIPE_Addr& addr) const
{
  if (m_entry == nullptr)
  {
    errno = EBADF;
    return -1;
  }
  addr.set(m_name.c_str());
  return 0;
}

int YUserPipeConnector::connect(YUserPipeStream& stream, const ACE_SPIPE_Addr& remote,
                                ACE_Time_Value*, const ACE_Addr&, int, int, int)
{
  std::string name;
  if (yelvo_pipe::CanonicalName(remote.get_path_name(), &name) != 0)
    return -1;
  // sv[0] becomes the client's end and sv[1] the acceptor's. The client can send before accept
  // runs, since the data waits in the socket buffer.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return -1;
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(registryLock());
    auto it = registry().find(name);
    if (it == registry().end())
      err = ENOENT;
    else if (it->second->pending.size() >= it->second->backlog)
      err = ECONNREFUSED;
    else
    {
      Entry* e = it->second;
      e->pending.push_back(sv[1]);
      // Only the step from empty to one raises the event; later ends find it already readable.
      if (e->pending.size() == 1)
        raiseEvent(e->event);
    }
  }
  if (err != 0)
  {
    ::close(sv[0]);
    ::close(sv[1]);
    // Set after the closes, which could overwrite errno.
    errno = err;
    return -1;
  }
  stream.set_handle(sv[0]);
  stream.pipe_name(name);
  return 0;
}

int YUserPipeConnector::complete(YUserPipeStream& stream, ACE_SPIPE_Addr* remote,
                                 const ACE_Time_Value*)
{
  return yelvo_pipe::CompleteConnect(stream, remote);
}
