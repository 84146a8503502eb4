#ifndef YELVO_PLATFORM_YMQFORWARDER_H
#define YELVO_PLATFORM_YMQFORWARDER_H

// Moves this computer's outgoing messages to the PostgreSQL stores of their
// destination computers: per destination in the order sent, in batches of
// one remote transaction each. The destination stores a message once (its
// unique id); the outgoing row goes only after the remote commit, so a
// forwarder killed at any point neither loses nor duplicates a message.
// An unreachable destination is retried with back-off (100 ms up to 5 s)
// without holding up others; a missing queue, or one whose access list
// refuses senders from other computers, puts the message in the local
// private queue "yelvo_deadletter".
//
// Threads: one thread of its own, started by start() and joined by stop().
// kick() may be called from any thread at any time. The forwarder uses a
// store connection of its own (makeStore) and never the queue manager's
// lock; delivered() runs on its thread with the ids that reached their
// destination (or the dead-letter queue).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mq/YMQStore.h"

namespace ymq_internal
{
class Forwarder
{
public:
  typedef std::function<std::unique_ptr<Store>()> StoreMaker;
  typedef std::function<void(const std::vector<std::string>& ids)> Delivered;

  Forwarder(StoreMaker makeStore, Delivered delivered);
  ~Forwarder();
  bool start();
  // New outgoing messages.
  void kick();
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// How a destination host is reached when the sender's own store does not
// serve it: the libpq service "yelvo-<host>", else host=<host> port=5432
// dbname=yelvo_mq with the rest from libpq's environment.
std::string ServiceConninfo(const std::string& host);
std::string DefaultConninfo(const std::string& host);
}  // namespace ymq_internal

#endif
