// The update plug-in's benchmark, each figure beside its peer, with the ratio at the end:
//   digest_file on a file of SUVEL_BENCH_BYTES (default 1 GiB) beside sha1sum(1) on the
//   same file (aim: at least 0.9 of its speed);
//   suvel_log_msg lines per second beside tolvar_log_msg (aim: at least 0.7);
//   a whole run of `patch` (main and clean-up tables) in a simulated device, milliseconds per
//   row, beside the checkpoint engine running as many empty rows (aim: under 10 % more).
// The log benchmarks send the daemon's echo to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/quiet_stdout.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/firmware/baseband.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace fs = std::filesystem;

// The daemon's baseband query lives in its firmware library, which the benchmark does not
// link (its log function would meet the plug-in's): no baseband data volume is needed.
uint32_t tolvar_baseband_update_required_baseband_data_filesystem_size(YkErrorRef*) { return 0; }

namespace {

// The benchmark bodies leave their figures in these globals and main prints them once all have
// run. A figure stays 0 if its benchmark never ran, for example because a filter left it out.
double g_digest_s = 0, g_sha1sum_s = 0;
double g_suvel_lines = 0, g_tolvar_lines = 0;
double g_patch_ms_per_row = 0, g_engine_ms_per_row = 0;

// A throwaway device root that ORVANE_ROOT points to for the object's lifetime. The variable
// belongs to the whole process, so two of these must not be alive at once: the first to go would
// unset it for the other.
struct Device {
  Device() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/suvel-bench-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "usr/sbin");
    fs::create_directories(root / "mnt2");
    fs::create_symlink(SUVEL_BENCH_NVRAM_TOOL, root / "usr/sbin/nvram");
    Write("registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTNVRAM</string>"
          "<key>name</key><string>options</string></dict></array></dict></array></dict>"
          "</plist>");
    Write("nvram.plist", "<plist version=\"1.0\"><dict/></plist>");
    Write("sysctl.plist",
          "<plist version=\"1.0\"><dict><key>kern.bootargs</key><string></string>"
          "<key>kern.boottime</key><integer>1700000000</integer></dict></plist>");
    setenv("ORVANE_ROOT", root.c_str(), 1);
  }
  ~Device() {
    unsetenv("ORVANE_ROOT");
    // The error_code form reports failure without throwing, since an exception leaving a
    // destructor would end the process. remove_all does not follow symbolic links, so the nvram
    // tool that the link names survives.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete when Write
  // returns.
  void Write(const char* rel, const std::string& text) { std::ofstream(root / rel) << text; }
  fs::path root;
};

// The daemon echoes every line to standard output: keep it off the terminal while timing.
using orv::bench::QuietStdout;

uint64_t BenchBytes() {
  const char* e = getenv("SUVEL_BENCH_BYTES");
  return e != nullptr ? strtoull(e, nullptr, 10) : (1ull << 30);
}

std::string g_big_file;

// Creates the file on the first call and hands back the same path afterwards. Both digest
// benchmarks call it before their loops, so writing the file is not timed.
const std::string& BigFile() {
  std::string& path = g_big_file;
  if (!path.empty()) return path;
  path = (fs::temp_directory_path() / ("suvel-bench-" + std::to_string(getpid()) + ".bin"));
  std::ofstream f(path, std::ios::binary);
  // A fixed seed gives the same bytes on each run.
  std::mt19937_64 rng(1);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  // The size is rounded up to whole blocks: 1500000 bytes asked for gives two blocks, 2097152
  // bytes.
  for (uint64_t done = 0; done < BenchBytes(); done += block.size() * 8) {
    for (auto& w : block) w = rng();
    f.write(reinterpret_cast<const char*>(block.data()),
            static_cast<std::streamsize>(block.size() * 8));
  }
  return path;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

void BM_DigestFile(benchmark::State& state) {
  const std::string& p = BigFile();
  uint8_t d[20];
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    QuietStdout q;
    if (digest_file(p.c_str(), d, nullptr, 0) != 0) state.SkipWithError("digest_file failed");
    // Each iteration overwrites the figure, so the table shows the last one.
    g_digest_s = Seconds(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BenchBytes()));
}

void BM_Sha1sum(benchmark::State& state) {
  // The quotes keep a temporary path with spaces in one piece. The time taken below includes
  // starting the shell and sha1sum.
  const std::string cmd = "sha1sum '" + BigFile() + "' >/dev/null";
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) state.SkipWithError("sha1sum failed");
    g_sha1sum_s = Seconds(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BenchBytes()));
}

constexpr int kLines = 100000;

void BM_SuvelLogMsg(benchmark::State& state) {
  // Set up once outside the loop, so redirecting the output does not count against the lines.
  QuietStdout q;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++)
      suvel_log_msg("%s(%d): step %s took %ld seconds\n", "bench", i, "copy_patched_files", 3L);
    // For example, 100000 lines in 0.05 s make 2000000 lines per second; a slower iteration leaves
    // the figure alone.
    g_suvel_lines = std::max(g_suvel_lines, kLines / Seconds(t));  // the best run
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_TolvarLogMsg(benchmark::State& state) {
  QuietStdout q;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++)
      tolvar_log_msg("suvel: %s(%d): step %s took %ld seconds\n", "bench", i, "copy_patched_files",
                     3L);
    g_tolvar_lines = std::max(g_tolvar_lines, kLines / Seconds(t));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// Divides both per-row figures and also sets the length of the empty table, so the two runs stay
// comparable when the tables grow or shrink.
size_t Rows() { return suvel::MainTable().size() + suvel::CleanupTable().size(); }

void BM_PatchWholeRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before the run so that patch() finds ORVANE_ROOT set.
    Device dev;
    tolvar::ResetCheckpointForTest();
    QuietStdout q;
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(patch());
    // Taken before q and dev are destroyed, so removing the device tree is not in this figure,
    // though it falls within the library's own resumed timing.
    g_patch_ms_per_row = Seconds(t) * 1000.0 / static_cast<double>(Rows());
  }
}

void BM_EngineEmptyRows(benchmark::State& state) {
  // The block does nothing, which leaves the engine's own work per row as the cost measured.
  static const checkpoint_block_s nothing = {[](const checkpoint_block_s*) {}};
  std::vector<std::string> names;
  // All names are stored before any c_str() is taken below. Growing the vector moves its strings,
  // and a short string keeps its text inside itself, so pointers taken earlier could dangle.
  for (size_t i = 0; i < Rows(); i++) names.push_back("bench_step_" + std::to_string(i));
  std::vector<checkpoint_step_t> rows;
  for (size_t i = 0; i < names.size(); i++)
    rows.push_back({static_cast<uint32_t>(0x500 + i), names[i].c_str(), &nothing, 1, 0, {0, 0}});
  // The engine is given no row count, so a zeroed row closes the table.
  rows.push_back(checkpoint_step_t{});
  for (auto _ : state) {
    state.PauseTiming();
    Device dev;
    tolvar::ResetCheckpointForTest();
    QuietStdout q;
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    // Creating and freeing the engine are timed too, and so are spread over the rows.
    checkpoint_engine_t* e = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
    int status = 0;
    checkpoint_engine_perform(e, rows.data(), &status, nullptr);
    checkpoint_engine_free(e);
    g_engine_ms_per_row = Seconds(t) * 1000.0 / static_cast<double>(Rows());
  }
}

// Real time matters for the sha1sum peer, whose work is done in a child process and would hardly
// show in this process's CPU time.
BENCHMARK(BM_DigestFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SuvelLogMsg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TolvarLogMsg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EngineEmptyRows)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PatchWholeRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Gives 0 instead of dividing by zero when the second figure was not measured.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  tolvar_set_syslog_flush_msgs(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The path is empty unless a digest benchmark created the file.
  if (!g_big_file.empty()) unlink(g_big_file.c_str());
  printf("\n%-34s %14s %14s %8s %s\n", "", "suvel", "peer", "ratio", "aim");
  // These are times, so the peer's goes on top to make a speed ratio: 1.8 s for sha1sum against
  // 2.0 s here gives 0.90.
  printf("%-34s %12.2f s %12.2f s %8.2f %s\n", "digest_file vs sha1sum (speed)", g_digest_s,
         g_sha1sum_s, Ratio(g_sha1sum_s, g_digest_s), ">= 0.90");
  // These are rates, so ours goes on top and higher is better.
  printf("%-34s %12.0f/s %12.0f/s %8.2f %s\n", "suvel_log_msg vs tolvar_log_msg", g_suvel_lines,
         g_tolvar_lines, Ratio(g_suvel_lines, g_tolvar_lines), ">= 0.70");
  // Here ours is on top but the figures are times, so lower is better: 1.10 means ten percent more
  // per row than the bare engine.
  printf("%-34s %11.3f ms %11.3f ms %8.2f %s\n", "whole run vs engine, per row", g_patch_ms_per_row,
         g_engine_ms_per_row, Ratio(g_patch_ms_per_row, g_engine_ms_per_row), "< 1.10");
  return 0;
}
