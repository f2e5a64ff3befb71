// Randomised allocation and freeing over many transactions against a model of used blocks,
// and power cuts at checkpoint barriers followed by a reload.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>

#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/testing/sm_test_env.h"
#include "platform/base/errors.h"

namespace {

using smtest::world;

struct model {
  std::map<uint64_t, uint64_t> extents;  // start -> length, held by the test
  uint64_t used = 0;
  std::vector<uint64_t> freed_at;  // xid of the last free of each block, 0 = never
};

class Runner {
 public:
  Runner(uint64_t blocks, uint64_t seed, bool btree = false) : w(4096, blocks, btree), rng(seed) {
    m.freed_at.assign(blocks, 0);
    total = blocks;
  }

  void check_counts() {
    const spaceman_phys* p = w.sm()->sm_phys;
    ASSERT_EQ(total - w.meta_blocks() - m.used,
              p->sm_dev[SD_MAIN].sm_free_count + p->sm_fq[SFQ_MAIN].sfq_count);
  }

  void alloc(uint64_t xid) {
    std::uniform_int_distribution<uint64_t> len(1, 64);
    uint64_t want = len(rng), s = 0, n = 0;
    if (long_runs && rng() % 8 == 0) want = 1 + rng() % (3 * 32768);  // across chunks
    const bool partial = rng() % 2;
    const uint32_t flags = rng() % 4 == 0 ? SPACEMAN_ALLOC_HINT : 0;
    if (flags) s = rng() % total;
    if (bitmaps_only) w.sm()->sm_summary_off = true;  // every chunk decided from its bitmap
    int err = sm_alloc(w.sm(), nullptr, flags, want, xid, &s, partial ? &n : nullptr);
    results.push_back({(uint64_t)err, err ? 0 : s, err ? 0 : (partial ? n : want)});
    if (err == ORV_ENOSPC) return;
    ASSERT_EQ(0, err);
    if (!partial) n = want;
    ASSERT_GE(s, w.meta_blocks());
    ASSERT_LE(s + n, total);
    for (uint64_t b = s; b < s + n; b++) {
      // A freed block comes back only once the checkpoint that freed it is durable.
      ASSERT_LE(m.freed_at[b], w.durable_xid) << "block " << b;
    }
    auto next = m.extents.lower_bound(s);
    if (next != m.extents.end()) {
      ASSERT_GE(next->first, s + n) << "overlap";
    }
    if (next != m.extents.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + prev->second, s) << "overlap";
    }
    m.extents[s] = n;
    m.used += n;
    allocs++;
  }

  void free_some(uint64_t xid) {
    if (m.extents.empty()) return;
    auto it = m.extents.begin();
    std::advance(it, rng() % m.extents.size());
    const uint64_t s = it->first, n = it->second;
    // Free a piece: head, tail or all of the extent.
    uint64_t fs = s, fn = n;
    if (n > 1 && rng() % 2) {
      fn = 1 + rng() % (n - 1);
      if (rng() % 2) fs = s + n - fn;
    }
    ASSERT_EQ(0, sm_free(w.sm(), nullptr, fs, fn, xid));
    m.extents.erase(it);
    if (fs > s) m.extents[s] = fs - s;
    if (fs + fn < s + n) m.extents[fs + fn] = s + n - fs - fn;
    m.used -= fn;
    for (uint64_t b = fs; b < fs + fn; b++) m.freed_at[b] = xid;
    frees++;
  }

  // squeeze: free a little, then allocate until the container is full, so that allocation
  // has to complete queued frees (only durable ones may be taken).
  void transaction(bool squeeze = false) {
    const uint64_t xid = w.begin_tx();
    const int ops = squeeze ? 4000 : 5 + (int)(rng() % 30);
    for (int i = 0; i < ops; i++) {
      // Keep the container between about 30 % and 90 % full.
      const bool do_alloc =
          squeeze ? i >= 20 : m.used < total * 3 / 10 || (m.used < total * 9 / 10 && rng() % 2);
      if (do_alloc)
        alloc(xid);
      else
        free_some(xid);
      check_counts();
      if (testing::Test::HasFatalFailure()) return;
    }
  }

  // The bitmaps agree with the model: metadata, held extents and queued frees are set,
  // nothing else; the internal pool's bitmap marks exactly the blocks in use or queued.
  void check_full() {
    std::vector<bool> want(total, false);
    for (uint64_t b = 0; b < w.meta_blocks(); b++) want[b] = true;
    for (auto& [s, n] : m.extents)
      for (uint64_t b = s; b < s + n; b++) want[b] = true;
    uint64_t queued = 0;
    if (smtest::map_fq_tree* q = w.bt ? nullptr : w.fq(SFQ_MAIN)) {
      for (auto& [k, n] : q->entries) {
        for (uint64_t b = k.second; b < k.second + n; b++) {
          ASSERT_FALSE(want[b]) << "queued block " << b << " also in use";
          want[b] = true;
        }
        queued += n;
      }
    }
    if (w.bt) queued = queued_from_tree(SFQ_MAIN, &want);
    ASSERT_EQ(queued, w.sm()->sm_phys->sm_fq[SFQ_MAIN].sfq_count);
    std::vector<bool> got = w.used_bitmap();
    uint64_t clear = 0;
    for (uint64_t b = 0; b < total; b++) {
      ASSERT_EQ(want[b], got[b]) << "block " << b;
      clear += !got[b];
    }
    ASSERT_EQ(clear, w.sm()->sm_phys->sm_dev[SD_MAIN].sm_free_count);
    std::vector<bool> ip_bits, ip_ref;
    w.ip_state(&ip_bits, &ip_ref);
    std::vector<std::pair<uint64_t, uint64_t>> ipq;
    tree_entries(SFQ_IP, &ipq);
    for (auto& [first, n] : ipq) {
      for (uint64_t b = first; b < first + n; b++) {
        const uint64_t i = b - w.sm()->sm_phys->sm_ip_base;
        ASSERT_FALSE(ip_ref[i]) << "queued IP block " << b << " still referenced";
        ip_ref[i] = true;
      }
    }
    for (uint64_t i = 0; i < ip_bits.size(); i++) ASSERT_EQ(ip_ref[i], ip_bits[i]) << "IP " << i;
    ASSERT_EQ(0u, w.env->outstanding_refs());
  }

  // Every (first block, count) of a queue, walked through the tree interface.
  void tree_entries(uint32_t q, std::vector<std::pair<uint64_t, uint64_t>>* out) {
    sm_fq_tree* t = nullptr;
    ASSERT_EQ(0, spaceman_fq_tree_get(w.sm(), q, 0, false, &t));
    if (!t) return;
    spaceman_free_queue_key k{0, 0};
    uint64_t n = 0;
    for (int err = t->lookup(SM_FQ_LOOKUP_FIRST, &k, &n); err == 0;
         err = t->lookup(SM_FQ_LOOKUP_GT, &k, &n))
      out->emplace_back(k.sfqk_paddr, n);
  }
  uint64_t queued_from_tree(uint32_t q, std::vector<bool>* want) {
    std::vector<std::pair<uint64_t, uint64_t>> e;
    tree_entries(q, &e);
    uint64_t total_q = 0;
    for (auto& [first, n] : e) {
      for (uint64_t b = first; b < first + n; b++) {
        EXPECT_FALSE((*want)[b]) << "queued block " << b << " also in use";
        (*want)[b] = true;
      }
      total_q += n;
    }
    return total_q;
  }

  world w;
  std::mt19937_64 rng;
  model m;
  uint64_t total;
  uint64_t allocs = 0, frees = 0;
  bool bitmaps_only = false, long_runs = false;
  std::vector<std::array<uint64_t, 3>> results;  // (error, start, count) of every allocation
};

TEST(SpacemanModel, RandomAllocFreeOverManyTransactions) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Runner r(100000, seed);
    for (int t = 0; t < 300; t++) {
      r.transaction(t % 25 == 24);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      // Some checkpoints cover two transactions.
      if (r.rng() % 3 == 0) {
        r.transaction();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
      }
      ASSERT_EQ(0, r.w.checkpoint());
      if (t % 50 == 49) {
        r.check_full();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
      }
      if (t % 100 == 99) {
        ASSERT_EQ(0, r.w.reload());
        r.check_full();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
      }
    }
    EXPECT_GT(r.allocs, 1000u);
    EXPECT_GT(r.frees, 1000u);
  }
}

// The same with the free queues in real B-trees (memory node store).
TEST(SpacemanModel, RandomAllocFreeWithBtreeQueues) {
  for (uint64_t seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    Runner r(100000, seed, true);
    for (int t = 0; t < 200; t++) {
      r.transaction(t % 25 == 24);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      ASSERT_EQ(0, r.w.checkpoint());
      if (t % 40 == 39) {
        r.check_full();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
      }
      if (t % 100 == 99) {
        ASSERT_EQ(0, r.w.reload());
        r.check_full();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
      }
    }
    EXPECT_GT(r.frees, 500u);
  }
}

TEST(SpacemanModel, PowerCutAtBarrierReloadsLastDurableCheckpoint) {
  Runner r(100000, 7);
  model at_durable = r.m;
  const double keeps[] = {0.0, 0.5, 1.0};
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE(round);
    const int steady = 1 + (int)(r.rng() % 6);
    for (int t = 0; t < steady; t++) {
      r.transaction(round % 5 == 4 && t == 0);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      ASSERT_EQ(0, r.w.checkpoint());
      at_durable = r.m;
    }
    // One more transaction whose checkpoint never becomes durable.
    r.transaction();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    r.w.checkpoint_and_cut(r.rng, keeps[round % 3]);
    ASSERT_EQ(0, r.w.reload());
    std::vector<uint64_t> freed_at = r.m.freed_at;
    r.m = at_durable;
    // Blocks freed by the lost transaction count as never freed.
    for (uint64_t b = 0; b < r.total; b++)
      if (freed_at[b] > r.w.durable_xid) r.m.freed_at[b] = at_durable.freed_at[b];
    r.check_counts();
    r.check_full();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
  }
}

// The chunk summaries only spare bitmap reads: with them every allocation (exact and partial,
// hinted or not, short and spanning chunks) chooses the extent that reading every bitmap
// chooses, over a fragmenting workload of frees, reuse and reloads.
TEST(SpacemanModel, ChunkSummariesChooseWhatTheBitmapsChoose) {
  for (uint64_t seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    Runner fast(1000000, seed), slow(1000000, seed);
    fast.long_runs = slow.long_runs = true;
    slow.bitmaps_only = true;
    for (int t = 0; t < 120; t++) {
      for (Runner* r : {&fast, &slow}) {
        r->transaction(t % 30 == 29);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        ASSERT_EQ(0, r->w.checkpoint());
        if (t % 60 == 59) {
          ASSERT_EQ(0, r->w.reload());
        }
      }
      ASSERT_EQ(fast.results.size(), slow.results.size());
      for (size_t i = 0; i < fast.results.size(); i++)
        ASSERT_EQ(fast.results[i], slow.results[i])
            << "allocation " << i << " of transaction " << t;
    }
    fast.check_full();
    EXPECT_GT(fast.allocs, 1000u);
  }
}

}  // namespace
