// Placeholder until the activity logger lands: every record is refused.
#include "core/CY_YELVO_Logger.h"

CY_YELVO_Logger* CY_YELVO_Logger::instance() { return nullptr; }
void CY_YELVO_Logger::cleanup_ActivityLogger() {}
int CY_YELVO_Logger::log_Activity(const char*, const char*, int, int, int, const char*,
                                  unsigned int, ACE_HANDLE)
{
  return -1;
}
void CY_YELVO_Logger::set_queue_timeout_for_test(const ACE_Time_Value&) {}
CY_YELVO_Logger::CY_YELVO_Logger() : m_running(false), m_file(nullptr), m_written(false), m_path() {}
CY_YELVO_Logger::~CY_YELVO_Logger() {}
