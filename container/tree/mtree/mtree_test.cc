#include "container/tree/mtree/mtree.h"

#include <gtest/gtest.h>

#include "container/core/mount/nx_mount.h"
#include "container/core/tx_mgr.h"
#include "container/omap/omap.h"
#include "container/testdev/testdev_registry.h"
#include "platform/base/errors.h"

namespace {

using velk_testdev::MemDisk;
constexpr const char* kDev = "/dev/mtree-test";

class MtreeTest : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = MemDisk::Create(16384);
    velk_testdev::RegisterDevice(kDev, disk_);
    ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx_), 0);
    mtree_register_type();
    ASSERT_EQ(tx_enter(nx_, &xid_), 0);
    ASSERT_EQ(mtree_create(nx_, nullptr, MT_PHYSICAL, BTF_PHYSICAL, OBJ_TYPE_OMAP, 4096, 16, 16,
                           omap_key_cmp, xid_, &mt_),
              0);
  }
  void TearDown() override {
    // The changes tree is frozen before the checkpoint: nothing outside names this mtree.
    mtree_store_ephemeral(mt_, xid_);
    mtree_release(mt_);
    tx_leave(nx_, xid_, 0);
    nx_unmount(nx_);
    velk_testdev::UnregisterDevice(kDev);
  }
  int put(uint64_t oid, uint64_t paddr) {
    omap_key k{oid, 1};
    omap_val v{0, 4096, paddr};
    return mtree_insert(mt_, &k, sizeof k, &v, sizeof v, xid_);
  }
  int del(uint64_t oid) {
    omap_key k{oid, 1};
    return mtree_remove(mt_, &k, sizeof k, xid_);
  }
  int get(uint64_t oid, uint64_t* paddr, uint64_t snap = 0) {
    omap_key k{oid, 1};
    omap_val v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    int err = mtree_lookup(mt_, snap, &k, &kl, sizeof k, &v, &vl);
    if (!err) *paddr = v.ov_paddr;
    return err;
  }
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  uint64_t xid_ = 0;
  btree_node_t* mt_ = nullptr;
};

TEST_F(MtreeTest, ChangesTombstonesAndFrozenLevels) {
  mtree_phys* m = mtree_phys_of(mt_);
  EXPECT_EQ(m->mt_level_count, 1u);
  EXPECT_EQ(m->mt_max_levels, (4096u - 16 - 144) / 8);
  ASSERT_EQ(put(10, 100), 0);
  ASSERT_EQ(put(11, 110), 0);
  uint64_t p = 0;
  EXPECT_EQ(get(10, &p), 0);
  EXPECT_EQ(p, 100u);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  EXPECT_EQ(m->mt_level_count, 2u);
  EXPECT_EQ(m->mt_ephemeral_tree_oid, 0u);
  EXPECT_EQ(get(10, &p), 0);
  EXPECT_EQ(p, 100u);
  // A removal hides the frozen version at once; a newer value wins over the frozen one.
  ASSERT_EQ(del(10), 0);
  EXPECT_EQ(get(10, &p), ORV_ENOENT);
  ASSERT_EQ(put(11, 111), 0);
  EXPECT_EQ(get(11, &p), 0);
  EXPECT_EQ(p, 111u);
  // Reads at a snapshot xid see only the levels.
  EXPECT_EQ(get(11, &p, 5), 0);
  EXPECT_EQ(p, 110u);
  EXPECT_EQ(get(10, &p, 5), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  EXPECT_EQ(m->mt_level_count, 3u);
  EXPECT_EQ(get(10, &p), ORV_ENOENT);  // the tombstone froze with it
  EXPECT_EQ(get(11, &p), 0);
  EXPECT_EQ(p, 111u);
  EXPECT_EQ(del(12), 0);  // a tombstone for a key that exists nowhere
  EXPECT_EQ(get(12, &p), ORV_ENOENT);
}

TEST_F(MtreeTest, InsertRejectsTheNoValueLength) {
  omap_key k{1, 1};
  omap_val v{};
  EXPECT_EQ(mtree_insert(mt_, &k, sizeof k, &v, 0xfffe, xid_), ORV_EINVAL);
  EXPECT_EQ(mtree_insert(mt_, &k, sizeof k, &v, 0, xid_), ORV_EINVAL);
}

TEST_F(MtreeTest, FreezeIntoAFullLevelArrayIsRefused) {
  mtree_phys* m = mtree_phys_of(mt_);
  const uint32_t saved = m->mt_level_count;
  m->mt_level_count = m->mt_max_levels;  // as if every level were in use
  ASSERT_EQ(put(20, 200), 0);
  EXPECT_EQ(mtree_store_ephemeral(mt_, xid_), ORV_ENOSPC);
  EXPECT_EQ(m->mt_level_count, m->mt_max_levels);
  EXPECT_NE(m->mt_ephemeral_tree_oid, 0u);  // the changes stay where they are
  m->mt_level_count = saved;
  uint64_t p;
  EXPECT_EQ(get(20, &p), 0);
  ASSERT_EQ(mtree_store_ephemeral(mt_, xid_), 0);
  EXPECT_EQ(get(20, &p), 0);
  EXPECT_EQ(p, 200u);
}

TEST(MtreeOpenTest, InvalidHeadersAreRefused) {
  struct {
    obj_t head;
    uint8_t tail[256];
  } h{};
  std::vector<uint8_t> buf(4096, 0);
  obj_t& o = h.head;
  o.o_buf = buf.data();
  o.o_size = 4096;
  o.o_type = OBJ_PHYSICAL | OBJ_TYPE_MTREE;
  mtree_init_record r{BTF_PHYSICAL, 4096, 16, 16, nullptr, MT_PHYSICAL};
  ASSERT_EQ(mtree_init(buf.data(), 4096, &r), 0);
  auto* m = reinterpret_cast<mtree_phys*>(buf.data());
  m->mt_level_count = 1;
  EXPECT_EQ(mtree_open(&o, nullptr), 0);
  m->mt_level_count = m->mt_max_levels + 1;
  EXPECT_EQ(mtree_open(&o, nullptr), 92);
  m->mt_level_count = 1;
  m->mt_merge_key_len = 4;  // a merge key without a merge
  EXPECT_EQ(mtree_open(&o, nullptr), 92);
  m->mt_merge_key_len = 0;
  m->mt_node_size = 3000;  // not a multiple of the block size
  EXPECT_EQ(mtree_open(&o, nullptr), 92);
}

}  // namespace
