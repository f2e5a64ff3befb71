// Clones on a memory disk: a cloned file shares its blocks until one copy is written; a
// directory tree is cloned whole with new directories and shared file streams; the refusals;
// and a block-out over cloned data keeps the clones sharing the moved blocks.
#include "container/volume/clone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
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
#include "container/volume/dir_stats.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/inode.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using namespace velk_volume_testing;

// Sets only the device prefix. The volume handle v_, the container nx_ and the helpers used below
// come from the fixture header. Inodes that Lookup and Make hand out belong to the test, which
// frees them with jobj_free.
class CloneTest : public VolumeFilesTest {
 protected:
  const char* DevicePrefix() const override { return "clone-test"; }
};

TEST_F(CloneTest, ClonedFileSharesBlocksUntilWritten) {
  const std::string data = Pattern(1 << 20, 11);
  Write("big", data);
  Settle();
  // Taken after big is on the volume, so the difference to the second count charges only the clone
  // and not the 256 blocks of the file.
  const uint64_t before = FreeCount();
  ASSERT_EQ(Clone("big", "copy"), 0);
  Settle();
  // Metadata only: far fewer blocks than the file's 256.
  const uint64_t after = FreeCount();
  // The counts are unsigned, so std::min keeps the difference from wrapping if blocks were freed
  // meanwhile. With 1000 before and 990 after the result is 10; with 1010 after it is 0.
  EXPECT_LT(before - std::min(before, after), 16u);
  EXPECT_EQ(Runs("big"), Runs("copy"));
  jobj_inode* a = Lookup("big");
  jobj_inode* b = Lookup("copy");
  ASSERT_TRUE(a && b);
  // private_id names the data stream and obj_id the inode, so a file clone must agree in the first
  // and differ in the second.
  EXPECT_EQ(a->private_id, b->private_id);
  EXPECT_NE(a->obj_id, b->obj_id);
  jobj_free(a);
  jobj_free(b);
  EXPECT_EQ(Read("copy"), data);
  // Writing the copy changes only the copy.
  jobj_inode* c = Lookup("copy");
  // The length is passed by pointer and needs a variable. Offset 4096 is the start of the second
  // block, so five bytes of one shared block change and the other 4091 must be carried over into
  // the copy's own block.
  uint64_t n = 5;
  ASSERT_EQ(fs_write_file(v_, c, 4096, "HELLO", &n), 0);
  jobj_free(c);
  std::string changed = data;
  changed.replace(4096, 5, "HELLO");
  EXPECT_EQ(Read("copy"), changed);
  EXPECT_EQ(Read("big"), data);
  // The same comparisons run again on the freshly mounted volume, so they rest on what reached the
  // disk and not on state held in memory.
  Remount();
  EXPECT_EQ(Read("copy"), changed);
  EXPECT_EQ(Read("big"), data);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(CloneTest, Refusals) {
  Write("a", "abc");
  Write("b", "xyz");
  EXPECT_EQ(Clone("a", "b"), ORV_EEXIST);
  EXPECT_EQ(Clone("<root>", "r"), ORV_EINVAL);
  // 766 bytes is one more than the byte limit, and as the name is plain ASCII it is also far over
  // 255 UTF-16 units.
  EXPECT_EQ(Clone("a", std::string(766, 'n')), ORV_ENAMETOOLONG);
  // The byte 0xff cannot occur in UTF-8, so this short name fails for its encoding and not for its
  // length.
  EXPECT_EQ(Clone("a", "bad\xff"), ORV_EINVAL);
  // The refused clone onto the taken name must leave the file that holds it as it was.
  EXPECT_EQ(Read("b"), "xyz");
}

// Set-user-ID (04000) and set-group-ID (02000) are dropped whether they come from the source or
// from the attributes; the sticky bit (01000) stays. So 04755 becomes 0755, 06711 becomes 0711 and
// 01644 is unchanged. The file type bits, 0x8000 for a regular file and 0x4000 for a directory,
// are kept as well.
TEST_F(CloneTest, ACloneNeverKeepsTheSetIdBits) {
  // (source mode, attributes' mode or -1 for none, the clone's mode)
  struct Case {
    uint16_t mode;
    // Signed, so that -1 can stand for a clone without attributes, which no real mode can be
    // mistaken for.
    int attrs_mode;
    uint16_t want;
  };
  const Case cases[] = {
      {0x8000 | 04755, -1, 0x8000 | 0755},   {0x8000 | 02755, -1, 0x8000 | 0755},
      {0x8000 | 06711, -1, 0x8000 | 0711},   {0x8000 | 01644, -1, 0x8000 | 01644},
      {0x8000 | 0644, 06750, 0x8000 | 0750}, {0x8000 | 06644, 04600, 0x8000 | 0600},
      {0x4000 | 02775, -1, 0x4000 | 0775},
  };
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    const std::string src = "src" + std::to_string(i), dst = "dst" + std::to_string(i);
    i++;
    jobj_inode* made_src = Make(root, src, c.mode);
    ASSERT_NE(made_src, nullptr);
    // Confirms that the source really was stored with its special bits. If creation had dropped
    // them, the checks on the clone would pass without testing anything.
    ASSERT_EQ(made_src->mode, c.mode);
    // Zero initialisation leaves applied at 0, which is what makes the clone take uid, gid and
    // mode from here, and leaves child_callback null.
    clone_attrs a{};
    a.uid = 501;
    a.gid = 20;
    a.mode = c.attrs_mode < 0 ? 0 : static_cast<uint32_t>(c.attrs_mode);
    int err = 0;
    jobj_inode* made =
        fs_obj_clone(v_, root, dst.c_str(), 0, made_src, c.attrs_mode < 0 ? nullptr : &a, &err, 0);
    ASSERT_EQ(err, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->mode, c.want);
    jobj_free(made);
    jobj_inode* again = Lookup(dst);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->mode, c.want);  // as stored
    jobj_free(again);
    jobj_inode* s2 = Lookup(src);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->mode, c.mode);  // the source keeps its bits
    jobj_free(s2);
    jobj_free(made_src);
  }
  jobj_free(root);
}

TEST_F(CloneTest, RemovingTheSourceKeepsTheSharedBlocksOfTheClone) {
  // Released at once, or parked in the purgatory and released by its clean-up.
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "released at once" : "released by the purgatory clean-up");
    // 307205 bytes fill 75 blocks of 4096 and put 5 bytes into a 76th, so a partly used last block
    // is covered too. Each pass has its own pattern, so leftovers of the first cannot pass for
    // data of the second.
    const std::string data = Pattern(300 * 1024 + 5, at_once ? 21 : 23);
    Write("orig", data);
    ASSERT_EQ(Clone("orig", "copy"), 0);
    Settle();
    // Recorded while both names exist. Each run is a pair of first block and block count, and the
    // same list is used later to see that the blocks stay allocated and then that they are freed.
    const auto runs = Runs("copy");
    ASSERT_FALSE(runs.empty());
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    ASSERT_EQ(fs_remove_name(v_, root, "orig", false, at_once), 0);
    jobj_free(root);
    if (!at_once) cleanup_purgatory_dir(v_);
    Settle();
    // Looks at each block of each run, since a wrong release could free only part of a run. A run
    // (100, 3) covers blocks 100, 101 and 102.
    for (auto& r : runs)
      for (uint64_t b = r.first; b < r.first + r.second; b++) EXPECT_TRUE(Allocated(b)) << b;
    // New data must not land on the clone's blocks.
    Write("other", Pattern(400 * 1024, 22));
    Settle();
    EXPECT_EQ(Read("copy"), data);
    Remount();
    EXPECT_EQ(Read("copy"), data);
    // Removing the last user frees them.
    root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    // Both files go, because the second pass writes the same names again and expects to start
    // without them.
    ASSERT_EQ(fs_remove_name(v_, root, "copy", false, true), 0);
    ASSERT_EQ(fs_remove_name(v_, root, "other", false, true), 0);
    jobj_free(root);
    Settle();
    for (auto& r : runs)
      for (uint64_t b = r.first; b < r.first + r.second; b++) EXPECT_FALSE(Allocated(b)) << b;
    EXPECT_EQ(nx_check(nx_), 0);
  }
}

TEST_F(CloneTest, DirectoryTreeIsClonedWhole) {
  // 0x41ED is a directory with mode 0755; 0x81A4, used below, is a regular file with mode 0644.
  auto mkdir = [&](jobj_inode* parent, const char* name) { return Make(parent, name, 0x41ED); };
  // ASSERT_NE needs a function that returns void, and when it fails it leaves only this lambda,
  // not the test. The new inode is freed here because the files are found again by name later.
  auto mkfile = [&](jobj_inode* parent, const char* name, const std::string& data) {
    jobj_inode* f = Make(parent, name, 0x81A4);
    ASSERT_NE(f, nullptr);
    uint64_t n = data.size();
    EXPECT_EQ(fs_write_file(v_, f, 0, data.data(), &n), 0);
    jobj_free(f);
  };
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  jobj_inode* top = mkdir(root, "top");
  jobj_inode* mid = mkdir(top, "mid");
  jobj_inode* low = mkdir(mid, "low");
  mkfile(top, "f1", Pattern(9000, 1));
  mkfile(low, "f3", Pattern(70000, 3));
  // Counted once the source tree is complete, so the growth checked below is that of the clone
  // alone: three directories (top, mid, low) and two files (f1, f3).
  const uint64_t dirs = v_->sb->velk_num_directories, files = v_->sb->velk_num_files;
  int err = 0;
  jobj_inode* c = fs_obj_clone(v_, root, "copy", 0, top, nullptr, &err, 0);
  ASSERT_EQ(err, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent_id, VELK_ROOT_DIR_INO);
  // Unlike a file clone, a cloned directory does not share the source's private_id; only the files
  // inside it share their streams.
  EXPECT_NE(c->private_id, top->private_id);
  EXPECT_EQ(v_->sb->velk_num_directories, dirs + 3);
  EXPECT_EQ(v_->sb->velk_num_files, files + 2);
  // Walk copy/mid/low/f3 by name.
  auto child = [&](jobj_inode* d, const char* name) -> jobj_inode* {
    // Any lookup error gives null, which the caller's assertion turns into a failure. The inode
    // returned is the caller's to free.
    uint64_t id = 0, sib = 0;
    if (fs_lookup_drec_file_id(v_, d, name, 0, &id, &sib)) return nullptr;
    return fs_get_inode(v_, id);
  };
  jobj_inode* cm = child(c, "mid");
  ASSERT_NE(cm, nullptr);
  jobj_inode* cl = child(cm, "low");
  ASSERT_NE(cl, nullptr);
  jobj_inode* cf = child(cl, "f3");
  ASSERT_NE(cf, nullptr);
  jobj_inode* of = child(low, "f3");
  ASSERT_NE(of, nullptr);
  EXPECT_EQ(cf->private_id, of->private_id);
  EXPECT_NE(cl->obj_id, low->obj_id);
  jobj_inode* cf1 = child(c, "f1");
  ASSERT_NE(cf1, nullptr);
  // Nothing is left under its temporary name in the private directory.
  jobj_inode* priv = fs_get_inode(v_, VELK_PRIV_DIR_INO);
  ASSERT_NE(priv, nullptr);
  char tmp[64];
  bool tmp_left = false;
  // The temporary name contains an object id. The clone's own id and the one just before it are
  // both tried, and neither may still be found.
  for (uint64_t id = c->obj_id - 1; id <= c->obj_id; id++) {
    snprintf(tmp, sizeof tmp, "clone-0x%llx", (unsigned long long)id);
    uint64_t fid = 0, sib = 0;
    if (fs_lookup_drec_file_id(v_, priv, tmp, 0, &fid, &sib) == 0) tmp_left = true;
  }
  EXPECT_FALSE(tmp_left);
  // Every inode obtained above is freed before the volume is settled and checked.
  for (jobj_inode* x : {cm, cl, cf, of, cf1, priv, c, low, mid, top, root}) jobj_free(x);
  Settle();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(CloneTest, ACloneOnAnEncryptedVolumeWritesUnderItsOwnCryptoId) {
  FormatEncrypted();
  // A failed assertion inside FormatEncrypted returns only from that helper, so the test has to
  // stop itself here instead of going on with a volume that is not set up.
  if (HasFatalFailure()) return;
  // Five full blocks and 11 bytes of a sixth, so the data ends inside a block.
  const std::string data = Pattern(5 * kBs + 11, 31);
  Write("src", data);
  ASSERT_EQ(Clone("src", "dst"), 0);
  jobj_inode* a = Lookup("src");
  jobj_inode* b = Lookup("dst");
  ASSERT_TRUE(a && b);
  const uint64_t ida = inode_get_dstream(a)->default_crypto_id;
  const uint64_t idb = inode_get_dstream(b)->default_crypto_id;
  // An id of 0 would mean no crypto state at all, so both ids must be set before it says anything
  // that they differ.
  EXPECT_NE(ida, 0u);
  EXPECT_NE(idb, 0u);
  EXPECT_NE(ida, idb);
  EXPECT_EQ(a->private_id, b->private_id);  // the extents are still shared
  // The clone's crypto state exists as a record of its own.
  jobj key{J_CRYPTO_STATE, JK_ANY, sizeof(jobj), idb & J_OBJ_ID_MASK};
  jobj* st = nullptr;
  // Looks in the file-system tree itself, by record type and masked id, so an entry that exists
  // only in the crypto cache would not satisfy it.
  EXPECT_EQ(lookup_jobj(v_, FS_TREE, nullptr, &key, &st), 0);
  jobj_free(st);
  jobj_free(a);
  jobj_free(b);
  // New data of the clone; both read their own bytes, also after a remount.
  jobj_inode* c = Lookup("dst");
  uint64_t n = 6;
  // Starts three bytes into the second block, so the clone's new block has to combine the six new
  // bytes with the rest of a block it shared with the source.
  ASSERT_EQ(fs_write_file(v_, c, kBs + 3, "CHANGE", &n), 0);
  jobj_free(c);
  std::string changed = data;
  changed.replace(kBs + 3, 6, "CHANGE");
  EXPECT_EQ(Read("dst"), changed);
  EXPECT_EQ(Read("src"), data);
  Remount();
  EXPECT_EQ(Read("dst"), changed);
  EXPECT_EQ(Read("src"), data);
  // Removing the clone drops its crypto state, not the source's.
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_remove_name(v_, root, "dst", false, true), 0);
  jobj_free(root);
  // Read twice, before and after the remount. The first read may find the source's crypto state
  // still cached; the second has to load its record again, which fails if removing the clone took
  // it away.
  EXPECT_EQ(Read("src"), data);
  Remount();
  EXPECT_EQ(Read("src"), data);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(CloneTest, AnOriginDirectorysCloneKeepsItsOwnSizes) {
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  // dest maintains its sizes (an origin); top, an origin too, holds a file and a directory.
  jobj_inode* dest = Make(root, "dest", 0x41ED);
  // Sizes are switched on while dest is still empty. For top, below, it is done after the file and
  // the subdirectory exist, so there the existing contents have to be counted.
  ASSERT_EQ(set_maintain_dir_size(v_, dest), 0);
  jobj_inode* top = Make(root, "top", 0x41ED);
  jobj_inode* f = Make(top, "f", 0x81A4);
  uint64_t n = 3 * kBs;
  const std::string bytes = Pattern(n, 5);
  ASSERT_EQ(fs_write_file(v_, f, 0, bytes.data(), &n), 0);
  jobj_inode* sub = Make(top, "sub", 0x41ED);
  jobj_free(f);
  jobj_free(sub);
  jobj_free(top);
  // top and dest are fetched again after they change, so the flags, extended fields and counts
  // used from here on are the stored ones and not those of an older copy.
  top = Lookup("top");
  ASSERT_EQ(set_maintain_dir_size(v_, top), 0);
  jobj_free(top);
  top = Lookup("top");
  jobj_free(dest);
  dest = Lookup("dest");
  // The source's own totals are the yardstick for the clone, both in its size record and in the
  // sizes calculated from it.
  uint64_t want_total = 0, want_count = 0;
  ASSERT_EQ(fs_calculate_dir_size(v_, top, &want_total, &want_count), 0);
  EXPECT_EQ(want_total, 3u * kBs);
  int err = 0;
  jobj_inode* c = fs_obj_clone(v_, dest, "copy", 0, top, nullptr, &err, 0);
  ASSERT_EQ(err, 0);
  ASSERT_NE(c, nullptr);
  jobj_free(c);
  jobj_free(dest);
  dest = Lookup("dest");
  uint64_t id = 0, sib = 0;
  ASSERT_EQ(fs_lookup_drec_file_id(v_, dest, "copy", 0, &id, &sib), 0);
  c = fs_get_inode(v_, id);
  ASSERT_NE(c, nullptr);
  // An origin of its own, with its own key, chained to the destination's.
  EXPECT_EQ(c->internal_flags & (INODE_MAINTAIN_DIR_STATS | INODE_DIR_STATS_ORIGIN),
            INODE_MAINTAIN_DIR_STATS | INODE_DIR_STATS_ORIGIN);
  uint64_t ckey = 0, tkey = 0, dkey = 0;
  ASSERT_EQ(xf_get(&c->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &ckey, sizeof ckey), 0);
  ASSERT_EQ(xf_get(&top->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &tkey, sizeof tkey), 0);
  ASSERT_EQ(xf_get(&dest->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &dkey, sizeof dkey), 0);
  // With a shared key, source and clone would feed the same size record, and a change in one would
  // show up in the other.
  EXPECT_NE(ckey, tkey);
  // The size record is filed under the statistics key of the directory, not under its object id,
  // which is why the key is read from the inode first.
  jobj kk{J_DIR_SIZE, JK_ANY, sizeof(jobj), ckey & J_OBJ_ID_MASK};
  jobj* j = nullptr;
  ASSERT_EQ(lookup_jobj(v_, FS_TREE, nullptr, &kk, &j), 0);
  auto* rec = static_cast<jobj_dir_size*>(j);
  EXPECT_EQ(rec->chained_key, dkey);
  EXPECT_EQ(rec->num_children, want_count);
  EXPECT_EQ(static_cast<uint64_t>(rec->total_size), want_total);
  jobj_free(j);
  // The clone's sizes read as the source's, and the destination counts them.
  uint64_t total = 0, count = 0;
  ASSERT_EQ(fs_calculate_dir_size(v_, c, &total, &count), 0);
  EXPECT_EQ(total, want_total);
  EXPECT_EQ(count, want_count);
  ASSERT_EQ(fs_calculate_dir_size(v_, dest, &total, &count), 0);
  EXPECT_EQ(total, want_total);
  // The destination counts what lies below the clone plus the entry "copy" itself. The total does
  // not grow by more than the clone's data.
  EXPECT_EQ(count, want_count + 1);
  for (jobj_inode* x : {c, top, dest, root}) jobj_free(x);
  Settle();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(CloneTest, AFailedCloneLeavesNoEntryBehind) {
  // A symbolic link whose target record is gone (damage) cannot be cloned: the new entry,
  // inode and counts go again.
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  jobj_inode* l = nullptr;
  ASSERT_EQ(fs_symlink_create(v_, root, "link", "target", &l), 0);
  // Takes away the record that holds the link's target. Cloning a link copies that target, so the
  // clone fails although its name and arguments are valid.
  ASSERT_EQ(fs_remove_xattr(v_, l->obj_id, nullptr, VELK_SYMLINK_XATTR, 1, 0), 0);
  jobj_free(root);
  root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  // Both counts are read after the link was made and from a fresh root inode, so any difference
  // later comes from the failed clone.
  const uint32_t children = root->nchildren_or_nlink;
  const uint64_t links = v_->sb->velk_num_symlinks;
  int err = 0;
  jobj_inode* c = fs_obj_clone(v_, root, "copy", 0, l, nullptr, &err, 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(err, 0);
  jobj_free(root);
  root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  uint64_t id = 0, sib = 0;
  EXPECT_EQ(fs_lookup_drec_file_id(v_, root, "copy", 0, &id, &sib), ORV_ENOENT);
  EXPECT_EQ(root->nchildren_or_nlink, children);
  EXPECT_EQ(v_->sb->velk_num_symlinks, links);
  // No inode was left for the next object id either.
  const uint64_t next = v_->sb->velk_next_obj_id;
  // The link was the last object made before the clone, so any inode with a higher id could only
  // be one the failed clone left behind.
  for (uint64_t i = l->obj_id + 1; i < next; i++) {
    jobj_inode* x = fs_get_inode(v_, i);
    EXPECT_EQ(x, nullptr) << i;
    jobj_free(x);
  }
  jobj_free(l);
  jobj_free(root);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(CloneTest, ADirectoryCloneOntoATakenNameGoesToThePurgatory) {
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  jobj_inode* dir = Make(root, "dir", 0x41ED);
  ASSERT_NE(dir, nullptr);
  Write("taken", "x");
  // Taken from the private directory inode that the mounted volume keeps in memory. Below, the
  // stored inode and this one are both compared with it, because the two must not drift apart.
  const uint32_t priv_before = v_->priv_dir->nchildren_or_nlink;
  int err = 0;
  jobj_inode* c = fs_obj_clone(v_, root, "taken", 0, dir, nullptr, &err, 0);
  EXPECT_EQ(c, nullptr);
  // A directory is assembled in the private directory first and moved at the end, so the taken
  // name stops it when a tree already exists that has to be disposed of.
  EXPECT_EQ(err, ORV_EEXIST);
  // Its only trace is one dead entry in the private directory, counted there once.
  jobj_inode* priv = fs_get_inode(v_, VELK_PRIV_DIR_INO);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->nchildren_or_nlink, priv_before + 1);
  EXPECT_EQ(v_->priv_dir->nchildren_or_nlink, priv_before + 1);
  jobj_free(priv);
  EXPECT_EQ(Read("taken"), "x");
  cleanup_purgatory_dir(v_);
  priv = fs_get_inode(v_, VELK_PRIV_DIR_INO);
  // The clean-up must take out the dead entry and its count together, which brings the directory
  // back to the number it started with.
  EXPECT_EQ(priv->nchildren_or_nlink, priv_before);
  jobj_free(priv);
  jobj_free(dir);
  jobj_free(root);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(CloneTest, ExchangeSwapsEntriesAndParents) {
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  auto mk = [&](jobj_inode* parent, const char* name, uint16_t mode) {
    return Make(parent, name, mode);
  };
  jobj_inode* A = mk(root, "A", 0x41ED);
  jobj_inode* B = mk(root, "B", 0x41ED);
  jobj_inode* aa = mk(A, "a", 0x81A4);
  jobj_inode* ab = mk(A, "b", 0x81A4);
  jobj_inode* bb = mk(B, "b", 0x81A4);
  jobj_inode* bc = mk(B, "c", 0x81A4);
  // A second link in A of a file whose first link is in the root.
  jobj_inode* h = mk(root, "h", 0x81A4);
  // A now holds a, b and hl, while B holds b and c. The name b is in both, so the exchange has to
  // handle a collision as well as plain moves.
  ASSERT_EQ(fs_link_create(v_, h, A, "hl"), 0);
  ASSERT_EQ(fs_exchange_dir_entries(v_, A, B), 0);
  auto id_in = [&](jobj_inode* d, const char* name) -> uint64_t {
    // Gives 0 for a name that is not there, so one comparison can check either the object or its
    // absence.
    uint64_t id = 0, sib = 0;
    return fs_lookup_drec_file_id(v_, d, name, 0, &id, &sib) == 0 ? id : 0;
  };
  EXPECT_EQ(id_in(A, "a"), 0u);
  EXPECT_EQ(id_in(A, "b"), bb->obj_id);
  EXPECT_EQ(id_in(A, "c"), bc->obj_id);
  EXPECT_EQ(id_in(B, "a"), aa->obj_id);
  EXPECT_EQ(id_in(B, "b"), ab->obj_id);
  EXPECT_EQ(id_in(B, "hl"), h->obj_id);
  // Read from the same inodes that were passed in, so the exchange must update the caller's copies
  // too: A goes from 3 entries to 2 and B from 2 to 3.
  EXPECT_EQ(A->nchildren_or_nlink, 2u);
  EXPECT_EQ(B->nchildren_or_nlink, 3u);
  // Each moved object names its new parent.
  const std::pair<jobj_inode*, jobj_inode*> moved[] = {{aa, B}, {ab, B}, {bb, A}, {bc, A}};
  for (const auto& [obj, parent] : moved) {
    // The pointers in the table still describe the objects as they were before the exchange, so
    // each inode is read again by its id.
    jobj_inode* now = fs_get_inode(v_, obj->obj_id);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->parent_id, parent->obj_id) << obj->obj_id;
    jobj_free(now);
  }
  jobj_inode* hn = fs_get_inode(v_, h->obj_id);
  // The first link of h is in the root and did not move, so the inode keeps its parent. The move
  // of the second link shows in its sibling record instead, which must name B.
  EXPECT_EQ(hn->parent_id, VELK_ROOT_DIR_INO);
  {
    uint64_t id = 0, sib = 0;
    ASSERT_EQ(fs_lookup_drec_file_id(v_, B, "hl", 0, &id, &sib), 0);
    ASSERT_NE(sib, 0u);
    jobj_sibling_link* sl = nullptr;
    ASSERT_EQ(lookup_sibling_link(v_, hn, sib, &sl), 0);
    EXPECT_EQ(sl->parent_id, B->obj_id);
    jobj_free(sl);
  }
  jobj_free(hn);
  Remount();
  jobj_inode* A2 = Lookup("A");
  jobj_inode* B2 = Lookup("B");
  EXPECT_EQ(id_in(A2, "c"), bc->obj_id);
  EXPECT_EQ(id_in(B2, "a"), aa->obj_id);
  // Exchanging a directory with itself must succeed without doing anything.
  EXPECT_EQ(fs_exchange_dir_entries(v_, A2, A2), 0);
  for (jobj_inode* x : {A2, B2, A, B, aa, ab, bb, bc, h, root}) jobj_free(x);
  EXPECT_EQ(nx_check(nx_), 0);
}

// Both clones over the blocked-out range point at the same new blocks afterwards.
TEST_F(CloneTest, BlockOutKeepsClonesSharing) {
  // Written first so that the data of "a" is likely to be placed behind it. Its removal then frees
  // six MiB that the moved blocks can use.
  Write("filler", Pattern(6 << 20, 1));
  Write("a", Pattern(200 * 1024 + 5, 2));
  ASSERT_EQ(Clone("a", "b"), 0);
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_remove_name(v_, root, "filler", false, true), 0);
  jobj_free(root);
  Settle();
  // Finds the lowest block used by "a". Starting from the largest value lets the first run replace
  // it.
  uint64_t s = ~0ull;
  for (auto& r : Runs("a")) s = std::min(s, r.first);
  const auto old_runs = Runs("a");
  // Blocks out everything from s upwards, so each block of "a" and of its clone has to move below
  // s.
  ASSERT_EQ(nx_block_out_physical_range(nx_, s, ~0ull), 0);
  const auto ra = Runs("a"), rb = Runs("b");
  // Equal runs show that the shared blocks were moved once for both files; a separate copy for
  // each would give different runs.
  EXPECT_EQ(ra, rb);
  EXPECT_NE(ra, old_runs);
  // first + count is the block just after the run, so being equal to s is still allowed: a run
  // (90, 10) ends at block 99 and fits below s = 100.
  for (auto& r : ra) EXPECT_LE(r.first + r.second, s);
  EXPECT_EQ(Read("a"), Pattern(200 * 1024 + 5, 2));
  EXPECT_EQ(Read("b"), Pattern(200 * 1024 + 5, 2));
  Settle();
  for (auto& r : old_runs) EXPECT_FALSE(Allocated(r.first));
  EXPECT_EQ(nx_check(nx_), 0);
  Remount();
  EXPECT_EQ(Read("b"), Pattern(200 * 1024 + 5, 2));
  EXPECT_EQ(nx_check(nx_), 0);
}

}  // namespace
