#ifndef YELVO_INCLUDES_YSTRATEGYHANDLERS_H
#define YELVO_INCLUDES_YSTRATEGYHANDLERS_H

// The handle map of a strategy acceptor or connector, with the steps both
// share: binding a new handler as it is activated, retiring an earlier
// handler whose descriptor number was handed out again, undoing a failed
// activation, and the walks the transports make (WriteAll, Close).
//
// Threads and locks: everything here takes the map's lock (a YLock, so a
// holder may take it again) only for map changes and copies; sends, closes
// and waits run outside it.
//
// A handler is "activating" from its bind until its concurrency strategy has
// returned. Walks skip it: the strategy may still be switching its mode (a
// proactor, a thread) on the accepting or connecting thread. Look-ups by
// handle (Write, CloseConnection) find it at once, so a reply from inside its
// first callback reaches it.
//
// Lifetime: the map entry holds one reference (YAbstractAC); a walk holds one
// per handler until it ends, so a handler it visits, and its descriptor, stay
// valid even if the connection is closed meanwhile.

#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>
#include <ace/OS_NS_unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "yelvo_includes/YAbstractAC.h"

template <class SH>
class YStrategyHandlers;

// Hands a new handler its map when its type takes one (owner(map*)): such a
// handler leaves the map by itself when its connection ends. Other handler
// types stay mapped until their owner unmaps them.
template <class SH, class = void>
struct YStrategyOwnerHook
{
  static void set(SH*, YStrategyHandlers<SH>*) {}
};
template <class SH>
struct YStrategyOwnerHook<SH, decltype(std::declval<SH&>().owner(static_cast<YStrategyHandlers<SH>*>(nullptr)))>
{
  static void set(SH* sh, YStrategyHandlers<SH>* map) { sh->owner(map); }
};

template <class SH>
class YStrategyHandlers : public YAbstractAC<SH>
{
public:
  typedef typename YAbstractAC<SH>::HandlerMap HandlerMap;
  typedef typename YAbstractAC<SH>::HandlerMapIterator HandlerMapIterator;

  // Every mapped handler that is not activating, held.
  std::vector<YHandlerRef<SH> > snapshot()
  {
    std::vector<YHandlerRef<SH> > out;
    HandlerMap* map = this->getHandlerMap();
    if (map == nullptr)
      return out;
    YLockGuard guard(map->mutex());
    out.reserve(map->current_size());
    for (HandlerMapIterator it = map->begin(); it != map->end(); ++it)
    {
      SH* sh = (*it).int_id_;
      if (std::find(m_activating.begin(), m_activating.end(), sh) != m_activating.end())
        continue;
      sh->hold_ref();
      out.emplace_back(sh);
    }
    return out;
  }

  // Unbinds h only while it still maps to sh (a new connection may have
  // taken the number since). 0, or -1 when it did not.
  int unbind_if(ACE_HANDLE h, SH* sh)
  {
    HandlerMap* map = this->getHandlerMap();
    if (map == nullptr)
      return -1;
    {
      YLockGuard guard(map->mutex());
      SH* cur = nullptr;
      if (map->find(h, cur) != 0 || cur != sh)
        return -1;
    }
    return this->unbind_handler(h);
  }

  // Waits, bounded, until no thread of the handler's own runs (thread
  // mode). The caller holds a reference, so the handler is there to ask.
  static bool wait_threads(SH* sh, int ms = 5000)
  {
    ACE_Thread_Manager* tm = sh->thr_mgr();
    if (tm == nullptr)
      return true;
    for (int i = 0; i < ms && tm->num_threads_in_task(sh) > 0; ++i)
      ACE_OS::sleep(ACE_Time_Value(0, 1000));
    return tm->num_threads_in_task(sh) == 0;
  }

protected:
  // Binds sh under h as an activating handler, with the current callbacks.
  // An earlier handler still mapped under h is unbound and forgets the
  // number (which now belongs to sh); it comes back in stale, with the map's reference, for retire(). -1 when sh could
  // not be bound.
  int bind_activating(ACE_HANDLE h, SH* sh, SH*& stale)
  {
    stale = nullptr;
    HandlerMap* map = this->getHandlerMap();
    if (map == nullptr)
      return -1;
    YLockGuard guard(map->mutex());
    SH* old = nullptr;
    if (map->find(h, old) == 0 && old != nullptr && old != sh)
    {
      map->unbind(h);
      old->peer().set_handle(ACE_INVALID_HANDLE);
      stale = old;
    }
    if (this->bind_handler(h, sh) == -1)
      return -1;
    sh->setReadCallback(this->getReadCallback());
    sh->setWriteCallback(this->getWriteCallback());
    m_activating.push_back(sh);
    return 0;
  }

  // The activation's outcome. On failure the handler is unbound and stopped;
  // the map's reference goes (the caller's stays).
  void activation_done(ACE_HANDLE h, SH* sh, bool ok)
  {
    HandlerMap* map = this->getHandlerMap();
    if (map != nullptr)
    {
      YLockGuard guard(map->mutex());
      m_activating.erase(std::remove(m_activating.begin(), m_activating.end(), sh), m_activating.end());
    }
    if (ok)
      return;
    sh->close_connection();
    unbind_if(h, sh);
  }

  // An earlier handler bind_activating took out, before the new one under
  // h is activated: out of its reactor (whose registration under h is still
  // its own), stopped without touching the descriptor, and released. Runs
  // outside the map's lock: leaving a reactor from another thread waits for
  // its dispatch, which may be waiting for the map.
  static void retire(SH* stale, ACE_HANDLE h)
  {
    if (stale == nullptr)
      return;
    if (ACE_Reactor* r = stale->reactor())
      r->remove_handler(h, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    stale->close_connection();
    stale->release_ref();
  }

private:
  std::vector<SH*> m_activating;  // under the map's lock
};

#endif
