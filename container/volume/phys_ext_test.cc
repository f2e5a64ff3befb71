// Physical extent references on a mounted volume: splitting, merging back, gaps on volumes
// with and without snapshots, freeing at count 0, ranges over records and gaps, range locks.
#include "container/volume/phys_ext.h"

#include <gtest/gtest.h>

#include <vector>

#include "container/core/peer_ops.h"
#include "container/mount/nx_mount.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/tree.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

struct Rec {
  uint64_t start, len;
  int32_t refcnt;
  bool operator==(const Rec& o) const {
    return start == o.start && len == o.len && refcnt == o.refcnt;
  }
};

class PhysExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::string("/dev/velk-phys-test-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    velk_testdev::RegisterDevice(dev_.c_str(), MemDisk::Create(16384));
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    uint64_t oid = 0;
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, nullptr, &oid), 0);
    ASSERT_EQ(velk_mount(nx_, oid, nullptr, &v_), 0);
    ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 20, 0, &xid_), 0);
  }
  void TearDown() override {
    if (xid_) fs_tx_leave(v_, FS_TX_CREATE, 20, 0, xid_);
    velk_unmount(v_);
    nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
  }
  // Blocks of the container handed to the volume (so that freeing them is sound).
  uint64_t Alloc(uint64_t n) {
    uint64_t start = 0, got = 0;
    EXPECT_EQ(spaceman_alloc(&v_->velk_obj, 0, n, xid_, &start, &got), 0);
    EXPECT_EQ(got, n);
    return start;
  }
  std::vector<Rec> Records() {
    std::vector<Rec> out;
    btree_node_t* t = nullptr;
    EXPECT_EQ(fs_get_tree(v_, EXTENTREF_TREE, 0, &t), 0);
    uint64_t block = 0;
    for (;;) {
      uint64_t k = jkey_hdr(block, J_PHYS_EXTENT);
      uint8_t val[32];
      uint32_t kl = 8, vl = sizeof val;
      if (tree_lookup_gt(t, 0, &k, &kl, sizeof k, val, &vl, nullptr) != 0) break;
      uint64_t w;
      int32_t r;
      memcpy(&w, val, 8);
      memcpy(&r, val + 16, 4);
      block = k & J_OBJ_ID_MASK;
      out.push_back({block, w & J_OBJ_ID_MASK, r});
    }
    fs_put_tree(t);
    return out;
  }

  std::string dev_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  uint64_t xid_ = 0;
};

TEST_F(PhysExtTest, RaiseInsideSplitsAndLowerMergesBack) {
  const uint64_t b = Alloc(40);
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b, 40, 77), 0);
  ASSERT_EQ(fs_phys_range_ref(v_, xid_, b + 10, 10), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 10, 1}, {b + 10, 10, 2}, {b + 20, 20, 1}}));
  ASSERT_EQ(fs_phys_range_unref(v_, xid_, b + 10, 10), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 40, 1}}));
  phys_ext p{};
  ASSERT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, b + 39, &p), 0);
  EXPECT_EQ(p.start, b);
  EXPECT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, b + 40, &p), ORV_ENOENT);
  EXPECT_EQ(lookup_phys_extent(v_, FS_TREE, b, &p), ORV_EINVAL);
}

TEST_F(PhysExtTest, NeighboursWithOtherCountsStayApart) {
  // Only a neighbour with the same count and owner merges with a changed edge piece.
  const uint64_t b = Alloc(40);
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b, 30, 77), 0);
  ASSERT_EQ(fs_phys_range_ref(v_, xid_, b + 20, 10), 0);
  ASSERT_EQ(Records(), (std::vector<Rec>{{b, 20, 1}, {b + 20, 10, 2}}));
  // Raising the start leaves a count-1 piece right before the count-2 record.
  ASSERT_EQ(fs_phys_range_ref(v_, xid_, b, 10), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 10, 2}, {b + 10, 10, 1}, {b + 20, 10, 2}}));
  // Lowering the start back to 1 merges it with its count-1 right neighbour only.
  ASSERT_EQ(fs_phys_range_unref(v_, xid_, b, 10), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 20, 1}, {b + 20, 10, 2}}));
  // Lowering the count-2 record to 1 makes it equal to its left neighbour: one record.
  ASSERT_EQ(fs_phys_range_unref(v_, xid_, b + 20, 10), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 30, 1}}));
  // A record of another owner with the same count next to it stays its own.
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b + 30, 10, 78), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 30, 1}, {b + 30, 10, 1}}));
  ASSERT_EQ(fs_phys_range_ref(v_, xid_, b + 20, 10), 0);
  ASSERT_EQ(fs_phys_range_unref(v_, xid_, b + 20, 10), 0);
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 30, 1}, {b + 30, 10, 1}}));
}

TEST_F(PhysExtTest, LoweringAnExactNewRecordFreesItsBlocks) {
  const uint64_t b = Alloc(10);
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b, 10, 77), 0);
  const uint64_t freed = v_->sb->velk_total_blocks_freed;
  ASSERT_EQ(fs_phys_range_unref(v_, xid_, b, 10), 0);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(v_->sb->velk_total_blocks_freed, freed + 10);
}

TEST_F(PhysExtTest, GapsNeedASnapshotOutsideDemoMode) {
  // Without snapshots a gap record of kind Update means the counts are corrupt: 92.
  EXPECT_EQ(fs_phys_range_ref(v_, xid_, 200, 10), ORV_EILSEQ);
  EXPECT_TRUE(Records().empty());
  v_->sb->velk_num_snapshots = 1;
  ASSERT_EQ(fs_phys_range_ref(v_, xid_, 200, 10), 0);
  phys_ext p{};
  ASSERT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, 205, &p), 0);
  EXPECT_EQ(p.kind, JK_UPDATE);
  EXPECT_EQ(p.owner, PHYS_OWNER_NONE);
  EXPECT_EQ(p.owner, ~0ull);  // every bit of the stored owner, not only the id's 60
  EXPECT_EQ(p.refcnt, 1);
  v_->sb->velk_num_snapshots = 0;
  // An empty range is refused.
  EXPECT_EQ(velk_update_phys_range(v_, xid_, nullptr, 0, 0, -1, -1, 0, 0), ORV_EINVAL);
}

TEST_F(PhysExtTest, RangeOverTwoRecordsAndTheGapBetween) {
  const uint64_t b = Alloc(30);
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b, 10, 5), 0);
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b + 20, 10, 6), 0);
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid_, b, 30, 7), 0);
  // Three pieces: both records raised, the gap filled with count 1 (all now owner 7).
  EXPECT_EQ(Records(), (std::vector<Rec>{{b, 10, 2}, {b + 10, 10, 1}, {b + 20, 10, 2}}));
}

TEST_F(PhysExtTest, RangeLocksConflictAndNeverWaitOnTheCallersOwnSlot) {
  const int a = phys_range_lock(v_, 100, 200, PHYS_LOCK_EXCLUSIVE, -1);
  ASSERT_GE(a, 0);
  EXPECT_EQ(phys_range_lock(v_, 150, 160, 0, -1), -1);
  EXPECT_EQ(phys_range_lock(v_, 150, 160, PHYS_LOCK_EXCLUSIVE, a), a);  // its own slot
  const int b = phys_range_lock(v_, 300, 400, 0, -1);
  ASSERT_GE(b, 0);
  EXPECT_EQ(phys_range_lock(v_, 350, 360, 0, -1) >= 0, true);  // shared with shared
  // A wait on a range held by someone else ends after its bound.
  EXPECT_EQ(phys_range_lock(v_, 150, 155, PHYS_LOCK_WAIT | PHYS_LOCK_EXCLUSIVE, b), -1);
  phys_range_unlock(v_, a);
  phys_range_unlock(v_, b);
  phys_range_unlock(v_, 99);  // ignored
}

}  // namespace
