// The embedded store: one SQLite file (WAL) in a private directory, shared by
// every process of the user.
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQStore.h"
#include "platform/win32/YWinInternal.h"


namespace
{
using namespace ymq_internal;

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS queues(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name_key TEXT UNIQUE NOT NULL, path TEXT NOT NULL, label BLOB,"
    " journal INTEGER NOT NULL DEFAULT 0, journal_quota INTEGER NOT NULL DEFAULT -1,"
    " multicast TEXT, owner_sid TEXT NOT NULL, null_dacl INTEGER NOT NULL DEFAULT 0,"
    " dacl TEXT NOT NULL, created INTEGER);"
    "CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " queue_id INTEGER NOT NULL REFERENCES queues(id) ON DELETE CASCADE,"
    " journal INTEGER NOT NULL, priority INTEGER NOT NULL, app_specific INTEGER NOT NULL,"
    " label BLOB, body BLOB, delivery INTEGER NOT NULL, sent INTEGER);"
    "CREATE INDEX IF NOT EXISTS messages_order ON messages(queue_id, journal, priority DESC, seq);"
    "CREATE INDEX IF NOT EXISTS queues_multicast ON queues(multicast);";

#define QUEUE_COLUMNS "id, path, label, journal, journal_quota, multicast, owner_sid, null_dacl, dacl"
#define ROW_COLUMNS "seq, priority, app_specific, label, body, delivery"

bool secureDirectory(const std::string& dir)
{
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0)
    return false;
  // A link, a directory of another user or one that others may write to could
  // hand our queues to someone else.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0)
    return false;
  return true;
}

class SqliteStore : public Store
{
public:
  explicit SqliteStore(const std::string& dir) : m_dir(dir) {}
  ~SqliteStore() override { close(); }

  HRESULT open() override;
  const std::string& machineGuid() const override { return m_guid; }

  bool begin(bool durable) override
  {
    setSync(durable ? 2 : 1);
    return exec("BEGIN IMMEDIATE");
  }
  bool commit() override
  {
    if (exec("COMMIT"))
      return true;
    exec("ROLLBACK");
    return false;
  }
  void rollback() override { exec("ROLLBACK"); }

  bool queueById(long long id, QueueRow* out) override
  {
    Stmt q(*this, "SELECT " QUEUE_COLUMNS " FROM queues WHERE id=?1");
    q.bind(1, id);
    return readQueue(q, out);
  }
  bool queueByName(const std::u16string& name, QueueRow* out) override
  {
    Stmt q(*this, "SELECT " QUEUE_COLUMNS " FROM queues WHERE name_key=?1");
    q.bind(1, NameKey(name));
    return readQueue(q, out);
  }
  bool queuesByMulticast(const std::string& group, std::vector<QueueRow>* out) override
  {
    out->clear();
    Stmt q(*this, "SELECT " QUEUE_COLUMNS " FROM queues WHERE multicast=?1 ORDER BY id");
    q.bind(1, group);
    QueueRow qr;
    while (readQueue(q, &qr))
      out->push_back(qr);
    return true;
  }
  bool createQueue(const QueueProps& qp, const std::string& owner, bool nullDacl, const Dacl& dacl,
                   long long* id) override
  {
    Stmt ins(*this,
             "INSERT INTO queues(name_key, path, label, journal, journal_quota, multicast,"
             " owner_sid, null_dacl, dacl, created) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    ins.bind(1, NameKey(qp.name)).bind(2, qp.path);
    std::string label = WideBlob(qp.label);
    ins.bindBlob(3, label.data(), label.size());
    ins.bind(4, qp.journal).bind(5, qp.quota);
    if (qp.mcast.empty())
      ins.bindNull(6);
    else
      ins.bind(6, qp.mcast);
    ins.bind(7, owner).bind(8, nullDacl ? 1 : 0).bind(9, DaclText(dacl));
    ins.bind(10, static_cast<long long>(::time(nullptr)));
    if (ins.step() != SQLITE_DONE)
      return false;
    *id = sqlite3_last_insert_rowid(m_db);
    return true;
  }
  bool deleteQueue(long long id) override
  {
    Stmt del(*this, "DELETE FROM queues WHERE id=?1");
    return del.bind(1, id).step() == SQLITE_DONE;
  }
  bool setDacl(long long id, const Dacl& dacl, bool nullDacl) override
  {
    Stmt up(*this, "UPDATE queues SET dacl=?1, null_dacl=?2 WHERE id=?3");
    up.bind(1, DaclText(dacl)).bind(2, nullDacl ? 1 : 0).bind(3, id);
    return up.step() == SQLITE_DONE;
  }
  bool setQueueProps(long long id, const QueueProps& qp) override;

  bool insertMessage(long long queue, const MessageRow& m, long long sent) override
  {
    std::string label = WideBlob(m.label);
    Stmt ins(*this,
             "INSERT INTO messages(queue_id, journal, priority, app_specific, label, body,"
             " delivery, sent) VALUES(?1, 0, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.bind(1, queue).bind(2, m.priority).bind(3, static_cast<long long>(m.app));
    ins.bindBlob(4, label.data(), label.size()).bindBlob(5, m.body.data(), m.body.size());
    ins.bind(6, m.delivery).bind(7, sent);
    return ins.step() == SQLITE_DONE;
  }
  bool headMessage(long long queue, bool journal, MessageRow* row) override
  {
    Stmt q(*this, "SELECT " ROW_COLUMNS " FROM messages WHERE queue_id=?1 AND journal=?2"
                  " ORDER BY priority DESC, seq LIMIT 1");
    q.bind(1, queue).bind(2, journal ? 1 : 0);
    return readRow(q, row);
  }
  bool messageAfter(long long queue, bool journal, int prio, long long seq,
                    MessageRow* row) override
  {
    Stmt q(*this, "SELECT " ROW_COLUMNS " FROM messages WHERE queue_id=?1 AND journal=?2"
                  " AND (priority < ?3 OR (priority = ?3 AND seq > ?4))"
                  " ORDER BY priority DESC, seq LIMIT 1");
    q.bind(1, queue).bind(2, journal ? 1 : 0).bind(3, prio).bind(4, seq);
    return readRow(q, row);
  }
  bool messageAt(long long queue, bool journal, long long seq, MessageRow* row) override
  {
    Stmt q(*this,
           "SELECT " ROW_COLUMNS " FROM messages WHERE seq=?1 AND queue_id=?2 AND journal=?3");
    q.bind(1, seq).bind(2, queue).bind(3, journal ? 1 : 0);
    return readRow(q, row);
  }
  bool removeMessage(long long queue, bool journal, const MessageRow& m) override
  {
    if (!journal && !journalCopy(queue, m))
      return false;
    Stmt del(*this, "DELETE FROM messages WHERE seq=?1");
    del.bind(1, m.seq);
    return del.step() == SQLITE_DONE && sqlite3_changes(m_db) == 1;
  }
  bool purge(long long queue, bool journal) override
  {
    Stmt del(*this, "DELETE FROM messages WHERE queue_id=?1 AND journal=?2");
    del.bind(1, queue).bind(2, journal ? 1 : 0);
    return del.step() == SQLITE_DONE;
  }
  bool listMessages(long long queue, bool journal, std::vector<MessageRow>* out) override
  {
    out->clear();
    Stmt s(*this, "SELECT " ROW_COLUMNS " FROM messages WHERE queue_id=?1 AND journal=?2"
                  " ORDER BY priority DESC, seq");
    s.bind(1, queue).bind(2, journal ? 1 : 0);
    MessageRow row;
    while (readRow(s, &row))
      out->push_back(row);
    return true;
  }

  bool watch(std::function<void()>) override { return false; }
  long long changeMark() override
  {
    Stmt q(*this, "PRAGMA data_version");
    return q.step() == SQLITE_ROW ? q.i64(0) : -1;
  }
  bool intact() override
  {
    Stmt s(*this, "PRAGMA integrity_check");
    return s.step() == SQLITE_ROW && s.text(0) == "ok";
  }

private:
  class Stmt
  {
  public:
    Stmt(SqliteStore& st, const char* sql) : m_stmt(nullptr)
    {
      auto it = st.m_stmts.find(sql);
      if (it != st.m_stmts.end())
        m_stmt = it->second;
      else if (sqlite3_prepare_v3(st.m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt,
                                  nullptr) == SQLITE_OK)
        st.m_stmts[sql] = m_stmt;
      else
        m_stmt = nullptr;
    }
    ~Stmt()
    {
      if (m_stmt != nullptr)
      {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
      }
    }
    Stmt& bind(int i, long long v)
    {
      if (m_stmt)
        sqlite3_bind_int64(m_stmt, i, v);
      return *this;
    }
    Stmt& bind(int i, const std::string& v)
    {
      if (m_stmt)
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& bindBlob(int i, const void* p, size_t n)
    {
      if (m_stmt)
        sqlite3_bind_blob(m_stmt, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& bindNull(int i)
    {
      if (m_stmt)
        sqlite3_bind_null(m_stmt, i);
      return *this;
    }
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    long long i64(int c) { return sqlite3_column_int64(m_stmt, c); }
    std::string text(int c)
    {
      const unsigned char* t = sqlite3_column_text(m_stmt, c);
      return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(m_stmt, c))
               : std::string();
    }
    std::string blob(int c)
    {
      const void* b = sqlite3_column_blob(m_stmt, c);
      return b ? std::string(static_cast<const char*>(b), sqlite3_column_bytes(m_stmt, c))
               : std::string();
    }
    std::u16string wide(int c) { return BlobWide(blob(c)); }

  private:
    sqlite3_stmt* m_stmt;
  };

  bool exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  void setSync(int level)
  {
    if (m_sync == level)
      return;
    exec(level == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    m_sync = level;
  }

  void close()
  {
    for (auto& s : m_stmts)
      sqlite3_finalize(s.second);
    m_stmts.clear();
    if (m_db != nullptr)
      sqlite3_close(m_db);
    m_db = nullptr;
    m_sync = -1;
  }

  static bool readQueue(Stmt& q, QueueRow* out)
  {
    if (q.step() != SQLITE_ROW)
      return false;
    out->id = q.i64(0);
    out->path = q.text(1);
    out->label = q.wide(2);
    out->journal = static_cast<int>(q.i64(3));
    out->quota = q.i64(4);
    out->multicast = q.text(5);
    out->owner = q.text(6);
    out->nullDacl = q.i64(7) != 0;
    out->dacl = DaclParse(q.text(8));
    return true;
  }

  static bool readRow(Stmt& q, MessageRow* row)
  {
    if (q.step() != SQLITE_ROW)
      return false;
    row->seq = q.i64(0);
    row->priority = static_cast<int>(q.i64(1));
    row->app = static_cast<unsigned long>(q.i64(2));
    row->label = q.wide(3);
    row->body = q.blob(4);
    row->delivery = static_cast<int>(q.i64(5));
    return true;
  }

  // The journal keeps removed messages while it is under its quota.
  bool journalCopy(long long queue, const MessageRow& row)
  {
    Stmt qq(*this, "SELECT journal, journal_quota FROM queues WHERE id=?1");
    qq.bind(1, queue);
    if (qq.step() != SQLITE_ROW)
      return true;
    if (qq.i64(0) != 1)
      return true;
    long long quota = qq.i64(1);
    if (quota >= 0)
    {
      Stmt used(*this, "SELECT COALESCE(SUM(length(body) + length(label)), 0) FROM messages"
                       " WHERE queue_id=?1 AND journal=1");
      used.bind(1, queue);
      long long bytes = used.step() == SQLITE_ROW ? used.i64(0) : 0;
      if (bytes + static_cast<long long>(row.body.size() + row.label.size() * 2) > quota * 1024)
        return true;
    }
    Stmt ins(*this,
             "INSERT INTO messages(queue_id, journal, priority, app_specific, label, body,"
             " delivery, sent) SELECT queue_id, 1, priority, app_specific, label, body, delivery,"
             " sent FROM messages WHERE seq=?1");
    ins.bind(1, row.seq);
    return ins.step() == SQLITE_DONE;
  }

  std::string m_dir;
  std::string m_guid;
  sqlite3* m_db = nullptr;
  int m_sync = -1;  // the connection's current PRAGMA synchronous
  std::map<const char*, sqlite3_stmt*> m_stmts;
};

HRESULT SqliteStore::open()
{
  if (m_db != nullptr)
    return MQ_OK;
  if (!secureDirectory(m_dir))
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::string file = m_dir + "/queues.db";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  struct stat st;
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              st.st_nlink == 1;
  if (good && (st.st_mode & 077) != 0)
    good = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!good)
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (sqlite3_open_v2(file.c_str(), &m_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
  {
    close();
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  sqlite3_busy_timeout(m_db, 5000);
  // Switching a new store to WAL answers "database is locked" at once, without
  // the busy handler, while another process opens it too: try again briefly.
  bool wal = exec("PRAGMA journal_mode=WAL");
  for (int i = 0; !wal && i < 200; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wal = exec("PRAGMA journal_mode=WAL");
  }
  // Checkpoints sync the store; fewer of them keep express sends cheap.
  bool ok = wal && exec("PRAGMA foreign_keys=ON") && exec("PRAGMA wal_autocheckpoint=8000");
  if (ok)
  {
    ok = begin(true);
    bool inTxn = ok;
    ok = ok && exec(kSchema);
    std::string guid;
    if (ok)
    {
      Stmt q(*this, "SELECT value FROM meta WHERE key='machine_guid'");
      if (q.step() == SQLITE_ROW)
        guid = q.text(0);
    }
    if (ok && guid.empty())
    {
      ok = RandomGuid(&guid);
      if (ok)
      {
        Stmt ins(*this, "INSERT INTO meta(key, value) VALUES('machine_guid', ?1)");
        ok = ins.bind(1, guid).step() == SQLITE_DONE;
        Stmt ver(*this, "INSERT OR REPLACE INTO meta(key, value) VALUES('schema_version', '1')");
        ok = ok && ver.step() == SQLITE_DONE;
      }
    }
    if (ok)
      ok = commit();
    else if (inTxn)
      rollback();
    m_guid = guid;
  }
  if (!ok)
  {
    close();
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return MQ_OK;
}

bool SqliteStore::setQueueProps(long long id, const QueueProps& qp)
{
  if (qp.hasLabel)
  {
    std::string label = WideBlob(qp.label);
    Stmt up(*this, "UPDATE queues SET label=?1 WHERE id=?2");
    up.bindBlob(1, label.data(), label.size()).bind(2, id);
    if (up.step() != SQLITE_DONE)
      return false;
  }
  if (qp.hasJournal)
  {
    Stmt up(*this, "UPDATE queues SET journal=?1 WHERE id=?2");
    if (up.bind(1, qp.journal).bind(2, id).step() != SQLITE_DONE)
      return false;
  }
  if (qp.hasQuota)
  {
    Stmt up(*this, "UPDATE queues SET journal_quota=?1 WHERE id=?2");
    if (up.bind(1, qp.quota).bind(2, id).step() != SQLITE_DONE)
      return false;
  }
  if (qp.hasMcast)
  {
    Stmt up(*this, "UPDATE queues SET multicast=?1 WHERE id=?2");
    if (qp.mcast.empty())
      up.bindNull(1);
    else
      up.bind(1, qp.mcast);
    if (up.bind(2, id).step() != SQLITE_DONE)
      return false;
  }
  return true;
}
}  // namespace

std::unique_ptr<ymq_internal::Store> ymq_internal::MakeSqliteStore(const std::string& dir)
{
  return std::unique_ptr<Store>(new (std::nothrow) SqliteStore(dir));
}
