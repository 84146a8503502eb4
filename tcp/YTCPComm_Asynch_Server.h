#ifndef YELVO_TCP_YTCPCOMM_ASYNCH_SERVER_H
#define YELVO_TCP_YTCPCOMM_ASYNCH_SERVER_H

#include "core/YComm_Impl.h"
#include "core/YLock.h"
#include "tcp/YAsynchAcceptor.h"

// The proactor TCP server variant for COMMTYPE 2 (server), 4 (acceptor: hands
// each accepted socket to the HandleReceiverCallback) and 8 (communicator:
// adopts sockets given to UpdateClientHandle). Runs its own proactor on one
// loop thread; writes go through the packet store and the send task.
//
// The proactor is made before the acceptor and destroyed after it. Messages
// longer than one batch can hold are refused (in raw mode: longer than one
// raw delivery, 65,533 bytes, each sent alone); a close resets the connection
// (SO_LINGER 0), so CloseConnection right after a Write may drop that data.
class YTCPComm_Asynch_Server : public YComm_Impl
{
public:
  YTCPComm_Asynch_Server();
  ~YTCPComm_Asynch_Server() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, void* handle) override;
  int CloseConnection(void* handle) override;
  int Close() override;
  int WriteAll(unsigned char* const data, unsigned int length) override;
  int WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;
  int UpdateClientHandle(void* handle) override;
  int HandleReceiver(HandleReceiverCallback callback) override;

  // For tests.
  YServerAcceptor* acceptor() { return m_acceptor; }
  ACE_HANDLE listenHandle() const { return m_listenHandle; }
  int clientCount();
  size_t storedPackets();
  YLock& serverMutex() { return m_mutex; }

private:
  YServerAcceptor::ContextMap* contextMap();
  // Refuses (ERROR record) a message no batch can hold.
  bool fits(unsigned length, const char* func);
  void logText(const char* func, int level, int result, const char* text, unsigned len);
  void log(const char* func, int level, int result, const char* text);

  ACE_HANDLE m_listenHandle;
  bool m_closed;
  bool m_initialized;
  YLock m_mutex;
  ACE_Proactor* m_ownProactor;
  YServerAcceptor* m_acceptor;
  COMMTYPE m_role;
};

#endif
