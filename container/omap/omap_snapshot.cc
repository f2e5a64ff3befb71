// Object-map snapshots, revert and cleanup. See omap_snapshot.h.
#include "container/omap/omap_snapshot.h"

#include <cstdio>
#include <cstring>

#include "container/core/corruption.h"
#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/tree/btree_node.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

// The largest 64-bit value, used as "no upper bound": a range with no snapshot above it gets this
// as its upper limit, and the walks stop there because no key can follow it.
constexpr uint64_t kNone = ~0ull;

nx_t* nx_of(obj_t* o) { return o->o_cache->oc_nx; }
bool is_nx(obj_t* owner) { return obj_type_code(owner->o_type) == OBJ_TYPE_NX_SUPERBLOCK; }
// The cache calls for a single object take a volume or null, so a container owner is turned into
// null here.
obj_t* owner_volume(obj_t* owner) { return is_nx(owner) ? nullptr : owner; }

// The snapshot tree of map m, read-only or writable in xid (a moved root is stored back).
int snap_tree(obj_t* map, bool change, uint64_t xid, btree_node_t** out) {
  omap_phys* om = omap_of(map)->om;
  // The change flag and xid go together: a read-only get passes 0 for both. A writable get may
  // return a root with another oid, and unless that oid is stored in the map the next get would
  // start from the old root.
  int err = tree_get(nx_tree_store(nx_of(map)), map->o_owner, om->om_snapshot_tree_type,
                     om->om_snapshot_tree_oid, 0, 0, change ? 1 : 0, OBJ_TYPE_OMAP_SNAPSHOT,
                     omap_snapshot_key_cmp, change ? xid : 0, out);
  if (err) return err;
  if (change && (*out)->oid != om->om_snapshot_tree_oid) {
    om->om_snapshot_tree_oid = (*out)->oid;
    obj_dirty(map, xid, 0);
  }
  return 0;
}

int mapping_tree(obj_t* map, bool change, uint64_t xid, btree_node_t** out) {
  omap_phys* om = omap_of(map)->om;
  int err = tree_get(nx_tree_store(nx_of(map)), map->o_owner, om->om_tree_type, om->om_tree_oid, 0,
                     0, change ? 1 : 0, OBJ_TYPE_OMAP, omap_key_cmp, change ? xid : 0, out);
  if (err) return err;
  if (change && (*out)->oid != om->om_tree_oid) {
    om->om_tree_oid = (*out)->oid;
    obj_dirty(map, xid, 0);
  }
  return 0;
}

// Snapshot-tree neighbours: the least key above (gt) or the greatest below (lt) x.
int snap_gt(btree_node_t* t, uint64_t x, uint64_t* key, omap_snapshot* val) {
  uint64_t k = x;
  omap_snapshot v{};
  uint32_t kl = sizeof k, vl = sizeof v;
  int err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
  if (err) return err;
  // The k <= x test guarantees that a key handed back is strictly above x. The loops that feed
  // each key in as the next x rely on this to end, even on a tree whose order is damaged.
  if (kl != sizeof k || vl != sizeof v || k <= x) return nx_corruption_detected();
  *key = k;
  if (val) *val = v;
  return 0;
}
int snap_lt(btree_node_t* t, uint64_t x, uint64_t* key) {
  uint64_t k = x;
  omap_snapshot v{};
  uint32_t kl = sizeof k, vl = sizeof v;
  int err = tree_lookup_lt(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
  if (err) return err;
  if (kl != sizeof k || k >= x) return nx_corruption_detected();
  *key = k;
  return 0;
}

// Mapping-tree neighbour: the least mapping at or above (ge) / above (gt) k.
int map_next(btree_node_t* t, bool ge, omap_key* k, omap_val* v) {
  // The lookup overwrites *k with the key it found, so the starting key is kept for the order
  // check. That check applies to the "above" form only, since "at or above" may rightly return the
  // same key.
  omap_key in = *k;
  uint32_t kl = sizeof *k, vl = sizeof *v;
  int err = ge ? tree_lookup_ge(t, 0, k, &kl, sizeof *k, v, &vl, nullptr)
               : tree_lookup_gt(t, 0, k, &kl, sizeof *k, v, &vl, nullptr);
  if (err) return err;
  if (kl != sizeof *k || vl != sizeof *v) return nx_corruption_detected();
  if (!ge && (k->ok_oid < in.ok_oid || (k->ok_oid == in.ok_oid && k->ok_xid <= in.ok_xid)))
    return nx_corruption_detected();
  return 0;
}

// Releases the tree on every return path. Declared after a lock guard, it is destroyed before that
// guard, so the tree is let go while the map lock is still held.
struct tree_ref {
  btree_node_t* t = nullptr;
  ~tree_ref() { nx_tree_release(t); }
  void reset() {
    nx_tree_release(t);
    t = nullptr;
  }
};

struct map_ref {
  obj_t* m = nullptr;
  ~map_ref() {
    if (m) obj_release(m);
  }
};

}  // namespace

// Keys are compared as unsigned 64-bit numbers, by two tests and not by subtraction, whose result
// would not fit an int. The bytes are copied out first, so the key pointers need no alignment.
int omap_snapshot_key_cmp(void*, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                          int* result) {
  if (l1 != 8 || l2 != 8) return ORV_EINVAL;
  uint64_t a, b;
  memcpy(&a, k1, 8);
  memcpy(&b, k2, 8);
  *result = a < b ? -1 : (a > b ? 1 : 0);
  return 0;
}

void omap_snapshot_print_record(const void* key, uint32_t klen, const void* val, uint32_t vlen,
                                char* key_text, uint32_t key_size, char* val_text,
                                uint32_t val_size) {
  if (key_text && key_size) {
    if (klen != 8) {
      snprintf(key_text, key_size, "<BAD-KEY-LEN>");
    } else {
      uint64_t k;
      memcpy(&k, key, 8);
      // Printed as signed, so an xid with the top bit set shows as negative; kNone appears as -1.
      snprintf(key_text, key_size, "%lld", (long long)k);
    }
  }
  // Either text buffer may be left out. Without a value buffer the function ends here, so val and
  // vlen are not looked at for a key-only print.
  if (!val_text || !val_size) return;
  if (vlen != sizeof(omap_snapshot) || !val) {
    snprintf(val_text, val_size, "<BAD-VAL-LEN>");
    return;
  }
  omap_snapshot v;
  memcpy(&v, val, sizeof v);
  snprintf(val_text, val_size, "flags 0x%x%s oid %lld", v.oms_flags,
           (v.oms_flags & OMS_DELETED) ? " DELETED" : "", (long long)v.oms_oid);
}

// ---- create ---------------------------------------------------------------------------

int _omap_snapshot_create(obj_t* owner, obj_t* map, uint64_t xid) {
  // The caller holds the map's om_lock and has transaction xid open. The snapshot is nothing more
  // than a record keyed by that xid; no mapping is copied.
  omap_phys* om = omap_of(map)->om;
  // Tested before anything is changed. One more would wrap the count to 0, which drop_records
  // takes as "no snapshots left" and answers by deleting the tree.
  if (om->om_snap_count == 0xffffffffu) return ORV_ENOSPC;
  int err = omap_modify(owner, map, xid);
  if (err) return err;
  om = omap_of(map)->om;
  tree_ref t;
  if (om->om_snapshot_tree_oid) {
    err = snap_tree(map, true, xid, &t.t);
    if (err) {
      NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
      return err;
    }
  } else {
    // The first snapshot of a map creates the tree, and so does the first one after cleanup has
    // deleted an empty tree. The storage flag has to agree with the tree type recorded in the map.
    const uint32_t bt_flags = om->om_snapshot_tree_type == (OBJ_EPHEMERAL | OBJ_TYPE_BTREE)
                                  ? BTF_EPHEMERAL
                                  : BTF_PHYSICAL;
    err = tree_create(nx_tree_store(nx_of(map)), map->o_owner, om->om_snapshot_tree_type, 0,
                      bt_flags, OBJ_TYPE_OMAP_SNAPSHOT, nx_block_size(nx_of(map)), 8,
                      sizeof(omap_snapshot), omap_snapshot_key_cmp, xid, &t.t);
    if (err) {
      NXLOG_ERROR("unable to create snapshot tree: %d\n", err);
      return err;
    }
    om->om_snapshot_tree_oid = t.t->oid;
    obj_dirty(map, xid, 0);
  }
  uint64_t k = xid;
  // A zeroed value has no OMS_DELETED bit, which is what makes the record a live snapshot.
  omap_snapshot v{};
  err = tree_insert(t.t, 0, &k, sizeof k, &v, sizeof v, xid);
  if (err) {
    NXLOG_ERROR("error adding snapshot: %d\n", err);
    return err;
  }
  // Reached only after the insert succeeded, so a failed insert leaves the count and the most
  // recent xid as they were.
  om->om_most_recent_snap = xid;
  om->om_snap_count += 1;
  obj_dirty(map, xid, 0);
  return 0;
}

int omap_snapshot_create(obj_t* owner, uint64_t* xid) {
  map_ref m;
  int err = omap_get(owner, 0, 0, &m.m);
  if (err) return err;
  // Checked before tx_enter, so a refusal has no transaction to leave. From tx_enter on, both
  // outcomes must go through tx_leave, and only success asks for a flush.
  if (omap_of(m.m)->om->om_flags & OMAP_NO_SNAPSHOTS) return ORV_EPERM;
  nx_t* nx = nx_of(owner);
  err = tx_enter(nx, xid);
  if (err) return err;
  pthread_mutex_lock(&omap_of(m.m)->om_lock);
  err = _omap_snapshot_create(owner, m.m, *xid);
  pthread_mutex_unlock(&omap_of(m.m)->om_lock);
  if (err) {
    tx_leave(nx, *xid, 0);
    return err;
  }
  return tx_leave(nx, *xid, TX_LEAVE_FLUSH);
}

// ---- delete ---------------------------------------------------------------------------

int _omap_snapshot_delete(obj_t* owner, uint64_t snap_xid, uint64_t tx_xid, bool revert,
                          uint64_t* reap_id) {
  // Deleting only marks records and queues the map for the reaper; omap_cleanup later frees the
  // blocks and removes the records. The caller supplies the open transaction but must not hold
  // om_lock, which is taken here.
  map_ref m;
  int err = omap_get(owner, 1, tx_xid, &m.m);
  if (err) return err;
  obj_t* map = m.m;
  omap_state* s = omap_of(map);
  if (s->om->om_flags & OMAP_NO_SNAPSHOTS) return ORV_EPERM;
  pthread_mutex_lock(&s->om_lock);
  // Destructors run in reverse order of declaration: the tree is released first, then the lock,
  // then the map reference. The mutex lives inside the map, so the map must outlive the unlock.
  struct unlock {
    pthread_mutex_t* mu;
    ~unlock() { pthread_mutex_unlock(mu); }
  } ul{&s->om_lock};
  if (s->om->om_snapshot_tree_oid == 0) {
    NXLOG_ERROR("unable to find snapshot %lld: %d\n", (long long)snap_xid, ORV_ENOENT);
    return ORV_ENOENT;
  }
  tree_ref t;
  err = snap_tree(map, true, tx_xid, &t.t);
  if (err) {
    NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
    return err;
  }
  {
    uint64_t k = snap_xid;
    omap_snapshot v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    err = tree_lookup(t.t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    if (err) {
      NXLOG_ERROR("unable to find snapshot %lld: %d\n", (long long)snap_xid, err);
      return err;
    }
  }
  // Both bounds are exclusive. With snapshots 10, 20 and 30, deleting 20 gives lower 10 and upper
  // 30, so only 20 is marked. With revert set, upper stays kNone and 30 is marked too.
  uint64_t lower = 0, upper = kNone;
  err = snap_lt(t.t, snap_xid, &lower);
  if (err == ORV_ENOENT) {
    lower = 0;
    err = 0;
  }
  if (!err && !revert) {
    err = snap_gt(t.t, snap_xid, &upper, nullptr);
    if (err == ORV_ENOENT) {
      upper = kNone;
      err = 0;
    }
  }
  if (err) {
    NXLOG_ERROR("error searching snapshot tree: %d\n", err);
    return err;
  }
  const uint32_t mark = revert ? (OMS_DELETED | OMS_REVERTED) : OMS_DELETED;
  // Bounded by the records of the tree: each step moves strictly upward.
  for (uint64_t cur = lower;;) {
    uint64_t k = 0;
    omap_snapshot v{};
    err = snap_gt(t.t, cur, &k, &v);
    if (err == ORV_ENOENT) {
      err = 0;
      break;
    }
    if (err) {
      NXLOG_ERROR("error searching snapshot tree: %d\n", err);
      return err;
    }
    if (k >= upper) break;
    v.oms_flags |= mark;
    err = tree_update(t.t, 0, &k, sizeof k, &v, sizeof v, tx_xid);
    if (err) {
      NXLOG_ERROR("error updating snapshot tree: %d\n", err);
      return err;
    }
    cur = k;
    if (cur == kNone) break;
  }
  nx_t* nx = nx_of(owner);
  const uint64_t fs_oid = is_nx(owner) ? 0 : owner->o_oid;
  // A caller that passes reap_id gets a reap entry it can refer to; with null the map is added as
  // a sub-object instead. Both ask for cleanup, not for destruction of the map.
  if (reap_id)
    err = nx_reaper_add(nx, map->o_type, map->o_size, fs_oid, map->o_oid, tx_xid, REAP_ADD_CLEANUP,
                        reap_id);
  else
    err = nx_reaper_add_sub_object(nx, map->o_type, map->o_size, fs_oid, map->o_oid, tx_xid,
                                   REAP_ADD_CLEANUP);
  if (err)
    NXLOG_ERROR("error adding omap 0x%llx type 0x%x to reap list for cleaning: %d\n",
                (unsigned long long)map->o_oid, map->o_type, err);
  return err;
}

int omap_snapshot_delete(obj_t* owner, uint64_t snap_xid, uint64_t tx_xid, uint64_t* reap_id) {
  return _omap_snapshot_delete(owner, snap_xid, tx_xid, false, reap_id);
}

// ---- revert ---------------------------------------------------------------------------

int omap_revert_to_snapshot(obj_t* owner, uint64_t snap_xid, uint64_t* xid, uint64_t* reap_id) {
  map_ref m;
  int err = omap_get(owner, 0, 0, &m.m);
  if (err) return err;
  if (omap_of(m.m)->om->om_flags & OMAP_NO_SNAPSHOTS) return ORV_EPERM;
  nx_t* nx = nx_of(owner);
  err = tx_enter(nx, xid);
  if (err) return err;
  const uint64_t tx_xid = *xid;
  omap_state* s = omap_of(m.m);
  uint64_t next = 0;
  pthread_mutex_lock(&s->om_lock);
  {
    tree_ref t;
    // The map has room for one pair of revert bounds, so a second revert is refused until
    // drop_records has cleared them.
    if (s->om->om_pending_revert_min != 0) {
      err = ORV_EBUSY;
      NXLOG_ERROR("can't revert because a revert is still pending to be cleaned up: %d\n", err);
    } else if (s->om->om_snapshot_tree_oid == 0) {
      err = ORV_ENOENT;
    } else {
      err = snap_tree(m.m, false, 0, &t.t);
      if (err) NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
    }
    if (!err) {
      uint64_t k = snap_xid;
      omap_snapshot v{};
      uint32_t kl = sizeof k, vl = sizeof v;
      err = tree_lookup(t.t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    }
    if (!err) {
      // The discarded state is bracketed by a record of its own.
      t.reset();
      err = _omap_snapshot_create(owner, m.m, tx_xid);
      if (err) NXLOG_ERROR("unable to create snapshot for reversion: %d\n", err);
    }
    if (!err) {
      // Fetched again because the create step opened the tree for writing and may have moved its
      // root, and because the new record must be visible to the search below.
      err = snap_tree(m.m, false, 0, &t.t);
      if (err) NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
    }
    if (!err) {
      // The record just created lies above snap_xid, so this search has something to find even
      // when snap_xid was the newest snapshot.
      err = snap_gt(t.t, snap_xid, &next, nullptr);
      if (err == ORV_ENOENT)
        NXLOG_ERROR("Unable to look up any snapshot greater than %lld ?: %d\n", (long long)snap_xid,
                    err);
      else if (err)
        NXLOG_ERROR("error searching snapshot tree: %d\n", err);
    }
    if (!err) {
      // Both bounds are inclusive. Reverting to 10 in transaction 40, with snapshots 10, 20 and
      // 30, stores 11 and 40. The next record is 20, so the delete step marks 20, 30 and the new
      // 40 as deleted and reverted.
      s->om->om_pending_revert_min = snap_xid + 1;
      s->om->om_pending_revert_max = tx_xid;
      obj_dirty(m.m, tx_xid, 0);
    }
  }
  // Unlocked before the delete step, which takes the same lock itself. Both steps run in the same
  // transaction.
  pthread_mutex_unlock(&s->om_lock);
  if (!err) err = _omap_snapshot_delete(owner, next, tx_xid, true, reap_id);
  if (err) {
    tx_leave(nx, tx_xid, 0);
    return err;
  }
  return tx_leave(nx, tx_xid, TX_LEAVE_FLUSH);
}

// ---- cleanup --------------------------------------------------------------------------

namespace {

// Phase 0: finds the next deleted range (map lock held). *found false when there is none.
int find_range(obj_t* map, omap_cleanup_state* st, bool* found) {
  *found = false;
  // Neighbouring deleted records are merged so that one walk over the mappings serves them all.
  // With 10 live, 20 and 30 deleted and 40 live, the result is first 20, last 30, prev 10 and next
  // 40. Plain and reverted deletions are not merged, because clean_mappings applies different
  // rules to them.
  tree_ref t;
  int err = snap_tree(map, false, 0, &t.t);
  if (err) {
    NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
    return err;
  }
  bool in_range = false;
  uint64_t cur = 0;
  // A record at xid 0 cannot exist (the walk starts above 0); each step moves upward.
  for (;;) {
    uint64_t k = 0;
    omap_snapshot v{};
    err = snap_gt(t.t, cur, &k, &v);
    if (err == ORV_ENOENT) {
      err = 0;
      break;
    }
    if (err) {
      NXLOG_ERROR("error searching snapshot tree: %d\n", err);
      return err;
    }
    if (!in_range) {
      if (v.oms_flags & OMS_DELETED) {
        in_range = true;
        st->first = st->last = k;
        st->flags = v.oms_flags;
      }
    } else {
      if (!(v.oms_flags & OMS_DELETED) ||
          (v.oms_flags & OMS_REVERTED) != (st->flags & OMS_REVERTED))
        break;
      st->last = k;
    }
    cur = k;
    if (cur == kNone) break;
  }
  if (!in_range) return 0;
  err = snap_lt(t.t, st->first, &st->prev);
  if (err == ORV_ENOENT) {
    st->prev = 0;
    err = 0;
  }
  if (!err) {
    err = st->last == kNone ? ORV_ENOENT : snap_gt(t.t, st->last, &st->next, nullptr);
    if (err == ORV_ENOENT) {
      st->next = kNone;
      err = 0;
    }
  }
  if (err) {
    NXLOG_ERROR("error searching snapshot tree: %d\n", err);
    return err;
  }
  // Position (0, 0) sorts before the first mapping, so the walk starts at the beginning of the
  // tree. Phase 1 makes later calls resume this range and not search again.
  st->pos_oid = 0;
  st->pos_xid = 0;
  st->phase = 1;
  *found = true;
  return 0;
}

int remove_mapping(btree_node_t* t, const omap_key& k, uint64_t xid) {
  int err = tree_remove(t, 0, &k, sizeof k, xid);
  if (err)
    NXLOG_ERROR("remove mapping (%lld, %lld) failed: %d\n", (long long)k.ok_oid,
                (long long)k.ok_xid, err);
  return err;
}

// Phase 1 walk over the mapping tree (no map lock held). 36 with the position stored when the
// budget ran out; otherwise the error of the walk's last step (0 when it succeeded).
int clean_mappings(obj_t* owner, obj_t* map, btree_node_t* t, omap_cleanup_state* st,
                   uint64_t xid) {
  nx_t* nx = nx_of(map);
  const uint32_t bs = nx_block_size(nx);
  const bool revert = (st->flags & OMS_REVERTED) != 0;
  const uint64_t P = st->prev, E = st->last, N = st->next;
  omap_key cur{st->pos_oid, st->pos_xid};
  omap_val cv{};
  int err = map_next(t, true, &cur, &cv);
  // No mapping at or after the position means the walk is finished, and the caller may go on to
  // remove the snapshot records.
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  uint32_t removed = 0, kept = 0;
  uint64_t prev_oid = 0;
  bool have_prev = false;
  int last_err = 0;
  // Object id 0 serves as the end mark: the key is set to (0, 0) below when no further mapping is
  // found.
  while (cur.ok_oid != 0) {
    last_err = 0;
    if (!have_prev || cur.ok_oid != prev_oid) {
      // The budget is tested only when the object id changes, so one object may exceed it.
      // Stopping between versions would lose the kept count, which decides whether a deletion
      // marker can go.
      if (removed >= OMAP_CLEANUP_MAPPING_BUDGET) {
        st->pos_oid = cur.ok_oid;
        st->pos_xid = cur.ok_xid;
        return ORV_EINPROGRESS;
      }
      kept = 0;
      prev_oid = cur.ok_oid;
      have_prev = true;
    }
    omap_key nk = cur;
    omap_val nv{};
    err = map_next(t, false, &nk, &nv);
    if (err == ORV_ENOENT) {
      nk = {0, 0};
      nv = {};
    } else if (err) {
      NXLOG_ERROR("lookup returned unexpected error while iterating: %d\n", err);
      st->pos_oid = cur.ok_oid;
      st->pos_xid = cur.ok_xid;
      return err;
    }
    bool drop_marker = false;
    const bool next_same = nk.ok_oid == cur.ok_oid && nk.ok_oid != 0;
    // A version goes if its xid is in (P, E] and no remaining snapshot needs it. For P 10, E 20
    // and N 30, a version at 15 goes if the next is at 25, since snapshot 30 sees 25. If the next
    // is at 35, snapshot 30 still needs 15; with no next version the live state does. A revert
    // discards the whole interval regardless.
    if (cv.ov_flags & OV_DELETED) {
      // A marker where the walk resumed: it belongs to the mapping before it.
    } else if (P < cur.ok_xid && cur.ok_xid <= E && (revert || (next_same && nk.ok_xid <= N))) {
      // The mapping is removed before its blocks are freed, and nothing is freed if the removal
      // fails, so the tree is not left pointing at freed blocks.
      int e = remove_mapping(t, cur, xid);
      if (!e) {
        // Rounds up to whole blocks: 5000 bytes with a block size of 4096 give 2. The sum is done
        // in 64 bits so a large size cannot wrap.
        const uint64_t n = (static_cast<uint64_t>(cv.ov_size) + bs - 1) / bs;
        e = nx_space().free(owner, cv.ov_paddr, n, xid);
        if (e)
          NXLOG_ERROR("spaceman_free(%lld, %d) failed: %d\n", (long long)cv.ov_paddr, (int)n, e);
        removed += 1;
        // Reverted objects are not evicted one by one; drop_records drops them from the cache by
        // xid range.
        if (!revert) obj_cache_evict(nx->nx_cache, owner_volume(owner), cur.ok_oid, cur.ok_xid);
      }
      last_err = e;
      // A marker hides the older versions of its object. If one of those was kept, removing the
      // marker would bring it back, so it goes only when kept is 0. In a revert, bringing it back
      // is the aim.
      drop_marker = (nv.ov_flags & OV_DELETED) && next_same && (kept == 0 || revert);
    } else {
      kept += 1;
      // A deletion that an older snapshot (at or below P) saw stays.
      drop_marker =
          revert && next_same && P < nk.ok_xid && nk.ok_xid <= N && (nv.ov_flags & OV_DELETED);
    }
    // Markers are stepped over here together with the mapping before them, so the loop normally
    // lands on real mappings. The lookup continues from the marker's key even if the marker has
    // just been removed.
    if (nk.ok_oid != 0 && (nv.ov_flags & OV_DELETED)) {
      if (drop_marker) last_err = remove_mapping(t, nk, xid);
      omap_key after = nk;
      omap_val av{};
      err = map_next(t, false, &after, &av);
      if (err == ORV_ENOENT) {
        nk = {0, 0};
        nv = {};
      } else if (err) {
        NXLOG_ERROR("lookup returned unexpected error while iterating: %d\n", err);
        last_err = err;
        break;
      } else {
        nk = after;
        nv = av;
      }
    }
    cur = nk;
    cv = nv;
  }
  return last_err;
}

// Phase 1 after the walk: removes the range's records (map lock held).
int drop_records(obj_t* owner, obj_t* map, omap_cleanup_state* st, uint64_t xid) {
  omap_phys* om = omap_of(map)->om;
  const bool revert = (st->flags & OMS_REVERTED) != 0;
  tree_ref t;
  int err = snap_tree(map, true, xid, &t.t);
  if (err) {
    NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
    return err;
  }
  // Starts at prev and stops before next, so neither neighbouring snapshot is removed.
  for (uint64_t cur = st->prev;;) {
    uint64_t k = 0;
    err = cur == kNone ? ORV_ENOENT : snap_gt(t.t, cur, &k, nullptr);
    if (err == ORV_ENOENT) {
      err = 0;
      break;
    }
    if (err) {
      NXLOG_ERROR("error searching snapshot tree: %d\n", err);
      return err;
    }
    if (k >= st->next) break;
    err = tree_remove(t.t, 0, &k, sizeof k, xid);
    if (err) {
      NXLOG_ERROR("error updating snapshot tree: %d\n", err);
      return err;
    }
    if (om->om_snap_count) om->om_snap_count -= 1;
    // The lower bound follows the removal upward. For bounds 11 to 40 and records 20, 30 and 40,
    // it becomes 20, then 30; at 40 both are zeroed, which lets a new revert begin.
    if (revert && om->om_pending_revert_min && om->om_pending_revert_min <= k &&
        k <= om->om_pending_revert_max) {
      om->om_pending_revert_min = k;
      if (k >= om->om_pending_revert_max) om->om_pending_revert_min = om->om_pending_revert_max = 0;
    }
    obj_dirty(map, xid, 0);
    cur = k;
  }
  if (revert && !is_nx(owner))
    obj_cache_remove_reverted_fs_objects(nx_of(map)->nx_cache, owner, st->prev + 1, st->last);
  if (om->om_snap_count == 0) {
    om->om_most_recent_snap = 0;
    err = tree_delete(t.t, xid, nullptr);
    if (err) {
      NXLOG_ERROR("error deleting empty snapshot tree: %d\n", err);
      return err;
    }
    om->om_snapshot_tree_oid = 0;
    obj_dirty(map, xid, 0);
  } else {
    // Searching at or below the largest possible key yields the greatest record left, which
    // becomes the most recent snapshot.
    uint64_t k = kNone;
    omap_snapshot v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    err = tree_lookup_le(t.t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    if (err) return err;
    om->om_most_recent_snap = k;
    obj_dirty(map, xid, 0);
  }
  return 0;
}

}  // namespace

int omap_cleanup(obj_t* map, void* state, uint32_t state_size, uint64_t xid) {
  if (!state || state_size < sizeof(omap_cleanup_state)) return ORV_EINVAL;
  nx_t* nx = nx_of(map);
  // A map without an owner of its own belongs to the container, whose own object then stands in as
  // owner.
  obj_t* owner = map->o_owner ? map->o_owner : &nx->nx_obj;
  omap_state* s = omap_of(map);
  omap_cleanup_state st;
  memcpy(&st, state, sizeof st);
  // The work is done on a local copy, which the destructor writes back on every return from here
  // on, errors included. That is how phase, range and position survive from one call to the next.
  struct save {
    void* dst;
    omap_cleanup_state* src;
    ~save() { memcpy(dst, src, sizeof *src); }
  } saver{state, &st};
  pthread_mutex_lock(&s->om_lock);
  if (st.phase == 0) {
    if (s->om->om_snapshot_tree_oid == 0) {
      pthread_mutex_unlock(&s->om_lock);
      return 0;
    }
    bool found = false;
    int err = find_range(map, &st, &found);
    if (err || !found) {
      pthread_mutex_unlock(&s->om_lock);
      return err;
    }
  }
  int err = omap_modify(owner, map, xid);
  if (err) {
    pthread_mutex_unlock(&s->om_lock);
    NXLOG_ERROR("error modifying omap: %d\n", err);
    // Lack of space is reported as "call again". The range found above is already in the saved
    // state, so the next call goes straight to phase 1.
    return err == ORV_ENOSPC ? ORV_EINPROGRESS : err;
  }
  btree_node_t* t = nullptr;
  err = mapping_tree(map, true, xid, &t);
  // The lock covers only fetching the tree and storing a moved root. The long walk runs without
  // it, holding just the tree reference.
  pthread_mutex_unlock(&s->om_lock);
  if (err) {
    NXLOG_ERROR("error getting mapping tree: %d\n", err);
    return err;
  }
  err = clean_mappings(owner, map, t, &st, xid);
  nx_tree_release(t);
  // Also taken when the budget ran out. The snapshot records must stay until the walk is complete,
  // since they are what marks the range as still to be cleaned.
  if (err) return err;
  pthread_mutex_lock(&s->om_lock);
  err = drop_records(owner, map, &st, xid);
  if (!err) {
    // Back to the search phase, as other deleted ranges may remain. While a snapshot tree exists
    // the answer is 36; the call that then finds no range returns 0 and ends the cleanup.
    st.phase = 0;
    err = s->om->om_snapshot_tree_oid ? ORV_EINPROGRESS : 0;
  }
  pthread_mutex_unlock(&s->om_lock);
  return err;
}
