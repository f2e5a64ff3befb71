// The reaper on a formatted container (memory disk), with a stand-in reapable kind.
#include "container/omap/reaper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "container/core/obj_cache.h"
#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/volume_stand_in.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/btree_obj_store.h"
#include "container/tree/mtree/mtree_internal.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

using velk_testdev::MemDisk;
constexpr const char* kDev = "/dev/reaper-test";

// A reapable stand-in kind (type 13): answers 36 `g_in_progress` times, then 0.
struct ReapLog {
  std::vector<uint64_t> xids;
  std::vector<uint32_t> flags;
  std::vector<uint32_t> seen_counter;
};
ReapLog g_log;
int g_in_progress = 0;

int fake_reap(obj_t*, uint32_t flags, void* state, uint32_t size, xid_t xid) {
  auto* counter = static_cast<uint32_t*>(state);
  EXPECT_GE(size, 4u);
  g_log.xids.push_back(xid);
  g_log.flags.push_back(flags);
  g_log.seen_counter.push_back(*counter);
  (*counter)++;
  if (flags & 1) return 0;  // the final call
  return static_cast<int>(g_log.xids.size()) <= g_in_progress ? ORV_EINPROGRESS : 0;
}

class ReaperTest : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = MemDisk::Create(16384);
    velk_testdev::RegisterDevice(kDev, disk_);
    register_volume_stand_in();
    ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx_), 0);
    obj_type_desc row{};
    row.otd_type = OBJ_TYPE_FS;
    row.otd_mem_size = sizeof(obj_t);
    row.otd_reap = fake_reap;
    obj_type_desc_register(&row);
    g_log = {};
    g_in_progress = 0;
  }
  void TearDown() override {
    nx_unmount(nx_);
    velk_testdev::UnregisterDevice(kDev);
  }
  nx_reaper_phys* phys() {
    obj_t* r = nullptr;
    EXPECT_EQ(nx_reaper_get(nx_, &r), 0);
    nx_reaper_phys* p = reaper_of(r)->nr;
    obj_release(r);  // the container keeps its own reference
    return p;
  }
  nx_reap_list_phys* list(uint64_t oid) {
    obj_t* l = nullptr;
    EXPECT_EQ(obj_get(nx_->nx_cache, OBJ_EPHEMERAL, oid, nullptr, nullptr, 0, nullptr, 0, 0, 0, &l),
              0);
    if (!l) return nullptr;
    auto* p = static_cast<nx_reap_list_phys*>(l->o_buf);
    obj_release(l);  // ephemeral objects stay cached
    return p;
  }
  // A new ephemeral object of the stand-in kind; returns its oid.
  uint64_t make_obj(uint64_t xid) {
    obj_type_desc d;
    EXPECT_EQ(obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &d), 0);
    obj_t* o = nullptr;
    EXPECT_EQ(obj_create(nx_->nx_cache, OBJ_EPHEMERAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    uint64_t oid = o->o_oid;
    objects_.push_back(o);  // kept referenced until the test ends
    return oid;
  }
  uint64_t add(uint32_t flags = 0) {
    uint64_t xid = 0, id = 0;
    EXPECT_EQ(tx_enter(nx_, &xid), 0);
    uint64_t oid = make_obj(xid);
    EXPECT_EQ(nx_reaper_add(nx_, OBJ_EPHEMERAL | OBJ_TYPE_FS, 4096, 0, oid, xid, flags, &id), 0);
    EXPECT_EQ(tx_leave(nx_, xid, 0), 0);
    return id;
  }
  ~ReaperTest() override {}
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  std::vector<obj_t*> objects_;
  void release_objects() {
    for (obj_t* o : objects_) obj_release(o);
    objects_.clear();
  }
};

TEST_F(ReaperTest, FreshReaperAndFirstAdd) {
  nx_reaper_phys* r = phys();
  EXPECT_EQ(r->nr_next_reap_id, 1u);
  EXPECT_EQ(r->nr_completed_id, 0u);
  EXPECT_EQ(r->nr_head, 0u);
  EXPECT_EQ(r->nr_flags, REAPER_VALID);
  EXPECT_EQ(r->nr_state_buffer_size, (4096u - 112) & ~3u);
  EXPECT_EQ(add(), 1u);
  r = phys();
  ASSERT_NE(r->nr_head, 0u);
  EXPECT_EQ(r->nr_head, r->nr_tail);
  EXPECT_EQ(r->nr_rlcount, 1u);
  nx_reap_list_phys* l = list(r->nr_head);
  EXPECT_EQ(l->nrl_max, 100u);
  EXPECT_EQ(l->nrl_count, 2u);
  nx_reap_list_entry* e = reap_list_entries(l);
  EXPECT_EQ(e[l->nrl_first].nrle_flags, REAP_ENTRY_VALID | REAP_ENTRY_CALL);
  EXPECT_EQ(e[l->nrl_last].nrle_flags, REAP_ENTRY_VALID | REAP_ENTRY_REAP_ID);
  EXPECT_EQ(e[l->nrl_last].nrle_xid, 1u);
  release_objects();
}

TEST_F(ReaperTest, FiftyAddsFillOneListTheNextStartsAnother) {
  for (int i = 0; i < 50; i++) add();
  nx_reaper_phys* r = phys();
  EXPECT_EQ(r->nr_rlcount, 1u);
  EXPECT_EQ(list(r->nr_head)->nrl_count, 100u);
  EXPECT_EQ(add(), 51u);
  r = phys();
  EXPECT_EQ(r->nr_rlcount, 2u);
  EXPECT_NE(r->nr_head, r->nr_tail);
  EXPECT_EQ(list(r->nr_head)->nrl_next, r->nr_tail);
  EXPECT_EQ(list(r->nr_tail)->nrl_count, 2u);
  // Everything is reaped in queue order; the last id completes.
  EXPECT_EQ(nx_reaper_wait(nx_, 51), 0);
  EXPECT_EQ(g_log.xids.size(), 51u);
  EXPECT_EQ(phys()->nr_completed_id, 51u);
  release_objects();
}

TEST_F(ReaperTest, SubObjectGoesToTheFront) {
  add();
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  uint64_t oid = make_obj(xid);
  ASSERT_EQ(nx_reaper_add_sub_object(nx_, OBJ_EPHEMERAL | OBJ_TYPE_FS, 4096, 0, oid, xid, 0), 0);
  ASSERT_EQ(tx_leave(nx_, xid, 0), 0);
  nx_reap_list_phys* l = list(phys()->nr_head);
  EXPECT_EQ(l->nrl_count, 3u);
  EXPECT_EQ(reap_list_entries(l)[l->nrl_first].nrle_oid, oid);
  release_objects();
}

TEST_F(ReaperTest, WaitWithoutWork) {
  EXPECT_EQ(nx_reaper_wait(nx_, 0), 0);  // already complete
  EXPECT_EQ(nx_reaper_wait(nx_, 7), ORV_ENOENT);
  EXPECT_TRUE(g_log.xids.empty());
}

TEST_F(ReaperTest, InProgressStepsShareOneStateInTheirOwnTransactions) {
  g_in_progress = 3;
  uint64_t id = add(REAP_ADD_FINAL);
  ASSERT_EQ(nx_reaper_wait(nx_, id), 0);
  // Four calls of the object's own reap, then the final call of the reap-id record.
  ASSERT_EQ(g_log.xids.size(), 5u);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(g_log.flags[i], 0u);
    EXPECT_EQ(g_log.seen_counter[i], i);  // cleared only before the first call
    // Each step enters and leaves a transaction of its own; unflushed steps share a group.
    if (i) {
      EXPECT_GE(g_log.xids[i], g_log.xids[i - 1]);
    }
  }
  EXPECT_EQ(g_log.flags[4], 1u);
  EXPECT_EQ(g_log.seen_counter[4], 0u);  // a new record starts with a clear state
  EXPECT_EQ(phys()->nr_completed_id, id);
  EXPECT_EQ(phys()->nr_flags & REAPER_STATE_KEPT, 0u);
  release_objects();
}

TEST_F(ReaperTest, QueuedEntriesSurviveRemount) {
  // A cleanup entry: checkpoints carry it without visiting its (stand-in) object.
  uint64_t id = add(REAP_ADD_CLEANUP);
  release_objects();
  nx_unmount(nx_);
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity", &o);
  ASSERT_EQ(nx_mount(kDev, &o, &nx_), 0);
  nx_reaper_phys* r = phys();
  EXPECT_EQ(r->nr_next_reap_id, id + 1);
  ASSERT_NE(list(r->nr_head), nullptr);
  EXPECT_EQ(list(r->nr_head)->nrl_count, 2u);
  EXPECT_EQ(reap_list_entries(list(r->nr_head))[list(r->nr_head)->nrl_first].nrle_flags,
            REAP_ENTRY_VALID | REAP_ENTRY_CALL | REAP_ENTRY_CLEANUP);
}

// A memory tree queued on the reaper and still there at a checkpoint is fixed up when that
// checkpoint is loaded: its object, read in by the fixup, has the comparator of its subtype.
TEST_F(ReaperTest, QueuedMemoryTreeIsFixedUpAfterCheckpointLoad) {
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  btree_node_t* t = nullptr;
  ASSERT_EQ(tree_create(nx_tree_store(nx_), nullptr, OBJ_TYPE_MTREE | BT_OBJ_PHYSICAL, 0,
                        BTF_PHYSICAL, OBJ_TYPE_OMAP, nx_block_size(nx_), 16, 16,
                        tree_key_cmp_for_subtype(OBJ_TYPE_OMAP), xid, &t),
            0);
  for (uint64_t i = 1; i <= 50; i++) {
    uint64_t k[2] = {i, 1}, v[2] = {i, i};
    ASSERT_EQ(tree_insert(t, 0, k, 16, v, 16, xid), 0);
  }
  const uint64_t oid = t->oid;
  nx_tree_release(t);
  ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  xid = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  uint64_t id = 0;
  ASSERT_EQ(
      nx_reaper_add(nx_, OBJ_PHYSICAL | OBJ_TYPE_MTREE, nx_block_size(nx_), 0, oid, xid, 0, &id),
      0);
  ASSERT_EQ(tx_leave(nx_, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
  nx_->nx_readonly = 1;  // a crash: the checkpoint is what a mount finds
  nx_unmount(nx_);
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity", &o);
  ASSERT_EQ(nx_mount(kDev, &o, &nx_), 0);
  ASSERT_NE(phys()->nr_head, 0u);  // still queued
  // The object read in by the fixup is cached with its comparator.
  obj_t* obj = nullptr;
  {
    obj_cache_t* oc = nx_->nx_cache;
    std::lock_guard<std::mutex> g(oc->oc_lock);
    for (obj_t* h = oc->oc_buckets[oid & oc->oc_bucket_mask]; h; h = h->o_hash_next)
      if (h->o_oid == oid && obj_type_code(h->o_type) == OBJ_TYPE_MTREE) obj = h;
  }
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(mtree_internal::state_of(obj)->cmp, tree_key_cmp_for_subtype(OBJ_TYPE_OMAP));
}

// A kind without a reap operation is refused with the look-up's answer.
TEST_F(ReaperTest, UnreapableKindIsRefused) {
  uint64_t xid = 0, id = 0;
  ASSERT_EQ(tx_enter(nx_, &xid), 0);
  EXPECT_EQ(nx_reaper_add(nx_, OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, 4096, 0, 1234, xid, 0, &id),
            ORV_EINVAL);
  EXPECT_EQ(nx_reaper_add_sub_object(nx_, OBJ_PHYSICAL | 0x7777, 4096, 0, 1234, xid, 0),
            ORV_EINVAL);
  EXPECT_EQ(tx_leave(nx_, xid, 0), 0);
}

TEST(ReaperOpenTest, InconsistentReaperAndListsAreRefused) {
  std::vector<uint8_t> buf(4096, 0);
  // A handle with room for the kind's state behind it.
  struct {
    obj_t head;
    nx_reaper_state tail;
  } h{};
  obj_t& o = h.head;
  o.o_buf = buf.data();
  o.o_size = 4096;
  ASSERT_EQ(nx_reaper_obj_init(buf.data(), 4096, nullptr), 0);
  EXPECT_EQ(nx_reaper_obj_open(&o, nullptr), 0);
  auto* r = reinterpret_cast<nx_reaper_phys*>(buf.data());
  r->nr_completed_id = 1;  // not below the next id
  EXPECT_EQ(nx_reaper_obj_open(&o, nullptr), 92);
  r->nr_completed_id = 0;
  r->nr_rlcount = 1;
  r->nr_head = 5;
  r->nr_tail = 6;
  EXPECT_EQ(nx_reaper_obj_open(&o, nullptr), 92);
  ASSERT_EQ(nx_reap_list_obj_init(buf.data(), 4096, nullptr), 0);
  EXPECT_EQ(nx_reap_list_obj_open(&o, nullptr), 0);
  auto* l = reinterpret_cast<nx_reap_list_phys*>(buf.data());
  l->nrl_free = 100;  // not below max
  EXPECT_EQ(nx_reap_list_obj_open(&o, nullptr), 92);
  l->nrl_free = 0;
  l->nrl_count = 1;  // count 1 but first != last
  l->nrl_first = 0;
  l->nrl_last = 1;
  EXPECT_EQ(nx_reap_list_obj_open(&o, nullptr), 92);
}

}  // namespace
