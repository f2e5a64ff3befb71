/*
 * Checks the figures spaceman_calc_geometry derives from a block size and block counts: ordinary
 * device sizes from a table, then the edges of the block size, a chunk count that must round up,
 * the floors for small devices and a device too large to describe. Each test fills its own
 * spaceman_geometry and shares no state with the others. Where figures are compared, the return
 * code is asserted first, so a failed call ends the test before they are read.
 */
#include "container/space/manager/spaceman_geometry.h"

#include <gtest/gtest.h>

#include "platform/base/errors.h"

namespace {

// Figures derived by hand from the sizing rules for 4096-byte blocks.
struct GeoCase {
  // The rows of kCases fill these fields by position, so a field moved or inserted here shifts the
  // meaning of each row.
  const char* name;
  uint32_t bs;
  uint64_t main_blocks;
  uint64_t chunks, cibs, cabs, ip_blocks, ip_bm_blocks, pool_blocks, sm_size;
  uint64_t limit_ip, limit_main, limit_fast, max_fs, desc_blocks, data_blocks;
};

const GeoCase kCases[] = {
    // 4 GiB: 32 chunks in one CIB, no CAB, IP 3 x 33.
    {"4GiB", 4096, 1ull << 20, 32, 1, 0, 99, 1, 16, 4096, 1, 512, 0, 8, 48, 4112},
    // 1 TiB: 8192 chunks in 66 CIBs, still one CAB stored as 0.
    {"1TiB", 4096, 1ull << 28, 8192, 66, 0, 24774, 1, 16, 4096, 22, 512, 0, 100, 280, 27748},
    // 1 PiB: 2^23 chunks, 66577 CIBs in 132 CABs; a 9-block space manager.
    {"1PiB", 4096, 1ull << 38, 8388608, 66577, 132, 25365951, 775, 12400, 36864, 512, 512, 0, 100,
     300, 29772},
};

TEST(SpacemanGeometry, TableOfDeviceSizes) {
  for (const GeoCase& c : kCases) {
    SCOPED_TRACE(c.name);
    spaceman_geometry g;
    ASSERT_EQ(0, spaceman_calc_geometry(c.bs, c.main_blocks, 0, &g));
    EXPECT_EQ(32768u, g.blocks_per_chunk);
    EXPECT_EQ(126u, g.chunks_per_cib);
    EXPECT_EQ(507u, g.cibs_per_cab);
    EXPECT_EQ(c.chunks, g.dev[0].chunk_count);
    EXPECT_EQ(c.cibs, g.dev[0].cib_count);
    EXPECT_EQ(c.cabs, g.dev[0].cab_count);
    // The call passes 0 blocks for the second device, which must then have no chunks.
    EXPECT_EQ(0u, g.dev[1].chunk_count);
    EXPECT_EQ(c.ip_blocks, g.ip_block_count);
    EXPECT_EQ(c.ip_bm_blocks, g.ip_bitmap_blocks);
    EXPECT_EQ(16u, g.ip_bm_pool_factor);
    EXPECT_EQ(c.pool_blocks, g.ip_bm_block_count);
    EXPECT_EQ(c.sm_size, g.sm_size);
    EXPECT_EQ(c.limit_ip, g.fq_node_limit[0]);
    EXPECT_EQ(c.limit_main, g.fq_node_limit[1]);
    EXPECT_EQ(c.limit_fast, g.fq_node_limit[2]);
    EXPECT_EQ(c.max_fs, g.max_file_systems);
    EXPECT_EQ(c.desc_blocks, g.xp_desc_blocks);
    EXPECT_EQ(c.data_blocks, g.xp_data_blocks);
    EXPECT_EQ(4u, g.ephemeral_info_count);
    EXPECT_EQ(8u, g.fs_ephemeral_nodes);
  }
}

// Both bounds are inclusive: 2048 and 65536 are accepted, one byte outside either is refused.
TEST(SpacemanGeometry, BlockSizeBounds) {
  spaceman_geometry g;
  EXPECT_EQ(ORV_EINVAL, spaceman_calc_geometry(2047, 1000, 0, &g));
  EXPECT_EQ(ORV_EINVAL, spaceman_calc_geometry(65537, 1000, 0, &g));
  EXPECT_EQ(0, spaceman_calc_geometry(2048, 1000, 0, &g));
  EXPECT_EQ(0, spaceman_calc_geometry(65536, 1000, 0, &g));
}

TEST(SpacemanGeometry, OneChunkPlusOneBlockHasTwoChunks) {
  spaceman_geometry g;
  // 32769 is one full chunk of 32768 blocks plus one block. Rounding down would leave that last
  // block without a chunk to describe it.
  ASSERT_EQ(0, spaceman_calc_geometry(4096, 32769, 0, &g));
  EXPECT_EQ(2u, g.dev[0].chunk_count);
  EXPECT_EQ(1u, g.dev[0].cib_count);
}

TEST(SpacemanGeometry, SmallDevicesGetAtLeastThreeNodesAndFewVolumes) {
  spaceman_geometry g;
  // 2^18 - 1 blocks: estimate / 64 = 4096 entries, 58 nodes of 71 entries.
  ASSERT_EQ(0, spaceman_calc_geometry(4096, (1ull << 18) - 1, 0, &g));
  EXPECT_EQ(58u, g.fq_node_limit[1]);
  EXPECT_EQ(2u, g.max_file_systems);
  // 142 entries: 2 nodes become 3.
  ASSERT_EQ(0, spaceman_calc_geometry(4096, 142 * 64, 0, &g));
  EXPECT_EQ(3u, g.fq_node_limit[1]);
}

TEST(SpacemanGeometry, TooLargeIsEfbig) {
  // 2^50 blocks make 2^35 chunks, so the internal pool needs at least 3 x 2^35 blocks and 3 x 2^20
  // bitmap blocks. The pool's free list links blocks by 16-bit index and cannot reach that many.
  spaceman_geometry g;
  // 2^50 blocks of 4096 bytes: the IP bitmap pool overflows.
  EXPECT_EQ(ORV_EFBIG, spaceman_calc_geometry(4096, 1ull << 50, 0, &g));
}

}  // namespace
