#ifndef YELVO_INCLUDES_YSTRATEGYSETTINGS_H
#define YELVO_INCLUDES_YSTRATEGYSETTINGS_H

// The settings a transport pushes into a strategy acceptor or connector, and
// the step that gives a new handler what it needs before anything can reach
// it (its callbacks, its fragmentor, its compressor).
//
// Contract:
// - The setters run on the transport's Initialize thread; a handler made
//   concurrently on the reactor thread reads the fields under the same lock,
//   so it gets either the old or the new settings, whole.
// - Until the first setter runs, prepare() leaves the handler's own holders
//   alone (a five-digit header, compression off): the pipe instantiations
//   never push settings.
// - The packing switches are stored and not used: the stream handler
//   neither batches nor splits batches.

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include <cstring>

#include "YCommFactoryConfigData.h"

class YStrategySettings
{
public:
  enum { COMPRESSION_NAME_SIZE = 20 };

  YStrategySettings()
    : m_pushed(false),
      m_compression(false),
      m_compressionType(COMPRESSION_TYPE(0)),
      m_packing(false),
      m_unpacking(false),
      m_fragmentation(FRAGMENTATION_TYPE(0)),
      m_logType(YLOG_WARNING)
  {
    std::memset(m_compressionName, 0, sizeof m_compressionName);
  }

  void setCompressionStatus(bool on)
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    m_compression = on;
    m_pushed = true;
  }

  // Stores the name (at most 19 characters) and, for a name of the table
  // (exact, case-sensitive), its type; any other name keeps the type.
  void setCompressionType(const char* name)
  {
    static const struct { const char* name; int type; } kTable[] = {
        {"LZO_1", 1},  {"LZO_1A", 2}, {"LZO_1B", 3}, {"LZO_1C", 4}, {"LZO_1F", 5}, {"LZO_1X", 6},
        {"LZO_1Y", 7}, {"LZO_1Z", 8}, {"LZO_2A", 9}, {"ZLIB", 0},   {"XCD", 10}};
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    std::memset(m_compressionName, 0, sizeof m_compressionName);
    if (name == nullptr)
      return;
    const size_t n = strnlen(name, COMPRESSION_NAME_SIZE - 1);
    std::memcpy(m_compressionName, name, n);
    for (const auto& row : kTable)
      if (std::strcmp(m_compressionName, row.name) == 0)
      {
        m_compressionType = COMPRESSION_TYPE(row.type);
        break;
      }
    m_pushed = true;
  }

  void setDataPackingStatus(bool on)
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    m_packing = on;
  }
  void setDataUnPackingStatus(bool on)
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    m_unpacking = on;
  }
  void setFragmentationType(FRAGMENTATION_TYPE type)
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    m_fragmentation = type;
    m_pushed = true;
  }

  // The record's activity-log level, for the handlers' own records.
  void setActivityLogType(int level)
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    m_logType = level;
  }

  bool compressionStatus() const { return locked(m_compression); }
  COMPRESSION_TYPE compressionType() const { return locked(m_compressionType); }
  const char* compressionName() const { return m_compressionName; }
  bool dataPackingStatus() const { return locked(m_packing); }
  bool dataUnPackingStatus() const { return locked(m_unpacking); }
  FRAGMENTATION_TYPE fragmentationType() const { return locked(m_fragmentation); }

protected:
  // Gives a handler that nothing else can reach yet its callbacks and, when
  // settings were pushed, its holders.
  template <class SH>
  void prepare(SH* sh, AsynchReadCallback read, AsynchWriteCallback write)
  {
    sh->setReadCallback(read);
    sh->setWriteCallback(write);
    sh->set_log_type(locked(m_logType));
    bool pushed, compression;
    COMPRESSION_TYPE type;
    FRAGMENTATION_TYPE fragmentation;
    {
      ACE_Guard<ACE_Thread_Mutex> g(m_lock);
      pushed = m_pushed;
      compression = m_compression;
      type = m_compressionType;
      fragmentation = m_fragmentation;
    }
    if (!pushed)
      return;
    sh->set_fragmentor(fragmentation);
    sh->set_compressor(compression, type);
  }

private:
  template <class T>
  T locked(const T& field) const
  {
    ACE_Guard<ACE_Thread_Mutex> g(m_lock);
    return field;
  }

  mutable ACE_Thread_Mutex m_lock;
  bool m_pushed;
  bool m_compression;
  char m_compressionName[COMPRESSION_NAME_SIZE];
  COMPRESSION_TYPE m_compressionType;
  bool m_packing;
  bool m_unpacking;
  FRAGMENTATION_TYPE m_fragmentation;
  int m_logType;
};

#endif
