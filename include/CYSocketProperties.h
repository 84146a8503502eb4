/*
 * Holds socket option values as plain numbers and a flag, for a configuration record to point to.
 * The setters store what they get without checking a range, and nothing here touches a socket. The
 * getters return the stored values unchanged.
 */
#ifndef YELVO_CYSOCKETPROPERTIES_H
#define YELVO_CYSOCKETPROPERTIES_H

#include "YExport.h"

// Socket options that a configuration record points to.
class YELVO_EXPORT CYSocketProperties
{
public:
  CYSocketProperties();
  ~CYSocketProperties();
  CYSocketProperties& operator=(const CYSocketProperties& other);
  // Copying field by field gives an independent object, as no field is a pointer.
  CYSocketProperties(const CYSocketProperties& other) = default;

  void SetSendBufferSize(int size) { m_sendBufferSize = size; }
  int GetSendBufferSize() const { return m_sendBufferSize; }
  void SetReceiveBufferSize(int size) { m_receiveBufferSize = size; }
  int GetReceiveBufferSize() const { return m_receiveBufferSize; }
  void SetKeepAliveSize(int size) { m_keepAliveSize = size; }
  int GetKeepAliveSize() const { return m_keepAliveSize; }
  void SetNoDelay(bool on) { m_noDelay = on; }
  bool GetNoDelay() const { return m_noDelay; }
  void SetNoDelaySize(int size) { m_noDelaySize = size; }
  int GetNoDelaySize() const { return m_noDelaySize; }

private:
  int m_sendBufferSize;
  int m_receiveBufferSize;
  int m_keepAliveSize;
  bool m_noDelay;
  int m_noDelaySize;
};

#endif
