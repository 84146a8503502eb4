#ifndef YELVO_QUEUE_CYQUEUE_H
#define YELVO_QUEUE_CYQUEUE_H

// The abstract queue behind a queue communicator: the sender or the receiver
// does all the work; the implementation (CYQueueComm_Impl) owns one of them.
//
// Threads: a queue's operations run on the application's threads; the
// receiver adds a worker of its own (CYMSMQReceive.h). Records go to the
// activity log at level 9 through logError, which may be called from any
// thread. Results: the slot defaults below answer 1 ("not served here").

#include <cstddef>

#include "YComm.h"
#include "YCommFactoryConfigData.h"
#include "platform/mq/YMQ.h"

class CYQueue
{
public:
  explicit CYQueue(YCommFactoryConfigData* config) : name(nullptr), config(config) {}
  virtual ~CYQueue() {}

  virtual int Initialize(YCommFactoryConfigData* config) = 0;
  virtual int DeInitialize() = 0;
  virtual int write(unsigned char* buf, unsigned int len) = 0;
  virtual int AsynchRead(AsynchReadCallback callback, bool flag) = 0;
  virtual int RemoveMessage(char*, char*, int) { return 1; }
  virtual int Restart(unsigned long, unsigned long) { return 1; }
  virtual int MoveNext() { return 1; }
  virtual int PurgeQueue() { return 1; }
  virtual int SetPriority(int) { return 1; }

  // name points into the owning implementation's connection-name buffer.
  void setName(const char* n) { name = n; }
  // One level-9 record: "Error : <last error> : " + text, bounded to 512 bytes.
  int logError(const char* text, const char* funcName);

protected:
  const char* name;
  YCommFactoryConfigData* config;

private:
  CYQueue(const CYQueue&) = delete;
  CYQueue& operator=(const CYQueue&) = delete;
};

namespace yelvo_queue
{
enum { kRecordSize = 512, kTextSize = 256, kLabelChars = 50, kBodyBytes = 32768 };

// The record logError writes, for a caller that has no CYQueue (the worker
// after its owner closed). configured is the activity-log level to pass on.
int LogQueueRecord(const char* connName, int configured, const char* text, const char* funcName);

// Message Queuing result texts. withCursorCodes false leaves out 0xC00E001C and
// 0xC00E001D (the receiver's table). The text is copied into buf (size bytes);
// an unknown code leaves buf as it is. Returns true when the code is known.
bool CopyMQErrorText(HRESULT code, char* buf, size_t size, bool withCursorCodes);
// The codes of the full table, in order (91).
const HRESULT* MQErrorCodes(size_t* count);

// The access set-up of a created queue; records under funcName. Returns 1
// when at least one application of the list failed, else 0.
int SetQueueSecurity(CYQueue* queue, LPCWSTR formatName, const char* funcName);

// 8-bit text to a wide one (byte n becomes U+00nn); false when it does not fit
// dst (chars, terminator included).
bool Widen(const char* src, WCHAR* dst, size_t chars);
// The reverse, for records; characters above U+00FF become '?'.
void Narrow(const WCHAR* src, char* dst, size_t bytes);
}  // namespace yelvo_queue

#endif

namespace yelvo_queue
{
// Creates the private queue path (label "private$\<queueName>") and gives it the
// access list under secFunc; the new format name goes to fmt (256 wide
// characters) when the creation succeeds. A null path gives 0xC00E0006.
HRESULT CreatePrivateQueue(CYQueue* queue, LPCWSTR path, const char* queueName, WCHAR* fmt,
                           const char* secFunc);
}
