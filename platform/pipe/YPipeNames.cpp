/*
 * Maps a pipe name to a socket path inside a directory that only the current user may write to. A
 * caller encodes the name with CanonicalName, gets the directory checked and opened by
 * OpenPipeDirectory, then joins the two with SocketPath. Results are stored only on success. The
 * directory setting is the one piece of shared state, and it is read and changed under a mutex.
 */
#include "platform/pipe/YPipeNames.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace
{
std::mutex g_dirLock;
std::string g_dir;  // empty: the default

// Expects a byte that is already folded; an upper-case letter would be reported as needing
// encoding.
bool plainByte(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// "\\.\pipe\" at the start of s, in any ASCII case.
bool localPipePrefix(const char* s)
{
  // kPrefix must be lower case, since only s is folded. The test for the end of s comes first, so
  // a short name is not read past its terminator.
  static const char kPrefix[] = "\\\\.\\pipe\\";
  for (int i = 0; kPrefix[i] != '\0'; ++i)
    if (s[i] == '\0' || fold(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(kPrefix[i]))
      return false;
  return true;
}
}  // namespace

int yelvo_pipe::CanonicalName(const char* name, std::string* out)
{
  if (name == nullptr || out == nullptr)
  {
    errno = EINVAL;
    return -1;
  }
  const char* s = name;
  if (localPipePrefix(s))
    s += sizeof "\\\\.\\pipe\\" - 1;
  else if (s[0] == '\\' && s[1] == '\\')
  {
    // Another host's pipe: there are no remote pipes.
    errno = ENOENT;
    return -1;
  }

  static const char kHex[] = "0123456789abcdef";
  std::string enc;
  for (; *s != '\0'; ++s)
  {
    // Folding comes before encoding, so "My Pipe" and "MY PIPE" both give "my%20pipe".
    unsigned char c = fold(static_cast<unsigned char>(*s));
    if (plainByte(c))
      enc.push_back(static_cast<char>(c));
    else
    {
      enc.push_back('%');
      enc.push_back(kHex[c >> 4]);
      enc.push_back(kHex[c & 15]);
    }
    // Checked for each byte, so an overlong name ends the loop early and enc never grows much
    // beyond the limit.
    if (enc.size() > MAX_CANONICAL_NAME)
    {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  // Dots pass as plain bytes, but these two names would mean directories. A bare "\\.\pipe\"
  // leaves enc empty.
  if (enc.empty() || enc == "." || enc == "..")
  {
    errno = EINVAL;
    return -1;
  }
  *out = enc;
  return 0;
}

// Returns a copy, so the caller can go on using it after another thread moves the directory.
std::string yelvo_pipe::PipeDirectory()
{
  std::lock_guard<std::mutex> guard(g_dirLock);
  if (!g_dir.empty())
    return g_dir;
  return "/var/tmp/yelvo-pipe-" + std::to_string(::geteuid());
}

void yelvo_pipe::SetPipeDirectory(const char* dir)
{
  std::lock_guard<std::mutex> guard(g_dirLock);
  g_dir = dir == nullptr ? "" : dir;
}

int yelvo_pipe::OpenPipeDirectory(std::string* dir, int* dirFd)
{
  // The setting is read once, so dir and dirFd describe the same directory even if it is moved
  // meanwhile.
  std::string d = PipeDirectory();
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
    return -1;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
  {
    // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR on some kernels.
    struct stat lst;
    if (::lstat(d.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      errno = ELOOP;
    return -1;
  }
  struct stat st;
  // The checks use the opened descriptor, so they apply to the very directory handed back and not
  // to whatever the path names later.
  if (::fstat(fd, &st) != 0)
  {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // A directory that someone else owns or may write to could hand our pipe
  // names to another user's server.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
  {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
    return -1;
  }
  *dir = d;
  *dirFd = fd;
  return 0;
}

int yelvo_pipe::SocketPath(const std::string& dir, const std::string& canonical, std::string* path)
{
  std::string p = dir + "/" + canonical;
  // Equality fails because the terminator needs a byte. sizeof does not evaluate its operand, so
  // the null pointer is never followed.
  if (p.size() >= sizeof(static_cast<sockaddr_un*>(nullptr)->sun_path))
  {
    errno = ENAMETOOLONG;
    return -1;
  }
  *path = p;
  return 0;
}
