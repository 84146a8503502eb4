/*
 * Serves packet records and list nodes from two kinds of bounded free list, going to the heap when
 * the list is empty or the request too big. A kept block holds the link to the next in its own
 * first bytes, so the lists need no extra memory. Blocks returned to a full list are freed.
 */
#include "pipeline/CYRecordCache.h"

#include <cstring>
#include <new>

CYRecordCache::~CYRecordCache()
{
  while (m_free != nullptr)
  {
    Slot* s = m_free;
    m_free = s->next;
    ::operator delete(s);
  }
  m_count = 0;
}

CDataPacket* CYRecordCache::make(const char* data, unsigned len)
{
  if (len > ROOM)
    return CDataPacket::Create(data, len);
  void* mem = m_free;
  if (mem != nullptr)
  {
    // The link is read now, since constructing the record overwrites it.
    m_free = m_free->next;
    --m_count;
  }
  else
  {
    mem = ::operator new(SLOT_SIZE, std::nothrow);
    if (mem == nullptr)
      return nullptr;
  }
  char* area = static_cast<char*>(mem) + sizeof(CDataPacket);
  return new (mem) CDataPacket(CDataPacket::InPlace(), area, data, len);
}

void CYRecordCache::recycle(CDataPacket* p)
{
  if (p == nullptr)
    return;
  // make() put every record of up to ROOM bytes into a slot, and nothing
  // changes a queued record's length.
  if (p->GetLength() > ROOM)
  {
    // This one came from CDataPacket::Create, not from a slot, so it must not join the list.
    delete p;
    return;
  }
  p->~CDataPacket();
  if (m_count >= KEEP)
  {
    ::operator delete(static_cast<void*>(p));
    return;
  }
  Slot* s = reinterpret_cast<Slot*>(p);
  s->next = m_free;
  m_free = s;
  ++m_count;
}

CYNodeCache::~CYNodeCache()
{
  while (m_free != nullptr)
  {
    Node* n = m_free;
    m_free = n->next;
    ::operator delete(n);
  }
  m_count = 0;
}

void* CYNodeCache::malloc(size_t nbytes)
{
  if (nbytes <= NODE_SIZE && m_free != nullptr)
  {
    Node* n = m_free;
    m_free = n->next;
    --m_count;
    return n;
  }
  // Every block is at least a node, so whatever comes back can be kept.
  return ::operator new(nbytes > NODE_SIZE ? nbytes : NODE_SIZE, std::nothrow);
}

void* CYNodeCache::calloc(size_t nbytes, char initial_value)
{
  void* p = malloc(nbytes);
  if (p != nullptr)
    std::memset(p, initial_value, nbytes);
  return p;
}

void* CYNodeCache::calloc(size_t n_elem, size_t elem_size, char initial_value)
{
  // Tests by division because the product could wrap: with a 64-bit size_t, 2^60 elements of 16
  // bytes would give 0 and pass as a tiny request.
  if (elem_size != 0 && n_elem > static_cast<size_t>(-1) / elem_size)
    return nullptr;
  return calloc(n_elem * elem_size, initial_value);
}

void CYNodeCache::free(void* ptr)
{
  if (ptr == nullptr)
    return;
  if (m_count >= KEEP)
  {
    ::operator delete(ptr);
    return;
  }
  Node* n = static_cast<Node*>(ptr);
  n->next = m_free;
  m_free = n;
  ++m_count;
}
