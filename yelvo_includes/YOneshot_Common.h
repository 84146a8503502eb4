#ifndef YELVO_YELVO_INCLUDES_YONESHOT_COMMON_H
#define YELVO_YELVO_INCLUDES_YONESHOT_COMMON_H

// What the one-shot acceptor and connector share: map snapshots, the
// compare-and-unbind that handlers ask for when their connection ends, the
// service-entry argument rules, and the SIGINT trampoline of those entries.

#include <ace/Reactor.h>
#include <ace/Sig_Adapter.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "yelvo_includes/YAbstractAC.h"

namespace yelvo_oneshot
{
// Every mapped handler, each held by a reference, taken under the map's lock.
template <class SH>
std::vector<YHandlerRef<SH> > Snapshot(YAbstractAC<SH>& ac)
{
  std::vector<YHandlerRef<SH> > out;
  typename YAbstractAC<SH>::HandlerMap* map = ac.getHandlerMap();
  if (map == nullptr)
    return out;
  YLockGuard guard(map->mutex());
  out.reserve(map->current_size());
  for (typename YAbstractAC<SH>::HandlerMapIterator it = map->begin(); it != map->end(); ++it)
  {
    (*it).int_id_->hold_ref();
    out.emplace_back((*it).int_id_);
  }
  return out;
}

// Unbinds h only while it still maps to sh.
template <class SH>
void UnbindIfSame(YAbstractAC<SH>& ac, ACE_HANDLE h, const void* sh)
{
  typename YAbstractAC<SH>::HandlerMap* map = ac.getHandlerMap();
  if (map == nullptr)
    return;
  YLockGuard guard(map->mutex());
  SH* current = nullptr;
  if (map->find(h, current) == 0 && static_cast<const void*>(current) == sh)
    ac.unbind_handler(h);
}

// Closes every mapped handler (each unbinds itself).
template <class SH>
void CloseAll(YAbstractAC<SH>& ac)
{
  std::vector<YHandlerRef<SH> > all = Snapshot(ac);
  for (YHandlerRef<SH>& h : all)
    h->close_connection();
}

// The service entries' arguments: argv[1] the address (default given),
// argv[2] the time-out in whole seconds (default 5), reactor mode from argc 4.
struct ServiceArgs
{
  std::string address;
  long timeoutSeconds = 5;
  bool reactorMode = false;
};

// 0, or -1 (EINVAL) for a time-out that is not a non-negative decimal number
// or an empty address.
inline int ParseServiceArgs(int argc, char* argv[], const char* defaultAddress, ServiceArgs& out)
{
  out = ServiceArgs();
  out.address = defaultAddress;
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr)
    out.address = argv[1];
  if (out.address.empty())
  {
    errno = EINVAL;
    return -1;
  }
  if (argc >= 3 && argv != nullptr && argv[2] != nullptr)
  {
    const char* text = argv[2];
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || end == nullptr || *end != '\0' || errno != 0 || v < 0 || v > 86400)
    {
      errno = EINVAL;
      return -1;
    }
    out.timeoutSeconds = v;
  }
  out.reactorMode = argc >= 4;
  return 0;
}

// The SIGINT action of the service entries: ends the process-wide reactor's
// loop (a real three-argument handler, no function-pointer cast).
inline void EndReactorLoopOnSignal(int, siginfo_t*, ucontext_t*) { ACE_Reactor::end_event_loop(); }
}  // namespace yelvo_oneshot

#endif
