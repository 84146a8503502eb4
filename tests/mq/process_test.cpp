// Several processes on one store: exactly-once removal, persistence, crashes.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "mq_fixture.h"

namespace
{
// Runs helper processes against one message store and checks what they leave behind: two senders
// racing two receivers, a queue written by a process that has exited, and a receiver or a sender
// ended by SIGKILL. Helpers write their progress to files, which are read back and compared with
// the messages still in the store. In the crash tests waitLines holds back the kill until enough
// progress is on file, so it lands in the middle of the work.
std::string padded(int i)
{
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%05d", i);
  return buf;
}

// Waits until the file has at least n lines (bounded).
bool waitLines(const std::string& file, size_t n, int seconds)
{
  // One second is 100 polls of 10 ms, so 20 seconds means up to 2000 polls. Reading the file takes
  // time on top of that.
  for (int i = 0; i < seconds * 100; ++i)
  {
    if (mqt::ReadLines(file).size() >= n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

TEST_F(MQ, ExactlyOnceAcrossProcesses)
{
  ASSERT_FALSE(mqt::Create("shared").empty());
  const int perSender = 500;
  std::string dir = yelvo_test::TestDirectory();
  // Each receiver reports to its own file, so the two cannot mix their lines; the files are merged
  // after both have ended.
  int r1 = mqt::Spawn({store, "recv", "shared", "1500", dir + "/r1", "0"});
  int r2 = mqt::Spawn({store, "recv", "shared", "1500", dir + "/r2", "0"});
  int s1 = mqt::Spawn({store, "send", "shared", std::to_string(perSender), "a", "1", "3"}, dir + "/s1");
  int s2 = mqt::Spawn({store, "send", "shared", std::to_string(perSender), "b", "0", "3"}, dir + "/s2");
  ASSERT_TRUE(r1 > 0 && r2 > 0 && s1 > 0 && s2 > 0);
  EXPECT_EQ(0, mqt::WaitChild(s1, 40));
  EXPECT_EQ(0, mqt::WaitChild(s2, 40));
  EXPECT_EQ(0, mqt::WaitChild(r1, 40));
  EXPECT_EQ(0, mqt::WaitChild(r2, 40));
  // Counting by body shows a message delivered twice as 2 and a lost one as 0.
  std::map<std::string, int> seen;
  for (const char* f : {"/r1", "/r2"})
    for (const std::string& line : mqt::ReadLines(dir + f))
      ++seen[line];
  // This check has to precede the loop below, because operator[] inserts a zero entry for a body
  // that was not seen and would raise the size.
  EXPECT_EQ(static_cast<size_t>(2 * perSender), seen.size());
  for (const char* prefix : {"a", "b"})
    for (int i = 0; i < perSender; ++i)
      EXPECT_EQ(1, seen[prefix + std::to_string(i)]) << prefix << i;
  std::vector<ymq_test::Message> rest;
  ASSERT_TRUE(ymq_test::ListMessages("shared", false, &rest));
  EXPECT_TRUE(rest.empty());
}

TEST_F(MQ, PersistenceAcrossProcesses)
{
  int pid = mqt::Spawn({store, "persist", "kept"});
  ASSERT_GT(pid, 0);
  // The writer has ended before anything is checked, so the values below come from the store.
  ASSERT_EQ(0, mqt::WaitChild(pid, 30));
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo("KEPT", &info));
  EXPECT_EQ(u"private$\\kept", info.label);
  EXPECT_EQ(1, info.journal);
  EXPECT_EQ(512, info.journalQuota);
  EXPECT_EQ("234.1.1.1:8001", info.multicast);
  std::string me = "S-1-22-1-" + std::to_string(::geteuid());
  std::vector<std::pair<std::string, unsigned long>> dacl = {{me, 0xF003F}, {"S-1-1-0", 0x4}};
  EXPECT_EQ(dacl, info.dacl);

  QUEUEHANDLE r = mqt::Open(mqt::FormatOf("kept"), MQ_RECEIVE_ACCESS);
  ASSERT_NE(nullptr, r);
  mqt::RecvProps p;
  // Message i has priority i, so the highest number comes out first: 2, 1, 0, with application
  // values 102, 101, 100.
  for (int i = 2; i >= 0; --i)
  {
    ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
    EXPECT_EQ("persisted-" + std::to_string(i), p.Body());
    EXPECT_EQ(mqt::W("label-" + std::to_string(i)), p.Label());
    EXPECT_EQ(static_cast<ULONG>(100 + i), p.App());
    EXPECT_EQ(i, p.Priority());
    EXPECT_EQ(i % 2, p.Delivery());
  }
  std::vector<ymq_test::Message> journal;
  ASSERT_TRUE(ymq_test::ListMessages("kept", true, &journal));
  EXPECT_EQ(3u, journal.size());
  MQCloseQueue(r);
}

TEST_F(MQ, KilledReceiverLosesNoRecoverableMessage)
{
  std::u16string fmt = mqt::Create("crash");
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  const int total = 300;
  for (int i = 0; i < total; ++i)
  {
    mqt::Msg m;
    // The fixed-width body, such as m00042, turns back into its index below once the leading
    // letter is cut off.
    m.body = padded(i);
    m.delivery = MQMSG_DELIVERY_RECOVERABLE;
    ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  }
  std::string out = yelvo_test::TestDirectory() + "/got";
  int pid = mqt::Spawn({store, "recv", "crash", "5000", out, "2000"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitLines(out, 40, 20));
  ::kill(pid, SIGKILL);
  // The raw wait status is needed here to tell death by signal from a normal exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The child took a prefix in order; what it reported plus what is left is
  // everything, except at most the one message taken between its receive and
  // its report.
  std::vector<std::string> got = mqt::ReadLines(out);
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(padded(static_cast<int>(i)), got[i]);
  std::vector<ymq_test::Message> left;
  ASSERT_TRUE(ymq_test::ListMessages("crash", false, &left));
  ASSERT_FALSE(left.empty());
  // With 40 lines reported, a first remaining body of m00041 gives 41: m00040 was taken but not
  // yet reported.
  size_t first = static_cast<size_t>(std::stoi(left[0].body.substr(1)));
  EXPECT_TRUE(first == got.size() || first == got.size() + 1) << first << " vs " << got.size();
  // The rest must be an unbroken tail: with first at 41, 300 - 41 = 259 messages.
  EXPECT_EQ(static_cast<size_t>(total) - first, left.size());
  for (size_t i = 0; i < left.size(); ++i)
    EXPECT_EQ(padded(static_cast<int>(first + i)), left[i].body);
  EXPECT_TRUE(ymq_test::StoreIntact());
  MQCloseQueue(s);
}

TEST_F(MQ, KilledSenderKeepsEveryAcceptedMessage)
{
  ASSERT_FALSE(mqt::Create("crashsend").empty());
  std::string out = yelvo_test::TestDirectory() + "/sent";
  // The count is far above the 200 lines waited for, so the sender still has work left when it is
  // killed.
  int pid = mqt::Spawn({store, "send", "crashsend", "1000000", "x", "1", "3"}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitLines(out, 200, 20));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> sent = mqt::ReadLines(out);
  std::vector<ymq_test::Message> stored;
  ASSERT_TRUE(ymq_test::ListMessages("crashsend", false, &stored));
  // Each reported send is stored, in order; at most one more was stored unreported.
  ASSERT_GE(stored.size(), sent.size());
  EXPECT_LE(stored.size(), sent.size() + 1);
  // The loop runs over the stored messages, so a last one without a report is checked for its body
  // too.
  for (size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ("x" + std::to_string(i), stored[i].body);
  EXPECT_TRUE(ymq_test::StoreIntact());
}
