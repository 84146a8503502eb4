// Which store the queue manager opens, what it records when it cannot, and
// what makes this computer.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mq_util.h"
#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQStore.h"
#include "platform/win32/YWinSecurity.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/test_support.h"

namespace
{
using ymq_internal::StoreChoice;

// Every line that shows text.
size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
{
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

yelvo_test::PgCluster* cluster()
{
  std::string why;
  yelvo_test::PgCluster* c = yelvo_test::SharedPgCluster(&why);
  EXPECT_NE(nullptr, c) << "PostgreSQL cluster: " << why;
  return c;
}

// A queue made by name in the current store and opened to send and to
// receive; the handles are closed with it, also when a check gives up early.
struct Ends
{
  std::u16string fmt;
  QUEUEHANDLE s = 0;
  QUEUEHANDLE r = 0;
  explicit Ends(const char* name) : fmt(mqt::Create(name))
  {
    if (fmt.empty())
      return;
    s = mqt::Open(fmt, MQ_SEND_ACCESS);
    r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  }
  ~Ends()
  {
    if (s)
      MQCloseQueue(s);
    if (r)
      MQCloseQueue(r);
  }
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
};

class StoreEnv : public ::testing::Test
{
protected:
  void SetUp() override { alarm(60); }
  void TearDown() override
  {
    ymq_shutdown();
    ::unsetenv("YELVO_MQ_STORE");
    ::unsetenv("YELVO_MQ_COMPUTER");
    alarm(0);
  }
};
}  // namespace

TEST(StoreChoice, TextsAndMaskedPasswords)
{
  struct Case
  {
    const char* text;
    StoreChoice::Kind kind;
    const char* shown;  // null: the text itself
  };
  const Case cases[] = {
      {"", StoreChoice::kSqlite, "/def"},
      {"/srv/queues", StoreChoice::kSqlite, nullptr},
      {"postgresql://app:s3cret@db.example/yelvo_mq", StoreChoice::kPostgres,
       "postgresql://app:****@db.example/yelvo_mq"},
      {"postgres://db.example/yelvo_mq?password=s3cret&sslmode=require", StoreChoice::kPostgres,
       "postgres://db.example/yelvo_mq?password=****&sslmode=require"},
      {"host=db.example password='s3 cret' dbname=yelvo_mq", StoreChoice::kPostgres,
       "host=db.example password=**** dbname=yelvo_mq"},
      {"dbname=yelvo_mq password = s3cret", StoreChoice::kPostgres, "dbname=yelvo_mq password = ****"},
      {"relative/queues", StoreChoice::kBad, nullptr},
      {"mysql://db.example/q", StoreChoice::kBad, nullptr},
      {"password=s3cret dbname", StoreChoice::kBad, "password=**** dbname"},
      {"host=db.example nonsense=1", StoreChoice::kBad, nullptr},
  };
  for (const Case& c : cases)
  {
    StoreChoice got = ymq_internal::ChooseStore(c.text, "/def");
    EXPECT_EQ(c.kind, got.kind) << c.text;
    EXPECT_EQ(c.shown ? c.shown : c.text, got.shown) << c.text;
    EXPECT_EQ(std::string::npos, got.shown.find("s3")) << c.text;
  }
}

TEST_F(StoreEnv, BadValueIsRefusedWithOneRecordAndNoOtherStore)
{
  ::setenv("YELVO_MQ_STORE", "password=hunter2 queues", 1);
  yelvo_test::LogCapture log;
  for (int i = 0; i < 3; ++i)
  {
    HRESULT hr = 0;
    mqt::Create("q", &hr);
    EXPECT_EQ(MQ_ERROR_SERVICE_NOT_AVAILABLE, hr);
  }
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(1u, linesWith(lines, "YELVO_MQ_STORE \"password=**** queues\""));
  EXPECT_EQ(1u, linesWith(lines, "ERROR"));
  EXPECT_EQ(0u, linesWith(lines, "hunter2"));
  // A relative directory is refused as well, and recorded once more.
  ::setenv("YELVO_MQ_STORE", "queues", 1);
  HRESULT hr = 0;
  mqt::Create("q", &hr);
  EXPECT_EQ(MQ_ERROR_SERVICE_NOT_AVAILABLE, hr);
  EXPECT_EQ(1u, linesWith(log.Lines(), "YELVO_MQ_STORE \"queues\""));
}

TEST_F(StoreEnv, AbsoluteDirectoryIsASqliteStoreThere)
{
  std::string dir = yelvo_test::TestDirectory() + "/env-store";
  ::setenv("YELVO_MQ_STORE", dir.c_str(), 1);
  EXPECT_EQ(dir, ymq_store_path());
  ASSERT_FALSE(mqt::Create("q").empty());
  struct stat st;
  EXPECT_EQ(0, ::stat((dir + "/queues.db").c_str(), &st));
  // The test hook still takes precedence.
  ymq_shutdown();
  std::string other = yelvo_test::TestDirectory() + "/hook-store";
  ASSERT_EQ(0, ymq_set_store_path(other.c_str()));
  ASSERT_FALSE(mqt::Create("q").empty());
  EXPECT_EQ(0, ::stat((other + "/queues.db").c_str(), &st));
}

TEST_F(StoreEnv, UnreachablePostgresRecordsLibpqsMessageWithoutThePassword)
{
  ::setenv("YELVO_MQ_STORE", "postgresql://app:hunter2@127.0.0.1:1/yelvo_mq?connect_timeout=5", 1);
  yelvo_test::LogCapture log;
  HRESULT hr = 0;
  mqt::Create("q", &hr);
  EXPECT_EQ(MQ_ERROR_SERVICE_NOT_AVAILABLE, hr);
  mqt::Create("q", &hr);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(1u, linesWith(lines, "Message queue store not available : postgresql://app:****@127.0.0.1:1/"));
  EXPECT_EQ(1u, linesWith(lines, "127.0.0.1"));
  EXPECT_EQ(1u, linesWith(lines, "refused"));
  EXPECT_EQ(0u, linesWith(lines, "hunter2"));
}

TEST_F(StoreEnv, PostgresUriStoreServesQueues)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  std::string uri = "postgresql://yelvo@127.0.0.1:" + std::to_string(pg->Port()) + "/postgres";
  ::setenv("YELVO_MQ_STORE", uri.c_str(), 1);
  Ends q("uri");
  ASSERT_FALSE(q.fmt.empty());
  ASSERT_TRUE(q.s && q.r);
  mqt::Msg m;
  m.body = "over tcp";
  ASSERT_EQ(MQ_OK, mqt::Send(q.s, m));
  mqt::RecvProps p;
  ASSERT_EQ(MQ_OK, mqt::Receive(q.r, 5000, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ("over tcp", p.Body());
}

TEST_F(StoreEnv, NewerSchemaIsRefusedWithAClearRecord)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  ASSERT_EQ(0, ymq_set_store_path(pg->Conninfo().c_str()));
  ASSERT_FALSE(mqt::Create("q").empty());
  ymq_shutdown();
  ASSERT_TRUE(pg->Sql("UPDATE yelvo_mq.meta SET value='99' WHERE key='schema_version'"));
  yelvo_test::LogCapture log;
  HRESULT hr = 0;
  mqt::FormatOf("q");
  mqt::Create("other", &hr);
  EXPECT_EQ(MQ_ERROR_SERVICE_NOT_AVAILABLE, hr);
  EXPECT_EQ(1u, linesWith(log.Lines(), "the store's schema version 99 is newer than this library's 1"));
}

TEST_F(StoreEnv, ConcurrentFirstOpensMakeOneSchema)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  std::vector<int> pids;
  for (int i = 0; i < 6; ++i)
    pids.push_back(mqt::Spawn({pg->Conninfo(), "create", "first" + std::to_string(i)}));
  for (int pid : pids)
  {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, mqt::WaitChild(pid, 60));
  }
  std::string n;
  ASSERT_TRUE(pg->Sql("SELECT count(*) FROM yelvo_mq.queues", &n));
  EXPECT_EQ("6", n);
  ASSERT_TRUE(pg->Sql("SELECT count(*) FROM yelvo_mq.meta WHERE key='schema_version'", &n));
  EXPECT_EQ("1", n);
}

TEST_F(StoreEnv, OnlyTheGivenNamesAndAddressesAreThisComputer)
{
  ::setenv("YELVO_MQ_COMPUTER", "alpha, 10.9.8.7", 1);
  EXPECT_TRUE(ymq_internal::IsLocalHost("."));
  EXPECT_TRUE(ymq_internal::IsLocalHost("ALPHA"));
  EXPECT_TRUE(ymq_internal::IsLocalHost("10.9.8.7"));
  EXPECT_FALSE(ymq_internal::IsLocalHost("127.0.0.1"));
  EXPECT_FALSE(ymq_internal::IsLocalHost("localhost"));
  EXPECT_EQ("alpha", ymq_internal::ComputerName());
  ::setenv("YELVO_MQ_COMPUTER", "alpha,127.0.0.1", 1);
  EXPECT_TRUE(ymq_internal::IsLocalHost("127.0.0.1"));
  ::unsetenv("YELVO_MQ_COMPUTER");
  EXPECT_TRUE(ymq_internal::IsLocalHost("127.0.0.1"));
  EXPECT_TRUE(ymq_internal::IsLocalHost("localhost"));
}

TEST_F(StoreEnv, ComputersSharingADatabaseKeepTheirOwnQueues)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  for (const char* who : {"alpha,10.0.0.1", "beta,10.0.0.2,10.0.0.3"})
  {
    ::setenv("YELVO_MQ_COMPUTER", who, 1);
    int pid = mqt::Spawn({pg->Conninfo(), "create", "same"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, mqt::WaitChild(pid, 60)) << who;
  }
  std::string n;
  ASSERT_TRUE(pg->Sql("SELECT count(*) FROM yelvo_mq.queues WHERE name_key='same'", &n));
  EXPECT_EQ("2", n);
  ASSERT_TRUE(pg->Sql("SELECT string_agg(name || '=' || addresses, ' ' ORDER BY name)"
                      " FROM yelvo_mq.computers", &n));
  EXPECT_EQ("alpha=10.0.0.1 beta=10.0.0.2,10.0.0.3", n);
}

namespace
{
// Gives the queue one entry: the account with mask.
void onlyEntry(const std::u16string& fmt, const char16_t* account, DWORD mask)
{
  alignas(8) unsigned char sd[40] = {0};
  alignas(8) unsigned char acl[1024] = {0};
  alignas(8) unsigned char sid[1024];
  WCHAR dom[80];
  DWORD sidLen = 1024, domLen = 80;
  SID_NAME_USE use;
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  InitializeAcl(reinterpret_cast<PACL>(acl), 1024, ACL_REVISION);
  ASSERT_TRUE(LookupAccountNameW(nullptr, account, sid, &sidLen, dom, &domLen, &use));
  AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, mask, sid);
  SetSecurityDescriptorDacl(sd, TRUE, reinterpret_cast<PACL>(acl), FALSE);
  ASSERT_EQ(MQ_OK, MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, sd));
}

// Runs one statement as role; *rows: rows returned or changed. False: refused with an error.
bool asRole(const yelvo_test::PgCluster& pg, const std::string& role, const std::string& sql,
            long long* rows, std::string* error)
{
  PGconn* c = PQconnectdb(pg.Conninfo("postgres", role).c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok)
  {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    *rows = st == PGRES_TUPLES_OK ? PQntuples(r) : std::atoll(PQcmdTuples(r));
    *error = PQresultErrorMessage(r);
    PQclear(r);
  }
  else
    *error = PQerrorMessage(c);
  PQfinish(c);
  return ok;
}
}  // namespace

// The database itself holds the queues' access lists: a role that may only
// send reaches no message by raw SQL, and changes no queue.
TEST_F(StoreEnv, SenderOnlyRoleIsRefusedAllButSendingInTheDatabase)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  ASSERT_EQ(0, ymq_set_store_path(pg->Conninfo().c_str()));
  std::u16string open = mqt::Create("guarded");  // Everyone may send
  std::u16string closed = mqt::Create("closed");
  ASSERT_FALSE(open.empty() || closed.empty());
  onlyEntry(closed, u"Administrators", MQSEC_QUEUE_GENERIC_ALL);
  QUEUEHANDLE s = mqt::Open(open, MQ_SEND_ACCESS);
  ASSERT_NE(nullptr, s);
  mqt::Msg m;
  m.body = "secret";
  ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  MQCloseQueue(s);
  ymq_shutdown();
  ASSERT_TRUE(pg->Sql("CREATE ROLE sender_only LOGIN; GRANT yelvo_mq_senders TO sender_only"));
  std::string id, closedId;
  ASSERT_TRUE(pg->Sql("SELECT id FROM yelvo_mq.queues WHERE name_key='guarded'", &id));
  ASSERT_TRUE(pg->Sql("SELECT id FROM yelvo_mq.queues WHERE name_key='closed'", &closedId));

  long long rows = -1;
  std::string err;
  const std::string add = "INSERT INTO yelvo_mq.messages(queue_id, journal, priority, app_specific,"
                          " label, body, delivery) VALUES(";
  EXPECT_TRUE(asRole(*pg, "sender_only", add + id + ", 0, 3, 0, '', 'sent', 0)", &rows, &err)) << err;
  EXPECT_EQ(1, rows);
  // Everything else: an error, or nothing seen and nothing changed.
  struct Case
  {
    std::string sql;
    bool error;
  } cases[] = {
      {"SELECT body FROM yelvo_mq.messages", false},
      {"SELECT body FROM yelvo_mq.messages WHERE queue_id = " + id + " FOR UPDATE", false},
      {"DELETE FROM yelvo_mq.messages", false},
      {"DELETE FROM yelvo_mq.messages WHERE queue_id = " + id + " RETURNING body", false},
      {"UPDATE yelvo_mq.messages SET body = 'x'", false},
      {"UPDATE yelvo_mq.queues SET null_dacl = true", false},
      {"UPDATE yelvo_mq.queues SET dacl = '', role_acl = 'sender_only:983103'", false},
      {"DELETE FROM yelvo_mq.queues", false},
      {"SELECT * FROM yelvo_mq.outgoing", false},
      {"TRUNCATE yelvo_mq.messages", true},
      {"ALTER TABLE yelvo_mq.messages DISABLE ROW LEVEL SECURITY", true},
      {"DROP POLICY messages_see ON yelvo_mq.messages", true},
      {"UPDATE yelvo_mq.meta SET value = '0'", true},
      {add + id + ", 1, 3, 0, '', 'into the journal', 0)", true},
      {add + closedId + ", 0, 3, 0, '', 'refused', 0)", true},
      {"INSERT INTO yelvo_mq.queues(computer, name_key, path, label, owner_sid, owner_role, dacl)"
       " VALUES('x', 'mine', 'p', '', 's', 'yelvo', '')", true},
  };
  for (const Case& c : cases)
  {
    bool ok = asRole(*pg, "sender_only", c.sql, &rows, &err);
    EXPECT_EQ(!c.error, ok) << c.sql << ": " << err;
    if (ok)
    {
      EXPECT_EQ(0, rows) << c.sql;
    }
  }
  std::string n;
  ASSERT_TRUE(pg->Sql("SELECT string_agg(convert_from(body, 'UTF8'), ',' ORDER BY seq) FROM yelvo_mq.messages", &n));
  EXPECT_EQ("secret,sent", n);
  ASSERT_TRUE(pg->Sql("SELECT count(*) FROM yelvo_mq.queues WHERE NOT null_dacl AND dacl <> ''", &n));
  EXPECT_EQ("2", n);
}

// A PostgreSQL store whose server restarts serves again once it is back,
// without the process opening the queue manager anew.
TEST_F(StoreEnv, PostgresStoreServesAgainAfterTheServerRestarts)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  ASSERT_EQ(0, ymq_set_store_path(pg->Conninfo().c_str()));
  Ends q("again");
  ASSERT_FALSE(q.fmt.empty());
  ASSERT_TRUE(q.s && q.r);
  mqt::Msg m;
  m.body = "before";
  ASSERT_EQ(MQ_OK, mqt::Send(q.s, m));
  std::string why;
  ASSERT_TRUE(pg->Stop(&why)) << why;
  m.body = "lost";
  EXPECT_EQ(MQ_ERROR_MESSAGE_STORAGE_FAILED, mqt::Send(q.s, m));
  ASSERT_TRUE(pg->Start(&why)) << why;
  m.body = "after";
  EXPECT_EQ(MQ_OK, mqt::Send(q.s, m));
  mqt::RecvProps p;
  std::vector<std::string> got;
  while (got.size() < 2 && mqt::Receive(q.r, 10000, MQ_ACTION_RECEIVE, nullptr, &p) == MQ_OK)
    got.push_back(p.Body());
  EXPECT_EQ((std::vector<std::string>{"before", "after"}), got);
}

// Statements that give up on another session's lock (lock_timeout) are
// contention, not a failure: a send and a receive made while the messages
// table is held wait and succeed once it is let go.
TEST_F(StoreEnv, PostgresLockTimeoutsAreWaitedOut)
{
  yelvo_test::PgCluster* pg = cluster();
  ASSERT_NE(nullptr, pg);
  std::string conninfo = pg->Conninfo() + " options='-c lock_timeout=50'";
  ::setenv("YELVO_MQ_STORE", conninfo.c_str(), 1);
  Ends q("held");
  ASSERT_FALSE(q.fmt.empty());
  ASSERT_TRUE(q.s && q.r);
  mqt::Msg m;
  m.body = "before";
  ASSERT_EQ(MQ_OK, mqt::Send(q.s, m));

  PGconn* holder = PQconnectdb(pg->Conninfo().c_str());
  ASSERT_EQ(CONNECTION_OK, PQstatus(holder));
  for (const char* sql : {"BEGIN", "LOCK TABLE yelvo_mq.messages IN ACCESS EXCLUSIVE MODE"})
  {
    PGresult* res = PQexec(holder, sql);
    ASSERT_EQ(PGRES_COMMAND_OK, PQresultStatus(res)) << PQerrorMessage(holder);
    PQclear(res);
  }
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    PQclear(PQexec(holder, "ROLLBACK"));
  });
  mqt::RecvProps p;
  EXPECT_EQ(MQ_OK, mqt::Receive(q.r, 20000, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ("before", p.Body());
  m.body = "during";
  EXPECT_EQ(MQ_OK, mqt::Send(q.s, m));
  release.join();
  PQfinish(holder);
  EXPECT_EQ(MQ_OK, mqt::Receive(q.r, 5000, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ("during", p.Body());
}
