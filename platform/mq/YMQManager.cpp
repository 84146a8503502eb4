// The Message Queuing operations: a per-process handle table, cursors, one
// dispatcher thread that completes pending asynchronous receives through their
// completion ports, format names and access checks, over one store
// (YMQStore.h) that every process of the user shares.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/CY_YELVO_Logger.h"
#include "core/YLibrary.h"
#include "platform/mq/YMQForwarder.h"
#include "platform/mq/YMQInternal.h"
#include "platform/mq/YMQStore.h"
#include "platform/mq/YMQTest.h"
#include "platform/win32/YWinInternal.h"

using ymq_internal::Dacl;
using ymq_internal::QueueProps;
using ymq_internal::QueueRow;
using ymq_internal::Target;
using yw_internal::Utf16ToUtf8;
typedef ymq_internal::MessageRow Row;

namespace
{
const DWORD kDefaultOwnerRights = MQSEC_QUEUE_GENERIC_ALL;
const DWORD kDefaultEveryoneRights =
    MQSEC_WRITE_MESSAGE | MQSEC_GET_QUEUE_PROPERTIES | MQSEC_GET_QUEUE_PERMISSIONS;
const ULONG kMaxBody = 4u * 1024u * 1024u;
// How often other processes' changes are looked for while receives wait, on
// a store without a wake-up of its own.
const std::chrono::milliseconds kPoll(10);
// How soon a write that met another writer's lock is tried again, and how long
// work with no handle to close waits at most for the store.
const std::chrono::milliseconds kBusyRetry(2);
const std::chrono::milliseconds kBusyMax(20);
const std::chrono::seconds kAdminPatience(60);
const int kWakeBound = 200;  // ms

struct QHandle
{
  long long queueId;
  bool journal;
  DWORD access;
  bool multicast;
  std::string group;
  HANDLE port;
  ULONG_PTR key;
  // A queue of another computer, reached through the outgoing queue.
  bool remote = false;
  std::string dest;
  std::string remoteName;
  std::set<std::string> unsent;  // ids of messages still in the outgoing queue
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

struct Runtime
{
  std::mutex mx;
  std::condition_variable cv;  // local changes, new pending receives, closes
  std::unique_ptr<ymq_internal::Store> store;  // open while set
  std::string path;  // the test hook's store text; empty: YELVO_MQ_STORE
  std::string guid;
  std::string refused;  // the last refusal recorded, so each is recorded once
  std::map<HANDLE, QHandle> handles;
  std::map<HANDLE, Cursor> cursors;
  std::list<Pending> pending;
  std::thread dispatcher;
  bool stop = false;
  bool hookRegistered = false;
  bool watched = false;  // the store wakes us on other processes' changes
  unsigned long long localGen = 0;
  unsigned long long remoteGen = 0;  // bumped by the store's wake-up
  std::unique_ptr<ymq_internal::Forwarder> forwarder;
  ymq_internal::StoreChoice choice;  // of the open store
  bool busyRetry = false;  // a pending receive met a busy store: try again soon
  // The store's own wake-up, waited on without the lock (null without one).
  std::function<void(long long, int)> waitChange;
  std::function<void()> wakeChange;
  int syncWaiters = 0;  // synchronous receives asleep in waitChange
};

// How long closing a handle to another computer's queue waits for its
// messages to leave; the rest stay for the next process that opens the store.
const std::chrono::milliseconds kLeaveWait(2000);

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
HRESULT g_failCompletion = MQ_OK;  // under g_failLock

HRESULT takeCompletionFailure()
{
  std::lock_guard<std::mutex> guard(g_failLock);
  HRESULT hr = g_failCompletion;
  g_failCompletion = MQ_OK;
  return hr;
}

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

ymq_internal::Store& st() { return *rt().store; }

void shutdownHook();

// Under the runtime lock: the library's stop path ends our threads.
void registerHook()
{
  Runtime& r = rt();
  if (!r.hookRegistered)
  {
    r.hookRegistered = true;
    yelvo_internal::RegisterShutdownHook(shutdownHook);
  }
}

// One write transaction; rolled back unless committed.
class Txn
{
public:
  explicit Txn(bool durable, bool active = true) : m_open(false), m_busy(false), m_durable(durable)
  {
    if (active)
      start();
  }
  ~Txn()
  {
    if (m_open && rt().store)
      st().rollback();
  }
  bool start()
  {
    m_open = st().begin(m_durable);
    m_busy = !m_open && st().busy();
    return m_open;
  }
  bool ok() const { return m_open; }
  void rollback()
  {
    if (m_open)
      st().rollback();
    m_open = false;
  }
  // Not begun only because another writer held the store.
  bool busy() const { return m_busy; }
  bool commit()
  {
    if (!m_open)
      return false;
    m_open = false;
    if (st().commit())
    {
      ++rt().localGen;
      if (m_durable)
        m_wait = st().durability();
      return true;
    }
    return false;
  }
  // After commit, without the runtime lock: true once the transaction is on
  // disk.
  bool durable()
  {
    std::function<bool()> w;
    w.swap(m_wait);
    return !w || w();
  }

private:
  bool m_open;
  bool m_busy;
  bool m_durable;
  std::function<bool()> m_wait;
};

// Under the runtime lock (held by lk): begins txn, and while only another
// writer stands in the way, lets the lock go for a moment and tries again.
// False on a storage failure, at a stop, or when still() says the reason to
// write is gone (a closed handle); contention alone never ends it.
template <class Still>
bool beginPatiently(std::unique_lock<std::mutex>& lk, Txn& txn, Still still)
{
  auto wait = kBusyRetry;
  for (;;)
  {
    if (txn.start())
      return true;
    if (!txn.busy())
      return false;
    lk.unlock();
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, kBusyMax);
    lk.lock();
    if (!rt().store || rt().stop || !still())
      return false;
  }
}

// For work without a handle: waits out other writers for kAdminPatience.
bool beginAdmin(std::unique_lock<std::mutex>& lk, Txn& txn)
{
  auto end = std::chrono::steady_clock::now() + kAdminPatience;
  return beginPatiently(lk, txn, [&] { return std::chrono::steady_clock::now() < end; });
}

// Under the runtime lock: the store leaves the runtime. The caller destroys
// it after letting the lock go, since the store's wake-up thread may be
// waiting for that lock.
std::unique_ptr<ymq_internal::Store> closeStore()
{
  Runtime& r = rt();
  r.watched = false;
  r.waitChange = nullptr;
  r.wakeChange = nullptr;
  return std::move(r.store);
}

// Wakes this process's threads asleep in the store's wake-up (a close, a stop).
void wakeSleepers()
{
  Runtime& r = rt();
  if (r.wakeChange && (r.syncWaiters > 0 || r.stop))
    r.wakeChange();
}

void storeChanged()
{
  Runtime& r = rt();
  {
    std::lock_guard<std::mutex> lk(r.mx);
    ++r.remoteGen;
  }
  r.cv.notify_all();
}

// One ERROR record per distinct refusal; a later success clears it.
void recordRefusal(const std::string& text)
{
  Runtime& r = rt();
  if (text == r.refused)
    return;
  r.refused = text;
  YLogActivity("YMQ::OpenStore", "", 0, YLOG_WARNING, YLOG_ERROR, text.c_str(),
               static_cast<unsigned int>(text.size()));
}

std::string storeText()
{
  Runtime& r = rt();
  if (!r.path.empty())
    return r.path;
  const char* env = std::getenv("YELVO_MQ_STORE");
  return env != nullptr ? std::string(env) : std::string();
}

void forwarded(const std::vector<std::string>& ids)
{
  Runtime& r = rt();
  {
    std::lock_guard<std::mutex> lk(r.mx);
    for (auto& h : r.handles)
      if (h.second.remote)
        for (const std::string& id : ids)
          h.second.unsent.erase(id);
  }
  r.cv.notify_all();
}

// Under the runtime lock. Every process with the store open forwards, so
// whatever an earlier process left in the outgoing queue leaves too.
void startForwarder()
{
  Runtime& r = rt();
  if (r.forwarder)
    return;
  ymq_internal::StoreChoice where = r.choice;
  std::unique_ptr<ymq_internal::Forwarder> f(new (std::nothrow) ymq_internal::Forwarder(
      [where]() {
        return where.kind == ymq_internal::StoreChoice::kSqlite
                   ? ymq_internal::MakeSqliteStore(where.where)
                   : ymq_internal::MakePgStore(where.where);
      },
      forwarded));
  if (f && f->start())
  {
    r.forwarder = std::move(f);
    registerHook();
  }
}

// Under the runtime lock.
HRESULT ensureStore()
{
  Runtime& r = rt();
  if (r.store)
    return MQ_OK;
  ymq_internal::StoreChoice c = ymq_internal::ChooseStore(storeText(), defaultPath());
  if (c.kind == ymq_internal::StoreChoice::kBad)
  {
    // Never another store in its place: the caller asked for this one.
    recordRefusal("Message queue store refused : YELVO_MQ_STORE \"" + c.shown +
                  "\" is neither an absolute directory nor a PostgreSQL connection");
    return MQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  std::unique_ptr<ymq_internal::Store> s = c.kind == ymq_internal::StoreChoice::kSqlite
                                               ? ymq_internal::MakeSqliteStore(c.where)
                                               : ymq_internal::MakePgStore(c.where);
  if (!s)
    return MQ_ERROR_INSUFFICIENT_RESOURCES;
  HRESULT hr = s->open();
  if (hr != MQ_OK)
  {
    std::string why = s->lastError();
    if (!why.empty())
      recordRefusal("Message queue store not available : " + c.shown + " : " + why);
    return hr;
  }
  r.refused.clear();
  r.guid = s->machineGuid();
  r.store = std::move(s);
  r.waitChange = r.store->changeWaiter();
  r.wakeChange = r.store->changeWaker();
  r.watched = !r.waitChange && r.store->watch(storeChanged);
  r.choice = c;
  // Started by the first remote send, or now for what earlier processes left.
  std::vector<std::string> left;
  if (r.store->outgoingDestinations(&left) && !left.empty())
    startForwarder();
  return MQ_OK;
}

// What tells a waiting receive that the store may have changed.
long long dataVersion()
{
  Runtime& r = rt();
  if (!r.store)
    return -1;
  return r.watched ? static_cast<long long>(r.remoteGen) : r.store->changeMark();
}

bool queueById(long long id, QueueRow* out) { return st().queueById(id, out); }
bool queueByName(const std::u16string& name, QueueRow* out) { return st().queueByName(name, out); }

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

enum Outcome
{
  kDone,
  kWait,
  kBusy  // another writer holds the store: try again soon
};

// One attempt at a receive or peek, under the runtime lock. kWait: nothing there yet.
Outcome attempt(const QHandle& h, Cursor* c, DWORD action, MQMSGPROPS* props, HRESULT* hr)
{
  bool remove = action == MQ_ACTION_RECEIVE;
  if (remove && !h.journal && (c == nullptr || c->pos == Cursor::kBefore))
  {
    // The head taken in one step where the store offers it; an empty queue
    // or a head too big for the buffers goes the usual way.
    long long bodyMax = -1, labelMax = -1;
    bool usable = true;
    for (DWORD i = 0; props != nullptr && i < props->cProp; ++i)
    {
      if (props->aPropID[i] == PROPID_M_BODY)
        bodyMax = bodyMax < 0 ? props->aPropVar[i].caub.cElems
                              : std::min<long long>(bodyMax, props->aPropVar[i].caub.cElems);
      if (props->aPropID[i] == PROPID_M_LABEL)
      {
        size_t room = labelRoom(props);
        usable = usable && room > 0;
        labelMax = room > 0 ? static_cast<long long>(room - 1) * 2 : 0;
      }
    }
    Row row;
    int t = usable ? st().takeHead(h.queueId, bodyMax, labelMax, &row) : -3;
    if (t == -2)
    {
      if (st().busy())
        return kBusy;
      *hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
      return kDone;
    }
    if (t == 1)
    {
      ++rt().localGen;
      if (c != nullptr)
      {
        c->pos = Cursor::kAfter;
        c->priority = row.priority;
        c->seq = row.seq;
      }
      fill(props, row);
      *hr = MQ_OK;
      return kDone;
    }
  }
  Txn txn(false, remove);  // peeks only read
  if (remove && !txn.ok())
  {
    // Contention is not a failure: the receive stays pending.
    if (txn.busy())
      return kBusy;
    *hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
    return kDone;
  }
  Row row;
  bool found;
  bool atCheck = false;
  if (c == nullptr || c->pos == Cursor::kBefore)
  {
    if (action == MQ_ACTION_PEEK_NEXT)
    {
      *hr = MQ_ERROR_ILLEGAL_CURSOR_ACTION;
      return kDone;
    }
    found = st().headMessage(h.queueId, h.journal, &row);
  }
  else if (c->pos == Cursor::kAt && action != MQ_ACTION_PEEK_NEXT)
  {
    atCheck = true;
    found = st().messageAt(h.queueId, h.journal, c->seq, &row);
  }
  else
    found = st().messageAfter(h.queueId, h.journal, c->priority, c->seq, &row);

  if (!found)
  {
    // A removal's read that gave up on another transaction's lock: try again.
    if (remove && st().busy())
      return kBusy;
    if (atCheck)
    {
      *hr = MQ_ERROR_MESSAGE_ALREADY_RECEIVED;
      return kDone;
    }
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
    bool ok = st().removeMessage(h.queueId, h.journal, row);
    if (!ok || !txn.commit())
    {
      // Another transaction in the way (a store that finds it only now): the
      // removal is rolled back and the receive stays pending.
      if (st().busy())
        return kBusy;
      *hr = MQ_ERROR_MESSAGE_STORAGE_FAILED;
      return kDone;
    }
  }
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
      if (cit == r.cursors.end())
      {
        complete(hit->second, it->ovl, MQ_ERROR_INVALID_HANDLE, nullptr);
        it = r.pending.erase(it);
        continue;
      }
      c = &cit->second;
    }
    HRESULT hr = takeCompletionFailure();
    if (hr != MQ_OK)
    {
      complete(hit->second, it->ovl, hr, nullptr);
      it = r.pending.erase(it);
      continue;
    }
    Outcome o = attempt(hit->second, c, it->action, it->props, &hr);
    if (o == kDone)
    {
      complete(hit->second, it->ovl, hr, it->props);
      it = r.pending.erase(it);
    }
    else
    {
      if (o == kBusy)
        r.busyRetry = true;
      ++it;
    }
  }
}

void dispatcherLoop()
{
  Runtime& r = rt();
  std::unique_lock<std::mutex> lk(r.mx);
  unsigned long long seenGen = r.localGen;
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
    auto moved = [&] {
      return r.stop || r.pending.empty() || r.busyRetry || !r.store || r.localGen != seenGen ||
             dataVersion() != seenVersion;
    };
    if (seenVersion == -2 && r.waitChange)
    {
      // Just woken from idle: look once, then sleep on the store's wake-up.
    }
    else if (r.waitChange)
    {
      // The store's wake-up: sleep without the lock until another commit. A
      // wake for a stop can come just before the sleep: the sleep is bounded
      // (what it then looks at is the counter, not the store).
      auto wait = r.waitChange;
      int ms = r.busyRetry ? static_cast<int>(kBusyRetry.count()) : kWakeBound;
      lk.unlock();
      wait(seenVersion, ms);
      lk.lock();
    }
    else if (r.busyRetry)
      r.cv.wait_for(lk, kBusyRetry);
    else if (r.watched)
      r.cv.wait(lk, moved);  // the store's wake-up or a local change
    else
      r.cv.wait_for(lk, kPoll);
    if (r.stop || !r.store)
      continue;
    long long v = dataVersion();
    if (!r.busyRetry && v == seenVersion && r.localGen == seenGen)
      continue;
    seenVersion = v;
    if (seenVersion == -2)
      seenVersion = -3;  // a store without a mark: never "just woken" again
    r.busyRetry = false;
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
  registerHook();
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
    std::unique_lock<std::mutex> lk(rt().mx);
    if ((hr = ensureStore()) != MQ_OK)
      return hr;
    long long id = 0;
    {
      Txn txn(true, false);
      if (!beginAdmin(lk, txn))
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
      QueueRow existing;
      if (queueByName(qp.name, &existing))
        return MQ_ERROR_QUEUE_EXISTS;
      if (!st().createQueue(qp, owner, nullDacl, dacl, &id))
      {
        // A store that does not serialise creators refuses the second one here.
        txn.rollback();
        return queueByName(qp.name, &existing) ? MQ_ERROR_QUEUE_EXISTS
                                               : MQ_ERROR_MESSAGE_STORAGE_FAILED;
      }
      if (!txn.commit() || !txn.durable())
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    }
    return putWide(formatNameOf(id), formatName, formatNameLength)
               ? MQ_OK
               : MQ_INFORMATION_FORMATNAME_BUFFER_TOO_SMALL;
  });
}

HRESULT MQDeleteQueue(LPCWSTR formatName)
{
  return guarded(ymq_test::kDeleteQueue, [&]() -> HRESULT {
    std::unique_lock<std::mutex> lk(rt().mx);
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Txn txn(true, false);
    if (!beginAdmin(lk, txn))
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    QueueRow q;
    if ((hr = adminTarget(formatName, &q)) != MQ_OK)
      return hr;
    if (q.owner != yw_internal::CurrentUserSid() && !allowed(q, MQSEC_DELETE_QUEUE))
      return MQ_ERROR_ACCESS_DENIED;
    if (!st().deleteQueue(q.id) || !txn.commit() || !txn.durable())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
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
    std::unique_lock<std::mutex> lk(rt().mx);
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Txn txn(true, false);
    if (!beginAdmin(lk, txn))
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    QueueRow q;
    if ((hr = adminTarget(formatName, &q)) != MQ_OK)
      return hr;
    // The owner may always change the list.
    if (q.owner != yw_internal::CurrentUserSid() && !allowed(q, MQSEC_CHANGE_QUEUE_PERMISSIONS))
      return MQ_ERROR_ACCESS_DENIED;
    if (!st().setDacl(q.id, dacl, nullDacl) || !txn.commit() || !txn.durable())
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
    std::unique_lock<std::mutex> lk(rt().mx);
    if ((hr = ensureStore()) != MQ_OK)
      return hr;
    Txn txn(true, false);
    if (!beginAdmin(lk, txn))
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    QueueRow q;
    if ((hr = adminTarget(formatName, &q)) != MQ_OK)
      return hr;
    if (!allowed(q, MQSEC_SET_QUEUE_PROPERTIES))
      return MQ_ERROR_ACCESS_DENIED;
    if (!st().setQueueProps(q.id, qp))
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    return txn.commit() && txn.durable() ? MQ_OK : MQ_ERROR_MESSAGE_STORAGE_FAILED;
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
    QHandle h;
    h.queueId = 0;
    h.journal = t.journal;
    h.access = access;
    h.multicast = false;
    h.port = nullptr;
    h.key = 0;
    if (t.kind == Target::kMulticast)
    {
      if (access != MQ_SEND_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
      h.multicast = true;
      h.group = t.multicast;
    }
    else if (t.remote)
    {
      if (t.journal && access == MQ_SEND_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
      // Another computer's queue: this computer only sends to it.
      if (access != MQ_SEND_ACCESS)
        return MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE;
      std::string computer;
      if (st().computerKey(t.host, &computer))
      {
        // It uses this store too: delivered in place.
        QueueRow q;
        if (!st().queueOn(computer, t.name, &q))
          return MQ_ERROR_QUEUE_NOT_FOUND;
        if (!allowed(q, MQSEC_WRITE_MESSAGE))
          return MQ_ERROR_ACCESS_DENIED;
        h.queueId = q.id;
      }
      else
      {
        h.remote = true;
        h.dest = t.host;
        h.remoteName = Utf16ToUtf8(t.name.data(), t.name.size());
      }
    }
    else
    {
      if (t.journal && access == MQ_SEND_ACCESS)
        return MQ_ERROR_UNSUPPORTED_ACCESS_MODE;
      QueueRow q;
      if ((hr = findQueue(t, &q)) != MQ_OK)
        return hr;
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
    Row row;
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
    std::unique_lock<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    if (it->second.access != MQ_SEND_ACCESS)
      return MQ_ERROR_ACCESS_DENIED;
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    // One try; a store that meets another transaction only after begin
    // (PostgreSQL) fails it with busy(), and it is tried again.
    auto once = [&]() -> HRESULT {
      // A recoverable message is on disk when the call returns. Other writers
      // are waited out while the handle stays open.
      Txn txn(row.delivery == MQMSG_DELIVERY_RECOVERABLE, false);
      if (!beginPatiently(lk, txn, [&] { return r.handles.count(queue) != 0; }))
        return r.handles.count(queue) ? MQ_ERROR_MESSAGE_STORAGE_FAILED : MQ_ERROR_OPERATION_CANCELLED;
      it = r.handles.find(queue);
      QHandle& h = it->second;
      if (h.remote)
      {
        // Into the outgoing queue; the forwarder takes it from there.
        ymq_internal::OutgoingRow o;
        o.dest = h.dest;
        o.queue = h.remoteName;
        o.m = row;
        o.sent = static_cast<long long>(::time(nullptr));
        if (!ymq_internal::RandomGuid(&o.msgId) || !st().addOutgoing(o) || !txn.commit())
          return MQ_ERROR_MESSAGE_STORAGE_FAILED;
        h.unsent.insert(o.msgId);
        startForwarder();
        if (r.forwarder)
          r.forwarder->kick();
        // On disk (recoverable) before the call returns, the sync outside the lock.
        lk.unlock();
        return txn.durable() ? MQ_OK : MQ_ERROR_MESSAGE_STORAGE_FAILED;
      }
      std::vector<long long> targets;
      if (h.multicast)
      {
        std::vector<QueueRow> group;
        if (!st().queuesByMulticast(h.group, &group))
          return MQ_ERROR_MESSAGE_STORAGE_FAILED;
        for (const QueueRow& qr : group)
          if (allowed(qr, MQSEC_WRITE_MESSAGE))
            targets.push_back(qr.id);
      }
      else
      {
        int exists = st().queueExists(h.queueId);
        if (exists < 0)
          return MQ_ERROR_MESSAGE_STORAGE_FAILED;
        if (exists == 0)
          return MQ_ERROR_QUEUE_DELETED;
        targets.push_back(h.queueId);
      }
      long long now = static_cast<long long>(::time(nullptr));
      for (long long target : targets)
        if (!st().insertMessage(target, row, now))
          return MQ_ERROR_MESSAGE_STORAGE_FAILED;
      if (targets.empty())
        return MQ_OK;  // nobody listens on the group: the message is gone, as with real multicast
      if (!txn.commit())
        return MQ_ERROR_MESSAGE_STORAGE_FAILED;
      r.cv.notify_all();
      // The sync is shared with other senders' commits, outside the lock.
      lk.unlock();
      return txn.durable() ? MQ_OK : MQ_ERROR_MESSAGE_STORAGE_FAILED;
    };
    auto wait = kBusyRetry;
    for (;;)
    {
      HRESULT res = once();
      if (res != MQ_ERROR_MESSAGE_STORAGE_FAILED || !lk.owns_lock() || !rt().store || !st().busy())
        return res;
      lk.unlock();
      std::this_thread::sleep_for(wait);
      wait = std::min(wait * 2, kBusyMax);
      lk.lock();
      if (rt().stop || r.handles.count(queue) == 0)
        return MQ_ERROR_OPERATION_CANCELLED;
      if ((hr = ensureStore()) != MQ_OK)
        return hr;
    }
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
    if (overlapped != nullptr && it->second.port == nullptr)
      return MQ_ERROR_INVALID_PARAMETER;  // completions go to the handle's port only
    if ((hr = ensureStore()) != MQ_OK)
      return hr;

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
      Outcome o = tryOnce(&got);
      if (o == kDone)
      {
        // The caller expects one completion per read, immediate ones included.
        if (got == MQ_OK)
          complete(it->second, overlapped, MQ_OK, props);
        return got;
      }
      overlapped->Internal = static_cast<ULONG_PTR>(static_cast<uint32_t>(MQ_INFORMATION_OPERATION_PENDING));
      if (!ensureDispatcher())
        return MQ_ERROR_INSUFFICIENT_RESOURCES;
      r.pending.push_back(Pending{queue, cursor, action, props, overlapped});
      ++r.localGen;
      r.cv.notify_all();
      if (o == kBusy)
      {
        r.busyRetry = true;
        if (r.wakeChange)
          r.wakeChange();  // the dispatcher may sleep until the next commit
      }
      return MQ_INFORMATION_OPERATION_PENDING;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    unsigned long long seenGen = r.localGen;
    long long seenVersion = dataVersion();
    for (;;)
    {
      HRESULT got = MQ_OK;
      Outcome o = tryOnce(&got);
      if (o == kDone)
        return got;
      for (;;)
      {
        auto now = std::chrono::steady_clock::now();
        if (timeout != INFINITE && now >= deadline)
          return MQ_ERROR_IO_TIMEOUT;
        // With the store's wake-up nothing is looked at until it or a local
        // change comes; a busy store is tried again soon.
        std::chrono::milliseconds wait =
            o == kBusy ? kBusyRetry : r.watched || r.waitChange ? std::chrono::milliseconds(1000) : kPoll;
        if (timeout != INFINITE)
          wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                    std::chrono::milliseconds(1));
        if (r.waitChange)
        {
          auto sleep = r.waitChange;
          ++r.syncWaiters;
          lk.unlock();
          sleep(seenVersion, static_cast<int>(wait.count()));
          lk.lock();
          --r.syncWaiters;
        }
        else
          r.cv.wait_for(lk, wait);
        if (!r.store)
          return MQ_ERROR_OPERATION_CANCELLED;
        long long v = dataVersion();
        if (o == kBusy || v != seenVersion || r.localGen != seenGen || r.handles.find(queue) == r.handles.end())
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
    std::unique_lock<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    if (it->second.multicast || it->second.access != MQ_RECEIVE_ACCESS)
      return MQ_ERROR_ACCESS_DENIED;
    HRESULT hr = ensureStore();
    if (hr != MQ_OK)
      return hr;
    Txn txn(false, false);
    if (!beginPatiently(lk, txn, [&] { return r.handles.count(queue) != 0; }))
      return r.handles.count(queue) ? MQ_ERROR_MESSAGE_STORAGE_FAILED : MQ_ERROR_OPERATION_CANCELLED;
    it = r.handles.find(queue);
    if (!st().purge(it->second.queueId, it->second.journal) || !txn.commit())
      return MQ_ERROR_MESSAGE_STORAGE_FAILED;
    r.cv.notify_all();
    return MQ_OK;
  });
}

HRESULT MQCloseQueue(QUEUEHANDLE queue)
{
  return guarded(ymq_test::kCloseQueue, [&]() -> HRESULT {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lk(r.mx);
    auto it = r.handles.find(queue);
    if (it == r.handles.end())
      return MQ_ERROR_INVALID_HANDLE;
    if (it->second.remote && !it->second.unsent.empty())
    {
      // Bounded: what has not left by then stays in the outgoing queue.
      auto until = std::chrono::steady_clock::now() + kLeaveWait;
      r.cv.wait_until(lk, until, [&] {
        auto h = r.handles.find(queue);
        return h == r.handles.end() || h->second.unsent.empty();
      });
      it = r.handles.find(queue);
      if (it == r.handles.end())
        return MQ_OK;
    }
    // After this returns nothing is written into the caller's buffers again.
    cancelPending(queue, nullptr, 0, MQ_ERROR_OPERATION_CANCELLED);
    r.handles.erase(it);
    r.cv.notify_all();
    wakeSleepers();
    return MQ_OK;
  });
}

// ---- internal interface -------------------------------------------------------

int ymq_set_store_path(const char* dir)
{
  if (dir == nullptr || *dir == '\0')
    return -1;
  Runtime& r = rt();
  std::unique_ptr<ymq_internal::Store> old;
  std::unique_ptr<ymq_internal::Forwarder> fw;
  {
    std::lock_guard<std::mutex> lk(r.mx);
    if (!r.handles.empty())
      return -1;
    fw = std::move(r.forwarder);
    old = closeStore();
    r.path = dir;
    r.refused.clear();
  }
  if (fw)
    fw->stop();
  old.reset();
  return 0;
}

std::string ymq_store_path()
{
  Runtime& r = rt();
  std::lock_guard<std::mutex> lk(r.mx);
  ymq_internal::StoreChoice c = ymq_internal::ChooseStore(storeText(), defaultPath());
  return c.kind == ymq_internal::StoreChoice::kSqlite ? c.where : c.shown;
}

void ymq_shutdown()
{
  Runtime& r = rt();
  std::thread t;
  std::unique_ptr<ymq_internal::Forwarder> fw;
  {
    std::unique_lock<std::mutex> lk(r.mx);
    // Messages for other computers get a bounded while to leave.
    auto until = std::chrono::steady_clock::now() + kLeaveWait;
    r.cv.wait_until(lk, until, [&] {
      for (const auto& h : r.handles)
        if (!h.second.unsent.empty())
          return false;
      return true;
    });
    fw = std::move(r.forwarder);
    r.stop = true;
    for (auto& h : r.handles)
      cancelPending(h.first, nullptr, 0, MQ_ERROR_OPERATION_CANCELLED);
    r.pending.clear();
    r.handles.clear();
    r.cursors.clear();
    t.swap(r.dispatcher);
    wakeSleepers();
  }
  r.cv.notify_all();
  if (t.joinable())
    t.join();
  if (fw)
    fw->stop();
  std::unique_ptr<ymq_internal::Store> old;
  {
    std::lock_guard<std::mutex> lk(r.mx);
    old = closeStore();
    r.stop = false;
  }
  old.reset();
}

namespace ymq_test
{
bool ListMessages(const std::string& queueName, bool journal, std::vector<Message>* out)
{
  out->clear();
  std::lock_guard<std::mutex> lk(rt().mx);
  if (ensureStore() != MQ_OK)
    return false;
  QueueRow q;
  if (!queueByName(yw_internal::Utf8ToUtf16(queueName), &q))
    return false;
  std::vector<Row> rows;
  if (!st().listMessages(q.id, journal, &rows))
    return false;
  for (const Row& row : rows)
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
  for (auto& a : g_failArmed)
    a = 0;
  g_failCompletion = MQ_OK;
}

void FailNextCompletion(HRESULT code)
{
  std::lock_guard<std::mutex> guard(g_failLock);
  g_failCompletion = code;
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

long long OutgoingCount()
{
  std::lock_guard<std::mutex> lk(rt().mx);
  if (ensureStore() != MQ_OK)
    return -1;
  std::vector<std::string> dests;
  if (!st().outgoingDestinations(&dests))
    return -1;
  long long n = 0;
  for (const std::string& d : dests)
  {
    std::vector<ymq_internal::OutgoingRow> rows;
    if (!st().outgoingFor(d, 1u << 30, &rows))
      return -1;
    n += static_cast<long long>(rows.size());
  }
  return n;
}

bool StoreIntact()
{
  std::lock_guard<std::mutex> lk(rt().mx);
  if (ensureStore() != MQ_OK)
    return false;
  return st().intact();
}
}  // namespace ymq_test
