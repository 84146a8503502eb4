#include "core/YLibrary.h"

#include <ace/ACE.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/Init_ACE.h>
#include <ace/OS_NS_sys_resource.h>
#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/Thread_Manager.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

#include "core/CY_YELVO_Logger.h"
#include "platform/proactor/YProactorFactory.h"

namespace
{
ACE_THR_FUNC_RETURN noop_thread(void*) { return 0; }

// ACE's epoll reactor lets go of its lock during an upcall, so a handler
// removed (or its timer cancelled) from another thread could still be inside
// that upcall when the removal returns. The library's owners rely on what the
// select reactor gives: a removal from another thread waits until the loop
// thread is out of its dispatch. This one keeps that: the loop thread holds
// m_dispatch around each handle_events; a removal from another thread wakes
// the loop, keeps it from starting another round, and takes m_dispatch. On
// the loop thread itself (from inside an upcall) a removal goes at once.
class YEpollReactor : public ACE_Dev_Poll_Reactor
{
public:
  explicit YEpollReactor(size_t size) : ACE_Dev_Poll_Reactor(size) {}

  int handle_events(ACE_Time_Value* t = 0) override
  {
    Round r(*this);
    return ACE_Dev_Poll_Reactor::handle_events(t);
  }
  int handle_events(ACE_Time_Value& t) override
  {
    Round r(*this);
    return ACE_Dev_Poll_Reactor::handle_events(t);
  }
  int alertable_handle_events(ACE_Time_Value* t = 0) override
  {
    Round r(*this);
    return ACE_Dev_Poll_Reactor::alertable_handle_events(t);
  }
  int alertable_handle_events(ACE_Time_Value& t) override
  {
    Round r(*this);
    return ACE_Dev_Poll_Reactor::alertable_handle_events(t);
  }
  int remove_handler(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) override
  {
    Exclusive x(*this);
    return ACE_Dev_Poll_Reactor::remove_handler(eh, mask);
  }
  int remove_handler(ACE_HANDLE h, ACE_Reactor_Mask mask) override
  {
    Exclusive x(*this);
    return ACE_Dev_Poll_Reactor::remove_handler(h, mask);
  }
  int remove_handler(const ACE_Handle_Set& set, ACE_Reactor_Mask mask) override
  {
    Exclusive x(*this);
    return ACE_Dev_Poll_Reactor::remove_handler(set, mask);
  }
  using ACE_Dev_Poll_Reactor::remove_handler;
  int cancel_timer(ACE_Event_Handler* eh, int dontCall = 1) override
  {
    Exclusive x(*this);
    return ACE_Dev_Poll_Reactor::cancel_timer(eh, dontCall);
  }
  int cancel_timer(long id, const void** arg = 0, int dontCall = 1) override
  {
    Exclusive x(*this);
    return ACE_Dev_Poll_Reactor::cancel_timer(id, arg, dontCall);
  }

private:
  // One round of the loop: not started while a removal waits.
  struct Round
  {
    explicit Round(YEpollReactor& r) : m_r(r)
    {
      {
        std::unique_lock<std::mutex> g(r.m_gate);
        r.m_cv.wait(g, [&] { return r.m_waiting == 0; });
      }
      r.m_dispatch.lock();
      r.m_loop.store(std::this_thread::get_id());
    }
    ~Round()
    {
      m_r.m_loop.store(std::thread::id());
      m_r.m_dispatch.unlock();
    }
    YEpollReactor& m_r;
  };

  // A removal from outside the loop: waits until the loop is out of its round.
  struct Exclusive
  {
    explicit Exclusive(YEpollReactor& r) : m_r(r), m_outside(r.m_loop.load() != std::this_thread::get_id())
    {
      if (!m_outside)
        return;
      {
        std::lock_guard<std::mutex> g(r.m_gate);
        ++r.m_waiting;
      }
      r.ACE_Dev_Poll_Reactor::notify();
      r.m_dispatch.lock();
    }
    ~Exclusive()
    {
      if (!m_outside)
        return;
      m_r.m_dispatch.unlock();
      {
        std::lock_guard<std::mutex> g(m_r.m_gate);
        --m_r.m_waiting;
      }
      m_r.m_cv.notify_all();
    }
    YEpollReactor& m_r;
    const bool m_outside;
  };

  std::recursive_mutex m_dispatch;
  std::mutex m_gate;
  std::condition_variable m_cv;
  int m_waiting = 0;  // under m_gate
  std::atomic<std::thread::id> m_loop{std::thread::id()};
};

std::mutex g_hooksLock;
// Never destroyed: the unload hook walks it after exit() has run the static
// destructors of everything built at run time.
std::vector<yelvo_internal::ShutdownHook>& hooks()
{
  static std::vector<yelvo_internal::ShutdownHook>* list = new std::vector<yelvo_internal::ShutdownHook>;
  return *list;
}
}  // namespace

void yelvo_internal::RegisterShutdownHook(ShutdownHook hook)
{
  std::lock_guard<std::mutex> guard(g_hooksLock);
  hooks().push_back(hook);
}

ACE_Reactor* yelvo_internal::NewReactor()
{
  // Sized for a limit the process may raise later, up to its hard limit.
  size_t size = static_cast<size_t>(std::max(ACE::max_handles(), 1024));
  rlimit lim;
  if (ACE_OS::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    size = std::max<size_t>(size, lim.rlim_max == RLIM_INFINITY ? size_t(MAX_REACTOR_HANDLES)
                                                                : static_cast<size_t>(lim.rlim_max));
  size = std::min<size_t>(size, MAX_REACTOR_HANDLES);
  ACE_Dev_Poll_Reactor* impl = new (std::nothrow) YEpollReactor(size);
  if (impl == nullptr)
    return nullptr;
  ACE_Reactor* r = new (std::nothrow) ACE_Reactor(impl, true);
  if (r == nullptr)
    delete impl;
  return r;
}

void yelvo_library_init()
{
  ACE::init();
  // ACE makes a thread-exit singleton lazily, double-checked, in each thread
  // it starts. One thread started and joined here makes it before the
  // library's own threads, which would otherwise race on it.
  ACE_thread_t warm;
  if (ACE_Thread_Manager::instance()->spawn(noop_thread, nullptr, THR_NEW_LWP | THR_JOINABLE, &warm) != -1)
    ACE_Thread_Manager::instance()->join(warm);
  // The process-wide proactor is ours, with completion-port behaviour.
  yelvo_platform::InstallProcessProactor();
  // So is the process-wide reactor: the epoll one, before anything asks
  // ACE for its default (select) reactor.
  if (ACE_Reactor* r = yelvo_internal::NewReactor())
    delete ACE_Reactor::instance(r, 1);
  static const char kInit[] = "YELVO initialization";
  CY_YELVO_Logger* logger = CY_YELVO_Logger::instance();
  if (logger != nullptr)
    logger->log_Activity("DllMain", "YNULL", 0, -1, YLOG_INFO, kInit, sizeof kInit - 1, 0);
}

void yelvo_library_fini()
{
  std::vector<yelvo_internal::ShutdownHook> run;
  {
    std::lock_guard<std::mutex> guard(g_hooksLock);
    run.swap(hooks());
  }
  for (auto it = run.rbegin(); it != run.rend(); ++it)
    (*it)();
  // Left to ACE's exit-time cleanup these singletons hang; close them first.
  ACE_Proactor::close_singleton();
  ACE_Reactor::close_singleton();
  CY_YELVO_Logger::cleanup_ActivityLogger();
  ACE::fini();
}
