// The outgoing queue's forwarder (see YMQForwarder.h).
#include "platform/mq/YMQForwarder.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/CY_YELVO_Logger.h"
#include "platform/mq/YMQInternal.h"
#include "platform/win32/YWinInternal.h"

namespace ymq_internal
{
namespace
{
// Runs a background thread that drains the local store's outgoing rows into the PostgreSQL stores
// of other hosts. loop() alternates passes with sleeps; pass() takes the store's forwarding lock
// and hands one batch per due host to forward(), which commits remotely first and then settles the
// rows locally. kick() and stop() reach the thread through flags guarded by mx, and stop() also
// through a pipe that interrupts a connection attempt in progress. The local store, the remote
// connections and the per-host retry state are used by that thread alone, so they need no lock.
typedef std::chrono::steady_clock Clock;

const size_t kBatch = 1024;
const std::chrono::milliseconds kFirstBackoff(100);
const std::chrono::milliseconds kMaxBackoff(5000);
const std::chrono::milliseconds kLockRetry(20);
const char* kDeadLetter = "yelvo_deadletter";

// Makes one libpq conninfo value: the surrounding quotes keep spaces inside it, and a backslash
// before each quote or backslash keeps the value from ending early. For example, a'b becomes
// 'a\'b'.
std::string quoted(const std::string& v)
{
  std::string out = "'";
  for (char c : v)
  {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

void record(int level, const std::string& text)
{
  YLogActivity("YMQ::Forwarder", "", 0, YLOG_INFO, level, text.c_str(),
               static_cast<unsigned int>(text.size()));
}

// Flattens a libpq error, which usually ends in a newline and may span lines, into one log line:
// "a\nb\n" becomes "a b". Null gives an empty text.
std::string oneLine(const char* e)
{
  std::string s = e ? e : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Remote SQL results, binary; integers cast to int8 by the statements.
long long int8At(PGresult* r, int row, int col)
{
  if (PQgetisnull(r, row, col) || PQgetlength(r, row, col) != 8)
    return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  unsigned long long v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | p[i];
  return static_cast<long long>(v);
}

// A null result, which libpq returns when it is out of memory or could not send the command,
// counts as a failure.
bool okResult(PGresult* r)
{
  ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// Lives in Impl::dests across passes, so the connection is reused and the back-off and the
// warn-once state carry over from one batch to the next.
struct Dest
{
  PGconn* conn = nullptr;
  bool down = false;                 // in an outage episode (warned)
  Clock::time_point retryAt;         // not before
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::set<std::string> deadQueues;  // queues whose dead-lettering was recorded
};

// What the destination store says of one queue.
struct RemoteQueue
{
  bool found = false;
  // Has a meaning only when found is true; forward() sends a message only when both are.
  bool admits = false;
  long long id = 0;
};
}  // namespace

std::string ServiceConninfo(const std::string& host) { return "service=" + quoted("yelvo-" + host); }

std::string DefaultConninfo(const std::string& host)
{
  return "host=" + quoted(host) + " port=5432 dbname=yelvo_mq";
}

// mx guards kicked and stopping. It is not held while pass() runs, so kick() does not wait for
// network or store work.
struct Forwarder::Impl
{
  StoreMaker makeStore;
  Delivered delivered;
  std::mutex mx;
  std::condition_variable cv;
  bool kicked = true;  // the first pass takes up what earlier processes left
  bool stopping = false;
  std::thread thread;
  int stopPipe[2] = {-1, -1};
  std::unique_ptr<Store> local;
  std::map<std::string, Dest> dests;

  void loop();
  bool pass(Clock::time_point* next);
  bool forward(const std::string& host, Dest& d, std::vector<OutgoingRow>& batch);
  PGconn* connect(const std::string& host, std::string* why);
  PGconn* connectOne(const std::string& conninfo, std::string* why);
  bool stopped()
  {
    std::lock_guard<std::mutex> lk(mx);
    return stopping;
  }
  void closeAll()
  {
    for (auto& d : dests)
      if (d.second.conn)
      {
        PQfinish(d.second.conn);
        d.second.conn = nullptr;
      }
  }
};

Forwarder::Forwarder(StoreMaker makeStore, Delivered delivered) : m_impl(new Impl)
{
  m_impl->makeStore = makeStore;
  m_impl->delivered = delivered;
}

// stop() may already have run: the thread is then no longer joinable and both pipe ends are -1, so
// the second call has nothing left to join or close.
Forwarder::~Forwarder() { stop(); }

bool Forwarder::start()
{
  Impl& f = *m_impl;
  if (f.thread.joinable())
    return true;
  if (::pipe2(f.stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  // Written without mx because the thread that reads it does not exist yet; clearing it here lets
  // a stopped forwarder start again.
  f.stopping = false;
  try
  {
    f.thread = std::thread(&Impl::loop, &f);
  }
  catch (...)
  {
    return false;
  }
  return true;
}

void Forwarder::kick()
{
  {
    // The flag is set under the lock so that a kick cannot fall between the thread's check of it
    // and its sleep.
    std::lock_guard<std::mutex> lk(m_impl->mx);
    m_impl->kicked = true;
  }
  m_impl->cv.notify_all();
}

void Forwarder::stop()
{
  Impl& f = *m_impl;
  {
    std::lock_guard<std::mutex> lk(f.mx);
    f.stopping = true;
  }
  f.cv.notify_all();
  if (f.stopPipe[1] >= 0)
  {
    // Nothing reads this byte back, so the read end stays readable and each later poll() in
    // connectOne() also returns at once until the pipe is closed.
    char c = 1;
    ssize_t n = ::write(f.stopPipe[1], &c, 1);
    (void)n;
  }
  // The thread may be inside delivered() at this moment, so the caller must not hold a lock that
  // delivered() takes. The queue manager therefore calls stop() after releasing its runtime lock.
  if (f.thread.joinable())
    f.thread.join();
  // Closed only after the join, since the thread may still be polling the read end before that.
  for (int& fd : f.stopPipe)
    if (fd >= 0)
    {
      ::close(fd);
      fd = -1;
    }
}

void Forwarder::Impl::loop()
{
  for (;;)
  {
    {
      std::unique_lock<std::mutex> lk(mx);
      if (stopping)
        break;
      // Cleared before the pass, not after it: a kick that arrives while pass() runs stays set,
      // and the wait below then returns at once instead of missing rows added behind the pass.
      kicked = false;
    }
    // The maximum stands for "no retry due"; pass() lowers it to the earliest moment at which
    // something should be tried again.
    Clock::time_point next = Clock::time_point::max();
    bool more = pass(&next);
    std::unique_lock<std::mutex> lk(mx);
    if (stopping)
      break;
    if (more)
      continue;
    // Idle until a send or the next retry of an unreachable destination.
    if (next == Clock::time_point::max())
      cv.wait(lk, [&] { return stopping || kicked; });
    else
      cv.wait_until(lk, next, [&] { return stopping || kicked; });
  }
  // Done on the thread itself, so the connections and the store are released by the thread that
  // used them, before stop() gets past its join.
  closeAll();
  local.reset();
}

// One round over the destinations. True when there is more to do at once.
bool Forwarder::Impl::pass(Clock::time_point* next)
{
  if (!local)
  {
    std::unique_ptr<Store> s = makeStore();
    // A store that fails to open is dropped and a new one is made on a later pass: after
    // kMaxBackoff, or sooner if a kick comes.
    if (!s || s->open() != MQ_OK)
    {
      *next = Clock::now() + kMaxBackoff;
      return false;
    }
    local = std::move(s);
  }
  if (!local->lockForwarding())
  {
    // Another process forwards a batch of this store just now.
    *next = Clock::now() + kLockRetry;
    return false;
  }
  bool more = false;
  std::vector<std::string> hosts;
  if (local->outgoingDestinations(&hosts))
    for (const std::string& host : hosts)
    {
      // Checked between hosts so that a stop does not have to wait for the whole round.
      if (stopped())
        break;
      Dest& d = dests[host];
      Clock::time_point now = Clock::now();
      // A host still backing off is skipped without touching the network, and its retry time goes
      // into *next so that the loop wakes for it.
      if (d.retryAt > now)
      {
        *next = std::min(*next, d.retryAt);
        continue;
      }
      std::vector<OutgoingRow> batch;
      if (!local->outgoingFor(host, kBatch, &batch) || batch.empty())
        continue;
      if (forward(host, d, batch))
        more = more || batch.size() == kBatch;
      else
        *next = std::min(*next, d.retryAt);
    }
  local->unlockForwarding();
  return more;
}

// Drives libpq's non-blocking connect by hand, waiting on its socket and the stop pipe together.
// It returns an established connection owned by the caller, or null with the reason in *why.
PGconn* Forwarder::Impl::connectOne(const std::string& conninfo, std::string* why)
{
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr)
  {
    *why = "out of memory";
    return nullptr;
  }
  // Asynchronous, so that stop() never waits on a slow network.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  // One limit for the whole attempt, not for each poll(). connect() may make two attempts, so a
  // host can take up to about twice this long.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (PQstatus(c) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED)
  {
    // Built afresh each round because libpq may switch to another socket, for instance when it
    // tries the host's next address. The polling state starts as WRITING, as libpq requires before
    // the first PQconnectPoll().
    pollfd fds[2] = {{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {stopPipe[0], POLLIN, 0}};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0)
    {
      *why = "timeout expired";
      PQfinish(c);
      return nullptr;
    }
    int n = ::poll(fds, 2, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || (fds[1].revents & POLLIN))
    {
      *why = "stopped";
      PQfinish(c);
      return nullptr;
    }
    if (n > 0)
      st = PQconnectPoll(c);
  }
  if (PQstatus(c) != CONNECTION_OK)
  {
    *why = oneLine(PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Falls back to the default database only when the service itself is undefined. A defined service
// that refuses or times out stays a failure, so messages do not go to a different database than
// the one configured. After a fallback, *why holds the second attempt's reason.
PGconn* Forwarder::Impl::connect(const std::string& host, std::string* why)
{
  PGconn* c = connectOne(ServiceConninfo(host), why);
  if (c != nullptr)
    return c;
  // No such service defined: the host's own yelvo_mq database.
  if (why->find("definition of service") != std::string::npos ||
      why->find("service file") != std::string::npos)
    c = connectOne(DefaultConninfo(host), why);
  return c;
}

// Returns false when the destination failed, with d.retryAt set and the local rows untouched. Up
// to the remote COMMIT nothing local changes, so a failure on the way leaves the batch to be read
// again later.
bool Forwarder::Impl::forward(const std::string& host, Dest& d, std::vector<OutgoingRow>& batch)
{
  std::string why;
  // PQstatus() reports the last known state without asking the server, so a connection that died
  // while idle can pass this test and fail at BEGIN instead.
  if (d.conn == nullptr || PQstatus(d.conn) != CONNECTION_OK)
  {
    if (d.conn)
      PQfinish(d.conn);
    d.conn = connect(host, &why);
  }
  bool ok = d.conn != nullptr;
  std::map<std::string, RemoteQueue> queues;
  std::vector<const OutgoingRow*> toSend, dead;
  bool durable = false;
  if (ok)
  {
    PGresult* r = PQexec(d.conn, "BEGIN");
    ok = okResult(r);
    PQclear(r);
  }
  for (size_t i = 0; ok && i < batch.size(); ++i)
  {
    const OutgoingRow& o = batch[i];
    // Each queue is looked up once per batch, and the verdict is forgotten afterwards, so a queue
    // created or opened up later is noticed by the next batch.
    auto it = queues.find(o.queue);
    if (it == queues.end())
    {
      RemoteQueue q;
      std::u16string hostW(host.begin(), host.end());
      std::string keyHost = NameKey(hostW);
      std::string keyQueue = NameKey(yw_internal::Utf8ToUtf16(o.queue));
      const char* vals[3] = {keyHost.c_str(), host.c_str(), keyQueue.c_str()};
      PGresult* r = PQexecParams(
          d.conn,
          "SELECT q.id, q.null_dacl::int::int8, q.dacl, yelvo_mq.may(q.id, 4)::int::int8"
          " FROM yelvo_mq.queues q"
          " JOIN yelvo_mq.computers c ON c.name_key = q.computer"
          " WHERE (c.name_key = $1 OR $2 = ANY(string_to_array(c.addresses, ',')))"
          " AND q.name_key = $3 ORDER BY q.id LIMIT 1",
          3, nullptr, vals, nullptr, nullptr, 1);
      if (okResult(r))
      {
        if (PQntuples(r) == 1)
        {
          q.found = true;
          // The columns follow the SELECT list: id, null_dacl, dacl, and the verdict of
          // yelvo_mq.may().
          q.id = int8At(r, 0, 0);
          bool nullDacl = int8At(r, 0, 1) != 0;
          DWORD granted = 0;
          // Built with an explicit length because a binary column may contain zero bytes.
          std::string dacl(PQgetvalue(r, 0, 2), PQgetlength(r, 0, 2));
          // Senders on other computers arrive without authentication.
          for (const auto& e : DaclParse(dacl))
            if (e.first == "S-1-1-0" || e.first == "S-1-5-7")
              granted |= e.second;
          // And the database's own verdict for the role we connect as.
          q.admits = (nullDacl || (granted & MQSEC_WRITE_MESSAGE) != 0) && int8At(r, 0, 3) != 0;
        }
      }
      else
      {
        // Points into r, so it has to be used before the PQclear() below.
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        // No queue manager's tables there at all: no such queue.
        if (state == nullptr || std::strcmp(state, "42P01") != 0)
        {
          why = oneLine(PQerrorMessage(d.conn));
          ok = false;
        }
        else
        {
          // The failed statement ended the transaction; nothing was inserted yet.
          PGresult* rb = PQexec(d.conn, "ROLLBACK; BEGIN");
          ok = okResult(rb);
          PQclear(rb);
        }
      }
      PQclear(r);
      // Leaves before the queue is cached, so a failed lookup is not taken for a missing queue and
      // its messages are not dead-lettered.
      if (!ok)
        break;
      it = queues.emplace(o.queue, q).first;
    }
    if (it->second.found && it->second.admits)
    {
      // Points into batch, which must not be resized while toSend and dead are in use. Both lists
      // keep the batch's order.
      toSend.push_back(&o);
      // One recoverable message makes the whole transaction durable: three express messages and
      // one recoverable one are committed synchronously together.
      durable = durable || o.m.delivery == MQMSG_DELIVERY_RECOVERABLE;
    }
    else
      dead.push_back(&o);
  }
  // One multi-row insert; a message already there (an earlier, interrupted
  // forward) is left as it is.
  if (ok && !toSend.empty())
  {
    std::string sql = "INSERT INTO yelvo_mq.messages(queue_id, journal, priority, app_specific,"
                      " label, body, delivery, sent, msg_id) VALUES";
    std::vector<std::string> texts;
    std::vector<std::string> blobs;
    // vals keeps pointers into these strings, so the vectors must not reallocate while rows are
    // added. Each row adds six texts and two blobs; a new column needs the matching factor raised.
    texts.reserve(toSend.size() * 6);
    blobs.reserve(toSend.size() * 2);
    std::vector<const char*> vals;
    std::vector<int> lens, fmts;
    int n = 0;
    auto addText = [&](const std::string& v) {
      texts.push_back(v);
      vals.push_back(texts.back().c_str());
      lens.push_back(0);
      fmts.push_back(0);
      return ++n;
    };
    auto addBlob = [&](const std::string& v) {
      blobs.push_back(v);
      vals.push_back(blobs.back().data());
      lens.push_back(static_cast<int>(blobs.back().size()));
      fmts.push_back(1);
      return ++n;
    };
    // Each row takes eight placeholders, so the second row starts at $9 and a full batch of 1024
    // rows uses 8192, well under the protocol's limit of 65535 parameters.
    for (size_t i = 0; i < toSend.size(); ++i)
    {
      const OutgoingRow& o = *toSend[i];
      sql += i ? ",(" : "(";
      sql += "$" + std::to_string(addText(std::to_string(queues[o.queue].id))) + "::bigint, 0";
      sql += ", $" + std::to_string(addText(std::to_string(o.m.priority))) + "::int";
      sql += ", $" + std::to_string(addText(std::to_string(o.m.app))) + "::bigint";
      sql += ", $" + std::to_string(addBlob(WideBlob(o.m.label))) + "::bytea";
      sql += ", $" + std::to_string(addBlob(o.m.body)) + "::bytea";
      sql += ", $" + std::to_string(addText(std::to_string(o.m.delivery))) + "::int";
      sql += ", $" + std::to_string(addText(std::to_string(o.sent))) + "::bigint";
      sql += ", $" + std::to_string(addText(o.msgId)) + "::text)";
    }
    sql += " ON CONFLICT (msg_id) DO NOTHING";
    if (!durable)
    {
      // SET LOCAL ends with this transaction, so a later batch on the same connection that holds
      // recoverable messages commits synchronously again.
      PGresult* r = PQexec(d.conn, "SET LOCAL synchronous_commit TO off");
      PQclear(r);
    }
    PGresult* r = PQexecParams(d.conn, sql.c_str(), n, nullptr, vals.data(), lens.data(),
                               fmts.data(), 0);
    ok = okResult(r);
    PQclear(r);
    if (ok)
    {
      // PostgreSQL delivers a notification only at commit, so listeners wake when the new rows are
      // already visible.
      r = PQexec(d.conn, "SELECT pg_notify('yelvo_mq', '')");
      ok = okResult(r);
      PQclear(r);
    }
    if (!ok)
      why = oneLine(PQerrorMessage(d.conn));
  }
  if (ok)
  {
    PGresult* r = PQexec(d.conn, "COMMIT");
    // PostgreSQL answers COMMIT in a failed transaction with a successful result whose tag is
    // ROLLBACK. Without the tag check, such a batch would count as delivered and its rows would be
    // removed.
    ok = okResult(r) && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
    PQclear(r);
    if (!ok)
      why = oneLine(PQerrorMessage(d.conn));
  }
  if (!ok)
  {
    if (d.conn)
    {
      // Closing the connection also discards a transaction left open, so the next attempt starts
      // from a clean session.
      PQfinish(d.conn);
      d.conn = nullptr;
    }
    if (!d.down)
      record(YLOG_WARNING, "Message queue forwarding to " + host +
                               " : destination not reachable, messages wait and are retried : " +
                               HidePassword("", why));
    d.down = true;
    // The current delay is used first and doubled afterwards, giving waits of 100, 200, 400, 800,
    // 1600, 3200 and then 5000 ms.
    d.retryAt = Clock::now() + d.backoff;
    d.backoff = std::min(d.backoff * 2, kMaxBackoff);
    return false;
  }
  if (d.down)
    record(YLOG_INFO, "Message queue forwarding to " + host + " resumed");
  d.down = false;
  d.backoff = kFirstBackoff;
  // The clock's epoch lies in the past, so pass() sees no delay for this host.
  d.retryAt = Clock::time_point();

  // Then the local side: dead letters in, forwarded rows out, in one transaction.
  std::vector<long long> seqs;
  std::vector<std::string> ids;
  for (const OutgoingRow& o : batch)
  {
    seqs.push_back(o.seq);
    ids.push_back(o.msgId);
  }
  // Other writers of the store are waited out, not taken for a failure.
  bool localOk = local->begin(true);
  // busy() separates contention from a real failure. The pauses run 2, 4, 8, 16 and then 20 ms,
  // and a stop ends the waiting.
  for (auto wait = std::chrono::milliseconds(2); !localOk && local->busy() && !stopped();
       wait = std::min(wait * 2, std::chrono::milliseconds(20)))
  {
    std::this_thread::sleep_for(wait);
    localOk = local->begin(true);
  }
  if (localOk && !dead.empty())
  {
    QueueRow dq;
    long long id = 0;
    if (local->queueByName(u"yelvo_deadletter", &dq))
      id = dq.id;
    else
    {
      QueueProps qp;
      qp.name = u"yelvo_deadletter";
      qp.path = std::string(".\\private$\\") + kDeadLetter;
      qp.hasPath = true;
      std::string owner = yw_internal::CurrentUserSid();
      // Created inside the same transaction as the dead letters, with full rights for the current
      // user and no entry for anyone else.
      localOk = local->createQueue(qp, owner, false, {{owner, MQSEC_QUEUE_GENERIC_ALL}}, &id);
    }
    for (const OutgoingRow* o : dead)
    {
      localOk = localOk && local->insertMessage(id, o->m, o->sent);
      std::string key = o->queue;
      // insert() reports whether the queue is new to the set, so a long run of dead letters for
      // one queue gives one record rather than one per message.
      if (localOk && d.deadQueues.insert(key).second)
      {
        const RemoteQueue& q = queues[o->queue];
        record(YLOG_ERROR, "Message queue forwarding to " + host + "\\private$\\" + o->queue +
                               (q.found ? " : the queue's access list refuses senders of other computers"
                                        : " : no such queue") +
                               ", messages go to the local queue yelvo_deadletter");
      }
    }
  }
  // A queue that accepts messages again is forgotten here, so a later refusal is recorded anew.
  for (const OutgoingRow* o : toSend)
    d.deadQueues.erase(o->queue);
  // The && chain stops at the first failure, so a dead letter that could not be stored does not
  // lose its outgoing row.
  localOk = localOk && local->removeOutgoing(seqs) && local->commit();
  if (localOk)
  {
    std::function<bool()> onDisk = local->durability();
    if (onDisk)
      onDisk();  // a dead letter is on disk before it counts as handled
  }
  if (!localOk)
  {
    // Delivered but still listed: the next forward finds them stored already.
    local->rollback();
    local.reset();
    return true;
  }
  // Called without holding mx. The queue manager's callback takes its runtime lock, and
  // MQSendMessage calls kick(), which takes mx, while holding that lock; holding mx here could
  // deadlock the two.
  delivered(ids);
  return true;
}
}  // namespace ymq_internal
