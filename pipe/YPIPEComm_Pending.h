#ifndef YELVO_PIPE_YPIPECOMM_PENDING_H
#define YELVO_PIPE_YPIPECOMM_PENDING_H

#include "core/YComm_Impl.h"

// Stands in for the pipe variants that this build does not have yet (the
// one-shot kind): Initialize fails with "Feature Not Implemented." and every
// other operation is the base's -1.
class YPIPEComm_Pending : public YComm_Impl
{
public:
  YPIPEComm_Pending(IMPLEMENTATION_TYPE impl, COMMTYPE role) : m_impl(impl), m_role(role) {}

  int Initialize(YCommFactoryConfigData* config) override
  {
    m_config = config;
    SetError(YERR_NOT_IMPLEMENTED);
    return -1;
  }
  int DeInitialize() override { return 0; }

  IMPLEMENTATION_TYPE implType() const { return m_impl; }
  COMMTYPE role() const { return m_role; }

private:
  IMPLEMENTATION_TYPE m_impl;
  COMMTYPE m_role;
};

#endif
