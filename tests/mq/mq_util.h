#ifndef YELVO_TESTS_MQ_UTIL_H
#define YELVO_TESTS_MQ_UTIL_H

#include <string>
#include <utility>
#include <vector>

#include "platform/mq/YMQ.h"
#include "platform/mq/YMQTest.h"

namespace mqt
{
std::u16string W(const std::string& s);
std::string N(const std::u16string& s);
std::u16string PathOf(const std::string& queue);  // .\private$\<queue>

// Creates the queue and returns its format name ("" on failure; *hr the result).
std::u16string Create(const std::string& queue, HRESULT* hr = nullptr);
std::u16string FormatOf(const std::string& queue);
QUEUEHANDLE Open(const std::u16string& format, DWORD access, HRESULT* hr = nullptr);

struct Msg
{
  std::string body;
  std::u16string label;
  unsigned long app = 0;
  int priority = 3;
  int delivery = 0;
};
HRESULT Send(QUEUEHANDLE h, const Msg& m);

// Receive properties over owned buffers.
struct RecvProps
{
  explicit RecvProps(ULONG bodyRoom = 1024, ULONG labelRoom = 64);
  MSGPROPID ids[7];
  MQPROPVARIANT vars[7];
  HRESULT status[7];
  MQMSGPROPS props;
  std::vector<unsigned char> body;
  std::vector<WCHAR> label;
  void reset();  // label length back to the buffer size
  std::string Body() const;
  std::u16string Label() const;
  ULONG BodySize() const { return vars[1].ulVal; }
  ULONG LabelLen() const { return vars[3].ulVal; }
  ULONG App() const { return vars[0].ulVal; }
  int Priority() const { return vars[5].bVal; }
  int Delivery() const { return vars[6].bVal; }
};
HRESULT Receive(QUEUEHANDLE h, DWORD timeout, DWORD action, HANDLE cursor, RecvProps* p);

// Runs the helper program; returns its pid (or -1).
int Spawn(const std::vector<std::string>& args, const std::string& stdoutFile = std::string());
// The same with NAME=value overrides (value empty: removed) of this process's environment.
int SpawnEnv(const std::vector<std::pair<std::string, std::string>>& env,
             const std::vector<std::string>& args, const std::string& stdoutFile = std::string());
// Waits for pid at most seconds; kills it when it is late. Returns the exit status or -1.
int WaitChild(int pid, int seconds);
std::vector<std::string> ReadLines(const std::string& file);
}  // namespace mqt

#endif
