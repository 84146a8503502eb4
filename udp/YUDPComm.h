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

// What the two variants share: the handler they own, the closed flag, the
// once-only set-up, and the forwarding. Handler is YUDPProactor or
// YUDPReactor.
template <class Handler>
class YUDPVariant_T : public YComm_Impl
{
public:
  ~YUDPVariant_T() override { releaseHandler(); }

  // Closes the handler unless Close did, then stops the base (for the
  // proactor after its cancelled operations have completed).
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, char* address) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  // The flag is not used; a null callback removes it; 0 even before a
  // handler exists (nothing is stored then).
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;

  Handler* handler() const { return m_handler; }

protected:
  YUDPVariant_T() : m_handler(nullptr), m_closed(false), m_setUpDone(0) {}

  // Runs f once per object under the set-up lock; -1 when the lock fails.
  template <class F>
  int setUpOnce(F f);
  // Retires an earlier handler (closed, its loop user given back, freed
  // once nothing can reach it) and stores the record. Always true.
  bool retire(YCommFactoryConfigData* config);
  // Takes fresh, opens it, then starts the base; -1 at the first failure (a
  // handler whose base did not start is closed again).
  int start(YCommFactoryConfigData* config, Handler* fresh);
  void releaseHandler();

  Handler* m_handler;
  bool m_closed;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> m_setUpDone;
  ACE_Thread_Mutex m_setUpLock;
};

class YUDPComm_Asynch : public YUDPVariant_T<YUDPProactor>
{
public:
  // 0, or -1: no record, set-up or open failed, or the shared loop could not
  // be started.
  int Initialize(YCommFactoryConfigData* config) override;
};

class YUDPComm_Strategy : public YUDPVariant_T<YUDPReactor>
{
public:
  int Initialize(YCommFactoryConfigData* config) override;
};

#endif
