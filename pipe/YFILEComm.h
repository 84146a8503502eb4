#ifndef YELVO_PIPE_YFILECOMM_H
#define YELVO_PIPE_YFILECOMM_H

// The file communicator (channel 128). Each Initialize whose record asks for
// IMPLEMENTATION_TYPE 2 makes a new YFILEComm_Strategy and opens the file
// through it; 1 and 3 give -1 and create nothing; any other value
// re-initialises the implementation held before (or gives -1 without one).
// Only the two-argument Write writes; every other data operation answers -1.
//
// Lifetimes: neither Initialize nor the destructor de-initialises an
// implementation. One that is replaced or outlived is freed when its file is
// not open; one whose file is open stays alive, file open, for the rest of
// the process (as the channel always did), kept in a process-wide list.
// Threads: the front itself is used by one thread at a time; the held
// implementation serialises its own operations.

#include "YComm.h"

class YFILEComm : public YComm
{
public:
  explicit YFILEComm(YCommFactoryConfigData* config);
  ~YFILEComm() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;

  // The implementation, or null (tests).
  YComm_Impl* variant() const { return m_impl; }
  // Implementations kept alive with their file open (tests).
  static int RetainedCount();

private:
  static void Release(YComm_Impl* impl);
};

#endif
