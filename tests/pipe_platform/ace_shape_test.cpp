// The transport in ACE's own acceptor, strategy acceptor and connector
// templates, on a private select reactor: the shape the pipe variants need.
#include <ace/Acceptor.h>
#include <ace/Connector.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <memory>
#include <thread>
#include <vector>

#include "ace_test_support.h"
#include "pipe_test_support.h"

namespace
{
using pipet::ClientHandler;
using pipet::EchoHandler;
using pipet::ReactorThread;

// Runs an echo round trip through ACE's acceptor and connector templates, for named pipes and for
// user pipes. The OpenOn overloads hide how the plain and the strategy acceptor are opened, so
// EchoThrough serves both: it opens the acceptor on a reactor thread, connects five clients,
// checks that each gets its text back, and tears down. The order of teardown matters: the reactor
// thread stops before the acceptor and the reactor are closed.
template <class H, class A>
int OpenOn(ACE_Acceptor<H, A>& acceptor, const char* name, ACE_Reactor* r, std::shared_ptr<void>&)
{
  return acceptor.open(PipeAddr(name), r);
}

// ACE's default creation strategy would give the handlers the process-wide
// reactor, which nothing runs here.
template <class H, class A>
int OpenOn(ACE_Strategy_Acceptor<H, A>& acceptor, const char* name, ACE_Reactor* r,
           std::shared_ptr<void>& keep)
{
  auto creation = std::make_shared<ACE_Creation_Strategy<H>>(nullptr, r);
  // Only a raw pointer goes to open, so the caller has to hold the strategy for as long as the
  // acceptor may create handlers.
  keep = creation;
  return acceptor.open(PipeAddr(name), r, creation.get());
}

template <class ACCEPTOR_T, class CONNECTOR, class STREAM>
void EchoThrough(const char* name)
{
  std::shared_ptr<void> creation;  // outlives the acceptor
  ReactorThread loop;
  ACCEPTOR_T acceptor;
  ASSERT_EQ(OpenOn(acceptor, name, loop.reactor(), creation), 0) << errno;

  ACE_Connector<ClientHandler<STREAM>, CONNECTOR> connector(loop.reactor());
  // A null entry makes ACE_Connector allocate the handler itself; destroy later closes and frees
  // it.
  std::vector<ClientHandler<STREAM>*> clients(5, nullptr);
  for (auto*& c : clients)
    ASSERT_EQ(connector.connect(c, PipeAddr(name)), 0) << errno;
  for (size_t i = 0; i < clients.size(); ++i)
  {
    const std::string text = "message " + std::to_string(i);
    EXPECT_TRUE(pipet::Carries(clients[i]->peer(), clients[i]->peer(), text)) << "echoed";
  }
  for (auto* c : clients)
    c->destroy();

  // Joins the reactor thread, so no handle_input can be running while this thread closes the
  // acceptor and the reactor.
  loop.Stop();
  acceptor.close();
  loop.reactor()->close();
}

class AceShapeTest : public pipet::PipeDirTest
{
};

TEST_F(AceShapeTest, AcceptorAndConnectorOnNamedPipes)
{
  EchoThrough<ACE_Acceptor<EchoHandler<NamedPipeStream>, NamedPipeAcceptor>, NamedPipeConnector,
              NamedPipeStream>("\\\\.\\pipe\\shape");
  struct stat st;
  EXPECT_NE(::lstat((dir + "/shape").c_str(), &st), 0) << "the acceptor's close removed the socket";
}

TEST_F(AceShapeTest, StrategyAcceptorAndConnectorOnNamedPipes)
{
  EchoThrough<ACE_Strategy_Acceptor<EchoHandler<NamedPipeStream>, NamedPipeAcceptor>,
              NamedPipeConnector, NamedPipeStream>("strategy");
  struct stat st;
  EXPECT_NE(::lstat((dir + "/strategy").c_str(), &st), 0);
}

TEST_F(AceShapeTest, AcceptorAndConnectorOnUserPipes)
{
  EchoThrough<ACE_Acceptor<EchoHandler<UserPipeStream>, UserPipeAcceptor>, UserPipeConnector,
              UserPipeStream>("\\\\.\\pipe\\shape");
}

TEST_F(AceShapeTest, StrategyAcceptorAndConnectorOnUserPipes)
{
  EchoThrough<ACE_Strategy_Acceptor<EchoHandler<UserPipeStream>, UserPipeAcceptor>,
              UserPipeConnector, UserPipeStream>("strategy");
  // No socket file is looked for here; a second open under the same name shows instead that the
  // name is free again.
  UserPipeAcceptor again;
  EXPECT_EQ(again.open(PipeAddr("strategy")), 0) << "the strategy acceptor's close unregistered it";
}
}  // namespace
