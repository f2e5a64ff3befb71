// Node format, validation, accessors and in-node search.
#include "container/tree/btree_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/tree/btree_le.h"
#include "container/tree/btree_node_edit.h"
#include "container/tree/btree_test_util.h"

using namespace velk_tree;

namespace {

// Writes v with its most significant byte first, so that comparing keys byte by byte gives the
// same order as comparing the numbers: 255 ends in 00 ff and 256 in 01 00. The last eight of the
// sixteen bytes stay zero and serve only to fill the fixed key size.
std::vector<uint8_t> be64key(uint64_t v) {
  std::vector<uint8_t> k(16, 0);
  for (int i = 0; i < 8; i++) k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return k;
}

}  // namespace

TEST(BtreeNode, FixedSixteenBySixteenInitGeometry) {
  // The initializer gives flags, node size, key size and value size; a size of 0 means that length
  // is variable.
  bt_fixed f{0, 4096, 16, 16};
  TestNode leaf(f, BTN_ROOT | BTN_LEAF, 0);
  EXPECT_TRUE(btn_is_fixed(&leaf.n));
  EXPECT_EQ(448u, btn_toc_len(&leaf.n));
  EXPECT_EQ(112u, btn_toc_slots(&leaf.n));
  // 4096 bytes less the 56-byte header, the 448-byte table and the 40 bytes of tree information at
  // the end of a root leave 3552.
  EXPECT_EQ(3552u, leaf.h(BTO_FREE_LEN));
  // An empty free list is marked by 0xffff, since offset 0 is a usable key position.
  EXPECT_EQ(0xffffu, leaf.h(BTO_KFL_OFF));
  EXPECT_EQ(0xffffu, leaf.h(BTO_VFL_OFF));
  TestNode index(f, 0, 1);
  // With both sizes fixed a slot takes 4 bytes: 112 slots fill 448 bytes in the leaf, 144 fill 576
  // in the index node.
  EXPECT_EQ(144u, btn_toc_slots(&index.n));
  EXPECT_EQ(576u, btn_toc_len(&index.n));
}

TEST(BtreeNode, VariableInitHasEightSlots) {
  bt_fixed f{0, 4096, 0, 0};
  TestNode n(f, BTN_LEAF, 0);
  EXPECT_FALSE(btn_is_fixed(&n.n));
  EXPECT_EQ(64u, btn_toc_len(&n.n));
  // This leaf is not a root, so no 40 bytes are taken off its end. Its eight slots take 8 bytes
  // each.
  EXPECT_EQ(4096u - 56 - 64, n.h(BTO_FREE_LEN));
}

// Each row: a limit of the node format for one tree shape.
TEST(BtreeNode, LimitsTable) {
  struct Row {
    const char* what;
    bt_fixed f;
    uint32_t klen, vlen;
    // A length that is wrong by itself gives ORV_EINVAL; ORV_ERANGE is for lengths that are each
    // allowed but too large together, as 976 + 2968 = 3944 against a limit of 3936.
    int want;
  } rows[] = {
      {"longest key 976", {0, 4096, 0, 0}, 976, 8, 0},
      {"key 977 too long", {0, 4096, 0, 0}, 977, 8, ORV_EINVAL},
      {"pair above 3936", {0, 4096, 0, 0}, 976, 2968, ORV_ERANGE},
      {"pair exactly 3936", {0, 4096, 0, 0}, 976, 2960, 0},
      {"fixed key wrong length", {0, 4096, 16, 16}, 15, 16, ORV_EINVAL},
      {"fixed value wrong length", {0, 4096, 16, 16}, 16, 8, ORV_EINVAL},
      {"fixed pair ok", {0, 4096, 16, 16}, 16, 16, 0},
      {"no value needs NO_VALUE_OK", {0, 4096, 16, 16}, 16, BT_VAL_NONE, ORV_EINVAL},
      {"no value allowed", {BTF_NO_VALUE_OK, 4096, 16, 16}, 16, BT_VAL_NONE, 0},
      {"empty value allowed", {BTF_NO_VALUE_OK, 4096, 16, 16}, 16, 0, 0},
      {"fixed value, variable key at limit", {0, 4096, 0, 16}, 976, 16, 0},
      {"8k node longest key", {0, 8192, 0, 0}, 2000, 8, 0},
      {"8k node key too long", {0, 8192, 0, 0}, 2001, 8, ORV_EINVAL},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.want, btree_entry_size_check(&r.f, r.klen, r.vlen)) << r.what;
  EXPECT_EQ(976u, btree_longest_allowed_key(4096));
  bt_fixed var{0, 4096, 0, 0};
  EXPECT_EQ(3936u, btree_largest_entry(&var));
}

TEST(BtreeNode, SearchEmptyAboveAndBelow) {
  bt_fixed f{0, 4096, 16, 16};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  bool found;
  uint32_t idx;
  auto k = be64key(50);
  ASSERT_EQ(0, btree_node_search(&t.n, k.data(), 16, &found, &idx));
  EXPECT_FALSE(found);
  EXPECT_EQ(0u, idx);
  uint8_t v[16] = {};
  // Nine keys, 10 to 90, go to indexes 0 to 8. The internal insert is told the position, so the
  // loop has to supply the keys in ascending order.
  for (uint64_t i = 1; i <= 9; i++) {
    auto key = be64key(i * 10);
    ASSERT_EQ(0, btree_node_insert_internal(&t.n, static_cast<uint32_t>(i - 1), key.data(), 16, v,
                                            16, 1));
  }
  for (uint64_t probe = 0; probe <= 100; probe++) {
    auto key = be64key(probe);
    ASSERT_EQ(0, btree_node_search(&t.n, key.data(), 16, &found, &idx));
    bool exact = probe % 10 == 0 && probe >= 10 && probe <= 90;
    EXPECT_EQ(exact, found) << probe;
    // On a miss the index is where the key would be inserted: probe 55 gives 5, the place of key
    // 60, and probe 100 gives 9, one past the last entry.
    uint32_t want = exact ? static_cast<uint32_t>(probe / 10 - 1)
                          : static_cast<uint32_t>(std::min<uint64_t>(probe / 10, 9));
    EXPECT_EQ(want, idx) << probe;
    ASSERT_EQ(0, btree_node_search_le(&t.n, key.data(), 16, &found, &idx));
    // The second search gives the last entry not above the probe: 55 gives index 4 (key 50) and
    // 100 gives 8. Below the first key there is no such entry, yet the index is still 0, which
    // lets a descent take the first child.
    uint32_t le = probe < 10 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(probe / 10, 9) - 1);
    EXPECT_EQ(le, idx) << probe;
  }
}

TEST(BtreeNode, IntegerKeysNeedEightBytes) {
  bt_fixed f{BTF_INT_KEYS, 4096, 8, 8};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  // Inserted out of order on purpose: by value 1 << 40 belongs at index 2, while insertion order
  // would leave 3 there.
  uint64_t keys[] = {5, 1ull << 40, 3};
  uint8_t kb[8], v[8] = {};
  uint32_t idx;
  bool found;
  for (uint64_t k : keys) {
    st64(kb, k);
    ASSERT_EQ(0, btree_node_insert(&t.n, kb, 8, v, 8, 1, &idx, &found));
  }
  const uint8_t* k;
  uint32_t kl;
  ASSERT_EQ(0, btree_node_get_key(&t.n, 2, &k, &kl));
  EXPECT_EQ(1ull << 40, ld64(k));
  // kb still holds key 3, which is in the node, so only the length of 4 can cause the refusal.
  EXPECT_EQ(ORV_EINVAL, btree_node_search(&t.n, kb, 4, &found, &idx));
}

TEST(BtreeNode, AccessorsCheckIndexAndKind) {
  bt_fixed f{0, 4096, 0, 0};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  uint8_t key[3] = {1, 2, 3}, val[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(0, btree_node_insert_internal(&t.n, 0, key, 3, val, 5, 1));
  const uint8_t* p;
  uint32_t len;
  ASSERT_EQ(0, btree_node_get_val(&t.n, 0, &p, &len));
  EXPECT_EQ(5u, len);
  EXPECT_EQ(0, memcmp(p, val, 5));
  // The node has one entry, so index 1 is the first one out of range.
  EXPECT_EQ(ORV_EINVAL, btree_node_get_key(&t.n, 1, &p, &len));
  uint64_t oid;
  // Index 0 exists, but a leaf's value is not a child id, so the node's kind is what gets refused.
  EXPECT_EQ(ORV_EINVAL, btree_node_child_id(&t.n, 0, &oid));
  EXPECT_EQ(3u, btree_node_longest_key(&t.n));
}

TEST(BtreeNode, ValueOffsetNoValueWithoutFlagIsCorruption) {
  bt_fixed f{0, 4096, 0, 0};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  uint8_t key[8] = {1};
  ASSERT_EQ(0, btree_node_insert_internal(&t.n, 0, key, 8, key, 8, 1));
  // A valid entry is inserted first and its slot then overwritten, because the mark for a missing
  // value is legal only in trees with BTF_NO_VALUE_OK.
  bt_toc_slot s = btn_toc_get(&t.n, 0);
  s.voff = BTOFF_NOVALUE;
  s.vlen = BT_VAL_NONE;
  btn_toc_put(&t.n, 0, s);
  const uint8_t* p;
  uint32_t len;
  EXPECT_EQ(ORV_EILSEQ, btree_node_get_val(&t.n, 0, &p, &len));
}

// Each row damages one header field of a valid root leaf; validation must refuse it.
TEST(BtreeNode, ValidationRejectsDamagedHeaders) {
  bt_fixed f{0, 4096, 0, 0};
  struct Row {
    const char* what;
    void (*damage)(uint8_t*);
    // BTN_LEVEL_UNKNOWN turns off the comparison with a wanted level, so those rows fail on their
    // damage alone. The "unexpected level" row changes no byte: it asks for level 3 of a leaf at
    // level 0.
    uint32_t expected_level;
  } rows[] = {
      {"node size in info", [](uint8_t* b) { st32(b + 4096 - 40 + 4, 8192); }, BTN_LEVEL_UNKNOWN},
      {"header type", [](uint8_t* b) { st32(b + BTO_TYPE, 3); }, BTN_LEVEL_UNKNOWN},
      {"root flag missing", [](uint8_t* b) { st16(b + BTO_FLAGS, BTN_LEAF); }, BTN_LEVEL_UNKNOWN},
      {"leaf with level", [](uint8_t* b) { st16(b + BTO_LEVEL, 1); }, BTN_LEVEL_UNKNOWN},
      {"index at level 0", [](uint8_t* b) { st16(b + BTO_FLAGS, BTN_ROOT); }, BTN_LEVEL_UNKNOWN},
      {"unexpected level", [](uint8_t*) {}, 3},
      {"toc not multiple of 8", [](uint8_t* b) { st16(b + BTO_TABLE_LEN, 60); }, BTN_LEVEL_UNKNOWN},
      {"toc offset", [](uint8_t* b) { st16(b + BTO_TABLE_OFF, 8); }, BTN_LEVEL_UNKNOWN},
      {"toc beyond data", [](uint8_t* b) { st16(b + BTO_TABLE_LEN, 4096); }, BTN_LEVEL_UNKNOWN},
      {"more keys than slots", [](uint8_t* b) { st32(b + BTO_NKEYS, 9); }, BTN_LEVEL_UNKNOWN},
      {"free offset", [](uint8_t* b) { st16(b + BTO_FREE_OFF, 4000); }, BTN_LEVEL_UNKNOWN},
      {"free gap end", [](uint8_t* b) { st16(b + BTO_FREE_LEN, 4000); }, BTN_LEVEL_UNKNOWN},
      {"key size too big", [](uint8_t* b) { st32(b + 4096 - 40 + 8, 2000); }, BTN_LEVEL_UNKNOWN},
      {"value size too big", [](uint8_t* b) { st32(b + 4096 - 40 + 12, 3996); }, BTN_LEVEL_UNKNOWN},
      {"key list total", [](uint8_t* b) { st16(b + BTO_KFL_LEN, 100); }, BTN_LEVEL_UNKNOWN},
  };
  for (const Row& r : rows) {
    // A new node for each row keeps one row's damage from hiding what the next one tests.
    TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
    r.damage(t.mem.data());
    EXPECT_EQ(ORV_EILSEQ, btree_node_open(&t.n, nullptr, 4096, r.expected_level, 4096)) << r.what;
  }
  TestNode ok(f, BTN_ROOT | BTN_LEAF, 0);
  // The bytes are intact here; a node size of 8192 is expected of a 4096-byte node. The next call,
  // with matching size and level 0, shows that the node itself passes.
  EXPECT_EQ(ORV_EILSEQ, btree_node_validate(ok.mem.data(), 4096, 2, 8192, BTN_LEVEL_UNKNOWN, 4096));
  EXPECT_EQ(0, btree_node_validate(ok.mem.data(), 4096, 2, 4096, 0, 4096));
}

TEST(BtreeNode, BadKeyLocationIsCorruption) {
  bt_fixed f{0, 4096, 0, 0};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  uint8_t key[8] = {1};
  ASSERT_EQ(0, btree_node_insert_internal(&t.n, 0, key, 8, key, 8, 1));
  struct Row {
    const char* what;
    // The slot holds key offset, key length, value offset and value length. With one 8-byte pair
    // stored, {0, 8, 8, 8} would be valid. Key offsets count up from the start of the key area, so
    // {8, 8} ends at 16 where 8 bytes are used. Value offsets count back from the end of the value
    // area, so 16 bytes at offset 8 would run past it.
    bt_toc_slot s;
  } rows[] = {
      {"key past used area", {8, 8, 8, 8}},
      {"key length past area", {0, 9, 8, 8}},
      {"value past area", {0, 8, 4000, 8}},
      {"value longer than offset", {0, 8, 8, 16}},
  };
  for (const Row& r : rows) {
    bt_toc_slot save = btn_toc_get(&t.n, 0);
    btn_toc_put(&t.n, 0, r.s);
    const uint8_t* p;
    uint32_t len;
    int a = btree_node_get_key(&t.n, 0, &p, &len);
    int b = btree_node_get_val(&t.n, 0, &p, &len);
    // A row damages either the key or the value half, so one accessor may still succeed; it is
    // enough that the other reports corruption.
    EXPECT_TRUE(a == ORV_EILSEQ || b == ORV_EILSEQ) << r.what;
    btn_toc_put(&t.n, 0, save);
  }
}
