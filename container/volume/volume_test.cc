// Volume lifecycle and namespace operations on a memory disk: creation defaults and option
// edge cases, mount refusals, object creation and deletion rules, hard links, the purgatory,
// the free-space threshold of file-system transactions, modified-by history, deletion
// through the reaper, and a damaged volume superblock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "container/check/nx_check.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/tree.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

// Gives a test its own memory disk and, after Format, a container with one mounted volume. A null
// nx_ or v_ means not mounted, and TearDown goes by that: a test that unmounts either by hand must
// null the pointer at once.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::string("/dev/velk-volume-test-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // blocks_ is read here and not in a constructor, so a derived fixture sets its disk size
    // simply by assigning the member in its own constructor.
    disk_ = MemDisk::Create(blocks_);
    velk_testdev::RegisterDevice(dev_.c_str(), disk_);
  }
  void TearDown() override {
    if (v_) velk_unmount(v_);
    if (nx_) nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
  }
  // Overwrites nx_ and v_ without releasing what they held, so both must be unmounted before a
  // second call.
  void Format(const char* vopts = nullptr) {
    ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
    velk_format_options o;
    // Parsing null fills in the defaults; the second parse changes the named options and returns
    // null when it accepts the string.
    velk_format_options_parse(nullptr, &o);
    if (vopts) {
      ASSERT_EQ(velk_format_options_parse(vopts, &o), nullptr);
    }
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, &o, &oid_), 0);
    ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
  }
  // Goes through a full unmount, so that what follows is read from the disk and not from objects
  // in memory. Inodes and records needed afterwards have to be loaded again.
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
  // The caller frees the returned inode. Without err a failure fails the test; with err the code
  // goes to the caller, who recognises a refusal by it and by a null result.
  jobj_inode* Create(jobj_inode* dir, const char* name, uint16_t mode, int* err = nullptr) {
    fs_create_request r{};
    r.velk = v_;
    r.parent = dir;
    r.name = name;
    r.mode = mode;
    int e = fs_obj_create_do(&r);
    if (err) {
      *err = e;
    } else {
      EXPECT_EQ(e, 0) << name;
    }
    return r.out;
  }
  jobj_inode* Root() { return fs_get_inode(v_, VELK_ROOT_DIR_INO); }

  uint64_t blocks_ = 16384;
  std::string dev_;
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  uint64_t oid_ = 0;
};

TEST_F(VolumeTest, NewVolumeDefaults) {
  Format();
  const velk_sb* sb = v_->sb;
  EXPECT_STREQ(sb->velk_volname, "untitled");
  EXPECT_EQ(sb->velk_fs_index, 0u);
  EXPECT_EQ(sb->velk_incompatible_features, 0u);
  EXPECT_EQ(sb->velk_fs_flags & VELK_FS_UNENCRYPTED, VELK_FS_UNENCRYPTED);
  EXPECT_EQ(sb->velk_next_doc_id, 3u);
  EXPECT_EQ(sb->velk_root_tree_type, 2u);
  EXPECT_EQ(sb->velk_extentref_tree_type, 0x40000002u);
  // The first object created gets number 16, the next 17; HardLinksMoveThePrimaryLink counts on
  // it.
  EXPECT_EQ(sb->velk_next_obj_id, 16u);
  EXPECT_EQ(sb->velk_num_directories, 0u);
  EXPECT_EQ(nx_->nx_sb->nx_fs_oid[0], oid_);
  jobj_inode* root = Root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->mode, 0x41ED);
  EXPECT_STREQ(inode_name(root), "root");
  EXPECT_EQ(root->parent_id, 1u);
  jobj_inode* priv = fs_get_inode(v_, VELK_PRIV_DIR_INO);
  ASSERT_NE(priv, nullptr);
  // 0x4000 marks a directory and 0x1A4 is octal 644; the root's 0x41ED has 755 instead.
  EXPECT_EQ(priv->mode, 0x41A4);
  EXPECT_STREQ(inode_name(priv), "private-dir");
  jobj_free(root);
  jobj_free(priv);
  EXPECT_EQ(nx_check(nx_), 0);
}

class BigVolumeTest : public VolumeTest {
 protected:
  BigVolumeTest() { blocks_ = 1u << 20; }  // 4 GiB: room for several volumes
};

TEST_F(BigVolumeTest, OptionEdgeCases) {
  ASSERT_EQ(nx_format(dev_.c_str(), nullptr, nullptr, &nx_), 0);
  // Expected values are in blocks of 4096 bytes, rounded up: 1 and 4096 bytes both reserve 1
  // block, 4097 reserve 2, and a quota of 1m is 1048576 / 4096 = 256. With encrypted, the mtree
  // option does not take effect and the tree type stays 2.
  struct Row {
    const char* opts;
    uint64_t reserve, quota;
    uint32_t fstree;
  } rows[] = {
      {"fsreserve=1,fsquota=1m", 1, 256, 2},
      {"fsreserve=4096", 1, 0, 2},
      {"fsreserve=4097", 2, 0, 2},
      {"fstree=mtree,encrypted", 0, 0, 2},
      {"fstree=mtree", 0, 0, 4},
  };
  uint32_t slot = 0;
  for (const Row& r : rows) {
    velk_format_options o;
    velk_format_options_parse(nullptr, &o);
    ASSERT_EQ(velk_format_options_parse(r.opts, &o), nullptr);
    velk_t* v = nullptr;
    ASSERT_EQ(velk_newfs(nx_, &o, &v), 0) << r.opts;
    // Without an explicit index each volume takes the next free slot, here 0 to 4.
    EXPECT_EQ(v->sb->velk_fs_index, slot++) << r.opts;
    EXPECT_EQ(v->sb->velk_fs_reserve_block_count, r.reserve) << r.opts;
    EXPECT_EQ(v->sb->velk_fs_quota_block_count, r.quota) << r.opts;
    EXPECT_EQ(v->sb->velk_root_tree_type, r.fstree) << r.opts;
    // velk_newfs hands back a referenced object, not a mounted volume, so it is released and not
    // unmounted.
    obj_release(&v->velk_obj);
  }
  // An explicit slot in use: 16 before any transaction; the slot past the last: 34.
  velk_format_options o;
  velk_format_options_parse(nullptr, &o);
  velk_t* v = nullptr;
  o.index = 1;
  EXPECT_EQ(velk_newfs(nx_, &o, &v), ORV_EBUSY);
  o.index = nx_->nx_sb->nx_max_file_systems;
  EXPECT_EQ(velk_newfs(nx_, &o, &v), ORV_ERANGE);
  o.index = 0xFFFFFFFFu;
  o.name[0] = 0;
  EXPECT_EQ(velk_newfs(nx_, &o, &v), ORV_EILSEQ);  // an empty name
  // The five rows filled slots 0 to 4; slot 5 being empty shows that the refused calls left
  // nothing behind.
  EXPECT_EQ(nx_->nx_sb->nx_fs_oid[5], 0u);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(VolumeTest, MountRefusals) {
  Format("case=insensitive");
  velk_t* again = nullptr;
  EXPECT_EQ(velk_mount(nx_, oid_, nullptr, &again), ORV_EBUSY);
  velk_unmount(v_);
  v_ = nullptr;
  ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
  // Unknown incompatible features: 75; bit 0 alone mounts.
  struct Row {
    // 3 sets bit 1 beside the accepted bit 0, and bit 1 is what the mount refuses.
    uint64_t incompat;
    int want;
  } rows[] = {{1, 0}, {3, ORV_EPROGMISMATCH}};
  for (const Row& r : rows) {
    velk_unmount(v_);
    v_ = nullptr;
    velk_t* raw = nullptr;
    // This reference keeps the volume object in memory, so the mount sees the features word
    // changed below although the test does not write it out.
    ASSERT_EQ(velk_get(nx_, oid_, 0, 0, &raw), 0);
    const uint64_t saved = raw->sb->velk_incompatible_features;
    raw->sb->velk_incompatible_features = r.incompat;
    EXPECT_EQ(velk_mount(nx_, oid_, nullptr, &v_), r.want);
    if (v_) {
      velk_unmount(v_);
      v_ = nullptr;
    }
    raw->sb->velk_incompatible_features = saved;
    obj_release(&raw->velk_obj);
  }
  ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
  // The first member asks for read-only. It takes effect on the mounted volume, and creation then
  // fails without a remount.
  velk_mount_options mo{1, 0};
  EXPECT_EQ(velk_update_readonly(v_, &mo), 0);
  EXPECT_EQ(v_->readonly, 1u);
  jobj_inode* root = Root();
  int err = 0;
  EXPECT_EQ(Create(root, "x", 0, &err), nullptr);
  EXPECT_EQ(err, ORV_EROFS);
  jobj_free(root);
}

TEST_F(VolumeTest, CreateAndDeleteRules) {
  Format();
  jobj_inode* root = Root();
  jobj_inode* f = Create(root, "file", 0);  // mode 0: a regular file
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->mode & 0xF000, 0x8000);
  int err = 0;
  EXPECT_EQ(Create(root, "file", 0x81A4, &err), nullptr);
  EXPECT_EQ(err, ORV_EEXIST);
  jobj_inode* d = Create(root, "dir", 0x41ED);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->nchildren_or_nlink, 0u);
  jobj_inode* inner = Create(d, "inner", 0x81A4);
  jobj_free(inner);
  EXPECT_EQ(Create(f, "below-a-file", 0x81A4, &err), nullptr);
  EXPECT_EQ(err, ORV_ENOTDIR);
  // The private directory takes no entries from ordinary creation; deletion puts its own there, as
  // seen further down.
  jobj_inode* priv = fs_get_inode(v_, VELK_PRIV_DIR_INO);
  EXPECT_EQ(Create(priv, "x", 0x81A4, &err), nullptr);
  EXPECT_EQ(err, ORV_EACCES);
  std::string longname(256, 'n');
  EXPECT_EQ(Create(root, longname.c_str(), 0x81A4, &err), nullptr);
  EXPECT_EQ(err, ORV_ENAMETOOLONG);
  jobj_free(priv);
  jobj_free(root);
  root = Root();
  // The fourth argument says whether the caller expects a directory. A wrong guess is refused both
  // ways: EISDIR for dir with false, ENOTDIR for file with true.
  EXPECT_EQ(fs_remove_name(v_, root, "dir", true, false), ORV_ENOTEMPTY);
  EXPECT_EQ(fs_remove_name(v_, root, "dir", false, false), ORV_EISDIR);
  EXPECT_EQ(fs_remove_name(v_, root, "file", true, false), ORV_ENOTDIR);
  // A symbolic link created and deleted leaves the symlink counter where it was.
  const uint64_t links_before = v_->sb->velk_num_symlinks;
  jobj_inode* s = nullptr;
  ASSERT_EQ(fs_symlink_create(v_, root, "s", "target", &s), 0);
  EXPECT_EQ(v_->sb->velk_num_symlinks, links_before + 1);
  jobj_free(s);
  jobj_free(root);
  root = Root();
  ASSERT_EQ(fs_remove_name(v_, root, "s", false, true), 0);
  EXPECT_EQ(v_->sb->velk_num_symlinks, links_before);
  jobj_free(root);
  root = Root();
  // The last link of a file goes into the purgatory as "0x…-dead" and the file counter drops.
  const uint64_t files = v_->sb->velk_num_files;
  // With the last argument false the file is parked, not destroyed: its entry moves under the
  // private directory with a name made from its object id, and its inode number stays the same.
  ASSERT_EQ(fs_remove_name(v_, root, "file", false, false), 0);
  EXPECT_EQ(v_->sb->velk_num_files, files - 1);
  char dead[64];
  purgatory_name(f->obj_id, dead);
  jobj_drec* pe = nullptr;
  ASSERT_EQ(fs_lookup_drec(v_, VELK_PRIV_DIR_INO, dead, 0, nullptr, nullptr, &pe), 0);
  EXPECT_EQ(pe->file_id, f->obj_id);
  jobj_free(pe);
  priv = fs_get_inode(v_, VELK_PRIV_DIR_INO);
  // Just the file is parked here. The symbolic link was removed with the last argument true and
  // left no entry.
  EXPECT_EQ(priv->nchildren_or_nlink, 1u);
  jobj_free(priv);
  purgatory_name(255, dead);
  EXPECT_STREQ(dead, "0xff-dead");
  jobj_free(f);
  jobj_free(d);
  jobj_free(root);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(VolumeTest, HardLinksMoveThePrimaryLink) {
  Format();
  jobj_inode* root = Root();
  jobj_inode* a = Create(root, "a", 0x41ED);
  jobj_inode* b = Create(root, "b", 0x41ED);
  jobj_inode* f = Create(a, "f", 0x81A4);
  ASSERT_EQ(fs_link_create(v_, f, b, "g"), 0);
  EXPECT_EQ(fs_link_create(v_, a, b, "dirlink"), ORV_EPERM);
  jobj_free(f);
  // Numbers follow the order of creation from 16: a is 16, b is 17 and f is 18.
  f = fs_get_inode(v_, 18);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->nchildren_or_nlink, 2u);
  // Adding a link raises the count but leaves the primary link, the parent and name stored in the
  // inode, at a/f.
  EXPECT_EQ(f->parent_id, a->obj_id);
  // Removing the primary link hands the primary to the other link.
  jobj_free(a);
  a = fs_get_inode(v_, 16);
  ASSERT_EQ(fs_remove_name(v_, a, "f", false, false), 0);
  jobj_free(f);
  f = fs_get_inode(v_, 18);
  EXPECT_EQ(f->nchildren_or_nlink, 1u);
  EXPECT_EQ(f->parent_id, b->obj_id);
  EXPECT_STREQ(inode_name(f), "g");
  uint64_t fid = 0, sib = 0;
  jobj_free(b);
  b = fs_get_inode(v_, 17);
  ASSERT_EQ(fs_lookup_drec_file_id(v_, b, "g", 0, &fid, &sib), 0);
  EXPECT_EQ(fid, 18u);
  // The entry keeps its sibling id even though it is the one link left.
  EXPECT_NE(sib, 0u);
  jobj_free(a);
  jobj_free(b);
  jobj_free(f);
  jobj_free(root);
  EXPECT_EQ(nx_check(nx_), 0);
}

// A name of a file with two links moves with its sibling id and SiblingLink record; the
// inode's own parent and name follow only its primary link.
TEST_F(VolumeTest, HardLinkNamesMoveWithTheirSiblingRecords) {
  Format();
  jobj_inode* root = Root();
  jobj_inode* a = Create(root, "a", 0x41ED);
  jobj_inode* b = Create(root, "b", 0x41ED);
  jobj_inode* f = Create(a, "f", 0x81A4);
  const uint64_t a_id = a->obj_id, b_id = b->obj_id, f_id = f->obj_id;
  ASSERT_EQ(fs_link_create(v_, f, b, "g"), 0);
  jobj_free(a);
  jobj_free(b);
  jobj_free(f);
  auto move = [&](uint64_t from, const char* name, uint64_t to, const char* to_name) {
    jobj_drec* d = nullptr;
    ASSERT_EQ(fs_lookup_drec(v_, from, name, 0, nullptr, nullptr, &d), 0);
    jobj_inode* i = fs_get_inode(v_, f_id);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(fs_move_entry(v_, d, i, from, to, to_name), 0);
    jobj_free(i);
    jobj_free(d);
  };
  // The sibling id an entry carries, and where its SiblingLink record says it is.
  auto link_of = [&](uint64_t dir, const char* name, uint64_t* parent, std::string* at) {
    uint64_t fid = 0, sib = 0;
    jobj_inode* d = fs_get_inode(v_, dir);
    EXPECT_EQ(fs_lookup_drec_file_id(v_, d, name, 0, &fid, &sib), 0);
    jobj_free(d);
    EXPECT_EQ(fid, f_id);
    jobj_inode* i = fs_get_inode(v_, f_id);
    jobj_sibling_link* s = nullptr;
    EXPECT_EQ(lookup_sibling_link(v_, i, sib, &s), 0);
    if (s) {
      *parent = s->parent_id;
      *at = s->name;
    }
    jobj_free(s);
    jobj_free(i);
    return sib;
  };
  uint64_t parent = 0;
  std::string at;
  const uint64_t g_sib = link_of(b_id, "g", &parent, &at);
  ASSERT_NE(g_sib, 0u);
  move(b_id, "g", a_id, "h");  // not the primary link
  // The move keeps the sibling id and rewrites the SiblingLink record to name a/h.
  EXPECT_EQ(link_of(a_id, "h", &parent, &at), g_sib);
  EXPECT_EQ(parent, a_id);
  EXPECT_EQ(at, "h");
  jobj_inode* f2 = fs_get_inode(v_, f_id);
  // Both links are in a now, so the name f, not the parent, shows that the inode still describes
  // its primary link.
  EXPECT_EQ(f2->parent_id, a_id);
  EXPECT_STREQ(inode_name(f2), "f");
  EXPECT_EQ(f2->nchildren_or_nlink, 2u);
  jobj_free(f2);
  move(a_id, "f", b_id, "k");  // the primary link
  link_of(b_id, "k", &parent, &at);
  EXPECT_EQ(parent, b_id);
  EXPECT_EQ(at, "k");
  f2 = fs_get_inode(v_, f_id);
  EXPECT_EQ(f2->parent_id, b_id);
  EXPECT_STREQ(inode_name(f2), "k");
  jobj_free(f2);
  // Removing the primary hands it to the moved link, as its SiblingLink record names it.
  b = fs_get_inode(v_, b_id);
  ASSERT_EQ(fs_remove_name(v_, b, "k", false, false), 0);
  jobj_free(b);
  f2 = fs_get_inode(v_, f_id);
  EXPECT_EQ(f2->parent_id, a_id);
  EXPECT_STREQ(inode_name(f2), "h");
  EXPECT_EQ(f2->nchildren_or_nlink, 1u);
  jobj_free(f2);
  jobj_free(root);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(VolumeTest, CaseInsensitiveLookups) {
  Format("case=insensitive");
  jobj_inode* root = Root();
  jobj_free(Create(root, "readme", 0x81A4));
  jobj_drec* d = nullptr;
  ASSERT_EQ(fs_lookup_drec(v_, VELK_ROOT_DIR_INO, "README", 0, nullptr, nullptr, &d), 0);
  // The entry comes back with the spelling it was created with, not the one asked for.
  EXPECT_STREQ(d->name, "readme");
  jobj_free(d);
  jobj_free(root);
  // Format replaces nx_ and v_, so both are let go first; it then writes a new container over the
  // same disk.
  velk_unmount(v_);
  v_ = nullptr;
  nx_unmount(nx_);
  nx_ = nullptr;
  // The same on a case-sensitive volume answers 2.
  Format();
  root = Root();
  jobj_free(Create(root, "readme", 0x81A4));
  EXPECT_EQ(fs_lookup_drec(v_, VELK_ROOT_DIR_INO, "README", 0, nullptr, nullptr, &d), ORV_ENOENT);
  jobj_free(root);
}

TEST_F(VolumeTest, AttributesAndSymlinkTargets) {
  Format();
  jobj_inode* root = Root();
  jobj_inode* s = nullptr;
  ASSERT_EQ(fs_symlink_create(v_, root, "link", "0123456789", &s), 0);
  jobj_xattr* x = nullptr;
  ASSERT_EQ(fs_lookup_xattr(v_, s->obj_id, nullptr, VELK_SYMLINK_XATTR, &x), 0);
  EXPECT_EQ(x->flags, 0x6u);
  EXPECT_EQ(x->xdata_len, 11u);
  jobj_free(x);
  jobj_inode* loaded = fs_get_inode(v_, s->obj_id);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->symlink, "0123456789");
  // The link target is protected: removing it without force gives 22.
  EXPECT_EQ(fs_remove_xattr(v_, s->obj_id, nullptr, VELK_SYMLINK_XATTR, 0, 0), ORV_EINVAL);
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 2, 0, &xid), 0);
  // 3804 bytes are the longest value that stays inside the attribute record.
  std::string big(3804, 'v');
  EXPECT_EQ(fs_set_xattr(v_, s->obj_id, "u", big.data(), 3804, xid), 0);
  // One byte more goes to a data stream of its own and reads back the same.
  std::string bigger(3805, 'v');
  bigger[3804] = 'w';
  EXPECT_EQ(fs_set_xattr(v_, s->obj_id, "w", bigger.data(), 3805, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 2, 0, xid), 0);
  ASSERT_EQ(fs_lookup_xattr(v_, s->obj_id, nullptr, "w", &x), 0);
  EXPECT_EQ(x->flags, 0x1u);
  // The record now holds a 48-byte description of the stream in place of the 3805 bytes of value.
  EXPECT_EQ(x->xdata_len, 48u);
  jobj_free(x);
  std::string back;
  EXPECT_EQ(fs_read_xattr(v_, s->obj_id, "w", &back), 0);
  EXPECT_EQ(back, bigger);
  bool fits = true;
  EXPECT_EQ(xattr_fits_inline(v_, 2, 3805, &fits), 0);
  EXPECT_FALSE(fits);
  jobj_free(loaded);
  jobj_free(s);
  jobj_free(root);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

// Ten updates go into eight slots. The newest is put at index 0 and the others move up, so after
// tool0 to tool8 and the long name the slots hold the long name, then tool8 down to tool2; tool0
// and tool1 have dropped out.
TEST_F(VolumeTest, ModifiedByKeepsEightNewestFirst) {
  Format();
  for (int i = 0; i < 9; i++) {
    ASSERT_EQ(velk_update_modified_by(v_, ("tool" + std::to_string(i)).c_str()), 0);
  }
  ASSERT_EQ(velk_update_modified_by(v_, std::string(40, 'L').c_str()), 0);
  // A 40-character name is cut to 31, leaving room for the NUL.
  EXPECT_EQ(std::string(v_->sb->velk_modified_by[0].id), std::string(31, 'L'));
  EXPECT_STREQ(v_->sb->velk_modified_by[1].id, "tool8");
  EXPECT_STREQ(v_->sb->velk_modified_by[7].id, "tool2");
}

TEST_F(VolumeTest, ObjectIdClaimsNestAndEndBusy) {
  Format();
  ASSERT_EQ(fs_obj_id_claim(v_, 77), 0);
  EXPECT_EQ(fs_obj_id_claim(v_, 77), 0);  // the thread's own claim nests
  // Two claims need two releases before the number is free again.
  fs_obj_id_release(v_, 77);
  fs_obj_id_release(v_, 77);
  for (uint64_t id = 100; id < 100 + VELK_OBJ_ID_SLOTS; id++) {
    ASSERT_EQ(fs_obj_id_claim(v_, id), 0);
  }
  // The last number sits in the last slot, so the whole table was available: the releases of 77
  // had given its slot back.
  EXPECT_EQ(v_->obj_id_table[VELK_OBJ_ID_SLOTS - 1], 100u + VELK_OBJ_ID_SLOTS - 1);
  for (uint64_t id = 100; id < 100 + VELK_OBJ_ID_SLOTS; id++) fs_obj_id_release(v_, id);
}

TEST_F(VolumeTest, DeleteFsThroughTheReaper) {
  Format();
  jobj_inode* root = Root();
  jobj_free(Create(root, "d", 0x41ED));
  jobj_free(root);
  uint64_t id = 0;
  EXPECT_EQ(velk_deletefs(nx_, 0, &id), ORV_EBUSY);  // mounted
  velk_unmount(v_);
  v_ = nullptr;
  EXPECT_EQ(velk_deletefs(nx_, 7, &id), ORV_EINVAL);
  // id names the reaper's work, which is waited for separately. The slot is already empty when
  // this call returns, before nx_reaper_wait has reported the volume gone.
  ASSERT_EQ(velk_deletefs(nx_, 0, &id), 0);
  EXPECT_EQ(nx_->nx_sb->nx_fs_oid[0], 0u);
  ASSERT_EQ(nx_reaper_wait(nx_, id), 0);
  nx_unmount(nx_);
  nx_ = nullptr;
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(VolumeTest, DamagedVolumeSuperblockFallsBackToTheCheckpointBefore) {
  Format();
  // One more transaction rewrites the volume superblock: the checkpoint before the last keeps
  // the older copy.
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  ASSERT_EQ(velk_modify(v_, xid), 0);
  velk_dirty(v_, xid);
  ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH), 0);
  velk_unmount(v_);
  v_ = nullptr;
  // Find the volume superblock's block through the container map and damage its magic.
  uint64_t paddr = 0, mxid = 0;
  uint32_t size = 0;
  // The address is looked up after a fresh mount, so that it is the one the newest checkpoint on
  // disk refers to.
  nx_unmount(nx_);
  nx_mount_options ro;
  nx_mount_options_parse(nullptr, &ro);
  ASSERT_EQ(nx_mount(dev_.c_str(), &ro, &nx_), 0);
  velk_t* raw = nullptr;
  ASSERT_EQ(velk_get(nx_, oid_, 0, 0, &raw), 0);
  paddr = raw->velk_obj.o_paddr;
  obj_release(&raw->velk_obj);
  (void)size;
  (void)mxid;
  nx_unmount(nx_);
  nx_ = nullptr;
  ASSERT_NE(paddr, 0u);
  // Done while nothing is mounted, so the next mount must read the damaged block. Its checksum
  // then no longer matches.
  disk_->FlipBit(paddr * 4096 + 40, 3);  // velk_features, under the checksum
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  nx_mount_options_parse("skipsanity", &mo);
  ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
  // The checkpoint whose volume superblock is damaged is not used: the mount falls back to the
  // one before it, whose copy of the volume is intact.
  ASSERT_EQ(velk_mount(nx_, oid_, nullptr, &v_), 0);
  EXPECT_EQ(v_->sb->velk_magic, VELK_MAGIC);
  // Bit 3 would have made this 8. Reading 0 shows that the superblock came from the older copy.
  EXPECT_EQ(v_->sb->velk_features, 0u);
}

class SmallVolumeTest : public VolumeTest {
 protected:
  // 5000 blocks give a threshold of 50, small enough to undercut by filling the disk.
  SmallVolumeTest() { blocks_ = 5000; }
};

TEST_F(SmallVolumeTest, CreateNeedsTheThresholdDeleteDoesNot) {
  Format();
  obj_t* smh = nullptr;
  spaceman_t* sm = nullptr;
  ASSERT_EQ(velk_spaceman(v_, &smh, &sm), 0);
  uint64_t total = 0, avail = 0;
  ASSERT_EQ(spaceman_get_free_blocks(sm, &v_->sm_fs, &total, &avail), 0);
  obj_release(smh);
  EXPECT_EQ(fs_tx_threshold(total), 50u);
  // Use up all but 40 free blocks for the container.
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  // 40 free blocks are fewer than the threshold of 50, but not none, so the refusal comes from the
  // threshold and not from a full disk.
  uint64_t left = avail - 40;
  // One call may return fewer blocks than asked for, hence the loop; the check on got keeps a zero
  // answer from repeating for ever.
  while (left) {
    uint64_t start = 0, got = 0;
    ASSERT_EQ(spaceman_alloc(&nx_->nx_obj, 0, left, xid, &start, &got), 0);
    ASSERT_GT(got, 0u);
    left -= got;
  }
  ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH), 0);
  uint64_t fx = 0;
  // A refused entry opens no transaction: fx stays 0 and there is nothing to leave.
  EXPECT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 28, 0, &fx), ORV_ENOSPC);
  EXPECT_EQ(fx, 0u);
  // Deletion is let in below the threshold, since it is the way to get space back.
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_DELETE, 3, 0, &fx), 0);
  EXPECT_NE(fx, 0u);
  EXPECT_EQ(fs_tx_leave(v_, FS_TX_DELETE, 3, 0, fx), 0);
  EXPECT_EQ(v_->cur_block_reserve, 0u);
}

}  // namespace

namespace {

class ReapVolumeTest : public VolumeTest {
 protected:
  ReapVolumeTest() { blocks_ = 1u << 16; }
};

// Passing no volume accounting asks for the container's own free count. The handle's object
// carries the reference and is released once the count is copied out.
uint64_t container_available(nx_t* nx) {
  obj_t* h = nullptr;
  spaceman_handle_t* smh = nullptr;
  EXPECT_EQ(spaceman_get(nx, &smh), 0);
  h = spaceman_handle_obj(smh);
  uint64_t total = 0, avail = 0;
  spaceman_get_free_blocks(space_glue_manager(h), nullptr, &total, &avail);
  obj_release(h);
  return avail;
}

// A volume with 20000 blocks in New extents is reaped in more than one step (the reaper's
// call stops after 16384 blocks and resumes at its cursor); every block comes back.
TEST_F(ReapVolumeTest, DeletingAVolumeReleasesItsExtentBlocks) {
  Format();
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 50, 0, &xid), 0);
  uint64_t left = 20000;
  while (left) {
    uint64_t start = 0, got = 0;
    ASSERT_EQ(spaceman_alloc(&v_->velk_obj, 0, left < 4000 ? left : 4000, xid, &start, &got), 0);
    ASSERT_GT(got, 0u);
    // Records the run in the volume's extent-reference tree; it is through these records that the
    // deletion finds the blocks, as no file refers to them.
    ASSERT_EQ(fs_phys_range_ref_new(v_, xid, start, got, 99), 0);
    left -= got;
  }
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 50, 0, xid), 0);
  velk_unmount(v_);
  v_ = nullptr;
  // Empty flushed transactions before and after the deletion let blocks freed earlier reach the
  // free count, so that the two figures compare like with like.
  for (int i = 0; i < 3; i++) {
    xid = 0;
    ASSERT_EQ(tx_enter(nx_, &xid), 0);
    ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH), 0);
  }
  const uint64_t before = container_available(nx_);
  uint64_t id = 0;
  ASSERT_EQ(velk_deletefs(nx_, 0, &id), 0);
  ASSERT_EQ(nx_reaper_wait(nx_, id), 0);
  for (int i = 0; i < 4; i++) {
    xid = 0;
    ASSERT_EQ(tx_enter(nx_, &xid), 0);
    ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_WAIT | TX_LEAVE_FLUSH), 0);
  }
  // At least, not exactly: the volume's own metadata blocks may come back too.
  EXPECT_GE(container_available(nx_), before + 20000);
  EXPECT_EQ(nx_check(nx_), 0);
}

}  // namespace

namespace {

// Returns the reference count of a crypto state record, or -1 if the look-up fails, which the
// tests below read as the record being gone.
int32_t crypto_count(velk_t* v, uint64_t id) {
  jobj key{J_CRYPTO_STATE, JK_ANY, sizeof(jobj), id};
  jobj* rec = nullptr;
  if (lookup_jobj(v, FS_TREE, nullptr, &key, &rec) != 0) return -1;
  const int32_t n = static_cast<int32_t>(static_cast<jobj_crypto_state*>(rec)->refcnt);
  jobj_free(rec);
  return n;
}

TEST_F(VolumeTest, CryptoIdsOnAnUnencryptedVolumeAreZero) {
  Format();
  uint64_t xid = 0, id = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 2, 0, &xid), 0);
  ASSERT_EQ(get_new_crypto_id(v_, 3, true, xid, &id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 2, 0, xid), 0);
  EXPECT_EQ(wipe_volume_keys(nx_), ORV_ENOTSUP);
}

TEST_F(VolumeTest, CryptoStateCountsAndProtectionClassChange) {
  Format("encrypted");
  jobj_inode* root = Root();
  jobj_inode* f = Create(root, "f", 0x81A4);
  ASSERT_NE(f, nullptr);
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 20, 0, &xid), 0);
  int status = 0;
  dstream* ds = fs_create_dstream(v_, f, xid, &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(ds, nullptr);
  const uint64_t old_id = ds->default_crypto_id;
  EXPECT_EQ(old_id, f->obj_id);  // a stream's default crypto id is its inode's number
  EXPECT_EQ(crypto_count(v_, old_id), 1);
  // Three extents using the default id: the record counts the stream and the extents.
  for (uint64_t i = 0; i < 3; i++) {
    // A hand-made extent: it is inserted straight into the tree with a made-up block number, so
    // its use of the crypto id must be counted by the separate call below.
    jobj_file_extent e{};
    e.type = J_FILE_EXTENT;
    e.kind = JK_NEW;
    e.len = sizeof e;
    e.obj_id = f->private_id;
    e.logical_addr = i * 4096;
    e.length = 4096;
    e.phys_block_num = 1000 + i;
    e.crypto_id = old_id;
    ASSERT_EQ(insert_jobj(v_, FS_TREE, &e, xid), 0);
    ASSERT_EQ(fs_insert_crypto_state(v_, old_id, xid), 0);
  }
  EXPECT_EQ(crypto_count(v_, old_id), 4);
  // The change gives the stream a new crypto id and moves its extents along with it: 1 + 3 = 4
  // references again, after which the old record is gone.
  ASSERT_EQ(change_dstream_prot_class(v_, f, xid, 3), 0);
  ds = inode_get_dstream(f);
  ASSERT_NE(ds, nullptr);
  const uint64_t new_id = ds->default_crypto_id;
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(crypto_count(v_, new_id), 4);
  EXPECT_EQ(crypto_count(v_, old_id), -1);  // removed
  jobj* ext = nullptr;
  // The extents start at 0, 4096 and 8192, so 8192 is in the last one and 12288 is the first byte
  // past it.
  ASSERT_EQ(lookup_file_extent(v_, f->private_id, 8192, nullptr, &ext), 0);
  EXPECT_EQ(static_cast<jobj_file_extent*>(ext)->crypto_id, new_id);
  jobj_free(ext);
  EXPECT_EQ(lookup_file_extent(v_, f->private_id, 12288, nullptr, &ext), ORV_ENOENT);
  // A count of 2 drops to 1 and stays; a count of 1 removes the record.
  uint64_t id = 0;
  // A new id starts with a count of 1, for the caller; fs_insert_crypto_state raises it to 2.
  ASSERT_EQ(get_new_crypto_id(v_, 3, true, xid, &id), 0);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(fs_insert_crypto_state(v_, id, xid), 0);
  ASSERT_EQ(decrement_crypto_state_refcnt(v_, id, xid), 0);
  EXPECT_EQ(crypto_count(v_, id), 1);
  ASSERT_EQ(decrement_crypto_state_refcnt(v_, id, xid), 0);
  EXPECT_EQ(crypto_count(v_, id), -1);
  EXPECT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 20, 0, xid), 0);
  EXPECT_EQ(inode_load_crypto_states(v_, f, 3), ORV_EINVAL);
  jobj_free(f);
  jobj_free(root);
}

}  // namespace

namespace {

// Records whose bytes are damaged (inside an intact node) answer 92 on look-up; an inode whose
// extended-field blob is damaged is returned without its fields.
TEST_F(VolumeTest, DamagedRecordBytesAnswer92) {
  Format();
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
  btree_node_t* t = nullptr;
  // The records go in as raw keys and values, past the functions that build them, so the node is
  // intact and just the record bytes are wrong.
  ASSERT_EQ(fs_get_tree(v_, FS_TREE, xid, &t), 0);
  uint64_t ik = jkey_hdr(500, J_INODE);
  // Shorter than the 92 fixed bytes of an inode value.
  uint8_t short_val[50] = {};
  ASSERT_EQ(tree_insert(t, 0, &ik, 8, short_val, sizeof short_val, xid), 0);
  // 8 bytes of header, 2 of name length and xy with its NUL: 13 in all. The length field counts
  // the NUL, hence 3.
  uint8_t dk[13];
  uint64_t dh = jkey_hdr(VELK_ROOT_DIR_INO, J_DIR_RECORD);
  memcpy(dk, &dh, 8);
  const uint16_t n = 3;
  memcpy(dk + 8, &n, 2);
  memcpy(dk + 10, "xy", 3);
  uint8_t dval[10] = {};
  ASSERT_EQ(tree_insert(t, 0, dk, sizeof dk, dval, sizeof dval, xid), 0);
  uint64_t bk = jkey_hdr(501, J_INODE);
  // 92 fixed bytes and a blob of 12. Bytes 80 and 81 hold the mode, low byte first: a4 81 is
  // 0x81A4, a regular file.
  uint8_t bval[104] = {};
  bval[80] = 0xa4;
  bval[81] = 0x81;
  bval[92] = 9;  // nine fields in a blob of twelve bytes
  ASSERT_EQ(tree_insert(t, 0, &bk, 8, bval, sizeof bval, xid), 0);
  fs_put_tree(t);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  jobj key{J_INODE, JK_ANY, sizeof(jobj), 500};
  jobj* out = nullptr;
  EXPECT_EQ(lookup_jobj(v_, FS_TREE, nullptr, &key, &out), ORV_EILSEQ);
  // fs_get_inode returns no error code, so the damage shows as null.
  EXPECT_EQ(fs_get_inode(v_, 500), nullptr);
  jobj_drec* d = nullptr;
  EXPECT_EQ(fs_lookup_drec(v_, VELK_ROOT_DIR_INO, "xy", 0, nullptr, nullptr, &d), ORV_EILSEQ);
  jobj_inode* b = fs_get_inode(v_, 501);
  ASSERT_NE(b, nullptr);
  // Zero and not 9: the bad blob is dropped while the rest of the inode stays usable.
  EXPECT_EQ(b->xf.count, 0);
  jobj_free(b);
  // A walk over a directory that holds the damaged entry stops with 92 instead of going on.
  jobj_inode* root = Root();
  EXPECT_EQ(iterate_dir_entries(
                v_, root, [](jobj*, void*) { return 0; }, nullptr),
            ORV_EILSEQ);
  jobj_free(root);
}

// The container check walks the volume's trees: damaged file-system tree nodes below the root
// are counted.
TEST_F(VolumeTest, ContainerCheckFindsDamagedVolumeTreeNodes) {
  Format();
  jobj_inode* root = Root();
  // 400 files make the tree grow beyond its root node, so there are nodes below it to damage.
  for (int i = 0; i < 400; i++)
    jobj_free(Create(root, ("file-" + std::to_string(i)).c_str(), 0x81A4));
  jobj_free(root);
  const uint64_t tree_oid = v_->sb->velk_root_tree_oid;
  velk_unmount(v_);
  v_ = nullptr;
  // Passing here ties the failure at the end to the flipped bits.
  EXPECT_EQ(nx_check(nx_), 0);
  // Every block the volume's map translates, but the root's.
  velk_t* raw = nullptr;
  ASSERT_EQ(velk_get(nx_, oid_, 0, 0, &raw), 0);
  obj_t* map = nullptr;
  ASSERT_EQ(omap_get(&raw->velk_obj, 0, 0, &map), 0);
  const auto* om = static_cast<const omap_phys*>(map->o_buf);
  btree_node_t* mt = nullptr;
  ASSERT_EQ(tree_get(nx_tree_store(nx_), raw, om->om_tree_type, om->om_tree_oid, 0, 0, 0,
                     OBJ_TYPE_OMAP, omap_key_cmp, 0, &mt),
            0);
  std::vector<uint64_t> blocks;
  // The iterator keeps the current key and value in k and v, so the loop reads them after each
  // step; starting at (0, 0) takes in the whole map.
  omap_key k{0, 0};
  omap_val v{};
  tree_iterator_t it{};
  ASSERT_EQ(tree_iterator_init(&it, mt, 0, 0, &k, sizeof k, sizeof k, &v, sizeof v), 0);
  while (!(it.flags & TREE_ITER_DONE)) {
    // The root node is spared so that the check can open the tree and come upon the damaged nodes
    // from there.
    if (k.ok_oid != tree_oid) blocks.push_back(v.ov_paddr);
    if (tree_iterator_next(&it) != 0) break;
  }
  tree_iterator_done(&it);
  nx_tree_release(mt);
  obj_release(map);
  obj_release(&raw->velk_obj);
  ASSERT_FALSE(blocks.empty());
  nx_unmount(nx_);
  nx_ = nullptr;
  for (uint64_t b : blocks) disk_->FlipBit(b * 4096 + 100, 1);
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  // Read-only, so that mounting does not write over the damage.
  nx_mount_options_parse("skipsanity,ro", &mo);
  ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
  EXPECT_EQ(nx_check(nx_), ORV_EINVAL);
}

}  // namespace

namespace {

// chained is the id of the next record to update, and 0 ends the chain. Inserting an id that
// exists replaces the record, which the loop case below uses.
void put_dir_size(velk_t* v, uint64_t id, uint64_t chained, uint64_t xid) {
  jobj_dir_size s{};
  s.type = J_DIR_SIZE;
  s.kind = JK_NEW;
  s.len = sizeof s;
  s.obj_id = id;
  s.chained_key = chained;
  ASSERT_EQ(insert_jobj(v, FS_TREE, &s, xid), 0);
}

jobj_dir_size* get_dir_size(velk_t* v, uint64_t id) {
  jobj key{J_DIR_SIZE, JK_ANY, sizeof(jobj), id};
  jobj* out = nullptr;
  EXPECT_EQ(lookup_jobj(v, FS_TREE, nullptr, &key, &out), 0);
  return static_cast<jobj_dir_size*>(out);
}

TEST_F(VolumeTest, DirSizeChainsAreFollowedWithABound) {
  Format();
  jobj_inode* root = Root();
  jobj_inode* d = Create(root, "d", 0x41ED);
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 10, 0, &xid), 0);
  put_dir_size(v_, 900, 901, xid);
  put_dir_size(v_, 901, 0, xid);
  const uint64_t key = 900;
  // The flag and the key field tie d to record 900, where the walk starts.
  d->internal_flags |= INODE_MAINTAIN_DIR_STATS;
  ASSERT_EQ(xf_set(&d->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, sizeof key), 0);
  // One child and 100 bytes are added to 900 and, through its chained key, to 901; both end at 1,
  // 100 and generation 1.
  ASSERT_EQ(update_dir_size_state(v_, d, 1, 100, xid), 0);
  for (uint64_t id : {900u, 901u}) {
    jobj_dir_size* s = get_dir_size(v_, id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->num_children, 1u) << id;
    EXPECT_EQ(s->total_size, 100) << id;
    EXPECT_EQ(s->gen_count, 1u) << id;
    jobj_free(s);
  }
  // A chain that comes back to itself is a corruption, not an endless walk.
  put_dir_size(v_, 901, 900, xid);
  // 900 now leads to 901 and back to 900. The walk must give up with an error instead of holding
  // the transaction for ever.
  EXPECT_EQ(update_dir_size_state(v_, d, 1, 0, xid), ORV_EILSEQ);
  EXPECT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 10, 0, xid), 0);
  jobj_free(d);
  jobj_free(root);
}

TEST_F(VolumeTest, ReapStepRefusesBadStateAndDoesNothingAtPhaseFour) {
  Format();
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  velk_reap_state st{};
  EXPECT_EQ(velk_reap(&v_->velk_obj, 0, &st, sizeof st - 1, xid), ORV_ENOSPC);
  st.phase = 5;
  EXPECT_EQ(velk_reap(&v_->velk_obj, 0, &st, sizeof st, xid), ORV_EIO);
  st.phase = 4;
  const uint64_t omap_oid = v_->sb->velk_omap_oid;
  // Phase 4 is the end, so a further call changes neither the state nor the object map of the
  // volume, which is still mounted here.
  EXPECT_EQ(velk_reap(&v_->velk_obj, 0, &st, sizeof st, xid), 0);
  EXPECT_EQ(st.phase, 4u);
  EXPECT_EQ(v_->sb->velk_omap_oid, omap_oid);
  EXPECT_EQ(tx_leave(nx_, xid, 0), 0);
  // Without a terminal the pre-release prompt goes on without asking.
  EXPECT_EQ(confirm_prerelease_use(), 1);
}

}  // namespace

namespace {

TEST_F(VolumeTest, FileIdLookupGivesTheSameAnswerOnBothPaths) {
  Format();
  jobj_inode* root = Root();
  const std::string n116(116, 'q'), n117(117, 'r');
  jobj_inode* a = Create(root, n116.c_str(), 0x81A4);  // 117 bytes with the NUL: fast path
  jobj_inode* b = Create(root, n117.c_str(), 0x81A4);  // 118: the record look-up
  // Starts at 1 so that the 0 expected below must have been written by the look-up.
  uint64_t fid = 0, sib = 1;
  ASSERT_EQ(fs_lookup_drec_file_id(v_, root, n116.c_str(), 0, &fid, &sib), 0);
  EXPECT_EQ(fid, a->obj_id);
  EXPECT_EQ(sib, 0u);
  ASSERT_EQ(fs_lookup_drec_file_id(v_, root, n117.c_str(), 0, &fid, &sib), 0);
  EXPECT_EQ(fid, b->obj_id);
  EXPECT_EQ(fs_lookup_drec_file_id(v_, root, "absent", 0, &fid, &sib), ORV_ENOENT);
  jobj_free(root);
  root = Root();
  // A second link gives the entry a sibling id; the entry of a file that was not linked again has
  // 0.
  ASSERT_EQ(fs_link_create(v_, a, root, "other"), 0);
  ASSERT_EQ(fs_lookup_drec_file_id(v_, root, "other", 0, &fid, &sib), 0);
  EXPECT_EQ(fid, a->obj_id);
  EXPECT_NE(sib, 0u);
  jobj_free(a);
  jobj_free(b);
  jobj_free(root);
}

}  // namespace

namespace {

// Counts that are already corrupt do not stop the program: a New extent over blocks the space
// manager cannot take back (beyond the device) cannot be freed; the reap step answers 92, the
// reaper logs it and drops the record, and the container goes on.
TEST_F(ReapVolumeTest, AnExtentThatCannotBeFreedIsCorruptionNotAStop) {
  Format();
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 10, 0, &xid), 0);
  // The disk has 65536 blocks, so block 100000 does not exist. The record is accepted all the
  // same, and the trouble starts when the deletion tries to free it.
  ASSERT_EQ(fs_phys_range_ref_new(v_, xid, 100000, 8, 99), 0);  // beyond the device
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 10, 0, xid), 0);
  velk_unmount(v_);
  v_ = nullptr;
  uint64_t id = 0;
  ASSERT_EQ(velk_deletefs(nx_, 0, &id), 0);
  // The wait succeeds although the blocks could not be freed, because the reaper drops the record
  // rather than retry.
  EXPECT_EQ(nx_reaper_wait(nx_, id), 0);
  EXPECT_EQ(nx_->nx_sb->nx_fs_oid[0], 0u);
  nx_unmount(nx_);
  nx_ = nullptr;
  nx_mount_options mo;
  nx_mount_options_parse(nullptr, &mo);
  ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
}

}  // namespace

namespace {

// Threads creating and removing entries in directories of their own, at the same time.
TEST_F(VolumeTest, ThreadsChangeTheNamespaceTogether) {
  Format();
  jobj_inode* root = Root();
  std::vector<uint64_t> dirs;
  for (int t = 0; t < 4; t++) {
    jobj_inode* d = Create(root, ("t" + std::to_string(t)).c_str(), 0x41ED);
    dirs.push_back(d->obj_id);
    jobj_free(d);
  }
  jobj_free(root);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        jobj_inode* d = fs_get_inode(v_, dirs[t]);
        if (!d) {
          failures++;
          return;
        }
        fs_create_request r{};
        r.velk = v_;
        r.parent = d;
        const std::string name = "f" + std::to_string(i);
        r.name = name.c_str();
        r.mode = 0x81A4;
        if (fs_obj_create_do(&r) != 0) failures++;
        jobj_free(r.out);
        // i = 0, 3, ... 99 gives 34 removals per thread, so 66 files stay in each directory and 4
        // * 66 = 264 in the volume.
        if (i % 3 == 0 && fs_remove_name(v_, d, name.c_str(), false, true) != 0) failures++;
        jobj_free(d);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(v_->sb->velk_num_files, 4u * (100 - 34));
  for (int t = 0; t < 4; t++) {
    jobj_inode* d = fs_get_inode(v_, dirs[t]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->nchildren_or_nlink, 66u);
    jobj_free(d);
  }
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

}  // namespace

// The file-system tree nodes of an encrypted volume carry OBJ_ENCRYPTED in the o_type stamped
// on disk (and are read back after a remount); those of an unencrypted volume do not, and the
// extent-reference tree of either never does.
TEST_F(VolumeTest, EncryptedVolumeStampsItsTreeNodes) {
  for (const char* opts : {"encrypted", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(opts ? opts : "unencrypted");
    // The second round starts with the first container still mounted, and Format needs both
    // pointers free.
    if (v_) velk_unmount(v_), v_ = nullptr;
    if (nx_) nx_unmount(nx_), nx_ = nullptr;
    Format(opts);
    jobj_inode* root = Root();
    ASSERT_NE(root, nullptr);
    jobj_free(Create(root, "f", 0x81A4));
    jobj_free(root);
    // After this the nodes come from the disk, so the type read below is the stamped one.
    Remount();
    btree_node_t* t = nullptr;
    ASSERT_EQ(fs_get_tree(v_, FS_TREE, 0, &t), 0);
    uint32_t on_disk = 0;
    // o_type is at byte 24 of the block header; memcpy reads it without relying on the buffer's
    // alignment.
    memcpy(&on_disk, t->buf + 24, 4);
    EXPECT_EQ((on_disk & OBJ_ENCRYPTED) != 0, opts != nullptr);
    EXPECT_EQ(on_disk & 0xffff, 2u);  // a root node
    fs_put_tree(t);
    ASSERT_EQ(fs_get_tree(v_, EXTENTREF_TREE, 0, &t), 0);
    memcpy(&on_disk, t->buf + 24, 4);
    EXPECT_EQ(on_disk & OBJ_ENCRYPTED, 0u);
    fs_put_tree(t);
    jobj_drec* d = nullptr;
    ASSERT_EQ(fs_lookup_drec(v_, VELK_ROOT_DIR_INO, "f", 0, nullptr, nullptr, &d), 0);
    jobj_free(d);
  }
}
