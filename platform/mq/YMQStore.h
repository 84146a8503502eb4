#ifndef YELVO_PLATFORM_YMQSTORE_H
#define YELVO_PLATFORM_YMQSTORE_H

// The queue manager's store: queues, their messages in receive order
// (priority descending, then sequence), journals, access lists and the
// wake-up that tells waiting receivers another process changed something.
//
// Threads and locks: a store is used under the queue manager's runtime lock
// only; it is not safe for concurrent use by itself. The wake-up callback
// given to watch() runs on the store's own thread, never under that lock, and
// may take it. Ownership: the queue manager owns the one open store and
// destroys it to close it. Results: false (or a failed HRESULT from open) is a
// storage failure; a query that finds nothing is false with nothing written.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/mq/YMQ.h"

namespace ymq_internal
{
typedef std::vector<std::pair<std::string, DWORD>> Dacl;

struct MessageRow
{
  long long seq = 0;
  int priority = MQ_DEFAULT_PRIORITY;
  int delivery = MQMSG_DELIVERY_EXPRESS;
  unsigned long app = 0;
  std::u16string label;
  std::string body;
};

struct QueueRow
{
  long long id = 0;
  std::string path;  // UTF-8, as created
  std::u16string label;
  int journal = 0;
  long long quota = -1;  // KB; -1 without a limit
  std::string multicast;
  std::string owner;
  bool nullDacl = false;
  Dacl dacl;
};

// A new queue, or the properties that set-properties changes (has* marks
// the ones given).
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

// A message on its way to another computer's queue.
struct OutgoingRow
{
  long long seq = 0;
  std::string dest;   // the destination host, as the format name gives it
  std::string queue;  // the destination queue's name, UTF-8
  std::string msgId;  // unique: the destination stores it once
  MessageRow m;
  long long sent = 0;
};

// Case-folded UTF-8 key under which a queue name is unique.
std::string NameKey(const std::u16string& name);
// An access list as stored: "sid:rights;sid:rights".
std::string DaclText(const Dacl& d);
Dacl DaclParse(const std::string& s);
// UTF-16 texts are stored as their bytes.
std::string WideBlob(const std::u16string& w);
std::u16string BlobWide(const std::string& b);
// A random version-4 identifier.
bool RandomGuid(std::string* out);

class Store
{
public:
  virtual ~Store() {}

  // Opens (creating when new) the store; MQ_ERROR_SERVICE_NOT_AVAILABLE
  // when it cannot be used.
  virtual HRESULT open() = 0;
  // This store's machine identity, in format names.
  virtual const std::string& machineGuid() const = 0;

  // One write transaction; durable: committed to disk before commit returns,
  // or, where durability() gives a waiter, once that waiter has returned.
  virtual bool begin(bool durable) = 0;
  virtual bool commit() = 0;
  virtual void rollback() = 0;
  // The last begin failed only because another writer held the store: the
  // caller tries again later instead of failing.
  virtual bool busy() const { return false; }
  // After commit of a durable transaction: a call to make without the
  // runtime lock that returns true once that transaction is on disk (false
  // when it cannot be made so). Null when commit itself made it durable.
  virtual std::function<bool()> durability() { return nullptr; }

  virtual bool queueById(long long id, QueueRow* out) = 0;
  virtual bool queueByName(const std::u16string& name, QueueRow* out) = 0;
  // Every queue with that multicast address, by id.
  virtual bool queuesByMulticast(const std::string& group, std::vector<QueueRow>* out) = 0;
  virtual bool createQueue(const QueueProps& q, const std::string& owner, bool nullDacl,
                           const Dacl& dacl, long long* id) = 0;
  // Deletes the queue with its messages and journal.
  virtual bool deleteQueue(long long id) = 0;
  virtual bool setDacl(long long id, const Dacl& dacl, bool nullDacl) = 0;
  virtual bool setQueueProps(long long id, const QueueProps& q) = 0;

  virtual bool insertMessage(long long queue, const MessageRow& m, long long sent) = 0;
  // The first message in receive order; after (priority, seq); the one at seq.
  virtual bool headMessage(long long queue, bool journal, MessageRow* out) = 0;
  virtual bool messageAfter(long long queue, bool journal, int priority, long long seq,
                            MessageRow* out) = 0;
  virtual bool messageAt(long long queue, bool journal, long long seq, MessageRow* out) = 0;
  // Removes the message; from the queue (not its journal) a copy goes to the
  // journal when the queue keeps one and the quota allows. False unless
  // exactly that message was removed.
  virtual bool removeMessage(long long queue, bool journal, const MessageRow& m) = 0;
  // For stores where it saves round trips: in one transaction of its own,
  // removes the head of the queue (not its journal) when its body and label
  // bytes are within the limits (-1: any), with the journal's copy. 1 taken,
  // 0 the head (given) left in place for its size, -1 no message, -2 failed
  // (busy() tells contention), -3 not offered: use the steps above.
  virtual int takeHead(long long, long long, long long, MessageRow*) { return -3; }
  virtual bool purge(long long queue, bool journal) = 0;
  virtual bool listMessages(long long queue, bool journal, std::vector<MessageRow>* out) = 0;

  // The outgoing queue of this computer, in the order sent.
  virtual bool addOutgoing(const OutgoingRow& o) = 0;
  virtual bool outgoingDestinations(std::vector<std::string>* out) = 0;
  virtual bool outgoingFor(const std::string& dest, size_t max, std::vector<OutgoingRow>* out) = 0;
  // Within the caller's transaction.
  virtual bool removeOutgoing(const std::vector<long long>& seqs) = 0;
  // Held by one forwarder of this store at a time, across processes, for
  // one batch; false when another holds it.
  virtual bool lockForwarding() = 0;
  virtual void unlockForwarding() = 0;

  // Another computer registered in this store by name or address: its key.
  virtual bool computerKey(const std::string&, std::string*) { return false; }
  // A queue of that computer, by name.
  virtual bool queueOn(const std::string&, const std::u16string&, QueueRow*) { return false; }
  // Whether the queue (of any computer in this store) still exists: 1 yes,
  // 0 no, -1 the store could not tell.
  virtual int queueExists(long long id)
  {
    QueueRow q;
    return queueById(id, &q) ? 1 : 0;
  }

  // A wake-up that callers wait on themselves, without the runtime lock: the
  // first sleeps until changeMark() differs from the value given, the second
  // is called, or ms pass (-1: no limit); the second wakes every such sleeper
  // of every process. Null when the store has none (see watch()). Either
  // stays usable after the store is closed.
  virtual std::function<void(long long, int)> changeWaiter() { return nullptr; }
  virtual std::function<void()> changeWaker() { return nullptr; }
  // Starts calling changed() whenever another process changes the store.
  // False when the store has no such wake-up; the caller then looks at
  // changeMark() from time to time.
  virtual bool watch(std::function<void()> changed) = 0;
  // A value that differs after another process committed a change.
  virtual long long changeMark() = 0;
  // The store's own integrity check passes.
  virtual bool intact() = 0;
  // Why the last open or operation failed, for a record; never a password.
  virtual std::string lastError() const { return std::string(); }
};

// What a store text (YELVO_MQ_STORE, or the test hook's path) names.
struct StoreChoice
{
  enum Kind
  {
    kSqlite,    // where: the directory
    kPostgres,  // where: the libpq connection text
    kBad
  };
  Kind kind = kBad;
  std::string where;
  std::string shown;  // the text with any password masked, for records
};
// Empty: SQLite in defaultDir. An absolute path: SQLite there.
// "postgresql://", "postgres://" or key=value text that libpq accepts: PostgreSQL.
StoreChoice ChooseStore(const std::string& text, const std::string& defaultDir);
// The text with the value of every password in it replaced by "****".
std::string MaskPassword(const std::string& text);
// Replaces every occurrence of the connection's password in text.
std::string HidePassword(const std::string& conninfo, const std::string& text);

// The embedded store: one SQLite file in dir, shared by the user's processes.
std::unique_ptr<Store> MakeSqliteStore(const std::string& dir);
// A PostgreSQL database, shared by every computer that names it; this
// computer's queues are those registered under ComputerName().
std::unique_ptr<Store> MakePgStore(const std::string& conninfo);
}  // namespace ymq_internal

#endif
