#ifndef YELVO_QUEUE_CYMSMQSEND_H
#define YELVO_QUEUE_CYMSMQSEND_H

// The sender of a queue communicator in the server role: one destination
// opened with send access, every write one message of five properties
// (application number, body, label, low 8 bits of the priority, delivery).
//
// Threads: any application thread; write and SetPriority take the sender's
// lock, because every message reuses the one property record. Ownership: the
// property record and the wide label are the sender's. Results: 0 or -1,
// failures in the activity log under the CYMSMQSend::... names.

#include "core/YLock.h"
#include "queue/CYQueue.h"

class CYMSMQSend : public CYQueue
{
public:
  explicit CYMSMQSend(YCommFactoryConfigData* config);
  ~CYMSMQSend() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int write(unsigned char* buf, unsigned int len) override;
  int AsynchRead(AsynchReadCallback, bool) override { return 0; }
  int RemoveMessage(char*, char*, int) override { return 0; }
  int Restart(unsigned long, unsigned long) override { return 0; }
  int MoveNext() override { return 0; }
  int SetPriority(int priority) override;

  // The sender's result table (91 codes) into buf of 256 bytes.
  static void getMQErrorText(HRESULT code, char* buf);
  int setSecurity(LPCWSTR formatName);

  enum { kMaxBody = 32767 };

private:
  HRESULT createQueue(LPCWSTR path, const char* queueName);
  int setSendMessageProperties();
  void releaseProperties();
  void logResult(HRESULT hr, const char* funcName);

  QUEUEHANDLE m_queue;
  char m_label[50];
  MESSAGE_TYPE m_msgType;
  int m_priority;
  MQMSGPROPS* m_props;
  WCHAR* m_wideLabel;
  YLock m_lock;
};

#endif
