#include <gtest/gtest.h>
#include <YCommFactory.h>

#include <atomic>

#include "core/YComm_Impl.h"
#include "core/YFrontRegistry.h"

namespace
{
std::atomic<int> g_destroyed{0};

// A front whose Initialize fails with a library error.
class FailingFront : public YComm
{
public:
  explicit FailingFront(YCommFactoryConfigData* config)
  {
    m_config = config;
  }
  ~FailingFront() override
  {
    delete m_impl;
    ++g_destroyed;
  }
  int Initialize(YCommFactoryConfigData*) override
  {
    m_impl = new YComm_Impl;
    m_impl->SetError(YERR_NOT_IMPLEMENTED);
    return -1;
  }
};

// A bare front that never gets an implementation.
class BareFront : public YComm
{
public:
  explicit BareFront(YCommFactoryConfigData* config) { m_config = config; }
};

TEST(Factory, NullRecord)
{
  YCommFactory factory;
  EXPECT_EQ(factory.CreateInstance(nullptr), nullptr);
  EXPECT_EQ(factory.StartNetwork(nullptr), nullptr);
}

TEST(Factory, ChannelsWithoutFrontGiveNull)
{
  YCommFactory factory;
  for (int channel : {0, 8, 16, 64, -1})
  {
    YCommFactoryConfigData config;
    config.SetCommChannel(COMMCHNNEL(channel));
    EXPECT_EQ(factory.CreateInstance(&config), nullptr) << channel;
    EXPECT_EQ(factory.StartNetwork(&config), nullptr) << channel;
  }
}

TEST(Factory, FailingInitializeDeletesTheFront)
{
  yelvo_internal::SetFrontMakerForTest(
      64, [](YCommFactoryConfigData* c) -> YComm* { return new FailingFront(c); });
  YCommFactoryConfigData config;
  config.SetCommChannel(COMMCHNNEL(64));
  YCommFactory factory;
  g_destroyed = 0;
  EXPECT_EQ(factory.StartNetwork(&config), nullptr);
  EXPECT_EQ(g_destroyed.load(), 1);
  yelvo_internal::SetFrontMakerForTest(64, nullptr);
}

TEST(Factory, IsCopyable)
{
  YCommFactory a;
  YCommFactory b(a);
  b = a;
  YCommFactoryConfigData config;
  config.SetCommChannel(CHNL_NONE);
  EXPECT_EQ(b.CreateInstance(&config), nullptr);
}

TEST(Facade, WithoutImplementationEverythingFails)
{
  YCommFactoryConfigData config(CHNL_FILE);
  BareFront front(&config);
  YComm& comm = front;
  unsigned char buf[2] = {1, 2};
  unsigned char* data = nullptr;
  unsigned int len = 0;
  std::list<void*> handles;
  EXPECT_EQ(comm.GetFactoryConfig(), &config);
  EXPECT_EQ(comm.Initialize(nullptr), -1);
  EXPECT_EQ(comm.DeInitialize(), -1);
  EXPECT_EQ(comm.Read(data, len, nullptr), -1);
  EXPECT_EQ(comm.Read(), -1);
  EXPECT_EQ(comm.Write(buf, 2, static_cast<char*>(nullptr)), -1);
  EXPECT_EQ(comm.Write(buf, 2, static_cast<void*>(nullptr)), -1);
  EXPECT_EQ(comm.Write(buf, 2), -1);
  EXPECT_EQ(comm.CloseConnection(nullptr), -1);
  EXPECT_EQ(comm.Close(), -1);
  EXPECT_EQ(comm.WriteAll(buf, 2), -1);
  EXPECT_EQ(comm.WriteN(buf, 2, &handles), -1);
  EXPECT_EQ(comm.AsynchRead(nullptr, true), -1);
  EXPECT_EQ(comm.AsynchWrite(nullptr, true), -1);
  EXPECT_EQ(comm.RemoveMessage(nullptr, nullptr, 0), -1);
  EXPECT_EQ(comm.Restart(1, 0), -1);
  EXPECT_EQ(comm.MoveNext(), -1);
  EXPECT_EQ(comm.PurgeQueue(), -1);
  EXPECT_EQ(comm.SetPriority(1), -1);
  EXPECT_EQ(comm.HandleReceiver(nullptr), -1);
  EXPECT_EQ(comm.UpdateClientHandle(nullptr), -1);

  long code = 4242;
  char* text = reinterpret_cast<char*>(0x1);
  comm.Error(code);
  comm.Error(text);
  comm.Error(code, text);
  EXPECT_EQ(code, 4242);
  EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
  comm.setLogType(YLOG_ERROR);
  EXPECT_EQ(*config.getActivityLogType(), YLOG_WARNING);

  comm.thread_manager(nullptr);
  comm.proactor(nullptr);
  comm.reactor(nullptr);
  EXPECT_EQ(comm.thread_manager(), nullptr);
  EXPECT_EQ(comm.proactor(), nullptr);
  EXPECT_EQ(comm.reactor(), nullptr);
}
}  // namespace
