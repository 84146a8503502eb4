#ifndef YELVO_PLATFORM_YMQINTERNAL_H
#define YELVO_PLATFORM_YMQINTERNAL_H

#include <string>
#include <vector>

#include "platform/mq/YMQ.h"

namespace ymq_internal
{
// What a format name names.
struct Target
{
  enum Kind
  {
    kPrivateId,  // PRIVATE=<machine>\<id>
    kName,       // DIRECT=...\private$\<name>
    kMulticast   // MULTICAST=<a.b.c.d>:<port>
  };
  Kind kind = kName;
  unsigned long queueId = 0;
  std::u16string name;
  std::string multicast;
  bool journal = false;
  bool direct = false;
  // DIRECT=TCP: naming another computer; host is its address.
  bool remote = false;
  std::string host;
};

// Bounded length of a wide text; false when there is no NUL within limit.
bool WideLength(LPCWSTR s, size_t limit, size_t* n);
// ASCII case fold, as queue names compare.
std::u16string Fold(const std::u16string& s);
bool ValidQueueName(const std::u16string& name);
// "a.b.c.d:port" with a class-D address; *norm gets the canonical text.
bool ParseMulticast(const std::string& text, std::string* norm);
// This computer: YELVO_MQ_COMPUTER's name and addresses when set, else the
// host name.
std::vector<std::string> ComputerIdentity();
std::string ComputerName();
bool IsLocalHost(const std::string& host);

HRESULT ParsePathName(LPCWSTR path, std::u16string* name);
HRESULT ParseFormatName(LPCWSTR format, const std::string& machineGuid, Target* out);
}  // namespace ymq_internal

#endif
