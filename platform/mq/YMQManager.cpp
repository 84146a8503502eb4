// The local queue manager: one SQLite store (WAL) shared by every process of the
// user, a per-process handle table, and one dispatcher thread that completes
// pending asynchronous receives through their completion ports.
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/YLibrary.h"
#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQTest.h"
#include "platform/win32/YWinInternal.h"

using ymq_internal::Target;
using yw_internal::Utf16ToUtf8;

namespace
{
// Pairs of a principal's SID text and the rights granted to it. There are no deny entries, so
// rights can only add up.
typedef std::vector<std::pair<std::string, DWORD>> Dacl;

const DWORD kDefaultOwnerRights = MQSEC_QUEUE_GENERIC_ALL;
const DWORD kDefaultEveryoneRights =
    MQSEC_WRITE_MESSAGE | MQSEC_GET_QUEUE_PROPERTIES | MQSEC_GET_QUEUE_PERMISSIONS;
// 4194304 bytes. A body of exactly this size is accepted, and one byte more is refused before the
// runtime lock is taken.
const ULONG kMaxBody = 4u * 1024u * 1024u;
// How often other processes' changes are looked for while receives wait.
const std::chrono::milliseconds kPoll(10);

// One open queue handle. A multicast handle has queueId 0 and uses group instead; for the others
// group stays empty. The port and key stay null and zero until associate() fills them, and
// overlapped receives are refused until then.
struct QHandle
{
  long long queueId;
  bool journal;
  DWORD access;
  bool multicast;
  std::string group;
  HANDLE port;
  ULONG_PTR key;
};

// A position in one queue's order. Priority and seq mean nothing while pos is kBefore. Both are
// kept, not just seq, so that the next message can still be found by comparison after the one the
// cursor stood on has been deleted.
struct Cursor
{
  HANDLE owner;
  enum Pos
  {
    kBefore,
    kAt,
    kAfter
  } pos;
  int priority;
  long long seq;
};

// An overlapped receive that found nothing yet. The props and ovl pointers refer to the caller's
// memory, so the caller must keep both alive until the completion arrives, and an entry has to
// leave the list before its queue handle is reported closed.
struct Pending
{
  HANDLE handle;
  HANDLE cursor;
  DWORD action;
  MQMSGPROPS* props;
  LPOVERLAPPED ovl;
};

struct Row
{
  long long seq;
  int priority;
  int delivery;
  unsigned long app;
  std::u16string label;
  std::string body;
};

// A row of the queues table. The quota counts units of 1024 bytes, with -1 for no limit, and an
// empty multicast text stands for a NULL column, meaning the queue belongs to no group.
struct QueueRow
{
  long long id = 0;
  std::string path;
  std::u16string label;
  int journal = 0;
  long long quota = -1;
  std::string multicast;
  std::string owner;
  bool nullDacl = false;
  Dacl dacl;
};

// State shared by the API calls and the dispatcher thread, guarded by mx, the SQLite connection
// included. localGen grows on each local commit and each new pending receive, which SQLite's own
// change counter does not report to the connection that made the change.
struct Runtime
{
  std::mutex mx;
  std::condition_variable cv;  // local changes, new pending receives, closes
  sqlite3* db = nullptr;
  std::string path;
  std::string guid;
  int sync = -1;  // the connection's current PRAGMA synchronous
  std::map<HANDLE, QHandle> handles;
  std::map<HANDLE, Cursor> cursors;
  std::list<Pending> pending;
  std::thread dispatcher;
  bool stop = false;
  bool hookRegistered = false;
  unsigned long long localGen = 0;
  std::map<const char*, sqlite3_stmt*> stmts;
};

// Never destroyed: a process that exits without the library's stop path must
// not run a destructor over a live dispatcher thread.
Runtime& rt()
{
  static Runtime* r = new Runtime;
  return *r;
}

std::atomic<unsigned long> g_counts[ymq_test::kOpCount];
std::mutex g_failLock;
unsigned g_failArmed[ymq_test::kOpCount];  // calls still to fail
unsigned g_failSkip[ymq_test::kOpCount];   // calls to let through first
HRESULT g_failCode[ymq_test::kOpCount];

// Counts the call first, so injected failures are counted too. Skipped calls are used up before
// armed ones: with 2 armed and 1 skipped, the first call passes, the next two fail and the fourth
// passes.
HRESULT enter(ymq_test::Op op)
{
  g_counts[op].fetch_add(1);
  std::lock_guard<std::mutex> guard(g_failLock);
  if (g_failArmed[op] == 0)
    return MQ_OK;
  if (g_failSkip[op] > 0)
  {
    --g_failSkip[op];
    return MQ_OK;
  }
  --g_failArmed[op];
  return g_failCode[op];
}

std::string defaultPath() { return "/var/tmp/yelvo-mq-" + std::to_string(::geteuid()); }

// ---- SQLite helpers -------------------------------------------------------

class Stmt
{
public:
  // Prepared statements are cached by the address of the SQL text, not its content, so only string
  // literals may be passed. Two live Stmt objects on the same literal would share one sqlite3_stmt
  // and disturb each other's bindings and rows; let the first go out of scope before making the
  // second.
  explicit Stmt(const char* sql) : m_stmt(nullptr)
  {
    Runtime& r = rt();
    auto it = r.stmts.find(sql);
    if (it != r.stmts.end())
      m_stmt = it->second;
    else if (sqlite3_prepare_v3(r.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) ==
             SQLITE_OK)
      r.stmts[sql] = m_stmt;
    else
      m_stmt = nullptr;
  }
  ~Stmt()
  {
    // Resetting ends the statement's read and gives up its locks, and clearing the bindings keeps
    // the next user of the cached statement from inheriting old values. The statement itself lives
    // on until closeStore().
    if (m_stmt != nullptr)
    {
      sqlite3_reset(m_stmt);
      sqlite3_clear_bindings(m_stmt);
    }
  }
  bool ok() const { return m_stmt != nullptr; }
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
    // SQLite binds NULL when given a null pointer, so an empty value gets a non-null one and is
    // stored as a zero-length blob. The journal's size sum relies on this: length(NULL) is NULL,
    // and a row with a NULL label would drop out of the sum, body included.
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
  std::u16string wide(int c)
  {
    std::string b = blob(c);
    // Labels are stored as raw UTF-16 code units, two bytes each, so 6 bytes give 3 units. A
    // trailing odd byte would be dropped. Copying with memcpy avoids reading the byte string
    // through a wider type.
    std::u16string w(b.size() / 2, u'\0');
    if (!w.empty())
      std::memcpy(&w[0], b.data(), w.size() * 2);
    return w;
  }

private:
  sqlite3_stmt* m_stmt;
};

bool exec(const char* sql)
{
  return sqlite3_exec(rt().db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void setSync(int level)
{
  Runtime& r = rt();
  if (r.sync == level)
    return;
  exec(level == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  r.sync = level;
}

// One immediate transaction; rolled back unless committed.
class Txn
{
public:
  explicit Txn(bool durable, bool active = true) : m_open(false)
  {
    if (!active)
      return;
    // This has to come before BEGIN, because SQLite refuses to change the level inside a
    // transaction. IMMEDIATE then takes the write lock at once, so rows read in the transaction
    // cannot be changed by another process before they are written. With active false nothing is
    // opened and ok() stays false.
    setSync(durable ? 2 : 1);
    m_open = exec("BEGIN IMMEDIATE");
  }
  ~Txn()
  {
    if (m_open)
      exec("ROLLBACK");
  }
  bool ok() const { return m_open; }
  bool commit()
  {
    if (!m_open)
      return false;
    // Cleared first so that the destructor does not roll back a second time, whichever way the
    // commit goes.
    m_open = false;
    if (exec("COMMIT"))
    {
      // data_version does not move for a connection's own commits, so waiters in this process
      // learn of the change through this counter.
      ++rt().localGen;
      return true;
    }
    exec("ROLLBACK");
    return false;
  }

private:
  bool m_open;
};

// Writes entries as sid:rights joined by semicolons, for example "S-1-1-0:4;S-1-5-18:7". An empty
// list gives an empty text, which daclParse() turns back into an empty list: nobody is granted
// anything, unlike a null list.
std::string daclText(const Dacl& d)
{
  std::string s;
  for (const auto& e : d)
  {
    if (!s.empty())
      s += ';';
    s += e.first + ":" + std::to_string(e.second);
  }
  return s;
}

Dacl daclParse(const std::string& s)
{
  Dacl d;
  size_t at = 0;
  while (at < s.size())
  {
    // For "S-1-1-0:4;S-1-5-18:7" the first separator is at 9, so the first item is the 9
    // characters before it and the next search starts at 10. The last item has no separator and
    // runs to the end. Items without a colon are skipped.
    size_t end = s.find(';', at);
    if (end == std::string::npos)
      end = s.size();
    std::string item = s.substr(at, end - at);
    size_t colon = item.find(':');
    if (colon != std::string::npos)
      d.emplace_back(item.substr(0, colon),
                     static_cast<DWORD>(std::strtoul(item.c_str() + colon + 1, nullptr, 10)));
    at = end + 1;
  }
  return d;
}

std::string wideBlob(const std::u16string& w) { return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2); }

// The form under which names are unique in the store. Creating and looking up both go through it,
// so names that differ only in ASCII case reach the same queue.
std::string nameKey(const std::u16string& name)
{
  std::u16string f = ymq_internal::Fold(name);
  return Utf16ToUtf8(f.data(), f.size());
}

// ---- store ----------------------------------------------------------------

bool secureDirectory(const std::string& dir)
{
  // An existing directory is accepted at this point, and the checks below then decide whether it
  // may be used. lstat looks at the entry itself, so a symbolic link is seen as a link instead of
  // as its target. Mode 0755 passes the last test; 0775 fails because 0775 & 022 leaves 020.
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

// Makes a random GUID in the usual lower-case text form of 36 characters. A short read counts as a
// failure, so bytes that were never filled do not end up in the result.
bool randomGuid(std::string* out)
{
  unsigned char b[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
  ::close(fd);
  if (!ok)
    return false;
  // Marks the value as a version 4 UUID of the standard variant. For example 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char s[40];
  std::snprintf(s, sizeof s,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  *out = s;
  return true;
}

void closeStore()
{
  Runtime& r = rt();
  // Statements go first, because sqlite3_close refuses to close a connection that still has
  // unfinalised ones. Forgetting the sync level makes the next connection set its own. Callers
  // hold the runtime lock, and a later ensureStore() opens the store again.
  for (auto& s : r.stmts)
    sqlite3_finalize(s.second);
  r.stmts.clear();
  if (r.db != nullptr)
    sqlite3_close(r.db);
  r.db = nullptr;
  r.sync = -1;
}

// AUTOINCREMENT keeps the ids of deleted rows from being used again, so an old handle or cursor
// cannot land on a newer queue or message. Deleting a queue takes its messages and journal along
// through the cascade, which works only with foreign keys switched on. The messages_order index
// matches the order in which receives look for the next message.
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

// Under the runtime lock.
HRESULT ensureStore()
{
  Runtime& r = rt();
  if (r.db != nullptr)
    return MQ_OK;
  std::string dir = r.path.empty() ? defaultPath() : r.path;
  if (!secureDirectory(dir))
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  std::string file = dir + "/queues.db";
  // The file is created and checked here, so SQLite opens an existing one and is not given the
  // create flag. A link, a file of another user or one with a second hard link is refused, and
  // wider permissions are cut to 0600. The descriptor must be closed before SQLite opens the file,
  // since closing any descriptor drops the process's POSIX locks on it.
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
  // NOMUTEX turns off SQLite's own serialisation of the connection; the runtime lock does that
  // job, so the connection must not be used without it.
  if (sqlite3_open_v2(file.c_str(), &r.db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
  {
    closeStore();
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // Waits up to 5 seconds for another process's lock before a statement fails as busy. The runtime
  // lock is held meanwhile, so other calls in this process wait too.
  sqlite3_busy_timeout(r.db, 5000);
  // Switching a new store to WAL answers "database is locked" at once, without
  // the busy handler, while another process opens it too: try again briefly.
  bool wal = exec("PRAGMA journal_mode=WAL");
  // At most 200 tries 10 ms apart, so about 2 seconds before the store is reported as unavailable.
  for (int i = 0; !wal && i < 200; ++i)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wal = exec("PRAGMA journal_mode=WAL");
  }
  // Checkpoints sync the store; fewer of them keep express sends cheap.
  bool ok = wal && exec("PRAGMA foreign_keys=ON") && exec("PRAGMA wal_autocheckpoint=8000");
  if (ok)
  {
    // Schema and machine GUID are set up in one transaction. When two processes start together,
    // the second waits for the first and then finds its GUID, so both build the same format names.
    // The transaction ends with this block, before a failure closes the connection below.
    Txn t(true);
    ok = t.ok() && exec(kSchema);
    std::string guid;
    if (ok)
    {
      Stmt q("SELECT value FROM meta WHERE key='machine_guid'");
      if (q.step() == SQLITE_ROW)
        guid = q.text(0);
    }
    if (ok && guid.empty())
    {
      ok = randomGuid(&guid);
      if (ok)
      {
        Stmt ins("INSERT INTO meta(key, value) VALUES('machine_guid', ?1)");
        ok = ins.bind(1, guid).step() == SQLITE_DONE;
        Stmt ver("INSERT OR REPLACE INTO meta(key, value) VALUES('schema_version', '1')");
        ok = ok && ver.step() == SQLITE_DONE;
      }
    }
    ok = ok && t.commit();
    r.guid = guid;
  }
  if (!ok)
  {
    closeStore();
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return MQ_OK;
}

// SQLite changes this number when another connection has committed to the database. The value -1
// means it could not be read.
long long dataVersion()
{
  Stmt q("PRAGMA data_version");
  return q.step() == SQLITE_ROW ? q.i64(0) : -1;
}

// Steps once and reads the columns by position, so the indexes here must follow QUEUE_COLUMNS. At
// the end of the rows, or on an error, it returns false and leaves *out as it was.
bool readQueue(Stmt& q, QueueRow* out)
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
  out->dacl = daclParse(q.text(8));
  return true;
}

#define QUEUE_COLUMNS "id, path, label, journal, journal_quota, multicast, owner_sid, null_dacl, dacl"

bool queueById(long long id, QueueRow* out)
{
  Stmt q("SELECT " QUEUE_COLUMNS " FROM queues WHERE id=?1");
  q.bind(1, id);
  return readQueue(q, out);
}

bool queueByName(const std::u16string& name, QueueRow* out)
{
  Stmt q("SELECT " QUEUE_COLUMNS " FROM queues WHERE name_key=?1");
  q.bind(1, nameKey(name));
  return readQueue(q, out);
}

// A private format name carries the queue's id, while the other kind is looked up by its folded
// name. Multicast targets have neither, so callers must deal with them before coming here.
HRESULT findQueue(const Target& t, QueueRow* out)
{
  bool found = t.kind == Target::kPrivateId ? queueById(static_cast<long long>(t.queueId), out)
                                             : queueByName(t.name, out);
  return found ? MQ_OK : MQ_ERROR_QUEUE_NOT_FOUND;
}

// The access checks are advisory: the store's file permissions are the boundary.
bool allowed(const QueueRow& q, DWORD need)
{
  // A null list grants everything, an empty one nothing. Otherwise the rights of each entry that
  // names one of the caller's principals are combined, and all the needed bits must be there; they
  // may come from different entries.
  if (q.nullDacl)
    return true;
  std::vector<std::string> me = yw_internal::CallerPrincipals();
  std::set<std::string> mine(me.begin(), me.end());
  DWORD granted = 0;
  for (const auto& e : q.dacl)
    if (mine.count(e.first))
      granted |= e.second;
  return (granted & need) == need;
}

std::string formatNameOf(long long id)
{
  char buf[16];
  // Id 26 becomes "0000001a". With a 36-character GUID the whole name is 8 + 36 + 1 + 8 = 53
  // characters, so the caller needs room for 54 with the NUL.
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(id));
  return "PRIVATE=" + rt().guid + "\\" + buf;
}

// Copies text and NUL when it fits; needed length (with NUL) in *count.
bool putWide(const std::string& ascii, LPWSTR out, LPDWORD count)
{
  // A null buffer or a short count writes no text but still reports the length, so a caller can
  // ask for the size first. The text must be ASCII, as each byte becomes one wide character.
  DWORD need = static_cast<DWORD>(ascii.size() + 1);
  bool fits = out != nullptr && *count >= need;
  if (fits)
  {
    for (size_t i = 0; i < ascii.size(); ++i)
      out[i] = static_cast<WCHAR>(static_cast<unsigned char>(ascii[i]));
    out[ascii.size()] = 0;
  }
  *count = need;
  return fits;
}

void setStatus(HRESULT* status, DWORD i, HRESULT v)
{
  if (status != nullptr)
    status[i] = v;
}

// ---- queue properties -----------------------------------------------------

struct QueueProps
{
  bool hasPath = false, hasLabel = false, hasJournal = false, hasQuota = false, hasMcast = false;
  std::u16string name;
  std::string path;
  std::u16string label;
  int journal = 0;
  long long quota = -1;
  std::string mcast;
};

// Validates and collects queue properties before the store is touched. It stops at the first bad
// property and puts the error in that property's status; later ones keep MQ_OK although they were
// not looked at. The has flags tell a property that was given from one left at its default, so an
// update writes only what the caller named.
HRESULT readQueueProps(MQQUEUEPROPS* p, bool creating, QueueProps* out)
{
  if (p == nullptr || (p->cProp > 0 && (p->aPropID == nullptr || p->aPropVar == nullptr)))
    return MQ_ERROR_INVALID_PARAMETER;
  for (DWORD i = 0; i < p->cProp; ++i)
    setStatus(p->aStatus, i, MQ_OK);
  for (DWORD i = 0; i < p->cProp; ++i)
  {
    const MQPROPVARIANT& v = p->aPropVar[i];
    HRESULT bad = MQ_OK;
    size_t n = 0;
    switch (p->aPropID[i])
    {
    case PROPID_Q_PATHNAME:
      if (!creating)
        bad = MQ_ERROR_ILLEGAL_PROPID;
      else if (v.vt != VT_LPWSTR)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      else if (v.pwszVal == nullptr)
        bad = MQ_ERROR_ILLEGAL_QUEUE_PATHNAME;
      else
      {
        bad = ymq_internal::ParsePathName(v.pwszVal, &out->name);
        if (bad == MQ_OK)
        {
          ymq_internal::WideLength(v.pwszVal, 1024, &n);
          out->path = Utf16ToUtf8(v.pwszVal, n);
          out->hasPath = true;
        }
      }
      break;
    case PROPID_Q_LABEL:
      if (v.vt != VT_LPWSTR)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      else if (v.pwszVal == nullptr || !ymq_internal::WideLength(v.pwszVal, MQ_MAX_Q_LABEL_LEN, &n))
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      else
      {
        out->label.assign(v.pwszVal, n);
        out->hasLabel = true;
      }
      break;
    case PROPID_Q_JOURNAL:
      if (v.vt != VT_UI1)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      else if (v.bVal != MQ_JOURNAL && v.bVal != MQ_JOURNAL_NONE)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      else
      {
        out->journal = v.bVal;
        out->hasJournal = true;
      }
      break;
    case PROPID_Q_JOURNAL_QUOTA:
      if (v.vt != VT_UI4)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      else
      {
        // The largest 32-bit value means no limit and is stored as -1. Other values go into a
        // 64-bit field, so multiplying by 1024 later cannot overflow.
        out->quota = v.ulVal == 0xFFFFFFFFu ? -1 : static_cast<long long>(v.ulVal);
        out->hasQuota = true;
      }
      break;
    case PROPID_Q_MULTICAST_ADDRESS:
      if (v.vt != VT_LPWSTR)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      else if (v.pwszVal == nullptr || !ymq_internal::WideLength(v.pwszVal, 64, &n))
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
      else if (n == 0)
      {
        // An empty text is a valid request: it takes the queue out of its group, and the flag
        // makes the update write NULL.
        out->mcast.clear();
        out->hasMcast = true;
      }
      else
      {
        std::string text;
        // Characters outside ASCII become '?' instead of being cut to their low byte. U+0131 cut
        // that way would turn into 0x31, the digit 1, and a wrong address could pass as a good
        // one.
        for (size_t k = 0; k < n; ++k)
          text += v.pwszVal[k] < 0x80 ? static_cast<char>(v.pwszVal[k]) : '?';
        if (!ymq_internal::ParseMulticast(text, &out->mcast))
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
        else
          out->hasMcast = true;
      }
      break;
    default:
      bad = MQ_ERROR_ILLEGAL_PROPID;
      break;
    }
    if (bad != MQ_OK)
    {
      setStatus(p->aStatus, i, bad);
      return bad;
    }
  }
  if (creating && !out->hasPath)
    return MQ_ERROR_INSUFFICIENT_PROPERTIES;
  return MQ_OK;
}

// Resolves a format name that set-properties, set-security and delete accept.
HRESULT adminTarget(LPCWSTR formatName, QueueRow* q)
{
  Target t;
  HRESULT hr = ymq_internal::ParseFormatName(formatName, rt().guid, &t);
  if (hr != MQ_OK)
    return hr;
  // Direct names, journals and multicast groups can be opened but not administered. They are
  // turned away before any lookup, so the result does not depend on whether the queue exists.
  if (t.direct || t.journal || t.kind == Target::kMulticast)
    return MQ_ERROR_UNSUPPORTED_FORMATNAME_OPERATION;
  return findQueue(t, q);
}

// ---- messages -------------------------------------------------------------

HRESULT checkReceiveProps(MQMSGPROPS* p)
{
  if (p == nullptr)
    return MQ_OK;
  if (p->cProp > 0 && (p->aPropID == nullptr || p->aPropVar == nullptr))
    return MQ_ERROR_INVALID_PARAMETER;
  // Types are checked before any message is chosen, so a bad request cannot cost a message.
  // VT_NULL is allowed where fill() sets the type itself. A label buffer needs its length
  // property, because that is the only statement of how much room there is.
  bool hasLabel = false, hasLabelLen = false;
  for (DWORD i = 0; i < p->cProp; ++i)
  {
    const MQPROPVARIANT& v = p->aPropVar[i];
    HRESULT bad = MQ_OK;
    switch (p->aPropID[i])
    {
    case PROPID_M_APPSPECIFIC:
    case PROPID_M_BODY_SIZE:
      if (v.vt != VT_UI4 && v.vt != VT_NULL)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      break;
    case PROPID_M_LABEL_LEN:
      hasLabelLen = true;
      if (v.vt != VT_UI4)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      break;
    case PROPID_M_PRIORITY:
    case PROPID_M_DELIVERY:
      if (v.vt != VT_UI1 && v.vt != VT_NULL)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      break;
    case PROPID_M_BODY:
      if (v.vt != (VT_VECTOR | VT_UI1))
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      else if (v.caub.cElems > 0 && v.caub.pElems == nullptr)
        bad = MQ_ERROR_INVALID_PARAMETER;
      break;
    case PROPID_M_LABEL:
      hasLabel = true;
      if (v.vt != VT_LPWSTR)
        bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
      break;
    default:
      bad = MQ_ERROR_ILLEGAL_PROPID;
      break;
    }
    if (bad != MQ_OK)
    {
      setStatus(p->aStatus, i, bad);
      return bad;
    }
  }
  if (hasLabel && !hasLabelLen)
    return MQ_ERROR_INSUFFICIENT_PROPERTIES;
  // A null label buffer is refused only when the caller claims room for it. With length 0 it is a
  // way to ask for the size: for the label "abc" fits() reports the buffer as too small and fill()
  // sets the length to 4.
  for (DWORD i = 0; i < p->cProp; ++i)
    if (p->aPropID[i] == PROPID_M_LABEL && p->aPropVar[i].pwszVal == nullptr)
      for (DWORD k = 0; k < p->cProp; ++k)
        if (p->aPropID[k] == PROPID_M_LABEL_LEN && p->aPropVar[k].ulVal > 0)
          return MQ_ERROR_INVALID_PARAMETER;
  return MQ_OK;
}

// The label room the caller gave: the last label length property, 0 without one.
ULONG labelRoom(const MQMSGPROPS* p)
{
  ULONG room = 0;
  for (DWORD i = 0; i < p->cProp; ++i)
    if (p->aPropID[i] == PROPID_M_LABEL_LEN)
      room = p->aPropVar[i].ulVal;
  return room;
}

// Whether the message fits the caller's buffers: MQ_OK or the oversize code.
HRESULT fits(MQMSGPROPS* p, const Row& row)
{
  if (p == nullptr)
    return MQ_OK;
  // The body is checked in the loop and the label after it, so when both are too small the caller
  // gets the body's code. A caller that passes no body or label property gets no error for that
  // part, and a receive then removes the message without delivering it.
  bool label = false;
  for (DWORD i = 0; i < p->cProp; ++i)
  {
    if (p->aPropID[i] == PROPID_M_BODY && p->aPropVar[i].caub.cElems < row.body.size())
      return MQ_ERROR_BUFFER_OVERFLOW;
    if (p->aPropID[i] == PROPID_M_LABEL)
      label = true;
  }
  if (label && labelRoom(p) < row.label.size() + 1)
    return MQ_ERROR_LABEL_BUFFER_TOO_SMALL;
  return MQ_OK;
}

// Fills what the caller asked for; an oversized body is copied as far as it fits
// and a label that does not fit is not copied.
void fill(MQMSGPROPS* p, const Row& row)
{
  if (p == nullptr)
    return;
  for (DWORD i = 0; i < p->cProp; ++i)
  {
    MQPROPVARIANT& v = p->aPropVar[i];
    setStatus(p->aStatus, i, MQ_OK);
    switch (p->aPropID[i])
    {
    case PROPID_M_APPSPECIFIC:
      v.vt = VT_UI4;
      v.ulVal = static_cast<ULONG>(row.app);
      break;
    case PROPID_M_BODY_SIZE:
      v.vt = VT_UI4;
      v.ulVal = static_cast<ULONG>(row.body.size());
      break;
    case PROPID_M_PRIORITY:
      v.vt = VT_UI1;
      v.bVal = static_cast<UCHAR>(row.priority);
      break;
    case PROPID_M_DELIVERY:
      v.vt = VT_UI1;
      v.bVal = static_cast<UCHAR>(row.delivery);
      break;
    case PROPID_M_BODY:
    {
      // The count in the property stays as it was, so a caller learns the real length from the
      // body size property, also when the copy was cut short.
      size_t n = std::min<size_t>(v.caub.cElems, row.body.size());
      if (n > 0)
        std::memcpy(v.caub.pElems, row.body.data(), n);
      break;
    }
    default:
      break;
    }
  }
  // The room must be read before the last loop replaces it with the needed length. In the other
  // order each label would appear to fit, and the copy could run past the caller's buffer.
  ULONG room = labelRoom(p);
  for (DWORD i = 0; i < p->cProp; ++i)
  {
    WCHAR* out = p->aPropID[i] == PROPID_M_LABEL ? p->aPropVar[i].pwszVal : nullptr;
    if (out != nullptr && room >= row.label.size() + 1)
    {
      if (!row.label.empty())
        std::memcpy(out, row.label.data(), row.label.size() * 2);
      out[row.label.size()] = 0;
    }
  }
  for (DWORD i = 0; i < p->cProp; ++i)
    if (p->aPropID[i] == PROPID_M_LABEL_LEN)
      p->aPropVar[i].ulVal = static_cast<ULONG>(row.label.size() + 1);
}

bool readRow(Stmt& q, Row* row)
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

#define ROW_COLUMNS "seq, priority, app_specific, label, body, delivery"

// Finds the first message to be delivered: highest priority first, oldest within a priority. If
// seq 10 and 11 have priority 3 and seq 12 has priority 5, the order is 12, 10, 11.
bool headRow(long long queue, bool journal, Row* row)
{
  Stmt q("SELECT " ROW_COLUMNS " FROM messages WHERE queue_id=?1 AND journal=?2"
         " ORDER BY priority DESC, seq LIMIT 1");
  q.bind(1, queue).bind(2, journal ? 1 : 0);
  return readRow(q, row);
}

// Finds the next message after a position, which need not exist any more. From priority 3, seq 10
// it finds seq 11 of the same priority, then lower priorities. A message of priority 5 that
// arrives later sorts ahead of the position and is not seen from there.
bool afterRow(long long queue, bool journal, int prio, long long seq, Row* row)
{
  Stmt q("SELECT " ROW_COLUMNS " FROM messages WHERE queue_id=?1 AND journal=?2"
         " AND (priority < ?3 OR (priority = ?3 AND seq > ?4))"
         " ORDER BY priority DESC, seq LIMIT 1");
  q.bind(1, queue).bind(2, journal ? 1 : 0).bind(3, prio).bind(4, seq);
  return readRow(q, row);
}

// The sequence number alone identifies a row; queue and journal are compared as well, so a
// position counts only within the queue and side the handle was opened on.
bool atRow(long long queue, bool journal, long long seq, Row* row)
{
  Stmt q("SELECT " ROW_COLUMNS " FROM messages WHERE seq=?1 AND queue_id=?2 AND journal=?3");
  q.bind(1, seq).bind(2, queue).bind(3, journal ? 1 : 0);
  return readRow(q, row);
}

// The journal keeps removed messages while it is under its quota.
bool journalCopy(long long queue, const Row& row)
{
  // Returns true also when nothing is copied, because journaling is off, the queue row is gone or
  // the quota is reached; the receive goes on without a copy. Only a failed insert gives false,
  // and that stops the removal.
  Stmt qq("SELECT journal, journal_quota FROM queues WHERE id=?1");
  qq.bind(1, queue);
  if (qq.step() != SQLITE_ROW)
    return true;
  if (qq.i64(0) != 1)
    return true;
  long long quota = qq.i64(1);
  if (quota >= 0)
  {
    Stmt used("SELECT COALESCE(SUM(length(body) + length(label)), 0) FROM messages"
              " WHERE queue_id=?1 AND journal=1");
    used.bind(1, queue);
    long long bytes = used.step() == SQLITE_ROW ? used.i64(0) : 0;
    // Lengths are in bytes, so a label counts twice its characters. With quota 1 and 1000 bytes
    // used, a 20-byte body with a 2-character label makes 1024 and is still kept; a 3-character
    // label makes 1026 and is not.
    if (bytes + static_cast<long long>(row.body.size() + row.label.size() * 2) > quota * 1024)
      return true;
  }
  // Copies from the stored row, so it must run before that row is deleted. The copy gets a new
  // sequence number, which places it in the journal by time of removal within its priority.
  Stmt ins("INSERT INTO messages(queue_id, journal, priority, app_specific, label, body,"
           " delivery, sent) SELECT queue_id, 1, priority, app_specific, label, body, delivery,"
           " sent FROM messages WHERE seq=?1");
  ins.bind(1, row.seq);
  return ins.step() == SQLITE_DONE;
}

enum Outcome
{
  kDone,
  kWait
};

// One attempt at a receive or peek, under the runtime lock. kWait: nothing there yet.
Outcome attempt(const QHandle& h, Cursor* c, DWORD action, MQMSGPROPS* props, HRESULT* hr)
{
  bool remove = action == MQ_ACTION_RECEIVE;
  // A receive takes the write lock before it looks for a message, so no other process can take the
  // same one between the search and the delete. Each return without a commit rolls back through
  // the destructor.
  Txn txn(false, remove);  // peeks only read
  if (remove && !txn.ok())
  {
    *hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
    return kDone;
  }
  Row row;
  bool found;
  bool atCheck = false;
  // A cursor that has not moved yet, or no cursor at all, looks at the head of the queue. There is
  // no current message to step on from, so a peek for the next one is an error and not a wait.
  if (c == nullptr || c->pos == Cursor::kBefore)
  {
    if (action == MQ_ACTION_PEEK_NEXT)
    {
      *hr = MQ_ERROR_ILLEGAL_CURSOR_ACTION;
      return kDone;
    }
    found = headRow(h.queueId, h.journal, &row);
  }
  else if (c->pos == Cursor::kAt && action != MQ_ACTION_PEEK_NEXT)
  {
    atCheck = true;
    found = atRow(h.queueId, h.journal, c->seq, &row);
  }
  else
    found = afterRow(h.queueId, h.journal, c->priority, c->seq, &row);

  if (!found)
  {
    // The cursor stood on a definite message that someone else has removed. Waiting could not
    // bring it back, so this ends at once.
    if (atCheck)
    {
      *hr = MQ_ERROR_MESSAGE_ALREADY_RECEIVED;
      return kDone;
    }
    // An empty queue and a deleted one look alike to the search. Without this check a receive on a
    // queue deleted by another process would wait for a message that cannot come.
    QueueRow q;
    if (!queueById(h.queueId, &q))
    {
      *hr = MQ_ERROR_QUEUE_DELETED;
      return kDone;
    }
    return kWait;
  }
  HRESULT fit = fits(props, row);
  if (fit != MQ_OK)
  {
    // The message stays in the store, and the cursor is placed on it, so the caller can enlarge
    // the buffers and repeat a receive or a peek at the current message. The sizes reported by
    // fill() tell how much is needed.
    if (c != nullptr)
    {
      c->pos = Cursor::kAt;
      c->priority = row.priority;
      c->seq = row.seq;
    }
    fill(props, row);
    *hr = fit;
    return kDone;
  }
  if (remove)
  {
    // Journal copy and delete share the transaction, so a message is never lost between the two or
    // present in both after a failure. Messages read from the journal itself are not journaled
    // again.
    bool ok = h.journal || journalCopy(h.queueId, row);
    if (ok)
    {
      Stmt del("DELETE FROM messages WHERE seq=?1");
      del.bind(1, row.seq);
      ok = del.step() == SQLITE_DONE && sqlite3_changes(rt().db) == 1;
    }
    if (!ok || !txn.commit())
    {
      *hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
      return kDone;
    }
  }
  // The cursor and the caller's buffers change only after the commit, so a failed removal leaves
  // both as they were. After a receive the cursor is past the message, and its next use searches
  // onward from there; after a peek it stays on it.
  if (c != nullptr)
  {
    c->pos = remove ? Cursor::kAfter : Cursor::kAt;
    c->priority = row.priority;
    c->seq = row.seq;
  }
  fill(props, row);
  *hr = MQ_OK;
  return kDone;
}

// ---- completions ----------------------------------------------------------

DWORD completionError(HRESULT hr)
{
  return hr == MQ_ERROR_OPERATION_CANCELLED ? ERROR_OPERATION_ABORTED : static_cast<DWORD>(hr);
}

// Reports the outcome through the handle's port. The byte count comes from the body size property
// that fill() has just written, so it is 0 when the caller did not ask for the size.
void complete(const QHandle& h, LPOVERLAPPED ovl, HRESULT hr, MQMSGPROPS* props)
{
  DWORD bytes = 0;
  if (props != nullptr && hr == MQ_OK)
    for (DWORD i = 0; i < props->cProp; ++i)
      if (props->aPropID[i] == PROPID_M_BODY_SIZE)
        bytes = props->aPropVar[i].ulVal;
  // Written before the status is posted, since the thread that takes the completion may read the
  // structure at once. The cast through 32 bits keeps a negative code such as 0xC00E0003 from
  // being sign-extended into the upper half of a 64-bit field.
  ovl->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(hr));
  ovl->InternalHigh = bytes;
  yw_internal::PostStatus(h.port, bytes, h.key, ovl, hr == MQ_OK ? 0 : completionError(hr));
}

void serviceOnePass()
{
  Runtime& r = rt();
  // Older requests are tried first, so when several wait on one queue the earliest gets the first
  // message. An entry leaves the list once it is completed; one that finds nothing stays for a
  // later pass.
  for (auto it = r.pending.begin(); it != r.pending.end();)
  {
    auto hit = r.handles.find(it->handle);
    if (hit == r.handles.end() || !yw_internal::PortAlive(hit->second.port))
    {
      // Nobody can take this completion any more: do not remove a message for it.
      it = r.pending.erase(it);
      continue;
    }
    Cursor* c = nullptr;
    if (it->cursor != nullptr)
    {
      auto cit = r.cursors.find(it->cursor);
      // The cursor is looked up again on each pass, because the list holds only its handle and a
      // stored pointer could outlive the map entry.
      if (cit == r.cursors.end())
      {
        complete(hit->second, it->ovl, MQ_ERROR_INVALID_HANDLE, nullptr);
        it = r.pending.erase(it);
        continue;
      }
      c = &cit->second;
    }
    HRESULT hr = MQ_OK;
    if (attempt(hit->second, c, it->action, it->props, &hr) == kDone)
    {
      complete(hit->second, it->ovl, hr, it->props);
      it = r.pending.erase(it);
    }
    else
      ++it;
  }
}

void dispatcherLoop()
{
  Runtime& r = rt();
  std::unique_lock<std::mutex> lk(r.mx);
  unsigned long long seenGen = r.localGen;
  // No version ever read equals -2, not even the -1 of a failed read, so the first round after an
  // idle spell always makes a pass.
  long long seenVersion = -2;
  while (!r.stop)
  {
    if (r.pending.empty())
    {
      // Idle: no polling at all until a receive waits again.
      r.cv.wait(lk, [&] { return r.stop || !r.pending.empty(); });
      seenVersion = -2;
      continue;
    }
    // A local change wakes this early through the condition variable; changes by other processes
    // do not, so the wait ends after 10 ms to look at the version. The runtime lock is free while
    // it waits.
    r.cv.wait_for(lk, kPoll);
    if (r.stop || r.db == nullptr)
      continue;
    long long v = dataVersion();
    // Nothing committed here or elsewhere and no new request: skip the pass, which would open a
    // write transaction for each waiting receive.
    if (v == seenVersion && r.localGen == seenGen)
      continue;
    seenVersion = v;
    serviceOnePass();
    seenGen = r.localGen;
  }
}

// Run once by the library's stop path, which drops its hooks as it runs them; a
// later start registers again.
void shutdownHook()
{
  // Called before the lock is taken, because ymq_shutdown() takes the same non-recursive mutex
  // itself.
  ymq_shutdown();
  std::lock_guard<std::mutex> lk(rt().mx);
  rt().hookRegistered = false;
}

// Under the runtime lock. False when the thread cannot be started.
bool ensureDispatcher()
{
  Runtime& r = rt();
  // A joinable thread is the sign that the dispatcher is running, so it is started once, by the
  // first receive that has to wait. The new thread blocks on the runtime lock until the caller
  // lets go of it.
  if (r.dispatcher.joinable())
    return true;
  r.stop = false;
  try
  {
    r.dispatcher = std::thread(dispatcherLoop);
  }
  catch (...)
  {
    return false;
  }
  if (!r.hookRegistered)
  {
    r.hookRegistered = true;
    yelvo_internal::RegisterShutdownHook(shutdownHook);
  }
  return true;
}

// Ties a queue handle to a completion port. Handles not in the table are answered with
// ERROR_INVALID_HANDLE. A later call replaces the port, also for receives already waiting, because
// completions read it from the handle.
DWORD associate(HANDLE handle, HANDLE port, ULONG_PTR key)
{
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mx);
  auto it = r.handles.find(handle);
  if (it == r.handles.end())
    return ERROR_INVALID_HANDLE;
  it->second.port = port;
  it->second.key = key;
  return 0;
}

// Installs the hook during static initialisation, so it needs no call from the queue functions.
struct HookInstaller
{
  HookInstaller() { yw_internal::SetAssociateHook(associate); }
} g_hookInstaller;

// Drops the pending receives that match and completes them with code.
void cancelPending(HANDLE handle, HANDLE cursor, long long queueId, HRESULT code)
{
  Runtime& r = rt();
  // Null or 0 means that this criterion is not used; queue ids start at 1, so 0 matches no real
  // queue. The completion needs the handle's port, so callers must cancel before they erase the
  // handle, or the receive vanishes without one.
  for (auto it = r.pending.begin(); it != r.pending.end();)
  {
    auto hit = r.handles.find(it->handle);
    bool match = (handle != nullptr && it->handle == handle) ||
                 (cursor != nullptr && it->cursor == cursor) ||
                 (queueId != 0 && hit != r.handles.end() && hit->second.queueId == queueId);
    if (match)
    {
      if (hit != r.handles.end())
        complete(hit->second, it->ovl, code, nullptr);
      it = r.pending.erase(it);
    }
    else
      ++it;
  }
}
}  // namespace

// ---- the operations ---------------------------------------------------------

namespace
{
// Counts the call and takes an injected failure, then runs the operation. No
// exception leaves an operation: a failed allocation is a failed call.
template <class F>
HRESULT guarded(ymq_test::Op op, F body)
{
  try
  {
    // Any non-zero code ends the call here, before arguments are checked or the lock is taken.
    if (HRESULT f = enter(op))
      return f;
    return body();
  }
  catch (...)
  {
    return MQ_ERROR_INSUFFICIENT_RESOURCES;
  }
}
}  // namespace

HRESULT MQPathNameToFormatName(LPCWSTR pathName, LPWSTR formatName, LPDWORD count)
{
  return guarded(ymq_test::kPathNameToFormatName, [&]() -> HRESULT {
    // A null buffer is not an error: the call then reports the needed length and the too-small
    // code.
    if (pathName == nullptr || count == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;
    std::u16string name;
    HRESULT hr = ymq_internal::ParsePathName(pathName, &name);
    if (hr != MQ_OK)
      return hr;
    std::lock_guard<std::mutex> lk(rt().mx);
    if ((hr = ensureStore()) != MQ_OK)
      return hr;
    QueueRow q;
    if (!queueByName(name, &q))
      return MQ_ERROR_QUEUE_NOT_FOUND;
    return putWide(formatNameOf(q.id), formatName, count) ? MQ_OK
                                                           : MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL;
  });
}

HRESULT MQCreateQueue(PSECURITY_DESCRIPTOR sd, MQQUEUEPROPS* props, LPWSTR formatName,
                      LPDWORD formatNameLength)
{
  return guarded(ymq_test::kCreateQueue, [&]() -> HRESULT {
    if (formatNameLength == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;
    QueueProps qp;
    HRESULT hr = readQueueProps(props, true, &qp);
    if (hr != MQ_OK)
      return hr;
    std::string owner = yw_internal::CurrentUserSid();
    // Used when the caller gives no descriptor or one without a list: full rights for the owner,
    // and the everyone SID may send and read properties and permissions. A list that is present
    // replaces both entries, so the owner gets only what it says.
    Dacl dacl{{owner, kDefaultOwnerRights}, {"S-1-1-0", kDefaultEveryoneRights}};
    bool nullDacl = false;
    if (sd != nullptr)
    {
      bool present = false;
      Dacl given;
      if (!yw_internal::ReadDacl(sd, &present, &nullDacl, &given))
        return MQ_ERROR_ILLEGAL_SECURITY_DESCRIPTOR;
      if (present)
        dacl = given;
    }
    std::lock_guard<std::mutex> lk(rt().mx);
    if ((hr = ensureStore()) != MQ_OK)
      return hr;
    long long id = 0;
    {
      // The lookup and the insert are in one immediate transaction, so two processes creating the
      // same name cannot both find it free; the second gets MQ_ERROR_QUEUE_EXISTS.
      Txn txn(true);
      if (!txn.ok())
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
      QueueRow existing;
      if (queueByName(qp.name, &existing))
        return MQ_ERROR_QUEUE_EXISTS;
      Stmt ins("INSERT INTO queues(name_key, path, label, journal, journal_quota, multicast,"
               " owner_sid, null_dacl, dacl, created) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      ins.bind(1, nameKey(qp.name)).bind(2, qp.path);
      std::string label = wideBlob(qp.label);
      ins.bindBlob(3, label.data(), label.size());
      ins.bind(4, qp.journal).bind(5, qp.quota);
      if (qp.mcast.empty())
        ins.bindNull(6);
      else
        ins.bind(6, qp.mcast);
      ins.bind(7, owner).bind(8, nullDacl ? 1 : 0).bind(9, daclText(dacl));
      ins.bind(10, static_cast<long long>(::time(nullptr)));
      if (ins.step() != SQLITE_DONE)
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
      id = sqlite3_last_insert_rowid(rt().db);
      if (!txn.commit())
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    // The queue is committed by now, so a short buffer gives an information code and not an error.
    // The caller should not create it again but can ask for the name with
    // MQPathNameToFormatName().
    return putWide(formatNameOf(id), formatName, formatNameLength)
               ? MQ_OK
               : MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL;
  });
}

HRESULT MQDeleteQueue(LPCWSTR formatName)
{
  return guarded(ymq_test::kDeleteQueue, [&]() -> HRESULT {
    std::lock_guard<std::mutex> lk(rt().mx);
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Txn txn(true);
    if (!txn.ok())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    QueueRow q;
    if ((hr = adminTarget(formatName, &q)) != MQ_OK)
      return hr;
    // The owner may delete whatever the list says; anyone else needs the delete right.
    if (q.owner != yw_internal::CurrentUserSid() && !allowed(q, MQSEC_DELETE_QUEUE))
      return MQ_ERROR_ACCESS_DENIED;
    Stmt del("DELETE FROM queues WHERE id=?1");
    del.bind(1, q.id);
    if (del.step() != SQLITE_DONE || !txn.commit())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    // Only after the commit, so a failed delete leaves waiting receives in place. Open handles
    // stay in the table and get MQ_ERROR_QUEUE_DELETED on a later send, or on a receive that finds
    // nothing. The notify lets blocked receives notice now.
    cancelPending(nullptr, nullptr, q.id, MQ_ERROR_QUEUE_DELETED);
    rt().cv.notify_all();
    return MQ_OK;
  });
}

HRESULT MQSetQueueSecurity(LPCWSTR formatName, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd)
{
  return guarded(ymq_test::kSetQueueSecurity, [&]() -> HRESULT {
    if (sd == nullptr || formatName == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;
    if (!(info & DACL_SECURITY_INFORMATION))
      return MQ_ERROR_INVALID_PARAMETER;
    bool present = false, nullDacl = false;
    Dacl dacl;
    if (!yw_internal::ReadDacl(sd, &present, &nullDacl, &dacl))
      return MQ_ERROR_ILLEGAL_SECURITY_DESCRIPTOR;
    if (!present)
      nullDacl = true;  // a descriptor without a list grants everything, as on Windows
    std::lock_guard<std::mutex> lk(rt().mx);
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Txn txn(true);
    if (!txn.ok())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    QueueRow q;
    if ((hr = adminTarget(formatName, &q)) != MQ_OK)
      return hr;
    // The owner may always change the list.
    if (q.owner != yw_internal::CurrentUserSid() && !allowed(q, MQSEC_CHANGE_QUEUE_PERMISSIONS))
      return MQ_ERROR_ACCESS_DENIED;
    Stmt up("UPDATE queues SET dacl=?1, null_dacl=?2 WHERE id=?3");
    up.bind(1, daclText(dacl)).bind(2, nullDacl ? 1 : 0).bind(3, q.id);
    if (up.step() != SQLITE_DONE || !txn.commit())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    return MQ_OK;
  });
}

HRESULT MQSetQueueProperties(LPCWSTR formatName, MQQUEUEPROPS* props)
{
  return guarded(ymq_test::kSetQueueProperties, [&]() -> HRESULT {
    if (formatName == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;
    QueueProps qp;
    HRESULT hr = readQueueProps(props, false, &qp);
    if (hr != MQ_OK)
      return hr;
    std::lock_guard<std::mutex> lk(rt().mx);
    if ((hr = ensureStore()) != MQ_OK)
      return hr;
    Txn txn(true);
    if (!txn.ok())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    QueueRow q;
    if ((hr = adminTarget(formatName, &q)) != MQ_OK)
      return hr;
    // Here ownership alone does not pass, unlike in delete and set-security: the list has to grant
    // the right.
    if (!allowed(q, MQSEC_SET_QUEUE_PROPERTIES))
      return MQ_ERROR_ACCESS_DENIED;
    // Each property given has its own update, all in one transaction. An early return on any
    // failure rolls back the ones before it, so a call changes everything it names or nothing.
    if (qp.hasLabel)
    {
      std::string label = wideBlob(qp.label);
      Stmt up("UPDATE queues SET label=?1 WHERE id=?2");
      up.bindBlob(1, label.data(), label.size()).bind(2, q.id);
      if (up.step() != SQLITE_DONE)
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    if (qp.hasJournal)
    {
      Stmt up("UPDATE queues SET journal=?1 WHERE id=?2");
      if (up.bind(1, qp.journal).bind(2, q.id).step() != SQLITE_DONE)
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    if (qp.hasQuota)
    {
      Stmt up("UPDATE queues SET journal_quota=?1 WHERE id=?2");
      if (up.bind(1, qp.quota).bind(2, q.id).step() != SQLITE_DONE)
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    if (qp.hasMcast)
    {
      Stmt up("UPDATE queues SET multicast=?1 WHERE id=?2");
      if (qp.mcast.empty())
        up.bindNull(1);
      else
        up.bind(1, qp.mcast);
      if (up.bind(2, q.id).step() != SQLITE_DONE)
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    return txn.commit() ? MQ_OK : MQ_ERROR_MESSAGE_STORAGE_FAILED;
  });
}

HRESULT MQOpenQueue(LPCWSTR formatName, DWORD access, DWORD shareMode, QUEUEHANDLE* handle)
{
  return guarded(ymq_test::kOpenQueue, [&]() -> HRESULT {
    if (handle == nullptr || formatName == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    if ((access != MQ_RECEIVE_ACCESS && access != MQ_SEND_ACCESS && access != MQ_PEEK_ACCESS) ||
        shareMode != MQ_DENY_NONE)
      return MQ_ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(rt().mx);
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Target t;
    if ((hr = ymq_internal::ParseFormatName(formatName, rt().guid, &t)) != MQ_OK)
      return hr;
    // A multicast handle names a group and not a queue, so it skips the lookup and the access
    // check; both happen for each queue at send time. That also means opening a group with no
    // members succeeds.
    QHandle h{0, t.journal, access, false, std::string(), nullptr, 0};
    if (t.kind == Target::kMulticast)
    {
      if (access != MQ_SEND_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
      h.multicast = true;
      h.group = t.multicast;
    }
    else
    {
      if (t.journal && access == MQ_SEND_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
      QueueRow q;
      if ((hr = findQueue(t, &q)) != MQ_OK)
        return hr;
      // The right depends on the side opened: reading the journal needs the journal right even for
      // a peek. It is checked once, here, so a later change of the list does not affect handles
      // that are already open.
      DWORD need = access == MQ_SEND_ACCESS ? MQSEC_WRITE_MESSAGE
                   : t.journal             ? MQSEC_RECEIVE_JOURNAL_MESSAGE
                   : access == MQ_PEEK_ACCESS ? MQSEC_PEEK_MESSAGE
                                              : MQSEC_RECEIVE_MESSAGE;
      if (!allowed(q, need))
        return MQ_ERROR_ACCESS_DENIED;
      h.queueId = q.id;
    }
    HANDLE id = yw_internal::NewHandleValue();
    rt().handles[id] = h;
    *handle = id;
    return MQ_OK;
  });
}

HRESULT MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS* p, ITransaction* transaction)
{
  return guarded(ymq_test::kSendMessage, [&]() -> HRESULT {
    if (p == nullptr || transaction != nullptr ||
        (p->cProp > 0 && (p->aPropID == nullptr || p->aPropVar == nullptr)))
      return MQ_ERROR_INVALID_PARAMETER;
    // Starts from the defaults for properties the caller leaves out: default priority, express
    // delivery, empty label and body. All properties are checked and copied before the lock is
    // taken, so copying a large body does not hold up other threads.
    Row row{0, MQ_DEFAULT_PRIORITY, MQMSG_DELIVERY_EXPRESS, 0, std::u16string(), std::string()};
    for (DWORD i = 0; i < p->cProp; ++i)
      setStatus(p->aStatus, i, MQ_OK);
    for (DWORD i = 0; i < p->cProp; ++i)
    {
      const MQPROPVARIANT& v = p->aPropVar[i];
      HRESULT bad = MQ_OK;
      size_t n = 0;
      switch (p->aPropID[i])
      {
      case PROPID_M_APPSPECIFIC:
        if (v.vt != VT_UI4)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
        else
          row.app = v.ulVal;
        break;
      case PROPID_M_BODY:
        if (v.vt != (VT_VECTOR | VT_UI1))
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
        else if (v.caub.cElems > 0 && v.caub.pElems == nullptr)
          bad = MQ_ERROR_INVALID_PARAMETER;
        else if (v.caub.cElems > kMaxBody)
          bad = MQ_ERROR_INSUFFICIENT_RESOURCES;
        else
          row.body.assign(reinterpret_cast<const char*>(v.caub.pElems), v.caub.cElems);
        break;
      // The limit is one less than MQ_MAX_MSG_LABEL_LEN, since that constant counts the NUL. A
      // receiver with a buffer of that size can therefore take any label sent here.
      case PROPID_M_LABEL:
        if (v.vt != VT_LPWSTR)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
        else if (v.pwszVal == nullptr)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
        else if (!ymq_internal::WideLength(v.pwszVal, MQ_MAX_MSG_LABEL_LEN - 1, &n))
          bad = MQ_ERROR_LABEL_TOO_LONG;
        else
          row.label.assign(v.pwszVal, n);
        break;
      case PROPID_M_PRIORITY:
        if (v.vt != VT_UI1)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
        else if (v.bVal > MQ_MAX_PRIORITY)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
        else
          row.priority = v.bVal;
        break;
      case PROPID_M_DELIVERY:
        if (v.vt != VT_UI1)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VT;
        else if (v.bVal != MQMSG_DELIVERY_EXPRESS && v.bVal != MQMSG_DELIVERY_RECOVERABLE)
          bad = MQ_ERROR_ILLEGAL_PROPERTY_VALUE;
        else
          row.delivery = v.bVal;
        break;
      default:
        bad = MQ_ERROR_ILLEGAL_PROPID;
        break;
      }
      if (bad != MQ_OK)
      {
        setStatus(p->aStatus, i, bad);
        return bad;
      }
    }
    Runtime& r = rt();
    std::lock_guard<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    const QHandle& h = it->second;
    if (h.access != MQ_SEND_ACCESS)
      return MQ_ERROR_ACCESS_DENIED;
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    // A recoverable message is on disk when the call returns.
    Txn txn(row.delivery == MQMSG_DELIVERY_RECOVERABLE);
    if (!txn.ok())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    // The receivers are collected first and then written in the same transaction, so a group
    // message reaches all of them or none. Members that do not grant write access are passed over
    // without an error.
    std::vector<long long> targets;
    if (h.multicast)
    {
      Stmt q("SELECT " QUEUE_COLUMNS " FROM queues WHERE multicast=?1 ORDER BY id");
      q.bind(1, h.group);
      QueueRow qr;
      while (readQueue(q, &qr))
        if (allowed(qr, MQSEC_WRITE_MESSAGE))
          targets.push_back(qr.id);
    }
    else
    {
      // The queue may have been deleted since the handle was opened. The transaction is already
      // open, so it cannot disappear between this check and the insert.
      Stmt q("SELECT 1 FROM queues WHERE id=?1");
      if (q.bind(1, h.queueId).step() != SQLITE_ROW)
        return MQ_ERROR_QUEUE_DELETED;
      targets.push_back(h.queueId);
    }
    std::string label = wideBlob(row.label);
    long long now = static_cast<long long>(::time(nullptr));
    for (long long target : targets)
    {
      Stmt ins("INSERT INTO messages(queue_id, journal, priority, app_specific, label, body,"
               " delivery, sent) VALUES(?1, 0, ?2, ?3, ?4, ?5, ?6, ?7)");
      ins.bind(1, target).bind(2, row.priority).bind(3, static_cast<long long>(row.app));
      ins.bindBlob(4, label.data(), label.size()).bindBlob(5, row.body.data(), row.body.size());
      ins.bind(6, row.delivery).bind(7, now);
      if (ins.step() != SQLITE_DONE)
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    // This returns without a commit, and the destructor rolls the empty transaction back. No
    // waiter is woken, as nothing changed.
    if (targets.empty())
      return MQ_OK;  // nobody listens on the group: the message is gone, as with real multicast
    if (!txn.commit())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    r.cv.notify_all();
    return MQ_OK;
  });
}

HRESULT MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS* props,
                         LPOVERLAPPED overlapped, PMQRECEIVECALLBACK callback, HANDLE cursor,
                         ITransaction* transaction)
{
  return guarded(ymq_test::kReceiveMessage, [&]() -> HRESULT {
    if (callback != nullptr || transaction != nullptr ||
        (action != MQ_ACTION_RECEIVE && action != MQ_ACTION_PEEK_CURRENT &&
         action != MQ_ACTION_PEEK_NEXT))
      return MQ_ERROR_INVALID_PARAMETER;
    HRESULT hr = checkReceiveProps(props);
    if (hr != MQ_OK)
      return hr;
    Runtime& r = rt();
    std::unique_lock<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    if (it->second.multicast || it->second.access == MQ_SEND_ACCESS ||
        (it->second.access == MQ_PEEK_ACCESS && action == MQ_ACTION_RECEIVE))
      return MQ_ERROR_ACCESS_DENIED;
    if (cursor != nullptr)
    {
      auto cit = r.cursors.find(cursor);
      if (cit == r.cursors.end() || cit->second.owner != queue)
        return MQ_ERROR_INVALID_HANDLE;
    }
    // The timeout plays no part for an overlapped receive: it waits until a message comes or it is
    // cancelled.
    if (overlapped != nullptr && it->second.port == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;  // completions go to the handle's port only
    if ((hr = ensureStore()) != MQ_OK)
      return hr;

    // Looks up the handle and the cursor again on each attempt, because a blocking receive gives
    // up the lock while it waits and another thread may have closed either one.
    auto tryOnce = [&](HRESULT* out) {
      auto h = r.handles.find(queue);
      if (h == r.handles.end())
      {
        *out = MQ_ERROR_OPERATION_CANCELLED;
        return kDone;
      }
      Cursor* c = nullptr;
      if (cursor != nullptr)
      {
        auto cit = r.cursors.find(cursor);
        if (cit == r.cursors.end())
        {
          *out = MQ_ERROR_INVALID_HANDLE;
          return kDone;
        }
        c = &cit->second;
      }
      return attempt(h->second, c, action, props, out);
    };

    if (overlapped != nullptr)
    {
      HRESULT got = MQ_OK;
      // On immediate success the caller gets both the return code and a posted completion. Any
      // other immediate result comes back only as the return code, so no completion may be
      // expected for it.
      if (tryOnce(&got) == kDone)
      {
        // The caller expects one completion per read, immediate ones included.
        if (got == MQ_OK)
          complete(it->second, overlapped, MQ_OK, props);
        return got;
      }
      overlapped->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(MQ_INFORMATION_OPERATION_PENDING));
      if (!ensureDispatcher())
        return MQ_ERROR_INSUFFICIENT_RESOURCES;
      // The lock has been held since the attempt, so no local change can slip in between. Raising
      // the counter makes the dispatcher look at this request even if the store has not changed
      // since its last pass.
      r.pending.push_back(Pending{queue, cursor, action, props, overlapped});
      ++r.localGen;
      r.cv.notify_all();
      return MQ_INFORMATION_OPERATION_PENDING;
    }

    // A steady clock, so setting the system time does not stretch or shorten the wait. The value
    // is not used when the timeout is INFINITE.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    unsigned long long seenGen = r.localGen;
    // Read before the first attempt, so a commit by another process during that attempt shows up
    // as a change and leads to another try.
    long long seenVersion = dataVersion();
    for (;;)
    {
      HRESULT got = MQ_OK;
      if (tryOnce(&got) == kDone)
        return got;
      // Waits for a change before trying again, so an idle receive does not take the store's write
      // lock every 10 ms. With timeout 0 the one attempt above is made and the deadline has then
      // passed at once.
      for (;;)
      {
        auto now = std::chrono::steady_clock::now();
        if (timeout != INFINITE && now >= deadline)
          return MQ_ERROR_IO_TIMEOUT;
        auto wait = kPoll;
        // The cast cuts fractions off, so with 0.4 ms left it would give 0 and the loop would
        // spin; one more millisecond rounds up. With 3.4 ms left the wait is 4 ms, and with more
        // than 10 ms left it is 10.
        if (timeout != INFINITE)
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                    std::chrono::milliseconds(1));
        r.cv.wait_for(lk, wait);
        // The store was closed during the wait, so there is no connection left to query.
        if (r.db == nullptr)
          return MQ_ERROR_OPERATION_CANCELLED;
        long long v = dataVersion();
        // A closed handle also leaves the loop, and the next attempt then reports the receive as
        // cancelled.
        if (v != seenVersion || r.localGen != seenGen || r.handles.find(queue) == r.handles.end())
        {
          seenVersion = v;
          seenGen = r.localGen;
          break;
        }
      }
    }
  });
}

HRESULT MQCreateCursor(QUEUEHANDLE queue, PHANDLE cursor)
{
  return guarded(ymq_test::kCreateCursor, [&]() -> HRESULT {
    if (cursor == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end() || it->second.multicast || it->second.access == MQ_SEND_ACCESS)
      return MQ_ERROR_INVALID_HANDLE;
    HANDLE id = yw_internal::NewHandleValue();
    // The cursor starts before the first message, so its first peek must be for the current one.
    // It belongs to this queue handle, and a receive that passes it with a different handle is
    // refused.
    r.cursors[id] = Cursor{queue, Cursor::kBefore, 0, 0};
    *cursor = id;
    return MQ_OK;
  });
}

HRESULT MQCloseCursor(HANDLE cursor)
{
  return guarded(ymq_test::kCloseCursor, [&]() -> HRESULT {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lk(r.mx);
    auto it = r.cursors.find(cursor);
    if (it == r.cursors.end())
      return MQ_ERROR_INVALID_HANDLE;
    // Cancel first: a pending receive whose cursor had already gone would be completed as an
    // invalid handle and not as cancelled.
    cancelPending(nullptr, cursor, 0, MQ_ERROR_OPERATION_CANCELLED);
    r.cursors.erase(it);
    return MQ_OK;
  });
}

HRESULT MQPurgeQueue(QUEUEHANDLE queue)
{
  return guarded(ymq_test::kPurgeQueue, [&]() -> HRESULT {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    // Needs a handle opened for receiving; a peek handle is not enough, since this removes
    // messages. The handle also decides between the queue and its journal, and purged messages are
    // not copied to the journal.
    if (it->second.multicast || it->second.access != MQ_RECEIVE_ACCESS)
      return MQ_ERROR_ACCESS_DENIED;
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Txn txn(false);
    Stmt del("DELETE FROM messages WHERE queue_id=?1 AND journal=?2");
    del.bind(1, it->second.queueId).bind(2, it->second.journal ? 1 : 0);
    if (!txn.ok() || del.step() != SQLITE_DONE || !txn.commit())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    r.cv.notify_all();
    return MQ_OK;
  });
}

HRESULT MQCloseQueue(QUEUEHANDLE queue)
{
  return guarded(ymq_test::kCloseQueue, [&]() -> HRESULT {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    // After this returns nothing is written into the caller's buffers again.
    cancelPending(queue, nullptr, 0, MQ_ERROR_OPERATION_CANCELLED);
    // Erased after the cancelling, which still needs the entry's port and key. The notify wakes
    // threads blocked in a receive on this handle, which then find it gone and return as
    // cancelled.
    r.handles.erase(it);
    r.cv.notify_all();
    return MQ_OK;
  });
}

// ---- internal interface -------------------------------------------------------

int ymq_set_store_path(const char* dir)
{
  if (dir == nullptr || *dir == '\0')
    return -1;
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mx);
  // Refused while handles are open, because they hold queue ids that would mean something else in
  // another store. The new directory is not checked here; the next operation opens it and reports
  // a problem.
  if (!r.handles.empty())
    return -1;
  closeStore();
  r.path = dir;
  return 0;
}

std::string ymq_store_path()
{
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mx);
  return r.path.empty() ? defaultPath() : r.path;
}

void ymq_shutdown()
{
  Runtime& r = rt();
  // The thread is moved out under the lock and joined without it. The dispatcher needs that lock
  // to see the stop flag and leave, so joining while holding it would never finish.
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(r.mx);
    r.stop = true;
    // Completions are posted while the handles still exist, because they carry the ports.
    // Cancelling changes only the pending list, so walking the handle table meanwhile is fine.
    for (auto& h : r.handles)
      cancelPending(h.first, nullptr, 0, MQ_ERROR_OPERATION_CANCELLED);
    r.pending.clear();
    r.handles.clear();
    r.cursors.clear();
    t.swap(r.dispatcher);
  }
  // Wakes the dispatcher, and also blocking receives, which find their handle or the store gone
  // and return as cancelled.
  r.cv.notify_all();
  if (t.joinable())
    t.join();
  // The connection is closed only after the join, so the dispatcher cannot be in the middle of a
  // query on it.
  std::lock_guard<std::mutex> lk(r.mx);
  closeStore();
  r.stop = false;
}

namespace ymq_test
{
// Lists one side of a queue in delivery order without removing anything. A false result means that
// the store or the queue could not be found, and the list is then empty; an empty queue gives
// true.
bool ListMessages(const std::string& queueName, bool journal, std::vector<Message>* out)
{
  out->clear();
  std::lock_guard<std::mutex> lk(rt().mx);
  if (ensureStore() != MQ_OK)
    return false;
  QueueRow q;
  if (!queueByName(yw_internal::Utf8ToUtf16(queueName), &q))
    return false;
  Stmt s("SELECT " ROW_COLUMNS " FROM messages WHERE queue_id=?1 AND journal=?2"
         " ORDER BY priority DESC, seq");
  s.bind(1, q.id).bind(2, journal ? 1 : 0);
  Row row;
  while (readRow(s, &row))
    out->push_back(Message{row.priority, row.delivery, row.app, row.label, row.body});
  return true;
}

// Reads the settings from the store and not from a cache, so changes by other processes are seen.
// When it returns false, *out is unchanged.
bool GetQueueInfo(const std::string& queueName, QueueInfo* out)
{
  std::lock_guard<std::mutex> lk(rt().mx);
  if (ensureStore() != MQ_OK)
    return false;
  QueueRow q;
  if (!queueByName(yw_internal::Utf8ToUtf16(queueName), &q))
    return false;
  out->path = q.path;
  out->label = q.label;
  out->journal = q.journal;
  out->journalQuota = q.quota;
  out->multicast = q.multicast;
  out->ownerSid = q.owner;
  out->nullDacl = q.nullDacl;
  out->dacl.clear();
  for (const auto& e : q.dacl)
    out->dacl.emplace_back(e.first, e.second);
  return true;
}

unsigned long CallCount(Op op) { return g_counts[op].load(); }

void ResetCounters()
{
  // Affects the counts only; armed failures stay armed.
  for (auto& c : g_counts)
    c.store(0);
}

void FailNext(Op op, HRESULT code) { FailNextTimes(op, code, 1); }

// Replaces whatever was armed for this operation instead of adding to it. A count of 0 disarms it.
void FailNextTimes(Op op, HRESULT code, unsigned count, unsigned skip)
{
  std::lock_guard<std::mutex> guard(g_failLock);
  g_failArmed[op] = count;
  g_failSkip[op] = skip;
  g_failCode[op] = code;
}

void ClearFailures()
{
  std::lock_guard<std::mutex> guard(g_failLock);
  // Leftover skip counts need no reset, because enter() looks at them only while a failure is
  // armed, and arming sets them anew.
  for (auto& a : g_failArmed)
    a = 0;
}

int OpenHandles()
{
  std::lock_guard<std::mutex> lk(rt().mx);
  return static_cast<int>(rt().handles.size());
}

int OpenCursors()
{
  std::lock_guard<std::mutex> lk(rt().mx);
  return static_cast<int>(rt().cursors.size());
}

int PendingReceives()
{
  std::lock_guard<std::mutex> lk(rt().mx);
  return static_cast<int>(rt().pending.size());
}

bool StoreIntact()
{
  std::lock_guard<std::mutex> lk(rt().mx);
  if (ensureStore() != MQ_OK)
    return false;
  // SQLite answers with a single row "ok" when it finds no damage and with descriptions of the
  // problems otherwise, so the first row is enough.
  Stmt s("PRAGMA integrity_check");
  return s.step() == SQLITE_ROW && s.text(0) == "ok";
}
}  // namespace ymq_test
