/*
 * Defines the interface an application holds for a channel, with the work done by the YComm_Impl
 * behind m_impl. A front for one channel derives from it, creates the implementation in Initialize
 * and may override further calls; operations it leaves alone use the base versions. Initialize
 * therefore comes before the data calls, and the record passed to it must stay alive while the
 * communicator uses it. The loop and thread-manager accessors are not virtual, so they work the
 * same way on every front.
 */
#ifndef YELVO_YCOMM_H
#define YELVO_YCOMM_H

#include <list>

#include "YExport.h"
#include "YCommFactoryConfigData.h"

class YComm_Impl;
class ACE_Thread_Manager;
class ACE_Proactor;
class ACE_Reactor;

typedef int (*AsynchReadCallback)(char* data, unsigned int length, void* handle);
typedef int (*AsynchWriteCallback)(unsigned int bytes, void* handle);
typedef int (*HandleReceiverCallback)(void* handle);

// The abstract communicator. Every operation forwards to the channel variant
// that the front created, or fails with -1 while there is none.
class YELVO_EXPORT YComm
{
public:
  virtual int Initialize(YCommFactoryConfigData* config);
  virtual int DeInitialize();
  virtual int Read(unsigned char*& data, unsigned int& length, void* handle);
  virtual int Read();
  virtual int Write(unsigned char* const data, unsigned int length, char* address);
  virtual int Write(unsigned char* const data, unsigned int length, void* handle);
  virtual int Write(unsigned char* const data, unsigned int length);
  virtual int CloseConnection(void* handle);
  virtual int Close();
  virtual int WriteAll(unsigned char* const data, unsigned int length);
  virtual int WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles);
  virtual int AsynchRead(AsynchReadCallback callback, bool flag);
  virtual int AsynchWrite(AsynchWriteCallback callback, bool flag);
  virtual int RemoveMessage(char* label, char* body, int flag);
  virtual int Restart(unsigned long mod, unsigned long result);
  virtual int MoveNext();
  virtual int PurgeQueue();
  virtual int SetPriority(int priority);
  virtual int HandleReceiver(HandleReceiverCallback callback);
  virtual int UpdateClientHandle(void* handle);
  virtual ~YComm();
  virtual void setLogType(YLOG_TYPE level);
  virtual void Error(char*& text);
  virtual void Error(long& code);
  virtual void Error(long& code, char*& text);

  YCommFactoryConfigData* GetFactoryConfig() { return m_config; }
  void thread_manager(ACE_Thread_Manager* tm);
  ACE_Thread_Manager* thread_manager();
  void proactor(ACE_Proactor* p);
  ACE_Proactor* proactor();
  void reactor(ACE_Reactor* r);
  ACE_Reactor* reactor();

protected:
  YComm();

  // The file and pipe fronts release this in their own destructors and set it to null, so the base
  // destructor that runs next finds no implementation.
  YComm_Impl* m_impl;
  YCommFactoryConfigData* m_config;

private:
  // Two fronts sharing one m_impl would both release it, so copying is barred.
  YComm(const YComm&) = delete;
  YComm& operator=(const YComm&) = delete;
};

#endif
