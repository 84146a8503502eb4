#ifndef YELVO_TEST_ACE_BACKEND_H
#define YELVO_TEST_ACE_BACKEND_H

// The ACE_Log_Msg backend of every thread for the life of the object (the
// CUSTOM backend: per-thread streams and callbacks miss other threads); the
// backend and flags before it come back with its end. A derived class says
// what log() keeps, under a lock of its own.

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

namespace yelvo_test
{
class AceBackend : public ACE_Log_Msg_Backend
{
public:
  // quiet: nothing goes to stderr meanwhile.
  explicit AceBackend(bool quiet = true)
  {
    m_old = ACE_Log_Msg::msg_backend(this);
    m_oldFlags = ACE_LOG_MSG->flags();
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
    if (quiet)
      ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
  ~AceBackend() override
  {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
    ACE_LOG_MSG->set_flags(m_oldFlags);
    ACE_Log_Msg::msg_backend(m_old);
  }
  AceBackend(const AceBackend&) = delete;
  AceBackend& operator=(const AceBackend&) = delete;
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }

private:
  ACE_Log_Msg_Backend* m_old;
  unsigned long m_oldFlags;
};
}  // namespace yelvo_test

#endif
