#ifndef YELVO_TCP_YTCPCOMM_ASYNCH_CLIENT_H
#define YELVO_TCP_YTCPCOMM_ASYNCH_CLIENT_H

#include <ace/Thread_Mutex.h>

#include <vector>

#include "core/YComm_Impl.h"
#include "core/YLock.h"
#include "tcp/YAsynchConnector.h"
#include "tcp/YAsynchConnector_Svc_Handler.h"

// The proactor TCP client variant (IMPLEMENTATION_TYPE 1, COMMTYPE 1). One
// connection per Initialize, made on the variant's own proactor and loop
// thread; the front waits for the outcome (GetConnectStatus). Writes go
// through the data packer under the client mutex.
//
// A second Initialize while connected is refused; after Close (or a failed
// connect) it starts over on the same proactor. Close may be called from the
// read callback: the connection is then freed once the callback's thread has
// left it (by that thread itself, or at the next Initialize/DeInitialize).
class YTCPComm_Asynch_Client : public YComm_Impl
{
public:
  typedef YAsynchConnector_Svc_Handler Handler;
  typedef Handler::Context Context;
  typedef Handler::Packer Packer;
  typedef YAsynchConnector<YAsynchConnector_Svc_Handler, ACE_Thread_Mutex> Connector;

  YTCPComm_Asynch_Client();
  ~YTCPComm_Asynch_Client() override;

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
  int GetConnectStatus() override;
  void ResetConnectStatus() override;

  // For tests.
  Connector* connector() { return m_connector; }
  YLock& clientMutex() { return m_mutex; }
  unsigned connectCount() const { return m_connectCount; }
  bool isClosed() const { return m_closed; }
  ACE_thread_t loopThreadId() const { return m_loopThreadId; }

private:
  // Frees a connection whose loop thread has ended (or defers it, see above).
  void disposeContext(Context* context);
  // Connections and threads that Close had to leave to a later call.
  void reapDeferred();
  void log(const char* func, int level, int result, const char* text);

  bool m_closed;
  YLock m_mutex;
  Packer* m_packer;
  ACE_Proactor* m_ownProactor;  // made before the connector, destroyed after it
  Connector* m_connector;
  unsigned m_connectCount;
  bool m_connectFailReported;  // the failed connect's record is written
  Context* m_deferred;                  // left by a Close on the loop thread
  bool m_loopJoinPending;               // that Close could not join the loop
  CYBacklogBound m_bound;               // under m_mutex
  std::vector<ACE_thread_t> m_joins;    // queued threads still to be joined
};

#endif
