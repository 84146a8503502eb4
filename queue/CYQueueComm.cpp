/*
 * Carries the calls of a message-queue communicator down two layers: the front makes a new
 * implementation at every Initialize, and the implementation builds a sender or a receiver from
 * the configuration and forwards to it. A write therefore passes front, implementation and queue,
 * and on the way back the queue's result is reduced to 0 or -1. Initialize has to succeed before a
 * call can reach a queue. DeInitialize takes the queue down but leaves the front's implementation
 * in place, and a later Initialize replaces it.
 */
#include "queue/CYQueueComm.h"

#include <new>

#include "queue/CYMSMQReceive.h"
#include "queue/CYMSMQSend.h"

CYQueueComm_Impl::CYQueueComm_Impl() : m_queue(nullptr) {}

CYQueueComm_Impl::~CYQueueComm_Impl() { DeInitialize(); }

int CYQueueComm_Impl::Initialize(YCommFactoryConfigData* config)
{
  // A null argument means "use the configuration of an earlier call", so a repeat Initialize can
  // pass null; with no earlier one it fails below.
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;
  // The old queue goes before the name is rebuilt, because its name points into m_connectionName.
  DeInitialize();
  BuildConnectionName();
  if (m_config->GetQueueCommType() != QUEUE_MSMQ)
    return -1;
  if (m_config->GetCommType() == COMM_SERVER)
    m_queue = new (std::nothrow) CYMSMQSend(m_config);
  else
    m_queue = new (std::nothrow) CYMSMQReceive(m_config);
  if (m_queue == nullptr)
    return -1;
  // The name is set before the set-up, so it is already there while the queue's Initialize runs.
  m_queue->setName(m_connectionName);
  if (m_queue->Initialize(m_config) == 0)
    return 0;
  // A queue whose set-up failed is not kept: later calls find no queue.
  DeInitialize();
  return -1;
}

int CYQueueComm_Impl::DeInitialize()
{
  YLockGuard guard(m_closing);
  if (m_queue != nullptr)
  {
    CYQueue* q = m_queue;
    // The member is cleared before the take-down starts, so a call that tests m_queue meanwhile
    // gets -1 instead of entering a queue that is closing.
    m_queue = nullptr;
    q->DeInitialize();
    delete q;
  }
  return 0;
}

int CYQueueComm_Impl::Write(unsigned char* const data, unsigned int length)
{
  if (m_queue == nullptr)
    return -1;
  return m_queue->write(data, length) != 0 ? -1 : 0;
}

int CYQueueComm_Impl::Close()
{
  DeInitialize();
  // The front's Close goes through DeInitialize and not through here, so its callers see 0 and not
  // this 1.
  return 1;
}

int CYQueueComm_Impl::AsynchRead(AsynchReadCallback callback, bool flag)
{
  if (m_queue == nullptr)
    return -1;
  return m_queue->AsynchRead(callback, flag) < 0 ? -1 : 0;
}

int CYQueueComm_Impl::RemoveMessage(char* first, char* second, int forkId)
{
  if (m_queue == nullptr)
    return -1;
  m_queue->RemoveMessage(first, second, forkId);
  // RemoveMessage's own outcome is not passed on: 0 says just that there was a queue to ask.
  // Restart and SetPriority do the same.
  return 0;
}

int CYQueueComm_Impl::Restart(unsigned long mod, unsigned long result)
{
  if (m_queue == nullptr)
    return -1;
  m_queue->Restart(mod, result);
  return 0;
}

int CYQueueComm_Impl::MoveNext()
{
  if (m_queue == nullptr)
    return -1;
  return m_queue->MoveNext() < 0 ? -1 : 0;
}

int CYQueueComm_Impl::PurgeQueue()
{
  if (m_queue == nullptr)
    return -1;
  return m_queue->PurgeQueue() < 0 ? -1 : 0;
}

int CYQueueComm_Impl::SetPriority(int priority)
{
  if (m_queue == nullptr)
    return -1;
  m_queue->SetPriority(priority);
  return 0;
}

CYQueueComm::CYQueueComm(YCommFactoryConfigData* config) { m_config = config; }

CYQueueComm::~CYQueueComm()
{
  if (m_impl != nullptr)
  {
    m_impl->DeInitialize();
    delete m_impl;
    m_impl = nullptr;
  }
}

int CYQueueComm::Initialize(YCommFactoryConfigData* config)
{
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;
  if (m_impl != nullptr)
  {
    m_impl->DeInitialize();
    delete m_impl;
    m_impl = nullptr;
  }
  m_impl = new (std::nothrow) CYQueueComm_Impl();
  if (m_impl == nullptr)
    return -1;
  // When this fails the new implementation is kept without a queue, and later calls get their -1
  // from it.
  return m_impl->Initialize(m_config);
}

int CYQueueComm::DeInitialize()
{
  if (m_impl != nullptr)
    m_impl->DeInitialize();
  YComm::DeInitialize();
  return 0;
}

// Data comes in through AsynchRead alone; both blocking reads refuse at once.
int CYQueueComm::Read(unsigned char*&, unsigned int&, void*) { return -1; }
int CYQueueComm::Read() { return -1; }
int CYQueueComm::Write(unsigned char* const data, unsigned int length, char*) { return Write(data, length); }
int CYQueueComm::Write(unsigned char* const data, unsigned int length, void*) { return Write(data, length); }
int CYQueueComm::Write(unsigned char* const data, unsigned int length)
{
  if (m_impl == nullptr)
    return -1;
  return m_impl->Write(data, length) != 0 ? -1 : 0;
}
int CYQueueComm::CloseConnection(void*) { return Close(); }
int CYQueueComm::Close() { return DeInitialize(); }
int CYQueueComm::WriteAll(unsigned char* const data, unsigned int length) { return Write(data, length); }
int CYQueueComm::AsynchRead(AsynchReadCallback callback, bool flag)
{
  return m_impl != nullptr ? m_impl->AsynchRead(callback, flag) : -1;
}
int CYQueueComm::AsynchWrite(AsynchWriteCallback, bool) { return -1; }
int CYQueueComm::RemoveMessage(char* first, char* second, int forkId)
{
  return m_impl != nullptr ? m_impl->RemoveMessage(first, second, forkId) : -1;
}
int CYQueueComm::Restart(unsigned long mod, unsigned long result)
{
  return m_impl != nullptr ? m_impl->Restart(mod, result) : -1;
}
int CYQueueComm::MoveNext() { return m_impl != nullptr ? m_impl->MoveNext() : -1; }
int CYQueueComm::PurgeQueue() { return m_impl != nullptr ? m_impl->PurgeQueue() : -1; }
int CYQueueComm::SetPriority(int priority)
{
  return m_impl != nullptr ? m_impl->SetPriority(priority) : -1;
}
