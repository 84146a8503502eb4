#ifndef YELVO_PIPE_YPIPE_SVC_HANDLER_H
#define YELVO_PIPE_YPIPE_SVC_HANDLER_H

// The pipe variants' stream handlers: the stream handler, told once when its
// connection ends by itself (peer close, failed receive, broken stream),
// after its one zero-length call, so that it leaves its owner's map and its
// descriptor and buffers go as soon as nothing else holds it. Until that
// call returns the handle is valid; afterwards it is unknown (and its number
// may come back for a new connection).
//
// Where the end is seen, by mode:
//   reactor:  handle_input's last receive (-1); the reactor's handle_close
//             that follows takes the handler out of the reactor;
//   thread:   svc has returned; the handler is taken out of service here;
//   proactor: a read completion after which receiving has ended; taken out
//             of service here.
// An end the owner brought about (close_connection, DeInitialize) also
// reaches connection_ended; the owner's unmap and this one compare before
// they unbind, so either order is safe.
//
// YPipe_Svc_Handler: the strategy and "Asynch" kinds' handler; the strategy
// acceptor and connector give it their map (owner()).

#include <atomic>

#include "yelvo_includes/YStrategyHandlers.h"
#include "yelvo_includes/YYelvo_Svc_Handler.h"

template <class STREAM>
class YEndingPipe_Svc_Handler : public YYelvo_Svc_Handler<STREAM, ACE_MT_SYNCH>
{
public:
  typedef YYelvo_Svc_Handler<STREAM, ACE_MT_SYNCH> Base;

  YEndingPipe_Svc_Handler() : m_ended(false) {}
  explicit YEndingPipe_Svc_Handler(ACE_Thread_Manager* tm) : Base(tm), m_ended(false) {}

  int handle_input(ACE_HANDLE h = ACE_INVALID_HANDLE) override
  {
    this->hold_ref();
    const int rc = Base::handle_input(h);
    if (rc == -1)
      ended(false);
    this->release_ref();
    return rc;
  }

  int svc() override
  {
    const int rc = Base::svc();
    ended(true);
    return rc;
  }

  void handle_read_stream(const ACE_Asynch_Read_Stream::Result& result) override
  {
    this->hold_ref();
    const bool wasClosing = this->is_closing();
    Base::handle_read_stream(result);
    if (!wasClosing && this->receiving_ended())
      ended(true);
    this->release_ref();
  }

protected:
  // Once, on the thread that saw the end.
  virtual void connection_ended() = 0;

private:
  void ended(bool takeOutOfService)
  {
    if (m_ended.exchange(true))
      return;
    if (takeOutOfService)
      this->close_connection();
    connection_ended();
  }

  std::atomic<bool> m_ended;
};

template <class STREAM>
class YPipe_Svc_Handler : public YEndingPipe_Svc_Handler<STREAM>
{
public:
  typedef YEndingPipe_Svc_Handler<STREAM> Ending;

  YPipe_Svc_Handler() : m_owner(nullptr) {}
  explicit YPipe_Svc_Handler(ACE_Thread_Manager* tm) : Ending(tm), m_owner(nullptr) {}

  // The map that holds this handler; set before it is accepted or connected.
  void owner(YStrategyHandlers<YPipe_Svc_Handler>* map) { m_owner.store(map); }

protected:
  void connection_ended() override
  {
    if (YStrategyHandlers<YPipe_Svc_Handler>* map = m_owner.load())
      map->unbind_if(this->get_handle(), this);
  }

private:
  std::atomic<YStrategyHandlers<YPipe_Svc_Handler>*> m_owner;
};

#endif
