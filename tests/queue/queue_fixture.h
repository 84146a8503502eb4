#ifndef YELVO_TESTS_QUEUE_FIXTURE_H
#define YELVO_TESTS_QUEUE_FIXTURE_H

// Shared pieces of the queue-channel tests: a store per test, records built for
// the channel, a collecting read callback, and the ACE log of this thread.

#include <gtest/gtest.h>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "YCommFactory.h"
#include "platform/mq/YMQ.h"
#include "platform/mq/YMQTest.h"
#include "platform/win32/YWinInternal.h"
#include "queue/CYMSMQReceive.h"
#include "queue/CYQueueComm.h"
#include "support/config_record.h"
#include "support/log_capture.h"
#include "support/pg_cluster.h"
#include "support/test_support.h"

namespace qt
{
std::u16string W(const std::string& s);
std::string N(const std::u16string& s);

// A record for channel 32.
yelvo_test::ConfigDataPtr Record(COMMTYPE role, const char* queue, const char* label,
                                 int mode = QUEUE_IMPL_LABELLED, int action = QUEUE_ACTION_RECEIVE);
// A communicator made by the factory and initialised; null when either fails.
std::unique_ptr<YComm> Start(YCommFactoryConfigData* rec);

// Messages straight through the queue manager.
struct Msg
{
  std::string body;
  std::string label;
  unsigned long app = 0;
  int priority = 3;
};
bool Put(const std::string& queue, const Msg& m);  // creates the queue when missing
bool Put(const std::string& queue, const std::string& label, const std::string& body);
std::vector<ymq_test::Message> List(const std::string& queue, bool journal = false);
std::vector<std::string> Bodies(const std::string& queue);

// What the read callback was given.
struct Delivered
{
  std::string body;
  unsigned int length;
  bool nulAfter;
  bool nullHandle;
};
class Sink
{
public:
  static Sink& Get();
  void Reset();
  std::vector<Delivered> Items();
  // Waits (at most ms) until count items came; true when they did.
  bool WaitFor(size_t count, int ms = 5000);
  void Add(const Delivered& d);
  // Called on the worker inside the callback, after the item is stored.
  std::atomic<void (*)(const Delivered&)> hook{nullptr};

private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Delivered> m_items;
};
int Collect(char* data, unsigned int length, void* handle);
int CollectOther(char* data, unsigned int length, void* handle);  // tags "other:"

// Texts that ACE_Log_Msg writes on this thread from construction on.
class AceCapture : public ACE_Log_Msg_Callback
{
public:
  AceCapture();
  ~AceCapture() override;
  void log(ACE_Log_Record& record) override;
  std::vector<std::string> Texts();
  bool Has(const std::string& text);

private:
  std::mutex m_lock;
  std::vector<std::string> m_texts;
  ACE_Log_Msg_Callback* m_old;
  unsigned long m_oldFlags;
};

// The text of an activity-log line after "Error : <n> : ", or "" when the
// line is not such a record.
std::string RecordText(const std::string& line);
// Every record text the capture has seen since it was made (or forgotten).
std::vector<std::string> RecordTexts(yelvo_test::LogCapture& log);
void Forget(yelvo_test::LogCapture& log);
int CountText(yelvo_test::LogCapture& log, const std::string& text);

template <class F>
bool Eventually(F f, int ms = 5000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
  {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// Child programs (fork and exec of queue_helper); returns the pid or -1.
int Spawn(const std::vector<std::string>& args, const std::string& stdoutFile = std::string());
int SpawnProgram(const std::string& program, const std::vector<std::string>& args);
int WaitChild(int pid, int seconds);
std::vector<std::string> ReadLines(const std::string& file);
}  // namespace qt

// Every test gets its own store and a bounded life.
class Q : public ::testing::Test
{
protected:
  void SetUp() override
  {
    alarm(90);
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
#ifdef YELVO_MQ_TEST_PG
    (void)t;
    std::string why;
    yelvo_test::PgCluster* pg = yelvo_test::SharedPgCluster(&why);
    ASSERT_NE(nullptr, pg) << "PostgreSQL cluster: " << why;
    store = pg->Conninfo();
#else
    store = yelvo_test::TestDirectory() + "/store-" + t->test_suite_name() + "-" + t->name();
#endif
    ASSERT_EQ(0, ymq_set_store_path(store.c_str()));
    ymq_test::ResetCounters();
    qt::Sink::Get().Reset();
  }
  void TearDown() override
  {
    ymq_test::ClearFailures();
    yw_test::ClearFailures();
    yw_test::ClearHiddenAccounts();
    CYMSMQReceive::SetDeInitWaitsForTest(21);
    alarm(0);
  }
  std::string store;
};

#endif
