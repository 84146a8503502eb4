// Result texts of both tables, the record layout, and the access list of a
// created queue.
#include <cstring>
#include <regex>

#include "queue_fixture.h"
#include "queue/CYMSMQSend.h"

namespace
{
// The buffer is zeroed first, so a code for which the table writes nothing comes back as an empty
// string, which the tests below take to mean that the table has no text for it.
std::string senderText(HRESULT hr)
{
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  CYMSMQSend::getMQErrorText(hr, buf);
  return buf;
}
std::string receiverText(HRESULT hr)
{
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  CYMSMQReceive::getMQErrorText(hr, buf);
  return buf;
}
}  // namespace

TEST(QueueTexts, BothTablesOverEveryCode)
{
  size_t count = 0;
  const HRESULT* codes = yelvo_queue::MQErrorCodes(&count);
  ASSERT_EQ(91u, count);
  int receiverKnown = 0;
  for (size_t i = 0; i < count; ++i)
  {
    // Names the index in each failure message, since the checks below do not say which code they
    // were on.
    SCOPED_TRACE(i);
    std::string s = senderText(codes[i]);
    // Must stop the test when it fails: the check of s[2] below needs a third character.
    ASSERT_GT(s.size(), 2u);
    EXPECT_EQ("  ", s.substr(0, 2));
    EXPECT_NE(' ', s[2]);
    std::string r = receiverText(codes[i]);
    uint32_t c = static_cast<uint32_t>(codes[i]);
    // The two cursor codes have a text in the sender's table only. The other texts must match byte
    // for byte, so the receiver knows 91 - 2 = 89 of the codes.
    if (c == 0xC00E001Cu || c == 0xC00E001Du)
      EXPECT_EQ("", r);
    else
    {
      EXPECT_EQ(s, r);
      ++receiverKnown;
    }
  }
  EXPECT_EQ(89, receiverKnown);
  // Codes outside the list give no text, even one that lies between listed neighbours: 0xC00E0003
  // and 0xC00E0006 both have one.
  EXPECT_EQ("", senderText(static_cast<HRESULT>(0xC00E0004u)));
  EXPECT_EQ("", receiverText(static_cast<HRESULT>(0x12345678)));

  struct Exact
  {
    uint32_t code;
    // Compared exactly, so the two leading spaces and the doubled spaces inside a text are part of
    // what is expected.
    const char* text;
  } exact[] = {
      {0x400E0001u, "  One or more of the passed properties resulted in warning but the  function completed."},
      {0x400E0006u, "  Asynchronous operation is currently pending."},
      {0xC00E0003u, "  The queue is not registered in the DS"},
      {0xC00E0006u, "  An invalid parameter passed to a function."},
      {0xC00E0008u, "  The operation was cancelled before it could be completed."},
      {0xC00E001Au, "  The buffer supplied to MQReceiveMessage for message body retrieval  was too small. The message is not removed from the queue and part  of the message body that fits in the buffer was copied."},
      {0xC00E001Bu, "  The MQReceiveMessage timeout has expired"},
      {0xC00E001Cu, "  MQ_ACTION_PEEK_NEXT specified to MQReceiveMessage can not be used with  the current cursor position."},
      {0xC00E001Du, "  A message that is currently pointed at by the cursor has been removed from  the queue by another process or by another call to MQReceiveMessage  without the use of this cursor."},
      {0xC00E005Eu, "  The label buffer supplied to the API was too small"},
  };
  for (const Exact& e : exact)
    EXPECT_EQ(e.text, senderText(static_cast<HRESULT>(e.code))) << std::hex << e.code;
}

TEST_F(Q, RecordReadsErrorNumberTextAtLevelNine)
{
  auto rec = qt::Record(COMM_SERVER, "rec", "L");
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  // Created after the start, so records written while the connection came up are not among the
  // lines searched.
  yelvo_test::LogCapture log;
  ymq_test::FailNext(ymq_test::kSendMessage, MQ_ERROR_QUEUE_NOT_FOUND);
  unsigned char b[] = "x";
  EXPECT_EQ(-1, c->Write(b, 1));
  bool seen = false;
  // The three spaces before "The queue" are one from the record's own layout and two that open the
  // table text. The numbers may be negative because an HRESULT with its top bit set, such as
  // 0xC00E0003, is below zero as a signed value.
  std::regex line("^9\t[0-9]+\tMSMQ_SERVER_rec\t[^\t]*\tERROR\t[^\t]*\t\tResult: -?[0-9]+ Error : -?[0-9]+ :   The queue is not registered in the DS$");
  for (auto& l : log.Lines())
    if (std::regex_match(l, line))
      seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(Q, LongNamesStayInsideEveryRecordAndFormatName)
{
  // Both strings have 49 characters and differ in their letter, so a mix-up of name and label
  // would show in the checks below.
  std::string name(49, 'n'), label(49, 'l');
  auto rr = qt::Record(COMM_CLIENT, name.c_str(), label.c_str(), QUEUE_IMPL_COLLECTOR, QUEUE_ACTION_PEEK);
  rr->SetSourceAdd("234.5.6.7");
  rr->SetPortNo(65535);
  rr->setMod(2);
  auto r = qt::Start(rr.get());
  ASSERT_TRUE(r);
  auto rs = qt::Record(COMM_SERVER, name.c_str(), label.c_str());
  auto s = qt::Start(rs.get());
  ASSERT_TRUE(s);
  ASSERT_EQ(0, r->AsynchRead(qt::Collect, true));
  std::string body = "x|4|" + std::string(40, 'p');
  ASSERT_EQ(0, s->Write(reinterpret_cast<unsigned char*>(&body[0]), static_cast<unsigned>(body.size())));
  ASSERT_TRUE(qt::Sink::Get().WaitFor(1));
  EXPECT_EQ(body, qt::Sink::Get().Items()[0].body);
  // Sixty characters, longer than the 49 of the names, and passed for both text arguments.
  std::string part(60, 'A');
  EXPECT_EQ(0, r->RemoveMessage(&part[0], &part[0], 4));
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo(name, &info));
  // The created queue is labelled with its path, not with the label given in the record: 9
  // characters of "private$\" and 49 of the name make 58.
  EXPECT_EQ(qt::W("private$\\" + name), info.label);
  EXPECT_EQ("234.5.6.7:65535", info.multicast);
}

TEST_F(Q, CreatedQueueGetsFiveEntriesInOrder)
{
  auto rec = qt::Record(COMM_CLIENT, "acl", "L");
  auto c = qt::Start(rec.get());
  ASSERT_TRUE(c);
  // The list is applied once for each entry, not once at the end, so five entries mean five calls.
  EXPECT_EQ(5u, ymq_test::CallCount(ymq_test::kSetQueueSecurity));
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo("acl", &info));
  // Stops the test on a wrong size, because the checks below index the list up to 4.
  ASSERT_EQ(5u, info.dacl.size());
  const unsigned long masks[5] = {0xF003F, 0xF003F, 0xF003F, 0x20024, 0x20024};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(masks[i], info.dacl[i].second) << i;
  // Entry 1 has only its mask checked here. The next test hides Administrators and is left with
  // entry 0 alone, so that lookup comes right after the current user's entry.
  EXPECT_EQ(yw_internal::CurrentUserSid(), info.dacl[0].first);
  EXPECT_EQ("S-1-5-18", info.dacl[2].first);  // SYSTEM
  EXPECT_EQ("S-1-1-0", info.dacl[3].first);   // Everyone
  EXPECT_EQ("S-1-5-7", info.dacl[4].first);   // ANONYMOUS LOGON
}

// The first failed lookup ends the building of the list, but not the start: one entry is applied
// by one call, and the accounts after the hidden one are not tried, as the single lookup record
// shows.
TEST_F(Q, AnAccountThatCannotBeLookedUpEndsTheList)
{
  yelvo_test::LogCapture log;
  for (int role : {COMM_SERVER, COMM_CLIENT})
  {
    std::string q = "hide" + std::to_string(role);
    yw_test::HideAccount("Administrators");
    qt::Forget(log);
    // The call count runs on across both roles, so without this the second pass would not count
    // from zero.
    ymq_test::ResetCounters();
    auto rec = qt::Record(static_cast<COMMTYPE>(role), q.c_str(), "L");
    auto c = qt::Start(rec.get());
    ASSERT_TRUE(c);
    EXPECT_EQ(1, qt::CountText(log, "LookupAccountName\n"));
    EXPECT_EQ(1u, ymq_test::CallCount(ymq_test::kSetQueueSecurity));
    ymq_test::QueueInfo info;
    ASSERT_TRUE(ymq_test::GetQueueInfo(q, &info));
    ASSERT_EQ(1u, info.dacl.size());
    EXPECT_EQ(yw_internal::CurrentUserSid(), info.dacl[0].first);
    yw_test::ClearHiddenAccounts();
  }
}

TEST_F(Q, SetQueueSecurityFailureTexts)
{
  yelvo_test::LogCapture log;
  struct Case
  {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0xC00E0025u, "The process owner does not have the sufficient access rights to set the queue security information. The following access rights may be required: "},
      {0xC00E0026u, "The process owner does not have the proper privilege to set the queue's system access control list. "},
      {0xC00E0020u, "The format name specified in the lpwcsFormatName parameter cannot be used. You cannot reference a queue using a direct format name, nor can you set the security rights of a journal, dead-letter, or connector queue. "},
      {0xC00E0005u, "The queue already exists!\n"},
      {0xC00E000Bu, "Cannot connect to the queue manager. "},
      {0xC00E0013u, "Cannot access the directory service. Verify permissions for accessing the directory service. "},
      {0xC00E001Eu, "The lpwcsFormatName parameter specified an illegal format name. "},
      {0xC00E0027u, "Failed creating queue, error\n "},
  };
  int n = 0;
  for (const Case& k : cases)
    for (int role : {COMM_SERVER, COMM_CLIENT})
    {
      // A new name for each of the 8 x 2 = 16 runs, sec0 to sec15, so that every start creates its
      // queue and sets its security anew.
      std::string q = "sec" + std::to_string(n++);
      SCOPED_TRACE(q);
      qt::Forget(log);
      // Armed before the start, because the security calls are made while the queue is being
      // created. Only the first of the five fails, so its text is logged once.
      ymq_test::FailNext(ymq_test::kSetQueueSecurity, static_cast<HRESULT>(k.code));
      auto rec = qt::Record(static_cast<COMMTYPE>(role), q.c_str(), "L");
      auto c = qt::Start(rec.get());
      ASSERT_TRUE(c);  // a failed access set-up never stops the caller
      EXPECT_EQ(1, qt::CountText(log, k.text));
      ymq_test::QueueInfo info;
      ASSERT_TRUE(ymq_test::GetQueueInfo(q, &info));
      EXPECT_EQ(5u, info.dacl.size());  // the later applications carry every entry
    }
}
