// The receiver: set-up, labelled reading with both actions, the cursor path,
// oversized messages, and the worker's lifetime.
#include <atomic>
#include <cstring>
#include <thread>

#include "queue_fixture.h"
#include "support/proc_counts.h"

namespace
{
// The record is declared first and so destroyed last, after the communicator built from it. A
// failed start leaves comm null, which the tests check before using it.
struct Receiver
{
  yelvo_test::ConfigDataPtr rec;
  std::unique_ptr<YComm> comm;
  Receiver(const char* queue, const char* label, int mode, int action)
  {
    rec = qt::Record(COMM_CLIENT, queue, label, mode, action);
    comm = qt::Start(rec.get());
  }
};

int threadCount() { return static_cast<int>(yelvo_test::ThreadCount()); }

std::vector<std::string> bodies(const std::vector<qt::Delivered>& items)
{
  std::vector<std::string> out;
  for (auto& d : items)
    out.push_back(d.body);
  return out;
}
}  // namespace

// Checks both set-up paths: "rj" exists with journaling on and one journaled message, "rnew" does
// not exist. Both must end with journaling off and a journal quota of 512.
TEST_F(Q, MissingQueueIsCreatedWithJournalSettingsAndTheJournalPurged)
{
  // A journal holding a message before the receiver starts.
  ASSERT_TRUE(qt::Put("rj", "X", "j"));
  {
    QUEUEPROPID id = PROPID_Q_JOURNAL;
    MQPROPVARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = VT_UI1;
    v.bVal = MQ_JOURNAL;
    MQQUEUEPROPS props{1, &id, &v, nullptr};
    std::u16string path = qt::W(".\\private$\\rj");
    WCHAR fmt[256] = {0};
    DWORD len = 256;
    ASSERT_EQ(MQ_OK, MQPathNameToFormatName(path.c_str(), fmt, &len));
    // Journaling has to be on before the receive below, since a message is copied to the journal
    // when it is taken from the queue.
    ASSERT_EQ(MQ_OK, MQSetQueueProperties(fmt, &props));
    QUEUEHANDLE h = nullptr;
    ASSERT_EQ(MQ_OK, MQOpenQueue(fmt, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &h));
    MSGPROPID bid = PROPID_M_BODY_SIZE;
    MQPROPVARIANT bv;
    std::memset(&bv, 0, sizeof bv);
    bv.vt = VT_UI4;
    // Only the body size is asked for, so the message can be removed without a body buffer.
    MQMSGPROPS mp{1, &bid, &bv, nullptr};
    ASSERT_EQ(MQ_OK, MQReceiveMessage(h, 0, MQ_ACTION_RECEIVE, &mp, nullptr, nullptr, nullptr, nullptr));
    MQCloseQueue(h);
  }
  // Proves the journal really held something, otherwise the empty journal after the start would
  // show nothing.
  ASSERT_EQ(1u, qt::List("rj", true).size());
  Receiver r("rj", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  EXPECT_TRUE(qt::List("rj", true).empty());  // purged at every Initialize
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo("rj", &info));
  EXPECT_EQ(0, info.journal);
  EXPECT_EQ(512, info.journalQuota);

  Receiver made("rnew", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(made.comm);
  ASSERT_TRUE(ymq_test::GetQueueInfo("rnew", &info));
  // The label of a created queue is its path name without the leading machine part.
  EXPECT_EQ(u"private$\\rnew", info.label);
  EXPECT_EQ(0, info.journal);
  EXPECT_EQ(512, info.journalQuota);
  EXPECT_EQ(5u, info.dacl.size());
  EXPECT_EQ("", info.multicast);
}

TEST_F(Q, LabelledReceiveDeliversItsLabelInQueueOrderAndDropsTheRest)
{
  qt::Msg m;
  struct In
  {
    const char* label;
    const char* body;
    // Higher priority is read first, and equal priorities keep their order of arrival. The queue
    // therefore reads x2 (6), b (5), a, x1, c (all 3), which gives the deliveries b, a, c.
    int priority;
  } in[] = {{"L", "a", 3}, {"X", "x1", 3}, {"L", "b", 5}, {"L", "c", 3}, {"X", "x2", 6}};
  for (const In& i : in)
  {
    m.label = i.label;
    m.body = i.body;
    m.priority = i.priority;
    ASSERT_TRUE(qt::Put("lr", m));
  }
  Receiver r("lr", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
  EXPECT_TRUE(qt::Eventually([] { return qt::List("lr").empty(); }));
  auto items = qt::Sink::Get().Items();
  EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), bodies(items));
  for (auto& d : items)
  {
    EXPECT_TRUE(d.nulAfter);
    EXPECT_TRUE(d.nullHandle);
  }
  EXPECT_TRUE(qt::List("lr").empty());  // other labels removed and dropped
}

// With the peek action a message is looked at first, delivered, and only then removed; one whose
// label does not match is left where it is.
TEST_F(Q, LabelledPeekLeavesOtherLabelsAndRemovesWhatItDelivers)
{
  ASSERT_TRUE(qt::Put("lp", "X", "stay"));
  ASSERT_TRUE(qt::Put("lp", "L", "one"));
  ASSERT_TRUE(qt::Put("lp", "L", "two"));
  Receiver r("lp", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
  // The Sink is filled inside the callback, before the removal that follows it, so the queue may
  // still hold "two" when WaitFor returns. Hence the polling before the exact check.
  EXPECT_TRUE(qt::Eventually([] { return qt::Bodies("lp").size() == 1; }));
  EXPECT_EQ(std::vector<std::string>{"stay"}, qt::Bodies("lp"));
  // An empty queue leaves one read pending until a message arrives.
  EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  ASSERT_TRUE(qt::Put("lp", "L", "three"));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
  EXPECT_TRUE(qt::Eventually([] { return qt::Bodies("lp").size() == 1; }));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), bodies(qt::Sink::Get().Items()));
}

// Action 3 behaves like the peek action: the cursor exists right after set-up, the foreign label
// stays and the matching message is removed once delivered.
TEST_F(Q, QueueActionOtherThanOneAndTwoPeeksThroughACursor)
{
  ASSERT_TRUE(qt::Put("a3", "X", "stay"));
  ASSERT_TRUE(qt::Put("a3", "L", "one"));
  Receiver r("a3", "L", QUEUE_IMPL_LABELLED, 3);
  ASSERT_TRUE(r.comm);
  EXPECT_EQ(1, ymq_test::OpenCursors());
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
  EXPECT_TRUE(qt::Eventually([] { return qt::Bodies("a3").size() == 1; }));
  EXPECT_EQ(std::vector<std::string>{"stay"}, qt::Bodies("a3"));
  // No spin over the head that fails the filter: one read waits, no more are made.
  ASSERT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  // Lets the worker settle before the first count is taken. The count must then stand still for
  // 200 ms although "stay" is still at the head of the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unsigned long calls = ymq_test::CallCount(ymq_test::kReceiveMessage);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls, ymq_test::CallCount(ymq_test::kReceiveMessage));
}

// 32768 bytes is the largest body that still fits. Since a zero byte must follow it, the receive
// buffer needs room for one byte more than the body.
TEST_F(Q, BodyOfMaximumSizeIsDeliveredWithATerminator)
{
  std::string big(32768, 'm');
  ASSERT_TRUE(qt::Put("max", "L", big));
  Receiver r("max", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
  auto d = qt::Sink::Get().Items()[0];
  EXPECT_EQ(32768u, d.length);
  EXPECT_TRUE(d.nulAfter);
  EXPECT_EQ(big, d.body);
}

// Oversized messages: logged, stepped past (peek) or dropped (receive), and
// the receiver goes on; once present before the read, once arriving later.
TEST_F(Q, OversizedMessagesAreSteppedPast)
{
  yelvo_test::LogCapture log;
  // Each case picks the action, whether the bad message is there before the read starts, and
  // whether its label or its body is what does not fit.
  struct Case
  {
    int action;
    bool before;
    bool label;
  } cases[] = {{QUEUE_ACTION_PEEK, true, false},     {QUEUE_ACTION_PEEK, false, false},
               {QUEUE_ACTION_RECEIVE, true, false},  {QUEUE_ACTION_RECEIVE, false, false},
               {QUEUE_ACTION_PEEK, true, true},      {QUEUE_ACTION_RECEIVE, false, true}};
  int n = 0;
  for (const Case& k : cases)
  {
    std::string q = "big" + std::to_string(n++);
    SCOPED_TRACE(q);
    // Needed in each round, because WaitFor(1) would otherwise be satisfied by the "after" of the
    // round before.
    qt::Sink::Get().Reset();
    qt::Msg poison;
    // The long label has 50 characters and is reported as 51 with its terminator; "L" is reported
    // as 2. The long body is 32769 bytes, one over the limit, while "long label" has only 10.
    poison.label = k.label ? std::string(50, 'L') : std::string("L");
    poison.body = k.label ? std::string("long label") : std::string(32769, 'p');
    // Drops the records of earlier rounds, so that the count of exactly one below covers this
    // round alone.
    qt::Forget(log);
    Receiver r(q.c_str(), "L", QUEUE_IMPL_LABELLED, k.action);
    ASSERT_TRUE(r.comm);
    if (k.before)
    {
      ASSERT_TRUE(qt::Put(q, poison));
    }
    ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    if (!k.before)
    {
      // The bad message must meet a read that is already waiting; without this wait the case could
      // turn into the one where it was there before.
      EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
      ASSERT_TRUE(qt::Put(q, poison));
    }
    ASSERT_TRUE(qt::Put(q, "L", "after"));
    ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
    EXPECT_EQ(std::vector<std::string>{"after"}, bodies(qt::Sink::Get().Items()));
    // Peek leaves the bad message in the queue, so one remains; receive takes it out and none
    // remains.
    EXPECT_TRUE(qt::Eventually([&] { return qt::List(q).size() == (k.action == QUEUE_ACTION_PEEK ? 1u : 0u); }));
    if (k.action == QUEUE_ACTION_PEEK)
    {
      ASSERT_EQ(1u, qt::List(q).size());
      EXPECT_EQ(poison.body, qt::List(q)[0].body);
    }
    std::string sizes = k.label ? "a message of 10 body bytes and label length 51 does not fit, "
                                : "a message of 32769 body bytes and label length 2 does not fit, ";
    sizes += k.action == QUEUE_ACTION_PEEK ? "skipped" : "removed and dropped";
    EXPECT_EQ(1, qt::CountText(log, "issueMSMQRead : " + sizes));
  }
}

// The second AsynchRead swaps the callback but must not start a second read. Two reads would show
// as two pending receives, and the "other:" tag tells which callback ran.
TEST_F(Q, AsynchReadTwiceDeliversEachMessageOnceToTheNewerCallback)
{
  Receiver r("twice", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_EQ(0, r.comm->AsynchRead(qt::CollectOther, true));
  EXPECT_EQ(1, ymq_test::PendingReceives());
  ASSERT_TRUE(qt::Put("twice", "L", "1"));
  ASSERT_TRUE(qt::Put("twice", "L", "2"));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
  // Leaves time for a duplicate delivery to arrive, which WaitFor(2) alone would not notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((std::vector<std::string>{"other:1", "other:2"}), bodies(qt::Sink::Get().Items()));
  // An application MoveNext with a read outstanding issues nothing.
  yelvo_test::LogCapture log;
  EXPECT_EQ(0, r.comm->MoveNext());
  EXPECT_EQ(1, ymq_test::PendingReceives());
  EXPECT_EQ(1, qt::CountText(log, "MoveNext : a read is already outstanding, none issued"));
}

// Covers the refusal twice: before a callback was ever stored, when no read may start, and after
// one was stored, when that callback must go on receiving.
TEST_F(Q, NullCallbackIsRefusedAndTheStoredOneKept)
{
  Receiver r("nullcb", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  EXPECT_EQ(-1, r.comm->AsynchRead(nullptr, true));
  EXPECT_EQ(0, ymq_test::PendingReceives());
  ASSERT_TRUE(qt::Put("nullcb", "L", "m"));
  // Nothing can be waited for here, so a fixed pause gives a wrong delivery the time to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(qt::Sink::Get().Items().empty());
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
  EXPECT_EQ(-1, r.comm->AsynchRead(nullptr, true));
  ASSERT_TRUE(qt::Put("nullcb", "L", "n"));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
  EXPECT_EQ((std::vector<std::string>{"m", "n"}), bodies(qt::Sink::Get().Items()));
}

// A run of cursor codes ends the re-issue with the error and a record.
TEST_F(Q, CursorCodesAreReissuedOnlyAFewTimes)
{
  yelvo_test::LogCapture log;
  for (HRESULT code : {MQ_ERROR_ILLEGAL_CURSOR_ACTION, MQ_ERROR_MESSAGE_ALREADY_RECEIVED})
  {
    // The low byte of the code makes the queue name: 0xC00E001C gives 0x1C, so "cc28", and
    // 0xC00E001D gives "cc29".
    std::string q = "cc" + std::to_string(static_cast<unsigned>(code) & 0xFF);
    Receiver r(q.c_str(), "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
    ASSERT_TRUE(r.comm);
    qt::Forget(log);
    unsigned long before = ymq_test::CallCount(ymq_test::kReceiveMessage);
    // 1000 failures are far more than will be used, so the calls stop because of the receiver's
    // own limit and not because the injected failures run out.
    ymq_test::FailNextTimes(ymq_test::kReceiveMessage, code, 1000);
    EXPECT_EQ(-1, r.comm->AsynchRead(qt::Collect, true));
    // Eight calls in total, the first one included, before AsynchRead gives up with -1.
    EXPECT_EQ(8u, ymq_test::CallCount(ymq_test::kReceiveMessage) - before);
    // The failures not yet used would otherwise hit the part that follows.
    ymq_test::ClearFailures();
    char rec[96];
    std::snprintf(rec, sizeof rec, "issueMSMQRead failed : 0x%08X after 8 re-issues, no read outstanding",
                  static_cast<unsigned>(code));
    EXPECT_EQ(1, qt::CountText(log, rec));
    // A short run is passed over.
    ymq_test::FailNextTimes(ymq_test::kReceiveMessage, code, 3);
    EXPECT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    ASSERT_TRUE(qt::Put(q, "L", "ok"));
    ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
    qt::Sink::Get().Reset();
  }
}

// The removal at the cursor fails because the message went elsewhere: the
// receiver walks on and delivers the next one.
TEST_F(Q, RemovalTakenElsewhereGoesOnWithTheNextMessage)
{
  ASSERT_TRUE(qt::Put("gone", "L", "first"));
  ASSERT_TRUE(qt::Put("gone", "L", "second"));
  Receiver r("gone", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
  ASSERT_TRUE(r.comm);
  // The hook runs on the worker right after "first" was recorded and before the callback returns.
  // The next receive call is the removal of "first", so that is the call that fails. It is set
  // before AsynchRead so that no delivery can come ahead of it.
  qt::Sink::Get().hook = [](const qt::Delivered& d) {
    if (d.body == "first")
      ymq_test::FailNext(ymq_test::kReceiveMessage, MQ_ERROR_MESSAGE_ALREADY_RECEIVED);
  };
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
  auto got = bodies(qt::Sink::Get().Items());
  EXPECT_EQ("first", got[0]);
  EXPECT_EQ("second", got[1]);
  // "first" was not removed (the failure was made up); "second" was.
  EXPECT_TRUE(qt::Eventually([] { return qt::Bodies("gone") == std::vector<std::string>{"first"}; }));
}

namespace
{
// Set before AsynchRead starts deliveries, because the callbacks below use it from the worker
// thread.
YComm* g_self = nullptr;
std::atomic<int> g_calls{0};
// Runs on the worker itself, so Close cannot simply wait for that thread to end; doing so would
// wait for its own return.
int closeInside(char*, unsigned int, void*)
{
  ++g_calls;
  g_self->Close();
  return 0;
}
int deinitInside(char*, unsigned int, void*)
{
  ++g_calls;
  g_self->DeInitialize();
  return 0;
}
}  // namespace

// Runs four rounds, two callbacks times two actions, on the queues "inside0" to "inside3". Each
// queue holds two messages, so a worker that goes on after the shutdown would raise the call count
// to 2.
TEST_F(Q, CloseOrDeInitializeInsideTheCallback)
{
  int round = 0;
  for (AsynchReadCallback cb : {closeInside, deinitInside})
  {
    for (int action : {QUEUE_ACTION_RECEIVE, QUEUE_ACTION_PEEK})
    {
      std::string q = "inside" + std::to_string(round++);
      SCOPED_TRACE(q);
      g_calls = 0;
      Receiver r(q.c_str(), "L", QUEUE_IMPL_LABELLED, action);
      ASSERT_TRUE(r.comm);
      g_self = r.comm.get();
      ASSERT_TRUE(qt::Put(q, "L", "1"));
      ASSERT_TRUE(qt::Put(q, "L", "2"));
      ASSERT_EQ(0, r.comm->AsynchRead(cb, true));
      ASSERT_TRUE(qt::Eventually([] { return g_calls.load() == 1; }));
      EXPECT_TRUE(qt::Eventually([] { return ymq_test::OpenHandles() == 0; }));
      // Gives a wrong second delivery time to happen before the count is checked again.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(1, g_calls.load());
      // The object is still there after closing itself and must answer a write with an error.
      EXPECT_EQ(-1, r.comm->Write(reinterpret_cast<unsigned char*>(const_cast<char*>("x")), 1));
      EXPECT_EQ(0, ymq_test::OpenCursors());
      // The message in hand was delivered; with receive it had left the queue.
      EXPECT_EQ(action == QUEUE_ACTION_PEEK ? 2u : 1u, qt::List(q).size());
    }
  }
  // Workers that outlived their owners are joined once they have ended.
  EXPECT_TRUE(qt::Eventually([] {
    Receiver next("inside-next", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
    return CYMSMQReceive::LiveWorkersForTest() == 1;
  }));
  EXPECT_EQ(0, CYMSMQReceive::LiveWorkersForTest());
}

namespace
{
std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_deleted{false};
// Holds the worker inside the callback until the test has deleted everything. The loop is bounded
// at 400 times 10 ms, about 4 seconds, so a failing test cannot hang here.
int waitForDeletion(char*, unsigned int, void*)
{
  g_inCallback = true;
  for (int i = 0; i < 400 && !g_deleted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}
}  // namespace

// The communicator goes away while its worker is inside the callback.
TEST_F(Q, DeletingTheCommunicatorWhileTheWorkerIsInTheCallback)
{
  // Cuts the waiting down to two rounds, which is why exactly two waiting records and then one
  // kill record are expected below.
  CYMSMQReceive::SetDeInitWaitsForTest(2);
  yelvo_test::LogCapture log;
  {
    Receiver r("del", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
    ASSERT_TRUE(r.comm);
    ASSERT_TRUE(qt::Put("del", "L", "1"));
    ASSERT_TRUE(qt::Put("del", "L", "2"));
    ASSERT_EQ(0, r.comm->AsynchRead(waitForDeletion, true));
    // The deletion must not start before the worker is inside the callback, or the shutdown would
    // end normally and the case would not be met.
    ASSERT_TRUE(qt::Eventually([] { return g_inCallback.load(); }));
    // Returns although the worker is still busy. The callback is let go only after both objects
    // are gone, so whatever the worker touches from then on must not belong to them.
    r.comm.reset();
    r.rec.reset();  // the application's record goes too
    g_deleted = true;
  }
  EXPECT_TRUE(qt::Eventually([] { return ymq_test::OpenHandles() == 0; }));
  // The worker has closed the queue handle but is still counted, as its owner left without joining
  // it.
  EXPECT_EQ(1, CYMSMQReceive::LiveWorkersForTest());
  EXPECT_EQ(2, qt::CountText(log, "Waiting for MSMQ thread to end"));
  EXPECT_EQ(1, qt::CountText(log, "Kill MSMQ thread explicitly"));
  // The worker leaves on its own and the second message is never delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The receive action had taken "1" out of the queue before the callback, so only "2" is left.
  EXPECT_EQ(1u, qt::List("del").size());
}

TEST_F(Q, DeInitializeWhileWaitingEndsTheWorkerQuickly)
{
  Receiver r("dw", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
  yelvo_test::LogCapture log;
  // Taken while the worker is alive, so one thread fewer is expected after DeInitialize.
  int threads = threadCount();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, r.comm->DeInitialize());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(threads - 1, threadCount());
  auto texts = qt::RecordTexts(log);
  // An upper bound only, since how many waiting rounds pass depends on how soon the worker is
  // scheduled.
  EXPECT_LE(qt::CountText(log, "Waiting for MSMQ thread to end"), 21);
  EXPECT_EQ(0, CYMSMQReceive::LiveWorkersForTest());
  EXPECT_EQ(0, ymq_test::OpenHandles());
  EXPECT_EQ(0, yw_test::OpenPorts());
}

// No read outstanding: nothing would ever complete on the port.
TEST_F(Q, DeInitializeWithoutAReadEndsTheWorkerAtOnce)
{
  // Taken before the receiver exists: set-up must add one thread and DeInitialize must bring the
  // number back to this.
  int threads = threadCount();
  Receiver r("nr", "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
  ASSERT_TRUE(r.comm);
  EXPECT_EQ(threads + 1, threadCount());
  ASSERT_TRUE(qt::Put("nr", "L", "a"));
  EXPECT_EQ(0, r.comm->RemoveMessage(const_cast<char*>(""), const_cast<char*>(""), -1));
  EXPECT_EQ(0, r.comm->PurgeQueue());
  // Created after the remove and purge calls, so only what DeInitialize logs is captured. A single
  // waiting record would mean the idle worker was not woken at once.
  yelvo_test::LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, r.comm->DeInitialize());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(threads, threadCount());
  EXPECT_EQ(0, qt::CountText(log, "Waiting for MSMQ thread to end"));
  EXPECT_EQ(0, ymq_test::OpenCursors());
  EXPECT_EQ(0, yw_test::OpenPorts());
}

// Mode 5 is accepted but starts no worker, so the thread count does not move. AsynchRead still
// reports success, and the message is simply never delivered.
TEST_F(Q, ModeFiveInitialisesAndNeverDelivers)
{
  ASSERT_TRUE(qt::Put("m5", "L", "a"));
  int threads = threadCount();
  Receiver r("m5", "L", 5, QUEUE_ACTION_RECEIVE);
  ASSERT_TRUE(r.comm);
  EXPECT_EQ(threads, threadCount());
  EXPECT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(qt::Sink::Get().Items().empty());
  EXPECT_EQ(0, r.comm->DeInitialize());
  EXPECT_EQ(0, yw_test::OpenPorts());
}

TEST_F(Q, SetUpFailuresAreRecordedAndLeaveNothingOpen)
{
  // In each case win chooses between the Windows and the queue calls, op is the call that fails,
  // and skip is how many calls of that kind succeed first. In mode 3, skip 5 on the allocations
  // lets the five of the first context through and fails the remover's context; skip 6 fails its
  // properties.
  struct Case
  {
    const char* what;
    bool win;
    int op;
    int mode;
    const char* text;
    unsigned skip;
  } cases[] = {
      {"port", true, yw_test::kCreatePort, 1, "asynchronousReadIOCP failed : unable to create io completion port", 0},
      {"associate", true, yw_test::kAssociatePort, 1, "asynchronousReadIOCP failed : unable to associate queue with completion port", 0},
      {"context", true, yw_test::kLocalAlloc, 1, "asynchronousReadIOCP failed : unable to allocate memory for receive context", 0},
      {"properties record", true, yw_test::kLocalAlloc, 1, "asynchronousReadIOCP failed : unable to allocate memory for msg property structure", 1},
      {"property ids", true, yw_test::kLocalAlloc, 1, "asynchronousReadIOCP failed : unable to allocate memory for msg property id structure", 2},
      {"property values", true, yw_test::kLocalAlloc, 1, "asynchronousReadIOCP failed : unable to allocate memory for msg property variant structure", 3},
      {"status words", true, yw_test::kLocalAlloc, 1, "asynchronousReadIOCP failed : unable to allocate memory for status structure", 4},
      {"remover context", true, yw_test::kLocalAlloc, 3, "asynchronousReadIOCP failed : unable to allocate memory for Remover context", 5},
      {"remover properties", true, yw_test::kLocalAlloc, 3, "asynchronousReadIOCP failed : unable to allocate memory for msg property structure", 6},
      {"format name", false, ymq_test::kPathNameToFormatName, 1, "initialize failed : pathNameToFormatName failed", 0},
      {"open", false, ymq_test::kOpenQueue, 1, "  Insufficient resources to perform the operation.", 0},
      {"properties", false, ymq_test::kSetQueueProperties, 1, "  Insufficient resources to perform the operation.", 0},
      {"journal", false, ymq_test::kSetQueueProperties, 1, "  Insufficient resources to perform the operation.", 1},
      {"cursor", false, ymq_test::kCreateCursor, 1, "  Insufficient resources to perform the operation.", 0},
      {"remover cursor", false, ymq_test::kCreateCursor, 3, "  Insufficient resources to perform the operation.", 1},
  };
  // The queue must exist beforehand, so that set-up follows the path of an existing queue and the
  // skip counts fit.
  ASSERT_TRUE(qt::Put("suf", "X", "pre"));
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.what);
    int threads = threadCount();
    qt::AceCapture ace;
    auto rec = qt::Record(COMM_CLIENT, "suf", "L", k.mode, QUEUE_ACTION_PEEK);
    // The communicator is made before the failure is armed, so skip counts only calls made by
    // Initialize. Start is not used because it would return null and drop the object.
    std::unique_ptr<YComm> c(YCommFactory().CreateInstance(rec.get()));
    if (k.win)
      yw_test::FailAfter(static_cast<yw_test::Op>(k.op), ERROR_NOT_ENOUGH_MEMORY, k.skip);
    else
      ymq_test::FailNextTimes(static_cast<ymq_test::Op>(k.op), MQ_ERROR_INSUFFICIENT_RESOURCES, 1, k.skip);
    EXPECT_EQ(-1, c->Initialize(nullptr));
    // Cleared before the communicator is destroyed, so that its clean-up runs without injected
    // errors.
    yw_test::ClearFailures();
    ymq_test::ClearFailures();
    EXPECT_TRUE(ace.Has(k.text)) << k.text;
    // Destroyed before the counts are read; handles, cursors, ports and threads must all be back
    // to where they were.
    c.reset();
    EXPECT_EQ(0, ymq_test::OpenHandles());
    EXPECT_EQ(0, ymq_test::OpenCursors());
    EXPECT_EQ(0, yw_test::OpenPorts());
    EXPECT_EQ(threads, threadCount());
  }
}

// Cursor steps of the peek action, seen through what is delivered and what
// stays: a labelled receiver over L:a, X:x, L:b, with real and injected codes.
TEST_F(Q, CursorStepsWithPeek)
{
  // The first receive call peeks at "a", the second removes it and the third peeks onward. A skip
  // of 0 thus hits the first peek, and a skip of 2 hits the peek after the first removal.
  struct Case
  {
    const char* what;
    HRESULT code;  // injected on a receive call, or MQ_OK for none
    unsigned skip;
  } cases[] = {
      {"no injection", MQ_OK, 0},
      {"0xC00E001C on the first peek", MQ_ERROR_ILLEGAL_CURSOR_ACTION, 0},
      {"0xC00E001D on the first peek", MQ_ERROR_MESSAGE_ALREADY_RECEIVED, 0},
      {"0xC00E001C after the first delivery", MQ_ERROR_ILLEGAL_CURSOR_ACTION, 2},
      {"0xC00E001D on the peek after a removal", MQ_ERROR_MESSAGE_ALREADY_RECEIVED, 2},
  };
  int n = 0;
  for (const Case& k : cases)
  {
    std::string q = "steps" + std::to_string(n++);
    SCOPED_TRACE(k.what);
    qt::Sink::Get().Reset();
    ASSERT_TRUE(qt::Put(q, "L", "a"));
    ASSERT_TRUE(qt::Put(q, "X", "x"));
    ASSERT_TRUE(qt::Put(q, "L", "b"));
    Receiver r(q.c_str(), "L", QUEUE_IMPL_LABELLED, QUEUE_ACTION_PEEK);
    ASSERT_TRUE(r.comm);
    // One failure only, well inside the number of re-issues the receiver allows, so every case
    // must end with the same deliveries.
    if (k.code != MQ_OK)
      ymq_test::FailNextTimes(ymq_test::kReceiveMessage, k.code, 1, k.skip);
    ASSERT_EQ(0, r.comm->AsynchRead(qt::Collect, true));
    ASSERT_TRUE(qt::Sink::Get().WaitFor(2));
    EXPECT_TRUE(qt::Eventually([&] { return qt::Bodies(q).size() == 1; }));
    // A pending read shows that the cursor has moved past "x" and waits at the end, although the
    // queue is not empty.
    EXPECT_TRUE(qt::Eventually([] { return ymq_test::PendingReceives() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), bodies(qt::Sink::Get().Items()));
    EXPECT_EQ(std::vector<std::string>{"x"}, qt::Bodies(q));
    ymq_test::ClearFailures();
    // A later message is still peeked from where the cursor stands.
    ASSERT_TRUE(qt::Put(q, "L", "c"));
    // "x" still stands in front of "c", so a cursor that had gone back to the head would first
    // have to step over it again.
    ASSERT_TRUE(qt::Sink::Get().WaitFor(3));
    EXPECT_EQ("c", qt::Sink::Get().Items().back().body);
  }
}
