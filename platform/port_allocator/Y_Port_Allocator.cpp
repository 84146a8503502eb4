/*
 * Keeps the last port given and a call count in one process-wide object, reading and writing both
 * under a single mutex.
 */
#include "platform/port_allocator/Y_Port_Allocator.h"

Y_Port_Allocator* Y_Port_Allocator::getAllocator()
{
  // A function-local static: made on first use, thread-safe, nothing to stop.
  static Y_Port_Allocator allocator;
  return &allocator;
}

int Y_Port_Allocator::setPort(int port)
{
  std::lock_guard<std::mutex> guard(m_lock);
  // A later call replaces the port, while the count keeps growing until resetForTest.
  m_lastPort = port;
  ++m_calls;
  return 0;
}

int Y_Port_Allocator::lastPort()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastPort;
}

int Y_Port_Allocator::callCount()
{
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls;
}

void Y_Port_Allocator::resetForTest()
{
  std::lock_guard<std::mutex> guard(m_lock);
  m_lastPort = 0;
  m_calls = 0;
}
