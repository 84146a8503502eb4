#ifndef YELVO_PLATFORM_PIPE_YPIPENAMES_H
#define YELVO_PLATFORM_PIPE_YPIPENAMES_H

// Pipe names and the private pipe directory.
//
// A pipe name from a record ("\\.\pipe\yelvo_pipe", "20002", ...) never
// becomes a raw file name: one leading "\\.\pipe\" is stripped, ASCII case is
// folded (Windows pipe names are case-insensitive) and every byte outside
// [a-z0-9._-] is percent-encoded in lower-case hex. Named pipes live as
// UNIX-domain sockets in one directory per user, mode 0700; a directory that is
// a link, not a directory, another user's, or writable by group or others is
// refused. User pipes use the same canonical names in a registry of their own.
//
// Threads: every function may be called from any thread; the directory
// setting is guarded by its own lock. Results: 0 or -1 with errno set.

#include <string>

namespace yelvo_pipe
{
// Longest canonical (encoded) name: a record field holds 24 characters, each
// of which encodes to at most three bytes.
enum { MAX_CANONICAL_NAME = 72 };

// The canonical name of a pipe. Errors: EINVAL for a null, empty, "." or ".."
// name; ENOENT for another host's pipe ("\\host\..." other than "\\.\pipe\");
// ENAMETOOLONG when the encoded name exceeds MAX_CANONICAL_NAME.
int CanonicalName(const char* name, std::string* out);

// The pipe directory: /var/tmp/yelvo-pipe-<euid> unless moved.
std::string PipeDirectory();
// Moves the pipe directory (internal: tests give each case its own). A null or
// empty dir restores the default. Servers already listening keep their
// sockets where they are.
void SetPipeDirectory(const char* dir);

// Creates the directory (0700) when it is missing and checks it. On success
// *dirFd is a descriptor of it (close-on-exec) that the caller closes, and
// *dir its path. Errors: ELOOP for a link, ENOTDIR, EACCES for a
// directory of another user or one that group or others may write to, or
// whatever mkdir/open report.
int OpenPipeDirectory(std::string* dir, int* dirFd);

// The socket path of a canonical name, checked against sun_path's size
// (ENAMETOOLONG).
int SocketPath(const std::string& dir, const std::string& canonical, std::string* path);
}  // namespace yelvo_pipe

#endif
