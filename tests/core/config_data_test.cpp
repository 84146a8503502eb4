#include <gtest/gtest.h>
#include <YCommFactory.h>

#include <cstring>
#include <string>

namespace
{
// One row of expected state, filled by position, so the order of the members must match the order
// of the columns in kRows. The enum-valued settings are held as plain int, which lets a row give a
// number without naming an enumerator.
struct Expected
{
  const char* name;
  // A negative value selects the default constructor; any other value is cast to COMMCHNNEL, so a
  // row can also pass a number such as 8 for which the constructor leaves the channel at 0.
  int channelArg;
  // Scheduling is a column of its own because the constructor does not follow the rule of
  // SetConcurrType: the pipe row expects concurrency 3 with scheduling 3, whereas
  // SetConcurrType(3) gives scheduling 1.
  int role, channel, model, concurrency, creation, scheduling, pipe, dgram;
  const char* server;
  int port;
  int priority, queueKind, msgKind, destination, action, reader, mod, result;
  const char* description;
  int sequence;
};

// Channel constructor over the channel table, plus the default constructor
// (channelArg -1). Values the constructor must leave at zero are written as 0.
const Expected kRows[] = {
    {"tcp", 1, 1, 1, 1, 2, 1, 3, 1, 0, "127.0.0.1", 20002, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {"udp", 2, 1, 2, 1, 2, 1, 3, 1, 3, "127.0.0.1", 20002, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {"pipe", 4, 1, 4, 3, 3, 1, 3, 1, 2, "\\\\.\\pipe\\yelvo_pipe", 20002, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {"none16", 16, 1, 16, 2, 2, 1, 3, 1, 2, "", 20002, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {"queue", 32, 1, 32, 0, 0, 0, 0, 0, 0, "", 0, 3, 1, 1, 1, 2, 2, 1, 0, "", 0},
    {"file", 128, 1, 128, 2, 2, 1, 3, 1, 2, "", 20002, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {"unknown8", 8, 0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, "", 0},
    {"default", -1, 1, 1, 1, 2, 1, 3, 1, 3, "127.0.0.1", 20002, 3, 1, 1, 1, 2, 2, 1, 0, "MSMQ", 1},
};

class ConfigDefaults : public ::testing::TestWithParam<Expected>
{
};

// Runs once per row. The first group of checks depends on the row, while the later ones hold for
// every row, the unknown channel included, so a constructor that returns early on an unknown
// channel must still set those.
TEST_P(ConfigDefaults, MatchTable)
{
  const Expected& e = GetParam();
  // The second argument, 7, is the listen backlog. It differs from the default constructor's 10,
  // so the backlog check below shows that the argument was really stored.
  YCommFactoryConfigData c = e.channelArg < 0 ? YCommFactoryConfigData()
                                               : YCommFactoryConfigData(COMMCHNNEL(e.channelArg), 7);
  EXPECT_EQ(c.GetCommType(), e.role);
  EXPECT_EQ(c.GetCommChannel(), e.channel);
  EXPECT_EQ(c.GetImplType(), e.model);
  EXPECT_EQ(c.GetConcurrType(), e.concurrency);
  EXPECT_EQ(c.GetCreationType(), e.creation);
  EXPECT_EQ(c.GetSchedulingType(), e.scheduling);
  EXPECT_EQ(c.GetPipeType(), e.pipe);
  EXPECT_EQ(c.GetDgramType(), e.dgram);
  EXPECT_STREQ(c.GetServerAdd(), e.server);
  EXPECT_EQ(c.GetPortNo(), e.port);
  EXPECT_EQ(c.GetPriority(), e.priority);
  EXPECT_EQ(c.GetQueueCommType(), e.queueKind);
  EXPECT_EQ(c.GetMsgType(), e.msgKind);
  EXPECT_EQ(c.GetDestinationType(), e.destination);
  EXPECT_EQ(c.GetQueueActionValue(), e.action);
  EXPECT_EQ(c.GetQueueImplType(), e.reader);
  EXPECT_EQ(c.GetMod(), e.mod);
  EXPECT_EQ(c.GetResult(), e.result);
  EXPECT_STREQ(c.GetMsgDescription(), e.description);
  EXPECT_EQ(c.GetSequenceNo(), e.sequence);

  // Common to all constructors.
  EXPECT_TRUE(c.getKeepAlive_value());
  // The getter returns a pointer to the value, hence the dereference.
  EXPECT_EQ(*c.getActivityLogType(), 27);
  EXPECT_TRUE(c.GetCompressionStatus());
  EXPECT_TRUE(c.GetDataPackingStatus());
  EXPECT_TRUE(c.GetDataUnPackingStatus());
  EXPECT_EQ(c.getPort_ace_local(), 15000);
  EXPECT_EQ(c.GetTCPQueuedImpl(), 1);
  EXPECT_EQ(c.getTCPServerBackLog(), e.channelArg < 0 ? 10 : 7);
  EXPECT_STREQ(c.GetMultiCastAddr(), "");
  // Common to the channel and default constructors.
  EXPECT_EQ(c.GetCompression_Type(), COMPRESSION_LZO_1Z);
  EXPECT_STREQ(c.GetCompressionType(), "LZO_1Z");
  EXPECT_EQ(c.GetFragmentationType(), 0);
  EXPECT_EQ(c.GetPacketSendInterval(), 1500);
  EXPECT_EQ(c.GetPacketCountThreshold(), 500);
  EXPECT_EQ(c.GetPacketSizeThreshold(), 32767);
  // Never set by these constructors.
  EXPECT_EQ(c.GetSocketProperties(), nullptr);
  EXPECT_EQ(c.GetClientNo(), 0);
  EXPECT_EQ(c.GetMemoryType(), 0);
  EXPECT_STREQ(c.GetQueueName(), "");
  EXPECT_STREQ(c.GetConnectionName(), "");
  EXPECT_STREQ(c.GetSubscriberName(), "");
  EXPECT_STREQ(c.GetSourceAdd(), "");
}

// The row's name becomes the end of the test's name, so it must be unique in the table and hold
// only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Constructors, ConfigDefaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Expected>& info) {
                           return std::string(info.param.name);
                         });

// Neighbouring numeric arguments get different values (2, 3, 4, 6 and 11 to 14), so two arguments
// stored in each other's place would fail a check.
TEST(ConfigData, FullConstructorTakesArgumentsAndDerivesScheduling)
{
  CYSocketProperties props;
  YCommFactoryConfigData c(CHNL_UDP, COMM_SERVER, IMPL_STRATEGY, CONCURRENCY_THREAD,
                           CREATION_SINGLETON, PIPE_USER, DGRAM_BROADCAST, "10.1.2.3", 4321,
                           "10.9.8.7", 5, MEMORY_TYPE(0x7fffffff), READ_WRITE_IMPL_TYPE(2),
                           WRITE_TYPE(3), READ_TYPE(4), APPLICATION_TYPE(6), COMPRESSION_ZLIB,
                           FRAGMENTATION_LSB_FIRST, 11, 12, 13, 14, &props, 99);
  EXPECT_EQ(c.GetCommChannel(), CHNL_UDP);
  EXPECT_EQ(c.GetCommType(), COMM_SERVER);
  EXPECT_EQ(c.GetImplType(), IMPL_STRATEGY);
  EXPECT_EQ(c.GetConcurrType(), CONCURRENCY_THREAD);
  // Scheduling is not an argument: the constructor derives it from CONCURRENCY_THREAD.
  EXPECT_EQ(c.GetSchedulingType(), 2);
  EXPECT_EQ(c.GetCreationType(), CREATION_SINGLETON);
  EXPECT_EQ(c.GetPipeType(), PIPE_USER);
  EXPECT_EQ(c.GetDgramType(), DGRAM_BROADCAST);
  EXPECT_STREQ(c.GetServerAdd(), "10.1.2.3");
  EXPECT_EQ(c.GetPortNo(), 4321);
  EXPECT_STREQ(c.GetSourceAdd(), "10.9.8.7");
  EXPECT_EQ(c.GetClientNo(), 5);
  EXPECT_EQ(c.GetMemoryType(), 0x7fffffff);
  EXPECT_EQ(c.GetReadWriteImplType(), 2);
  EXPECT_EQ(c.GetWriteType(), 3);
  EXPECT_EQ(c.GetReadType(), 4);
  EXPECT_EQ(c.GetApplicationType(), 6);
  EXPECT_EQ(c.GetCompression_Type(), COMPRESSION_ZLIB);
  EXPECT_STREQ(c.GetCompressionType(), "ZLIB");
  EXPECT_EQ(c.GetFragmentationType(), FRAGMENTATION_LSB_FIRST);
  EXPECT_EQ(c.GetPacketSendInterval(), 11);
  EXPECT_EQ(c.GetPacketCountThreshold(), 12);
  EXPECT_EQ(c.GetPacketSizeThreshold(), 13);
  EXPECT_EQ(c.GetSequenceNo(), 14);
  // The pointer itself is kept, not a copy of the properties, so the caller's object has to
  // outlive its use through the record.
  EXPECT_EQ(c.GetSocketProperties(), &props);
  EXPECT_EQ(c.getTCPServerBackLog(), 99);
  // From here on the values have no argument of their own. Mod is 1, while priority, reader kind
  // and description stay zero or empty, unlike the default constructor's 3, 2 and "MSMQ".
  EXPECT_EQ(c.GetMod(), 1);
  EXPECT_EQ(c.GetResult(), 0);
  EXPECT_EQ(c.GetPriority(), 0);
  EXPECT_EQ(c.GetQueueImplType(), 0);
  EXPECT_STREQ(c.GetMsgDescription(), "");
  EXPECT_EQ(*c.getActivityLogType(), 27);
}

TEST(ConfigData, FullConstructorTreatsNullAddressesAsEmpty)
{
  YCommFactoryConfigData c(CHNL_TCP, COMM_CLIENT, IMPL_ASYNCH, CONCURRENCY_REACTIVE, CREATION_NEW,
                           PIPE_NAMED, DGRAM_UNICAST, nullptr, 1, nullptr, 0, MEMORY_TYPE(0),
                           READ_WRITE_IMPL_TYPE(0), WRITE_TYPE(0), READ_TYPE(0),
                           APPLICATION_TYPE(0), COMPRESSION_LZO_1, FRAGMENTATION_STRING, 0, 0, 0, 0,
                           nullptr);
  EXPECT_STREQ(c.GetServerAdd(), "");
  EXPECT_STREQ(c.GetSourceAdd(), "");
}

struct TextField
{
  const char* name;
  void (YCommFactoryConfigData::*set)(const char*);
  char* (YCommFactoryConfigData::*get)();
  // Size of the buffer including the terminator, so a width of 25 leaves room for 24 characters.
  size_t width;
};

const TextField kTextFields[] = {
    {"server", &YCommFactoryConfigData::SetServerAdd, &YCommFactoryConfigData::GetServerAdd, 25},
    {"source", &YCommFactoryConfigData::SetSourceAdd, &YCommFactoryConfigData::GetSourceAdd, 25},
    {"multicast", &YCommFactoryConfigData::SetMultiCastAddr, &YCommFactoryConfigData::GetMultiCastAddr, 25},
    {"queue", &YCommFactoryConfigData::SetQueueName, &YCommFactoryConfigData::GetQueueName, 50},
    {"connection", &YCommFactoryConfigData::SetConnectionName, &YCommFactoryConfigData::GetConnectionName, 25},
    {"subscriber", &YCommFactoryConfigData::SetSubscriberName, &YCommFactoryConfigData::GetSubscriberName, 25},
    {"description", &YCommFactoryConfigData::SetMsgDescription, &YCommFactoryConfigData::GetMsgDescription, 50},
    {"compression", &YCommFactoryConfigData::copyCompressionName, &YCommFactoryConfigData::GetCompressionType, 20},
};

class TextSetters : public ::testing::TestWithParam<TextField>
{
};

TEST_P(TextSetters, KeepWidthAndTerminatorAndNeighbours)
{
  const TextField& f = GetParam();
  YCommFactoryConfigData c;
  c.SetPortNo(20002);
  const int portBefore = c.GetPortNo();
  const COMPRESSION_TYPE kindBefore = c.GetCompression_Type();
  YCommFactoryConfigData reference(c);

  std::string fits(f.width - 1, 'a');
  (c.*f.set)(fits.c_str());
  EXPECT_EQ(std::string((c.*f.get)()), fits);

  // A text that does not fit is refused: the field is left all zero.
  std::string tooLong(f.width + 40, 'b');
  (c.*f.set)(tooLong.c_str());
  for (size_t i = 0; i < f.width; ++i)
    EXPECT_EQ((c.*f.get)()[i], '\0') << "byte " << i << " of a refused text";

  (c.*f.set)("xy");
  EXPECT_STREQ((c.*f.get)(), "xy");
  const char* field = (c.*f.get)();
  for (size_t i = 2; i < f.width; ++i)
    EXPECT_EQ(field[i], '\0') << "stale byte at " << i;

  (c.*f.set)(nullptr);
  EXPECT_STREQ((c.*f.get)(), "");

  // No neighbouring field was touched by the long text.
  EXPECT_EQ(c.GetPortNo(), portBefore);
  EXPECT_EQ(c.GetCompression_Type(), kindBefore);
  for (const TextField& other : kTextFields)
  {
    if (other.set != f.set)
    {
      EXPECT_STREQ((c.*other.get)(), (reference.*other.get)()) << other.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, TextSetters, ::testing::ValuesIn(kTextFields),
                         [](const ::testing::TestParamInfo<TextField>& info) {
                           return std::string(info.param.name);
                         });

TEST(ConfigData, CompressionNameTable)
{
  // Indexed by the numeric value of COMPRESSION_TYPE, so the order is significant: 0 is "ZLIB" and
  // 8 is "LZO_1Z".
  const char* names[] = {"ZLIB",   "LZO_1",  "LZO_1A", "LZO_1B", "LZO_1C", "LZO_1F",
                         "LZO_1X", "LZO_1Y", "LZO_1Z", "LZO_2A", "XCD"};
  YCommFactoryConfigData c;
  for (int t = 0; t <= 10; ++t)
  {
    c.setCompressionType(COMPRESSION_TYPE(t));
    EXPECT_EQ(c.GetCompression_Type(), t);
    EXPECT_STREQ(c.GetCompressionType(), names[t]);
  }
  // Puts a known name in place first. The out-of-table values that follow are stored as the type
  // but leave this name untouched.
  c.setCompressionType(COMPRESSION_LZO_1);
  for (int t : {11, -1, 1000})
  {
    c.setCompressionType(COMPRESSION_TYPE(t));
    EXPECT_EQ(c.GetCompression_Type(), t);
    EXPECT_STREQ(c.GetCompressionType(), "LZO_1") << "name kept for " << t;
  }
  c.copyCompressionName("ZLIB");
  // Copying a name changes the text alone; the type is still 1000 from the last pass of the loop.
  EXPECT_EQ(c.GetCompression_Type(), 1000);
  EXPECT_STREQ(c.GetCompressionType(), "ZLIB");
}

TEST(ConfigData, SetConcurrTypeDerivesScheduling)
{
  // Pairs of concurrency and resulting scheduling: 2 gives 3, 4 gives 2, and the other values
  // tried, even the negative one, fall back to 1.
  const int table[][2] = {{2, 3}, {4, 2}, {3, 1}, {5, 1}, {0, 1}, {-7, 1}};
  YCommFactoryConfigData c;
  for (auto& row : table)
  {
    c.SetConcurrType(CONCURRENCY_STRATEGY_TYPE(row[0]));
    EXPECT_EQ(c.GetConcurrType(), row[0]);
    EXPECT_EQ(c.GetSchedulingType(), row[1]) << "concurrency " << row[0];
  }
  // The last row left scheduling at 1, so reading 2 shows that a direct set replaces the derived
  // value.
  c.SetSchedulingType(SCHEDULING_TYPE_2);
  EXPECT_EQ(c.GetSchedulingType(), 2);
}

TEST(ConfigData, CopySharesSocketPropertiesAndCopiesFields)
{
  CYSocketProperties props;
  YCommFactoryConfigData a(CHNL_UDP);
  a.SetSocketProperties(&props);
  a.SetQueueName("orders");
  a.setActivityLogType(YLOG_TYPE(486));
  YCommFactoryConfigData b(a);
  // Built with defaults first so that the assignment has to overwrite existing values; b covers
  // the copy constructor instead.
  YCommFactoryConfigData c;
  c = a;
  for (YCommFactoryConfigData* r : {&b, &c})
  {
    EXPECT_EQ(r->GetSocketProperties(), &props);
    EXPECT_EQ(r->GetCommChannel(), CHNL_UDP);
    EXPECT_STREQ(r->GetQueueName(), "orders");
    EXPECT_EQ(*r->getActivityLogType(), 486);
  }
}

TEST(ConfigData, ScalarEdgeValues)
{
  YCommFactoryConfigData c;
  // The largest unsigned 32-bit value reads back as -1: the setter neither clamps nor rejects it.
  c.setTCPServerBackLog(4294967295u);
  EXPECT_EQ(c.getTCPServerBackLog(), -1);
  c.setKeepAlive_value(false);
  EXPECT_FALSE(c.getKeepAlive_value());
  c.setActivityLogType(YLOG_TYPE(-1));
  EXPECT_EQ(*c.getActivityLogType(), -1);
  c.SetMemoryType(MEMORY_TYPE(0x7fffffff));
  EXPECT_EQ(c.GetMemoryType(), 0x7fffffff);
  c.SetTCPQueuedImpl(0);
  EXPECT_EQ(c.GetTCPQueuedImpl(), 0);
  c.DisablePackingAndUnpacking();
  EXPECT_FALSE(c.GetDataPackingStatus());
  EXPECT_FALSE(c.GetDataUnPackingStatus());
  c.EnablePackingAndUnpacking();
  EXPECT_TRUE(c.GetDataPackingStatus());
  EXPECT_TRUE(c.GetDataUnPackingStatus());
}

TEST(ConfigData, StringToAddress)
{
  YCommFactoryConfigData c;
  char* text = c.GetStringToAddress();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "127.0.0.1:20002");
  // The string is allocated with new[] for the caller, who must release it with delete[].
  delete[] text;

  // Longest possible result: 24 address characters, a colon and the 11 characters of the smallest
  // int make 36, plus the terminator. A buffer sized for ordinary ports would be too short.
  c.SetServerAdd(std::string(24, '9').c_str());
  // Written as a subtraction because 2147483648 does not fit in an int, so the minimum cannot be
  // spelled as one negated int literal.
  c.SetPortNo(-2147483647 - 1);
  text = c.GetStringToAddress();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), std::string(24, '9') + ":-2147483648");
  delete[] text;
}

TEST(SocketProperties, DefaultsAndAssignment)
{
  CYSocketProperties p;
  EXPECT_EQ(p.GetSendBufferSize(), 32767);
  EXPECT_EQ(p.GetReceiveBufferSize(), 32767);
  EXPECT_EQ(p.GetKeepAliveSize(), 32767);
  EXPECT_EQ(p.GetNoDelaySize(), 32767);
  EXPECT_FALSE(p.GetNoDelay());
  // Each size gets its own number, so an assignment that mixed up or missed a member would show.
  CYSocketProperties q;
  q.SetSendBufferSize(1);
  q.SetReceiveBufferSize(2);
  q.SetKeepAliveSize(3);
  q.SetNoDelay(true);
  q.SetNoDelaySize(5);
  p = q;
  EXPECT_EQ(p.GetSendBufferSize(), 1);
  EXPECT_EQ(p.GetReceiveBufferSize(), 2);
  EXPECT_EQ(p.GetKeepAliveSize(), 3);
  EXPECT_TRUE(p.GetNoDelay());
  EXPECT_EQ(p.GetNoDelaySize(), 5);
}
}  // namespace
