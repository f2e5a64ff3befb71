// Extent removal on a mounted volume: batches, a cut inside an extent, sparse byte counts,
// un-sharing a stream a clone shares, and deletion of a file with data.
#include "container/volume/fs_extents.h"

#include <gtest/gtest.h>

#include <vector>

#include "container/check/nx_check.h"
#include "container/core/peer_ops.h"
#include "container/mount/nx_mount.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

// Each test gets a fresh container with one volume and one regular file, f_, that has an empty
// data stream. The extents are written as bare records without file contents, so the tests check
// mappings and counts, not data.
class ExtentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is named after the running test, so tests do not share a disk.
    dev_ = std::string("/dev/velk-extents-test-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    velk_testdev::RegisterDevice(dev_.c_str(), MemDisk::Create(32768));
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    uint64_t oid = 0;
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, nullptr, &oid), 0);
    ASSERT_EQ(velk_mount(nx_, oid, nullptr, &v_), 0);
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    fs_create_request r{};
    r.velk = v_;
    r.parent = root;
    r.name = "data";
    // A regular file with permissions 0644.
    r.mode = 0x81A4;
    ASSERT_EQ(fs_obj_create_do(&r), 0);
    f_ = r.out;
    jobj_free(root);
    // The stream is added in a transaction of its own, and the inode is then updated so that the
    // stored record knows about it.
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
    int st = 0;
    ASSERT_NE(fs_create_dstream(v_, f_, xid, &st), nullptr);
    ASSERT_EQ(st, 0);
    f_->kind = JK_UPDATE;
    ASSERT_EQ(update_jobj(v_, FS_TREE, f_, xid), 0);
    ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  }
  // Undone from the inside out: the inode before its volume, the volume before its container, and
  // the device last.
  void TearDown() override {
    jobj_free(f_);
    velk_unmount(v_);
    nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
  }
  // count extents of `blocks` blocks each (0: sparse holes of 4096 bytes).
  void AddExtents(uint64_t stream, int count, uint64_t blocks) {
    // The extents are laid end to end from next_, which counts 4096-byte blocks and carries over
    // between calls. The size and allocated size follow the end of the last extent. The sparse
    // count is not touched, even for holes.
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 3 * count + 3, 0, &xid), 0);
    dstream* ds = inode_get_dstream(f_);
    for (int i = 0; i < count; i++) {
      jobj_file_extent e{};
      e.type = J_FILE_EXTENT;
      e.kind = JK_NEW;
      e.len = sizeof e;
      e.obj_id = stream;
      e.logical_addr = next_ * 4096;
      e.length = (blocks ? blocks : 1) * 4096;
      // For holes phys_block_num stays 0, which is how the removal tells them apart. Real extents
      // get freshly allocated blocks with a first reference, as a write would leave them.
      if (blocks) {
        uint64_t start = 0, got = 0;
        ASSERT_EQ(spaceman_alloc(&v_->velk_obj, 0, blocks, xid, &start, &got), 0);
        ASSERT_EQ(got, blocks);
        e.phys_block_num = start;
        ASSERT_EQ(fs_phys_range_ref_new(v_, xid, start, blocks, f_->obj_id), 0);
      }
      ASSERT_EQ(insert_jobj(v_, FS_TREE, &e, xid), 0);
      next_ += blocks ? blocks : 1;
      if (ds) ds->alloced_size = ds->size = next_ * 4096;
    }
    f_->kind = JK_UPDATE;
    ASSERT_EQ(update_jobj(v_, FS_TREE, f_, xid), 0);
    ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 3 * count + 3, 0, xid), 0);
  }
  // Counts through the same collector that the un-sharing uses. The walk's result is ignored,
  // because -1 is its usual end.
  size_t Extents(uint64_t stream) {
    std::vector<jobj_file_extent*> list;
    jobj_file_extent start{};
    start.type = J_FILE_EXTENT;
    start.len = sizeof start;
    start.obj_id = stream;
    start.logical_addr = ~0ull;
    iterate_jobjs(v_, FS_TREE, 0, &start, fext_collector, &list);
    const size_t n = list.size();
    for (auto* e : list) jobj_free(e);
    return n;
  }

  std::string dev_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  jobj_inode* f_ = nullptr;
  uint64_t next_ = 0;
};

// With 4096-byte blocks the budget is 73 records, so the batches remove 73, 73 and 54. xid stays
// 0, which gives each batch its own transaction. The last batch is not full, so no fourth one
// follows.
TEST_F(ExtentsTest, TwoHundredExtentsGoInThreeBatches) {
  AddExtents(f_->private_id, 200, 1);
  ASSERT_EQ(Extents(f_->private_id), 200u);
  remove_extents_ctx c{};
  c.velk = v_;
  c.inode = f_;
  c.dstream_id = f_->private_id;
  c.ds = inode_get_dstream(f_);
  ASSERT_EQ(remove_extents_in_tx_batches(&c), 0);
  EXPECT_EQ(c.batches, 3u);
  EXPECT_EQ(c.released, 200u);
  EXPECT_EQ(Extents(f_->private_id), 0u);
  phys_ext p{};
  EXPECT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, 1, &p), ORV_ENOENT);
  EXPECT_EQ(nx_check(nx_), 0);
}

// 5000 is rounded up to 8192, so the extent keeps two of its three blocks and the third is
// released. The allocated size follows the cut, not the 5000 bytes asked for.
TEST_F(ExtentsTest, ACutInsideAnExtentKeepsWholeBlocks) {
  AddExtents(f_->private_id, 1, 3);  // 12288 bytes
  uint64_t released = 0;
  dstream* ds = inode_get_dstream(f_);
  ASSERT_EQ(remove_extents_of_file(v_, f_, f_->private_id, 5000, ds, &released, 0), 0);
  EXPECT_EQ(released, 1u);
  EXPECT_EQ(inode_get_dstream(f_)->alloced_size, 8192u);
  jobj* e = nullptr;
  ASSERT_EQ(lookup_file_extent(v_, f_->private_id, 0, nullptr, &e), 0);
  EXPECT_EQ(static_cast<jobj_file_extent*>(e)->length, 8192u);
  jobj_free(e);
}

// The count is set by hand to the 12288 bytes of the three holes. Removing them subtracts exactly
// that, and at zero both the field and the flag have to go.
TEST_F(ExtentsTest, RemovingASparseFilesHolesClearsItsSparseCount) {
  AddExtents(f_->private_id, 3, 0);
  const uint64_t sparse = 3 * 4096;
  ASSERT_EQ(update_sparse_bytes(static_cast<int64_t>(sparse), f_), 0);
  EXPECT_TRUE(f_->internal_flags & INODE_IS_SPARSE);
  ASSERT_EQ(remove_extents_of_file(v_, f_, f_->private_id, 0, inode_get_dstream(f_), nullptr, 0),
            0);
  uint64_t left = 0;
  EXPECT_EQ(xf_get(&f_->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &left, sizeof left), ORV_ENOENT);
  EXPECT_FALSE(f_->internal_flags & INODE_IS_SPARSE);
}

// The raised count and the flag stand in for a clone. The old stream's count runs 2, then 3 while
// the extents are copied, then 2 and 1, so the old stream and its two extents must survive for the
// clone.
TEST_F(ExtentsTest, UnsharingAStreamCopiesItsExtentsAndRaisesTheirBlocks) {
  AddExtents(f_->private_id, 2, 2);
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
  uint32_t old = 0;
  ASSERT_EQ(increment_dstream_id_refcnt(v_, f_->private_id, &old, xid), 0);  // a clone shares it
  EXPECT_EQ(old, 1u);
  f_->internal_flags |= INODE_MAY_SHARE;
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  const uint64_t old_stream = f_->private_id;
  ASSERT_EQ(clone_extents_if_needed(v_, f_, 0), 0);
  EXPECT_NE(f_->private_id, old_stream);
  EXPECT_FALSE(f_->internal_flags & INODE_MAY_SHARE);
  EXPECT_EQ(Extents(f_->private_id), 2u);
  EXPECT_EQ(Extents(old_stream), 2u);
  jobj key{J_DSTREAM_ID, JK_ANY, sizeof(jobj), old_stream};
  jobj* rec = nullptr;
  ASSERT_EQ(lookup_jobj(v_, FS_TREE, nullptr, &key, &rec), 0);
  EXPECT_EQ(static_cast<jobj_dstream_id*>(rec)->refcnt, 1u);
  jobj_free(rec);
  jobj* e = nullptr;
  ASSERT_EQ(lookup_file_extent(v_, f_->private_id, 0, nullptr, &e), 0);
  phys_ext p{};
  ASSERT_EQ(
      lookup_phys_extent(v_, EXTENTREF_TREE, static_cast<jobj_file_extent*>(e)->phys_block_num, &p),
      0);
  // Both streams now map the same blocks, so the range has two references.
  EXPECT_EQ(p.refcnt, 2);
  jobj_free(e);
}

// Ten extents of four blocks make the 40 freed blocks. f_ is still the test's own copy of the
// inode after the name is gone, so its private_id can be used to look for leftover extents.
TEST_F(ExtentsTest, DeletingAFileWithDataReleasesItsBlocks) {
  AddExtents(f_->private_id, 10, 4);
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_remove_name(v_, root, "data", false, true), 0);
  jobj_free(root);
  EXPECT_EQ(Extents(f_->private_id), 0u);
  phys_ext p{};
  EXPECT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, ~0ull >> 8, &p), ORV_ENOENT);
  EXPECT_EQ(v_->sb->velk_total_blocks_freed, 40u);
  EXPECT_EQ(nx_check(nx_), 0);
}

}  // namespace
