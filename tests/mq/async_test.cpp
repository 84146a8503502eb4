// Asynchronous receives through completion ports, and synchronous waits.
#include <chrono>
#include <cstring>
#include <thread>

#include "mq_fixture.h"

namespace
{
// As the channel's receive context: the OVERLAPPED first, buffers of its own.
struct Context
{
  OVERLAPPED ovl;
  mqt::RecvProps props;
  Context(ULONG body, ULONG label) : ovl(), props(body, label) {}
};

// Opens one queue for sending and for receiving and ties the receive handle to a completion port.
// Tests issue a receive, take its completion with wait() and compare the returned OVERLAPPED with
// the one in their Context.
class Async : public MQ
{
protected:
  void SetUp() override
  {
    MQ::SetUp();
    fmt = mqt::Create("aq");
    s = mqt::Open(fmt, MQ_SEND_ACCESS);
    r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
    ASSERT_TRUE(s && r);
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(nullptr, port);
    // Associating a handle with an existing port returns that same port; overlapped receives on r
    // then complete there.
    ASSERT_EQ(port, CreateIoCompletionPort(r, port, 0, 1));
  }
  void TearDown() override
  {
    // Null when setup stopped early or when a test has already closed the port.
    if (port != nullptr)
      CloseHandle(port);
    MQ::TearDown();
  }
  // Starts an overlapped receive. The pending call keeps pointers into ctx, so ctx must stay alive
  // until the receive has completed or been cancelled. The reset restores the label room that an
  // earlier receive may have overwritten.
  HRESULT issue(Context* ctx, DWORD action = MQ_ACTION_RECEIVE, HANDLE cursor = nullptr)
  {
    ctx->props.reset();
    return MQReceiveMessage(r, INFINITE, action, &ctx->props.props, &ctx->ovl, nullptr, cursor,
                            nullptr);
  }
  void send(const std::string& body)
  {
    mqt::Msg m;
    m.body = body;
    ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  }
  // One completion: TRUE/FALSE, the OVERLAPPED and the last error.
  BOOL wait(LPOVERLAPPED* ovl, DWORD ms, DWORD* err = nullptr)
  {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, ovl, ms);
    if (err != nullptr)
      *err = GetLastError();
    return ok;
  }
  std::u16string fmt;
  QUEUEHANDLE s = nullptr, r = nullptr;
  HANDLE port = nullptr;
};
}  // namespace

TEST_F(Async, PendingUntilAnotherProcessSends)
{
  Context ctx(256, 50);
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(&ctx));
  EXPECT_EQ(1, ymq_test::PendingReceives());
  LPOVERLAPPED got = nullptr;
  // Nothing may be posted while the queue is still empty.
  EXPECT_FALSE(wait(&got, 30));
  int pid = mqt::Spawn({store, "send", "aq", "1", "from-child-", "1", "3"},
                       yelvo_test::TestDirectory() + "/sent");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait(&got, 10000));
  EXPECT_EQ(&ctx.ovl, got);
  // Internal holds the HRESULT of the finished receive, here MQ_OK.
  EXPECT_EQ(0u, ctx.ovl.Internal);
  EXPECT_EQ("from-child-0", ctx.props.Body());
  EXPECT_EQ(u"L", ctx.props.Label());
  EXPECT_EQ(0, ymq_test::PendingReceives());
  EXPECT_EQ(0, mqt::WaitChild(pid, 30));
}

TEST_F(Async, ImmediateSuccessPostsExactlyOneCompletion)
{
  send("ready");
  Context ctx(256, 50);
  ASSERT_EQ(MQ_OK, issue(&ctx));
  LPOVERLAPPED got = nullptr;
  ASSERT_TRUE(wait(&got, 1000));
  EXPECT_EQ(&ctx.ovl, got);
  EXPECT_EQ("ready", ctx.props.Body());
  // A timeout leaves got null, which tells it apart from a failed completion, where got points at
  // the OVERLAPPED.
  EXPECT_FALSE(wait(&got, 30));
  EXPECT_EQ(nullptr, got);
}

TEST_F(Async, PeekAtACursorThenReceiveAtIt)
{
  HANDLE c = nullptr;
  ASSERT_EQ(MQ_OK, MQCreateCursor(r, &c));
  Context ctx(256, 50);
  ASSERT_EQ(MQ_ERROR_ILLEGAL_CURSOR_ACTION, issue(&ctx, MQ_ACTION_PEEK_NEXT, c));  // at issue
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(&ctx, MQ_ACTION_PEEK_CURRENT, c));
  send("one");
  LPOVERLAPPED got = nullptr;
  ASSERT_TRUE(wait(&got, 5000));
  EXPECT_EQ("one", ctx.props.Body());
  ASSERT_EQ(MQ_OK, issue(&ctx, MQ_ACTION_RECEIVE, c));
  // The immediate receive posts a completion too; it has to be taken before ctx is used again, or
  // the next wait would return it.
  ASSERT_TRUE(wait(&got, 5000));
  // The receive emptied the queue, so the cursor has no current message and the peek waits for
  // "two".
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(&ctx, MQ_ACTION_PEEK_CURRENT, c));
  send("two");
  ASSERT_TRUE(wait(&got, 5000));
  EXPECT_EQ("two", ctx.props.Body());
  std::vector<ymq_test::Message> list;
  ymq_test::ListMessages("aq", false, &list);
  // "one" was removed by the receive, while "two" was only peeked and remains.
  ASSERT_EQ(1u, list.size());
  // Closing the cursor cancels a read pending on it.
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(&ctx, MQ_ACTION_PEEK_NEXT, c));
  EXPECT_EQ(MQ_OK, MQCloseCursor(c));
  DWORD err = 0;
  EXPECT_FALSE(wait(&got, 1000, &err));
  EXPECT_EQ(&ctx.ovl, got);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, err);
}

TEST_F(Async, CloseCompletesPendingAndNeverTouchesTheBuffersAgain)
{
  // On the heap, so that it can be freed before the late message is sent.
  Context* ctx = new Context(256, 50);
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(ctx));
  ASSERT_EQ(MQ_OK, MQCloseQueue(r));
  r = nullptr;
  // The step through uint32_t stops the negative HRESULT from being sign-extended when ULONG_PTR
  // is 64 bits wide.
  EXPECT_EQ(static_cast<ULONG_PTR>(static_cast<uint32_t>(MQ_ERROR_OPERATION_CANCELLED)),
            ctx->ovl.Internal);
  LPOVERLAPPED got = nullptr;
  DWORD err = 0;
  EXPECT_FALSE(wait(&got, 1000, &err));
  EXPECT_EQ(&ctx->ovl, got);
  EXPECT_EQ(ERROR_OPERATION_ABORTED, err);
  EXPECT_EQ(0, ymq_test::PendingReceives());
  // The buffers are gone; a message arriving now must not be written anywhere.
  delete ctx;
  send("late");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::vector<ymq_test::Message> list;
  ymq_test::ListMessages("aq", false, &list);
  EXPECT_EQ(1u, list.size());
  EXPECT_FALSE(wait(&got, 20));
  // Only the send handle s is still open.
  EXPECT_EQ(1, ymq_test::OpenHandles());
}

TEST_F(Async, FailuresAtIssueAndAtCompletion)
{
  QUEUEHANDLE noPort = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  // Room for 4 body bytes, against the 10 byte body sent below.
  Context ctx(4, 50);
  ctx.props.reset();
  EXPECT_EQ(MQ_ERROR_INVALID_PARAMETER,
            MQReceiveMessage(noPort, INFINITE, MQ_ACTION_RECEIVE, &ctx.props.props, &ctx.ovl,
                             nullptr, nullptr, nullptr));
  MQCloseQueue(noPort);

  // Too small a body: refused at issue, no completion, the message stays.
  send("0123456789");
  EXPECT_EQ(MQ_ERROR_BUFFER_OVERFLOW, issue(&ctx));
  LPOVERLAPPED got = nullptr;
  EXPECT_FALSE(wait(&got, 20));
  EXPECT_EQ(nullptr, got);
  // Empties the queue, so that the next issue finds no message to refuse and goes pending.
  ASSERT_EQ(MQ_OK, MQPurgeQueue(r));
  // The same when the message arrives later: the completion carries the failure.
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(&ctx));
  send("0123456789");
  DWORD err = 0;
  EXPECT_FALSE(wait(&got, 5000, &err));
  EXPECT_EQ(&ctx.ovl, got);
  EXPECT_EQ(static_cast<DWORD>(MQ_ERROR_BUFFER_OVERFLOW), err);
  std::vector<ymq_test::Message> list;
  ymq_test::ListMessages("aq", false, &list);
  // The failed completion did not consume the message either.
  EXPECT_EQ(1u, list.size());
}

TEST_F(Async, ClosedPortTakesNoMessage)
{
  Context ctx(256, 50);
  ASSERT_EQ(MQ_INFORMATION_OPERATION_PENDING, issue(&ctx));
  CloseHandle(port);
  // Keeps TearDown from closing the port a second time.
  port = nullptr;
  send("kept");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::vector<ymq_test::Message> list;
  ymq_test::ListMessages("aq", false, &list);
  // With no port left to report to, the receive must not take the message out of the queue.
  EXPECT_EQ(1u, list.size());
  EXPECT_EQ(0, ymq_test::PendingReceives());
}

TEST_F(Async, SynchronousWaitsWakeOnSendAndOnClose)
{
  mqt::RecvProps p;
  HRESULT hr = 0;
  // The thread writes hr and p, so they are read only after join.
  std::thread t([&] { hr = mqt::Receive(r, 10000, MQ_ACTION_RECEIVE, nullptr, &p); });
  // Gives the thread time to block in the receive, so that the send has a waiter to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  send("wake");
  t.join();
  EXPECT_EQ(MQ_OK, hr);
  EXPECT_EQ("wake", p.Body());

  QUEUEHANDLE r2 = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  std::thread t2([&] { hr = mqt::Receive(r2, 10000, MQ_ACTION_RECEIVE, nullptr, &p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(MQ_OK, MQCloseQueue(r2));
  t2.join();
  EXPECT_EQ(MQ_ERROR_OPERATION_CANCELLED, hr);
}
