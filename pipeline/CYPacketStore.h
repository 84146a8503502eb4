#ifndef YELVO_CYPACKETSTORE_H
#define YELVO_CYPACKETSTORE_H

#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

#include "pipeline/CDataPacket.h"

// A message stored once for several receivers, with the number of receivers
// whose key lists still hold its key.
class CSharedDataPacket : public CDataPacket
{
public:
  // Null for a length a record cannot hold, or failed allocation.
  static CSharedDataPacket* Create(const char* data, unsigned len, std::uint32_t receivers);
  // The same in mem, which has room for the record and len bytes behind it.
  static CSharedDataPacket* CreateAt(void* mem, const char* data, unsigned len, std::uint32_t receivers)
  {
    char* area = static_cast<char*>(mem) + sizeof(CSharedDataPacket);
    return new (mem) CSharedDataPacket(InPlace(), area, data, len, receivers);
  }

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

// The TCP server's reference-counted store of outgoing messages. Short
// messages' records and the map's entries are recycled through bounded
// free lists (at most POOL_KEEP of each, about 0.4 MB), so a steady stream
// of writes allocates nothing.
class CYPacketStore
{
public:
  enum : std::uint32_t
  {
    ADD_FAILED = 0,           // no memory, or a length a record cannot hold
    KEY_IN_USE = 0xFFFFFFFFu  // never returned: keys come from a counter
  };
  // Records of messages up to SHORT_LENGTH bytes all have one size and are
  // kept for reuse; at most POOL_KEEP records and map entries are kept.
  enum { SHORT_LENGTH = 256, POOL_KEEP = 1024 };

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
  // Entries looked at by Add, Find and Release so far (the bucket walked
  // for each key): stays near one per call at any size. For tests.
  std::uint64_t Probes();

private:
  CYPacketStore(const CYPacketStore&) = delete;
  CYPacketStore& operator=(const CYPacketStore&) = delete;

  // Release reads and changes the count of a bound packet, so the lock is
  // held around each whole operation. The map rehashes as it grows: a
  // stalled connection can hold hundreds of thousands of packets, and a
  // fixed bucket count made every call walk a chain that long / 1,024.
  typedef std::unordered_map<std::uint32_t, CSharedDataPacket*> Map;

  void countProbe(std::uint32_t key);
  // Under m_lock: a record's memory, and its return.
  void* takeRecord(unsigned len);
  void dropRecord(CSharedDataPacket* packet);

  ACE_Thread_Mutex m_lock;
  Map m_map;
  std::vector<void*> m_idleRecords;     // memory of short records
  std::vector<Map::node_type> m_idleNodes;  // map entries
  std::uint32_t m_nextKey;
  std::uint64_t m_probes;
};

#endif
