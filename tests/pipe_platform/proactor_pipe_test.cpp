// Pipe ends are real descriptors: the library's proactor reads and writes
// them, and closing a stream cancels what was still pending on it.
#include <ace/Asynch_IO.h>
#include <ace/Message_Block.h>

#include <thread>
#include <vector>

#include "pipe_test_support.h"
#include "proactor/proactor_test_support.h"

namespace
{
// The proactor runs its event loop on a second thread, while the test body starts operations and
// waits on a recorder for their completions. Both threads use the same proactor pointer, so
// teardown has to stop the loop before the object goes away.
class PipeProactorTest : public pipet::PipeDirTest
{
protected:
  void SetUp() override
  {
    pipet::PipeDirTest::SetUp();
    proactor = yelvo_platform::CreateProactor();
    // A null proactor ends SetUp here, before the thread starts. TearDown still runs then: loop is
    // not joinable and deleting a null pointer does nothing.
    ASSERT_NE(proactor, nullptr);
    loop = std::thread([this] { proactor->proactor_run_event_loop(); });
  }
  void TearDown() override
  {
    if (loop.joinable())
    {
      proactor->proactor_end_event_loop();
      // Joining comes before the delete because the thread's lambda still reads proactor through
      // this until the loop returns.
      loop.join();
    }
    delete proactor;
    pipet::PipeDirTest::TearDown();
  }

  // Reads and writes one end through the proactor, then closes it with a read
  // still pending.
  template <class STREAM>
  void DriveThroughTheProactor(STREAM& proactorEnd, STREAM& peer)
  {
    ptest::Recorder rec;
    ACE_Asynch_Read_Stream rs;
    ACE_Asynch_Write_Stream ws;
    ASSERT_EQ(rs.open(rec, proactorEnd.get_handle(), nullptr, proactor), 0);
    ASSERT_EQ(ws.open(rec, proactorEnd.get_handle(), nullptr, proactor), 0);

    ACE_Message_Block in(64);
    ASSERT_EQ(rs.read(in, 64), 0);
    ASSERT_EQ(peer.send_n("hello", 5), 5);
    ASSERT_TRUE(rec.wait(ptest::READ, 1));
    EXPECT_EQ(rec.events(ptest::READ)[0].bytes, 5u);
    EXPECT_EQ(std::string(in.rd_ptr(), in.length()), "hello");

    ACE_Message_Block out(6);
    // Copying moves the block's write pointer on by 5, and those five bytes are what the write
    // sends.
    out.copy("world", 5);
    ASSERT_EQ(ws.write(out, 5), 0);
    ASSERT_TRUE(rec.wait(ptest::WRITE, 1));
    char got[5];
    ASSERT_EQ(peer.recv_n(got, 5, &pipet::kWait), 5);
    EXPECT_EQ(std::string(got, 5), "world");

    ACE_Message_Block again(64);
    ASSERT_EQ(rs.read(again, 64), 0);
    // The block named again must stay alive until the cancelled read is reported. The wait below
    // makes sure of that before the function returns.
    EXPECT_EQ(proactorEnd.close(), 0);
    ASSERT_TRUE(rec.wait(ptest::READ, 2)) << "closing completed the pending read";
    // Index 1 is the second read; index 0 is the completed "hello".
    EXPECT_EQ(rec.events(ptest::READ)[1].error, static_cast<unsigned long>(ECANCELED));
    char c;
    EXPECT_EQ(peer.recv_n(&c, 1, &pipet::kWait), 0) << "the peer sees the end of the stream";
    peer.close();
  }

  ACE_Proactor* proactor = nullptr;
  std::thread loop;
};

TEST_F(PipeProactorTest, NamedPipeEnds)
{
  NamedPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("proactive")), 0);
  NamedPipeStream client, server;
  ASSERT_TRUE(pipet::Pair<NamedPipeConnector>(acceptor, "proactive", &client, &server));
  DriveThroughTheProactor(server, client);
}

TEST_F(PipeProactorTest, UserPipeEnds)
{
  UserPipeAcceptor acceptor;
  ASSERT_EQ(acceptor.open(PipeAddr("proactive")), 0);
  UserPipeStream client, server;
  ASSERT_TRUE(pipet::Pair<UserPipeConnector>(acceptor, "proactive", &client, &server));
  // The client end is driven here and the server end in the named test, so the two tests cover
  // both roles.
  DriveThroughTheProactor(client, server);
}
}  // namespace
