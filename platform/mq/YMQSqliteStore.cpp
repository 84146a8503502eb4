// The embedded store: one SQLite file (WAL) in a private directory, shared by
// every process of the user. Beside it, queues.sync (YMQShared.h) carries the
// processes' wake-ups, write lock hand-overs and group commits: commits never
// sync under the write lock; a durable one syncs the log afterwards, once for
// all who committed before that sync began.
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/CY_YELVO_Logger.h"
#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQShared.h"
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
    "CREATE INDEX IF NOT EXISTS queues_multicast ON queues(multicast);"
    "CREATE TABLE IF NOT EXISTS outgoing(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " dest TEXT NOT NULL, queue TEXT NOT NULL, msg_id TEXT UNIQUE NOT NULL,"
    " priority INTEGER NOT NULL, app_specific INTEGER NOT NULL, label BLOB, body BLOB,"
    " delivery INTEGER NOT NULL, sent INTEGER);"
    "CREATE INDEX IF NOT EXISTS outgoing_dest ON outgoing(dest, seq);";

#define QUEUE_COLUMNS "id, path, label, journal, journal_quota, multicast, owner_sid, null_dacl, dacl"
#define ROW_COLUMNS "seq, priority, app_specific, label, body, delivery"

// Log pages after which a checkpoint copies them into the file; the log is
// cut back to kLogLimit when it starts over.
const int kCheckpointPages = 4096;
const long long kLogLimit = 4 * 1024 * 1024;
// Bytes removed between two looks at the free pages, and the free pages kept
// beyond the live ones.
const long long kVacuumStep = 1024 * 1024;
const long long kSpareFreePages = 1024;
// How long opening waits out other writers before it gives up, and how long
// one begin sleeps for the write lock before it answers busy.
const int kOpenPatienceMs = 60000;
const int kLockWaitMs = 50;

const char kOpenFunc[] = "YMQSqliteStore::open";

std::string errText(int err) { return std::strerror(err); }

// One ERROR record per refusal: the cause and the path. The same refusal
// again (a caller that keeps trying) is not written twice in a row.
void refuse(const std::string& cause, int err)
{
  static std::mutex* lock = new std::mutex;
  static std::string* last = new std::string;
  std::string text = "The Message Queues service is not available: " + cause;
  {
    std::lock_guard<std::mutex> guard(*lock);
    if (*last == text)
      return;
    *last = text;
  }
  YLogActivity(kOpenFunc, "", err, YLOG_WARNING, YLOG_ERROR, text.c_str(), static_cast<unsigned>(text.size()));
}

bool secureDirectory(const std::string& dir)
{
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
  {
    int e = errno;
    refuse("cannot create the store directory " + dir + ": " + errText(e), e);
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0)
  {
    int e = errno;
    refuse("cannot examine the store directory " + dir + ": " + errText(e), e);
    return false;
  }
  // A link, a directory of another user or one that others may write to could
  // hand our queues to someone else.
  if (S_ISLNK(st.st_mode))
    refuse("the store directory " + dir + " is a symbolic link", 0);
  else if (!S_ISDIR(st.st_mode))
    refuse("the store directory " + dir + " is not a directory", 0);
  else if (st.st_uid != ::geteuid())
    refuse("the store directory " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", 0);
  else if ((st.st_mode & 022) != 0)
  {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refuse("the store directory " + dir + " may be written by its group or others (mode " + mode + ")", 0);
  }
  else
    return true;
  return false;
}

// The log's descriptor and the shared area live as long as any durability
// waiter that uses them.
struct Durable
{
  ymq_shared::Area area;
  int logFd = -1;
  ~Durable()
  {
    if (logFd >= 0)
      ::close(logFd);
  }
};

class SqliteStore : public Store
{
public:
  explicit SqliteStore(const std::string& dir) : m_dir(dir) {}
  ~SqliteStore() override { close(); }

  HRESULT open() override;
  const std::string& machineGuid() const override { return m_guid; }

  bool begin(bool durable) override
  {
    m_busy = false;
    if (!beginWrite())
      return false;
    m_durable = durable;
    m_commit = 0;
    return true;
  }
  bool commit() override
  {
    bool ok = exec("COMMIT");
    if (!ok)
      exec("ROLLBACK");
    endWrite();
    if (!ok)
      return false;
    if (m_durable)
      m_commit = m_shared->area.Committed();
    if (m_notify)
      m_shared->area.Changed();
    m_notify = false;
    maintain();
    return true;
  }
  void rollback() override
  {
    exec("ROLLBACK");
    endWrite();
    m_notify = false;
  }
  bool busy() const override { return m_busy; }
  std::function<bool()> durability() override
  {
    if (m_commit == 0)
      return nullptr;
    std::shared_ptr<Durable> d = m_shared;
    uint64_t n = m_commit;
    m_commit = 0;
    return [d, n] { return d->area.WaitDurable(n, d->logFd); };
  }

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
    m_notify = true;  // receives waiting on it elsewhere must learn it is gone
    m_freed += kVacuumStep;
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
    m_notify = true;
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
    m_freed += static_cast<long long>(m.body.size() + m.label.size() * 2);
    return del.step() == SQLITE_DONE && sqlite3_changes(m_db) == 1;
  }
  bool purge(long long queue, bool journal) override
  {
    Stmt del(*this, "DELETE FROM messages WHERE queue_id=?1 AND journal=?2");
    del.bind(1, queue).bind(2, journal ? 1 : 0);
    m_freed += kVacuumStep;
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

  bool addOutgoing(const OutgoingRow& o) override
  {
    std::string label = WideBlob(o.m.label);
    Stmt ins(*this,
             "INSERT INTO outgoing(dest, queue, msg_id, priority, app_specific, label, body,"
             " delivery, sent) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    ins.bind(1, o.dest).bind(2, o.queue).bind(3, o.msgId).bind(4, o.m.priority);
    ins.bind(5, static_cast<long long>(o.m.app)).bindBlob(6, label.data(), label.size());
    ins.bindBlob(7, o.m.body.data(), o.m.body.size()).bind(8, o.m.delivery).bind(9, o.sent);
    return ins.step() == SQLITE_DONE;
  }
  bool outgoingDestinations(std::vector<std::string>* out) override
  {
    out->clear();
    Stmt q(*this, "SELECT DISTINCT dest FROM outgoing");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      out->push_back(q.text(0));
    return rc == SQLITE_DONE;
  }
  bool outgoingFor(const std::string& dest, size_t max, std::vector<OutgoingRow>* out) override
  {
    out->clear();
    Stmt q(*this, "SELECT seq, queue, msg_id, priority, app_specific, label, body, delivery, sent"
                  " FROM outgoing WHERE dest=?1 ORDER BY seq LIMIT ?2");
    q.bind(1, dest).bind(2, static_cast<long long>(max));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
    {
      OutgoingRow o;
      o.seq = q.i64(0);
      o.dest = dest;
      o.queue = q.text(1);
      o.msgId = q.text(2);
      o.m.priority = static_cast<int>(q.i64(3));
      o.m.app = static_cast<unsigned long>(q.i64(4));
      o.m.label = q.wide(5);
      o.m.body = q.blob(6);
      o.m.delivery = static_cast<int>(q.i64(7));
      o.sent = q.i64(8);
      out->push_back(o);
    }
    return rc == SQLITE_DONE;
  }
  bool removeOutgoing(const std::vector<long long>& seqs) override
  {
    for (long long seq : seqs)
    {
      Stmt del(*this, "DELETE FROM outgoing WHERE seq=?1");
      if (del.bind(1, seq).step() != SQLITE_DONE)
        return false;
    }
    return true;
  }
  bool lockForwarding() override
  {
    if (m_forwardLock < 0)
      m_forwardLock = ::open((m_dir + "/forward.lock").c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    return m_forwardLock >= 0 && ::flock(m_forwardLock, LOCK_EX | LOCK_NB) == 0;
  }
  void unlockForwarding() override
  {
    if (m_forwardLock >= 0)
      ::flock(m_forwardLock, LOCK_UN);
  }

  bool watch(std::function<void()>) override { return false; }
  std::function<void(long long, int)> changeWaiter() override
  {
    std::shared_ptr<Durable> d = m_shared;
    return [d](long long seen, int ms) { d->area.WaitChange(static_cast<uint32_t>(seen), ms); };
  }
  std::function<void()> changeWaker() override
  {
    std::shared_ptr<Durable> d = m_shared;
    return [d] { d->area.Wake(); };
  }
  long long changeMark() override { return m_shared ? m_shared->area.Changes() : -1; }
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
  int execCode(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

  // Readers may wait a little for a lock; a writer never waits inside SQLite:
  // it gives its turn back and tries again.
  static int busyHandler(void* self, int count)
  {
    SqliteStore* st = static_cast<SqliteStore*>(self);
    if (st->m_noWait || count >= 200)
      return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(count < 10 ? 100 : 1000));
    return 1;
  }

  static int walHook(void* self, sqlite3*, const char*, int pages)
  {
    SqliteStore* st = static_cast<SqliteStore*>(self);
    st->m_logPages = pages;
    if (pages < st->m_checkpointedAt)
      st->m_checkpointedAt = 0;  // the log started over
    return SQLITE_OK;
  }

  // The write lock, sleeping until other writers let it go (kLockWaitMs at
  // most, under the caller's lock). False with m_busy when it stayed taken.
  bool beginWrite()
  {
    ymq_shared::Area& area = m_shared->area;
    ymq_shared::Area::Attempt a = area.StartWrite();
    for (;;)
    {
      area.BeforeTry(a);
      m_noWait = true;
      int rc = execCode("BEGIN IMMEDIATE");
      m_noWait = false;
      if (rc == SQLITE_OK)
      {
        area.EndAttempt(a);
        m_inWrite = true;
        return true;
      }
      m_busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
      if (!m_busy)
        area.EndAttempt(a);
      if (!m_busy || !area.AfterBusy(a, kLockWaitMs))
      {
        area.EndWrite();
        return false;
      }
      m_busy = false;
    }
  }
  void endWrite()
  {
    if (m_inWrite)
      m_shared->area.Released();
    m_inWrite = false;
  }
  // Waits out other writers (bounded), for work that has no caller to retry.
  bool beginWritePatiently()
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenPatienceMs);
    int ms = 1;
    for (;;)
    {
      m_busy = false;
      if (beginWrite())
        return true;
      if (!m_busy || std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ms = std::min(ms * 2, 20);
    }
  }

  long long pragmaValue(const char* sql)
  {
    Stmt q(*this, sql);
    return q.step() == SQLITE_ROW ? q.i64(0) : -1;
  }

  // After a commit, outside the write lock: the log back into the file now and
  // then, and free pages given back when they outgrow the live ones.
  void maintain()
  {
    if (m_freed >= kVacuumStep)
    {
      long long freePages = pragmaValue("PRAGMA freelist_count");
      long long pages = pragmaValue("PRAGMA page_count");
      if (freePages >= 0 && pages >= 0 && freePages > (pages - freePages) + kSpareFreePages)
      {
        // Busy: leave m_freed as it is, so the next commit tries again.
        if (!beginWrite())
          return;
        bool ok = exec("PRAGMA incremental_vacuum") && exec("COMMIT");
        if (!ok)
          exec("ROLLBACK");
        endWrite();
        m_logPages = kCheckpointPages;  // the file shrinks at the checkpoint
        m_checkpointedAt = 0;
      }
      m_freed = 0;
    }
    // A checkpoint is not repeated at every commit: the next waits until the
    // log has grown again. Also after one that finished: while other
    // processes keep reading, the log starts over only later, and until then
    // its size stays past the threshold (each try would sync for nothing).
    if (m_logPages >= kCheckpointPages && m_logPages >= m_checkpointedAt + kCheckpointPages / 4)
    {
      int log = 0, done = 0;
      sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      m_checkpointedAt = log > 0 ? log : m_logPages;
      m_logPages = 0;
    }
  }

  void close()
  {
    if (m_forwardLock >= 0)
      ::close(m_forwardLock);
    m_forwardLock = -1;
    for (auto& s : m_stmts)
      sqlite3_finalize(s.second);
    m_stmts.clear();
    if (m_db != nullptr)
      sqlite3_close(m_db);
    m_db = nullptr;
    m_shared.reset();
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
    m_notify = true;  // for receives waiting on the journal
    return ins.step() == SQLITE_DONE;
  }

  HRESULT openFile(const std::string& file);
  bool schema(const std::string& file);

  std::string m_dir;
  std::string m_guid;
  sqlite3* m_db = nullptr;
  int m_forwardLock = -1;
  std::map<const char*, sqlite3_stmt*> m_stmts;
  std::shared_ptr<Durable> m_shared;
  bool m_inWrite = false;
  bool m_noWait = false;
  bool m_busy = false;
  bool m_durable = false;
  bool m_notify = false;    // this transaction gives waiting receives something
  uint64_t m_commit = 0;    // the last durable commit, until durability() takes it
  long long m_freed = 0;    // bytes removed since the last look at free pages
  int m_logPages = 0;
  int m_checkpointedAt = 0;  // log pages at the last checkpoint
};

HRESULT SqliteStore::open()
{
  if (m_db != nullptr)
    return MQ_OK;
  if (!secureDirectory(m_dir))
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::string file = m_dir + "/queues.db";
  HRESULT hr = openFile(file);
  if (hr != MQ_OK)
    close();
  return hr;
}

HRESULT SqliteStore::openFile(const std::string& file)
{
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    int e = errno;
    if (e == ELOOP)
      refuse("the store file " + file + " is a symbolic link", e);
    else if (e == EISDIR)
      refuse("the store file " + file + " is not a regular file", e);
    else
      refuse("cannot open the store file " + file + ": " + errText(e), e);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  struct stat st;
  std::string cause;
  if (::fstat(fd, &st) != 0)
    cause = "cannot examine the store file " + file + ": " + errText(errno);
  else if (!S_ISREG(st.st_mode))
    cause = "the store file " + file + " is not a regular file";
  else if (st.st_uid != ::geteuid())
    cause = "the store file " + file + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  else if (st.st_nlink != 1)
    cause = "the store file " + file + " has other hard links";
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    cause = "cannot make the store file " + file + " private: " + errText(errno);
  ::close(fd);
  if (!cause.empty())
  {
    refuse(cause, 0);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  std::string why;
  m_shared = std::make_shared<Durable>();
  if (!m_shared->area.Open(m_dir, &why))
  {
    refuse(why, errno);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  if (sqlite3_open_v2(file.c_str(), &m_db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
  {
    refuse("the store file " + file + " cannot be opened: " + (m_db ? sqlite3_errmsg(m_db) : "out of memory"), 0);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  sqlite3_busy_handler(m_db, busyHandler, this);
  if (!schema(file))
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  // Durable commits sync the log themselves; a new log's name needs its
  // directory synced once.
  std::string log = file + "-wal";
  m_shared->logFd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (m_shared->logFd < 0)
  {
    int e = errno;
    refuse("cannot open the store's log " + log + ": " + errText(e), e);
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  int dfd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0)
  {
    ::fsync(dfd);
    ::close(dfd);
  }
  sqlite3_wal_hook(m_db, walHook, this);
  return MQ_OK;
}

// Settings, tables and identity. A store that has them is only read here, so
// a fresh process never waits for busy writers to open it.
bool SqliteStore::schema(const std::string& file)
{
  auto damaged = [&](const char* what) {
    refuse("the store file " + file + " cannot be used (" + what + "): " + sqlite3_errmsg(m_db), 0);
    return false;
  };
  // Free pages go back to the file system; it takes effect on a new file
  // only, an existing one is converted below.
  exec("PRAGMA auto_vacuum=INCREMENTAL");
  // Switching a new store to WAL answers "database is locked" at once, without
  // the busy handler, while another process opens it too: try again.
  int rc = execCode("PRAGMA journal_mode=WAL");
  for (int i = 0; ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) && i < 2000; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = execCode("PRAGMA journal_mode=WAL");
  }
  if (rc != SQLITE_OK)
    return damaged("journal mode");
  // Commits write the log without syncing; the store syncs it (see commit).
  if (!exec("PRAGMA foreign_keys=ON") || !exec("PRAGMA synchronous=NORMAL") ||
      !exec("PRAGMA wal_autocheckpoint=0"))
    return damaged("settings");
  std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kLogLimit);
  exec(limit.c_str());

  {
    Stmt q(*this, "SELECT value FROM meta WHERE key='machine_guid'");
    if (q.step() == SQLITE_ROW)
      m_guid = q.text(0);
  }
  if (m_guid.empty())
  {
    if (!beginWritePatiently())
    {
      if (m_busy)
      {
        refuse("the store file " + file + " stayed locked by another program for " +
                   std::to_string(kOpenPatienceMs / 1000) + " s",
               0);
        return false;
      }
      return damaged("begin");
    }
    bool ok = exec(kSchema);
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
    ok = ok && exec("COMMIT");
    if (!ok)
    {
      std::string text = sqlite3_errmsg(m_db);
      exec("ROLLBACK");
      endWrite();
      refuse("the store file " + file + " cannot be used (schema): " + text, 0);
      return false;
    }
    endWrite();
    m_guid = guid;
  }
  // A store made without incremental vacuum is converted once. When other
  // writers keep it busy the store is used as it is and the next open tries.
  if (pragmaValue("PRAGMA auto_vacuum") == 0)
  {
    bool ok = false;
    for (int i = 0; !ok && i < 3; ++i)
    {
      if (!beginWritePatiently())
        break;
      exec("ROLLBACK");  // VACUUM runs outside a transaction
      m_noWait = true;
      ok = exec("PRAGMA auto_vacuum=INCREMENTAL") && exec("VACUUM");
      m_noWait = false;
      endWrite();
    }
  }
  return true;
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
