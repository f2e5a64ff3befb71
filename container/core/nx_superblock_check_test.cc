/*
 * Tests the superblock and checkpoint map checks on blocks built in memory. Each case starts from
 * a valid block, changes one thing and compares the return code. Where the checksum is not the
 * subject, the block is sealed again after the change, since otherwise the checksum test would
 * answer before the field test under study. The map tests take their ring and xid from the same
 * valid superblock, so its numbers decide which addresses pass.
 */
#include "container/core/nx_superblock_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "container/core/fletcher64.h"
#include "platform/base/errors.h"

namespace {

// Serves as both block size and buffer size, so the checksum of block 0 is verified too.
constexpr uint32_t kBs = 4096;

// The first 8 bytes hold the checksum and the rest is what it covers. Call it after the last
// change to the block.
void seal(std::vector<uint8_t>& b) {
  obj_checksum_set_phys(b.data(), b.data() + 8, b.size() - 8, 0);
}

// A valid superblock: 1024 blocks, descriptor ring 1..8, data ring 9..24.
std::vector<uint8_t> good_sb() {
  std::vector<uint8_t> b(kBs, 0);
  auto* sb = reinterpret_cast<nx_superblock*>(b.data());
  sb->nx_o.o_oid = NX_SUPERBLOCK_OID;
  sb->nx_o.o_type = NX_SUPERBLOCK_TYPE_WORD;
  // good_map copies this xid into its maps, and the agreement test uses a lower one.
  sb->nx_o.o_xid = 7;
  sb->nx_magic = NX_MAGIC;
  sb->nx_block_size = kBs;
  sb->nx_block_count = 1024;
  // This value passes the known-feature mask, so the tests of object ids and run fields apply to
  // the baseline.
  sb->nx_incompatible_features = 2;
  sb->nx_next_oid = 1030;
  sb->nx_next_xid = 8;
  sb->nx_xp_desc_blocks = 8;
  sb->nx_xp_data_blocks = 16;
  sb->nx_xp_desc_base = 1;
  sb->nx_xp_data_base = 9;
  sb->nx_xp_desc_index = 0;
  sb->nx_xp_desc_len = 2;
  // Index 0 and length 2 make blocks 9 and 10 the live data window, which the map tests rely on.
  sb->nx_xp_data_index = 0;
  sb->nx_xp_data_len = 2;
  sb->nx_xp_desc_next = 2;
  sb->nx_xp_data_next = 2;
  sb->nx_spaceman_oid = 1024;
  sb->nx_omap_oid = 100;
  sb->nx_reaper_oid = 1025;
  sb->nx_max_file_systems = 1;
  seal(b);
  return b;
}

// One case: `change` edits a fresh valid superblock, `checkpoint` is passed to the check and
// `expect` is the exact return code.
struct Row {
  const char* name;
  std::function<void(nx_superblock*)> change;
  bool checkpoint;
  int expect;
};

// Limits are tested from both sides where that matters, such as 100 and 101 file systems. The
// literal 92 is the code that nx_corruption_detected returns.
TEST(NxSuperblockSanity, EveryFieldTest) {
  auto none = [](nx_superblock*) {};
  const Row rows[] = {
      {"valid block 0", none, false, 0},
      {"valid checkpoint copy", none, true, 0},
      {"magic", [](nx_superblock* s) { s->nx_magic = 0x4253584f; }, false, ORV_EFTYPE},
      {"oid", [](nx_superblock* s) { s->nx_o.o_oid = 2; }, false, 92},
      {"type", [](nx_superblock* s) { s->nx_o.o_type = 1; }, false, 92},
      {"subtype", [](nx_superblock* s) { s->nx_o.o_subtype = 1; }, false, 92},
      {"block size small", [](nx_superblock* s) { s->nx_block_size = 1024; }, false, 92},
      {"block size big", [](nx_superblock* s) { s->nx_block_size = 131072; }, false, 92},
      {"next oid", [](nx_superblock* s) { s->nx_next_oid = 1023; }, false, 92},
      {"desc base 0", [](nx_superblock* s) { s->nx_xp_desc_base = 0; }, false, 92},
      {"desc base negative", [](nx_superblock* s) { s->nx_xp_desc_base = 1ull << 63; }, false, 92},
      {"desc base beyond", [](nx_superblock* s) { s->nx_xp_desc_base = 1024; }, false, 92},
      {"desc blocks 7", [](nx_superblock* s) { s->nx_xp_desc_blocks = 7; }, false, 92},
      {"desc blocks all", [](nx_superblock* s) { s->nx_xp_desc_blocks = 1024; }, false, 92},
      {"desc next", [](nx_superblock* s) { s->nx_xp_desc_next = 8; }, false, 92},
      {"desc end beyond",
       [](nx_superblock* s) {
         // The base is below 1024, but 1020 + 8 = 1028 passes the container's end. The data ring
         // moves to 1..16 so that the areas do not overlap and only the end test fails.
         s->nx_xp_desc_base = 1020;
         s->nx_xp_data_base = 1;
       },
       false, 92},
      {"data base 0", [](nx_superblock* s) { s->nx_xp_data_base = 0; }, false, 92},
      {"data base negative", [](nx_superblock* s) { s->nx_xp_data_base = ~0ull; }, false, 92},
      {"data base beyond", [](nx_superblock* s) { s->nx_xp_data_base = 2000; }, false, 92},
      {"data blocks 7", [](nx_superblock* s) { s->nx_xp_data_blocks = 7; }, false, 92},
      {"data blocks all", [](nx_superblock* s) { s->nx_xp_data_blocks = 1024; }, false, 92},
      {"data next", [](nx_superblock* s) { s->nx_xp_data_next = 16; }, false, 92},
      {"data end beyond", [](nx_superblock* s) { s->nx_xp_data_base = 1010; }, false, 92},
      {"areas touch", [](nx_superblock* s) { s->nx_xp_data_base = 9; }, false, 0},
      {"areas overlap by one", [](nx_superblock* s) { s->nx_xp_data_base = 8; }, false, 92},
      {"data below desc, touching",
       [](nx_superblock* s) {
         // Data fills 1..16 and descriptors start at 17, so the reversed order is accepted when
         // the areas just touch.
         s->nx_xp_data_base = 1;
         s->nx_xp_desc_base = 17;
       },
       false, 0},
      {"data below desc, overlapping",
       [](nx_superblock* s) {
         // Data now fills 2..17 and shares block 17 with the descriptor area.
         s->nx_xp_data_base = 2;
         s->nx_xp_desc_base = 17;
       },
       false, 92},
      {"spaceman oid", [](nx_superblock* s) { s->nx_spaceman_oid = 0; }, false, 92},
      {"omap oid", [](nx_superblock* s) { s->nx_omap_oid = 0; }, false, 92},
      {"unknown feature skips omap test",
       [](nx_superblock* s) {
         // 6 adds a bit outside the known mask, so the zero omap oid is never looked at.
         s->nx_incompatible_features = 6;
         s->nx_omap_oid = 0;
       },
       false, 0},
      {"unknown feature keeps earlier tests",
       [](nx_superblock* s) {
         // The next oid is tested before the feature mask matters, so the unknown bit does not
         // hide it.
         s->nx_incompatible_features = 6;
         s->nx_next_oid = 5;
       },
       false, 92},
      {"never checkpointed, block 0",
       [](nx_superblock* s) {
         // All four run fields are zero, which block 0 may have.
         s->nx_xp_desc_len = s->nx_xp_data_len = 0;
         s->nx_xp_desc_index = s->nx_xp_data_index = 0;
       },
       false, 0},
      {"never checkpointed, copy",
       [](nx_superblock* s) {
         // The same zeros fail in a checkpoint copy, where a run length below 2 is an error.
         s->nx_xp_desc_len = s->nx_xp_data_len = 0;
         s->nx_xp_desc_index = s->nx_xp_data_index = 0;
       },
       true, 92},
      {"desc index", [](nx_superblock* s) { s->nx_xp_desc_index = 8; }, true, 92},
      {"data index", [](nx_superblock* s) { s->nx_xp_data_index = 16; }, true, 92},
      {"desc len 1", [](nx_superblock* s) { s->nx_xp_desc_len = 1; }, true, 92},
      {"desc len ring", [](nx_superblock* s) { s->nx_xp_desc_len = 8; }, true, 92},
      {"data len 1", [](nx_superblock* s) { s->nx_xp_data_len = 1; }, true, 92},
      {"data len ring", [](nx_superblock* s) { s->nx_xp_data_len = 16; }, true, 92},
      {"data len in block 0", [](nx_superblock* s) { s->nx_xp_data_len = 1; }, false, 92},
      {"file systems 100", [](nx_superblock* s) { s->nx_max_file_systems = 100; }, false, 0},
      {"file systems 101", [](nx_superblock* s) { s->nx_max_file_systems = 101; }, false, 92},
      {"file systems 101, unknown feature",
       [](nx_superblock* s) {
         // The slot count is tested outside the feature condition, so it fails even with an
         // unknown bit.
         s->nx_max_file_systems = 101;
         s->nx_incompatible_features = 6;
       },
       false, 92},
  };
  // Each row gets its own superblock, so changes do not add up.
  for (const Row& r : rows) {
    auto b = good_sb();
    r.change(reinterpret_cast<nx_superblock*>(b.data()));
    // Without a new checksum, nearly every changed row would give 92 for the wrong reason. The two
    // block size rows differ: their stated size no longer equals the buffer size, so the checksum
    // is skipped and the range test must reject them.
    seal(b);
    EXPECT_EQ(nx_superblock_sanity_check(b.data(), b.size(), r.checkpoint), r.expect) << r.name;
  }
}

TEST(NxSuperblockSanity, SizeAndChecksum) {
  auto b = good_sb();
  // One byte below the minimum is refused before any field is read.
  EXPECT_EQ(nx_superblock_sanity_check(b.data(), 2047, false), ORV_EINVAL);
  b[100] ^= 1;  // checksum no longer matches
  EXPECT_EQ(nx_superblock_sanity_check(b.data(), b.size(), false), 92);
  EXPECT_EQ(nx_superblock_sanity_check(b.data(), b.size(), true), 92);
  // Block 0 read in a buffer other than one container block: the checksum is not verified.
  std::vector<uint8_t> big(8192, 0);
  // The damaged block is reused in a buffer of 8192 bytes, which differs from its block size of
  // 4096. The expected 0 also depends on byte 100 lying in no field that is tested.
  memcpy(big.data(), b.data(), b.size());
  EXPECT_EQ(nx_superblock_sanity_check(big.data(), big.size(), false), 0);
}

// ---- checkpoint maps --------------------------------------------------------------------

std::vector<uint8_t> good_map(const nx_superblock* sb, uint64_t paddr, bool last,
                              std::vector<checkpoint_mapping> maps) {
  // The zero fill leaves the subtype at 0, as the check requires.
  std::vector<uint8_t> b(kBs, 0);
  auto* m = reinterpret_cast<checkpoint_map*>(b.data());
  m->cpm_o.o_oid = paddr;
  m->cpm_o.o_xid = sb->nx_o.o_xid;
  m->cpm_o.o_type = CHECKPOINT_MAP_TYPE_WORD;
  m->cpm_flags = last ? CHECKPOINT_MAP_LAST : 0;
  // An empty list gives a count of 0, which the check rejects. The list must fit in one block, as
  // the copy below has no bound of its own.
  m->cpm_count = (uint32_t)maps.size();
  for (size_t i = 0; i < maps.size(); i++) m->cpm_map[i] = maps[i];
  seal(b);
  return b;
}

// An ephemeral entry of exactly one block; the last two values are the object id and the block
// address.
checkpoint_mapping eph(uint32_t type, uint32_t sub, uint64_t oid, uint64_t paddr) {
  return {OBJ_EPHEMERAL | type, sub, kBs, 0, 0, oid, paddr};
}

// Each map has a valid header and a single entry, so a 92 can only come from that entry.
TEST(CheckpointMapValidate, EntryTable) {
  auto sbb = good_sb();
  auto* sb = reinterpret_cast<nx_superblock*>(sbb.data());
  struct MapRow {
    const char* name;
    checkpoint_mapping m;
    int expect;
  };
  // Blocks 9 and 10 are the live window. Block 11 is inside the data ring but outside the window,
  // while 8 and 25 are outside the ring, so both address tests are covered.
  const MapRow rows[] = {
      {"space manager", eph(5, 0, 1024, 9), 0},
      {"free queue tree", eph(2, 9, 1100, 10), 0},
      {"reaper", eph(17, 0, 1025, 9), 0},
      {"subtype 255 form", eph(3, 0x00ff, 1101, 9), 0},
      {"physical entry", {OBJ_PHYSICAL | 5, 0, kBs, 0, 0, 1024, 9}, 92},
      {"virtual entry", {5, 0, kBs, 0, 0, 1024, 9}, 92},
      {"type 1", eph(1, 0, 1, 9), 92},
      {"type 11", eph(11, 0, 1024, 9), 92},
      {"subtype with storage bits", eph(2, OBJ_EPHEMERAL | 9, 1100, 9), 92},
      {"subtype 12", eph(2, 12, 1100, 9), 92},
      {"oid 0", eph(5, 0, 0, 9), 92},
      {"paddr below data ring", eph(5, 0, 1024, 8), 92},
      {"paddr past data ring", eph(5, 0, 1024, 25), 92},
      {"paddr outside window", eph(5, 0, 1024, 11), 92},
      {"size 0", {OBJ_EPHEMERAL | 5, 0, 0, 0, 0, 1024, 9}, 92},
      {"size not a block multiple", {OBJ_EPHEMERAL | 5, 0, 5000, 0, 0, 1024, 9}, 92},
      {"size of two blocks", {OBJ_EPHEMERAL | 5, 0, 2 * kBs, 0, 0, 1024, 9}, 0},
  };
  for (const MapRow& r : rows) {
    auto mb = good_map(sb, 1, true, {r.m});
    EXPECT_EQ(checkpoint_map_validate(sb, mb.data(), 1, true), r.expect) << r.name;
  }
}

// The changed copies of `ok` are sealed again, except the one that tests the checksum, so each
// reaches the test it is meant for.
TEST(CheckpointMapValidate, HeaderAndFlags) {
  auto sbb = good_sb();
  auto* sb = reinterpret_cast<nx_superblock*>(sbb.data());
  auto ok = good_map(sb, 3, true, {eph(5, 0, 1024, 9)});
  EXPECT_EQ(checkpoint_map_validate(sb, ok.data(), 3, true), 0);
  EXPECT_EQ(checkpoint_map_validate(sb, ok.data(), 4, true), 92);   // own address
  EXPECT_EQ(checkpoint_map_validate(sb, ok.data(), 3, false), 92);  // last bit but not last
  auto notlast = good_map(sb, 3, false, {eph(5, 0, 1024, 9)});
  EXPECT_EQ(checkpoint_map_validate(sb, notlast.data(), 3, false), 0);
  EXPECT_EQ(checkpoint_map_validate(sb, notlast.data(), 3, true), 92);  // last map without bit
  auto bad = ok;
  // Deliberately left unsealed.
  bad[200] ^= 0x10;
  EXPECT_EQ(checkpoint_map_validate(sb, bad.data(), 3, true), 92);  // checksum
  auto xid = ok;
  // The superblock has xid 7, so 6 stands for a map of an earlier checkpoint.
  reinterpret_cast<checkpoint_map*>(xid.data())->cpm_o.o_xid = 6;
  seal(xid);
  EXPECT_EQ(checkpoint_map_validate(sb, xid.data(), 3, true), 92);
  auto type = ok;
  reinterpret_cast<checkpoint_map*>(type.data())->cpm_o.o_type = OBJ_EPHEMERAL | 12;
  seal(type);
  EXPECT_EQ(checkpoint_map_validate(sb, type.data(), 3, true), 92);
  auto empty = good_map(sb, 3, true, {});
  EXPECT_EQ(checkpoint_map_validate(sb, empty.data(), 3, true), 92);
  auto over = ok;
  // One more than fits in a block. The count must be refused before the entries are walked, or the
  // loop would read past the buffer.
  reinterpret_cast<checkpoint_map*>(over.data())->cpm_count = checkpoint_map_capacity(kBs) + 1;
  seal(over);
  EXPECT_EQ(checkpoint_map_validate(sb, over.data(), 3, true), 92);
}

TEST(CheckpointMapValidate, WindowWrapsPastRingEnd) {
  auto sbb = good_sb();
  auto* sb = reinterpret_cast<nx_superblock*>(sbb.data());
  // The superblock is not sealed again: the map check reads its fields but does not verify its
  // checksum.
  sb->nx_xp_data_index = 14;  // window 14, 15, 0, 1
  sb->nx_xp_data_len = 4;
  // Offset 14 is the first of the window, block 23.
  auto at_start = good_map(sb, 1, true, {eph(5, 0, 1024, 9 + 14)});
  EXPECT_EQ(checkpoint_map_validate(sb, at_start.data(), 1, true), 0);
  auto wrapped = good_map(sb, 1, true, {eph(5, 0, 1024, 9 + 0)});
  EXPECT_EQ(checkpoint_map_validate(sb, wrapped.data(), 1, true), 0);
  auto last_in = good_map(sb, 1, true, {eph(5, 0, 1024, 9 + 1)});
  EXPECT_EQ(checkpoint_map_validate(sb, last_in.data(), 1, true), 0);
  // Offset 2 is the first one after the wrapped end: 2 + 16 = 18 is not below 14 + 4.
  auto outside = good_map(sb, 1, true, {eph(5, 0, 1024, 9 + 2)});
  EXPECT_EQ(checkpoint_map_validate(sb, outside.data(), 1, true), 92);
  // Offset 13 lies just before the start. It counts as 29 in the wrapped comparison and fails.
  auto before = good_map(sb, 1, true, {eph(5, 0, 1024, 9 + 13)});
  EXPECT_EQ(checkpoint_map_validate(sb, before.data(), 1, true), 92);
}

TEST(CheckpointSuperblockAgrees, ComparesGeometry) {
  auto a = good_sb();
  auto b = good_sb();
  auto* sa = reinterpret_cast<nx_superblock*>(a.data());
  auto* sb = reinterpret_cast<nx_superblock*>(b.data());
  EXPECT_TRUE(nx_checkpoint_superblock_agrees_with_main_superblock(sa, sb));
  // The main superblock has xid 7.
  sb->nx_o.o_xid = 3;  // lower xid only logs
  EXPECT_TRUE(nx_checkpoint_superblock_agrees_with_main_superblock(sa, sb));
  const std::function<void(nx_superblock*)> changes[] = {
      [](nx_superblock* s) { s->nx_uuid[3] = 9; },
      [](nx_superblock* s) { s->nx_block_size = 8192; },
      [](nx_superblock* s) { s->nx_block_count = 2048; },
      [](nx_superblock* s) { s->nx_xp_desc_blocks = 9; },
      [](nx_superblock* s) { s->nx_xp_data_blocks = 17; },
      [](nx_superblock* s) { s->nx_xp_desc_base = 2; },
      [](nx_superblock* s) { s->nx_xp_data_base = 10; },
  };
  // Each change makes one compared field differ from `sa`. No seal is needed, as the comparison
  // does not look at checksums.
  for (auto& c : changes) {
    auto x = good_sb();
    c(reinterpret_cast<nx_superblock*>(x.data()));
    EXPECT_FALSE(nx_checkpoint_superblock_agrees_with_main_superblock(
        sa, reinterpret_cast<nx_superblock*>(x.data())));
  }
}

}  // namespace
