// BCH library speed: encode MB/s per family and strength, decode sectors/s clean and with t
// errors, beside zlib's crc32 over the same sectors and a deliberately simple bit-at-a-time
// LFSR encoder (the reference the table-driven encoder is measured against).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "hardware/nand/bch/bch.h"
#include "hardware/nand/bch/bch_field.h"

namespace {

std::vector<uint8_t> sector() {
  std::mt19937 rng(42);
  std::vector<uint8_t> d(512 + 32);
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

void BM_Encode(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0)), t = static_cast<int>(state.range(1));
  auto d = sector();
  uint8_t parity[64];
  for (auto _ : state) {
    BCH_encode(t, d.data(), d.data() + 512, 32, parity, family);
    benchmark::DoNotOptimize(parity);
  }
  state.SetBytesProcessed(state.iterations() * 544);
}
BENCHMARK(BM_Encode)
    ->Args({1, 8})
    ->Args({1, 16})
    ->Args({4, 15})
    ->Args({4, 16})
    ->Args({4, 25})
    ->Args({4, 29})
    ->Args({4, 30});

// Bit-at-a-time division by g, the simple reference.
void BM_BitwiseReference(benchmark::State& state) {
  const int t = static_cast<int>(state.range(0));
  orvane::bch::GaloisField f(13, 0x201B);
  const auto g = orvane::bch::bch_generator(f, t);
  const int deg = static_cast<int>(g.size()) - 1;
  auto d = sector();
  std::vector<uint8_t> rem(static_cast<size_t>(deg));
  for (auto _ : state) {
    std::fill(rem.begin(), rem.end(), 0);
    for (uint8_t byte : d)
      for (int b = 7; b >= 0; --b) {
        const int fb = rem[static_cast<size_t>(deg - 1)] ^ ((byte >> b) & 1);
        for (int i = deg - 1; i > 0; --i)
          rem[static_cast<size_t>(i)] =
              rem[static_cast<size_t>(i - 1)] ^ (fb & g[static_cast<size_t>(i)]);
        rem[0] = static_cast<uint8_t>(fb & g[0]);
      }
    benchmark::DoNotOptimize(rem.data());
  }
  state.SetBytesProcessed(state.iterations() * 544);
}
BENCHMARK(BM_BitwiseReference)->Arg(8)->Arg(16);

void BM_Crc32(benchmark::State& state) {
  auto d = sector();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, d.data(), static_cast<uInt>(d.size())));
  state.SetBytesProcessed(state.iterations() * 544);
}
BENCHMARK(BM_Crc32);

// The decoder prints its verdict; the lines go to /dev/null while it runs.
void BM_Decode(benchmark::State& state) {
  const int t = static_cast<int>(state.range(0)), errors = static_cast<int>(state.range(1));
  auto d = sector();
  uint8_t parity[26];
  BCH_encode(t, d.data(), d.data() + 512, 32, parity, 1);
  for (int i = 0; i < errors; ++i) d[static_cast<size_t>(i * 17)] ^= 0x10;
  fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  int count = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(BCH_decode(t, d.data(), d.data() + 512, 32, parity, &count));
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  state.SetItemsProcessed(state.iterations());
  state.counters["corrected"] = count;
}
BENCHMARK(BM_Decode)->Args({8, 0})->Args({8, 8})->Args({16, 0})->Args({16, 16});

}  // namespace

BENCHMARK_MAIN();
