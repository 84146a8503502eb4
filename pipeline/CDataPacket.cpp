#include "pipeline/CDataPacket.h"

#include <cstring>
#include <new>

namespace
{
// Always a valid pointer, even for an empty record, so GetData never is null.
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
  if (len > MAX_LENGTH)
    return nullptr;
  CDataPacket* p = new (std::nothrow) CDataPacket(data, len);
  if (p != nullptr && p->m_data == nullptr)
  {
    delete p;
    return nullptr;
  }
  return p;
}

CDataPacket::CDataPacket(const char* data, unsigned len) : m_data(nullptr), m_length(0)
{
  if (len > MAX_LENGTH)
    len = MAX_LENGTH;
  m_data = copyOf(data, len);
  if (m_data != nullptr)
    m_length = len;
}

CDataPacket::~CDataPacket() { delete[] m_data; }

int CDataPacket::SetData(const char* data, unsigned len)
{
  if (len > MAX_LENGTH)
    return -1;
  char* p = copyOf(data, len);
  if (p == nullptr)
    return -1;
  delete[] m_data;
  m_data = p;
  m_length = len;
  return 0;
}
