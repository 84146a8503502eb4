// Across processes: sender and receiver processes, a two-process collector
// split, a receiver killed mid-stream, two receivers starting at once, and
// the end of a process that used a receiver.
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>

#include "queue_fixture.h"

#ifndef QUEUE_EXIT_CHILD_PATH
// The build may define the path of the child program. This fallback only lets the file compile
// when it does not.
#define QUEUE_EXIT_CHILD_PATH ""
#endif

namespace
{
// Returns the message lines of a recv child without its "ready" line. The helper's bodies have the
// form "m|3|", so none can be mistaken for it.
std::vector<std::string> delivered(const std::string& file)
{
  std::vector<std::string> out;
  for (auto& l : qt::ReadLines(file))
    if (l != "ready")
      out.push_back(l);
  return out;
}

// Expects "ready" as the very first line, which holds only if the receiver starts on an empty
// queue. With messages already stored, its worker may print a body before the main thread prints
// "ready".
bool waitReady(const std::string& file)
{
  return qt::Eventually([&] {
    auto l = qt::ReadLines(file);
    return !l.empty() && l[0] == "ready";
  }, 20000);
}
}  // namespace

TEST_F(Q, SenderProcessToReceiverProcess)
{
  for (const char* type : {"1", "2"})
  {
    std::string q = std::string("pp") + type;
    std::string out = yelvo_test::TestDirectory() + "/pp" + type + ".out";
    // The numbers are mode 1, action 2, mod 0 and result 0. The child ends after 50 messages, or
    // after 10 seconds without one.
    int rpid = qt::Spawn({"recv", store, q, "P", "1", "2", "0", "0", "50", "10000"}, out);
    ASSERT_GT(rpid, 0);
    ASSERT_TRUE(waitReady(out));
    int spid = qt::Spawn({"send", store, q, "P", "50", type});
    ASSERT_EQ(0, qt::WaitChild(spid, 60));
    ASSERT_EQ(0, qt::WaitChild(rpid, 60));
    auto got = delivered(out);
    ASSERT_EQ(50u, got.size());
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ("m|" + std::to_string(i) + "|", got[i]);
    EXPECT_TRUE(qt::List(q).empty());
  }
}

TEST_F(Q, TwoCollectorProcessesSplitTheQueue)
{
  ASSERT_TRUE(ymq_test::StoreIntact());  // the store exists before the children race
  std::string out0 = yelvo_test::TestDirectory() + "/c0.out", out1 = yelvo_test::TestDirectory() + "/c1.out";
  // Both children use mod 2, with results 0 and 1. The numbers 0 to 199 hold 100 even and 100 odd
  // ones, so each child stops by count when it has its full share.
  int c0 = qt::Spawn({"recv", store, "split", "P", "2", "1", "2", "0", "100", "3000"}, out0);
  int c1 = qt::Spawn({"recv", store, "split", "P", "2", "1", "2", "1", "100", "3000"}, out1);
  ASSERT_GT(c0, 0);
  ASSERT_GT(c1, 0);
  ASSERT_TRUE(waitReady(out0));
  ASSERT_TRUE(waitReady(out1));
  int s = qt::Spawn({"send", store, "split", "P", "200", "1"});
  ASSERT_EQ(0, qt::WaitChild(s, 60));
  ASSERT_EQ(0, qt::WaitChild(c0, 60));
  ASSERT_EQ(0, qt::WaitChild(c1, 60));
  // A multiset keeps repeats, so a body delivered to both children, or twice to one, shows up in
  // the counts below.
  std::multiset<std::string> all;
  for (auto& b : delivered(out0))
  {
    EXPECT_EQ(0, CYMSMQReceive::getForkId(b.data(), static_cast<unsigned>(b.size()), 2) % 2) << b;
    all.insert(b);
  }
  for (auto& b : delivered(out1))
  {
    EXPECT_EQ(1, CYMSMQReceive::getForkId(b.data(), static_cast<unsigned>(b.size()), 2) % 2) << b;
    all.insert(b);
  }
  EXPECT_EQ(200u, all.size());
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(1u, all.count("m|" + std::to_string(i) + "|")) << i;
  EXPECT_TRUE(qt::List("split").empty());
}

TEST_F(Q, KilledReceiverLosesAtMostTheMessageInHand)
{
  for (const char* action : {"2", "1"})
  {
    std::string q = std::string("kill") + action;
    SCOPED_TRACE(q);
    // The queue is filled before any receiver starts, so the first one has a backlog to be killed
    // in. That is also why the test watches the delivered count and not waitReady.
    int s = qt::Spawn({"send", store, q, "P", "60", "2"});
    ASSERT_EQ(0, qt::WaitChild(s, 60));
    std::string out1 = yelvo_test::TestDirectory() + "/" + q + "a.out";
    // The 20 ms pause after each delivery stretches 60 messages to over a second, leaving time for
    // the kill. The count of 1000 cannot be reached, so a receiver that is not killed ends by its
    // idle limit.
    int r1 = qt::Spawn({"recv", store, q, "P", "1", action, "0", "0", "1000", "10000", "20"}, out1);
    ASSERT_GT(r1, 0);
    ASSERT_TRUE(qt::Eventually([&] { return delivered(out1).size() >= 10; }, 20000));
    ::kill(r1, SIGKILL);
    // Reaps the child. Its status is not checked, since it was ended by a signal.
    qt::WaitChild(r1, 10);
    std::string out2 = yelvo_test::TestDirectory() + "/" + q + "b.out";
    int r2 = qt::Spawn({"recv", store, q, "P", "1", action, "0", "0", "1000", "1000"}, out2);
    ASSERT_EQ(0, qt::WaitChild(r2, 60));
    auto first = delivered(out1), second = delivered(out2);
    std::map<std::string, int> seen;
    for (auto& b : first)
      ++seen[b];
    for (auto& b : second)
      ++seen[b];
    int twice = 0;
    for (auto& kv : seen)
      if (kv.second > 1)
        ++twice;
    // With action 2 a message leaves the queue before it is delivered, so a kill in between can
    // lose one, 60 - 1 = 59, but repeats none. With action 1 it leaves after delivery, so a kill
    // can repeat one but loses none.
    if (std::string(action) == "2")
    {
      EXPECT_EQ(0, twice);
      EXPECT_GE(seen.size(), 59u);
    }
    else
    {
      EXPECT_LE(twice, 1);
      EXPECT_EQ(60u, seen.size());
    }
    EXPECT_TRUE(qt::List(q).empty());
  }
}

TEST_F(Q, TwoReceiversStartingAtOnceOnAMissingQueue)
{
  // The store exists; what the children race on is the queue's creation.
  ASSERT_TRUE(ymq_test::StoreIntact());
  for (int round = 0; round < 5; ++round)
  {
    // A new name each round makes the queue missing again, so every round gives the race another
    // chance.
    std::string q = "race" + std::to_string(round);
    std::string a = yelvo_test::TestDirectory() + "/" + q + "a", b = yelvo_test::TestDirectory() + "/" + q + "b";
    int p1 = qt::Spawn({"start", store, q}, a);
    int p2 = qt::Spawn({"start", store, q}, b);
    EXPECT_EQ(0, qt::WaitChild(p1, 60));
    EXPECT_EQ(0, qt::WaitChild(p2, 60));
    EXPECT_EQ(std::vector<std::string>{"ok"}, qt::ReadLines(a));
    EXPECT_EQ(std::vector<std::string>{"ok"}, qt::ReadLines(b));
  }
}

// The receiver that loses the creation race: its look-up said missing, its
// creation finds the queue made. Initialize still succeeds.
TEST_F(Q, CreationThatFindsTheQueueMadeStillSucceeds)
{
  ASSERT_TRUE(qt::Put("exists", "X", "m"));
  // Clears the calls made by Put, so the count checked below belongs to the receiver's start
  // alone.
  ymq_test::ResetCounters();
  ymq_test::FailNext(ymq_test::kPathNameToFormatName, MQ_ERROR_QUEUE_NOT_FOUND);
  ymq_test::FailNext(ymq_test::kCreateQueue, MQ_ERROR_QUEUE_EXISTS);
  auto rec = qt::Record(COMM_CLIENT, "exists", "L");
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  // The first look-up is the one forced to fail. The second follows the "exists" answer from
  // creation and finds the real queue.
  EXPECT_EQ(2u, ymq_test::CallCount(ymq_test::kPathNameToFormatName));
  ASSERT_EQ(0, c->AsynchRead(qt::Collect, true));
  ASSERT_TRUE(qt::Put("exists", "L", "after"));
  EXPECT_TRUE(qt::Sink::Get().WaitFor(1));
}

TEST_F(Q, ProcessEndsCleanlyWithoutAnExplicitStop)
{
  int pid = qt::SpawnProgram(QUEUE_EXIT_CHILD_PATH, {store});
  ASSERT_GT(pid, 0);
  // A result of 0 needs main to return and the unloading to finish, with one receiver still
  // reading, without a crash or a hang.
  EXPECT_EQ(0, qt::WaitChild(pid, 60));
}

// Several processes opening a store that does not exist yet all get it (its
// switch to WAL used to answer "database is locked" to all but one).
TEST_F(Q, ReceiversStartingAtOnceOnAFreshStore)
{
  for (int round = 0; round < 8; ++round)
  {
    std::string fresh = store + "-fresh" + std::to_string(round);
    std::vector<int> pids;
    std::vector<std::string> outs;
    // Each child opens a different queue, so the four contend for making the store, not for one
    // queue. They are all started before any is waited for, so that their openings overlap.
    for (int k = 0; k < 4; ++k)
    {
      outs.push_back(yelvo_test::TestDirectory() + "/fresh" + std::to_string(round) + "_" + std::to_string(k));
      pids.push_back(qt::Spawn({"start", fresh, "q" + std::to_string(k)}, outs.back()));
    }
    for (size_t k = 0; k < pids.size(); ++k)
    {
      EXPECT_EQ(0, qt::WaitChild(pids[k], 60)) << round << " " << k;
      EXPECT_EQ(std::vector<std::string>{"ok"}, qt::ReadLines(outs[k])) << round << " " << k;
    }
  }
}
