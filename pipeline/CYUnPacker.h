#ifndef YELVO_CYUNPACKER_H
#define YELVO_CYUNPACKER_H

#include <ace/Containers_T.h>

#include "pipeline/CDataPacket.h"
#include "pipeline/CYFragmentor.h"

typedef ACE_Unbounded_Queue<CDataPacket*> CYPacketQueue;

// Turns one received body into records at the tail of its context's receive
// queue (not owned). Deleted by its context through this type.
class CYUnPacker
{
public:
  explicit CYUnPacker(CYPacketQueue* target) : m_target(target) {}
  virtual ~CYUnPacker() {}
  // 0 when the whole body was taken, -1 at a bad record; records queued
  // before the bad one stay queued.
  virtual int UnPack(const char* buf, unsigned len) = 0;

protected:
  // -1 when the record cannot be made or queued.
  int enqueue(const char* data, unsigned len);

  CYPacketQueue* m_target;
};

// Splits a packed batch of five-digit records.
class CYActiveUnPacker : public CYUnPacker
{
public:
  explicit CYActiveUnPacker(CYPacketQueue* target) : CYUnPacker(target) {}
  // A record needs its five header bytes and a length from 1 to what is left
  // of the body; anything else ends the walk with -1. The peer controls these
  // lengths, so the walk never reads past buf.
  int UnPack(const char* buf, unsigned len) override;

  static CYFragmentor& s_fragmentor;
};

// Queues the whole body as one record (headers, if any, included).
class CYInActiveUnPacker : public CYUnPacker
{
public:
  explicit CYInActiveUnPacker(CYPacketQueue* target) : CYUnPacker(target) {}
  // -1 for a body a record cannot hold (over 65536 bytes) or failed allocation.
  int UnPack(const char* buf, unsigned len) override;
};

#endif
