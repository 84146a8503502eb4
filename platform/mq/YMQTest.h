#ifndef YELVO_PLATFORM_YMQTEST_H
#define YELVO_PLATFORM_YMQTEST_H

// Store location, shutdown, and the inspection and fault-injection hooks of the
// queue manager. Internal: for tests, tools and the library's stop path.

#include <string>
#include <utility>
#include <vector>

#include "platform/mq/YMQ.h"

// Moves the store to dir (created 0700 when missing). Refused (-1) while queue
// handles are open or when dir is empty. Default: /var/tmp/yelvo-mq-<euid>.
int ymq_set_store_path(const char* dir);
std::string ymq_store_path();
// Stops the dispatcher and closes the store; handles stay invalid afterwards.
void ymq_shutdown();

namespace ymq_test
{
enum Op
{
  kPathNameToFormatName,
  kCreateQueue,
  kDeleteQueue,
  kSetQueueSecurity,
  kSetQueueProperties,
  kOpenQueue,
  kSendMessage,
  kReceiveMessage,
  kCreateCursor,
  kCloseCursor,
  kPurgeQueue,
  kCloseQueue,
  kOpCount
};

struct Message
{
  int priority;
  int delivery;
  unsigned long appSpecific;
  std::u16string label;
  std::string body;
};

struct QueueInfo
{
  std::string path;  // UTF-8
  std::u16string label;
  int journal;
  long long journalQuota;  // KB; -1 without a limit
  std::string multicast;
  std::string ownerSid;
  bool nullDacl;
  std::vector<std::pair<std::string, unsigned long>> dacl;
};

// The messages of a queue (by queue name, case-insensitive) in receive order.
bool ListMessages(const std::string& queueName, bool journal, std::vector<Message>* out);
bool GetQueueInfo(const std::string& queueName, QueueInfo* out);
unsigned long CallCount(Op op);
void ResetCounters();
// The next call of op returns code without doing anything.
void FailNext(Op op, HRESULT code);
// After skip calls that run normally, the next count calls of op return code.
void FailNextTimes(Op op, HRESULT code, unsigned count, unsigned skip = 0);
void ClearFailures();
// The next pending receive that the dispatcher looks at completes with code,
// without a message (nothing is removed).
void FailNextCompletion(HRESULT code);
int OpenHandles();
int OpenCursors();
int PendingReceives();
// Messages of this computer still in the outgoing queue; -1 on failure.
long long OutgoingCount();
// SQLite's integrity check of the store: true when it reports "ok".
bool StoreIntact();
}  // namespace ymq_test

#endif
