/*
 * Keeps each outgoing message once under a numeric key until its receivers have released it. Add
 * builds the record and binds it to a key, Find looks it up, and the Release that finds a count
 * below 2 unbinds it. Memory then circles back: record storage goes to one idle list and the map
 * node to another, and the next Add draws on both. One mutex covers the map, both lists, the key
 * counter and the probe total.
 */
#include "pipeline/CYPacketStore.h"

#include <ace/Guard_T.h>

#include <new>

CSharedDataPacket* CSharedDataPacket::Create(const char* data, unsigned len, std::uint32_t receivers)
{
  return CreateInPlace<CSharedDataPacket>(data, len, receivers);
}

namespace
{
// A short record takes this much whatever its length, so any idle one fits.
const size_t kShortRecordSize = sizeof(CSharedDataPacket) + CYPacketStore::SHORT_LENGTH;
}  // namespace

CYPacketStore::CYPacketStore() : m_nextKey(1), m_probes(0) {}

CYPacketStore::~CYPacketStore()
{
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  for (auto& entry : m_map)
    delete entry.second;
  m_map.clear();
  // Idle entries are raw memory whose packet destructor already ran in dropRecord, so only the
  // storage is freed here.
  for (void* mem : m_idleRecords)
    ::operator delete(mem);
  m_idleRecords.clear();
  m_idleNodes.clear();
}

void* CYPacketStore::takeRecord(unsigned len)
{
  if (len > SHORT_LENGTH)
    return ::operator new(sizeof(CSharedDataPacket) + len, std::nothrow);
  if (!m_idleRecords.empty())
  {
    void* mem = m_idleRecords.back();
    m_idleRecords.pop_back();
    return mem;
  }
  return ::operator new(kShortRecordSize, std::nothrow);
}

void CYPacketStore::dropRecord(CSharedDataPacket* packet)
{
  // Records made here are in place (CDataPacket::CreateInPlace's layout).
  if (packet->GetLength() <= SHORT_LENGTH && m_idleRecords.size() < POOL_KEEP)
  {
    try
    {
      // Reserving first means a failed allocation throws while the packet is still intact, so the
      // handler can delete it whole.
      m_idleRecords.reserve(POOL_KEEP);
      packet->~CSharedDataPacket();
      m_idleRecords.push_back(packet);
      return;
    }
    catch (...)
    {
      // no room in the list: freed below
      delete packet;
      return;
    }
  }
  delete packet;
}

void CYPacketStore::countProbe(std::uint32_t key)
{
  // An empty bucket still counts 1, and one holding two entries counts 3.
  if (m_map.bucket_count() > 0)
    m_probes += m_map.bucket_size(m_map.bucket(key)) + 1;
}

std::uint32_t CYPacketStore::Add(const char* data, unsigned len, std::uint32_t receivers)
{
  if (len > static_cast<unsigned>(CDataPacket::MAX_LENGTH))
    return ADD_FAILED;
  ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
  void* mem = takeRecord(len);
  if (mem == nullptr)
    return ADD_FAILED;
  CSharedDataPacket* packet = CSharedDataPacket::CreateAt(mem, data, len, receivers);
  // A counter, skipping 0, all-ones and keys still bound after a wrap: an
  // address-derived key could repeat while its first holder is still bound.
  for (std::uint64_t tries = 0; tries <= 0xFFFFFFFFull; ++tries)
  {
    // After 0xFFFFFFFE the counter passes 0xFFFFFFFF and 0, both skipped, and goes on at 1.
    std::uint32_t key = m_nextKey++;
    if (key == ADD_FAILED || key == KEY_IN_USE)
      continue;
    countProbe(key);
    try
    {
      if (!m_idleNodes.empty())
      {
        Map::node_type& node = m_idleNodes.back();
        node.key() = key;
        node.mapped() = packet;
        Map::insert_return_type r = m_map.insert(std::move(node));
        if (r.inserted)
        {
          m_idleNodes.pop_back();
          return key;
        }
        // A refused insert hands the node back in r.node; it returns to its list slot so the next
        // key can use it.
        m_idleNodes.back() = std::move(r.node);
        continue;
      }
      if (m_map.emplace(key, packet).second)
        return key;
    }
    catch (...)
    {
      break;  // no memory for the map entry
    }
  }
  dropRecord(packet);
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
  // Saved now because the iterator's entry leaves the map before the record is dropped.
  CSharedDataPacket* packet = it->second;
  // With three receivers, two calls lower the count to 1 and the third unbinds.
  if (packet->GetRefCount() < 2)
  {
    if (m_idleNodes.size() < POOL_KEEP)
    {
      try
      {
        m_idleNodes.reserve(POOL_KEEP);
        m_idleNodes.push_back(m_map.extract(it));
      }
      catch (...)
      {
        m_map.erase(it);
      }
    }
    else
      m_map.erase(it);
    dropRecord(packet);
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
