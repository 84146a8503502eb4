// SPIPE_Acceptor_Yelvo in ACE's strategy acceptor: the listener stays
// blocking, and a spurious wake-up never blocks the reactor thread.
#include <ace/Acceptor.h>
#include <ace/Connector.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <vector>

#include "pipe/SPIPE_Acceptor_Yelvo.h"
#include "pipe_platform/ace_test_support.h"
#include "pipe_platform/pipe_test_support.h"

namespace
{
typedef pipet::EchoHandler<NamedPipeStream> Echo;
typedef ACE_Strategy_Acceptor<Echo, SPIPE_Acceptor_Yelvo> Acceptor;

class SpipeAcceptorTest : public pipet::PipeDirTest
{
};

TEST_F(SpipeAcceptorTest, EnableDoesNothing)
{
  SPIPE_Acceptor_Yelvo acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("\\\\.\\pipe\\asynch")), 0) << errno;
  EXPECT_EQ(acceptor.enable(ACE_NONBLOCK), 0);
  EXPECT_EQ(::fcntl(acceptor.get_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(acceptor.enable(ACE_CLOEXEC), 0);
  NamedPipeAcceptor* base = &acceptor;  // the base still has the real one
  EXPECT_EQ(base->enable(ACE_NONBLOCK), 0);
  EXPECT_NE(::fcntl(acceptor.get_handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SpipeAcceptorTest, StrategyAcceptorServesAndNeverBlocksOnASpuriousWakeUp)
{
  pipet::ReactorThread loop;
  ACE_Creation_Strategy<Echo> creation(nullptr, loop.reactor());
  Acceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("\\\\.\\pipe\\asynch"), loop.reactor(), &creation), 0) << errno;
  const ACE_HANDLE listener = acceptor.get_handle();
  EXPECT_EQ(::fcntl(listener, F_GETFL) & O_NONBLOCK, 0) << "open's enable(ACE_NONBLOCK) did nothing";

  // A wake-up with nothing pending, as a reactor may deliver: handle_input
  // must come back at once rather than block in accept.
  ACE_Event_Handler* handler = &acceptor;
  auto woken = std::async(std::launch::async, [&] { return handler->handle_input(listener); });
  const bool returned = woken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned)
  {
    // Unblock it so that the test can end.
    NamedPipeStream s;
    NamedPipeConnector().connect(s, PipeAddr("asynch"));
    woken.wait();
    s.close();
  }
  EXPECT_TRUE(returned) << "accept blocked the thread";
  EXPECT_EQ(woken.get(), 0) << "the acceptor stays registered";

  ACE_Connector<pipet::ClientHandler<NamedPipeStream>, NamedPipeConnector> connector(
      loop.reactor());
  std::vector<pipet::ClientHandler<NamedPipeStream>*> clients(4, nullptr);
  for (auto*& c : clients)
    ASSERT_EQ(connector.connect(c, PipeAddr("ASYNCH")), 0) << errno;
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_TRUE(pipet::Carries(clients[i]->peer(), clients[i]->peer(), "echo " + std::to_string(i)));
  for (auto* c : clients)
    c->destroy();

  loop.Stop();
  EXPECT_EQ(acceptor.close(), 0);
  struct stat st;
  EXPECT_NE(::lstat((dir + "/asynch").c_str(), &st), 0) << "closing removed the socket file";
  loop.reactor()->close();
}
}  // namespace
