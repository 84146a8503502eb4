// User pipes (in-process registry over socketpairs), and what both kinds share:
// EPIPE without SIGPIPE, close-on-exec descriptors, names kept apart.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "pipe_test_support.h"
#include "support/proc_counts.h"

namespace
{
class UserPipeTest : public pipet::PipeDirTest
{
};

TEST_F(UserPipeTest, ConnectAcceptAndExchange)
{
  UserPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("\\\\.\\pipe\\Local")), 0);
  const int listener = acceptor.get_handle();
  ASSERT_NE(listener, ACE_INVALID_HANDLE);
  EXPECT_FALSE(pipet::Readable(listener, 0)) << "nothing pending yet";

  UserPipeConnector connector;
  UserPipeStream c1, c2;
  // The acceptor was opened with a prefixed, mixed-case name. The bare lower-case form and the
  // upper-case prefixed form must both reach it, so neither the prefix nor letter case tells two
  // names apart.
  ASSERT_EQ(connector.connect(c1, PipeAddr("local")), 0);
  ASSERT_EQ(connector.connect(c2, PipeAddr("\\\\.\\PIPE\\LOCAL")), 0);
  EXPECT_TRUE(pipet::Readable(listener, 0)) << "readable while connections are pending";

  UserPipeStream s1, s2, none;
  // Two connections are waiting. Taking one must leave the listener readable, and taking the
  // second must clear it; a listener that lost its signal after the first accept would strand the
  // second client in an event loop.
  ASSERT_EQ(acceptor.accept(s1), 0);
  EXPECT_TRUE(pipet::Readable(listener, 0));
  ASSERT_EQ(acceptor.accept(s2), 0);
  EXPECT_FALSE(pipet::Readable(listener, 0)) << "drained";
  errno = 0;
  // With no timeout argument, an accept on an empty queue returns at once instead of waiting.
  // EWOULDBLOCK tells this apart from a real failure.
  EXPECT_EQ(acceptor.accept(none), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // Pairing c1 with s1 and c2 with s2 also proves the order: the first client to connect is the
  // first one accepted.
  EXPECT_TRUE(pipet::Carries(c1, s1, "one"));
  EXPECT_TRUE(pipet::Carries(s2, c2, "two"));
  PipeAddr addr;
  ASSERT_EQ(s1.get_local_addr(addr), 0);
  // The address comes back in its reduced form: "\\.\pipe\Local" has lost its prefix and become
  // lower case.
  EXPECT_STREQ(addr.get_path_name(), "local");
  for (UserPipeStream* s : {&c1, &c2, &s1, &s2})
    s->close();

  // No file appears for a user pipe.
  struct stat st;
  // Using lstat means that even a dangling symbolic link of that name would be noticed.
  EXPECT_NE(::lstat((dir + "/local").c_str(), &st), 0);
}

TEST_F(UserPipeTest, NamesAreRegisteredOnce)
{
  UserPipeConnector connector;
  UserPipeStream s;
  errno = 0;
  EXPECT_EQ(connector.connect(s, PipeAddr("nobody")), -1);
  EXPECT_EQ(errno, ENOENT);
  // A malformed name is told apart from an unknown one. errno still holds ENOENT from the call
  // above, so a connect that failed without setting it could not pass as EINVAL.
  EXPECT_EQ(connector.connect(s, PipeAddr("..")), -1);
  EXPECT_EQ(errno, EINVAL);

  UserPipeAcceptor first, second;
  ASSERT_EQ(first.open(PipeAddr("once")), 0);
  errno = 0;
  // "ONCE" and "once" are one registry entry, so the second open collides although the spelling
  // differs.
  EXPECT_EQ(second.open(PipeAddr("ONCE")), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(second.get_handle(), ACE_INVALID_HANDLE);
  second.close();  // closing the refused one leaves the name registered
  // This connect is the proof that the refused acceptor's close did not remove an entry it never
  // owned.
  ASSERT_EQ(connector.connect(s, PipeAddr("once")), 0);
  s.close();
}

TEST_F(UserPipeTest, CloseUnregistersAndEndsPendingConnections)
{
  UserPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("brief")), 0);
  UserPipeConnector connector;
  UserPipeStream pending;
  ASSERT_EQ(connector.connect(pending, PipeAddr("brief")), 0);
  // The connection was made but never accepted, so only the acceptor side holds its other end.
  // Closing has to release that end too, or the client would wait for data that can never come.
  EXPECT_EQ(acceptor.close(), 0);
  EXPECT_EQ(acceptor.get_handle(), ACE_INVALID_HANDLE);
  char c;
  EXPECT_EQ(pending.recv_n(&c, 1, &pipet::kWait), 0) << "the pending end was closed";
  pending.close();

  UserPipeStream late;
  errno = 0;
  EXPECT_EQ(connector.connect(late, PipeAddr("brief")), -1);
  EXPECT_EQ(errno, ENOENT);
  // Opening the same name again works while the first acceptor object still exists: it is close,
  // not destruction, that gives the name back.
  UserPipeAcceptor again;
  EXPECT_EQ(again.open(PipeAddr("brief")), 0) << "the name is free again";
}

TEST_F(UserPipeTest, BacklogIsBounded)
{
  UserPipeAcceptor acceptor;
  // The last argument is the backlog, 2 here. Nothing is accepted in this test, so a and b fill
  // the queue and the third connect is refused at once with ECONNREFUSED instead of waiting for
  // room.
  ASSERT_EQ(acceptor.open(PipeAddr("queue"), 1, PF_UNIX, 2), 0);
  UserPipeConnector connector;
  UserPipeStream a, b, c;
  ASSERT_EQ(connector.connect(a, PipeAddr("queue")), 0);
  ASSERT_EQ(connector.connect(b, PipeAddr("queue")), 0);
  errno = 0;
  EXPECT_EQ(connector.connect(c, PipeAddr("queue")), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  a.close();
  b.close();
}

TEST_F(UserPipeTest, NamedAndUserPipesOfOneNameCoexist)
{
  NamedPipeAcceptor named;
  UserPipeAcceptor user;
  ASSERT_EQ(named.open(PipeAddr("\\\\.\\pipe\\same")), 0) << errno;
  ASSERT_EQ(user.open(PipeAddr("\\\\.\\pipe\\same")), 0) << errno;

  NamedPipeConnector nc;
  NamedPipeStream nClient, nServer;
  UserPipeStream uClient, uServer;
  // Both pairs are made under the same name while both acceptors are open, so a lookup shared
  // between the two kinds would cross the connections.
  ASSERT_TRUE(pipet::Pair<NamedPipeConnector>(named, "same", &nClient, &nServer));
  ASSERT_TRUE(pipet::Pair<UserPipeConnector>(user, "same", &uClient, &uServer));
  NamedPipeStream extra;
  EXPECT_EQ(named.accept(extra), -1) << "the user pipe's client did not reach the named server";
  EXPECT_TRUE(pipet::Carries(nClient, nServer, "named"));
  EXPECT_TRUE(pipet::Carries(uClient, uServer, "user"));

  user.close();
  NamedPipeStream stillNamed;
  // Nobody accepts this connection. The connect succeeds anyway, since it only has to be queued at
  // the named listener.
  EXPECT_EQ(nc.connect(stillNamed, PipeAddr("same")), 0) << "closing one kind leaves the other";
  // The list mixes two stream types, so the vector of base pointers is spelled out: a bare braced
  // list of different pointer types would not deduce.
  for (yelvo_pipe::YPipeStream* s :
       std::vector<yelvo_pipe::YPipeStream*>{&nClient, &nServer, &uClient, &uServer, &stillNamed})
    s->close();
}

// A write to a connection whose peer has gone fails with EPIPE; SIGPIPE is
// left at its default, so without MSG_NOSIGNAL this test process would die.
TEST_F(UserPipeTest, WriteAfterThePeerClosedGivesEpipe)
{
  struct sigaction sa;
  // A null new action makes this a query, so the process's handling of SIGPIPE stays as it was.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action";

  NamedPipeAcceptor named;
  UserPipeAcceptor user;
  ASSERT_EQ(named.open(PipeAddr("epipe")), 0);
  ASSERT_EQ(user.open(PipeAddr("epipe")), 0);
  NamedPipeStream nClient, nServer;
  UserPipeStream uClient, uServer;
  ASSERT_TRUE(pipet::Pair<NamedPipeConnector>(named, "epipe", &nClient, &nServer));
  ASSERT_TRUE(pipet::Pair<UserPipeConnector>(user, "epipe", &uClient, &uServer));

  struct Case
  {
    const char* what;
    yelvo_pipe::YPipeStream* writer;
    yelvo_pipe::YPipeStream* peer;
  };
  // One row writes from the client and the other from the server, so both roles and both pipe
  // kinds appear in just two cases.
  const Case cases[] = {{"named, client writes", &nClient, &nServer},
                        {"user, server writes", &uServer, &uClient}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The peer is closed before the first write, and both send and send_n are tried. errno is
    // cleared before each, so the EPIPE of the first cannot stand in for the second.
    c.peer->close();
    const char msg[] = "lost";
    errno = 0;
    EXPECT_EQ(c.writer->send(msg, sizeof msg), -1);
    EXPECT_EQ(errno, EPIPE);
    errno = 0;
    EXPECT_EQ(c.writer->send_n(msg, sizeof msg), -1);
    EXPECT_EQ(errno, EPIPE);
    c.writer->close();
  }
}

std::set<int> OpenDescriptors() { return yelvo_test::SettledDescriptors(); }

TEST_F(UserPipeTest, EveryDescriptorIsCloseOnExec)
{
  // Descriptors already open, such as those inherited by the test process, are remembered here and
  // skipped below. Only those opened by the pipes are judged.
  const std::set<int> before = OpenDescriptors();
  NamedPipeAcceptor named;
  UserPipeAcceptor user;
  ASSERT_EQ(named.open(PipeAddr("cloexec")), 0);
  ASSERT_EQ(user.open(PipeAddr("cloexec")), 0);
  NamedPipeStream nClient, nServer, nZero;
  UserPipeStream uClient, uServer, uPending;
  ASSERT_EQ(NamedPipeConnector().connect(nClient, PipeAddr("cloexec")), 0);
  ACE_Time_Value zero = ACE_Time_Value::zero;
  // A zero timeout is passed here, unlike for nClient, so the descriptor made by that form of
  // connect is checked as well.
  ASSERT_EQ(NamedPipeConnector().connect(nZero, PipeAddr("cloexec"), &zero), 0);
  ASSERT_EQ(UserPipeConnector().connect(uClient, PipeAddr("cloexec")), 0);
  ASSERT_EQ(UserPipeConnector().connect(uPending, PipeAddr("cloexec")), 0);
  ACE_Time_Value wait(10);
  ASSERT_EQ(named.accept(nServer, nullptr, &wait), 0);
  ASSERT_EQ(user.accept(uServer, nullptr, &wait), 0);

  const std::set<int> after = OpenDescriptors();
  int checked = 0;
  for (int fd : after)
  {
    if (before.count(fd) != 0)
      continue;
    // Counting matters because the loop would pass without testing anything if no new descriptor
    // were found.
    ++checked;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Listener and lock, eventfd, four named ends (one still queued), four user
  // ends (one still pending in the registry).
  EXPECT_GE(checked, 10);
  for (yelvo_pipe::YPipeStream* s : std::vector<yelvo_pipe::YPipeStream*>{
           &nClient, &nServer, &nZero, &uClient, &uServer, &uPending})
    s->close();
}

TEST_F(UserPipeTest, ClosingEverythingReturnsEveryDescriptor)
{
  // The inner block makes the acceptors' destructors run before the second snapshot. Comparing the
  // sets for equality catches a leaked descriptor and also one that was closed although it
  // belonged to something else.
  const std::set<int> before = OpenDescriptors();
  {
    NamedPipeAcceptor named;
    UserPipeAcceptor user;
    ASSERT_EQ(named.open(PipeAddr("count")), 0);
    ASSERT_EQ(user.open(PipeAddr("count")), 0);
    for (int i = 0; i < 5; ++i)
    {
      NamedPipeStream nc, ns;
      UserPipeStream uc, us;
      ASSERT_TRUE(pipet::Pair<NamedPipeConnector>(named, "count", &nc, &ns));
      ASSERT_TRUE(pipet::Pair<UserPipeConnector>(user, "count", &uc, &us));
      for (yelvo_pipe::YPipeStream* s : std::vector<yelvo_pipe::YPipeStream*>{&nc, &ns, &uc, &us})
        EXPECT_EQ(s->close(), 0);
      EXPECT_EQ(nc.close(), 0) << "a second close does nothing";
    }
    // Left pending and left open: the acceptors' destructors close them.
    NamedPipeStream nc;
    UserPipeStream uc;
    ASSERT_EQ(NamedPipeConnector().connect(nc, PipeAddr("count")), 0);
    ASSERT_EQ(UserPipeConnector().connect(uc, PipeAddr("count")), 0);
    nc.close();
    uc.close();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}
}  // namespace
