#ifndef YELVO_CY_YELVO_LOGGER_H
#define YELVO_CY_YELVO_LOGGER_H

#include <ace/Thread.h>
#include <ace/Time_Value.h>
#include <ace/os_include/os_netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "YCommFactoryConfigData.h"

// Record text base: a copy of the text and its length. The copy is owned,
// unless a derived record placed it in storage of its own.
class CY_Log_Message
{
public:
  // Copies at most kMaxText bytes (a line cannot hold more); a null text is empty.
  CY_Log_Message(const char* text, unsigned int length);
  virtual ~CY_Log_Message();
  const char* get_Message() const { return m_text; }
  unsigned int get_Length() const { return m_length; }

  static constexpr unsigned int kMaxText = 32767;

protected:
  // Also reserves extra bytes behind the text's terminator for a derived
  // record. With storage (room for text_Size(text, length) + extra bytes) the
  // copy goes there and is not the base's to release.
  CY_Log_Message(const char* text, unsigned int length, size_t extra, char* storage = nullptr);
  static size_t text_Size(const char* text, unsigned int length);
  char* extra_Space();
  bool text_Ok() const { return m_text != nullptr; }
  // Forgets a copy that lives in a derived record's storage.
  void forget_Text() { m_text = nullptr; }

private:
  CY_Log_Message(const CY_Log_Message&) = delete;
  CY_Log_Message& operator=(const CY_Log_Message&) = delete;
  char* m_text;
  unsigned int m_length;
};

// One activity record as it travels from a caller to the writer thread.
class CY_Log_MessageEx : public CY_Log_Message
{
public:
  CY_Log_MessageEx(const char* connName, const char* text, unsigned int length,
                   const char* funcName, int level, int configured, int result, ACE_HANDLE socket);
  // The same with every copy in the caller's storage of storage_Size(...)
  // bytes, which outlives the record; nothing is allocated.
  CY_Log_MessageEx(const char* connName, const char* text, unsigned int length,
                   const char* funcName, int level, int configured, int result, ACE_HANDLE socket,
                   char* storage);
  static size_t storage_Size(const char* connName, const char* text, unsigned int length,
                             const char* funcName);
  ~CY_Log_MessageEx() override;
  int get_Result() const { return m_result; }
  int get_Level() const { return m_level; }
  int get_LogType() const { return m_configured; }
  const char* get_ConnectionName() const { return m_connName; }
  ACE_HANDLE get_Handle() const { return m_socket; }

  // False when one of the copies could not be allocated.
  bool is_Complete() const { return text_Ok() && m_funcName != nullptr && m_connName != nullptr; }

private:
  int m_result;
  char* m_funcName;
  int m_level;
  int m_configured;
  char* m_connName;
  ACE_HANDLE m_socket;
  bool m_external;  // the copies live in the caller's storage
};

// The process-wide activity logger: callers queue, one writer thread formats
// and appends to ./YELVOLOGS/YELVO_ACTIVITY_<d><m><yyyy>_<exe>_<pid>.log.
//
// Threads: log_Activity runs on any thread and never waits. A caller pushes
// its record on a lock-free list with one exchange and reserves its room in an
// atomic byte count (each record counts as sizeof(CY_Log_MessageEx), as ACE's
// message queue counted it, so "message queue full" comes at the same mark).
// It wakes the writer only when the writer sleeps. The writer takes the whole
// list at once, restores the callers' order and writes the batch's lines in
// one go; it alone owns the file and the written flag. Shutdown stops and
// joins the writer, then writes what is left, in order.
// Storage: the logger is built once on the heap; only its shutdown frees it.
class CY_YELVO_Logger
{
public:
  // The logger, created on first use; null once it has been shut down.
  static CY_YELVO_Logger* instance();
  static void cleanup_ActivityLogger();

  // 0: filtered out; -1: refused; otherwise the number of queued records,
  // this one included.
  int log_Activity(const char* funcName, const char* connName, int result, int configured,
                   int level, const char* text, unsigned int length, ACE_HANDLE socket);

  // True when no record waits for the writer (taken up ones do not count).
  bool is_empty() const { return m_queuedBytes.load() == 0; }
  // Room of the queue in bytes (records count as kRecordCharge each).
  void high_water_mark(size_t bytes) { m_highWater.store(bytes); }

  // Internal hooks for tests and benchmarks; not part of the exported interface.
  static void set_queue_timeout_for_test(const ACE_Time_Value& tv);
  // While stalled the writer takes nothing off the queue.
  static void set_writer_stall_for_test(bool stall);
  // True once the writer has seen the stall (it then dequeues nothing).
  static bool writer_stalled_for_test();
  // Water marks given in records instead of bytes; 0 restores the default.
  static void set_water_marks_for_test(size_t records);
  // Lines written since the logger was created.
  static unsigned long lines_written_for_test();
  // Records refused with "message queue full" since the process started.
  static unsigned long queue_full_for_test();
  // Idle dequeue time-outs seen by the writer (each flushes what was written).
  static unsigned long idle_timeouts_for_test();
  // Times a caller woke the sleeping writer since the process started.
  static unsigned long writer_wakes_for_test();
  const char* get_LogFilePath() const { return m_path; }

  static constexpr size_t kLineSize = 32767;
  // What one queued record counts towards the water mark.
  static constexpr size_t kRecordCharge = sizeof(CY_Log_MessageEx);

private:
  // A queued record and its link; the record's copies follow the node in the
  // same allocation (make_Node, free_Node). next is pending() from the push
  // until its caller has linked it (the instant between exchange and store).
  struct Node;
  static Node* pending() { return reinterpret_cast<Node*>(static_cast<uintptr_t>(1)); }
  struct Node
  {
    Node(const char* connName, const char* text, unsigned int length, const char* funcName,
         int level, int configured, int result, ACE_HANDLE socket, char* storage, bool spare)
        : next(pending()),
          rec(connName, text, length, funcName, level, configured, result, socket, storage),
          recyclable(spare)
    {
    }
    std::atomic<Node*> next;
    CY_Log_MessageEx rec;
    bool recyclable;  // a block of kSpareBlock bytes, which the writer may hand back
  };
  // Null when the allocation fails. Any thread.
  Node* make_Node(const char* connName, const char* text, unsigned int length,
                  const char* funcName, int level, int configured, int result, ACE_HANDLE socket);
  // The writer (or the shutdown once it has joined the writer) only.
  void free_Node(Node* node);

  CY_YELVO_Logger();
  ~CY_YELVO_Logger();
  CY_YELVO_Logger(const CY_YELVO_Logger&) = delete;
  CY_YELVO_Logger& operator=(const CY_YELVO_Logger&) = delete;

  int start_ActivityLogger();
  static ACE_THR_FUNC_RETURN write_ActivityLog(void* arg);
  // Pushes a record whose room is already reserved; wakes a sleeping writer.
  void push(Node* node);
  // Takes every queued record, oldest first; null when none is queued.
  // bound_ms < 0 waits for a caller's unfinished link as long as it takes.
  Node* take_All(int bound_ms);
  // Waits until a caller wakes the writer, the logger stops or the queue
  // time-out passes; false on the time-out.
  bool wait_ForRecords();
  void wake_Writer();
  // Writes a batch in order and frees it; each record leaves the queue's count.
  void write_Batch(Node* batch);
  // Appends one record's line to the batch buffer (and stdout); false when
  // the file cannot be opened and the record was dropped.
  bool add_Record(const CY_Log_MessageEx& rec);
  void flush_Batch();
  // Builds a record's line into out (room for kLineSize bytes); its length.
  size_t build_Line(const CY_Log_MessageEx& rec, char* out);
  int open_LogFile();
  void get_TimeStamp(char* buf, size_t size);
  const char* get_LevelName(int level) const;
  void get_PeerAddress(ACE_HANDLE socket, char* buf, size_t size) const;
  void shutdown_Logger();

  bool get_Running() const { return m_running.load(); }
  void set_Running(bool on) { m_running.store(on); }
  long long get_QueueTimeoutUsec() const { return m_timeoutUsec.load(); }

  std::atomic<bool> m_running;
  std::atomic<long long> m_timeoutUsec;  // the writer's idle wait
  FILE* m_file;
  bool m_written;
  char m_path[1024];
  std::map<int, std::string> m_levelNames;
  std::string m_defaultName;
  ACE_thread_t m_writerId;
  bool m_writerStarted;

  // The queue: newest record first; each node's link points at the one before.
  alignas(64) std::atomic<Node*> m_head;
  // Bytes reserved by queued records (kRecordCharge each) and the mark at
  // which callers are refused.
  alignas(64) std::atomic<size_t> m_queuedBytes;
  std::atomic<size_t> m_highWater;
  // Set by the writer under m_wakeLock before it sleeps; the caller that
  // clears it wakes the writer.
  alignas(64) std::atomic<bool> m_sleeping;
  std::mutex m_wakeLock;
  std::condition_variable m_wake;

  // Blocks of written small records, handed back to callers: a block freed
  // on the writer and allocated again on a caller would make both wait for
  // the allocator's lock. Only the writer fills a slot (when it is empty); a
  // caller empties one with an exchange. Bounded: at most kSpareSlots blocks.
  static constexpr size_t kSpareBlock = 256;
  static constexpr size_t kSpareSlots = 1024;
  alignas(64) std::atomic<Node*> m_spare[kSpareSlots];
  size_t m_spareCursor;  // writer-owned

  // Writer-owned: a line's header, and the lines of a batch not yet handed
  // to the file (written when less than a line's room is left, and at the
  // batch's end).
  char m_header[kLineSize];
  static constexpr size_t kBatchSize = 4 * kLineSize;
  char m_batch[kBatchSize];
  size_t m_batchLen;
  unsigned long m_batchLines;
};

// Shorthand used throughout the library. Level 243 (TRACE) records carry
// message bytes as they are: a debugging level, for trusted data only.
inline int YLogActivity(const char* funcName, const char* connName, int result, int configured,
                        int level, const char* text, unsigned int length, ACE_HANDLE socket = 0)
{
  CY_YELVO_Logger* logger = CY_YELVO_Logger::instance();
  if (logger == nullptr)
    return -1;
  return logger->log_Activity(funcName, connName, result, configured, level, text, length, socket);
}

#endif
