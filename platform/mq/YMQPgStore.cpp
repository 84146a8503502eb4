// The PostgreSQL store: one database that many computers may share. Queues
// are keyed by (computer, name); every computer that opens the store is
// registered with its names and addresses. Waiting receivers are woken by
// LISTEN/NOTIFY on a second connection. Every text reaches SQL as a bound
// parameter.
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQStore.h"

namespace
{
using namespace ymq_internal;

// The role that an access-list entry names.
std::string RoleOf(const std::string& sid)
{
  // The access check in kSchema compares against "Everyone" and "ANONYMOUS LOGON" letter by
  // letter, so a change of these two spellings must be made in both places. An empty result means
  // that no role is known, and roleAcl leaves such an entry out.
  if (sid == "S-1-1-0")
    return "Everyone";
  if (sid == "S-1-5-7")
    return "ANONYMOUS LOGON";
  if (sid == "S-1-5-32-544")
    return "Administrators";
  if (sid == "S-1-5-18")
    return "SYSTEM";
  char buf[4096];
  if (sid.compare(0, 9, "S-1-22-1-") == 0)
  {
    struct passwd pw;
    struct passwd* res = nullptr;
    // The nine characters skipped are the prefix, so "S-1-22-1-1000" looks up user 1000. The name
    // found points into buf and is copied into the returned string before buf goes away.
    uid_t uid = static_cast<uid_t>(std::strtoul(sid.c_str() + 9, nullptr, 10));
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
      return res->pw_name;
  }
  if (sid.compare(0, 9, "S-1-22-2-") == 0)
  {
    struct group gr;
    struct group* res = nullptr;
    gid_t gid = static_cast<gid_t>(std::strtoul(sid.c_str() + 9, nullptr, 10));
    if (::getgrgid_r(gid, &gr, buf, sizeof buf, &res) == 0 && res != nullptr)
      return res->gr_name;
  }
  return std::string();
}

// Stored in yelvo_mq.meta when the tables are made and compared at each later open. A database
// with a higher number is refused; an equal or lower one is accepted.
const int kSchemaVersion = 1;
// Taken while the schema is made, so that concurrent first opens never race.
const long long kSchemaLock = 0x59656c766f4d51LL;  // "YelvoMQ"
const long long kForwardLock = 0x59656c766f4657LL;  // "YelvoFW"; with the computer
// The channel name is also spelled out in insertMessage and in the LISTEN of watchLoop. All three
// must agree, or watchers miss the wake-ups.
const char* kChannel = "yelvo_mq";

// Run as a whole inside makeSchema's transaction, and only when yelvo_mq.meta is missing, so an
// edit here does not reach a database that already has its tables. The functions run with their
// owner's rights, so they test session_user, which still names the connected role. The policy
// messages_lock lets a receiver take row locks with FOR UPDATE, while its false check refuses any
// real update of a message.
const char* kSchema =
    "CREATE SCHEMA IF NOT EXISTS yelvo_mq;"
    "CREATE TABLE yelvo_mq.meta(key text PRIMARY KEY, value text NOT NULL);"
    "CREATE TABLE yelvo_mq.computers(name_key text PRIMARY KEY, name text NOT NULL,"
    " addresses text NOT NULL, guid text NOT NULL UNIQUE,"
    " registered timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE yelvo_mq.queues(id bigserial PRIMARY KEY, computer text NOT NULL,"
    " name_key text NOT NULL, path text NOT NULL, label bytea NOT NULL,"
    " journal int NOT NULL DEFAULT 0, journal_quota bigint NOT NULL DEFAULT -1,"
    " multicast text, owner_sid text NOT NULL, owner_role name NOT NULL DEFAULT session_user,"
    " null_dacl boolean NOT NULL DEFAULT false, dacl text NOT NULL,"
    " role_acl text NOT NULL DEFAULT '', created bigint, UNIQUE(computer, name_key));"
    "CREATE INDEX queues_multicast ON yelvo_mq.queues(multicast);"
    "CREATE TABLE yelvo_mq.messages(seq bigserial PRIMARY KEY,"
    " queue_id bigint NOT NULL REFERENCES yelvo_mq.queues(id) ON DELETE CASCADE,"
    " journal int NOT NULL, priority int NOT NULL, app_specific bigint NOT NULL,"
    " label bytea NOT NULL, body bytea NOT NULL, delivery int NOT NULL, sent bigint,"
    " msg_id text UNIQUE);"
    "CREATE INDEX messages_order ON yelvo_mq.messages(queue_id, journal, priority DESC, seq);"
    "CREATE TABLE yelvo_mq.outgoing(seq bigserial PRIMARY KEY, computer text NOT NULL,"
    " owner_role name NOT NULL DEFAULT session_user,"
    " dest text NOT NULL, queue text NOT NULL, msg_id text UNIQUE NOT NULL, priority int NOT NULL,"
    " app_specific bigint NOT NULL, label bytea NOT NULL, body bytea NOT NULL,"
    " delivery int NOT NULL, sent bigint);"
    "CREATE INDEX outgoing_dest ON yelvo_mq.outgoing(computer, dest, seq);"
    // The access lists are enforced by the database for every role but the
    // tables' owner: rows of a queue are seen and changed only with the rights
    // its list gives the session's role. An account entry is the role of that
    // name, "Everyone" any member of yelvo_mq_senders, "ANONYMOUS LOGON" the
    // role yelvo_mq_anonymous; the queue's creator owns it.
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'yelvo_mq_senders') THEN"
    "  CREATE ROLE yelvo_mq_senders NOLOGIN; END IF;"
    " IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'yelvo_mq_anonymous') THEN"
    "  CREATE ROLE yelvo_mq_anonymous LOGIN; END IF;"
    " EXCEPTION WHEN insufficient_privilege THEN NULL; END $$;"
    "CREATE FUNCTION yelvo_mq.member_of(role text) RETURNS boolean LANGUAGE sql STABLE"
    " SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS"
    " $f$ SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_roles WHERE rolname = role)"
    " THEN pg_has_role(session_user, role, 'MEMBER') ELSE false END $f$;"
    "CREATE FUNCTION yelvo_mq.may(qid bigint, need bigint) RETURNS boolean LANGUAGE sql STABLE"
    " SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$"
    " SELECT coalesce((SELECT q.owner_role = session_user OR q.null_dacl OR"
    "  (coalesce((SELECT bit_or(split_part(e, ':', 2)::bigint)"
    "    FROM unnest(string_to_array(q.role_acl, ';')) AS e"
    "    WHERE CASE split_part(e, ':', 1)"
    "     WHEN 'Everyone' THEN yelvo_mq.member_of('yelvo_mq_senders')"
    "     WHEN 'ANONYMOUS LOGON' THEN session_user = 'yelvo_mq_anonymous'"
    "     ELSE split_part(e, ':', 1) <> '' AND yelvo_mq.member_of(split_part(e, ':', 1)) END),"
    "   0) & need) = need"
    "  FROM yelvo_mq.queues q WHERE q.id = qid), false) $f$;"
    "REVOKE ALL ON ALL TABLES IN SCHEMA yelvo_mq FROM PUBLIC;"
    "GRANT USAGE ON SCHEMA yelvo_mq TO PUBLIC;"
    "GRANT SELECT ON yelvo_mq.meta TO PUBLIC;"
    "GRANT SELECT, INSERT, UPDATE ON yelvo_mq.computers TO PUBLIC;"
    "GRANT SELECT, INSERT, UPDATE, DELETE ON yelvo_mq.queues, yelvo_mq.messages,"
    " yelvo_mq.outgoing TO PUBLIC;"
    "GRANT USAGE ON ALL SEQUENCES IN SCHEMA yelvo_mq TO PUBLIC;"
    "ALTER TABLE yelvo_mq.queues ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE yelvo_mq.messages ENABLE ROW LEVEL SECURITY;"
    "ALTER TABLE yelvo_mq.outgoing ENABLE ROW LEVEL SECURITY;"
    "CREATE POLICY queues_see ON yelvo_mq.queues FOR SELECT USING (true);"
    "CREATE POLICY queues_make ON yelvo_mq.queues FOR INSERT WITH CHECK (owner_role = session_user);"
    "CREATE POLICY queues_change ON yelvo_mq.queues FOR UPDATE USING (owner_role = session_user"
    " OR yelvo_mq.may(id, 16) OR yelvo_mq.may(id, 262144)) WITH CHECK (true);"
    "CREATE POLICY queues_drop ON yelvo_mq.queues FOR DELETE USING (owner_role = session_user"
    " OR yelvo_mq.may(id, 65536));"
    // Peek to see; send to add; receive (its delete right) to remove, lock or journal.
    "CREATE POLICY messages_see ON yelvo_mq.messages FOR SELECT USING (yelvo_mq.may(queue_id, 2));"
    "CREATE POLICY messages_add ON yelvo_mq.messages FOR INSERT WITH CHECK ("
    " (journal = 0 AND yelvo_mq.may(queue_id, 4)) OR (journal = 1 AND yelvo_mq.may(queue_id, 1)));"
    "CREATE POLICY messages_lock ON yelvo_mq.messages FOR UPDATE USING ("
    " yelvo_mq.may(queue_id, CASE WHEN journal = 0 THEN 1 ELSE 8 END)) WITH CHECK (false);"
    "CREATE POLICY messages_take ON yelvo_mq.messages FOR DELETE USING ("
    " yelvo_mq.may(queue_id, CASE WHEN journal = 0 THEN 1 ELSE 8 END));"
    "CREATE POLICY outgoing_own ON yelvo_mq.outgoing USING (owner_role = session_user);";

// readQueue picks these columns by position, so both must change together. The casts are needed
// because Result::i64 reads eight-byte integers only; a boolean has no direct cast to int8 and
// goes through int. A missing multicast group comes back as an empty string.
#define QUEUE_COLUMNS                                                                          \
  "id, path, label, journal::int8, journal_quota, coalesce(multicast, ''), owner_sid,"        \
  " null_dacl::int::int8, dacl"
// The order is fixed by readRow. takeHead lists the same six columns by hand and adds a seventh.
#define ROW_COLUMNS "seq, priority::int8, app_specific, label, body, delivery::int8"

// Results come in binary form: integers are cast to int8 in the statements.
class Result
{
public:
  // Takes ownership of the result, which is cleared by the destructor or by reset. A null result
  // is allowed and counts as a failed statement.
  explicit Result(PGresult* r = nullptr) : m_r(r) {}
  ~Result()
  {
    if (m_r)
      PQclear(m_r);
  }
  // Two copies would clear the same result twice.
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  void reset(PGresult* r)
  {
    if (m_r)
      PQclear(m_r);
    m_r = r;
  }
  bool ok() const
  {
    ExecStatusType s = m_r ? PQresultStatus(m_r) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  PGresult* get() const { return m_r; }
  int rows() const { return m_r ? PQntuples(m_r) : 0; }
  long long affected() const { return m_r ? std::atoll(PQcmdTuples(m_r)) : 0; }
  // Binary integers arrive with the highest byte first: the last two bytes 01 02 after six zeros
  // give 258. Null gives 0, and so does any other width, which is why an int column without its
  // cast would read as 0.
  long long i64(int row, int col) const
  {
    if (PQgetisnull(m_r, row, col) || PQgetlength(m_r, row, col) != 8)
      return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(m_r, row, col));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | p[i];
    return static_cast<long long>(v);
  }
  // The length comes from the result and not from a terminator, so zero bytes inside a message
  // body survive. Null and empty both come back as an empty string.
  std::string bytes(int row, int col) const
  {
    if (PQgetisnull(m_r, row, col))
      return std::string();
    return std::string(PQgetvalue(m_r, row, col), static_cast<size_t>(PQgetlength(m_r, row, col)));
  }
  std::string sqlState() const
  {
    const char* s = m_r ? PQresultErrorField(m_r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }

private:
  PGresult* m_r;
};

// Bound parameters: texts and numbers as text, byte strings in binary.
class Params
{
public:
  // The three vectors grow in step, one entry per parameter. The other adders go through this one
  // and then correct the last entry, and the order of calls gives $1, $2 and so on.
  Params& text(const std::string& v)
  {
    m_vals.push_back(v);
    m_null.push_back(false);
    m_fmt.push_back(0);
    return *this;
  }
  Params& num(long long v) { return text(std::to_string(v)); }
  Params& bytes(const std::string& v)
  {
    text(v);
    m_fmt.back() = 1;
    return *this;
  }
  Params& null()
  {
    text(std::string());
    m_null.back() = true;
    return *this;
  }
  int count() const { return static_cast<int>(m_vals.size()); }
  // The pointers lead into m_vals, so the object must stay alive and unchanged until the statement
  // has been sent. A null pointer stands for SQL NULL. The length matters for binary parameters;
  // text ones end at their terminator.
  void arrays(std::vector<const char*>* v, std::vector<int>* len, std::vector<int>* fmt) const
  {
    for (size_t i = 0; i < m_vals.size(); ++i)
    {
      v->push_back(m_null[i] ? nullptr : m_vals[i].data());
      len->push_back(static_cast<int>(m_vals[i].size()));
      fmt->push_back(m_fmt[i]);
    }
  }

private:
  std::vector<std::string> m_vals;
  std::vector<bool> m_null;
  std::vector<int> m_fmt;
};

// Statements go over m_db on the caller's thread, while watchLoop has its own thread and its own
// connection. There is no mutex here, and libpq lets one thread at a time use a connection, so
// calls that reach m_db must not overlap.
class PgStore : public Store
{
public:
  explicit PgStore(const std::string& conninfo) : m_conninfo(conninfo) {}
  ~PgStore() override
  {
    // The watcher thread reads members of this object, so it has to end before they are destroyed.
    stopWatch();
    if (m_db)
      PQfinish(m_db);
  }

  HRESULT open() override;
  const std::string& machineGuid() const override { return m_guid; }

  // Sends nothing to the server. It returns false when the connection is down and cannot be
  // restored; an error of BEGIN itself shows up at the first statement. With durable false, the
  // commit does not wait for the disk.
  bool begin(bool durable) override
  {
    reconnect();
    if (PQstatus(m_db) != CONNECTION_OK)
    {
      note();
      return false;
    }
    // Sent with the transaction's first statement, in one round trip.
    m_busy = false;
    m_inTxn = true;
    m_beginPending = true;
    m_durable = durable;
    return true;
  }
  bool commit() override
  {
    m_inTxn = false;
    if (m_beginPending)
    {
      m_beginPending = false;  // nothing ran: nothing to commit
      return true;
    }
    Result r(PQexec(m_db, "COMMIT"));
    // A failed statement turns COMMIT into ROLLBACK, which PostgreSQL reports as done.
    bool ok = r.ok() && std::strcmp(PQcmdStatus(r.get()), "COMMIT") == 0;
    if (!ok)
    {
      // The flag is kept once set: when an earlier statement met the contention, the COMMIT that
      // became a ROLLBACK carries no error code of its own.
      m_busy = m_busy || Contention(r.sqlState());
      note();
    }
    return ok;
  }
  bool busy() const override { return m_busy; }
  // A transaction whose first statement was never run exists only in the flags, so clearing them
  // is enough.
  void rollback() override
  {
    m_inTxn = false;
    if (m_beginPending)
    {
      m_beginPending = false;
      return;
    }
    Result r(PQexec(m_db, "ROLLBACK"));
  }

  // The result of run is not tested because readQueue refuses a failed one. False therefore means
  // either not found or an error; queueExists tells the two apart. An id that belongs to another
  // computer is not found.
  bool queueById(long long id, QueueRow* out) override
  {
    Result r;
    run(&r, "SELECT " QUEUE_COLUMNS " FROM yelvo_mq.queues WHERE id=$1 AND computer=$2",
        Params().num(id).text(m_computerKey));
    return readQueue(r, 0, out);
  }
  bool queueByName(const std::u16string& name, QueueRow* out) override
  {
    Result r;
    run(&r, "SELECT " QUEUE_COLUMNS " FROM yelvo_mq.queues WHERE computer=$1 AND name_key=$2",
        Params().text(m_computerKey).text(NameKey(name)));
    return readQueue(r, 0, out);
  }
  bool queuesByMulticast(const std::string& group, std::vector<QueueRow>* out) override
  {
    // Every computer that shares the database listens on the group.
    out->clear();
    Result r;
    if (!run(&r, "SELECT " QUEUE_COLUMNS " FROM yelvo_mq.queues WHERE multicast=$1 ORDER BY id",
             Params().text(group)))
      return false;
    for (int i = 0; i < r.rows(); ++i)
    {
      QueueRow q;
      readQueue(r, i, &q);
      out->push_back(q);
    }
    return true;
  }
  bool createQueue(const QueueProps& qp, const std::string& owner, bool nullDacl, const Dacl& dacl,
                   long long* id) override
  {
    // The parameters must follow the column list of the INSERT, $1 to $12. The owner role is not
    // among them: the column's default takes it from the session, as the policy on inserts
    // demands.
    Params p;
    p.text(m_computerKey).text(NameKey(qp.name)).text(qp.path).bytes(WideBlob(qp.label));
    p.num(qp.journal).num(qp.quota);
    // No group is stored as NULL, which no search by group can match.
    if (qp.mcast.empty())
      p.null();
    else
      p.text(qp.mcast);
    p.text(owner).text(nullDacl ? "true" : "false").text(DaclText(dacl));
    p.num(static_cast<long long>(::time(nullptr))).text(roleAcl(dacl));
    Result r;
    if (!run(&r,
             "INSERT INTO yelvo_mq.queues(computer, name_key, path, label, journal, journal_quota,"
             " multicast, owner_sid, null_dacl, dacl, created, role_acl)"
             " VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
             p) ||
        r.rows() != 1)
      return false;
    *id = r.i64(0, 0);
    return true;
  }
  // The foreign key's cascade removes the queue's messages too. The notification lets the watchers
  // of all computers on this database learn of it.
  bool deleteQueue(long long id) override
  {
    Result r;
    return run(&r, "DELETE FROM yelvo_mq.queues WHERE id=$1 AND computer=$2",
               Params().num(id).text(m_computerKey)) &&
           notify();
  }
  bool setDacl(long long id, const Dacl& dacl, bool nullDacl) override
  {
    Result r;
    // The list is kept in two forms, dacl for reading back and role_acl for the database's own
    // checks. They are written in one statement so that they cannot drift apart.
    return run(&r, "UPDATE yelvo_mq.queues SET dacl=$1, null_dacl=$2, role_acl=$4 WHERE id=$3",
               Params().text(DaclText(dacl)).text(nullDacl ? "true" : "false").num(id).text(roleAcl(dacl)));
  }
  // Each property present is a statement of its own. Without a surrounding transaction, a failure
  // halfway leaves the earlier ones changed. An empty multicast text takes the queue out of its
  // group.
  bool setQueueProps(long long id, const QueueProps& qp) override
  {
    Result r;
    if (qp.hasLabel &&
        !run(&r, "UPDATE yelvo_mq.queues SET label=$1 WHERE id=$2",
             Params().bytes(WideBlob(qp.label)).num(id)))
      return false;
    if (qp.hasJournal &&
        !run(&r, "UPDATE yelvo_mq.queues SET journal=$1 WHERE id=$2",
             Params().num(qp.journal).num(id)))
      return false;
    if (qp.hasQuota &&
        !run(&r, "UPDATE yelvo_mq.queues SET journal_quota=$1 WHERE id=$2",
             Params().num(qp.quota).num(id)))
      return false;
    if (qp.hasMcast)
    {
      Params p;
      if (qp.mcast.empty())
        p.null();
      else
        p.text(qp.mcast);
      if (!run(&r, "UPDATE yelvo_mq.queues SET multicast=$1 WHERE id=$2", p.num(id)))
        return false;
    }
    return true;
  }

  bool insertMessage(long long queue, const MessageRow& m, long long sent) override
  {
    Result r;
    Params p;
    p.num(queue).num(m.priority).num(static_cast<long long>(m.app)).bytes(WideBlob(m.label));
    p.bytes(m.body).num(m.delivery).num(sent);
    // The wake-up rides on the insert: one round trip.
    return run(&r,
               "WITH i AS (INSERT INTO yelvo_mq.messages(queue_id, journal, priority, app_specific,"
               " label, body, delivery, sent) VALUES($1, 0, $2, $3, $4, $5, $6, $7) RETURNING seq)"
               " SELECT pg_notify('yelvo_mq', '') FROM i",
               p) &&
           r.rows() == 1;
  }
  // The head is the highest priority and, within it, the lowest seq. Inside a transaction the row
  // stays locked until the end, so no second receiver can remove it meanwhile. Outside one, the
  // lock would be released as soon as the statement ended, so none is taken.
  bool headMessage(long long queue, bool journal, MessageRow* row) override
  {
    Result r;
    run(&r, m_inTxn ? "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE queue_id=$1 AND"
                      " journal=$2 ORDER BY priority DESC, seq LIMIT 1 FOR UPDATE"
                    : "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE queue_id=$1 AND"
                      " journal=$2 ORDER BY priority DESC, seq LIMIT 1",
        Params().num(queue).num(journal ? 1 : 0));
    return readRow(r, 0, row);
  }
  // The position is the pair of priority and seq, not a row. After priority 3 and seq 10 comes seq
  // 11 of priority 3, and once that priority is used up, the first message of priority 2. The
  // message last seen may have been removed in the meantime.
  bool messageAfter(long long queue, bool journal, int prio, long long seq,
                    MessageRow* row) override
  {
    Result r;
    run(&r,
        m_inTxn ? "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE queue_id=$1 AND journal=$2"
                  " AND (priority < $3 OR (priority = $3 AND seq > $4))"
                  " ORDER BY priority DESC, seq LIMIT 1 FOR UPDATE"
                : "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE queue_id=$1 AND journal=$2"
                  " AND (priority < $3 OR (priority = $3 AND seq > $4))"
                  " ORDER BY priority DESC, seq LIMIT 1",
        Params().num(queue).num(journal ? 1 : 0).num(prio).num(seq));
    return readRow(r, 0, row);
  }
  // The seq is unique by itself; the other two conditions keep a seq from another queue, or from
  // the journal, from matching.
  bool messageAt(long long queue, bool journal, long long seq, MessageRow* row) override
  {
    Result r;
    run(&r,
        m_inTxn ? "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE seq=$1 AND queue_id=$2"
                  " AND journal=$3 FOR UPDATE"
                : "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE seq=$1 AND queue_id=$2"
                  " AND journal=$3",
        Params().num(seq).num(queue).num(journal ? 1 : 0));
    return readRow(r, 0, row);
  }
  // False also means that the message was already gone. The quota counts units of 1024 bytes: with
  // quota 2 and 2000 bytes in the journal, a message of 48 bytes of body and label is still
  // copied, one of 49 is not. It leaves the queue either way. A negative quota sets no limit.
  bool removeMessage(long long queue, bool journal, const MessageRow& m) override
  {
    Result r;
    if (journal)
      return run(&r, "DELETE FROM yelvo_mq.messages WHERE seq=$1", Params().num(m.seq)) &&
             r.affected() == 1;
    // Removal and the journal's copy (when the queue keeps one within its
    // quota) in one statement.
    return run(&r,
               "WITH d AS (DELETE FROM yelvo_mq.messages WHERE seq=$1 RETURNING *),"
               " j AS (INSERT INTO yelvo_mq.messages(queue_id, journal, priority, app_specific,"
               " label, body, delivery, sent) SELECT d.queue_id, 1, d.priority, d.app_specific,"
               " d.label, d.body, d.delivery, d.sent FROM d JOIN yelvo_mq.queues q ON q.id = d.queue_id"
               " WHERE q.journal = 1 AND (q.journal_quota < 0 OR"
               " (SELECT coalesce(sum(length(x.body) + length(x.label)), 0) FROM yelvo_mq.messages x"
               " WHERE x.queue_id = $2 AND x.journal = 1) + length(d.body) + length(d.label)"
               " <= q.journal_quota * 1024) RETURNING 1)"
               " SELECT count(*)::int8 FROM d",
               Params().num(m.seq).num(queue)) &&
           r.rows() == 1 && r.i64(0, 0) == 1;
  }
  // Returns 1 when the message was taken, 0 when it exceeds a limit and stays in the queue with
  // row filled in, -1 when no unlocked message is there, -2 on an error and -3 inside a
  // transaction. A negative limit means none: with bodyMax 8, a body of 10 bytes gives 0.
  int takeHead(long long queue, long long bodyMax, long long labelMax, MessageRow* row) override
  {
    // The take sends its own BEGIN and COMMIT, which cannot be nested in a transaction of the
    // caller.
    if (m_inTxn)
      return -3;
    m_busy = false;
    reconnect();
    if (PQstatus(m_db) != CONNECTION_OK)
    {
      note();
      return -2;
    }
    // BEGIN, the take and COMMIT pipelined: one round trip. SKIP LOCKED: a
    // head another receiver is taking is left to it.
    m_inTxn = true;
    m_beginPending = true;
    m_commitToo = true;
    m_durable = false;
    Result r;
    bool ok = run(&r,
                  "WITH h AS (SELECT seq, priority, app_specific, label, body, delivery FROM yelvo_mq.messages"
                  " WHERE queue_id=$1 AND journal=0 ORDER BY priority DESC, seq LIMIT 1 FOR UPDATE SKIP LOCKED),"
                  " d AS (DELETE FROM yelvo_mq.messages m USING h WHERE m.seq = h.seq"
                  " AND ($2 < 0 OR coalesce(length(h.body), 0) <= $2)"
                  " AND ($3 < 0 OR coalesce(length(h.label), 0) <= $3) RETURNING m.*),"
                  " j AS (INSERT INTO yelvo_mq.messages(queue_id, journal, priority, app_specific,"
                  " label, body, delivery, sent) SELECT d.queue_id, 1, d.priority, d.app_specific,"
                  " d.label, d.body, d.delivery, d.sent FROM d JOIN yelvo_mq.queues q ON q.id = d.queue_id"
                  " WHERE q.journal = 1 AND (q.journal_quota < 0 OR"
                  " (SELECT coalesce(sum(length(x.body) + length(x.label)), 0) FROM yelvo_mq.messages x"
                  " WHERE x.queue_id = $1 AND x.journal = 1) + length(d.body) + length(d.label)"
                  " <= q.journal_quota * 1024) RETURNING 1)"
                  " SELECT h.seq, h.priority::int8, h.app_specific, h.label, h.body, h.delivery::int8,"
                  " (SELECT count(*) FROM d)::int8 FROM h",
                  Params().num(queue).num(bodyMax).num(labelMax));
    // Cleared whatever the outcome. When the statement cannot be prepared, run returns before it
    // has used up the pending BEGIN, and the next call would then send it by mistake.
    m_inTxn = false;
    m_beginPending = false;
    m_commitToo = false;
    if (!ok)
      return -2;
    if (!readRow(r, 0, row))
      return -1;
    // The seventh column counts the deleted rows, so it tells a message taken from one that was
    // merely looked at.
    return r.i64(0, 6) == 1 ? 1 : 0;
  }
  // Nothing is copied to the journal, and a queue that was already empty counts as success.
  bool purge(long long queue, bool journal) override
  {
    Result r;
    return run(&r, "DELETE FROM yelvo_mq.messages WHERE queue_id=$1 AND journal=$2",
               Params().num(queue).num(journal ? 1 : 0));
  }
  bool listMessages(long long queue, bool journal, std::vector<MessageRow>* out) override
  {
    out->clear();
    Result r;
    if (!run(&r,
             "SELECT " ROW_COLUMNS " FROM yelvo_mq.messages WHERE queue_id=$1 AND journal=$2"
             " ORDER BY priority DESC, seq",
             Params().num(queue).num(journal ? 1 : 0)))
      return false;
    for (int i = 0; i < r.rows(); ++i)
    {
      MessageRow m;
      readRow(r, i, &m);
      out->push_back(m);
    }
    return true;
  }

  // The message id is unique in the table, so adding the same id a second time fails.
  bool addOutgoing(const OutgoingRow& o) override
  {
    Result r;
    Params p;
    p.text(m_computerKey).text(o.dest).text(o.queue).text(o.msgId).num(o.m.priority);
    p.num(static_cast<long long>(o.m.app)).bytes(WideBlob(o.m.label)).bytes(o.m.body);
    p.num(o.m.delivery).num(o.sent);
    return run(&r,
               "INSERT INTO yelvo_mq.outgoing(computer, dest, queue, msg_id, priority, app_specific,"
               " label, body, delivery, sent) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
               p);
  }
  bool outgoingDestinations(std::vector<std::string>* out) override
  {
    out->clear();
    Result r;
    if (!run(&r, "SELECT DISTINCT dest FROM yelvo_mq.outgoing WHERE computer=$1",
             Params().text(m_computerKey)))
      return false;
    for (int i = 0; i < r.rows(); ++i)
      out->push_back(r.bytes(i, 0));
    return true;
  }
  // Returns at most max rows, oldest first and without regard to priority. The rows stay in the
  // table until removeOutgoing is given their seq numbers.
  bool outgoingFor(const std::string& dest, size_t max, std::vector<OutgoingRow>* out) override
  {
    out->clear();
    Result r;
    if (!run(&r,
             "SELECT seq, queue, msg_id, priority::int8, app_specific, label, body, delivery::int8,"
             " sent FROM yelvo_mq.outgoing WHERE computer=$1 AND dest=$2 ORDER BY seq LIMIT $3",
             Params().text(m_computerKey).text(dest).num(static_cast<long long>(max))))
      return false;
    for (int i = 0; i < r.rows(); ++i)
    {
      OutgoingRow o;
      o.seq = r.i64(i, 0);
      o.dest = dest;
      o.queue = r.bytes(i, 1);
      o.msgId = r.bytes(i, 2);
      o.m.priority = static_cast<int>(r.i64(i, 3));
      o.m.app = static_cast<unsigned long>(r.i64(i, 4));
      o.m.label = BlobWide(r.bytes(i, 5));
      o.m.body = r.bytes(i, 6);
      o.m.delivery = static_cast<int>(r.i64(i, 7));
      o.sent = r.i64(i, 8);
      out->push_back(o);
    }
    return true;
  }
  bool removeOutgoing(const std::vector<long long>& seqs) override
  {
    std::string list = "{";
    // Builds an array literal for a single parameter: 4 and 9 give "{4,9}". An empty list gives
    // "{}", which matches no row and still succeeds.
    for (size_t i = 0; i < seqs.size(); ++i)
      list += (i ? "," : "") + std::to_string(seqs[i]);
    list += "}";
    Result r;
    return run(&r, "DELETE FROM yelvo_mq.outgoing WHERE seq = ANY($1::bigint[])", Params().text(list));
  }
  // Returns at once, with false when another session holds the lock. The lock belongs to the
  // session: it outlives transactions and ends with the connection. The two-key form takes int
  // values, hence the masked constant and the hash of the computer's key. Two computers with the
  // same hash would merely shut each other out.
  bool lockForwarding() override
  {
    Result r;
    return run(&r, "SELECT pg_try_advisory_lock($1, hashtext($2))::int::int8",
               Params().num(static_cast<int>(kForwardLock & 0x7fffffff)).text(m_computerKey)) &&
           r.rows() == 1 && r.i64(0, 0) == 1;
  }
  void unlockForwarding() override
  {
    Result r;
    run(&r, "SELECT pg_advisory_unlock($1, hashtext($2))",
        Params().num(static_cast<int>(kForwardLock & 0x7fffffff)).text(m_computerKey));
  }
  bool computerKey(const std::string& host, std::string* key) override
  {
    // Each byte becomes one UTF-16 unit, which fits ASCII hosts, the sort that ParseFormatName
    // lets through. If a name and an address both match, the lowest name_key is chosen, so the
    // answer does not vary.
    std::u16string wide(host.begin(), host.end());
    Result r;
    if (!run(&r,
             "SELECT name_key FROM yelvo_mq.computers WHERE name_key=$1 OR"
             " $2 = ANY(string_to_array(addresses, ',')) ORDER BY name_key LIMIT 1",
             Params().text(NameKey(wide)).text(host)) ||
        r.rows() != 1)
      return false;
    *key = r.bytes(0, 0);
    return true;
  }
  bool queueOn(const std::string& computer, const std::u16string& name, QueueRow* out) override
  {
    Result r;
    run(&r, "SELECT " QUEUE_COLUMNS " FROM yelvo_mq.queues WHERE computer=$1 AND name_key=$2",
        Params().text(computer).text(NameKey(name)));
    return readQueue(r, 0, out);
  }
  // Returns 1 or 0, or -1 when the query failed. The id is looked for across all computers, unlike
  // in queueById.
  int queueExists(long long id) override
  {
    Result r;
    if (!run(&r, "SELECT 1::int8 FROM yelvo_mq.queues WHERE id=$1", Params().num(id)))
      return -1;
    return r.rows() == 1 ? 1 : 0;
  }

  bool watch(std::function<void()> changed) override;
  long long changeMark() override { return 0; }
  // Makes a round trip because PQstatus goes on reporting a good connection until some command has
  // failed on it.
  bool intact() override
  {
    Result r;
    return run(&r, "SELECT 1::int8", Params()) && r.rows() == 1;
  }
  std::string lastError() const override { return m_error; }

private:
  // libpq replaces its message with each new command, so this must run right after the failure.
  // The text is put on one line, and HidePassword goes over it before it is kept for lastError.
  void note(PGconn* c = nullptr)
  {
    const char* e = PQerrorMessage(c ? c : m_db);
    std::string text = e ? e : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    for (char& ch : text)
      if (ch == '\n')
        ch = ' ';
    m_error = HidePassword(m_conninfo, text);
  }

  // After the server went away (restart, fail-over): a new session, outside
  // any transaction, since one in flight is lost with the old one.
  void reconnect()
  {
    // In a transaction that has really begun, a new session would run the remaining statements
    // outside it. They are left to fail on the dead connection instead. A BEGIN that is still
    // pending has lost nothing, so reconnecting is allowed then.
    if ((m_inTxn && !m_beginPending) || m_db == nullptr || PQstatus(m_db) == CONNECTION_OK)
      return;
    PQreset(m_db);
    // Prepared statements ended with the old session; keeping their names would make later
    // executions fail.
    m_prepared.clear();
    if (PQstatus(m_db) == CONNECTION_OK)
    {
      Result q(PQexec(m_db, "SET client_min_messages TO warning"));
    }
  }

  // Runs sql (prepared once per connection) with the parameters.
  bool run(Result* out, const char* sql, const Params& p)
  {
    reconnect();
    std::vector<const char*> v;
    std::vector<int> len, fmt;
    p.arrays(&v, &len, &fmt);
    // The key is the address of the text, not its content. Statements must therefore be string
    // literals: a buffer used again for other SQL would run the old statement.
    auto it = m_prepared.find(sql);
    if (it == m_prepared.end())
    {
      // Names are "s0", "s1" and so on, by the size of the map. They stay unique because entries
      // are never removed singly, and the map is emptied only when the session's statements go
      // too.
      std::string name = "s" + std::to_string(m_prepared.size());
      Result prep(PQprepare(m_db, name.c_str(), sql, p.count(), nullptr));
      if (!prep.ok())
      {
        m_busy = m_busy || Contention(prep.sqlState());
        note();
        out->reset(nullptr);
        return false;
      }
      it = m_prepared.emplace(sql, name).first;
    }
    if (m_beginPending)
    {
      // Cleared before sending, so that just the first statement of the transaction carries the
      // BEGIN. The PQprepare above has by then gone out ahead of it.
      m_beginPending = false;
      out->reset(beginAnd(it->second, p.count(), v.data(), len.data(), fmt.data()));
    }
    else
      out->reset(PQexecPrepared(m_db, it->second.c_str(), p.count(), v.data(), len.data(),
                                fmt.data(), 1));
    if (!out->ok())
    {
      m_busy = m_busy || Contention(out->sqlState());
      note();
      return false;
    }
    return true;
  }

  // Failures that come from other transactions alone: the caller tries again.
  static bool Contention(const std::string& state)
  {
    // PostgreSQL's codes for a serialization failure, a deadlock and a lock that was not
    // available.
    return state == "40001" || state == "40P01" || state == "55P03";
  }

  // BEGIN (express: without waiting for the disk at commit) and the
  // statement, pipelined; the statement's result, or null when any failed.
  PGresult* beginAnd(const std::string& name, int n, const char* const* v, const int* len,
                     const int* fmt)
  {
    if (!PQenterPipelineMode(m_db))
      return nullptr;
    // The position of the caller's statement in the pipeline. A durable transaction sends BEGIN as
    // 0 and the statement as 1; an express one has SET LOCAL in between. The express take of
    // takeHead thus makes four queries, with COMMIT as number 3.
    int stmt = m_durable ? 1 : 2;
    int queries = stmt + (m_commitToo ? 2 : 1);
    bool sent = PQsendQueryParams(m_db, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                (m_durable || PQsendQueryParams(m_db, "SET LOCAL synchronous_commit TO off", 0,
                                                nullptr, nullptr, nullptr, nullptr, 0)) &&
                PQsendQueryPrepared(m_db, name.c_str(), n, v, len, fmt, 1) &&
                (!m_commitToo ||
                 PQsendQueryParams(m_db, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) &&
                PQpipelineSync(m_db);
    PGresult* last = nullptr;
    bool ok = sent;
    for (int q = 0; sent && q < queries; ++q)
    {
      bool any = false;
      // In pipeline mode a null ends the results of one query, not of the whole pipeline, so the
      // outer loop counts the queries.
      while (PGresult* res = PQgetResult(m_db))
      {
        any = true;
        ExecStatusType st = PQresultStatus(res);
        // A failed statement turns COMMIT into ROLLBACK, reported as done.
        if (q == stmt + 1 && st == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(res), "COMMIT") != 0)
          st = PGRES_FATAL_ERROR;
        // This result is kept for the caller, who must clear it. All others are cleared here.
        if (q == stmt && (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK))
        {
          if (last)
            PQclear(last);
          last = res;
          continue;
        }
        // After the first failure the server skips the remaining queries, and libpq reports them
        // as aborted. They arrive here too, but bring no error code of their own.
        if (st != PGRES_COMMAND_OK)
        {
          ok = false;
          const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
          if (state && Contention(state))
            m_busy = true;
          if (st == PGRES_FATAL_ERROR && m_error.empty())
            note();
        }
        PQclear(res);
      }
      if (!any)
        break;
    }
    // Up to and including the sync point.
    if (sent)
      while (PGresult* res = PQgetResult(m_db))
      {
        ExecStatusType st = PQresultStatus(res);
        PQclear(res);
        if (st == PGRES_PIPELINE_SYNC)
          break;
      }
    PQexitPipelineMode(m_db);
    // The statement may have succeeded and the COMMIT failed. Its result is dropped, or the caller
    // would take a message as removed although it is still in the queue.
    if (!ok && last)
    {
      PQclear(last);
      last = nullptr;
    }
    return last;
  }

  bool notify()
  {
    Result r;
    // Collapsed by PostgreSQL to one per transaction and delivered at commit.
    return run(&r, "SELECT pg_notify($1, '')", Params().text(kChannel));
  }

  static bool readQueue(const Result& r, int i, QueueRow* out)
  {
    // A failed or null result is refused before any column is read, which lets callers pass on the
    // outcome of run untested.
    if (!r.ok() || i >= r.rows())
      return false;
    out->id = r.i64(i, 0);
    out->path = r.bytes(i, 1);
    out->label = BlobWide(r.bytes(i, 2));
    out->journal = static_cast<int>(r.i64(i, 3));
    out->quota = r.i64(i, 4);
    out->multicast = r.bytes(i, 5);
    out->owner = r.bytes(i, 6);
    out->nullDacl = r.i64(i, 7) != 0;
    out->dacl = DaclParse(r.bytes(i, 8));
    return true;
  }
  static bool readRow(const Result& r, int i, MessageRow* row)
  {
    if (!r.ok() || i >= r.rows())
      return false;
    row->seq = r.i64(i, 0);
    row->priority = static_cast<int>(r.i64(i, 1));
    row->app = static_cast<unsigned long>(r.i64(i, 2));
    row->label = BlobWide(r.bytes(i, 3));
    row->body = r.bytes(i, 4);
    row->delivery = static_cast<int>(r.i64(i, 5));
    return true;
  }

  // The access list by role names, as the database checks it.
  static std::string roleAcl(const Dacl& dacl)
  {
    // Two entries become "Everyone:6;ann:2". The database joins the bits of all entries that fit
    // the session's role, so 6 satisfies a need of 4 but not of 1.
    std::string out;
    for (const auto& e : dacl)
    {
      std::string role = RoleOf(e.first);
      // The colon and the semicolon separate the fields, so a role name containing one would be
      // split wrongly. Such an entry is left out and grants nothing.
      if (role.empty() || role.find_first_of(":;") != std::string::npos)
        continue;
      if (!out.empty())
        out += ';';
      out += role + ":" + std::to_string(e.second);
    }
    return out;
  }

  bool makeSchema();
  bool registerComputer();
  void watchLoop(std::function<void()> changed);
  void stopWatch()
  {
    // The byte in the pipe wakes the thread from its poll. The pipe may be closed only after the
    // join, since the thread still waits on it. Without a running watcher, just the open ends are
    // closed.
    if (m_watcher.joinable())
    {
      char c = 1;
      ssize_t n = ::write(m_stopPipe[1], &c, 1);
      (void)n;
      m_watcher.join();
    }
    for (int& fd : m_stopPipe)
      if (fd >= 0)
      {
        ::close(fd);
        fd = -1;
      }
  }

  std::string m_conninfo;
  // Set by registerComputer, in the form that NameKey makes. The searches for this computer's own
  // queues filter on it, so they find nothing useful before open has succeeded.
  std::string m_computerKey;
  std::string m_guid;
  std::string m_error;
  PGconn* m_db = nullptr;
  bool m_inTxn = false;
  bool m_beginPending = false;  // begin() asked, not yet sent
  bool m_busy = false;          // this transaction failed for contention alone
  bool m_commitToo = false;     // the pending BEGIN's statement is the whole transaction
  bool m_durable = true;
  std::map<const char*, std::string> m_prepared;
  std::thread m_watcher;
  int m_stopPipe[2] = {-1, -1};
};

// The lock is taken first, then the tables are looked for and made or their version checked, and
// the lock is released last, after COMMIT. A second computer opening at the same time waits and
// then finds the finished tables.
bool PgStore::makeSchema()
{
  Result r;
  if (!run(&r, "SELECT pg_advisory_lock($1)", Params().num(kSchemaLock)))
    return false;
  bool ok = false;
  Result v;
  if (run(&v, "SELECT to_regclass('yelvo_mq.meta') IS NOT NULL", Params()) && v.rows() == 1)
  {
    // In binary form a boolean is a single byte, 1 for true. to_regclass gives null for a missing
    // table instead of an error.
    bool exists = v.bytes(0, 0) == std::string(1, '\1');
    if (!exists)
    {
      Result t(PQexec(m_db, "BEGIN"));
      // Plain PQexec, since a prepared statement can hold one command only and this text holds
      // many.
      Result s(PQexec(m_db, kSchema));
      ok = t.ok() && s.ok();
      if (!ok)
        note();
      Result ins;
      // Written in the same transaction as the tables, so that they do not exist without a
      // version.
      ok = ok && run(&ins, "INSERT INTO yelvo_mq.meta(key, value) VALUES('schema_version', $1)",
                     Params().num(kSchemaVersion));
      Result c(PQexec(m_db, ok ? "COMMIT" : "ROLLBACK"));
      ok = ok && c.ok();
    }
    else
    {
      Result ver;
      if (run(&ver, "SELECT value FROM yelvo_mq.meta WHERE key='schema_version'", Params()) &&
          ver.rows() == 1)
      {
        int found = std::atoi(ver.bytes(0, 0).c_str());
        ok = found <= kSchemaVersion;
        if (!ok)
          m_error = "the store's schema version " + std::to_string(found) +
                    " is newer than this library's " + std::to_string(kSchemaVersion);
      }
      else
        m_error = "the store has no schema version";
    }
  }
  Result u;
  run(&u, "SELECT pg_advisory_unlock($1)", Params().num(kSchemaLock));
  m_prepared.clear();  // statements prepared before the tables existed
  // Frees the names on the server as well; with the map empty, counting starts at "s0" again and
  // would collide with the old statements.
  Result d(PQexec(m_db, "DEALLOCATE ALL"));
  return ok;
}

// Adds this computer or refreshes its row. The new GUID is used only for a first registration: on
// a conflict the stored one is left alone and returned, so the computer keeps the same GUID each
// time it opens the store.
bool PgStore::registerComputer()
{
  std::vector<std::string> id = ComputerIdentity();
  std::string addresses;
  for (size_t i = 1; i < id.size(); ++i)
    addresses += (i > 1 ? "," : "") + id[i];
  std::u16string wide(id[0].begin(), id[0].end());
  m_computerKey = NameKey(wide);
  std::string guid;
  if (!RandomGuid(&guid))
    return false;
  Result r;
  if (!run(&r,
           "INSERT INTO yelvo_mq.computers(name_key, name, addresses, guid) VALUES($1, $2, $3, $4)"
           " ON CONFLICT (name_key) DO UPDATE SET name=EXCLUDED.name, addresses=EXCLUDED.addresses,"
           " registered=now() RETURNING guid",
           Params().text(m_computerKey).text(id[0]).text(addresses).text(guid)) ||
      r.rows() != 1)
    return false;
  m_guid = r.bytes(0, 0);
  return true;
}

// A second call on an open store returns at once. Every failure closes the connection and sets
// m_db back to null, so that open can be tried again from the start.
HRESULT PgStore::open()
{
  if (m_db != nullptr)
    return MQ_OK;
  m_db = PQconnectdb(m_conninfo.c_str());
  if (m_db == nullptr)
  {
    m_error = "out of memory";
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (PQstatus(m_db) != CONNECTION_OK)
  {
    // The message belongs to the connection, so it has to be copied before PQfinish.
    note();
    PQfinish(m_db);
    m_db = nullptr;
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // Keeps notices, such as the one for a schema that already exists, from being printed to stderr
  // by libpq.
  Result q(PQexec(m_db, "SET client_min_messages TO warning"));
  if (!makeSchema() || !registerComputer())
  {
    // makeSchema may have left a more exact reason, such as a version that is too new; libpq's
    // message must not replace it.
    if (m_error.empty())
      note();
    PQfinish(m_db);
    m_db = nullptr;
    m_prepared.clear();
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return MQ_OK;
}

// True means that the thread has started, not that it is connected. The callback runs on that
// thread. It must not be called again while a watcher runs, since assigning over a running
// std::thread ends the process.
bool PgStore::watch(std::function<void()> changed)
{
  if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  try
  {
    m_watcher = std::thread(&PgStore::watchLoop, this, changed);
  }
  catch (...)
  {
    // No thread exists at this point, so this just closes the pipe.
    stopWatch();
    return false;
  }
  return true;
}

void PgStore::watchLoop(std::function<void()> changed)
{
  unsigned backoffMs = 100;
  for (;;)
  {
    // A connection of its own, because this thread waits on it while m_db serves the callers.
    PGconn* c = PQconnectdb(m_conninfo.c_str());
    bool up = c != nullptr && PQstatus(c) == CONNECTION_OK;
    if (up)
    {
      // LISTEN must come before the first call of changed. In the other order, a message sent
      // between the two would wake nobody.
      Result l(PQexec(c, "LISTEN yelvo_mq"));
      up = l.ok();
    }
    if (up)
    {
      backoffMs = 100;
      // Whatever happened while we were not listening.
      changed();
      for (;;)
      {
        pollfd fds[2] = {{PQsocket(c), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
          continue;
        // The stop byte ends the thread, and so does an error of poll other than an interrupted
        // call.
        if (n < 0 || (fds[1].revents & POLLIN))
        {
          PQfinish(c);
          return;
        }
        if (!PQconsumeInput(c))
          break;
        bool got = false;
        // All waiting notifications are read before changed is called once, so a burst of messages
        // causes one wake-up.
        while (PGnotify* note = PQnotifies(c))
        {
          got = true;
          PQfreemem(note);
        }
        if (got)
          changed();
      }
    }
    if (c)
      PQfinish(c);
    // Server away: wait before trying again, but leave at once when stopped.
    pollfd stop = {m_stopPipe[0], POLLIN, 0};
    // Zero means that the time ran out with no stop byte. The pauses grow from 100 ms to 200, 400,
    // 800, 1600 and 3200 and then stay at 5000; a successful LISTEN sets them back to 100.
    if (::poll(&stop, 1, static_cast<int>(backoffMs)) != 0)
      return;
    backoffMs = std::min(backoffMs * 2, 5000u);
  }
}
}  // namespace

std::unique_ptr<ymq_internal::Store> ymq_internal::MakePgStore(const std::string& conninfo)
{
  // Gives a null pointer when memory runs out. The store is not connected yet: open does that and
  // reports its errors.
  return std::unique_ptr<Store>(new (std::nothrow) PgStore(conninfo));
}
