// Mount time against container size, with and without the container check ("skipsanity"):
// sparse image files of 1 GiB to 16 TiB, formatted once per size, each holding 10000
// mappings; every iteration is a read-only mount and unmount through the raw device layer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/omap.h"
#include "container/rawdev/fd_dev.h"
#include "container/space/glue/space_glue.h"
#include "container/volume/velk_register.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);
[[maybe_unused]] const bool g_raw_devices = (fd_dev_register(), true);

std::string image_for(uint64_t gib) {
  static std::map<uint64_t, std::string> made;
  auto it = made.find(gib);
  if (it != made.end()) return it->second;
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/nx-mount-bench-" +
                     std::to_string(getpid()) + "-" + std::to_string(gib) + "g.img";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // A file system whose files stop just short of 16 TiB gets the largest size it allows.
  if (fd < 0 || (ftruncate(fd, static_cast<off_t>(gib << 30)) != 0 &&
                 ftruncate(fd, static_cast<off_t>((gib << 30) - 4096)) != 0))
    return "";
  close(fd);
  nx_t* nx = nullptr;
  if (nx_format(path.c_str(), nullptr, nullptr, &nx)) return "";
  nx_unmount(nx);
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity", &o);
  if (nx_mount(path.c_str(), &o, &nx)) return "";
  uint64_t oid = 1 << 20;
  for (int t = 0; t < 100; t++) {
    uint64_t xid = 0;
    tx_enter(nx, &xid);
    for (int i = 0; i < 100; i++) {
      uint64_t paddr = 0;
      if (spaceman_alloc(&nx->nx_obj, 0, 1, xid, &paddr, nullptr) == 0)
        omap_set(&nx->nx_obj, oid++, xid, paddr, nx_block_size(nx), 0, xid);
    }
    tx_leave(nx, xid, 0);
  }
  nx_unmount(nx);
  made[gib] = path;
  return path;
}

void BM_Mount(benchmark::State& state) {
  const uint64_t gib = static_cast<uint64_t>(state.range(0));
  const bool skip = state.range(1) != 0;
  std::string path = image_for(gib);
  if (path.empty()) {
    state.SkipWithError("could not build the image");
    return;
  }
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse(skip ? "ro,skipsanity" : "ro", &o);
  for (auto _ : state) {
    nx_t* nx = nullptr;
    if (nx_mount(path.c_str(), &o, &nx)) {
      state.SkipWithError("mount failed");
      return;
    }
    nx_unmount(nx);
  }
  state.SetLabel(skip ? "skipsanity" : "with nx_check");
}
BENCHMARK(BM_Mount)
    ->ArgsProduct({{1, 64, 1024, 16384}, {1, 0}})
    ->ArgNames({"GiB", "skipsanity"})
    ->Unit(benchmark::kMillisecond);

struct Cleanup {
  ~Cleanup() {
    for (uint64_t g : {1ull, 64ull, 1024ull, 16384ull}) {
      const char* tmp = getenv("TMPDIR");
      std::string path = std::string(tmp ? tmp : "/tmp") + "/nx-mount-bench-" +
                         std::to_string(getpid()) + "-" + std::to_string(g) + "g.img";
      unlink(path.c_str());
    }
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
