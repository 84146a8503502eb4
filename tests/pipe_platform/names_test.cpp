// Pipe names and the private pipe directory.
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <fstream>

#include "pipe_test_support.h"

namespace
{
// Checks how pipe names become file names and when the pipe directory may be used. A table drives
// CanonicalName through folding, percent-encoding and the rejected forms, and SocketPath is held
// to the room a socket address has. The directory cases then create the directory or prepare an
// unacceptable one, and expect the same errno from OpenPipeDirectory, a server's open and a
// client's connect.
struct NameCase
{
  const char* input;
  const char* canonical;  // expected on success
  int error;              // 0: success
};

TEST(PipeNames, CanonicalNameTable)
{
  // The limit counts characters before encoding: 24 slashes pass although they become 72
  // characters of "%2f", and 25 fail.
  const std::string max24(24, '/');
  const std::string over(25, '/');
  const std::string upper24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
  std::string enc24;
  for (int i = 0; i < 24; ++i)
    enc24 += "%2f";
  // The table holds pointers into the strings above, so those must stay unchanged while it is in
  // use.
  const NameCase cases[] = {
      {"20002", "20002", 0},
      {"\\\\.\\pipe\\yelvo_pipe", "yelvo_pipe", 0},
      {"\\\\.\\PIPE\\Yelvo_Pipe", "yelvo_pipe", 0},
      {"Yelvo.Pipe-1", "yelvo.pipe-1", 0},
      {"a/b", "a%2fb", 0},
      {"a\\b", "a%5cb", 0},
      {"../x", "..%2fx", 0},
      {"a%2fb", "a%252fb", 0},  // '%' itself is encoded: no two names meet
      {"a b", "a%20b", 0},
      {"\xc3\xa9", "%c3%a9", 0},
      {"\\\\.\\pipe\\\\\\.\\pipe\\x", "%5c%5c.%5cpipe%5cx", 0},  // one prefix only
      {"\\x", "%5cx", 0},
      {upper24.c_str(), "abcdefghijklmnopqrstuvwx", 0},
      {max24.c_str(), enc24.c_str(), 0},
      {over.c_str(), "", ENAMETOOLONG},
      {"..", "", EINVAL},
      {".", "", EINVAL},
      {"", "", EINVAL},
      {"\\\\.\\pipe\\", "", EINVAL},
      {"\\\\.\\pipe\\..", "", EINVAL},
      {"\\\\srv\\pipe\\x", "", ENOENT},
      {"\\\\.\\mailslot\\x", "", ENOENT},
  };
  for (const NameCase& c : cases)
  {
    // A marker value, so that the error rows can show that a failed call leaves the output alone.
    std::string out = "unchanged";
    errno = 0;
    int rc = yelvo_pipe::CanonicalName(c.input, &out);
    if (c.error == 0)
    {
      EXPECT_EQ(rc, 0) << c.input;
      EXPECT_EQ(out, c.canonical) << c.input;
    }
    else
    {
      EXPECT_EQ(rc, -1) << c.input;
      EXPECT_EQ(errno, c.error) << c.input;
      EXPECT_EQ(out, "unchanged") << c.input;
    }
  }
  std::string out;
  EXPECT_EQ(yelvo_pipe::CanonicalName(nullptr, &out), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(PipeNames, LongestNameFitsTheDefaultDirectory)
{
  // This test uses no fixture, so no directory is set and the default applies; the fixture's
  // TearDown restores it after the other tests.
  EXPECT_EQ(yelvo_pipe::PipeDirectory(), "/var/tmp/yelvo-pipe-" + std::to_string(::geteuid()));
  // The default for the largest uid, with the longest encoded name.
  std::string path;
  EXPECT_EQ(yelvo_pipe::SocketPath("/var/tmp/yelvo-pipe-4294967295",
                                   std::string(yelvo_pipe::MAX_CANONICAL_NAME, 'a'), &path),
            0);
  // Strictly less, because the terminating NUL needs a place in sun_path too.
  EXPECT_LT(path.size(), sizeof(sockaddr_un::sun_path));
  errno = 0;
  // 60 + 1 + 60 makes 121 characters, more than the 108 bytes sun_path has on Linux.
  EXPECT_EQ(yelvo_pipe::SocketPath(std::string(60, 'd'), std::string(60, 'a'), &path), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

class PipeDirectoryTest : public pipet::PipeDirTest
{
};

TEST_F(PipeDirectoryTest, CreatedPrivateWhenMissing)
{
  std::string d;
  int fd = -1;
  ::umask(0);  // the directory's mode must not depend on the umask
  ASSERT_EQ(yelvo_pipe::OpenPipeDirectory(&d, &fd), 0) << errno;
  ::umask(022);
  ::close(fd);
  EXPECT_EQ(d, dir);
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits, so a stray one of those fails the check
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Each way a directory can be unsafe: it is refused for servers and clients,
// and nothing is created through it.
TEST_F(PipeDirectoryTest, UnsafeDirectoriesAreRefused)
{
  struct Setup
  {
    const char* what;
    int error;
    // Giving a directory to another user takes root, so that row is skipped for ordinary users.
    bool needsRoot;
  };
  const Setup setups[] = {
      {"link", ELOOP, false},        {"others-writable", EACCES, false},
      {"group-writable", EACCES, false}, {"regular-file", ENOTDIR, false},
      {"other-owner", EACCES, true},
  };
  // The target would be acceptable by itself, private and owned by this user, so the refusal can
  // only come from the link.
  const std::string target = yelvo_test::TestDirectory() + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  for (const Setup& s : setups)
  {
    SCOPED_TRACE(s.what);
    if (s.needsRoot && ::geteuid() != 0)
      continue;
    const std::string d = yelvo_test::TestDirectory() + "/d-" + s.what;
    std::string w = s.what;
    if (w == "link")
      ASSERT_EQ(::symlink(target.c_str(), d.c_str()), 0);
    else if (w == "regular-file")
      std::ofstream(d) << "x";
    else
    {
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
      if (w == "others-writable")
      {
        // mkdir's mode is cut by the umask, 0777 becoming 0755 under 022, so the wide mode is set
        // with chmod.
        ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
      }
      else if (w == "group-writable")
      {
        ASSERT_EQ(::chmod(d.c_str(), 0770), 0);
      }
      else if (w == "other-owner")
      {
        ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
      }
    }
    // Replaces the fixture's directory for this row; each row has its own path, so none sees
    // another's leftovers.
    yelvo_pipe::SetPipeDirectory(d.c_str());

    std::string got;
    int fd = -1;
    errno = 0;
    EXPECT_EQ(yelvo_pipe::OpenPipeDirectory(&got, &fd), -1);
    EXPECT_EQ(errno, s.error);

    NamedPipeAcceptor acceptor;
    errno = 0;
    EXPECT_EQ(acceptor.open(PipeAddr("x")), -1);
    EXPECT_EQ(errno, s.error);
    EXPECT_EQ(acceptor.get_handle(), ACE_INVALID_HANDLE);
    NamedPipeConnector connector;
    NamedPipeStream stream;
    errno = 0;
    EXPECT_EQ(connector.connect(stream, PipeAddr("x")), -1);
    EXPECT_EQ(errno, s.error);
  }
  struct stat st;
  EXPECT_NE(::lstat((target + "/x").c_str(), &st), 0) << "nothing is created through a link";
  // Looks for a lock file as well, since one made before the refusal would also be a write through
  // the link.
  EXPECT_NE(::lstat((target + "/x.lock").c_str(), &st), 0);
}
}  // namespace
