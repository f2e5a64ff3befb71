// Fletcher-64 over object-sized buffers beside memcpy of the same buffers.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "container/core/fletcher64.h"
#include "container/core/fletcher64_internal.h"

namespace {

// The fixed seed gives equal contents for equal sizes, so the benchmarks work on the same data.
std::vector<uint8_t> make_buffer(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = (uint8_t)rng();
  return v;
}

void BM_Fletcher64(benchmark::State& state) {
  size_t n = (size_t)state.range(0);
  auto buf = make_buffer(n);
  for (auto _ : state) {
    // The checksum skips the 8 check bytes, yet n bytes are counted below: at 4096, 4088 are
    // summed. Rates are thus per whole object, as for memcpy.
    uint64_t r = fletcher64(buf.data() + 8, n - 8, 0);
    // Marks the result as used; otherwise the compiler could drop the computation.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_Fletcher64Portable(benchmark::State& state) {
  size_t n = (size_t)state.range(0);
  auto buf = make_buffer(n);
  for (auto _ : state) {
    uint64_t r = fletcher64_portable(buf.data() + 8, n - 8, 0);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_ObjChecksumSet(benchmark::State& state) {
  size_t n = (size_t)state.range(0);
  auto buf = make_buffer(n);
  for (auto _ : state) {
    // Only the first 8 bytes are written and the input starts after them, so each iteration sums
    // the same data.
    obj_checksum_set_phys(buf.data(), buf.data() + 8, n - 8, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_Memcpy(benchmark::State& state) {
  size_t n = (size_t)state.range(0);
  auto src = make_buffer(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

// The argument becomes part of the reported name, as in BM_Fletcher64/4096, which main uses to
// find the rates. Renaming a benchmark or changing its sizes means changing main too.
BENCHMARK(BM_Fletcher64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Fletcher64Portable)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ObjChecksumSet)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(65536);

}  // namespace

// Runs the benchmarks, then prints checksum throughput as a fraction of memcpy's.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Prints through the console reporter as usual and also keeps each run's byte rate by name for
  // the summary.
  struct Collect : benchmark::ConsoleReporter {
    std::vector<std::pair<std::string, double>> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (auto& r : runs) {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rates.emplace_back(r.benchmark_name(), it->second.value);
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const std::string& name) {
    for (auto& [n, v] : reporter.rates)
      if (n == name) return v;
    // A benchmark that did not run, for example because of a filter, has rate 0. The check below
    // then skips the summary line and avoids dividing by a zero memcpy rate.
    return 0.0;
  };
  for (const char* size : {"4096", "65536"}) {
    double f = rate(std::string("BM_Fletcher64/") + size);
    double g = rate(std::string("BM_Fletcher64Portable/") + size);
    double m = rate(std::string("BM_Memcpy/") + size);
    if (f > 0 && m > 0)
      printf(
          "%6s bytes: fletcher64 %.2f GB/s, memcpy %.2f GB/s, ratio %.3f"
          " (portable path %.2f GB/s, ratio %.3f)\n",
          size, f / 1e9, m / 1e9, f / m, g / 1e9, g / m);
  }
  benchmark::Shutdown();
  return 0;
}
