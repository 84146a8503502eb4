// The file channel through its front and the factory, on real files in the
// test's working directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <vector>

#include "YCommFactory.h"
#include "core/YComm_Impl.h"
#include "pipe/YFILEComm.h"
#include "pipe/YFILEComm_Strategy.h"
#include "support/proc_counts.h"

namespace
{
// Runs the file channel on real files, through the factory, through YFILEComm and directly on
// YFILEComm_Strategy, and compares return values, error codes and file contents. The usual path is
// a record carrying the file path as its server address, then Initialize to open or create the
// file, Write to put raw bytes at the current position, and DeInitialize to close it. Files are
// read back through separate streams, often while the communicator still has them open. Paths are
// relative to the working directory, and the umask and descriptor counts are process-wide.
bool Exists(const std::string& path)
{
  struct stat st;
  // lstat does not follow a symbolic link, so a dangling one counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing file gives an empty string too, so comparing with "" does not prove that the file
// exists.
std::string Contents(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
  // The temporary stream truncates an existing file and closes at the end of this statement, so
  // the text is in the file before a communicator opens it.
  std::ofstream(path, std::ios::binary) << text;
}

long ErrorCode(YComm& comm)
{
  // An unlikely start value that stays visible if Error does not set the code.
  long code = -12345;
  comm.Error(code);
  return code;
}

// Drops const only to fit the channel's parameter type; the result may point to a literal and must
// not be written through.
unsigned char* Bytes(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

YCommFactoryConfigData FileRecord(const char* path)
{
  YCommFactoryConfigData config(CHNL_FILE);
  config.SetServerAdd(path);
  return config;
}

TEST(FileChannel, FactoryMakesFileCommunicators)
{
  YCommFactoryConfigData config = FileRecord("made.dat");
  YCommFactory factory;
  YComm* comm = factory.StartNetwork(&config);
  ASSERT_NE(comm, nullptr);
  // typeid of the dereferenced pointer gives the dynamic type, so a class derived from YFILEComm
  // would not pass.
  EXPECT_EQ(typeid(*comm), typeid(YFILEComm));
  EXPECT_TRUE(Exists("made.dat"));
  EXPECT_EQ(comm->Write(Bytes("abc"), 3), 3);
  EXPECT_EQ(comm->DeInitialize(), 0);
  delete comm;
  EXPECT_EQ(Contents("made.dat"), "abc");

  // The default record names no file.
  YCommFactoryConfigData empty(CHNL_FILE);
  EXPECT_EQ(factory.StartNetwork(&empty), nullptr);
  // The factory returns just null on failure, so a communicator made by hand is needed to see the
  // error code.
  YFILEComm direct(&empty);
  EXPECT_EQ(direct.Initialize(nullptr), -1);
  EXPECT_EQ(ErrorCode(direct), ENOENT);
}

// Every model, with and without an implementation held from an earlier
// Initialize on another file.
TEST(FileChannel, ModelTable)
{
  struct Case
  {
    int model;
    bool held;
    int result;
    bool creates;      // the new path is created
    bool newVariant;   // a new implementation replaced the held one
  };
  // Model 2 makes a new implementation whether or not one is held. Model 7 opens the new path with
  // the held implementation and fails without one. Models 1 and 3 fail in both states, create
  // nothing and leave a held implementation in place.
  const Case cases[] = {
      {1, false, -1, false, false}, {2, false, 0, true, true},  {3, false, -1, false, false},
      {7, false, -1, false, false}, {1, true, -1, false, false}, {2, true, 0, true, true},
      {3, true, -1, false, false},  {7, true, 0, true, false},
  };
  int round = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE("model " + std::to_string(c.model) + (c.held ? " held" : " none"));
    const std::string first = "first" + std::to_string(round);
    const std::string path = "model" + std::to_string(round++);
    YCommFactoryConfigData config = FileRecord(first.c_str());
    YFILEComm comm(&config);
    if (c.held)
    {
      // A null argument means the record given to the constructor, which still names the first
      // file here.
      ASSERT_EQ(comm.Initialize(nullptr), 0);
    }
    YComm_Impl* before = comm.variant();

    config.SetServerAdd(path.c_str());
    config.SetImplType(static_cast<IMPLEMENTATION_TYPE>(c.model));
    EXPECT_EQ(comm.Initialize(&config), c.result);
    EXPECT_EQ(Exists(path), c.creates);
    if (c.newVariant)
    {
      // The replaced implementation still has its file open and is kept alive, so its address
      // cannot be reused for the new one.
      EXPECT_NE(comm.variant(), before);
      EXPECT_NE(comm.variant(), nullptr);
    }
    else
    {
      EXPECT_EQ(comm.variant(), before);
    }
    comm.DeInitialize();
  }
  YFILEComm none(nullptr);
  EXPECT_EQ(none.Initialize(nullptr), -1) << "no record at all";
  // With no implementation made, DeInitialize fails; after a successful Initialize it returns 0
  // even when repeated.
  EXPECT_EQ(none.DeInitialize(), -1);
}

TEST(FileChannel, WritesOverwriteFromTheStartWithoutTruncating)
{
  std::string original;
  for (int i = 0; i < 100; ++i)
    original.push_back(static_cast<char>('A' + i % 26));
  WriteFile("over.dat", original);

  YCommFactoryConfigData config = FileRecord("over.dat");
  config.EnableCompression();  // the file channel ignores it
  YFILEComm comm(&config);
  ASSERT_EQ(comm.Initialize(nullptr), 0);
  EXPECT_EQ(comm.Write(Bytes("0123456789"), 10), 10);
  // Opening neither truncates nor appends: ten bytes are replaced and the other 90 stay.
  EXPECT_EQ(Contents("over.dat"), "0123456789" + original.substr(10));

  EXPECT_EQ(comm.Write(Bytes("abc"), 3), 3);
  EXPECT_EQ(comm.Write(Bytes("defg"), 4), 4);
  EXPECT_EQ(comm.Write(Bytes("x"), 0), 0) << "a zero-length write";
  // The position moves on with each write: 10 + 3 + 4 = 17 bytes are new, and the zero-length
  // write adds none.
  EXPECT_EQ(Contents("over.dat"), "0123456789abcdefg" + original.substr(17))
      << "back to back, no header, no compression";

  // Every byte value passes as it is.
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  // The data begins with a zero byte, so the explicit length matters. The write starts at offset
  // 17 and runs to 273, past the original 100 bytes.
  ASSERT_EQ(comm.Write(Bytes(all.c_str()), 256), 256);
  EXPECT_EQ(Contents("over.dat").substr(17, 256), all);
  EXPECT_EQ(comm.DeInitialize(), 0);
}

TEST(FileChannel, OnlyTheTwoArgumentWriteWrites)
{
  YCommFactoryConfigData config = FileRecord("only.dat");
  YFILEComm comm(&config);
  ASSERT_EQ(comm.Initialize(nullptr), 0);
  int handle = 0;
  unsigned char* data = nullptr;
  // The arguments are well formed and the file is open, so each -1 below comes from the operation
  // itself and not from a closed channel.
  unsigned int len = 5;
  std::list<void*> handles{&handle};
  EXPECT_EQ(comm.Write(Bytes("hello"), 5, static_cast<void*>(&handle)), -1);
  EXPECT_EQ(comm.Write(Bytes("hello"), 5, static_cast<char*>(nullptr)), -1);
  EXPECT_EQ(comm.WriteAll(Bytes("hello"), 5), -1);
  EXPECT_EQ(comm.WriteN(Bytes("hello"), 5, &handles), -1);
  EXPECT_EQ(comm.Read(data, len, &handle), -1);
  EXPECT_EQ(comm.Read(), -1);
  EXPECT_EQ(comm.AsynchRead(nullptr, true), -1);
  EXPECT_EQ(comm.AsynchWrite(nullptr, true), -1);
  EXPECT_EQ(comm.Close(), -1);
  EXPECT_EQ(comm.CloseConnection(&handle), -1);
  comm.setLogType(YLOG_TRACE);  // no record held: nothing to change
  EXPECT_EQ(Contents("only.dat"), "") << "nothing was written";
  EXPECT_EQ(comm.DeInitialize(), 0);
}

TEST(FileChannel, ErrorsAfterDeInitializeAndFailedOpenAreOsCodes)
{
  YCommFactoryConfigData config = FileRecord("closed.dat");
  YFILEComm comm(&config);
  ASSERT_EQ(comm.Initialize(nullptr), 0);
  ASSERT_EQ(comm.DeInitialize(), 0);
  EXPECT_EQ(comm.Write(Bytes("late"), 4), -1);
  // YERR_HANDLE_NOT_READY is kept for an implementation that was never initialized; a file that
  // was closed gives the OS error.
  EXPECT_EQ(ErrorCode(comm), EBADF) << "the OS code, not 12000";
  EXPECT_EQ(comm.DeInitialize(), 0) << "closing a closed file does nothing";
  EXPECT_EQ(Contents("closed.dat"), "");

  YCommFactoryConfigData missing = FileRecord("no/such/dir.dat");
  YFILEComm failed(&missing);
  EXPECT_EQ(failed.Initialize(nullptr), -1);
  EXPECT_EQ(ErrorCode(failed), ENOENT);
  char* text = nullptr;
  failed.Error(text);
  ASSERT_NE(text, nullptr);
  EXPECT_STRNE(text, "");
  // Error allocates the text with new[] and hands it to the caller, who must release it this way.
  delete[] text;
  EXPECT_EQ(failed.Write(Bytes("x"), 1), -1);
  // The write after a failed open must report some error, but not the not-ready one; the exact
  // code is left open.
  EXPECT_NE(ErrorCode(failed), YERR_HANDLE_NOT_READY);
  EXPECT_NE(ErrorCode(failed), 0);
}

TEST(FileChannel, ImplementationWithoutFileIsNotReady)
{
  YFILEComm_Strategy impl;
  unsigned char buf[4];
  unsigned char* p = buf;
  unsigned int len = sizeof buf;
  EXPECT_EQ(impl.Write(Bytes("x"), 1), -1);
  EXPECT_EQ(impl.GetErrorCode(), YERR_HANDLE_NOT_READY);
  EXPECT_EQ(impl.Read(p, len), -1);
  // Unlike a second DeInitialize on a file that was once open, which returns 0, this one fails
  // because there was never a file.
  EXPECT_EQ(impl.DeInitialize(), -1);
  EXPECT_EQ(impl.GetErrorCode(), YERR_HANDLE_NOT_READY);
  EXPECT_FALSE(impl.IsOpen());
}

TEST(FileChannel, ImplementationReadsAtTheCurrentPosition)
{
  WriteFile("read.dat", "0123456789");
  YCommFactoryConfigData config = FileRecord("read.dat");
  YFILEComm_Strategy impl;
  ASSERT_EQ(impl.Initialize(&config), 0);
  EXPECT_EQ(impl.GetConfig(), nullptr) << "no record is held";
  EXPECT_STREQ(impl.GetConnectionName(), "");
  EXPECT_EQ(impl.Write(Bytes("ab"), 2), 2);
  unsigned char buf[4] = {0};
  unsigned char* p = buf;
  unsigned int len = 3;
  // Reads and writes share one position. The two bytes written moved it to 2, so three bytes from
  // there are "234".
  EXPECT_EQ(impl.Read(p, len), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "234");

  // A second Initialize of the same object opens the file again, from the start.
  ASSERT_EQ(impl.Initialize(&config), 0);
  // The new open starts at offset 0 again, so Z replaces the 'a' written earlier while the 'b'
  // after it stays.
  EXPECT_EQ(impl.Write(Bytes("Z"), 1), 1);
  EXPECT_EQ(Contents("read.dat"), "Zb23456789");
  EXPECT_EQ(impl.DeInitialize(), 0);
}

TEST(FileChannel, CreatedFileModeFollowsTheUmask)
{
  struct Case
  {
    mode_t umask;
    mode_t expected;
  };
  // The mode is 0666 without the umask bits: 0666 & ~022 is 0644, and 0666 & ~077 is 0600.
  const Case cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  // The umask can be read only by setting it, so 022 is just a passing value; each case sets its
  // own.
  const mode_t saved = ::umask(022);
  int i = 0;
  for (const Case& c : cases)
  {
    // The mode is applied only on creation, so these paths must not exist beforehand.
    const std::string path = "mode" + std::to_string(i++);
    ::umask(c.umask);
    YCommFactoryConfigData config = FileRecord(path.c_str());
    YFILEComm comm(&config);
    ASSERT_EQ(comm.Initialize(nullptr), 0);
    comm.DeInitialize();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << "umask " << std::oct << c.umask;
  }
  // An existing file keeps its mode.
  WriteFile("kept", "x");
  ASSERT_EQ(::chmod("kept", 0640), 0);
  ::umask(0);
  // With umask 0 a newly created file would get 0666, so 0640 afterwards shows that opening left
  // the mode alone.
  YCommFactoryConfigData config = FileRecord("kept");
  YFILEComm comm(&config);
  ASSERT_EQ(comm.Initialize(nullptr), 0);
  comm.DeInitialize();
  struct stat st;
  ASSERT_EQ(::stat("kept", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(saved);
}

TEST(FileChannel, ReplacedOpenImplementationsStayOpen)
{
  // The count covers the whole class and may include implementations kept by earlier tests, so
  // only the difference is checked.
  const int before = YFILEComm::RetainedCount();
  YCommFactoryConfigData config = FileRecord("one.dat");
  {
    YFILEComm comm(&config);
    ASSERT_EQ(comm.Initialize(nullptr), 0);
    YComm_Impl* first = comm.variant();
    // The communicator looks at the caller's record again on Initialize, so changing the record is
    // enough to switch files. The record must therefore outlive the communicator.
    config.SetServerAdd("two.dat");
    ASSERT_EQ(comm.Initialize(nullptr), 0);
    EXPECT_NE(comm.variant(), first);
    EXPECT_EQ(YFILEComm::RetainedCount(), before + 1) << "the replaced one's file is open";
    // It still writes into its own file, which stayed open.
    EXPECT_EQ(first->Write(Bytes("first"), 5), 5);
    // Each implementation has its own descriptor and position, so this write does not disturb
    // one.dat.
    EXPECT_EQ(comm.Write(Bytes("second"), 6), 6);
    EXPECT_EQ(comm.DeInitialize(), 0);
  }
  // DeInitialize closed two.dat, so that implementation goes with the communicator. The one for
  // one.dat was never closed and stays counted.
  EXPECT_EQ(YFILEComm::RetainedCount(), before + 1) << "a closed implementation is freed";
  EXPECT_EQ(Contents("one.dat"), "first");
  EXPECT_EQ(Contents("two.dat"), "second");
}

int OpenDescriptorCount() { return static_cast<int>(yelvo_test::OpenDescriptorCount()); }

TEST(FileChannel, TwentyRoundsLeaveNoDescriptorBehind)
{
  const int retained = YFILEComm::RetainedCount();
  YCommFactory factory;
  int before = -1;
  // 21 rounds: round 0 warms up, and the 20 after it must leave the descriptor count unchanged.
  for (int round = 0; round < 21; ++round)
  {
    // The first round's class set-up makes the process-wide reactor (and its
    // notification pipe) once: count from the second.
    if (round == 1)
      before = OpenDescriptorCount();
    YCommFactoryConfigData config = FileRecord("rounds.dat");
    YComm* comm = factory.StartNetwork(&config);
    ASSERT_NE(comm, nullptr) << round;
    EXPECT_EQ(comm->Write(Bytes("r"), 1), 1);
    EXPECT_EQ(comm->DeInitialize(), 0);
    delete comm;
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(YFILEComm::RetainedCount(), retained) << "closed implementations are freed";
  // 21 one-byte writes leave a single byte, since every new open starts at offset 0.
  EXPECT_EQ(Contents("rounds.dat"), "r") << "each round writes from the start";
}

// Writes racing DeInitialize never land in a file opened right after it,
// although that file may get the closed descriptor's number.
TEST(FileChannel, WritesRacingDeInitializeNeverReachTheNextFile)
{
  for (int round = 0; round < 20; ++round)
  {
    SCOPED_TRACE(round);
    const std::string mine = "race" + std::to_string(round);
    const std::string next = "next" + std::to_string(round);
    YCommFactoryConfigData config = FileRecord(mine.c_str());
    YFILEComm comm(&config);
    ASSERT_EQ(comm.Initialize(nullptr), 0);
    std::atomic<bool> stop(false);
    std::atomic<int> written(0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        // The writers keep calling after the close. Only writes that report one byte are counted,
        // so refused ones do not raise the total.
        while (!stop.load())
          if (comm.Write(Bytes("X"), 1) == 1)
            written.fetch_add(1);
      });
    // Waits until writes have succeeded, so that DeInitialize really meets running writers.
    while (written.load() < 10)
      std::this_thread::yield();
    ASSERT_EQ(comm.DeInitialize(), 0);
    // open returns the lowest free descriptor number, often the one just closed. A late write that
    // still used the old number would then land in this file.
    const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Gives the writers a chance to run while the new file is open, before they are told to stop.
    for (int i = 0; i < 200; ++i)
      std::this_thread::yield();
    stop.store(true);
    // Joining comes before the size checks, so that no write is still under way, and before comm
    // is destroyed, since the threads use it.
    for (auto& w : writers)
      w.join();
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "bytes of a closed communicator reached another file";
    ::close(fd);
    // Each successful write adds one byte at the shared position, so the size must equal the
    // count. A write lost or put over another would make the file shorter.
    EXPECT_EQ(static_cast<int>(Contents(mine).size()), written.load());
  }
}
}  // namespace
