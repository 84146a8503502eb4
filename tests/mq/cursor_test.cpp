// The cursor table, row by row: BEFORE_FIRST, AT(k) and AFTER(k) for each action.
#include "mq_fixture.h"

namespace
{
class Cursors : public MQ
{
protected:
  void SetUp() override
  {
    MQ::SetUp();
    fmt = mqt::Create("cur");
    s = mqt::Open(fmt, MQ_SEND_ACCESS);
    r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
    other = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
    ASSERT_TRUE(s && r && other);
    ASSERT_EQ(MQ_OK, MQCreateCursor(r, &c));
  }
  void send(const std::string& body, int prio = 3)
  {
    mqt::Msg m;
    m.body = body;
    m.priority = prio;
    ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  }
  // One call at the cursor: the result and, on success, the body.
  std::string at(DWORD action, DWORD timeout = 0)
  {
    HRESULT hr = mqt::Receive(r, timeout, action, c, &p);
    if (hr != MQ_OK)
    {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
      return buf;
    }
    return p.Body();
  }
  void removeElsewhere(const std::string& expect)
  {
    mqt::RecvProps q;
    ASSERT_EQ(MQ_OK, mqt::Receive(other, 0, MQ_ACTION_RECEIVE, nullptr, &q));
    ASSERT_EQ(expect, q.Body());
  }
  std::vector<std::string> left()
  {
    std::vector<ymq_test::Message> list;
    ymq_test::ListMessages("cur", false, &list);
    std::vector<std::string> out;
    for (auto& m : list)
      out.push_back(m.body);
    return out;
  }
  std::u16string fmt;
  QUEUEHANDLE s = nullptr, r = nullptr, other = nullptr;
  HANDLE c = nullptr;
  mqt::RecvProps p;
};

const std::string kTimeout = "C00E001B";
const std::string kIllegal = "C00E001C";
const std::string kGone = "C00E001D";
}  // namespace

TEST_F(Cursors, BeforeFirst)
{
  EXPECT_EQ(kIllegal, at(MQ_ACTION_PEEK_NEXT));
  EXPECT_EQ(kTimeout, at(MQ_ACTION_PEEK_CURRENT, 20));  // waits for a first message
  send("a");
  send("b");
  EXPECT_EQ("a", at(MQ_ACTION_PEEK_CURRENT));  // first, now AT(a)
  EXPECT_EQ("a", at(MQ_ACTION_PEEK_CURRENT));
  HANDLE c2 = nullptr;
  ASSERT_EQ(MQ_OK, MQCreateCursor(r, &c2));
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, c2, &p));  // first, removed
  EXPECT_EQ("a", p.Body());
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_PEEK_CURRENT, c2, &p));  // now AFTER(a)
  EXPECT_EQ("b", p.Body());
  EXPECT_EQ(MQ_OK, MQCloseCursor(c2));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, MQCloseCursor(c2));
}

TEST_F(Cursors, AtMessage)
{
  send("a");
  send("b");
  send("c");
  ASSERT_EQ("a", at(MQ_ACTION_PEEK_CURRENT));
  EXPECT_EQ("b", at(MQ_ACTION_PEEK_NEXT));  // AT(a) -> first after a
  EXPECT_EQ("b", at(MQ_ACTION_PEEK_CURRENT));
  // Removal at the cursor removes b and leaves the cursor on the next.
  EXPECT_EQ("b", at(MQ_ACTION_RECEIVE));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), left());
  EXPECT_EQ("c", at(MQ_ACTION_PEEK_CURRENT));
  // The message under the cursor removed by another reader.
  removeElsewhere("a");
  removeElsewhere("c");
  EXPECT_EQ(kGone, at(MQ_ACTION_PEEK_CURRENT));
  EXPECT_EQ(kGone, at(MQ_ACTION_RECEIVE));
  send("d");
  EXPECT_EQ("d", at(MQ_ACTION_PEEK_NEXT));  // AT(c) gone: first after c
  EXPECT_EQ(kTimeout, at(MQ_ACTION_PEEK_NEXT, 20));  // at the end it waits
}

TEST_F(Cursors, AfterRemoval)
{
  send("a");
  send("b");
  send("c");
  ASSERT_EQ("a", at(MQ_ACTION_PEEK_CURRENT));
  ASSERT_EQ("a", at(MQ_ACTION_RECEIVE));  // AFTER(a)
  EXPECT_EQ("b", at(MQ_ACTION_PEEK_CURRENT));
  ASSERT_EQ("b", at(MQ_ACTION_RECEIVE));  // AFTER(b)
  EXPECT_EQ("c", at(MQ_ACTION_PEEK_NEXT));
  ASSERT_EQ("c", at(MQ_ACTION_RECEIVE));  // AFTER(c)
  EXPECT_EQ(kTimeout, at(MQ_ACTION_RECEIVE, 20));
  send("d");
  EXPECT_EQ("d", at(MQ_ACTION_RECEIVE));  // first after c, removed
  EXPECT_TRUE(left().empty());
}

TEST_F(Cursors, OrderAndPriorityAtTheCursor)
{
  send("low", 1);
  send("high", 6);
  ASSERT_EQ("high", at(MQ_ACTION_PEEK_CURRENT));
  EXPECT_EQ("low", at(MQ_ACTION_PEEK_NEXT));
  // Without a cursor: the head, whatever the cursor says.
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_PEEK_CURRENT, nullptr, &p));
  EXPECT_EQ("high", p.Body());
  EXPECT_EQ(MQ_ERROR_ILLEGAL_CURSOR_ACTION, mqt::Receive(r, 0, MQ_ACTION_PEEK_NEXT, nullptr, &p));
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ("high", p.Body());
}

TEST_F(Cursors, RemovedByAnotherProcess)
{
  send("a");
  ASSERT_EQ("a", at(MQ_ACTION_PEEK_CURRENT));
  std::string out = yelvo_test::TestDirectory() + "/taken";
  int pid = mqt::Spawn({store, "recv", "cur", "50", out, "0"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, mqt::WaitChild(pid, 30));
  EXPECT_EQ(std::vector<std::string>{"a"}, mqt::ReadLines(out));
  EXPECT_EQ(kGone, at(MQ_ACTION_PEEK_CURRENT));
  EXPECT_EQ(kGone, at(MQ_ACTION_RECEIVE));
}

TEST_F(Cursors, HandlesOfCursors)
{
  // A cursor belongs to its handle; one of a closed handle can still be closed.
  HANDLE foreign = nullptr;
  ASSERT_EQ(MQ_OK, MQCreateCursor(other, &foreign));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, mqt::Receive(r, 0, MQ_ACTION_PEEK_CURRENT, foreign, &p));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, MQCreateCursor(s, &foreign));
  HANDLE mine = nullptr;
  ASSERT_EQ(MQ_OK, MQCreateCursor(other, &mine));
  EXPECT_EQ(MQ_OK, MQCloseQueue(other));
  EXPECT_EQ(MQ_OK, MQCloseCursor(mine));
  EXPECT_EQ(MQ_OK, MQCloseCursor(foreign));
  EXPECT_EQ(MQ_OK, MQCloseCursor(c));
  EXPECT_EQ(0, ymq_test::OpenCursors());
  MQCloseQueue(s);
  MQCloseQueue(r);
}
