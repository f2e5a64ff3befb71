// Checkpoint engine benchmark: time per step and runs of the device's nvram program per
// step, for step tables of 12, 80 and 512 steps of an update (purpose OTA) in a simulated
// device directory, with and without a step that crosses the point of no return.
//
// Counters: "nvram_runs_per_step" (runs of the nvram program, counted by a wrapper: sets
// and deletes) and "nvram_sets_per_step" (set operations the flushes hand to the NVRAM
// service).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"

namespace fs = std::filesystem;

namespace {

struct Device {
  Device() {
    char tmpl[] = "/tmp/tolvar-ckpt-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "usr/sbin");
    Write("usr/sbin/nvram", std::string("#!/bin/sh\necho >> \"$ORVANE_ROOT/runs\"\nexec ") +
                                TOLVAR_BENCH_NVRAM_TOOL + " \"$@\"\n");
    fs::permissions(root / "usr/sbin/nvram", fs::perms::owner_all);
    Write("registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTNVRAM</string>"
          "<key>name</key><string>options</string></dict></array></dict></array></dict>"
          "</plist>");
    Write("nvram.plist",
          "<plist version=\"1.0\"><dict><key>ota-retry-enabled</key><string>true</string>"
          "</dict></plist>");
    setenv("ORVANE_ROOT", root.c_str(), 1);
  }
  ~Device() {
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root);
  }
  void Write(const char* rel, const std::string& text) { std::ofstream(root / rel) << text; }
  uint64_t Runs() {
    std::ifstream f(root / "runs");
    uint64_t n = 0;
    for (std::string line; std::getline(f, line);) n++;
    return n;
  }
  fs::path root;
};

struct Step : checkpoint_block_s {
  checkpoint_engine_t** engine;
  bool cross;
};

void Invoke(const checkpoint_block_s* self) {
  const Step* s = static_cast<const Step*>(self);
  if (s->cross) checkpoint_closure_point_of_no_return(*s->engine);
}

void BM_CheckpointTable(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool cross = state.range(1) != 0;
  tolvar_set_syslog_flush_msgs(false);
  Device dev;
  checkpoint_engine_t* engine = nullptr;
  std::vector<std::string> names(n);
  std::vector<Step> blocks(n);
  std::vector<checkpoint_step_t> rows;
  for (int i = 0; i < n; i++) {
    names[i] = "step_" + std::to_string(i);
    blocks[i].invoke = &Invoke;
    blocks[i].engine = &engine;
    blocks[i].cross = cross && i == n / 2;
    rows.push_back({static_cast<uint32_t>(0x500 + i), names[i].c_str(), &blocks[i], 1, 0, {0, 0}});
  }
  rows.push_back({0, nullptr, nullptr, 0, 0, {0, 0}});
  uint64_t runs = 0, sets = 0, steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tolvar::ResetCheckpointForTest();
    dev.Write("nvram.plist",
              "<plist version=\"1.0\"><dict><key>ota-retry-enabled</key><string>true</string>"
              "</dict></plist>");
    engine = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
    uint64_t runs0 = dev.Runs();
    tolvar::CheckpointFlushStats s0 = tolvar::CheckpointFlushStatsForTest();
    state.ResumeTiming();
    int status = 0;
    checkpoint_engine_perform(engine, rows.data(), &status, nullptr);
    state.PauseTiming();
    tolvar::CheckpointFlushStats s1 = tolvar::CheckpointFlushStatsForTest();
    runs += dev.Runs() - runs0;
    sets += s1.nvram_writes - s0.nvram_writes;
    steps += static_cast<uint64_t>(n);
    checkpoint_engine_free(engine);
    state.ResumeTiming();
  }
  tolvar::ResetCheckpointForTest();
  state.counters["per_step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  double k = steps != 0 ? 1.0 / static_cast<double>(steps) : 0;
  state.counters["nvram_runs_per_step"] = static_cast<double>(runs) * k;
  state.counters["nvram_sets_per_step"] = static_cast<double>(sets) * k;
}

BENCHMARK(BM_CheckpointTable)
    ->ArgsProduct({{12, 80, 512}, {0, 1}})
    ->ArgNames({"steps", "crosses_point_of_no_return"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
