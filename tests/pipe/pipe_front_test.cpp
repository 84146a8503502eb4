// The pipe front: the selection table, the default record, the
// forwarders without a variant, re-initialisation and D-4.
#include <typeinfo>

#include "pipe_comm_support.h"
#include "pipe/YPIPEComm_Oneshot.h"

using namespace ptest;

namespace
{
struct Row
{
  int impl, pipe, role;
  const std::type_info* variant;  // null: selects nothing
};

const Row kRows[] = {
    {1, 1, 1, &typeid(YSPIPEComm_Asynch_Client)},   {1, 1, 2, &typeid(YSPIPEComm_Asynch_Server)},
    {1, 2, 1, &typeid(YUPIPEComm_Asynch_Client)},   {1, 2, 2, &typeid(YUPIPEComm_Asynch_Server)},
    {2, 1, 1, &typeid(YSPIPEComm_Strategy_Client)}, {2, 1, 2, &typeid(YSPIPEComm_Strategy_Server)},
    {2, 2, 1, &typeid(YUPIPEComm_Strategy_Client)}, {2, 2, 2, &typeid(YUPIPEComm_Strategy_Server)},
    {3, 1, 1, &typeid(YSPIPEComm_Oneshot_Client)},  {3, 1, 2, &typeid(YSPIPEComm_Oneshot_Server)},
    {3, 2, 1, &typeid(YUPIPEComm_Oneshot_Client)},  {3, 2, 2, &typeid(YUPIPEComm_Oneshot_Server)},
    {1, 1, 4, nullptr},                             {2, 2, 8, nullptr},
    {1, 3, 1, nullptr},                             {0, 1, 2, nullptr},
};

class PipeFront : public PipeCommTest
{
};

TEST_F(PipeFront, SelectionTable)
{
  for (const Row& r : kRows)
  {
    SCOPED_TRACE(std::to_string(r.impl) + "/" + std::to_string(r.pipe) + "/" + std::to_string(r.role));
    YCommFactoryConfigData cfg(CHNL_PIPE);
    cfg.SetImplType(IMPLEMENTATION_TYPE(r.impl));
    cfg.SetPipeType(PIPE_TYPE(r.pipe));
    cfg.SetCommType(COMMTYPE(r.role));
    cfg.SetServerAdd("table");
    YCommFactory f;
    YComm* comm = f.CreateInstance(&cfg);
    ASSERT_NE(comm, nullptr);
    auto* front = dynamic_cast<YPIPEComm*>(comm);
    ASSERT_NE(front, nullptr);
    const int rc = comm->Initialize(nullptr);
    if (r.variant == nullptr)
    {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(front->variant(), nullptr);
    }
    else
    {
      auto* variant = front->variant();
      ASSERT_NE(variant, nullptr);
      EXPECT_TRUE(typeid(*variant) == *r.variant) << typeid(*variant).name();
      // Servers listen; clients find nobody.
      EXPECT_EQ(rc, r.role == 2 ? 0 : -1);
      EXPECT_EQ(comm->Close(), -1);
      EXPECT_EQ(comm->CloseConnection(H(3)), -1);
      EXPECT_EQ(front->pipeType(), PIPE_TYPE(r.pipe));
    }
    comm->DeInitialize();
    delete comm;
  }
}

// The default pipe record selects the named one-shot client: it finds
// nobody until a one-shot server serves the port's name.
TEST_F(PipeFront, DefaultRecordGivesTheNamedOneShotClient)
{
  YCommFactoryConfigData cfg(CHNL_PIPE);
  YCommFactory f;
  YComm* comm = f.CreateInstance(&cfg);
  ASSERT_NE(comm, nullptr);
  EXPECT_EQ(comm->Initialize(nullptr), -1);
  auto* v = dynamic_cast<YSPIPEComm_Oneshot_Client*>(static_cast<YPIPEComm*>(comm)->variant());
  EXPECT_NE(v, nullptr);
  EXPECT_EQ(f.StartNetwork(&cfg), nullptr);
  delete comm;

  YCommFactoryConfigData server(CHNL_PIPE);
  server.SetCommType(COMM_SERVER);
  server.SetServerAdd("elsewhere");
  YComm* s = f.StartNetwork(&server);
  ASSERT_NE(s, nullptr);
  YComm* c = f.StartNetwork(&cfg);
  EXPECT_NE(c, nullptr);
  if (c != nullptr)
  {
    c->DeInitialize();
    delete c;
  }
  s->DeInitialize();
  delete s;
}

TEST_F(PipeFront, ForwardersWithoutAVariant)
{
  YCommFactoryConfigData cfg(CHNL_PIPE);
  cfg.SetCommType(COMM_ACCEPTOR);
  YPIPEComm front(&cfg);
  EXPECT_EQ(front.Initialize(nullptr), -1);
  YPIPEComm none(nullptr);
  EXPECT_EQ(none.Initialize(nullptr), -1);
  unsigned char* data = nullptr;
  unsigned int len = 0;
  unsigned char byte = 'x';
  for (YPIPEComm* f : {&front, &none})
  {
    EXPECT_EQ(f->DeInitialize(), -1);
    EXPECT_EQ(f->Read(data, len, H(3)), -1);
    EXPECT_EQ(f->Write(&byte, 1, H(3)), -1);
    EXPECT_EQ(f->AsynchRead(OnRead, true), -1);
    EXPECT_EQ(f->AsynchWrite(nullptr, true), -1);
    EXPECT_EQ(f->WriteAll(&byte, 1), -1);
    EXPECT_EQ(f->Close(), -1);
    EXPECT_EQ(f->CloseConnection(H(3)), -1);
  }
}

// COMMTYPE 8 re-initialises the held variant. D-4: a server whose open
// failed reports -1 while no acceptor is open; once the name is free the
// re-initialisation listens.
TEST_F(PipeFront, ReInitialisationAndFailedOpen)
{
  const Kind& k = Kinds()[0];
  End holder(k, COMM_SERVER, "taken");
  ASSERT_TRUE(holder.start());

  YCommFactoryConfigData cfg(CHNL_PIPE);
  Configure(cfg, k, COMM_SERVER, "taken");
  YPIPEComm front(&cfg);
  EXPECT_EQ(front.Initialize(nullptr), -1) << "the name has a live server";
  YComm_Impl* first = front.variant();
  ASSERT_NE(first, nullptr);
  cfg.SetCommType(COMM_COMMUNICATOR);
  EXPECT_EQ(front.Initialize(&cfg), -1) << "still no acceptor open";
  EXPECT_EQ(front.variant(), first) << "the held variant, re-initialised";

  holder.stop();
  EXPECT_EQ(front.Initialize(&cfg), 0) << "the name is free now";
  EXPECT_EQ(front.variant(), first);
  EXPECT_EQ(front.AsynchRead(OnRead, true), 0);
  End client(k, COMM_CLIENT, "taken");
  ASSERT_TRUE(client.start());
  EXPECT_EQ(client.writeAll("reached"), 0);
  ASSERT_TRUE(Recorder::get().waitCount(1));
  EXPECT_EQ(front.DeInitialize(), 0);
  // After DeInitialize a re-initialisation listens again, or says -1.
  EXPECT_EQ(front.Initialize(&cfg), 0);
  NamedPipeStream s;
  EXPECT_EQ(NamedPipeConnector().connect(s, PipeAddr("taken")), 0);
  s.close();
  client.stop();
  EXPECT_EQ(front.DeInitialize(), 0);
}

// A matching record makes a new variant on every Initialize. One replaced
// in service stays alive and serving; one out of service is freed
// (LeakSanitizer would report it otherwise).
TEST_F(PipeFront, EveryMatchingInitializeMakesANewVariant)
{
  YCommFactoryConfigData cfg(CHNL_PIPE);
  Configure(cfg, Kinds()[1], COMM_SERVER, "fresh");
  YPIPEComm front(&cfg);
  ASSERT_EQ(front.Initialize(nullptr), 0);
  YComm_Impl* first = front.variant();
  cfg.SetServerAdd("fresh2");
  ASSERT_EQ(front.Initialize(nullptr), 0);
  EXPECT_NE(front.variant(), nullptr);
  EXPECT_NE(front.variant(), first);
  // The replaced one still serves its name.
  UserPipeStream s;
  EXPECT_EQ(UserPipeConnector().connect(s, PipeAddr("fresh")), 0);
  s.close();
  EXPECT_EQ(front.WriteAll(reinterpret_cast<unsigned char*>(const_cast<char*>("x")), 1), -1)
      << "Asynch WriteAll without connections sends nothing";
  EXPECT_EQ(front.DeInitialize(), 0);
  ASSERT_EQ(front.Initialize(nullptr), 0);
  EXPECT_EQ(front.DeInitialize(), 0);
}
}  // namespace
