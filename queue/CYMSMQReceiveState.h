#ifndef YELVO_QUEUE_CYMSMQRECEIVESTATE_H
#define YELVO_QUEUE_CYMSMQRECEIVESTATE_H

// Internal to the receiver: the runtime state that a CYMSMQReceive and its
// worker share (see CYMSMQReceive.h for the rules). Every field below lock is
// read and written under lock; config under cfgLock, null once the owner has
// closed.

#include <ace/Thread_Manager.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/YLock.h"
#include "queue/CYMSMQReceive.h"

namespace yelvo_queue
{
struct ReceiverState
{
  ReceiverState();
  ~ReceiverState();

  // Activity record with the state's own connection name; the level comes
  // from the record while the owner is open, else the last one seen.
  void log(const char* text, const char* funcName);
  void logResult(HRESULT hr, const char* funcName);
  int configuredLevel();
  // Mod of the record (module-id mode), read at each message.
  bool recordMod(ULONG* mod);

  // Under lock.
  int issueMSMQRead();
  int receiveAtCursor();
  int resetCursor();
  void moveNext();  // the worker's next read: label length 50, issue, log a failure
  bool stepPastOversized(DWORD action);
  bool dropOversized(ULONG bodySize, ULONG labelLen);
  void applyPending();
  bool matchForkId(const char* body, unsigned int len);

  YLock lock;
  QUEUEHANDLE queue = nullptr;
  HANDLE cursor = nullptr;
  HANDLE removerCursor = nullptr;
  HANDLE port = nullptr;
  ReceiveContext* ctx = nullptr;
  RemoverContext* remover = nullptr;
  unsigned char* body[2] = {nullptr, nullptr};
  WCHAR* label[2] = {nullptr, nullptr};
  unsigned char* workerBuf = nullptr;
  unsigned char* removeBuf = nullptr;
  char label8[kLabelChars] = {0};
  WCHAR ownLabel[kLabelChars] = {0};
  bool receiveAction = false;
  DWORD action = 0;
  DWORD lastAction = 0;  // the action of the read outstanding
  int state = 1;
  ULONG mod = 0, result = 0, pendingMod = 0, pendingResult = 0;
  bool restartPending = false;
  bool readPending = false;
  bool outstanding = false;  // a read will complete on the port
  bool inCallback = false;
  bool mod0Logged = false;
  bool closing = false;
  bool stopping = false;   // closed by the stop hook, not by its owner
  bool ownerGone = false;  // DeInitialize has returned: no callback may start
  bool workerFailed = false;  // the worker ended on a failed completion
  AsynchReadCallback callback = nullptr;
  int mode = 0;
  OVERLAPPED wake;  // posted by DeInitialize and the stop hook

  std::mutex cfgLock;
  YCommFactoryConfigData* config = nullptr;
  int lastLevel = -1;
  char connName[512] = {0};

  // The worker.
  bool workerStarted = false;
  ACE_THR_FUNC workerFn = nullptr;
  ACE_thread_t workerId;
  std::atomic<DWORD> workerTid{0};
  std::mutex doneLock;
  std::condition_variable doneCv;
  bool workerDone = false;

  YLock removeLock;  // serialises RemoveMessage and DeInitialize
};

// Under the state's lock: the message-property record of a context over the
// given buffers (LocalAlloc, zero-filled); null with *failed the text index.
MQMSGPROPS* MakeReceiveProps(unsigned char* body, WCHAR* label, int* failed);
void FreeReceiveProps(MQMSGPROPS* p);
void SetLabelLen(MQMSGPROPS* p, ULONG chars);
void AceRecord(const char* text);
}  // namespace yelvo_queue

#endif
