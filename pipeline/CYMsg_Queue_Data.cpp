/*
 * Builds fixed-size command records and moves them through a queue by pointer. Posting wraps the
 * command's address in a heap cell; taking unwraps it and frees the cell, leaving the command to
 * the caller.
 */
#include "pipeline/CYMsg_Queue_Data.h"

#include <cstring>
#include <new>

CYMsg_Queue_Data::CYMsg_Queue_Data(std::uint64_t key, std::uint32_t type, const char* text,
                                   std::uint32_t length)
    : m_length(0), m_type(type), m_key(key)
{
  std::memset(m_text, 0, sizeof m_text);
  // The stored length never claims more than the text holds.
  const std::uint32_t cap = static_cast<std::uint32_t>(TEXT_SIZE);
  // A length of 2000 is cut to 1024, which leaves no terminating zero, so readers must use the
  // length.
  std::uint32_t n = length < cap ? length : cap;
  if (text != nullptr && n > 0)
  {
    std::memcpy(m_text, text, n);
    m_length = n;
  }
}

int CYPostCommand(CYMsg_Queue& queue, CYMsg_Queue_Data* cmd, bool atHead, ACE_Time_Value* timeout)
{
  if (cmd == nullptr)
    return -1;
  CYMsg_Queue_Data** cell = new (std::nothrow) CYMsg_Queue_Data*(cmd);
  if (cell == nullptr)
  {
    delete cmd;
    return -1;
  }
  int rc = atHead ? queue.enqueue_head(cell, timeout) : queue.enqueue_tail(cell, timeout);
  // The queue took nothing, so both allocations are still owned here.
  if (rc < 0)
  {
    delete cell;
    delete cmd;
    return -1;
  }
  return 0;
}

CYMsg_Queue_Data* CYTakeCommand(CYMsg_Queue& queue, ACE_Time_Value* timeout)
{
  CYMsg_Queue_Data** cell = nullptr;
  if (queue.dequeue_head(cell, timeout) < 0 || cell == nullptr)
    return nullptr;
  CYMsg_Queue_Data* cmd = *cell;
  delete cell;
  return cmd;
}
