/*
 * Runs the allocator against an in-memory world whose metadata occupies the first blocks of the
 * device, so expected addresses are worked out from meta_blocks. Changes are made in a transaction
 * opened by begin_tx, and a checkpoint ends it before the next one begins. Results are checked in
 * three places: the returned run, the device's free count and the bitmaps read back block by
 * block. Some tests alter chunk infos or pool bitmaps directly to reach states that plain calls
 * would not produce.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/testing/sm_test_env.h"
#include "platform/base/errors.h"

namespace {

using smtest::world;

uint64_t main_free(world& w) { return w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count; }
// True when block b is covered by an entry of transaction xid.
bool queued(smtest::map_fq_tree* t, uint64_t xid, uint64_t b) {
  // An entry maps a transaction and first block to a length, and its end is exclusive: first block
  // 10 with length 3 covers 10 to 12.
  for (auto& [k, n] : t->entries)
    if (k.first == xid && k.second <= b && b < k.second + n) return true;
  return false;
}

[[maybe_unused]] uint64_t main_queued(world& w) {
  return w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_count;
}

TEST(SpacemanCreate, MarksSuperblockAndAreasAllocated) {
  world w(4096, 100000);
  const spaceman_phys* p = w.sm()->sm_phys;
  const nx_superblock* nx = w.env->sb();
  // The areas must follow one another without a gap: descriptors, data, pool bitmaps, then the
  // pool itself. This is what lets the loop below expect one used stretch from block 0.
  EXPECT_EQ(1u, nx->nx_xp_desc_base);
  EXPECT_EQ(nx->nx_xp_desc_base + nx->nx_xp_desc_blocks, nx->nx_xp_data_base);
  EXPECT_EQ(nx->nx_xp_data_base + nx->nx_xp_data_blocks, p->sm_ip_bm_base);
  EXPECT_EQ(p->sm_ip_bm_base + p->sm_ip_bm_block_count, p->sm_ip_base);
  EXPECT_EQ(100000 - w.meta_blocks(), main_free(w));
  std::vector<bool> used = w.used_bitmap();
  for (uint64_t b = 0; b < 100000; b++) ASSERT_EQ(b < w.meta_blocks(), used[b]) << b;
  // The last chunk holds the remainder of the block count.
  sm_chunk_walk cw(w.sm(), SD_MAIN, false, 0);
  ASSERT_EQ(0, cw.enter(3));
  // 3 * 32768 is 98304, so chunk 3 has 1696 blocks.
  EXPECT_EQ(100000u - 3 * 32768, cw.ci->ci_block_count);
}

TEST(SpacemanAlloc, UnhintedAllocationsAreAdjacentAndCursorRestartsAfterReload) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  uint64_t a = 0, b = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 10, x, &a, nullptr));
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 10, x, &b, nullptr));
  EXPECT_EQ(w.meta_blocks(), a);
  EXPECT_EQ(a + 10, b);
  EXPECT_EQ(100000 - w.meta_blocks() - 20, main_free(w));
  ASSERT_EQ(0, w.checkpoint());
  ASSERT_EQ(0, w.reload());
  x = w.begin_tx();
  uint64_t c = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 5, x, &c, nullptr));
  // Everything below b + 10 is in use, so a search from block 0 arrives at the same place as the
  // lost cursor would have.
  EXPECT_EQ(b + 10, c);  // the search starts at 0 again and finds the first free run
  // Each object reference taken by the calls above must have been given back.
  EXPECT_EQ(0u, w.env->outstanding_refs());
}

TEST(SpacemanAlloc, ExactRunFailsWherePartialReturnsLongest) {
  world w(4096, 40000);
  uint64_t x = w.begin_tx();
  const uint64_t m = w.meta_blocks();
  // Leave free runs of 3, 7 and 5 blocks, everything else used.
  uint64_t s = 0, n = 0;
  // Passing n permits a partial result, but the space behind the metadata is one free run, so the
  // whole amount is expected in one call.
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 40000 - m, x, &s, &n));
  ASSERT_EQ(40000 - m, n);
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, m + 100, 3, x));
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, m + 32768 - 4, 7, x));  // crosses a chunk end
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, m + 200, 5, x));
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  // The queued frees are durable now; the search completes them when it finds nothing.
  uint64_t st = 0;
  EXPECT_EQ(ORV_ENOSPC, sm_alloc(w.sm(), nullptr, 0, 8, x, &st, nullptr));
  // 3 + 7 + 5 blocks are free, more than the 8 asked for, so the failure above comes from the lack
  // of a long enough run and not from the count.
  EXPECT_EQ(15u, main_free(w));
  uint64_t got = 0;
  st = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 8, x, &st, &got));
  // No run of 8 exists, so the partial search goes full circle and returns the longest, the one of
  // 7.
  EXPECT_EQ(m + 32768 - 4, st);
  EXPECT_EQ(7u, got);
  // The exact search joins a free tail with the next chunk's head.
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, m + 32768 - 4, 7, x));
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  // Puts the freed blocks back into the bitmaps now, so the next call finds the run of 7 without
  // having to complete anything itself.
  spaceman_free_completed_all(w.sm(), x, nullptr);
  st = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 6, x, &st, nullptr));
  // Of the runs of 3, 5 and 7 only the last can hold 6 blocks. The allocation takes its first 6
  // and leaves the seventh free, as the bitmap check shows.
  EXPECT_EQ(m + 32768 - 4, st);
  std::vector<bool> used = w.used_bitmap();
  for (uint64_t b = m + 32768 - 4; b < m + 32768 + 2; b++) EXPECT_TRUE(used[b]);
  EXPECT_FALSE(used[m + 32768 + 2]);
}

TEST(SpacemanAlloc, FindOnlyChangesNothingButMovesCursor) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  const uint64_t before = main_free(w);
  uint64_t s = 0, n = 0;
  // Transaction 0 is accepted here because find-only calls skip the check for the current
  // transaction.
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_FIND_ONLY, 10, 0, &s, &n));
  EXPECT_EQ(before, main_free(w));
  std::vector<bool> used = w.used_bitmap();
  EXPECT_FALSE(used[s]);
  uint64_t t = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 1, x, &t, nullptr));
  // The found run was not marked, yet the next search starts behind it.
  EXPECT_EQ(s + 10, t);
}

TEST(SpacemanAlloc, BlockedOutRangeIsNeverReturned) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  // The arguments are first block and length, so the range covers 40000 to 79999.
  ASSERT_EQ(0, spaceman_set_block_out_range(w.sm(), 40000, 40000, x));
  EXPECT_EQ(100000 - w.meta_blocks() - 40000, main_free(w));
  uint64_t s = 45000, n = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_HINT, 100, x, &s, &n));
  // The hint lies inside the blocked range, so the search start moves to the first block after it.
  EXPECT_EQ(80000u, s);
  // Fill everything else; no block of the range is handed out.
  uint64_t left = main_free(w);
  while (left) {
    uint64_t st = 0, got = 0;
    // Each partial call may return less than left, so the loop goes on until the free count taken
    // at the start is used up.
    ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, left, x, &st, &got));
    EXPECT_TRUE(st + got <= 40000 || st >= 80000) << st << "+" << got;
    left -= got;
  }
  uint64_t st = 0;
  EXPECT_EQ(ORV_ENOSPC, sm_alloc(w.sm(), nullptr, 0, 1, x, &st, nullptr));
  ASSERT_EQ(0, spaceman_unset_block_out_range(w.sm(), x));
  // Lifting the range gives back exactly its 40000 blocks, which shows that none had been
  // allocated meanwhile.
  EXPECT_EQ(40000u, main_free(w));
}

TEST(SpacemanAlloc, ChangeInNewTransactionMovesBitmapCibAndQueuesOldBlocks) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  uint64_t s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 1, x, &s, nullptr));
  ASSERT_EQ(0, w.checkpoint());
  sm_chunk_walk cw(w.sm(), SD_MAIN, false, 0);
  ASSERT_EQ(0, cw.enter(0));
  // The addresses are noted before the next transaction changes the chunk. The walk is then
  // finished and entered again after the allocation to read the new ones.
  const uint64_t old_cib = cw.cib.paddr, old_bm = cw.ci->ci_bitmap_addr;
  cw.done();
  x = w.begin_tx();
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 1, x, &s, nullptr));
  ASSERT_EQ(0, cw.enter(0));
  EXPECT_NE(old_cib, cw.cib.paddr);
  EXPECT_NE(old_bm, cw.ci->ci_bitmap_addr);
  EXPECT_EQ(x, cw.ci->ci_xid);
  cw.done();
  smtest::map_fq_tree* ipq = w.fq(SFQ_IP);
  ASSERT_NE(nullptr, ipq);
  EXPECT_TRUE(queued(ipq, x, old_cib));
  EXPECT_TRUE(queued(ipq, x, old_bm));
  // The format-time CIB and bitmap, moved in the first transaction, are still queued too.
  EXPECT_EQ(4u, w.sm()->sm_phys->sm_fq[SFQ_IP].sfq_count);
}

TEST(SpacemanAlloc, CountNotBelowDeviceWithoutOutCountIsNoSpace) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  uint64_t s = 0;
  // An exact request for the full device size is refused before any search.
  EXPECT_EQ(ORV_ENOSPC, sm_alloc(w.sm(), nullptr, 0, 100000, x, &s, nullptr));
  EXPECT_EQ(ORV_EINVAL, sm_alloc(w.sm(), nullptr, 0, 0, x, &s, nullptr));
  // x + 1 is not the current transaction.
  EXPECT_EQ(ORV_EINVAL, sm_alloc(w.sm(), nullptr, 0, 1, x + 1, &s, nullptr));
  // Set last, because the read-only test comes after the search: this request would otherwise
  // succeed.
  w.env->readonly_ = true;
  EXPECT_EQ(ORV_EROFS, sm_alloc(w.sm(), nullptr, 0, 1, x, &s, nullptr));
}

TEST(SpacemanAlloc, ChunkWithWrongAddressIsSkipped) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  {
    // The inner scope ends the walk before the allocations start.
    sm_chunk_walk cw(w.sm(), SD_MAIN, true, x);
    ASSERT_EQ(0, cw.enter(1));
    cw.ci->ci_addr = 12345;
  }
  // Fill chunk 0 and ask for more: nothing may come from chunk 1.
  uint64_t left = 100000, s = 0, n = 0;
  while (left) {
    int err = sm_alloc(w.sm(), nullptr, 0, 5000, x, &s, &n);
    // The free blocks of chunk 1 still count in the device total, so the availability check passes
    // and it is the search that ends the loop.
    if (err == ORV_ENOSPC) break;
    ASSERT_EQ(0, err);
    EXPECT_TRUE(s + n <= 32768 || s >= 65536) << s << "+" << n;
    left -= n;
  }
  std::vector<bool> used = w.used_bitmap();
  for (uint64_t b = 32768; b < 65536; b++) ASSERT_FALSE(used[b]) << b;
}

TEST(SpacemanAlloc, VolumeQuota) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  spaceman_fs fs;
  // Reserve 0 and quota 100, in blocks.
  ASSERT_EQ(0, spaceman_fs_bounds_set(w.sm(), &fs, 0, 100));
  uint64_t s = 0, n = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), &fs, 0, 95, x, &s, nullptr));
  EXPECT_EQ(95u, fs.alloc_count);
  // 95 + 10 exceeds 100 and no out_count is given, so nothing is taken. The same request with
  // out_count gets the remaining 5.
  EXPECT_EQ(ORV_EDQUOT, sm_alloc(w.sm(), &fs, 0, 10, x, &s, nullptr));
  ASSERT_EQ(0, sm_alloc(w.sm(), &fs, 0, 10, x, &s, &n));
  EXPECT_EQ(5u, n);
  // With the quota used up, a partial request fails as well.
  EXPECT_EQ(ORV_EDQUOT, sm_alloc(w.sm(), &fs, 0, 1, x, &s, &n));
}

// An internal-pool bitmap block that holds no free bit where the search looks is left where
// it is: it moves to a new pool block only when a bit is taken from it.
TEST(SpacemanAlloc, FullPoolBitmapIsNotMovedBySearching) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  uint64_t b = 0;
  ASSERT_EQ(0, spaceman_ip_block_alloc(w.sm(), x, &b));
  ASSERT_EQ(0, w.checkpoint());
  spaceman_phys* p = w.sm()->sm_phys;
  // One pool bitmap block means that index 0 below covers the whole pool.
  ASSERT_EQ(1u, p->sm_ip_bitmap_blocks);
  x = w.begin_tx();
  // Nothing queued to complete, and every pool bit taken.
  if (smtest::map_fq_tree* ipq = w.fq(SFQ_IP)) ipq->entries.clear();
  // The count is cleared along with the entries, so the pool has no queued block to win back.
  p->sm_fq[SFQ_IP].sfq_count = 0;
  const uint16_t index = spaceman_ip_bm_index(p)[0];
  const uint64_t bm_xid = spaceman_ip_bm_xid(p)[0];
  // The bitmap must date from an earlier transaction, or it would have no reason to move and the
  // test would prove nothing.
  ASSERT_NE(x, bm_xid);
  sm_ref r;
  ASSERT_EQ(0, w.env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, p->sm_ip_bm_base + index, false, x, &r));
  // The contents are saved so that the pool can be given its free bits back later.
  const std::vector<uint64_t> before(static_cast<uint64_t*>(r.buf),
                                     static_cast<uint64_t*>(r.buf) + 4096 / 8);
  bitmap_set_range(static_cast<uint64_t*>(r.buf), 0, (int64_t)p->sm_ip_block_count);
  w.env->release(&r);
  EXPECT_EQ(ORV_ENOSPC, spaceman_ip_block_alloc(w.sm(), x, &b));
  // The failed allocation must leave both the bitmap's place and its transaction unchanged.
  EXPECT_EQ(index, spaceman_ip_bm_index(p)[0]);
  EXPECT_EQ(bm_xid, spaceman_ip_bm_xid(p)[0]);
  // With one bit free again the block moves, once, in this transaction.
  ASSERT_EQ(0, w.env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, p->sm_ip_bm_base + index, false, x, &r));
  memcpy(r.buf, before.data(), 4096);
  w.env->release(&r);
  ASSERT_EQ(0, spaceman_ip_block_alloc(w.sm(), x, &b));
  EXPECT_NE(index, spaceman_ip_bm_index(p)[0]);
  EXPECT_EQ(x, spaceman_ip_bm_xid(p)[0]);
  // A second allocation in the same transaction must reuse the block already moved.
  const uint16_t moved = spaceman_ip_bm_index(p)[0];
  ASSERT_EQ(0, spaceman_ip_block_alloc(w.sm(), x, &b));
  EXPECT_EQ(moved, spaceman_ip_bm_index(p)[0]);
}

}  // namespace
