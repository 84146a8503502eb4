// The sender: message layout, write lengths, module-id writes, priority,
// delivery, destinations and creation of a missing queue.
#include <atomic>
#include <thread>

#include "queue_fixture.h"

namespace
{
// rec belongs to the caller so that it can outlive the communicator, which goes on reading it at
// later writes. Declare it before the communicator, as locals are destroyed in reverse order.
// keep, when given, receives a non-owning pointer.
std::unique_ptr<YComm> sender(const char* queue, YCommFactoryConfigData** keep,
                              yelvo_test::ConfigDataPtr& rec)
{
  rec = qt::Record(COMM_SERVER, queue, "SLBL");
  if (keep != nullptr)
    *keep = rec.get();
  return qt::Start(rec.get());
}
}  // namespace

TEST_F(Q, WriteLengths)
{
  yelvo_test::ConfigDataPtr rec;
  auto c = sender("len", nullptr, rec);
  ASSERT_TRUE(c);
  yelvo_test::LogCapture log;
  // One byte more than the longest accepted body. The rows with a buffer all point at this string
  // and vary the length argument alone, so 32767 passes and 32768 is refused without reading past
  // the end.
  std::string big(32768, 'b');
  struct Case
  {
    unsigned char* buf;
    unsigned int len;
    int result;
  } cases[] = {
      {reinterpret_cast<unsigned char*>(&big[0]), 0, -1},
      {reinterpret_cast<unsigned char*>(&big[0]), 1, 0},
      {reinterpret_cast<unsigned char*>(&big[0]), 32767, 0},
      {reinterpret_cast<unsigned char*>(&big[0]), 32768, -1},
      {nullptr, 10, -1},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.result, c->Write(k.buf, k.len)) << k.len;
  auto msgs = qt::List("len");
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ(std::string(1, 'b'), msgs[0].body);
  EXPECT_EQ(std::string(32767, 'b'), msgs[1].body);
  for (auto& m : msgs)
  {
    EXPECT_EQ(u"SLBL", m.label);
    EXPECT_EQ(3, m.priority);
    EXPECT_EQ(0, m.delivery);
    EXPECT_EQ(0u, m.appSpecific);
  }
  EXPECT_EQ(3, qt::CountText(log, "write failed : Invalid input parameter"));
}

TEST_F(Q, ModuleIdWrites)
{
  yelvo_test::ConfigDataPtr rec;
  auto c = sender("mid", nullptr, rec);
  ASSERT_TRUE(c);
  rec->SetQueueImplType(QUEUE_IMPL_MODULE_ID);  // read at every write
  yelvo_test::LogCapture log;
  // The first five characters become the application number, the rest the body: "00042HELLO" gives
  // 42 and HELLO. Leading spaces are skipped and the number ends at the first other character, so
  // "  7ab" gives 7; no digits give 0. Five characters alone send an empty body, and four are
  // refused.
  struct Case
  {
    std::string in;
    int result;
    unsigned long app;
    std::string body;
  } cases[] = {
      {"00042HELLO", 0, 42, "HELLO"}, {"  7abXYZ", 0, 7, "XYZ"}, {"abcdeQ", 0, 0, "Q"},
      {"00009", 0, 9, ""},            {"0001", -1, 0, ""},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.result, c->Write(reinterpret_cast<unsigned char*>(const_cast<char*>(k.in.data())),
                                 static_cast<unsigned>(k.in.size())))
        << k.in;
  auto msgs = qt::List("mid");
  ASSERT_EQ(4u, msgs.size());
  // Row i matches message i because the one refused row comes last; a refused row placed earlier
  // would shift the pairs.
  for (size_t i = 0; i < 4; ++i)
  {
    EXPECT_EQ(cases[i].app, msgs[i].appSpecific) << cases[i].in;
    EXPECT_EQ(cases[i].body, msgs[i].body) << cases[i].in;
  }
  EXPECT_EQ(1, qt::CountText(log, "write failed : Invalid input parameter"));
  // Back out of module-id mode the whole buffer is the body again.
  rec->SetQueueImplType(QUEUE_IMPL_LABELLED);
  unsigned char plain[] = "00042HELLO";
  EXPECT_EQ(0, c->Write(plain, 10));
  EXPECT_EQ("00042HELLO", qt::List("mid").back().body);
  EXPECT_EQ(0u, qt::List("mid").back().appSpecific);
}

TEST_F(Q, PriorityKeepsItsLowBitsAndTheLabel)
{
  yelvo_test::ConfigDataPtr rec;
  auto c = sender("prio", nullptr, rec);
  ASSERT_TRUE(c);
  yelvo_test::LogCapture log;
  unsigned char b[] = "p";
  EXPECT_EQ(0, c->SetPriority(5));
  EXPECT_EQ(0, c->Write(b, 1));
  // 261 is 256 + 5, and the message carries 5. SetPriority also takes 8, which Write then refuses,
  // so its 0 does not mean that the priority is valid. More than the low three bits survive, or 8
  // would have become 0.
  EXPECT_EQ(0, c->SetPriority(261));
  EXPECT_EQ(0, c->Write(b, 1));
  EXPECT_EQ(0, c->SetPriority(8));
  EXPECT_EQ(-1, c->Write(b, 1));
  auto msgs = qt::List("prio");
  ASSERT_EQ(2u, msgs.size());
  for (auto& m : msgs)
  {
    EXPECT_EQ(5, m.priority);
    EXPECT_EQ(u"SLBL", m.label);
  }
  EXPECT_EQ(1, qt::CountText(log, "  An illegal property value was specified."));
}

TEST_F(Q, MessageTypeGivesDelivery)
{
  yelvo_test::LogCapture log;
  struct Case
  {
    int type;
    int delivery;
  } cases[] = {{1, 0}, {2, 1}, {3, 0}};
  for (const Case& k : cases)
  {
    std::string q = "mt" + std::to_string(k.type);
    auto rec = qt::Record(COMM_SERVER, q.c_str(), "L");
    rec->SetMsgType(static_cast<MESSAGE_TYPE>(k.type));
    // Cleared before the start because the warning is written during initialisation; the count
    // below then belongs to this row alone.
    qt::Forget(log);
    auto c = qt::Start(rec.get());
    ASSERT_TRUE(c);
    unsigned char b[] = "d";
    EXPECT_EQ(0, c->Write(b, 1));
    auto msgs = qt::List(q);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(k.delivery, msgs[0].delivery) << k.type;
    EXPECT_EQ(k.type == 3 ? 1 : 0,
              qt::CountText(log, "initialize : MESSAGE_TYPE 3 is neither 1 nor 2, messages are sent express"));
  }
}

TEST_F(Q, MulticastFansOutToSubscribedQueues)
{
  // Declared before the receivers so that the records are destroyed after them. The receivers
  // never start a read, so each copy stays in its queue for Bodies to find.
  std::vector<yelvo_test::ConfigDataPtr> recs;
  std::vector<std::unique_ptr<YComm>> receivers;
  for (const char* q : {"mc1", "mc2"})
  {
    recs.push_back(qt::Record(COMM_CLIENT, q, "MC"));
    recs.back()->SetSourceAdd("234.1.1.1");
    recs.back()->SetPortNo(8001);
    receivers.push_back(qt::Start(recs.back().get()));
    ASSERT_TRUE(receivers.back());
    ymq_test::QueueInfo info;
    ASSERT_TRUE(ymq_test::GetQueueInfo(q, &info));
    // Initialising the receiver binds its queue to the address, built as source address, colon,
    // port. The sender's record below needs the same pair to reach both queues.
    EXPECT_EQ("234.1.1.1:8001", info.multicast);
  }
  auto rec = qt::Record(COMM_SERVER, "unused-name", "MC");
  rec->SetDestinationType(DESTINATION_MULTICAST);
  rec->SetSourceAdd("234.1.1.1");
  rec->SetPortNo(8001);
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  unsigned char b[] = "fan";
  EXPECT_EQ(0, c->Write(b, 3));
  EXPECT_EQ(std::vector<std::string>{"fan"}, qt::Bodies("mc1"));
  EXPECT_EQ(std::vector<std::string>{"fan"}, qt::Bodies("mc2"));
  ymq_test::QueueInfo info;
  EXPECT_FALSE(ymq_test::GetQueueInfo("unused-name", &info));
}

TEST_F(Q, MissingDirectQueueIsCreatedWithItsAccessListThenOpened)
{
  yelvo_test::ConfigDataPtr rec;
  auto c = sender("made", nullptr, rec);
  ASSERT_TRUE(c);
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo("made", &info));
  EXPECT_EQ(u"private$\\made", info.label);
  ASSERT_EQ(5u, info.dacl.size());
  // Five security calls match the five access entries. The two opens are the one that finds no
  // queue and the one after its creation. The counters start from the reset in SetUp.
  EXPECT_EQ(5u, ymq_test::CallCount(ymq_test::kSetQueueSecurity));
  EXPECT_EQ(2u, ymq_test::CallCount(ymq_test::kOpenQueue));
  unsigned char b[] = "x";
  EXPECT_EQ(0, c->Write(b, 1));
  EXPECT_EQ(1u, qt::List("made").size());
}

// A sender to another computer's queue opens at once: its messages wait in
// the outgoing queue, and no queue of that name is made here.
TEST_F(Q, RemoteDirectAddressOpensAndCreatesNothing)
{
  auto rec = qt::Record(COMM_SERVER, "far", "L");
  rec->SetServerAdd("10.9.8.7");
  std::unique_ptr<YComm> c(YCommFactory().CreateInstance(rec.get()));
  EXPECT_EQ(0, c->Initialize(nullptr));
  ymq_test::QueueInfo info;
  EXPECT_FALSE(ymq_test::GetQueueInfo("far", &info));
  EXPECT_EQ(0u, ymq_test::CallCount(ymq_test::kCreateQueue));
  EXPECT_EQ(0, c->DeInitialize());
}

TEST_F(Q, SendFailureWritesItsText)
{
  yelvo_test::ConfigDataPtr rec;
  auto c = sender("sf", nullptr, rec);
  ASSERT_TRUE(c);
  yelvo_test::LogCapture log;
  ymq_test::FailNext(ymq_test::kSendMessage, MQ_ERROR_QUEUE_NOT_FOUND);
  unsigned char b[] = "x";
  EXPECT_EQ(-1, c->Write(b, 1));
  EXPECT_EQ(0, c->Write(b, 1));  // the handle stays open
  EXPECT_EQ(1, qt::CountText(log, "  The queue is not registered in the DS"));
  EXPECT_EQ(1u, qt::List("sf").size());
}

// Every write reuses the one property record; the sender's lock keeps each
// message whole.
TEST_F(Q, ConcurrentWritersKeepEveryMessageIntact)
{
  yelvo_test::ConfigDataPtr rec;
  auto c = sender("cw", nullptr, rec);
  ASSERT_TRUE(c);
  const int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Length and letter both name the thread: t = 2 writes 174 times 'c'. A message mixed from
      // two writers would show a wrong length or letter.
      std::string body(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i)
      {
        if (c->Write(reinterpret_cast<unsigned char*>(&body[0]), static_cast<unsigned>(body.size())) != 0)
          ++failures;
        // Changes the shared priority while other threads write. The values 0 to 3 are all legal,
        // so no write fails because of them. Which one a message gets depends on timing, so it is
        // not checked.
        c->SetPriority(t);
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(0, failures.load());
  auto msgs = qt::List("cw");
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), msgs.size());
  for (auto& m : msgs)
  {
    // These assertions must stop the test before t is used: an empty body has no first character
    // to read, and a t outside 0 to 3 would give a meaningless expected length.
    ASSERT_FALSE(m.body.empty());
    int t = m.body[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::string(100 + t * 37, static_cast<char>('a' + t)), m.body);
  }
}
