#ifndef YELVO_TCP_YTCPCOMM_H
#define YELVO_TCP_YTCPCOMM_H

#include "YComm.h"

class YComm_Impl;

// The TCP communicator: holds the record and one variant, chosen at the first
// Initialize by IMPLEMENTATION_TYPE and COMMTYPE. Everything else forwards.
class YTCPComm : public YComm
{
public:
  explicit YTCPComm(YCommFactoryConfigData* config);
  ~YTCPComm() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, void* handle) override;
  int WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;
  int HandleReceiver(HandleReceiverCallback callback) override;
  int UpdateClientHandle(void* handle) override;

  // The variant, or null (tests tell the kinds apart by type).
  YComm_Impl* variant() const { return m_impl; }

  // Longest wait for a proactor client's connect outcome.
  enum { CONNECT_WAIT_MS = 30000 };

private:
  YComm_Impl* makeVariant();
  bool m_active;  // Initialize succeeded and no DeInitialize since
};

#endif
