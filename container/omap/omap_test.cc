// Object map and reaper on a formatted container (memory disk).
#include "container/omap/omap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/check/nx_check.h"
#include "container/core/obj_cache_internal.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/mount/nx_mount.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/reaper.h"
#include "container/omap/volume_stand_in.h"
#include "container/space/glue/space_glue.h"
#include "container/testdev/testdev_registry.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

using velk_testdev::MemDisk;
// Runs the object map and the reaper on a container formatted on a memory disk, a new one for each
// OmapTest case. The fixture keeps one open transaction in xid_: enter() flushes the previous one
// and opens the next, and alloc() and edit_map() work inside it, so enter() has to come first.
// Cases put mappings into the container's own map at small hand-picked xids, change the map header
// directly to stage snapshots and reverts, and read back through lookup(). OmapPrintTest needs no
// container.
constexpr const char* kDev = "/dev/omap-test";

class OmapTest : public testing::Test {
 protected:
  void SetUp() override {
    disk_ = MemDisk::Create(16384);
    velk_testdev::RegisterDevice(kDev, disk_);
    register_volume_stand_in();
    ASSERT_EQ(nx_format(kDev, nullptr, nullptr, &nx_), 0);
  }
  void TearDown() override {
    if (xid_) tx_leave(nx_, xid_, 0);
    nx_unmount(nx_);
    velk_testdev::UnregisterDevice(kDev);
  }
  // Each call after the first flushes the previous transaction and waits for it, so work done
  // before the call is in a checkpoint and repeated calls move the xid forward.
  uint64_t enter() {
    if (xid_) {
      EXPECT_EQ(tx_leave(nx_, xid_, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
    }
    xid_ = 0;
    EXPECT_EQ(tx_enter(nx_, &xid_), 0);
    return xid_;
  }
  void leave() {
    EXPECT_EQ(tx_leave(nx_, xid_, TX_LEAVE_FLUSH | TX_LEAVE_WAIT), 0);
    xid_ = 0;
  }
  obj_t* owner() { return &nx_->nx_obj; }
  // An xid of 0 asks for the newest visible mapping; another value admits only mappings at or
  // below it. mxid receives the xid of the mapping found.
  int lookup(uint64_t oid, uint64_t xid, uint64_t* paddr, uint64_t* mxid = nullptr) {
    uint32_t sz = 0;
    return omap_lookup(owner(), oid, xid, paddr, &sz, mxid);
  }
  uint64_t alloc() {
    uint64_t p = 0;
    EXPECT_EQ(spaceman_alloc(owner(), 0, 1, xid_, &p, nullptr), 0);
    return p;
  }
  // Changes the container map's header in memory (snapshot and revert bounds).
  void edit_map(void (*fn)(omap_phys*)) {
    // fn is a plain function pointer, so a lambda passed here cannot capture and its bounds must
    // be constants. The header is dirtied in the open transaction and flushed with it. A failed
    // ASSERT returns from this helper only; the case goes on.
    obj_t* m = nullptr;
    ASSERT_EQ(omap_get(owner(), 1, xid_, &m), 0);
    fn(omap_of(m)->om);
    obj_dirty(m, xid_, 0);
    obj_release(m);
  }
  std::shared_ptr<MemDisk> disk_;
  nx_t* nx_ = nullptr;
  // Xid of the open transaction, 0 when there is none; enter() and TearDown() leave a transaction
  // only when it is set.
  uint64_t xid_ = 0;
};

TEST_F(OmapTest, LookupFindsTheNewestVersionAtOrBelowTheXid) {
  enter();
  uint64_t a = alloc(), b = alloc();
  ASSERT_EQ(omap_set(owner(), 700, 10, a, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 700, 20, b, 4096, 0, xid_), 0);
  // Keys sort by oid, then xid, so this one follows the last key of 700; the lookup of 700 without
  // an upper xid must not slip into it.
  ASSERT_EQ(omap_set(owner(), 701, 5, a, 4096, 0, xid_), 0);
  uint64_t p = 0, x = 0;
  EXPECT_EQ(lookup(700, 0, &p, &x), 0);
  EXPECT_EQ(p, b);
  EXPECT_EQ(x, 20u);
  // 15 lies between versions 10 and 20, so 10 answers. 9 is below both, and the lookup fails
  // instead of giving the next higher version.
  EXPECT_EQ(lookup(700, 15, &p, &x), 0);
  EXPECT_EQ(p, a);
  EXPECT_EQ(x, 10u);
  EXPECT_EQ(lookup(700, 9, &p), ORV_ENOENT);
  EXPECT_EQ(lookup(699, 0, &p), ORV_ENOENT);
  leave();
}

TEST_F(OmapTest, SetRejectsBadArguments) {
  enter();
  const uint64_t n = nx_->nx_sb->nx_block_count;
  EXPECT_EQ(omap_set(owner(), 800, 3, n, 4096, 0, xid_), ORV_EINVAL);
  EXPECT_EQ(omap_set(owner(), 800, 3, 100, 0, 0, xid_), ORV_EINVAL);
  EXPECT_EQ(omap_set(owner(), 0, 3, 100, 4096, 0, xid_), ORV_EINVAL);
  EXPECT_EQ(omap_set(owner(), 800, 0, 100, 4096, 0, xid_), ORV_EINVAL);
  EXPECT_EQ(omap_set(owner(), 800, 3, 100, 4096, 0, xid_ + 1), ORV_EINVAL);
  EXPECT_EQ(omap_delete(owner(), 0, 3, 100, 4096, 0, xid_), ORV_EINVAL);
  uint64_t p;
  EXPECT_EQ(lookup(800, 0, &p), ORV_ENOENT);
  leave();
}

TEST_F(OmapTest, NoSnapshotMapDeletesOutrightAndKeepsSavedMappings) {
  enter();
  uint64_t a = alloc(), b = alloc();
  ASSERT_EQ(omap_set(owner(), 900, 4, a, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 901, 4, b, 4096, OV_SAVED, xid_), 0);
  // A deletion removes the mapping, inserts no marker.
  ASSERT_EQ(omap_delete(owner(), 900, 4, a, 4096, OV_DELETED, xid_), 0);
  uint64_t p;
  EXPECT_EQ(lookup(900, 0, &p), ORV_ENOENT);
  // A plain retirement of a saved mapping changes nothing; of a missing one answers 2.
  EXPECT_EQ(omap_delete(owner(), 901, 4, b, 4096, 0, xid_), 0);
  EXPECT_EQ(lookup(901, 0, &p), 0);
  EXPECT_EQ(p, b);
  EXPECT_EQ(omap_delete(owner(), 902, 4, b, 4096, 0, xid_), ORV_ENOENT);
  leave();
}

TEST_F(OmapTest, MapWithSnapshotsMarksDeletions) {
  // The versions below sit at xids 2 and 3 and a marker goes to the transaction's xid. With that
  // at 10 or more, the read at xid_ - 1 falls above the versions and below the marker.
  while (enter() < 10) {
  }
  edit_map([](omap_phys* om) { om->om_flags = 0; });
  uint64_t a = alloc(), b = alloc(), c = alloc();
  ASSERT_EQ(omap_set(owner(), 1000, 2, a, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 1000, 3, b, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 1001, 3, c, 4096, 0, xid_), 0);
  // An oid with an older mapping: the version goes, a marker at the transaction xid hides
  // the older one from current reads, a read below the marker still sees it.
  ASSERT_EQ(omap_delete(owner(), 1000, 3, b, 4096, OV_DELETED, xid_), 0);
  uint64_t p, x;
  EXPECT_EQ(lookup(1000, 0, &p), ORV_ENOENT);
  EXPECT_EQ(lookup(1000, xid_ - 1, &p, &x), 0);
  EXPECT_EQ(p, a);
  EXPECT_EQ(x, 2u);
  // No older mapping: no marker.
  ASSERT_EQ(omap_delete(owner(), 1001, 3, c, 4096, OV_DELETED, xid_), 0);
  EXPECT_EQ(lookup(1001, 0, &p), ORV_ENOENT);
  // The read at the version's own xid shows that it is gone, not just hidden by something newer.
  EXPECT_EQ(lookup(1001, 3, &p), ORV_ENOENT);
  // A snapshot still sees version 2: only a marker, the version stays.
  edit_map([](omap_phys* om) { om->om_most_recent_snap = 2; });
  uint64_t d = alloc();
  // The mapping's xid equals om_most_recent_snap, the edge of the rule: 2 is not above 2, so the
  // snapshot sees it.
  ASSERT_EQ(omap_set(owner(), 1002, 2, d, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_delete(owner(), 1002, 2, d, 4096, OV_DELETED, xid_), 0);
  EXPECT_EQ(lookup(1002, 0, &p), ORV_ENOENT);
  EXPECT_EQ(lookup(1002, 2, &p), 0);
  EXPECT_EQ(p, d);
  leave();
}

TEST_F(OmapTest, PendingRevertHidesTheRevertedSpan) {
  enter();
  uint64_t a = alloc(), b = alloc(), c = alloc();
  ASSERT_EQ(omap_set(owner(), 1100, 5, a, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 1100, 12, b, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 1101, 5, a, 4096, 0, xid_), 0);
  ASSERT_EQ(omap_set(owner(), 1101, 30, c, 4096, 0, xid_), 0);
  edit_map([](omap_phys* om) {
    om->om_pending_revert_min = 10;
    om->om_pending_revert_max = 20;
  });
  // Object 1100 has versions 5 and 12; 12 falls within 10 to 20 and is passed over for 5. Object
  // 1101 has 5 and 30; 30 is above the span and stays the answer.
  uint64_t p, x;
  EXPECT_EQ(lookup(1100, 0, &p, &x), 0);
  EXPECT_EQ(x, 5u);
  EXPECT_EQ(p, a);
  EXPECT_EQ(lookup(1101, 0, &p, &x), 0);
  EXPECT_EQ(x, 30u);
  EXPECT_EQ(p, c);
  // The span sits in the container's own map, so it is cleared before leave() flushes that map.
  edit_map([](omap_phys* om) { om->om_pending_revert_min = om->om_pending_revert_max = 0; });
  leave();
}

TEST_F(OmapTest, PendingRevertBoundsAreInclusive) {
  enter();
  const uint64_t older = alloc(), edge = alloc();
  struct Case {
    uint64_t oid, xid;  // a mapping at xid over one at 9
    bool hidden;
  } cases[] = {
      {1110, 10, true},   // the minimum
      {1111, 20, true},   // the maximum
      {1112, 15, true},   // inside
      {1113, 21, false},  // just above
  };
  for (auto& c : cases) {
    // 9 is one below the minimum, so it checks the lower edge from outside and gives a hidden
    // newer version something to fall back to.
    ASSERT_EQ(omap_set(owner(), c.oid, 9, older, 4096, 0, xid_), 0);
    ASSERT_EQ(omap_set(owner(), c.oid, c.xid, edge, 4096, 0, xid_), 0);
  }
  // Only a mapping inside the span, nothing older: not found at all.
  ASSERT_EQ(omap_set(owner(), 1114, 20, edge, 4096, 0, xid_), 0);
  edit_map([](omap_phys* om) {
    om->om_pending_revert_min = 10;
    om->om_pending_revert_max = 20;
  });
  for (auto& c : cases) {
    uint64_t p = 0, x = 0;
    ASSERT_EQ(lookup(c.oid, 0, &p, &x), 0) << c.xid;
    EXPECT_EQ(x, c.hidden ? 9u : c.xid) << c.xid;
    EXPECT_EQ(p, c.hidden ? older : edge) << c.xid;
  }
  uint64_t p = 0;
  EXPECT_EQ(lookup(1114, 0, &p), ORV_ENOENT);
  edit_map([](omap_phys* om) { om->om_pending_revert_min = om->om_pending_revert_max = 0; });
  leave();
}

TEST_F(OmapTest, MappingsSurviveRemount) {
  enter();
  uint64_t a = alloc();
  ASSERT_EQ(omap_set(owner(), 1200, xid_, a, 4096, OV_ENCRYPTED, xid_), 0);
  leave();
  nx_unmount(nx_);
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  nx_mount_options_parse("skipsanity", &o);
  ASSERT_EQ(nx_mount(kDev, &o, &nx_), 0);
  uint64_t p;
  EXPECT_EQ(lookup(1200, 0, &p), 0);
  EXPECT_EQ(p, a);
}

TEST_F(OmapTest, ReapOfThreeThousandObjectsTakesThreeCalls) {
  enter();
  obj_t* map = nullptr;
  ASSERT_EQ(omap_create(owner(), OBJ_PHYSICAL | OBJ_TYPE_OMAP, OMAP_NO_SNAPSHOTS,
                        OBJ_PHYSICAL | OBJ_TYPE_BTREE, xid_, &map),
            0);
  omap_phys* om = omap_of(map)->om;
  btree_node_t* tree = nullptr;
  // omap_set(owner(), ...) writes to the container's own map, not to the one created here, so the
  // case opens this map's tree and inserts into it directly.
  ASSERT_EQ(tree_get(nx_tree_store(nx_), nullptr, om->om_tree_type, om->om_tree_oid, 0, 0, 1,
                     OBJ_TYPE_OMAP, omap_key_cmp, xid_, &tree),
            0);
  uint64_t start = 0, got = 0;
  ASSERT_EQ(spaceman_alloc(owner(), 0, 3000, xid_, &start, &got), 0);
  // Mapping i gets the address start + i, which needs all 3000 blocks in one run.
  ASSERT_EQ(got, 3000u);
  for (uint64_t i = 0; i < 3000; i++) {
    omap_key k{5000 + i, 7};
    omap_val v{0, 4096, start + i};
    ASSERT_EQ(tree_insert(tree, 0, &k, sizeof k, &v, sizeof v, xid_), 0);
  }
  // A deletion marker is skipped.
  omap_key k{9000, 7};
  // The marker repeats the first mapping's address; if the reap did not skip it, that block would
  // be freed twice.
  omap_val v{OV_DELETED, 4096, start};
  ASSERT_EQ(tree_insert(tree, 0, &k, sizeof k, &v, sizeof v, xid_), 0);
  // The map reaches its tree through om_tree_oid, so the tree's present oid is stored back before
  // the reap reads it.
  om->om_tree_oid = tree->oid;
  obj_dirty(map, xid_, 0);
  nx_tree_release(tree);

  std::vector<uint8_t> state(256, 0);
  EXPECT_EQ(omap_reap(map, 0, state.data(), 256, xid_), ORV_EINPROGRESS);
  omap_reap_state st;
  memcpy(&st, state.data(), sizeof st);
  EXPECT_EQ(st.phase, OMAP_REAP_PHASE_MAPPINGS);
  // A call handles 1024 mappings: the first ends at oid 5000 + 1023 = 6023, the second at 7047,
  // which leaves 952 mappings and the marker for the third.
  EXPECT_EQ(st.last.ok_oid, 5000u + 1023);
  enter();
  EXPECT_EQ(omap_reap(map, 0, state.data(), 256, xid_), ORV_EINPROGRESS);
  memcpy(&st, state.data(), sizeof st);
  EXPECT_EQ(st.last.ok_oid, 5000u + 2047);
  enter();
  EXPECT_EQ(omap_reap(map, 0, state.data(), 256, xid_), 0);
  memcpy(&st, state.data(), sizeof st);
  EXPECT_EQ(st.phase, OMAP_REAP_PHASE_DONE);
  obj_release(map);
  leave();
  // The mapping tree went to the reaper as a sub-object (no reap id): a pass reaps it, and
  // waiting for an id that never completes ends with 2 once nothing is left.
  EXPECT_EQ(nx_reaper_wait(nx_, 1), ORV_ENOENT);
  obj_t* r = nullptr;
  ASSERT_EQ(nx_reaper_get(nx_, &r), 0);
  EXPECT_EQ(reaper_of(r)->nr->nr_oid, 0u);
  obj_t* l = nullptr;
  // next_record keeps the last list of the chain even when it is empty, so nr_head still names a
  // list and only its count tells that nothing is queued.
  ASSERT_EQ(obj_get(nx_->nx_cache, OBJ_EPHEMERAL, reaper_of(r)->nr->nr_head, nullptr, nullptr, 0,
                    nullptr, 0, 0, 0, &l),
            0);
  EXPECT_EQ(static_cast<nx_reap_list_phys*>(l->o_buf)->nrl_count, 0u);
  obj_release(l);
  obj_release(r);
}

TEST_F(OmapTest, DestroyHandsTheMapToTheReaper) {
  enter();
  obj_t* map = nullptr;
  ASSERT_EQ(omap_create(owner(), OBJ_PHYSICAL | OBJ_TYPE_OMAP, OMAP_NO_SNAPSHOTS,
                        OBJ_PHYSICAL | OBJ_TYPE_BTREE, xid_, &map),
            0);
  const uint64_t oid = map->o_oid;
  obj_release(map);
  uint64_t id = 0;
  ASSERT_EQ(omap_destroy(owner(), oid, xid_, &id), 0);
  EXPECT_EQ(id, 1u);
  leave();
  // The queuing transaction is closed by now; the wait runs its reaper steps in transactions of
  // their own.
  EXPECT_EQ(nx_reaper_wait(nx_, id), 0);
  obj_t* r = nullptr;
  ASSERT_EQ(nx_reaper_get(nx_, &r), 0);
  EXPECT_EQ(reaper_of(r)->nr->nr_completed_id, 1u);
  EXPECT_EQ(reaper_of(r)->nr->nr_oid, 0u);
  obj_release(r);
  // The container's own map is untouched.
  enter();
  uint64_t a = alloc();
  EXPECT_EQ(omap_set(owner(), 1300, xid_, a, 4096, 0, xid_), 0);
  leave();
}

TEST_F(OmapTest, EvictRangeMappingsDirtiesObjectsInTheBlockedOutRange) {
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_FS;  // a stand-in virtual kind
  row.otd_mem_size = sizeof(obj_t);
  obj_type_desc_register(&row);
  obj_type_desc d;
  ASSERT_EQ(obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &d), 0);
  enter();
  std::vector<uint64_t> oids;
  for (int i = 0; i < 3; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(nx_->nx_cache, 0, 0, &d, nullptr, 0, nullptr, xid_, &o), 0);
    memset(static_cast<uint8_t*>(o->o_buf) + 32, 0x40 + i, 64);
    obj_dirty(o, xid_, 0);
    oids.push_back(o->o_oid);
    obj_release(o);
  }
  leave();
  std::vector<uint64_t> before;
  for (uint64_t oid : oids) {
    uint64_t p = 0;
    ASSERT_EQ(lookup(oid, 0, &p), 0);
    before.push_back(p);
  }
  // Block out the first two objects' blocks.
  nx_->nx_sb->nx_blocked_out_prange = {std::min(before[0], before[1]), 1};
  // Both end addresses belong to the range: objects at 100 and 102 give a start of 100 and a count
  // of 3.
  nx_->nx_sb->nx_blocked_out_prange.pr_block_count =
      std::max(before[0], before[1]) - nx_->nx_sb->nx_blocked_out_prange.pr_start_paddr + 1;
  const uint64_t lo = nx_->nx_sb->nx_blocked_out_prange.pr_start_paddr;
  const uint64_t hi = lo + nx_->nx_sb->nx_blocked_out_prange.pr_block_count;
  uint32_t inside = 0;
  // The third object may lie between the first two, so the number inside is counted, not taken to
  // be 2.
  for (uint64_t p : before) inside += p >= lo && p < hi;
  enter();
  omap_key pos{0, 0};
  // count goes in as the most objects to handle and comes back as the number handled. At a limit
  // of 1 the call stops early, and pos tells the next call where to resume.
  uint32_t count = 1;
  int err = omap_evict_range_mappings(owner(), &pos, &count, xid_);
  if (inside > 1) {
    EXPECT_EQ(err, ORV_EINPROGRESS);
    EXPECT_EQ(count, 1u);
    count = 10;
    EXPECT_EQ(omap_evict_range_mappings(owner(), &pos, &count, xid_), 0);
    EXPECT_EQ(count, inside - 1);
  } else {
    EXPECT_EQ(err, 0);
    EXPECT_EQ(count, inside);
  }
  leave();
  // Cleared only after the flush, because the objects must get their new addresses while the range
  // is still blocked out.
  nx_->nx_sb->nx_blocked_out_prange = {0, 0};
  for (size_t i = 0; i < oids.size(); i++) {
    uint64_t p = 0;
    ASSERT_EQ(lookup(oids[i], 0, &p), 0);
    if (before[i] >= lo && before[i] < hi)
      EXPECT_NE(p, before[i]) << "object " << i << " left the range";
    else
      EXPECT_EQ(p, before[i]);
  }
}

TEST_F(OmapTest, OpenRefusesInvalidTreeTypes) {
  obj_t o{};
  std::vector<uint8_t> buf(4096, 0);
  auto* om = reinterpret_cast<omap_phys*>(buf.data());
  o.o_buf = buf.data();
  o.o_size = 4096;
  om->om_tree_type = OBJ_TYPE_BTREE;  // virtual
  // The snapshot tree type is valid in both checks, so each refusal comes from om_tree_type: first
  // a tree that is not physical, then a physical type that is not a tree.
  om->om_snapshot_tree_type = OBJ_PHYSICAL | OBJ_TYPE_BTREE;
  EXPECT_EQ(omap_obj_open(&o, nullptr), 92);
  om->om_tree_type = OBJ_PHYSICAL | OBJ_TYPE_OMAP;
  EXPECT_EQ(omap_obj_open(&o, nullptr), 92);
}

TEST(OmapPrintTest, KeysAndValues) {
  char k[64], v[64];
  omap_key key{12, 34};
  omap_val val{OV_DELETED | OV_NOHEAD, 4096, 777};
  omap_print_record(&key, 16, &val, 16, k, sizeof k, v, sizeof v);
  EXPECT_STREQ(k, "12:34");
  EXPECT_STREQ(v, "DELETE NOHEAD 777:4096");
  omap_print_record(&key, 8, &val, 0, k, sizeof k, v, sizeof v);
  EXPECT_STREQ(k, "<BAD-KEY-LEN>");
  EXPECT_STREQ(v, ".");
  omap_print_record(&key, 16, &val, 12, k, sizeof k, v, sizeof v);
  EXPECT_STREQ(v, "<BAD-VAL-LEN>");
  // Starts at a value the comparison does not give, so the -1 below must come from the second
  // call.
  int r = 5;
  EXPECT_EQ(omap_key_cmp(nullptr, &key, 16, &key, 8, &r), ORV_EINVAL);
  omap_key key2{12, 35};
  EXPECT_EQ(omap_key_cmp(nullptr, &key, 16, &key2, 16, &r), 0);
  EXPECT_EQ(r, -1);
}

// The object cache's checkpoint fixup reaches the real object map and tree fixups: the
// container's map and the free-queue roots read in with the checkpoint are fixed up; a
// space manager is no kind the fixup knows.
TEST_F(OmapTest, CheckpointFixupOfMountedObjects) {
  for (int i = 0; i < 5; i++) {
    enter();
    uint64_t p = alloc();
    ASSERT_EQ(omap_set(owner(), 5000 + i, xid_, p, nx_block_size(nx_), 0, xid_), 0);
    leave();
  }
  nx_unmount(nx_);
  nx_mount_options o;
  nx_mount_options_parse(nullptr, &o);
  ASSERT_EQ(nx_mount(kDev, &o, &nx_), 0);
  obj_t* map = nullptr;
  ASSERT_EQ(omap_get(owner(), 0, 0, &map), 0);
  EXPECT_EQ(obj_checkpoint_fixup(nx_, map), 0);
  obj_release(map);
  std::vector<obj_t*> roots, held;
  obj_t* sm = nullptr;
  {
    obj_cache_t* oc = nx_->nx_cache;
    // The list is walked and the references are taken under oc_lock, so no object can go in
    // between. The fixups run after the lock is dropped and rely on those references.
    std::lock_guard<std::mutex> g(oc->oc_lock);
    for (obj_t* h = oc->oc_ephemeral.head; h; h = h->o_list_next) {
      if (obj_type_code(h->o_type) == OBJ_TYPE_BTREE) roots.push_back(h);
      if (obj_type_code(h->o_type) == OBJ_TYPE_SPACEMAN) sm = h;
      h->o_refs++;  // kept while the fixups run
      held.push_back(h);
    }
  }
  EXPECT_FALSE(roots.empty());
  EXPECT_NE(sm, nullptr);
  for (obj_t* r : roots) EXPECT_EQ(obj_checkpoint_fixup(nx_, r), 0) << std::hex << r->o_oid;
  if (sm) {
    EXPECT_EQ(obj_checkpoint_fixup(nx_, sm), ORV_EINVAL);
  }
  // Gives back the one reference taken per object; roots and sm point into the same set and own
  // none.
  for (obj_t* h : held) obj_release(h);
  EXPECT_EQ(nx_check(nx_), 0);
}

}  // namespace
