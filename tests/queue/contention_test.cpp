// A busy store: receivers that meet it keep going, senders and fresh
// processes wait for it instead of failing, receivers deliver while several
// sender processes write, and a receiver de-initialised while it waits for a
// busy store loses nothing.
#include <map>
#include <thread>

#include "queue_fixture.h"

namespace
{
std::vector<std::string> delivered(const std::string& file)
{
  std::vector<std::string> out;
  for (auto& l : qt::ReadLines(file))
    if (l != "ready")
      out.push_back(l);
  return out;
}

bool hasLine(const std::string& file, const std::string& line, int ms)
{
  return qt::Eventually([&] {
    for (auto& l : qt::ReadLines(file))
      if (l == line)
        return true;
    return false;
  }, ms);
}

void slowCallback(const qt::Delivered&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

bool anyText(yelvo_test::LogCapture& log, const std::string& part)
{
  for (auto& t : qt::RecordTexts(log))
    if (t.find(part) != std::string::npos)
      return true;
  return false;
}
}  // namespace

// Another program holds the store's write lock for 11 s (longer than two
// 5 s busy waits back to back): a receiver with a backlog delivers all of it
// afterwards, a send waits and succeeds, and a process starting meanwhile
// opens the store and creates its queue.
TEST_F(Q, HeldStoreDelaysButNeverFails)
{
  yelvo_test::LogCapture log;
  const int backlog = 200;
  for (int i = 0; i < backlog; ++i)
    ASSERT_TRUE(qt::Put("held", "P", "b" + std::to_string(i)));
  ASSERT_TRUE(qt::Put("heldw", "W", "first"));
  auto out = qt::Record(COMM_SERVER, "heldw", "W");
  auto sender = qt::Start(out.get());
  ASSERT_TRUE(sender);

  qt::Sink::Get().hook = slowCallback;  // about 4 s for the backlog
  auto in = qt::Record(COMM_CLIENT, "held", "P");
  auto receiver = qt::Start(in.get());
  ASSERT_TRUE(receiver);
  ASSERT_EQ(0, receiver->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(5, 20000));

  std::string holdOut = yelvo_test::TestDirectory() + "/hold.out";
  int holder = qt::Spawn({"hold", store, "11000"}, holdOut);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(hasLine(holdOut, "held", 20000));
  std::string startOut = yelvo_test::TestDirectory() + "/start.out";
  int starter = qt::Spawn({"start", store, "heldstart"}, startOut);
  ASSERT_GT(starter, 0);

  unsigned char body[] = "second";
  EXPECT_EQ(0, sender->Write(body, 6));
  EXPECT_TRUE(hasLine(holdOut, "released", 1000)) << "the write returned during the hold";

  EXPECT_EQ(0, qt::WaitChild(holder, 60));
  EXPECT_EQ(0, qt::WaitChild(starter, 60));
  EXPECT_EQ(std::vector<std::string>{"ok"}, qt::ReadLines(startOut));
  EXPECT_TRUE(qt::Sink::Get().WaitFor(backlog, 60000)) << qt::Sink::Get().Items().size();
  qt::Sink::Get().hook = nullptr;
  auto items = qt::Sink::Get().Items();
  ASSERT_EQ(static_cast<size_t>(backlog), items.size());
  for (int i = 0; i < backlog; ++i)
    EXPECT_EQ("b" + std::to_string(i), items[i].body);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), qt::Bodies("heldw"));
  EXPECT_FALSE(anyText(log, "GetQueuedcompletion failure"));
  EXPECT_FALSE(anyText(log, "storage"));
  receiver->DeInitialize();
  sender->DeInitialize();
}

// Four recoverable sender processes flat out and a receiver process started
// while they write: it opens, it delivers before they are done, and every
// message arrives once.
TEST_F(Q, ReceiverDeliversWhileFourSendersWrite)
{
#ifdef YELVO_MQ_TEST_PG
  const int perSender = 1000, senders = 4;  // a round trip per message: fewer
#else
  const int perSender = 10000, senders = 4;
#endif
  ASSERT_TRUE(ymq_test::StoreIntact());
  std::vector<int> pids;
  std::vector<std::string> outs;
  for (int k = 0; k < senders; ++k)
  {
    outs.push_back(yelvo_test::TestDirectory() + "/s" + std::to_string(k) + ".out");
    pids.push_back(qt::Spawn({"send", store, "four", "P", std::to_string(perSender), "2"}, outs.back()));
    ASSERT_GT(pids.back(), 0);
  }
  for (auto& o : outs)
    ASSERT_TRUE(hasLine(o, "sent 500", 60000)) << o;
  std::string rout = yelvo_test::TestDirectory() + "/r.out";
  int r = qt::Spawn({"recv", store, "four", "P", "1", "2", "0", "0", std::to_string(perSender * senders), "5000"}, rout);
  ASSERT_GT(r, 0);
  for (size_t k = 0; k < pids.size(); ++k)
    EXPECT_EQ(0, qt::WaitChild(pids[k], 120)) << "sender " << k;
  size_t whileWriting = delivered(rout).size();
  for (auto& o : outs)
    EXPECT_TRUE(hasLine(o, "done", 1000)) << o;
  EXPECT_EQ(0, qt::WaitChild(r, 120)) << "receiver";
  EXPECT_GT(whileWriting, 0u) << "nothing delivered while the senders wrote";
  std::map<std::string, int> seen;
  for (auto& b : delivered(rout))
    ++seen[b];
  EXPECT_EQ(static_cast<size_t>(perSender), seen.size());
  for (auto& kv : seen)
    if (kv.second != senders)
      ADD_FAILURE() << "\"" << kv.first << "\" x" << kv.second;
  for (int i = 0; i < perSender; ++i)
    EXPECT_EQ(senders, seen["m|" + std::to_string(i) + "|"]) << i;
  EXPECT_TRUE(qt::List("four").empty());
}

// A receiver waits while a recoverable sender writes flat out and is
// de-initialised after 2.5 s; a second receiver drains the queue. Every
// message arrives exactly once between the two.
TEST_F(Q, DeInitializeDuringWritesLosesNothing)
{
  const int total = 20000;
  ASSERT_TRUE(ymq_test::StoreIntact());
  std::string out1 = yelvo_test::TestDirectory() + "/r1.out", out2 = yelvo_test::TestDirectory() + "/r2.out";
  int r1 = qt::Spawn({"recv", store, "starve", "P", "1", "2", "0", "0", "1000000", "100000", "0", "2500"}, out1);
  ASSERT_GT(r1, 0);
  ASSERT_TRUE(hasLine(out1, "ready", 20000));
  int s = qt::Spawn({"send", store, "starve", "P", std::to_string(total), "2"});
  ASSERT_GT(s, 0);
  EXPECT_EQ(0, qt::WaitChild(r1, 60));
  EXPECT_EQ(0, qt::WaitChild(s, 120));
  int r2 = qt::Spawn({"recv", store, "starve", "P", "1", "2", "0", "0", "1000000", "2000"}, out2);
  ASSERT_GT(r2, 0);
  EXPECT_EQ(0, qt::WaitChild(r2, 120));
  std::map<std::string, int> seen;
  for (auto& f : {out1, out2})
    for (auto& b : delivered(f))
      ++seen[b];
  EXPECT_EQ(static_cast<size_t>(total), seen.size());
  int missing = 0, twice = 0;
  for (int i = 0; i < total; ++i)
  {
    int n = seen["m|" + std::to_string(i) + "|"];
    missing += n == 0;
    twice += n > 1;
  }
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, twice);
  EXPECT_TRUE(qt::List("starve").empty());
}

// A completion that fails (not for contention) ends the worker with an ERROR
// record saying so; MoveNext or AsynchRead starts it again, and the message
// that was waiting and later ones are delivered.
TEST_F(Q, WorkerEndedByAFailedCompletionIsRestarted)
{
  for (const char* how : {"MoveNext", "AsynchRead"})
  {
    SCOPED_TRACE(how);
    std::string q = std::string("restart") + how;
    yelvo_test::LogCapture log;
    qt::Forget(log);  // a capture at the same address keeps what it saw
    qt::Sink::Get().Reset();
    auto in = qt::Record(COMM_CLIENT, q.c_str(), "P");
    auto receiver = qt::Start(in.get());
    ASSERT_TRUE(receiver);
    ASSERT_EQ(0, receiver->AsynchRead(qt::Collect, true));
    ymq_test::FailNextCompletion(MQ_ERROR_MESSAGE_STORAGE_FAILED);
    ASSERT_TRUE(qt::Put(q, "P", "one"));
    EXPECT_TRUE(qt::Eventually([&] { return anyText(log, "GetQueuedcompletion failure"); }));
    EXPECT_TRUE(qt::Eventually([&] { return anyText(log, "MoveNext or AsynchRead restarts the receiver"); }));
    EXPECT_TRUE(qt::Sink::Get().Items().empty());
    if (std::string(how) == "MoveNext")
      EXPECT_EQ(0, receiver->MoveNext());
    else
      EXPECT_EQ(0, receiver->AsynchRead(qt::Collect, true));
    bool one = qt::Sink::Get().WaitFor(1);
    std::string records;
    for (auto& t : qt::RecordTexts(log))
      records += t + "\n";
    EXPECT_TRUE(one) << records;
    ASSERT_TRUE(qt::Put(q, "P", "two"));
    EXPECT_TRUE(qt::Sink::Get().WaitFor(2));
    auto items = qt::Sink::Get().Items();
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("one", items[0].body);
    EXPECT_EQ("two", items[1].body);
    EXPECT_TRUE(anyText(log, "completionPortThread restarted"));
    receiver->DeInitialize();
  }
}
