// Fuzz target of the harvest's block plan: a container with a volume, files and a snapshot
// whose space manager, volume object map, its tree root and the volume's and the snapshot's
// extent-reference tree roots get the input's byte changes (re-checksummed or not, as the
// input says); then a read-only mount and the three steps that decide which blocks are
// written. Nothing may crash, hang, or touch a bit beyond the block count (the bitmap's
// words end there: the sanitizers catch a write past them).
//
// Input: records of 4 bytes: target (low 3 bits), re-checksum (bit 7), a 16-bit offset into
// the block, and the byte to XOR there.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container-tools/harvest/harvest.h"
#include "container/core/acct_mem.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_lookup.h"
#include "container/core/obj_cache.h"
#include "container/layout/omap_phys.h"
#include "container/mount/nx_mount.h"
#include "container/omap/omap.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_records.h"
#include "container/volume/inode.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/harvest-fuzz";
constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 8192;

struct Pristine {
  std::shared_ptr<MemDisk> disk;
  std::vector<uint64_t> targets;  // block addresses
};

void write_file(velk_t* v, const std::string& name, size_t bytes) {
  jobj_inode* root = fs_get_inode(v, VELK_ROOT_DIR_INO);
  if (!root) return;
  fs_create_request r{};
  r.velk = v;
  r.parent = root;
  r.name = name.c_str();
  r.mode = 0x81A4;
  if (fs_obj_create_do(&r) == 0 && r.out) {
    std::string data(bytes, 'd');
    uint64_t n = data.size();
    fs_write_file(v, r.out, 0, data.data(), &n);
    jobj_free(r.out);
  }
  jobj_free(root);
}

Pristine* Make() {
  auto* p = new Pristine;
  p->disk = MemDisk::Create(kBlocks, kBs);
  velk_testdev::RegisterDevice(kDev, p->disk);
  velk_t* v = nullptr;
  if (nx_velk_newfs_with_options(kDev, kBs, "Data", "", nullptr, &v) == 0 && v) {
    write_file(v, "a", 3 * kBs);
    write_file(v, "b", 40 * kBs);
    int err = 0;
    jobj_free(clone_fs(v, "s", 1, &err));
    write_file(v, "c", 5 * kBs);
    p->targets.push_back(v->sb->velk_extentref_tree_oid);
    obj_t* map = nullptr;
    if (omap_get(&v->velk_obj, 0, 0, &map) == 0) {
      p->targets.push_back(map->o_paddr);
      p->targets.push_back(static_cast<const omap_phys*>(map->o_buf)->om_tree_oid);
      obj_release(map);
    }
    jobj_snap_metadata* sm = nullptr;
    if (fs_lookup_snapshot_metadata_by_name(v, "s", 1, &sm) == 0) {
      p->targets.push_back(sm->extentref_tree_oid);
      jobj_free(sm);
    }
    nx_velk_unmount(v);
  }
  velk_testdev::UnregisterDevice(kDev);
  dev_handle_t* dev = p->disk->Open(O_RDONLY);
  uint64_t sm_addr = 0;
  size_t sm_size = 0;
  if (void* sm = find_latest_spaceman(dev, &sm_addr, &sm_size)) {
    p->targets.push_back(sm_addr);
    acct_free(sm, sm_size);
  }
  dev_close(dev);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pristine* pristine = Make();
  if (pristine->targets.empty()) return 0;
  auto disk = pristine->disk->Clone();
  std::vector<bool> resum(pristine->targets.size(), false);
  for (size_t i = 0; i + 4 <= size && i < 4 * 64; i += 4) {
    const size_t t = (data[i] & 7) % pristine->targets.size();
    const uint64_t block = pristine->targets[t];
    if (block == 0 || block >= disk->block_count()) continue;
    const uint32_t off =
        (static_cast<uint32_t>(data[i + 1]) | (static_cast<uint32_t>(data[i + 2]) << 8)) % kBs;
    uint8_t b;
    disk->ReadBytes(block * kBs + off, &b, 1);
    b ^= data[i + 3];
    disk->WriteBytes(block * kBs + off, &b, 1);
    if (data[i] & 0x80) resum[t] = true;
  }
  for (size_t t = 0; t < pristine->targets.size(); t++) {
    const uint64_t block = pristine->targets[t];
    if (!resum[t] || block == 0 || block >= disk->block_count()) continue;
    std::vector<uint8_t> buf(kBs);
    disk->ReadBytes(block * kBs, buf.data(), kBs);
    obj_checksum_set_phys(buf.data(), buf.data() + 8, kBs - 8, 0);
    disk->WriteBytes(block * kBs, buf.data(), kBs);
  }
  velk_testdev::RegisterDevice(kDev, disk);
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity,ro", &o);
  nx_t* nx = nullptr;
  if (nx_mount(kDev, &o, &nx) == 0) {
    harvest_plan plan;
    if (plan.blocks.init(kBlocks, kBs, true)) {
      clear_data_extents(nx, &plan.blocks);
      clear_free_extents(nx, &plan.blocks);
      annotate_crypto_meta_extents(nx, kBs, kBlocks, &plan.encrypted);
    }
    nx_unmount(nx);
  }
  velk_testdev::UnregisterDevice(kDev);
  return 0;
}
