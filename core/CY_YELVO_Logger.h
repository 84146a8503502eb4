#ifndef YELVO_CY_YELVO_LOGGER_H
#define YELVO_CY_YELVO_LOGGER_H

#include <ace/Synch.h>
#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>
#include <ace/os_include/os_netdb.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#include "YCommFactoryConfigData.h"

// Record text base: an owned copy of the text and its length.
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
  // Also reserves extra bytes behind the text's terminator for a derived record.
  CY_Log_Message(const char* text, unsigned int length, size_t extra);
  char* extra_Space();
  bool text_Ok() const { return m_text != nullptr; }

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
};

// The process-wide activity logger: callers enqueue, one writer thread formats
// and appends to ./YELVOLOGS/YELVO_ACTIVITY_<d><m><yyyy>_<exe>_<pid>.log.
class CY_YELVO_Logger : public ACE_Message_Queue_Ex<CY_Log_MessageEx, ACE_MT_SYNCH>
{
public:
  // The logger, created on first use; null once it has been shut down.
  static CY_YELVO_Logger* instance();
  static void cleanup_ActivityLogger();

  // 0: filtered out; -1: refused; otherwise the queue's count after the enqueue.
  int log_Activity(const char* funcName, const char* connName, int result, int configured,
                   int level, const char* text, unsigned int length, ACE_HANDLE socket);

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
  const char* get_LogFilePath() const { return m_path; }

  static constexpr size_t kLineSize = 32767;

private:
  CY_YELVO_Logger();
  ~CY_YELVO_Logger() override;

  int start_ActivityLogger();
  static ACE_THR_FUNC_RETURN write_ActivityLog(void* arg);
  void write_Record(CY_Log_MessageEx* rec);
  size_t build_Line(const CY_Log_MessageEx& rec);
  int open_LogFile();
  void get_TimeStamp(char* buf, size_t size);
  const char* get_LevelName(int level) const;
  void get_PeerAddress(ACE_HANDLE socket, char* buf, size_t size) const;
  void shutdown_Logger();

  bool get_Running() const { return m_running.load(); }
  void set_Running(bool on) { m_running.store(on); }
  ACE_Time_Value get_QueueTimeout() const;

  std::atomic<bool> m_running;
  std::atomic<long long> m_timeoutUsec;  // writer's dequeue wait and the shutdown enqueue wait
  FILE* m_file;
  bool m_written;
  char m_path[1024];
  std::map<int, std::string> m_levelNames;
  std::string m_defaultName;
  ACE_thread_t m_writerId;
  bool m_writerStarted;
  // Writer-owned scratch for one line and its header.
  char m_line[kLineSize];
  char m_header[kLineSize];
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
