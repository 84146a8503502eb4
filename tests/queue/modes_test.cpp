// Receive modes: the ForkId and partition tables, collectors, Restart, module
// id, collector recovery, RemoveMessage and PurgeQueue.
#include <atomic>
#include <thread>

#include "queue_fixture.h"
#include "queue/CYMSMQReceiveState.h"

namespace
{
// Owns one configured receiver for a test. Members are destroyed in reverse order, so comm goes
// before rec, whose raw pointer it was started with.
struct Receiver
{
  yelvo_test::ConfigDataPtr rec;
  std::unique_ptr<YComm> comm;
  // Start gives null when creation or initialisation fails, so each test asserts comm before it
  // uses it.
  Receiver(const char* queue, const char* label, int mode, int action, int mod = 0, int result = 0)
  {
    rec = qt::Record(COMM_CLIENT, queue, label, mode, action);
    rec->setMod(mod);
    rec->setResult(result);
    comm = qt::Start(rec.get());
  }
  // Both casts are unchecked: comm must be non-null and made from a queue record with the
  // receiving role, as the constructor builds it.
  CYMSMQReceive* queue() const
  {
    return static_cast<CYMSMQReceive*>(static_cast<CYQueueComm*>(comm.get())->implementation()->queue());
  }
};

// Copies the bodies in the order the sink stored them, so a comparison with a vector checks
// delivery order as well as content.
std::vector<std::string> bodies()
{
  std::vector<std::string> out;
  for (auto& d : qt::Sink::Get().Items())
    out.push_back(d.body);
  return out;
}

// Puts id in the second field and closes it with a bar, since an unclosed field is read as -1.
// fork(5) gives "ORD|5|p".
std::string fork(int id) { return "ORD|" + std::to_string(id) + "|p"; }
}  // namespace

TEST(QueueForkId, Table)
{
  // Forty digits as the first field must not disturb the second. As the second field they are cut
  // to 31 characters; that still overflows a 64-bit long, so strtol gives LONG_MAX and the cast
  // keeps its low 32 bits, -1.
  std::string longField(40, '7');
  // The id is the second field and counts only when a bar closes it: "ORD|17" gives -1, while the
  // closed but non-numeric "x9" gives 0. A value too big for 32 bits wraps: 99999999999 less 23
  // times 2^32 is 1215752191.
  struct Case
  {
    std::string body;
    int fork;
  } cases[] = {
      {"ORD|17|payload", 17}, {"ORD|17", -1},     {"|5|", 5},      {"A|x9|", 0},
      {longField + "|12|", 12}, {"A|" + longField + "|", static_cast<int32_t>(std::strtol(std::string(31, '7').c_str(), nullptr, 10))},
      {"X|99999999999|", static_cast<int32_t>(99999999999LL)}, {"", -1}, {"|", -1}, {"a|-3|", -3},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.fork, CYMSMQReceive::getForkId(k.body.data(), static_cast<unsigned>(k.body.size()), 2)) << k.body;
  // Only the given length is read.
  EXPECT_EQ(-1, CYMSMQReceive::getForkId("ORD|17|", 6, 2));
}

TEST_F(Q, PartitionTableAndModZero)
{
  // With mod 3 and result 2, the ids 2, 5 and 8 all leave 2 and are taken, while 3 leaves 0 and is
  // not.
  Receiver r("pt", "C", QUEUE_IMPL_COLLECTOR, QUEUE_ACTION_PEEK, 3, 2);
  ASSERT_TRUE(r.comm);
  struct Case
  {
    std::string body;
    int taken;
  } cases[] = {{fork(2), 1}, {fork(5), 1}, {fork(8), 1}, {fork(3), 0}, {"no fields", 0}};
  for (const Case& k : cases)
    EXPECT_EQ(k.taken, r.queue()->matchForkId(k.body.data(), static_cast<unsigned>(k.body.size()))) << k.body;
  yelvo_test::LogCapture log;
  // Mod 0 takes nothing and says so once.
  EXPECT_EQ(0, r.comm->Restart(0, 0));
  r.comm->AsynchRead(qt::Collect, true);  // now waiting: the pair applies at once
  // One pending receive on the empty queue shows that the reader is waiting, the state in which
  // Restart takes effect without a further message.
  EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  EXPECT_EQ(0, r.comm->Restart(0, 0));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(0, r.queue()->matchForkId(fork(i).data(), static_cast<unsigned>(fork(i).size())));
  // Three refused bodies but one log line: the notice is not repeated for each message.
  EXPECT_EQ(1, qt::CountText(log, "matchForkId : Mod is 0, no message is taken"));
}

TEST_F(Q, CollectorWithModZeroTakesNothingWithEitherAction)
{
  yelvo_test::LogCapture log;
  for (int action : {QUEUE_ACTION_PEEK, QUEUE_ACTION_RECEIVE})
  {
    std::string q = "m0" + std::to_string(action);
    // The sink and the log capture outlive a pass of the loop, so both are emptied before the
    // second action is tried.
    qt::Sink::Get().Reset();
    qt::Forget(log);
    Receiver r(q.c_str(), "C", QUEUE_IMPL_COLLECTOR, action, 0, 0);
    ASSERT_TRUE(r.comm);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(qt::Put(q, "C", fork(i)));
    ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    // Waits for the reader to settle on a pending receive before the sink is checked, since an
    // empty sink proves little while stored messages are still being worked through.
    EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
    EXPECT_TRUE(qt::Sink::Get().Items().empty());
    // Peek keeps them, receive drops them.
    EXPECT_TRUE(qt::Eventually([&] { return qt::List(q).size() == (action == QUEUE_ACTION_PEEK ? 3u : 0u); }));
    EXPECT_EQ(1, qt::CountText(log, "matchForkId : Mod is 0, no message is taken"));
  }
}

TEST_F(Q, CollectorPeekKeepsWhatFailsAndReceiveDropsIt)
{
  for (int action : {QUEUE_ACTION_PEEK, QUEUE_ACTION_RECEIVE})
  {
    std::string q = "cp" + std::to_string(action);
    qt::Sink::Get().Reset();
    // Mod 2 with result 1 takes the odd ids: 1 and 3 are delivered, 2 and 4 fail the pair.
    Receiver r(q.c_str(), "C", QUEUE_IMPL_COLLECTOR, action, 2, 1);
    ASSERT_TRUE(r.comm);
    for (int i = 1; i <= 4; ++i)
      ASSERT_TRUE(qt::Put(q, "C", fork(i)));
    // 7 leaves 1 and would pass the pair, so only the label X can keep this message from being
    // delivered.
    ASSERT_TRUE(qt::Put(q, "X", fork(7)));
    ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
    EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
    EXPECT_EQ((std::vector<std::string>{fork(1), fork(3)}), bodies());
    // What fails on label or pair stays in its old order under peek. Under receive it has already
    // left the queue when it is judged, so nothing is left.
    if (action == QUEUE_ACTION_PEEK)
      EXPECT_TRUE(qt::Eventually([&] { return qt::Bodies(q) == std::vector<std::string>{fork(2), fork(4), fork(7)}; }));
    else
      EXPECT_TRUE(qt::Eventually([&] { return qt::Bodies(q).empty(); }));  // removed and dropped
  }
}

TEST_F(Q, RestartWhileWaitingAppliesAtOnce)
{
  // Starts with a pair that would take 3, 9 and 6 from the messages below, so the result shows
  // which pair was in force.
  Receiver r("rw", "C", QUEUE_IMPL_COLLECTOR, QUEUE_ACTION_PEEK, 3, 0);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  EXPECT_EQ(0, r.comm->Restart(4, 1));
  // Under the new pair 5 and 9 leave 1 and are taken; 3 leaves 3 and 6 leaves 2, so they stay.
  for (int i : {3, 5, 9, 6})
    ASSERT_TRUE(qt::Put("rw", "C", fork(i)));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
  EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  EXPECT_EQ((std::vector<std::string>{fork(5), fork(9)}), bodies());
  EXPECT_TRUE(qt::Eventually([] { return qt::Bodies("rw") == std::vector<std::string>{fork(3), fork(6)}; }));
}

namespace
{
// Lets the read callback reach the communicator under test. It must be set before AsynchRead,
// because the callback can run as soon as reading starts.
YComm* g_comm = nullptr;
// Changes the pair from inside the read callback, while the receiver is in the middle of handling
// a delivery.
int restartOnFirst(char* data, unsigned int length, void* handle)
{
  // Stores the item first, so a size of 1 below means the first delivery. Later deliveries make
  // the size larger and leave the pair alone.
  qt::Collect(data, length, handle);
  if (qt::Sink::Get().Items().size() == 1)
    g_comm->Restart(2, 0);
  return 0;
}
}  // namespace

// Peek: the message in hand is not delivered, the cursor is made again and the
// queue is judged from its head with the new pair.
TEST_F(Q, RestartMidStreamWithPeekStartsANewPass)
{
  // Mod 1 with result 0 takes every id, so the first message is delivered whatever its number.
  Receiver r("rm", "C", QUEUE_IMPL_COLLECTOR, QUEUE_ACTION_PEEK, 1, 0);
  ASSERT_TRUE(r.comm);
  g_comm = r.comm.get();
  // 1 is delivered under the first pair and its callback sets mod 2, result 0. The new pass then
  // finds 3, which leaves 1 and stays, and takes 4 and 6.
  for (int i : {1, 3, 4, 6})
    ASSERT_TRUE(qt::Put("rm", "C", fork(i)));
  ASSERT_EQ(0, r.comm->AsynchRead(restartOnFirst, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
  EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  EXPECT_EQ((std::vector<std::string>{fork(1), fork(4), fork(6)}), bodies());
  EXPECT_TRUE(qt::Eventually([] { return qt::Bodies("rm") == std::vector<std::string>{fork(3)}; }));
}

// Receive: the pair takes effect at the next completion.
TEST_F(Q, RestartDuringTrafficWithReceiveAppliesAtTheNextMessage)
{
  Receiver r("rr", "C", QUEUE_IMPL_COLLECTOR, QUEUE_ACTION_RECEIVE, 1, 0);
  ASSERT_TRUE(r.comm);
  g_comm = r.comm.get();
  // 1 is delivered and switches the pair. 3 is then judged by mod 2, result 0, and dropped,
  // because receive has already removed it; 4 and 6 are delivered.
  for (int i : {1, 3, 4, 6})
    ASSERT_TRUE(qt::Put("rr", "C", fork(i)));
  ASSERT_EQ(0, r.comm->AsynchRead(restartOnFirst, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
  EXPECT_TRUE(qt::Eventually([] { return qt::List("rr").empty(); }));
  EXPECT_EQ((std::vector<std::string>{fork(1), fork(4), fork(6)}), bodies());
}

TEST_F(Q, ModuleIdTakesOnlyTheRecordsMod)
{
  for (int action : {QUEUE_ACTION_RECEIVE, QUEUE_ACTION_PEEK})
  {
    std::string q = "mi" + std::to_string(action);
    qt::Sink::Get().Reset();
    // In this mode the record's mod, 7, is compared with the message's app value. The label "any"
    // differs from the "other" sent below, which shows that labels play no part.
    Receiver r(q.c_str(), "any", QUEUE_IMPL_MODULE_ID, action, 7, 0);
    ASSERT_TRUE(r.comm);
    ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    // The call reports success but must not change the choice: the message with app 9 is still not
    // delivered.
    EXPECT_EQ(0, r.comm->Restart(9, 0));
    for (unsigned long app : {7ul, 9ul, 7ul, 0ul})
    {
      qt::Msg m;
      m.label = "other";
      m.app = app;
      m.body = "app" + std::to_string(app);
      ASSERT_TRUE(qt::Put(q, m));
    }
    ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
    EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"app7", "app7"}), bodies());
    // Of the four messages two match. Peek leaves those with app 9 and 0 in the queue, and receive
    // removes all four.
    EXPECT_TRUE(qt::Eventually([&] { return qt::List(q).size() == (action == QUEUE_ACTION_PEEK ? 2u : 0u); }));
  }
}

TEST_F(Q, RecoveryPeekDeliversEverythingAndRemovesNothing)
{
  for (const char* l : {"A", "B", "C"})
    ASSERT_TRUE(qt::Put("rec", l, l));
  // The second round reads the same three messages again, which works only if the first round
  // removed none of them.
  for (int round = 0; round < 2; ++round)
  {
    qt::Sink::Get().Reset();
    // The record's label is A, yet B and C are expected too: recovery does not select by label.
    Receiver r("rec", "A", QUEUE_IMPL_COLLECTOR_RECOVERY, QUEUE_ACTION_PEEK);
    ASSERT_TRUE(r.comm);
    ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), bodies());
    EXPECT_EQ(3u, qt::List("rec").size());
  }
  qt::Sink::Get().Reset();
  Receiver r("rec", "A", QUEUE_IMPL_COLLECTOR_RECOVERY, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
  EXPECT_TRUE(qt::Eventually([] { return qt::List("rec").empty(); }));
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), bodies());
}

TEST_F(Q, RemoveMessageRemovesTheFirstMatchFromTheHead)
{
  yelvo_test::LogCapture log;
  for (int mode : {QUEUE_IMPL_COLLECTOR_RECOVERY, QUEUE_IMPL_LABELLED})
  {
    std::string q = "rmv" + std::to_string(mode);
    SCOPED_TRACE(q);
    // The label looked for is the record's label followed by both parts: LBL, A and B give LBLAB.
    // This message has that label but the wrong id; the next has the right id but the wrong label.
    ASSERT_TRUE(qt::Put(q, "LBLAB", "x|18|"));
    ASSERT_TRUE(qt::Put(q, "LBLA", "x|17|"));
    qt::Msg big;
    big.label = "LBLAB";
    big.body = std::string(32769, 'b');  // stepped past
    ASSERT_TRUE(qt::Put(q, big));
    ASSERT_TRUE(qt::Put(q, "LBLAB", "first|17|"));
    ASSERT_TRUE(qt::Put(q, "LBLAB", "second|17|"));
    Receiver r(q.c_str(), "LBL", mode, QUEUE_ACTION_PEEK);
    ASSERT_TRUE(r.comm);
    EXPECT_EQ(0, r.comm->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 17));
    auto left = qt::Bodies(q);
    // Five messages less the one removed. Index 2 is the large body, which is not compared here;
    // index 3 shows that the later of the two matches survived.
    ASSERT_EQ(4u, left.size());
    EXPECT_EQ("x|18|", left[0]);
    EXPECT_EQ("x|17|", left[1]);
    EXPECT_EQ("second|17|", left[3]);
    // None found: 0 within a bound.
    qt::Forget(log);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, r.comm->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 99));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(4u, qt::List(q).size());
    EXPECT_EQ(1, qt::CountText(log, "RemoveMessage : no message found, LABEL - LBLAB ForkId - 99\n"));
    // Parts too long for any label touch nothing.
    std::string part(60, 'P');
    // The record's 3 characters and two parts of 60 make 123. An unchanged call count shows that
    // the request ended before any receive call, not merely that nothing matched.
    unsigned long calls = ymq_test::CallCount(ymq_test::kReceiveMessage);
    EXPECT_EQ(0, r.comm->RemoveMessage(&part[0], &part[0], 17));
    EXPECT_EQ(calls, ymq_test::CallCount(ymq_test::kReceiveMessage));
    EXPECT_EQ(4u, qt::List(q).size());
    EXPECT_EQ(0, r.comm->DeInitialize());
    EXPECT_EQ(0, ymq_test::OpenCursors());  // the remover cursor too
  }
}

TEST_F(Q, RemoveFailureWritesTheReadFailedRecord)
{
  ASSERT_TRUE(qt::Put("rf", "LBLAB", "m|17|"));
  Receiver r("rf", "LBL", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
  ASSERT_TRUE(r.comm);
  yelvo_test::LogCapture log;
  // The peek passes, the removal after it fails.
  ymq_test::FailNextTimes(ymq_test::kReceiveMessage, MQ_ERROR_MESSAGE_STORAGE_FAILED, 1, 1);
  // The result is 0 although the removal fails, so a caller can learn of the failure only from the
  // log.
  EXPECT_EQ(0, r.comm->RemoveMessage(const_cast<char*>("A"), const_cast<char*>("B"), 17));
  EXPECT_EQ(1u, qt::List("rf").size());
  EXPECT_EQ(1, qt::CountText(log, "READ failed : MSMQ--> LABEL - LBLAB\tForkId - 17\t\t::\t\tApplication--> LABEL - LBLAB ForkId - 17\n"));
  EXPECT_EQ(0, ymq_test::OpenCursors() - 1);  // only the main cursor is left
}

TEST_F(Q, RestartAndMoveNextFromAnotherThreadDuringTraffic)
{
  Receiver r("race", "C", QUEUE_IMPL_COLLECTOR, QUEUE_ACTION_PEEK, 1, 0);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop)
    {
      r.comm->Restart(1, 0);
      r.comm->MoveNext();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(qt::Put("race", "C", fork(i)));
  // The outcome is kept and checked after the join. An assertion here would return from the test
  // with the thread still joinable, and its destructor would call std::terminate.
  bool all = qt::Sink::Get().WaitFor(100, 20000);
  stop = true;
  other.join();
  EXPECT_TRUE(all);
  EXPECT_TRUE(qt::Eventually([] { return qt::List("race").empty(); }));
  // WaitFor is satisfied by 100 or more items, so the exact count is what rules out a message
  // delivered twice.
  EXPECT_EQ(100u, qt::Sink::Get().Items().size());
}

TEST_F(Q, PurgeQueueEmptiesTheQueue)
{
  // The label X differs from the receiver's L, so an empty queue afterwards shows that the purge
  // ignores labels.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(qt::Put("pq", "X", "m"));
  Receiver r("pq", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
  ASSERT_TRUE(r.comm);
  EXPECT_EQ(0, r.comm->PurgeQueue());
  EXPECT_TRUE(qt::List("pq").empty());
}
