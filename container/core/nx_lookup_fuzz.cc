// Fuzz target of the superblock checks and the mount-free look-ups.
//
// A valid container of 64 blocks of 2048 bytes with several checkpoints (both rings wrapped)
// is built once; each input is a list of 4-byte edits applied to a copy of it: block (low 6
// bits; bit 7 set re-seals that block's checksum after the edits), offset in the block (u16,
// reduced modulo the block size) and the byte to store. The look-ups then run on the edited
// image and must neither crash nor read out of bounds, and whatever they find must pass the
// checks they promise.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/core/acct_mem.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_free_extents.h"
#include "container/core/nx_lookup.h"
#include "container/core/nx_superblock_check.h"
#include "container/core/obj_write.h"
#include "container/core/testing/test_container.h"
#include "container/core/tx_mgr.h"
#include "container/testdev/memdev.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr uint32_t kBs = 2048;
constexpr uint32_t kBlocks = 64;

std::vector<uint8_t> BuildBase() {
  auto disk = velk_testdev::MemDisk::Create(kBlocks, kBs);
  test_geometry g;
  g.desc_blocks = 8;
  g.data_blocks = 16;
  nx_t* nx = nullptr;
  if (test_container_format(disk->Open(O_RDWR), g, &nx) != 0) abort();
  for (int i = 0; i < 9; i++) {
    uint64_t xid = 0;
    tx_enter(nx, &xid);
    tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);
  }
  test_container_close(nx);
  std::vector<uint8_t> img((size_t)kBlocks * kBs);
  disk->ReadBytes(0, img.data(), img.size());
  return img;
}

void Ignore(void*, uint64_t, uint64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = BuildBase();
  std::vector<uint8_t> img = base;
  std::vector<bool> reseal(kBlocks, false);
  for (size_t i = 0; i + 4 <= size && i < 4 * 256; i += 4) {
    uint32_t blk = data[i] & 63;
    uint32_t off = (uint32_t)(data[i + 1] | (data[i + 2] << 8)) % kBs;
    img[(size_t)blk * kBs + off] = data[i + 3];
    if (data[i] & 0x80) reseal[blk] = true;
  }
  for (uint32_t b = 0; b < kBlocks; b++) {
    if (!reseal[b]) continue;
    uint8_t* p = img.data() + (size_t)b * kBs;
    obj_checksum_set_phys(p, p + 8, kBs - 8, 0);
  }

  auto disk = velk_testdev::MemDisk::Create(kBlocks, kBs);
  disk->WriteBytes(0, img.data(), img.size());
  dev_handle_t* dev = disk->Open(O_RDONLY);

  nx_superblock_sanity_check(img.data(), kBs, false);
  for (uint32_t b = 1; b < kBlocks; b++) {
    const uint8_t* p = img.data() + (size_t)b * kBs;
    nx_superblock_sanity_check(p, kBs, true);
    const auto* s0 = reinterpret_cast<const nx_superblock*>(img.data());
    // A map block is checked over the container block size: only when that is our buffer's.
    if (nx_superblock_sanity_check(img.data(), kBs, false) == 0 && s0->nx_block_size == kBs)
      checkpoint_map_validate(s0, p, b, b & 1);
  }

  std::vector<uint8_t> sb(kBs);
  uint64_t at = find_latest_superblock(dev, sb.data());
  if (at) {
    const auto* s = reinterpret_cast<const nx_superblock*>(sb.data());
    // What was found passed the checkpoint checks.
    if (nx_superblock_sanity_check(sb.data(), kBs, true) != 0) abort();
    checkpoint_mapping m;
    for (uint32_t type : {0u, OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, OBJ_EPHEMERAL | OBJ_TYPE_BTREE}) {
      if (checkpoint_map_search(dev, s, type, 0, 0, &m) == 0 && m.cpm_size % kBs != 0) abort();
    }
  }
  uint64_t addr = 0;
  size_t sm_size = 0;
  if (void* sm = find_latest_spaceman(dev, &addr, &sm_size)) {
    get_free_extents_info_from_spaceman(dev, sm, sm_size, Ignore, nullptr);
    acct_free(sm, sm_size);
  }
  for (uint64_t sel : {~0ull, 0ull, 5ull, 1000ull}) {
    size_t om_size = 0;
    if (void* om = find_latest_omap(dev, sel, &addr, &om_size)) acct_free(om, om_size);
  }
  dev_close(dev);
  return 0;
}
