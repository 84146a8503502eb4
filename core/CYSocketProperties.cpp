/*
 * Gives a set of socket options their starting values, 32767 for each size and no-delay off, and
 * copies them between objects.
 */
#include "CYSocketProperties.h"

CYSocketProperties::CYSocketProperties()
  : m_sendBufferSize(32767),
    m_receiveBufferSize(32767),
    m_keepAliveSize(32767),
    m_noDelay(false),
    m_noDelaySize(32767)
{
}

CYSocketProperties::~CYSocketProperties() {}

// Self-assignment needs no check, since each member is just rewritten with its own value.
CYSocketProperties& CYSocketProperties::operator=(const CYSocketProperties& other)
{
  m_sendBufferSize = other.m_sendBufferSize;
  m_receiveBufferSize = other.m_receiveBufferSize;
  m_keepAliveSize = other.m_keepAliveSize;
  m_noDelay = other.m_noDelay;
  m_noDelaySize = other.m_noDelaySize;
  return *this;
}
