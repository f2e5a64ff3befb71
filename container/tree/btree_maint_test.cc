// Whole-tree maintenance and damaged trees: physical trees across a flush and a fresh cache,
// deletion at once and through the reaper, the reap step, eviction, copies, checkpoint
// traversal, and walks over damaged nodes.
#include <gtest/gtest.h>

#include <map>

#include "container/tree/btree.h"
#include "container/tree/btree_le.h"
#include "container/tree/btree_test_util.h"

using namespace velk_tree;

namespace {

std::vector<uint64_t> child_oids(btree_node_t* n) {
  std::vector<uint64_t> v;
  for (uint32_t i = 0; i < btn_nkeys(n); i++) {
    uint64_t oid;
    EXPECT_EQ(0, btree_node_child_id(n, i, &oid));
    v.push_back(oid);
  }
  return v;
}

}  // namespace

TEST(BtreeMaint, PhysicalTreeSurvivesFlushAndFreshCache) {
  TreeEnv t(BTF_PHYSICAL, 16, 16);
  std::map<std::string, std::string> m;
  for (uint64_t i = 0; i < 20000; i++) {
    ASSERT_EQ(0, t.put(fixed_key(i * 3), fixed_val(i)));
    m[fixed_key(i * 3)] = fixed_val(i);
  }
  t.store->flush();
  // A later transaction moves every node it changes; the parents follow.
  t.next_tx();
  uint64_t old_root = t.root->oid;
  for (uint64_t i = 0; i < 20000; i += 7) {
    ASSERT_EQ(0, t.put(fixed_key(i * 3), fixed_val(i, 5)));
    m[fixed_key(i * 3)] = fixed_val(i, 5);
  }
  EXPECT_NE(old_root, t.root->oid);
  ASSERT_EQ(0, btree_check(t.root, false, 0));
  t.store->flush();
  uint64_t root_oid = t.root->oid;
  btree_node_put(t.root);
  t.root = nullptr;
  ASSERT_EQ(0u, t.store->drop_cache());
  ASSERT_EQ(0u, t.store->cached_count());
  ASSERT_EQ(0, btree_get(t.store.get(), nullptr, root_oid, 0, BTF_PHYSICAL, 0, 11, bytes_cmp, 0,
                         &t.root));
  EXPECT_EQ(0, btree_check(t.root, false, 0));
  EXPECT_EQ(m, t.scan());
  EXPECT_EQ(20000u, t.keys());
}

TEST(BtreeMaint, EphemeralDeleteIsImmediateOthersGoToTheReaper) {
  TreeEnv e(BTF_EPHEMERAL, 16, 16);
  for (uint64_t i = 0; i < 30000; i++) ASSERT_EQ(0, e.put(fixed_key(i), fixed_val(i)));
  ASSERT_EQ(2, btn_level(e.root));
  uint64_t nodes = e.nodes();
  ASSERT_EQ(nodes, e.store->cached_count());
  ASSERT_EQ(0, btree_delete(e.root, e.tx, nullptr));
  EXPECT_EQ(nodes, e.store->deletes);
  EXPECT_TRUE(e.store->reaped.empty());
  btree_node_put(e.root);
  e.root = nullptr;
  EXPECT_EQ(0u, e.store->cached_count());

  TreeEnv v(0, 16, 16);
  ASSERT_EQ(0, v.put(fixed_key(1), fixed_val(1)));
  uint64_t reap_id = 0;
  ASSERT_EQ(0, btree_delete(v.root, v.tx, &reap_id));
  ASSERT_EQ(1u, v.store->reaped.size());
  EXPECT_EQ(v.root->oid, v.store->reaped[0].oid);
  EXPECT_TRUE(v.store->reaped[0].at_tail);
  EXPECT_EQ(BT_OBJ_TYPE_BTREE, v.store->reaped[0].type & 0xffff);
  EXPECT_EQ(0u, v.store->deletes);
}

TEST(BtreeMaint, ReapDeletesLeavesOfLevelOneAndQueuesDeeperChildren) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 500; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  ASSERT_EQ(1, btn_level(t.root));
  auto kids = child_oids(t.root);
  ASSERT_EQ(0, btree_node_reap(t.root, t.tx));
  EXPECT_EQ(kids.size() + 1, t.store->deletes);
  EXPECT_TRUE(t.store->reaped.empty());

  TreeEnv d(0, 16, 16);
  for (uint64_t i = 0; i < 30000; i++) ASSERT_EQ(0, d.put(fixed_key(i), fixed_val(i)));
  ASSERT_EQ(2, btn_level(d.root));
  auto mid = child_oids(d.root);
  ASSERT_EQ(0, btree_node_reap(d.root, d.tx));
  ASSERT_EQ(mid.size(), d.store->reaped.size());
  EXPECT_EQ(1u, d.store->deletes);
  for (auto& r : d.store->reaped) EXPECT_FALSE(r.at_tail);
  // The queue holds the children last to first (each pushed at the front).
  EXPECT_EQ(mid.back(), d.store->reaped.front().oid);
}

TEST(BtreeMaint, EvictionMovesNodesInTheBlockedRangeWithinBudget) {
  TreeEnv t(BTF_PHYSICAL, 16, 16);
  for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  ASSERT_EQ(1, btn_level(t.root));
  t.store->flush();
  t.next_tx();
  auto kids = child_oids(t.root);
  ASSERT_GE(kids.size(), 4u);
  // Block out the range holding the second and third leaves.
  std::vector<uint64_t> sorted = {kids[1], kids[2]};
  std::sort(sorted.begin(), sorted.end());
  t.store->blocked_start = sorted[0];
  t.store->blocked_count = sorted[1] - sorted[0] + 1;
  uint64_t others = 0;
  for (uint64_t k : kids) others += (k >= sorted[0] && k <= sorted[1]) ? 1 : 0;
  tree_evict_state_t st;
  ASSERT_EQ(0, btree_evict_state_init(t.root, &st));
  uint32_t budget = 1;
  int calls = 0, err;
  uint64_t moved = 0;
  do {
    budget = 1;
    err = btree_evict_range(t.root, &st, &budget, t.tx);
    moved += budget;
    calls++;
  } while (err == ORV_EINPROGRESS && calls < 100);
  EXPECT_EQ(0, err);
  EXPECT_EQ(others, moved);
  EXPECT_EQ(others, static_cast<uint64_t>(calls));
  for (uint64_t k : child_oids(t.root))
    EXPECT_FALSE(k >= t.store->blocked_start &&
                 k < t.store->blocked_start + t.store->blocked_count);
  btree_evict_state_destroy(&st);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
  // Only physical trees can be evicted.
  TreeEnv v(0, 16, 16);
  ASSERT_EQ(0, btree_evict_state_init(v.root, &st));
  EXPECT_EQ(ORV_EINVAL, btree_evict_range(v.root, &st, &budget, v.tx));
  btree_evict_state_destroy(&st);
}

TEST(BtreeMaint, CopyIntoPhysicalStorage) {
  TreeEnv t(0, 0, 0);
  for (uint64_t i = 0; i < 3000; i++) ASSERT_EQ(0, t.put(var_key(i), var_val(i)));
  btree_node_t* c;
  ASSERT_EQ(0, btree_copy(t.root, BTF_PHYSICAL, t.tx, &c));
  EXPECT_TRUE(c->v.fixed.bt_flags & BTF_PHYSICAL);
  EXPECT_EQ(BTF_PHYSICAL, ld32(c->v.info) & BTF_PHYSICAL);
  EXPECT_TRUE(c->type & BT_OBJ_PHYSICAL);
  auto orig = t.scan();
  std::swap(t.root, c);
  EXPECT_EQ(0, btree_check(t.root, false, 0));
  EXPECT_EQ(orig, t.scan());
  btree_node_put(c);
  // A single-leaf tree too.
  TreeEnv s(0, 16, 16);
  ASSERT_EQ(0, s.put(fixed_key(1), fixed_val(1)));
  ASSERT_EQ(0, btree_copy(s.root, BTF_PHYSICAL, s.tx, &c));
  EXPECT_EQ(BTF_PHYSICAL, ld32(c->v.info) & BTF_PHYSICAL);
  btree_node_put(c);
}

TEST(BtreeMaint, CheckpointTraverseHoldsWritesAndUnholds) {
  TreeEnv t(BTF_EPHEMERAL, 16, 16);
  for (uint64_t i = 0; i < 500; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  uint64_t n = t.nodes();
  ASSERT_EQ(0, btree_checkpoint_traverse(nullptr, nullptr, t.root, 1));
  EXPECT_EQ(ORV_EBUSY, btree_checkpoint_traverse(nullptr, nullptr, t.root, 1));
  ASSERT_EQ(0, btree_checkpoint_traverse(nullptr, nullptr, t.root, 2));
  EXPECT_EQ(n, t.store->checkpoint_writes);
  EXPECT_EQ(n, t.store->stored_count());
  ASSERT_EQ(0, btree_checkpoint_traverse(nullptr, nullptr, t.root, 3));
  ASSERT_EQ(0, btree_checkpoint_fixup(nullptr, t.root, bytes_cmp));
  TreeEnv v(0, 16, 16);
  EXPECT_EQ(ORV_EILSEQ, btree_checkpoint_traverse(nullptr, nullptr, v.root, 1));
}

// ---- damaged trees -------------------------------------------------------------------

namespace {

// A flushed two-level virtual tree and its stored root bytes.
struct Damaged {
  TreeEnv t{0, 16, 16};
  uint64_t root_oid = 0;
  std::vector<uint64_t> kids;
  Damaged() {
    for (uint64_t i = 0; i < 800; i++) EXPECT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
    kids = child_oids(t.root);
    root_oid = t.root->oid;
    t.store->flush();
    btree_node_put(t.root);
    t.root = nullptr;
    EXPECT_EQ(0u, t.store->drop_cache());
  }
  int reopen() {
    return btree_get(t.store.get(), nullptr, root_oid, 0, 0, 0, 11, bytes_cmp, 0, &t.root);
  }
};

// The statistics that a verbose check prints, read from a known single-leaf tree and a
// three-level one.
std::vector<std::string> CheckLines(btree_node_t* root, int detail) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, btree_check(root, true, detail));
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<double> Numbers(const std::string& line) {
  std::vector<double> v;
  const char* p = line.c_str();
  while (*p) {
    if ((*p >= '0' && *p <= '9') && (p == line.c_str() || p[-1] == ' ' || p[-1] == '(' ||
                                     p[-1] == ':' || p[-1] == '<' || p[-1] == '=')) {
      char* end = nullptr;
      v.push_back(strtod(p, &end));
      p = end;
    } else {
      p++;
    }
  }
  return v;
}

TEST(BtreeMaint, VerboseCheckPrintsTheFiguresOfASingleLeaf) {
  TreeEnv t(0, 0, 0);
  // Key lengths 1..10, value lengths twice that: one of each in every fifth but the first
  // and the last, which hold one.
  for (int n = 1; n <= 10; n++)
    ASSERT_EQ(0, t.put(std::string(static_cast<size_t>(n), static_cast<char>('a' + n)),
                       std::string(static_cast<size_t>(2 * n), 'v')));
  auto lines = CheckLines(t.root, 4);
  ASSERT_GE(lines.size(), 20u);
  EXPECT_NE(lines[0].find("max keys: node 0 leaf 10  avg keys: node 0 leaf 10"), std::string::npos)
      << lines[0];
  // All of the usage is the leaf's; there are no index nodes.
  auto u = Numbers(lines[1].substr(lines[1].find("usage:")));
  ASSERT_EQ(3u, u.size()) << lines[1];
  EXPECT_GT(u[0], 0.0);
  EXPECT_EQ(u[0], u[2]);
  EXPECT_EQ(0.0, u[1]);
  EXPECT_EQ("key/val sizes:  tree max k:10 v:20  max k:10 v:20  avg k:5 v:11", lines[2]);
  EXPECT_EQ("    keys:        <2        <4        <6        <8       <10       =10", lines[3]);
  EXPECT_EQ("    keys:         1         2         2         2         2         1", lines[4]);
  EXPECT_EQ("    keys:     10.00     20.00     20.00     20.00     20.00     10.00", lines[5]);
  EXPECT_EQ("  values:        <4        <8       <12       <16       <20       =20", lines[6]);
  EXPECT_EQ("  values:         1         2         2         2         2         1", lines[7]);
  EXPECT_EQ(0u, lines[9].find("capacity: all    ")) << lines[9];
  EXPECT_EQ("capacity:       <20       <40       <60       <80      <100      FULL", lines[10]);
  EXPECT_EQ("capacity:         1         0         0         0         0         0", lines[11]);
  EXPECT_EQ(0u, lines[13].find("capacity: nodes  0 / 0 => 0.00 % used")) << lines[13];
  EXPECT_EQ("capacity:         0         0         0         0         0         0", lines[15]);
  EXPECT_EQ(0u, lines[17].find("capacity: leaves ")) << lines[17];
  EXPECT_EQ("capacity:         1         0         0         0         0         0", lines[19]);
  // Lower detail levels print less.
  EXPECT_EQ(1u, CheckLines(t.root, 1).size());
  EXPECT_EQ(3u, CheckLines(t.root, 2).size());
}

TEST(BtreeMaint, VerboseCheckFiguresOfAThreeLevelTreeAgree) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 30000; i++) ASSERT_EQ(0, t.put(fixed_key(i * 7), fixed_val(i)));
  auto lines = CheckLines(t.root, 4);
  ASSERT_GE(lines.size(), 20u);
  auto head = Numbers(lines[0]);  // nodesize dataspace ksize vsize maxnode maxleaf avgnode avgleaf
  ASSERT_EQ(8u, head.size()) << lines[0];
  EXPECT_GE(head[4], head[6]);
  EXPECT_GT(head[6], 0.0);
  EXPECT_GE(head[5], head[7]);
  EXPECT_GT(head[7], 0.0);
  auto lv = Numbers(lines[1]);  // levels keys total internal pct leaves pct usage(all idx leaf)
  ASSERT_EQ(10u, lv.size()) << lines[1];
  EXPECT_GE(lv[0], 3.0);
  EXPECT_EQ(30000.0, lv[1]);
  // Overall usage lies between that of the index nodes and that of the leaves, which differ.
  EXPECT_NE(lv[8], lv[9]);
  EXPECT_LE(std::min(lv[8], lv[9]), lv[7]);
  EXPECT_GE(std::max(lv[8], lv[9]), lv[7]);
  // Each fill histogram counts its nodes.
  auto sum = [&](size_t i) {
    double n = 0;
    for (double x : Numbers(lines[i])) n += x;
    return n;
  };
  EXPECT_EQ(lv[2], sum(11));
  EXPECT_EQ(lv[3], sum(15));
  EXPECT_EQ(lv[5], sum(19));
  // Fixed sizes: every key and value is as long as the longest.
  EXPECT_EQ("    keys:         0         0         0         0         0     30000", lines[4]);
}

}  // namespace

TEST(BtreeMaint, ChildPointingBackUpEndsTheWalk) {
  Damaged d;
  // The root's third child pointer names the root itself.
  std::vector<uint8_t>* root = d.t.store->stored(d.root_oid);
  ASSERT_EQ(0, d.reopen());
  uint8_t v[8];
  st64(v, d.root_oid);
  // Patch the stored root: child 2 points at the root.
  btree_node_put(d.t.root);
  d.t.root = nullptr;
  ASSERT_EQ(0u, d.t.store->drop_cache());
  {
    btree_node_t tmp{};
    tmp.buf = root->data();
    tmp.size = 4096;
    tmp.type = 2;
    ASSERT_EQ(0, btree_node_open(&tmp, nullptr, 4096, BTN_LEVEL_UNKNOWN, 4096));
    const uint8_t* val;
    uint32_t vl;
    ASSERT_EQ(0, btree_node_get_val(&tmp, 2, &val, &vl));
    memcpy(const_cast<uint8_t*>(val), v, 8);
  }
  ASSERT_EQ(0, d.reopen());
  EXPECT_NE(0, btree_check(d.t.root, false, 0));
  const uint8_t* k;
  uint32_t kl;
  ASSERT_EQ(0, btree_node_get_key(d.t.root, 2, &k, &kl));
  std::string key(reinterpret_cast<const char*>(k), kl), fk, fv;
  EXPECT_EQ(ORV_EILSEQ, d.t.find(BT_LOOKUP_EQ, key, &fk, &fv));
  EXPECT_EQ(ORV_EILSEQ, d.t.put(key, fixed_val(1)));
  EXPECT_EQ(ORV_EILSEQ, d.t.del(key));
}

TEST(BtreeMaint, LevelThatDoesNotDecreaseIsCorruption) {
  Damaged d;
  std::vector<uint8_t>* leaf = d.t.store->stored(d.kids[0]);
  // The first leaf claims to be an index node at level 1.
  st16(leaf->data() + BTO_FLAGS, 0);
  st16(leaf->data() + BTO_LEVEL, 1);
  ASSERT_EQ(0, d.reopen());
  EXPECT_EQ(ORV_EILSEQ, btree_check(d.t.root, false, 0));
  std::string fk, fv;
  EXPECT_EQ(ORV_EILSEQ, d.t.find(BT_LOOKUP_GE, fixed_key(0), &fk, &fv));
  EXPECT_EQ(0, d.t.find(BT_LOOKUP_EQ, fixed_key(799), &fk, &fv));
}

// Each row damages one field of a stored leaf; reading it must give 92 before any entry is
// used, and the tree's other leaves stay readable.
TEST(BtreeMaint, DamagedLeafIsRejectedOnRead) {
  struct Row {
    const char* what;
    uint32_t off;
    uint32_t width;
    uint64_t value;
  } rows[] = {
      {"entry count above slots", BTO_NKEYS, 4, 113},
      {"toc length", BTO_TABLE_LEN, 2, 446},
      {"toc past data", BTO_TABLE_LEN, 2, 4096},
      {"free offset", BTO_FREE_OFF, 2, 4000},
      {"free length", BTO_FREE_LEN, 2, 3900},
      {"level", BTO_LEVEL, 2, 3},
      {"header type", BTO_TYPE, 4, 2},
      {"oid", 8, 8, 12345},
      {"value list total", BTO_VFL_LEN, 2, 4000},
  };
  for (const Row& r : rows) {
    Damaged d;
    std::vector<uint8_t>* leaf = d.t.store->stored(d.kids[1]);
    if (r.width == 2) st16(leaf->data() + r.off, static_cast<uint16_t>(r.value));
    if (r.width == 4) st32(leaf->data() + r.off, static_cast<uint32_t>(r.value));
    if (r.width == 8) st64(leaf->data() + r.off, r.value);
    ASSERT_EQ(0, d.reopen());
    std::string fk, fv;
    // Second leaf: its first key.
    btree_node_t* root = d.t.root;
    const uint8_t* k;
    uint32_t kl;
    ASSERT_EQ(0, btree_node_get_key(root, 1, &k, &kl));
    std::string key(reinterpret_cast<const char*>(k), kl);
    EXPECT_EQ(ORV_EILSEQ, d.t.find(BT_LOOKUP_EQ, key, &fk, &fv)) << r.what;
    EXPECT_EQ(0, d.t.find(BT_LOOKUP_EQ, fixed_key(0), &fk, &fv)) << r.what;
    // The damaged leaf is the neighbour a look-up above a key keeps at hand: it counts only
    // when the answer is not in the first leaf.
    EXPECT_EQ(0, d.t.find(BT_LOOKUP_GT, fixed_key(0), &fk, &fv)) << r.what;
    EXPECT_EQ(fixed_key(1), fk) << r.what;
    EXPECT_EQ(0, d.t.find(BT_LOOKUP_GE, fixed_key(0), &fk, &fv)) << r.what;
    EXPECT_NE(0, btree_check(d.t.root, false, 0)) << r.what;
  }
}

TEST(BtreeMaint, DamagedEntryLocationIsFoundByCheck) {
  Damaged d;
  std::vector<uint8_t>* leaf = d.t.store->stored(d.kids[0]);
  // Two entries share one key location.
  uint16_t k0 = ld16(leaf->data() + BTN_HDR_SIZE);
  st16(leaf->data() + BTN_HDR_SIZE + 4, k0);
  ASSERT_EQ(0, d.reopen());
  EXPECT_EQ(ORV_EINVAL, btree_check(d.t.root, false, 0));
}

TEST(BtreeMaint, RecentSanityVisitsOnlyNewerNodes) {
  TreeEnv t(0, 16, 16);
  for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(0, t.put(fixed_key(i), fixed_val(i)));
  t.store->flush();
  t.next_tx();
  ASSERT_EQ(0, t.put(fixed_key(500), fixed_val(500, 1)));
  t.store->flush();
  struct Seen {
    int entries = 0;
    bool saw_500 = false;
  } seen;
  auto cb = [](void*, void* ctx, uint64_t, const void* k, uint32_t kl, const void*,
               uint32_t) -> int {
    auto* s = static_cast<Seen*>(ctx);
    s->entries++;
    if (std::string(static_cast<const char*>(k), kl) == fixed_key(500)) s->saw_500 = true;
    return 0;
  };
  ASSERT_EQ(0, btree_check_recent_sanity(t.root, 1, cb, &seen));
  EXPECT_TRUE(seen.saw_500);
  EXPECT_GT(seen.entries, 0);
  EXPECT_LE(seen.entries, 112);  // one leaf only
  Seen none;
  ASSERT_EQ(0, btree_check_recent_sanity(t.root, 2, cb, &none));
  EXPECT_EQ(0, none.entries);
  // A non-zero callback result ends the walk with it.
  auto stop = [](void*, void*, uint64_t, const void*, uint32_t, const void*, uint32_t) -> int {
    return ORV_EIO;
  };
  EXPECT_EQ(ORV_EIO, btree_check_recent_sanity(t.root, 0, stop, nullptr));
}
