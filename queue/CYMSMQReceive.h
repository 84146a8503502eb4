#ifndef YELVO_QUEUE_CYMSMQRECEIVE_H
#define YELVO_QUEUE_CYMSMQRECEIVE_H

// The receiver of every queue communicator that is not a server: a local
// private queue read by one overlapped receive at a time, whose completion one
// worker thread takes from the receiver's completion port, judges by the
// receive mode (1 labelled, 2 collector, 3 collector recovery, 4 module id)
// and hands to the application's callback.
//
// Threads: the application's (Initialize, AsynchRead, MoveNext, Restart,
// RemoveMessage, PurgeQueue, DeInitialize) and the worker. Locks: the runtime
// state's lock guards every decision and every issue and is never held
// across the callback; RemoveMessage calls are serialised by a lock of their
// own. Ownership: the runtime state (handles, port, contexts, buffers, flags,
// callback, a copy of the connection name and log level) is shared by the
// receiver and its worker; the last holder releases it. After the owner has
// closed, the worker touches nothing but that state, and no callback starts
// after a DeInitialize made on an application thread has returned. The worker
// is joinable; one that outlives its owner is woken and joined by the
// receivers' stop hook. Results: 0 or -1 (MoveNext 1 or -1); set-up failures
// go to the ACE log at LM_INFO, everything else to the activity log.

#include <ace/Thread_Manager.h>

#include <memory>

#include "queue/CYQueue.h"

namespace yelvo_queue
{
struct ReceiverState;
}

struct ReceiveContext
{
  OVERLAPPED ovl;  // first: the completion's OVERLAPPED is the context
  QUEUEHANDLE queue;
  HANDLE cursor;
  MQMSGPROPS* props;
};

struct RemoverContext
{
  MQMSGPROPS* props;
};

class CYMSMQReceive : public CYQueue
{
public:
  explicit CYMSMQReceive(YCommFactoryConfigData* config);
  ~CYMSMQReceive() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int write(unsigned char*, unsigned int) override { return 0; }
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int RemoveMessage(char* first, char* second, int forkId) override;
  int Restart(unsigned long mod, unsigned long result) override;
  int MoveNext() override;
  int PurgeQueue() override;

  // The receiver's result table (89 codes: not 0xC00E001C, 0xC00E001D).
  static void getMQErrorText(HRESULT code, char* buf);
  int setSecurity(LPCWSTR formatName);

  // The ForkId: the number in field n of a body of '|'-ended fields, -1 when
  // the fields are not ended. At most 31 bytes of a field are read.
  static int getForkId(const char* body, unsigned int len, int n);
  // (uint32)ForkId % Mod == Result with the receiver's current pair; Mod 0
  // takes nothing (one record).
  int matchForkId(const char* body, unsigned int len);

  static ACE_THR_FUNC_RETURN completionPortThreadLabelled(void* arg);
  static ACE_THR_FUNC_RETURN completionPortThreadVaskorCollector(void* arg);
  static ACE_THR_FUNC_RETURN completionPortThreadCollectorRecovery(void* arg);
  static ACE_THR_FUNC_RETURN completionPortThreadModuleId(void* arg);

  // Tests: the number of 500 ms waits of DeInitialize (21), and the workers
  // that may outlive their owners.
  static void SetDeInitWaitsForTest(int waits);
  static int LiveWorkersForTest();

  enum { kWorkerBuffer = yelvo_queue::kBodyBytes + 1, kMaxReissues = 8 };

private:
  int pathNameToFormatName(LPCWSTR path, LPWSTR buf, DWORD len);
  HRESULT createQueue(LPCWSTR path, const char* queueName, WCHAR* fmt);
  HRESULT setMulticastAddress(LPCWSTR fmt, LPCWSTR address);
  HRESULT setJournalQuota(LPCWSTR fmt, ULONG quota);
  HRESULT setJournal(LPCWSTR fmt, int on);
  int asynchronousReadIOCP();
  int startWorker();
  bool restartWorker(const char* funcName);
  void aceRecord(const char* text);
  void aceResult(HRESULT hr);

  std::shared_ptr<yelvo_queue::ReceiverState> m_s;
};

#endif
