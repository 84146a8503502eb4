/*
 * Holds the helpers behind the queue classes: log records, text conversion, and the creation of a
 * private queue with its access list. CreatePrivateQueue widens the label, asks MSMQ for the queue
 * and passes the resulting format name to SetQueueSecurity, which grants access one account at a
 * time. Failures in the access set-up go through logError, which adds the connection name and log
 * level and leaves the formatting to LogQueueRecord. The functions share no mutable state of their
 * own.
 */
#include "queue/CYQueue.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/CY_YELVO_Logger.h"

int yelvo_queue::LogQueueRecord(const char* connName, int configured, const char* text,
                                const char* funcName)
{
  // Read before anything else, because later calls may change the thread's last error. It is not
  // the HRESULT of a queue call, which callers put into text themselves.
  DWORD last = GetLastError();
  char record[kRecordSize];
  std::memset(record, 0, sizeof record);
  int n = std::snprintf(record, sizeof record, "Error : %d : ", static_cast<int>(last));
  if (n < 0)
    n = 0;
  size_t used = static_cast<size_t>(n) < sizeof record ? static_cast<size_t>(n) : sizeof record - 1;
  // Bounded append: a longer text is cut at the buffer's end.
  if (text != nullptr)
  {
    // One byte is kept for the terminator left by the memset. With last error 5 the prefix "Error
    // : 5 : " takes 12 bytes, so room is 499 and a text of 600 is cut there.
    size_t room = sizeof record - 1 - used;
    size_t len = std::strlen(text);
    if (len > room)
      len = room;
    std::memcpy(record + used, text, len);
    used += len;
  }
  return YLogActivity(funcName, connName, static_cast<int>(last), configured, YLOG_ERROR, record,
                      static_cast<unsigned int>(used), 0);
}

int CYQueue::logError(const char* text, const char* funcName)
{
  // An atomic read, as the level may be read here from any thread; relaxed is enough because no
  // other data depends on it. Without a configuration the level passed on is -1.
  int configured = config != nullptr ? __atomic_load_n(config->getActivityLogType(), __ATOMIC_RELAXED) : -1;
  return yelvo_queue::LogQueueRecord(name != nullptr ? name : "", configured, text, funcName);
}

// Converts the whole text or nothing: on failure dst becomes an empty string, not a cut one. A
// null src counts as empty text and succeeds. With chars = 50, 49 bytes fit and 50 are refused.
bool yelvo_queue::Widen(const char* src, WCHAR* dst, size_t chars)
{
  if (dst == nullptr || chars == 0)
    return false;
  size_t len = src != nullptr ? std::strlen(src) : 0;
  if (len + 1 > chars)
  {
    dst[0] = 0;
    return false;
  }
  // Empty text skips the call, which rejects a length of 0. The result must have one wide
  // character per byte, so a conversion that merges bytes is refused. The terminator is not part
  // of len and is added below.
  if (len > 0 && MultiByteToWideChar(CP_ACP, 0, src, static_cast<int>(len), dst, static_cast<int>(chars)) != static_cast<int>(len))
  {
    dst[0] = 0;
    return false;
  }
  dst[len] = 0;
  return true;
}

// Unlike Widen, cuts text that is too long: "abcdef" into 4 bytes gives "abc" and the terminator.
void yelvo_queue::Narrow(const WCHAR* src, char* dst, size_t bytes)
{
  if (dst == nullptr || bytes == 0)
    return;
  size_t i = 0;
  for (; src != nullptr && src[i] != 0 && i + 1 < bytes; ++i)
    dst[i] = src[i] <= 0xFF ? static_cast<char>(src[i]) : '?';
  dst[i] = 0;
}

namespace
{
// One grant of the access list: an account and the rights it gets.
struct Account
{
  const char* name;  // null: the current user
  DWORD mask;
};

// The order matters, as the list is applied after each entry. The first pass leaves the current
// user alone with full access, which includes the right to change permissions that the later
// passes need.
const Account kAccounts[] = {
    {nullptr, MQSEC_QUEUE_GENERIC_ALL},
    {"Administrators", MQSEC_QUEUE_GENERIC_ALL},
    {"SYSTEM", MQSEC_QUEUE_GENERIC_ALL},
    {"Everyone", MQSEC_WRITE_MESSAGE | MQSEC_GET_QUEUE_PROPERTIES | MQSEC_GET_QUEUE_PERMISSIONS},
    {"ANONYMOUS LOGON", MQSEC_WRITE_MESSAGE | MQSEC_GET_QUEUE_PROPERTIES | MQSEC_GET_QUEUE_PERMISSIONS},
};

const char* securityText(HRESULT hr)
{
  // HRESULT is signed and these codes have the top bit set, so the cast lets them match the
  // unsigned case labels.
  switch (static_cast<uint32_t>(hr))
  {
    case 0xC00E0025u:
      return "The process owner does not have the sufficient access rights to set the queue "
             "security information. The following access rights may be required: ";
    case 0xC00E0026u:
      return "The process owner does not have the proper privilege to set the queue's system "
             "access control list. ";
    case 0xC00E0020u:
      return "The format name specified in the lpwcsFormatName parameter cannot be used. You "
             "cannot reference a queue using a direct format name, nor can you set the security "
             "rights of a journal, dead-letter, or connector queue. ";
    case 0xC00E0005u:
      return "The queue already exists!\n";
    case 0xC00E000Bu:
      return "Cannot connect to the queue manager. ";
    case 0xC00E0013u:
      return "Cannot access the directory service. Verify permissions for accessing the "
             "directory service. ";
    case 0xC00E001Eu:
      return "The lpwcsFormatName parameter specified an illegal format name. ";
    default:
      return "Failed creating queue, error\n ";
  }
}
}  // namespace

// Grants the kAccounts rights on the queue. Only a failed MQSetQueueSecurity makes the result 1; a
// failed allocation or account lookup is logged and ends the loop, but does not change the result.
int yelvo_queue::SetQueueSecurity(CYQueue* queue, LPCWSTR formatName, const char* funcName)
{
  WCHAR user[80];
  std::memset(user, 0, sizeof user);
  DWORD userChars = 80;
  if (!GetUserNameW(user, &userChars))
    user[0] = 0;  // the lookup below then fails and ends the set-up

  int failed = 0;
  std::vector<HLOCAL> buffers;  // released together at the end
  PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, 40);
  PACL dacl = nullptr;
  // Becomes true only if all four preparation steps succeed. The first failure logs its own
  // record, the loop is skipped, and the release at the end still runs.
  bool ok = false;
  if (sd == nullptr)
    queue->logError("LocalAlloc\n", funcName);
  else if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION))
    queue->logError("InitializeSecurityDescriptor\n", funcName);
  else if ((dacl = static_cast<PACL>(LocalAlloc(LPTR, 1024))) == nullptr)
    queue->logError("LocalAlloc\n", funcName);
  else if (!InitializeAcl(dacl, 1024, ACL_REVISION))
    queue->logError("InitializeAcl\n", funcName);
  else
    ok = true;

  for (size_t i = 0; ok && i < sizeof kAccounts / sizeof kAccounts[0]; ++i)
  {
    WCHAR account[80];
    if (kAccounts[i].name == nullptr)
      std::memcpy(account, user, sizeof account);
    else
      Widen(kAccounts[i].name, account, 80);
    PSID sid = LocalAlloc(LPTR, 1024);
    HLOCAL kind = LocalAlloc(LPTR, sizeof(SID_NAME_USE));
    HLOCAL domain = LocalAlloc(LPTR, 80 * sizeof(WCHAR));
    // Stored before the null check, so that a partly failed set of allocations is also released at
    // the end.
    buffers.push_back(sid);
    buffers.push_back(kind);
    buffers.push_back(domain);
    if (sid == nullptr || kind == nullptr || domain == nullptr)
    {
      queue->logError("LocalAlloc\n", funcName);
      break;
    }
    DWORD sidBytes = 1024, domainChars = 80;
    if (!LookupAccountNameW(nullptr, account, sid, &sidBytes, static_cast<LPWSTR>(domain),
                            &domainChars, static_cast<PSID_NAME_USE>(kind)))
    {
      queue->logError("LookupAccountName\n", funcName);
      break;
    }
    if (!AddAccessAllowedAce(dacl, ACL_REVISION, kAccounts[i].mask, sid))
    {
      queue->logError("AddAccessAllowedAce\n", funcName);
      break;
    }
    // Needed only once: the descriptor keeps a pointer to dacl rather than a copy, so entries
    // added in later passes are seen through it. For the same reason dacl must live until the last
    // MQSetQueueSecurity.
    if (i == 0 && !SetSecurityDescriptorDacl(sd, TRUE, dacl, FALSE))
    {
      queue->logError("SetSecurityDescriptorDacl\n", funcName);
      break;
    }
    // Applied after every entry, so the queue's list grows entry by entry.
    HRESULT hr = MQSetQueueSecurity(formatName, DACL_SECURITY_INFORMATION, sd);
    // A refused application does not end the loop; the next pass sends the longer list, including
    // this entry.
    if (FAILED(hr))
    {
      failed = 1;
      queue->logError(securityText(hr), funcName);
    }
  }

  for (HLOCAL b : buffers)
    if (b != nullptr)
      LocalFree(b);
  if (dacl != nullptr)
    LocalFree(dacl);
  if (sd != nullptr)
    LocalFree(sd);
  return failed;
}

// Returns the result of the creation alone; the outcome of the access set-up appears only in the
// log.
HRESULT yelvo_queue::CreatePrivateQueue(CYQueue* queue, LPCWSTR path, const char* queueName,
                                        WCHAR* fmt, const char* secFunc)
{
  if (path == nullptr)
    return MQ_ERROR_INVALID_PARAMETER;
  char label8[128];
  WCHAR label[128];
  int n = std::snprintf(label8, sizeof label8, "private$\\%s", queueName != nullptr ? queueName : "");
  if (n < 0 || static_cast<size_t>(n) >= sizeof label8 || !Widen(label8, label, 128))
    return MQ_ERROR_INVALID_PARAMETER;
  QUEUEPROPID ids[2] = {PROPID_Q_PATHNAME, PROPID_Q_LABEL};
  MQPROPVARIANT vars[2];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_LPWSTR;
  // The property's string member is not const, but the path is only input to the creation.
  vars[0].pwszVal = const_cast<LPWSTR>(path);
  vars[1].vt = VT_LPWSTR;
  vars[1].pwszVal = label;
  HRESULT status[2] = {0, 0};
  MQQUEUEPROPS props{2, ids, vars, status};
  WCHAR created[256];
  // Zeroed so that after a failed creation the access set-up gets an empty format name rather than
  // stack contents.
  std::memset(created, 0, sizeof created);
  // Capacity of created in wide characters on entry; MSMQ writes the length back.
  DWORD len = 256;
  HRESULT hr = MQCreateQueue(nullptr, &props, created, &len);
  // Runs whatever the creation gave; after a failure only its records result.
  SetQueueSecurity(queue, created, secFunc);
  // MQ_INFORMATION_PROPERTY also means the queue was created, with a remark on some property. In
  // other cases fmt is left untouched.
  if ((hr == MQ_OK || hr == MQ_INFORMATION_PROPERTY) && fmt != nullptr)
    std::memcpy(fmt, created, sizeof created);
  return hr;
}
