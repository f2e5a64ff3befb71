/*
 * Exercises freeing from the call to sm_free through the queue to the bitmap, including rejected
 * ranges, corrupt counts and demo mode. Each test builds its own small container, and most
 * allocate in one transaction, checkpoint, and free in a later one, because completion depends on
 * which transactions are durable. Tests that call spaceman_free_completed or spaceman_freed
 * directly must take the lock that their usual callers hold.
 */
#include <gtest/gtest.h>

#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/testing/sm_test_env.h"
#include "platform/base/errors.h"

namespace {

using smtest::world;

uint64_t main_free(world& w) { return w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count; }
uint64_t main_queued(world& w) { return w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_count; }

// Allocates every block below 50000 so that frees have something to release, leaving the
// rest free (a queue larger than the free count would be drained at transaction start).
void fill(world& w, uint64_t xid) {
  uint64_t s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 50000 - w.meta_blocks(), xid, &s, nullptr));
  // Allocation must start right behind the metadata; only then does the extent end exactly at
  // block 50000.
  ASSERT_EQ(w.meta_blocks(), s);
}

TEST(SpacemanFree, AdjacentFreesOfOneTransactionJoin) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  fill(w, x);
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 1000, 10, x));
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 1010, 10, x));
  smtest::map_fq_tree* q = w.fq(SFQ_MAIN);
  ASSERT_NE(nullptr, q);
  ASSERT_EQ(1u, q->entries.size());
  EXPECT_EQ(20u, q->entries.at({x, 1000}));
  // Joins on the other side: the new extent ends where the queued one starts, so the entry moves
  // from key 1000 to key 990.
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 990, 10, x));
  ASSERT_EQ(1u, q->entries.size());
  EXPECT_EQ(30u, q->entries.at({x, 990}));
  // Fills the hole between two queued extents: all three become one.
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 1030, 5, x));
  // 990+30 ends at 1020 and the gap ends at 1030, so the total is 30 + 10 + 5 = 45.
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 1020, 10, x));
  ASSERT_EQ(1u, q->entries.size());
  EXPECT_EQ(45u, q->entries.at({x, 990}));
  EXPECT_EQ(45u, main_queued(w));
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  // Block 1035 directly follows 990+45, but the new transaction keeps the entries apart.
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 1035, 10, x));
  EXPECT_EQ(2u, q->entries.size());
  EXPECT_EQ(10u, q->entries.at({x, 1035}));
}

TEST(SpacemanFree, OneBlockEntryAndRecordText) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  fill(w, x);
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 5000, 1, x));
  EXPECT_EQ(1u, w.fq(SFQ_MAIN)->entries.at({x, 5000}));
  spaceman_free_queue_key k{7, 5000};
  uint64_t v = 20;
  char kt[32], vt[32];
  spaceman_fq_print_record(&k, 16, &v, 8, kt, sizeof kt, vt, sizeof vt);
  EXPECT_STREQ("7:5000", kt);
  EXPECT_STREQ("20", vt);
  // A key of 15 bytes is rejected by length alone, and the null value is never read because its
  // length is 0.
  spaceman_fq_print_record(&k, 15, nullptr, 0, kt, sizeof kt, vt, sizeof vt);
  EXPECT_STREQ("<BAD-KEY-LEN>", kt);
  EXPECT_STREQ("1", vt);
  spaceman_fq_print_record(&k, 16, &v, 4, kt, sizeof kt, vt, sizeof vt);
  EXPECT_STREQ("<BAD-VAL-LEN>", vt);
}

TEST(SpacemanFree, KeyOrderIsUnsignedXidThenSignedBlock) {
  const struct {
    spaceman_free_queue_key a, b;
    int want;
  } cases[] = {
      {{1, 5}, {2, 0}, -1},
      {{~0ull, 0}, {1, 0}, 1},
      {{3, 5}, {3, 5}, 0},
      {{3, ~0ull}, {3, 0}, -1},  // block compared signed
  };
  for (const auto& c : cases) {
    // 99 is no possible result, so it shows whether the comparator wrote one.
    int r = 99;
    ASSERT_EQ(0, spaceman_fq_key_cmp(nullptr, &c.a, 16, &c.b, 16, &r));
    EXPECT_EQ(c.want, r);
  }
  int r = 99;
  EXPECT_EQ(ORV_EINVAL, spaceman_fq_key_cmp(nullptr, &cases[0].a, 8, &cases[0].b, 16, &r));
  EXPECT_EQ(99, r);
}

TEST(SpacemanFree, ReservedRangesCannotBeFreed) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  const nx_superblock* nx = w.env->sb();
  const spaceman_phys* p = w.sm()->sm_phys;
  // Covers block 0, an extent running past the end, one starting at the end, and each reserved
  // area. The last entry starts in the pool's final block and runs beyond it, as one shared block
  // is enough to refuse.
  const struct {
    uint64_t first, count;
  } bad[] = {
      {0, 1},
      {99999, 2},
      {100000, 1},
      {nx->nx_xp_desc_base, 1},
      {nx->nx_xp_data_base + 3, 1},
      {p->sm_ip_bm_base, 1},
      {p->sm_ip_base + p->sm_ip_block_count - 1, 5},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(ORV_EINVAL, sm_free(w.sm(), nullptr, b.first, b.count, x)) << b.first;
  }
  // The refusals happen before the queue is touched.
  EXPECT_EQ(0u, main_queued(w));
  EXPECT_EQ(ORV_EINVAL, sm_free(w.sm(), nullptr, 5000, 0, x));
  // x + 1 is not the current transaction.
  EXPECT_EQ(ORV_EINVAL, sm_free(w.sm(), nullptr, 5000, 1, x + 1));
}

TEST(SpacemanFree, CompletionSplitsLargeExtentIntoFourChunkSteps) {
  world w(4096, 400000);
  uint64_t x = w.begin_tx();
  uint64_t s = 0;
  // Wide enough to need more than two full steps of 4 * 32768 = 131072 blocks.
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 300000, x, &s, nullptr));
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, s, 300000, x));
  ASSERT_EQ(0, w.checkpoint());
  // Open the next transaction without the start hook, which would drain the queue itself.
  w.env->cur_xid_++;
  // Drops earlier trims so that the log shows just the steps of this completion.
  w.dev->trim_log.clear();
  const uint64_t free_before = main_free(w);
  {
    pthread_mutex_lock(&w.sm()->sm_free_lock);
    EXPECT_EQ(300000u, spaceman_free_completed(w.sm(), SFQ_MAIN, w.xid()));
    pthread_mutex_unlock(&w.sm()->sm_free_lock);
  }
  ASSERT_EQ(3u, w.dev->trim_log.size());
  // Entries pair a start block with a length in bytes, hence the factor 4096.
  EXPECT_EQ((std::pair<uint64_t, uint64_t>{s, 131072ull * 4096}), w.dev->trim_log[0]);
  EXPECT_EQ((std::pair<uint64_t, uint64_t>{s + 131072, 131072ull * 4096}), w.dev->trim_log[1]);
  EXPECT_EQ((std::pair<uint64_t, uint64_t>{s + 262144, 37856ull * 4096}), w.dev->trim_log[2]);
  EXPECT_EQ(free_before + 300000, main_free(w));
  EXPECT_EQ(0u, main_queued(w));
  EXPECT_TRUE(w.fq(SFQ_MAIN)->entries.empty());
}

// Frees 10 blocks in each of three transactions, of which the first two become durable. Each
// completion call handles one transaction, so three calls return 10, 10 and 0.
TEST(SpacemanFree, OnlyDurableTransactionsCompleteOnePerCall) {
  world w(4096, 100000);
  uint64_t x1 = w.begin_tx();
  fill(w, x1);
  ASSERT_EQ(0, w.checkpoint());
  x1 = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 5000, 10, x1));
  ASSERT_EQ(0, w.checkpoint());
  const uint64_t x2 = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 6000, 10, x2));
  ASSERT_EQ(0, w.checkpoint());
  const uint64_t x3 = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 7000, 10, x3));  // not durable
  pthread_mutex_lock(&w.sm()->sm_free_lock);
  EXPECT_EQ(10u, spaceman_free_completed(w.sm(), SFQ_MAIN, x3));
  // The first call finished the oldest transaction and moved the mark to the next one.
  EXPECT_EQ(x2, w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_oldest_xid);
  EXPECT_EQ(10u, spaceman_free_completed(w.sm(), SFQ_MAIN, x3));
  EXPECT_EQ(0u, spaceman_free_completed(w.sm(), SFQ_MAIN, x3));
  pthread_mutex_unlock(&w.sm()->sm_free_lock);
  EXPECT_EQ(10u, main_queued(w));
  // Starts at a value other than 0 or 1, so the check proves that the call wrote its answer.
  uint64_t r = 9;
  ASSERT_EQ(0, spaceman_is_allocated(w.sm(), 7000, 10, &r));
  EXPECT_EQ(0u, r);  // queued for freeing counts as not allocated
  ASSERT_EQ(0, spaceman_is_allocated(w.sm(), 8000, 10, &r));
  EXPECT_EQ(1u, r);
}

TEST(SpacemanFree, FreeingInNewTransactionMovesBitmapAndQueuesOldBlock) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  fill(w, x);
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, 40000, 1, x));
  ASSERT_EQ(0, w.checkpoint());
  sm_chunk_walk cw(w.sm(), SD_MAIN, false, 0);
  // Chunk 1 spans blocks 32768 to 65535 and so holds the freed block 40000.
  ASSERT_EQ(0, cw.enter(1));
  const uint64_t old_bm = cw.ci->ci_bitmap_addr;
  cw.done();
  x = w.begin_tx();
  // Completing the free clears a bit in chunk 1's bitmap, which in a new transaction is written to
  // a new block.
  spaceman_free_completed_all(w.sm(), x, nullptr);
  ASSERT_EQ(0, cw.enter(1));
  EXPECT_NE(old_bm, cw.ci->ci_bitmap_addr);
  cw.done();
  bool found = false;
  // Looks for an entry that covers the old bitmap block rather than one that starts at it, because
  // neighbouring frees may have been joined.
  for (auto& [k, n] : w.fq(SFQ_IP)->entries)
    if (k.first == x && k.second <= old_bm && old_bm < k.second + n) found = true;
  EXPECT_TRUE(found);
}

// Allocating a block whose bit is already set, or freeing one whose bit is clear, is
// corruption and leaves the free counts alone.
TEST(SpacemanFree, WrongStateIsCorruptionNotDrift) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx();
  uint64_t s = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 10, x, &s, nullptr));
  const uint64_t f = main_free(w);
  {
    pthread_mutex_lock(&w.sm()->sm_lock);
    // The range is checked before any bit is cleared, so the five allocated blocks stay allocated
    // and the next call can free all ten.
    EXPECT_EQ(ORV_EILSEQ, spaceman_freed(w.sm(), s + 5, 10, x));  // 5 of them are free
    EXPECT_EQ(0, spaceman_freed(w.sm(), s, 10, x));
    EXPECT_EQ(ORV_EILSEQ, spaceman_freed(w.sm(), s, 1, x));  // already free
    pthread_mutex_unlock(&w.sm()->sm_lock);
  }
  EXPECT_EQ(f + 10, main_free(w));
  ASSERT_EQ(0, w.checkpoint());
  x = w.begin_tx();
  EXPECT_EQ(ORV_EILSEQ, spaceman_allocated(w.sm(), SD_MAIN, 0, 1, x));  // block 0 is in use
  // A chunk without a bitmap whose counts disagree is corruption when freed.
  sm_chunk_walk cw(w.sm(), SD_MAIN, true, x);
  // Chunk 2 spans 65536 to 98303, where nothing has been allocated, so it has no bitmap. Block
  // 70000 below lies in it.
  ASSERT_EQ(0, cw.enter(2));
  ASSERT_EQ(0u, cw.ci->ci_bitmap_addr);
  cw.ci->ci_free_count -= 1;
  cw.done();
  pthread_mutex_lock(&w.sm()->sm_lock);
  EXPECT_EQ(ORV_EILSEQ, spaceman_freed(w.sm(), 70000, 1, x));
  cw.enter(2);
  // With the counts in agreement again, the same free is a bad argument instead of corruption.
  cw.ci->ci_free_count += 1;
  cw.done();
  EXPECT_EQ(ORV_EINVAL, spaceman_freed(w.sm(), 70000, 1, x));  // all free already
  pthread_mutex_unlock(&w.sm()->sm_lock);
  // An internal-pool block that is not in use cannot be freed either.
  const spaceman_phys* p = w.sm()->sm_phys;
  pthread_mutex_lock(&w.sm()->sm_ip_lock);
  EXPECT_EQ(ORV_EILSEQ, spaceman_ip_freed(w.sm(), p->sm_ip_base + p->sm_ip_block_count - 1, 1, x));
  // One block before the pool is out of range, which is an argument error; the last pool block is
  // in range but unused.
  EXPECT_EQ(ORV_EINVAL, spaceman_ip_freed(w.sm(), p->sm_ip_base - 1, 1, x));
  pthread_mutex_unlock(&w.sm()->sm_ip_lock);
}

TEST(SpacemanFree, DemoModeFreesOnlyWhatWasAllocatedSinceMount) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), a = 0, b = 0;
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 10, x, &a, nullptr));
  ASSERT_EQ(0, w.checkpoint());
  std::unique_ptr<smtest::test_env> denv;
  std::vector<uint64_t> dbuf;
  spaceman_t* demo = w.open_frozen_copy(&denv, &dbuf);
  ASSERT_NE(nullptr, demo);
  // From here on sm_free consults the frozen copy and bypasses the queue.
  w.sm()->sm_demo = demo;
  x = w.begin_tx();
  ASSERT_EQ(0, sm_alloc(w.sm(), nullptr, 0, 10, x, &b, nullptr));
  const uint64_t f = main_free(w);
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, b, 10, x));  // allocated since the mount
  // The blocks are free at once, without waiting for a checkpoint.
  EXPECT_EQ(f + 10, main_free(w));
  EXPECT_EQ(0u, main_queued(w));
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, a, 10, x));     // frozen: nothing happens
  // Only a + 9 belongs to the frozen extent, yet the whole range is kept.
  ASSERT_EQ(0, sm_free(w.sm(), nullptr, a + 9, 2, x));  // partly frozen: nothing
  EXPECT_EQ(f + 10, main_free(w));
  EXPECT_EQ(0u, main_queued(w));
  // Detached before the copy is closed, so no pointer to it is left behind.
  w.sm()->sm_demo = nullptr;
  spaceman_close(demo);
}

TEST(SpacemanFree, ChunkEntryLargerThanItsBitmapIsCorruption) {
  world w(4096, 100000);
  uint64_t x = w.begin_tx(), s = 0;
  sm_chunk_walk cw(w.sm(), SD_MAIN, true, x);
  ASSERT_EQ(0, cw.enter(1));
  // A 4096-byte bitmap block holds 8 * 4096 = 32768 bits, so 32769 is the smallest count that
  // cannot fit.
  cw.ci->ci_block_count = 32769;
  cw.ci->ci_free_count = 32769;
  cw.done();
  EXPECT_EQ(ORV_EILSEQ, cw.enter(1));
  // The hint 40000 steers the allocation into the damaged chunk 1.
  EXPECT_EQ(ORV_EILSEQ,
            sm_alloc(w.sm(), nullptr, SPACEMAN_ALLOC_HINT, 1, x, &(s = 40000), nullptr));
  uint64_t r, fc;
  EXPECT_EQ(ORV_EILSEQ, spaceman_count_free_blocks(w.sm(), 40000, 10, &r, &fc));
}

}  // namespace
