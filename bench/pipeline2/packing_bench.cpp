// Pack plus unpack throughput through a TCP context, messages per second,
// against a plain memcpy concatenation of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/YLibrary.h"
#include "pipeline/CYSvcHandlerContext_T.h"

namespace
{
// Handler with no socket behind it: send reports the full length as written and the pending count
// stays 0, so the timings hold no network work.
class BenchHandler
{
public:
  virtual ~BenchHandler() {}
  int get_pending_write_count() { return 0; }
  void executeCallBack(const char* data, unsigned len)
  {
    // This running total is what lets the benchmark check, after the loop, that every body came
    // through.
    bytes += len;
    benchmark::DoNotOptimize(data);
  }
  const char* get_connection_name() { return "bench"; }
  int get_log_type() { return 0; }
  int send(const char*, int len) { return len; }
  ACE_HANDLE handle() { return 0; }
  unsigned long bytes = 0;
};

typedef CYTCPSvcHandlerContext_T<BenchHandler*> Ctx;

// One full batch per iteration: as many messages as a 32767-byte buffer holds.
int MessagesPerBatch(int size) { return CY_PACK_BUFFER_SIZE / (size + 5); }

// With 32767 bytes of buffer, 100-byte bodies give 32767 / 105 = 312 messages per batch, and
// 1024-byte bodies give 32767 / 1029 = 31.
void BM_ContextPackUnpack(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  const int perBatch = MessagesPerBatch(size);
  const std::string msg(static_cast<size_t>(size), 'm');
  Ctx* sender = new Ctx(true, true, 500, 32767);
  Ctx* receiver = new Ctx(true, true, 500, 32767);
  BenchHandler* hs = new BenchHandler;
  BenchHandler* hr = new BenchHandler;
  sender->setHandler(hs);
  receiver->setHandler(hr);
  std::vector<char> buffer(CY_PACK_BUFFER_SIZE);
  for (auto _ : state)
  {
    for (int i = 0; i < perBatch; ++i)
      sender->addMessage(msg.data(), static_cast<unsigned>(size));
    // The count returned here is the exact length the receiver must parse; the buffer's tail may
    // hold bytes of an earlier batch.
    int n = sender->packQueuedMessages(buffer.data(), CY_PACK_BUFFER_SIZE);
    receiver->unpackMessage(buffer.data(), static_cast<unsigned>(n));
  }
  // Each iteration of the 100-byte case must add 312 * 100 = 31200 bytes to the receiver's tally.
  if (hr->bytes != static_cast<unsigned long>(state.iterations()) * perBatch * size)
    state.SkipWithError("lost messages");
  state.SetItemsProcessed(state.iterations() * perBatch);
  delete sender;
  delete receiver;
}

void BM_MemcpyConcatenation(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  const int perBatch = MessagesPerBatch(size);
  const std::string msg(static_cast<size_t>(size), 'm');
  std::vector<char> buffer(CY_PACK_BUFFER_SIZE);
  for (auto _ : state)
  {
    // Restarting at the front each iteration keeps the copies in bounds, since perBatch leaves
    // five spare bytes per message.
    char* out = buffer.data();
    for (int i = 0; i < perBatch; ++i)
    {
      std::memcpy(out, msg.data(), static_cast<size_t>(size));
      out += size;
    }
    // Together these two calls make the compiler treat the copied bytes as read, so it cannot drop
    // the loop.
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * perBatch);
}
}  // namespace

BENCHMARK(BM_ContextPackUnpack)->Arg(100)->Arg(1024)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyConcatenation)->Arg(100)->Arg(1024)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
  yelvo_library_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  yelvo_library_fini();
  return 0;
}
