#ifndef YELVO_CDATAPACKET_H
#define YELVO_CDATAPACKET_H

#include <new>
#include <utility>

// One message record of the pipeline. A record holds at most MAX_LENGTH bytes
// and stores exactly the bytes it was given: a fixed 64 KiB area per queued
// message cost more to clear than small messages cost to copy. Records made
// by Create keep their bytes in the same allocation.
class CDataPacket
{
public:
  enum { MAX_LENGTH = 65536 };

  // The checked way to make a record: null when len exceeds MAX_LENGTH or the
  // memory cannot be had. Never throws. Free with delete.
  static CDataPacket* Create(const char* data, unsigned len);

  // Keeps at most MAX_LENGTH bytes; when its memory cannot be had the record
  // is empty. Producers use Create, which refuses instead of truncating.
  CDataPacket(const char* data, unsigned len);
  ~CDataPacket();

  // Replaces the bytes; -1 (record unchanged) for a length over MAX_LENGTH or
  // failed allocation, else 0.
  int SetData(const char* data, unsigned len);
  char* GetData() { return m_data; }
  const char* GetData() const { return m_data; }
  unsigned GetLength() const { return m_length; }

  // Create places the bytes behind the object; every record goes back to
  // the global heap the same way.
  static void operator delete(void* p) { ::operator delete(p); }

protected:
  // The send queue's cache builds records in its own slots.
  friend class CYRecordCache;
  struct InPlace
  {
  };
  // The bytes live at area (behind the object, not separately owned).
  CDataPacket(InPlace, char* area, const char* data, unsigned len);

  // One allocation for a T (a CDataPacket or a derived record) and its len
  // bytes; null when it cannot be had or len exceeds MAX_LENGTH.
  template <class T, class... Args>
  static T* CreateInPlace(const char* data, unsigned len, Args... args)
  {
    if (len > MAX_LENGTH)
      return nullptr;
    void* mem = ::operator new(sizeof(T) + len, std::nothrow);
    if (mem == nullptr)
      return nullptr;
    char* area = static_cast<char*>(mem) + sizeof(T);
    return new (mem) T(InPlace(), area, data, len, std::move(args)...);
  }

private:
  CDataPacket(const CDataPacket&) = delete;
  CDataPacket& operator=(const CDataPacket&) = delete;

  char* m_data;
  unsigned m_length;
  bool m_owned;
};

#endif
