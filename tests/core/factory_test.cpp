/*
 * Checks how YCommFactory turns a configuration record into a communicator, and how the YComm
 * facade behaves with and without an implementation behind it. Small fronts derived from YComm are
 * installed for channel 64 through SetFrontMakerForTest, so that StartNetwork builds them, calls
 * their Initialize and deletes them when it fails. The maker hook outlives a test, so whoever
 * installs one puts nullptr back after StartNetwork: another test expects channel 64 to have no
 * front. What reaches the log is read through LogCapture.
 */
#include <gtest/gtest.h>
#include <YCommFactory.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "core/YComm_Impl.h"
#include "core/YFrontRegistry.h"
#include "support/log_capture.h"

namespace
{
// Counts FailingFront destructions across tests, so a test that checks it must reset it first.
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
    // The error is stored in the implementation, so that the test can check that its text stays
    // out of the factory's log line.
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

// Both entry points must check the record before reading a channel from it.
TEST(Factory, NullRecord)
{
  YCommFactory factory;
  EXPECT_EQ(factory.CreateInstance(nullptr), nullptr);
  EXPECT_EQ(factory.StartNetwork(nullptr), nullptr);
}

TEST(Factory, ChannelsWithoutFrontGiveNull)
{
  yelvo_test::LogCapture log;
  YCommFactory factory;
  // Channel 64 is free for test fronts and belongs in this list: a maker left behind by another
  // test would make this one fail.
  for (int channel : {0, 8, 16, 64, -1})
  {
    YCommFactoryConfigData config;
    config.SetCommChannel(COMMCHNNEL(channel));
    EXPECT_EQ(factory.CreateInstance(&config), nullptr) << channel;
    EXPECT_EQ(factory.StartNetwork(&config), nullptr) << channel;
  }
  EXPECT_TRUE(log.Lines().empty()) << "nothing is logged for a channel without a front";
}

TEST(Factory, FailingInitializeDeletesTheFront)
{
  yelvo_internal::SetFrontMakerForTest(
      64, [](YCommFactoryConfigData* c) -> YComm* { return new FailingFront(c); });
  YCommFactoryConfigData config;
  config.SetCommChannel(COMMCHNNEL(64));
  YCommFactory factory;
  // FailingStartIsNotLoggedBelowErrorLevel destroys a FailingFront too, so without this reset the
  // count would depend on test order.
  g_destroyed = 0;
  yelvo_test::LogCapture log;
  EXPECT_EQ(factory.StartNetwork(&config), nullptr);
  EXPECT_EQ(g_destroyed.load(), 1);
  // Removed before the ASSERT below, which returns from the test on failure and would otherwise
  // leave the maker installed.
  yelvo_internal::SetFrontMakerForTest(64, nullptr);

  // Exactly one line: level 9, no connection name, no peer, result -1, the
  // fixed text; the front's own error text is not logged.
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("9\t", 0), 0u) << line;
  // The fields are separated by tabs, so the three tabs after ERROR enclose two empty fields, the
  // connection name and the peer.
  EXPECT_NE(line.find("\tERROR\t\t\tResult: -1 Start network failed"), std::string::npos) << line;
  EXPECT_EQ(line.find("Feature Not Implemented."), std::string::npos) << line;
}

TEST(Factory, FailingStartIsNotLoggedBelowErrorLevel)
{
  yelvo_internal::SetFrontMakerForTest(
      64, [](YCommFactoryConfigData* c) -> YComm* { return new FailingFront(c); });
  YCommFactoryConfigData config;
  config.SetCommChannel(COMMCHNNEL(64));
  // With the threshold at YLOG_FATAL the error-level line about the failed start is filtered out,
  // while StartNetwork still returns null.
  config.setActivityLogType(YLOG_FATAL);
  YCommFactory factory;
  yelvo_test::LogCapture log;
  EXPECT_EQ(factory.StartNetwork(&config), nullptr);
  yelvo_internal::SetFrontMakerForTest(64, nullptr);
  EXPECT_TRUE(log.Lines().empty());
}

// A front whose Write logs one record at each of three levels, with the level
// read from its record at that moment.
class LoggingFront : public YComm
{
public:
  explicit LoggingFront(YCommFactoryConfigData* config) { m_config = config; }
  ~LoggingFront() override { delete m_impl; }
  int Initialize(YCommFactoryConfigData*) override
  {
    m_impl = new YComm_Impl;
    m_impl->Initialize(m_config);  // no thread manager: named, no loops
    // Reports success although the implementation's Initialize fails without a thread manager;
    // passing that failure on would make StartNetwork delete the front and return null.
    return 0;
  }
  int Write(unsigned char* const, unsigned int) override
  {
    static const char* const texts[] = {"info-record", "warning-record", "error-record"};
    const int levels[] = {YLOG_INFO, YLOG_WARNING, YLOG_ERROR};
    // LogLevel() is asked again for each record instead of being kept from Initialize, so a
    // setLogType between two Writes takes effect. At YLOG_WARNING the info record is dropped; at
    // YLOG_ERROR the error record alone remains.
    for (int i = 0; i < 3; ++i)
      YLogActivity("LoggingFront::Write", m_impl->GetConnectionName(), 0, m_impl->LogLevel(),
                   levels[i], texts[i], static_cast<unsigned>(std::strlen(texts[i])), 0);
    return 0;
  }
};

TEST(Facade, SetLogTypeAppliesToTheNextRecord)
{
  yelvo_internal::SetFrontMakerForTest(
      64, [](YCommFactoryConfigData* c) -> YComm* { return new LoggingFront(c); });
  YCommFactoryConfigData config;
  config.SetCommChannel(COMMCHNNEL(64));
  YCommFactory factory;
  YComm* comm = factory.StartNetwork(&config);
  yelvo_internal::SetFrontMakerForTest(64, nullptr);
  ASSERT_NE(comm, nullptr);
  unsigned char byte = 0;

  yelvo_test::LogCapture log;
  comm->Write(&byte, 1);
  // The record still has its default level, YLOG_WARNING, at this point.
  EXPECT_EQ(log.LinesWithText("warning-record").size(), 1u);
  comm->setLogType(YLOG_ERROR);
  comm->Write(&byte, 1);
  // One line can be expected here because the LinesWithText call above already consumed what the
  // first Write logged; the second Write adds just the error record.
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error-record"), std::string::npos);
  delete comm;
}

// Mostly a compile-time check that copy construction and assignment exist; the lookup then shows
// that a copied factory still answers.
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
  // Answered from the front's own m_config, so it works without an implementation.
  EXPECT_EQ(comm.GetFactoryConfig(), &config);
  EXPECT_EQ(comm.Initialize(nullptr), -1);
  EXPECT_EQ(comm.DeInitialize(), -1);
  EXPECT_EQ(comm.Read(data, len, nullptr), -1);
  EXPECT_EQ(comm.Read(), -1);
  // The casts choose between the char* and void* overloads; a bare nullptr would be ambiguous.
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

  // Marker values show that the Error overloads leave their outputs untouched. The pointer is
  // compared but never dereferenced or freed.
  long code = 4242;
  char* text = reinterpret_cast<char*>(0x1);
  comm.Error(code);
  comm.Error(text);
  comm.Error(code, text);
  EXPECT_EQ(code, 4242);
  EXPECT_EQ(text, reinterpret_cast<char*>(0x1));
  comm.setLogType(YLOG_ERROR);
  // The new level is not written to the record when there is no implementation, so the default
  // stays.
  EXPECT_EQ(*config.getActivityLogType(), YLOG_WARNING);

  comm.thread_manager(nullptr);
  comm.proactor(nullptr);
  comm.reactor(nullptr);
  EXPECT_EQ(comm.thread_manager(), nullptr);
  EXPECT_EQ(comm.proactor(), nullptr);
  EXPECT_EQ(comm.reactor(), nullptr);
}
}  // namespace
