#ifndef YELVO_UDP_YUDPCOMM_H
#define YELVO_UDP_YUDPCOMM_H

// The UDP communicator (COMMCHNNEL 2) and its two variants.
//
// YUDPComm holds the record and one variant, made by each Initialize from
// IMPLEMENTATION_TYPE: 1 YUDPComm_Asynch (proactor), 2 YUDPComm_Strategy
// (reactor), 3 a bare YComm_Impl carrying error 12002; any other value
// re-initialises the variant held. A variant that is replaced is first
// de-initialised, then deleted; the destructor does the same. Every other
// operation forwards through YComm to the variant (-1 without one).
//
// Each variant owns one datagram handler, made anew by each Initialize (the
// one it replaces is closed, its loop user given back and then freed, once
// nothing can reach it). Its operations forward to the handler and record
// the last system error when they fail.
//
// Threads: the application calls everything; callbacks run on the shared
// proactor loop thread (Asynch) or the shared reactor loop thread
// (Strategy). Initialize, DeInitialize and the destructor must not run
// concurrently with other calls on the same communicator.

#include <ace/Atomic_Op.h>
#include <ace/Thread_Mutex.h>

#include "YComm.h"
#include "core/YComm_Impl.h"

class YUDPProactor;
class YUDPReactor;

class YUDPComm : public YComm
{
public:
  explicit YUDPComm(YCommFactoryConfigData* config);
  ~YUDPComm() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;

  // The variant, or null (tests tell the kinds apart by type).
  YComm_Impl* variant() const { return m_impl; }

private:
  void retireVariant();
};

class YUDPComm_Asynch : public YComm_Impl
{
public:
  YUDPComm_Asynch();
  ~YUDPComm_Asynch() override;

  // 0, or -1: no record, set-up or open failed, or the shared loop could not
  // be started (the handler is closed again).
  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, char* address) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;

  YUDPProactor* handler() const { return m_handler; }

private:
  int setUp();
  void releaseHandler();

  YUDPProactor* m_handler;
  bool m_closed;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> m_setUpDone;
  ACE_Thread_Mutex m_setUpLock;
};

class YUDPComm_Strategy : public YComm_Impl
{
public:
  YUDPComm_Strategy();
  ~YUDPComm_Strategy() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, char* address) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;

  YUDPReactor* handler() const { return m_handler; }

private:
  int setUp();
  void releaseHandler();

  YUDPReactor* m_handler;
  bool m_closed;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> m_setUpDone;
  ACE_Thread_Mutex m_setUpLock;
};

#endif
