/*
 * Resizes a small in-memory container and checks that chunk states, free counts and allocations
 * come through. A shared helper plays the caller's part around spaceman_resize: it allocates the
 * new pools, swaps the managers, frees the old pools and checkpoints. One test grows and the other
 * shrinks, each with an end that falls inside a chunk, and both reload from the checkpoint to
 * check the durable state.
 */
#include <gtest/gtest.h>

#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/testing/sm_test_env.h"
#include "platform/base/errors.h"

namespace {

using smtest::world;

// Resizes the world's container to new_blocks: allocates the new pools from the current
// space manager, builds the new one, frees the old pools and swaps it in.
void resize(world& w, uint64_t new_blocks) {
  spaceman_t* cur = w.sm();
  spaceman_geometry g;
  ASSERT_EQ(0, spaceman_calc_geometry(4096, new_blocks, 0, &g));
  const uint64_t x = w.begin_tx();
  uint64_t bm_base = 0, ip_base = 0;
  // Allocating from the current manager marks the new pools as used in its bitmaps, and the resize
  // then copies those bits into the new manager.
  ASSERT_EQ(0, sm_alloc(cur, nullptr, 0, g.ip_bm_block_count, x, &bm_base, nullptr));
  ASSERT_EQ(0, sm_alloc(cur, nullptr, 0, g.ip_block_count, x, &ip_base, nullptr));
  ASSERT_LE(ip_base + g.ip_block_count, new_blocks);
  // Saved now because `cur` is closed before the old pools are freed.
  const uint64_t old_bm = cur->sm_phys->sm_ip_bm_base,
                 old_bm_n = cur->sm_phys->sm_ip_bm_block_count;
  const uint64_t old_ip = cur->sm_phys->sm_ip_base, old_ip_n = cur->sm_phys->sm_ip_block_count;
  std::vector<uint64_t> buf(g.sm_size / 8, 0);
  spaceman_t* nsm = nullptr;
  ASSERT_EQ(0, spaceman_resize(cur, g, bm_base, ip_base, x, buf.data(), &nsm));
  spaceman_close(cur);
  // Swapping vectors keeps their storage in place, so the new manager's pointer into `buf` stays
  // valid while the world takes ownership.
  w.sm_words.swap(buf);
  w.env->sm = nsm;
  w.env->sb()->nx_block_count = new_blocks;
  // The frees go through the new manager, which now owns the free-queue trees.
  ASSERT_EQ(0, sm_free(nsm, nullptr, old_bm, old_bm_n, x));
  ASSERT_EQ(0, sm_free(nsm, nullptr, old_ip, old_ip_n, x));
  ASSERT_EQ(0, w.checkpoint());
}

TEST(SpacemanResize, GrowByHalfChunkClearsOldTailAndAddsNewBlocks) {
  world w(4096, 100000);
  // Takes the last ten blocks, 99990 to 99999, so the partial chunk 3 has a bitmap to extend.
  uint64_t x = w.begin_tx(), s = 99990;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_HINT, 10, x, &s, nullptr));
  ASSERT_EQ(99990u, s);
  ASSERT_EQ(0, w.checkpoint());
  const uint64_t free_before = w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count;
  resize(w, 100000 + 16384);
  // A failed ASSERT in the helper only returns from the helper, so the test has to stop itself.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const spaceman_phys* p = w.sm()->sm_phys;
  EXPECT_EQ(116384u, p->sm_dev[SD_MAIN].sm_block_count);
  // Free space grew by the new blocks; the new pools were taken and the old ones queued.
  EXPECT_EQ(free_before + 16384, p->sm_dev[SD_MAIN].sm_free_count + p->sm_fq[SFQ_MAIN].sfq_count);
  sm_chunk_walk cw(w.sm(), SD_MAIN, false, 0);
  ASSERT_EQ(0, cw.enter(3));
  // Chunk 3 starts at 98304 and grows from 1696 to 18080 blocks, of which 18070 are free.
  EXPECT_EQ(116384u - 98304, cw.ci->ci_block_count);
  EXPECT_EQ(116384u - 98304 - 10, cw.ci->ci_free_count);
  cw.done();
  std::vector<bool> used = w.used_bitmap();
  for (uint64_t b = 99990; b < 100000; b++) EXPECT_TRUE(used[b]);
  for (uint64_t b = 100000; b < 116384; b++) ASSERT_FALSE(used[b]) << b;
  // The new state survives a reload and can be allocated from past the old end.
  ASSERT_EQ(0, w.reload());
  x = w.begin_tx();
  s = 110000;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_HINT, 100, x, &s, nullptr));
  EXPECT_EQ(110000u, s);
}

TEST(SpacemanResize, ShrinkInsideChunkKeepsClearBitsBelowNewEnd) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 70000;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_HINT, 100, x, &s, nullptr));
  ASSERT_EQ(0, w.checkpoint());
  resize(w, 80000);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const spaceman_phys* p = w.sm()->sm_phys;
  // 80000 lies in chunk 2, which covers 65536 to 98303, so chunk 3 disappears.
  EXPECT_EQ(3u, p->sm_dev[SD_MAIN].sm_chunk_count);
  sm_chunk_walk cw(w.sm(), SD_MAIN, false, 0);
  ASSERT_EQ(0, cw.enter(2));
  EXPECT_EQ(80000u - 65536, cw.ci->ci_block_count);
  // 14464 blocks remain in the chunk, less the 100 allocated at 70000, which leaves 14364.
  EXPECT_EQ(80000u - 65536 - 100, cw.ci->ci_free_count);
  cw.done();
  ASSERT_EQ(0, w.reload());
  std::vector<bool> used = w.used_bitmap();
  uint64_t clear = 0;
  for (bool u : used) clear += !u;
  EXPECT_EQ(clear, w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count);
}

}  // namespace
