// What the library refuses at the door (text that does not fit its field,
// ports outside 1 to 65535) and what a failed Initialize says about why.
#include <gtest/gtest.h>

#include <YCommFactory.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <fstream>
#include <memory>
#include <string>

#include "core/YComm_Impl.h"
#include "platform/mq/YMQTest.h"
#include "platform/pipe/YPipeNames.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "udp/YUdpNetPolicy.h"

namespace
{
struct Started
{
  YComm* comm = nullptr;
  ~Started()
  {
    if (comm != nullptr)
    {
      comm->DeInitialize();
      delete comm;
    }
  }
};

std::string ErrorText(YComm* comm)
{
  char* text = nullptr;
  comm->Error(text);
  std::string s = text != nullptr ? text : "";
  delete[] text;
  return s;
}

// Each case in its own directory for pipes, and ports checked for real.
class Inputs : public ::testing::Test
{
protected:
  void SetUp() override
  {
    yelvo_internal::AllowPortZeroForTest(false);
    yelvo_internal::SetUdpLoopbackForTest(true);
    dir = yelvo_test::TestDirectory() + "/p";
    yelvo_pipe::SetPipeDirectory(dir.c_str());
  }
  void TearDown() override
  {
    yelvo_pipe::SetPipeDirectory(nullptr);
    yelvo_internal::AllowPortZeroForTest(true);
  }
  std::string dir;
};

// ---- text that does not fit its field ----

struct Setter
{
  const char* name;
  void (YCommFactoryConfigData::*set)(const char*);
  char* (YCommFactoryConfigData::*get)();
  size_t width;
};

const Setter kSetters[] = {
    {"SetServerAdd", &YCommFactoryConfigData::SetServerAdd, &YCommFactoryConfigData::GetServerAdd, 25},
    {"SetSourceAdd", &YCommFactoryConfigData::SetSourceAdd, &YCommFactoryConfigData::GetSourceAdd, 25},
    {"SetMultiCastAddr", &YCommFactoryConfigData::SetMultiCastAddr, &YCommFactoryConfigData::GetMultiCastAddr, 25},
    {"SetQueueName", &YCommFactoryConfigData::SetQueueName, &YCommFactoryConfigData::GetQueueName, 50},
    {"SetConnectionName", &YCommFactoryConfigData::SetConnectionName, &YCommFactoryConfigData::GetConnectionName,
     25},
    {"SetSubscriberName", &YCommFactoryConfigData::SetSubscriberName, &YCommFactoryConfigData::GetSubscriberName,
     25},
    {"SetMsgDescription", &YCommFactoryConfigData::SetMsgDescription, &YCommFactoryConfigData::GetMsgDescription,
     50},
    {"copyCompressionName", &YCommFactoryConfigData::copyCompressionName,
     &YCommFactoryConfigData::GetCompressionType, 20},
};

class RefusedText : public ::testing::TestWithParam<Setter>
{
};

TEST_P(RefusedText, StoresNothingAndWritesOneRecord)
{
  const Setter& s = GetParam();
  yelvo_test::LogCapture log;
  YCommFactoryConfigData c;
  const std::string fits(s.width - 1, 'a');
  (c.*s.set)(fits.c_str());
  EXPECT_EQ(fits, (c.*s.get)());
  const std::string tooLong(s.width, 'b');
  (c.*s.set)(tooLong.c_str());
  for (size_t i = 0; i < s.width; ++i)
    EXPECT_EQ('\0', (c.*s.get)()[i]) << "byte " << i;
  const std::string text = std::string(s.name) + ": text of " + std::to_string(s.width) +
                           " characters does not fit the " + std::to_string(s.width) + "-byte field (at most " +
                           std::to_string(s.width - 1) + " characters); nothing stored";
  // One record, for the text that did not fit; none for the one that did.
  std::vector<std::string> records;
  for (const std::string& line : log.Lines())
    if (line.find("nothing stored") != std::string::npos)
      records.push_back(line);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(text, records[0].substr(records[0].size() - std::min(records[0].size(), text.size())));
  EXPECT_NE(std::string::npos, records[0].find("ERROR"));
}

INSTANTIATE_TEST_SUITE_P(Setters, RefusedText, ::testing::ValuesIn(kSetters),
                         [](const ::testing::TestParamInfo<Setter>& info) { return std::string(info.param.name); });

TEST_F(Inputs, FullConstructorRefusesALongServerAddress)
{
  yelvo_test::LogCapture log;
  const std::string address(30, '1');
  YCommFactoryConfigData c(CHNL_TCP, COMM_CLIENT, IMPL_ASYNCH, CONCURRENCY_REACTIVE, CREATION_NEW, PIPE_NAMED,
                           DGRAM_UNICAST, address.c_str(), 1, "127.0.0.1", 0, MEMORY_TYPE(0),
                           READ_WRITE_IMPL_TYPE(0), WRITE_TYPE(0), READ_TYPE(0), APPLICATION_TYPE(0),
                           COMPRESSION_LZO_1, FRAGMENTATION_STRING, 0, 0, 0, 0, nullptr);
  EXPECT_STREQ("", c.GetServerAdd());
  EXPECT_STREQ("127.0.0.1", c.GetSourceAdd());
  EXPECT_EQ(1u, log.LinesWithText("SetServerAdd: text of 30 characters does not fit the 25-byte field (at most 24 "
                                  "characters); nothing stored")
                    .size());
}

// Channels given a name that does not fit: none starts, none uses the cut name.
TEST_F(Inputs, LongPipeNamesNameNoPipe)
{
  // The named one-shot and strategy servers take their name from the port.
  struct Row
  {
    PIPE_TYPE kind;
    IMPLEMENTATION_TYPE model;
  };
  for (const Row& r : {Row{PIPE_NAMED, IMPL_ASYNCH}, Row{PIPE_USER, IMPL_ASYNCH}, Row{PIPE_USER, IMPL_ONESHOT},
                       Row{PIPE_USER, IMPL_STRATEGY}})
    {
      const PIPE_TYPE kind = r.kind;
      const IMPLEMENTATION_TYPE model = r.model;
      YCommFactoryConfigData a(CHNL_PIPE);
      a.SetPipeType(kind);
      a.SetImplType(model);
      a.SetCommType(COMM_SERVER);
      a.SetServerAdd("\\\\.\\pipe\\h2orders_serviceA");
      YCommFactory f;
      Started server;
      server.comm = f.StartNetwork(&a);
      EXPECT_EQ(nullptr, server.comm) << "kind " << kind << " model " << model;
      const std::string longName = "\\\\.\\pipe\\" + std::string(300, 'x');
      a.SetServerAdd(longName.c_str());
      a.SetCommType(COMM_CLIENT);
      Started client;
      client.comm = f.StartNetwork(&a);
      EXPECT_EQ(nullptr, client.comm) << "kind " << kind << " model " << model;
    }
}

TEST_F(Inputs, LongFilePathOpensNoFile)
{
  const std::string shortName(24, 'f');
  {
    std::ofstream out(shortName);
    out << "keep me";
  }
  const std::string path = shortName + std::string(16, 'g');
  YCommFactoryConfigData c(CHNL_FILE);
  c.SetServerAdd(path.c_str());
  YCommFactory f;
  Started file;
  file.comm = f.StartNetwork(&c);
  ASSERT_EQ(nullptr, file.comm);
  std::ifstream in(shortName);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ("keep me", content);
}

TEST_F(Inputs, LongQueueNamesShareNoQueue)
{
  const std::string store = yelvo_test::TestDirectory() + "/store";
  ASSERT_EQ(0, ymq_set_store_path(store.c_str()));
  const std::string name = "orders_" + std::string(50, 'q') + "A";  // 58 characters
  for (COMMTYPE role : {COMM_CLIENT, COMM_SERVER})
  {
    YCommFactoryConfigData c(CHNL_MSMQ);
    c.SetCommType(role);
    c.SetQueueName(name.c_str());
    YCommFactory f;
    Started q;
    q.comm = f.StartNetwork(&c);
    EXPECT_EQ(nullptr, q.comm) << "role " << role;
  }
}

// ---- ports outside 1 to 65535 ----

struct PortCase
{
  const char* name;
  COMMCHNNEL channel;
  IMPLEMENTATION_TYPE model;
  COMMTYPE role;
};

const PortCase kPortCases[] = {
    {"TcpAsynchServer", CHNL_TCP, IMPL_ASYNCH, COMM_SERVER},
    {"TcpAsynchClient", CHNL_TCP, IMPL_ASYNCH, COMM_CLIENT},
    {"TcpStrategyServer", CHNL_TCP, IMPL_STRATEGY, COMM_SERVER},
    {"TcpStrategyClient", CHNL_TCP, IMPL_STRATEGY, COMM_CLIENT},
    {"TcpOneshotServer", CHNL_TCP, IMPL_ONESHOT, COMM_SERVER},
    {"TcpOneshotClient", CHNL_TCP, IMPL_ONESHOT, COMM_CLIENT},
    {"UdpAsynchServer", CHNL_UDP, IMPL_ASYNCH, COMM_SERVER},
    {"UdpAsynchClient", CHNL_UDP, IMPL_ASYNCH, COMM_CLIENT},
    {"UdpStrategyServer", CHNL_UDP, IMPL_STRATEGY, COMM_SERVER},
    {"UdpStrategyClient", CHNL_UDP, IMPL_STRATEGY, COMM_CLIENT},
};

class RefusedPort : public Inputs, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(RefusedPort, OutsideOneTo65535)
{
  const PortCase& p = GetParam();
  yelvo_test::LogCapture log;  // one per test: Lines() moves on from the last call
  for (int port : {0, -1, 65536, 70000})
  {
    YCommFactoryConfigData c(p.channel);
    c.SetImplType(p.model);
    c.SetCommType(p.role);
    c.SetDgramType(DGRAM_UNICAST);
    c.SetServerAdd("127.0.0.1");
    c.SetSourceAdd("127.0.0.1");
    c.SetPortNo(port);
    YCommFactory f;
    Started s;
    s.comm = f.StartNetwork(&c);
    EXPECT_EQ(nullptr, s.comm) << "port " << port;
    const std::string text = "Port " + std::to_string(port) + " is outside 1 to 65535";
    EXPECT_EQ(1u, log.LinesWithText(text).size()) << "port " << port;
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, RefusedPort, ::testing::ValuesIn(kPortCases),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

// ---- why Initialize failed ----

// A port of 127.0.0.1 that a plain socket listens on, for the life of the object.
struct Taken
{
  int fd = -1;
  int port = 0;
  Taken()
  {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Taken() { ::close(fd); }
};

struct FailCase
{
  const char* name;
  IMPLEMENTATION_TYPE model;
  COMMTYPE role;
};

const FailCase kTcpFailCases[] = {
    {"AsynchServer", IMPL_ASYNCH, COMM_SERVER},   {"StrategyServer", IMPL_STRATEGY, COMM_SERVER},
    {"OneshotServer", IMPL_ONESHOT, COMM_SERVER}, {"AsynchClient", IMPL_ASYNCH, COMM_CLIENT},
    {"StrategyClient", IMPL_STRATEGY, COMM_CLIENT}, {"OneshotClient", IMPL_ONESHOT, COMM_CLIENT},
};

class TcpFailure : public Inputs, public ::testing::WithParamInterface<FailCase>
{
protected:
  // Starts the case's variant on address:port; expects a failure whose record
  // ends with tail and whose error text is errorText.
  void expectFailure(const char* address, int port, const std::string& tail, const std::string& errorText)
  {
    yelvo_test::LogCapture log;
    YCommFactoryConfigData c(CHNL_TCP);
    c.SetImplType(GetParam().model);
    c.SetCommType(GetParam().role);
    c.SetServerAdd(address);
    c.SetPortNo(port);
    YCommFactory f;
    std::unique_ptr<YComm> comm(f.CreateInstance(&c));
    ASSERT_NE(nullptr, comm);
    EXPECT_EQ(-1, comm->Initialize(nullptr));
    EXPECT_EQ(errorText, ErrorText(comm.get()));
    EXPECT_EQ(1u, log.LinesWithText(tail).size()) << tail;
    comm->DeInitialize();
  }
};

TEST_P(TcpFailure, AddressThatDoesNotResolve)
{
  // The empty address a refused text leaves; no name goes to DNS.
  expectFailure("", 20002, "Resolve address '' failed: Name or service not known", "Name or service not known");
}

TEST_P(TcpFailure, AddressInUseOrRefused)
{
  if (GetParam().role == COMM_SERVER)
  {
    Taken taken;
    ASSERT_NE(0, taken.port);
    const std::string target = "127.0.0.1:" + std::to_string(taken.port);
    expectFailure("127.0.0.1", taken.port, "Listen on " + target + " failed: Address already in use",
                  "Address already in use");
  }
  else
  {
    int port;
    {
      Taken gone;  // closed again: nothing listens there
      port = gone.port;
    }
    const std::string target = "127.0.0.1:" + std::to_string(port);
    expectFailure("127.0.0.1", port, "Connect to " + target + " failed: Connection refused", "Connection refused");
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, TcpFailure, ::testing::ValuesIn(kTcpFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST_F(Inputs, ServerAddressNotOfThisHostSaysWhy)
{
  yelvo_test::LogCapture log;
  for (IMPLEMENTATION_TYPE model : {IMPL_ASYNCH, IMPL_STRATEGY, IMPL_ONESHOT})
  {
    Taken free;  // a port number only
    YCommFactoryConfigData c(CHNL_TCP);
    c.SetImplType(model);
    c.SetCommType(COMM_SERVER);
    c.SetServerAdd("192.0.2.1");
    c.SetPortNo(free.port);
    YCommFactory f;
    std::unique_ptr<YComm> comm(f.CreateInstance(&c));
    ASSERT_NE(nullptr, comm);
    EXPECT_EQ(-1, comm->Initialize(nullptr)) << "model " << model;
    EXPECT_EQ("Cannot assign requested address", ErrorText(comm.get())) << "model " << model;
    EXPECT_EQ(1u, log.LinesWithText("Listen on 192.0.2.1:" + std::to_string(free.port) +
                                    " failed: Cannot assign requested address")
                      .size())
        << "model " << model;
    comm->DeInitialize();
  }
}

TEST_F(Inputs, UdpJoinOfAGroupThatIsNoGroupSaysWhy)
{
  yelvo_test::LogCapture log;
  for (IMPLEMENTATION_TYPE model : {IMPL_ASYNCH, IMPL_STRATEGY})
  {
    YCommFactoryConfigData c(CHNL_UDP);
    c.SetImplType(model);
    c.SetCommType(COMM_CLIENT);
    c.SetDgramType(DGRAM_MULTICAST);
    c.SetServerAdd("127.0.0.1");
    c.SetMultiCastAddr("127.0.0.1");
    c.SetSourceAdd("127.0.0.1");
    Taken free;
    c.SetPortNo(free.port);
    YCommFactory f;
    Started s;
    s.comm = f.StartNetwork(&c);
    EXPECT_EQ(nullptr, s.comm) << "model " << model;
    const std::string target = "127.0.0.1:" + std::to_string(free.port) + " (group 127.0.0.1) failed: ";
    bool found = false;
    for (const std::string& line : log.Lines())
      if (line.find("Open datagram socket on " + target) != std::string::npos)
        found = line.size() > line.find(target) + target.size();  // a system text follows
    EXPECT_TRUE(found) << "model " << model;
  }
}

TEST_F(Inputs, UdpBindToAnAddressNotOfThisHostSaysWhy)
{
  // The proactor model binds its server address (the reactor model the host's).
  yelvo_test::LogCapture log;
  Taken free;
  YCommFactoryConfigData c(CHNL_UDP);
  c.SetImplType(IMPL_ASYNCH);
  c.SetCommType(COMM_CLIENT);
  c.SetDgramType(DGRAM_UNICAST);
  c.SetServerAdd("192.0.2.1");
  c.SetSourceAdd("127.0.0.1");
  c.SetPortNo(free.port);
  YCommFactory f;
  std::unique_ptr<YComm> comm(f.CreateInstance(&c));
  ASSERT_NE(nullptr, comm);
  EXPECT_EQ(-1, comm->Initialize(nullptr));
  EXPECT_EQ("Cannot assign requested address", ErrorText(comm.get()));
  EXPECT_EQ(1u, log.LinesWithText("Open datagram socket on 192.0.2.1:" + std::to_string(free.port) +
                                  " failed: Cannot assign requested address")
                    .size());
}

// A named-pipe server of the model at \\.\pipe\orders.
void namedOrdersServer(YCommFactoryConfigData& c, IMPLEMENTATION_TYPE model)
{
  c.SetPipeType(PIPE_NAMED);
  c.SetImplType(model);
  c.SetCommType(COMM_SERVER);
  c.SetServerAdd("\\\\.\\pipe\\orders");
}

TEST_F(Inputs, PipeDirectoryOthersCanWriteSaysWhy)
{
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
  yelvo_test::LogCapture log;
  // User pipes live inside the process: no directory.
  for (IMPLEMENTATION_TYPE model : {IMPL_ASYNCH, IMPL_STRATEGY, IMPL_ONESHOT})
  {
    YCommFactoryConfigData c(CHNL_PIPE);
    namedOrdersServer(c, model);
    YCommFactory f;
    Started s;
    s.comm = f.StartNetwork(&c);
    EXPECT_EQ(nullptr, s.comm);
    bool found = false;
    for (const std::string& line : log.Lines())
      if (line.find("Listen on pipe ") != std::string::npos &&
          line.find(" failed: Permission denied") != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << "model " << model;
  }
  if (::geteuid() != 0)
    return;  // only root can hand a directory to another user
  // Made by another user: private to that user, and refused all the same.
  ASSERT_EQ(0, ::chmod(dir.c_str(), 0700));
  ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534));
  YCommFactoryConfigData c(CHNL_PIPE);
  namedOrdersServer(c, IMPL_ASYNCH);
  YCommFactory f;
  Started s;
  s.comm = f.StartNetwork(&c);
  EXPECT_EQ(nullptr, s.comm);
  EXPECT_EQ(1u, log.LinesWithText("Listen on pipe '\\\\.\\pipe\\orders' failed: Permission denied").size());
}

TEST_F(Inputs, FileThatCannotBeOpenedSaysWhy)
{
  ASSERT_EQ(0, ::mkdir("adir", 0700));
  struct Row
  {
    const char* path;
    const char* text;
  };
  yelvo_test::LogCapture log;
  for (const Row& r : {Row{"adir", "Is a directory"}, Row{"nodir/file", "No such file or directory"}})
  {
    YCommFactoryConfigData c(CHNL_FILE);
    c.SetServerAdd(r.path);
    YCommFactory f;
    std::unique_ptr<YComm> comm(f.CreateInstance(&c));
    ASSERT_NE(nullptr, comm);
    EXPECT_EQ(-1, comm->Initialize(nullptr));
    EXPECT_EQ(r.text, ErrorText(comm.get()));
    EXPECT_EQ(1u, log.LinesWithText(std::string("Open file '") + r.path + "' failed: " + r.text).size());
  }
  if (::geteuid() == 0)
    return;  // root opens a file of mode 0 all the same
  const int fd = ::open("locked", O_CREAT | O_WRONLY, 0);
  ASSERT_NE(-1, fd);
  ::close(fd);
  YCommFactoryConfigData c(CHNL_FILE);
  c.SetServerAdd("locked");
  YCommFactory f;
  std::unique_ptr<YComm> comm(f.CreateInstance(&c));
  EXPECT_EQ(-1, comm->Initialize(nullptr));
  EXPECT_EQ("Permission denied", ErrorText(comm.get()));
}

// ---- no stale text after a call that succeeded ----

// Starts the record's communicator: it starts, and shows no error code or text.
void ExpectStartsWithoutError(YCommFactoryConfigData& c)
{
  YCommFactory f;
  Started s;
  s.comm = f.StartNetwork(&c);
  ASSERT_NE(nullptr, s.comm);
  long code = -1;
  s.comm->Error(code);
  EXPECT_EQ(0, code);
  EXPECT_EQ("", ErrorText(s.comm));
}

TEST_F(Inputs, FileOpenedAgainShowsNoError)
{
  {
    std::ofstream out("existing");
    out << "x";
  }
  YCommFactoryConfigData c(CHNL_FILE);
  c.SetServerAdd("existing");
  ExpectStartsWithoutError(c);
}

// A TCP server of the model on 127.0.0.1, at a port just let go so it is free.
void serverOnFreePort(YCommFactoryConfigData& c, IMPLEMENTATION_TYPE model)
{
  Taken spot;
  const int port = spot.port;
  ::close(spot.fd);
  spot.fd = -1;
  c.SetImplType(model);
  c.SetCommType(COMM_SERVER);
  c.SetServerAdd("127.0.0.1");
  c.SetPortNo(port);
}

TEST_F(Inputs, StrategyServerStartedShowsNoError)
{
  YCommFactoryConfigData c(CHNL_TCP);
  serverOnFreePort(c, IMPL_STRATEGY);
  errno = EEXIST;  // what an earlier, harmless system call may leave
  ExpectStartsWithoutError(c);
}

TEST_F(Inputs, ProactorServerUnknownHandleSaysSo)
{
  YCommFactoryConfigData c(CHNL_TCP);
  serverOnFreePort(c, IMPL_ASYNCH);
  YCommFactory f;
  Started s;
  s.comm = f.StartNetwork(&c);
  ASSERT_NE(nullptr, s.comm);
  EXPECT_EQ("", ErrorText(s.comm));
  errno = EAGAIN;
  unsigned char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(-1, s.comm->Write(data, sizeof data, reinterpret_cast<void*>(static_cast<intptr_t>(999))));
  EXPECT_EQ("Handle is not ready.", ErrorText(s.comm));
  errno = EAGAIN;
  EXPECT_EQ(-1, s.comm->CloseConnection(reinterpret_cast<void*>(static_cast<intptr_t>(999))));
  EXPECT_EQ("Handle is not ready.", ErrorText(s.comm));
}
}  // namespace
