// Insert and look-up rates of B-trees over the memory node store, beside std::map doing the
// same work in the same run: 1,000,000 16-byte keys (the object-map shape, 16-byte values)
// ((oid, xid) compared as integers) in sequential and random order, and variable-size keys
// (byte strings). The counter nodes/op is the number
// of node gets per operation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "container/tree/btree.h"
#include "container/tree/btree_mem_store.h"

namespace {

// The tree and the map get this same number of keys, and the insert runs divide their node counter
// by it.
constexpr uint64_t kN = 1000000;

// Object-map keys: (oid, xid), compared as integers, oid first.
int cmp16(void*, const void* a, uint32_t, const void* b, uint32_t, int* r) {
  // The bytes are copied out because a key inside a node need not be aligned for uint64_t.
  uint64_t x[2], y[2];
  memcpy(x, a, 16);
  memcpy(y, b, 16);
  *r = x[0] != y[0] ? (x[0] < y[0] ? -1 : 1) : (x[1] != y[1] ? (x[1] < y[1] ? -1 : 1) : 0);
  return 0;
}
int cmpvar(void*, const void* a, uint32_t al, const void* b, uint32_t bl, int* r) {
  // Only the common length is compared; when that is equal the shorter key sorts first, so "ab"
  // comes before "abc". This is the order std::string gives the map.
  int c = memcmp(a, b, al < bl ? al : bl);
  *r = c ? c : (al < bl ? -1 : (al > bl ? 1 : 0));
  return 0;
}

// Two uint64_t fields leave no padding, so the object itself serves as the 16 key bytes handed to
// the tree. operator< must order keys as cmp16 does, or the map and the tree would do different
// work.
struct K16 {
  uint64_t oid, xid;
  bool operator<(const K16& o) const { return oid != o.oid ? oid < o.oid : xid < o.xid; }
  const void* b() const { return this; }
};
K16 key16(uint64_t v) { return K16{v + 1024, 7}; }
// Twelve zero-padded digits and a slash make 13 bytes, followed by 0 to 28 letters, so keys are 13
// to 41 bytes long. For v = 30 the key is "000000000030/k", 14 bytes. The padding makes byte order
// equal to numeric order.
std::string keyvar(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%012llu/", static_cast<unsigned long long>(v));
  return std::string(b) + std::string(v % 29, 'k');
}

// Returns the numbers 0 to kN - 1, ascending or shuffled. The fixed seed gives the tree and the
// map the same random order.
std::vector<uint64_t> order(bool random) {
  std::vector<uint64_t> v(kN);
  std::iota(v.begin(), v.end(), 0);
  if (random) std::shuffle(v.begin(), v.end(), std::mt19937_64(1));
  return v;
}

// Owns a store and the root of a tree in it. The destructor body releases the root before the
// member st is destroyed, so the store outlives the last use of the root. A key or value size of 0
// makes that size variable.
struct Tree {
  std::unique_ptr<btree_mem_store> st = std::make_unique<btree_mem_store>();
  btree_node_t* root = nullptr;
  explicit Tree(bool var) {
    btree_create(st.get(), nullptr, 0, 11, 4096, var ? 0 : 16, var ? 0 : 16, var ? cmpvar : cmp16,
                 1, &root);
  }
  ~Tree() { btree_node_put(root); }
};

void BM_BtreeInsert16(benchmark::State& state) {
  auto ord = order(state.range(0));
  uint8_t v[16] = {};
  Tree t(false);  // built once: each run is a single iteration, teardown is not timed
  for (auto _ : state) {
    for (uint64_t i : ord) {
      K16 k = key16(i);
      bt_insert(t.root, 0, k.b(), 16, v, 16, 1);
    }
    // One iteration makes kN inserts, so dividing by kN gives node gets per insert.
    state.counters["nodes/op"] = static_cast<double>(t.st->gets) / kN;
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
// Arg(0) inserts in ascending order and Arg(1) in random order. The count is held at one iteration
// because a second would insert keys the tree already holds.
BENCHMARK(BM_BtreeInsert16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MapInsert16(benchmark::State& state) {
  auto ord = order(state.range(0));
  std::map<K16, K16> m;
  for (auto _ : state) {
    // The map is not emptied between iterations either, so a second one would overwrite instead of
    // insert; this run is also held to one.
    for (uint64_t i : ord) m[key16(i)] = K16{};
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapInsert16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BtreeInsertVar(benchmark::State& state) {
  auto ord = order(true);
  std::string val(24, 'v');
  Tree t(true);
  for (auto _ : state) {
    for (uint64_t i : ord) {
      std::string k = keyvar(i);
      bt_insert(t.root, 0, k.data(), static_cast<uint32_t>(k.size()), val.data(), 24, 1);
    }
    state.counters["nodes/op"] = static_cast<double>(t.st->gets) / kN;
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_BtreeInsertVar)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MapInsertVar(benchmark::State& state) {
  auto ord = order(true);
  std::string val(24, 'v');
  std::map<std::string, std::string> m;
  for (auto _ : state) {
    for (uint64_t i : ord) m[keyvar(i)] = val;
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapInsertVar)->Unit(benchmark::kMillisecond)->Iterations(1);

// Warm look-ups: the tree is built once, then looked up in sequential or random order.
Tree* built16() {
  // Built on the first call, in ascending key order, and shared by the plain and the hinted
  // look-up runs. It is not freed, so no run pays for its teardown.
  static Tree* t = [] {
    Tree* made = new Tree(false);
    uint8_t v[16] = {};
    for (uint64_t i = 0; i < kN; i++) {
      K16 k = key16(i);
      bt_insert(made->root, 0, k.b(), 16, v, 16, 1);
    }
    return made;
  }();
  return t;
}

void BM_BtreeLookup16(benchmark::State& state) {
  Tree* t = built16();
  auto ord = order(state.range(0));
  size_t i = 0;
  // The shared store has already counted gets from the build and from earlier runs, so only the
  // difference from this starting value belongs to the run.
  uint64_t g0 = t->st->gets, ops = 0;
  for (auto _ : state) {
    K16 k = key16(ord[i++ % kN]);
    uint8_t v[16];
    // The look-up takes the key and both lengths by pointer and may write them, so they are set
    // afresh for each call.
    uint32_t kl = 16, vl = 16;
    benchmark::DoNotOptimize(btree_lookup(t->root, 0, &k, &kl, 16, v, &vl, nullptr));
    ops++;
  }
  state.counters["nodes/op"] = static_cast<double>(t->st->gets - g0) / static_cast<double>(ops);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BtreeLookup16)->Arg(0)->Arg(1);

void BM_BtreeLookup16Hint(benchmark::State& state) {
  Tree* t = built16();
  size_t i = 0;
  // The hint lives across iterations. Keys are asked for in ascending order, so neighbouring
  // look-ups often fall in the same leaf, which is where a hint can spare the walk from the root.
  uint64_t hint = 0, g0 = t->st->gets, ops = 0;
  for (auto _ : state) {
    K16 k = key16(i++ % kN);
    uint8_t v[16];
    uint32_t kl = 16, vl = 16;
    benchmark::DoNotOptimize(btree_lookup(t->root, 0, &k, &kl, 16, v, &vl, &hint));
    ops++;
  }
  state.counters["nodes/op"] = static_cast<double>(t->st->gets - g0) / static_cast<double>(ops);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BtreeLookup16Hint);

void BM_MapLookup16(benchmark::State& state) {
  static std::map<K16, K16>* m = [] {
    auto* made = new std::map<K16, K16>;
    for (uint64_t i = 0; i < kN; i++) (*made)[key16(i)] = K16{};
    return made;
  }();
  auto ord = order(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    auto it = m->find(key16(ord[i++ % kN]));
    K16 v;
    // The value is copied out because btree_lookup also delivers its value into a caller's buffer;
    // a bare find would do less work.
    memcpy(&v, &it->second, 16);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLookup16)->Arg(0)->Arg(1);

void BM_BtreeLookupVar(benchmark::State& state) {
  // Kept apart from built16() because keys and values here have variable sizes. It too is built
  // once and not freed.
  static Tree* t = [] {
    Tree* made = new Tree(true);
    std::string val(24, 'v');
    for (uint64_t i = 0; i < kN; i++) {
      std::string k = keyvar(i);
      bt_insert(made->root, 0, k.data(), static_cast<uint32_t>(k.size()), val.data(), 24, 1);
    }
    return made;
  }();
  auto ord = order(true);
  size_t i = 0;
  // 64 bytes hold the longest key of 41 bytes and the 24-byte value.
  char kb[64], vb[64];
  for (auto _ : state) {
    std::string k = keyvar(ord[i++ % kN]);
    // btree_lookup needs a writable key buffer with a stated capacity, so the string is copied
    // into kb first.
    memcpy(kb, k.data(), k.size());
    uint32_t kl = static_cast<uint32_t>(k.size()), vl = sizeof vb;
    benchmark::DoNotOptimize(btree_lookup(t->root, 0, kb, &kl, sizeof kb, vb, &vl, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BtreeLookupVar);

void BM_MapLookupVar(benchmark::State& state) {
  static std::map<std::string, std::string>* m = [] {
    auto* made = new std::map<std::string, std::string>;
    for (uint64_t i = 0; i < kN; i++) (*made)[keyvar(i)] = std::string(24, 'v');
    return made;
  }();
  auto ord = order(true);
  size_t i = 0;
  char vb[64];
  for (auto _ : state) {
    std::string k = keyvar(ord[i++ % kN]);
    auto it = m->find(k);
    memcpy(vb, it->second.data(), it->second.size());
    benchmark::DoNotOptimize(vb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapLookupVar);

}  // namespace

BENCHMARK_MAIN();
