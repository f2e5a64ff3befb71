// Fuzz target of the container checks: a formatted container whose space manager, first
// chunk-info block, first chunk bitmap, object map, object-map tree root and reaper get the
// input's byte changes (re-checksummed or not, as the input says), then a read-only mount,
// nx_check and nx_check_recent_sanity. Nothing may crash, hang or read outside its objects.
//
// Input: records of 4 bytes: target (low 3 bits), re-checksum (bit 7), a 16-bit offset into
// the block, and the byte to XOR there.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/acct_mem.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_lookup.h"
#include "container/layout/omap_phys.h"
#include "container/layout/spaceman_phys.h"
#include "container/mount/nx_mount.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/velk_register.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

constexpr const char* kDev = "/dev/nx-check-fuzz";
constexpr uint32_t kBs = 4096;

struct Pristine {
  std::shared_ptr<MemDisk> disk;
  std::vector<uint64_t> targets;  // block addresses
};

uint64_t ReadU64(MemDisk& d, uint64_t block, uint32_t off) {
  uint64_t v = 0;
  d.ReadBytes(block * kBs + off, &v, 8);
  return v;
}

Pristine* Make() {
  auto* p = new Pristine;
  p->disk = MemDisk::Create(8192);
  velk_testdev::RegisterDevice(kDev, p->disk);
  nx_t* nx = nullptr;
  if (nx_format(kDev, nullptr, nullptr, &nx) == 0) nx_unmount(nx);
  velk_testdev::UnregisterDevice(kDev);
  dev_handle_t* dev = p->disk->Open(O_RDONLY);
  std::vector<uint8_t> sb(kBs);
  if (find_latest_superblock(dev, sb.data()) != 0) {
    const auto* s = reinterpret_cast<const nx_superblock*>(sb.data());
    uint64_t sm_addr = 0;
    size_t sm_size = 0;
    void* sm = find_latest_spaceman(dev, &sm_addr, &sm_size);
    if (sm) {
      p->targets.push_back(sm_addr);
      const auto* smp = static_cast<const spaceman_phys*>(sm);
      uint64_t cib = 0;
      memcpy(&cib, static_cast<uint8_t*>(sm) + smp->sm_dev[SD_MAIN].sm_addr_offset, 8);
      p->targets.push_back(cib);
      p->targets.push_back(ReadU64(*p->disk, cib, 40 + 24));  // first chunk's bitmap
      acct_free(sm, sm_size);
    }
    p->targets.push_back(s->nx_omap_oid);
    p->targets.push_back(ReadU64(*p->disk, s->nx_omap_oid, 48));  // om_tree_oid
    checkpoint_mapping m;
    if (checkpoint_map_search(dev, s, OBJ_EPHEMERAL | OBJ_TYPE_NX_REAPER, s->nx_reaper_oid, 0,
                              &m) == 0)
      p->targets.push_back(m.cpm_paddr);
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
    size_t t = (data[i] & 7) % pristine->targets.size();
    uint64_t block = pristine->targets[t];
    if (block == 0 || block >= disk->block_count()) continue;
    uint32_t off =
        (static_cast<uint32_t>(data[i + 1]) | (static_cast<uint32_t>(data[i + 2]) << 8)) % kBs;
    uint8_t b;
    disk->ReadBytes(block * kBs + off, &b, 1);
    b ^= data[i + 3];
    disk->WriteBytes(block * kBs + off, &b, 1);
    if (data[i] & 0x80) resum[t] = true;
  }
  for (size_t t = 0; t < pristine->targets.size(); t++) {
    uint64_t block = pristine->targets[t];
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
    nx_check(nx);
    nx_check_recent_sanity(nx);
    nx_unmount(nx);
  }
  velk_testdev::UnregisterDevice(kDev);
  return 0;
}
