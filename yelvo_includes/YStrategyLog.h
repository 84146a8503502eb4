#ifndef YELVO_INCLUDES_YSTRATEGYLOG_H
#define YELVO_INCLUDES_YSTRATEGYLOG_H

// The strategy framework reports through ACE_Log_Msg only: an LM_ERROR
// record, operation status -1, the caller's last error for "%p", and the
// source file's base name and line that identify the report.

#include <ace/Log_Msg.h>

#define YSTRATEGY_ERROR(file, line, text)                                          \
  do                                                                               \
  {                                                                                \
    int const yerr_ = ACE_Log_Msg::last_error_adapter();                           \
    ACE_Log_Msg* ylog_ = ACE_Log_Msg::instance();                                  \
    ylog_->conditional_set(file, line, -1, yerr_);                                 \
    ylog_->log(LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT(text));                        \
  } while (0)

#endif
