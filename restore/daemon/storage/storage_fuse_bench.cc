// Benchmarks of the daemon's storage services on real FUSE mounts (root and /dev/fuse
// needed; each benchmark reports an error and skips otherwise):
//   BM_RamdiskSyncFuse  the monitor's copy of 1,000 crash reports and 100 history files from
//                       the RAM disk's directory onto a data volume mounted by velkattach
//   BM_CpAFuse          `cp -a` of the same tree onto the same mount, the peer figure
//                       (aim: the sync at least half cp's rate)
//   BM_ProbeCheckMount  the storage probe, velkverify -fdn and the velkattach mount of a
//                       1 GiB data volume, then its unmount
//   BM_Ext4CheckMount   the peer: e2fsck -fn of a 1 GiB ext4 image and a fuse2fs mount and
//                       unmount of it (aim: within 1.5 times)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "restore/daemon/base/log.h"
#include "restore/daemon/ramdisk.h"
#include "restore/daemon/storage/storage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kReports = 1000;
constexpr int kHistory = 100;
constexpr size_t kFileBytes = 8192;

bool fuse_possible() { return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0; }

int run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// Waits until the mount's server has written the volume back (it holds a lock on the image).
void wait_written_back(const std::string& image) { run("flock " + image + " true"); }

// A device directory whose container image, in a GPT partition, holds the data volume; the
// real checker and mount tool at the daemon's paths.
struct Device {
  std::string root, image;
  size_t bytes = 0;
  explicit Device(const char* size) {
    char tmpl[] = "/tmp/tolvar-fuse-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    image = root + "/dev/disk0s1";
    setenv("ORVANE_ROOT", root.c_str(), 1);
    setenv("ORVANE_DEVICE_WAIT_LIMIT", "30", 1);
    for (const char* d : {"/mnt5/checkpoint", "/mnt2", "/dev", "/var/log", "/tmp",
                          "/System/Library/Filesystems/velk.fs"})
      fs::create_directories(root + d);
    if (run(std::string("env -u ORVANE_ROOT ") + TOLVAR_BENCH_VELKDEV + " newfs " + image + " " +
            size + " -") != 0)
      abort();
    std::ofstream(root + "/dev/disk0") << "";  // the whole disk's node, which the sync awaits
    for (const char* v : {"/dev/disk0s1s1", "/dev/rdisk0s1s1"}) fs::create_symlink(image, root + v);
    fs::create_symlink(TOLVAR_BENCH_VELKATTACH,
                       root + "/System/Library/Filesystems/velk.fs/velkattach");
    fs::create_symlink(TOLVAR_BENCH_VELKVERIFY,
                       root + "/System/Library/Filesystems/velk.fs/velkverify");
    std::ofstream(root + "/registry.plist")
        << "<plist version=\"1.0\"><dict><key>entries</key><array>"
           "<dict><key>class</key><string>TavixNANDController</string><key>properties</key>"
           "<dict><key>TavixNANDStatus</key><string>Ready</string></dict></dict>"
           "<dict><key>class</key><string>RgMedia</string><key>name</key><string>disk0</string>"
           "<key>properties</key><dict><key>BSD Name</key><string>disk0</string><key>Leaf</key>"
           "<false/></dict><key>children</key><array><dict><key>class</key>"
           "<string>RgGUIDPartitionScheme</string><key>superclasses</key><array>"
           "<string>RgPartitionScheme</string></array><key>children</key><array>"
           "<dict><key>class</key><string>RgMedia</string><key>name</key><string>Container</string>"
           "<key>properties</key><dict><key>BSD Name</key><string>disk0s1</string>"
           "<key>Leaf</key><false/><key>Content Hint</key>"
           "<string>7C3457EF-0000-11AA-AA11-00306543ECAC</string></dict><key>children</key><array>"
           "<dict><key>class</key><string>TavixVelkContainer</string><key>superclasses</key>"
           "<array><string>RgPartitionScheme</string></array><key>children</key><array>"
           "<dict><key>class</key><string>RgMedia</string><key>name</key><string>Data</string>"
           "<key>properties</key><dict><key>BSD Name</key><string>disk0s1s1</string>"
           "<key>Leaf</key><true/></dict></dict></array></dict></array></dict>"
           "</array></dict></array></dict></array></dict></plist>";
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
    tolvar_set_syslog_flush_msgs(false);
  }
  bool mount() { return run(std::string(TOLVAR_BENCH_VELKATTACH) + " /dev/disk0s1s1 /mnt2") == 0; }
  void unmount() {
    umount2((root + "/mnt2").c_str(), 0);
    wait_written_back(image);
  }
  ~Device() {
    if (fs::exists(root + "/mnt2")) umount2((root + "/mnt2").c_str(), MNT_DETACH);
    wait_written_back(image);
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root);
  }
};

// Runs fn with standard output (the restore log's echo) sent to /dev/null.
template <typename F>
int quiet(F fn) {
  if (getenv("TOLVAR_BENCH_VERBOSE")) return fn();
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  int rc = fn();
  fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
  tolvar::ResetLogRingForTest();
  return rc;
}

void BM_RamdiskSyncFuse(benchmark::State& state) {
  if (!fuse_possible()) return state.SkipWithError("FUSE mounts are not possible here");
  Device d("512m");
  if (!d.mount()) return state.SkipWithError("velkattach failed");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(d.root + "/mnt2/mobile");
    state.ResumeTiming();
    if (quiet([] { return tolvar_sync_readwrite_ramdisk("/mnt5"); }) != 0)
      state.SkipWithError("sync failed");
  }
  d.unmount();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_RamdiskSyncFuse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpAFuse(benchmark::State& state) {
  if (!fuse_possible()) return state.SkipWithError("FUSE mounts are not possible here");
  Device d("512m");
  if (!d.mount()) return state.SkipWithError("velkattach failed");
  const std::string dst = d.root + "/mnt2/cp-target";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    if (run("cp -a " + d.root + "/mnt5 " + dst) != 0) state.SkipWithError("cp failed");
  }
  d.unmount();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}
BENCHMARK(BM_CpAFuse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeCheckMount(benchmark::State& state) {
  if (!fuse_possible()) return state.SkipWithError("FUSE mounts are not possible here");
  Device d("1g");
  for (auto _ : state) {
    const int rc = quiet([] {
      if (!tolvar_probe_media(nullptr)) return -1;
      return tolvar_mount_filesystem_opt_err("/dev/disk0s1s1", "/mnt2", false, nullptr);
    });
    if (rc != 0) state.SkipWithError("probe, check or mount failed");
    state.PauseTiming();
    d.unmount();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProbeCheckMount)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ext4CheckMount(benchmark::State& state) {
  if (!fuse_possible()) return state.SkipWithError("FUSE mounts are not possible here");
  char tmpl[] = "/tmp/tolvar-ext4-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("no temporary directory");
  const std::string dir = tmpl, image = dir + "/data.img", mnt = dir + "/mnt";
  fs::create_directories(mnt);
  if (run("truncate -s 1G " + image) != 0 || run("mkfs.ext4 -q -F " + image) != 0) {
    fs::remove_all(dir);
    return state.SkipWithError("mkfs.ext4 failed");
  }
  for (auto _ : state) {
    if (run("e2fsck -fn " + image) != 0 || run("fuse2fs " + image + " " + mnt) != 0)
      state.SkipWithError("e2fsck or fuse2fs failed");
    state.PauseTiming();
    umount2(mnt.c_str(), 0);
    wait_written_back(image);
    state.ResumeTiming();
  }
  umount2(mnt.c_str(), MNT_DETACH);
  fs::remove_all(dir);
}
BENCHMARK(BM_Ext4CheckMount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
