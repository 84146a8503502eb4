// Child process of the multi-process queue tests:
//   mq_helper <store> send <queue> <count> <prefix> <delivery> <priority>
//       sends <prefix><i>, writing "<i>\n" to stdout after each accepted send
//   mq_helper <store> recv <queue> <idle ms> <out file> <pause us>
//       receives until the queue stays empty for <idle ms>, appending each body
//       as one line to <out file> right after its receive
//   mq_helper <store> sendto <format name> <count> <prefix> <delivery>
//       as send, to a queue given by its format name
//   mq_helper <store> drain -
//       waits (at most 60 s) until the outgoing queue is empty; 0 when it is
//   mq_helper <store> create <queue>
//       creates the queue
//   mq_helper <store> persist <queue>
//       creates the queue, sets its properties and rights, sends three messages
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mq_util.h"
#include "platform/win32/YWinSecurity.h"

namespace
{
// Returns 0, or a distinct code for the step that failed: 3 open, 4 send, 5 write. main passes it
// on as the exit status.
int sendMany(const std::string& queue, int count, const std::string& prefix, int delivery,
             int priority)
{
  std::u16string fmt = mqt::FormatOf(queue);
  QUEUEHANDLE h = mqt::Open(fmt, MQ_SEND_ACCESS);
  if (h == nullptr)
    return 3;
  for (int i = 0; i < count; ++i)
  {
    mqt::Msg m;
    m.body = prefix + std::to_string(i);
    m.label = mqt::W("L");
    m.delivery = delivery;
    m.priority = priority;
    if (mqt::Send(h, m) != MQ_OK)
      return 4;
    std::string line = std::to_string(i) + "\n";
    // A direct write bypasses stdio buffering, so the numbers already reported survive if the
    // process is killed. It follows the send: a listed number means an accepted message, though a
    // kill between the two can leave one accepted but unlisted.
    if (::write(1, line.data(), line.size()) < 0)
      return 5;
  }
  MQCloseQueue(h);
  return 0;
}

int sendTo(const std::string& format, int count, const std::string& prefix, int delivery)
{
  QUEUEHANDLE h = mqt::Open(mqt::W(format), MQ_SEND_ACCESS);
  if (h == nullptr)
    return 3;
  for (int i = 0; i < count; ++i)
  {
    mqt::Msg m;
    m.body = prefix + std::to_string(i);
    m.delivery = delivery;
    if (mqt::Send(h, m) != MQ_OK)
      return 4;
    std::string line = std::to_string(i) + "\n";
    if (::write(1, line.data(), line.size()) < 0)
      return 5;
  }
  MQCloseQueue(h);
  return 0;
}

int drain()
{
  for (int i = 0; i < 6000; ++i)
  {
    long long n = ymq_test::OutgoingCount();
    if (n == 0)
      return 0;
    ::usleep(10000);
  }
  return 3;
}

// Drains the queue into outFile, where O_APPEND lets several runs or processes add to one file
// without overwriting each other's lines.
int receiveAll(const std::string& queue, int idleMs, const std::string& outFile, int pauseUs)
{
  int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return 3;
  QUEUEHANDLE h = mqt::Open(mqt::FormatOf(queue), MQ_RECEIVE_ACCESS);
  if (h == nullptr)
    return 4;
  // Reused for each message; mqt::Receive restores the label room before every call. Bodies over
  // 256 bytes do not fit and end the run with code 5.
  mqt::RecvProps p(256, 16);
  for (;;)
  {
    HRESULT hr = mqt::Receive(h, static_cast<DWORD>(idleMs), MQ_ACTION_RECEIVE, nullptr, &p);
    // The idle timeout is the normal way out, not a failure.
    if (hr == MQ_ERROR_IO_TIMEOUT)
      break;
    if (hr != MQ_OK)
      return 5;
    std::string line = p.Body() + "\n";
    if (::write(fd, line.data(), line.size()) < 0)
      return 6;
    if (pauseUs > 0)
      ::usleep(static_cast<useconds_t>(pauseUs));
  }
  MQCloseQueue(h);
  ::close(fd);
  return 0;
}

// Sets a single property. v is a by-value copy, so its address can serve as the one-element value
// array.
HRESULT setQueueProp(const std::u16string& fmt, QUEUEPROPID id, MQPROPVARIANT v)
{
  QUEUEPROPID ids[1] = {id};
  HRESULT status[1];
  MQQUEUEPROPS props{1, ids, &v, status};
  return MQSetQueueProperties(fmt.c_str(), &props);
}

// Leaves a queue behind with settings, rights and messages that another process can check. Each
// step has its own return code, from 3 to 12.
int persist(const std::string& queue)
{
  HRESULT hr = MQ_OK;
  std::u16string fmt = mqt::Create(queue, &hr);
  if (hr != MQ_OK)
    return 3;
  MQPROPVARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = VT_UI4;
  v.ulVal = 512;
  if (setQueueProp(fmt, PROPID_Q_JOURNAL_QUOTA, v) != MQ_OK)
    return 4;
  // The same variant is reused, so vt must be changed together with the union member that is
  // written.
  v.vt = VT_UI1;
  v.bVal = MQ_JOURNAL;
  if (setQueueProp(fmt, PROPID_Q_JOURNAL, v) != MQ_OK)
    return 5;
  std::u16string group = mqt::W("234.1.1.1:8001");
  v.vt = VT_LPWSTR;
  v.pwszVal = &group[0];
  if (setQueueProp(fmt, PROPID_Q_MULTICAST_ADDRESS, v) != MQ_OK)
    return 6;

  // Two entries: the current user and Everyone (send only).
  alignas(8) unsigned char sd[40] = {0};
  // The descriptor refers to this ACL by pointer, so the buffer has to live until
  // MQSetQueueSecurity has returned.
  alignas(8) unsigned char acl[1024] = {0};
  alignas(8) unsigned char sid[1024];
  WCHAR domain[80];
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION))
    return 7;
  WCHAR user[80];
  DWORD userLen = 80;
  if (!GetUserNameW(user, &userLen))
    return 8;
  const WCHAR* names[2] = {user, u"Everyone"};
  // Masks pair with names by index: the user gets full rights, Everyone gets MQSEC_WRITE_MESSAGE.
  DWORD masks[2] = {MQSEC_QUEUE_GENERIC_ALL, MQSEC_WRITE_MESSAGE};
  for (int i = 0; i < 2; ++i)
  {
    // Both lengths are in/out: the lookup replaces them with the sizes used, so they are set to
    // full room again on each pass.
    DWORD sidLen = sizeof sid, domLen = 80;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, names[i], sid, &sidLen, domain, &domLen, &use) ||
        !AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, masks[i], sid))
      return 9;
  }
  if (!SetSecurityDescriptorDacl(sd, TRUE, reinterpret_cast<PACL>(acl), FALSE) ||
      MQSetQueueSecurity(fmt.c_str(), DACL_SECURITY_INFORMATION, sd) != MQ_OK)
    return 10;

  QUEUEHANDLE h = mqt::Open(fmt, MQ_SEND_ACCESS);
  if (h == nullptr)
    return 11;
  // Gives each message different values to compare: i = 2 sends "persisted-2" with label
  // "label-2", app 102, priority 2 and delivery 0.
  for (int i = 0; i < 3; ++i)
  {
    mqt::Msg m;
    m.body = "persisted-" + std::to_string(i);
    m.label = mqt::W("label-" + std::to_string(i));
    m.app = 100 + i;
    m.priority = i;
    m.delivery = i % 2;
    if (mqt::Send(h, m) != MQ_OK)
      return 12;
  }
  MQCloseQueue(h);
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 4 || ymq_set_store_path(argv[1]) != 0)
    return 2;
  std::string cmd = argv[2];
  std::string queue = argv[3];
  int rc = 2;
  if (cmd == "send" && argc == 8)
    rc = sendMany(queue, std::atoi(argv[4]), argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
  else if (cmd == "recv" && argc == 7)
    rc = receiveAll(queue, std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  else if (cmd == "sendto" && argc == 7)
    rc = sendTo(queue, std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  else if (cmd == "drain" && argc == 4)
    rc = drain();
  else if (cmd == "create" && argc == 4)
  {
    HRESULT hr = MQ_OK;
    mqt::Create(queue, &hr);
    rc = hr == MQ_OK ? 0 : 3;
  }
  else if (cmd == "persist" && argc == 4)
    rc = persist(queue);
  ymq_shutdown();
  return rc;
}
