/*
 * Wraps the C message-queue calls so that tests can work with strings, a Msg and owned receive
 * buffers, and runs the helper program as a child process. A queue name becomes a path in PathOf,
 * Create or FormatOf turns that into a format name, and Open turns the format name into a handle
 * for Send or Receive. Received data stays in the RecvProps until the next Receive into it. A pid
 * from Spawn or SpawnEnv goes to WaitChild, which reaps the child.
 */
#include "mq_util.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

#ifndef MQ_HELPER_PATH
#define MQ_HELPER_PATH ""
#endif

namespace mqt
{
std::u16string W(const std::string& s)
{
  std::u16string w;
  // Each byte becomes one character, with no UTF-8 decoding. Going through unsigned char turns
  // byte 0xE9 into U+00E9, where a signed char would be extended to 0xFFE9.
  for (unsigned char c : s)
    w += static_cast<char16_t>(c);
  return w;
}

std::string N(const std::u16string& s)
{
  std::string n;
  for (char16_t c : s)
    n += static_cast<char>(c);
  return n;
}

std::u16string PathOf(const std::string& queue) { return W(".\\private$\\" + queue); }

std::u16string Create(const std::string& queue, HRESULT* hr)
{
  std::u16string path = PathOf(queue);
  std::u16string label = W("private$\\" + queue);
  QUEUEPROPID ids[2] = {PROPID_Q_PATHNAME, PROPID_Q_LABEL};
  MQPROPVARIANT vars[2];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_LPWSTR;
  vars[0].pwszVal = &path[0];
  vars[1].vt = VT_LPWSTR;
  vars[1].pwszVal = &label[0];
  HRESULT status[2];
  MQQUEUEPROPS props{2, ids, vars, status};
  WCHAR fmt[256] = {0};
  DWORD len = 256;
  HRESULT r = MQCreateQueue(nullptr, &props, fmt, &len);
  if (hr != nullptr)
    *hr = r;
  // Only MQ_OK returns the name, so an informational success also gives an empty string; hr tells
  // it from a failure.
  return r == MQ_OK ? std::u16string(fmt) : std::u16string();
}

std::u16string FormatOf(const std::string& queue)
{
  std::u16string path = PathOf(queue);
  WCHAR fmt[256] = {0};
  DWORD len = 256;
  if (MQPathNameToFormatName(path.c_str(), fmt, &len) != MQ_OK)
    return std::u16string();
  return fmt;
}

QUEUEHANDLE Open(const std::u16string& format, DWORD access, HRESULT* hr)
{
  QUEUEHANDLE h = nullptr;
  HRESULT r = MQOpenQueue(format.c_str(), access, MQ_DENY_NONE, &h);
  if (hr != nullptr)
    *hr = r;
  return r == MQ_OK ? h : nullptr;
}

HRESULT Send(QUEUEHANDLE h, const Msg& m)
{
  // The properties take writable pointers, so m's strings are copied, and the copies live until
  // the call returns. vars[i] must describe ids[i].
  std::u16string label = m.label;
  std::string body = m.body;
  MSGPROPID ids[5] = {PROPID_M_APPSPECIFIC, PROPID_M_BODY, PROPID_M_LABEL, PROPID_M_PRIORITY,
                      PROPID_M_DELIVERY};
  MQPROPVARIANT vars[5];
  std::memset(vars, 0, sizeof vars);
  vars[0].vt = VT_UI4;
  vars[0].ulVal = static_cast<ULONG>(m.app);
  vars[1].vt = VT_VECTOR | VT_UI1;
  vars[1].caub.cElems = static_cast<ULONG>(body.size());
  vars[1].caub.pElems = reinterpret_cast<UCHAR*>(&body[0]);
  vars[2].vt = VT_LPWSTR;
  vars[2].pwszVal = &label[0];
  vars[3].vt = VT_UI1;
  vars[3].bVal = static_cast<UCHAR>(m.priority);
  vars[4].vt = VT_UI1;
  vars[4].bVal = static_cast<UCHAR>(m.delivery);
  HRESULT status[5];
  MQMSGPROPS props{5, ids, vars, status};
  return MQSendMessage(h, &props, MQ_NO_TRANSACTION);
}

RecvProps::RecvProps(ULONG bodyRoom, ULONG labelRoom) : body(bodyRoom ? bodyRoom : 1), label(labelRoom ? labelRoom : 1)
{
  std::memset(vars, 0, sizeof vars);
  ids[0] = PROPID_M_APPSPECIFIC;
  vars[0].vt = VT_UI4;
  ids[1] = PROPID_M_BODY_SIZE;
  vars[1].vt = VT_UI4;
  ids[2] = PROPID_M_BODY;
  vars[2].vt = VT_VECTOR | VT_UI1;
  vars[2].caub.cElems = bodyRoom;
  vars[2].caub.pElems = body.data();
  ids[3] = PROPID_M_LABEL_LEN;
  vars[3].vt = VT_UI4;
  ids[4] = PROPID_M_LABEL;
  vars[4].vt = VT_LPWSTR;
  vars[4].pwszVal = label.data();
  ids[5] = PROPID_M_PRIORITY;
  vars[5].vt = VT_NULL;
  ids[6] = PROPID_M_DELIVERY;
  vars[6].vt = VT_NULL;
  // props points at this object's own arrays, and vars at its vectors, so use the object where it
  // was built and don't resize body or label.
  props = MQMSGPROPS{7, ids, vars, status};
  vars[3].ulVal = labelRoom;
  reset();
}

void RecvProps::reset() { vars[3].ulVal = static_cast<ULONG>(label.size()); }

std::string RecvProps::Body() const
{
  // After an overflow the size is that of the whole message: a body of 10 bytes with room for 4
  // gives 4 here, which keeps the read inside the buffer.
  size_t n = std::min<size_t>(vars[1].ulVal, body.size());
  return std::string(reinterpret_cast<const char*>(body.data()), n);
}

std::u16string RecvProps::Label() const { return std::u16string(label.data()); }

HRESULT Receive(QUEUEHANDLE h, DWORD timeout, DWORD action, HANDLE cursor, RecvProps* p)
{
  // A receive overwrites the label length with the length found, so the room must be stated again
  // first. After the label "abcdef" it would hold 7, and a buffer of 64 would pass as one of 7.
  p->reset();
  return MQReceiveMessage(h, timeout, action, &p->props, nullptr, nullptr, cursor,
                          MQ_NO_TRANSACTION);
}

int Spawn(const std::vector<std::string>& args, const std::string& stdoutFile)
{
  return SpawnEnv({}, args, stdoutFile);
}

int SpawnEnv(const std::vector<std::pair<std::string, std::string>>& env,
             const std::vector<std::string>& args, const std::string& stdoutFile)
{
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e)
  {
    std::string v = *e;
    bool replaced = false;
    // The name is compared together with its "=", so an override of PATH drops PATH=/bin but
    // leaves PATHEXT=x. An override with an empty value is dropped here and not added back below.
    for (const auto& o : env)
      if (v.compare(0, o.first.size() + 1, o.first + "=") == 0)
        replaced = true;
    if (!replaced)
      vars.push_back(v);
  }
  for (const auto& o : env)
    if (!o.second.empty())
      vars.push_back(o.first + "=" + o.second);
  // Pointers are taken only once vars is complete, since a push_back could move the strings.
  std::vector<char*> envp;
  for (auto& v : vars)
    envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::vector<std::string> all;
  all.push_back(MQ_HELPER_PATH);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitChild(int pid, int seconds)
{
  // Polls about every 10 ms, so 2 seconds means 200 tries. With 0 the loop is skipped and the
  // child is killed at once.
  for (int i = 0; i < seconds * 100; ++i)
  {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0)
      return -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return -1;
}

std::vector<std::string> ReadLines(const std::string& file)
{
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}
}  // namespace mqt
