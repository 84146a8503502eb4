#include "pipeline/CYPacketStore.h"

#include <ace/Guard_T.h>

#include <new>

CSharedDataPacket* CSharedDataPacket::Create(const char* data, unsigned len, std::uint32_t receivers)
{
  return CreateInPlace<CSharedDataPacket>(data, len, receivers);
}

CYPacketStore::CYPacketStore() : m_nextKey(1) {}

CYPacketStore::~CYPacketStore()
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  for (Map::iterator it = m_map.begin(); it != m_map.end(); ++it)
    delete (*it).int_id_;
  m_map.unbind_all();
}

std::uint32_t CYPacketStore::Add(const char* data, unsigned len, std::uint32_t receivers)
{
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
    int rc = m_map.bind(key, packet);
    if (rc == 0)
      return key;
    if (rc == -1)
      break;  // no memory for the map entry
  }
  delete packet;
  return ADD_FAILED;
}

CSharedDataPacket* CYPacketStore::Find(std::uint32_t key)
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  CSharedDataPacket* packet = nullptr;
  if (m_map.find(key, packet) != 0)
    return nullptr;
  return packet;
}

int CYPacketStore::Release(std::uint32_t key)
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  CSharedDataPacket* packet = nullptr;
  if (m_map.find(key, packet) != 0 || packet == nullptr)
    return -1;
  if (packet->GetRefCount() < 2)
  {
    m_map.unbind(key);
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
  return m_map.current_size();
}
