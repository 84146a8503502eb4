#ifndef YELVO_CY_YELVO_LOGGER_H
#define YELVO_CY_YELVO_LOGGER_H

#include <ace/Synch.h>
#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>
#include <ace/os_include/os_netdb.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "YCommFactoryConfigData.h"

// Record text base: an owned copy of the text and its length.
class CY_Log_Message
{
public:
  CY_Log_Message(const char* text, unsigned int length);
  virtual ~CY_Log_Message();
  const char* get_Message() const { return m_text; }
  unsigned int get_Length() const { return m_length; }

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
  static CY_YELVO_Logger* instance();
  static void cleanup_ActivityLogger();

  int log_Activity(const char* funcName, const char* connName, int result, int configured,
                   int level, const char* text, unsigned int length, ACE_HANDLE socket);

  // Internal hooks for tests and benchmarks; not part of the exported interface.
  static void set_queue_timeout_for_test(const ACE_Time_Value& tv);
  const char* get_LogFilePath() const { return m_path; }

private:
  CY_YELVO_Logger();
  ~CY_YELVO_Logger() override;

  int start_ActivityLogger();
  static ACE_THR_FUNC_RETURN write_ActivityLog(void* arg);
  int open_LogFile();
  void get_TimeStamp(char* buf, size_t size);
  const char* get_LevelName(int level) const;
  void get_PeerAddress(ACE_HANDLE socket, char* buf, size_t size) const;

  std::atomic<bool> m_running;
  ACE_Time_Value m_timeout;
  FILE* m_file;
  bool m_written;
  char m_path[1024];
  std::map<int, std::string> m_levelNames;
  std::string m_defaultName;
  ACE_thread_t m_writerId;
};

// Shorthand used throughout the library.
inline int YLogActivity(const char* funcName, const char* connName, int result, int configured,
                        int level, const char* text, unsigned int length, ACE_HANDLE socket = 0)
{
  CY_YELVO_Logger* logger = CY_YELVO_Logger::instance();
  if (logger == nullptr)
    return -1;
  return logger->log_Activity(funcName, connName, result, configured, level, text, length, socket);
}

#endif
