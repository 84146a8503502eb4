#include "core/YComm_Impl.h"

#include <ace/ACE.h>
#include <ace/Atomic_Op.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_unistd.h>
#include <ace/OS_NS_time.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Mutex.h>
#include <ace/Guard_T.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
const char* g_errorTexts[3] = {nullptr, nullptr, nullptr};
ACE_Atomic_Op<ACE_Thread_Mutex, unsigned short> g_errorTextUses;

// The loop shared by every proactor UDP variant. Its flag, count and thread
// are changed only under this lock.
ACE_Thread_Mutex g_sharedUdpLock;
bool g_sharedUdpStarted = false;
int g_sharedUdpUsers = 0;
ACE_thread_t g_sharedUdpThread;
ACE_Thread_Manager* g_sharedUdpManager = nullptr;

const char* roleWord(int role)
{
  switch (role)
  {
    case COMM_CLIENT: return "CLIENT_";
    case COMM_SERVER: return "SERVER_";
    case COMM_ACCEPTOR: return "ACCEPTOR_";
    case COMM_COMMUNICATOR: return "COMMUNICATOR_";
    default: return "TYPE_";
  }
}

char* copyText(const char* text)
{
  size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr)
    std::memcpy(copy, text, n + 1);
  return copy;
}
}  // namespace

YComm_Impl::YComm_Impl()
  : m_errorCode(0),
    m_errorText(new char[ERROR_TEXT_SIZE]()),
    m_config(nullptr),
    m_loopThreadId(),
    m_loopThreadStarted(false),
    m_proactor(nullptr),
    m_reactor(nullptr),
    m_threadManager(nullptr)
{
  std::memset(m_connectionName, 0, sizeof m_connectionName);
}

YComm_Impl::~YComm_Impl() { delete[] m_errorText; }

int YComm_Impl::LogLevel() const
{
  if (m_config == nullptr)
    return -1;
  return __atomic_load_n(m_config->getActivityLogType(), __ATOMIC_RELAXED);
}

void YComm_Impl::BuildConnectionName()
{
  std::memset(m_connectionName, 0, sizeof m_connectionName);
  const char* role = roleWord(m_config->GetCommType());
  switch (m_config->GetCommChannel())
  {
    case CHNL_TCP:
      std::snprintf(m_connectionName, sizeof m_connectionName, "TCP_%s%s:%d", role,
                    m_config->GetServerAdd(), m_config->GetPortNo());
      break;
    case CHNL_UDP:
      std::snprintf(m_connectionName, sizeof m_connectionName, "UDP_%s%s_%s_%s:%d", role,
                    m_config->GetServerAdd(), m_config->GetMultiCastAddr(),
                    m_config->GetSourceAdd(), m_config->GetPortNo());
      break;
    case CHNL_MSMQ:
      std::snprintf(m_connectionName, sizeof m_connectionName, "MSMQ_%s%s", role,
                    m_config->GetQueueName());
      break;
    default:
      std::snprintf(m_connectionName, sizeof m_connectionName, "CHNNL_%s", role);
      break;
  }
}

int YComm_Impl::Initialize(YCommFactoryConfigData* config)
{
  if (config == nullptr)
    return -1;
  m_config = config;
  BuildConnectionName();
  if (m_threadManager == nullptr)
    return -1;

  if (m_config->GetImplType() != IMPL_ASYNCH)
  {
    // A process-wide loop that an earlier DeInitialize ended must be re-armed,
    // or the new loop thread would return at once.
    if (m_proactor != nullptr)
    {
      if (m_proactor->proactor_event_loop_done())
        m_proactor->proactor_reset_event_loop();
      m_loopThreadStarted =
          m_threadManager->spawn(ProactorEventLoop, m_proactor, 0, &m_loopThreadId) != -1;
    }
    if (m_reactor != nullptr)
    {
      if (m_reactor->reactor_event_loop_done())
        m_reactor->reset_reactor_event_loop();
      m_threadManager->spawn(ReactorEventLoop, m_reactor, 0);
    }
  }
  else if (m_proactor != nullptr)
  {
    if (m_config->GetCommChannel() == CHNL_UDP)
    {
      ACE_Guard<ACE_Thread_Mutex> guard(g_sharedUdpLock);
      if (!g_sharedUdpStarted)
      {
        if (m_proactor->proactor_event_loop_done())
          m_proactor->proactor_reset_event_loop();
        m_threadManager->spawn(ProactorEventLoop, m_proactor, 0, &g_sharedUdpThread);
        g_sharedUdpManager = m_threadManager;
        g_sharedUdpStarted = true;
      }
      ++g_sharedUdpUsers;
    }
    else if (m_config->GetCommChannel() == CHNL_TCP)
    {
      m_loopThreadStarted =
          m_threadManager->spawn(ProactorEventLoop, m_proactor, 0, &m_loopThreadId) != -1;
    }
  }
  return 0;
}

bool YComm_Impl::WaitForLoopThread(ACE_Thread_Manager* tm, ACE_thread_t id,
                                   const char* funcName)
{
  ACE_UINT32 state = 0;
  int waits = 0;
  static const char kWaiting[] = "Waiting for proactor thread to end";
  // A loop that was just told to end needs a moment to leave; only a thread
  // that is really slow to end is worth a record.
  for (int i = 0; i < 50 && tm->thr_state(id, state) == 1; ++i)
    ACE_OS::sleep(ACE_Time_Value(0, 1000));
  while (tm->thr_state(id, state) == 1 && waits < 21)
  {
    YLogActivity(funcName, m_connectionName, 0, LogLevel(), YLOG_INFO, kWaiting,
                 sizeof kWaiting - 1, 0);
    ACE_OS::sleep(ACE_Time_Value(0, 500000));
    ++waits;
  }
  if (tm->thr_state(id, state) == 1)
    return false;
  // The thread was spawned joinable; reap it.
  tm->join(id);
  return true;
}

int YComm_Impl::DeInitialize()
{
  if (m_threadManager == nullptr)
    return -1;
  m_threadManager->cancel_all(0);

  if (m_config != nullptr && m_config->GetImplType() == IMPL_ASYNCH)
  {
    if (m_proactor != nullptr)
    {
      if (m_config->GetCommChannel() == CHNL_UDP)
      {
        ACE_Guard<ACE_Thread_Mutex> guard(g_sharedUdpLock);
        if (g_sharedUdpUsers > 1)
        {
          --g_sharedUdpUsers;
        }
        else if (g_sharedUdpUsers == 1)
        {
          if (m_proactor->proactor_end_event_loop() == -1)
            return -1;
          // Reset only once the old loop thread has left, or it would keep
          // running beside the next one.
          if (!WaitForLoopThread(g_sharedUdpManager, g_sharedUdpThread,
                                 "YComm_Impl::DeInitialize"))
          {
            static const char kStuck[] = "Proactor thread did not end";
            YLogActivity("YComm_Impl::DeInitialize", m_connectionName, -1, LogLevel(),
                         YLOG_ERROR, kStuck, sizeof kStuck - 1, 0);
            return -1;
          }
          g_sharedUdpStarted = false;
          g_sharedUdpUsers = 0;
          m_proactor->proactor_reset_event_loop();
        }
      }
      else if (m_config->GetCommChannel() == CHNL_TCP)
      {
        m_proactor->proactor_end_event_loop();
        bool gone = true;
        if (m_loopThreadStarted)
        {
          gone = WaitForLoopThread(m_threadManager, m_loopThreadId, "YComm_Impl::DeInitialize");
          if (gone)
            m_loopThreadStarted = false;
        }
        if (gone)
        {
          // Plain ACE_Proactor::close() would make the owner's later delete crash.
          yelvo_platform::CloseProactor(m_proactor);
        }
        else
        {
          // Closing under a running loop thread would pull the proactor away from it.
          static const char kStuck[] = "Proactor thread did not end, proactor left open";
          YLogActivity("YComm_Impl::DeInitialize", m_connectionName, -1, LogLevel(),
                       YLOG_ERROR, kStuck, sizeof kStuck - 1, 0);
        }
      }
    }
  }
  else
  {
    if (m_proactor != nullptr && m_proactor->proactor_end_event_loop() == -1)
      return -1;
    if (m_reactor != nullptr && m_reactor->end_reactor_event_loop() == -1)
      return -1;
  }
  ACE_OS::sleep(ACE_Time_Value(0, 500));
  return 0;
}

int YComm_Impl::SharedUdpLoopUsers()
{
  ACE_Guard<ACE_Thread_Mutex> guard(g_sharedUdpLock);
  return g_sharedUdpUsers;
}

int YComm_Impl::Read(unsigned char*&, unsigned int&, void*) { return -1; }
int YComm_Impl::Read() { return -1; }
int YComm_Impl::Write(unsigned char* const, unsigned int, char*) { return -1; }
int YComm_Impl::Write(unsigned char* const, unsigned int, void*) { return -1; }
int YComm_Impl::Write(unsigned char* const, unsigned int) { return -1; }
int YComm_Impl::CloseConnection(void*) { return -1; }
int YComm_Impl::Close() { return -1; }
int YComm_Impl::WriteAll(unsigned char* const, unsigned int) { return -1; }
int YComm_Impl::WriteN(unsigned char* const, unsigned int, std::list<void*>*) { return -1; }
int YComm_Impl::AsynchRead(AsynchReadCallback, bool) { return -1; }
int YComm_Impl::AsynchWrite(AsynchWriteCallback, bool) { return -1; }
int YComm_Impl::RemoveMessage(char*, char*, int) { return -1; }
int YComm_Impl::Restart(unsigned long, unsigned long) { return -1; }
int YComm_Impl::MoveNext() { return -1; }
int YComm_Impl::PurgeQueue() { return -1; }
int YComm_Impl::SetPriority(int) { return -1; }
int YComm_Impl::UpdateClientHandle(void*) { return -1; }
int YComm_Impl::GetConnectStatus() { return -1; }
void YComm_Impl::ResetConnectStatus() {}
int YComm_Impl::HandleReceiver(HandleReceiverCallback) { return -1; }

int YComm_Impl::Error(char*& text)
{
  text = copyText(m_errorText);
  if (text == nullptr)
    return -1;
  return static_cast<int>(std::strlen(text));
}

void YComm_Impl::Error(long& code) { code = m_errorCode; }

void YComm_Impl::Error(long& code, char*& text)
{
  code = m_errorCode;
  text = copyText(m_errorText);
}

void YComm_Impl::SetError(int code)
{
  m_errorCode = code;
  char* text = GetErrorText(code);
  if (text == nullptr)
    text = GetErrorText(YERR_UNDEFINED);
  // Copied into the existing buffer, so a concurrent Error() never reads freed memory.
  std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
  if (text != nullptr)
    std::strncpy(m_errorText, text, ERROR_TEXT_SIZE - 1);
  delete[] text;
}

void YComm_Impl::RecordLastError()
{
  int code = ACE_OS::last_error();
  m_errorCode = code;
  const char* text = ACE::is_sock_error(code) ? ACE::sock_error(code) : ACE_OS::strerror(code);
  if (text != nullptr)
  {
    std::memset(m_errorText, 0, ERROR_TEXT_SIZE);
    std::strncpy(m_errorText, text, ERROR_TEXT_SIZE - 1);
  }
}

void YComm_Impl::setLogType(YLOG_TYPE level)
{
  if (m_config != nullptr)
    m_config->setActivityLogType(level);
}

void YComm_Impl::InitErrorTexts()
{
  g_errorTexts[0] = "Handle is not ready.";
  g_errorTexts[1] = "Undefined Error.";
  g_errorTexts[2] = "Feature Not Implemented.";
}

char* YComm_Impl::GetErrorText(int code)
{
  if (++g_errorTextUses == 1 || g_errorTexts[0] == nullptr)
    InitErrorTexts();
  if (code < YERR_HANDLE_NOT_READY || code > YERR_NOT_IMPLEMENTED)
    return nullptr;
  return copyText(g_errorTexts[code - YERR_HANDLE_NOT_READY]);
}

ACE_THR_FUNC_RETURN YComm_Impl::ProactorEventLoop(void* arg)
{
  ACE_Proactor* proactor = static_cast<ACE_Proactor*>(arg);
  int rc = proactor->proactor_run_event_loop();
  return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(rc));
}

ACE_THR_FUNC_RETURN YComm_Impl::ReactorEventLoop(void* arg)
{
  ACE_Reactor* reactor = static_cast<ACE_Reactor*>(arg);
  reactor->owner(ACE_Thread::self());
  while (reactor->handle_events() != -1)
  {
  }
  return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(-1));
}
