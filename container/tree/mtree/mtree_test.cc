#include "container/tree/mtree/mtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/btree_mem_store.h"
#include "container/tree/mtree/mtree_internal.h"
#include "container/tree/tree.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;
constexpr const char* kDev = "/dev/mtree-test";

class MtreeTest : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = MemDisk::Create(16384);
    velk_testdev::RegisterDevice(kDev, disk_);
    ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx_), 0);
    mtree_register_type();
    ASSERT_EQ(tx_enter(nx_, &xid_), 0);
    ASSERT_EQ(mtree_create(nx_, nullptr, MT_PHYSICAL, BTF_PHYSICAL, OBJ_TYPE_OMAP, 4096, 16, 16,
                           omap_key_cmp, xid_, &mt_),
              0);
  }
  void TearDown() override {
    // The changes tree is frozen before the checkpoint: nothing outside names this mtree.
    mtree_store_ephemeral(mt_, xid_);
    mtree_release(mt_);
    tx_leave(nx_, xid_, 0);
    nx_unmount(nx_);
    velk_testdev::UnregisterDevice(kDev);
  }
  int put(uint64_t oid, uint64_t paddr) {
    omap_key k{oid, 1};
    omap_val v{0, 4096, paddr};
    return mtree_insert(mt_, &k, sizeof k, &v, sizeof v, xid_);
  }
  int del(uint64_t oid) {
    omap_key k{oid, 1};
    return mtree_remove(mt_, &k, sizeof k, xid_);
  }
  int get(uint64_t oid, uint64_t* paddr, uint64_t snap = 0) {
    omap_key k{oid, 1};
    omap_val v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    int err = mtree_lookup(mt_, snap, &k, &kl, sizeof k, &v, &vl);
    if (!err) *paddr = v.ov_paddr;
    return err;
  }
  // Ordered look-up of oid in a mode: 0 with the hit's oid and paddr, or the error.
  int find(int mode, uint64_t oid, uint64_t* hit, uint64_t* paddr, uint64_t snap = 0) {
    omap_key k{oid, 1};
    omap_val v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    int err = mtree_lookup_mode(mt_, snap, &k, &kl, sizeof k, &v, &vl, mode);
    if (!err) {
      *hit = k.ok_oid;
      *paddr = v.ov_paddr;
    }
    return err;
  }
  // Every live entry in order through an iterator.
  std::map<uint64_t, uint64_t> walk(uint64_t snap = 0) {
    std::map<uint64_t, uint64_t> out;
    omap_key k{0, 0};
    omap_val v{};
    tree_iterator_t it;
    int err = mtree_iterator_init(&it, mt_, snap, 0, &k, sizeof k, sizeof k, &v, sizeof v);
    EXPECT_TRUE(err == 0 || err == ORV_ENOENT) << err;
    for (int n = 0; mtree_iterator_done(&it) == 0 && n < 10000; n++) {
      EXPECT_TRUE(out.emplace(k.ok_oid, v.ov_paddr).second) << "key twice: " << k.ok_oid;
      EXPECT_EQ(mtree_iterator_next(&it), 0);
    }
    EXPECT_EQ(mtree_iterator_done(&it), 1);
    return out;
  }
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  uint64_t xid_ = 0;
  btree_node_t* mt_ = nullptr;
};

TEST_F(MtreeTest, ChangesTombstonesAndFrozenLevels) {
  mtree_phys* m = mtree_phys_of(mt_);
  EXPECT_EQ(m->mt_level_count, 1u);
  EXPECT_EQ(m->mt_max_levels, (4096u - 16 - 144) / 8);
  ASSERT_EQ(put(10, 100), 0);
  ASSERT_EQ(put(11, 110), 0);
  uint64_t p = 0;
  EXPECT_EQ(get(10, &p), 0);
  EXPECT_EQ(p, 100u);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  EXPECT_EQ(m->mt_level_count, 2u);
  EXPECT_EQ(m->mt_ephemeral_tree_oid, 0u);
  EXPECT_EQ(get(10, &p), 0);
  EXPECT_EQ(p, 100u);
  // A removal hides the frozen version at once; a newer value wins over the frozen one.
  ASSERT_EQ(del(10), 0);
  EXPECT_EQ(get(10, &p), ORV_ENOENT);
  ASSERT_EQ(put(11, 111), 0);
  EXPECT_EQ(get(11, &p), 0);
  EXPECT_EQ(p, 111u);
  // Reads at a snapshot xid see only the levels.
  EXPECT_EQ(get(11, &p, 5), 0);
  EXPECT_EQ(p, 110u);
  EXPECT_EQ(get(10, &p, 5), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  EXPECT_EQ(m->mt_level_count, 3u);
  EXPECT_EQ(get(10, &p), ORV_ENOENT);  // the tombstone froze with it
  EXPECT_EQ(get(11, &p), 0);
  EXPECT_EQ(p, 111u);
  EXPECT_EQ(del(12), 0);  // a tombstone for a key that exists nowhere
  EXPECT_EQ(get(12, &p), ORV_ENOENT);
}

// The answer the model gives for an ordered look-up.
int model_find(const std::map<uint64_t, uint64_t>& m, int mode, uint64_t oid, uint64_t* hit) {
  std::map<uint64_t, uint64_t>::const_iterator it;
  switch (mode) {
    case BT_LOOKUP_LE:
    case BT_LOOKUP_LT:
      it = mode == BT_LOOKUP_LE ? m.upper_bound(oid) : m.lower_bound(oid);
      if (it == m.begin()) return ORV_ENOENT;
      --it;
      break;
    default:
      it = mode == BT_LOOKUP_GE ? m.lower_bound(oid) : m.upper_bound(oid);
      if (it == m.end()) return ORV_ENOENT;
  }
  *hit = it->first;
  return 0;
}

TEST_F(MtreeTest, OrderedLookupsAndIteratorsMergeTheVersions) {
  std::mt19937 rng(7);
  std::map<uint64_t, uint64_t> model;
  for (int round = 0; round < 5; round++) {
    for (int i = 0; i < 40; i++) {
      uint64_t oid = 2 + rng() % 40;
      if (rng() % 3 == 0) {
        ASSERT_EQ(del(oid), 0);
        model.erase(oid);
      } else {
        uint64_t paddr = 1000 * (round + 1) + oid;
        ASSERT_EQ(put(oid, paddr), 0);
        model[oid] = paddr;
      }
    }
    if (round < 4) {  // the last round stays in the changes tree
      ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
    }
    for (int mode : {BT_LOOKUP_LE, BT_LOOKUP_LT, BT_LOOKUP_GE, BT_LOOKUP_GT}) {
      for (uint64_t oid = 0; oid < 45; oid++) {
        uint64_t want = 0, hit = 0, paddr = 0;
        int werr = model_find(model, mode, oid, &want);
        ASSERT_EQ(find(mode, oid, &hit, &paddr), werr) << "mode " << mode << " oid " << oid;
        if (werr) continue;
        EXPECT_EQ(hit, want) << "mode " << mode << " oid " << oid;
        EXPECT_EQ(paddr, model[want]);
      }
    }
    EXPECT_EQ(walk(), model);
  }
  // The fourth level made the next change merge levels 1 to 3 into the base level.
  EXPECT_EQ(mtree_phys_of(mt_)->mt_level_count, 2u);
}

TEST_F(MtreeTest, MergeFoldsTheLevelsIntoTheBase) {
  mtree_phys* m = mtree_phys_of(mt_);
  // Base level: keys 1..20, frozen, then merged alone into level 0.
  for (uint64_t oid = 1; oid <= 20; oid++) ASSERT_EQ(put(oid, oid), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(mtree_merge(mt_, 0, xid_), 0);
  ASSERT_EQ(m->mt_level_count, 1u);
  uint64_t keys = 0;
  ASSERT_EQ(mtree_get_key_count(mt_, &keys), 0);
  EXPECT_EQ(keys, 20u);
  // Two frozen levels: removals of base keys, new values, new keys.
  ASSERT_EQ(del(3), 0);
  ASSERT_EQ(put(5, 55), 0);
  ASSERT_EQ(put(30, 300), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(put(3, 33), 0);  // back again, newer than its removal
  ASSERT_EQ(del(7), 0);
  ASSERT_EQ(put(5, 555), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(m->mt_level_count, 3u);
  std::map<uint64_t, uint64_t> want;
  for (uint64_t oid = 1; oid <= 20; oid++) want[oid] = oid;
  want[3] = 33;
  want[5] = 555;
  want[30] = 300;
  want.erase(7);
  // A merge with a budget of 2 entries stops and keeps its position; reads are unchanged.
  ASSERT_EQ(mtree_merge(mt_, 2, xid_), 0);
  EXPECT_EQ(m->mt_merging, 2u);
  EXPECT_EQ(m->mt_merge_key_len, 16u);
  EXPECT_EQ(m->mt_level_count, 3u);
  EXPECT_EQ(walk(), want);
  // The next merge resumes after the saved key and completes.
  ASSERT_EQ(mtree_merge(mt_, 0, xid_), 0);
  EXPECT_EQ(m->mt_merging, 0u);
  EXPECT_EQ(m->mt_merge_key_len, 0u);
  EXPECT_EQ(m->mt_level_count, 1u);
  EXPECT_EQ(walk(), want);
  ASSERT_EQ(mtree_get_key_count(mt_, &keys), 0);
  EXPECT_EQ(keys, want.size());  // the removed key is gone from the base level itself
  uint64_t p = 0;
  EXPECT_EQ(get(7, &p), ORV_ENOENT);
  EXPECT_EQ(get(5, &p), 0);
  EXPECT_EQ(p, 555u);
}

TEST_F(MtreeTest, TheFourthLevelIsMergedByTheNextChange) {
  mtree_phys* m = mtree_phys_of(mt_);
  for (uint64_t round = 0; round < 3; round++) {
    ASSERT_EQ(put(round + 1, round + 1), 0);
    ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  }
  ASSERT_EQ(m->mt_level_count, 4u);
  ASSERT_EQ(put(9, 9), 0);
  EXPECT_EQ(m->mt_level_count, 1u);
  EXPECT_NE(m->mt_ephemeral_tree_oid, 0u);  // the change itself stays in the changes tree
  uint64_t keys = 0;
  ASSERT_EQ(mtree_get_key_count(mt_, &keys), 0);
  EXPECT_EQ(keys, 3u);
  EXPECT_EQ(walk().size(), 4u);
}

TEST_F(MtreeTest, OrderedLookupEdges) {
  ASSERT_EQ(put(10, 100), 0);
  ASSERT_EQ(put(20, 200), 0);
  ASSERT_EQ(put(30, 300), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(del(20), 0);  // the newest version of 20 is a tombstone
  uint64_t hit = 0, paddr = 0;
  EXPECT_EQ(find(BT_LOOKUP_LE, 20, &hit, &paddr), 0);
  EXPECT_EQ(hit, 10u);
  EXPECT_EQ(find(BT_LOOKUP_GE, 20, &hit, &paddr), 0);
  EXPECT_EQ(hit, 30u);
  // At a snapshot xid the changes tree (and its tombstone) is not consulted.
  EXPECT_EQ(find(BT_LOOKUP_LE, 20, &hit, &paddr, 5), 0);
  EXPECT_EQ(hit, 20u);
  EXPECT_EQ(walk(5).size(), 3u);
  EXPECT_EQ(walk().size(), 2u);
  // Buffers too small give 34 with the lengths reported.
  omap_key k{20, 1};
  omap_val v{};
  uint32_t kl = sizeof k, vl = 4;
  EXPECT_EQ(mtree_lookup_mode(mt_, 0, &k, &kl, sizeof k, &v, &vl, BT_LOOKUP_GT), ORV_ERANGE);
  EXPECT_EQ(vl, sizeof v);
  EXPECT_EQ(mtree_lookup_mode(mt_, 0, &k, &kl, sizeof k, &v, &vl, 9), ORV_EINVAL);
  // Everything hidden: nothing is found.
  ASSERT_EQ(del(10), 0);
  ASSERT_EQ(del(30), 0);
  EXPECT_EQ(find(BT_LOOKUP_GE, 0, &hit, &paddr), ORV_ENOENT);
  EXPECT_EQ(find(BT_LOOKUP_LT, 99, &hit, &paddr), ORV_ENOENT);
  EXPECT_TRUE(walk().empty());
}

TEST_F(MtreeTest, InsertRejectsTheNoValueLength) {
  omap_key k{1, 1};
  omap_val v{};
  EXPECT_EQ(mtree_insert(mt_, &k, sizeof k, &v, 0xfffe, xid_), ORV_EINVAL);
  EXPECT_EQ(mtree_insert(mt_, &k, sizeof k, &v, 0, xid_), ORV_EINVAL);
}

TEST_F(MtreeTest, FreezeIntoAFullLevelArrayIsRefused) {
  mtree_phys* m = mtree_phys_of(mt_);
  const uint32_t saved = m->mt_level_count;
  m->mt_level_count = m->mt_max_levels;  // as if every level were in use
  ASSERT_EQ(put(20, 200), 0);
  EXPECT_EQ(mtree_store_ephemeral(mt_, xid_), ORV_ENOSPC);
  EXPECT_EQ(m->mt_level_count, m->mt_max_levels);
  EXPECT_NE(m->mt_ephemeral_tree_oid, 0u);  // the changes stay where they are
  m->mt_level_count = saved;
  uint64_t p;
  EXPECT_EQ(get(20, &p), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  EXPECT_EQ(get(20, &p), 0);
  EXPECT_EQ(p, 200u);
}

void add_one(void*, void*, const void*, uint32_t, void* node_val, const void*, uint32_t) {
  static_cast<omap_val*>(node_val)->ov_paddr += 1;
}

TEST_F(MtreeTest, TreeInterfaceReachesTheMemoryTree) {
  btree_store* st = nx_tree_store(nx_);
  btree_node_t* t = nullptr;
  ASSERT_EQ(tree_create(st, nullptr, OBJ_TYPE_MTREE | BT_OBJ_PHYSICAL, 0, BTF_PHYSICAL,
                        OBJ_TYPE_OMAP, 4096, 16, 16, omap_key_cmp, xid_, &t),
            0);
  ASSERT_EQ(obj_type_code(t->type), OBJ_TYPE_MTREE);
  EXPECT_EQ(mtree_phys_of(t)->mt_flags, MT_PHYSICAL);  // the storage bit of the type word
  auto key = [](uint64_t oid) { return omap_key{oid, 1}; };
  for (uint64_t oid = 1; oid <= 30; oid++) {
    omap_key k = key(oid * 2);
    omap_val v{0, 4096, oid * 2 + 1000};
    ASSERT_EQ(tree_insert(t, 0, &k, sizeof k, &v, sizeof v, xid_), 0);
  }
  omap_val nv{0, 4096, 0};
  omap_key k = key(4);
  EXPECT_EQ(tree_update_in_place(t, 0, &k, sizeof k, &nv, sizeof nv, xid_, add_one, nullptr), 0);
  // Frozen: the base tree is still empty; the counts are the base tree's.
  ASSERT_EQ(tree_store_ephemeral(t, xid_), 0);
  uint64_t keys = 99;
  EXPECT_EQ(tree_get_key_count(t, &keys), 0);
  EXPECT_EQ(keys, 0u);
  uint32_t height = 0;
  EXPECT_EQ(tree_get_height(t, &height), 0);
  EXPECT_EQ(height, 1u);
  k = key(6);
  ASSERT_EQ(tree_remove(t, 0, &k, sizeof k, xid_), 0);
  // Update in place of a version that lives in a frozen level.
  k = key(8);
  EXPECT_EQ(tree_update_in_place(t, 0, &k, sizeof k, &nv, sizeof nv, xid_, add_one, nullptr), 0);
  k = key(6);
  EXPECT_EQ(tree_update_in_place(t, 0, &k, sizeof k, &nv, sizeof nv, xid_, add_one, nullptr),
            ORV_ENOENT);
  EXPECT_EQ(tree_update(t, 0, &k, sizeof k, &nv, BT_VAL_NONE, xid_), ORV_EINVAL);

  // Read again through tree_get by oid.
  const uint64_t oid = t->oid;
  mtree_release(t);
  ASSERT_EQ(tree_get(st, nullptr, OBJ_TYPE_MTREE | BT_OBJ_PHYSICAL, oid, 0, 0, 0, OBJ_TYPE_OMAP,
                     omap_key_cmp, xid_, &t),
            0);
  struct Row {
    int (*fn)(btree_node_t*, uint64_t, void*, uint32_t*, uint32_t, void*, uint32_t*, uint64_t*);
    uint64_t from, want_oid, want_paddr;
  } rows[] = {
      {tree_lookup, 4, 4, 1005},      {tree_lookup, 8, 8, 1009},    {tree_lookup_le, 7, 4, 1005},
      {tree_lookup_lt, 8, 4, 1005},   {tree_lookup_ge, 5, 8, 1009}, {tree_lookup_gt, 4, 8, 1009},
      {tree_lookup_gt, 59, 60, 1060},
  };
  for (const Row& r : rows) {
    omap_key q = key(r.from);
    omap_val v{};
    uint32_t kl = sizeof q, vl = sizeof v;
    ASSERT_EQ(r.fn(t, 0, &q, &kl, sizeof q, &v, &vl, nullptr), 0) << r.from;
    EXPECT_EQ(q.ok_oid, r.want_oid) << r.from;
    EXPECT_EQ(v.ov_paddr, r.want_paddr) << r.from;
  }
  omap_key q = key(6);
  omap_val v{};
  uint32_t kl = sizeof q, vl = sizeof v;
  EXPECT_EQ(tree_lookup(t, 0, &q, &kl, sizeof q, &v, &vl, nullptr), ORV_ENOENT);
  // The iterator sees every key once, without the removed one.
  tree_iterator_t it;
  q = key(0);
  ASSERT_EQ(tree_iterator_init(&it, t, 0, 0, &q, sizeof q, sizeof q, &v, sizeof v), 0);
  std::vector<uint64_t> seen;
  while (tree_iterator_done(&it) == 0 && seen.size() < 100) {
    seen.push_back(q.ok_oid);
    ASSERT_EQ(tree_iterator_next(&it), 0);
  }
  EXPECT_EQ(seen.size(), 29u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::find(seen.begin(), seen.end(), 6u), seen.end());
  ASSERT_EQ(tree_store_ephemeral(t, xid_), 0);
  mtree_release(t);
}

TEST_F(MtreeTest, TreeInterfaceOutsideAnObjectCacheAnswersNotSupported) {
  btree_mem_store st;
  btree_node_t* t = nullptr;
  EXPECT_EQ(tree_create(&st, nullptr, OBJ_TYPE_MTREE, 0, 0, OBJ_TYPE_OMAP, 4096, 16, 16,
                        omap_key_cmp, xid_, &t),
            ORV_ENOTSUP);
  EXPECT_EQ(tree_create(nx_tree_store(nx_), nullptr, OBJ_TYPE_MTREE | BT_OBJ_NONPERSISTENT, 0, 0,
                        OBJ_TYPE_OMAP, 4096, 16, 16, omap_key_cmp, xid_, &t),
            ORV_EINVAL);
}

TEST_F(MtreeTest, CheckpointTraverseHoldsTheChangesTreeAndFixupSetsTheComparator) {
  // No changes tree and physical levels: nothing is handed over.
  EXPECT_EQ(tree_checkpoint_traverse(nullptr, nullptr, mt_, 1), 0);
  ASSERT_EQ(put(1, 10), 0);
  EXPECT_EQ(tree_checkpoint_traverse(nullptr, nullptr, mt_, 1), 0);
  EXPECT_EQ(tree_checkpoint_traverse(nullptr, nullptr, mt_, 1), ORV_EBUSY);  // already held
  EXPECT_EQ(tree_checkpoint_traverse(nullptr, nullptr, mt_, 3), 0);
  EXPECT_EQ(tree_checkpoint_traverse(nullptr, nullptr, mt_, 9), ORV_EINVAL);
  // The object cache's own traversal of a type-4 object reaches the same code.
  obj_t* o = mtree_internal::obj_of(mt_);
  EXPECT_EQ(obj_checkpoint_traverse(nx_, nullptr, o, 1), 0);
  EXPECT_EQ(obj_checkpoint_traverse(nx_, nullptr, o, 1), ORV_EBUSY);
  EXPECT_EQ(obj_checkpoint_traverse(nx_, nullptr, o, 3), 0);
  // A handle got without comparator (the same cached object as mt_) cannot order keys until
  // the fix-up gives it one.
  btree_node_t* t = nullptr;
  ASSERT_EQ(mtree_get(nx_, nullptr, mt_->oid, MT_PHYSICAL, 0, OBJ_TYPE_OMAP, nullptr, xid_, &t), 0);
  uint64_t hit = 0, paddr = 0;
  EXPECT_EQ(find(BT_LOOKUP_GE, 0, &hit, &paddr), ORV_EINVAL);
  EXPECT_EQ(tree_checkpoint_fixup(nullptr, t, omap_key_cmp), 0);
  EXPECT_EQ(find(BT_LOOKUP_GE, 0, &hit, &paddr), 0);
  EXPECT_EQ(hit, 1u);
  mtree_release(t);
}

TEST_F(MtreeTest, DeleteQueuesTheTreeOnTheReaper) {
  btree_node_t* t = nullptr;
  ASSERT_EQ(mtree_create(nx_, nullptr, MT_PHYSICAL, BTF_PHYSICAL, OBJ_TYPE_OMAP, 4096, 16, 16,
                         omap_key_cmp, xid_, &t),
            0);
  for (uint64_t oid = 1; oid <= 50; oid++) {
    omap_key k{oid, 1};
    omap_val v{0, 4096, oid};
    ASSERT_EQ(mtree_insert(t, &k, sizeof k, &v, sizeof v, xid_), 0);
    if (oid == 25) {
      ASSERT_EQ(mtree_store_ephemeral(t, xid_), 0);
    }
  }
  uint64_t id = 0;
  ASSERT_EQ(tree_delete(t, xid_, &id), 0);
  EXPECT_NE(id, 0u);
  mtree_release(t);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(tx_leave(nx_, xid_, 0), 0);
  EXPECT_EQ(nx_reaper_wait(nx_, id), 0);  // the reap of the changes tree, levels and object
  ASSERT_EQ(tx_enter(nx_, &xid_), 0);
}

struct Seen {
  std::vector<std::pair<uint64_t, uint64_t>> keys;  // oid, paddr
};
int note_key(void*, void* ctx, uint64_t, const void* key, uint32_t, const void* val, uint32_t) {
  static_cast<Seen*>(ctx)->keys.push_back(
      {static_cast<const omap_key*>(key)->ok_oid, static_cast<const omap_val*>(val)->ov_paddr});
  return 0;
}

TEST_F(MtreeTest, CheckPrintAndRecentSanityCoverEveryVersion) {
  ASSERT_EQ(put(1, 10), 0);
  ASSERT_EQ(put(2, 20), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(put(2, 22), 0);  // newer than the frozen one
  ASSERT_EQ(del(1), 0);      // hides the frozen one
  ASSERT_EQ(put(3, 30), 0);
  EXPECT_EQ(tree_check(mt_, false, 0), 0);
  testing::internal::CaptureStdout();
  tree_print(nullptr, mt_);
  std::string diagram = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(diagram.begin(), diagram.end(), '\n'), 3);  // changes, level 1, base
  Seen seen;
  ASSERT_EQ(tree_check_recent_sanity(mt_, 0, note_key, &seen), 0);
  std::sort(seen.keys.begin(), seen.keys.end());
  std::vector<std::pair<uint64_t, uint64_t>> want = {{2, 22}, {3, 30}};
  EXPECT_EQ(seen.keys, want);
  // Nothing changed after the current transaction: the walk stops at once.
  seen.keys.clear();
  ASSERT_EQ(tree_check_recent_sanity(mt_, xid_, note_key, &seen), 0);
  EXPECT_TRUE(seen.keys.empty());
}

TEST_F(MtreeTest, EvictionWalksEveryLevelThroughTheTreeInterface) {
  ASSERT_EQ(put(1, 10), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(put(2, 20), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  ASSERT_EQ(mtree_phys_of(mt_)->mt_level_count, 3u);
  tree_evict_state_t st;
  ASSERT_EQ(tree_evict_state_init(mt_, &st), 0);
  EXPECT_EQ(st.kind, uint32_t{OBJ_TYPE_MTREE});
  EXPECT_EQ(st.key, nullptr);  // the buffer comes with the first level
  uint32_t budget = 64;
  // No range is blocked out: every level finishes without moving a node.
  EXPECT_EQ(tree_evict_range(nullptr, mt_, &st, &budget, xid_), 0);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(st.level, 3u);
  EXPECT_FALSE(st.allocated);
  tree_evict_state_destroy(&st);
  uint64_t p = 0;
  EXPECT_EQ(get(2, &p), 0);
  EXPECT_EQ(p, 20u);
}

TEST(MtreeOpenTest, InvalidHeadersAreRefused) {
  struct {
    obj_t head;
    uint8_t tail[256];
  } h{};
  std::vector<uint8_t> buf(4096, 0);
  obj_t& o = h.head;
  o.o_buf = buf.data();
  o.o_size = 4096;
  o.o_type = OBJ_PHYSICAL | OBJ_TYPE_MTREE;
  mtree_init_record r{BTF_PHYSICAL, 4096, 16, 16, nullptr, MT_PHYSICAL};
  ASSERT_EQ(mtree_init(buf.data(), 4096, &r), 0);
  auto* m = reinterpret_cast<mtree_phys*>(buf.data());
  m->mt_level_count = 1;
  EXPECT_EQ(mtree_open(&o, nullptr), 0);
  m->mt_level_count = m->mt_max_levels + 1;
  EXPECT_EQ(mtree_open(&o, nullptr), 92);
  m->mt_level_count = 1;
  m->mt_merge_key_len = 4;  // a merge key without a merge
  EXPECT_EQ(mtree_open(&o, nullptr), 92);
  m->mt_merge_key_len = 0;
  m->mt_node_size = 3000;  // not a multiple of the block size
  EXPECT_EQ(mtree_open(&o, nullptr), 92);
}

}  // namespace
