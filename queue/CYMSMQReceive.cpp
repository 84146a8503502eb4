// Receiver set-up, the issuing of reads, the worker loop the four modes share,
// DeInitialize and the stop hook of the receivers.
#include "queue/CYMSMQReceive.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "core/YLibrary.h"
#include "queue/CYMSMQReceiveState.h"

using yelvo_queue::ReceiverState;

namespace
{
const char kDeInit[] = "CYMSMQReceive::DeInitialize";
const char kMoveNextFunc[] = "CYMSMQReceive::MoveNext";
const char kIssue[] = "CYMSMQReceive::issueMSMQRead";
// Upper bound on the 500 ms waits DeInitialize makes for its worker: 21 waits come to about ten
// and a half seconds. Atomic, because SetDeInitWaitsForTest can store it while another thread
// loads it.
std::atomic<int> g_deinitWaits{21};

// Workers that may outlive their owners. Never destroyed: the library's unload
// path walks it after exit() has run the static destructors.
struct Registry
{
  std::mutex lock;
  // Holds a strong reference for each registered worker, so a state stays valid after its receiver
  // has let go of it and can still be woken and joined by the stop hook.
  std::set<std::shared_ptr<ReceiverState>> live;
  // Cleared again by stopHook, so a worker started after the hook has run registers it anew.
  bool hookRegistered = false;
};
Registry& registry()
{
  static Registry* r = new Registry;
  return *r;
}

// True once the worker has set workerDone, waiting at most ms; with 0 it is a plain poll. It uses
// doneLock and not the state's lock, because a worker still in its loop needs the state's lock to
// get to its end.
bool workerEnded(ReceiverState* s, int ms)
{
  std::unique_lock<std::mutex> lk(s->doneLock);
  return s->doneCv.wait_for(lk, std::chrono::milliseconds(ms), [s] { return s->workerDone; });
}

// Takes the state's lock before cfgLock, the same order as in DeInitialize. Setting stopping as
// well as closing keeps the worker from making a last callback while the library is being stopped.
// The posted packet carries the address of wake, by which runWorker tells it from a finished read.
void closeMarks(ReceiverState* s)
{
  YLockGuard guard(s->lock);
  s->closing = true;
  s->stopping = true;
  {
    std::lock_guard<std::mutex> cfg(s->cfgLock);
    s->config = nullptr;
  }
  if (s->port != nullptr)
    PostQueuedCompletionStatus(s->port, 0, 0, &s->wake);
}

// Wakes every worker still running, then joins those that end in time.
void stopHook()
{
  // The set is swapped out so that the registry lock is free again before any state is locked or
  // any thread joined.
  std::set<std::shared_ptr<ReceiverState>> live;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    live.swap(registry().live);
    registry().hookRegistered = false;
  }
  for (auto& s : live)
    closeMarks(s.get());
  // One deadline serves all workers together: if the first takes two seconds to end, the second
  // has one left. Once the time is up the wait is 0, which still joins workers that have already
  // ended and passes over the rest, since a join on those would block.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& s : live)
  {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (workerEnded(s.get(), left.count() > 0 ? static_cast<int>(left.count()) : 0))
      ACE_Thread_Manager::instance()->join(s->workerId);
  }
}

// Joins the workers that ended after their owners left (they de-initialised
// their receiver from the callback), so their threads do not pile up.
void reapEnded()
{
  std::vector<std::shared_ptr<ReceiverState>> ended;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    for (auto it = registry().live.begin(); it != registry().live.end();)
    {
      std::lock_guard<std::mutex> lk((*it)->doneLock);
      // A count of 1 means that the registry holds the last reference: the owner has reset m_s and
      // the worker has returned from runWorker. A state still in use by either is left for a later
      // pass.
      if ((*it)->workerDone && it->use_count() == 1)
      {
        // Copied before the erase, so that the state and its workerId live until the join below,
        // which runs without the registry lock.
        ended.push_back(*it);
        it = registry().live.erase(it);
      }
      else
        ++it;
    }
  }
  for (auto& s : ended)
    ACE_Thread_Manager::instance()->join(s->workerId);
}

// reapEnded takes the registry lock itself, so it has to run before the guard here; std::mutex
// must not be locked twice by one thread.
void registerWorker(const std::shared_ptr<ReceiverState>& s)
{
  reapEnded();
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().live.insert(s);
  if (!registry().hookRegistered)
  {
    registry().hookRegistered = true;
    yelvo_internal::RegisterShutdownHook(stopHook);
  }
}

void unregisterWorker(const std::shared_ptr<ReceiverState>& s)
{
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().live.erase(s);
}

// Equal when both strings end at the same index within kLabelChars. "AB" against "ABC" leaves the
// loop at 2 and fails because b[2] is 'C'; the other way round, the loop itself finds 'C' against
// the terminator. A label without a terminator in that room never matches.
bool sameLabel(const WCHAR* a, const WCHAR* b)
{
  size_t i = 0;
  for (; i < yelvo_queue::kLabelChars && a[i] != 0; ++i)
    if (a[i] != b[i])
      return false;
  return i < yelvo_queue::kLabelChars && b[i] == 0;
}
}  // namespace

// ---- shared state ---------------------------------------------------------

ReceiverState::ReceiverState() : workerId() { std::memset(&wake, 0, sizeof wake); }

// Runs when the last of owner, worker and registry lets go, so no thread can still be using the
// buffers. It must cope with a state that set-up left half built, hence the null checks. The
// property sets only point at body and label, which are freed separately here.
ReceiverState::~ReceiverState()
{
  if (ctx != nullptr)
  {
    FreeReceiveProps(ctx->props);
    LocalFree(ctx);
  }
  if (remover != nullptr)
  {
    FreeReceiveProps(remover->props);
    LocalFree(remover);
  }
  for (int i = 0; i < 2; ++i)
  {
    delete[] body[i];
    delete[] label[i];
  }
  delete[] workerBuf;
  delete[] removeBuf;
  if (port != nullptr)
    CloseHandle(port);
}

// Reads the level afresh for each record, so a change in the config shows at once. After config
// has been cleared, the last level read goes on being used, which lets a worker log while its
// receiver is closing.
int ReceiverState::configuredLevel()
{
  std::lock_guard<std::mutex> guard(cfgLock);
  if (config != nullptr)
    lastLevel = __atomic_load_n(config->getActivityLogType(), __ATOMIC_RELAXED);
  return lastLevel;
}

// Reads Mod from the config at each call, unlike the copy in mod taken by Initialize. False means
// the config has been detached; judge then lets the message go by.
bool ReceiverState::recordMod(ULONG* value)
{
  std::lock_guard<std::mutex> guard(cfgLock);
  if (config == nullptr)
    return false;
  *value = static_cast<ULONG>(config->GetMod());
  return true;
}

// The last error is put back after the level lookup, so that taking a lock or reading the config
// does not replace the code belonging to the event being logged.
void ReceiverState::log(const char* text, const char* funcName)
{
  DWORD last = GetLastError();
  int level = configuredLevel();
  SetLastError(last);
  yelvo_queue::LogQueueRecord(connName, level, text, funcName);
}

void ReceiverState::logResult(HRESULT hr, const char* funcName)
{
  char text[yelvo_queue::kTextSize];
  std::memset(text, 0, sizeof text);
  CYMSMQReceive::getMQErrorText(hr, text);
  log(text, funcName);
}

void yelvo_queue::AceRecord(const char* text)
{
  ACE_Log_Msg* m = ACE_Log_Msg::instance();
  m->conditional_set(__FILE__, __LINE__, -1, static_cast<int>(GetLastError()));
  m->log(LM_INFO, ACE_TEXT("%s\n"), text);
}

// The label length is both input and output: the queue call replaces the buffer's room with the
// length of the label it found. Unless the room is restored before the next read, a longer label
// would be refused as too large. The test on cProp admits just the five-property layout of
// MakeReceiveProps, where index 3 is that length.
void yelvo_queue::SetLabelLen(MQMSGPROPS* p, ULONG chars)
{
  if (p != nullptr && p->cProp == 5)
    p->aPropVar[3].ulVal = chars;
}

// Builds the five-property set for one read. The caller keeps ownership of both buffers, which
// must outlive the set. On failure null is returned and *failed tells which allocation it was,
// from 0 for the structure to 3 for the status array; asynchronousReadIOCP uses it as an index
// into kPropTexts.
MQMSGPROPS* yelvo_queue::MakeReceiveProps(unsigned char* bodyBuf, WCHAR* labelBuf, int* failed)
{
  // Zeroed memory matters: FreeReceiveProps, called after a partial failure, tells by null
  // pointers which arrays were not allocated.
  MQMSGPROPS* p = static_cast<MQMSGPROPS*>(LocalAlloc(LPTR, sizeof(MQMSGPROPS)));
  if (p == nullptr)
  {
    *failed = 0;
    return nullptr;
  }
  p->aPropID = static_cast<MSGPROPID*>(LocalAlloc(LPTR, 5 * sizeof(MSGPROPID)));
  if (p->aPropID == nullptr)
    *failed = 1;
  else if ((p->aPropVar = static_cast<MQPROPVARIANT*>(LocalAlloc(LPTR, 5 * sizeof(MQPROPVARIANT)))) == nullptr)
    *failed = 2;
  else if ((p->aStatus = static_cast<HRESULT*>(LocalAlloc(LPTR, 5 * sizeof(HRESULT)))) == nullptr)
    *failed = 3;
  else
  {
    // The positions are relied on elsewhere by number: 0 is the application value, 1 the body
    // size, 2 the body, 3 the label length and 4 the label. Moving one means changing judge,
    // takeBody, SetLabelLen and stepPastOversized too.
    MSGPROPID* id = p->aPropID;
    MQPROPVARIANT* v = p->aPropVar;
    id[0] = PROPID_M_APPSPECIFIC;
    v[0].vt = VT_UI4;
    id[1] = PROPID_M_BODY_SIZE;
    v[1].vt = VT_UI4;
    id[2] = PROPID_M_BODY;
    v[2].vt = VT_VECTOR | VT_UI1;
    v[2].caub.cElems = kBodyBytes;
    v[2].caub.pElems = bodyBuf;
    id[3] = PROPID_M_LABEL_LEN;
    v[3].vt = VT_UI4;
    v[3].ulVal = kLabelChars;
    id[4] = PROPID_M_LABEL;
    v[4].vt = VT_LPWSTR;
    v[4].pwszVal = labelBuf;
    p->cProp = 5;
    return p;
  }
  FreeReceiveProps(p);
  return nullptr;
}

void yelvo_queue::FreeReceiveProps(MQMSGPROPS* p)
{
  if (p == nullptr)
    return;
  if (p->aPropID != nullptr)
    LocalFree(p->aPropID);
  if (p->aPropVar != nullptr)
    LocalFree(p->aPropVar);
  if (p->aStatus != nullptr)
    LocalFree(p->aStatus);
  LocalFree(p);
}

// Issues one overlapped read and returns 1, or the negative queue code when no read could be
// issued. Called under the state's lock. Failures that just mean "not this message" are handled in
// the loop, so the caller sees a code only when reading cannot go on.
int ReceiverState::issueMSMQRead()
{
  if (queue == nullptr || ctx == nullptr || closing)
    return MQ_ERROR_INVALID_HANDLE;
  int cursorRuns = 0;
  for (;;)
  {
    yelvo_queue::SetLabelLen(ctx->props, yelvo_queue::kLabelChars);
    DWORD act = action;
    // A plain receive takes the head of the queue and goes without a cursor; the peeks need one to
    // keep their place.
    HANDLE cur = act == MQ_ACTION_RECEIVE ? nullptr : ctx->cursor;
    HRESULT hr = MQReceiveMessage(ctx->queue, INFINITE, act, ctx->props, &ctx->ovl, nullptr, cur,
                                  MQ_NO_TRANSACTION);
    // Once the cursor has been placed, the following read has to step forward, or the same message
    // would be seen again. That is why act keeps the action really used, for the decisions below
    // and for lastAction.
    if (act == MQ_ACTION_PEEK_CURRENT)
      action = MQ_ACTION_PEEK_NEXT;
    readPending = hr == MQ_INFORMATION_OPERATION_PENDING;
    // A pending read is also a success code. Whether the read finished at once or not, the message
    // is dealt with by the worker when its completion comes off the port.
    if (SUCCEEDED(hr))
    {
      lastAction = act;
      outstanding = true;
      return 1;
    }
    char text[yelvo_queue::kTextSize];
    std::memset(text, 0, sizeof text);
    CYMSMQReceive::getMQErrorText(hr, text);
    yelvo_queue::AceRecord(text);
    // A message removed by someone else is stepped over; a cursor that is not yet in a position to
    // move is placed first. Each of the two answers can lead to the other, which is what the bound
    // below stops.
    if (hr == MQ_ERROR_MESSAGE_ALREADY_RECEIVED)
      action = MQ_ACTION_PEEK_NEXT;
    else if (hr == MQ_ERROR_ILLEGAL_CURSOR_ACTION)
      action = MQ_ACTION_PEEK_CURRENT;
    else if (hr == MQ_ERROR_BUFFER_OVERFLOW || hr == MQ_ERROR_LABEL_BUFFER_TOO_SMALL)
    {
      if (!stepPastOversized(act))
        return hr;
      cursorRuns = 0;  // a message was passed: progress
      continue;
    }
    else
      return hr;
    // The two cursor codes are re-issued, but not for ever.
    if (++cursorRuns >= CYMSMQReceive::kMaxReissues)
    {
      char rec[160];
      std::snprintf(rec, sizeof rec, "issueMSMQRead failed : 0x%08X after %d re-issues, no read outstanding",
                    static_cast<unsigned>(hr), cursorRuns);
      log(rec, kIssue);
      return hr;
    }
  }
}

// A message that does not fit the buffers is passed by: with peek the cursor
// is on it and the next read moves on; with receive exactly that message is
// removed and dropped.
bool ReceiverState::stepPastOversized(DWORD act)
{
  // After a read refused for size, these two properties hold the real lengths of the message
  // instead of the room offered. True means that another read may be issued.
  ULONG size = ctx->props->aPropVar[1].ulVal;
  ULONG labelLen = ctx->props->aPropVar[3].ulVal;
  char rec[200];
  if (act != MQ_ACTION_RECEIVE)
  {
    std::snprintf(rec, sizeof rec,
                  "issueMSMQRead : a message of %lu body bytes and label length %lu does not fit, skipped",
                  static_cast<unsigned long>(size), static_cast<unsigned long>(labelLen));
    log(rec, kIssue);
    action = MQ_ACTION_PEEK_NEXT;
    return true;
  }
  std::snprintf(rec, sizeof rec,
                "issueMSMQRead : a message of %lu body bytes and label length %lu does not fit, removed and dropped",
                static_cast<unsigned long>(size), static_cast<unsigned long>(labelLen));
  log(rec, kIssue);
  return dropOversized(size, labelLen);
}

// Receive mode has no cursor, so a temporary one is opened to look at the head before removing it.
// If the refused read reported 70000 bytes and the head now has 300, that message is left for the
// next read. The match is by both lengths alone, but a different message with the same lengths
// would not fit either.
bool ReceiverState::dropOversized(ULONG size, ULONG labelLen)
{
  HANDLE c = nullptr;
  if (FAILED(MQCreateCursor(queue, &c)))
    return false;
  // Neither body nor label is asked for, so no buffer is needed and the call cannot fail for lack
  // of room again.
  MSGPROPID ids[2] = {PROPID_M_BODY_SIZE, PROPID_M_LABEL_LEN};
  MQPROPVARIANT vars[2];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_UI4;
  vars[1].vt = VT_UI4;
  HRESULT status[2] = {0, 0};
  MQMSGPROPS sizes{2, ids, vars, status};
  // A timeout of 0 and no OVERLAPPED make this a synchronous look that puts no completion on the
  // worker's port.
  HRESULT hr = MQReceiveMessage(queue, 0, MQ_ACTION_PEEK_CURRENT, &sizes, nullptr, nullptr, c, MQ_NO_TRANSACTION);
  bool ok = true;
  if (hr == MQ_OK && vars[0].ulVal == size && vars[1].ulVal == labelLen)
  {
    // Size-only properties: the message leaves the queue without being copied.
    hr = MQReceiveMessage(queue, 0, MQ_ACTION_RECEIVE, &sizes, nullptr, nullptr, c, MQ_NO_TRANSACTION);
    ok = SUCCEEDED(hr) || hr == MQ_ERROR_MESSAGE_ALREADY_RECEIVED;
  }
  // Otherwise another reader took it first and the head is a new message.
  MQCloseCursor(c);
  return ok;
}

// Removes the message the cursor stands on, after it has been delivered. State 2 marks the
// outstanding read as this removal, so that judge answers its completion with a new peek instead
// of a second delivery.
int ReceiverState::receiveAtCursor()
{
  state = 2;
  HRESULT hr = MQReceiveMessage(ctx->queue, INFINITE, MQ_ACTION_RECEIVE, ctx->props, &ctx->ovl,
                                nullptr, ctx->cursor, MQ_NO_TRANSACTION);
  readPending = hr == MQ_INFORMATION_OPERATION_PENDING;
  if (SUCCEEDED(hr))
  {
    lastAction = MQ_ACTION_RECEIVE;
    outstanding = true;
    return 0;
  }
  if (hr == MQ_ERROR_MESSAGE_ALREADY_RECEIVED)
  {
    // Removed elsewhere: walk on from the cursor.
    state = 1;
    action = MQ_ACTION_PEEK_NEXT;
    moveNext();
    return 0;
  }
  logResult(hr, kMoveNextFunc);
  return 0;
}

// A new cursor starts at the front, so messages passed by under the old mod and result are judged
// again under the new pair. ctx->cursor is the copy that reads use and must change together with
// cursor. The old one is closed first.
int ReceiverState::resetCursor()
{
  if (cursor != nullptr)
    MQCloseCursor(cursor);
  cursor = nullptr;
  if (SUCCEEDED(MQCreateCursor(queue, &cursor)))
    ctx->cursor = cursor;
  else
    ctx->cursor = cursor = nullptr;
  action = MQ_ACTION_PEEK_CURRENT;
  state = 1;
  moveNext();
  return 0;
}

void ReceiverState::moveNext()
{
  if (ctx == nullptr)
    return;
  yelvo_queue::SetLabelLen(ctx->props, yelvo_queue::kLabelChars);
  // Success is 1 and queue failures are negative, so the sign alone tells whether a read was
  // issued.
  int r = issueMSMQRead();
  if (r < 0)
    logResult(r, kMoveNextFunc);
}

// Puts the waiting mod and result in force together, under the state's lock, so no message is
// judged with one old and one new value. Clearing mod0Logged lets a new Mod of 0 be reported once
// more.
void ReceiverState::applyPending()
{
  mod = pendingMod;
  result = pendingResult;
  restartPending = false;
  readPending = false;
  mod0Logged = false;
}

// Takes the messages whose fork id leaves the remainder result: with mod 4 and result 1, id 17 is
// taken and id 18 is not. Mod 0 is turned away first, since the remainder would divide by zero,
// and it is logged once and not for every message.
bool ReceiverState::matchForkId(const char* b, unsigned int len)
{
  if (mod == 0)
  {
    if (!mod0Logged)
    {
      mod0Logged = true;
      log("matchForkId : Mod is 0, no message is taken", "CYMSMQReceive::matchForkId");
    }
    return false;
  }
  // Unsigned, so that a negative id still gives a remainder from 0 to mod - 1: -1 becomes
  // 4294967295, which leaves 3 with mod 4, where signed arithmetic would give -1.
  uint32_t fork = static_cast<uint32_t>(CYMSMQReceive::getForkId(b, len, 2));
  return fork % mod == result;
}

// ---- the worker -------------------------------------------------------------

namespace
{
// What runWorker does after judge. The two deliver values differ in what follows the callback:
// kDeliverRemove then takes the peeked message off the queue, while kDeliverMoveNext just reads
// on, because the read already removed it or because recovery mode leaves it there.
enum Next
{
  kMoveNext,
  kDeliverMoveNext,
  kRepeek,
  kDeliverRemove,
  kReset
};

struct ModeTexts
{
  const char* func;
  const char* start;
  const char* failure;
  const char* portError;
  // True when failure and portError hold a second %ld for the thread id. start has a single %ld in
  // every table; the extra argument it then gets is ignored by snprintf. A changed text has to
  // keep its flag in step.
  bool withThread;
};

const ModeTexts kLabelled = {"CYMSMQReceive::completionPortThreadLabelled",
                             "Labelled thread started! ThreadID: %ld",
                             "GetQueuedcompletion failure! Error: %ld",
                             "completionPortThread failed : An unrecoverable error occurred in the completion port: %ld",
                             false};
const ModeTexts kCollector = {"CYMSMQReceive::completionPortThreadVaskorCollector",
                              "Vaskor collector thread started ThreadID: %ld",
                              "GetQueuedcompletion failure! Error: %ld; ThreadID: %ld",
                              "completionPortThread failed : An unrecoverable error occurred in the completion port: %ld; ThreadID: %ld",
                              true};
const ModeTexts kRecovery = {"CYMSMQReceive::completionPortThreadCollectorRecovery",
                             "Collector recovery thread started! ThreadID: %ld",
                             "GetQueuedcompletion failure! Error: %ld; ThreadID: %ld",
                             "completionPortThread failed : An unrecoverable error occurred in the completion port: %ld; ThreadId: %ld",
                             true};
const ModeTexts kModuleId = {"CYMSMQReceive::completionPortThreadModuleId",
                             "Module id thread started! ThreadID: %ld",
                             "GetQueuedcompletion failure! Error: %ld",
                             "completionPortThread failed : An unrecoverable error occurred in the completion port: %ld",
                             false};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#endif
void threadRecord(ReceiverState* s, const ModeTexts& t, const char* fmt, long code)
{
  char text[256];
  long tid = static_cast<long>(s->workerTid.load());
  if (t.withThread)
    std::snprintf(text, sizeof text, fmt, code, tid);
  else
    std::snprintf(text, sizeof text, fmt, code);
  s->log(text, t.func);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Copies the message in hand into the worker's buffer, cut to the body's
// room and terminated; its length. Under the state's lock.
unsigned int takeBody(ReceiverState* s)
{
  // Works on a copy because the callback reads the text with the lock released, while body[0] is
  // the target of the next read. workerBuf needs at least one byte more than kBodyBytes, as a full
  // body puts its terminator at that index.
  unsigned int len = s->ctx->props->aPropVar[1].ulVal;
  if (len > yelvo_queue::kBodyBytes)
    len = yelvo_queue::kBodyBytes;
  std::memcpy(s->workerBuf, s->body[0], len);
  s->workerBuf[len] = 0;
  return len;
}

// What the mode makes of the message in hand. Under the state's lock.
Next judge(ReceiverState* s, unsigned int len)
{
  // The body must already be in workerBuf, since matchForkId reads it from there. In receive mode
  // the message has left the queue before it is judged; in peek mode it is still there, which
  // decides between kDeliverMoveNext and kDeliverRemove.
  const WCHAR* msgLabel = s->ctx->props->aPropVar[4].pwszVal;
  bool own = sameLabel(msgLabel, s->ownLabel);
  const char* b = reinterpret_cast<const char*>(s->workerBuf);
  bool peek = !s->receiveAction;
  switch (s->mode)
  {
    case QUEUE_IMPL_COLLECTOR_RECOVERY:
      return kDeliverMoveNext;
    case QUEUE_IMPL_COLLECTOR:
      if (!own)
        return kMoveNext;
      if (!peek)
      {
        if (s->restartPending)
          s->applyPending();  // the pair takes effect before this message is judged
        return s->matchForkId(b, len) ? kDeliverMoveNext : kMoveNext;
      }
      if (s->state != 1)
        return kRepeek;
      // The message in hand is not judged with the old pair: after the reset the walk begins at
      // the front and comes to it again under the new one.
      if (s->restartPending)
        return kReset;
      return s->matchForkId(b, len) ? kDeliverRemove : kMoveNext;
    default:
    {
      if (peek && s->state != 1)
        return kRepeek;  // the completion of our own removal
      bool pass;
      if (s->mode == QUEUE_IMPL_MODULE_ID)
      {
        // This mode ignores the label and compares the message's application value, property 0,
        // with the config's current Mod.
        ULONG want = 0;
        pass = s->recordMod(&want) && s->ctx->props->aPropVar[0].ulVal == want;
      }
      else
        pass = own;
      if (!pass)
        return kMoveNext;
      return peek ? kDeliverRemove : kDeliverMoveNext;
    }
  }
}

// The body of all four thread functions: wait on the port, lock, judge the message, deliver it,
// issue the next read. The lock is held for each round except during the wait and the callback. A
// round that ends without issuing a read leaves the worker waiting until another thread issues one
// or posts wake.
ACE_THR_FUNC_RETURN runWorker(void* arg, const ModeTexts& t)
{
  std::shared_ptr<ReceiverState> s;
  {
    // startWorker hands over a heap copy of the shared pointer. The worker takes its own reference
    // and frees the holder, so the state outlives a receiver destroyed while the thread still
    // runs.
    auto* holder = static_cast<std::shared_ptr<ReceiverState>*>(arg);
    s = *holder;
    delete holder;
  }
  s->workerTid = GetCurrentThreadId();
  threadRecord(s.get(), t, t.start, s->workerTid.load());
  for (;;)
  {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED ovl = nullptr;
    BOOL ok = GetQueuedCompletionStatus(s->port, &bytes, &key, &ovl, INFINITE);
    // Fetched before the lock is taken, as later calls could change the thread's last error.
    DWORD err = GetLastError();
    YLockGuard guard(s->lock);
    if (ovl == &s->wake)
    {
      if (s->closing)
        break;
      continue;
    }
    if (!ok)
    {
      // A failed wait with an OVERLAPPED is a read that completed with an error; without one, the
      // wait itself failed and there is no read to recover.
      if (!s->closing && ovl != nullptr && ovl == &s->ctx->ovl)
      {
        s->outstanding = false;
        s->readPending = false;
        // Internal is pointer-sized, so it is cut to 32 bits before it becomes a signed HRESULT;
        // failure codes then compare equal to the constants.
        HRESULT hr = static_cast<HRESULT>(static_cast<uint32_t>(ovl->Internal));
        if ((hr == MQ_ERROR_BUFFER_OVERFLOW || hr == MQ_ERROR_LABEL_BUFFER_TOO_SMALL) &&
            s->stepPastOversized(s->lastAction))
        {
          s->moveNext();
          continue;
        }
        // Someone else removed the message between our delivery and our removal. The aim is
        // reached, so the walk goes on from the cursor.
        if (hr == MQ_ERROR_MESSAGE_ALREADY_RECEIVED && s->state == 2)
        {
          s->state = 1;
          s->action = MQ_ACTION_PEEK_NEXT;
          s->moveNext();
          continue;
        }
      }
      SetLastError(err);
      threadRecord(s.get(), t, t.failure, static_cast<long>(err));
      if (!s->closing)
      {
        // Seen by the application, which can start the receiver again.
        s->workerFailed = true;
        s->log("completionPortThread ended : no read is outstanding; MoveNext or AsynchRead restarts the receiver",
               t.func);
      }
      break;
    }
    if (s->closing)
    {
      // A receive removed this message: hand it over before the worker ends,
      // so that closing never drops a message the store gave out as taken.
      if (!s->stopping && !s->ownerGone && ovl == &s->ctx->ovl && s->receiveAction &&
          s->lastAction == MQ_ACTION_RECEIVE && s->callback != nullptr)
      {
        s->outstanding = false;
        const unsigned int len = takeBody(s.get());
        Next next = judge(s.get(), len);
        // In receive mode this is the one deliver value judge gives. No read follows, since the
        // receiver is closing.
        if (next == kDeliverMoveNext)
        {
          AsynchReadCallback cb = s->callback;
          s->inCallback = true;
          guard.release();
          cb(reinterpret_cast<char*>(s->workerBuf), len, nullptr);
          guard.acquire();
          s->inCallback = false;
        }
      }
      break;
    }
    if (ovl == nullptr || ovl != &s->ctx->ovl)
    {
      SetLastError(err);
      threadRecord(s.get(), t, t.portError, static_cast<long>(err));
      if (s->mode == QUEUE_IMPL_COLLECTOR || s->mode == QUEUE_IMPL_COLLECTOR_RECOVERY)
        s->moveNext();
      continue;
    }
    s->outstanding = false;
    s->readPending = false;
    const unsigned int len = takeBody(s.get());

    Next next = judge(s.get(), len);
    if (next == kRepeek)
    {
      s->state = 1;
      s->action = MQ_ACTION_PEEK_CURRENT;
      s->moveNext();
      continue;
    }
    if (next == kReset)
    {
      s->applyPending();
      s->resetCursor();
      continue;
    }
    if (next == kDeliverMoveNext || next == kDeliverRemove)
    {
      // Copied while locked, because the pointer in the state may change once the lock is
      // released. The lock is let go so that the callback can call back into the receiver, even
      // DeInitialize, and so that other threads are not held up by it.
      AsynchReadCallback cb = s->callback;
      if (cb != nullptr)
      {
        s->inCallback = true;
        guard.release();
        cb(reinterpret_cast<char*>(s->workerBuf), len, nullptr);
        guard.acquire();
        s->inCallback = false;
        // DeInitialize may have run during the callback and closed the cursors and the queue, so
        // nothing may be issued any more. In peek mode the message just delivered then stays in
        // the queue.
        if (s->closing)
          break;
      }
    }
    // Removal comes after delivery, so a message is not lost if the process ends inside the
    // callback; it may be delivered again instead.
    if (next == kDeliverRemove)
      s->receiveAtCursor();
    else
      s->moveNext();
  }
  {
    // Set after the loop has released the state's lock. From here the thread touches nothing but
    // doneLock and its own reference, so whoever sees workerDone can join without a long wait.
    std::lock_guard<std::mutex> lk(s->doneLock);
    s->workerDone = true;
  }
  s->doneCv.notify_all();
  return 0;
}
}  // namespace

// The four entry points differ in their log texts alone; how messages are treated follows from the
// state's mode, so workerFn has to match it.
ACE_THR_FUNC_RETURN CYMSMQReceive::completionPortThreadLabelled(void* arg) { return runWorker(arg, kLabelled); }
ACE_THR_FUNC_RETURN CYMSMQReceive::completionPortThreadVaskorCollector(void* arg) { return runWorker(arg, kCollector); }
ACE_THR_FUNC_RETURN CYMSMQReceive::completionPortThreadCollectorRecovery(void* arg) { return runWorker(arg, kRecovery); }
ACE_THR_FUNC_RETURN CYMSMQReceive::completionPortThreadModuleId(void* arg) { return runWorker(arg, kModuleId); }

// ---- the receiver -----------------------------------------------------------

CYMSMQReceive::CYMSMQReceive(YCommFactoryConfigData* config) : CYQueue(config) {}

CYMSMQReceive::~CYMSMQReceive() { DeInitialize(); }

// buf must have room for kTextSize characters, because that size is passed on whatever the caller
// really has.
void CYMSMQReceive::getMQErrorText(HRESULT code, char* buf)
{
  yelvo_queue::CopyMQErrorText(code, buf, yelvo_queue::kTextSize, false);
}

int CYMSMQReceive::setSecurity(LPCWSTR formatName)
{
  return yelvo_queue::SetQueueSecurity(this, formatName, "CYMSMQReceive::setSecurity");
}

void CYMSMQReceive::SetDeInitWaitsForTest(int waits) { g_deinitWaits = waits; }

// Counts registered workers, including those that have ended but have not been joined yet.
int CYMSMQReceive::LiveWorkersForTest()
{
  std::lock_guard<std::mutex> guard(registry().lock);
  return static_cast<int>(registry().live.size());
}

void CYMSMQReceive::aceRecord(const char* text) { yelvo_queue::AceRecord(text); }

void CYMSMQReceive::aceResult(HRESULT hr)
{
  char text[yelvo_queue::kTextSize];
  std::memset(text, 0, sizeof text);
  getMQErrorText(hr, text);
  aceRecord("initialize failed :");
  aceRecord(text);
}

int CYMSMQReceive::pathNameToFormatName(LPCWSTR path, LPWSTR buf, DWORD len)
{
  if (path == nullptr || buf == nullptr || len == 0)
    return -1;
  // The call writes the needed length back through the pointer, so it gets a local copy.
  DWORD count = len;
  return MQPathNameToFormatName(path, buf, &count);
}

HRESULT CYMSMQReceive::createQueue(LPCWSTR path, const char* queueName, WCHAR* fmt)
{
  return yelvo_queue::CreatePrivateQueue(this, path, queueName, fmt, "CYMSMQReceive::setSecurity");
}

namespace
{
// Copies the variant but not what it points to, so a string in value must stay valid until the
// call returns.
HRESULT setOneProperty(LPCWSTR fmt, QUEUEPROPID id, const MQPROPVARIANT& value)
{
  if (fmt == nullptr)
    return MQ_ERROR_INVALID_PARAMETER;
  QUEUEPROPID ids[1] = {id};
  MQPROPVARIANT vars[1] = {value};
  HRESULT status[1] = {0};
  MQQUEUEPROPS props{1, ids, vars, status};
  return MQSetQueueProperties(fmt, &props);
}
}  // namespace

HRESULT CYMSMQReceive::setMulticastAddress(LPCWSTR fmt, LPCWSTR address)
{
  if (address == nullptr)
    return MQ_ERROR_INVALID_PARAMETER;
  MQPROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_LPWSTR;
  v.pwszVal = const_cast<LPWSTR>(address);
  return setOneProperty(fmt, PROPID_Q_MULTICAST_ADDRESS, v);
}

HRESULT CYMSMQReceive::setJournalQuota(LPCWSTR fmt, ULONG quota)
{
  MQPROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_UI4;
  v.ulVal = quota;
  return setOneProperty(fmt, PROPID_Q_JOURNAL_QUOTA, v);
}

HRESULT CYMSMQReceive::setJournal(LPCWSTR fmt, int on)
{
  MQPROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_UI1;
  v.bVal = on == 1 ? MQ_JOURNAL : MQ_JOURNAL_NONE;
  return setOneProperty(fmt, PROPID_Q_JOURNAL, v);
}

// Returns 0 when the receiver is set up and -1 otherwise. A failure after the state exists leaves
// it in m_s with whatever was opened; DeInitialize, called directly, by the next Initialize or by
// the destructor, releases it. A null cfg reuses the config already held.
int CYMSMQReceive::Initialize(YCommFactoryConfigData* cfg)
{
  if (cfg != nullptr)
    config = cfg;
  if (config == nullptr)
    return -1;
  if (m_s)
    DeInitialize();
  try
  {
    m_s = std::make_shared<ReceiverState>();
  }
  catch (...)
  {
    return -1;
  }
  ReceiverState* s = m_s.get();
  s->config = config;
  s->lastLevel = __atomic_load_n(config->getActivityLogType(), __ATOMIC_RELAXED);
  std::snprintf(s->connName, sizeof s->connName, "%s", name != nullptr ? name : "");

  // Held to the end of set-up, so a worker started below cannot handle a completion before
  // everything is in place.
  YLockGuard guard(s->lock);
  std::snprintf(s->label8, sizeof s->label8, "%.49s", config->GetMsgDescription());
  yelvo_queue::Widen(s->label8, s->ownLabel, yelvo_queue::kLabelChars);
  // Any action but receive peeks through a cursor.
  s->receiveAction = config->GetQueueActionValue() == QUEUE_ACTION_RECEIVE;
  s->action = s->receiveAction ? MQ_ACTION_RECEIVE : MQ_ACTION_PEEK_CURRENT;
  s->mod = static_cast<ULONG>(config->GetMod());
  s->result = static_cast<ULONG>(config->GetResult());
  s->mode = config->GetQueueImplType();

  char path8[128];
  WCHAR path[128];
  int n = std::snprintf(path8, sizeof path8, ".\\private$\\%s", config->GetQueueName());
  WCHAR fmt[256];
  std::memset(fmt, 0, sizeof fmt);
  // Stands as the result if the path does not fit. The prefix takes 11 characters, so with room
  // for the terminator a queue name of up to 116 characters passes and a longer one fails here
  // instead of opening a queue with a cut name.
  HRESULT hr = MQ_ERROR_INVALID_PARAMETER;
  if (n >= 0 && static_cast<size_t>(n) < sizeof path8 && yelvo_queue::Widen(path8, path, 128))
  {
    hr = pathNameToFormatName(path, fmt, 256);
    if (hr == MQ_ERROR_QUEUE_NOT_FOUND)
    {
      hr = createQueue(path, config->GetQueueName(), fmt);
      // Another receiver made it first.
      if (hr == MQ_ERROR_QUEUE_EXISTS)
        hr = pathNameToFormatName(path, fmt, 256);
    }
  }
  if (FAILED(hr))
  {
    aceRecord("initialize failed : pathNameToFormatName failed");
    return -1;
  }

  // An empty source address leaves the queue's multicast setting as it is.
  if (config->GetSourceAdd()[0] != 0)
  {
    char addr8[64];
    WCHAR addr[64];
    n = std::snprintf(addr8, sizeof addr8, "%s:%d", config->GetSourceAdd(), config->GetPortNo());
    if (n >= 0 && static_cast<size_t>(n) < sizeof addr8 && yelvo_queue::Widen(addr8, addr, 64))
      setMulticastAddress(fmt, addr);
  }

  hr = MQOpenQueue(fmt, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &s->queue);
  if (FAILED(hr))
  {
    s->queue = nullptr;
    aceResult(hr);
    return -1;
  }
  if (FAILED(hr = setJournalQuota(fmt, 512)) || FAILED(hr = setJournal(fmt, 0)))
  {
    aceResult(hr);
    return -1;
  }
  // The journal is emptied at every start.
  char fmt8[300];
  yelvo_queue::Narrow(fmt, fmt8, sizeof fmt8);
  char journal8[300];
  WCHAR journal[256];
  n = std::snprintf(journal8, sizeof journal8, "%s;JOURNAL", fmt8);
  if (n >= 0 && static_cast<size_t>(n) < sizeof journal8 && yelvo_queue::Widen(journal8, journal, 256))
  {
    QUEUEHANDLE j = nullptr;
    // Best effort: a journal that cannot be opened does not stop the set-up.
    if (SUCCEEDED(MQOpenQueue(journal, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, &j)))
    {
      MQPurgeQueue(j);
      MQCloseQueue(j);
    }
  }

  // Cursors belong to peeking alone. The second one, for recovery mode, keeps a place of its own
  // beside the reading cursor. Each is set to null on failure, so that DeInitialize closes just
  // those that were made.
  if (!s->receiveAction)
  {
    if (FAILED(hr = MQCreateCursor(s->queue, &s->cursor)))
    {
      s->cursor = nullptr;
      aceResult(hr);
      return -1;
    }
    if (s->mode == QUEUE_IMPL_COLLECTOR_RECOVERY && FAILED(hr = MQCreateCursor(s->queue, &s->removerCursor)))
    {
      s->removerCursor = nullptr;
      aceResult(hr);
      return -1;
    }
  }
  s->state = 1;
  return asynchronousReadIOCP() == 1 ? 0 : -1;
}

namespace
{
const char* const kPropTexts[4] = {
    "asynchronousReadIOCP failed : unable to allocate memory for msg property structure",
    "asynchronousReadIOCP failed : unable to allocate memory for msg property id structure",
    "asynchronousReadIOCP failed : unable to allocate memory for msg property variant structure",
    "asynchronousReadIOCP failed : unable to allocate memory for status structure"};
}

// Under the state's lock (Initialize holds it).
int CYMSMQReceive::asynchronousReadIOCP()
{
  ReceiverState* s = m_s.get();
  for (int i = 0; i < 2; ++i)
  {
    s->body[i] = new (std::nothrow) unsigned char[yelvo_queue::kBodyBytes]();
    s->label[i] = new (std::nothrow) WCHAR[yelvo_queue::kLabelChars]();
  }
  s->workerBuf = new (std::nothrow) unsigned char[kWorkerBuffer]();
  if (!s->body[0] || !s->body[1] || !s->label[0] || !s->label[1] || !s->workerBuf)
  {
    aceRecord("asynchronousReadIOCP failed : unable to allocate memory for buffers");
    return -1;
  }
  s->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (s->port == nullptr)
  {
    aceRecord("asynchronousReadIOCP failed : unable to create io completion port");
    return -1;
  }
  // The queue must be tied to the port before the first read, or its completion would not reach
  // the worker. The key is 0 for all packets, which are told apart by the address of their
  // OVERLAPPED.
  if (CreateIoCompletionPort(s->queue, s->port, 0, 1) == nullptr)
  {
    aceRecord("asynchronousReadIOCP failed : unable to associate queue with completion port");
    return -1;
  }
  // Zeroed, so props is null until it is built and the OVERLAPPED starts out clean.
  s->ctx = static_cast<ReceiveContext*>(LocalAlloc(LPTR, sizeof(ReceiveContext)));
  if (s->ctx == nullptr)
  {
    aceRecord("asynchronousReadIOCP failed : unable to allocate memory for receive context");
    return -1;
  }
  s->ctx->queue = s->queue;
  s->ctx->cursor = s->cursor;
  int failed = 0;
  s->ctx->props = yelvo_queue::MakeReceiveProps(s->body[0], s->label[0], &failed);
  if (s->ctx->props == nullptr)
  {
    aceRecord(kPropTexts[failed]);
    return -1;
  }

  ACE_THR_FUNC worker = nullptr;
  switch (s->mode)
  {
    case QUEUE_IMPL_LABELLED:
      worker = completionPortThreadLabelled;
      break;
    case QUEUE_IMPL_COLLECTOR:
      worker = completionPortThreadVaskorCollector;
      break;
    case QUEUE_IMPL_MODULE_ID:
      worker = completionPortThreadModuleId;
      break;
    case QUEUE_IMPL_COLLECTOR_RECOVERY:
      // Recovery mode gets a second property set on the second pair of buffers, so a removal does
      // not overwrite the message being read.
      s->remover = static_cast<RemoverContext*>(LocalAlloc(LPTR, sizeof(RemoverContext)));
      if (s->remover == nullptr)
      {
        aceRecord("asynchronousReadIOCP failed : unable to allocate memory for Remover context");
        return -1;
      }
      s->remover->props = yelvo_queue::MakeReceiveProps(s->body[1], s->label[1], &failed);
      if (s->remover->props == nullptr)
      {
        aceRecord(kPropTexts[failed]);
        return -1;
      }
      worker = completionPortThreadCollectorRecovery;
      break;
    default:
      return 1;  // no worker: nothing is ever delivered
  }
  // Kept so that restartWorker can start the same function again.
  s->workerFn = worker;
  if (startWorker() != 0)
  {
    aceRecord("YMSMQReceive: Thread for completionPort creation");
    return -1;
  }
  return 1;
}

// Under the state's lock.
int CYMSMQReceive::startWorker()
{
  ReceiverState* s = m_s.get();
  // The holder passes to the new thread, which deletes it; if the spawn fails there is no such
  // thread and it is deleted here.
  auto* arg = new (std::nothrow) std::shared_ptr<ReceiverState>(m_s);
  // Joinable, so DeInitialize or the stop hook can reap it.
  if (arg == nullptr || ACE_Thread_Manager::instance()->spawn(s->workerFn, arg, 0, &s->workerId) == -1)
  {
    delete arg;
    return -1;
  }
  s->workerStarted = true;
  registerWorker(m_s);
  return 0;
}

// Under the state's lock. A worker that ended on a failed completion is
// joined and a new one started; true when a worker runs.
bool CYMSMQReceive::restartWorker(const char* funcName)
{
  ReceiverState* s = m_s.get();
  if (!s->workerFailed)
    return true;
  // Waiting with the state's lock held cannot block the worker: it set workerFailed under that
  // lock and needs just doneLock to finish.
  if (!workerEnded(s, 5000))
    return false;
  ACE_Thread_Manager::instance()->join(s->workerId);
  unregisterWorker(m_s);
  {
    std::lock_guard<std::mutex> lk(s->doneLock);
    // Left set, it would make the new worker look as if it had already ended.
    s->workerDone = false;
  }
  s->workerFailed = false;
  s->outstanding = false;
  s->readPending = false;
  s->inCallback = false;
  if (!s->receiveAction)
  {
    // Look at the cursor's message again: a removed one answers with the
    // cursor codes, which walk on.
    s->state = 1;
    s->action = MQ_ACTION_PEEK_CURRENT;
  }
  if (startWorker() != 0)
  {
    s->workerFailed = true;
    logError("restart failed : the worker thread cannot be started", funcName);
    return false;
  }
  logError("completionPortThread restarted", funcName);
  return true;
}

// Closes in steps: mark the state and close the handles under the locks, wait for the worker
// without them, then let go of the state. A second call finds m_s empty and returns 0. The local
// reference keeps the state alive throughout.
int CYMSMQReceive::DeInitialize()
{
  if (!m_s)
    return 0;
  std::shared_ptr<ReceiverState> s = m_s;
  logError("Deinitialize called", kDeInit);
  bool onWorker = false;
  {
    // removeLock is taken before the state's lock; code that needs both has to keep this order or
    // risk a deadlock.
    YLockGuard removing(s->removeLock);
    YLockGuard guard(s->lock);
    s->closing = true;
    {
      std::lock_guard<std::mutex> cfg(s->cfgLock);
      // From here the worker no longer reads the config, so its owner may free it even if the
      // worker outlives this call.
      s->config = nullptr;
    }
    // Cursors before their queue.
    HANDLE* cursors[2] = {&s->cursor, &s->removerCursor};
    for (HANDLE* c : cursors)
      if (*c != nullptr)
      {
        HRESULT hr = MQCloseCursor(*c);
        *c = nullptr;
        if (FAILED(hr))
        {
          char text[yelvo_queue::kTextSize] = {0};
          getMQErrorText(hr, text);
          logError(text, kDeInit);
        }
      }
    if (s->ctx != nullptr)
      s->ctx->cursor = nullptr;
    if (s->queue != nullptr)
    {
      HRESULT hr = MQCloseQueue(s->queue);
      if (FAILED(hr))
      {
        char text[yelvo_queue::kTextSize] = {0};
        getMQErrorText(hr, text);
        logError(text, kDeInit);
      }
    }
    // A worker with no read outstanding would wait for ever: wake it.
    if (s->port != nullptr)
      PostQueuedCompletionStatus(s->port, 0, 0, &s->wake);
    // True when the application calls this from its callback. The worker cannot wait for or join
    // itself, so it is left to end after the callback returns and is joined later.
    onWorker = s->workerStarted && ACE_OS::thr_equal(ACE_Thread::self(), s->workerId);
  }

  bool joined = false;
  ACE_Thread_Manager* tm = ACE_Thread_Manager::instance();
  if (s->workerStarted && !onWorker)
  {
    ACE_UINT32 thrState = 0;
    int waits = 0;
    const int maxWaits = g_deinitWaits.load();
    for (;;)
    {
      // thr_state gives 1 while the manager knows the thread. If it does not, waiting is
      // pointless, but the join is still made only when workerDone confirms the end.
      if (workerEnded(s.get(), 0) || tm->thr_state(s->workerId, thrState) != 1)
      {
        if (workerEnded(s.get(), 0))
        {
          tm->join(s->workerId);
          joined = true;
          unregisterWorker(s);
        }
        char text[96];
        std::snprintf(text, sizeof text, "\nThread not running, exitinig gracefully; ThreadID: %ld",
                      static_cast<long>(s->workerTid.load()));
        logError(text, kDeInit);
        break;
      }
      if (waits >= maxWaits)
        break;
      // Returns as soon as the worker ends, so the 500 ms are spent in full just when it is busy,
      // for example in a long callback.
      if (!workerEnded(s.get(), 500))
        logError("Waiting for MSMQ thread to end", kDeInit);
      ++waits;
    }
  }
  {
    YLockGuard guard(s->lock);
    s->queue = nullptr;
    if (s->ctx != nullptr)
      s->ctx->queue = nullptr;
  }
  ACE_UINT32 thrState = 0;
  // Reached when the waits ran out or when the caller is the worker itself. The thread goes on
  // with its own reference to the state and stays registered.
  if (s->workerStarted && !joined && tm->thr_state(s->workerId, thrState) == 1)
  {
    tm->kill(s->workerId, 0);  // an existence probe, never a real signal
    logError("Kill MSMQ thread explicitly", kDeInit);
  }
  {
    YLockGuard guard(s->lock);
    // Tells a worker that is still running not to make a last callback for an owner that has left.
    s->ownerGone = true;
  }
  m_s.reset();
  // Collects workers left over from earlier calls. The state closed here is not among them, since
  // the local s still counts as a reference.
  reapEnded();
  return 0;
}
