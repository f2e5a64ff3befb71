// Benchmarks of snapshot deletion over delta trees with many records, cloning a large file,
// and file-data eviction by a block-out (bytes per second over the range's data), on a
// memory disk.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/reaper.h"
#include "container/resize/nx_blockout.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/clone.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/inode.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;
constexpr uint32_t kBs = 4096;

struct Vol {
  std::string dev;
  nx_t* nx = nullptr;
  velk_t* v = nullptr;
  explicit Vol(uint64_t bytes) : dev("/dev/velk-snap-bench") {
    velk_testdev::RegisterDevice(dev.c_str(), MemDisk::Create(bytes / kBs, kBs));
    nx_format(dev.c_str(), nullptr, nullptr, &nx);
    velk_t* made = nullptr;
    velk_newfs(nx, nullptr, &made);
    const uint64_t oid = made->velk_obj.o_oid;
    obj_release(&made->velk_obj);
    velk_mount(nx, oid, nullptr, &v);
  }
  ~Vol() {
    velk_unmount(v);
    nx_unmount(nx);
    velk_testdev::UnregisterDevice(dev.c_str());
  }
  jobj_inode* create(const char* name) {
    jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
    fs_create_request r{};
    r.velk = v;
    r.parent = root;
    r.name = name;
    r.mode = 0x81A4;
    fs_obj_create_do(&r);
    jobj_free(root);
    return r.out;
  }
  void write(jobj_inode* f, uint64_t off, const std::string& data) {
    uint64_t n = data.size();
    fs_write_file(v, f, off, data.data(), &n);
  }
};

// Deleting a snapshot whose delta holds one record per written block run.
void BM_SnapshotDelete(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto holder = std::make_unique<Vol>(256ull << 20);
    Vol& vol = *holder;
    jobj_inode* f = vol.create("f");
    jobj_inode* g = vol.create("g");
    const std::string block(kBs, 'x');
    // Blocks of two files taken in turn: no two neighbouring blocks share an owner, so each
    // is a record of its own.
    for (int i = 0; i < runs; i++) {
      vol.write(f, static_cast<uint64_t>(i) * kBs, block);
      vol.write(g, static_cast<uint64_t>(i) * kBs, block);
    }
    int err = 0;
    jobj_snap_metadata* sm = clone_fs(vol.v, "s", 1, &err);
    const uint64_t x = sm ? sm->obj_id : 0;
    if (sm) jobj_free(sm);
    for (int i = 0; i < runs; i++) vol.write(f, static_cast<uint64_t>(i) * kBs, block);
    jobj_free(f);
    jobj_free(g);
    state.ResumeTiming();
    uint64_t id = 0;
    if (delete_clone_fs(vol.v, x, &id) == 0) nx_reaper_wait(vol.nx, id);
    state.PauseTiming();
    holder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * runs);
}
BENCHMARK(BM_SnapshotDelete)->Arg(1000)->Arg(8000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Cloning a file of the given MiB (no data is copied).
void BM_CloneFile(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  Vol vol((mib + 64) << 21);
  jobj_inode* f = vol.create("big");
  const std::string chunk(1 << 20, 'c');
  for (uint64_t i = 0; i < mib; i++) vol.write(f, i << 20, chunk);
  jobj_inode* root = fs_get_inode(vol.v, VELK_ROOT_DIR_INO);
  int n = 0;
  for (auto _ : state) {
    const std::string name = "copy" + std::to_string(n++);
    int err = 0;
    jobj_inode* c = fs_obj_clone(vol.v, root, name.c_str(), 0, f, nullptr, &err, 0);
    if (c) jobj_free(c);
  }
  jobj_free(root);
  jobj_free(f);
}
BENCHMARK(BM_CloneFile)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Block-out of the upper part of a container holding the given MiB of file data.
void BM_EvictFileData(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto holder = std::make_unique<Vol>((mib * 4 + 64) << 20);
    Vol& vol = *holder;
    jobj_inode* filler = vol.create("filler");
    vol.write(filler, 0, std::string((mib + 8) << 20, 'f'));
    jobj_free(filler);
    jobj_inode* f = vol.create("data");
    const std::string chunk(1 << 20, 'd');
    for (uint64_t i = 0; i < mib; i++) vol.write(f, i << 20, chunk);
    jobj_free(f);
    jobj_inode* root = fs_get_inode(vol.v, VELK_ROOT_DIR_INO);
    fs_remove_name(vol.v, root, "filler", false, true);
    jobj_free(root);
    tx_finish(vol.nx, TX_FINISH_WAIT);
    const uint64_t start = ((mib + 8) << 20) / kBs;
    state.ResumeTiming();
    nx_block_out_physical_range(vol.nx, start, ~0ull);
    state.PauseTiming();
    holder.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
}
BENCHMARK(BM_EvictFileData)->Arg(16)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
