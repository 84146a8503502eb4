#ifndef YELVO_YCOMM_IMPL_H
#define YELVO_YCOMM_IMPL_H

#include <ace/Thread_Manager.h>
#include <list>

#include "YComm.h"
#include "YCommFactoryConfigData.h"

class ACE_INET_Addr;
class ACE_Proactor;
class ACE_Reactor;

// Library error codes.
enum
{
  YERR_HANDLE_NOT_READY = 12000,
  YERR_UNDEFINED = 12001,
  YERR_NOT_IMPLEMENTED = 12002
};

// Internal test seam: the next loop-thread spawn of YComm_Impl::Initialize
// fails as if the thread manager had refused it.
namespace yelvo_internal
{
void FailNextLoopSpawnForTest();
// Internal test seam: port 0 (a port the system picks) passes the port check,
// so that tests listen on ephemeral ports. Off unless a test turns it on.
void AllowPortZeroForTest(bool allowed);
}

// Base of every channel variant: last error, connection name, the loops it
// runs on and their threads. Unsupported operations return -1.
//
// Counted process-wide loops. Variants that run on a loop shared with other
// communicators do not start or end that loop themselves: they join it under
// a user count in Initialize and leave it in DeInitialize.
//   - the shared proactor loop: IMPLEMENTATION_TYPE 1 on the UDP channel
//     (every proactor UDP variant hands over ACE_Proactor::instance());
//   - the shared reactor loop: any other model on the UDP channel with a
//     reactor (the reactor UDP variants hand over ACE_Reactor::instance()).
//   - on the pipe channel, every variant on ACE_Reactor::instance() shares
//     the reactor loop (the "Asynch" variants and the named "Strategy"
//     server); an "Asynch" pipe variant shares the proactor loop when it
//     records ACE_Proactor::instance(), which it does only when its
//     handlers get proactor I/O.
//   - the process-wide proactor's loop is that same shared proactor loop for
//     every other user of ACE_Proactor::instance() too (the strategy and
//     one-shot variants): one DeInitialize no longer ends it for the others.
//     SharedProactorLoopUsers() (and SharedUdpLoopUsers(), its older name)
//     counts all of them.
//   - every other reactor (the strategy variants' private ones, the
//     class-wide reactor of the strategy clients) has a counted loop of its
//     own under the same rules: its thread is started once, by its first
//     user, and ended and joined by its last user's DeInitialize.
// SharesProactorLoop() and SharesReactorLoop() say which objects join; other
// users of the same process-wide loops join by extending those two tests.
// The rules of both loops:
//   - one loop thread per loop, spawned (joinable) by the first user; a
//     refused spawn leaves the flag and the count unchanged, writes an ERROR
//     record and makes Initialize return -1;
//   - an object joins once, however often Initialize runs, and leaves once;
//     a DeInitialize of an object that never joined changes nothing;
//   - the last user ends the loop, waits for its thread (bounded, see
//     WaitForLoopThread) and joins it, then resets the loop so that a later
//     first user runs it again. On the loop thread itself (a callback that
//     de-initialises) the thread cannot be joined: the loop is ended, and the
//     next first user (or the library's stop) joins that thread before the
//     reset;
//   - all of it runs under one process-wide lock per loop; the library's
//     stop ends and joins a loop that users left running.
class YComm_Impl
{
public:
  enum { ERROR_TEXT_SIZE = 1024, CONNECTION_NAME_SIZE = 512 };

  YComm_Impl();
  virtual ~YComm_Impl();

  virtual int Initialize(YCommFactoryConfigData* config);
  virtual int DeInitialize();
  virtual int Read(unsigned char*& data, unsigned int& length, void* handle);
  virtual int Read();
  virtual int Write(unsigned char* const data, unsigned int length, char* address);
  virtual int Write(unsigned char* const data, unsigned int length, void* handle);
  virtual int Write(unsigned char* const data, unsigned int length);
  virtual int CloseConnection(void* handle);
  virtual int Close();
  virtual int WriteAll(unsigned char* const data, unsigned int length);
  virtual int WriteN(unsigned char* const data, unsigned int length, std::list<void*>* handles);
  virtual int AsynchRead(AsynchReadCallback callback, bool flag);
  virtual int AsynchWrite(AsynchWriteCallback callback, bool flag);
  virtual int Error(char*& text);
  virtual void Error(long& code);
  virtual void Error(long& code, char*& text);
  virtual int RemoveMessage(char* label, char* body, int flag);
  virtual int Restart(unsigned long mod, unsigned long result);
  virtual int MoveNext();
  virtual int PurgeQueue();
  virtual int SetPriority(int priority);
  virtual int UpdateClientHandle(void* handle);
  virtual int GetConnectStatus();
  virtual void ResetConnectStatus();
  virtual int HandleReceiver(HandleReceiverCallback callback);

  void SetError(int code);
  void RecordLastError();
  // A call that succeeded: code 0 and an empty text, so Error() never shows
  // what an earlier call (or a system call that failed harmlessly) left.
  void ClearError();
  // After a call whose result is rc: the last system error for -1, else
  // cleared.
  void RecordOutcome(int rc);
  // Records code err (0 gives 12001) with the system's text for it; a
  // negative err is the resolver's (getaddrinfo) code and text.
  void RecordError(int err);

  // Checks shared by every channel's Initialize. Each writes one ERROR record
  // under funcName with the record's configured level, records the error and
  // returns -1; otherwise 0 and nothing is recorded.
  //   CheckPort: the record's port must lie in 1 to 65535 (error EINVAL,
  //   text "Port <n> is outside 1 to 65535").
  int CheckPort(YCommFactoryConfigData* config, const char* funcName);
  //   FailInitialize: operation on target failed with err (taken by the
  //   caller right after the failed call): record text
  //   "<operation> <target> failed: <system text>", error err. Always -1.
  int FailInitialize(YCommFactoryConfigData* config, const char* funcName, const char* operation,
                     const char* target, int err);
  //   ResolveInet: CheckPort, then the record's server address as an IPv4
  //   address with that port ("Resolve address '<address>'" on failure).
  int ResolveInet(YCommFactoryConfigData* config, const char* funcName, ACE_INET_Addr& out);
  // "<server address>:<port>" of the record into buf (for FailInitialize).
  static const char* InetTarget(YCommFactoryConfigData* config, char* buf, size_t size);
  void setLogType(YLOG_TYPE level);

  static char* GetErrorText(int code);
  static void InitErrorTexts();
  static ACE_THR_FUNC_RETURN ProactorEventLoop(void* proactor);
  static ACE_THR_FUNC_RETURN ReactorEventLoop(void* reactor);

  void thread_manager(ACE_Thread_Manager* tm) { m_threadManager = tm; }
  ACE_Thread_Manager* thread_manager() const { return m_threadManager; }
  void proactor(ACE_Proactor* p) { m_proactor = p; }
  ACE_Proactor* proactor() const { return m_proactor; }
  void reactor(ACE_Reactor* r) { m_reactor = r; }
  ACE_Reactor* reactor() const { return m_reactor; }

  YCommFactoryConfigData* GetConfig() const { return m_config; }
  const char* GetConnectionName() const { return m_connectionName; }
  int GetErrorCode() const { return m_errorCode; }
  // Configured activity-log level of the record, or -1 (log nothing) without one.
  int LogLevel() const;

  // Users of the counted process-wide proactor loop (the proactor UDP
  // variants) and reactor loop (the reactor UDP variants).
  static int SharedUdpLoopUsers();
  static int SharedProactorLoopUsers() { return SharedUdpLoopUsers(); }
  static int SharedReactorLoopUsers();
  // Users of a private reactor's counted loop (0 when it runs none).
  static int ReactorLoopUsers(ACE_Reactor* reactor);

protected:
  void BuildConnectionName();
  // Waits (21 x 500 ms at most) for a loop thread of the manager that spawned
  // it to leave, then joins it. Returns true when the thread is gone.
  bool WaitForLoopThread(ACE_Thread_Manager* tm, ACE_thread_t id, const char* funcName);

  // Whether this object runs on a counted process-wide loop (see above).
  bool SharesProactorLoop() const;
  bool SharesReactorLoop() const;
  // Join: 0, or -1 when the first user's spawn was refused (nothing changed,
  // ERROR record). Leave: 0, or -1 when the loop could not be ended or its
  // thread did not leave in time (ERROR record; this object has left all
  // the same, the loop stays marked running).
  int JoinSharedProactorLoop();
  int LeaveSharedProactorLoop();
  int JoinSharedReactorLoop();
  int LeaveSharedReactorLoop();
  // The counted loop of this object's own reactor (see above).
  int JoinPrivateReactorLoop();
  int LeavePrivateReactorLoop();

  int m_errorCode;
  char* m_errorText;
  YCommFactoryConfigData* m_config;
  ACE_thread_t m_loopThreadId;
  bool m_loopThreadStarted;
  char m_connectionName[CONNECTION_NAME_SIZE];
  ACE_Proactor* m_proactor;
  ACE_Reactor* m_reactor;
  ACE_Thread_Manager* m_threadManager;
  bool m_joinedProactorLoop;  // counted as a user of the shared proactor loop
  bool m_joinedReactorLoop;   // counted as a user of the shared reactor loop
  bool m_joinedPrivateReactorLoop;  // counted as a user of its reactor's own loop

private:
  YComm_Impl(const YComm_Impl&) = delete;
  YComm_Impl& operator=(const YComm_Impl&) = delete;
};

#endif
