#ifndef YELVO_TESTS_PIPE_PLATFORM_ACE_SUPPORT_H
#define YELVO_TESTS_PIPE_PLATFORM_ACE_SUPPORT_H

// ACE service handlers and a private reactor thread for the tests that run
// the pipe transport inside ACE's acceptor and connector templates.

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <thread>

namespace pipet
{
// Echoes what it reads; the reactor calls it.
template <class STREAM>
class EchoHandler : public ACE_Svc_Handler<STREAM, ACE_NULL_SYNCH>
{
public:
  explicit EchoHandler(ACE_Thread_Manager* tm = nullptr)
    : ACE_Svc_Handler<STREAM, ACE_NULL_SYNCH>(tm)
  {
  }
  int handle_input(ACE_HANDLE) override
  {
    char buf[4096];
    ssize_t n = this->peer().recv(buf, sizeof buf);
    if (n <= 0)
      return -1;
    return this->peer().send_n(buf, static_cast<size_t>(n)) == n ? 0 : -1;
  }
};

// A client end that the test drives by hand.
template <class STREAM>
class ClientHandler : public ACE_Svc_Handler<STREAM, ACE_NULL_SYNCH>
{
public:
  int open(void*) override { return 0; }
};

class ReactorThread
{
public:
  ReactorThread() : m_reactor(new ACE_Select_Reactor, true)
  {
    m_thread = std::thread([this] {
      m_reactor.owner(ACE_Thread::self());
      m_reactor.run_reactor_event_loop();
    });
  }
  ~ReactorThread() { Stop(); }
  void Stop()
  {
    if (m_thread.joinable())
    {
      m_reactor.end_reactor_event_loop();
      m_thread.join();
    }
  }
  ACE_Reactor* reactor() { return &m_reactor; }

private:
  ACE_Reactor m_reactor;
  std::thread m_thread;
};

}  // namespace pipet

#endif
