// Benchmarks of the daemon's storage services:
//   BM_RamdiskSync  the monitor's copy of 1,000 crash reports and 100 history files from the
//                   RAM disk's directory onto the (already mounted) data volume, logging
//                   every report as the daemon does
//   BM_CpA          `cp -a` of the same tree into a fresh directory, the peer figure
// Both report bytes per second; the aim is at least half cp's rate. The data volume here is
// a directory of the device; storage_fuse_bench.cc runs both onto a FUSE-mounted volume.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "restore/daemon/base/log.h"
#include "restore/daemon/ramdisk.h"

namespace fs = std::filesystem;

namespace {

constexpr int kReports = 1000;
constexpr int kHistory = 100;
constexpr size_t kFileBytes = 8192;

struct Device {
  std::string root;
  size_t bytes = 0;
  Device() {
    char tmpl[] = "/tmp/tolvar-storage-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    setenv("ORVANE_ROOT", root.c_str(), 1);
    fs::create_directories(root + "/mnt5/checkpoint");
    fs::create_directories(root + "/mnt2");
    fs::create_directories(root + "/dev");
    std::ofstream(root + "/dev/disk0") << "";
    std::ofstream(root + "/registry.plist")
        << "<plist version=\"1.0\"><dict><key>entries</key><array>"
           "<dict><key>class</key><string>TavixNANDController</string><key>properties</key>"
           "<dict><key>TavixNANDStatus</key><string>Ready</string></dict></dict>"
           "<dict><key>class</key><string>RgMedia</string><key>name</key><string>disk0</string>"
           "<key>properties</key><dict><key>BSD Name</key><string>disk0</string><key>Leaf</key>"
           "<false/></dict><key>children</key><array><dict><key>class</key>"
           "<string>RgGUIDPartitionScheme</string><key>superclasses</key><array>"
           "<string>RgPartitionScheme</string></array><key>children</key><array>"
           "<dict><key>class</key><string>RgMedia</string><key>name</key><string>Data</string>"
           "<key>properties</key><dict><key>BSD Name</key><string>disk0s2</string>"
           "<key>Leaf</key><true/></dict></dict></array></dict></array></dict>"
           "</array></dict></plist>";
    // The data volume is mounted already, so the sync runs no tool.
    std::ofstream(root + "/mount-table.plist")
        << "<plist version=\"1.0\"><dict><key>mounts</key><array><dict><key>device</key>"
           "<string>/dev/disk0s2</string><key>path</key><string>/mnt2</string><key>type</key>"
           "<string>hfs</string><key>read-only</key><false/></dict></array></dict></plist>";
    std::string body(kFileBytes, 'r');
    for (size_t i = 0; i < body.size(); i += 64) body[i] = '\n';
    for (int i = 0; i < kReports; i++) {
      std::ofstream(root + "/mnt5/report-" + std::to_string(i) + ".ips") << body;
      bytes += body.size();
    }
    for (int i = 0; i < kHistory; i++) {
      std::ofstream(root + "/mnt5/checkpoint/history-" + std::to_string(i) + ".txt") << body;
      bytes += body.size();
    }
  }
  ~Device() {
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root);
  }
};

Device& Dev() {
  static Device d;
  return d;
}

void BM_RamdiskSync(benchmark::State& state) {
  Device& d = Dev();
  tolvar_set_syslog_flush_msgs(false);
  // The restore log echoes to standard output; keep the benchmark's table readable.
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    // Into an empty destination each time, as cp's copy below.
    state.PauseTiming();
    fs::remove_all(d.root + "/mnt2/mobile");
    state.ResumeTiming();
    dup2(null, 1);
    int rc = tolvar_sync_readwrite_ramdisk("/mnt5");
    fflush(stdout);
    dup2(saved, 1);
    if (rc != 0) state.SkipWithError("sync failed");
    tolvar::ResetLogRingForTest();
  }
  close(null);
  close(saved);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_RamdiskSync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpA(benchmark::State& state) {
  Device& d = Dev();
  std::string dst = d.root + "/cp-target";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    std::string cmd = "cp -a " + d.root + "/mnt5 " + dst;
    if (system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
