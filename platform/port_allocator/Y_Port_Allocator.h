#ifndef YELVO_PLATFORM_Y_PORT_ALLOCATOR_H
#define YELVO_PLATFORM_Y_PORT_ALLOCATOR_H

#include <mutex>

// Process-wide port allocator. The TCP front hands it the configured local
// port once, before it makes its first variant. This stand-in only records
// what it was given.
class Y_Port_Allocator
{
public:
  static Y_Port_Allocator* getAllocator();

  // Records the port; returns 0.
  int setPort(int port);

  // For tests: the last port set, and how many times setPort was called.
  int lastPort();
  int callCount();
  void resetForTest();

private:
  Y_Port_Allocator() : m_lastPort(0), m_calls(0) {}
  Y_Port_Allocator(const Y_Port_Allocator&) = delete;
  Y_Port_Allocator& operator=(const Y_Port_Allocator&) = delete;

  std::mutex m_lock;
  int m_lastPort;
  int m_calls;
};

#endif
