// The queue communicator's front: results of every facade operation, names,
// repeated and failed Initialize, and results without a queue.
#include <regex>

#include "queue_fixture.h"
#include "queue/CYMSMQSend.h"

namespace
{
unsigned char kBody[] = "front-body";

// An unchecked downcast, so c must come from a queue-channel record. The result is null after a
// failed Initialize; dereference it just where the communicator is known to have started.
CYQueue* queueOf(YComm* c) { return static_cast<CYQueueComm*>(c)->implementation()->queue(); }
}  // namespace

TEST_F(Q, FactoryMakesASenderForServerAndReceiversForEveryOtherRole)
{
  struct Case
  {
    int role;
    const char* name;
    bool sender;
  } cases[] = {
      {COMM_CLIENT, "MSMQ_CLIENT_q1", false},        {COMM_SERVER, "MSMQ_SERVER_q1", true},
      {COMM_ACCEPTOR, "MSMQ_ACCEPTOR_q1", false},    {COMM_COMMUNICATOR, "MSMQ_COMMUNICATOR_q1", false},
      {3, "MSMQ_TYPE_q1", false},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.name);
    auto rec = qt::Record(static_cast<COMMTYPE>(k.role), "q1", "LBL");
    auto c = qt::Start(rec.get());
    ASSERT_TRUE(c);
    CYQueueComm_Impl* impl = static_cast<CYQueueComm*>(c.get())->implementation();
    EXPECT_STREQ(k.name, impl->GetConnectionName());
    // Both casts are checked because dynamic_cast of a null queue gives null: such a row would
    // then fail the one expectation that wants a non-null result.
    EXPECT_EQ(k.sender, dynamic_cast<CYMSMQSend*>(impl->queue()) != nullptr);
    EXPECT_EQ(!k.sender, dynamic_cast<CYMSMQReceive*>(impl->queue()) != nullptr);
    // Starting from -1 shows that Error really stored the 0. The text may come back null or empty,
    // and the caller frees it with delete[], which accepts null.
    long code = -1;
    char* text = nullptr;
    c->Error(code, text);
    EXPECT_EQ(0, code);
    EXPECT_STREQ("", text != nullptr ? text : "");
    delete[] text;
  }
}

TEST_F(Q, FacadeResultsOnASender)
{
  auto rec = qt::Record(COMM_SERVER, "fs", "LBL");
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(-1, c->Read(data, len, nullptr));
  EXPECT_EQ(-1, c->Read());
  EXPECT_EQ(-1, c->AsynchWrite(nullptr, true));
  EXPECT_EQ(-1, c->WriteN(kBody, 4, nullptr));
  EXPECT_EQ(-1, c->HandleReceiver(nullptr));
  EXPECT_EQ(-1, c->UpdateClientHandle(nullptr));
  EXPECT_EQ(0, c->AsynchRead(qt::Collect, true));
  EXPECT_EQ(0, c->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 1));
  EXPECT_EQ(0, c->Restart(2, 1));
  EXPECT_EQ(0, c->MoveNext());
  EXPECT_EQ(0, c->SetPriority(4));
  // The sender's queue object answers 1 to a purge, yet the facade's caller gets 0 for the same
  // operation. Both purges run before the writes, so they cannot disturb the count of four
  // messages below.
  EXPECT_EQ(1, queueOf(c.get())->PurgeQueue());
  EXPECT_EQ(0, c->PurgeQueue());
  // The three Write forms and WriteAll send the same message.
  char addr[] = "10.0.0.1";
  EXPECT_EQ(0, c->Write(kBody, 10));
  EXPECT_EQ(0, c->Write(kBody, 10, addr));
  // The cast picks the void* form; a bare nullptr would fit more than one pointer overload.
  EXPECT_EQ(0, c->Write(kBody, 10, static_cast<void*>(nullptr)));
  EXPECT_EQ(0, c->WriteAll(kBody, 10));
  auto msgs = qt::List("fs");
  ASSERT_EQ(4u, msgs.size());
  for (auto& m : msgs)
  {
    EXPECT_EQ("front-body", m.body);
    EXPECT_EQ(u"LBL", m.label);
    EXPECT_EQ(4, m.priority);
  }
  long code = -1;
  c->Error(code);
  EXPECT_EQ(0, code);
}

TEST_F(Q, FacadeResultsOnAReceiver)
{
  // Label X differs from the receiver's LBL and the action is peek, so the read issued below
  // leaves this message in place. It is still there for the first Bodies check, and its
  // disappearance is then due to PurgeQueue.
  ASSERT_TRUE(qt::Put("fr", "X", "keep"));
  auto rec = qt::Record(COMM_CLIENT, "fr", "LBL", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  unsigned char* data = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(-1, c->Read(data, len, nullptr));
  EXPECT_EQ(-1, c->Read());
  EXPECT_EQ(-1, c->AsynchWrite(nullptr, true));
  EXPECT_EQ(-1, c->WriteN(kBody, 4, nullptr));
  EXPECT_EQ(-1, c->HandleReceiver(nullptr));
  EXPECT_EQ(-1, c->UpdateClientHandle(nullptr));
  EXPECT_EQ(0, c->Write(kBody, 10));  // a receiver sends nothing
  EXPECT_EQ(0, c->SetPriority(4));
  EXPECT_EQ(0, c->Restart(2, 1));
  EXPECT_EQ(0, c->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 1));
  EXPECT_EQ(0, c->AsynchRead(qt::Collect, true));
  EXPECT_EQ(std::vector<std::string>{"keep"}, qt::Bodies("fr"));
  EXPECT_EQ(0, c->PurgeQueue());
  EXPECT_TRUE(qt::Bodies("fr").empty());
  long code = -1;
  c->Error(code);
  EXPECT_EQ(0, code);
}

TEST_F(Q, InitializeTwiceLeavesOneQueueAndCloseThenWriteFails)
{
  for (int role : {COMM_SERVER, COMM_CLIENT})
  {
    auto rec = qt::Record(static_cast<COMMTYPE>(role), "twice", "LBL");
    auto c = qt::Start(rec.get());
    ASSERT_TRUE(c);
    int handles = ymq_test::OpenHandles();
    EXPECT_EQ(0, c->Initialize(nullptr));
    EXPECT_EQ(handles, ymq_test::OpenHandles());
    EXPECT_EQ(0, c->Close());
    // The receiver gives -1 here as well, although an open receiver answers Write with 0: the
    // missing queue decides, not the role.
    EXPECT_EQ(-1, c->Write(kBody, 4));
    EXPECT_EQ(0, ymq_test::OpenHandles());
  }
  EXPECT_EQ(0, yw_test::OpenPorts());
}

TEST_F(Q, InitializeWithoutARecordFails)
{
  CYQueueComm c(nullptr);
  EXPECT_EQ(-1, c.Initialize(nullptr));
  EXPECT_EQ(-1, c.Write(kBody, 4));
  EXPECT_EQ(0, c.DeInitialize());
}

// With no queue (failed Initialize, Close) the implementation's -1 reaches the
// application and nothing stays open.
TEST_F(Q, FailedInitializeKeepsNoQueue)
{
  struct Case
  {
    const char* what;
    int role;
    int queueType;
    const char* server;
    // kOpCount marks the rows with no injected failure; there queue type 2 makes Initialize fail
    // on its own.
    ymq_test::Op fail;
  } cases[] = {
      {"queue type 2, sender", COMM_SERVER, 2, "127.0.0.1", ymq_test::kOpCount},
      {"queue type 2, receiver", COMM_CLIENT, 2, "127.0.0.1", ymq_test::kOpCount},
      {"open fails, sender", COMM_SERVER, 1, "127.0.0.1", ymq_test::kOpenQueue},
      {"open fails, receiver", COMM_CLIENT, 1, "127.0.0.1", ymq_test::kOpenQueue},
      {"journal quota fails", COMM_CLIENT, 1, "127.0.0.1", ymq_test::kSetQueueProperties},
      {"cursor fails", COMM_CLIENT, 1, "127.0.0.1", ymq_test::kCreateCursor},
  };
  ASSERT_TRUE(qt::Put("ff", "X", "pre"));  // the queue exists
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.what);
    // Baselines for this row. They are compared while c still exists, so anything left open shows
    // up before the destructor could tidy it away.
    int handles = ymq_test::OpenHandles(), cursors = ymq_test::OpenCursors(), ports = yw_test::OpenPorts();
    auto rec = qt::Record(static_cast<COMMTYPE>(k.role), "ff", "LBL", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
    rec->SetQueueCommType(static_cast<QUEUE_TYPE>(k.queueType));
    rec->SetServerAdd(k.server);
    // Made in two steps because qt::Start returns null when Initialize fails, which would leave no
    // object to call. It also lets the failure be armed right before Initialize.
    std::unique_ptr<YComm> c(YCommFactory().CreateInstance(rec.get()));
    ASSERT_TRUE(c);
    if (k.fail != ymq_test::kOpCount)
      ymq_test::FailNext(k.fail, MQ_ERROR_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(-1, c->Initialize(nullptr));
    // Drops an injected failure that Initialize did not use up, so that it cannot hit the calls
    // below or the next row.
    ymq_test::ClearFailures();
    EXPECT_EQ(nullptr, static_cast<CYQueueComm*>(c.get())->implementation()->queue());
    EXPECT_EQ(-1, c->Write(kBody, 4));
    EXPECT_EQ(-1, c->AsynchRead(qt::Collect, true));
    EXPECT_EQ(-1, c->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 1));
    EXPECT_EQ(-1, c->Restart(1, 0));
    EXPECT_EQ(-1, c->MoveNext());
    EXPECT_EQ(-1, c->PurgeQueue());
    EXPECT_EQ(-1, c->SetPriority(1));
    EXPECT_EQ(0, c->DeInitialize());
    EXPECT_EQ(0, c->Close());
    long code = -1;
    c->Error(code);
    EXPECT_EQ(0, code);
    EXPECT_EQ(handles, ymq_test::OpenHandles());
    EXPECT_EQ(cursors, ymq_test::OpenCursors());
    EXPECT_EQ(ports, yw_test::OpenPorts());
  }
  EXPECT_EQ(std::vector<std::string>{"pre"}, qt::Bodies("ff"));
}

// Failures that the Part's front reported as success reach the application.
TEST_F(Q, FailedFirstReadAndFailedPurgeGiveMinusOne)
{
  auto rec = qt::Record(COMM_CLIENT, "fq23", "LBL");
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  // The capture sees this thread alone, which is enough because AsynchRead issues its first read
  // on the calling thread.
  qt::AceCapture ace;
  ymq_test::FailNext(ymq_test::kReceiveMessage, MQ_ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(-1, c->AsynchRead(qt::Collect, true));
  EXPECT_TRUE(ace.Has("asynchronousReadIOCP failed : issueMSMQRead failed"));
  ymq_test::FailNext(ymq_test::kReceiveMessage, MQ_ERROR_INSUFFICIENT_RESOURCES);
  // MoveNext issues a receive of its own, so the same injected error reaches it. Each FailNext
  // covers one call, hence a fresh one before every failing step.
  EXPECT_EQ(-1, c->MoveNext());
  ymq_test::FailNext(ymq_test::kPurgeQueue, MQ_ERROR_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(-1, c->PurgeQueue());
  // Restart, RemoveMessage and SetPriority keep their 0.
  EXPECT_EQ(0, c->Restart(1, 0));
  EXPECT_EQ(0, c->SetPriority(1));
  EXPECT_EQ(0, c->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 1));
  // The receiver still works once the read is issued.
  EXPECT_EQ(0, c->MoveNext());
  ASSERT_TRUE(qt::Put("fq23", "LBL", "late"));
  // Collect was handed over in the AsynchRead that returned -1, and no later call passes a
  // callback, so this delivery shows that it was kept. The assertion also guards the index into
  // Items.
  ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
  EXPECT_EQ("late", qt::Sink::Get().Items()[0].body);
}
