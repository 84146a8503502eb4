#include "pipe/YFILEComm_Strategy.h"

#include <ace/FILE_Connector.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <new>

namespace
{
// Class-wide set-up, once per process; never undone.
std::atomic<int> g_setUp(0);
std::mutex g_setUpLock;
ACE_FILE_Connector* g_connector = nullptr;
ACE_Proactor* g_proactor = nullptr;
ACE_Reactor* g_reactor = nullptr;
ACE_Thread_Manager* g_threadManager = nullptr;

// Read-write, created when missing, neither truncated nor appended. The mode
// of a new file goes through the umask (0644 under the usual 022).
const int kOpenFlags = O_RDWR | O_CREAT;
const int kCreateMode = 0666;
}  // namespace

YFILEComm_Strategy::YFILEComm_Strategy() : m_file(nullptr) {}

YFILEComm_Strategy::~YFILEComm_Strategy()
{
  if (m_file != nullptr)
  {
    if (m_file->get_handle() != ACE_INVALID_HANDLE)
      m_file->close();
    delete m_file;
  }
}

int YFILEComm_Strategy::Initialize(YCommFactoryConfigData* config)
{
  if (g_setUp.load() == 0)
  {
    std::lock_guard<std::mutex> guard(g_setUpLock);
    if (g_setUp.load() == 0)
    {
      g_proactor = ACE_Proactor::instance();
      g_reactor = ACE_Reactor::instance();
      g_threadManager = ACE_Thread_Manager::instance();
      g_connector = new (std::nothrow) ACE_FILE_Connector;
      g_setUp.store(1);
    }
  }
  proactor(g_proactor);
  reactor(g_reactor);
  thread_manager(g_threadManager);
  if (config == nullptr)
    return -1;

  ACE_FILE_Addr addr(config->GetServerAdd());
  if (g_connector == nullptr)
    return -1;
  ACE_FILE_IO* file = new (std::nothrow) ACE_FILE_IO;
  if (file == nullptr)
    return -1;
  const int rc = g_connector->connect(*file, addr, nullptr, ACE_Addr::sap_any, 0, kOpenFlags,
                                      kCreateMode);
  // Taken before the lock, whose calls may touch errno.
  const int err = errno;

  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file != nullptr)
  {
    // A second Initialize of this object: the earlier file object is no
    // longer reachable, so its descriptor is not left behind.
    if (m_file->get_handle() != ACE_INVALID_HANDLE)
      m_file->close();
    delete m_file;
  }
  m_file = file;
  if (rc == -1)
  {
    char target[YCommFactoryConfigData::ADDRESS_WIDTH + 2];
    std::snprintf(target, sizeof target, "'%s'", config->GetServerAdd());
    return FailInitialize(config, "YFILEComm_Strategy::Initialize", "Open file", target, err);
  }
  // Opening an existing file leaves EEXIST behind: not a failure.
  ClearError();
  return rc;
}

int YFILEComm_Strategy::DeInitialize()
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file == nullptr)
  {
    SetError(YERR_HANDLE_NOT_READY);
    return -1;
  }
  return m_file->close();
}

int YFILEComm_Strategy::Write(unsigned char* const data, unsigned int length)
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file == nullptr)
  {
    SetError(YERR_HANDLE_NOT_READY);
    return -1;
  }
  const ssize_t n = m_file->send(data, length);
  RecordOutcome(static_cast<int>(n));
  return static_cast<int>(n);
}

int YFILEComm_Strategy::Read(unsigned char*& data, unsigned int& length)
{
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_file == nullptr)
  {
    SetError(YERR_HANDLE_NOT_READY);
    return -1;
  }
  const ssize_t n = m_file->recv(data, length);
  RecordOutcome(static_cast<int>(n));
  return static_cast<int>(n);
}

bool YFILEComm_Strategy::IsOpen()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_file != nullptr && m_file->get_handle() != ACE_INVALID_HANDLE;
}
