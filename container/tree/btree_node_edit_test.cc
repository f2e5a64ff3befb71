// Node space and entry editing.
#include "container/tree/btree_node_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container/tree/btree_le.h"
#include "container/tree/btree_test_util.h"

using namespace velk_tree;

namespace {

// The two zero sizes mean keys and values of variable length. The fixed-size tests pass 16 and 16
// there instead.
bt_fixed var_tree() { return bt_fixed{0, 4096, 0, 0}; }

}  // namespace

// Keys come from just 60 names, so puts hit existing keys often and exercise the update path as
// well as insertion.
TEST(BtreeNodeEdit, InsertUpdateRemoveAgainstModel) {
  // Random edits of one variable-size node, compared with a model after every step; the node
  // must stay valid and every byte must stay accounted for.
  std::mt19937 rng(7);
  TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
  std::map<std::string, std::string> model;
  for (int step = 0; step < 4000; step++) {
    int op = rng() % 3;
    std::string k = "k" + std::to_string(rng() % 60);
    // Two of three operation codes put and one removes, so the node tends to stay populated.
    if (op < 2) {
      std::string v(rng() % 90, static_cast<char>('a' + rng() % 26));
      // A refused put leaves the model alone, so the comparison at the end of the step also proves
      // that the failed edit changed no entry.
      int err = t.put(k, v);
      if (err == 0)
        model[k] = v;
      else
        ASSERT_EQ(ORV_ENOSPC, err);
    } else if (!model.empty()) {
      bool found;
      uint32_t idx;
      ASSERT_EQ(0,
                btree_node_search(&t.n, k.data(), static_cast<uint32_t>(k.size()), &found, &idx));
      // The drawn key may be absent from the node. Removal goes by index, so it must wait for an
      // exact match.
      if (found) {
        ASSERT_EQ(0, btree_node_remove(&t.n, idx, false, 1));
        model.erase(k);
      }
    }
    ASSERT_EQ(0, btree_node_validate(t.mem.data(), 4096, 2, 4096, 0, 0)) << step;
    ASSERT_EQ(model, t.dump()) << step;
  }
}

TEST(BtreeNodeEdit, FreeBytesSplitBetweenListsAndGapCompacts) {
  TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
  // Fill the node with 8 entries of 400-byte values, then free every other one.
  for (int i = 0; i < 8; i++) ASSERT_EQ(0, t.put("key" + std::to_string(i), std::string(400, 'x')));
  // Indexes shift down after each removal, so removing 0, 1, 2 and 3 takes out key0, key2, key4
  // and key6. The freed values are therefore not neighbours and cannot merge into a larger piece.
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(0, btree_node_remove(&t.n, static_cast<uint32_t>(i), false, 1));
  uint32_t gap = t.h(BTO_FREE_LEN);
  // These two checks set up the case: neither the gap nor a 400-byte hole can take 1000 bytes, yet
  // the total free space can. The next put succeeds only by repacking.
  ASSERT_LT(gap, 1000u);
  ASSERT_GT(btree_node_free_bytes(&t.n), 1000u);
  ASSERT_EQ(0, t.put("big", std::string(1000, 'y')));
  EXPECT_EQ(std::string(1000, 'y'), t.dump()["big"]);
  EXPECT_EQ(0xffffu, t.h(BTO_VFL_OFF));  // repacked: the value list is empty
}

TEST(BtreeNodeEdit, ShorterValueKeepsOffsetAndListsTheRest) {
  TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
  ASSERT_EQ(0, t.put("a", std::string(64, 'v')));
  bt_toc_slot before = btn_toc_get(&t.n, 0);
  ASSERT_EQ(0, btree_node_val_update(&t.n, 0, std::string(16, 'w').data(), 16, 1));
  bt_toc_slot after = btn_toc_get(&t.n, 0);
  EXPECT_EQ(before.voff, after.voff);
  EXPECT_EQ(16u, after.vlen);
  // Shrinking from 64 to 16 bytes leaves a tail of 64 - 16 = 48 bytes.
  EXPECT_EQ(48u, t.h(BTO_VFL_LEN));
  // Value offsets count backwards from the end of the value area, so the tail that starts 16 bytes
  // into the value has an offset 16 smaller. With voff 64, the free piece would be at 48.
  EXPECT_EQ(before.voff - 16u, t.h(BTO_VFL_OFF));
}

TEST(BtreeNodeEdit, TinyPieceOfUnalignedTreeIsOnlyCounted) {
  bt_fixed f{BTF_UNALIGNED, 4096, 0, 0};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  ASSERT_EQ(0, t.put("ab", "v"));
  ASSERT_EQ(0, t.put("cd", "w"));
  ASSERT_EQ(0, btree_node_remove(&t.n, 0, false, 1));
  // A free-list entry stores a 16-bit next and a 16-bit length inside the freed piece, which takes
  // 4 bytes. The 2-byte key and 1-byte value are too small for that, so they add to the totals
  // while the list head stays 0xffff.
  EXPECT_EQ(2u, t.h(BTO_KFL_LEN));
  EXPECT_EQ(0xffffu, t.h(BTO_KFL_OFF));
  EXPECT_EQ(1u, t.h(BTO_VFL_LEN));
}

TEST(BtreeNodeEdit, RemovalShrinksVariableToc) {
  TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
  for (int i = 0; i < 40; i++) ASSERT_EQ(0, t.put("k" + std::to_string(100 + i), "v"));
  // A slot holding both offsets and lengths takes 8 bytes, so 40 entries need 320.
  EXPECT_EQ(40u * 8, btn_toc_len(&t.n));
  while (btn_nkeys(&t.n) > 0) {
    ASSERT_EQ(0, btree_node_remove(&t.n, 0, true, 1));
    uint32_t slots = btn_toc_slots(&t.n);
    // The subtraction is unsigned, so a table with fewer slots than entries would wrap to a huge
    // number and fail here too.
    EXPECT_LE(slots - btn_nkeys(&t.n), 15u);
  }
}

TEST(BtreeNodeEdit, RemovingLastEntryOfRootLeavesEmptyLeafRoot) {
  bt_fixed f{0, 4096, 16, 16};
  TestNode t(f, BTN_ROOT, 1);
  uint8_t k[16] = {1}, v[8] = {2};
  // The node is at level 1, where the value is 8 bytes although the tree's fixed value size is 16.
  ASSERT_EQ(0, btree_node_insert_internal(&t.n, 0, k, 16, v, 8, 1));
  ASSERT_EQ(0, btree_node_remove(&t.n, 0, false, 1));
  EXPECT_EQ(BTN_ROOT | BTN_LEAF | BTN_FIXED_KV, btn_flags(&t.n));
  EXPECT_EQ(0, btn_level(&t.n));
  // The emptied root has the leaf layout again, with the same 112 slots that the 16-byte key and
  // value leaf below fills.
  EXPECT_EQ(112u, btn_toc_slots(&t.n));
}

TEST(BtreeNodeEdit, MoveThreeLeftToRightKeepsOrder) {
  TestNode l(var_tree(), BTN_LEAF, 0), r(var_tree(), BTN_LEAF, 0);
  for (int i = 0; i < 6; i++) ASSERT_EQ(0, l.put("a" + std::to_string(i), "L" + std::to_string(i)));
  for (int i = 0; i < 5; i++) ASSERT_EQ(0, r.put("b" + std::to_string(i), "R" + std::to_string(i)));
  ASSERT_EQ(0, bt_move_entries(&l.n, &r.n, 3, 1));
  ASSERT_EQ(3u, btn_nkeys(&l.n));
  ASSERT_EQ(8u, btn_nkeys(&r.n));
  EXPECT_EQ("a3", r.key(0));
  EXPECT_EQ("a4", r.key(1));
  EXPECT_EQ("a5", r.key(2));
  EXPECT_EQ("b0", r.key(3));
  EXPECT_EQ("L5", r.val(2));
  // The right node starts with a3, a4, a5, b0, so moving four back gives the left one 3 + 4 = 7
  // entries, ending in b0.
  ASSERT_EQ(0, bt_move_entries(&l.n, &r.n, -4, 1));
  EXPECT_EQ(7u, btn_nkeys(&l.n));
  EXPECT_EQ("b0", l.key(6));
  EXPECT_EQ("b1", r.key(0));
}

TEST(BtreeNodeEdit, MoveThatDoesNotFitChangesNothing) {
  TestNode l(var_tree(), BTN_LEAF, 0), r(var_tree(), BTN_LEAF, 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, l.put("a" + std::to_string(i), std::string(1200, 'l')));
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, r.put("b" + std::to_string(i), std::string(1200, 'r')));
  // Whole buffers are copied, so a change to a header or free space would show up as well as a
  // changed entry. A fourth 1200-byte value would need 4800 bytes in a 4096-byte node.
  auto lb = l.mem, rb = r.mem;
  EXPECT_EQ(ORV_ENOSPC, bt_move_entries(&l.n, &r.n, 1, 1));
  EXPECT_EQ(lb, l.mem);
  EXPECT_EQ(rb, r.mem);
}

TEST(BtreeNodeEdit, FixedNodeWithoutNoValueNeverResizesToc) {
  bt_fixed f{0, 4096, 16, 16};
  TestNode t(f, BTN_LEAF, 0);
  uint8_t k[16] = {}, v[16] = {};
  int i = 0;
  for (;; i++) {
    // The counter is stored high byte first, so byte order matches insertion order and index i is
    // the right position for each key.
    k[0] = static_cast<uint8_t>(i >> 8);
    k[1] = static_cast<uint8_t>(i);
    int err = btree_node_insert_internal(&t.n, static_cast<uint32_t>(i), k, 16, v, 16, 1);
    if (err) {
      EXPECT_EQ(ORV_ENOSPC, err);
      break;
    }
  }
  EXPECT_EQ(112, i);
  // Slots here take 4 bytes: 112 * 4 = 448.
  EXPECT_EQ(448u, btn_toc_len(&t.n));
  EXPECT_FALSE(btree_node_underfull(&t.n));
  // Removing 57 of 112 leaves 55, one below half.
  for (int j = 0; j < 57; j++) ASSERT_EQ(0, btree_node_remove(&t.n, 0, false, 1));
  EXPECT_TRUE(btree_node_underfull(&t.n));  // 55 of 112 slots used
}

TEST(BtreeNodeEdit, NoValueEntriesInFixedTree) {
  bt_fixed f{BTF_NO_VALUE_OK, 4096, 16, 16};
  TestNode t(f, BTN_ROOT | BTN_LEAF, 0);
  uint8_t k[16] = {5};
  // BT_VAL_NONE as the length records that there is no value, which stays distinct from the
  // zero-length value inserted next.
  ASSERT_EQ(0, btree_node_insert_internal(&t.n, 0, k, 16, nullptr, BT_VAL_NONE, 1));
  k[0] = 6;
  ASSERT_EQ(0, btree_node_insert_internal(&t.n, 1, k, 16, nullptr, 0, 1));
  EXPECT_EQ("<none>", t.val(0));
  EXPECT_EQ("", t.val(1));
  ASSERT_EQ(0, btree_node_val_update(&t.n, 0, std::string(16, 'z').data(), 16, 1));
  EXPECT_EQ(std::string(16, 'z'), t.val(0));
}

TEST(BtreeNodeEdit, CompactRefusesCorruptSlotAndLeavesNode) {
  TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
  ASSERT_EQ(0, t.put("a", "1"));
  ASSERT_EQ(0, t.put("b", "2"));
  bt_toc_slot s = btn_toc_get(&t.n, 1);
  // Offset 2000 is inside the node but far beyond the few key bytes in use.
  s.koff = 2000;
  btn_toc_put(&t.n, 1, s);
  auto before = t.mem;
  EXPECT_EQ(ORV_EILSEQ, btree_node_compact(&t.n, 0, 1));
  EXPECT_EQ(before, t.mem);
}

TEST(BtreeNodeEdit, CorruptFreeListIsCorruptionNotACrash) {
  TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
  for (int i = 0; i < 4; i++) ASSERT_EQ(0, t.put("key" + std::to_string(i), "value"));
  ASSERT_EQ(0, btree_node_remove(&t.n, 1, false, 1));
  // Point the key list head at itself with a huge length.
  uint16_t head = t.h(BTO_KFL_OFF);
  // 0xffff marks an empty list. Used as an offset, it would send the writes below outside the
  // node.
  ASSERT_NE(0xffffu, head);
  // The length is at byte 2 of the entry, after next. 0x4000 is 16384, four times the node size.
  st16(t.n.v.keys + head + 2, 0x4000);
  EXPECT_EQ(ORV_EILSEQ, t.put("key1", "value"));
  st16(t.n.v.keys + head + 2, 8);
  st16(t.n.v.keys + head, head);  // a list that loops
  // The key is longer than the 8-byte piece, so the search must follow next and meets the loop.
  EXPECT_EQ(ORV_EILSEQ, t.put("zzzzzzzzzzzzzzzzzzzzz", "value"));
}

// The node check walks both free lists: each row damages one entry (or the list's total) of a
// node with one key and one value entry freed, and names the message the check must give.
TEST(BtreeNodeEdit, NodeCheckNamesDamagedFreeListEntries) {
  struct Row {
    const char* message;
    bool key_list;
    uint32_t field;  // 0 next, 2 len (in the entry); else a header offset
    uint16_t value;
  } rows[] = {
      {"key free list entry len value too small", true, 2, 2},
      {"key free list entry extends beyond key space available", true, 2, 0x4000},
      {"key free list entry points to itself", true, 0, 0},
      {"key free list entries total space exceeds free list space", true, BTO_KFL_LEN, 1},
      {"val free list entry len value too small", false, 2, 2},
      {"val free list entry extends beyond val space available", false, 2, 0x4000},
      {"val free list entry points to itself", false, 0, 0},
      {"val free list entries total space exceeds free list space", false, BTO_VFL_LEN, 1},
  };
  // Each row builds a fresh node, so damage from one cannot hide the message of another.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    TestNode t(var_tree(), BTN_ROOT | BTN_LEAF, 0);
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(0, t.put("key" + std::to_string(i), "value-" + std::to_string(i)));
    ASSERT_EQ(0, btree_node_remove(&t.n, 1, false, 1));
    const uint16_t head = t.h(r.key_list ? BTO_KFL_OFF : BTO_VFL_OFF);
    ASSERT_NE(0xffffu, head);
    // Key offsets run forward from the key area and value offsets run backward from the end of the
    // value area.
    uint8_t* entry = r.key_list ? t.n.v.keys + head : t.n.v.vals - head;
    if (r.field == 0)
      st16(entry, head);  // the entry's next is itself
    else if (r.field == 2)
      st16(entry + 2, r.value);
    else
      st16(t.mem.data() + r.field, r.value);
    testing::internal::CaptureStderr();
    const int rc = btree_node_check(&t.n, nullptr, 0, &t.n, 1, nullptr, 0, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
  }
}
