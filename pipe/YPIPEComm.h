#ifndef YELVO_PIPE_YPIPECOMM_H
#define YELVO_PIPE_YPIPECOMM_H

#include "YComm.h"

class YComm_Impl;

// The pipe communicator (channel 4). Every Initialize whose record selects a
// variant (IMPLEMENTATION_TYPE 1, 2 or 3 x PIPE_TYPE 1 or 2 x COMMTYPE 1 or
// 2) makes a new one in place of the held one; a record that selects
// nothing initialises the held variant again, or gives -1 without one. The
// one-shot kind (3) is a placeholder: Initialize gives -1 with 12002.
//
// Read, Write, AsynchRead, AsynchWrite and DeInitialize forward, -1 without
// a variant; the others keep the base's forwarders (Close and
// CloseConnection give -1 on every variant).
//
// Lifetimes: neither a replaced variant nor the held one at destruction is
// de-initialised. One out of service (de-initialised, or its Initialize
// failed) is freed; one still in service stays alive, with its connections,
// until the library stops (which de-initialises and frees it). The front
// takes no lock.
class YPIPEComm : public YComm
{
public:
  explicit YPIPEComm(YCommFactoryConfigData* config);
  ~YPIPEComm() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Read(unsigned char*& data, unsigned int& length, void* handle) override;
  int Write(unsigned char* const data, unsigned int length, void* handle) override;
  int AsynchRead(AsynchReadCallback callback, bool flag) override;
  int AsynchWrite(AsynchWriteCallback callback, bool flag) override;

  // The variant, or null (tests tell the kinds apart by type).
  YComm_Impl* variant() const { return m_impl; }
  PIPE_TYPE pipeType() const { return m_pipeType; }

private:
  YComm_Impl* makeVariant() const;
  void releaseVariant();

  PIPE_TYPE m_pipeType;
};

#endif
