/*
 * Drives the space manager through smtest::world, a small container with a test environment, and
 * checks its counters after each step. Most tests open a transaction with begin_tx, allocate, free
 * or reserve, and then checkpoint, since queued frees come back only in a later transaction. Some
 * raise cur_xid_ directly instead, to reach the next transaction without the start hook draining
 * the queues first. The hook tests start from Filled, a half-full container; the accounting,
 * block-out, trim and B-tree tests build their own world.
 */
#include <gtest/gtest.h>

#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/testing/sm_test_env.h"
#include "platform/base/errors.h"

namespace {

using smtest::world;

uint64_t main_free(world& w) { return w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count; }
uint64_t main_queued(world& w) { return w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_count; }

// A 100000-block container with blocks below 50000 allocated, checkpointed.
struct Filled {
  // With 32768 blocks to a chunk, 100000 blocks make three full chunks and a last one of 1696. The
  // thresholds come out as 3125 (1/32) and 1562 (1/64).
  world w{4096, 100000};
  Filled() {
    uint64_t x = w.begin_tx(), s = 0;
    // The container's own metadata already takes meta_blocks(), so only the rest of the 50000 is
    // allocated.
    EXPECT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 50000 - w.meta_blocks(), x, &s, nullptr));
    EXPECT_EQ(0, w.checkpoint());
  }
  // Each call is one whole transaction. Its begin_tx may drain earlier frees before the new ones
  // are queued, so tests must count what is already waiting.
  void free_tx(uint64_t first, uint64_t count) {
    const uint64_t x = w.begin_tx();
    EXPECT_EQ(0, sm_free(w.sm(), nullptr, first, count, x));
    EXPECT_EQ(0, w.checkpoint());
  }
  void empty_tx() {
    w.begin_tx();
    EXPECT_EQ(0, w.checkpoint());
  }
};

// Ten blocks are far below the size thresholds and the free count, so only the age rule can
// release them.
TEST(SpacemanHooks, LaggingEntryCompletesAfterLimitTransactions) {
  for (bool untrusted : {false, true}) {
    SCOPED_TRACE(untrusted);
    Filled f;
    f.w.env->untrusted_ = untrusted;
    const uint64_t lag = untrusted ? 32 : 8;
    f.free_tx(1000, 10);
    // The checkpoint leaves the freeing transaction's number current, and the loop stops at
    // freed_in + lag - 1. With a lag of 8 that is seven empty transactions, after which the next
    // two begin_tx calls land on either side of the limit.
    const uint64_t freed_in = f.w.xid();
    while (f.w.xid() + 1 < freed_in + lag) f.empty_tx();
    f.w.begin_tx();  // freed_in + lag: not yet
    EXPECT_EQ(10u, main_queued(f.w));
    ASSERT_EQ(0, f.w.checkpoint());
    f.w.begin_tx();  // freed_in + lag + 1
    EXPECT_EQ(0u, main_queued(f.w));
  }
}

TEST(SpacemanHooks, LargeQueueDrainsToOneSixtyFourth) {
  Filled f;
  // The fourth begin_tx sees 3000 queued blocks, still under 3125, so nothing is released and all
  // 4000 pile up.
  for (int i = 0; i < 4; i++) f.free_tx(1000 + 1000 * i, 1000);  // 4 % in four transactions
  EXPECT_EQ(4000u, main_queued(f.w));
  EXPECT_TRUE(sm_needs_flush(f.w.sm()));
  f.w.begin_tx();
  // A round releases the frees of one transaction, so the queue falls 4000, 3000, 2000, 1000 and
  // stops at the first figure not above 1562.
  EXPECT_EQ(1000u, main_queued(f.w));  // 1000 <= 100000 / 64 = 1562
  EXPECT_FALSE(sm_needs_flush(f.w.sm()));
}

TEST(SpacemanHooks, NeedsFlushAtOneThirtySecond) {
  Filled f;
  uint64_t x = f.w.begin_tx();
  // 3125 is exactly 100000 / 32, and the rule wants more than that; the single block freed below
  // tips it. About half the container is free, so the rule for devices short of blocks stays out
  // of it.
  ASSERT_EQ(0, sm_free(f.w.sm(), nullptr, 1000, 3125, x));
  EXPECT_FALSE(sm_needs_flush(f.w.sm()));
  ASSERT_EQ(0, sm_free(f.w.sm(), nullptr, 10000, 1, x));
  EXPECT_TRUE(sm_needs_flush(f.w.sm()));
}

// forced_nodes sets the node count the tree reports, so the thresholds can be tried without
// building a tree of that size.
TEST(SpacemanHooks, TreeLimitThresholds) {
  Filled f;
  f.free_tx(1000, 1);
  smtest::map_fq_tree* t = f.w.fq(SFQ_MAIN);
  ASSERT_NE(nullptr, t);
  // With a limit of 10 the integer thresholds are 3 x 10 / 4 = 7 and 10 / 2 = 5, so 6 and 7 nodes
  // are over only for the tight test.
  f.w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_tree_node_limit = 10;
  const struct {
    uint64_t nodes;
    bool over, tight;
  } cases[] = {{5, false, false}, {6, false, true}, {7, false, true}, {8, true, true}};
  for (const auto& c : cases) {
    t->forced_nodes = c.nodes;
    EXPECT_EQ(c.over, spaceman_fq_tree_over_limit(f.w.sm(), SFQ_MAIN, t, false)) << c.nodes;
    EXPECT_EQ(c.tight, spaceman_fq_tree_over_limit(f.w.sm(), SFQ_MAIN, t, true)) << c.nodes;
  }
  // Limits below 2 look at the root's free bytes.
  f.w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_tree_node_limit = 1;
  // Zero turns the override off, and the tree reports its own size again.
  t->forced_nodes = 0;
  EXPECT_FALSE(spaceman_fq_tree_over_limit(f.w.sm(), SFQ_MAIN, t, true));
  // With the entry freed at the start this makes 81 entries, or 2268 bytes. A 4096-byte node then
  // has at most 1828 bytes free: less than half, which trips the tight test, but more than a
  // quarter.
  for (uint64_t i = 0; i < 80; i++) t->entries[{99, 20000 + 2 * i}] = 1;  // 81 x 28 bytes
  EXPECT_TRUE(spaceman_fq_tree_over_limit(f.w.sm(), SFQ_MAIN, t, true));
  EXPECT_FALSE(spaceman_fq_tree_over_limit(f.w.sm(), SFQ_MAIN, t, false));
  // Two nodes exceed a limit of 1 whatever room the root has.
  t->forced_nodes = 2;
  EXPECT_TRUE(spaceman_fq_tree_over_limit(f.w.sm(), SFQ_MAIN, t, false));
}

// The busy error comes from the environment or a tree and must pass through sm_checkpoint_traverse
// unchanged. Phase 3 succeeds after the refused second phase 1.
TEST(SpacemanHooks, CheckpointTraverseTwiceIsBusy) {
  Filled f;
  smtest::checkpoint_record rec;
  ASSERT_EQ(0, sm_checkpoint_traverse(f.w.sm(), &rec, 1, 9));
  EXPECT_EQ(ORV_EBUSY, sm_checkpoint_traverse(f.w.sm(), &rec, 1, 9));
  ASSERT_EQ(0, sm_checkpoint_traverse(f.w.sm(), &rec, 3, 9));
}

TEST(SpacemanHooks, FreeCompletedAllReportsPending) {
  Filled f;
  f.free_tx(1000, 10);
  f.free_tx(2000, 20);
  const uint64_t x = f.w.xid() + 1;
  f.w.env->cur_xid_ = x;  // no start hook
  uint64_t pending = 0;
  // One call completes only the oldest transaction's 10 blocks; the 20 freed in the next one stay
  // queued and are reported as pending.
  EXPECT_EQ(10u, spaceman_free_completed_all(f.w.sm(), x, &pending));
  EXPECT_EQ(20u, pending);
}

// A reservation that the free count cannot cover must first complete queued frees, and fail only
// if that is not enough.
TEST(SpacemanAccounting, ReserveCompletesDurableFreesThenFails) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, main_free(w) - 12, x, &s, nullptr));
  ASSERT_EQ(12u, main_free(w));
  ASSERT_EQ(0, sm_reserve(w.sm(), nullptr, 5, x));
  // These 20 blocks go to the queue, so the free count stays at 12 until they complete.
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, s, 20, x));
  ASSERT_EQ(0, w.checkpoint());
  // The start hook would find 20 queued against 12 free and drain the queue itself, hiding what
  // sm_reserve does.
  w.env->cur_xid_++;  // next transaction without the start hook
  x = w.xid();
  // 12 free less 5 reserved leaves 7, too few for 10, so the 20 queued blocks are completed and
  // the free count becomes 32.
  ASSERT_EQ(0, sm_reserve(w.sm(), nullptr, 10, x));
  EXPECT_EQ(32u, main_free(w));
  EXPECT_EQ(15u, w.sm()->sm_reserved[SD_MAIN]);
  // 32 free less 15 reserved leaves 17, one short of the request.
  EXPECT_EQ(ORV_ENOSPC, sm_reserve(w.sm(), nullptr, 18, x));
  // A reserved allocation consumes the promise.
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_RESERVED, 15, x, &s, nullptr));
  EXPECT_EQ(0u, w.sm()->sm_reserved[SD_MAIN]);
  ASSERT_EQ(0, sm_unreserve(w.sm(), nullptr, 3));  // underflow is logged and clamped
  EXPECT_EQ(0u, w.sm()->sm_reserved[SD_MAIN]);
}

// A reserved allocation for a file system takes from its promise as well as the
// container's; what either holds too little of is clamped at zero.
TEST(SpacemanAccounting, ReservedAllocationTakesFromTheFileSystemToo) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  spaceman_fs fs;
  fs.oid = 1026;
  ASSERT_EQ(0, sm_reserve(w.sm(), &fs, 10, x));
  EXPECT_EQ(10u, fs.reserved);
  EXPECT_EQ(10u, w.sm()->sm_reserved[SD_MAIN]);
  ASSERT_EQ(0, sm_alloc(w.sm(), &fs, SPACEMAN_ALLOC_RESERVED, 4, x, &s, nullptr));
  EXPECT_EQ(6u, fs.reserved);
  EXPECT_EQ(6u, w.sm()->sm_reserved[SD_MAIN]);
  EXPECT_EQ(4u, fs.alloc_count);
  // A file system with no promise of its own clamps at zero; the container's still shrinks.
  spaceman_fs other;
  other.oid = 1027;
  // The container's promise falls from 6 to 4 although this file system never reserved anything;
  // fs keeps its own 6.
  ASSERT_EQ(0, sm_alloc(w.sm(), &other, SPACEMAN_ALLOC_RESERVED, 2, x, &s, nullptr));
  EXPECT_EQ(0u, other.reserved);
  EXPECT_EQ(4u, w.sm()->sm_reserved[SD_MAIN]);
  // Asks for more than either side holds, 6 in the file system and 4 in the container, so both end
  // at zero.
  ASSERT_EQ(0, sm_unreserve(w.sm(), &fs, 8));
  EXPECT_EQ(0u, fs.reserved);
  EXPECT_EQ(0u, w.sm()->sm_reserved[SD_MAIN]);
}

// Allocated and reserved blocks count together against the quota of 100.
TEST(SpacemanAccounting, QuotaAndBounds) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  spaceman_fs fs;
  fs.oid = 1026;
  ASSERT_EQ(0, spaceman_fs_bounds_set(w.sm(), &fs, 0, 100));
  EXPECT_EQ(ORV_EINVAL, spaceman_fs_bounds_set(w.sm(), &fs, 0, 200));  // already bounded
  ASSERT_EQ(0, sm_alloc(w.sm(), &fs, 0, 90, x, &s, nullptr));
  // 90 allocated and 5 reserved make 95. Six more would be 101 and are refused, while five more
  // reach exactly 100 and are allowed.
  ASSERT_EQ(0, sm_reserve(w.sm(), &fs, 5, x));
  EXPECT_EQ(ORV_EDQUOT, sm_reserve(w.sm(), &fs, 6, x));
  ASSERT_EQ(0, sm_reserve(w.sm(), &fs, 5, x));
  ASSERT_EQ(0, sm_unreserve(w.sm(), &fs, 10));
  ASSERT_EQ(0, spaceman_fs_bounds_clear(w.sm(), &fs));  // logs: 90 still allocated
  EXPECT_EQ(0u, fs.quota_count);
  spaceman_fs other;
  // A reserve of 20 cannot fit under a quota of 10.
  EXPECT_EQ(ORV_EINVAL, spaceman_fs_bounds_set(w.sm(), &other, 20, 10));
  // The reserve asks for the whole device, part of which the container's metadata already
  // occupies.
  EXPECT_EQ(ORV_ENOSPC, spaceman_fs_bounds_set(w.sm(), &other, 100000, 0));
}

// sm_fs_reserve_alloc_count tracks how much of the 50-block reserve is in use, which is the
// smaller of the blocks allocated and the reserve. It goes 30, 50 and back to 30 as the file
// system holds 30, 60 and 30 blocks.
TEST(SpacemanAccounting, ReserveAccountingFollowsAllocAndFree) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  spaceman_fs fs;
  ASSERT_EQ(0, spaceman_fs_bounds_set(w.sm(), &fs, 50, 0));
  const spaceman_phys* p = w.sm()->sm_phys;
  EXPECT_EQ(50u, p->sm_fs_reserve_block_count);
  ASSERT_EQ(0, sm_alloc(w.sm(), &fs, 0, 30, x, &s, nullptr));
  EXPECT_EQ(30u, p->sm_fs_reserve_alloc_count);
  uint64_t s2 = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), &fs, 0, 30, x, &s2, nullptr));
  EXPECT_EQ(50u, p->sm_fs_reserve_alloc_count);  // only 20 more fit the reserve
  EXPECT_EQ(60u, fs.alloc_count);
  // The file system's count drops at once, although the blocks themselves wait in the free queue.
  ASSERT_EQ(0, sm_free(w.sm(), &fs, s2, 30, x));
  EXPECT_EQ(30u, fs.alloc_count);
  EXPECT_EQ(30u, p->sm_fs_reserve_alloc_count);
  uint64_t total, avail, used, reserve, quota;
  uint32_t bs;
  ASSERT_EQ(0, spaceman_info(w.sm(), &fs, &bs, &total, &reserve, &quota, &avail, &used));
  EXPECT_EQ(4096u, bs);
  EXPECT_EQ(100000u, total);
  EXPECT_EQ(50u, reserve);
  EXPECT_EQ(30u, used);
  // Container: free + queued, with the volumes' unused reserve still counted.
  ASSERT_EQ(0, spaceman_info(w.sm(), nullptr, &bs, &total, &reserve, &quota, &avail, &used));
  EXPECT_EQ(100000u, total);
  // Queued blocks count as available here even though they cannot be allocated yet, so used and
  // avail add up to the whole device.
  EXPECT_EQ(main_free(w) + main_queued(w), avail);
  EXPECT_EQ(total, used + avail);
  ASSERT_EQ(0, spaceman_get_free_blocks(w.sm(), nullptr, &total, &avail));
  // The least of free - reserved and free + queued + held reserve - reserves.
  EXPECT_EQ(main_free(w), avail);
  ASSERT_EQ(0, sm_reserve(w.sm(), nullptr, 99000, x));
  ASSERT_EQ(0, spaceman_get_free_blocks(w.sm(), nullptr, &total, &avail));
  // With 99000 blocks reserved, free less reserved has become the smaller of the two figures.
  EXPECT_EQ(main_free(w) - 99000, avail);
}

// Mode 0 asks whether the whole range is allocated, mode 1 whether any block in it is.
TEST(SpacemanAccounting, AllocationStatusModes) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 100, x, &s, nullptr));
  uint64_t r, fc;
  ASSERT_EQ(0, spaceman_check_allocation_status_internal(w.sm(), 0, s, 100, &r, nullptr));
  EXPECT_EQ(1u, r);
  ASSERT_EQ(0, spaceman_check_allocation_status_internal(w.sm(), 0, s, 101, &r, nullptr));
  EXPECT_EQ(0u, r);
  // Only the first of these ten blocks, the last one allocated, is in use, which is enough for
  // mode 1. Starting one block later finds none.
  ASSERT_EQ(0, spaceman_check_allocation_status_internal(w.sm(), 1, s + 99, 10, &r, nullptr));
  EXPECT_EQ(1u, r);
  ASSERT_EQ(0, spaceman_check_allocation_status_internal(w.sm(), 1, s + 100, 10, &r, nullptr));
  EXPECT_EQ(0u, r);
  // Chunk 2 has no bitmap: all its blocks count as free.
  ASSERT_EQ(0, spaceman_count_free_blocks(w.sm(), 65536, 32768, &r, &fc));
  EXPECT_EQ(32768u, fc);
  ASSERT_EQ(0, spaceman_count_free_blocks(w.sm(), s - 10, 120, &r, &fc));
  EXPECT_EQ(10u, fc);  // metadata below s, 100 allocated, 10 free
  // 99990 + 11 ends one block past the device.
  EXPECT_EQ(ORV_EINVAL, spaceman_count_free_blocks(w.sm(), 99990, 11, &r, &fc));
}

TEST(SpacemanBlockOut, RangeRulesAndUndo) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  // The same length is refused here but accepted below, where the range ends at the device's end.
  EXPECT_EQ(ORV_EINVAL, spaceman_set_block_out_range(w.sm(), 50000, 16384, x));  // half chunk
  EXPECT_EQ(ORV_EINVAL, spaceman_set_block_out_range(w.sm(), 50000, 0, x));
  EXPECT_EQ(ORV_EINVAL, spaceman_set_block_out_range(w.sm(), 99000, 2000, x));
  const uint64_t before = main_free(w);
  ASSERT_EQ(0, spaceman_set_block_out_range(w.sm(), 100000 - 16384, 16384, x));  // at the end
  EXPECT_EQ(before - 16384, main_free(w));
  // Setting the same range again must not take its blocks out of the free count a second time.
  ASSERT_EQ(0, spaceman_set_block_out_range(w.sm(), 100000 - 16384, 16384, x));  // no change
  EXPECT_EQ(before - 16384, main_free(w));
  bool is_free = false;
  ASSERT_EQ(0, spaceman_is_block_out_range_free(w.sm(), 100000 - 16384, 16384, x, &is_free));
  EXPECT_TRUE(is_free);
  ASSERT_EQ(0, spaceman_unset_block_out_range(w.sm(), x));
  EXPECT_EQ(before, main_free(w));
  // Too large a range for the free space is refused.
  EXPECT_EQ(ORV_EINVAL, spaceman_set_block_out_range(w.sm(), 0, 99999, x));
}

// Free space that runs on from one chunk into the next must reach the device as a single trim,
// given as a first block and a length in bytes.
TEST(SpacemanTrim, FreeRunsAreJoinedAcrossChunks) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 10, x, &s, nullptr));
  ASSERT_EQ(0, w.checkpoint());
  // Drops any trims logged so far, so that only those of the call under test are counted.
  w.dev->trim_log.clear();
  ASSERT_EQ(0, spaceman_trim_free_blocks(w.sm()));
  // One run from the end of the allocation to the device's end, over four chunks.
  ASSERT_EQ(1u, w.dev->trim_log.size());
  EXPECT_EQ(s + 10, w.dev->trim_log[0].first);
  EXPECT_EQ((100000 - s - 10) * 4096, w.dev->trim_log[0].second);
  // With the environment's features cleared the call still succeeds but trims nothing.
  w.env->features_ = 0;
  w.dev->trim_log.clear();
  ASSERT_EQ(0, spaceman_trim_free_blocks(w.sm()));
  EXPECT_TRUE(w.dev->trim_log.empty());
}

}  // namespace

namespace {

// Thousands of separate frees make a multi-node B-tree queue; the start hook brings it back
// under its node limit once the frees are durable, and every block comes back exactly once.
TEST(SpacemanBtreeQueue, ManyNodesDrainAcrossLeaves) {
  smtest::world w(4096, 100000, true);
  uint64_t x = w.begin_tx(), s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 20000, x, &s, nullptr));
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  // Every fourth block is freed on its own, so no two freed blocks touch and they cannot form one
  // longer run.
  for (uint64_t i = 0; i < 5000; i++) ASSERT_EQ(0, sm_free(w.sm(), nullptr, s + 4 * i, 1, x));
  sm_fq_tree* t = nullptr;
  ASSERT_EQ(0, spaceman_fq_tree_get(w.sm(), SFQ_MAIN, 0, false, &t));
  ASSERT_NE(nullptr, t);
  EXPECT_GT(t->node_count(), 20u);
  EXPECT_EQ(5000u, w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_count);
  EXPECT_TRUE(sm_needs_flush(w.sm()));  // over the tree's node limit
  const uint64_t free_before = w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count;
  ASSERT_EQ(0, w.checkpoint());
  w.begin_tx();
  EXPECT_EQ(0u, w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_count);  // one transaction: all of it
  EXPECT_EQ(free_before + 5000, w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count);
  // The counters alone would not show a wrong block being released, so the bitmap is checked block
  // by block: every fourth one free, the others still in use.
  std::vector<bool> used = w.used_bitmap();
  for (uint64_t i = 0; i < 20000; i++) ASSERT_EQ(i % 4 != 0 || i >= 20000, used[s + i]) << i;
}

}  // namespace
