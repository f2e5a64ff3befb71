// Object map. See omap.h.
#include "container/omap/omap.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "container/core/corruption.h"
#include "container/core/named_lock.h"
#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap_snapshot.h"
#include "container/omap/reaper.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {

nx_t* nx_of(obj_t* owner) { return owner->o_cache->oc_nx; }
bool owner_is_nx(obj_t* owner) { return obj_type_code(owner->o_type) == OBJ_TYPE_NX_SUPERBLOCK; }
// The volume that owns the map's objects, or null for the container.
obj_t* owner_volume(obj_t* owner) { return owner_is_nx(owner) ? nullptr : owner; }

// Compares the whole type word as a number: a bare type code, with no storage bits at the top,
// lies below OBJ_PHYSICAL and is refused.
bool storage_ok(uint32_t type_word) { return type_word >= OBJ_PHYSICAL; }
bool tree_type_ok(uint32_t t) {
  uint32_t code = t & 0xffff;
  return (code == OBJ_TYPE_BTREE || code == OBJ_TYPE_MTREE) && t >= OBJ_PHYSICAL;
}

// Rounds up to whole blocks: with 4096-byte blocks, 4096 gives 1 and 4097 gives 2; size 0 gives 0.
// The sum is widened to 64 bits first, so a size near 2^32 does not wrap.
uint64_t blocks_of(nx_t* nx, uint32_t size) {
  uint32_t bs = nx_block_size(nx);
  return (static_cast<uint64_t>(size) + bs - 1) / bs;
}

const obj_type_desc* omap_desc() {
  // The row is looked up once, on first use, and the copy is kept for the life of the process. The
  // first call must therefore come after omap_register_type has registered the row.
  static obj_type_desc d = [] {
    obj_type_desc x{};
    obj_type_desc_lookup(OBJ_TYPE_OMAP, nullptr, &x);
    return x;
  }();
  return &d;
}

// Gets the mapping tree of map m (read-only, or for change in xid with the moved-root rule).
int mapping_tree(obj_t* map, bool change, uint64_t xid, btree_node_t** out) {
  nx_t* nx = nx_of(map);
  omap_phys* om = omap_of(map)->om;
  int err = tree_get(nx_tree_store(nx), map->o_owner, om->om_tree_type, om->om_tree_oid, 0, 0,
                     change ? 1 : 0, OBJ_TYPE_OMAP, omap_key_cmp, xid, out);
  if (err) return err;
  // A tree opened for change can come back with its root at a new oid. The map must record it and
  // be dirtied in the same transaction, or the next open would follow the old root. Callers give
  // the handle back with nx_tree_release.
  if (change && (*out)->oid != om->om_tree_oid) {
    om->om_tree_oid = (*out)->oid;
    obj_dirty(map, xid, 0);
  }
  return 0;
}

// Scoped hold of the map's own lock, which guards om_tree_oid and the trees beneath it. The lock
// lives in the map's state, so the scope has to end before the caller's obj_release(map); that is
// what the inner braces in the functions below are for.
struct map_lock {
  explicit map_lock(obj_t* m) : mu(&omap_of(m)->om_lock) { pthread_mutex_lock(mu); }
  ~map_lock() { pthread_mutex_unlock(mu); }
  pthread_mutex_t* mu;
};

// Where an owner keeps its map's oid and the lock that guards it: the container's
// nx_omap_oid under "nx-omap-lock", or a volume's through the volume layer (45 without one).
int owner_map_slot(obj_t* owner, uint64_t** oidp, pthread_mutex_t** mu) {
  if (owner_is_nx(owner)) {
    nx_t* nx = nx_of(owner);
    *oidp = &nx->nx_sb->nx_omap_oid;
    *mu = &nx->nx_omap_lock;
    return 0;
  }
  return nx_volume().omap_slot(owner, oidp, mu);
}

int get_for_change(obj_t* owner, uint64_t tx_xid, obj_t** map) {
  // Flag 1 makes omap_get bring the owner into the transaction as well, as the map's oid stored
  // there may change.
  return omap_get(owner, 1, tx_xid, map);
}

}  // namespace

// ---- type operations ------------------------------------------------------------------

int omap_obj_init(void* buf, uint32_t, void* params) {
  // Without parameters the buffer is left as it is. The tree's oid is not set here, because
  // omap_create makes the tree only after the map object exists.
  if (!params) return 0;
  auto* p = static_cast<omap_create_params*>(params);
  auto* om = static_cast<omap_phys*>(buf);
  om->om_flags = p->om_flags;
  om->om_tree_type = p->om_tree_type;
  om->om_snapshot_tree_type = p->om_snapshot_tree_type;
  return 0;
}

int omap_obj_open(obj_t* o, void*) {
  // The size is checked before the buffer is read as an omap_phys, and both tree type words before
  // anything uses them to open a tree. Either failure is reported as corruption, and the lock is
  // not created.
  if (o->o_size < sizeof(omap_phys)) return nx_corruption_detected();
  auto* om = static_cast<omap_phys*>(o->o_buf);
  if (!tree_type_ok(om->om_tree_type) || !tree_type_ok(om->om_snapshot_tree_type))
    return nx_corruption_detected();
  omap_state* s = omap_of(o);
  s->om = om;
  return named_mutex_init(&s->om_lock, "omap-lock");
}

int omap_obj_close(obj_t* o) {
  omap_state* s = omap_of(o);
  // open sets om just before it creates the lock, so a null om means there is no lock to destroy.
  // Clearing it below makes a repeated close harmless.
  if (s->om) named_mutex_destroy(&s->om_lock);
  s->om = nullptr;
  return 0;
}

// These two adapters drop the container argument of the registered signature; the functions they
// call find the container through the map's cache.
static int omap_traverse_row(nx_t*, obj_t* owner, tx_record_t* ctx, obj_t* map, int op) {
  return omap_checkpoint_traverse(owner, ctx, map, op);
}
static int omap_fixup_row(nx_t*, obj_t* owner, obj_t* map) {
  return omap_checkpoint_fixup(owner, map);
}

// The object map as the object store reaches it.
const nx_omap_ops k_omap_ops = {omap_get, omap_lookup, omap_set, omap_delete};

void omap_register_type() {
  // The object store reaches lookups and updates through this table, and the checkpoint and type
  // rows below supply the remaining entry points. omap_reap is called through otd_reap once the
  // reaper gets to a map queued by omap_destroy.
  nx_omap_ops_register(&k_omap_ops);
  obj_checkpoint_register(OBJ_TYPE_OMAP, omap_traverse_row, omap_fixup_row);
  obj_type_desc row{};
  row.otd_type = OBJ_TYPE_OMAP;
  // Leaves room for the in-memory omap_state next to the generic object header.
  row.otd_mem_size = static_cast<uint32_t>(sizeof(obj_t) + sizeof(omap_state));
  row.otd_init = omap_obj_init;
  row.otd_open = omap_obj_open;
  row.otd_close = omap_obj_close;
  row.otd_reap = omap_reap;
  obj_type_desc_register(&row);
}

// Orders by object id first and transaction id second, so the versions of one object are
// neighbours, oldest first: (5,10) < (5,12) < (6,1). The nearest-key searches in lookup, delete
// and reap depend on this order. A key of the wrong length gives EINVAL and leaves *result unset.
int omap_key_cmp(void*, const void* k1, uint32_t l1, const void* k2, uint32_t l2, int* result) {
  if (l1 != sizeof(omap_key) || l2 != sizeof(omap_key)) return ORV_EINVAL;
  omap_key a, b;
  // Copied out rather than cast, since keys inside a tree node need not be aligned.
  memcpy(&a, k1, sizeof a);
  memcpy(&b, k2, sizeof b);
  if (a.ok_oid != b.ok_oid)
    *result = a.ok_oid < b.ok_oid ? -1 : 1;
  else if (a.ok_xid != b.ok_xid)
    *result = a.ok_xid < b.ok_xid ? -1 : 1;
  else
    *result = 0;
  return 0;
}

// ---- create, get, modify --------------------------------------------------------------

int omap_create(obj_t* owner, uint32_t map_type, uint32_t om_flags, uint32_t tree_type,
                uint64_t xid, obj_t** out) {
  *out = nullptr;
  // Both words must carry storage bits. The new map is returned held, and its oid is not written
  // to the owner's slot here, so omap_get does not find it until that is done.
  if (!storage_ok(map_type) || !storage_ok(tree_type)) return ORV_EINVAL;
  nx_t* nx = nx_of(owner);
  // The snapshot tree is always declared as a physical B-tree, whatever type the mapping tree has.
  omap_create_params p{om_flags, tree_type, OBJ_PHYSICAL | OBJ_TYPE_BTREE};
  obj_t* map = nullptr;
  uint32_t bs = nx_block_size(nx);
  int err = obj_create(nx->nx_cache, map_type & OBJ_TYPE_FLAGS_MASK, 0, omap_desc(), &p, bs,
                       owner_volume(owner), xid, &map);
  if (err) return err;
  // BTF_EPHEMERAL is used just for an ephemeral B-tree. An M-tree gets the physical flag even when
  // its type word says ephemeral.
  uint32_t bt_flags = ((tree_type & OBJ_EPHEMERAL) && (tree_type & 0xffff) != OBJ_TYPE_MTREE)
                          ? (BTF_EPHEMERAL | BTF_APPEND_SPLIT)
                          : (BTF_PHYSICAL | BTF_APPEND_SPLIT);
  btree_node_t* tree = nullptr;
  err = tree_create(nx_tree_store(nx), owner_volume(owner), tree_type, 0, bt_flags, OBJ_TYPE_OMAP,
                    bs, sizeof(omap_key), sizeof(omap_val), omap_key_cmp, xid, &tree);
  if (err) {
    // Undoes the creation: the map object is deleted in the same transaction and marked so that
    // the last release destroys it, and no map without a tree is left behind.
    obj_delete(map, xid);
    obj_set_destroy_on_release(map);
    obj_release(map);
    return err;
  }
  omap_phys* om = omap_of(map)->om;
  om->om_tree_type = tree_type;
  // The tree's oid is known only now, so the map is filled in and dirtied after the fact. The tree
  // handle is then dropped; later users open the tree again through this oid.
  om->om_tree_oid = tree->oid;
  obj_dirty(map, xid, 0);
  nx_tree_release(tree);
  *out = map;
  return 0;
}

int omap_get(obj_t* owner, uint32_t flags, uint64_t xid, obj_t** out) {
  *out = nullptr;
  uint64_t* oidp = nullptr;
  pthread_mutex_t* mu = nullptr;
  if (int e = owner_map_slot(owner, &oidp, &mu)) return e;
  nx_t* nx = nx_of(owner);
  uint32_t gflags = OBJ_PHYSICAL;
  // For a change, the owner joins the transaction before the map is touched, because a map that
  // moves forces a write to the oid stored in the owner. If this fails, nothing about the map has
  // changed.
  if (flags & 1) {
    int err = obj_modify(owner, 0, xid);
    if (err) return err;
    gflags |= OBJ_GET_MODIFY | OBJ_GET_MOVE;
  }
  // Held from reading the oid until a new one is stored. Otherwise two threads could both start
  // from the old oid, and one could fetch a map the other has just moved.
  pthread_mutex_lock(mu);
  uint64_t oid = *oidp;
  obj_t* map = nullptr;
  // An oid of 0 means the owner has no map and gives ENOENT.
  int err = oid ? obj_get(nx->nx_cache, gflags, oid, omap_desc(), nullptr, nx_block_size(nx),
                          owner_volume(owner), 0, oid, xid, &map)
                : ORV_ENOENT;
  // Example: the slot holds 100 and the fetch for change moves the map to 140; the slot becomes
  // 140 and the owner is dirtied so that the new location is written too. The map comes back held,
  // and the caller releases it.
  if (!err && (flags & 1) && map->o_oid != oid) {
    *oidp = map->o_oid;
    obj_dirty(owner, xid, 0);
  }
  pthread_mutex_unlock(mu);
  if (err) return err;
  *out = map;
  return 0;
}

int omap_modify(obj_t* owner, obj_t* map, uint64_t xid) {
  uint64_t* oidp = nullptr;
  pthread_mutex_t* mu = nullptr;
  if (int e = owner_map_slot(owner, &oidp, &mu)) return e;
  int err = obj_modify(owner, 0, xid);
  if (err) return err;
  pthread_mutex_lock(mu);
  // Only a physical map is asked to move; a map of another storage class is modified in place and
  // keeps its oid.
  const uint32_t move = (map->o_type & OBJ_PHYSICAL) ? uint32_t{OBJ_GET_MOVE} : 0u;
  err = obj_modify(map, OBJ_GET_MODIFY | move, xid);
  if (!err) obj_dirty(map, xid, 0);
  // Compares with the owner's slot rather than with the oid before the call, so a map whose oid
  // was not yet recorded there is recorded as well.
  if (!err && map->o_oid != *oidp) {
    *oidp = map->o_oid;
    obj_dirty(owner, xid, 0);
  }
  pthread_mutex_unlock(mu);
  return err;
}

// ---- lookup, set, delete --------------------------------------------------------------

int omap_lookup(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t* paddr, uint32_t* size,
                uint64_t* map_xid) {
  obj_t* map = nullptr;
  // Read-only access needs no transaction, hence the zero flags and xid.
  int err = omap_get(owner, 0, 0, &map);
  if (err) return err;
  // An xid of 0 asks for the newest version, by searching from the largest possible xid downwards.
  omap_key k{oid, xid ? xid : ~0ull};
  omap_val v{};
  {
    map_lock lk(map);
    btree_node_t* tree = nullptr;
    err = mapping_tree(map, false, 0, &tree);
    if (!err) {
      uint32_t kl = sizeof k, vl = sizeof v;
      // Finds the greatest key not above (oid, xid) and writes it back into k. With (7,10) and
      // (7,20) stored, asking for 7 at 15 gives (7,10).
      err = tree_lookup_le(tree, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
      omap_phys* om = omap_of(map)->om;
      // Versions inside a pending revert range count as already gone, so the search restarts just
      // below it. Example: range 20 to 30 with versions 15 and 25. A lookup at 28 first finds 25,
      // then searches from 19 and finds 15. A version at 35 is outside the range and is returned
      // as usual.
      if (!err && om->om_pending_revert_min && k.ok_oid == oid &&
          k.ok_xid >= om->om_pending_revert_min && k.ok_xid <= om->om_pending_revert_max) {
        k = {oid, om->om_pending_revert_min - 1};
        // The lengths are in-out arguments, so they are set again before the second search.
        kl = sizeof k;
        vl = sizeof v;
        err = tree_lookup_le(tree, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
      }
      // The nearest key may belong to a lower object id: asking for 8 when only 7 is mapped finds
      // an entry of 7. That, and a deletion marker, both mean the object does not exist at this
      // xid.
      if (!err && (k.ok_oid != oid || (v.ov_flags & OV_DELETED))) err = ORV_ENOENT;
      nx_tree_release(tree);
    }
  }
  obj_release(map);
  if (err) return err;
  *paddr = v.ov_paddr;
  // Outputs are written on success only. The size and version pointers may be null, but paddr may
  // not. The version reported is that of the mapping found, which can be older than the one asked
  // for.
  if (size) *size = v.ov_size;
  if (map_xid) *map_xid = k.ok_xid;
  return 0;
}

int omap_set(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
             uint32_t flags, uint64_t tx_xid) {
  nx_t* nx = nx_of(owner);
  // The update must belong to the transaction now open, and paddr must lie inside the container.
  // The ids and the size must not be 0.
  if (!tx_xid_is_current(nx, tx_xid) || oid == 0 || xid == 0 || size == 0 ||
      paddr >= nx->nx_sb->nx_block_count)
    return ORV_EINVAL;
  obj_t* map = nullptr;
  int err = get_for_change(owner, tx_xid, &map);
  if (err) return err;
  {
    map_lock lk(map);
    btree_node_t* tree = nullptr;
    err = mapping_tree(map, true, tx_xid, &tree);
    if (!err) {
      // The key uses the object's xid, while the change to the tree is made under tx_xid; the two
      // are separate arguments and may differ.
      omap_key k{oid, xid};
      omap_val v{flags, size, paddr};
      err = tree_insert(tree, 0, &k, sizeof k, &v, sizeof v, tx_xid);
      nx_tree_release(tree);
    }
  }
  obj_release(map);
  return err;
}

int omap_delete(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
                uint32_t flags, uint64_t tx_xid) {
  nx_t* nx = nx_of(owner);
  // xid names the version to drop, while tx_xid is the transaction doing it.
  if (!tx_xid_is_current(nx, tx_xid) || oid == 0 || xid == 0) return ORV_EINVAL;
  obj_t* map = nullptr;
  int err = get_for_change(owner, tx_xid, &map);
  if (err) return err;
  bool removed = false;
  {
    map_lock lk(map);
    omap_phys* om = omap_of(map)->om;
    btree_node_t* tree = nullptr;
    err = mapping_tree(map, true, tx_xid, &tree);
    if (!err) {
      bool remove = false, mark = false;
      const bool deleting = (flags & OV_DELETED) != 0;
      // Without snapshots no older version needs keeping, so a real deletion just removes the
      // entry. A replacement, where OV_DELETED is not set, first reads the mapping and leaves it
      // in place if it is marked OV_SAVED; a missing mapping ends with the lookup's error.
      if (om->om_flags & OMAP_NO_SNAPSHOTS) {
        if (deleting) {
          remove = true;
        } else {
          omap_key k{oid, xid};
          omap_val v{};
          uint32_t kl = sizeof k, vl = sizeof v;
          err = tree_lookup(tree, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
          if (!err) remove = !(v.ov_flags & OV_SAVED);
        }
      } else if (om->om_most_recent_snap == 0 || om->om_most_recent_snap < xid) {
        // The version is newer than the latest snapshot, or there is no snapshot, so nothing but
        // the live state uses it and it can go.
        remove = true;
        if (deleting) {
          omap_key k{oid, xid};
          omap_val v{};
          uint32_t kl = sizeof k, vl = sizeof v;
          // If an older version of the object remains, a plain removal would make lookups fall
          // back to it and the object would reappear. A marker is then needed. Example: latest
          // snapshot 50, versions 40 and 60, deletion of 60 in transaction 70: 60 is removed, 40
          // is found, and a marker is written at 70.
          int e = tree_lookup_lt(tree, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
          if (e == 0 && k.ok_oid == oid)
            mark = true;
          else if (e != 0 && e != ORV_ENOENT)
            err = e;
        }
      } else {
        // A snapshot may still need this version, so mapping and blocks stay. A deletion adds a
        // marker that hides it from later lookups; a replacement changes nothing.
        mark = deleting;
      }
      // Removal comes before the marker because both may use the same key: when xid equals tx_xid,
      // the opposite order would remove the marker just written.
      if (!err && remove) {
        omap_key k{oid, xid};
        err = tree_remove(tree, 0, &k, sizeof k, tx_xid);
        removed = err == 0;
      }
      if (!err && mark) {
        omap_key k{oid, tx_xid};
        omap_val v{flags, size, paddr};
        err = tree_insert(tree, 0, &k, sizeof k, &v, sizeof v, tx_xid);
      }
      nx_tree_release(tree);
    }
  }
  obj_release(map);
  // Blocks are freed only if this call really took the mapping out, and after the map's lock is
  // dropped. The address and size are the caller's, not read back from the entry, so they must
  // match what was mapped.
  if (!err && removed && size) err = nx_space().free(owner, paddr, blocks_of(nx, size), tx_xid);
  return err;
}

// ---- destroy and reap -----------------------------------------------------------------

int omap_destroy(obj_t* owner, uint64_t map_oid, uint64_t tx_xid, uint64_t* reap_id) {
  nx_t* nx = nx_of(owner);
  if (!tx_xid_is_current(nx, tx_xid)) return ORV_EINVAL;
  obj_t* map = nullptr;
  // Only queues the map; its mappings and trees are taken apart later, step by step, in omap_reap.
  // The owner's slot still holds the oid when this returns.
  int err = obj_get(nx->nx_cache, OBJ_PHYSICAL, map_oid, omap_desc(), nullptr, nx_block_size(nx),
                    owner_volume(owner), 0, map_oid, 0, &map);
  if (err) return err;
  // A file-system oid of 0 stands for the container's own map.
  uint64_t fs_oid = owner_is_nx(owner) ? 0 : owner->o_oid;
  // Asking for a reap id queues the map as an entry of its own; a null pointer adds it as a
  // sub-object instead.
  if (reap_id)
    err = nx_reaper_add(nx, map->o_type, map->o_size, fs_oid, map_oid, tx_xid, 0, reap_id);
  else
    err = nx_reaper_add_sub_object(nx, map->o_type, map->o_size, fs_oid, map_oid, tx_xid, 0);
  if (err)
    NXLOG_ERROR("error adding omap 0x%llx type 0x%x to reap list: %d\n",
                (unsigned long long)map_oid, map->o_type, err);
  obj_release(map);
  return err;
}

int omap_reap(obj_t* map, uint32_t reap_flags, void* state, uint32_t state_size, uint64_t xid) {
  // With this flag the state buffer belongs to omap_cleanup, so the call is handed over before the
  // state is read as an omap_reap_state.
  if (reap_flags & 2) return omap_cleanup(map, state, state_size, xid);
  if (!state || state_size < sizeof(omap_reap_state)) return ORV_EINVAL;
  nx_t* nx = nx_of(map);
  omap_reap_state st;
  // Works on a copy that is stored back at each exit past this point, so the next call carries on
  // with the same phase and last key.
  memcpy(&st, state, sizeof st);
  omap_phys* om = omap_of(map)->om;
  obj_t* fs = map->o_owner;
  obj_t* space_owner = fs ? fs : &nx->nx_obj;
  int err = 0;
  if (st.phase == OMAP_REAP_PHASE_START) st.phase = OMAP_REAP_PHASE_MAPPINGS;
  if (st.phase == OMAP_REAP_PHASE_MAPPINGS) {
    btree_node_t* tree = nullptr;
    err = mapping_tree(map, false, 0, &tree);
    if (err) {
      NXLOG_ERROR("failed to get omap tree for reaping: %d\n", err);
      memcpy(state, &st, sizeof st);
      return err;
    }
    uint64_t total = 0;
    bool first = true;
    for (;;) {
      // Searches strictly after the last key handled. Entries are not removed one by one, so
      // st.last is the only record of progress; losing it would free the same blocks again.
      omap_key k = st.last;
      omap_val v{};
      uint32_t kl = sizeof k, vl = sizeof v;
      int e = tree_lookup_gt(tree, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
      if (e == ORV_EINPROGRESS) {
        nx_tree_release(tree);
        memcpy(state, &st, sizeof st);
        return e;
      }
      if (e) break;
      st.last = k;
      // Deletion markers own no blocks.
      if (v.ov_flags & OV_DELETED) continue;
      // The volume joins the transaction once per call, before its first blocks are freed. The
      // container's map has no volume and skips this.
      if (first && fs) {
        int me = obj_modify(fs, 0, xid);
        if (me) NXLOG_ERROR("obj_modify(fs %lld) failed: %d\n", (long long)fs->o_oid, me);
      }
      first = false;
      uint64_t n = blocks_of(nx, v.ov_size);
      int fe = nx_space().free(space_owner, v.ov_paddr, n, xid);
      if (fe)
        NXLOG_ERROR("spaceman_free(%lld, %lld) failed: %d\n", (long long)v.ov_paddr, (long long)n,
                    fe);
      // A cached copy of this version must go, as its blocks can now be given to something else.
      obj_cache_evict(nx->nx_cache, fs, k.ok_oid, k.ok_xid);
      total += n;
      // Spreads a large map over several calls. The check follows the free, so a call can pass the
      // budget by the blocks of its last mapping, less one.
      if (total >= OMAP_REAP_BLOCK_BUDGET) {
        nx_tree_release(tree);
        memcpy(state, &st, sizeof st);
        return ORV_EINPROGRESS;
      }
    }
    int de = tree_delete(tree, xid, nullptr);
    if (de) NXLOG_ERROR("tree_delete() failed: %d\n", de);
    nx_tree_release(tree);
    st.phase = OMAP_REAP_PHASE_TREES;
  }
  if (st.phase == OMAP_REAP_PHASE_TREES) {
    if (om->om_snapshot_tree_oid) {
      btree_node_t* snap = nullptr;
      tree_key_cmp_fn cmp = tree_key_cmp_for_subtype(OBJ_TYPE_OMAP_SNAPSHOT);
      int ge = tree_get(nx_tree_store(nx), fs, om->om_snapshot_tree_type, om->om_snapshot_tree_oid,
                        0, 0, 0, OBJ_TYPE_OMAP_SNAPSHOT, cmp, xid, &snap);
      if (ge) {
        NXLOG_ERROR("failed to get omap snapshot tree for reaping: %d\n", ge);
        err = ge;
      } else {
        int de = tree_delete(snap, xid, nullptr);
        if (de) {
          NXLOG_ERROR("tree_delete() failed: %d\n", de);
          err = de;
        }
        nx_tree_release(snap);
      }
    }
    // The map object goes last because it holds the oids of both trees, which a resumed call still
    // needs in order to find them.
    obj_delete(map, xid);
    obj_set_destroy_on_release(map);
    st.phase = OMAP_REAP_PHASE_DONE;
  }
  memcpy(state, &st, sizeof st);
  return err;
}

// ---- checkpoints ----------------------------------------------------------------------

int omap_checkpoint_traverse(obj_t* owner, tx_record_t* ctx, obj_t* map, int op) {
  nx_t* nx = nx_of(map);
  omap_state* s = omap_of(map);
  // Held to the end of the function, across the traversal of both trees, so that their roots do
  // not move meanwhile through the locked update paths.
  map_lock lk(map);
  omap_phys* om = s->om;
  btree_node_t* tree = nullptr;
  btree_node_t* snap = nullptr;
  int err = 0;
  // Trees of other types are not opened and take no part in the phases below.
  if (tree_type_is_checkpoint_traversable(om->om_tree_type) && om->om_tree_oid) {
    err = mapping_tree(map, false, 0, &tree);
    if (err) return err;
  }
  if (tree_type_is_checkpoint_traversable(om->om_snapshot_tree_type) && om->om_snapshot_tree_oid) {
    tree_get(nx_tree_store(nx), map->o_owner, om->om_snapshot_tree_type, om->om_snapshot_tree_oid,
             0, 0, 0, OBJ_TYPE_OMAP_SNAPSHOT, tree_key_cmp_for_subtype(OBJ_TYPE_OMAP_SNAPSHOT), 0,
             &snap);
  }
  // An ephemeral map is itself part of the checkpoint: held at the start, written in the write
  // phase and let go at the end. For a physical map only its trees are visited.
  if (map->o_type & OBJ_EPHEMERAL) {
    if (op == CHECKPOINT_PHASE_START)
      err = obj_ephemeral_hold(map);
    else if (op == CHECKPOINT_PHASE_WRITE)
      err = tx_checkpoint_write(owner, ctx, map);
    else if (op == CHECKPOINT_PHASE_DONE)
      err = obj_ephemeral_unhold(map);
  }
  // The map comes before its trees, and the first error stops the rest of the phase.
  if (!err && tree) err = tree_checkpoint_traverse(owner, ctx, tree, op);
  if (!err && snap) err = tree_checkpoint_traverse(owner, ctx, snap, op);
  nx_tree_release(tree);
  nx_tree_release(snap);
  return err;
}

int omap_checkpoint_fixup(obj_t* owner, obj_t* map) {
  nx_t* nx = nx_of(map);
  // Must come before the trees are opened: both are fetched with map->o_owner, so a stale owner
  // would look for their nodes under the wrong one.
  map->o_owner = owner_volume(owner);
  omap_phys* om = omap_of(map)->om;
  if (tree_type_is_checkpoint_traversable(om->om_tree_type) && om->om_tree_oid) {
    btree_node_t* t = nullptr;
    int err = mapping_tree(map, false, 0, &t);
    if (err) {
      NXLOG_ERROR("failed to get omap tree oid %lld: %d\n", (long long)om->om_tree_oid, err);
      return err;
    }
    // The comparator is passed along with the owner; the snapshot tree further down needs its own,
    // chosen by subtype.
    err = tree_checkpoint_fixup(owner_volume(owner), t, omap_key_cmp);
    nx_tree_release(t);
    if (err) {
      NXLOG_ERROR("unable to fix up contents of omap tree OID %lld, error %d\n",
                  (long long)om->om_tree_oid, err);
      return err;
    }
  }
  if (tree_type_is_checkpoint_traversable(om->om_snapshot_tree_type) && om->om_snapshot_tree_oid) {
    tree_key_cmp_fn cmp = tree_key_cmp_for_subtype(OBJ_TYPE_OMAP_SNAPSHOT);
    btree_node_t* t = nullptr;
    int err = tree_get(nx_tree_store(nx), map->o_owner, om->om_snapshot_tree_type,
                       om->om_snapshot_tree_oid, 0, 0, 0, OBJ_TYPE_OMAP_SNAPSHOT, cmp, 0, &t);
    if (err) {
      NXLOG_ERROR("failed to get omap snapshot tree oid %lld: %d\n",
                  (long long)om->om_snapshot_tree_oid, err);
      return err;
    }
    err = tree_checkpoint_fixup(owner_volume(owner), t, cmp);
    nx_tree_release(t);
    if (err) {
      NXLOG_ERROR("unable to fix up contents of omap snapshot tree OID %lld, error %d\n",
                  (long long)om->om_snapshot_tree_oid, err);
      return err;
    }
  }
  return 0;
}

// ---- range eviction -------------------------------------------------------------------

int omap_evict_state_init(obj_t* owner, tree_evict_state_t* st) {
  obj_t* map = nullptr;
  int err = omap_get(owner, 0, 0, &map);
  if (err) return err;
  btree_node_t* t = nullptr;
  {
    // The lock covers only the opening of the tree. The handle keeps the tree usable after that,
    // and the state is built without the lock.
    map_lock lk(map);
    err = mapping_tree(map, false, 0, &t);
  }
  if (err) {
    NXLOG_ERROR("failed to get omap tree: %d\n", err);
  } else {
    err = tree_evict_state_init(t, st);
    nx_tree_release(t);
  }
  obj_release(map);
  return err;
}

void omap_evict_state_destroy(tree_evict_state_t* st) { tree_evict_state_destroy(st); }

int omap_evict_range(obj_t* owner, tree_evict_state_t* st, uint32_t* budget, uint64_t tx_xid) {
  obj_t* map = nullptr;
  int err = get_for_change(owner, tx_xid, &map);
  if (err) return err;
  {
    map_lock lk(map);
    btree_node_t* t = nullptr;
    err = mapping_tree(map, true, tx_xid, &t);
    if (err) {
      NXLOG_ERROR("failed to get omap tree: %d\n", err);
    } else {
      // The eviction itself may move the root once more, after mapping_tree has recorded the move
      // made by opening. The oid is therefore compared again, even when the eviction returns an
      // error or asks to be continued.
      err = tree_evict_range(nullptr, t, st, budget, tx_xid);
      omap_phys* om = omap_of(map)->om;
      if (t->oid != om->om_tree_oid) {
        om->om_tree_oid = t->oid;
        obj_dirty(map, tx_xid, 0);
      }
      nx_tree_release(t);
    }
  }
  obj_release(map);
  return err;
}

int omap_evict_range_mappings(obj_t* owner, omap_key* position, uint32_t* count, uint64_t tx_xid) {
  // count goes in as the largest number of objects to dirty and comes out as the number dirtied.
  // It is zeroed first, so an early failure reports none.
  const uint32_t max = *count;
  *count = 0;
  nx_t* nx = nx_of(owner);
  obj_t* map = nullptr;
  int err = omap_get(owner, 0, 0, &map);
  if (err) return err;
  btree_node_t* t = nullptr;
  {
    map_lock lk(map);
    err = mapping_tree(map, false, 0, &t);
  }
  if (err) {
    NXLOG_ERROR("failed to get omap tree: %d\n", err);
    obj_release(map);
    return err;
  }
  const prange br = nx->nx_sb->nx_blocked_out_prange;
  // The iterator is given these buffers and fills them with the current entry, so k and v change
  // with each step.
  omap_key k = *position;
  omap_val v{};
  tree_iterator_t it{};
  err = tree_iterator_init(&it, t, 0, 0, &k, sizeof k, sizeof k, &v, sizeof v);
  // No entry at or after the position is a normal end, not an error.
  if (err == ORV_ENOENT) err = 0;
  if (err) NXLOG_ERROR("tree_iterator_init failed with error %d\n", err);
  uint32_t dirtied = 0;
  bool stopped = false;
  while (!err && !tree_iterator_done(&it)) {
    // Tested before the current entry is handled, so k is the first one not yet looked at and
    // becomes the position to resume from. With a limit of 0, the call stops at the first entry.
    if (dirtied >= max) {
      stopped = true;
      break;
    }
    const uint64_t n = blocks_of(nx, v.ov_size);
    // Overlap test on block ranges, for live mappings only. With blocks 100 to 149 blocked out, a
    // 4-block mapping at 98 reaches 101 and matches; a 2-block one ends at 99 and does not, as 98
    // + 2 > 100 is false. An empty blocked range matches nothing.
    if (!(v.ov_flags & OV_DELETED) && br.pr_block_count &&
        v.ov_paddr < br.pr_start_paddr + br.pr_block_count && v.ov_paddr + n > br.pr_start_paddr) {
      // The object is fetched locked and ready for change. The shift carries the mapping's
      // encrypted and no-header bits over into the fetch flags.
      uint32_t flags = OBJ_GET_MODIFY | OBJ_GET_LOCKED | OBJ_GET_RAW |
                       ((v.ov_flags & (OV_ENCRYPTED | OV_NOHEAD)) << 26);
      obj_t* o = nullptr;
      int ge = obj_get(nx->nx_cache, flags, k.ok_oid, nullptr, nullptr, v.ov_size, map->o_owner, 0,
                       0, tx_xid, &o);
      // An object that is not found is passed over; other errors end the walk.
      if (ge && ge != ORV_ENOENT) {
        NXLOG_ERROR("Error evicting oid %lld, obj_get() returned %d\n", (long long)k.ok_oid, ge);
        err = ge;
        break;
      }
      if (!ge) {
        // An object in this state is given the transaction's xid and written at once. It does not
        // count against the limit.
        if (o->o_flags & OBJ_F_READING) {
          o->o_dirty_xid = tx_xid;
          int we = obj_write(o);
          if (we) {
            NXLOG_ERROR("Error evicting oid %lld, obj_write() returned %d\n", (long long)k.ok_oid,
                        we);
            err = we;
          }
        } else if (!(o->o_flags & (OBJ_F_DELETED | OBJ_F_DIRTY)) && o->o_paddr == v.ov_paddr) {
          // Reached only for an object that is neither deleted nor already dirty and whose address
          // is the one in this mapping. An older version, kept at another address, therefore does
          // not cause the current object to be dirtied.
          obj_dirty(o, tx_xid, 0);
          dirtied++;
        }
        // Pairs with OBJ_GET_LOCKED above and runs on the write error path too, before the loop is
        // left.
        obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
        obj_release(o);
        if (err) break;
      }
    }
    err = tree_iterator_next(&it);
  }
  // The position moves only when the limit stopped the walk; EINPROGRESS tells the caller to call
  // again with it. After a full pass or an error it keeps its old value.
  if (!err && stopped) {
    *position = k;
    err = ORV_EINPROGRESS;
  }
  *count = dirtied;
  nx_tree_release(t);
  obj_release(map);
  return err;
}

// ---- printing -------------------------------------------------------------------------

void omap_print_record(const void* key, uint32_t klen, const void* val, uint32_t vlen,
                       char* key_text, uint32_t key_size, char* val_text, uint32_t val_size) {
  // Each text is optional: a null buffer or a zero size skips it, so a caller can print the key or
  // the value alone.
  if (key_text && key_size) {
    if (klen != sizeof(omap_key)) {
      snprintf(key_text, key_size, "<BAD-KEY-LEN>");
    } else {
      omap_key k;
      memcpy(&k, key, sizeof k);
      snprintf(key_text, key_size, "%lld:%lld", (long long)k.ok_oid, (long long)k.ok_xid);
    }
  }
  if (!val_text || !val_size) return;
  // An empty value prints as a dot, which keeps it distinct from a value of the wrong length.
  if (vlen == 0) {
    snprintf(val_text, val_size, ".");
  } else if (vlen != sizeof(omap_val) || !val) {
    snprintf(val_text, val_size, "<BAD-VAL-LEN>");
  } else {
    omap_val v;
    memcpy(&v, val, sizeof v);
    // Flag words come first, then address and size: a saved mapping of 4096 bytes at block 500
    // prints as "SAVED 500:4096".
    snprintf(val_text, val_size, "%s%s%s%s%lld:%d", (v.ov_flags & OV_DELETED) ? "DELETE " : "",
             (v.ov_flags & OV_SAVED) ? "SAVED " : "",
             (v.ov_flags & OV_ENCRYPTED) ? "ENCRYPTED " : "",
             (v.ov_flags & OV_NOHEAD) ? "NOHEAD " : "", (long long)v.ov_paddr, (int)v.ov_size);
  }
}
