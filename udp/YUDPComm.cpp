#include "udp/YUDPComm.h"

#include <ace/Guard_T.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <new>

#include "udp/YUDPProactor.h"
#include "udp/YUDPReactor.h"

namespace
{
// The handler arguments both models share.
struct HandlerArgs
{
  unsigned short port;
  DGRAM_TYPE kind;
  COMMTYPE role;
  bool compression;
  COMPRESSION_TYPE compressionType;
  bool packing;
  unsigned interval;
  unsigned count;
  unsigned size;
};

unsigned nonNegative(int v) { return v > 0 ? static_cast<unsigned>(v) : 0u; }

// false for a port no socket can have.
bool readArgs(YCommFactoryConfigData* config, HandlerArgs& a)
{
  const int port = config->GetPortNo();
  if (port < 0 || port > 65535)
    return false;
  a.port = static_cast<unsigned short>(port);
  a.kind = config->GetDgramType();
  a.role = config->GetCommType();
  a.compression = config->GetCompressionStatus();
  a.compressionType = config->GetCompression_Type();
  a.packing = config->GetDataPackingStatus();
  a.interval = nonNegative(config->GetPacketSendInterval());
  a.count = nonNegative(config->GetPacketCountThreshold());
  a.size = nonNegative(config->GetPacketSizeThreshold());
  return true;
}

// Runs once per variant object under its set-up lock.
template <class F>
int setUpOnce(ACE_Atomic_Op<ACE_Thread_Mutex, long>& done, ACE_Thread_Mutex& lock, F f)
{
  if (done.value() != 0)
    return 0;
  ACE_Guard<ACE_Thread_Mutex> guard(lock);
  if (!guard.locked())
    return -1;
  if (done.value() == 0)
  {
    f();
    done = 1;
  }
  return 0;
}
}  // namespace

// ---- front ----

YUDPComm::YUDPComm(YCommFactoryConfigData* config) { m_config = config; }

YUDPComm::~YUDPComm() { retireVariant(); }

void YUDPComm::retireVariant()
{
  if (m_impl == nullptr)
    return;
  // Closes the handler and gives the loop user back; a variant that never
  // joined a loop leaves nothing.
  m_impl->DeInitialize();
  delete m_impl;
  m_impl = nullptr;
}

int YUDPComm::Initialize(YCommFactoryConfigData* config)
{
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;
  switch (m_config->GetImplType())
  {
    case IMPL_ASYNCH:
      retireVariant();
      m_impl = new (std::nothrow) YUDPComm_Asynch();
      break;
    case IMPL_STRATEGY:
      retireVariant();
      m_impl = new (std::nothrow) YUDPComm_Strategy();
      break;
    case IMPL_ONESHOT:
      retireVariant();
      m_impl = new (std::nothrow) YComm_Impl();
      if (m_impl != nullptr)
        m_impl->SetError(YERR_NOT_IMPLEMENTED);
      return -1;
    default:
      break;
  }
  if (m_impl == nullptr)
    return -1;
  return m_impl->Initialize(m_config);
}

int YUDPComm::DeInitialize() { return m_impl != nullptr ? m_impl->DeInitialize() : -1; }

// ---- proactor variant ----

YUDPComm_Asynch::YUDPComm_Asynch() : m_handler(nullptr), m_closed(false), m_setUpDone(0) {}

YUDPComm_Asynch::~YUDPComm_Asynch() { releaseHandler(); }

int YUDPComm_Asynch::setUp()
{
  return setUpOnce(m_setUpDone, m_setUpLock, [this] {
    proactor(ACE_Proactor::instance());
    thread_manager(ACE_Thread_Manager::instance());
  });
}

void YUDPComm_Asynch::releaseHandler()
{
  if (m_handler == nullptr)
    return;
  m_handler->close();
  m_handler->Release();
  m_handler = nullptr;
}

int YUDPComm_Asynch::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr || setUp() != 0)
    return -1;
  // A handler made by an earlier Initialize is closed, its loop user given
  // back, and freed once no completion can reach it.
  if (m_handler != nullptr)
  {
    DeInitialize();
    releaseHandler();
  }
  m_config = config;
  HandlerArgs a;
  if (!readArgs(config, a))
    return -1;
  m_handler = new (std::nothrow) YUDPProactor(
      a.port, config->GetMultiCastAddr(), config->GetServerAdd(), config->GetSourceAdd(), proactor(),
      a.kind, a.role, a.compression, a.compressionType, a.kind == DGRAM_UNICAST ? false : a.packing,
      a.interval, a.count, a.size);
  if (m_handler == nullptr)
    return -1;
  m_handler->set_log_type(config->getActivityLogType());
  const int rc = m_handler->open();
  m_closed = false;
  if (rc == -1)
  {
    RecordLastError();
    return -1;
  }
  // Completions that nothing runs: not initialised.
  if (YComm_Impl::Initialize(config) == -1)
  {
    m_handler->close();
    m_closed = true;
    return -1;
  }
  m_handler->set_connection_name(m_connectionName);
  return 0;
}

int YUDPComm_Asynch::DeInitialize()
{
  // Closing waits (bounded) for the cancelled operations while the shared
  // loop still runs; only then is the loop user given back.
  if (m_handler != nullptr && !m_closed)
  {
    m_handler->close();
    m_closed = true;
  }
  return YComm_Impl::DeInitialize();
}

int YUDPComm_Asynch::Read(unsigned char*& data, unsigned int& length, void*)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Read(data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Asynch::Write(unsigned char* const data, unsigned int length, char* address)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Write(data, length, address);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Asynch::Close()
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->close();
  m_closed = true;
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Asynch::WriteAll(unsigned char* const data, unsigned int length)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->WriteAll(data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Asynch::AsynchRead(AsynchReadCallback callback, bool)
{
  if (m_handler != nullptr)
    m_handler->set_asynch_read(callback);
  return 0;
}

int YUDPComm_Asynch::AsynchWrite(AsynchWriteCallback callback, bool)
{
  if (m_handler != nullptr)
    m_handler->set_write_callback(callback);
  return 0;
}

// ---- reactor variant ----

YUDPComm_Strategy::YUDPComm_Strategy() : m_handler(nullptr), m_closed(false), m_setUpDone(0) {}

YUDPComm_Strategy::~YUDPComm_Strategy() { releaseHandler(); }

int YUDPComm_Strategy::setUp()
{
  return setUpOnce(m_setUpDone, m_setUpLock, [this] {
    reactor(ACE_Reactor::instance());
    thread_manager(ACE_Thread_Manager::instance());
  });
}

void YUDPComm_Strategy::releaseHandler()
{
  if (m_handler == nullptr)
    return;
  // Deregistered and closed before it goes.
  m_handler->close();
  delete m_handler;
  m_handler = nullptr;
}

int YUDPComm_Strategy::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr || setUp() != 0)
    return -1;
  if (m_handler != nullptr)
  {
    DeInitialize();
    releaseHandler();
  }
  m_config = config;
  HandlerArgs a;
  if (!readArgs(config, a))
    return -1;
  const bool unicast = a.kind == DGRAM_UNICAST;
  m_handler = new (std::nothrow) YUDPReactor(
      a.port, config->GetServerAdd(), config->GetSourceAdd(), reactor(), a.kind, a.role, a.compression,
      a.compressionType, unicast ? false : a.packing, unicast ? 0u : a.interval, unicast ? 0u : a.count,
      unicast ? 0u : a.size);
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Open();
  m_closed = false;
  if (rc == -1)
  {
    RecordLastError();
    return -1;
  }
  if (YComm_Impl::Initialize(config) == -1)
  {
    m_handler->close();
    m_closed = true;
    return -1;
  }
  return 0;
}

int YUDPComm_Strategy::DeInitialize()
{
  if (m_handler != nullptr && !m_closed)
  {
    m_handler->close();
    m_closed = true;
  }
  return YComm_Impl::DeInitialize();
}

int YUDPComm_Strategy::Read(unsigned char*& data, unsigned int& length, void*)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Read(data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Strategy::Write(unsigned char* const data, unsigned int length, char* address)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->Write(data, length, address);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Strategy::Close()
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->close();
  m_closed = true;
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Strategy::WriteAll(unsigned char* const data, unsigned int length)
{
  if (m_handler == nullptr)
    return -1;
  const int rc = m_handler->WriteAll(data, length);
  if (rc == -1)
    RecordLastError();
  return rc;
}

int YUDPComm_Strategy::AsynchRead(AsynchReadCallback callback, bool)
{
  if (m_handler != nullptr)
    m_handler->set_read_callback(callback);
  return 0;
}

int YUDPComm_Strategy::AsynchWrite(AsynchWriteCallback callback, bool)
{
  if (m_handler != nullptr)
    m_handler->set_write_callback(callback);
  return 0;
}
