#ifndef YELVO_PIPE_YFILECOMM_STRATEGY_H
#define YELVO_PIPE_YFILECOMM_STRATEGY_H

// The file channel's only implementation: writes the application's bytes as
// they are (no compression, framing or batching) into the file named by the
// record's server address.
//
// - Initialize opens the file read-write, creating it (mode 0666 through the
//   umask) when it is missing; it never truncates nor appends, so writes start
//   at the beginning over what was there. The file object is kept even when
//   the open failed, so a later Write reports the OS error, not 12000.
//   YComm_Impl::Initialize is not called: no record is held, no connection
//   name is built, no thread is started.
// - Write(data, length) writes at the current position and returns the bytes
//   written or -1 (12000 "Handle is not ready." before any Initialize).
// - DeInitialize closes the file and keeps the object; a later Write gets
//   the OS error (EBADF).
// Threads: Initialize, Write, Read, DeInitialize and IsOpen take one lock per
// object, so a Write never uses a descriptor number after DeInitialize closed
// it (the number may already belong to another file). The class-wide set-up
// (connector and loop objects) runs once per process under its own lock.

#include <ace/FILE_IO.h>

#include <mutex>

#include "core/YComm_Impl.h"

class YFILEComm_Strategy : public YComm_Impl
{
public:
  YFILEComm_Strategy();
  ~YFILEComm_Strategy() override;

  int Initialize(YCommFactoryConfigData* config) override;
  int DeInitialize() override;
  int Write(unsigned char* const data, unsigned int length) override;
  using YComm_Impl::Read;
  using YComm_Impl::Write;
  // Reads up to length bytes at the current position into data (no facade
  // operation reaches it).
  virtual int Read(unsigned char*& data, unsigned int& length);

  // The file is open (Initialize succeeded and no DeInitialize since).
  bool IsOpen();

private:
  std::mutex m_lock;
  ACE_FILE_IO* m_file;
};

#endif
