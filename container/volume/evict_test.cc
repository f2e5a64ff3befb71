// Block-out of a range holding file data on a memory disk: the data moves out, shared runs
// move once, files read the same, the range ends free; a snapshot refuses it; a power cut
// in the middle of an eviction leaves a container whose next read-write mount lifts the
// range and frees copies no extent took.
#include "container/volume/evict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/resize/nx_blockout.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/tree.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/snapshot.h"
#include "container/volume/testing/memory_key_store.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_keys.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using namespace velk_volume_testing;

class EvictTest : public VolumeFilesTest {
 protected:
  const char* DevicePrefix() const override { return "evict-test"; }
};

TEST_F(EvictTest, BlockOutMovesFileDataAndLeavesTheRangeFree) {
  const uint64_t s = Layout();
  ASSERT_LT(s, kBlocks);
  ASSERT_EQ(nx_block_out_physical_range(nx_, s, ~0ull), 0);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_start_paddr, s);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, kBlocks - s);
  EXPECT_EQ(nx_->nx_sb->nx_evict_mapping_tree_oid, 0u);
  ExpectOutside(s);
  ExpectFiles();
  Settle();
  for (uint64_t b = s; b < s + 64 && b < kBlocks; b++) EXPECT_FALSE(Allocated(b)) << b;
  EXPECT_EQ(nx_check(nx_), 0);
  // The same range again: nothing left to move.
  EXPECT_EQ(nx_block_out_physical_range(nx_, s, ~0ull), 0);
  // Another range while one is recorded.
  EXPECT_EQ(nx_block_out_physical_range(nx_, s + 1, ~0ull), ORV_EINVAL);
  Remount();  // lifts the range
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  ExpectFiles();
  EXPECT_EQ(nx_check(nx_), 0);
  Write("d", Pattern(40000, 5));
  EXPECT_EQ(Read("d"), Pattern(40000, 5));
}

// A keyed volume's blocks are enciphered by their position: a block-out that moves them
// deciphers them at the old place and enciphers them again at the new one.
TEST_F(EvictTest, BlockOutOfAKeyedVolumeMovesItsDataThroughTheKey) {
  MemoryKeyStore::Register();
  struct Unregister {
    ~Unregister() { velk_key_store_register(nullptr); }
  } unregister;
  FormatEncrypted();
  ASSERT_TRUE(velk_has_key(v_));
  const uint64_t s = Layout();
  ASSERT_LT(s, kBlocks);
  ASSERT_EQ(nx_block_out_physical_range(nx_, s, ~0ull), 0);
  ExpectOutside(s);
  ExpectFiles();
  Settle();
  EXPECT_EQ(nx_check(nx_), 0);
  Remount();
  ExpectFiles();
}

TEST_F(EvictTest, BadRangesAndSnapshotsAreRefused) {
  EXPECT_EQ(nx_block_out_physical_range(nx_, 10, 0), ORV_EINVAL);
  EXPECT_EQ(nx_block_out_physical_range(nx_, kBlocks, 1), ORV_EINVAL);
  EXPECT_EQ(nx_block_out_physical_range(nx_, kBlocks - 10, 11), ORV_EINVAL);
  Write("a", Pattern(10000, 9));
  int err = 0;
  jobj_snap_metadata* sm = clone_fs(v_, "s", 1, &err);
  ASSERT_NE(sm, nullptr);
  jobj_free(sm);
  EXPECT_EQ(nx_block_out_physical_range(nx_, kBlocks / 2, ~0ull), ORV_EPERM);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  EXPECT_EQ(Read("a"), Pattern(10000, 9));
}

TEST_F(EvictTest, ResizeRefusalsKeepTheOldSize) {
  EXPECT_EQ(nx_resize(nx_, kBlocks), 0);
  nx_->nx_demo = 1;
  EXPECT_EQ(nx_resize(nx_, kBlocks / 2), ORV_EPERM);
  nx_->nx_demo = 0;
  // Block-out, unblock and resize exclude each other.
  ASSERT_TRUE(nx_busy_take(nx_));
  EXPECT_EQ(nx_resize(nx_, kBlocks / 2), ORV_EBUSY);
  EXPECT_EQ(nx_block_out_physical_range(nx_, kBlocks / 2, ~0ull), ORV_EBUSY);
  EXPECT_EQ(nx_unblock_physical_range(nx_), ORV_EBUSY);
  nx_busy_give(nx_);
  EXPECT_EQ(nx_->nx_sb->nx_block_count, kBlocks);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  EXPECT_EQ(nx_check(nx_), 0);
}

// Shrinks and grows keep every file; the image cut (or extended) to the new size mounts and
// checks clean.
TEST_F(EvictTest, ShrinkMovesDataAndTheCutImageMounts) {
  // Data above a freed filler, so that part of it lies above the new end.
  Write("filler", Pattern(30u << 20, 11));
  Write("big", Pattern(12u << 20, 1));
  Write("small", Pattern(5000, 2));
  Write("one", Pattern(1, 3));
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_remove_name(v_, root, "filler", false, true), 0);
  jobj_free(root);
  Settle();
  uint64_t top = 0;
  for (auto& r : Runs("big")) top = std::max(top, r.first + r.second);
  ASSERT_GT(top, 10000u);
  const uint64_t M = top - 1500;
  ASSERT_EQ(nx_resize(nx_, M), 0);
  EXPECT_EQ(nx_->nx_sb->nx_block_count, M);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  EXPECT_EQ(nx_check(nx_), 0);
  for (auto& r : Runs("big")) EXPECT_LE(r.first + r.second, M);
  EXPECT_TRUE(Read("big") == Pattern(12u << 20, 1)) << "big";
  Write("after", Pattern(70000, 4));
  Unmount();
  cut_dev_ = dev_ + "-cut";
  velk_testdev::RegisterDevice(cut_dev_.c_str(), Resized(M));
  MountOn(cut_dev_);
  EXPECT_EQ(nx_->nx_sb->nx_block_count, M);
  EXPECT_EQ(nx_check(nx_), 0);
  EXPECT_TRUE(Read("big") == Pattern(12u << 20, 1)) << "big";
  EXPECT_TRUE(Read("small") == Pattern(5000, 2)) << "small";
  EXPECT_TRUE(Read("one") == Pattern(1, 3)) << "one";
  EXPECT_TRUE(Read("after") == Pattern(70000, 4)) << "after";
  Write("more", Pattern(1u << 20, 5));
  EXPECT_TRUE(Read("more") == Pattern(1u << 20, 5)) << "more";
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(EvictTest, GrowOnALargerDeviceKeepsFiles) {
  Write("a", Pattern(3u << 20, 6));
  Write("b", Pattern(4097, 7));
  Unmount();
  const uint64_t M = kBlocks * 2 + 123;
  cut_dev_ = dev_ + "-grown";
  velk_testdev::RegisterDevice(cut_dev_.c_str(), Resized(M));
  MountOn(cut_dev_);
  ASSERT_EQ(nx_resize(nx_, M), 0);
  EXPECT_EQ(nx_->nx_sb->nx_block_count, M);
  EXPECT_EQ(nx_check(nx_), 0);
  // The new space is usable.
  Write("c", Pattern(60u << 20, 8));
  EXPECT_TRUE(Read("c") == Pattern(60u << 20, 8)) << "c";
  Unmount();
  MountOn(cut_dev_);
  EXPECT_EQ(nx_->nx_sb->nx_block_count, M);
  EXPECT_EQ(nx_check(nx_), 0);
  EXPECT_TRUE(Read("a") == Pattern(3u << 20, 6)) << "a";
  EXPECT_TRUE(Read("b") == Pattern(4097, 7)) << "b";
  EXPECT_TRUE(Read("c") == Pattern(60u << 20, 8)) << "c";
}

TEST_F(EvictTest, ShrinkBelowTheDataIsRefusedAndKeepsTheOldSize) {
  Write("big", Pattern(40u << 20, 9));
  EXPECT_NE(nx_resize(nx_, kBlocks / 4), 0);
  EXPECT_EQ(nx_->nx_sb->nx_block_count, kBlocks);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  EXPECT_EQ(nx_check(nx_), 0);
  EXPECT_TRUE(Read("big") == Pattern(40u << 20, 9)) << "big";
  Remount();
  EXPECT_EQ(nx_->nx_sb->nx_block_count, kBlocks);
  EXPECT_TRUE(Read("big") == Pattern(40u << 20, 9)) << "big";
}

TEST_F(EvictTest, FindFirstOverlappingPhysExtent) {
  Write("a", Pattern(8 * kBs, 7));
  auto runs = Runs("a");
  ASSERT_FALSE(runs.empty());
  const uint64_t p = runs[0].first, n = runs[0].second;
  btree_node_t* t = nullptr;
  ASSERT_EQ(fs_get_tree(v_, EXTENTREF_TREE, 0, &t), 0);
  struct Case {
    uint64_t block, len;
    bool found;
  };
  const Case cases[] = {{p, 1, true},      {p + n - 1, 1, true}, {p + n, 1, false},
                        {p - 1, 1, false}, {p - 1, 2, true},     {p - 5, 100, true}};
  for (const Case& c : cases) {
    uint64_t key = jkey_hdr(c.block, J_PHYS_EXTENT);
    uint8_t val[20] = {};
    memcpy(val, &c.len, 8);
    int err = find_first_overlapping_phys_extent(t, &key, val);
    EXPECT_EQ(err == 0, c.found) << c.block << "+" << c.len;
    if (!err) {
      EXPECT_EQ(key & J_OBJ_ID_MASK, p);
    }
  }
  fs_put_tree(t);
}

// A power cut after one stream moved: the cut image mounts read-write, its mount frees the
// copy that no extent took and lifts the range; files read as before; the checker passes.
TEST_F(EvictTest, CutDuringEvictionIsLiftedAtTheNextMount) {
  const uint64_t s = Layout();
  // The range as the block-out records it, then one stream moved.
  {
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx_, &xid), 0);
    spaceman_handle_t* smh = nullptr;
    ASSERT_EQ(spaceman_get(nx_, &smh), 0);
    obj_t* h = spaceman_handle_obj(smh);
    ASSERT_EQ(spaceman_set_block_out_range(space_glue_manager(h), s, kBlocks - s, xid), 0);
    obj_release(h);
    ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  }
  jobj_inode* a = Lookup("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(dstream_evict_range(v_, a->private_id), 0);
  jobj_free(a);
  ASSERT_NE(nx_->nx_sb->nx_evict_mapping_tree_oid, 0u);
  // A copy that no extent took: a zero-count record over fresh blocks and its mapping.
  uint64_t orphan = 0, got = 0;
  {
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 2, 1, &xid), 0);
    ASSERT_EQ(spaceman_alloc(&v_->velk_obj, 0, 1, xid, &orphan, &got), 0);
    btree_node_t* live = nullptr;
    ASSERT_EQ(fs_get_tree(v_, EXTENTREF_TREE, xid, &live), 0);
    uint64_t k = jkey_hdr(orphan, J_PHYS_EXTENT);
    uint8_t v[20] = {};
    const uint64_t w = 1 | (static_cast<uint64_t>(JK_NEW) << 60);
    const uint64_t owner = 99;
    memcpy(v, &w, 8);
    memcpy(v + 8, &owner, 8);
    ASSERT_EQ(tree_insert(live, 0, &k, 8, v, 20, xid), 0);
    fs_put_tree(live);
    btree_node_t* map = nullptr;
    ASSERT_EQ(
        tree_get(nx_tree_store(nx_), nullptr, OBJ_PHYSICAL | OBJ_TYPE_BTREE,
                 nx_->nx_sb->nx_evict_mapping_tree_oid, 0, 0, 1, 0, evict_map_key_cmp, xid, &map),
        0);
    nx_->nx_sb->nx_evict_mapping_tree_oid = map->oid;
    const uint64_t old = kBlocks - 1;
    uint8_t mv[16];
    memcpy(mv, &orphan, 8);
    memcpy(mv + 8, &got, 8);
    ASSERT_EQ(tree_insert(map, 0, &old, 8, mv, 16, xid), 0);
    nx_tree_release(map);
    ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 2, 1, xid), 0);
  }
  ASSERT_EQ(tx_finish(nx_, TX_FINISH_WAIT), 0);
  // The power cut: everything after the last barrier is lost.
  cut_dev_ = dev_ + "-cut";
  velk_testdev::RegisterDevice(cut_dev_.c_str(), disk_->PowerCut());
  Unmount();
  MountOn(cut_dev_);
  EXPECT_EQ(nx_->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  EXPECT_EQ(nx_->nx_sb->nx_evict_mapping_tree_oid, 0u);
  ExpectFiles();
  Settle();
  EXPECT_FALSE(Allocated(orphan));
  EXPECT_EQ(nx_check(nx_), 0);
}

}  // namespace

namespace {

// A shrink that would cut off a used volume slot answers 28 after its eviction, lifts the
// blocked-out range and keeps the old size.
TEST(ResizeSlots, UsedSlotAboveTheNewLimitIsRefused) {
  const std::string dev = "/dev/velk-resize-slots";
  const uint64_t blocks = 640ull * 1024 * 1024 / kBs;  // room for two volumes
  auto disk = MemDisk::Create(blocks, kBs);
  velk_testdev::RegisterDevice(dev.c_str(), disk);
  nx_t* nx = nullptr;
  ASSERT_EQ(nx_format(dev.c_str(), nullptr, nullptr, &nx), 0);
  ASSERT_GE(nx->nx_sb->nx_max_file_systems, 2u);
  velk_format_options fo;
  velk_format_options_parse(nullptr, &fo);
  fo.index = 1;
  velk_t* made = nullptr;
  ASSERT_EQ(velk_newfs(nx, &fo, &made), 0);
  ASSERT_NE(nx->nx_sb->nx_fs_oid[1], 0u);
  obj_release(&made->velk_obj);
  EXPECT_EQ(nx_resize(nx, 100ull * 1024 * 1024 / kBs), ORV_ENOSPC);
  EXPECT_EQ(nx->nx_sb->nx_block_count, blocks);
  EXPECT_EQ(nx->nx_sb->nx_blocked_out_prange.pr_block_count, 0u);
  EXPECT_EQ(nx_check(nx), 0);
  nx_unmount(nx);
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  ASSERT_EQ(nx_mount(dev.c_str(), &mo, &nx), 0);
  EXPECT_EQ(nx->nx_sb->nx_block_count, blocks);
  EXPECT_EQ(nx_check(nx), 0);
  nx_unmount(nx);
  velk_testdev::UnregisterDevice(dev.c_str());
}

}  // namespace
