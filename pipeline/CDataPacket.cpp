/*
 * Keeps a record's bytes either behind the object in one allocation or in a separate heap array.
 * m_owned tells which, and so whether the destructor and SetData free the array. A null source
 * with a nonzero length gives zeroed bytes.
 */
#include "pipeline/CDataPacket.h"

#include <cstring>
#include <new>

namespace
{
// Never null for an empty record, so GetData always points somewhere.
char* copyOf(const char* data, unsigned len)
{
  char* p = new (std::nothrow) char[len > 0 ? len : 1];
  if (p == nullptr)
    return nullptr;
  if (len > 0 && data != nullptr)
    std::memcpy(p, data, len);
  else if (len > 0)
    std::memset(p, 0, len);
  return p;
}
}  // namespace

CDataPacket* CDataPacket::Create(const char* data, unsigned len)
{
  return CreateInPlace<CDataPacket>(data, len);
}

CDataPacket::CDataPacket(const char* data, unsigned len) : m_data(nullptr), m_length(0), m_owned(true)
{
  if (len > MAX_LENGTH)
    len = MAX_LENGTH;
  m_data = copyOf(data, len);
  if (m_data != nullptr)
    m_length = len;
}

// len is not checked here: area must already have room for it, as CreateInPlace ensures.
CDataPacket::CDataPacket(InPlace, char* area, const char* data, unsigned len)
    : m_data(area), m_length(len), m_owned(false)
{
  if (len > 0 && data != nullptr)
    std::memcpy(m_data, data, len);
  else if (len > 0)
    std::memset(m_data, 0, len);
}

CDataPacket::~CDataPacket()
{
  if (m_owned)
    delete[] m_data;
}

int CDataPacket::SetData(const char* data, unsigned len)
{
  if (len > MAX_LENGTH)
    return -1;
  char* p = copyOf(data, len);
  if (p == nullptr)
    return -1;
  // The new copy exists before the old bytes go, so data may point into this record.
  if (m_owned)
    delete[] m_data;
  m_data = p;
  m_length = len;
  m_owned = true;
  return 0;
}
