#ifndef YELVO_CYRECORDCACHE_H
#define YELVO_CYRECORDCACHE_H

// Recycling for one context's send queue: the records and the queue's list
// nodes come from bounded free lists of that context instead of the heap.
//
// Neither cache takes a lock: the lock that guards the context's send queue
// (the client mutex, the server mutex, a datagram handler's lock) guards
// them, since only the queue's own operations use them. Each frees what it
// keeps when it is destroyed; a cache must outlive what was made from it.

#include <ace/Malloc_Allocator.h>

#include <cstddef>

#include "pipeline/CDataPacket.h"

// Records of up to ROOM bytes come from a free list of equal slots, KEEP at
// most; longer records, and slots beyond KEEP, come from and go to the heap.
class CYRecordCache
{
public:
  enum { ROOM = 256, KEEP = 512 };

  CYRecordCache() : m_free(nullptr), m_count(0) {}
  ~CYRecordCache();

  // A record holding a copy of data (CDataPacket::Create's results: null
  // when len exceeds MAX_LENGTH or there is no memory).
  CDataPacket* make(const char* data, unsigned len);
  // Frees a record that make() of this cache returned.
  void recycle(CDataPacket* p);
  // Slots kept on the free list.
  size_t idle() const { return m_count; }

private:
  CYRecordCache(const CYRecordCache&) = delete;
  CYRecordCache& operator=(const CYRecordCache&) = delete;

  struct Slot
  {
    Slot* next;
  };
  enum : size_t { SLOT_SIZE = sizeof(CDataPacket) + ROOM };
  Slot* m_free;
  size_t m_count;
};

// The allocator of a context's send queue (ACE_Unbounded_Queue allocates its
// nodes, all of one size, through it). Freed nodes are kept for the next
// ones, KEEP at most. Only malloc, calloc and free are used by the queue.
class CYNodeCache : public ACE_New_Allocator
{
public:
  enum { KEEP = 512 };
  // Room of a kept node: the queue's nodes are two pointers.
  enum : size_t { NODE_SIZE = 4 * sizeof(void*) };

  CYNodeCache() : m_free(nullptr), m_count(0) {}
  ~CYNodeCache() override;

  void* malloc(size_t nbytes) override;
  void* calloc(size_t nbytes, char initial_value = '\0') override;
  void* calloc(size_t n_elem, size_t elem_size, char initial_value = '\0') override;
  void free(void* ptr) override;
  size_t idle() const { return m_count; }

private:
  CYNodeCache(const CYNodeCache&) = delete;
  CYNodeCache& operator=(const CYNodeCache&) = delete;

  struct Node
  {
    Node* next;
  };
  Node* m_free;
  size_t m_count;
};

#endif
