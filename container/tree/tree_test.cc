// The tree interface: dispatch by object type, storage flags, comparators by subtype.
#include "container/tree/tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "container/tree/btree_mem_store.h"
#include "container/tree/btree_test_util.h"

// Runs the dispatch against an in-memory node store with no memory-tree operations registered, so
// a type-4 request has nothing behind it. A test that creates a tree keeps the root as its handle,
// works through it and gives it back with btree_node_put. Comparator registration is shared by the
// whole process, so what ComparatorsBySubtype registers for subtype 11 stays in force; the create
// and get calls pass theirs explicitly.
TEST(TreeDispatch, CreateRejectsOtherTypesAndCreatesNothing) {
  btree_mem_store st;
  btree_node_t* t;
  EXPECT_EQ(ORV_EINVAL, tree_create(&st, nullptr, 3, 0, 0, 11, 4096, 16, 16, bytes_cmp, 1, &t));
  // The low bits say type 2, so this failure comes from the storage flags: ephemeral and physical
  // exclude each other.
  EXPECT_EQ(ORV_EINVAL, tree_create(&st, nullptr, 2 | BT_OBJ_EPHEMERAL | BT_OBJ_PHYSICAL, 0, 0, 11,
                                    4096, 16, 16, bytes_cmp, 1, &t));
  EXPECT_EQ(ORV_ENOTSUP, tree_create(&st, nullptr, 4, 0, 0, 11, 4096, 16, 16, bytes_cmp, 1, &t));
  EXPECT_EQ(0u, st.creates);
}

TEST(TreeDispatch, StorageBitsBecomeTreeFlags) {
  struct Row {
    uint32_t type_word;
    uint32_t want_flags;
  } rows[] = {
      {2, 0},
      {2 | BT_OBJ_PHYSICAL, BTF_PHYSICAL},
      {2 | BT_OBJ_EPHEMERAL, BTF_EPHEMERAL},
      {2 | BT_OBJ_EPHEMERAL | BT_OBJ_NONPERSISTENT, BTF_EPHEMERAL | BTF_NONPERSISTENT},
  };
  // BTF_APPEND_SPLIT goes in with each row to show that the flags derived from the storage bits
  // are added to the caller's and do not replace them.
  for (const Row& r : rows) {
    btree_mem_store st;
    btree_node_t* t;
    ASSERT_EQ(0, tree_create(&st, nullptr, r.type_word, 0, BTF_APPEND_SPLIT, 11, 4096, 16, 16,
                             bytes_cmp, 1, &t));
    EXPECT_EQ(r.want_flags | BTF_APPEND_SPLIT, t->v.fixed.bt_flags);
    EXPECT_EQ(r.type_word & BT_OBJ_STORAGE_MASK, t->type & BT_OBJ_STORAGE_MASK);
    std::string k = fixed_key(1), v = fixed_val(1);
    ASSERT_EQ(0, tree_insert(t, 0, k.data(), 16, v.data(), 16, 1));
    // The lookup takes a writable key buffer and in-out lengths, so it gets a copy and k stays
    // usable for the removal.
    uint8_t kb[16], vb[16];
    memcpy(kb, k.data(), 16);
    uint32_t kl = 16, vl = 16;
    EXPECT_EQ(0, tree_lookup(t, 0, kb, &kl, 16, vb, &vl, nullptr));
    uint64_t c;
    EXPECT_EQ(0, tree_get_key_count(t, &c));
    EXPECT_EQ(1u, c);
    EXPECT_EQ(0, tree_store_ephemeral(t, 1));
    EXPECT_EQ(0, tree_check(t, false, 0));
    EXPECT_EQ(0, tree_remove(t, 0, k.data(), 16, 1));
    btree_node_put(t);
  }
}

TEST(TreeDispatch, ComparatorsBySubtype) {
  EXPECT_EQ(nullptr, tree_key_cmp_for_subtype(12));
  tree_key_cmp_fn client = tree_key_cmp_for_subtype(255);
  ASSERT_NE(nullptr, client);
  int r;
  EXPECT_EQ(ORV_EINVAL, client(nullptr, "a", 1, "b", 1, &r));
  tree_set_client_key_cmp(bytes_cmp);
  EXPECT_EQ(bytes_cmp, tree_key_cmp_for_subtype(255));
  tree_set_client_key_cmp(nullptr);
  EXPECT_EQ(ORV_EINVAL, tree_key_cmp_for_subtype(255)(nullptr, "a", 1, "b", 1, &r));
  ASSERT_EQ(0, tree_register_key_cmp(11, bytes_cmp));
  EXPECT_EQ(bytes_cmp, tree_key_cmp_for_subtype(11));
  EXPECT_EQ(ORV_EINVAL, tree_register_key_cmp(12, bytes_cmp));
}

TEST(TreeDispatch, GetRereadsAPhysicalTree) {
  btree_mem_store st;
  btree_node_t* t;
  ASSERT_EQ(
      0, tree_create(&st, nullptr, 2 | BT_OBJ_PHYSICAL, 0, 0, 11, 4096, 16, 16, bytes_cmp, 1, &t));
  // 500 entries of 16 + 16 bytes are 16000 bytes of data, too much for one 4096-byte node, so the
  // root must have children.
  for (uint64_t i = 0; i < 500; i++) {
    std::string k = fixed_key(i), v = fixed_val(i);
    ASSERT_EQ(0, tree_insert(t, 0, k.data(), 16, v.data(), 16, 1));
  }
  // The oid is read before the handle is given back; dropping the cache after the flush makes
  // tree_get work from the stored nodes.
  uint64_t oid = t->oid;
  btree_node_put(t);
  st.flush();
  st.drop_cache();
  EXPECT_EQ(ORV_EINVAL, tree_get(&st, nullptr, 5, oid, 0, 0, 0, 11, bytes_cmp, 0, &t));
  ASSERT_EQ(0, tree_get(&st, nullptr, 2 | BT_OBJ_PHYSICAL, oid, 0, 0, 0, 11, bytes_cmp, 0, &t));
  uint32_t h;
  EXPECT_EQ(0, tree_get_height(t, &h));
  EXPECT_EQ(2u, h);
  EXPECT_EQ(0, tree_check(t, false, 0));
  btree_node_put(t);
}

TEST(TreeDispatch, PrintShowsEveryLevel) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 300; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  testing::internal::CaptureStdout();
  tree_print(nullptr, t.root);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, out.find("R" + std::to_string(t.root->oid) + "("));
  EXPECT_NE(std::string::npos, out.find("\nL"));
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n'));
}
