#ifndef YELVO_TESTS_MQ_FIXTURE_H
#define YELVO_TESTS_MQ_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include "mq_util.h"
#include "platform/win32/YWinInternal.h"
#include "support/pg_cluster.h"
#include "support/test_support.h"

// Every test gets its own store: a SQLite one inside its temporary working
// directory or, in the PostgreSQL build of the suite, this process's own
// throwaway cluster.
class MQ : public ::testing::Test
{
protected:
  void SetUp() override
  {
    alarm(60);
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
  }
  void TearDown() override
  {
    ymq_test::ClearFailures();
    yw_test::ClearFailures();
    yw_test::ClearHiddenAccounts();
    ymq_shutdown();
    alarm(0);
  }
  std::string store;
};

#endif
