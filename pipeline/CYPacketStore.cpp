/*
 * Keeps one copy of a message under a numeric key until its last receiver releases it. Add stores
 * the packet with its receiver count, Find looks it up, and each Release gives back one share. A
 * single mutex covers the map, the key counter, the counts changed here and the probe total.
 */
#include "pipeline/CYPacketStore.h"

#include <ace/Guard_T.h>

#include <new>

CSharedDataPacket* CSharedDataPacket::Create(const char* data, unsigned len, std::uint32_t receivers)
{
  return CreateInPlace<CSharedDataPacket>(data, len, receivers);
}

CYPacketStore::CYPacketStore() : m_nextKey(1), m_probes(0) {}

CYPacketStore::~CYPacketStore()
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  for (auto& entry : m_map)
    delete entry.second;
  m_map.clear();
}

void CYPacketStore::countProbe(std::uint32_t key)
{
  // Asking for the bucket of a key is undefined while the map has no buckets.
  if (m_map.bucket_count() > 0)
    m_probes += m_map.bucket_size(m_map.bucket(key)) + 1;
}

std::uint32_t CYPacketStore::Add(const char* data, unsigned len, std::uint32_t receivers)
{
  // The copy is made before the lock is taken, so a large message does not hold up other callers.
  CSharedDataPacket* packet = CSharedDataPacket::Create(data, len, receivers);
  if (packet == nullptr)
    return ADD_FAILED;

  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  // A counter, skipping 0, all-ones and keys still bound after a wrap: an
  // address-derived key could repeat while its first holder is still bound.
  for (std::uint64_t tries = 0; tries <= 0xFFFFFFFFull; ++tries)
  {
    std::uint32_t key = m_nextKey++;
    if (key == ADD_FAILED || key == KEY_IN_USE)
      continue;
    countProbe(key);
    try
    {
      // emplace leaves the map unchanged when the key is still bound, and the loop tries the next
      // one.
      if (m_map.emplace(key, packet).second)
        return key;
    }
    catch (...)
    {
      break;  // no memory for the map entry
    }
  }
  delete packet;
  return ADD_FAILED;
}

CSharedDataPacket* CYPacketStore::Find(std::uint32_t key)
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  countProbe(key);
  Map::iterator it = m_map.find(key);
  return it != m_map.end() ? it->second : nullptr;
}

int CYPacketStore::Release(std::uint32_t key)
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  countProbe(key);
  Map::iterator it = m_map.find(key);
  if (it == m_map.end() || it->second == nullptr)
    return -1;
  CSharedDataPacket* packet = it->second;
  // With a count of 3, two releases lower it to 1 and the third deletes the packet. A count of 0
  // also deletes at once.
  if (packet->GetRefCount() < 2)
  {
    m_map.erase(it);
    delete packet;
  }
  else
  {
    packet->DecRefCount();
  }
  return 0;
}

size_t CYPacketStore::Size()
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  return m_map.size();
}

std::uint64_t CYPacketStore::Probes()
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  return m_probes;
}
