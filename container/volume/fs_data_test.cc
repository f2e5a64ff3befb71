// File data on a mounted volume, on 4 KiB and 16 KiB blocks: random writes, truncations and
// deletes against a model of every file's bytes (checked after each batch and after each
// remount, with no block left behind at the end), and the edge cases of space for writes,
// copy-on-write, stream reads, private blocks, streamed attributes, the purgatory and
// directory sizes.
#include "container/volume/fs_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/peer_ops.h"
#include "container/mount/nx_mount.h"
#include "container/mount/nx_options.h"
#include "container/testdev/testdev_registry.h"
#include "container/volume/dir_stats.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/phys_ext.h"
#include "container/volume/testing/new_volume.h"
#include "container/volume/testing/volume_files_fixture.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/velk_register.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

// The volume layer, registered before any container is formatted or mounted.
[[maybe_unused]] const bool g_volume_layer = (velk_register_all(), true);

using velk_testdev::MemDisk;

class FileDataTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    bs_ = GetParam();
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test)
      if (c == '/') c = '_';
    dev_ = "/dev/velk-data-test-" + std::to_string(bs_) + "-" + test;
    velk_testdev::RegisterDevice(dev_.c_str(), MemDisk::Create(64ull * 1024 * 1024 / bs_, bs_));
    nx_format_options fo;
    nx_format_options_parse(nullptr, &fo);
    fo.block_size = bs_;
    ASSERT_EQ(nx_format(dev_.c_str(), &fo, nullptr, &nx_), 0);
    ASSERT_EQ(velk_volume_testing::NewVolume(nx_, nullptr, &vol_), 0);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
  }
  void TearDown() override {
    if (v_) velk_unmount(v_);
    if (nx_) nx_unmount(nx_);
    velk_testdev::UnregisterDevice(dev_.c_str());
  }
  void Remount() {
    velk_unmount(v_);
    nx_unmount(nx_);
    v_ = nullptr;
    nx_ = nullptr;
    nx_mount_options mo;
    nx_mount_options_parse(nullptr, &mo);
    ASSERT_EQ(nx_mount(dev_.c_str(), &mo, &nx_), 0);
    ASSERT_EQ(velk_mount(nx_, vol_, nullptr, &v_), 0);
    cleanup_purgatory_dir(v_);
  }
  jobj_inode* Create(const std::string& name, uint16_t mode = 0x81A4) {
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    fs_create_request r{};
    r.velk = v_;
    r.parent = root;
    r.name = name.c_str();
    r.mode = mode;
    EXPECT_EQ(fs_obj_create_do(&r), 0);
    jobj_free(root);
    return r.out;
  }
  jobj_inode* Lookup(const std::string& name) {
    jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
    uint64_t id = 0, sib = 0;
    int err = fs_lookup_drec_file_id(v_, root, name.c_str(), 0, &id, &sib);
    jobj_free(root);
    return err ? nullptr : fs_get_inode(v_, id);
  }
  int Write(jobj_inode* f, uint64_t off, const std::string& data) {
    uint64_t n = data.size();
    int err = fs_write_file(v_, f, off, data.data(), &n);
    if (!err && n != data.size()) return ORV_EIO;
    return err;
  }
  std::string Read(jobj_inode* f, uint64_t off, uint32_t count) {
    dstream* ds = inode_get_dstream(f);
    if (!ds) return "";
    std::string out(count, '\0');
    uint32_t got = 0;
    EXPECT_EQ(fs_read_stream(v_, f->private_id, ds->size, off, out.data(), count, &got), 0);
    out.resize(got);
    return out;
  }
  std::string ReadAll(jobj_inode* f) {
    dstream* ds = inode_get_dstream(f);
    return ds ? Read(f, 0, static_cast<uint32_t>(ds->size)) : "";
  }
  std::vector<jobj_file_extent> Extents(uint64_t stream) {
    std::vector<jobj_file_extent*> list;
    fs_collect_extents(v_, stream, &list);
    std::vector<jobj_file_extent> out;
    for (auto* e : list) {
      out.push_back(*e);
      jobj_free(e);
    }
    return out;
  }
  // Blocks recorded in the extent-reference tree.
  uint64_t PhysBlocks() {
    uint64_t total = 0;
    for (uint64_t b = 1; b < nx_->nx_sb->nx_block_count;) {
      phys_ext p{};
      if (lookup_phys_extent(v_, EXTENTREF_TREE, b, &p) == 0) {
        total += p.start + p.len - b;
        b = p.start + p.len;
      } else {
        b++;
      }
    }
    return total;
  }
  uint64_t Available() { return velk_volume_testing::VolumeFreeBlocks(v_); }

  uint32_t bs_ = 4096;
  std::string dev_;
  nx_t* nx_ = nullptr;
  velk_t* v_ = nullptr;
  uint64_t vol_ = 0;
};

std::string Random(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 255 + 1);
  return s;
}

TEST_P(FileDataTest, RandomWritesTruncatesAndDeletesMatchAModel) {
  std::mt19937_64 rng(bs_);
  std::map<std::string, std::string> model;
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f"};
  auto check_all = [&](const char* when) {
    for (const auto& [name, bytes] : model) {
      SCOPED_TRACE(testing::Message() << when << " file " << name);
      jobj_inode* f = Lookup(name);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(inode_get_dstream(f) ? inode_get_dstream(f)->size : 0, bytes.size());
      EXPECT_TRUE(ReadAll(f) == bytes);
      // The extents tile the allocation from 0, and the sparse count is exactly its holes.
      uint64_t at = 0, data = 0;
      for (const jobj_file_extent& e : Extents(f->private_id)) {
        EXPECT_EQ(e.logical_addr, at);
        at += e.length;
        if (e.phys_block_num) data += e.length;
      }
      if (dstream* ds = inode_get_dstream(f)) {
        EXPECT_EQ(ds->alloced_size, at);
        EXPECT_GE(ds->alloced_size, ds->size);
      }
      EXPECT_EQ(inode_counted_size(f), data);
      if (bytes.size() > 10) {
        const uint64_t off = rng() % bytes.size();
        EXPECT_EQ(Read(f, off, 5000), bytes.substr(off, 5000));
      }
      jobj_free(f);
    }
  };
  for (int batch = 0; batch < 8; batch++) {
    for (int op = 0; op < 30; op++) {
      const std::string& name = names[rng() % names.size()];
      const int kind = static_cast<int>(rng() % 10);
      jobj_inode* f = Lookup(name);
      if (!f) {
        f = Create(name);
        ASSERT_NE(f, nullptr);
        model[name];
      }
      std::string& m = model[name];
      if (kind < 7) {
        // Dense, appending, sparse, unaligned, 1-byte and block-edge writes.
        uint64_t off = 0;
        switch (rng() % 5) {
          case 0:
            off = m.empty() ? 0 : rng() % m.size();
            break;
          case 1:
            off = m.size();
            break;
          case 2:
            off = m.size() + rng() % (5 * bs_) + bs_;
            break;
          case 3:
            off = (rng() % 8 + 1) * bs_ - (rng() % 2);
            break;
          default:
            off = rng() % (3 * bs_);
            break;
        }
        static const uint64_t lens[] = {1, 7, 4095, 4096, 4097, 16383, 16385, 70000};
        const uint64_t len = (rng() % 3 == 0) ? lens[rng() % 8] : rng() % (2 * bs_) + 1;
        const std::string data = Random(rng, len);
        ASSERT_EQ(Write(f, off, data), 0);
        if (m.size() < off + len) m.resize(off + len, '\0');
        m.replace(off, len, data);
      } else if (kind == 7) {
        ASSERT_EQ(fs_truncate_to_zero(v_, f), 0);
        m.clear();
      } else if (kind == 8) {
        const uint64_t to = m.size() + rng() % (4 * bs_);
        ASSERT_EQ(fs_extend_file(v_, f, to), 0);
        m.resize(to, '\0');
      } else {
        jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
        ASSERT_EQ(fs_remove_name(v_, root, name.c_str(), false, false), 0);
        jobj_free(root);
        model.erase(name);
      }
      jobj_free(f);
    }
    check_all("after a batch");
    if (batch % 2 == 1) {
      Remount();
      check_all("after a remount");
      EXPECT_EQ(nx_check(nx_), 0);
    }
  }
  // Everything deleted and the purgatory released, no data block is left.
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  for (const auto& [name, bytes] : model)
    ASSERT_EQ(fs_remove_name(v_, root, name.c_str(), false, false), 0);
  jobj_free(root);
  cleanup_purgatory_dir(v_);
  EXPECT_EQ(PhysBlocks(), 0u);
  EXPECT_EQ(v_->sb->velk_total_blocks_alloced, v_->sb->velk_total_blocks_freed);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_P(FileDataTest, OneByteAtZeroTakesOneZeroFilledBlock) {
  jobj_inode* f = Create("one");
  ASSERT_EQ(Write(f, 0, "x"), 0);
  dstream* ds = inode_get_dstream(f);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->size, 1u);
  EXPECT_EQ(ds->alloced_size, bs_);
  auto ext = Extents(f->private_id);
  ASSERT_EQ(ext.size(), 1u);
  std::vector<uint8_t> blk(bs_);
  ASSERT_EQ(fs_read_data_blocks(v_, ext[0].phys_block_num, 1, blk.data(), 0), 0);
  EXPECT_EQ(blk[0], 'x');
  for (uint32_t i = 1; i < bs_; i++) ASSERT_EQ(blk[i], 0) << i;
  EXPECT_EQ(PhysBlocks(), 1u);
  jobj_free(f);
}

TEST_P(FileDataTest, ReadsStopAtTheEndAndHolesReadAsZeros) {
  jobj_inode* f = Create("sparse");
  ASSERT_EQ(Write(f, 3 * bs_ + 10, "tail"), 0);  // three blocks of hole first
  dstream* ds = inode_get_dstream(f);
  EXPECT_EQ(ds->size, 3 * bs_ + 14);
  // The gap is one hole record; the stream counts its bytes as sparse.
  auto ext = Extents(f->private_id);
  ASSERT_EQ(ext.size(), 2u);
  EXPECT_EQ(ext[0].phys_block_num, 0u);
  EXPECT_EQ(ext[0].length, 3u * bs_);
  EXPECT_TRUE(f->internal_flags & INODE_IS_SPARSE);
  EXPECT_EQ(inode_counted_size(f), bs_);
  EXPECT_EQ(Read(f, ds->size - 5, 10), std::string("\0tail", 5));
  EXPECT_EQ(Read(f, 0, 10), std::string(10, '\0'));
  // Filling the middle of the hole splits it around one new block.
  ASSERT_EQ(Write(f, bs_ + 1, "mid"), 0);
  ext = Extents(f->private_id);
  ASSERT_EQ(ext.size(), 4u);
  EXPECT_EQ(ext[1].phys_block_num != 0, true);
  EXPECT_EQ(inode_counted_size(f), 2u * bs_);
  std::string want(3 * bs_ + 14, '\0');
  want.replace(bs_ + 1, 3, "mid");
  want.replace(3 * bs_ + 10, 4, "tail");
  EXPECT_TRUE(ReadAll(f) == want);
  // A read from the middle of one block into the next.
  EXPECT_EQ(Read(f, bs_ - 2, 6), std::string("\0\0\0mid", 6));
  Remount();
  jobj_free(f);
  f = Lookup("sparse");
  EXPECT_TRUE(ReadAll(f) == want);
  // Truncation to zero takes the holes' count with the extents.
  ASSERT_EQ(fs_truncate_to_zero(v_, f), 0);
  EXPECT_FALSE(f->internal_flags & INODE_IS_SPARSE);
  EXPECT_TRUE(Extents(f->private_id).empty());
  jobj_free(f);
}

TEST_P(FileDataTest, ASizePastTheLastExtentReadsZerosThere) {
  // A stream whose size lies far past its one extent (as another tool may leave it): the
  // tail past the extents is a hole, read as zeros, never a failed look-up.
  jobj_inode* f = Create("short");
  ASSERT_EQ(Write(f, 0, "data"), 0);
  const uint64_t claimed = 0xff000000000000ull;
  struct Case {
    uint64_t off;
    uint32_t count;
    std::string want;
  };
  const Case cases[] = {
      {bs_, 16, std::string(16, '\0')},                // wholly past the extent
      {claimed - 8, 16, std::string(8, '\0')},         // near the claimed end
      {2, 8, std::string("ta\0\0\0\0\0\0", 8)},        // across the extent's end (a block)
      {bs_ - 2, 2 * bs_, std::string(2 * bs_, '\0')},  // from inside the block's zero tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    std::string out(c.count, 'x');
    uint32_t got = 0;
    EXPECT_EQ(fs_read_stream(v_, f->private_id, claimed, c.off, out.data(), c.count, &got), 0);
    out.resize(got);
    EXPECT_TRUE(out == c.want);
  }
  // A stream without any extent reads as one hole.
  jobj_inode* e = Create("empty");
  std::string out(32, 'x');
  uint32_t got = 0;
  EXPECT_EQ(fs_read_stream(v_, e->private_id, 1ull << 40, 4096, out.data(), 32, &got), 0);
  EXPECT_EQ(got, 32u);
  EXPECT_TRUE(out == std::string(32, '\0'));
  jobj_free(e);
  jobj_free(f);
}

TEST_P(FileDataTest, GrowingWithoutDataOnlyMovesTheHole) {
  jobj_inode* f = Create("grow");
  ASSERT_EQ(Write(f, 0, std::string(100, 'a')), 0);
  const uint64_t before = PhysBlocks();
  ASSERT_EQ(fs_extend_file(v_, f, 10 * bs_ + 5), 0);
  EXPECT_EQ(PhysBlocks(), before);
  ASSERT_EQ(fs_extend_file(v_, f, 20 * bs_), 0);
  auto ext = Extents(f->private_id);
  ASSERT_EQ(ext.size(), 2u);  // the trailing hole grew instead of a new one
  EXPECT_EQ(ext[1].length, 19u * bs_);
  std::string want(20 * bs_, '\0');
  want.replace(0, 100, std::string(100, 'a'));
  EXPECT_TRUE(ReadAll(f) == want);
  jobj_free(f);
}

TEST_P(FileDataTest, BlocksTakenButNotFilledReadAsZerosLater) {
  // A write that took blocks past the size and stopped (as on a shortage of space) leaves
  // them with old contents; a later write or growth beyond them must show zeros there.
  jobj_inode* f = Create("taken");
  ASSERT_EQ(Write(f, 0, std::string(100, 'a')), 0);
  stream_ref s = stream_of_inode(v_, f);
  uint64_t got = 0;
  ASSERT_EQ(alloc_space_for_write(&s, 0, 100, 3 * bs_, &got, 0), 0);
  EXPECT_EQ(inode_get_dstream(f)->alloced_size, 4u * bs_);
  EXPECT_EQ(inode_get_dstream(f)->size, 100u);
  // Old contents in every block past the first 100 bytes.
  for (const jobj_file_extent& e : Extents(f->private_id)) {
    for (uint64_t b = 0; b < e.length / bs_; b++) {
      std::vector<uint8_t> blk(bs_, 'J');
      if (e.logical_addr + b * bs_ == 0) memset(blk.data(), 'a', 100);
      ASSERT_EQ(fs_write_blocks(v_, e.phys_block_num + b, 1, blk.data(), 0), 0);
    }
  }
  ASSERT_EQ(Write(f, 2 * bs_ + 7, "x"), 0);
  std::string want(2 * bs_ + 8, '\0');
  want.replace(0, 100, std::string(100, 'a'));
  want[2 * bs_ + 7] = 'x';
  EXPECT_TRUE(ReadAll(f) == want);
  ASSERT_EQ(fs_extend_file(v_, f, 6 * bs_), 0);
  want.resize(6 * bs_, '\0');
  EXPECT_TRUE(ReadAll(f) == want);
  jobj_free(f);
}

TEST_P(FileDataTest, WritesRefuseDirectoriesAndReadOnlyVolumes) {
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  uint64_t n = 1;
  EXPECT_EQ(fs_write_file(v_, root, 0, "x", &n), ORV_EINVAL);
  EXPECT_EQ(n, 0u);
  jobj_free(root);
  jobj_inode* f = Create("ro");
  v_->readonly = 1;
  n = 1;
  EXPECT_EQ(fs_write_file(v_, f, 0, "x", &n), ORV_EROFS);
  v_->readonly = 0;
  jobj_free(f);
}

TEST_P(FileDataTest, SharedBlocksAreCopiedBeforeAWrite) {
  jobj_inode* f = Create("cow");
  std::mt19937_64 rng(3);
  const std::string old = Random(rng, 4 * bs_);
  ASSERT_EQ(Write(f, 0, old), 0);
  auto ext = Extents(f->private_id);
  ASSERT_EQ(ext.size(), 1u);
  const uint64_t p = ext[0].phys_block_num;
  // Another user of the blocks (as a clone or a snapshot would be).
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 2, 0, &xid), 0);
  ASSERT_EQ(fs_phys_range_ref(v_, xid, p, 4), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 2, 0, xid), 0);
  uint64_t priv = 9;
  ASSERT_EQ(fs_dstream_private_blocks(v_, f->private_id, &priv), 0);
  EXPECT_EQ(priv, 0u);
  // A write over blocks 1 and 2, unaligned at both ends.
  const std::string data = Random(rng, bs_ + 10);
  ASSERT_EQ(Write(f, bs_ + 5, data), 0);
  std::string want = old;
  want.replace(bs_ + 5, data.size(), data);
  EXPECT_TRUE(ReadAll(f) == want);
  ext = Extents(f->private_id);
  ASSERT_EQ(ext.size(), 3u);
  EXPECT_EQ(ext[0].phys_block_num, p);
  EXPECT_NE(ext[1].phys_block_num, p + 1);
  EXPECT_EQ(ext[1].length, 2u * bs_);
  EXPECT_EQ(ext[2].phys_block_num, p + 3);
  // The old blocks keep the old bytes and one reference less.
  std::vector<uint8_t> blk(bs_);
  ASSERT_EQ(fs_read_data_blocks(v_, p + 1, 1, blk.data(), 0), 0);
  EXPECT_EQ(std::string(blk.begin(), blk.end()), old.substr(bs_, bs_));
  phys_ext pe{};
  ASSERT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, p + 1, &pe), 0);
  EXPECT_EQ(pe.refcnt, 1);
  ASSERT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, p, &pe), 0);
  EXPECT_EQ(pe.refcnt, 2);
  ASSERT_EQ(fs_dstream_private_blocks(v_, f->private_id, &priv), 0);
  EXPECT_EQ(priv, 2u);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
  jobj_free(f);
}

TEST_P(FileDataTest, PrivateBlocksOfASharedStreamAreNone) {
  jobj_inode* f = Create("priv");
  ASSERT_EQ(Write(f, 0, std::string(3 * bs_, 'p')), 0);
  uint64_t n = 0;
  ASSERT_EQ(fs_dstream_private_blocks(v_, f->private_id, &n), 0);
  EXPECT_EQ(n, 3u);
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 2, 0, &xid), 0);
  uint32_t old = 0;
  ASSERT_EQ(increment_dstream_id_refcnt(v_, f->private_id, &old, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 2, 0, xid), 0);
  ASSERT_EQ(fs_dstream_private_blocks(v_, f->private_id, &n), 0);
  EXPECT_EQ(n, 0u);
  jobj_free(f);
}

TEST_P(FileDataTest, WritesKeepTheLastPercentOfTheVolumeFree) {
  jobj_inode* f = Create("fill");
  const std::string chunk(256 * 1024, 'f');
  uint64_t off = 0;
  int err = 0;
  for (int i = 0; i < 1000 && !err; i++) {
    err = Write(f, off, chunk);
    off += chunk.size();
  }
  EXPECT_EQ(err, ORV_ENOSPC);
  uint64_t total = nx_->nx_sb->nx_block_count;
  EXPECT_GE(Available(), std::min<uint64_t>(total / 100, 0x1400000 / bs_));
  // What was written before the refusal reads back, and the space comes back on truncation.
  dstream* ds = inode_get_dstream(f);
  EXPECT_GT(ds->size, 0u);
  EXPECT_EQ(Read(f, ds->size - 10, 10), std::string(10, 'f'));
  // On 4 KiB blocks the reserve (1 % of 16384 blocks) holds a removal batch; on the 4096
  // blocks of the 16 KiB volume it holds less than one, so only the refusal is checked there.
  const int t = fs_truncate_to_zero(v_, f);
  if (bs_ == 4096) {
    EXPECT_EQ(t, 0);
    EXPECT_EQ(PhysBlocks(), 0u);
  } else {
    EXPECT_TRUE(t == 0 || t == ORV_ENOSPC) << t;
  }
  jobj_free(f);
}

TEST_P(FileDataTest, LargeAttributesLiveInStreamsAndAreReleased) {
  jobj_inode* f = Create("attrs");
  std::mt19937_64 rng(5);
  const std::string small = Random(rng, 3804), big = Random(rng, 70000);
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 40, &xid), 0);
  ASSERT_EQ(fs_set_xattr(v_, f->obj_id, "user.small", small.data(), 3804, xid), 0);
  ASSERT_EQ(fs_set_xattr(v_, f->obj_id, "user.big", big.data(), 70000, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 40, xid), 0);
  const uint64_t blocks = (70000 + bs_ - 1) / bs_;
  EXPECT_EQ(PhysBlocks(), blocks);
  Remount();
  std::string back;
  ASSERT_EQ(fs_read_xattr(v_, f->obj_id, "user.small", &back), 0);
  EXPECT_TRUE(back == small);
  ASSERT_EQ(fs_read_xattr(v_, f->obj_id, "user.big", &back), 0);
  EXPECT_TRUE(back == big);
  // A clone of the attributes shares the stream's blocks.
  jobj_inode* g = Create("attrs2");
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
  ASSERT_EQ(clone_xattrs(v_, f, g->obj_id, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  ASSERT_EQ(fs_read_xattr(v_, g->obj_id, "user.big", &back), 0);
  EXPECT_TRUE(back == big);
  EXPECT_EQ(PhysBlocks(), blocks);
  jobj_xattr* x = nullptr;
  ASSERT_EQ(fs_lookup_xattr(v_, g->obj_id, nullptr, "user.big", &x), 0);
  uint8_t st[48];
  ASSERT_EQ(xattr_get_dstream(x, st), 0);
  jobj_free(x);
  uint64_t clone_stream = 0;
  memcpy(&clone_stream, st, 8);
  auto ext = Extents(clone_stream);
  ASSERT_FALSE(ext.empty());
  phys_ext pe{};
  ASSERT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, ext[0].phys_block_num, &pe), 0);
  EXPECT_EQ(pe.refcnt, 2);
  // Replacing and removing release the streams.
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
  ASSERT_EQ(fs_set_xattr(v_, f->obj_id, "user.big", "tiny", 4, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  ASSERT_EQ(fs_remove_xattr(v_, g->obj_id, nullptr, "user.big", 0, 0), 0);
  EXPECT_EQ(PhysBlocks(), 0u);
  EXPECT_TRUE(Extents(clone_stream).empty());
  EXPECT_EQ(v_->sb->velk_total_blocks_alloced, v_->sb->velk_total_blocks_freed);
  Remount();
  EXPECT_EQ(nx_check(nx_), 0);
  jobj_free(f);
  jobj_free(g);
}

TEST_P(FileDataTest, AFailingExtentCopyTakesBackItsCopies) {
  jobj_inode* f = Create("src");
  ASSERT_EQ(Write(f, 0, std::string(2 * bs_, 's')), 0);
  // A second extent whose blocks have no reference record: raising them is refused.
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
  jobj_file_extent bad{};
  bad.type = J_FILE_EXTENT;
  bad.kind = JK_NEW;
  bad.len = sizeof bad;
  bad.obj_id = f->private_id;
  bad.logical_addr = 2 * bs_;
  bad.phys_block_num = nx_->nx_sb->nx_block_count - 10;
  bad.length = bs_;
  ASSERT_EQ(insert_jobj(v_, FS_TREE, &bad, xid), 0);
  const uint64_t to = fs_next_obj_id(v_);
  EXPECT_NE(copy_stream_extents(v_, f->private_id, to, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  EXPECT_TRUE(Extents(to).empty());
  auto ext = Extents(f->private_id);
  ASSERT_FALSE(ext.empty());
  phys_ext pe{};
  ASSERT_EQ(lookup_phys_extent(v_, EXTENTREF_TREE, ext[0].phys_block_num, &pe), 0);
  EXPECT_EQ(pe.refcnt, 1);
  jobj_free(f);
}

TEST_P(FileDataTest, PurgatoryReleasesDeletedFilesAndDropsDanglingEntries) {
  jobj_inode* f = Create("gone");
  ASSERT_EQ(Write(f, 0, std::string(5 * bs_, 'g')), 0);
  jobj_free(f);
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_remove_name(v_, root, "gone", false, false), 0);
  jobj_free(root);
  EXPECT_EQ(PhysBlocks(), 5u);
  // An entry whose inode is gone, and a clone this mount is still making.
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_CREATE, 4, 0, &xid), 0);
  for (auto [name, id] : {std::pair<const char*, uint64_t>{"0x999-dead", 0x999},
                          {"clone-0x40", fs_next_obj_id(v_)}}) {
    jobj_drec* d = nullptr;
    ASSERT_EQ(jobj_alloc_drec(v_, JK_NEW, name, 0, VELK_PRIV_DIR_INO, id, &d), 0);
    d->flags = 8;
    ASSERT_EQ(insert_jobj(v_, FS_TREE, d, xid), 0);
    jobj_free(d);
  }
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_CREATE, 4, 0, xid), 0);
  purgatory_ctx c{};
  ASSERT_EQ(cleanup_purgatory_dir_counts(v_, &c), 0);
  EXPECT_EQ(c.released, 1u);
  EXPECT_EQ(c.dangling, 2u - 1u);
  EXPECT_EQ(c.failed, 0u);
  EXPECT_EQ(PhysBlocks(), 0u);
  jobj_drec* d = nullptr;
  EXPECT_EQ(fs_lookup_drec(v_, VELK_PRIV_DIR_INO, "clone-0x40", 0, nullptr, nullptr, &d), 0);
  jobj_free(d);
  EXPECT_EQ(fs_lookup_drec(v_, VELK_PRIV_DIR_INO, "0x999-dead", 0, nullptr, nullptr, &d),
            ORV_ENOENT);
}

TEST_P(FileDataTest, PurgatoryKeepsTheDataOfAFileLinkedFromOutside) {
  // A deleted directory holds a file with one more link elsewhere, and a file of its own.
  jobj_inode* top = Create("top", 0x41ED);
  auto make = [&](const char* name, char fill) {
    fs_create_request r{};
    r.velk = v_;
    r.parent = top;
    r.name = name;
    r.mode = 0x81A4;
    EXPECT_EQ(fs_obj_create_do(&r), 0);
    EXPECT_EQ(Write(r.out, 0, std::string(3 * bs_, fill)), 0);
    return r.out;
  };
  jobj_inode* shared = make("shared", 's');
  jobj_inode* own = make("own", 'o');
  jobj_inode* root = fs_get_inode(v_, VELK_ROOT_DIR_INO);
  ASSERT_EQ(fs_link_create(v_, shared, root, "outside"), 0);
  jobj_free(shared);
  jobj_free(own);
  EXPECT_EQ(PhysBlocks(), 6u);
  // The directory leaves the tree whole and waits in the purgatory.
  uint64_t xid = 0;
  ASSERT_EQ(fs_tx_enter(v_, FS_TX_DELETE, 4, 0, &xid), 0);
  jobj_drec* d = nullptr;
  ASSERT_EQ(fs_lookup_drec(v_, VELK_ROOT_DIR_INO, "top", 0, nullptr, nullptr, &d), 0);
  ASSERT_EQ(remove_dir_entry(v_, root, top, d, xid), 0);
  jobj_free(d);
  ASSERT_EQ(insert_purgatory_entry(v_, top, root, xid), 0);
  ASSERT_EQ(fs_tx_leave(v_, FS_TX_DELETE, 4, 0, xid), 0);
  jobj_free(top);
  jobj_free(root);
  cleanup_purgatory_dir(v_);
  // Only the directory's own file lost its data.
  EXPECT_EQ(PhysBlocks(), 3u);
  jobj_inode* o = Lookup("outside");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->nchildren_or_nlink, 1u);
  EXPECT_TRUE(ReadAll(o) == std::string(3 * bs_, 's'));
  jobj_free(o);
  Remount();
  o = Lookup("outside");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(ReadAll(o) == std::string(3 * bs_, 's'));
  jobj_free(o);
  EXPECT_EQ(nx_check(nx_), 0);
}

TEST_P(FileDataTest, DirectorySizesCountAllocatedBytesLessHoles) {
  jobj_inode* top = Create("top", 0x41ED);
  // A file of three blocks, one of them a hole.
  fs_create_request r{};
  r.velk = v_;
  r.parent = top;
  r.name = "f";
  r.mode = 0x81A4;
  ASSERT_EQ(fs_obj_create_do(&r), 0);
  jobj_inode* f = r.out;
  ASSERT_EQ(Write(f, bs_, std::string(2 * bs_, 'x')), 0);
  uint64_t total = 0, count = 0;
  ASSERT_EQ(fs_calculate_dir_size(v_, top, &total, &count), 0);
  EXPECT_EQ(total, 2u * bs_);
  EXPECT_EQ(count, 1u);
  // Maintained from now on: later writes reach the record directly.
  jobj_free(top);
  top = Lookup("top");
  ASSERT_EQ(set_maintain_dir_size(v_, top), 0);
  jobj_free(top);
  top = Lookup("top");
  EXPECT_TRUE(top->internal_flags & INODE_DIR_STATS_ORIGIN);
  const uint64_t fid = f->obj_id;
  jobj_free(f);
  f = fs_get_inode(v_, fid);
  EXPECT_TRUE(f->internal_flags & INODE_MAINTAIN_DIR_STATS);
  ASSERT_EQ(Write(f, 3 * bs_, std::string(bs_, 'y')), 0);
  ASSERT_EQ(fs_calculate_dir_size(v_, top, &total, &count), 0);
  EXPECT_EQ(total, 3u * bs_);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fs_calculate_dir_size(v_, f, &total, &count), ORV_EINVAL);
  jobj_free(f);
  jobj_free(top);
}

TEST(WorkListTest, GrowsBy128AndPopsLastFirst) {
  worklist wl{};
  for (uint64_t i = 0; i < 300; i++) ASSERT_EQ(worklist_push(&wl, i, i * 2), 0);
  EXPECT_EQ(wl.count, 300);
  EXPECT_EQ(wl.capacity, 384);
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(worklist_pop(&wl, &a, &b));
  EXPECT_EQ(a, 299u);
  EXPECT_EQ(b, 598u);
  worklist_free(&wl);
  EXPECT_FALSE(worklist_pop(&wl, &a, &b));
  // A list at its bound reports 12 instead of growing.
  worklist full{};
  full.capacity = WORKLIST_MAX;
  full.count = WORKLIST_MAX;
  EXPECT_EQ(worklist_push(&full, 1, 2), ORV_ENOMEM);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, FileDataTest, ::testing::Values(4096u, 16384u));

}  // namespace
