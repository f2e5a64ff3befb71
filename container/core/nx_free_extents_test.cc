/*
 * Builds a small space manager in memory, puts the blocks it names on an in-memory disk, and
 * checks the free runs or the error that come back. Layout holds a consistent starting state,
 * which a test edits through s() and c() before it calls run. The space manager is passed straight
 * from memory, while the chunk-info block is copied to disk by run, so edits made after that call
 * have no effect on it.
 */
#include "container/core/nx_free_extents.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "container/layout/spaceman_phys.h"
#include "container/testdev/memdev.h"
#include "platform/base/errors.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr uint64_t kCib = 10, kBitmap = 11, kCab = 12;

using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

// Keeps the runs in the order they are reported, so comparing the vectors also checks block order.
void collect(void* ctx, uint64_t first, uint64_t count) {
  static_cast<Extents*>(ctx)->push_back({first, count});
}

// A device of 40000 blocks in two chunks: chunk 0 has a bitmap with blocks 0-99 and 200-299
// in use, chunk 1 (7232 blocks) has no bitmap and is wholly free.
struct Layout {
  // 64 blocks are enough although 40000 are described, because the fixture only places data in
  // blocks 10 to 12.
  std::shared_ptr<velk_testdev::MemDisk> disk = velk_testdev::MemDisk::Create(64);
  std::vector<uint8_t> sm = std::vector<uint8_t>(kBs, 0);
  std::vector<uint8_t> cib = std::vector<uint8_t>(kBs, 0);

  spaceman_phys* s() { return reinterpret_cast<spaceman_phys*>(sm.data()); }
  chunk_info_block* c() { return reinterpret_cast<chunk_info_block*>(cib.data()); }

  Layout() {
    s()->sm_block_size = kBs;
    s()->sm_blocks_per_chunk = 8 * kBs;
    // After a 40-byte header 4056 bytes remain: 126 chunk entries of 32 bytes, or 507 addresses of
    // 8.
    s()->sm_chunks_per_cib = (kBs - 40) / 32;
    s()->sm_cibs_per_cab = (kBs - 40) / 8;
    spaceman_device& d = s()->sm_dev[SD_MAIN];
    d.sm_block_count = 40000;
    d.sm_chunk_count = 2;
    d.sm_cib_count = 1;
    d.sm_addr_offset = 1024;
    *reinterpret_cast<uint64_t*>(sm.data() + 1024) = kCib;
    c()->cib_chunk_info_count = 2;
    // 200 blocks are marked in the bitmap below, hence 32768 - 200 = 32568 free.
    c()->cib_chunk_info[0] = {1, 0, 32768, 32568, kBitmap};
    c()->cib_chunk_info[1] = {1, 32768, 7232, 7232, 0};
    std::vector<uint8_t> bm(kBs, 0);
    for (int i = 0; i < 100; i++) bm[i / 8] |= 1 << (i % 8);
    for (int i = 200; i < 300; i++) bm[i / 8] |= 1 << (i % 8);
    disk->WriteBytes(kBitmap * kBs, bm.data(), kBs);
  }
  int run(Extents* out) {
    disk->WriteBytes(kCib * kBs, cib.data(), kBs);
    dev_handle_t* dev = disk->Open(O_RDONLY);
    int err = get_free_extents_info_from_spaceman(dev, sm.data(), sm.size(), collect, out);
    dev_close(dev);
    return err;
  }
};

TEST(FreeExtents, RunsOfClearBitsMergedAcrossChunks) {
  Layout l;
  Extents e;
  ASSERT_EQ(l.run(&e), 0);
  // Chunk 0 ends with 32768 - 300 = 32468 clear bits and the 7232 blocks of chunk 1 follow
  // directly, so a single run of 39700 is expected.
  EXPECT_EQ(e, (Extents{{100, 100}, {300, 40000 - 300}}));
}

TEST(FreeExtents, ThroughAnAddressBlock) {
  Layout l;
  // With a CAB count set, the array at offset 1024 names an address block, whose one entry leads
  // to the same chunk-info block as before.
  l.s()->sm_dev[SD_MAIN].sm_cab_count = 1;
  *reinterpret_cast<uint64_t*>(l.sm.data() + 1024) = kCab;
  std::vector<uint8_t> cab(kBs, 0);
  auto* a = reinterpret_cast<cib_addr_block*>(cab.data());
  a->cab_cib_count = 1;
  a->cab_cib_addr[0] = kCib;
  l.disk->WriteBytes(kCab * kBs, cab.data(), kBs);
  Extents e;
  ASSERT_EQ(l.run(&e), 0);
  EXPECT_EQ(e.size(), 2u);
}

TEST(FreeExtents, BadInputIsRefused) {
  struct Row {
    const char* name;
    std::function<void(Layout&)> change;
    int expect;
  };
  // Each row spoils one value of a good layout. For example, 127 chunk entries are claimed where
  // 126 fit, and an 8-byte address at offset 4092 would end 4 bytes past the buffer.
  const Row rows[] = {
      {"chunk-info count overflow",
       [](Layout& l) { l.c()->cib_chunk_info_count = (kBs - 40) / 32 + 1; }, 92},
      {"chunk block count overflow",
       [](Layout& l) { l.c()->cib_chunk_info[1].ci_block_count = 8 * kBs + 1; }, 92},
      {"free count of a chunk without bitmap",
       [](Layout& l) { l.c()->cib_chunk_info[1].ci_free_count = 7000; }, 92},
      {"address array beyond the buffer",
       [](Layout& l) { l.s()->sm_dev[SD_MAIN].sm_addr_offset = kBs - 4; }, ORV_EINVAL},
      {"huge CIB count", [](Layout& l) { l.s()->sm_dev[SD_MAIN].sm_cib_count = 1u << 30; },
       ORV_EINVAL},
      {"block size", [](Layout& l) { l.s()->sm_block_size = 8192; }, 92},
      {"chunk larger than a bitmap", [](Layout& l) { l.s()->sm_blocks_per_chunk = 8 * kBs + 8; },
       92},
      {"CIB beyond the device",
       [](Layout& l) { *reinterpret_cast<uint64_t*>(l.sm.data() + 1024) = 1000; }, ORV_ENXIO},
  };
  for (const Row& r : rows) {
    // A fresh Layout for each row keeps one row's damage out of the next.
    Layout l;
    r.change(l);
    Extents e;
    EXPECT_EQ(l.run(&e), r.expect) << r.name;
  }
  Layout l;
  dev_handle_t* dev = l.disk->Open(O_RDONLY);
  // run passes collect every time, so the NULL callback needs a direct call.
  EXPECT_EQ(get_free_extents_info_from_spaceman(dev, l.sm.data(), l.sm.size(), nullptr, nullptr),
            ORV_EINVAL);
  dev_close(dev);
}

}  // namespace
