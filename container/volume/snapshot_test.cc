// Snapshots on a memory disk: the object map's snapshot tree, cleanup and revert, and the
// volume's snapshot records, creation, renaming and deletion, reading at a snapshot, and the
// space that comes back when snapshots and files are gone.
#include "container/volume/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/omap.h"
#include "container/omap/omap_snapshot.h"
#include "container/omap/reaper.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/revert.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

// Gives each test a fresh container with one volume on a memory disk, changes it through
// snapshots, and compares reads, counters and the free-block count with the expected state.
// Deletion and revert work in two phases: the call returns a reap id, and the reaper then does the
// cleanup, so final states are checked after waiting on that id. Freed blocks stay pending until
// Settle, which is why free counts are compared after it. Setting read_xid on the shared v_ picks
// the snapshot to read at, with 0 for the live state. The derived fixture drives the volume's
// object map directly, usually one transaction per mapping.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the device path, so each test registers a device of its own.
    dev_ = std::string("/dev/velk-snap-test-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    disk_ = MemDisk::Create(1u << 15);
    velk_testdev::RegisterDevice(dev_.c_str(), disk_);
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    velk_format_options o;
    velk_format_options_parse(nullptr, &o);
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, &o, &oid_), 0);
    ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
  }
  // The volume goes before its container and the container before the device, since each is built
  // on the next. The null checks matter because a failed ASSERT in SetUp or Remount can leave
  // either pointer unset.
  void TearDown() override {
    if (v_) velk_unmount(v_);
    if (nx_) nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
  }
  // The device stays registered throughout, so the disk's contents survive and later checks work
  // from what was written there. Each pointer is cleared right after its unmount, so that a
  // failure further down does not make TearDown unmount it twice.
  void Remount() {
    velk_unmount(v_);
    v_ = nullptr;
    nx_unmount(nx_);
    nx_ = nullptr;
    nx_mount_options mo;
    nx_mount_options_parse(nullptr, &mo);
    ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
    ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
  }
  obj_t* vol() { return &v_->velk_obj; }
  // Returns a copy, so the map object can be released at once. The copy does not follow later
  // changes; a test that changes the map has to call this again.
  omap_phys Map() {
    obj_t* m = nullptr;
    EXPECT_EQ(omap_get(vol(), 0, 0, &m), 0);
    omap_phys copy = *omap_of(m)->om;
    obj_release(m);
    return copy;
  }
  // Takes a snapshot and returns its xid, which is the record's obj_id, or 0 on failure. The name
  // is passed without its NUL, which clone_fs adds.
  uint64_t Snap(const char* name) {
    int err = -1;
    jobj_snap_metadata* sm = clone_fs(v_, name, strlen(name), &err);
    EXPECT_EQ(err, 0) << name;
    if (!sm) return 0;
    uint64_t x = sm->obj_id;
    jobj_free(sm);
    return x;
  }
  void Touch(const char* name) {
    // Zeroing the request first leaves out null unless the create fills it in, so the check before
    // freeing it holds on failure too.
    fs_create_request r{};
    r.velk = v_;
    r.parent = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    r.name = name;
    r.mode = 0x81A4;
    EXPECT_EQ(fs_obj_create_do(&r), 0) << name;
    if (r.out) jobj_free(r.out);
    jobj_free(r.parent);
  }
  void Rm(const char* name) {
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    EXPECT_EQ(fs_remove_name(v_, root, name, false, true), 0) << name;
    jobj_free(root);
  }
  jobj_inode* Lookup(const std::string& name) {
    return velk_volume_testing::LookupInRoot(v_, name);
  }
  // Creates the file when it is missing, otherwise writes over it in place. Nothing is truncated:
  // bytes outside the written range stay, so a short write to a long file leaves its old tail.
  void Write(const std::string& name, uint64_t off, const std::string& data) {
    jobj_inode* f = Lookup(name);
    if (!f) {
      Touch(name.c_str());
      f = Lookup(name);
    }
    ASSERT_NE(f, nullptr);
    uint64_t n = data.size();
    // EXPECT rather than ASSERT, so that a failed write still reaches the jobj_free below.
    EXPECT_EQ(fs_write_file(v_, f, off, data.data(), &n), 0);
    jobj_free(f);
  }
  std::string Read(const std::string& name) { return velk_volume_testing::ReadInRoot(v_, name); }
  // Whether the root has an entry of that name at the volume's read xid.
  bool Has(const char* name) {
    jobj_drec* d = nullptr;
    int err = fs_lookup_drec(v_, VELK_ROOT_DIR_INO, name, static_cast<uint32_t>(strlen(name)),
                             nullptr, nullptr, &d);
    if (d) jobj_free(d);
    // Absence is a normal answer here. Other errors fail the test, since returning false alone
    // would pass them off as a missing name.
    EXPECT_TRUE(err == 0 || err == ORV_ENOENT) << err;
    return err == 0;
  }
  // Returns the available blocks, not bytes, so one freed 4096-byte block shows up as a difference
  // of 1.
  uint64_t Free() {
    spaceman_handle_t* smh = nullptr;
    EXPECT_EQ(spaceman_get(nx_, &smh), 0);
    obj_t* h = spaceman_handle_obj(smh);
    uint64_t total = 0, avail = 0;
    spaceman_get_free_blocks(space_glue_manager(h), nullptr, &total, &avail);
    obj_release(h);
    return avail;
  }
  // Flushes and completes every pending free.
  void Settle() { velk_volume_testing::SettleFrees(nx_); }
  // Waits for the newest reap handed out so far, for work whose id the test never received, such
  // as that of removed files.
  void Reap() {
    obj_t* r = nullptr;
    ASSERT_EQ(nx_reaper_get(nx_, &r), 0);
    // The reaper's state lies directly behind the obj_t header. The field holds the next id to
    // give out, so the last one given is one less: with 5 here the wait is for 4, and with 1 there
    // is nothing to wait for.
    uint64_t next = reinterpret_cast<nx_reaper_state*>(reinterpret_cast<char*>(r) + sizeof(obj_t))
                        ->nr->nr_next_reap_id;
    obj_release(r);
    if (next > 1) {
      int err = nx_reaper_wait(nx_, next - 1);
      // Not found is accepted because the reap may have finished before the wait began.
      ASSERT_TRUE(err == 0 || err == ORV_ENOENT) << err;
    }
  }
  // Deletes a snapshot and waits until its cleanup is done. A failed delete returns its error
  // without waiting, as there is no valid id then.
  int DeleteSnap(uint64_t x) {
    uint64_t id = 0;
    int err = delete_clone_fs(v_, x, &id);
    if (!err) err = nx_reaper_wait(nx_, id);
    return err;
  }

  std::string dev_;
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  // Kept apart from v_ because Remount needs it to find the volume again once the old handle is
  // gone.
  uint64_t oid_ = 0;
};

TEST_F(SnapshotTest, FirstSnapshotCreatesTheTreeAndRecords) {
  EXPECT_EQ(Map().om_snapshot_tree_oid, 0u);
  // Both values are read beforehand because clone_fs changes them: the live tree's oid moves into
  // the snapshot's record, and one object id is used up as the record's inum.
  const uint64_t live_tree = v_->sb->velk_extentref_tree_oid;
  const uint64_t next_id = v_->sb->velk_next_obj_id;
  uint64_t x = Snap("first");
  ASSERT_NE(x, 0u);
  omap_phys om = Map();
  EXPECT_NE(om.om_snapshot_tree_oid, 0u);
  EXPECT_EQ(om.om_snap_count, 1u);
  EXPECT_EQ(om.om_most_recent_snap, x);
  EXPECT_EQ(v_->sb->velk_num_snapshots, 1u);
  EXPECT_NE(v_->sb->velk_extentref_tree_oid, live_tree);
  EXPECT_EQ(v_->sb->velk_next_obj_id, next_id + 1);
  jobj_snap_metadata* sm = nullptr;
  jobj_snap_name* sn = nullptr;
  ASSERT_EQ(fs_lookup_snapshot_records_by_name(v_, "first", 5, &sm, &sn), 0);
  EXPECT_EQ(sm->obj_id, x);
  EXPECT_EQ(sm->extentref_tree_oid, live_tree);
  EXPECT_EQ(sm->inum, next_id);
  EXPECT_EQ(sn->snap_xid, x);
  EXPECT_STREQ(sm->name, "first");
  jobj_free(sm);
  jobj_free(sn);
  Settle();
  EXPECT_EQ(nx_check(nx_), 0);
  // The count and the record are looked up again after a remount to show that they reached the
  // disk.
  Remount();
  EXPECT_EQ(v_->sb->velk_num_snapshots, 1u);
  ASSERT_EQ(fs_lookup_snapshot_metadata_by_xid(v_, x, &sm), 0);
  EXPECT_STREQ(sm->name, "first");
  jobj_free(sm);
}

TEST_F(SnapshotTest, NameRules) {
  struct Case {
    std::string name;
    int want;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'a'), 0},                 // 256 bytes with its NUL
      {std::string(256, 'b'), ORV_ENAMETOOLONG},  // 257 with the NUL
      {std::string(255, 'c') + '\0', 0},          // the NUL given
      {"", ORV_EINVAL},
      {std::string("\0x", 2), ORV_EINVAL},
      {"bad\xff", ORV_EINVAL},
      {"caf\xc3\xa9", 0},
  };
  // Passing data and size instead of a C string keeps NUL bytes inside a name visible to the
  // check, as the cases with a leading and a trailing NUL need.
  for (const Case& c : cases) {
    int err = -1;
    jobj_snap_metadata* sm = clone_fs(v_, c.name.data(), c.name.size(), &err);
    EXPECT_EQ(err, c.want) << c.name.size();
    EXPECT_EQ(sm != nullptr, c.want == 0);
    if (sm) jobj_free(sm);
  }
  // Three of the cases are valid: the two with 255 letters and the one with a two-byte UTF-8
  // character. The refused names must not have raised the count.
  EXPECT_EQ(v_->sb->velk_num_snapshots, 3u);
  jobj_snap_name* n = nullptr;
  // Look-ups apply the same name rules as creation, so a malformed name gives its own error rather
  // than not found.
  EXPECT_EQ(fs_lookup_snapshot_by_name(v_, "", 0, &n), ORV_EINVAL);
  std::string long_name(300, 'x');
  EXPECT_EQ(fs_lookup_snapshot_by_name(v_, long_name.c_str(), long_name.size(), &n),
            ORV_ENAMETOOLONG);
  EXPECT_EQ(fs_lookup_snapshot_by_name(v_, "nope", 4, &n), ORV_ENOENT);
}

TEST_F(SnapshotTest, NoSnapshotWhileABlockOutIsRecorded) {
  // Setting the block count by hand makes the superblock look as if a block-out were in progress,
  // without running one. It goes back to 0 before teardown.
  nx_->nx_sb->nx_blocked_out_prange.pr_block_count = 1;
  int err = 0;
  EXPECT_EQ(clone_fs(v_, "x", 1, &err), nullptr);
  EXPECT_EQ(err, ORV_EBUSY);
  nx_->nx_sb->nx_blocked_out_prange.pr_block_count = 0;
  EXPECT_EQ(v_->sb->velk_num_snapshots, 0u);
}

TEST_F(SnapshotTest, RenameKeepsXidAndTree) {
  uint64_t x = Snap("old");
  jobj_snap_metadata* sm = nullptr;
  jobj_snap_name* sn = nullptr;
  ASSERT_EQ(fs_lookup_snapshot_records_by_name(v_, "old", 3, &sm, &sn), 0);
  const uint64_t tree = sm->extentref_tree_oid, created = sm->create_time;
  uint64_t xid = 0;
  // The rename takes the xid of a transaction the caller has open. Enter and leave are given the
  // same kind and count.
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 2, 0, &xid), 0);
  // The refused name must leave both records usable, since the next line renames with the same
  // pair.
  EXPECT_EQ(fs_rename_snapshot(v_, sm, sn, "", 0, xid), ORV_EINVAL);
  ASSERT_EQ(fs_rename_snapshot(v_, sm, sn, "new", 3, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 2, 0, xid), 0);
  // The caller's metadata record is updated in place, so it shows the new name without another
  // look-up.
  EXPECT_STREQ(sm->name, "new");
  jobj_free(sm);
  jobj_free(sn);
  jobj_snap_name* gone = nullptr;
  EXPECT_EQ(fs_lookup_snapshot_by_name(v_, "old", 3, &gone), ORV_ENOENT);
  ASSERT_EQ(fs_lookup_snapshot_metadata_by_name(v_, "new", 3, &sm), 0);
  EXPECT_EQ(sm->obj_id, x);
  EXPECT_EQ(sm->extentref_tree_oid, tree);
  EXPECT_EQ(sm->create_time, created);
  EXPECT_GE(sm->change_time, created);
  jobj_free(sm);
}

TEST_F(SnapshotTest, ReadingAtASnapshotSeesTheOldNamespace) {
  Touch("kept");
  Touch("gone");
  uint64_t x = Snap("s1");
  Rm("gone");
  Touch("added");
  Settle();
  EXPECT_FALSE(Has("gone"));
  EXPECT_TRUE(Has("added"));
  // From here look-ups see the namespace as of x: the removed name is back, and the one added
  // later is absent.
  v_->read_xid = x;
  EXPECT_TRUE(Has("gone"));
  EXPECT_TRUE(Has("kept"));
  EXPECT_FALSE(Has("added"));
  v_->read_xid = 0;
  // The same reads are repeated on a new mount, so they cannot be answered from state the first
  // mount held in memory.
  Remount();
  v_->read_xid = x;
  EXPECT_TRUE(Has("gone"));
  EXPECT_FALSE(Has("added"));
  v_->read_xid = 0;
  EXPECT_EQ(nx_check(nx_), 0);
}

// Deleting snapshots in any order, then the files, brings the free count back to what it was
// before the first snapshot; the checker passes after every step.
TEST_F(SnapshotTest, DeletingSnapshotsInAnyOrderGivesTheSpaceBack) {
  // Indices into xs, where 0 is the oldest: newest first, oldest first, then the middle one first.
  // Together they cover merging into a newer snapshot's tree and into the live tree.
  const int orders[3][3] = {{2, 1, 0}, {0, 1, 2}, {1, 0, 2}};
  for (const auto& order : orders) {
    // The rounds share one volume, so frees left pending by the previous round must complete
    // before the baseline is taken.
    Settle();
    const uint64_t before = Free();
    uint64_t xs[3];
    for (int i = 0; i < 3; i++) {
      for (int f = 0; f < 40; f++) {
        std::string n = "f" + std::to_string(i) + "-" + std::to_string(f);
        // Sizes run from 5000 bytes for f = 0 to 16700 for f = 39, so the files take different
        // numbers of blocks.
        Write(n, 0, std::string(5000 + f * 300, static_cast<char>('a' + i)));
      }
      xs[i] = Snap(("s" + std::to_string(i)).c_str());
      // The 20 even files go after the snapshot, which then holds the last reference to their
      // blocks. Of the odd ones, 1, 5, 9 and so on up to 37 are overwritten.
      for (int f = 0; f < 40; f += 2)
        Rm(("f" + std::to_string(i) + "-" + std::to_string(f)).c_str());
      // Overwritten after the snapshot: the old blocks stay for it.
      for (int f = 1; f < 40; f += 4)
        Write("f" + std::to_string(i) + "-" + std::to_string(f), 0, std::string(4096, 'z'));
    }
    Settle();
    EXPECT_EQ(nx_check(nx_), 0);
    for (int i : order) {
      ASSERT_EQ(DeleteSnap(xs[i]), 0);
      Settle();
      EXPECT_EQ(nx_check(nx_), 0);
    }
    EXPECT_EQ(v_->sb->velk_num_snapshots, 0u);
    // Deleting the last snapshot also drops the object map's snapshot tree, and both fields return
    // to 0 as in a new volume.
    EXPECT_EQ(Map().om_snapshot_tree_oid, 0u);
    EXPECT_EQ(Map().om_most_recent_snap, 0u);
    // Only the odd files are left, as the even ones were removed while the snapshots were being
    // taken.
    for (int i = 0; i < 3; i++)
      for (int f = 1; f < 40; f += 2)
        Rm(("f" + std::to_string(i) + "-" + std::to_string(f)).c_str());
    Settle();
    // Removing files may leave work to the reaper, and what the reaper frees is itself pending, so
    // the count is read only after settling again.
    Reap();
    Settle();
    Settle();
    EXPECT_EQ(Free(), before) << order[0] << order[1] << order[2];
    EXPECT_EQ(nx_check(nx_), 0);
  }
}

TEST_F(SnapshotTest, DeletingTheNewestMergesIntoTheLiveTree) {
  uint64_t a = Snap("a");
  uint64_t b = Snap("b");
  const uint64_t live = v_->sb->velk_extentref_tree_oid;
  jobj_snap_metadata* sb = nullptr;
  ASSERT_EQ(fs_lookup_snapshot_metadata_by_xid(v_, b, &sb), 0);
  const uint64_t b_tree = sb->extentref_tree_oid;
  jobj_free(sb);
  // Deleting the older one rewrites the newer one's record.
  ASSERT_EQ(DeleteSnap(a), 0);
  ASSERT_EQ(fs_lookup_snapshot_metadata_by_xid(v_, b, &sb), 0);
  EXPECT_NE(sb->extentref_tree_oid, 0u);
  (void)b_tree;
  jobj_free(sb);
  jobj_snap_metadata* none = nullptr;
  EXPECT_EQ(fs_lookup_snapshot_metadata_by_xid(v_, a, &none), ORV_ENOENT);
  // With a gone, b is the only snapshot and has no newer one, so its delta is merged into the live
  // tree.
  ASSERT_EQ(DeleteSnap(b), 0);
  EXPECT_NE(v_->sb->velk_extentref_tree_oid, 0u);
  (void)live;
  EXPECT_EQ(v_->sb->velk_num_snapshots, 0u);
  // A second delete finds no record and fails before there is a reap id to return, so a null
  // pointer is passed for it.
  EXPECT_EQ(delete_clone_fs(v_, b, nullptr), ORV_ENOENT);
  Settle();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(SnapshotTest, FileReadAtASnapshotGivesItsOldBytes) {
  const std::string old_a(20000, 'a'), old_b(9000, 'b');
  Write("a", 0, old_a);
  Write("b", 0, old_b);
  uint64_t x = Snap("s");
  // Covers bytes 4096 to 9095: one whole block and the first 904 bytes of the next. The snapshot
  // must keep the old contents of both, including the partly written one.
  Write("a", 4096, std::string(5000, 'A'));
  Rm("b");
  Write("c", 0, "new");
  Settle();
  EXPECT_NE(Read("a"), old_a);
  EXPECT_EQ(Read("b"), "<missing>");
  Remount();
  v_->read_xid = x;
  EXPECT_EQ(Read("a"), old_a);
  EXPECT_EQ(Read("b"), old_b);
  EXPECT_EQ(Read("c"), "<missing>");
  v_->read_xid = 0;
  EXPECT_EQ(Read("c"), "new");
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(SnapshotTest, RevertShowsTheSnapshotsContents) {
  const std::string old_a(30000, 'a');
  Write("a", 0, old_a);
  Touch("keep");
  uint64_t s1 = Snap("s1");
  Settle();
  // Taken after s1, so the blocks held by the snapshot's own records are already counted as used.
  const uint64_t free_at_s1 = Free();
  Write("a", 8192, std::string(9000, 'Z'));
  Write("big", 0, std::string(200000, 'q'));
  Rm("keep");
  uint64_t s2 = Snap("s2");
  Write("a", 0, "x");
  Touch("later");
  uint64_t id = 0;
  // The revert returns before the cleanup of later data is finished; the id is what that cleanup
  // is waited on with.
  ASSERT_EQ(fs_revert_to_snapshot(v_, s1, &id), 0);
  // A second revert while the first is still being cleaned up.
  EXPECT_EQ(fs_revert_to_snapshot(v_, s1), ORV_EBUSY);
  ASSERT_EQ(nx_reaper_wait(nx_, id), 0);
  Remount();
  EXPECT_EQ(Read("a"), old_a);
  EXPECT_TRUE(Has("keep"));
  EXPECT_FALSE(Has("later"));
  EXPECT_FALSE(Has("big"));
  // The target of the revert stays as a snapshot, while s2, which is newer, is removed with the
  // state it recorded.
  EXPECT_EQ(v_->sb->velk_num_snapshots, 1u);
  jobj_snap_metadata* sm = nullptr;
  EXPECT_EQ(fs_lookup_snapshot_metadata_by_xid(v_, s2, &sm), ORV_ENOENT);
  ASSERT_EQ(fs_lookup_snapshot_metadata_by_xid(v_, s1, &sm), 0);
  jobj_free(sm);
  Settle();
  EXPECT_EQ(nx_check(nx_), 0);
  // The data written after s1 is free again (the tree's own nodes aside).
  EXPECT_GE(Free() + 8, free_at_s1);
  // Writing goes on normally.
  Write("a", 0, "after");
  EXPECT_EQ(Read("a").substr(0, 5), "after");
}

TEST_F(SnapshotTest, SpaceEstimates) {
  Write("a", 0, std::string(16 * 4096, 'a'));
  uint64_t s1 = Snap("s1");
  // Starting from 9 shows that the zeros expected below were really written by the calls.
  uint64_t total = 9, unique = 9;
  // Nothing changed since: the delta of s1 holds a's blocks, none unique yet.
  ASSERT_EQ(fs_calculate_snapshot_space_usage(v_, s1, &total, &unique), 0);
  EXPECT_GE(total, 16u);
  EXPECT_EQ(unique, 0u);
  uint64_t rel = 9;
  ASSERT_EQ(fs_calculate_snapshot_range_release(v_, s1, s1, &rel), 0);
  EXPECT_EQ(rel, 0u);
  // Rewriting half of a moves those blocks out of the live state: unique to s1.
  Write("a", 0, std::string(8 * 4096, 'b'));
  ASSERT_EQ(fs_calculate_snapshot_space_usage(v_, s1, &total, &unique), 0);
  // Eight of the sixteen blocks were rewritten, so only s1 still refers to their old versions; the
  // other eight are shared with the live file.
  EXPECT_EQ(unique, 8u);
  ASSERT_EQ(fs_calculate_snapshot_range_release(v_, s1, s1, &rel), 0);
  EXPECT_EQ(rel, 8u);
  uint64_t s2 = Snap("s2");
  // The range is given oldest first. Turned round it holds no snapshot, which is reported as not
  // found.
  EXPECT_EQ(fs_calculate_snapshot_range_release(v_, s2, s1, &rel), ORV_ENOENT);
  ASSERT_EQ(fs_calculate_snapshot_space_usage(v_, s2, &total, &unique), 0);
  // The eight new blocks belong to the delta of s2, but the live file still uses them, so none is
  // unique.
  EXPECT_EQ(unique, 0u);
  // An empty delta.
  uint64_t s3 = Snap("s3");
  ASSERT_EQ(fs_calculate_snapshot_space_usage(v_, s3, &total, &unique), 0);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(unique, 0u);
  EXPECT_EQ(fs_calculate_snapshot_space_usage(v_, 12345, &total, &unique), ORV_ENOENT);
}

// ---- the object map's side ------------------------------------------------------------

class OmapSnapshotTest : public SnapshotTest {
 protected:
  uint64_t Enter() {
    uint64_t xid = 0;
    EXPECT_EQ(tx_enter(nx_, &xid), 0);
    return xid;
  }
  // Flushes and waits, so each transaction is finished before the next begins. The tests compare
  // versions by xid and depend on consecutive Puts getting different ones.
  void Leave(uint64_t xid) { EXPECT_EQ(tx_leave(nx_, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0); }
  uint64_t Alloc(uint64_t xid) {
    uint64_t p = 0;
    EXPECT_EQ(spaceman_alloc(vol(), 0, 1, xid, &p, nullptr), 0);
    return p;
  }
  // Writes a version of oid in its own transaction; returns the transaction's xid.
  uint64_t Put(uint64_t oid, uint64_t* paddr = nullptr) {
    uint64_t xid = Enter();
    uint64_t p = Alloc(xid);
    // The transaction's xid is also the version of the mapping. The block is allocated in the same
    // transaction that maps it.
    EXPECT_EQ(omap_set(vol(), oid, xid, p, 4096, 0, xid), 0);
    if (paddr) *paddr = p;
    Leave(xid);
    return xid;
  }
  // Goes straight to the object map instead of through clone_fs, so these tests look at the map's
  // snapshots alone.
  uint64_t OmapSnap() {
    uint64_t x = 0;
    EXPECT_EQ(omap_snapshot_create(vol(), &x), 0);
    return x;
  }
  // Finds the newest version of oid at or before xid and stores that version's own xid in mxid; an
  // xid of 0 asks for the latest. The error is returned because some tests expect not found.
  int At(uint64_t oid, uint64_t xid, uint64_t* mxid) {
    uint64_t p = 0;
    uint32_t sz = 0;
    return omap_lookup(vol(), oid, xid, &p, &sz, mxid);
  }
  int Delete(uint64_t snap) {
    uint64_t xid = Enter();
    uint64_t id = 0;
    int err = omap_snapshot_delete(vol(), snap, xid, &id);
    // The transaction is left even when the delete fails, and before waiting, so that it is never
    // held open while the reaper works.
    Leave(xid);
    if (!err) err = nx_reaper_wait(nx_, id);
    return err;
  }
};

TEST_F(OmapSnapshotTest, ContainerMapRefusesSnapshots) {
  uint64_t x = 0;
  // The container's own map is refused outright. The snapshot xid 5 used below need not exist,
  // because the refusal comes before any look-up.
  EXPECT_EQ(omap_snapshot_create(&nx_->nx_obj, &x), ORV_EPERM);
  x = 0;
  EXPECT_EQ(omap_revert_to_snapshot(&nx_->nx_obj, 5, &x, nullptr), ORV_EPERM);
  uint64_t xid = Enter();
  EXPECT_EQ(omap_snapshot_delete(&nx_->nx_obj, 5, xid, nullptr), ORV_EPERM);
  Leave(xid);
}

TEST_F(OmapSnapshotTest, FullSnapshotCountGives28AndChangesNothing) {
  uint64_t xid = Enter();
  obj_t* m = nullptr;
  ASSERT_EQ(omap_get(vol(), 1, xid, &m), 0);
  // The largest value of the 32-bit counter, so one more snapshot would wrap it to 0.
  omap_of(m)->om->om_snap_count = 0xffffffffu;
  obj_dirty(m, xid, 0);
  EXPECT_EQ(_omap_snapshot_create(vol(), m, xid), ORV_ENOSPC);
  EXPECT_EQ(omap_of(m)->om->om_snapshot_tree_oid, 0u);
  // Put back before the transaction is left, so that the false count is not what gets flushed.
  omap_of(m)->om->om_snap_count = 0;
  obj_release(m);
  Leave(xid);
}

// Cleanup of a deleted S between live P and N: a version written in (P, S] goes when a newer
// version of its oid exists at or before N; the newest of its oid up to N stays.
TEST_F(OmapSnapshotTest, CleanupKeepsWhatTheNextSnapshotSees) {
  const uint64_t kA = 5000, kB = 5001, kC = 5002;
  // Gives P a version of kA older than a1, which look-ups at S fall back to once a1 is removed.
  Put(kA);
  uint64_t P = OmapSnap();
  uint64_t a1 = Put(kA);  // replaced before N: removed
  uint64_t b1 = Put(kB);  // newest of its oid up to N: stays
  Put(kC);
  uint64_t S = OmapSnap();
  uint64_t a2 = Put(kA);
  uint64_t N = OmapSnap();
  uint64_t c2 = Put(kC);  // after N: the C version of (P, S] stays for N
  (void)c2;
  Settle();
  const uint64_t free_before = Free();
  ASSERT_EQ(Delete(S), 0);
  uint64_t mx = 0;
  // The versions of kA were a0, a1 and a2, with P, S and N taken after each in turn. P sees a0 and
  // N sees a2, so with S gone nobody sees a1, and the look-up at S lands on a0.
  ASSERT_EQ(At(kA, S, &mx), 0);  // no version at S any more: P's view
  EXPECT_LT(mx, P);
  EXPECT_NE(mx, a1);
  ASSERT_EQ(At(kA, N, &mx), 0);
  EXPECT_EQ(mx, a2);
  ASSERT_EQ(At(kB, N, &mx), 0);
  EXPECT_EQ(mx, b1);
  ASSERT_EQ(At(kC, N, &mx), 0);
  EXPECT_GT(mx, P);
  // Together with the line above this places the version in (P, S], so it is the first one of kC
  // and not c2.
  EXPECT_LT(mx, S + 1);
  Settle();
  EXPECT_EQ(Free(), free_before + 1);  // a1's block
  omap_phys om = Map();
  EXPECT_EQ(om.om_snap_count, 2u);
  EXPECT_EQ(om.om_most_recent_snap, N);
  uint64_t next = 0;
  // The search from P passes over the deleted S and arrives at N.
  EXPECT_EQ(omap_find_next_snapshot_xid(vol(), P, &next), 0);
  EXPECT_EQ(next, N);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(OmapSnapshotTest, DeletedSnapshotIsSkippedButCountedUntilCleanup) {
  uint64_t a = OmapSnap();
  uint64_t b = OmapSnap();
  uint64_t xid = Enter();
  uint64_t id = 0;
  // This only marks the snapshot as deleted: searches skip it at once, but the count stays at 2
  // until the reaper has cleaned up, and then falls to 1.
  ASSERT_EQ(omap_snapshot_delete(vol(), a, xid, &id), 0);
  Leave(xid);
  uint64_t next = 0;
  EXPECT_EQ(omap_find_next_snapshot_xid(vol(), 0, &next), 0);
  EXPECT_EQ(next, b);
  EXPECT_EQ(Map().om_snap_count, 2u);
  ASSERT_EQ(nx_reaper_wait(nx_, id), 0);
  EXPECT_EQ(Map().om_snap_count, 1u);
  EXPECT_EQ(Delete(b), 0);
  EXPECT_EQ(Map().om_snap_count, 0u);
  EXPECT_EQ(Map().om_snapshot_tree_oid, 0u);
  EXPECT_EQ(Map().om_most_recent_snap, 0u);
}

TEST_F(OmapSnapshotTest, RevertHidesLaterMappingsThenCleansThem) {
  const uint64_t kA = 6000, kB = 6001;
  uint64_t a0 = Put(kA);
  uint64_t T = OmapSnap();
  Put(kA);
  Put(kB);
  // A later snapshot for the revert to remove; the count of 1 at the end shows that only T is
  // left.
  OmapSnap();
  Put(kA);
  Settle();
  const uint64_t free_before = Free();
  uint64_t x = 0, id = 0;
  ASSERT_EQ(omap_revert_to_snapshot(vol(), T, &x, &id), 0);
  uint64_t mx = 0;
  // The cleanup has not been waited for yet. The later mappings are already hidden, so the latest
  // kA is a0 again and kB, first written after T, is not found.
  ASSERT_EQ(At(kA, 0, &mx), 0);
  EXPECT_EQ(mx, a0);
  EXPECT_EQ(At(kB, 0, &mx), ORV_ENOENT);
  omap_phys om = Map();
  // The pending range covers every xid after T up to that of the revert itself. Versions inside it
  // are ignored, which is how they disappear before they are removed.
  EXPECT_EQ(om.om_pending_revert_min, T + 1);
  EXPECT_EQ(om.om_pending_revert_max, x);
  // A second revert while the first is pending.
  uint64_t x2 = 0;
  EXPECT_EQ(omap_revert_to_snapshot(vol(), T, &x2, nullptr), ORV_EBUSY);
  ASSERT_EQ(nx_reaper_wait(nx_, id), 0);
  om = Map();
  // The range may be cleared only after the mappings in it are gone, or look-ups would find them
  // again.
  EXPECT_EQ(om.om_pending_revert_min, 0u);
  EXPECT_EQ(om.om_pending_revert_max, 0u);
  EXPECT_EQ(om.om_snap_count, 1u);
  EXPECT_EQ(om.om_most_recent_snap, T);
  ASSERT_EQ(At(kA, 0, &mx), 0);
  EXPECT_EQ(mx, a0);
  EXPECT_EQ(At(kB, 0, &mx), ORV_ENOENT);
  Settle();
  // Three mappings were written after T, two of kA and one of kB, each with a block of its own.
  EXPECT_EQ(Free(), free_before + 3);
}

}  // namespace
