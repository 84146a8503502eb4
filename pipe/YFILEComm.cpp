/*
 * Creates, replaces and lets go of the strategy object behind the file front. Initialize acts on
 * the record's implementation type, then passes the call on to the object it holds. Release
 * deletes a closed object and parks an open one in a list guarded by g_retainedLock.
 */
#include "pipe/YFILEComm.h"

#include <mutex>
#include <new>
#include <vector>

#include "pipe/YFILEComm_Strategy.h"

namespace
{
std::mutex g_retainedLock;
std::vector<YComm_Impl*>& retained()
{
  static std::vector<YComm_Impl*>* list = new std::vector<YComm_Impl*>;
  return *list;
}
}  // namespace

YFILEComm::YFILEComm(YCommFactoryConfigData* config) { m_config = config; }

YFILEComm::~YFILEComm()
{
  Release(m_impl);
  m_impl = nullptr;
}

void YFILEComm::Release(YComm_Impl* impl)
{
  if (impl == nullptr)
    return;
  // The cast holds because Initialize stores only YFILEComm_Strategy objects in m_impl.
  if (!static_cast<YFILEComm_Strategy*>(impl)->IsOpen())
  {
    delete impl;
    return;
  }
  std::lock_guard<std::mutex> guard(g_retainedLock);
  retained().push_back(impl);
}

int YFILEComm::RetainedCount()
{
  std::lock_guard<std::mutex> guard(g_retainedLock);
  return static_cast<int>(retained().size());
}

int YFILEComm::Initialize(YCommFactoryConfigData* config)
{
  if (config != nullptr)
    m_config = config;
  if (m_config == nullptr)
    return -1;
  switch (m_config->GetImplType())
  {
    case IMPL_ASYNCH:
    case IMPL_ONESHOT:
      return -1;
    case IMPL_STRATEGY:
    {
      YComm_Impl* fresh = new (std::nothrow) YFILEComm_Strategy;
      if (fresh == nullptr)
        return -1;
      // The new object exists before the old one is released, so a failed allocation leaves the
      // old one in place.
      Release(m_impl);
      m_impl = fresh;
      break;
    }
    default:
      break;
  }
  return m_impl != nullptr ? m_impl->Initialize(m_config) : -1;
}

int YFILEComm::DeInitialize() { return m_impl != nullptr ? m_impl->DeInitialize() : -1; }
