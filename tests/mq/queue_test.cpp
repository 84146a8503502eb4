// Queues, names, messages, properties, rights and the store's safety.
#include <sys/stat.h>

#include <cstring>

#include "mq_fixture.h"
#include "platform/win32/YWinSecurity.h"

namespace
{
// Sets one property through a one-element MQQUEUEPROPS and returns the call's result. status takes
// the property's own entry, which starts at 1 so that a call that doesn't write it can't pass for
// MQ_OK. v is a copy, but a string it points to still belongs to the caller.
HRESULT setProp(const std::u16string& fmt, QUEUEPROPID id, MQPROPVARIANT v, HRESULT* status = nullptr)
{
  QUEUEPROPID ids[1] = {id};
  HRESULT st[1] = {1};
  MQQUEUEPROPS props{1, ids, &v, st};
  HRESULT hr = MQSetQueueProperties(fmt.c_str(), &props);
  if (status != nullptr)
    *status = st[0];
  return hr;
}

MQPROPVARIANT ui1(UCHAR v)
{
  MQPROPVARIANT p;
  std::memset(&p, 0, sizeof p);
  p.vt = VT_UI1;
  p.bVal = v;
  return p;
}

MQPROPVARIANT ui4(ULONG v)
{
  MQPROPVARIANT p;
  std::memset(&p, 0, sizeof p);
  p.vt = VT_UI4;
  p.ulVal = v;
  return p;
}

// Lends the string's buffer without copying it, so s must outlive every use of the result. The
// non-const reference keeps a temporary from being passed.
MQPROPVARIANT wstr(std::u16string& s)
{
  MQPROPVARIANT p;
  std::memset(&p, 0, sizeof p);
  p.vt = VT_LPWSTR;
  p.pwszVal = &s[0];
  return p;
}

size_t count(const std::string& queue, bool journal = false)
{
  std::vector<ymq_test::Message> m;
  EXPECT_TRUE(ymq_test::ListMessages(queue, journal, &m));
  return m.size();
}

// The channel's access set-up: one entry per account, applied after each.
void applyFiveEntries(const std::u16string& fmt)
{
  WCHAR user[80];
  DWORD userLen = 80;
  // A failed ASSERT leaves only this function, so the calling test carries on with whatever
  // entries were set by then.
  ASSERT_TRUE(GetUserNameW(user, &userLen));
  alignas(8) unsigned char sd[40] = {0};
  alignas(8) unsigned char acl[1024] = {0};
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION));
  const WCHAR* names[5] = {user, u"Administrators", u"SYSTEM", u"Everyone", u"ANONYMOUS LOGON"};
  DWORD masks[5] = {0xF003F, 0xF003F, 0xF003F, 0x20024, 0x20024};
  for (int i = 0; i < 5; ++i)
  {
    alignas(8) unsigned char sid[1024];
    WCHAR domain[80];
    DWORD sidLen = 1024, domLen = 80;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, names[i], sid, &sidLen, domain, &domLen, &use));
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, masks[i], sid));
    // The list is attached once, while it holds one entry. The descriptor keeps a pointer to acl,
    // so entries added in later rounds are seen without attaching it again, and acl must live as
    // long as sd is used.
    if (i == 0)
    {
      ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, reinterpret_cast<PACL>(acl), FALSE));
    }
    // Each call replaces the queue's list with the whole of acl: 1 entry, then 2, up to 5. If the
    // calls added up, 1+2+3+4+5 would leave 15 entries, not the 5 that
    // FiveEntriesAfterFiveSecurityCalls expects.
    ASSERT_EQ(MQ_OK, MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, sd));
  }
}
}  // namespace

TEST_F(MQ, CreateFindAndCaseInsensitiveNames)
{
  HRESULT hr = 1;
  std::u16string fmt = mqt::Create("Orders", &hr);
  ASSERT_EQ(MQ_OK, hr);
  EXPECT_EQ(0u, fmt.find(u"PRIVATE="));
  mqt::Create("ORDERS", &hr);
  EXPECT_EQ(MQ_ERROR_QUEUE_EXISTS, hr);
  EXPECT_EQ(fmt, mqt::FormatOf("orders"));
  EXPECT_EQ(fmt, mqt::FormatOf("oRdErS"));

  std::u16string missing = mqt::PathOf("nothing");
  WCHAR buf[256];
  DWORD len = 256;
  EXPECT_EQ(MQ_ERROR_QUEUE_NOT_FOUND, MQPathNameToFormatName(missing.c_str(), buf, &len));

  // Too small a buffer: the needed length comes back.
  std::u16string path = mqt::PathOf("orders");
  len = 5;
  EXPECT_EQ(MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL, MQPathNameToFormatName(path.c_str(), buf, &len));
  EXPECT_EQ(fmt.size() + 1, len);

  // Path names that are refused.
  struct Case
  {
    std::u16string path;
    HRESULT hr;
  } cases[] = {
      {u"", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
      {u"orders", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
      {u".\\private$\\", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
      {u".\\private$\\a\\b", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
      {u".\\private$\\a\tb", MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
      {u".\\private$\\" + std::u16string(125, u'x'), MQ_ERROR_ILLEGAL_QUEUE_PATHNAME},
      {u".\\orders", MQ_ERROR_NO_DS},
      {u"far-away-host\\private$\\orders", MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
  };
  for (const Case& c : cases)
  {
    // len is both input and output, so each case starts again from the full buffer size.
    len = 256;
    EXPECT_EQ(c.hr, MQPathNameToFormatName(c.path.c_str(), buf, &len)) << mqt::N(c.path);
  }
  EXPECT_EQ(MQ_ERROR_INVALID_PARAMETER, MQPathNameToFormatName(nullptr, buf, &len));
  // A name of 124 characters is fine (its label would be too long), and a
  // SQL-looking name is only data.
  mqt::Create(std::string(124, 'y'), &hr);
  // Create also sets a label, "private$\" plus the name: 9 + 124 = 133 characters, which is
  // refused. The direct call below leaves the label out and succeeds with the same path, so the
  // limit for the name lies between 124 and the 125 refused in the table.
  EXPECT_EQ(MQ_ERROR_ILLEGAL_PROPERTY_VALUE, hr);
  std::u16string longPath = mqt::PathOf(std::string(124, 'y'));
  QUEUEPROPID longIds[1] = {PROPID_Q_PATHNAME};
  MQPROPVARIANT longVar = wstr(longPath);
  MQQUEUEPROPS longProps{1, longIds, &longVar, nullptr};
  len = 256;
  EXPECT_EQ(MQ_OK, MQCreateQueue(nullptr, &longProps, buf, &len));
  mqt::Create("x'); DROP TABLE queues; --", &hr);
  EXPECT_EQ(MQ_OK, hr);
  EXPECT_EQ(fmt, mqt::FormatOf("orders"));
  // The format-name buffer of create too small: created, name not returned.
  std::u16string p2 = mqt::PathOf("second");
  QUEUEPROPID ids[1] = {PROPID_Q_PATHNAME};
  MQPROPVARIANT v = wstr(p2);
  MQQUEUEPROPS props{1, ids, &v, nullptr};
  // The result is informational: the queue exists all the same, so a caller that took it for a
  // failure and tried again would get MQ_ERROR_QUEUE_EXISTS.
  len = 3;
  EXPECT_EQ(MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL, MQCreateQueue(nullptr, &props, buf, &len));
  EXPECT_FALSE(mqt::FormatOf("second").empty());
}

TEST_F(MQ, FormatNameTable)
{
  std::u16string fmt = mqt::Create("fq");
  ASSERT_FALSE(fmt.empty());
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  // "PRIVATE=" is 8 characters long, so this cuts out what lies between it and the backslash. The
  // table uses it to build names with this machine's identifier and an unknown or malformed queue
  // number.
  std::u16string guid = fmt.substr(8, fmt.find(u'\\') - 8);
  // Each row is one open, judged by name and access together: the TCP name of another computer
  // opens for sending but not for receiving or peeking, a journal for receiving but not for
  // sending, and a multicast group for sending but not for receiving. Case doesn't matter, as the
  // rows with direct=tcp and ;journal show.
  struct Case
  {
    std::u16string name;
    DWORD access;
    HRESULT hr;
  } cases[] = {
      {u"DIRECT=TCP:127.0.0.1\\private$\\fq", MQ_SEND_ACCESS, MQ_OK},
      {u"DIRECT=TCP:127.0.0.1\\private$\\fq", MQ_RECEIVE_ACCESS, MQ_OK},
      {u"direct=tcp:127.1.2.3\\PRIVATE$\\FQ", MQ_SEND_ACCESS, MQ_OK},
      {u"DIRECT=OS:.\\private$\\fq", MQ_SEND_ACCESS, MQ_OK},
      {u"DIRECT=OS:localhost\\private$\\fq", MQ_SEND_ACCESS, MQ_OK},
      {u"DIRECT=OS:" + mqt::W(host) + u"\\private$\\fq", MQ_SEND_ACCESS, MQ_OK},
      {u"DIRECT=TCP:127.0.0.1\\private$\\missing", MQ_SEND_ACCESS, MQ_ERROR_QUEUE_NOT_FOUND},
      // Another computer's queue: sent to through the outgoing queue, never read here.
      {u"DIRECT=TCP:192.0.2.1\\private$\\fq", MQ_SEND_ACCESS, MQ_OK},
      {u"DIRECT=TCP:192.0.2.1\\private$\\fq", MQ_RECEIVE_ACCESS, MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
      {u"DIRECT=TCP:192.0.2.1\\private$\\fq", MQ_PEEK_ACCESS, MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
      {u"DIRECT=TCP:192.0.2.1\\private$\\fq;JOURNAL", MQ_RECEIVE_ACCESS, MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
      {u"DIRECT=OS:far-away-host\\private$\\fq", MQ_SEND_ACCESS, MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
      {u"DIRECT=TCP:300.1.1.1\\private$\\fq", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"DIRECT=HTTP://127.0.0.1/msmq/private$/fq", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"DIRECT=TCP:127.0.0.1", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"DIRECT=TCP:127.0.0.1\\fq", MQ_SEND_ACCESS, MQ_ERROR_NO_DS},
      {fmt, MQ_SEND_ACCESS, MQ_OK},
      {fmt, MQ_RECEIVE_ACCESS, MQ_OK},
      {fmt + u";JOURNAL", MQ_RECEIVE_ACCESS, MQ_OK},
      {fmt + u";journal", MQ_RECEIVE_ACCESS, MQ_OK},
      {fmt + u";JOURNAL", MQ_SEND_ACCESS, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {u"DIRECT=TCP:127.0.0.1\\private$\\fq;JOURNAL", MQ_RECEIVE_ACCESS, MQ_OK},
      {fmt + u";DEADLETTER", MQ_RECEIVE_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"PRIVATE=" + guid + u"\\0fffffff", MQ_RECEIVE_ACCESS, MQ_ERROR_QUEUE_NOT_FOUND},
      {u"PRIVATE=" + guid + u"\\zz", MQ_RECEIVE_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"PRIVATE=00000000-0000-4000-8000-000000000000\\00000001", MQ_RECEIVE_ACCESS,
       MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE},
      {u"MULTICAST=234.1.1.1:8001", MQ_SEND_ACCESS, MQ_OK},
      {u"MULTICAST=234.1.1.1:8001", MQ_RECEIVE_ACCESS, MQ_ERROR_UNSUPPORTED_ACCESS_MODE},
      {u"MULTICAST=10.1.1.1:8001", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"MULTICAST=234.1.1.1", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"MULTICAST=234.1.1.1:0", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"MULTICAST=234.1.1.1:8001;JOURNAL", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"PUBLIC=11111111-2222-3333-4444-555555555555", MQ_SEND_ACCESS, MQ_ERROR_NO_DS},
      {u"garbage", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {u"", MQ_SEND_ACCESS, MQ_ERROR_ILLEGAL_FORMATNAME},
      {fmt, 7, MQ_ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases)
  {
    HRESULT hr = 1;
    QUEUEHANDLE h = mqt::Open(c.name, c.access, &hr);
    EXPECT_EQ(c.hr, hr) << mqt::N(c.name) << " access " << c.access;
    // Successful opens are closed here, so the zero count after the loop also shows that a refused
    // open leaves no handle behind.
    if (h != nullptr)
    {
      EXPECT_EQ(MQ_OK, MQCloseQueue(h));
    }
  }
  EXPECT_EQ(0, ymq_test::OpenHandles());
  // A remote direct destination creates no stray local queue.
  EXPECT_TRUE(mqt::FormatOf("missing").empty());
  // Direct names serve messages only: no properties, no rights.
  MQPROPVARIANT v = ui1(1);
  EXPECT_EQ(MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION,
            setProp(u"DIRECT=TCP:127.0.0.1\\private$\\fq", PROPID_Q_JOURNAL, v));
  EXPECT_EQ(MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION, setProp(fmt + u";JOURNAL", PROPID_Q_JOURNAL, v));
  alignas(8) unsigned char sd[40] = {0};
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  EXPECT_EQ(MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION,
            MQSetQueueSecurity(u"DIRECT=TCP:127.0.0.1\\private$\\fq", DACL_SECURITY_INFORMATION, sd));
  EXPECT_EQ(MQ_ERROR_ILLEGAL_FORMATNAME, MQSetQueueSecurity(u"nonsense", DACL_SECURITY_INFORMATION, sd));
}

TEST_F(MQ, PriorityThenArrivalOrder)
{
  std::u16string fmt = mqt::Create("order");
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  ASSERT_TRUE(s && r);
  int prios[] = {3, 0, 7, 3, 7, 1, 3};
  for (int i = 0; i < 7; ++i)
  {
    mqt::Msg m;
    m.body = std::to_string(i);
    m.priority = prios[i];
    ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  }
  // The text of a message is its index in prios. Priority 7 went to messages 2 and 4, 3 to
  // messages 0, 3 and 6, 1 to message 5 and 0 to message 1; within one priority the earlier send
  // comes first.
  const char* expect[] = {"2", "4", "0", "3", "6", "5", "1"};
  mqt::RecvProps p;
  for (const char* e : expect)
  {
    ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
    EXPECT_EQ(e, p.Body());
  }
  EXPECT_EQ(MQ_ERROR_IO_TIMEOUT, mqt::Receive(r, 30, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ(MQ_ERROR_IO_TIMEOUT, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  MQCloseQueue(s);
  MQCloseQueue(r);
}

TEST_F(MQ, PropertiesRoundTripAndDeliveryIsKept)
{
  std::u16string fmt = mqt::Create("props");
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  mqt::Msg m;
  // The length 3 keeps the null byte; without it the string would end after "a". The comparison
  // with Body() then shows that the body isn't cut at a null on its way.
  m.body = std::string("a\0b", 3);
  m.label = u"l\u00e9bel";
  // Larger than 2147483647, so the value uses the top bit of the 32-bit field.
  m.app = 4000000000u;
  m.priority = 5;
  m.delivery = 1;
  ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  std::vector<ymq_test::Message> list;
  ASSERT_TRUE(ymq_test::ListMessages("props", false, &list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(1, list[0].delivery);
  mqt::RecvProps p;
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ(m.body, p.Body());
  EXPECT_EQ(3u, p.BodySize());
  EXPECT_EQ(m.label, p.Label());
  // The label length includes the terminating null: 5 + 1.
  EXPECT_EQ(6u, p.LabelLen());
  EXPECT_EQ(4000000000u, p.App());
  EXPECT_EQ(5, p.Priority());
  EXPECT_EQ(1, p.Delivery());
  // An empty body is a message too.
  m.body.clear();
  ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ(0u, p.BodySize());
  MQCloseQueue(s);
  MQCloseQueue(r);
}

TEST_F(MQ, SendValidation)
{
  std::u16string fmt = mqt::Create("val");
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  // The rows sit on both sides of each limit: priority 7 passes and 8 fails, delivery 1 passes and
  // 2 fails, a label of 249 characters passes and one of 250 fails. Send narrows both numbers to
  // UCHAR, so values up to 255 reach the call unchanged.
  struct Case
  {
    int priority;
    int delivery;
    size_t labelLen;
    HRESULT hr;
  } cases[] = {
      {0, 0, 0, MQ_OK},
      {7, 1, 249, MQ_OK},
      {8, 0, 1, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {3, 2, 1, MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {3, 0, 250, MQ_ERROR_LABEL_TOO_LONG},
  };
  for (const Case& c : cases)
  {
    mqt::Msg m;
    m.body = "x";
    m.priority = c.priority;
    m.delivery = c.delivery;
    m.label = std::u16string(c.labelLen, u'l');
    EXPECT_EQ(c.hr, mqt::Send(s, m)) << c.priority << " " << c.delivery << " " << c.labelLen;
  }
  EXPECT_EQ(2u, count("val"));

  // Wrong value type, unknown property, status filled.
  MSGPROPID ids[2] = {PROPID_M_PRIORITY, 999};
  MQPROPVARIANT vars[2];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_UI4;
  HRESULT status[2] = {1, 1};
  // The count is 1, so the unknown id 999 plays no part until cProp is raised to 2 below. A
  // priority has to be VT_UI1, hence the refusal of VT_UI4.
  MQMSGPROPS props{1, ids, vars, status};
  EXPECT_EQ(MQ_ERROR_ILLEGAL_PROPERTY_VT, MQSendMessage(s, &props, nullptr));
  EXPECT_EQ(MQ_ERROR_ILLEGAL_PROPERTY_VT, status[0]);
  vars[0].vt = VT_UI1;
  props.cProp = 2;
  EXPECT_EQ(MQ_ERROR_ILLEGAL_PROPID, MQSendMessage(s, &props, nullptr));
  EXPECT_EQ(MQ_OK, status[0]);
  EXPECT_EQ(MQ_ERROR_ILLEGAL_PROPID, status[1]);
  EXPECT_EQ(MQ_ERROR_INVALID_PARAMETER, MQSendMessage(s, nullptr, nullptr));

  // Wrong handle kinds and stale handles.
  mqt::Msg m;
  EXPECT_EQ(MQ_ERROR_ACCESS_DENIED, mqt::Send(r, m));
  mqt::RecvProps p;
  EXPECT_EQ(MQ_ERROR_ACCESS_DENIED, mqt::Receive(s, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  // From here on s holds the value of a closed handle. It must be refused for sending and for a
  // second close, just as null and a made-up value are.
  EXPECT_EQ(MQ_OK, MQCloseQueue(s));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, mqt::Send(s, m));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, MQCloseQueue(s));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, mqt::Send(nullptr, m));
  EXPECT_EQ(MQ_ERROR_INVALID_HANDLE, MQPurgeQueue(reinterpret_cast<HANDLE>(0x7777)));
  EXPECT_EQ(2u, count("val"));
  MQCloseQueue(r);
}

TEST_F(MQ, OversizeBodyAndLabelLeaveTheMessage)
{
  std::u16string fmt = mqt::Create("big");
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  mqt::Msg m;
  m.body = "0123456789";
  m.label = u"abcdef";
  ASSERT_EQ(MQ_OK, mqt::Send(s, m));

  for (DWORD action : {MQ_ACTION_RECEIVE, MQ_ACTION_PEEK_CURRENT})
  {
    // There is room for 4 of the 10 body bytes: the call copies the first 4, reports the full size
    // and leaves the message in the queue, even for MQ_ACTION_RECEIVE. A reader can therefore size
    // a buffer from BodySize() and try again.
    mqt::RecvProps small(4, 64);
    EXPECT_EQ(MQ_ERROR_BUFFER_OVERFLOW, mqt::Receive(r, 0, action, nullptr, &small));
    EXPECT_EQ(10u, small.BodySize());
    EXPECT_EQ("0123", std::string(reinterpret_cast<char*>(small.body.data()), 4));
    EXPECT_EQ(1u, count("big"));

    // "abcdef" needs 7 characters with its null, so 6 is one short. LabelLen() then gives the room
    // needed.
    mqt::RecvProps shortLabel(64, 6);
    EXPECT_EQ(MQ_ERROR_LABEL_BUFFER_TOO_SMALL, mqt::Receive(r, 0, action, nullptr, &shortLabel));
    EXPECT_EQ(7u, shortLabel.LabelLen());
    EXPECT_EQ(1u, count("big"));
  }
  // With a cursor the message stays under it and can then be read.
  HANDLE c = nullptr;
  ASSERT_EQ(MQ_OK, MQCreateCursor(r, &c));
  mqt::RecvProps small(4, 64);
  EXPECT_EQ(MQ_ERROR_BUFFER_OVERFLOW, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, c, &small));
  // Exactly the sizes reported above, 10 bytes and 7 characters. The same call with c can simply
  // be repeated, since the failed one did not move the cursor past the message.
  mqt::RecvProps fits(10, 7);
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, c, &fits));
  EXPECT_EQ("0123456789", fits.Body());
  EXPECT_EQ(u"abcdef", fits.Label());
  EXPECT_EQ(0u, count("big"));
  MQCloseCursor(c);
  MQCloseQueue(s);
  MQCloseQueue(r);
}

TEST_F(MQ, QueuePropertiesJournalAndPurge)
{
  std::u16string fmt = mqt::Create("jq");
  struct Case
  {
    QUEUEPROPID id;
    MQPROPVARIANT v;
    HRESULT hr;
  };
  // These strings need names because wstr only borrows their buffers, and the rows are used after
  // the table has been built.
  std::u16string goodGroup = u"234.5.6.7:9000", badGroup = u"10.0.0.1:9000", empty = u"";
  // The order matters, since the rows run one after another against the same queue. The last two
  // leave a quota of 1 and the journal switched on, which the checks after the loop and the whole
  // journal part below rely on.
  Case cases[] = {
      {PROPID_Q_JOURNAL, ui1(2), MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {PROPID_Q_JOURNAL, ui4(1), MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {PROPID_Q_JOURNAL_QUOTA, ui1(1), MQ_ERROR_ILLEGAL_PROPERTY_VT},
      {PROPID_Q_MULTICAST_ADDRESS, wstr(badGroup), MQ_ERROR_ILLEGAL_PROPERTY_VALUE},
      {PROPID_Q_PATHNAME, wstr(goodGroup), MQ_ERROR_ILLEGAL_PROPID},
      {4242, ui1(1), MQ_ERROR_ILLEGAL_PROPID},
      {PROPID_Q_MULTICAST_ADDRESS, wstr(goodGroup), MQ_OK},
      {PROPID_Q_MULTICAST_ADDRESS, wstr(empty), MQ_OK},
      {PROPID_Q_JOURNAL_QUOTA, ui4(1), MQ_OK},
      {PROPID_Q_JOURNAL, ui1(1), MQ_OK},
  };
  for (const Case& c : cases)
  {
    HRESULT status = 1;
    EXPECT_EQ(c.hr, setProp(fmt, c.id, c.v, &status)) << c.id;
    EXPECT_EQ(c.hr, status) << c.id;
  }
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo("jq", &info));
  EXPECT_EQ(1, info.journal);
  EXPECT_EQ(1, info.journalQuota);
  EXPECT_EQ("", info.multicast);
  EXPECT_EQ(u"private$\\jq", info.label);

  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  QUEUEHANDLE j = mqt::Open(fmt + u";JOURNAL", MQ_RECEIVE_ACCESS);
  ASSERT_TRUE(s && r && j);
  mqt::Msg m;
  m.body = "first";
  ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  m.body = std::string(2000, 'z');  // beyond the 1 KB quota
  ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  // 4096 bytes take the body of 2000, which would overflow the default room of 1024.
  mqt::RecvProps p(4096, 64);
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ(0u, count("jq"));
  // A received message is copied to the journal only as far as the quota allows: "first" fits in 1
  // KB, the 2000 bytes don't. The second receive still succeeds, so a full journal costs the copy
  // and not the message.
  ASSERT_EQ(1u, count("jq", true));
  ASSERT_EQ(MQ_OK, mqt::Receive(j, 0, MQ_ACTION_PEEK_CURRENT, nullptr, &p));
  EXPECT_EQ("first", p.Body());
  EXPECT_EQ(MQ_OK, MQPurgeQueue(j));
  EXPECT_EQ(0u, count("jq", true));

  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  EXPECT_EQ(MQ_ERROR_ACCESS_DENIED, MQPurgeQueue(s));
  EXPECT_EQ(MQ_OK, MQPurgeQueue(r));
  EXPECT_EQ(0u, count("jq"));
  EXPECT_EQ(0u, count("jq", true));
  MQCloseQueue(s);
  MQCloseQueue(r);
  MQCloseQueue(j);
}

TEST_F(MQ, MulticastFanOut)
{
  std::u16string group = u"234.1.1.1:8001", other = u"234.1.1.2:8001";
  std::u16string a = mqt::Create("ma"), b = mqt::Create("mb"), c = mqt::Create("mc");
  QUEUEHANDLE s = mqt::Open(u"MULTICAST=234.1.1.1:8001", MQ_SEND_ACCESS);
  ASSERT_NE(nullptr, s);
  mqt::Msg m;
  m.body = "zero";
  EXPECT_EQ(MQ_OK, mqt::Send(s, m));  // no subscriber: accepted and gone
  EXPECT_EQ(0u, count("ma") + count("mb") + count("mc"));

  // a joins the group that s sends to, c a group with another address, and b none yet, so "one"
  // must reach a alone.
  ASSERT_EQ(MQ_OK, setProp(a, PROPID_Q_MULTICAST_ADDRESS, wstr(group)));
  ASSERT_EQ(MQ_OK, setProp(c, PROPID_Q_MULTICAST_ADDRESS, wstr(other)));
  m.body = "one";
  EXPECT_EQ(MQ_OK, mqt::Send(s, m));
  EXPECT_EQ(1u, count("ma"));
  EXPECT_EQ(0u, count("mb"));

  // b joins after "one" was sent and gets nothing from before: its single message is "two", while
  // a has both.
  ASSERT_EQ(MQ_OK, setProp(b, PROPID_Q_MULTICAST_ADDRESS, wstr(group)));
  m.body = "two";
  EXPECT_EQ(MQ_OK, mqt::Send(s, m));
  EXPECT_EQ(2u, count("ma"));
  EXPECT_EQ(1u, count("mb"));
  EXPECT_EQ(0u, count("mc"));
  std::vector<ymq_test::Message> list;
  ymq_test::ListMessages("mb", false, &list);
  EXPECT_EQ("two", list[0].body);
  MQCloseQueue(s);
}

TEST_F(MQ, FiveEntriesAfterFiveSecurityCalls)
{
  std::u16string fmt = mqt::Create("secure");
  ymq_test::QueueInfo info;
  ASSERT_TRUE(ymq_test::GetQueueInfo("secure", &info));
  // The owner's SID is built from the effective user id: uid 1000 gives S-1-22-1-1000.
  std::string me = "S-1-22-1-" + std::to_string(::geteuid());
  EXPECT_EQ(me, info.ownerSid);
  ASSERT_EQ(2u, info.dacl.size());  // the default: owner and Everyone
  ymq_test::ResetCounters();
  applyFiveEntries(fmt);
  EXPECT_EQ(5u, ymq_test::CallCount(ymq_test::kSetQueueSecurity));
  ASSERT_TRUE(ymq_test::GetQueueInfo("secure", &info));
  // Vectors compare element by element, so the order must be that of names in applyFiveEntries:
  // the user, then the well-known SIDs of Administrators, SYSTEM, Everyone and ANONYMOUS LOGON.
  // The two default entries are gone because the first call replaced the list.
  std::vector<std::pair<std::string, unsigned long>> expect = {
      {me, 0xF003F}, {"S-1-5-32-544", 0xF003F}, {"S-1-5-18", 0xF003F},
      {"S-1-1-0", 0x20024}, {"S-1-5-7", 0x20024}};
  EXPECT_EQ(expect, info.dacl);
}

TEST_F(MQ, RightsAreCheckedAtOpen)
{
  std::u16string fmt = mqt::Create("rights");
  // Only Everyone, with send and read rights: the owner may still change the list.
  alignas(8) unsigned char sd[40] = {0};
  alignas(8) unsigned char acl[1024] = {0};
  alignas(8) unsigned char sid[1024];
  WCHAR dom[80];
  DWORD sidLen = 1024, domLen = 80;
  SID_NAME_USE use;
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION);
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"Everyone", sid, &sidLen, dom, &domLen, &use));
  // With this as the sole entry the queue opens for sending, but receiving, reading the journal
  // and changing a property are denied, even to the user who created it. Replacing the list is
  // still allowed, and that is how applyFiveEntries brings the receive right back.
  AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, 0x20024, sid);
  SetSecurityDescriptorDacl(sd, TRUE, reinterpret_cast<PACL>(acl), FALSE);
  ASSERT_EQ(MQ_OK, MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, sd));
  HRESULT hr = 0;
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS, &hr);
  EXPECT_EQ(MQ_OK, hr);
  mqt::Open(fmt, MQ_RECEIVE_ACCESS, &hr);
  EXPECT_EQ(MQ_ERROR_ACCESS_DENIED, hr);
  mqt::Open(fmt + u";JOURNAL", MQ_RECEIVE_ACCESS, &hr);
  EXPECT_EQ(MQ_ERROR_ACCESS_DENIED, hr);
  EXPECT_EQ(MQ_ERROR_ACCESS_DENIED, setProp(fmt, PROPID_Q_JOURNAL, ui1(1)));
  applyFiveEntries(fmt);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS, &hr);
  EXPECT_EQ(MQ_OK, hr);
  // A descriptor without a list, or a malformed one.
  alignas(8) unsigned char broken[40] = {0};
  // broken is all zeros and did not go through InitializeSecurityDescriptor. A null pointer is
  // told apart from it by a result of its own.
  EXPECT_EQ(MQ_ERROR_ILLEGAL_SECURITY_DESCRIPTOR,
            MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, broken));
  EXPECT_EQ(MQ_ERROR_INVALID_PARAMETER, MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, nullptr));
  MQCloseQueue(s);
  MQCloseQueue(r);
}

TEST_F(MQ, DeletedQueueAndInjectedFailures)
{
  std::u16string fmt = mqt::Create("gone");
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  // The injected failure is used up by one call, so the second, identical send goes through. Both
  // count as calls, but only one message is stored.
  ymq_test::FailNext(ymq_test::kSendMessage, MQ_ERROR_INSUFFICIENT_RESOURCES);
  mqt::Msg m;
  EXPECT_EQ(MQ_ERROR_INSUFFICIENT_RESOURCES, mqt::Send(s, m));
  EXPECT_EQ(MQ_OK, mqt::Send(s, m));
  EXPECT_EQ(2u, ymq_test::CallCount(ymq_test::kSendMessage));
  EXPECT_EQ(1u, count("gone"));
  ymq_test::FailNext(ymq_test::kOpenQueue, MQ_ERROR_QUEUE_NOT_FOUND);
  HRESULT hr = 0;
  mqt::Open(fmt, MQ_SEND_ACCESS, &hr);
  EXPECT_EQ(MQ_ERROR_QUEUE_NOT_FOUND, hr);

  EXPECT_EQ(MQ_OK, MQDeleteQueue(fmt.c_str()));
  EXPECT_EQ(MQ_ERROR_QUEUE_NOT_FOUND, MQDeleteQueue(fmt.c_str()));
  // s outlives its queue: the result is MQ_ERROR_QUEUE_DELETED and not MQ_ERROR_INVALID_HANDLE,
  // and the handle must still be closed for the count to end at 0.
  EXPECT_EQ(MQ_ERROR_QUEUE_DELETED, mqt::Send(s, m));
  EXPECT_TRUE(mqt::FormatOf("gone").empty());
  // A new queue of the same name gets a new format name.
  EXPECT_NE(fmt, mqt::Create("gone"));
  MQCloseQueue(s);
  EXPECT_EQ(0, ymq_test::OpenHandles());
}

#ifndef YELVO_MQ_TEST_PG
// The SQLite store's own files and directories.
TEST_F(MQ, StoreFilesArePrivate)
{
  ASSERT_FALSE(mqt::Create("perm").empty());
  struct stat st;
  // lstat doesn't follow links, so a link in place of the directory or a file would show its own
  // mode and not its target's.
  ASSERT_EQ(0, ::lstat(store.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // The -wal and -shm files are SQLite's write-ahead log and the shared-memory index to it. The
  // log can hold the same data as the database, so its mode matters just as much.
  for (const char* file : {"/queues.db", "/queues.db-wal", "/queues.db-shm"})
  {
    ASSERT_EQ(0, ::lstat((store + file).c_str(), &st)) << file;
    EXPECT_EQ(0600u, st.st_mode & 0777) << file;
  }
  EXPECT_TRUE(ymq_test::StoreIntact());
}

TEST_F(MQ, UnsafeStoreDirectoriesAreRefused)
{
  std::string real = yelvo_test::TestDirectory() + "/real";
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
  std::string link = yelvo_test::TestDirectory() + "/link";
  ASSERT_EQ(0, ::symlink(real.c_str(), link.c_str()));
  std::string open = yelvo_test::TestDirectory() + "/open";
  ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
  // The umask cuts down the mode given to mkdir, so 0777 there could end as 0755; chmod sets it in
  // full.
  ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
  std::string dbLink = yelvo_test::TestDirectory() + "/dblink";
  ASSERT_EQ(0, ::mkdir(dbLink.c_str(), 0700));
  // A dangling link: other.db doesn't exist, and creating the database through the link would put
  // it in real. The second lstat after the loop checks that this did not happen.
  ASSERT_EQ(0, ::symlink((real + "/other.db").c_str(), (dbLink + "/queues.db").c_str()));
  std::vector<std::string> refused = {link, open, dbLink};
  // Root can make a directory and give it to another user. Other users normally can't, so for them
  // the root directory serves as the one with a foreign owner.
  if (::geteuid() == 0)
  {
    std::string foreign = yelvo_test::TestDirectory() + "/foreign";
    ASSERT_EQ(0, ::mkdir(foreign.c_str(), 0700));
    ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
    refused.push_back(foreign);
  }
  else
    refused.push_back("/");  // owned by root
  for (const std::string& dir : refused)
  {
    // Setting the path succeeds even for these directories; the refusal comes when Create uses the
    // store.
    ASSERT_EQ(0, ymq_set_store_path(dir.c_str()));
    HRESULT hr = 0;
    mqt::Create("q", &hr);
    EXPECT_EQ(MQ_ERROR_SERVICE_NOT_AVAILABLE, hr) << dir;
  }
  struct stat st;
  EXPECT_NE(0, ::lstat((real + "/queues.db").c_str(), &st));
  EXPECT_NE(0, ::lstat((real + "/other.db").c_str(), &st));
  // link pointed to this directory, so its being accepted now shows that the link itself was the
  // reason for the refusal.
  ASSERT_EQ(0, ymq_set_store_path(real.c_str()));
  HRESULT hr = 1;
  mqt::Create("q", &hr);
  EXPECT_EQ(MQ_OK, hr);
  // The store cannot move while handles are open.
  QUEUEHANDLE h = mqt::Open(mqt::FormatOf("q"), MQ_SEND_ACCESS);
  EXPECT_EQ(-1, ymq_set_store_path(store.c_str()));
  MQCloseQueue(h);
  EXPECT_EQ(-1, ymq_set_store_path(""));
}
#endif

TEST_F(MQ, AccessByEntryTable)
{
  // One entry each: who it names, its rights, and what opens.
  struct Case
  {
    const char16_t* account;  // null: the current user
    // 0x4 alone is enough to send, and 0x20024 contains it. 0x3 opens for receiving while 0x2
    // doesn't, so bit 0x1 is needed; 0x20024 lacks it and allows sending only.
    DWORD mask;
    bool send;
    bool receive;
  } cases[] = {
      {u"ANONYMOUS LOGON", 0xF003F, false, false},  // nobody local is anonymous
      {u"Everyone", 0x4, true, false},
      {u"Everyone", 0x3, false, true},
      {nullptr, 0x20024, true, false},
      {nullptr, 0x2, false, false},
      {nullptr, 0xF003F, true, true},
  };
  WCHAR user[80];
  DWORD userLen = 80;
  ASSERT_TRUE(GetUserNameW(user, &userLen));
  int n = 0;
  for (const Case& c : cases)
  {
    // Each row gets a fresh queue, acc0 to acc5, so that it doesn't depend on the list set by the
    // row before.
    std::string name = "acc" + std::to_string(n++);
    std::u16string fmt = mqt::Create(name);
    alignas(8) unsigned char sd[40] = {0};
    alignas(8) unsigned char acl[1024] = {0};
    alignas(8) unsigned char sid[1024];
    WCHAR dom[80];
    DWORD sidLen = 1024, domLen = 80;
    SID_NAME_USE use;
    InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION);
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.account ? c.account : user, sid, &sidLen, dom, &domLen, &use));
    AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, c.mask, sid);
    SetSecurityDescriptorDacl(sd, TRUE, reinterpret_cast<PACL>(acl), FALSE);
    // The single entry replaces the default list of owner and Everyone; otherwise the default
    // rights would decide what opens.
    ASSERT_EQ(MQ_OK, MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, sd));
    HRESULT hr = 0;
    QUEUEHANDLE h = mqt::Open(fmt, MQ_SEND_ACCESS, &hr);
    EXPECT_EQ(c.send ? MQ_OK : MQ_ERROR_ACCESS_DENIED, hr) << name;
    if (h)
      MQCloseQueue(h);
    h = mqt::Open(fmt, MQ_RECEIVE_ACCESS, &hr);
    EXPECT_EQ(c.receive ? MQ_OK : MQ_ERROR_ACCESS_DENIED, hr) << name;
    if (h)
      MQCloseQueue(h);
  }
}
