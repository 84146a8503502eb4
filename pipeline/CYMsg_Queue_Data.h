#ifndef YELVO_CYMSG_QUEUE_DATA_H
#define YELVO_CYMSG_QUEUE_DATA_H

#include <ace/Synch.h>
#include <ace/Message_Queue_T.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>

#include <cstdint>

// A command for the TCP server's send task. Plain data, 1,040 bytes.
class CYMsg_Queue_Data
{
public:
  enum { TEXT_SIZE = 1024 };
  enum
  {
    TYPE_NOTHING = 1,
    TYPE_FLUSH = 2,
    TYPE_STOP_4 = 4,
    TYPE_STOP = 5
  };

  // Clears the text, then copies at most TEXT_SIZE bytes of it.
  CYMsg_Queue_Data(std::uint64_t key, std::uint32_t type, const char* text, std::uint32_t length);

  std::uint64_t GetKey() const { return m_key; }
  std::uint32_t GetType() const { return m_type; }
  const char* GetText() const { return m_text; }
  std::uint32_t GetLength() const { return m_length; }

private:
  char m_text[TEXT_SIZE];
  std::uint32_t m_length;
  std::uint32_t m_type;
  std::uint64_t m_key;
};

static_assert(sizeof(CYMsg_Queue_Data) == 1040, "command record layout");

// The send task's command queue. It carries heap cells that hold a command's
// address, so each command counts 8 bytes against the water marks. Whoever
// takes a cell off deletes the cell and the command (CYTakeCommand does both
// for the cell).
typedef ACE_Message_Queue_Ex<CYMsg_Queue_Data*, ACE_MT_SYNCH> CYMsg_Queue;

// Posts cmd (ownership passes to the queue) at the tail, or at the head when
// atHead; a null timeout waits as long as it takes. -1 on failure, in which
// case cmd has been deleted.
int CYPostCommand(CYMsg_Queue& queue, CYMsg_Queue_Data* cmd, bool atHead = false,
                  ACE_Time_Value* timeout = nullptr);

// Takes the command at the head (deleting its cell); null on time-out or a
// deactivated queue. The caller deletes the command.
CYMsg_Queue_Data* CYTakeCommand(CYMsg_Queue& queue, ACE_Time_Value* timeout = nullptr);

// What a TCP context needs from the server's send task: its command queue.
// The send task derives from this, so the contexts do not depend on the task.
class CYSendTaskQueue
{
public:
  virtual ~CYSendTaskQueue() {}
  virtual CYMsg_Queue* getMsgQueue() = 0;
};

#endif
