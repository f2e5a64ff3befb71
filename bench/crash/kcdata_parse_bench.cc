// kcdata parse of a 64 MiB stackshot: throughput (bytes/s) and the peak resident memory the
// parse adds, as a multiple of the input (aim: below 2x).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/exception/kcdata_writer.h"
#include "reporting/crash/library/stackshot_report.h"

namespace {

std::vector<uint8_t> make_stackshot(size_t target) {
  orv::kcdata::Writer w(target + (1 << 20));
  w.item(0x59A25807, 0, nullptr, 0);
  uint8_t sc[32] = {};
  w.item(0x908, 0, sc, 32);
  uint8_t task[120] = {};
  uint8_t th[104] = {};
  std::vector<uint8_t> li(24 * 16);
  for (int i = 0; i < 16; ++i) {
    uint64_t a = 0x100000000ull + static_cast<uint64_t>(i) * 0x100000;
    memcpy(li.data() + 24 * i, &a, 8);
    li[24 * i + 8] = static_cast<uint8_t>(i + 1);
  }
  std::vector<uint64_t> frames(2 * 64);
  for (int i = 0; i < 64; ++i) frames[2 * i] = 0x100000000ull + static_cast<uint64_t>(i) * 0x4000;
  for (uint32_t pid = 1; w.bytes().size() < target; ++pid) {
    w.begin_container(0x903, pid);
    w.array(0x31, 16, li.data(), 24);
    memcpy(task + 84, &pid, 4);
    memcpy(task + 88, "bench", 5);
    w.item(0x905, 0, task, sizeof task);
    for (uint64_t t = 0; t < 8; ++t) {
      uint64_t id = pid * 100 + t;
      w.begin_container(0x904, id);
      memcpy(th, &id, 8);
      w.item(0x906, 0, th, sizeof th);
      w.array(0x90D, 64, frames.data(), 16);
      w.end_container(id);
    }
    w.end_container(pid);
  }
  w.item(0xF19158ED, 0, nullptr, 0);
  return w.bytes();
}

// Resident-set figures of this process in KiB from /proc/self/status ("VmHWM", "VmRSS").
long status_kb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  size_t n = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0) v = atol(line + n + 1);
  fclose(f);
  return v;
}

// Resets the high-water mark to the current resident set (Linux clear_refs "5").
void reset_peak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f) {
    fputs("5", f);
    fclose(f);
  }
}

void BM_KcdataParse64MiB(benchmark::State& state) {
  static std::vector<uint8_t> buf = make_stackshot(64u << 20);
  reset_peak();
  long before = status_kb("VmRSS");
  size_t dicts = 0;
  for (auto _ : state) {
    int64_t code = 0;
    orv::crash::StackShotReport r(0, nullptr, nullptr, &code, 1, 0);
    r.useStackshotBuffer(buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, 0, 0);
    orv::crash::BinaryImageCatalog cat;
    r.decodeKCData([&](const orv::report::Dict&) { ++dicts; }, orv::report::Value(), &cat);
    benchmark::DoNotOptimize(cat.used_count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  state.counters["peak_added_x_input"] =
      static_cast<double>(status_kb("VmHWM") - before) * 1024.0 / static_cast<double>(buf.size());
  state.counters["dicts"] = static_cast<double>(dicts) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KcdataParse64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
