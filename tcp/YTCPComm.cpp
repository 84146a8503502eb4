/*
 * Fronts one TCP variant, picked from the configuration record when none exists yet, and passes
 * the calls on to it. Initialize creates the variant, starts it and, for a proactor client alone,
 * polls until the connect succeeds, fails or times out, so its callers see a finished result. The
 * variant outlives DeInitialize and is started again by the next Initialize; only the destructor
 * frees it. Until a variant exists, the forwarding calls return -1.
 */
#include "tcp/YTCPComm.h"

#include <ace/OS_NS_unistd.h>
#include <ace/Time_Value.h>

#include <new>

#include "core/YComm_Impl.h"
#include "platform/port_allocator/Y_Port_Allocator.h"
#include "tcp/YTCPComm_Asynch_Client.h"
#include "tcp/YTCPComm_Asynch_Server.h"
#include "tcp/YTCPComm_Pending.h"
#include "tcp/YTCPComm_Strategy.h"

YTCPComm::YTCPComm(YCommFactoryConfigData* config) : m_active(false) { m_config = config; }

YTCPComm::~YTCPComm()
{
  if (m_impl != nullptr)
  {
    // The application should have called DeInitialize; the variant's threads
    // must be gone before it is freed.
    if (m_active)
      m_impl->DeInitialize();
    delete m_impl;
    m_impl = nullptr;
  }
}

// Null means either a type and role that do not go together or no memory; Initialize turns both
// into -1. For example, COMM_ACCEPTOR gives a server under IMPL_ASYNCH but null under
// IMPL_STRATEGY.
YComm_Impl* YTCPComm::makeVariant()
{
  const int impl = m_config->GetImplType();
  const int role = m_config->GetCommType();
  switch (impl)
  {
    case IMPL_ASYNCH:
      if (role == COMM_CLIENT)
        return new (std::nothrow) YTCPComm_Asynch_Client();
      if (role == COMM_SERVER || role == COMM_ACCEPTOR || role == COMM_COMMUNICATOR)
        return new (std::nothrow) YTCPComm_Asynch_Server();
      return nullptr;
    case IMPL_STRATEGY:
      if (role == COMM_CLIENT)
        return new (std::nothrow) YTCPComm_Strategy_Client();
      if (role == COMM_SERVER)
        return new (std::nothrow) YTCPComm_Strategy_Server();
      return nullptr;
    case IMPL_ONESHOT:
      if (role == COMM_CLIENT || role == COMM_SERVER)
        return new (std::nothrow)
            YTCPComm_Pending(static_cast<IMPLEMENTATION_TYPE>(impl), static_cast<COMMTYPE>(role));
      return nullptr;
    default:
      return nullptr;
  }
}

int YTCPComm::Initialize(YCommFactoryConfigData* config)
{
  // A null argument keeps the record from the constructor or an earlier call.
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;

  if (m_impl == nullptr)
  {
    Y_Port_Allocator* allocator = Y_Port_Allocator::getAllocator();
    if (allocator != nullptr)
      allocator->setPort(m_config->getPort_ace_local());
    m_impl = makeVariant();
    if (m_impl == nullptr)
      return -1;
  }

  // A proactor client that is already connected refuses this with -1. m_active then stays true, so
  // the destructor still shuts the running connection down.
  const int rc = m_impl->Initialize(m_config);
  if (!(m_config->GetImplType() == IMPL_ASYNCH && m_config->GetCommType() == COMM_CLIENT))
  {
    m_active = rc != -1;
    return rc;
  }

  // Proactor client: a connect that could not even start has no outcome to
  // wait for, and the wait is bounded.
  if (rc == -1)
    return -1;
  // Polled finely: a loopback connect completes in well under a millisecond.
  const int pollMs = 2;
  // Steps of 2 ms up to 30,000 give 15,001 polls. Only the requested sleeps are counted, so the
  // real wait can be longer. A status other than 1 or -1 means no outcome yet.
  for (int waited = 0; waited <= CONNECT_WAIT_MS; waited += pollMs)
  {
    const int status = m_impl->GetConnectStatus();
    if (status == 1)
    {
      m_impl->ResetConnectStatus();
      m_active = true;
      return 1;
    }
    if (status == -1)
      break;
    ACE_OS::sleep(ACE_Time_Value(0, pollMs * 1000));
  }
  // A failed connect and a timeout both end here. DeInitialize closes the client, without which
  // the next Initialize would be refused as already initialized.
  m_impl->ResetConnectStatus();
  m_impl->DeInitialize();
  return -1;
}

int YTCPComm::DeInitialize()
{
  if (m_impl == nullptr)
    return -1;
  // Cleared whatever the variant returns, so the destructor does not shut it down a second time.
  m_active = false;
  return m_impl->DeInitialize();
}

int YTCPComm::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return m_impl ? m_impl->Read(data, length, handle) : -1;
}
int YTCPComm::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return m_impl ? m_impl->Write(data, length, handle) : -1;
}
int YTCPComm::WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles)
{
  return m_impl ? m_impl->WriteN(data, length, handles) : -1;
}
int YTCPComm::AsynchRead(AsynchReadCallback callback, bool flag)
{
  return m_impl ? m_impl->AsynchRead(callback, flag) : -1;
}
int YTCPComm::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  return m_impl ? m_impl->AsynchWrite(callback, flag) : -1;
}
int YTCPComm::HandleReceiver(HandleReceiverCallback callback)
{
  return m_impl ? m_impl->HandleReceiver(callback) : -1;
}
int YTCPComm::UpdateClientHandle(void* handle)
{
  return m_impl ? m_impl->UpdateClientHandle(handle) : -1;
}
