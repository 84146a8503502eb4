/*
 * Carries named pipes over UNIX stream sockets, one socket file per canonical name in the pipe
 * directory. A server's open takes a lock on the name, clears a stale socket, then binds and
 * listens; accept waits with poll and hands each new descriptor to a stream. Closing undoes this
 * in an order that keeps the lock until the socket file has been dealt with. Clients resolve names
 * through the same helper as servers, so both sides arrive at the same path. Failures return -1
 * with the reason in errno, which is why cleanup takes care to preserve it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/pipe/YPipeNames.h"
#include "platform/pipe/YPipeInternal.h"
#include "platform/pipe/YPipeTransport.h"

using yelvo_pipe::YNamedPipeAcceptor;
using yelvo_pipe::YNamedPipeConnector;
using yelvo_pipe::YNamedPipeStream;

namespace
{
// For error paths: close may itself change errno, and the caller needs the first failure's code.
void closeKeepErrno(int fd)
{
  int err = errno;
  ::close(fd);
  errno = err;
}

int fillAddress(const std::string& path, struct sockaddr_un* sa)
{
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // The size must stay below the array's, so that a zero from the memset remains as terminator:
  // with a 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof sa->sun_path)
  {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa->sun_path, path.data(), path.size());
  return 0;
}

// The socket path of a record's pipe name, in a checked pipe directory.
int resolve(const ACE_SPIPE_Addr& addr, std::string* canonical, std::string* dir, std::string* path,
            int* dirFd)
{
  // On success the caller owns dirFd and must close it; on failure there is nothing left to close.
  if (yelvo_pipe::CanonicalName(addr.get_path_name(), canonical) != 0)
    return -1;
  if (yelvo_pipe::OpenPipeDirectory(dir, dirFd) != 0)
    return -1;
  if (yelvo_pipe::SocketPath(*dir, *canonical, path) != 0)
  {
    closeKeepErrno(*dirFd);
    return -1;
  }
  return 0;
}

}  // namespace

YNamedPipeAcceptor::YNamedPipeAcceptor() : m_lockFd(-1), m_dev(0), m_ino(0) {}

YNamedPipeAcceptor::YNamedPipeAcceptor(const ACE_SPIPE_Addr& local, int reuse_addr)
  : m_lockFd(-1), m_dev(0), m_ino(0)
{
  open(local, reuse_addr);
}

YNamedPipeAcceptor::~YNamedPipeAcceptor() { close(); }

int YNamedPipeAcceptor::open(const ACE_SPIPE_Addr& local, int, int, int backlog)
{
  // A second open would overwrite the descriptors and file identity that close needs, so it is
  // refused.
  if (get_handle() != ACE_INVALID_HANDLE)
  {
    errno = EISCONN;
    return -1;
  }
  std::string name, dir, path;
  int dirFd = -1;
  if (resolve(local, &name, &dir, &path, &dirFd) != 0)
    return -1;

  // The lock says whether a server listens on the name, here or in another
  // process, without a probe connection that its application would see.
  const std::string lockName = name + ".lock";
  // O_NOFOLLOW makes a symbolic link at the lock's name fail instead of opening its target. The
  // lock file stays after close; if it were removed, two servers could hold locks on different
  // files of the same name.
  int lockFd = ::openat(dirFd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0)
  {
    closeKeepErrno(dirFd);
    return -1;
  }
  struct stat lst;
  if (::fstat(lockFd, &lst) != 0 || !S_ISREG(lst.st_mode) || lst.st_uid != ::geteuid())
  {
    closeKeepErrno(lockFd);
    closeKeepErrno(dirFd);
    errno = EACCES;
    return -1;
  }
  // The lock belongs to this open of the file, so a second acceptor in the same process conflicts
  // as well. The kernel drops it when the process dies, which is why a leftover socket file can be
  // recognized as stale below.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
  {
    int err = errno;
    ::close(lockFd);
    ::close(dirFd);
    errno = (err == EWOULDBLOCK) ? EADDRINUSE : err;
    return -1;
  }

  // Nobody serves the name: a socket file left there is stale. Anything else
  // at that path is not ours to remove.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
  {
    if (!S_ISSOCK(st.st_mode) || ::unlinkat(dirFd, name.c_str(), 0) != 0)
    {
      ::close(lockFd);
      ::close(dirFd);
      errno = EADDRINUSE;
      return -1;
    }
  }

  struct sockaddr_un sa;
  int fd = -1;
  // Each step runs only if the one before succeeded, so errno names the first failure and fd tells
  // whether a socket exists. The last step records the identity of the file that bind created, for
  // close to compare.
  bool ok = fillAddress(path, &sa) == 0 &&
            (fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
            ::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(fd, backlog > 0 ? backlog : SOMAXCONN) == 0 &&
            ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ok)
  {
    int err = errno;
    if (fd >= 0)
    {
      struct stat mine;
      // Runs with the lock still held, so no other server that follows this protocol can have
      // bound the name meanwhile.
      if (::fstatat(dirFd, name.c_str(), &mine, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(mine.st_mode))
        ::unlinkat(dirFd, name.c_str(), 0);
      ::close(fd);
    }
    ::close(lockFd);
    ::close(dirFd);
    errno = err;
    return -1;
  }
  ::close(dirFd);
  m_name = name;
  m_path = path;
  m_dir = dir;
  // Kept open for as long as the acceptor listens: closing this descriptor gives up the name.
  m_lockFd = lockFd;
  m_dev = static_cast<unsigned long long>(st.st_dev);
  m_ino = static_cast<unsigned long long>(st.st_ino);
  set_handle(fd);
  return 0;
}

int YNamedPipeAcceptor::accept(YNamedPipeStream& stream, ACE_SPIPE_Addr* remote,
                               ACE_Time_Value* timeout, bool restart, bool) const
{
  const ACE_HANDLE listener = get_handle();
  if (listener == ACE_INVALID_HANDLE)
  {
    errno = EBADF;
    return -1;
  }
  // The listener may be blocking: accept only what poll says is pending.
  struct pollfd p;
  p.fd = listener;
  p.events = POLLIN;
  // A null timeout does not wait here: PollMs gives 0, and an idle listener yields EWOULDBLOCK. A
  // timeout of 1.5 seconds gives 1500 and ends in ETIME.
  const int ms = yelvo_pipe::PollMs(timeout, 0);
  for (;;)
  {
    p.revents = 0;
    int rc = ::poll(&p, 1, ms);
    if (rc > 0)
      break;
    if (rc == 0)
    {
      errno = ms == 0 ? EWOULDBLOCK : ETIME;
      return -1;
    }
    if (errno != EINTR || !restart)
      return -1;
  }
  int fd;
  // Close-on-exec is requested again because an accepted socket does not inherit it from the
  // listener.
  do
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR && restart);
  if (fd < 0)
    return -1;
  // The client has no name of its own, so remote receives the pipe's name.
  return yelvo_pipe::HandOver(stream, fd, m_name, remote);
}

int YNamedPipeAcceptor::close()
{
  ACE_HANDLE fd = get_handle();
  // Makes a repeated close harmless, such as an explicit one followed by the destructor's.
  if (fd == ACE_INVALID_HANDLE)
    return 0;
  // Remove the socket file while the lock is still held, and only when it is
  // still the one this acceptor bound.
  int dirFd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (dirFd >= 0)
  {
    // Device and inode together identify the file: a different socket since placed at this name
    // does not match and is left alone.
    if (::fstatat(dirFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<unsigned long long>(st.st_dev) == m_dev &&
        static_cast<unsigned long long>(st.st_ino) == m_ino)
      ::unlinkat(dirFd, m_name.c_str(), 0);
    ::close(dirFd);
  }
  else if (!m_path.empty() && ::lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
           static_cast<unsigned long long>(st.st_dev) == m_dev &&
           static_cast<unsigned long long>(st.st_ino) == m_ino)
  {
    // No descriptor to spare (the process is at its limit): by path, in the
    // private directory that open checked.
    ::unlink(m_path.c_str());
  }
  set_handle(ACE_INVALID_HANDLE);
  // The result is the listener's alone. The lock goes last, so the next server finds the name free
  // only after this listener is closed.
  int rc = ::close(fd);
  ::close(m_lockFd);
  m_lockFd = -1;
  m_path.clear();
  return rc;
}

int YNamedPipeAcceptor::get_local_addr(ACE_SPIPE_Addr& addr) const
{
  if (get_handle() == ACE_INVALID_HANDLE)
  {
    errno = EBADF;
    return -1;
  }
  addr.set(m_name.c_str());
  return 0;
}

int YNamedPipeConnector::connect(YNamedPipeStream& stream, const ACE_SPIPE_Addr& remote,
                                 ACE_Time_Value* timeout, const ACE_Addr&, int, int, int)
{
  std::string name, dir, path;
  int dirFd = -1;
  if (resolve(remote, &name, &dir, &path, &dirFd) != 0)
    return -1;
  ::close(dirFd);
  struct sockaddr_un sa;
  if (fillAddress(path, &sa) != 0)
    return -1;
  // Three cases follow: no timeout blocks, zero tries once without blocking, and a positive one
  // bounds the wait through the socket's send timeout.
  const bool zero = timeout != nullptr && *timeout == ACE_Time_Value::zero;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (zero ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0)
    return -1;
  if (timeout != nullptr && !zero)
  {
    // A full backlog makes a blocking connect wait: bound that wait.
    struct timeval tv = *timeout;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do
    rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  if (rc != 0)
  {
    // A UNIX connect that cannot finish now has not started: never report it
    // as in progress.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS)
      errno = ETIMEDOUT;
    closeKeepErrno(fd);
    return -1;
  }
  // The stream gets a blocking socket without a send timeout in every case; otherwise the limit
  // meant for connecting would also apply to later writes.
  if (zero)
  {
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  else if (timeout != nullptr)
  {
    struct timeval none = {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  stream.set_handle(fd);
  stream.pipe_name(name);
  return 0;
}

int YNamedPipeConnector::complete(YNamedPipeStream& stream, ACE_SPIPE_Addr* remote,
                                  const ACE_Time_Value*)
{
  // A successful connect is already finished, so there is nothing to wait for and the timeout is
  // ignored; a stream without a handle gives ENOTCONN.
  return yelvo_pipe::CompleteConnect(stream, remote);
}
