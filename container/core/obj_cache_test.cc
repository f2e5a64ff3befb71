/*
 * Runs the object cache against a container formatted on an in-memory disk, checking results
 * through device read and write counts, cache statistics and the records kept by the doubles
 * behind the container. The common path is to enter a transaction, create or modify an object,
 * dirty it, release it and commit; dropping the clean handle then makes the next look-up read the
 * device. Tests of close functions that call back into the cache run the risky step in a child
 * process first, so that a deadlock ends as a failed expectation instead of a hung run. The last
 * tests check checkpoint fixup dispatch and the matching of header type words.
 */
#include "container/core/obj_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <vector>

#include "container/core/fletcher64.h"
#include "container/core/obj_cache_internal.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"
#include "container/core/testing/test_container.h"
#include "container/core/tx_mgr.h"
#include "container/testdev/memdev.h"
#include "platform/base/errors.h"
#include "platform/base/testing/in_child.h"

namespace {

using velk_testdev::MemDisk;

// Returns the descriptor by value, so a test may overwrite its type or its open, init and close
// functions and affect only the objects it creates with that copy.
obj_type_desc desc_of(uint32_t type) {
  obj_type_desc d{};
  EXPECT_EQ(obj_type_desc_lookup(type, nullptr, &d), 0);
  return d;
}

// Gives each test its own disk, container and cache. The members are public because the damage
// functions below reach them through a CacheTest pointer, which protected access from a derived
// test class would not allow.
class CacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    disk = MemDisk::Create(4096);
    ASSERT_EQ(test_container_format(disk->Open(O_RDWR), test_geometry{}, &nx), 0);
    oc = nx->nx_cache;
  }
  void TearDown() override {
    // nx is null when formatting failed before setting it, or when a test disposed of the
    // container itself and cleared the pointer.
    if (nx) test_container_close(nx);
  }
  uint64_t enter() {
    uint64_t xid = 0;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(tx_enter(nx, &xid), 0);
    return xid;
  }
  // Leaves the transaction, then finishes it with TX_FINISH_WAIT: callers look at the device, the
  // object map and the dirty counts straight afterwards.
  void commit(uint64_t xid) {
    ASSERT_EQ(tx_leave(nx, xid, 0), 0);
    ASSERT_EQ(tx_finish(nx, TX_FINISH_WAIT), 0);
  }
  // A physical B-tree node filled with `fill` after its header, written in its own
  // transaction; returns its block.
  uint64_t make_physical(uint8_t fill) {
    uint64_t xid = enter();
    obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
    obj_t* o = nullptr;
    EXPECT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    // The first 32 bytes are the object header and stay as the cache set them; a 4096-byte node
    // gets 4064 fill bytes.
    memset(static_cast<uint8_t*>(o->o_buf) + 32, fill, o->o_size - 32);
    // Passing the object's own address keeps it at the block it was created in; an address of 0
    // would leave the choice to the cache, as the copy-on-write tests do.
    obj_dirty(o, xid, o->o_paddr);
    // Read before the release, since the handle may be recycled once the reference is given back.
    uint64_t oid = o->o_oid;
    obj_release(o);
    commit(xid);
    return oid;
  }
  // Drops a clean cached handle so that the next look-up reads the device.
  void drop(uint64_t oid, uint32_t storage, uint32_t type) {
    obj_type_desc d = desc_of(type);
    obj_t* o = nullptr;
    // A failed look-up means there is no handle to drop, so the error is ignored. The destroy mark
    // takes effect at the release that gives back the last reference, so a handle someone else
    // still holds stays.
    if (obj_get(oc, storage, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o) == 0) {
      obj_set_destroy_on_release(o);
      obj_release(o);
    }
  }
  // Rewrites the object's block on the device with a changed header and a valid checksum.
  void rewrite_header(uint64_t paddr, const std::function<void(obj_phys*)>& change) {
    std::vector<uint8_t> b(4096);
    disk->ReadBytes(paddr * 4096, b.data(), b.size());
    change(reinterpret_cast<obj_phys*>(b.data()));
    // The checksum sits in the first 8 bytes and covers the 4088 after them. Recomputing it lets
    // the changed block pass the checksum test, so that only the header checks can refuse it.
    obj_checksum_set_phys(b.data(), b.data() + 8, b.size() - 8, 0);
    disk->WriteBytes(paddr * 4096, b.data(), b.size());
  }

  std::shared_ptr<MemDisk> disk;
  nx_t* nx = nullptr;
  obj_cache_t* oc = nullptr;
};

TEST_F(CacheTest, PhysicalObjectRoundTripsThroughTheDevice) {
  uint64_t oid = make_physical(0xab);
  drop(oid, OBJ_PHYSICAL, OBJ_TYPE_BTREE_NODE);
  // Counted after the drop, whose own look-up could also read the device.
  uint64_t reads = disk->reads();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* o = nullptr;
  ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
  EXPECT_EQ(disk->reads(), reads + 1);
  // A physical object's oid is its block address.
  EXPECT_EQ(o->o_paddr, oid);
  EXPECT_EQ(obj_get_type_and_flags(o), OBJ_PHYSICAL | OBJ_TYPE_BTREE_NODE);
  const uint8_t* body = static_cast<const uint8_t*>(o->o_buf) + 32;
  EXPECT_EQ(body[0], 0xab);
  // Index 4095 - 32 = 4063 of the body is byte 4095 of the buffer, the last of the block, so a
  // short read would show.
  EXPECT_EQ(body[4095 - 32], 0xab);
  obj_release(o);
  // A second look-up is a hit.
  ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
  EXPECT_EQ(disk->reads(), reads + 1);
  obj_release(o);
}

TEST_F(CacheTest, BadObjectsAreRefusedAndNothingStaysCached) {
  struct Row {
    const char* name;
    std::function<void(CacheTest*, uint64_t)> damage;
    uint64_t xid;  // look-up bound (0 = newest)
  };
  // The first row flips a bit in byte 700, past the header, which leaves the checksum wrong. The
  // others keep a valid checksum and spoil one header field each: without OBJ_PHYSICAL the storage
  // bits read 0, which means virtual, and a header xid of 999 exceeds the look-up bound of 500.
  const Row rows[] = {
      {"checksum", [](CacheTest* t, uint64_t p) { t->disk->FlipBit(p * 4096 + 700, 2); }, 0},
      {"oid",
       [](CacheTest* t, uint64_t p) { t->rewrite_header(p, [](obj_phys* h) { h->o_oid += 1; }); },
       0},
      {"type",
       [](CacheTest* t, uint64_t p) {
         t->rewrite_header(p, [](obj_phys* h) { h->o_type = OBJ_PHYSICAL | OBJ_TYPE_MTREE; });
       },
       0},
      {"storage kind",
       [](CacheTest* t, uint64_t p) {
         t->rewrite_header(p, [](obj_phys* h) { h->o_type = OBJ_TYPE_BTREE_NODE; });
       },
       0},
      {"xid above bound",
       [](CacheTest* t, uint64_t p) { t->rewrite_header(p, [](obj_phys* h) { h->o_xid = 999; }); },
       500},
  };
  for (const Row& r : rows) {
    uint64_t oid = make_physical(0x11);
    drop(oid, OBJ_PHYSICAL, OBJ_TYPE_BTREE_NODE);
    // The damage comes after the drop; with the handle still cached, the look-up would be a hit
    // and never see the changed block.
    r.damage(this, oid);
    const obj_cache_stats before = obj_cache_get_stats(oc);
    const uint64_t fails = nx->nx_sb->nx_counters[NX_CNTR_OBJ_CKSUM_FAIL];
    obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
    // A non-null start value proves that a failing obj_get clears the output pointer and does not
    // merely leave it alone.
    obj_t* o = reinterpret_cast<obj_t*>(1);
    EXPECT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, r.xid, 0, 0, &o), 92)
        << r.name;
    EXPECT_EQ(o, nullptr) << r.name;
    EXPECT_EQ(obj_cache_get_stats(oc).cached, before.cached) << r.name;
    // The failure counter counts checksum mismatches alone: the header rows also return 92 but
    // leave it unchanged.
    EXPECT_EQ(nx->nx_sb->nx_counters[NX_CNTR_OBJ_CKSUM_FAIL],
              fails + (std::string(r.name) == "checksum" ? 1 : 0))
        << r.name;
    // Nothing was kept: the next look-up reads the device again.
    uint64_t reads = disk->reads();
    EXPECT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, r.xid, 0, 0, &o), 92);
    EXPECT_EQ(disk->reads(), reads + 1) << r.name;
  }
}

TEST_F(CacheTest, VirtualObjectSizeMismatchIsCorruption) {
  uint64_t xid = enter();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* o = nullptr;
  ASSERT_EQ(obj_create(oc, 0, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
  uint64_t oid = o->o_oid;
  obj_dirty(o, xid, 0);
  obj_release(o);
  commit(xid);
  drop(oid, 0, OBJ_TYPE_BTREE_NODE);
  // The object map now claims a size that differs from the one asked for.
  auto& m = doubles_for(nx).omap;
  // With exactly one mapping in the map, begin() must be the object just written.
  ASSERT_EQ(m.size(), 1u);
  m.begin()->second.second = 8192;
  EXPECT_EQ(obj_get(oc, 0, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 92);
  // With the true size back, the same look-up succeeds, which shows that the refused one left no
  // bad state behind.
  m.begin()->second.second = 4096;
  ASSERT_EQ(obj_get(oc, 0, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
  obj_release(o);
}

TEST_F(CacheTest, DeletedCachedObjectIsNotFound) {
  uint64_t oid = make_physical(1);
  uint64_t xid = enter();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* o = nullptr;
  // This reference keeps the handle cached across the deletion, so the second look-up meets a
  // deleted handle, not an empty slot, and must answer absent without reading the block.
  ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
  uint64_t frees = doubles_for(nx).frees;
  obj_delete(o, xid);
  EXPECT_EQ(doubles_for(nx).frees, frees + 1);
  obj_t* again = nullptr;
  EXPECT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &again), ORV_ENOENT);
  obj_set_destroy_on_release(o);
  obj_release(o);
  commit(xid);
}

TEST_F(CacheTest, VirtualOidsAreConsecutiveAndCopyOnWriteMovesThem) {
  uint64_t xid = enter();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* a = nullptr;
  obj_t* b = nullptr;
  ASSERT_EQ(obj_create(oc, 0, 0, &d, nullptr, 0, nullptr, xid, &a), 0);
  ASSERT_EQ(obj_create(oc, 0, 0, &d, nullptr, 0, nullptr, xid, &b), 0);
  EXPECT_EQ(b->o_oid, a->o_oid + 1);
  const uint64_t oid = a->o_oid;
  obj_dirty(a, xid, 0);
  obj_dirty(b, xid, 0);
  obj_release(a);
  obj_release(b);
  commit(xid);
  uint64_t p1 = 0, mx = 0;
  uint32_t sz = 0;
  ASSERT_EQ(nx_omap().lookup(&nx->nx_obj, oid, 0, &p1, &sz, &mx), 0);
  EXPECT_EQ(mx, xid);

  // Modified twice in a later transaction: one reservation, one write at a new address, and
  // the old mapping is gone after the write.
  uint64_t x2 = enter();
  doubles_state& s = doubles_for(nx);
  uint64_t reserved = s.reserved, sets = s.omap_sets;
  // The first round copies the object and reserves space for its new block; the second finds it
  // already modified in x2 and reserves nothing more. The reservation is used up by the write, so
  // the count is back at its start after the commit.
  for (int i = 0; i < 2; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_get(oc, OBJ_GET_MODIFY, oid, &d, nullptr, 0, nullptr, 0, 0, x2, &o), 0);
    obj_dirty(o, x2, 0);
    obj_release(o);
  }
  EXPECT_EQ(s.reserved, reserved + 1);
  commit(x2);
  EXPECT_EQ(s.omap_sets, sets + 1);
  uint64_t p2 = 0;
  ASSERT_EQ(nx_omap().lookup(&nx->nx_obj, oid, 0, &p2, &sz, &mx), 0);
  EXPECT_EQ(mx, x2);
  EXPECT_NE(p2, p1);
  // Bounded at the first transaction, the look-up could be answered only by the old mapping, so
  // absent means that the write replaced it.
  EXPECT_EQ(nx_omap().lookup(&nx->nx_obj, oid, xid, &p1, &sz, &mx), ORV_ENOENT);
  EXPECT_EQ(s.reserved, reserved);
}

TEST_F(CacheTest, BoundedLookupReadsTheOlderVersion) {
  // Makes the map double keep the mapping of x1 when x2 writes a new one; by default the old one
  // goes and a look-up bounded at x1 would find nothing.
  doubles_for(nx).omap_keep_old = true;
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  uint64_t x1 = enter();
  obj_t* o = nullptr;
  ASSERT_EQ(obj_create(oc, 0, 0, &d, nullptr, 0, nullptr, x1, &o), 0);
  const uint64_t oid = o->o_oid;
  static_cast<uint8_t*>(o->o_buf)[40] = 1;
  obj_dirty(o, x1, 0);
  obj_release(o);
  commit(x1);
  uint64_t x2 = enter();
  ASSERT_EQ(obj_get(oc, OBJ_GET_MODIFY, oid, &d, nullptr, 0, nullptr, 0, 0, x2, &o), 0);
  static_cast<uint8_t*>(o->o_buf)[40] = 2;
  obj_dirty(o, x2, 0);
  obj_release(o);
  commit(x2);

  // Bounded at x1: the cached newest version is too new, the older one is read.
  obj_t* old = nullptr;
  ASSERT_EQ(obj_get(oc, 0, oid, &d, nullptr, 0, nullptr, x1, 0, 0, &old), 0);
  EXPECT_EQ(obj_get_xid(old), x1);
  EXPECT_EQ(static_cast<uint8_t*>(old->o_buf)[40], 1);
  EXPECT_TRUE(old->o_flags & OBJ_F_OLDER);
  // Newest and exact look-ups pick the right handles among the two cached versions.
  obj_t* cur = nullptr;
  ASSERT_EQ(obj_get(oc, 0, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &cur), 0);
  EXPECT_EQ(obj_get_xid(cur), x2);
  EXPECT_EQ(static_cast<uint8_t*>(cur->o_buf)[40], 2);
  obj_t* exact = nullptr;
  ASSERT_EQ(obj_get(oc, OBJ_GET_EXACT_XID, oid, &d, nullptr, 0, nullptr, x1, 0, 0, &exact), 0);
  // Comparing the handles, not just their xids, shows that the exact look-up found the cached
  // older version and did not read a second copy.
  EXPECT_EQ(exact, old);
  obj_release(exact);
  obj_release(cur);
  obj_release(old);
}

TEST_F(CacheTest, DeleteByOidFreesWhatIsNotCached) {
  uint64_t oid = make_physical(7);
  // Without a handle the cache has no header to consult, so the deletion has to work from the type
  // word and oid passed in.
  drop(oid, OBJ_PHYSICAL, OBJ_TYPE_BTREE_NODE);
  uint64_t xid = enter();
  const uint64_t frees = doubles_for(nx).frees;
  EXPECT_EQ(obj_delete_and_free_by_oid(oc, OBJ_PHYSICAL | OBJ_TYPE_BTREE_NODE, 0, 0, oid, xid), 0);
  EXPECT_EQ(doubles_for(nx).frees, frees + 1);
  EXPECT_EQ(obj_delete_and_free_by_oid(oc, 10, 0, 0, oid, xid), ORV_EINVAL);  // no such type
  commit(xid);
}

TEST_F(CacheTest, PhysicalCopyOnWrite) {
  uint64_t xid = enter();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* o = nullptr;
  ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
  const uint64_t first = o->o_oid;
  // Created in this transaction: changed in place.
  ASSERT_EQ(obj_modify(o, OBJ_GET_MODIFY | OBJ_GET_MOVE, xid), 0);
  EXPECT_EQ(o->o_oid, first);
  obj_release(o);
  commit(xid);

  uint64_t x2 = enter();
  // The look-up still uses the old oid; the move happens while the handle is being handed out, so
  // the caller must take the oid from the handle afterwards.
  ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL | OBJ_GET_MODIFY | OBJ_GET_MOVE, first, &d, nullptr, 0,
                    nullptr, 0, 0, x2, &o),
            0);
  EXPECT_NE(o->o_oid, first);  // moved: its oid is its new block
  const uint64_t moved = o->o_oid;
  obj_release(o);
  // Dirtying without a new address also moves an object of an older transaction.
  commit(x2);
  uint64_t x3 = enter();
  ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL, moved, &d, nullptr, 0, nullptr, 0, 0, x3, &o), 0);
  obj_dirty(o, x3, 0);
  // obj_dirty with address 0 changes the oid of a handle already held, so a copy of the oid taken
  // earlier no longer names the object.
  EXPECT_NE(o->o_oid, moved);
  obj_release(o);
  commit(x3);
}

TEST_F(CacheTest, EphemeralHolds) {
  uint64_t xid = enter();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* e = nullptr;
  ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL, 0, &d, nullptr, 0, nullptr, xid, &e), 0);
  EXPECT_EQ(obj_ephemeral_unhold(e), ORV_EINVAL);
  EXPECT_EQ(obj_ephemeral_hold(e), 0);
  // A hold is a single state and not a count: a second one is refused as busy, and one unhold ends
  // it.
  EXPECT_EQ(obj_ephemeral_hold(e), ORV_EBUSY);
  EXPECT_EQ(obj_ephemeral_unhold(e), 0);
  obj_t* p = nullptr;
  ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &p), 0);
  EXPECT_EQ(obj_ephemeral_hold(p), 92);
  EXPECT_EQ(obj_ephemeral_unhold(p), 92);
  obj_delete(p, xid);
  obj_set_destroy_on_release(p);
  obj_release(p);
  obj_delete(e, xid);
  obj_set_destroy_on_release(e);
  obj_release(e);
  commit(xid);
}

TEST_F(CacheTest, ArgumentChecks) {
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  obj_t* o = nullptr;
  EXPECT_EQ(obj_get(oc, 0, 0, &d, nullptr, 0, nullptr, 0, 0, 0, &o), ORV_EINVAL);
  // An object has one storage kind, so two storage flags together are refused.
  EXPECT_EQ(obj_get(oc, OBJ_EPHEMERAL | OBJ_PHYSICAL, 5, &d, nullptr, 0, nullptr, 0, 0, 0, &o),
            ORV_EINVAL);
  // OBJ_NONPERSISTENT is refused here without OBJ_EPHEMERAL; the tests below create objects with
  // both flags.
  EXPECT_EQ(obj_get(oc, OBJ_NONPERSISTENT, 5, &d, nullptr, 0, nullptr, 0, 0, 0, &o), ORV_EINVAL);
  // The oid is 1073741824, while oc_next_oid starts at 1024; the answer is 22, bad arguments, and
  // not 2 for an absent object.
  EXPECT_EQ(obj_get(oc, 0, 1u << 30, &d, nullptr, 0, nullptr, 0, 0, 0, &o), ORV_EINVAL);
  EXPECT_EQ(obj_get(oc, OBJ_PHYSICAL | OBJ_GET_MODIFY, 100, &d, nullptr, 0, nullptr, 0, 0, 77, &o),
            ORV_EINVAL);  // not the open transaction
  // 5000 is not a multiple of the 4096-byte block size.
  EXPECT_EQ(obj_get(oc, OBJ_PHYSICAL, 100, &d, nullptr, 5000, nullptr, 0, 0, 0, &o), ORV_EINVAL);
  // Without a descriptor, a look-up that finds nothing cached ends as absent and not as bad
  // arguments.
  EXPECT_EQ(obj_get(oc, OBJ_PHYSICAL, 100, nullptr, nullptr, 0, nullptr, 0, 0, 0, &o), ORV_ENOENT);
  EXPECT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, 77, &o), ORV_EINVAL);
}

TEST_F(CacheTest, FlushArrayBoundAndMaybeFlushPolicy) {
  obj_t* handles[33] = {};
  // The handles are all null, so the bound of OBJ_CACHE_FLUSH_BATCH (32) has to be checked before
  // any of them is used. Errors come back as uint32_t, hence the cast.
  EXPECT_EQ(flush_obj_array(oc, handles, 33), (uint32_t)ORV_EINVAL);

  // Limit 4096: threshold 1365; 1366 dirty physical objects flush one batch of 32.
  uint64_t xid = enter();
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  for (int i = 0; i < 1366; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    {
      // Dirtying and raising oc_flushing share one critical section, so no other thread sees the
      // object dirty with the flag still down. The lock must be dropped before obj_release, which
      // takes it itself.
      std::lock_guard<std::mutex> g(oc->oc_lock);
      obj_dirty_locked(o, xid, o->o_paddr);
      oc->oc_flushing = true;  // keep the release from flushing on its own
    }
    obj_release(o);
    std::lock_guard<std::mutex> g(oc->oc_lock);
    oc->oc_flushing = false;
  }
  EXPECT_EQ(obj_cache_get_stats(oc).phys_dirty, 1366u);
  uint64_t writes = disk->writes();
  EXPECT_EQ(obj_cache_maybe_flush(oc, 0), 0u);
  EXPECT_EQ(obj_cache_get_stats(oc).phys_dirty, 1366u - 32);
  EXPECT_EQ(disk->writes(), writes + 32);
  // A count-limited flush of 1 writes one object per pass.
  EXPECT_EQ(obj_cache_flush(oc, 1, 0), 0u);
  EXPECT_EQ(obj_cache_get_stats(oc).phys_dirty, 1366u - 33);
  // The commit has to write the 1366 - 33 = 1333 objects still dirty.
  commit(xid);
  EXPECT_EQ(obj_cache_get_stats(oc).phys_dirty, 0u);
}

TEST_F(CacheTest, AtTheLimitCleanHandlesAreRecycled) {
  // 140 lies above the recycle floor of 128, so the limit can take effect. The 200 objects created
  // below cannot all stay cached.
  oc->oc_limit = 140;
  std::vector<uint64_t> oids;
  for (int t = 0; t < 10; t++) {
    uint64_t xid = enter();
    obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
    for (int i = 0; i < 20; i++) {
      obj_t* o = nullptr;
      ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
      // oids.size() is taken before the push, so the byte equals the object's index; with 200
      // objects it does not wrap and each value is unique.
      static_cast<uint8_t*>(o->o_buf)[64] = (uint8_t)oids.size();
      obj_dirty(o, xid, o->o_paddr);
      oids.push_back(o->o_oid);
      obj_release(o);
    }
    commit(xid);
    // The allowance of 20 is one transaction's worth of objects: dirty handles cannot be recycled
    // before they are written, so the cache may exceed its limit by that many.
    EXPECT_LE(obj_cache_get_stats(oc).cached, 140u + 20u);
  }
  EXPECT_LE(obj_cache_get_stats(oc).cached, 160u);
  // Recycled objects are read again, intact.
  obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
  for (size_t i = 0; i < oids.size(); i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL, oids[i], &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
    EXPECT_EQ(static_cast<uint8_t*>(o->o_buf)[64], (uint8_t)i);
    obj_release(o);
  }
  EXPECT_LE(obj_cache_get_stats(oc).cached, 160u);
}

TEST(CacheRecycle, BelowTheFloorNothingIsRecycled) {
  auto disk = MemDisk::Create(4096);
  nx_t* nx = nullptr;
  ASSERT_EQ(test_container_format(disk->Open(O_RDWR), test_geometry{}, &nx), 0);
  obj_cache_t* oc = nx->nx_cache;
  std::vector<uint64_t> oids;
  uint64_t xid = 0;
  ASSERT_EQ(tx_enter(nx, &xid), 0);
  obj_type_desc d{};
  obj_type_desc_lookup(OBJ_TYPE_BTREE_NODE, nullptr, &d);
  for (int i = 0; i < 100; i++) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o), 0);
    obj_dirty(o, xid, o->o_paddr);
    oids.push_back(o->o_oid);
    obj_release(o);
  }
  // The flush makes the handles clean, so that they are candidates for recycling and only the
  // floor keeps them.
  ASSERT_EQ(tx_leave(nx, xid, TX_LEAVE_FLUSH), 0);
  const uint32_t cached = obj_cache_get_stats(oc).cached;
  EXPECT_LT(cached, OBJ_CACHE_RECYCLE_FLOOR);
  EXPECT_EQ(obj_cache_get_stats(oc).clean_physical, 101u);  // the nodes and the object map
  uint64_t reads = disk->reads();
  for (uint64_t oid : oids) {
    obj_t* o = nullptr;
    ASSERT_EQ(obj_get(oc, OBJ_PHYSICAL, oid, &d, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
    obj_release(o);
  }
  EXPECT_EQ(disk->reads(), reads);  // every one still cached
  test_container_close(nx);
}

// ---- close functions that call back into the cache ---------------------------------------

// Handles whose close gives back a reference it holds on another cached object, as the space
// manager's close gives back its free-queue trees.
struct closing_state {
  // Shared through a global because a close function receives nothing but its handle.
  // held_refs_seen starts at -1, so a close that never saw the held object cannot pass for one
  // that read a count.
  obj_t* held = nullptr;  // released by the holder's close
  int closes = 0;         // closes run, by every handle of the test
  int held_refs_seen = -1;
};
closing_state g_closing;

int holder_close(obj_t*) {
  g_closing.closes++;
  if (g_closing.held) {
    // Read before the release, which may destroy the held handle. Clearing the pointer afterwards
    // keeps a second close from giving the same reference back twice.
    g_closing.held_refs_seen = g_closing.held->o_refs;  // still valid memory here
    obj_release(g_closing.held);
    g_closing.held = nullptr;
  }
  return 0;
}
int counted_close(obj_t*) {
  g_closing.closes++;
  return 0;
}

using orv::testing::finishes_in_child;

class CacheCloseTest : public CacheTest {
 public:
  // An ephemeral holder whose close releases a held ephemeral object (both nonpersistent, so
  // that no checkpoint writes them); each has a counted close.
  // holder_first: the holder gets the lower oid (the cache meets it first).
  void make_pair(bool holder_first = false) {
    g_closing = closing_state{};
    obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
    d.otd_open = nullptr;
    obj_t* held = nullptr;
    obj_t* holder = nullptr;
    for (int i = 0; i < 2; i++) {
      // With holder_first the first round makes the holder; without it both sides are false in the
      // second round, which then makes the holder.
      const bool make_holder = (i == 0) == holder_first;
      d.otd_close = make_holder ? holder_close : counted_close;
      ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL | OBJ_NONPERSISTENT, 0, &d, nullptr, 0, nullptr, 0,
                           make_holder ? &holder : &held),
                0);
    }
    // The held object keeps one reference, which belongs to the holder's close. The holder itself
    // drops to none but stays cached, as an ephemeral handle is not destroyed by its last ordinary
    // release.
    g_closing.held = held;  // the holder keeps the creation reference of held
    obj_release(holder);
  }
};

// Covers both orders, since a walk over the handles may reach the held object while its holder
// still counts on it.
class CacheCloseOrderTest : public CacheCloseTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CacheCloseOrderTest, DestroyRunsClosesThatReleaseOtherObjects) {
  make_pair(GetParam());
  const uint32_t before = obj_cache_get_stats(oc).ephemeral;
  // The child works on its own copy of memory, so closing the container there leaves the pair
  // intact for the purge below.
  EXPECT_TRUE(finishes_in_child(
      [&] {
        test_container_close(nx);
        // Both closes ran once; the held object was alive when its holder released it.
        return g_closing.closes == 2 && g_closing.held_refs_seen == 1 ? 0 : 1;
      },
      std::chrono::seconds(30)));
  // The same through a purge in this process: only the container object stays.
  obj_cache_purge(oc);
  EXPECT_EQ(g_closing.closes, 2);
  EXPECT_EQ(g_closing.held_refs_seen, 1);
  obj_cache_stats st = obj_cache_get_stats(oc);
  EXPECT_LT(st.ephemeral, before);
  EXPECT_EQ(st.cached, 0u);
  // The container is given up here, and nx is cleared so that TearDown does not close it again.
  test_container_abandon(nx);
  nx = nullptr;
}

INSTANTIATE_TEST_SUITE_P(HolderFirst, CacheCloseOrderTest, ::testing::Bool());

TEST_F(CacheCloseTest, DestroyOnReleaseRunsTheCloseWithoutTheLock) {
  make_pair();
  obj_t* holder = nullptr;
  {
    // make_pair does not return the holder, so it is found by its close function; the cache lock
    // guards the list during the walk.
    std::lock_guard<std::mutex> g(oc->oc_lock);
    for (obj_t* o = oc->oc_ephemeral.head; o; o = o->o_list_next)
      if (o->o_close == holder_close) holder = o;
  }
  ASSERT_NE(holder, nullptr);
  // Raises the count from 0 to 1, so that the release below is the last one and triggers the
  // destruction.
  obj_retain(holder);
  obj_set_destroy_on_release(holder);
  EXPECT_TRUE(finishes_in_child(
      [&] {
        obj_release(holder);
        return g_closing.closes == 1 && g_closing.held_refs_seen == 1 ? 0 : 1;
      },
      std::chrono::seconds(30)));
  obj_release(holder);
  // Only the holder's close has run: the held object lost its last reference but carries no
  // destroy mark, so it stays cached.
  EXPECT_EQ(g_closing.closes, 1);
  EXPECT_EQ(g_closing.held, nullptr);
}

// ---- checkpoint fixup dispatch -------------------------------------------------------------

TEST_F(CacheTest, CheckpointFixupGoesToTheOwnerOfTheType) {
  struct row {
    uint32_t type, subtype;
    int err;
    uint32_t kind;  // the fixup reached, 0 for none
    bool cmp;       // a comparator was passed
  };
  // Tree nodes go to the same fixup as whole trees. Subtypes 9 and 11 have a key comparator to
  // pass on, while 200 has none and the fixup still runs with null. The three refused types must
  // reach no fixup at all.
  const row rows[] = {
      {OBJ_TYPE_BTREE, 9, 0, OBJ_TYPE_BTREE, true},
      {OBJ_TYPE_BTREE_NODE, 11, 0, OBJ_TYPE_BTREE, true},
      {OBJ_TYPE_BTREE, 200, 0, OBJ_TYPE_BTREE, false},
      {OBJ_TYPE_MTREE, 11, 0, OBJ_TYPE_MTREE, true},
      {OBJ_TYPE_OMAP, 0, 0, OBJ_TYPE_OMAP, false},
      {OBJ_TYPE_FS, 0, 0, OBJ_TYPE_FS, false},
      {OBJ_TYPE_SPACEMAN, 0, ORV_EINVAL, 0, false},
      {OBJ_TYPE_NX_SUPERBLOCK, 0, ORV_EINVAL, 0, false},
      {0x77, 0, ORV_EINVAL, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " subtype " << r.subtype);
    obj_type_desc d = desc_of(OBJ_TYPE_BTREE_NODE);
    d.otd_type = r.type;
    d.otd_subtype = r.subtype;
    // The descriptor is a tree node's with another type written over it, so its open and init
    // functions are removed to keep them from running on an object of the wrong type.
    d.otd_open = nullptr;
    d.otd_init = nullptr;
    obj_t* o = nullptr;
    ASSERT_EQ(obj_create(oc, OBJ_EPHEMERAL | OBJ_NONPERSISTENT, 0, &d, nullptr, 0, nullptr, 0, &o),
              0);
    auto& fixups = doubles_for(nx).fixups;
    // The record is shared by all rows, so it is emptied to leave only the calls of this one.
    fixups.clear();
    EXPECT_EQ(obj_checkpoint_fixup(nx, o), r.err);
    if (r.kind) {
      ASSERT_EQ(fixups.size(), 1u);
      EXPECT_EQ(fixups[0].first, r.kind);
      EXPECT_EQ(fixups[0].second != nullptr, r.cmp);
      if (r.cmp) {
        EXPECT_EQ(fixups[0].second, reinterpret_cast<const void*>(tree_key_cmp_lookup(r.subtype)));
      }
    } else {
      EXPECT_TRUE(fixups.empty());
    }
    obj_set_destroy_on_release(o);
    obj_release(o);
  }
}

// The header type word of an encrypted file-system tree node keeps OBJ_ENCRYPTED; reading
// takes it where it is expected (and a node written without it), never where it is not.
TEST(ObjHeaderType, EncryptedFlagOnDisk) {
  const uint32_t node = 2, phys = OBJ_PHYSICAL;
  EXPECT_EQ(obj_ondisk_type(node | OBJ_ENCRYPTED), node | OBJ_ENCRYPTED);
  // Only OBJ_NONPERSISTENT is removed; the storage kind stays in the stamped word.
  EXPECT_EQ(obj_ondisk_type(node | OBJ_EPHEMERAL | OBJ_NONPERSISTENT), node | OBJ_EPHEMERAL);
  // The encrypted flag may be missing where it is expected but not present where it is not.
  // Storage kind and type code get no such leeway: a node without OBJ_PHYSICAL fails a physical
  // read, and type 3 fails even when encryption is expected.
  struct Case {
    uint32_t header, storage;
    bool ok;
  } cases[] = {
      {node | OBJ_ENCRYPTED, OBJ_ENCRYPTED, true},
      {node, OBJ_ENCRYPTED, true},
      {node | OBJ_ENCRYPTED, 0, false},
      {node, 0, true},
      {node | phys, phys, true},
      {node, phys, false},
      {3, OBJ_ENCRYPTED, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(obj_header_type_matches(c.header, node, c.storage), c.ok) << std::hex << c.header;
}

}  // namespace
