#ifndef YELVO_QUEUE_CYQUEUECOMM_H
#define YELVO_QUEUE_CYQUEUECOMM_H

// The message-queue communicator (channel 32): the front, its one
// implementation, and through it one sender (COMMTYPE 2) or receiver (every
// other role).
//
// Threads: the application's; the receiver's worker calls the read callback
// and may meet DeInitialize or Close from inside it (CYMSMQReceive.h). Locks:
// the implementation's closing lock around DeInitialize. Ownership: the front
// owns its implementation, the implementation its queue; the queue's name
// points into the implementation's connection name, so the implementation
// outlives its queue. Results: the front's table;
// with no queue (before a successful Initialize, after Close or DeInitialize)
// the implementation's -1 is passed on. The YComm_Impl error is never set:
// Error gives 0 and an empty text; failures are in the activity log.

#include "YComm.h"
#include "core/YComm_Impl.h"
#include "core/YLock.h"

class CYQueue;

class CYQueueComm_Impl : public YComm_Impl
{
public:
  CYQueueComm_Impl();
  ~CYQueueComm_Impl() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Write(unsigned char* const data, unsigned int length) override;
  int Close() override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int RemoveMessage(char* first, char* second, int forkId) override;
  int Restart(unsigned long mod, unsigned long result) override;
  int MoveNext() override;
  int PurgeQueue() override;
  int SetPriority(int priority) override;

  CYQueue* queue() const { return m_queue; }

private:
  CYQueue* m_queue;
  // Held while the queue is taken down, so a destructor on another thread waits
  // for a DeInitialize that the worker runs from inside the callback.
  YLock m_closing;
};

class CYQueueComm : public YComm
{
public:
  explicit CYQueueComm(YCommFactoryConfigData* config);
  ~CYQueueComm() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Read() override;
  int Write(unsigned char* const data, unsigned int length, char* address) override;
  int Write(unsigned char* const data, unsigned int length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length) override;
  int CloseConnection(void* handle) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;
  int RemoveMessage(char* first, char* second, int forkId) override;
  int Restart(unsigned long mod, unsigned long result) override;
  int MoveNext() override;
  int PurgeQueue() override;
  int SetPriority(int priority) override;

  // The implementation, or null (tests look at its queue).
  CYQueueComm_Impl* implementation() const { return static_cast<CYQueueComm_Impl*>(m_impl); }
};

#endif
