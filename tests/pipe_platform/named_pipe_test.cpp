// Named pipes: UNIX-domain sockets in the private directory, one live server
// per name, stale sockets taken over, in this process and across processes.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include "pipe_test_support.h"

namespace
{
// Checks named pipes from both ends against the socket files they leave in the test's own
// directory. The cases open an acceptor, connect clients by name, pass bytes through accepted
// pairs, and then look at errno and at the file system. Most of them turn on who owns a name: a
// live server keeps it, a dead one's socket is taken over, and a file of another kind or a socket
// put there by someone else is left alone. The rest cover time-outs, blocking mode and the queue
// of connections not yet accepted.
class NamedPipeTest : public pipet::PipeDirTest
{
protected:
  // Takes the canonical name and does no folding or encoding, so a caller passes "yelvo_pipe" and
  // not "Yelvo_Pipe".
  std::string SocketFile(const std::string& canonical) { return dir + "/" + canonical; }

  // A socket file with nobody behind it, as a killed server leaves it.
  void MakeStaleSocket(const std::string& canonical)
  {
    // Called for its side effect: it creates the pipe directory when missing, and bind below needs
    // it to exist.
    std::string d;
    int dfd = -1;
    ASSERT_EQ(yelvo_pipe::OpenPipeDirectory(&d, &dfd), 0);
    ::close(dfd);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, SocketFile(canonical).c_str());
    // Binding creates the file, and closing the descriptor does not unlink it. With no listener
    // behind it, a connect is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }

  // Connects first and accepts second on the same thread, which works because the connection waits
  // in the listener's queue. A failed assertion here ends only this helper, not the test that
  // called it.
  void Pair(NamedPipeAcceptor& acceptor, const char* name, NamedPipeStream* client,
            NamedPipeStream* server)
  {
    ASSERT_TRUE(pipet::Pair<NamedPipeConnector>(acceptor, name, client, server));
  }
};

bool IsSocket(const std::string& path)
{
  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a socket does not count as one.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST_F(NamedPipeTest, ServerAndClientExchangeBothWays)
{
  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("\\\\.\\pipe\\Yelvo_Pipe")), 0) << errno;
  EXPECT_EQ(acceptor.socket_path(), SocketFile("yelvo_pipe"));
  EXPECT_TRUE(IsSocket(SocketFile("yelvo_pipe")));

  // Names fold case: every spelling reaches the one server.
  for (const char* name : {"\\\\.\\pipe\\yelvo_pipe", "\\\\.\\PIPE\\YELVO_PIPE", "yelvo_pipe"})
  {
    SCOPED_TRACE(name);
    NamedPipeStream client, server;
    Pair(acceptor, name, &client, &server);
    PipeAddr remote;
    EXPECT_EQ(NamedPipeConnector().complete(client, &remote), 0) << "connects complete at once";
    EXPECT_STREQ(remote.get_path_name(), "yelvo_pipe");
    EXPECT_TRUE(pipet::Carries(client, server, "ping"));
    // Carries sends everything before it reads, on this one thread, so the sockets have to buffer
    // all 100000 bytes or send_n would wait for a reader that never comes.
    EXPECT_TRUE(pipet::Carries(server, client, std::string(100000, 'x')));
    PipeAddr addr;
    ASSERT_EQ(server.get_remote_addr(addr), 0);
    EXPECT_STREQ(addr.get_path_name(), "yelvo_pipe");
    client.close();
    char c;
    EXPECT_EQ(server.recv_n(&c, 1, &pipet::kWait), 0) << "the peer's close reads as end of stream";
    server.close();
  }
}

TEST_F(NamedPipeTest, AcceptWithNothingPendingReturnsAtOnce)
{
  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("idle")), 0);
  // The listener stays blocking, as SPIPE_Acceptor_Yelvo leaves it.
  EXPECT_EQ(::fcntl(acceptor.get_handle(), F_GETFL) & O_NONBLOCK, 0);
  // Accept runs on its own thread so that a blocking call shows up as a ten-second time-out
  // instead of hanging the test. errno is per thread, so the lambda hands it back together with
  // the result.
  auto result = std::async(std::launch::async, [&] {
    NamedPipeStream s;
    errno = 0;
    int rc = acceptor.accept(s);
    return std::make_pair(rc, errno);
  });
  const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Declared outside the if so that it can be closed after get, once the blocked accept has taken
  // the connection.
  NamedPipeStream unblock;
  if (!returned)
    NamedPipeConnector().connect(unblock, PipeAddr("idle"));  // so that the test can end
  auto r = result.get();
  unblock.close();
  ASSERT_TRUE(returned) << "accept blocked with nothing pending";
  EXPECT_EQ(r.first, -1);
  EXPECT_EQ(r.second, EWOULDBLOCK);

  // With a time-out it waits that long at most.
  NamedPipeStream s;
  // 20 * 1000 microseconds is 20 ms. The error tells the two cases apart: ETIME after a wait,
  // EWOULDBLOCK when no time-out was given.
  ACE_Time_Value shortWait(0, 20 * 1000);
  errno = 0;
  EXPECT_EQ(acceptor.accept(s, nullptr, &shortWait), -1);
  EXPECT_EQ(errno, ETIME);
}

TEST_F(NamedPipeTest, StaleSocketIsTakenOver)
{
  MakeStaleSocket("stale");
  NamedPipeConnector connector;
  NamedPipeStream early;
  errno = 0;
  EXPECT_EQ(connector.connect(early, PipeAddr("stale")), -1);
  // The file exists but nobody listens, hence ECONNREFUSED; a name with no file gives ENOENT
  // instead.
  EXPECT_EQ(errno, ECONNREFUSED);

  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("stale")), 0) << errno;
  NamedPipeStream client, server;
  Pair(acceptor, "stale", &client, &server);
  EXPECT_TRUE(pipet::Carries(client, server, "after takeover"));
  client.close();
  server.close();
}

TEST_F(NamedPipeTest, LiveServerInThisProcessIsNotStolen)
{
  NamedPipeAcceptor first;
  ASSERT_EQ(first.open(PipeAddr("busy")), 0);
  struct stat before;
  // The inode is kept for comparison, because a socket that was unlinked and bound again would
  // have the same path and still look live.
  ASSERT_EQ(::lstat(SocketFile("busy").c_str(), &before), 0);

  // A client already connected, and not yet accepted, must survive the
  // second server's failed open.
  NamedPipeConnector connector;
  NamedPipeStream waiting;
  ASSERT_EQ(connector.connect(waiting, PipeAddr("busy")), 0);

  NamedPipeAcceptor second;
  errno = 0;
  EXPECT_EQ(second.open(PipeAddr("\\\\.\\pipe\\BUSY")), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(second.get_handle(), ACE_INVALID_HANDLE);
  errno = 0;
  EXPECT_EQ(first.open(PipeAddr("other")), -1) << "one acceptor opens once";
  EXPECT_EQ(errno, EISCONN);

  struct stat after;
  ASSERT_EQ(::lstat(SocketFile("busy").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the live server's socket was replaced";
  NamedPipeStream server;
  ACE_Time_Value wait(10);
  // This accept takes the connection that was queued before the second open; it would have been
  // lost with a replaced listener.
  ASSERT_EQ(first.accept(server, nullptr, &wait), 0);
  EXPECT_TRUE(pipet::Carries(waiting, server, "still served"));
  waiting.close();
  server.close();
  second.close();  // a failed acceptor's close removes nothing
  EXPECT_TRUE(IsSocket(SocketFile("busy")));
}

TEST_F(NamedPipeTest, LiveServerInAnotherProcessIsNotStolenAndAKilledOnesIs)
{
  pipet::Helper helper;
  // Start returns once the helper has printed its first line, so "ready" means the other server is
  // already open and the next open cannot race with it.
  ASSERT_EQ(helper.Start(dir, "\\\\.\\pipe\\shared"), "ready");

  NamedPipeAcceptor mine;
  errno = 0;
  EXPECT_EQ(mine.open(PipeAddr("SHARED")), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // The other process's server still works, across the process boundary.
  NamedPipeConnector connector;
  NamedPipeStream client;
  ASSERT_EQ(connector.connect(client, PipeAddr("shared")), 0) << errno;
  // Covers each byte value from 0 to 255, so a transport that stopped at a NUL or altered a
  // newline would be caught.
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  EXPECT_TRUE(pipet::Carries(client, client, all)) << "the helper echoes";
  client.close();

  // Kill also waits for the process, so its listener is closed before the next open tests whether
  // the name is stale.
  helper.Kill();
  EXPECT_TRUE(IsSocket(SocketFile("shared"))) << "a killed server leaves its socket behind";
  // The same acceptor that failed above is used again: a failed open leaves it free to open later,
  // while a successful one answers EISCONN.
  ASSERT_EQ(mine.open(PipeAddr("shared")), 0) << errno;
  NamedPipeStream c2, s2;
  Pair(mine, "shared", &c2, &s2);
  EXPECT_TRUE(pipet::Carries(c2, s2, "mine now"));
  c2.close();
  s2.close();
}

TEST_F(NamedPipeTest, FilesOfOtherKindsAreNeverRemoved)
{
  std::string d;
  int dfd = -1;
  ASSERT_EQ(yelvo_pipe::OpenPipeDirectory(&d, &dfd), 0);
  ::close(dfd);
  std::ofstream(SocketFile("file")) << "keep me";
  ASSERT_EQ(::mkdir(SocketFile("dir").c_str(), 0700), 0);
  // The link dangles on purpose: a check that followed it would find nothing there and might treat
  // the name as free.
  ASSERT_EQ(::symlink("/nonexistent", SocketFile("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(SocketFile("fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "dir", "link", "fifo"})
  {
    SCOPED_TRACE(name);
    NamedPipeAcceptor acceptor;
    errno = 0;
    EXPECT_EQ(acceptor.open(PipeAddr(name)), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    struct stat st;
    EXPECT_EQ(::lstat(SocketFile(name).c_str(), &st), 0) << "removed";
  }
  // Reading the text back shows that the file was not truncated either, which lstat alone would
  // miss.
  std::ifstream in(SocketFile("file"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(NamedPipeTest, CloseRemovesTheSocketAndFreesTheName)
{
  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("gone")), 0);
  ASSERT_TRUE(IsSocket(SocketFile("gone")));
  EXPECT_EQ(acceptor.close(), 0);
  struct stat st;
  EXPECT_NE(::lstat(SocketFile("gone").c_str(), &st), 0);
  EXPECT_EQ(acceptor.close(), 0) << "a second close does nothing";

  NamedPipeConnector connector;
  NamedPipeStream s;
  errno = 0;
  EXPECT_EQ(connector.connect(s, PipeAddr("gone")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(connector.connect(s, PipeAddr("never")), -1);
  EXPECT_EQ(errno, ENOENT);
  // The form with a server name is refused even though its last part matches a name used here; it
  // is not mapped to the local pipe.
  EXPECT_EQ(connector.connect(s, PipeAddr("\\\\srv\\pipe\\gone")), -1);
  EXPECT_EQ(errno, ENOENT) << "no remote pipes";
  EXPECT_EQ(s.get_handle(), ACE_INVALID_HANDLE);
  errno = 0;
  EXPECT_EQ(connector.complete(s), -1) << "nothing to complete";
  EXPECT_EQ(errno, ENOTCONN);

  // Reopened, by another acceptor object as well.
  NamedPipeAcceptor again;
  // The freed name goes to a new acceptor, and the closed acceptor opens again under another name,
  // so close resets the object as well as the path.
  ASSERT_EQ(again.open(PipeAddr("gone")), 0) << errno;
  ASSERT_EQ(acceptor.open(PipeAddr("gone2")), 0) << errno;
}

TEST_F(NamedPipeTest, ClosingLeavesAReplacedSocketAlone)
{
  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("moved")), 0);
  // Someone put another socket at the path; it is not this acceptor's to remove.
  ASSERT_EQ(::unlink(SocketFile("moved").c_str()), 0);
  // The path again holds a socket, but a different one, so close cannot go by the name or the file
  // type alone.
  MakeStaleSocket("moved");
  acceptor.close();
  EXPECT_TRUE(IsSocket(SocketFile("moved")));
}

TEST_F(NamedPipeTest, SixtyFourConnectionsToOneName)
{
  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("many")), 0);
  const int kCount = 64;
  std::vector<NamedPipeStream> clients(kCount), servers(kCount);
  NamedPipeConnector connector;
  // All 64 connects finish before the first accept, so the default backlog must hold that many.
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(connector.connect(clients[i], PipeAddr("many")), 0) << i << " errno " << errno;
  ACE_Time_Value wait(10);
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(acceptor.accept(servers[i], nullptr, &wait), 0) << i;
  // Accepted in connect order: each server end answers its own client.
  for (int i = 0; i < kCount; ++i)
  {
    EXPECT_TRUE(pipet::Carries(clients[i], servers[i], "c" + std::to_string(i)));
    EXPECT_TRUE(pipet::Carries(servers[i], clients[i], "s" + std::to_string(i)));
  }
  NamedPipeStream none;
  // The 64 accepts have emptied the queue, so one more finds nothing and returns at once.
  EXPECT_EQ(acceptor.accept(none), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  for (int i = 0; i < kCount; ++i)
  {
    clients[i].close();
    servers[i].close();
  }
}

TEST_F(NamedPipeTest, ConnectWithZeroTimeoutNeverReportsInProgress)
{
  NamedPipeAcceptor acceptor;
  // The last argument is the backlog. Nothing is accepted in this test, so the connections pile up
  // until the queue is full.
  ASSERT_EQ(acceptor.open(PipeAddr("small"), 1, PF_UNIX, 1), 0);
  NamedPipeConnector connector;
  std::vector<NamedPipeStream> made;
  int failures = 0;
  // A backlog of one fills after a few connects; a zero time-out then fails
  // with a plain error, never EWOULDBLOCK (which ACE would take as "in
  // progress" and wait for forever).
  for (int i = 0; i < 8 && failures == 0; ++i)
  {
    NamedPipeStream s;
    ACE_Time_Value zero = ACE_Time_Value::zero;
    errno = 0;
    if (connector.connect(s, PipeAddr("small"), &zero) == 0)
    {
      EXPECT_EQ(::fcntl(s.get_handle(), F_GETFL) & O_NONBLOCK, 0) << "a connected end is blocking";
      made.push_back(s);
    }
    else
    {
      ++failures;
      EXPECT_EQ(errno, ETIMEDOUT);
    }
  }
  EXPECT_EQ(failures, 1);
  for (auto& s : made)
    s.close();
}
}  // namespace
