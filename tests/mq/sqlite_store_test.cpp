// The store on disk: it shrinks after large bodies leave, a store made
// without incremental vacuum is converted at its next open, and every refusal
// of a store names its cause and its path.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>

#include "mq_fixture.h"
#include "support/log_capture.h"

namespace
{
long long fileSize(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

long long storeBytes(const std::string& dir)
{
  return fileSize(dir + "/queues.db") + fileSize(dir + "/queues.db-wal");
}

int autoVacuum(const std::string& dir)
{
  sqlite3* db = nullptr;
  int mode = -1;
  if (sqlite3_open_v2((dir + "/queues.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA auto_vacuum", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      mode = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return mode;
}

bool rawExec(const std::string& dir, const char* sql)
{
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2((dir + "/queues.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Sends count bodies of size bytes and receives them all again.
void sweep(const std::string& queue, int count, size_t size)
{
  std::u16string fmt = mqt::FormatOf(queue);
  if (fmt.empty())
    fmt = mqt::Create(queue);
  ASSERT_FALSE(fmt.empty());
  QUEUEHANDLE s = mqt::Open(fmt, MQ_SEND_ACCESS);
  QUEUEHANDLE r = mqt::Open(fmt, MQ_RECEIVE_ACCESS);
  ASSERT_TRUE(s != nullptr && r != nullptr);
  mqt::Msg m;
  m.body.assign(size, 'x');
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(MQ_OK, mqt::Send(s, m));
  mqt::RecvProps p(static_cast<ULONG>(size), 16);
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(MQ_OK, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  EXPECT_EQ(MQ_ERROR_IO_TIMEOUT, mqt::Receive(r, 0, MQ_ACTION_RECEIVE, nullptr, &p));
  MQCloseQueue(s);
  MQCloseQueue(r);
}

const long long kMiB = 1024 * 1024;
// What the store may keep beyond twice its live data.
const long long kMargin = 24 * kMiB;
}  // namespace

TEST_F(MQ, StoreShrinksAfterLargeBodiesLeave)
{
  sweep("big", 96, 1 << 20);
  // Open, with nothing live: the file and its log are back within the margin.
  EXPECT_LE(storeBytes(store), kMargin) << storeBytes(store);
  ymq_shutdown();
  EXPECT_LE(storeBytes(store), kMargin) << storeBytes(store);
  EXPECT_EQ(2, autoVacuum(store));
}

TEST_F(MQ, StoreWithoutIncrementalVacuumIsConverted)
{
  ASSERT_FALSE(mqt::Create("old").empty());
  ymq_shutdown();
  // What a store made by an earlier version looks like.
  ASSERT_TRUE(rawExec(store, "PRAGMA auto_vacuum=NONE; VACUUM;"));
  ASSERT_EQ(0, autoVacuum(store));
  ASSERT_FALSE(mqt::FormatOf("old").empty());
  EXPECT_EQ(2, autoVacuum(store));
  sweep("old", 96, 1 << 20);
  ymq_shutdown();
  EXPECT_LE(storeBytes(store), kMargin) << storeBytes(store);
}

// Each way a store is refused: one ERROR record that says why and names the
// path, and the call fails with 0xC00E000B.
struct Refusal
{
  const char* name;
  bool asRoot;     // can be built when running as root
  bool asUser;     // can be built otherwise
  const char* why; // part of the record's text
  bool fileNamed;  // the record names the file, not the directory
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class StoreRefusal : public MQ, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(StoreRefusal, RecordNamesCauseAndPath)
{
  const Refusal& c = GetParam();
  bool root = ::geteuid() == 0;
  if ((root && !c.asRoot) || (!root && !c.asUser))
    GTEST_SKIP() << c.name << " cannot be built as this user";
  std::string base = yelvo_test::TestDirectory() + "/refused-" + c.name;
  std::string dir = base;
  std::string name = c.name;
  ASSERT_EQ(0, ::mkdir(base.c_str(), 0700));
  if (name == "link")
  {
    dir = base + "-link";
    ASSERT_EQ(0, ::symlink(base.c_str(), dir.c_str()));
  }
  else if (name == "otheruser")
  {
    ASSERT_EQ(0, ::chown(base.c_str(), 65534, 65534));
  }
  else if (name == "mode0777")
  {
    ASSERT_EQ(0, ::chmod(base.c_str(), 0777));
  }
  else if (name == "nowrite")
  {
    ASSERT_EQ(0, ::chmod(base.c_str(), 0500));
  }
  else if (name == "damaged" || name == "otherfile")
  {
    int fd = ::open((base + "/queues.db").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string junk(8192, 'J');
    ASSERT_EQ(static_cast<ssize_t>(junk.size()), ::write(fd, junk.data(), junk.size()));
    ::close(fd);
    if (name == "otherfile")
    {
      ASSERT_EQ(0, ::chown((base + "/queues.db").c_str(), 65534, 65534));
    }
  }
  else if (name == "notfile")
  {
    ASSERT_EQ(0, ::mkdir((base + "/queues.db").c_str(), 0700));
  }
  ASSERT_EQ(0, ymq_set_store_path(dir.c_str()));
  yelvo_test::LogCapture log;
  WCHAR fmt[256];
  DWORD len = 256;
  EXPECT_EQ(MQ_ERROR_SERVICE_NOT_AVAILABLE, MQPathNameToFormatName(mqt::PathOf("q").c_str(), fmt, &len));
  std::string path = c.fileNamed ? dir + "/queues.db" : dir;
  int hits = 0;
  for (auto& line : log.Lines())
    if (line.find(path) != std::string::npos && line.find(c.why) != std::string::npos)
      ++hits;
  EXPECT_EQ(1, hits) << "no record with \"" << c.why << "\" and " << path;
  ::chmod(base.c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StoreRefusal,
    ::testing::Values(Refusal{"link", true, true, "is a symbolic link", false},
                      Refusal{"otheruser", true, false, "belongs to another user", false},
                      Refusal{"mode0777", true, true, "may be written by its group or others", false},
                      Refusal{"nowrite", false, true, "Permission denied", true},
                      Refusal{"damaged", true, true, "file is not a database", true},
                      Refusal{"otherfile", true, false, "belongs to another user", true},
                      Refusal{"notfile", true, true, "is not a regular file", true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });
