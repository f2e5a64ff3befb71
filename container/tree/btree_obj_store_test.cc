// Trees on the container's object cache: a physical tree written by transactions survives
// a cache that forgets every node (reads come back from the device, checksummed and
// validated), and a damaged block is refused.
#include "container/tree/btree_obj_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"
#include "container/core/testing/test_container.h"
#include "container/core/tx_mgr.h"
#include "container/testdev/memdev.h"
#include "container/tree/btree.h"
#include "container/tree/btree_test_util.h"

namespace {

using velk_testdev::MemDisk;

class ObjStoreTree : public ::testing::Test {
 public:
  void SetUp() override {
    disk = MemDisk::Create(8192);
    ASSERT_EQ(0, test_container_format(disk->Open(O_RDWR), test_geometry{}, &nx));
    btree_obj_register_type();
    store = std::make_unique<btree_obj_store>(nx);
  }
  void TearDown() override {
    if (root) btree_node_put(root);
    if (nx) test_container_close(nx);
  }
  uint64_t enter() {
    uint64_t xid = 0;
    EXPECT_EQ(0, tx_enter(nx, &xid));
    return xid;
  }
  void commit(uint64_t xid) {
    ASSERT_EQ(0, tx_leave(nx, xid, 0));
    ASSERT_EQ(0, tx_finish(nx, TX_FINISH_WAIT));
  }
  // Every node oid of the tree, root first.
  std::vector<uint64_t> node_oids() {
    std::vector<uint64_t> out{root->oid};
    std::vector<btree_node_t*> todo{root};
    while (!todo.empty()) {
      btree_node_t* n = todo.back();
      todo.pop_back();
      if (!btn_is_leaf(n))
        for (uint32_t i = 0; i < btn_nkeys(n); i++) {
          uint64_t oid;
          btree_node_t* c;
          EXPECT_EQ(0, btree_node_child_id(n, i, &oid));
          EXPECT_EQ(0, btree_node_get(root, oid, 0, BT_ACCESS_NONE, btn_level(n) - 1u, 0, &c));
          out.push_back(oid);
          todo.push_back(c);
        }
      if (n != root) btree_node_put(n);
    }
    return out;
  }
  // Forgets every cached node, so that the next reads come from the device.
  void forget(const std::vector<uint64_t>& oids) {
    for (uint64_t oid : oids) {
      obj_type_desc d{};
      obj_type_desc_lookup(oid == oids[0] ? OBJ_TYPE_BTREE : OBJ_TYPE_BTREE_NODE, nullptr, &d);
      obj_t* o = nullptr;
      if (obj_get(nx->nx_cache, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o) == 0) {
        obj_set_destroy_on_release(o);
        obj_release(o);
      }
    }
  }
  // Puts the tree away and forgets every cached node of it; returns the node oids, root
  // first. reopen() then reads the root back from the device.
  std::vector<uint64_t> close_cold() {
    std::vector<uint64_t> oids = node_oids();
    btree_node_put(root);
    root = nullptr;
    forget(oids);
    return oids;
  }
  int reopen(uint64_t root_oid) {
    return btree_get(store.get(), nullptr, root_oid, 0, BTF_PHYSICAL, 0, 11, bytes_cmp, 0, &root);
  }
  int put(const std::string& k, const std::string& v, uint64_t xid) {
    return bt_insert(root, 0, k.data(), 16, v.data(), 16, xid);
  }

  std::shared_ptr<MemDisk> disk;
  nx_t* nx = nullptr;
  std::unique_ptr<btree_obj_store> store;
  btree_node_t* root = nullptr;
};

}  // namespace

TEST_F(ObjStoreTree, PhysicalTreeSurvivesFlushAndAFreshCache) {
  std::map<std::string, std::string> m;
  uint64_t xid = enter();
  ASSERT_EQ(
      0, btree_create(store.get(), nullptr, BTF_PHYSICAL, 11, 4096, 16, 16, bytes_cmp, xid, &root));
  for (uint64_t i = 0; i < 5000; i++) {
    ASSERT_EQ(0, put(fixed_key(i * 3), fixed_val(i), xid)) << i;
    m[fixed_key(i * 3)] = fixed_val(i);
  }
  uint64_t first_root = root->oid;
  commit(xid);
  // A later transaction moves the nodes it changes; parents are re-pointed.
  xid = enter();
  for (uint64_t i = 0; i < 5000; i += 11) {
    ASSERT_EQ(0, put(fixed_key(i * 3), fixed_val(i, 9), xid));
    m[fixed_key(i * 3)] = fixed_val(i, 9);
  }
  EXPECT_NE(first_root, root->oid);
  ASSERT_EQ(0, btree_check(root, false, 0));
  commit(xid);
  uint64_t root_oid = root->oid;
  close_cold();
  ASSERT_EQ(0, reopen(root_oid));
  EXPECT_EQ(0, btree_check(root, false, 0));
  TreeEnv view(0, 16, 16);
  btree_node_put(view.root);
  view.root = root;
  EXPECT_EQ(m, view.scan());
  view.root = nullptr;
  uint64_t keys;
  btree_get_key_count(root, &keys);
  EXPECT_EQ(5000u, keys);
}

// A cached root without a store (as one read in with a checkpoint before any store asked for
// it) gets the store that looks it up; a multi-level check then walks it.
TEST_F(ObjStoreTree, GetFromTheCacheSetsTheStore) {
  uint64_t xid = enter();
  ASSERT_EQ(
      0, btree_create(store.get(), nullptr, BTF_PHYSICAL, 11, 4096, 16, 16, bytes_cmp, xid, &root));
  for (uint64_t i = 0; i < 2000; i++) ASSERT_EQ(0, put(fixed_key(i), fixed_val(i), xid)) << i;
  commit(xid);
  const uint64_t root_oid = root->oid;
  root->store = nullptr;
  btree_node_t* again = nullptr;
  ASSERT_EQ(
      0, btree_get(store.get(), nullptr, root_oid, 0, BTF_PHYSICAL, 0, 11, bytes_cmp, 0, &again));
  EXPECT_EQ(again, root);  // the same cached handle
  EXPECT_EQ(root->store, store.get());
  EXPECT_EQ(0, btree_check(again, false, 0));
  btree_node_put(again);
}

TEST_F(ObjStoreTree, DamagedBlockIsRefused) {
  uint64_t xid = enter();
  ASSERT_EQ(
      0, btree_create(store.get(), nullptr, BTF_PHYSICAL, 11, 4096, 16, 16, bytes_cmp, xid, &root));
  for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(0, put(fixed_key(i), fixed_val(i), xid));
  commit(xid);
  uint64_t root_oid = root->oid;
  std::vector<uint64_t> oids = close_cold();
  // Flip one byte of the second leaf on the device.
  uint8_t b;
  disk->ReadBytes(oids[2] * 4096 + 100, &b, 1);
  b ^= 0x40;
  disk->WriteBytes(oids[2] * 4096 + 100, &b, 1);
  ASSERT_EQ(0, reopen(root_oid));
  EXPECT_EQ(ORV_EILSEQ, btree_check(root, false, 0));
}

TEST_F(ObjStoreTree, ReadersRunBesideAWriter) {
  uint64_t xid = enter();
  ASSERT_EQ(0, btree_create(store.get(), nullptr, 0, 11, 4096, 16, 16, bytes_cmp, xid, &root));
  for (uint64_t i = 0; i < 3000; i++) ASSERT_EQ(0, put(fixed_key(i * 2), fixed_val(i), xid));
  commit(xid);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&, r] {
      uint64_t i = static_cast<uint64_t>(r);
      while (!stop) {
        i = (i * 7 + 13) % 3000;
        std::string k = fixed_key(i * 2);
        uint8_t kb[16], vb[16];
        memcpy(kb, k.data(), 16);
        uint32_t kl = 16, vl = 16;
        if (btree_lookup(root, 0, kb, &kl, 16, vb, &vl, nullptr) != 0 ||
            memcmp(vb, fixed_val(i).data(), 16) != 0)
          bad++;
      }
    });
  xid = enter();
  for (uint64_t i = 0; i < 3000; i++) ASSERT_EQ(0, put(fixed_key(i * 2 + 1), fixed_val(i), xid));
  commit(xid);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(0, btree_check(root, false, 0));
}
