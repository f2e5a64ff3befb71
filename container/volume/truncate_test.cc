// Shortening files to a smaller size that is not zero, on a memory disk: a cut inside one
// extent, at an extent's end, across many extents, inside a hole, of a file a snapshot or a
// clone shares, and a growth after the cut. After each cut the file reads its kept bytes,
// its extents tile the allocation with the right hole count, a growth reads zeros past the
// cut, the other holder of shared blocks still reads the old bytes, blocks are neither lost
// nor leaked, and the container check passes after a remount; also on an encrypted volume.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "container/volume/dir_stats.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/phys_ext.h"
#include "container/volume/snapshot.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk_register.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using namespace velk_volume_testing;

enum class Share { kNone, kSnapshot, kClone };

struct Row {
  const char* name;
  // Pieces of data written at their offsets (the rest of the file is holes), then the size.
  std::vector<std::pair<uint64_t, uint64_t>> data;  // offset, length
  uint64_t size;
  uint64_t cut;
  Share share;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class TruncateTest : public VolumeFilesTest, public ::testing::WithParamInterface<Row> {
 protected:
  const char* DevicePrefix() const override { return "truncate-test"; }

  // Writes the row's file and returns its bytes.
  std::string Build(const Row& r) {
    std::string model(r.size, '\0');
    jobj_inode* f = Create("f");
    EXPECT_NE(f, nullptr);
    if (!f) return model;
    uint32_t seed = 7;
    for (auto [off, len] : r.data) {
      const std::string bytes = Pattern(len, seed++);
      uint64_t n = len;
      EXPECT_EQ(fs_write_file(v_, f, off, bytes.data(), &n), 0);
      model.replace(off, len, bytes);
    }
    if (inode_get_dstream(f)->size < r.size) {
      EXPECT_EQ(fs_extend_file(v_, f, r.size), 0);
    }
    jobj_free(f);
    return model;
  }
  int Cut(const std::string& name, uint64_t size) {
    jobj_inode* f = Lookup(name);
    if (!f) return ORV_ENOENT;
    const int err = fs_truncate_file(v_, f, size);
    jobj_free(f);
    return err;
  }
  // The extents of a file tile [0, allocated size), its counted bytes are its data extents,
  // and the allocation ends at the block after the size.
  void ExpectTiled(const std::string& name) {
    jobj_inode* f = Lookup(name);
    ASSERT_NE(f, nullptr);
    dstream* ds = inode_get_dstream(f);
    ASSERT_NE(ds, nullptr);
    std::vector<jobj_file_extent*> list;
    fs_collect_extents(v_, f->private_id, &list);
    uint64_t at = 0, data = 0;
    for (auto* e : list) {
      EXPECT_EQ(e->logical_addr, at);
      at += e->length;
      if (e->phys_block_num) data += e->length;
      jobj_free(e);
    }
    EXPECT_EQ(ds->alloced_size, at);
    EXPECT_EQ(ds->alloced_size, (ds->size + kBs - 1) / kBs * kBs);
    EXPECT_EQ(inode_counted_size(f), data);
    jobj_free(f);
  }
  // The bytes after the size inside the last block are zeros on the device itself, so that no
  // later growth, however it reaches them, can show the cut-off data.
  void ExpectZeroTail(const std::string& name, uint64_t size) {
    if (size % kBs == 0) return;
    jobj_inode* f = Lookup(name);
    ASSERT_NE(f, nullptr);
    const uint64_t lb = size / kBs * kBs;
    std::vector<jobj_file_extent*> list;
    fs_collect_extents(v_, f->private_id, &list);
    for (auto* e : list) {
      if (e->phys_block_num && e->logical_addr <= lb && lb < e->logical_addr + e->length) {
        std::string blk(kBs, 'x');
        ASSERT_EQ(fs_read_data_blocks(v_, e->phys_block_num + (lb - e->logical_addr) / kBs, 1,
                                      blk.data(), e->crypto_id),
                  0);
        EXPECT_TRUE(blk.substr(size % kBs) == std::string(kBs - size % kBs, '\0'))
            << "old bytes after the new end of " << name;
      }
      jobj_free(e);
    }
    jobj_free(f);
  }
  // Every block an extent maps is in the extent-reference tree, and nothing more (no snapshot).
  void ExpectBlocksAccounted() {
    uint64_t mapped = 0;
    for (const char* n : {"f", "g"})
      for (auto& r : Runs(n)) mapped += r.second;
    uint64_t refs = 0;
    for (uint64_t b = 1; b < nx_->nx_sb->nx_block_count;) {
      phys_ext p{};
      if (lookup_phys_extent(v_, EXTENTREF_TREE, b, &p) == 0) {
        refs += (p.start + p.len - b) * static_cast<uint64_t>(p.refcnt);
        b = p.start + p.len;
      } else {
        b++;
      }
    }
    EXPECT_EQ(mapped, refs);
  }
};

constexpr uint64_t B = kBs;

// Alternating one-block runs of data and holes over 80 blocks: 80 extents.
std::vector<std::pair<uint64_t, uint64_t>> Striped() {
  std::vector<std::pair<uint64_t, uint64_t>> d;
  for (uint64_t b = 0; b < 80; b += 2) d.push_back({b * B, B});
  return d;
}

TEST_P(TruncateTest, ShrinkKeepsTheHeadAndReleasesTheRest) {
  const Row& r = GetParam();
  const std::string model = Build(r);
  const std::string kept = model.substr(0, r.cut);
  uint64_t snap = 0;
  if (r.share == Share::kSnapshot) {
    int err = -1;
    jobj_snap_metadata* sm = clone_fs(v_, "s", 1, &err);
    ASSERT_EQ(err, 0);
    ASSERT_NE(sm, nullptr);
    snap = sm->obj_id;
    jobj_free(sm);
  } else if (r.share == Share::kClone) {
    ASSERT_EQ(Clone("f", "g"), 0);
  }
  Settle();
  const uint64_t free_before = FreeCount();
  ASSERT_EQ(Cut("f", r.cut), 0);
  EXPECT_EQ(Read("f"), kept);
  ExpectTiled("f");
  ExpectZeroTail("f", r.cut);
  if (r.share == Share::kClone) {
    EXPECT_EQ(Read("g"), model);
  }
  if (r.share == Share::kNone) ExpectBlocksAccounted();
  Settle();
  // Blocks past the cut come back unless a snapshot or the clone still holds them.
  uint64_t dropped = 0;  // data blocks past the block that holds the new end
  for (auto [off, len] : r.data)
    for (uint64_t b = off / B; b < (off + len + B - 1) / B; b++) dropped += b * B >= r.cut + B;
  if (r.share == Share::kNone && dropped > 1) {
    EXPECT_GT(FreeCount(), free_before);
  } else if (r.share != Share::kNone) {
    EXPECT_LE(FreeCount(), free_before);
  }

  // Grown again, the cut-off bytes read as zeros.
  jobj_inode* f = Lookup("f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fs_extend_file(v_, f, r.size), 0);
  jobj_free(f);
  std::string grown = kept;
  grown.resize(r.size, '\0');
  EXPECT_TRUE(Read("f") == grown);
  // And a write past the cut does not bring them back either.
  f = Lookup("f");
  uint64_t one = 1;
  ASSERT_EQ(fs_write_file(v_, f, r.size + 3, "x", &one), 0);
  jobj_free(f);
  grown += std::string(3, '\0') + "x";
  EXPECT_TRUE(Read("f") == grown);

  Remount();
  EXPECT_TRUE(Read("f") == grown);
  if (r.share == Share::kClone) {
    EXPECT_EQ(Read("g"), model);
    ASSERT_EQ(Cut("g", r.cut), 0);  // the clone, once shortened itself
    EXPECT_EQ(Read("g"), kept);
    ExpectTiled("g");
    ExpectZeroTail("g", r.cut);
    EXPECT_EQ(Read("f"), grown);
  }
  if (r.share != Share::kSnapshot) ExpectBlocksAccounted();
  EXPECT_EQ(nx_check(nx_), 0);
  if (r.share == Share::kSnapshot) {
    v_->read_xid = snap;
    EXPECT_TRUE(Read("f") == model);
    v_->read_xid = 0;
  }
  // Deleting everything leaves no block behind (a snapshot keeps its own).
  if (r.share != Share::kSnapshot) {
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    ASSERT_EQ(fs_remove_name(v_, root, "f", false, false), 0);
    if (r.share == Share::kClone) {
      ASSERT_EQ(fs_remove_name(v_, root, "g", false, false), 0);
    }
    jobj_free(root);
    cleanup_purgatory_dir(v_);
    EXPECT_EQ(v_->sb->velk_total_blocks_alloced, v_->sb->velk_total_blocks_freed);
  }
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TruncateTest,
    ::testing::Values(
        Row{"InsideOneExtent", {{0, 20 * B}}, 20 * B, 7 * B + 1001, Share::kNone},
        Row{"InsideTheFirstBlock", {{0, 3 * B}}, 3 * B, 1, Share::kNone},
        Row{"AtAnExtentsEnd", {{0, 2 * B}, {4 * B, 2 * B}}, 6 * B, 2 * B, Share::kNone},
        Row{"AtAHolesEnd", {{0, 2 * B}, {4 * B, 2 * B}}, 6 * B, 4 * B, Share::kNone},
        Row{"InsideAHole", {{0, 2 * B}, {4 * B, 2 * B}}, 6 * B, 3 * B + 5, Share::kNone},
        Row{"InsideATrailingHole", {{0, 2 * B}}, 40 * B, 9 * B + 17, Share::kNone},
        Row{"AcrossManyExtents", Striped(), 80 * B, 9 * B + 300, Share::kNone},
        Row{"UnalignedOldSize", {{0, 9 * B + 123}}, 9 * B + 123, 4 * B + 7, Share::kNone},
        Row{"SharedWithASnapshot", Striped(), 80 * B, 11 * B + 9, Share::kSnapshot},
        Row{"SnapshotCutAtABlock", {{0, 30 * B}}, 30 * B, 12 * B, Share::kSnapshot},
        Row{"SharedWithAClone", Striped(), 80 * B, 11 * B + 9, Share::kClone},
        Row{"CloneCutInsideAnExtent", {{0, 30 * B}}, 30 * B, 12 * B + 2000, Share::kClone}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// On an encrypted volume the moved last block is written under the extent's crypto id: the
// file reads its kept bytes and zeros after a growth, also after a remount.
TEST_F(TruncateTest, EncryptedVolumeReadsTheKeptBytes) {
  FormatEncrypted();
  if (HasFatalFailure()) return;
  const Row r{"", Striped(), 80 * B, 21 * B + 77, Share::kNone};
  const std::string model = Build(r);
  ASSERT_EQ(Cut("f", r.cut), 0);
  std::string kept = model.substr(0, r.cut);
  EXPECT_TRUE(Read("f") == kept);
  ExpectTiled("f");
  jobj_inode* f = Lookup("f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fs_extend_file(v_, f, r.cut + B), 0);
  jobj_free(f);
  kept.resize(r.cut + B, '\0');
  Remount();
  EXPECT_TRUE(Read("f") == kept);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_F(TruncateTest, RefusesGrowthDirectoriesAndReadOnlyVolumes) {
  Write("f", Pattern(3 * B, 1));
  EXPECT_EQ(Cut("f", 3 * B), ORV_EINVAL);
  EXPECT_EQ(Cut("f", 4 * B), ORV_EINVAL);
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  EXPECT_EQ(fs_truncate_file(v_, root, 1), ORV_EINVAL);
  jobj_free(root);
  v_->readonly = 1;
  EXPECT_EQ(Cut("f", 5), ORV_EROFS);
  v_->readonly = 0;
  EXPECT_EQ(Read("f"), Pattern(3 * B, 1));
}

}  // namespace
