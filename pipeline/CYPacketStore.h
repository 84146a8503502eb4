#ifndef YELVO_CYPACKETSTORE_H
#define YELVO_CYPACKETSTORE_H

#include <ace/Functor_T.h>
#include <ace/Hash_Map_Manager_T.h>
#include <ace/Null_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>

#include "pipeline/CDataPacket.h"

// A message stored once for several receivers, with the number of receivers
// whose key lists still hold its key.
class CSharedDataPacket : public CDataPacket
{
public:
  // Null for a length a record cannot hold, or failed allocation.
  static CSharedDataPacket* Create(const char* data, unsigned len, std::uint32_t receivers);

  CSharedDataPacket(const char* data, unsigned len, std::uint32_t receivers)
      : CDataPacket(data, len), m_refCount(receivers)
  {
  }
  CSharedDataPacket(InPlace tag, char* area, const char* data, unsigned len, std::uint32_t receivers)
      : CDataPacket(tag, area, data, len), m_refCount(receivers)
  {
  }

  std::uint32_t GetRefCount() const { return m_refCount; }
  void SetRefCount(std::uint32_t count) { m_refCount = count; }
  // Lowers a non-zero count by one.
  void DecRefCount()
  {
    if (m_refCount > 0)
      --m_refCount;
  }

private:
  std::uint32_t m_refCount;
};

// The TCP server's reference-counted store of outgoing messages.
class CYPacketStore
{
public:
  enum : std::uint32_t
  {
    ADD_FAILED = 0,           // no memory, or a length a record cannot hold
    KEY_IN_USE = 0xFFFFFFFFu  // never returned: keys come from a counter
  };

  CYPacketStore();
  ~CYPacketStore();

  // Stores a copy with the given receiver count and returns its key: never 0
  // nor 0xFFFFFFFF, and unique among the keys bound. 0 when the copy cannot
  // be made (no memory, or len over 65536).
  std::uint32_t Add(const char* data, unsigned len, std::uint32_t receivers);
  // The packet, or null. It stays valid until its last Release.
  CSharedDataPacket* Find(std::uint32_t key);
  // -1 when the key is not bound. A count below 2 unbinds and deletes the
  // packet, else the count drops by one; 0 in both cases.
  int Release(std::uint32_t key);
  // Number of packets held.
  size_t Size();

private:
  CYPacketStore(const CYPacketStore&) = delete;
  CYPacketStore& operator=(const CYPacketStore&) = delete;

  // Release reads and changes the count of a bound packet, so the map's own
  // lock (held for one map call at a time) is not enough: the store takes
  // this one around each whole operation and the map needs none.
  typedef ACE_Hash_Map_Manager_Ex<std::uint32_t, CSharedDataPacket*, ACE_Hash<std::uint32_t>,
                                  ACE_Equal_To<std::uint32_t>, ACE_Null_Mutex>
      Map;

  ACE_Thread_Mutex m_lock;
  Map m_map;
  std::uint32_t m_nextKey;
};

#endif
