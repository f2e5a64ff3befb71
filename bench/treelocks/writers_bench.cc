// Insert throughput of 1, 4 and 8 writer threads in one B-tree, each thread inserting into a
// key range of its own, with the walks going hand over hand (the library as it is) beside the
// same inserts serialised by one lock held for each whole insert (how inserts behaved when
// they held the root for their whole duration). The tree lives in the memory node store, the
// object cache's stand-in, and starts with 160000 keys spread over all ranges so that it is
// three levels deep.
//
// Runs interleave: every round runs each (writers, mode) pair once, at least 5 rounds; each
// run checks the tree (btree_check and the key count) before its figure counts. The table
// gives the median inserts per second, the ratio of the two modes and, per mode, the ratio of
// 4 and 8 writers to 1, with the load average before and after. A third mode gives each
// writer a tree and store of its own: what the machine itself allows at that moment.
//   velk_tree_writers_bench [--rounds=N] [--keys=N] [--seed=N]
//   (keys per writer, default 40000; keys the tree starts with, default 160000)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/timing.h"
#include "container/tree/btree.h"
#include "container/tree/btree_mem_store.h"

namespace {

constexpr uint64_t kRange = 1ull << 32;  // keys of writer t: [t * kRange, (t + 1) * kRange)
constexpr uint32_t kMaxWriters = 8;
uint64_t kSeedKeys = 160000;  // --seed=N
uint64_t g_keys = 40000;      // keys each writer inserts
int g_rounds = 5;

int cmp_u64(void*, const void* a, uint32_t, const void* b, uint32_t, int* r) {
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  *r = x < y ? -1 : (x > y ? 1 : 0);
  return 0;
}

std::string loadavg() {
  char b[128] = {0};
  FILE* f = fopen("/proc/loadavg", "r");
  if (f) {
    if (!fgets(b, sizeof b, f)) b[0] = 0;
    fclose(f);
  }
  std::string s(b);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

enum mode { HAND_OVER_HAND = 0, ROOT_LOCK = 1, OWN_TREES = 2 };

// The machine's own ceiling: each writer inserts the same keys into a tree (and store) of its
// own, so that nothing is shared.
double run_own_trees(uint32_t writers);

// One run: a fresh tree, seeded, then `writers` threads insert g_keys keys each. Returns
// inserts per second, or 0 when an insert or the final check fails.
double run(uint32_t writers, bool root_lock) {
  btree_mem_store st;
  btree_node_t* root = nullptr;
  if (btree_create(&st, nullptr, 0, 11, 4096, 8, 16, cmp_u64, 1, &root)) return 0;
  uint8_t val[16] = {};
  // Seed keys (1 mod 4) spread over the part of each range that its writer fills (2 mod 4).
  const uint64_t spacing = std::max<uint64_t>(4, (4 * g_keys / (kSeedKeys / kMaxWriters)) & ~3ull);
  for (uint64_t i = 0; i < kSeedKeys; i++) {
    uint64_t k = (i % kMaxWriters) * kRange + (i / kMaxWriters) * spacing + 1;
    if (bt_insert(root, 0, &k, 8, val, 16, 1)) return 0;
  }
  std::vector<std::vector<uint64_t>> keys(writers);
  for (uint32_t t = 0; t < writers; t++) {
    std::mt19937_64 rng(t + 7);
    for (uint64_t i = 0; i < g_keys; i++) keys[t].push_back(t * kRange + i * 4 + 2);
    std::shuffle(keys[t].begin(), keys[t].end(), rng);
  }
  std::mutex whole;  // the root lock of the old behaviour
  std::atomic<int> bad{0};
  double secs = orv::bench::Time([&] {
    std::vector<std::thread> th;
    for (uint32_t t = 0; t < writers; t++)
      th.emplace_back([&, t] {
        uint8_t v[16] = {};
        for (uint64_t k : keys[t]) {
          memcpy(v, &k, 8);
          int err;
          if (root_lock) {
            std::lock_guard<std::mutex> g(whole);
            err = bt_insert(root, 0, &k, 8, v, 16, 1);
          } else {
            err = bt_insert(root, 0, &k, 8, v, 16, 1);
          }
          if (err) bad++;
        }
      });
    for (auto& x : th) x.join();
  });
  uint64_t count = 0;
  btree_get_key_count(root, &count);
  bool ok = bad == 0 && btree_check(root, false, 0) == 0 && count == kSeedKeys + writers * g_keys;
  btree_node_put(root);
  return ok ? static_cast<double>(writers) * static_cast<double>(g_keys) / secs : 0;
}

double run_own_trees(uint32_t writers) {
  std::vector<double> secs(writers, 0);
  std::atomic<int> bad{0};
  std::atomic<uint32_t> ready{0};
  double wall = orv::bench::Time([&] {
    std::vector<std::thread> th;
    for (uint32_t t = 0; t < writers; t++)
      th.emplace_back([&, t] {
        btree_mem_store st;
        btree_node_t* root = nullptr;
        if (btree_create(&st, nullptr, 0, 11, 4096, 8, 16, cmp_u64, 1, &root)) {
          bad++;
          return;
        }
        uint8_t v[16] = {};
        const uint64_t spacing =
            std::max<uint64_t>(4, (4 * g_keys / (kSeedKeys / kMaxWriters)) & ~3ull);
        for (uint64_t i = 0; i < kSeedKeys; i++) {
          uint64_t k = (i % kMaxWriters) * kRange + (i / kMaxWriters) * spacing + 1;
          if (bt_insert(root, 0, &k, 8, v, 16, 1)) bad++;
        }
        std::vector<uint64_t> keys;
        std::mt19937_64 rng(t + 7);
        for (uint64_t i = 0; i < g_keys; i++) keys.push_back(t * kRange + i * 4 + 2);
        std::shuffle(keys.begin(), keys.end(), rng);
        ready++;
        while (ready.load() < writers) std::this_thread::yield();
        secs[t] = orv::bench::Time([&] {
          for (uint64_t k : keys) {
            memcpy(v, &k, 8);
            if (bt_insert(root, 0, &k, 8, v, 16, 1)) bad++;
          }
        });
        if (btree_check(root, false, 0)) bad++;
        btree_node_put(root);
      });
    for (auto& x : th) x.join();
  });
  (void)wall;
  double slowest = *std::max_element(secs.begin(), secs.end());
  return bad == 0 && slowest > 0
             ? static_cast<double>(writers) * static_cast<double>(g_keys) / slowest
             : 0;
}

std::map<std::pair<uint32_t, int>, std::vector<double>> g_results;

void BM_Writers(benchmark::State& state) {
  const uint32_t writers = static_cast<uint32_t>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  for (auto _ : state) {
    double r = m == OWN_TREES ? run_own_trees(writers) : run(writers, m == ROOT_LOCK);
    if (r == 0) state.SkipWithError("an insert or the final tree check failed");
    g_results[{writers, m}].push_back(r);
    state.counters["inserts/s"] = r;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (!strncmp(argv[i], "--rounds=", 9))
      g_rounds = std::max(5, atoi(argv[i] + 9));
    else if (!strncmp(argv[i], "--seed=", 7))
      kSeedKeys = std::max(8000ull, strtoull(argv[i] + 7, nullptr, 10));
    else if (!strncmp(argv[i], "--keys=", 7))
      g_keys = std::max(1000ull, strtoull(argv[i] + 7, nullptr, 10));
    else
      rest.push_back(argv[i]);
  }
  const uint32_t counts[] = {1, 4, 8};
  const char* names[] = {"hand_over_hand", "root_lock", "own_trees"};
  for (int r = 0; r < g_rounds; r++)
    for (uint32_t w : counts)
      for (int m = 0; m < 3; m++)
        benchmark::RegisterBenchmark((std::string("BM_Writers/") + names[m] + "/" +
                                      std::to_string(w) + "/round" + std::to_string(r))
                                         .c_str(),
                                     BM_Writers)
            ->Args({w, m})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  const std::string before = loadavg();
  benchmark::RunSpecifiedBenchmarks();
  const std::string after = loadavg();
  benchmark::Shutdown();
  printf("\nload average before: %s\nload average after:  %s\n", before.c_str(), after.c_str());
  printf("%-8s %18s %18s %8s %18s\n", "writers", "hand over hand/s", "root lock/s", "ratio",
         "own trees/s");
  double base[3] = {0, 0, 0};
  for (uint32_t w : counts) {
    double h = orv::bench::Median(g_results[{w, HAND_OVER_HAND}]);
    double l = orv::bench::Median(g_results[{w, ROOT_LOCK}]);
    double o = orv::bench::Median(g_results[{w, OWN_TREES}]);
    if (w == 1) base[0] = h, base[1] = l, base[2] = o;
    printf("%-8u %18.0f %18.0f %8.2f %18.0f\n", w, h, l, l > 0 ? h / l : 0, o);
  }
  for (uint32_t w : {4u, 8u}) {
    double h = orv::bench::Median(g_results[{w, HAND_OVER_HAND}]);
    double l = orv::bench::Median(g_results[{w, ROOT_LOCK}]);
    double o = orv::bench::Median(g_results[{w, OWN_TREES}]);
    printf("%u writers / 1 writer: hand over hand %.2fx, root lock %.2fx, own trees %.2fx\n", w,
           base[0] > 0 ? h / base[0] : 0, base[1] > 0 ? l / base[1] : 0,
           base[2] > 0 ? o / base[2] : 0);
  }
  return 0;
}
