// The receiver's operations for the application: AsynchRead, MoveNext,
// Restart, RemoveMessage, PurgeQueue, and the ForkId of the collectors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "queue/CYMSMQReceive.h"
#include "queue/CYMSMQReceiveState.h"

using yelvo_queue::ReceiverState;

namespace
{
const char kRemove[] = "CYMSMQReceive::RemoveMessage";
}

// Walks the fields from the front and converts each one, so the last conversion is the answer.
// With n 2, "A1|77|x" gives 0 for "A1", moves to offset 3 and returns 77. "A1|77" returns -1,
// because field 2 has no closing bar. A field without leading digits counts as 0, and n below 1
// returns -1.
int CYMSMQReceive::getForkId(const char* body, unsigned int len, int n)
{
  if (body == nullptr)
    return -1;
  unsigned int off = 0;
  int value = -1;
  for (int field = 1; field <= n; ++field)
  {
    // After a bar that ends the body, off equals len; the test then skips the search and the
    // missing field gives -1.
    const void* bar = off < len ? std::memchr(body + off, '|', len - off) : nullptr;
    if (bar == nullptr)
      return -1;
    unsigned int flen = static_cast<unsigned int>(static_cast<const char*>(bar) - (body + off));
    char text[32];
    unsigned int take = flen < sizeof text - 1 ? flen : sizeof text - 1;
    std::memcpy(text, body + off, take);
    text[take] = 0;
    // What atoi does here, without its undefined overflow: the low 32 bits.
    value = static_cast<int32_t>(std::strtol(text, nullptr, 10));
    // Steps over the whole field and its bar, even when only its first 31 bytes were converted.
    off += flen + 1;
  }
  return value;
}

int CYMSMQReceive::matchForkId(const char* body, unsigned int len)
{
  if (!m_s)
    return 0;
  // The state's own matchForkId expects the lock to be held, so outside callers come through here.
  YLockGuard guard(m_s->lock);
  return m_s->matchForkId(body, len) ? 1 : 0;
}

int CYMSMQReceive::AsynchRead(AsynchReadCallback callback, bool)
{
  ReceiverState* s = m_s.get();
  if (s == nullptr)
    return -1;
  YLockGuard guard(s->lock);
  if (s->closing || s->ctx == nullptr || s->queue == nullptr)
  {
    logError("AsynchRead failed : the queue is not open", "CYMSMQReceive::AsynchRead");
    return -1;
  }
  if (callback == nullptr)
  {
    logError("AsynchRead failed : a null read callback is refused", "CYMSMQReceive::AsynchRead");
    return -1;
  }
  // Stored before the worker is checked and a read issued, so a completion that follows finds the
  // new callback.
  s->callback = callback;
  if (!restartWorker("CYMSMQReceive::AsynchRead"))
    return -1;
  // A read outstanding (or about to be issued by the worker) only gets the new callback.
  if (s->outstanding || s->inCallback)
    return 0;
  if (s->issueMSMQRead() < 0)
  {
    aceRecord("asynchronousReadIOCP failed : issueMSMQRead failed");
    return -1;
  }
  return 0;
}

int CYMSMQReceive::MoveNext()
{
  ReceiverState* s = m_s.get();
  if (s == nullptr)
    return -1;
  YLockGuard guard(s->lock);
  if (s->closing || s->ctx == nullptr)
  {
    logError("MoveNext failed : the queue is not open", "CYMSMQReceive::MoveNext");
    return -1;
  }
  if (!restartWorker("CYMSMQReceive::MoveNext"))
    return -1;
  // Only one read may be outstanding, since all reads share one context. This case still answers
  // 1: a message is already on its way, or the worker issues the next read after the callback.
  if (s->outstanding || s->inCallback)
  {
    logError("MoveNext : a read is already outstanding, none issued", "CYMSMQReceive::MoveNext");
    return 1;
  }
  // A receive overwrites the label length with that of the message, so it is set back to the
  // buffer's 50 characters first.
  yelvo_queue::SetLabelLen(s->ctx->props, yelvo_queue::kLabelChars);
  int r = s->issueMSMQRead();
  if (r < 0)
  {
    char text[yelvo_queue::kTextSize] = {0};
    getMQErrorText(r, text);
    logError(text, "CYMSMQReceive::MoveNext");
    return -1;
  }
  return 1;
}

int CYMSMQReceive::Restart(unsigned long mod, unsigned long result)
{
  ReceiverState* s = m_s.get();
  if (s == nullptr)
    return -1;
  YLockGuard guard(s->lock);
  // The pair is parked and takes effect now only if readPending is set; otherwise restartPending
  // keeps it for later. A second Restart before then replaces the first pair.
  s->pendingMod = static_cast<ULONG>(mod);
  s->pendingResult = static_cast<ULONG>(result);
  s->restartPending = true;
  if (s->readPending)
    s->applyPending();
  return 0;
}

int CYMSMQReceive::PurgeQueue()
{
  ReceiverState* s = m_s.get();
  if (s == nullptr)
    return -1;
  YLockGuard guard(s->lock);
  // A closed or closing queue is turned into an error code, so both kinds of failure share the
  // logging below.
  HRESULT hr = s->queue != nullptr && !s->closing ? MQPurgeQueue(s->queue) : MQ_ERROR_INVALID_HANDLE;
  if (FAILED(hr))
  {
    char text[yelvo_queue::kTextSize] = {0};
    getMQErrorText(hr, text);
    logError(text, "CYMSMQReceive::PurgeQueue");
    return -1;
  }
  return 0;
}

int CYMSMQReceive::RemoveMessage(char* first, char* second, int forkId)
{
  ReceiverState* s = m_s.get();
  if (s == nullptr)
    return -1;
  // Lock order is removeLock, then lock. removeLock is held for the whole search and keeps
  // DeInitialize out, so the handle copied below stays usable after lock is released. The waits of
  // up to 100 ms therefore do not hold up the worker.
  YLockGuard removing(s->removeLock);
  QUEUEHANDLE queue;
  {
    YLockGuard guard(s->lock);
    if (s->closing || s->queue == nullptr)
    {
      logError("RemoveMessage failed : the queue is not open", kRemove);
      return 0;
    }
    queue = s->queue;
  }
  const char* a = first != nullptr ? first : "";
  const char* b = second != nullptr ? second : "";
  char sought8[yelvo_queue::kLabelChars];
  WCHAR sought[yelvo_queue::kLabelChars];
  // n is the full length even when the text was cut, so 49 characters pass and 50 are refused. The
  // parts are simply joined: "1" with "23" seeks the same label as "12" with "3".
  int n = std::snprintf(sought8, sizeof sought8, "%s%s%s", s->label8, a, b);
  if (n < 0 || static_cast<size_t>(n) >= sizeof sought8 || !yelvo_queue::Widen(sought8, sought, yelvo_queue::kLabelChars))
  {
    // No label of 50 characters or more can be received, so nothing can match.
    char text[yelvo_queue::kRecordSize];
    std::snprintf(text, sizeof text,
                  "RemoveMessage : the label %.49s%.60s%.60s does not fit 50 characters, nothing removed",
                  s->label8, a, b);
    logError(text, kRemove);
    return 0;
  }
  if (s->remover == nullptr)
  {
    s->remover = static_cast<RemoverContext*>(LocalAlloc(LPTR, sizeof(RemoverContext)));
    int failed = 0;
    if (s->remover != nullptr && s->body[1] != nullptr && s->label[1] != nullptr)
      s->remover->props = yelvo_queue::MakeReceiveProps(s->body[1], s->label[1], &failed);
    if (s->remover == nullptr || s->remover->props == nullptr)
    {
      logError("RemoveMessage failed : unable to allocate memory for Remover context", kRemove);
      if (s->remover != nullptr)
        LocalFree(s->remover);
      // Back to null, so the next call tries to build the context again.
      s->remover = nullptr;
      return 0;
    }
  }
  if (s->removeBuf == nullptr)
    s->removeBuf = new (std::nothrow) unsigned char[kWorkerBuffer];
  if (s->removeBuf == nullptr)
    return 0;
  MQMSGPROPS* props = s->remover->props;

  // resetRemoverCursor
  if (s->removerCursor != nullptr)
    MQCloseCursor(s->removerCursor);
  // A new cursor for each call makes the search start at the front of the queue.
  s->removerCursor = nullptr;
  MQCreateCursor(queue, &s->removerCursor);

  auto peek = [&](DWORD action) {
    yelvo_queue::SetLabelLen(props, yelvo_queue::kLabelChars);
    // With no OVERLAPPED the call blocks. Past the last message it waits 100 ms and then fails
    // with a timeout, which is what ends an unsuccessful search.
    return MQReceiveMessage(queue, 100, action, props, nullptr, nullptr, s->removerCursor, MQ_NO_TRANSACTION);
  };
  // A new cursor has to peek the current message before it can move to the next.
  HRESULT hr = peek(MQ_ACTION_PEEK_CURRENT);
  int found = -1;
  for (;;)
  {
    if (hr == MQ_ERROR_BUFFER_OVERFLOW || hr == MQ_ERROR_LABEL_BUFFER_TOO_SMALL)
    {
      hr = peek(MQ_ACTION_PEEK_NEXT);  // too big to be the one sought: step past it
      continue;
    }
    if (FAILED(hr))
      break;
    unsigned int len = props->aPropVar[1].ulVal;
    if (len > yelvo_queue::kBodyBytes)
      len = yelvo_queue::kBodyBytes;
    std::memset(s->removeBuf, 0, kWorkerBuffer);
    std::memcpy(s->removeBuf, s->body[1], len);
    found = getForkId(reinterpret_cast<char*>(s->removeBuf), len, 2);
    const WCHAR* label = props->aPropVar[4].pwszVal;
    // Comparing n + 1 characters includes the terminator, so "ORD12" does not match "ORD127". A
    // forkId of -1 matches a body whose second field is not ended.
    if (std::char_traits<char16_t>::compare(label, sought, static_cast<size_t>(n) + 1) == 0 && found == forkId)
    {
      yelvo_queue::SetLabelLen(props, yelvo_queue::kLabelChars);
      // Receives at the cursor, which still stands on the message just peeked. If another reader
      // took it meanwhile, this fails and the search ends without trying later messages.
      hr = MQReceiveMessage(queue, 100, MQ_ACTION_RECEIVE, props, nullptr, nullptr, s->removerCursor,
                            MQ_NO_TRANSACTION);
      if (FAILED(hr))
      {
        char text[yelvo_queue::kTextSize] = {0};
        getMQErrorText(hr, text);
        logError(text, kRemove);
        char rec[yelvo_queue::kRecordSize];
        std::snprintf(rec, sizeof rec,
                      "READ failed : MSMQ--> LABEL - %s\tForkId - %d\t\t::\t\tApplication--> LABEL - %s%s%s ForkId - %d\n",
                      sought8, found, s->label8, a, b, forkId);
        logError(rec, kRemove);
      }
      MQCloseCursor(s->removerCursor);
      s->removerCursor = nullptr;
      return 0;
    }
    hr = peek(MQ_ACTION_PEEK_NEXT);
  }
  // Reached on the timeout or any other failed peek. The cursor stays in the state, and the next
  // call closes it; the result is 0 here too, so only the log tells a removal from a miss.
  char text[yelvo_queue::kTextSize] = {0};
  getMQErrorText(hr, text);
  logError(text, kRemove);
  char rec[yelvo_queue::kRecordSize];
  std::snprintf(rec, sizeof rec, "RemoveMessage : no message found, LABEL - %s%s%s ForkId - %d\n",
                s->label8, a, b, forkId);
  logError(rec, kRemove);
  return 0;
}
