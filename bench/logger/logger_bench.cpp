// Activity logger costs: what a caller pays for a filtered and for an accepted
// record, and how many lines per second the writer thread puts into the file.
// Runs in a fresh directory on tmpfs (/dev/shm when present).
#include <benchmark/benchmark.h>

#include <ace/Time_Value.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/CY_YELVO_Logger.h"
#include "core/YLibrary.h"

namespace
{
const char kConn[] = "TCP_CLIENT_127.0.0.1:5000";
const char kText[] = "Message send result for a packed batch";
const unsigned kTextLen = sizeof kText - 1;
// Accepted records per run stay below the queue's room (about 74000), so
// no call is refused for a full queue while the writer catches up.
const int kAcceptedPerRun = 60000;

// Waits until the writer has emptied the queue, then empties the file, so
// each run starts alike and the file does not grow without bound.
void StartClean()
{
  CY_YELVO_Logger* logger = CY_YELVO_Logger::instance();
  while (logger != nullptr && !logger->is_empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (logger != nullptr)
    (void)::truncate(logger->get_LogFilePath(), 0);  // absent before the first line
}

// Holds the writer still: it takes nothing off the queue until released.
void StallWriter()
{
  CY_YELVO_Logger::set_writer_stall_for_test(true);
  while (!CY_YELVO_Logger::writer_stalled_for_test())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The timed loop of the accepted-record runs; refusals are counted.
void LogAccepted(benchmark::State& state)
{
  long refused = 0;
  for (auto _ : state)
  {
    int rc = YLogActivity("Bench::Accepted", kConn, 0, YLOG_INFO, YLOG_INFO, kText, kTextLen);
    if (rc <= 0)
      ++refused;
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
}

void BM_LogFiltered(benchmark::State& state)
{
  for (auto _ : state)
    benchmark::DoNotOptimize(
        YLogActivity("Bench::Filtered", kConn, 0, YLOG_WARNING, YLOG_INFO, kText, kTextLen));
}

void BM_LogAccepted(benchmark::State& state)
{
  if (state.thread_index() == 0)
    StartClean();
  LogAccepted(state);
}

// The same with the writer held still: the caller's own work, without
// competing with the writer for the queue's lock.
void BM_LogAcceptedWriterStalled(benchmark::State& state)
{
  if (state.thread_index() == 0)
  {
    StartClean();
    StallWriter();
  }
  LogAccepted(state);
  if (state.thread_index() == 0)
    CY_YELVO_Logger::set_writer_stall_for_test(false);
}

// Fills the queue while the writer is stalled, then times how long the writer
// needs to put every record into the file.
void BM_WriterLines(benchmark::State& state)
{
  const int kLines = 50000;
  double lines = 0, seconds = 0;
  for (auto _ : state)
  {
    StartClean();
    StallWriter();
    for (int i = 0; i < kLines; ++i)
      YLogActivity("Bench::Writer", kConn, i, YLOG_INFO, YLOG_INFO, kText, kTextLen);
    unsigned long target = CY_YELVO_Logger::lines_written_for_test() + kLines;
    auto start = std::chrono::steady_clock::now();
    CY_YELVO_Logger::set_writer_stall_for_test(false);
    while (CY_YELVO_Logger::lines_written_for_test() < target)
      std::this_thread::yield();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    lines += kLines;
    seconds += took.count();
  }
  state.counters["lines_per_s"] = benchmark::Counter(seconds > 0 ? lines / seconds : 0);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

BENCHMARK(BM_LogFiltered)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
  for (int threads : {1, 4, 16})
    benchmark::RegisterBenchmark("BM_LogAccepted", BM_LogAccepted)
        ->Threads(threads)
        ->Iterations(kAcceptedPerRun / threads)
        ->UseRealTime()
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  for (int threads : {1, 4, 16})
    benchmark::RegisterBenchmark("BM_LogAcceptedWriterStalled", BM_LogAcceptedWriterStalled)
        ->Threads(threads)
        ->Iterations(kAcceptedPerRun / threads)
        ->UseRealTime()
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("BM_WriterLines", BM_WriterLines)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/yelvo-bench-XXXXXX";
  if (::mkdtemp(&dir[0]) == nullptr || ::chdir(dir.c_str()) != 0)
  {
    std::perror("bench directory");
    return 2;
  }
  yelvo_library_init();
  // The writer checks for a stall between dequeues; keep its idle wait short.
  CY_YELVO_Logger::set_queue_timeout_for_test(ACE_Time_Value(0, 10000));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  yelvo_library_fini();
  if (::chdir("/") == 0)
    ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
