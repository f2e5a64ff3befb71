// Several threads in one tree at once, on the container's object cache over a memory disk (and
// on the memory node store):
// writers insert into key ranges of their own and into a range they all share, remove, update
// and re-insert, and look their own keys up as they go; readers meanwhile look up, in every
// mode, keys that nobody changes, and scan the tree. Afterwards the tree passes btree_check
// and holds exactly what a model of the same operations holds, before and after the
// transaction is written. The outcome does not depend on how the threads interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/core/obj_cache.h"
#include "container/core/testing/test_container.h"
#include "container/core/tx_mgr.h"
#include "container/testdev/memdev.h"
#include "container/tree/btree.h"
#include "container/tree/btree_mem_store.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/btree_test_util.h"
#include "container/tree/tree.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer: its lock-order check sees node locks taken in both orders (a look-up
// holds a right neighbour while it locks a node further down; the merge pass holds its path
// while it locks a neighbour), but both happen only while the thread holds the common parent,
// which keeps them from ever waiting on each other. Data races are still reported; a real
// deadlock would hang the test.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif

namespace {

using velk_testdev::MemDisk;

constexpr uint32_t kWriters = 8;
constexpr uint32_t kReaders = 2;
constexpr uint64_t kRange = 1600;  // keys per writer's range

// Within each writer's range [t * kRange, (t + 1) * kRange): offsets 0 mod 4 are stable keys
// (there from the start, never changed); 1 and 2 mod 4 belong to the range's writer; 3 mod 4
// are shared: every writer inserts all of them (across all ranges) with the same value.
enum kind { STABLE, OWNED, SHARED };
kind kind_of(uint64_t k) {
  uint64_t m = k % 4;
  return m == 0 ? STABLE : (m == 3 ? SHARED : OWNED);
}
// What happens to an owned key, by its group g = k / 4: removed when g % 3 == 0 (and then
// inserted again with generation 2 when g % 6 == 0); given generation 3 when g % 3 == 1 (by
// bt_update when g % 6 == 1, by an insert that replaces when g % 6 == 4); else kept at 1.
struct shape {
  const char* name;
  uint32_t bt_flags;
  bool var;        // variable-size keys and values
  bool mem_store;  // the memory node store (the benchmarks' and unit tests' store)
};

class BtreeStress : public ::testing::TestWithParam<shape> {
 public:
  void SetUp() override {
    disk = MemDisk::Create(16384);
    ASSERT_EQ(0, test_container_format(disk->Open(O_RDWR), test_geometry{}, &nx));
    btree_obj_register_type();
    store = std::make_unique<btree_obj_store>(nx);
    if (GetParam().mem_store) mem = std::make_unique<btree_mem_store>();
  }
  btree_store* tree_store() {
    return mem ? static_cast<btree_store*>(mem.get()) : static_cast<btree_store*>(store.get());
  }
  void TearDown() override {
    if (root) btree_node_put(root);
    if (nx) test_container_close(nx);
  }

  bool var() const { return GetParam().var; }
  std::string key(uint64_t k) const { return var() ? var_key(k) : fixed_key(k); }
  std::string val(uint64_t k, uint64_t gen) const {
    return var() ? var_val(k, gen) : fixed_val(k, gen);
  }
  uint32_t kcap() const { return var() ? 1024 : 16; }
  uint32_t vcap() const { return var() ? 1024 : 16; }

  int put(const std::string& k, const std::string& v, uint64_t xid) {
    return tree_insert(root, 0, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                       static_cast<uint32_t>(v.size()), xid);
  }
  // Look-up in a mode: 0 with the found key and value, else the error.
  int find(int mode, const std::string& k, std::string* fk, std::string* fv, uint64_t* hint) {
    std::vector<uint8_t> kb(1024), vb(1024);
    memcpy(kb.data(), k.data(), k.size());
    uint32_t kl = static_cast<uint32_t>(k.size()), vl = vcap();
    int err = btree_lookup_internal(root, 0, kb.data(), &kl, kcap(), vb.data(), &vl, mode, hint);
    if (!err) {
      fk->assign(reinterpret_cast<char*>(kb.data()), kl);
      fv->assign(reinterpret_cast<char*>(vb.data()), vl == BT_VAL_NONE ? 0 : vl);
    }
    return err;
  }
  std::map<std::string, std::string> scan() {
    std::map<std::string, std::string> m;
    std::vector<uint8_t> kb(1024, 0), vb(1024);
    tree_iterator_t it;
    int err =
        tree_iterator_init(&it, root, 0, 0, kb.data(), var() ? 0 : 16, kcap(), vb.data(), vcap());
    if (err && err != ORV_ENOENT) ADD_FAILURE() << "iterator init " << err;
    while (tree_iterator_done(&it) == 0) {
      m[std::string(reinterpret_cast<char*>(kb.data()), it.key_len)] =
          std::string(reinterpret_cast<char*>(vb.data()), it.val_len);
      if (tree_iterator_next(&it)) break;
    }
    return m;
  }
  // The tree's contents once every thread has done its work.
  std::map<std::string, std::string> model() const {
    std::map<std::string, std::string> m;
    for (uint64_t k = 0; k < kWriters * kRange; k++) {
      uint64_t g = k / 4;
      switch (kind_of(k)) {
        case STABLE:
        case SHARED:
          m[key(k)] = val(k, 0);
          break;
        case OWNED:
          if (g % 6 == 0)
            m[key(k)] = val(k, 2);
          else if (g % 3 == 1)
            m[key(k)] = val(k, 3);
          else if (g % 3 == 2)
            m[key(k)] = val(k, 1);
          break;
      }
    }
    return m;
  }

  std::shared_ptr<MemDisk> disk;
  nx_t* nx = nullptr;
  std::unique_ptr<btree_obj_store> store;
  std::unique_ptr<btree_mem_store> mem;
  btree_node_t* root = nullptr;

  std::atomic<int> failures{0};
  std::mutex fail_mu;
  std::string first_failure;
  void fail(const std::string& what) {
    if (failures++ == 0) {
      std::lock_guard<std::mutex> g(fail_mu);
      first_failure = what;
    }
  }
};

TEST_P(BtreeStress, WritersAndReadersAtOnceEndAsTheModel) {
  uint64_t xid = 0;
  ASSERT_EQ(0, tx_enter(nx, &xid));
  if (mem) mem->set_tx(xid);
  ASSERT_EQ(0, btree_create(tree_store(), nullptr, GetParam().bt_flags, 11, 4096, var() ? 0 : 16,
                            var() ? 0 : 16, bytes_cmp, xid, &root));
  const uint64_t total = kWriters * kRange;
  for (uint64_t k = 0; k < total; k += 4) ASSERT_EQ(0, put(key(k), val(k, 0), xid)) << k;

  std::atomic<uint32_t> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      const uint64_t base = t * kRange;
      std::vector<uint64_t> own, shared;
      for (uint64_t k = base; k < base + kRange; k++)
        if (kind_of(k) == OWNED) own.push_back(k);
      for (uint64_t k = 3; k < total; k += 4) shared.push_back(k);
      std::shuffle(own.begin(), own.end(), rng);
      std::shuffle(shared.begin(), shared.end(), rng);
      uint64_t hint = 0;
      auto expect = [&](uint64_t k, int err_want, uint64_t gen, const char* step) {
        std::string fk, fv;
        int err = find(BT_LOOKUP_EQ, key(k), &fk, &fv, &hint);
        if (err != err_want || (!err && fv != val(k, gen)))
          fail(std::string(step) + ": key " + std::to_string(k) + " gave " + std::to_string(err));
      };
      size_t si = 0;
      auto shared_step = [&] {
        if (si < shared.size()) {
          uint64_t k = shared[si++];
          if (put(key(k), val(k, 0), xid)) fail("shared insert " + std::to_string(k));
        }
      };
      // Insert the own keys (each followed by a shared one), then change them.
      for (uint64_t k : own) {
        if (put(key(k), val(k, 1), xid)) fail("insert " + std::to_string(k));
        expect(k, 0, 1, "after insert");
        shared_step();
      }
      for (uint64_t k : own) {
        uint64_t g = k / 4;
        if (g % 3 == 0) {
          std::string kk = key(k);
          if (tree_remove(root, 0, kk.data(), static_cast<uint32_t>(kk.size()), xid))
            fail("remove " + std::to_string(k));
          expect(k, ORV_ENOENT, 0, "after remove");
        } else if (g % 6 == 1) {
          std::string kk = key(k), vv = val(k, 3);
          int err = tree_update(root, 0, kk.data(), static_cast<uint32_t>(kk.size()), vv.data(),
                                static_cast<uint32_t>(vv.size()), xid);
          // A longer value may not fit the leaf (28): an insert replaces it then.
          if (err == ORV_ENOSPC) err = put(kk, vv, xid);
          if (err) fail("update " + std::to_string(k));
          expect(k, 0, 3, "after update");
        } else if (g % 6 == 4) {
          if (put(key(k), val(k, 3), xid)) fail("replace " + std::to_string(k));
          expect(k, 0, 3, "after replace");
        }
        shared_step();
      }
      for (uint64_t k : own) {
        if (k / 4 % 6 != 0) continue;
        if (put(key(k), val(k, 2), xid)) fail("insert again " + std::to_string(k));
        expect(k, 0, 2, "after insert again");
      }
      while (si < shared.size()) shared_step();
      writers_left--;
    });
  }
  // Readers: stable keys are found in every mode, whatever the writers are doing.
  for (uint32_t r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(100 + r);
      uint64_t hint = 0;
      uint32_t rounds = 0;
      while (writers_left.load() > 0 || rounds < 200) {
        rounds++;
        uint64_t k = (rng() % (total / 4)) * 4;  // a stable key
        std::string fk, fv;
        int err = find(BT_LOOKUP_EQ, key(k), &fk, &fv, &hint);
        if (err || fv != val(k, 0)) fail("stable look-up " + std::to_string(k));
        err = find(BT_LOOKUP_LE, key(k), &fk, &fv, nullptr);
        if (err || fk != key(k)) fail("stable le " + std::to_string(k));
        err = find(BT_LOOKUP_GE, key(k), &fk, &fv, nullptr);
        if (err || fk != key(k)) fail("stable ge " + std::to_string(k));
        // The neighbours of a stable key lie before the next stable key and after the last.
        if (k + 4 < total) {
          err = find(BT_LOOKUP_GT, key(k), &fk, &fv, nullptr);
          if (err || fk <= key(k) || fk > key(k + 4)) fail("stable gt " + std::to_string(k));
        }
        if (k >= 4) {
          err = find(BT_LOOKUP_LT, key(k), &fk, &fv, nullptr);
          if (err || fk >= key(k) || fk < key(k - 4)) fail("stable lt " + std::to_string(k));
        }
        if (rounds % 64 == 0) {
          // A scan meets every stable key, in order.
          std::map<std::string, std::string> m = scan();
          uint64_t seen = 0;
          for (uint64_t s = 0; s < total; s += 4) seen += m.count(key(s));
          if (seen != total / 4) fail("scan saw " + std::to_string(seen) + " stable keys");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load()) << first_failure;

  const std::map<std::string, std::string> want = model();
  EXPECT_EQ(0, btree_check(root, false, 0));
  EXPECT_EQ(want, scan());
  uint64_t keys = 0;
  ASSERT_EQ(0, tree_get_key_count(root, &keys));
  EXPECT_EQ(want.size(), keys);
  // Written and read back, the tree is the same.
  ASSERT_EQ(0, tx_leave(nx, xid, 0));
  ASSERT_EQ(0, tx_finish(nx, TX_FINISH_WAIT));
  if (mem) {
    mem->flush();
    EXPECT_EQ(1u, mem->drop_cache());  // only the root is still referenced
  }
  EXPECT_EQ(0, btree_check(root, false, 0));
  EXPECT_EQ(want, scan());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BtreeStress,
    ::testing::Values(shape{"VirtualFixed", 0, false, false},
                      shape{"PhysicalVariable", BTF_PHYSICAL, true, false},
                      shape{"EphemeralVariable", BTF_EPHEMERAL | BTF_NONPERSISTENT, true, false},
                      shape{"MemoryStorePhysicalFixed", BTF_PHYSICAL, false, true}),
    [](const ::testing::TestParamInfo<shape>& i) { return i.param.name; });

}  // namespace
