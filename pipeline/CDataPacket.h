#ifndef YELVO_CDATAPACKET_H
#define YELVO_CDATAPACKET_H

// One message record of the pipeline. A record holds at most MAX_LENGTH bytes;
// it stores exactly the bytes it was given (a fixed 64 KiB area per queued
// message cost more to clear than to copy small messages).
class CDataPacket
{
public:
  enum { MAX_LENGTH = 65536 };

  // The checked way to make a record: null when len exceeds MAX_LENGTH or the
  // memory cannot be had. Never throws.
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

private:
  CDataPacket(const CDataPacket&) = delete;
  CDataPacket& operator=(const CDataPacket&) = delete;

  char* m_data;
  unsigned m_length;
};

#endif
