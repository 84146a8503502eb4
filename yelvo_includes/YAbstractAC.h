#ifndef YELVO_YELVO_INCLUDES_YABSTRACTAC_H
#define YELVO_YELVO_INCLUDES_YABSTRACTAC_H

// What every acceptor and connector of the stream framework shares: the map
// from connection handle to handler and the two callbacks the application
// registered, which it pushes into every mapped handler.
//
// SH derives from YAbstractAC_Svc_Handler (setReadCallback, setWriteCallback,
// hold_ref, release_ref).
//
// The map (1024 buckets) is locked by a YLock: its own bind, find and unbind
// take it, and so does everything here that walks or looks up, so a holder
// may take it again on the same thread. Entries go in and out through
// bind_handler and unbind_handler only: each entry holds one reference to its
// handler. Removing an entry, or destroying the map, drops that reference; it
// neither closes the stream nor frees a handler that anything else still
// holds (see the lifetime rule in YAbstractAC_Svc_Handler.h).
//
// Callbacks: setReadCallback / setWriteCallback store the callback (null when
// enable is false) and then set the stored value into every mapped handler,
// under the map's lock, so a walk never races a bind or an unbind. Handlers
// mapped later get the stored callbacks only if their maker copies them in.

#include <ace/Functor_T.h>
#include <ace/Hash_Map_Manager_T.h>

#include <atomic>
#include <memory>
#include <new>

#include "YComm.h"
#include "core/CYLogLimiter.h"
#include "core/YLock.h"
#include "yelvo_includes/YAbstractAC_Svc_Handler.h"

template <class SH>
class YAbstractAC
{
public:
  enum { MAP_BUCKETS = 1024 };
  typedef ACE_Hash_Map_Manager_Ex<ACE_HANDLE, SH*, ACE_Hash<ACE_HANDLE>, ACE_Equal_To<ACE_HANDLE>, YLock> HandlerMap;
  typedef ACE_Hash_Map_Iterator_Ex<ACE_HANDLE, SH*, ACE_Hash<ACE_HANDLE>, ACE_Equal_To<ACE_HANDLE>, YLock>
      HandlerMapIterator;
  typedef ACE_Hash_Map_Entry<ACE_HANDLE, SH*> HandlerMapEntry;

  YAbstractAC() : m_map(nullptr), m_readCallback(nullptr), m_writeCallback(nullptr)
  {
    m_map = new (std::nothrow) HandlerMap(MAP_BUCKETS);
    // Without one the handlers report unbounded. A failed reset frees it.
    try
    {
      m_peerLimiter.reset(new (std::nothrow) CYLogLimiter(CYLogLimiter::AceWriter));
    }
    catch (...)
    {
    }
  }

  // Drops the map's references and frees the map.
  virtual ~YAbstractAC()
  {
    if (m_map == nullptr)
      return;
    {
      YLockGuard guard(m_map->mutex());
      for (HandlerMapIterator it = m_map->begin(); it != m_map->end(); ++it)
        (*it).int_id_->release_ref();
      m_map->unbind_all();
    }
    delete m_map;
  }

  // Null only when the map could not be made.
  HandlerMap* getHandlerMap() { return m_map; }

  void setReadCallback(AsynchReadCallback cb, bool enable)
  {
    m_readCallback.store(enable ? cb : nullptr);
    if (m_map == nullptr)
      return;
    YLockGuard guard(m_map->mutex());
    const AsynchReadCallback stored = m_readCallback.load();
    for (HandlerMapIterator it = m_map->begin(); it != m_map->end(); ++it)
      (*it).int_id_->setReadCallback(stored);
  }

  void setWriteCallback(AsynchWriteCallback cb, bool enable)
  {
    m_writeCallback.store(enable ? cb : nullptr);
    if (m_map == nullptr)
      return;
    YLockGuard guard(m_map->mutex());
    const AsynchWriteCallback stored = m_writeCallback.load();
    for (HandlerMapIterator it = m_map->begin(); it != m_map->end(); ++it)
      (*it).int_id_->setWriteCallback(stored);
  }

  AsynchReadCallback getReadCallback() const { return m_readCallback.load(); }
  AsynchWriteCallback getWriteCallback() const { return m_writeCallback.load(); }

  // Maps h to sh and takes the entry's reference. 0 when bound, 1 when h is
  // already mapped (nothing changes, no reference taken), -1 on failure.
  int bind_handler(ACE_HANDLE h, SH* sh)
  {
    if (m_map == nullptr || sh == nullptr)
      return -1;
    YLockGuard guard(m_map->mutex());
    const int rc = m_map->bind(h, sh);
    if (rc == 0)
    {
      sh->hold_ref();
      sh->setPeerLimiter(m_peerLimiter);
    }
    return rc;
  }

  // Removes h and drops the entry's reference (which may free the handler).
  // 0, or -1 when h was not mapped.
  int unbind_handler(ACE_HANDLE h)
  {
    if (m_map == nullptr)
      return -1;
    SH* sh = nullptr;
    {
      YLockGuard guard(m_map->mutex());
      if (m_map->unbind(h, sh) != 0)
        return -1;
    }
    sh->release_ref();
    return 0;
  }

  // The handler mapped to h, with a reference taken under the map's lock so
  // that it outlives the caller's use even if it is unbound meanwhile.
  YHandlerRef<SH> find_and_hold(ACE_HANDLE h)
  {
    if (m_map == nullptr)
      return YHandlerRef<SH>();
    YLockGuard guard(m_map->mutex());
    SH* sh = nullptr;
    if (m_map->find(h, sh) != 0 || sh == nullptr)
      return YHandlerRef<SH>();
    sh->hold_ref();
    return YHandlerRef<SH>(sh);
  }

private:
  YAbstractAC(const YAbstractAC&) = delete;
  YAbstractAC& operator=(const YAbstractAC&) = delete;

  HandlerMap* m_map;
  std::atomic<AsynchReadCallback> m_readCallback;
  std::atomic<AsynchWriteCallback> m_writeCallback;
  // Shared with the mapped handlers, which may outlive this object.
  std::shared_ptr<CYLogLimiter> m_peerLimiter;
};

#endif
