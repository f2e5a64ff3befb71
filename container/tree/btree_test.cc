// Whole-tree behaviour: fills in every order, every look-up mode and the iterators, removal,
// a random model test, splits, merges and the tree's limits.
#include "container/tree/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>

#include "container/tree/btree_le.h"
#include "container/tree/btree_node_edit.h"
#include "container/tree/btree_test_util.h"

using namespace velk_tree;

namespace {

enum Order { ASC, DESC, RANDOM };

struct Shape {
  const char* name;
  uint32_t flags, ks, vs;
  std::string (*key)(uint64_t);
  std::string (*val)(uint64_t, uint64_t);
};

const Shape kFixed{"fixed16", 0, 16, 16, fixed_key, fixed_val};
const Shape kVar{"variable", 0, 0, 0, var_key, var_val};

std::vector<uint64_t> order_of(Order o, uint64_t n) {
  std::vector<uint64_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  if (o == DESC) std::reverse(v.begin(), v.end());
  if (o == RANDOM) std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
  return v;
}

// Checks every look-up mode at a key of the model (present or not) against the model.
void check_modes(TreeEnv& t, const std::map<std::string, std::string>& m, const std::string& k) {
  std::string fk, fv;
  auto it_ge = m.lower_bound(k);
  auto it_gt = m.upper_bound(k);
  // EQ
  int err = t.find(BT_LOOKUP_EQ, k, &fk, &fv);
  if (m.count(k)) {
    ASSERT_EQ(0, err);
    ASSERT_EQ(m.at(k), fv);
  } else {
    ASSERT_EQ(ORV_ENOENT, err);
  }
  // The others: the entry each mode must find, or none (end).
  const auto none = m.end();
  const struct {
    int mode;
    const char* name;
    std::map<std::string, std::string>::const_iterator want;
  } rows[] = {
      {BT_LOOKUP_GE, "GE", it_ge},
      {BT_LOOKUP_GT, "GT", it_gt},
      {BT_LOOKUP_LE, "LE", it_gt == m.begin() ? none : std::prev(it_gt)},
      {BT_LOOKUP_LT, "LT", it_ge == m.begin() ? none : std::prev(it_ge)},
  };
  for (const auto& r : rows) {
    err = t.find(r.mode, k, &fk, &fv);
    if (r.want == none) {
      ASSERT_EQ(ORV_ENOENT, err) << r.name;
    } else {
      ASSERT_EQ(0, err) << r.name;
      ASSERT_EQ(r.want->first, fk) << r.name;
    }
  }
}

void fill_read_empty(const Shape& s, Order o, uint64_t n) {
  // Ascending fills use the append split.
  TreeEnv t(s.flags | (o == ASC ? BTF_APPEND_SPLIT : 0), s.ks, s.vs);
  std::map<std::string, std::string> m;
  for (uint64_t v : order_of(o, n)) {
    ASSERT_EQ(0, t.put(s.key(v * 2), s.val(v, 0))) << v;
    m[s.key(v * 2)] = s.val(v, 0);
  }
  ASSERT_EQ(0, btree_check(t.root, false, 0));
  ASSERT_EQ(n, t.keys());
  if (o == ASC && s.ks == 16) {
    // Full leaves of 112 entries, full index nodes of 144 (less the reservation).
    EXPECT_LE(t.nodes(), n / 112 + n / 112 / 140 + 4);
  }
  uint32_t height;
  btree_get_height(t.root, &height);
  EXPECT_GE(height, 3u);
  // Every key by equality with the leaf hint of the previous answer.
  uint64_t hint = 0;
  for (auto& [k, v] : m) {
    std::string fk, fv;
    ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, k, &fk, &fv, &hint));
    ASSERT_EQ(v, fv);
  }
  // Every mode on present keys, absent keys between them, and the ends.
  for (uint64_t v = 0; v <= 2 * n + 2; v += 37) {
    check_modes(t, m, s.key(v));
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{2}, 2 * n, 2 * n + 1})
    check_modes(t, m, s.key(v));
  ASSERT_EQ(m, t.scan());
  // Empty it in another order.
  std::vector<uint64_t> del = order_of(o == RANDOM ? ASC : RANDOM, n);
  uint64_t left = n;
  for (uint64_t v : del) {
    ASSERT_EQ(0, t.del(s.key(v * 2))) << v;
    left--;
    if (left % 50000 == 0) {
      ASSERT_EQ(0, btree_check(t.root, false, 0)) << left;
      ASSERT_EQ(left, t.keys());
    }
  }
  EXPECT_EQ(0u, t.keys());
  EXPECT_EQ(1u, t.nodes());
  EXPECT_TRUE(btn_is_leaf(t.root));
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

}  // namespace

class BtreeFill : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(BtreeFill, TwoHundredThousandKeys) {
  const Shape& s = std::get<0>(GetParam()) == 0 ? kFixed : kVar;
  fill_read_empty(s, static_cast<Order>(std::get<1>(GetParam())), 200000);
}

INSTANTIATE_TEST_SUITE_P(Orders, BtreeFill,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(ASC, DESC, RANDOM)));

TEST(Btree, RandomOperationsAgainstModel) {
  for (const Shape* s : {&kFixed, &kVar}) {
    uint64_t seed = 20261221;
    SCOPED_TRACE(std::string(s->name) + " seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TreeEnv t(s->flags, s->ks, s->vs);
    std::map<std::string, std::string> m;
    for (int op = 1; op <= 50000; op++) {
      uint64_t v = rng() % 8000;
      int what = static_cast<int>(rng() % 10);
      std::string k = s->key(v);
      if (what < 6) {
        std::string val = s->val(v, rng() % 1000);
        ASSERT_EQ(0, t.put(k, val)) << "op " << op;
        m[k] = val;
      } else {
        int err = t.del(k);
        ASSERT_EQ(m.count(k) ? 0 : ORV_ENOENT, err) << "op " << op;
        m.erase(k);
      }
      if (op % 1000 == 0) {
        ASSERT_EQ(0, btree_check(t.root, false, 0)) << "op " << op;
        ASSERT_EQ(m.size(), t.keys()) << "op " << op;
        ASSERT_EQ(m, t.scan()) << "op " << op;
      }
      if (op % 10000 == 0) t.next_tx();
    }
  }
}

TEST(Btree, NewTreeCountsAndCreateLimits) {
  btree_mem_store st;
  btree_node_t* r;
  EXPECT_EQ(ORV_EINVAL, btree_create(&st, nullptr, 0, 11, 96, 16, 16, bytes_cmp, 1, &r));
  EXPECT_EQ(ORV_EINVAL,
            btree_create(&st, nullptr, BTF_INT_KEYS, 11, 4096, 16, 16, bytes_cmp, 1, &r));
  EXPECT_EQ(ORV_EINVAL, btree_create(&st, nullptr, 0, 11, 4096, 977, 0, bytes_cmp, 1, &r));
  EXPECT_EQ(0u, st.creates);
  TreeEnv t(0, 16, 16);
  uint32_t h;
  btree_get_height(t.root, &h);
  EXPECT_EQ(1u, h);
  EXPECT_EQ(1u, t.nodes());
  EXPECT_EQ(0u, t.keys());
}

TEST(Btree, RootSplitKeepsOidAndMakesTwoChildren) {
  TreeEnv t(0, 16, 16);
  uint64_t oid = t.root->oid;
  uint64_t i = 0;
  while (btn_is_leaf(t.root)) {
    ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
    i++;
  }
  EXPECT_EQ(112u, i);  // a root leaf holds 111 entries; the 112th splits it
  EXPECT_EQ(oid, t.root->oid);
  EXPECT_EQ(1, btn_level(t.root));
  EXPECT_EQ(2u, btn_nkeys(t.root));
  EXPECT_EQ(3u, t.nodes());
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

namespace {
// Leaves of a level-1 tree, left to right.
std::vector<btree_node_t*> leaves_of(TreeEnv& t) {
  std::vector<btree_node_t*> out;
  for (uint32_t i = 0; i < btn_nkeys(t.root); i++) {
    uint64_t oid;
    btree_node_t* c;
    EXPECT_EQ(0, btree_node_child_id(t.root, i, &oid));
    EXPECT_EQ(0, btree_node_get(t.root, oid, 0, BT_ACCESS_NONE, 0, 0, &c));
    out.push_back(c);
  }
  return out;
}
}  // namespace

TEST(Btree, AscendingFillWithAppendSplitLeavesFullLeaves) {
  for (bool append : {true, false}) {
    TreeEnv t(append ? BTF_APPEND_SPLIT : 0, 16, 16);
    for (uint64_t i = 0; i < 2000; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
    ASSERT_EQ(1, btn_level(t.root));
    auto ls = leaves_of(t);
    uint32_t full = 0;
    for (size_t i = 0; i + 1 < ls.size(); i++) full += btn_nkeys(ls[i]) == 112 ? 1 : 0;
    if (append) {
      // The first leaf holds what the full root leaf held (111); all others but the last 112.
      EXPECT_EQ(111u, btn_nkeys(ls[0]));
      EXPECT_EQ(ls.size() - 2, full);
      EXPECT_EQ(18u, ls.size());
    } else {
      EXPECT_EQ(0u, full);
      for (size_t i = 0; i + 1 < ls.size(); i++) EXPECT_NEAR(56, btn_nkeys(ls[i]), 2);
    }
    for (auto* l : ls) btree_node_put(l);
    EXPECT_EQ(0, btree_check(t.root, false, 0));
  }
}

TEST(Btree, SmallestKeyRewritesFirstSeparatorOnEveryLevel) {
  TreeEnv t(0, 0, 0);
  for (uint64_t i = 1000; i < 30000; i++) ASSERT_EQ(0, t.put(var_key(i), "v"));
  ASSERT_GE(btn_level(t.root), 2);
  ASSERT_EQ(0, t.put(var_key(5), "low"));
  btree_node_t* n = t.root;
  while (true) {
    const uint8_t* k;
    uint32_t kl;
    ASSERT_EQ(0, btree_node_get_key(n, 0, &k, &kl));
    EXPECT_EQ(var_key(5), std::string(reinterpret_cast<const char*>(k), kl)) << btn_level(n);
    if (btn_is_leaf(n)) break;
    uint64_t oid;
    btree_node_t* c;
    ASSERT_EQ(0, btree_node_child_id(n, 0, &oid));
    ASSERT_EQ(0, btree_node_get(t.root, oid, 0, BT_ACCESS_NONE, btn_level(n) - 1u, 0, &c));
    if (n != t.root) btree_node_put(n);
    n = c;
  }
  btree_node_put(n);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

// A hint naming a leaf that a merge emptied and deleted in the open transaction finds
// nothing there, although the stored image still holds the leaf's old bytes: the look-up
// descends and sees the entry where it lives now, with its new value.
TEST(Btree, HintAtADeletedLeafDescends) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 400; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  auto leaf_of = [&](uint64_t i) {
    std::string fk, fv;
    uint64_t h = 0;
    EXPECT_EQ(0, t.find(BT_LOOKUP_EQ, fixed_key(i), &fk, &fv, &h));
    return h;
  };
  const uint64_t first = leaf_of(0);
  uint64_t i = 0;
  while (leaf_of(i) == first) i++;
  const uint64_t second = leaf_of(i), moved = i;  // the second leaf and its first key
  t.store->flush();
  t.next_tx();
  // Emptying the first leaf but for key 0 takes the second leaf's entries into it.
  for (uint64_t k = 1; k < moved && t.store->stored(second) && leaf_of(moved) == second; k++)
    ASSERT_EQ(0, t.del(fixed_key(k)));
  ASSERT_EQ(first, leaf_of(moved)) << "the shape this test needs";
  ASSERT_NE(nullptr, t.store->stored(second));  // the old bytes are still in the image
  ASSERT_EQ(0, t.put(fixed_key(moved), fixed_val(moved, 5)));
  std::string fk, fv;
  uint64_t hint = second;
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, fixed_key(moved), &fk, &fv, &hint));
  EXPECT_EQ(fixed_val(moved, 5), fv);
  EXPECT_EQ(first, hint);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

TEST(Btree, LookupEdgesAcrossLeaves) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 1; i <= 1000; i++) ASSERT_EQ(0, t.put(fixed_key(i * 10), fixed_val(i)));
  auto ls = leaves_of(t);
  ASSERT_GE(ls.size(), 3u);
  const uint8_t* k;
  uint32_t kl;
  std::string fk, fv;
  // Mode LT on the first key of the second leaf gives the last key of the first leaf.
  ASSERT_EQ(0, btree_node_get_key(ls[1], 0, &k, &kl));
  std::string first1(reinterpret_cast<const char*>(k), kl);
  ASSERT_EQ(0, btree_node_get_key(ls[0], btn_nkeys(ls[0]) - 1, &k, &kl));
  std::string last0(reinterpret_cast<const char*>(k), kl);
  ASSERT_EQ(0, t.find(BT_LOOKUP_LT, first1, &fk, &fv));
  EXPECT_EQ(last0, fk);
  ASSERT_EQ(0, t.find(BT_LOOKUP_GT, last0, &fk, &fv));
  EXPECT_EQ(first1, fk);
  EXPECT_EQ(ORV_ENOENT, t.find(BT_LOOKUP_LT, fixed_key(10), &fk, &fv));
  EXPECT_EQ(ORV_ENOENT, t.find(BT_LOOKUP_GT, fixed_key(10000), &fk, &fv));
  EXPECT_EQ(ORV_ENOENT, t.find(BT_LOOKUP_LE, fixed_key(1), &fk, &fv));
  EXPECT_EQ(ORV_ENOENT, t.find(BT_LOOKUP_GE, fixed_key(10001), &fk, &fv));
  // A hint naming a leaf without the key, or the root, falls back to the descent.
  uint64_t hint = ls[0]->oid;
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, fixed_key(9990), &fk, &fv, &hint));
  EXPECT_EQ(ls.back()->oid, hint);
  hint = t.root->oid;
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, fixed_key(500), &fk, &fv, &hint));
  hint = 999999999;
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, fixed_key(500), &fk, &fv, &hint));
  for (auto* l : ls) btree_node_put(l);
  // A value buffer one byte short gives 34 and the true length.
  TreeEnv v(0, 0, 0);
  ASSERT_EQ(0, v.put("key", "twelve bytes"));
  uint8_t kb[8] = {'k', 'e', 'y'}, vb[16];
  uint32_t klen = 3, vlen = 11;
  EXPECT_EQ(ORV_ERANGE, btree_lookup(v.root, 0, kb, &klen, 8, vb, &vlen, nullptr));
  EXPECT_EQ(12u, vlen);
  // Fixed sizes must match.
  klen = 8;
  vlen = 16;
  EXPECT_EQ(ORV_EINVAL, btree_lookup(t.root, 0, kb, &klen, 8, vb, &vlen, nullptr));
}

TEST(Btree, IteratorStartFlags) {
  TreeEnv t(0, 0, 0);
  for (int i = 10; i < 20; i++) ASSERT_EQ(0, t.put("k" + std::to_string(i), "v"));
  char kb[64] = "a";
  char vb[64];
  tree_iterator_t it;
  ASSERT_EQ(0, btree_iterator_init(&it, t.root, 0, TREE_ITER_START_LE, kb, 1, 64, vb, 64));
  EXPECT_EQ("k10", std::string(kb, it.key_len));
  strcpy(kb, "k15");
  ASSERT_EQ(0, btree_iterator_init(&it, t.root, 0, TREE_ITER_START_GT, kb, 3, 64, vb, 64));
  EXPECT_EQ("k16", std::string(kb, it.key_len));
  strcpy(kb, "k155");
  ASSERT_EQ(0, btree_iterator_init(&it, t.root, 0, TREE_ITER_START_LE, kb, 4, 64, vb, 64));
  EXPECT_EQ("k15", std::string(kb, it.key_len));
  strcpy(kb, "z");
  EXPECT_EQ(ORV_ENOENT, btree_iterator_init(&it, t.root, 0, 0, kb, 1, 64, vb, 64));
  EXPECT_EQ(1, btree_iterator_done(&it));
}

TEST(Btree, ReplaceKeepsKeyCount) {
  TreeEnv t(0, 0, 0);
  ASSERT_EQ(0, t.put("a", "1"));
  ASSERT_EQ(0, t.put("a", std::string(3000, 'x')));
  EXPECT_EQ(1u, t.keys());
  std::string fk, fv;
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, "a", &fk, &fv));
  EXPECT_EQ(std::string(3000, 'x'), fv);
  // Replacing with a longer value in a full leaf splits around it.
  for (int i = 0; i < 20; i++) ASSERT_EQ(0, t.put("b" + std::to_string(i), std::string(150, 'y')));
  ASSERT_EQ(0, t.put("b5", std::string(3500, 'z')));
  EXPECT_EQ(21u, t.keys());
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

TEST(Btree, UpdateAndUpdateInPlace) {
  TreeEnv t(0, 0, 0);
  EXPECT_EQ(ORV_ENOENT, bt_update(t.root, 0, "x", 1, "v", 1, t.tx));
  for (int i = 0; i < 12; i++) ASSERT_EQ(0, t.put("k" + std::to_string(i), std::string(300, 'a')));
  std::vector<uint8_t> before(t.root->buf, t.root->buf + t.root->size);
  std::string big(3000, 'b');
  EXPECT_EQ(ORV_ENOSPC, bt_update(t.root, 0, "k3", 2, big.data(), 3000, t.tx));
  EXPECT_EQ(before, std::vector<uint8_t>(t.root->buf, t.root->buf + t.root->size));
  ASSERT_EQ(0, bt_update(t.root, 0, "k3", 2, "short", 5, t.tx));
  std::string fk, fv;
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, "k3", &fk, &fv));
  EXPECT_EQ("short", fv);
  auto cb = [](void*, void*, const void*, uint32_t, void* node_val, const void* nv, uint32_t) {
    memcpy(node_val, nv, 3);
  };
  ASSERT_EQ(0, bt_update_in_place(t.root, 0, "k3", 2, "XYZ", 3, t.tx, cb, nullptr));
  ASSERT_EQ(0, t.find(BT_LOOKUP_EQ, "k3", &fk, &fv));
  EXPECT_EQ("XYZrt", fv);
  EXPECT_EQ(ORV_EINVAL, bt_update_in_place(t.root, 0, "k3", 2, "too long!", 9, t.tx, cb, nullptr));
}

TEST(Btree, RemovalEdges) {
  TreeEnv t(0, 16, 16);
  ASSERT_EQ(0, t.put(fixed_key(1), fixed_val(1)));
  EXPECT_EQ(ORV_ENOENT, t.del(fixed_key(2)));
  ASSERT_EQ(0, t.del(fixed_key(1)));
  EXPECT_EQ(0u, t.keys());
  EXPECT_EQ(1u, t.nodes());
  EXPECT_EQ(BTN_ROOT | BTN_LEAF | BTN_FIXED_KV, btn_flags(t.root));
  // Emptying all leaves but one under a level-1 root collapses it into a leaf root.
  for (uint64_t i = 0; i < 600; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  ASSERT_EQ(1, btn_level(t.root));
  for (uint64_t i = 0; i < 560; i++) ASSERT_EQ(0, t.del(fixed_key(i)));
  EXPECT_EQ(0, btn_level(t.root));
  EXPECT_EQ(1u, t.nodes());
  EXPECT_EQ(40u, t.keys());
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

TEST(Btree, RemovingFirstKeyRewritesSeparators) {
  TreeEnv t(0, 0, 0);
  for (uint64_t i = 0; i < 20000; i++) ASSERT_EQ(0, t.put(var_key(i), "v"));
  ASSERT_GE(btn_level(t.root), 2);
  // The first key of the second child of the root appears as a separator on every level.
  const uint8_t* k;
  uint32_t kl;
  ASSERT_EQ(0, btree_node_get_key(t.root, 1, &k, &kl));
  std::string sep(reinterpret_cast<const char*>(k), kl);
  ASSERT_EQ(0, t.del(sep));
  ASSERT_EQ(0, btree_node_get_key(t.root, 1, &k, &kl));
  EXPECT_NE(sep, std::string(reinterpret_cast<const char*>(k), kl));
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

TEST(Btree, CheckFindsWrongKeyCount) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 300; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  EXPECT_EQ(0, btree_check(t.root, true, 4));
  btree_info_add_keys(t.root, 1);
  EXPECT_EQ(ORV_EINVAL, btree_check(t.root, false, 0));
}

TEST(Btree, FailedNodeCreationLeavesTheTreeAsItWas) {
  for (bool var : {false, true}) {
    TreeEnv t(0, var ? 0 : 16, var ? 0 : 16);
    std::map<std::string, std::string> m;
    auto key = [&](uint64_t i) { return var ? var_key(i) : fixed_key(i); };
    auto val = [&](uint64_t i) { return var ? var_val(i) : fixed_val(i); };
    for (uint64_t i = 0; i < 5000; i++) {
      ASSERT_EQ(0, t.put(key(i * 2), val(i)));
      m[key(i * 2)] = val(i);
    }
    t.store->fail_create_after = 0;
    int failures = 0;
    for (uint64_t i = 0; i < 5000; i++) {
      int err = t.put(key(i * 2 + 1), val(i));
      if (err == 0) {
        m[key(i * 2 + 1)] = val(i);
      } else {
        ASSERT_EQ(ORV_ENOSPC, err);
        failures++;
      }
    }
    EXPECT_GT(failures, 0);
    ASSERT_EQ(0, btree_check(t.root, false, 0));
    EXPECT_EQ(m, t.scan());
    t.store->fail_create_after = -1;
    for (uint64_t i = 0; i < 5000; i++) ASSERT_EQ(0, t.put(key(i * 2 + 1), val(i)));
    EXPECT_EQ(0, btree_check(t.root, false, 0));
  }
}

// An entry too large for either half of its leaf splits the leaf three ways; when linking the
// new nodes into the parent fails, everything is undone: no entry is lost, no node kept.
TEST(Btree, FailedThreeWaySplitIsUndone) {
  TreeEnv t(0, 0, 0);
  std::map<std::string, std::string> m;
  // Leaves [a] and [d, f] (or [a, d] and [f]); the test needs the last leaf to hold two.
  for (const char* k : {"a", "d", "f"}) {
    ASSERT_EQ(0, t.put(k, std::string(1484, k[0])));
    m[k] = std::string(1484, k[0]);
  }
  ASSERT_EQ(1u, btn_level(t.root));
  ASSERT_EQ(2u, btn_nkeys(t.root));
  btree_node_t* last = nullptr;
  uint64_t last_oid = 0;
  ASSERT_EQ(0, btree_node_child_id(t.root, 1, &last_oid));
  ASSERT_EQ(0, btree_node_get(t.root, last_oid, 0, BT_ACCESS_NONE, 0, 0, &last));
  const uint32_t in_last = btn_nkeys(last);
  btree_node_put(last);
  ASSERT_EQ(2u, in_last) << "the shape this test needs";
  const uint64_t nodes = t.nodes();
  // The root claims free-list space its list cannot hand out: it passes the room check, the
  // insertion of the new nodes' entries fails.
  const uint16_t kfl_off = velk_tree::ld16(t.root->buf + BTO_KFL_OFF);
  const uint16_t kfl_len = velk_tree::ld16(t.root->buf + BTO_KFL_LEN);
  velk_tree::st16(t.root->buf + BTO_KFL_OFF, 0x7ff0);
  velk_tree::st16(t.root->buf + BTO_KFL_LEN, 1000);
  EXPECT_NE(0, t.put("e", std::string(2484, 'e')));
  velk_tree::st16(t.root->buf + BTO_KFL_OFF, kfl_off);
  velk_tree::st16(t.root->buf + BTO_KFL_LEN, kfl_len);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
  EXPECT_EQ(m, t.scan());
  EXPECT_EQ(nodes, t.nodes());
  EXPECT_EQ(3u, t.keys());
  // With the parent sound the same insert splits three ways.
  ASSERT_EQ(0, t.put("e", std::string(2484, 'e')));
  m["e"] = std::string(2484, 'e');
  EXPECT_EQ(nodes + 2, t.nodes());
  EXPECT_EQ(0, btree_check(t.root, false, 0));
  EXPECT_EQ(m, t.scan());
}

// Entry counts of the children of a level-1 root.
static std::vector<uint32_t> LeafCounts(TreeEnv& t, std::vector<uint32_t>* free_bytes = nullptr) {
  std::vector<uint32_t> out;
  if (free_bytes) free_bytes->clear();
  for (uint32_t i = 0; i < btn_nkeys(t.root); i++) {
    uint64_t oid = 0;
    btree_node_t* c = nullptr;
    EXPECT_EQ(0, btree_node_child_id(t.root, i, &oid));
    EXPECT_EQ(0, btree_node_get(t.root, oid, 0, BT_ACCESS_NONE, 0, 0, &c));
    if (!c) break;
    out.push_back(btn_nkeys(c));
    if (free_bytes) free_bytes->push_back(btree_node_free_bytes(c));
    btree_node_put(c);
  }
  return out;
}

// Rebalancing of variable-size nodes with the right sibling: entries move until the node's
// free bytes first fall below the average free bytes of the two.
TEST(Btree, VariableSizeRebalanceStopsBelowTheAverageFreeSpace) {
  TreeEnv t(BTF_APPEND_SPLIT, 0, 0);
  const std::string v(200, 'v');
  for (uint64_t i = 0; i < 200; i++) ASSERT_EQ(0, t.put(fixed_key(i), v));
  ASSERT_EQ(1u, btn_level(t.root));
  int rebalanced = 0;
  for (uint64_t i = 0; i < 200 && rebalanced < 3; i++) {
    std::vector<uint32_t> fb;
    auto before = LeafCounts(t, &fb);
    ASSERT_GE(before.size(), 2u);
    const uint64_t e = bt_entry_bytes(&t.root->v.fixed, 16, 200);
    ASSERT_EQ(0, t.del(fixed_key(i)));
    auto after = LeafCounts(t);
    if (after.size() != before.size() || after[0] == before[0] - 1) continue;
    // A partial rebalance of leaf 0 with leaf 1.
    const uint32_t a = before[0] - 1, b = before[1];
    const uint64_t fl = fb[0] + e, fr = fb[1];
    const uint64_t target = (fl + fr) / 2;
    uint32_t want = 0;
    while (want < b && fl - (want + 1) * e >= target) want++;
    want++;
    EXPECT_EQ(a + want, after[0]) << "a " << a << " b " << b;
    EXPECT_EQ(b - want, after[1]);
    rebalanced++;
  }
  EXPECT_GT(rebalanced, 0);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

// Fixed-size nodes even out the counts with the sibling, entries without value or not.
TEST(Btree, FixedSizeRebalanceEvensTheCounts) {
  TreeEnv t(BTF_APPEND_SPLIT | BTF_NO_VALUE_OK, 16, 16);
  for (uint64_t i = 0; i < 600; i++) {
    // The first leaves hold values, the later ones none: their bytes differ, not their slots.
    const std::string v = i < 112 ? fixed_val(i) : std::string();
    ASSERT_EQ(0, bt_insert(t.root, 0, fixed_key(i).data(), 16, v.data(),
                           v.empty() ? BT_VAL_NONE : 16u, t.tx));
  }
  ASSERT_EQ(1u, btn_level(t.root));
  int rebalanced = 0;
  for (uint64_t i = 0; i < 600 && rebalanced < 3; i++) {
    auto before = LeafCounts(t);
    ASSERT_EQ(0, t.del(fixed_key(i)));
    auto after = LeafCounts(t);
    if (after.size() != before.size() || after[0] == before[0] - 1) continue;
    const uint32_t a = before[0] - 1, b = before[1];
    EXPECT_EQ((a + b) / 2, after[0]) << "a " << a << " b " << b;
    EXPECT_EQ(a + b - (a + b) / 2, after[1]);
    rebalanced++;
  }
  EXPECT_GT(rebalanced, 0);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

TEST(Btree, LastChildIsNeverMergedWithItsLeftSibling) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  ASSERT_EQ(1, btn_level(t.root));
  uint32_t children = btn_nkeys(t.root);
  const uint8_t* k;
  uint32_t kl;
  ASSERT_EQ(0, btree_node_get_key(t.root, children - 1, &k, &kl));
  std::string first_of_last(reinterpret_cast<const char*>(k), kl);
  // Remove all but one key of the last leaf.
  for (uint64_t i = 999; fixed_key(i) > first_of_last; i--) ASSERT_EQ(0, t.del(fixed_key(i)));
  EXPECT_EQ(children, btn_nkeys(t.root));
  EXPECT_EQ(0, btree_check(t.root, false, 0));
}

namespace {
int u64_cmp(void*, const void* a, uint32_t, const void* b, uint32_t, int* r) {
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  *r = x < y ? -1 : (x > y ? 1 : 0);
  return 0;
}
}  // namespace

// Each row is one tree shape at the edges of the format; random inserts, replacements and
// removals are compared with a model, and the tree is checked along the way.
TEST(Btree, ShapesAtTheLimits) {
  struct Row {
    const char* what;
    uint32_t flags, node_size, ks, vs;
    std::function<std::string(uint64_t)> key;
    std::function<std::string(uint64_t, uint64_t)> val;
    uint64_t keys;
  } rows[] = {
      {"longest keys", 0, 4096, 0, 0,
       [](uint64_t v) { return var_key(v) + std::string(976 - var_key(v).size(), 'x'); },
       [](uint64_t v, uint64_t g) { return std::string((v + g) % 9, 'v'); }, 400},
      {"largest pairs", 0, 4096, 0, 0, [](uint64_t v) { return var_key(v); },
       [](uint64_t v, uint64_t g) {
         return std::string(v % 3 ? 100 : 3936 - 64, char('a' + g % 26));
       },
       300},
      {"entries without value", BTF_NO_VALUE_OK, 4096, 16, 16, fixed_key,
       [](uint64_t v, uint64_t g) { return (v + g) % 3 == 0 ? std::string() : fixed_val(v, g); },
       3000},
      {"unaligned", BTF_UNALIGNED, 4096, 0, 0, var_key,
       [](uint64_t v, uint64_t g) { return std::string((v * 7 + g) % 13, 'u'); }, 5000},
      {"integer keys", BTF_INT_KEYS, 4096, 8, 8,
       [](uint64_t v) {
         std::string k(8, '\0');
         uint64_t x = v * 2654435761u;
         memcpy(&k[0], &x, 8);
         return k;
       },
       [](uint64_t v, uint64_t g) { return std::string(8, char(v + g)); }, 5000},
      {"8k nodes", 0, 8192, 0, 0, var_key, var_val, 5000},
      {"longest keys with the largest values", 0, 4096, 0, 0,
       [](uint64_t v) { return var_key(v) + std::string(976 - var_key(v).size(), 'x'); },
       [](uint64_t v, uint64_t g) { return std::string((v * 31 + g * 17) % 2961, 'w'); }, 300},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    btree_mem_store st;
    btree_node_t* root;
    tree_key_cmp_fn cmp = (r.flags & BTF_INT_KEYS) ? u64_cmp : bytes_cmp;
    ASSERT_EQ(0, btree_create(&st, nullptr, r.flags, 11, r.node_size, r.ks, r.vs, cmp, 1, &root));
    TreeEnv t(0, r.ks, r.vs);
    btree_node_put(t.root);
    t.root = root;
    t.store.reset(new btree_mem_store);  // unused; the tree lives in st
    std::map<std::string, std::string> m;
    std::mt19937_64 rng(5);
    for (int op = 1; op <= 4000; op++) {
      uint64_t v = rng() % r.keys;
      std::string k = r.key(v);
      if (rng() % 3) {
        std::string val = r.val(v, rng() % 100);
        uint32_t vl = static_cast<uint32_t>(val.size());
        if ((r.flags & BTF_NO_VALUE_OK) && val.empty()) vl = BT_VAL_NONE;
        ASSERT_EQ(0,
                  bt_insert(root, 0, k.data(), static_cast<uint32_t>(k.size()), val.data(), vl, 1))
            << op;
        m[k] = val;
      } else {
        ASSERT_EQ(m.count(k) ? 0 : ORV_ENOENT,
                  bt_remove(root, 0, k.data(), static_cast<uint32_t>(k.size()), 1))
            << op;
        m.erase(k);
      }
      if (op % 500 == 0) {
        ASSERT_EQ(0, btree_check(root, false, 0)) << op;
      }
    }
    if (!(r.flags & BTF_INT_KEYS)) {
      EXPECT_EQ(m, t.scan());
    }
    EXPECT_EQ(m.size(), t.keys());
    for (auto& [k, v] : m)
      ASSERT_EQ(0, bt_remove(root, 0, k.data(), static_cast<uint32_t>(k.size()), 1));
    EXPECT_EQ(1u, t.nodes());
    EXPECT_EQ(0, btree_check(root, false, 0));
  }
}

TEST(Btree, LookupFirst) {
  TreeEnv t(0, 16, 16);
  uint8_t kb[16], vb[16];
  uint32_t kl = 16, vl = 16;
  EXPECT_EQ(ORV_ENOENT, btree_lookup_first(t.root, kb, &kl, vb, &vl));
  for (uint64_t i = 5000; i > 0; i--) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  kl = 16;
  vl = 16;
  ASSERT_EQ(0, btree_lookup_first(t.root, kb, &kl, vb, &vl));
  EXPECT_EQ(fixed_key(1), std::string(reinterpret_cast<char*>(kb), 16));
  EXPECT_EQ(fixed_val(1), std::string(reinterpret_cast<char*>(vb), 16));
  kl = 8;
  EXPECT_EQ(ORV_EINVAL, btree_lookup_first(t.root, kb, &kl, vb, &vl));
}
