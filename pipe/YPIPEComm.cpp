/*
 * Chooses one of twelve pipe classes from the record and forwards calls to it. When a record
 * selects a class, Initialize lets go of the held variant, builds the next one and initialises it.
 * A variant still in service is moved to a process-wide list instead of being deleted, and a
 * shutdown hook later stops and frees what the list holds. The list has a lock because all pipe
 * fronts share it.
 */
#include "pipe/YPIPEComm.h"

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <new>
#include <vector>

#include "core/YLibrary.h"
#include "pipe/YPIPEComm_Strategy.h"
#include "pipe/YPIPEComm_Oneshot.h"

namespace
{
// Variants still in service when their front let go of them. Built once on
// the heap and never destroyed: their connections stay in service.
struct Retained
{
  ACE_Thread_Mutex lock;
  std::vector<YComm_Impl*> variants;  // each a YPipeVariant
};
Retained& retained()
{
  static Retained* r = new Retained;
  return *r;
}

// At the library's stop, the end of their life: out of service and freed
// while the loops and the completion layer they use still exist.
void releaseRetained()
{
  std::vector<YComm_Impl*> all;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(retained().lock);
    // Swapping empties the shared list at once and lets the lock go before the variants are
    // stopped, so stopping one can't deadlock on this lock.
    all.swap(retained().variants);
  }
  // Newest first, so a variant goes before those retained earlier.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
  {
    static_cast<YPipeVariant*>(*it)->stopAtLibraryEnd();
    delete *it;
  }
}
}  // namespace

YPIPEComm::YPIPEComm(YCommFactoryConfigData* config)
  : m_pipeType(config != nullptr ? config->GetPipeType() : PIPE_TYPE(0))
{
  m_config = config;
}

YPIPEComm::~YPIPEComm() { releaseVariant(); }

void YPIPEComm::releaseVariant()
{
  if (m_impl == nullptr)
    return;
  YPipeVariant* v = dynamic_cast<YPipeVariant*>(m_impl);
  if (v != nullptr && v->inService())
  {
    ACE_Guard<ACE_Thread_Mutex> guard(retained().lock);
    // The first entry registers the hook and later ones rely on it; once the hook has emptied the
    // list, a new entry registers it again.
    if (retained().variants.empty())
      yelvo_internal::RegisterShutdownHook(releaseRetained);
    retained().variants.push_back(m_impl);
  }
  else
  {
    delete m_impl;
  }
  m_impl = nullptr;
}

YComm_Impl* YPIPEComm::makeVariant() const
{
  const int impl = m_config->GetImplType();
  const int pipe = m_config->GetPipeType();
  const int role = m_config->GetCommType();
  if ((pipe != PIPE_NAMED && pipe != PIPE_USER) || (role != COMM_CLIENT && role != COMM_SERVER))
    return nullptr;
  const bool named = pipe == PIPE_NAMED;
  const bool client = role == COMM_CLIENT;
  switch (impl)
  {
    case IMPL_ASYNCH:
      // Client and server are different classes, so one arm is cast to the base to give the
      // conditional a common type.
      if (named)
        return client ? static_cast<YComm_Impl*>(new (std::nothrow) YSPIPEComm_Asynch_Client)
                      : new (std::nothrow) YSPIPEComm_Asynch_Server;
      return client ? static_cast<YComm_Impl*>(new (std::nothrow) YUPIPEComm_Asynch_Client)
                    : new (std::nothrow) YUPIPEComm_Asynch_Server;
    case IMPL_STRATEGY:
      if (named)
        return client ? static_cast<YComm_Impl*>(new (std::nothrow) YSPIPEComm_Strategy_Client)
                      : new (std::nothrow) YSPIPEComm_Strategy_Server;
      return client ? static_cast<YComm_Impl*>(new (std::nothrow) YUPIPEComm_Strategy_Client)
                    : new (std::nothrow) YUPIPEComm_Strategy_Server;
    case IMPL_ONESHOT:
      if (named)
        return client ? static_cast<YComm_Impl*>(new (std::nothrow) YSPIPEComm_Oneshot_Client)
                      : new (std::nothrow) YSPIPEComm_Oneshot_Server;
      return client ? static_cast<YComm_Impl*>(new (std::nothrow) YUPIPEComm_Oneshot_Client)
                    : new (std::nothrow) YUPIPEComm_Oneshot_Server;
    default:
      return nullptr;
  }
}

// Whether the record selects a variant at all (an allocation may still fail).
static bool selects(const YCommFactoryConfigData* c)
{
  const int impl = c->GetImplType();
  const int pipe = c->GetPipeType();
  const int role = c->GetCommType();
  // Keep this test in step with makeVariant: a combination accepted here but refused there would
  // drop the held variant and leave none.
  return (impl == IMPL_ASYNCH || impl == IMPL_STRATEGY || impl == IMPL_ONESHOT) &&
         (pipe == PIPE_NAMED || pipe == PIPE_USER) && (role == COMM_CLIENT || role == COMM_SERVER);
}

int YPIPEComm::Initialize(YCommFactoryConfigData* config)
{
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;
  m_pipeType = m_config->GetPipeType();
  // A record with pipe type 1 and role 4 fails this test whatever its implementation type, so the
  // held variant stays and is initialised again with that record.
  if (selects(m_config))
  {
    // The old variant goes before the new one is allocated, so if the allocation fails, m_impl is
    // null and the call gives -1.
    releaseVariant();
    m_impl = makeVariant();
  }
  if (m_impl == nullptr)
    return -1;
  return m_impl->Initialize(m_config);
}

int YPIPEComm::DeInitialize() { return m_impl ? m_impl->DeInitialize() : -1; }

int YPIPEComm::Read(unsigned char*& data, unsigned int& length, void* handle)
{
  return m_impl ? m_impl->Read(data, length, handle) : -1;
}
int YPIPEComm::Write(unsigned char* const data, unsigned int length, void* handle)
{
  return m_impl ? m_impl->Write(data, length, handle) : -1;
}
int YPIPEComm::AsynchRead(AsynchReadCallback callback, bool flag)
{
  return m_impl ? m_impl->AsynchRead(callback, flag) : -1;
}
int YPIPEComm::AsynchWrite(AsynchWriteCallback callback, bool flag)
{
  return m_impl ? m_impl->AsynchWrite(callback, flag) : -1;
}
