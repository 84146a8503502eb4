// The strategy factories' tables and the proactive strategy's activation,
// on a small handler that records what the strategy did to it.
#include <gtest/gtest.h>

#include <ace/Proactor.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>
#include <ace/Thread_Manager.h>

#include <memory>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "yelvo_includes/YStrategyFactory.h"

namespace
{
// Just what the proactive strategy asks of a handler.
class ProbeHandler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>
{
public:
  ProbeHandler()
  {
    // A real descriptor, so ACE's base activation can set its blocking mode.
    int sv[2];
    // One end becomes the handler's stream; the other is kept so that the pair stays connected,
    // and is closed by the destructor.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0)
    {
      peer().set_handle(sv[0]);
      other_ = sv[1];
    }
  }
  // ACE's creation strategies construct a handler from a thread manager. Delegating gives such a
  // handler a descriptor too.
  explicit ProbeHandler(ACE_Thread_Manager*) : ProbeHandler() {}
  ~ProbeHandler() override
  {
    if (other_ != -1)
      ::close(other_);
  }
  ACE_Proactor* proactor() const { return proactor_; }
  void proactor(ACE_Proactor* p) { proactor_ = p; }
  // Returns what the test put in streamsResult, so a test can make activation fail at this step.
  int open_asynch_streams()
  {
    ++streamOpens;
    return streamsResult;
  }
  int open(void*) override
  {
    ++opens;
    return 0;
  }
  // Counts and does no teardown, so a handler on the stack can still be inspected after a refusal.
  int close(u_long = 0) override
  {
    ++closes;
    return 0;
  }
  ACE_Proactor* proactor_ = nullptr;
  int streamsResult = 0;
  int streamOpens = 0;
  int opens = 0;
  int closes = 0;
  int other_ = -1;
};

typedef ACE_Concurrency_Strategy<ProbeHandler> Concurrency;
typedef ACE_Creation_Strategy<ProbeHandler> Creation;

// The reactor is given a pointer to impl, so impl must be declared first. The proactor and thread
// manager are process-wide and not owned here.
struct LoopObjects
{
  ACE_Select_Reactor impl;
  ACE_Reactor reactor{&impl};
  ACE_Proactor* proactor = ACE_Proactor::instance();
  ACE_Thread_Manager* tm = ACE_Thread_Manager::instance();
};

enum Made { NONE, REACTIVE, PROACTIVE, THREAD, PROCESS, PLAIN, SINGLETON };

// Identifies the strategy by its dynamic type. A type outside the four gives NONE, so an
// unexpected class fails a row that names a kind.
Made kindOf(Concurrency* s)
{
  if (s == nullptr) return NONE;
  if (dynamic_cast<ACE_Proactive_Strategy<ProbeHandler>*>(s)) return PROACTIVE;
  if (dynamic_cast<ACE_Reactive_Strategy<ProbeHandler>*>(s)) return REACTIVE;
  if (dynamic_cast<ACE_Thread_Strategy<ProbeHandler>*>(s)) return THREAD;
  if (dynamic_cast<ACE_Process_Strategy<ProbeHandler>*>(s)) return PROCESS;
  return NONE;
}

Made kindOf(Creation* s)
{
  if (s == nullptr) return NONE;
  // Tested first because the singleton strategy derives from the plain one; whatever else is not
  // null counts as PLAIN.
  if (dynamic_cast<ACE_Singleton_Strategy<ProbeHandler>*>(s)) return SINGLETON;
  return PLAIN;
}
}  // namespace

TEST(StrategyFactoryTable, ConcurrencyKinds)
{
  LoopObjects loops;
  const struct { int kind; Made made; } rows[] = {
      {0, NONE}, {1, NONE}, {2, REACTIVE}, {3, PROACTIVE}, {4, THREAD}, {5, PROCESS}, {6, NONE}, {-1, NONE}};
  // Its address marks a pointer that was not touched, which a null start value could not tell from
  // one set to null.
  Concurrency sentinel;
  for (auto& row : rows)
  {
    SCOPED_TRACE(row.kind);
    // A kind without a strategy leaves the pointer as the caller set it.
    Concurrency* out = &sentinel;
    yelvo_strategy::CreateConcurrencyStrategy<ProbeHandler>(row.kind, &loops.reactor, loops.proactor,
                                                            loops.tm, out);
    if (row.made == NONE)
    {
      EXPECT_EQ(out, &sentinel);
      // The pointer still refers to the sentinel on the stack, so the loop must skip the delete.
      continue;
    }
    ASSERT_NE(out, &sentinel);
    EXPECT_EQ(kindOf(out), row.made);
    delete out;
  }
}

TEST(StrategyFactoryTable, CreationKinds)
{
  LoopObjects loops;
  const struct { int kind; Made made; } rows[] = {{0, NONE}, {1, PLAIN}, {2, SINGLETON}, {3, NONE}};
  Creation sentinel;
  for (auto& row : rows)
  {
    SCOPED_TRACE(row.kind);
    Creation* out = &sentinel;
    // Kinds 1 and 2 make an object that the caller must delete; 0 and 3 leave the sentinel in
    // place.
    yelvo_strategy::CreateCreationStrategy<ProbeHandler>(row.kind, &loops.reactor, loops.proactor,
                                                         loops.tm, out);
    if (row.made == NONE)
    {
      EXPECT_EQ(out, &sentinel);
      continue;
    }
    ASSERT_NE(out, &sentinel);
    EXPECT_EQ(kindOf(out), row.made);
    delete out;
  }
}

// The record's kinds, read through an implementation's loop objects.
TEST(StrategyFactoryTable, RecordAndImplementation)
{
  LoopObjects loops;
  YComm_Impl impl;
  impl.reactor(&loops.reactor);
  impl.proactor(loops.proactor);
  impl.thread_manager(loops.tm);
  YCommFactoryConfigData config(CHNL_TCP);
  config.SetConcurrType(CONCURRENCY_PROACTIVE);
  config.SetCreationType(CREATION_SINGLETON);
  Concurrency* con = nullptr;
  Creation* cre = nullptr;
  CreateConcurrencyStrategy<ProbeHandler>(&impl, con, &config);
  CreateCreationStrategy<ProbeHandler>(&impl, cre, &config);
  EXPECT_EQ(kindOf(con), PROACTIVE);
  auto* pro = dynamic_cast<ACE_Proactive_Strategy<ProbeHandler>*>(con);
  ASSERT_NE(pro, nullptr);
  // Shows that the implementation's own proactor reached the strategy, not just that the right
  // class was made.
  EXPECT_EQ(pro->proactor(), loops.proactor);
  EXPECT_EQ(kindOf(cre), SINGLETON);
  delete con;
  delete cre;
}

TEST(ProactiveStrategy, NullProactorRefusesAndClosesTheHandler)
{
  ACE_Proactive_Strategy<ProbeHandler> strategy(nullptr, 0);
  ProbeHandler h;
  // Without a proactor the handler is closed once, and neither its streams nor the handler itself
  // is opened.
  EXPECT_EQ(strategy.activate_svc_handler(&h, nullptr), -1);
  EXPECT_EQ(h.closes, 1);
  EXPECT_EQ(h.opens, 0);
  EXPECT_EQ(h.streamOpens, 0);
}

TEST(ProactiveStrategy, GivesItsProactorOpensStreamsThenTheHandler)
{
  ACE_Proactor* p = ACE_Proactor::instance();
  ACE_Proactive_Strategy<ProbeHandler> strategy(p, 0);
  ProbeHandler h;
  EXPECT_EQ(strategy.activate_svc_handler(&h, nullptr), 0);
  // The probe starts with a null proactor, so the strategy's one is filled in.
  EXPECT_EQ(h.proactor(), p);
  EXPECT_EQ(h.streamOpens, 1);
  EXPECT_EQ(h.opens, 1);
}

TEST(ProactiveStrategy, HandlerKeepsAProactorItAlreadyHas)
{
  ACE_Proactive_Strategy<ProbeHandler> strategy(ACE_Proactor::instance(), 0);
  ProbeHandler h;
  // An address that is compared and not dereferenced: the probe's open_asynch_streams() does not
  // touch the proactor.
  ACE_Proactor* own = reinterpret_cast<ACE_Proactor*>(0x1000);  // never used
  h.proactor(own);
  EXPECT_EQ(strategy.activate_svc_handler(&h, nullptr), 0);
  EXPECT_EQ(h.proactor(), own);
}

TEST(ProactiveStrategy, StreamsThatCannotOpenFailTheActivation)
{
  ACE_Proactive_Strategy<ProbeHandler> strategy(ACE_Proactor::instance(), 0);
  ProbeHandler h;
  h.streamsResult = -1;
  EXPECT_EQ(strategy.activate_svc_handler(&h, nullptr), -1);
  // Zero opens also proves the order: had the handler been opened before its streams, this count
  // would be 1.
  EXPECT_EQ(h.opens, 0);
}

TEST(ProcessStrategy, NeverForks)
{
  LoopObjects loops;
  Concurrency* out = nullptr;
  yelvo_strategy::CreateConcurrencyStrategy<ProbeHandler>(5, &loops.reactor, loops.proactor, loops.tm,
                                                          out);
  ASSERT_NE(out, nullptr);
  ProbeHandler h;
  // Taken before activation, so that a forked copy returning from the call would show a different
  // pid.
  const pid_t self = ::getpid();
  EXPECT_EQ(out->activate_svc_handler(&h, nullptr), -1);
  ASSERT_EQ(::getpid(), self);  // a forked child would carry on here
  EXPECT_EQ(h.opens, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  // With no child to wait for, waitpid fails with ECHILD, which also covers a child that had
  // already exited.
  EXPECT_EQ(errno, ECHILD);
  delete out;
}
