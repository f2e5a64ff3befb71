// The boot-image writer's write_data_to_fd beside dd(1), writing 10 and 50 MiB images onto an
// image-file device (a file standing for a storage node), with the ratio at the end:
//   write_data_to_fd with the node's preferred block size beside dd with the same block
//   size (aim: at least 0.9 of its speed);
//   dd with bs=1M (and write_data_to_fd with 1 MiB blocks) as the headroom figure.
// Every run truncates the node first, as dd does; dd reads the same bytes from a file. Each
// figure is the best of five runs. The daemon's log echo goes to /dev/null while timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/common/quiet_stdout.h"
#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/firmware/vorn.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;

struct Files {
  Files() {
    char tmpl[] = "/tmp/fwwrite-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    node = (dir / "disk1").string();
    int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    preferred = (fd >= 0 && fstat(fd, &st) == 0 && st.st_blksize > 0) ? st.st_blksize : 4096;
    if (fd >= 0) close(fd);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The source image of n bytes, as data and as a file for dd.
  YkDataRef Data(int64_t n) {
    auto& d = data[n];
    if (!d) {
      std::vector<uint8_t> bytes(static_cast<size_t>(n));
      std::mt19937_64 rng(static_cast<uint64_t>(n));
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      d = orv::yk::adopt(YkDataCreate(kYkAllocatorDefault, bytes.data(), n));
      std::string path = Source(n);
      FILE* f = fopen(path.c_str(), "wb");
      if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
      }
    }
    return d.get();
  }
  std::string Source(int64_t n) const { return (dir / ("image-" + std::to_string(n))).string(); }
  fs::path dir;
  std::string node;
  long preferred = 4096;
  std::map<int64_t, orv::yk::Ref<YkDataRef>> data;
};

Files& TheFiles() {
  static Files f;
  return f;
}

using orv::bench::QuietStdout;

// Best seconds per (tool, size, block size).
std::map<std::string, double> g_best;
std::string Key(const char* tool, int64_t n, int64_t bs) {
  return std::string(tool) + "/" + std::to_string(n / kMiB) + "/" + std::to_string(bs);
}
void Record(const std::string& key, double s) {
  auto it = g_best.find(key);
  if (it == g_best.end() || s < it->second) g_best[key] = s;
}

// Arguments: size in MiB, block size (0: the node's preferred size).
void BM_WriteDataToFd(benchmark::State& state) {
  Files& f = TheFiles();
  int64_t n = state.range(0) * kMiB;
  int64_t bs = state.range(1) ? state.range(1) : f.preferred;
  YkDataRef data = f.Data(n);
  for (auto _ : state) {
    QuietStdout q;
    auto t = std::chrono::steady_clock::now();
    int fd = open(f.node.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    YkErrorRef e = nullptr;
    bool ok = fd >= 0 && write_data_to_fd(fd, data, &e, static_cast<size_t>(state.range(1)));
    if (fd >= 0) close(fd);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    YkRelease(e);
    if (!ok) state.SkipWithError("write_data_to_fd failed");
    state.SetIterationTime(s);
    Record(Key("ours", n, bs), s);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_Dd(benchmark::State& state) {
  Files& f = TheFiles();
  int64_t n = state.range(0) * kMiB;
  int64_t bs = state.range(1) ? state.range(1) : f.preferred;
  f.Data(n);
  std::string cmd =
      "dd if='" + f.Source(n) + "' of='" + f.node + "' bs=" + std::to_string(bs) + " status=none";
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    state.SetIterationTime(s);
    Record(Key("dd", n, bs), s);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int64_t mib : {10, 50})
    for (int64_t bs : {int64_t(0), kMiB}) b->Args({mib, bs});
}
BENCHMARK(BM_WriteDataToFd)
    ->Apply(Args)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd)->Apply(Args)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  tolvar_set_syslog_flush_msgs(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Files& f = TheFiles();
  printf("\n%-44s %10s %10s %8s %s\n", "", "ours", "dd", "ratio", "aim");
  for (int64_t mib : {10, 50}) {
    int64_t n = mib * kMiB;
    char label[96];
    snprintf(label, sizeof label, "%lld MiB, same block size (%ld)", static_cast<long long>(mib),
             f.preferred);
    double ours = g_best[Key("ours", n, f.preferred)], dd = g_best[Key("dd", n, f.preferred)];
    printf("%-44s %8.1f ms %8.1f ms %8.2f %s\n", label, ours * 1e3, dd * 1e3, Ratio(dd, ours),
           ">= 0.90");
    snprintf(label, sizeof label, "%lld MiB, headroom: dd bs=1M", static_cast<long long>(mib));
    double dd1m = g_best[Key("dd", n, kMiB)], ours1m = g_best[Key("ours", n, kMiB)];
    printf("%-44s %8.1f ms %8.1f ms %8.2f %s\n", label, ours * 1e3, dd1m * 1e3, Ratio(dd1m, ours),
           "(headroom)");
    snprintf(label, sizeof label, "%lld MiB, both with 1 MiB blocks", static_cast<long long>(mib));
    printf("%-44s %8.1f ms %8.1f ms %8.2f %s\n", label, ours1m * 1e3, dd1m * 1e3,
           Ratio(dd1m, ours1m), "");
  }
  return 0;
}
