/*
 * Sends application buffers as MSMQ messages through one open queue handle and one property record
 * that is built once and reused. Initialize copies the settings, opens the destination, creating a
 * private queue if none is found, and then builds the record. Each write fills in only what
 * changes between messages: number, body and priority. DeInitialize closes the handle and frees
 * the record, after which write refuses until Initialize succeeds again. The lock m_lock covers
 * all of these steps, and the private helpers rely on their caller holding it where they touch the
 * record.
 */
#include "queue/CYMSMQSend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
const char kInit[] = "CYMSMQSend::Initialize";
const char kWrite[] = "CYMSMQSend::write";
const char kProps[] = "CYMSMQSend::setSendMessageProperties";
}  // namespace

CYMSMQSend::CYMSMQSend(YCommFactoryConfigData* config)
    : CYQueue(config), m_queue(nullptr), m_msgType(MESSAGE_EXPRESS), m_priority(0),
      m_props(nullptr), m_wideLabel(nullptr)
{
  std::memset(m_label, 0, sizeof m_label);
}

// Frees the record again after DeInitialize, because an Initialize that failed part way can leave
// one without an open queue. The second release finds null pointers and does nothing.
CYMSMQSend::~CYMSMQSend()
{
  if (m_queue != nullptr)
    DeInitialize();
  releaseProperties();
}

void CYMSMQSend::getMQErrorText(HRESULT code, char* buf)
{
  yelvo_queue::CopyMQErrorText(code, buf, yelvo_queue::kTextSize, true);
}

int CYMSMQSend::setSecurity(LPCWSTR formatName)
{
  return yelvo_queue::SetQueueSecurity(this, formatName, "CYMSMQSend::setSecurity");
}

void CYMSMQSend::logResult(HRESULT hr, const char* funcName)
{
  char text[yelvo_queue::kTextSize];
  // An unknown code leaves the buffer as it is, so clearing it first makes such a code log an
  // empty text instead of stack contents.
  std::memset(text, 0, sizeof text);
  getMQErrorText(hr, text);
  logError(text, funcName);
}

HRESULT CYMSMQSend::createQueue(LPCWSTR path, const char* queueName)
{
  // The null argument drops the new queue's format name: Initialize opens again with the name it
  // built itself.
  return yelvo_queue::CreatePrivateQueue(this, path, queueName, nullptr, "CYMSMQSend::setSecurity");
}

// A null cfg keeps the configuration given to the constructor; with neither, the result is -1.
int CYMSMQSend::Initialize(YCommFactoryConfigData* cfg)
{
  if (cfg != nullptr)
    config = cfg;
  if (config == nullptr)
    return -1;
  YLockGuard guard(m_lock);
  // Cut to 49 characters so that the label and its terminator fit the 50 of m_label and of the
  // wide copy.
  std::snprintf(m_label, sizeof m_label, "%.49s", config->GetMsgDescription());
  m_msgType = config->GetMsgType();
  m_priority = config->GetPriority();
  if (m_msgType != MESSAGE_EXPRESS && m_msgType != MESSAGE_RECOVERABLE)
  {
    char text[128];
    std::snprintf(text, sizeof text,
                  "initialize : MESSAGE_TYPE %d is neither 1 nor 2, messages are sent express",
                  static_cast<int>(m_msgType));
    logError(text, kInit);
  }

  char fmt8[256];
  int n;
  // A queue "orders" on server "srv" becomes "DIRECT=TCP:srv\private$\orders"; the multicast form
  // uses the source address and port instead.
  if (config->GetDestinationType() == DESTINATION_MULTICAST)
    n = std::snprintf(fmt8, sizeof fmt8, "MULTICAST=%s:%d", config->GetSourceAdd(), config->GetPortNo());
  else
    n = std::snprintf(fmt8, sizeof fmt8, "DIRECT=TCP:%s\\private$\\%s", config->GetServerAdd(),
                      config->GetQueueName());
  WCHAR fmt[256];
  if (n < 0 || static_cast<size_t>(n) >= sizeof fmt8 || !yelvo_queue::Widen(fmt8, fmt, 256))
  {
    logResult(MQ_ERROR_INVALID_PARAMETER, kInit);
    return -1;
  }

  HRESULT hr = MQOpenQueue(fmt, MQ_SEND_ACCESS, MQ_DENY_NONE, &m_queue);
  // Creation works on this machine's private queues. Its result is not examined, because the
  // second open decides whether the destination is usable.
  if (hr == MQ_ERROR_QUEUE_NOT_FOUND)
  {
    char path8[128];
    WCHAR path[128];
    n = std::snprintf(path8, sizeof path8, ".\\private$\\%s", config->GetQueueName());
    if (n >= 0 && static_cast<size_t>(n) < sizeof path8 && yelvo_queue::Widen(path8, path, 128))
      createQueue(path, config->GetQueueName());
    hr = MQOpenQueue(fmt, MQ_SEND_ACCESS, MQ_DENY_NONE, &m_queue);
  }
  if (FAILED(hr))
  {
    m_queue = nullptr;
    logResult(hr, kInit);
    return -1;
  }
  if (setSendMessageProperties() != 0)
  {
    logError("initialize failed : Error in setting send message properties", kInit);
    return -1;
  }
  return 0;
}

// Builds the record from scratch. A failed step returns at once and leaves the partial record to
// releaseProperties, which works because the structure starts zeroed and its unset pointers are
// null.
int CYMSMQSend::setSendMessageProperties()
{
  releaseProperties();
  m_props = new (std::nothrow) MQMSGPROPS();
  if (m_props == nullptr)
  {
    logError("initialize failed : unable to allocate memory for msg property structure", kProps);
    return -1;
  }
  m_props->aPropID = new (std::nothrow) MSGPROPID[5]();
  if (m_props->aPropID == nullptr)
  {
    logError("initialize failed : unable to allocate memory for msg property id structure", kProps);
    return -1;
  }
  m_props->aPropVar = new (std::nothrow) MQPROPVARIANT[5]();
  if (m_props->aPropVar == nullptr)
  {
    logError("initialize failed : unable to allocate memory for msg property variant structure", kProps);
    return -1;
  }
  m_props->aStatus = new (std::nothrow) HRESULT[5]();
  if (m_props->aStatus == nullptr)
  {
    logError("initialize failed : unable to allocate memory for status structure", kProps);
    return -1;
  }
  // m_label holds chars, so its sizeof is also the count of wide characters needed, 50.
  m_wideLabel = new (std::nothrow) WCHAR[sizeof m_label]();
  if (m_wideLabel == nullptr || !yelvo_queue::Widen(m_label, m_wideLabel, sizeof m_label))
    return -1;

  MSGPROPID* id = m_props->aPropID;
  MQPROPVARIANT* v = m_props->aPropVar;
  id[0] = PROPID_M_APPSPECIFIC;
  v[0].vt = VT_UI4;
  id[1] = PROPID_M_BODY;
  v[1].vt = VT_VECTOR | VT_UI1;
  id[2] = PROPID_M_LABEL;
  v[2].vt = VT_LPWSTR;
  v[2].pwszVal = m_wideLabel;
  id[3] = PROPID_M_PRIORITY;
  v[3].vt = VT_UI1;
  v[3].bVal = static_cast<UCHAR>(m_priority & 0xFF);
  id[4] = PROPID_M_DELIVERY;
  v[4].vt = VT_UI1;
  v[4].bVal = m_msgType == MESSAGE_RECOVERABLE ? MQMSG_DELIVERY_RECOVERABLE : MQMSG_DELIVERY_EXPRESS;
  // Set last: cProp stays 0 until every property is filled in, and write refuses a record whose
  // count is not 5.
  m_props->cProp = 5;
  return 0;
}

// May be called repeatedly or on a half-built record, since deleting null is harmless and the
// pointers are nulled afterwards.
void CYMSMQSend::releaseProperties()
{
  if (m_props != nullptr)
  {
    delete[] m_props->aPropID;
    delete[] m_props->aPropVar;
    delete[] m_props->aStatus;
    delete m_props;
    m_props = nullptr;
  }
  delete[] m_wideLabel;
  m_wideLabel = nullptr;
}

// Sends buf as one message. The buffer is only borrowed: the record points into it during the send
// and not after.
int CYMSMQSend::write(unsigned char* buf, unsigned int len)
{
  if (buf == nullptr || len == 0 || len > kMaxBody)
  {
    logError("write failed : Invalid input parameter", kWrite);
    return -1;
  }
  YLockGuard guard(m_lock);
  if (m_queue == nullptr || m_props == nullptr || m_props->cProp != 5)
  {
    logError("write failed : the queue is not open", kWrite);
    return -1;
  }
  ULONG app = 0;
  unsigned char* body = buf;
  ULONG bodyLen = len;
  if (config != nullptr && config->GetQueueImplType() == QUEUE_IMPL_MODULE_ID)
  {
    // The first five bytes carry the number; a shorter write has none.
    if (len < 5)
    {
      logError("write failed : Invalid input parameter", kWrite);
      return -1;
    }
    // In module-id mode "00042hello" with len 10 is sent as number 42 with the 5-byte body
    // "hello". The zeroed rest of the array terminates the digits for atoi. A len of exactly 5
    // gives an empty body.
    char number[10];
    std::memset(number, 0, sizeof number);
    std::memcpy(number, buf, 5);
    app = static_cast<ULONG>(std::atoi(number));
    body = buf + 5;
    bodyLen = len - 5;
  }
  MQPROPVARIANT* v = m_props->aPropVar;
  v[0].ulVal = app;
  v[1].caub.cElems = bodyLen;
  v[1].caub.pElems = body;
  // Set again for each message so that SetPriority takes effect from the next write. Only the low
  // 8 bits go out: 260 is sent as 4.
  v[3].bVal = static_cast<UCHAR>(m_priority & 0xFF);
  HRESULT hr = MQSendMessage(m_queue, m_props, MQ_NO_TRANSACTION);
  // Keeps the reused record from holding a pointer to the caller's buffer after the call.
  v[1].caub.pElems = nullptr;
  if (FAILED(hr))
  {
    logResult(hr, kWrite);
    return -1;
  }
  return 0;
}

int CYMSMQSend::SetPriority(int priority)
{
  YLockGuard guard(m_lock);
  m_priority = priority;
  return 0;
}

// Can be called again without effect. The handle is dropped even if closing fails; the failure is
// logged and the result is still 0.
int CYMSMQSend::DeInitialize()
{
  YLockGuard guard(m_lock);
  if (m_queue != nullptr)
  {
    HRESULT hr = MQCloseQueue(m_queue);
    m_queue = nullptr;
    if (FAILED(hr))
      logResult(hr, "CYMSMQSend::DeInitialize");
  }
  releaseProperties();
  return 0;
}
