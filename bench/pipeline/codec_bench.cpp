// Compress and expand throughput per compression type on 32767-byte text-like
// and random buffers: through the compressor holder (the library's path, under
// the owner's lock), against calling zlib and liblzo2 directly under the same
// lock, and against memcpy. Thread counts 1 and 4; the 4 threads share one
// holder and one lock, as a proactor server's connection handlers do.
#include <benchmark/benchmark.h>

#include <lzo/lzo1.h>
#include <lzo/lzo1a.h>
#include <lzo/lzo1b.h>
#include <lzo/lzo1c.h>
#include <lzo/lzo1f.h>
#include <lzo/lzo1x.h>
#include <lzo/lzo1y.h>
#include <lzo/lzo1z.h>
#include <lzo/lzo2a.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pipeline/CYCompressor.h"
#include "pipeline/CYLzo.h"

namespace
{
// Times compression and expansion for pairs of a compression type and an input kind. input builds
// the two source buffers once, and shared builds one holder per type together with the packed data
// that both expand benchmarks read. Type 0 is zlib, types 1 to 9 select an entry in the LZO
// tables, and type 10 runs through the holder only. The direct and memcpy benchmarks take the
// shared lock themselves in every iteration, so that waiting for it weighs on them as it does on
// the holders.
const unsigned kSize = 32767;  // the library's expand capacity

// The values serve as indexes into the input buffers and the packed data, and as the "random"
// benchmark argument.
enum Data
{
  TEXT = 0,
  RANDOM = 1
};

// Both buffers are filled on the first call; call_once makes other threads wait until they are
// complete. The returned reference stays valid for the rest of the run, and callers only read it.
const std::vector<char>& input(int kind)
{
  static std::vector<char> buffers[2];
  static std::once_flag once;
  std::call_once(once, [] {
    // Log-like text: a vocabulary of a few hundred made-up words, drawn with
    // a skewed distribution, with numbers and punctuation; compresses about
    // 3:1 with zlib, like real English text.
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "ga",
                                      "bu", "ze", "vo", "chi", "ran", "tel", "mos", "pen", "dar", "ul"};
    // A fixed seed, so that runs of the same build compress the same data.
    std::mt19937 rng(1);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 400; ++i)
    {
      std::string w;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
        w += syllables[rng() % 20];
      vocabulary.push_back(w);
    }
    std::vector<char>& t = buffers[TEXT];
    std::string line;
    while (t.size() < kSize)
    {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // Cubing u favours low indexes: u = 0.5 gives 0.125 * 400 = word 50, so about half of all
      // draws fall on the first 50 words. As u is below 1, the index stays below 400.
      const size_t idx = static_cast<size_t>(u * u * u * vocabulary.size());
      line = vocabulary[idx];
      // One draw in twenty adds a number, one ends the sentence and one adds a comma; the rest add
      // a plain space.
      const unsigned r = rng() % 20;
      if (r == 0)
        line += " " + std::to_string(rng() % 100000);
      line += r == 1 ? ".\n" : (r == 2 ? ", " : " ");
      // The check for each character cuts the last word short, so the buffer ends at exactly kSize
      // bytes.
      for (char c : line)
        if (t.size() < kSize)
          t.push_back(c);
    }
    buffers[RANDOM].resize(kSize);
    for (char& c : buffers[RANDOM])
      c = static_cast<char>(rng());
  });
  return buffers[kind];
}

// One shared holder and lock per compression type, made once.
struct Shared
{
  // Handed to every holder and also locked by the direct benchmarks, so all types and paths share
  // this one lock.
  YLock lock;
  CYCompressor* holder[11];
  // Indexed by type, then by input kind.
  std::vector<char> packed[11][2];
  Shared()
  {
    for (int t = 0; t <= 10; ++t)
    {
      holder[t] = new CYCompressor(true, static_cast<COMPRESSION_TYPE>(t), &lock);
      for (int d = 0; d < 2; ++d)
      {
        std::vector<char>& p = packed[t][d];
        // Sized for the worst case first, then cut to the bytes actually produced. A failed
        // compression leaves the entry empty.
        p.resize(CYCompressBound(kSize));
        const int n = holder[t]->Compress(p.data(), input(d).data(), kSize, static_cast<unsigned>(p.size()));
        p.resize(n > 0 ? static_cast<size_t>(n) : 0);
      }
    }
  }
};

// Built on the first call. Initialization of a local static is thread-safe, and the benchmarks
// call this before their timed loop, so the set-up is not measured.
Shared& shared()
{
  static Shared s;
  return s;
}

// The signature the LZO compressors and decompressors have in common, which lets the tables below
// be indexed by type - 1.
typedef int (*LzoFn)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp);
// The order must match the numbering of the compression types: type 1 is lzo1 and type 9 is lzo2a.
// For lzo1z and lzo2a the table uses the 999 compressors, the ones the library provides for them.
const LzoFn kLzoCompress[9] = {lzo1_compress,    lzo1a_compress,   lzo1b_1_compress,
                               lzo1c_1_compress, lzo1f_1_compress, lzo1x_1_compress,
                               lzo1y_1_compress, lzo1z_999_compress, lzo2a_999_compress};
// liblzo2's decoders as a caller would use them directly: the bounded ones
// where they exist, the unchecked ones for lzo1 and lzo1a.
const LzoFn kLzoExpand[9] = {lzo1_decompress,       lzo1a_decompress,      lzo1b_decompress_safe,
                             lzo1c_decompress_safe, lzo1f_decompress_safe, lzo1x_decompress_safe,
                             lzo1y_decompress_safe, lzo1z_decompress_safe, lzo2a_decompress_safe};

// One scratch area for all threads, so a caller must hold the shared lock while a compressor works
// in it.
unsigned char* sharedWork()
{
  static std::vector<unsigned char> work(CYLzo::WORK_MEMORY_SIZE);
  return work.data();
}

// Counts uncompressed bytes in both directions, so the rates of compressing, expanding and copying
// can be compared directly.
void finish(benchmark::State& state)
{
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

// The output buffer belongs to the calling thread and is allocated outside the loop; the holder is
// shared by all threads.
void BM_Library_Compress(benchmark::State& state)
{
  const int type = static_cast<int>(state.range(0));
  const std::vector<char>& in = input(static_cast<int>(state.range(1)));
  Shared& s = shared();
  std::vector<char> out(CYCompressBound(kSize));
  for (auto _ : state)
  {
    const int n = s.holder[type]->Compress(out.data(), in.data(), kSize, static_cast<unsigned>(out.size()));
    if (n <= 0)
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(n);
  }
  finish(state);
}

void BM_Library_Expand(benchmark::State& state)
{
  const int type = static_cast<int>(state.range(0));
  Shared& s = shared();
  const std::vector<char>& packed = s.packed[type][state.range(1)];
  std::vector<char> out(CY_EXPAND_CAPACITY);
  for (auto _ : state)
  {
    const int n = s.holder[type]->Decompress(out.data(), packed.data(), static_cast<unsigned>(packed.size()));
    // The packed data came from a kSize buffer, so any other length is a failure.
    if (n != static_cast<int>(kSize))
      state.SkipWithError("expand failed");
    benchmark::DoNotOptimize(n);
  }
  finish(state);
}

void BM_Direct_Compress(benchmark::State& state)
{
  const int type = static_cast<int>(state.range(0));
  const std::vector<char>& in = input(static_cast<int>(state.range(1)));
  Shared& s = shared();
  std::vector<char> out(CYCompressBound(kSize));
  for (auto _ : state)
  {
    // Released at the end of each iteration, so several threads compete for the lock once per
    // buffer.
    YLockGuard guard(s.lock);
    if (type == 0)
    {
      // zlib reads the capacity from n and writes the packed size back, so n is set anew each
      // time.
      uLongf n = out.size();
      benchmark::DoNotOptimize(compress(reinterpret_cast<Bytef*>(out.data()), &n,
                                        reinterpret_cast<const Bytef*>(in.data()), kSize));
    }
    else
    {
      // Output only: the LZO compressors do not check the room in the destination, so out has to
      // be large enough for the worst case.
      lzo_uint n = 0;
      benchmark::DoNotOptimize(kLzoCompress[type - 1](reinterpret_cast<const lzo_bytep>(in.data()), kSize,
                                                      reinterpret_cast<lzo_bytep>(out.data()), &n, sharedWork()));
    }
  }
  finish(state);
}

void BM_Direct_Expand(benchmark::State& state)
{
  const int type = static_cast<int>(state.range(0));
  Shared& s = shared();
  const std::vector<char>& packed = s.packed[type][state.range(1)];
  std::vector<char> out(CY_EXPAND_CAPACITY);
  for (auto _ : state)
  {
    YLockGuard guard(s.lock);
    if (type == 0)
    {
      uLongf n = out.size();
      benchmark::DoNotOptimize(uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                                          reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
    }
    else
    {
      // The bounded decoders read the capacity from n and replace it with the expanded size, hence
      // the reset each time. Decompression needs no work memory, so the last argument is null.
      lzo_uint n = out.size();
      benchmark::DoNotOptimize(kLzoExpand[type - 1](reinterpret_cast<const lzo_bytep>(packed.data()), packed.size(),
                                                    reinterpret_cast<lzo_bytep>(out.data()), &n, nullptr));
    }
  }
  finish(state);
}

// The baseline: copying the same number of bytes under the same lock. The type argument is not
// used and only keeps the argument layout equal to the other benchmarks.
void BM_Memcpy(benchmark::State& state)
{
  const std::vector<char>& in = input(static_cast<int>(state.range(1)));
  Shared& s = shared();
  std::vector<char> out(kSize);
  for (auto _ : state)
  {
    YLockGuard guard(s.lock);
    std::memcpy(out.data(), in.data(), kSize);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Registers every type from 0 to lastType with both inputs: lastType 10 gives 22 pairs, each run
// with 1 and with 4 threads. Real time is used because time spent blocked on the lock would not
// show as CPU time.
void codecArgs(benchmark::internal::Benchmark* b, int lastType)
{
  b->ArgNames({"type", "random"});
  for (int t = 0; t <= lastType; ++t)
    for (int d = 0; d < 2; ++d)
      b->Args({t, d});
  b->Threads(1)->Threads(4)->UseRealTime();
}
}  // namespace

BENCHMARK(BM_Library_Compress)->Apply([](benchmark::internal::Benchmark* b) { codecArgs(b, 10); });
BENCHMARK(BM_Library_Expand)->Apply([](benchmark::internal::Benchmark* b) { codecArgs(b, 10); });
// Stops at type 9, because the LZO tables have nine entries and type 10 would index past their
// end.
BENCHMARK(BM_Direct_Compress)->Apply([](benchmark::internal::Benchmark* b) { codecArgs(b, 9); });
BENCHMARK(BM_Direct_Expand)->Apply([](benchmark::internal::Benchmark* b) { codecArgs(b, 9); });
BENCHMARK(BM_Memcpy)->Args({0, 0})->Args({0, 1})->ArgNames({"type", "random"})->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
