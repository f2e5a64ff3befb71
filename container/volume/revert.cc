// Snapshot revert and space estimates. See revert.h.
#include "container/volume/revert.h"

#include <cstring>
#include <memory>
#include <vector>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/omap_snapshot.h"
#include "container/omap/reaper.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/tree.h"
#include "container/volume/evict.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/phys_ext.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ull = unsigned long long;

// Two stored values mean that a record has no owner: J_OBJ_ID_MASK and all 64 bits set.
// merge_delta in snapshot.cc makes the same test, so the two must change together.
bool has_owner(const phys_ext& e) { return e.owner != J_OBJ_ID_MASK && e.owner != ~0ull; }

// The record after block b (strictly greater key), 2 when none.
int next_after(btree_node_t* t, uint64_t b, phys_ext* out) {
  // The search is strictly greater than the key for b, so a record that starts at b itself is
  // skipped. A walk passes the start of the record it holds to reach the following one.
  uint64_t k = jkey_hdr(b, J_PHYS_EXTENT);
  uint8_t v[20];
  uint32_t kl = 8, vl = sizeof v;
  int err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, v, &vl, nullptr);
  if (err) return err;
  if (kl != 8 || vl != sizeof v) return nx_corruption_detected();
  // The key's top four bits hold the record type, so landing on another type means that the extent
  // records have ended, not that the tree is damaged.
  if ((k >> 60) != J_PHYS_EXTENT) return ORV_ENOENT;
  // A start at or below b counts as corruption, because the walks rely on going strictly forward.
  if (!phys_ext_decode(k, v, out) || out->start <= b) return nx_corruption_detected();
  return 0;
}

// The first record overlapping [b, b + n), 2 when none.
int first_overlap(btree_node_t* t, uint64_t b, uint64_t n, phys_ext* out) {
  uint64_t k = jkey_hdr(b, J_PHYS_EXTENT);
  uint8_t v[20] = {};
  // The wanted range goes in through the key (first block) and the first eight value bytes
  // (length). After the call both buffers are decoded as the record that was found.
  memcpy(v, &n, 8);
  int err = find_first_overlapping_phys_extent(t, &k, v);
  if (err) return err;
  if (!phys_ext_decode(k, v, out)) return nx_corruption_detected();
  return 0;
}

int get_tree(velk_t* velk, uint32_t type, uint64_t oid, btree_node_t** out) {
  return tree_get(nx_tree_store(velk->nx), velk, type, oid, 0, 0, 0, OBJ_TYPE_EXTENTREF_TREE,
                  fs_key_cmp, 0, out);
}

// Releases the tree on every way out of a function, early error returns included. It must not be
// copied, since both copies would release the same tree.
struct tree_ref {
  btree_node_t* t = nullptr;
  ~tree_ref() { nx_tree_release(t); }
};

// Bound of any walk over extent records: the blocks of the container.
uint64_t walk_bound(velk_t* velk) { return velk->nx->nx_sb->nx_block_count + 1; }

}  // namespace

// ---- revert ---------------------------------------------------------------------------

int free_allocated_snapshot_extents(velk_t* velk, uint32_t tree_type, uint64_t tree_oid,
                                    uint64_t xid) {
  // Visits the records in block order, frees the runs that qualify and then deletes the tree
  // itself. A failure to free a run stops neither the walk nor the deletion.
  tree_ref t;
  int err = get_tree(velk, tree_type, tree_oid, &t.t);
  if (err) {
    NXLOG_ERROR("failed to get the snapshot blockref tree for delta_tree_oid %lld!\n",
                (long long)tree_oid);
    return err;
  }
  int visited = 0;
  uint64_t freed = 0;
  phys_ext e;
  uint64_t pos = 0;
  int first_err = 0;
  bool have = false;
  // ~0ull >> 4 is 2^60 - 1, the longest length that leaves the top four bits clear, where a stored
  // value keeps the record kind.
  err = first_overlap(t.t, 0, ~0ull >> 4, &e);
  have = err == 0;
  for (uint64_t guard = 0; have && guard < walk_bound(velk); guard++) {
    visited++;
    // Only New runs with an owner give back space. Other records are passed over and disappear
    // with the tree.
    if (e.kind == JK_NEW && has_owner(e)) {
      __atomic_fetch_add(&velk->sb->velk_total_blocks_freed, e.len, __ATOMIC_SEQ_CST);
      int fe = spaceman_free(&velk->velk_obj, e.start, e.len, xid);
      if (fe && !first_err) first_err = fe;
      velk_dirty(velk, xid);
      freed += e.len;
    }
    pos = e.start;
    int ne = next_after(t.t, pos, &e);
    if (ne) {
      if (ne != ORV_ENOENT && !first_err) first_err = ne;
      break;
    }
  }
  // The deletion comes last because the walk still reads the tree.
  int de = tree_delete(t.t, xid, nullptr);
  if (de && !first_err) first_err = de;
  NXLOG_INFO("processed %d extents and free'd %lld blocks\n", visited, (long long)freed);
  return first_err;
}

namespace {

// Owns the copies in newer and frees them on each return of revert_extents_to_snapshot, also after
// a walk that failed halfway.
struct revert_ctx {
  velk_t* velk;
  uint64_t target;
  uint64_t xid;
  std::vector<jobj_snap_metadata*> newer;
  ~revert_ctx() {
    for (auto* m : newer) jobj_free(m);
  }
};

int collect_newer(const jobj_snap_metadata* sm, void* c) {
  auto* rc = static_cast<revert_ctx*>(c);
  // Strictly greater, so the target itself survives: with snapshots 30, 40, 50 and 60 and target
  // 40, only 50 and 60 are gathered, and 40 keeps its delta tree.
  if (sm->obj_id > rc->target) {
    jobj* copy = jobj_copy(sm);
    if (!copy) return ORV_ENOMEM;
    rc->newer.push_back(static_cast<jobj_snap_metadata*>(copy));
  }
  return 0;
}

}  // namespace

int revert_extents_to_snapshot(velk_t* velk, uint64_t snap_xid, uint64_t xid) {
  velk_sb* sb = velk->sb;
  uint64_t new_tree = 0;
  // The replacement tree is made first, because a failure here returns while nothing has been
  // freed yet.
  int err = create_empty_extentref_tree(velk, sb->velk_extentref_tree_type, &new_tree, xid);
  if (err) {
    NXLOG_ERROR("fs extentref tree creation failed: %d\n", err);
    return err;
  }
  // The records are gathered first: the walk must not run over a tree it changes.
  revert_ctx rc{velk, snap_xid, xid, {}};
  err = fs_iterate_snapshots(velk, collect_newer, &rc);
  if (err) return err;
  int first = 0;
  // The steps do not depend on each other's success: when a delta tree cannot be read, the
  // snapshot's superblock copy and its records are still removed.
  for (jobj_snap_metadata* sm : rc.newer) {
    NXLOG_INFO("free'ing allocated extents for snap_xid %llu\n", (ull)sm->obj_id);
    int e =
        free_allocated_snapshot_extents(velk, sm->extentref_tree_type, sm->extentref_tree_oid, xid);
    if (e && !first) first = e;
    e = fs_delete_snapshot_superblock(velk, sm->sblock_oid, xid);
    if (e && !first) first = e;
    e = fs_remove_snapshot_metadata(velk, sm->obj_id, xid);
    if (e && !first) first = e;
    if (sb->velk_num_snapshots) __atomic_fetch_sub(&sb->velk_num_snapshots, 1, __ATOMIC_SEQ_CST);
    velk_dirty(velk, xid);
  }
  NXLOG_INFO("free'ing extents in main extentref tree %lld\n",
             (long long)sb->velk_extentref_tree_oid);
  // clone_fs holds the same lock while it hands the live tree to a snapshot. Keeping it from the
  // free to the switch stops a snapshot from recording the oid of a tree that is being deleted.
  pthread_mutex_lock(&velk->phys_ext_oid_lock);
  int e = free_allocated_snapshot_extents(velk, sb->velk_extentref_tree_type,
                                          sb->velk_extentref_tree_oid, xid);
  if (e && !first) first = e;
  // The switch happens even after an error above, since some runs of the old tree may already be
  // free.
  sb->velk_extentref_tree_oid = new_tree;
  velk_dirty(velk, xid);
  pthread_mutex_unlock(&velk->phys_ext_oid_lock);
  return first;
}

int fs_revert_to_snapshot(velk_t* velk, uint64_t snap_xid, uint64_t* out_reap_id) {
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_xid(velk, snap_xid, &sm);
  if (err) return err;
  const uint64_t sblock = sm->sblock_oid;
  jobj_free(sm);
  uint64_t xid = 0;
  err = fs_tx_enter_recursively(velk, FS_TX_DELETE, 1, 0, &xid);
  if (err) return err;
  uint64_t reap_id = 0;
  // omap_revert_to_snapshot takes the transaction id by address. A separate variable keeps xid
  // fixed for the extent step and for fs_tx_leave.
  uint64_t x = xid;
  // If the object map refuses the revert, the extent step is skipped, so no extent is freed while
  // the map still describes the newer state.
  err = omap_revert_to_snapshot(&velk->velk_obj, snap_xid, &x, &reap_id);
  if (!err) err = revert_extents_to_snapshot(velk, snap_xid, xid);
  if (!err) {
    // The namespace counters of the snapshot's superblock copy.
    obj_t* o = nullptr;
    if (obj_get(velk->nx->nx_cache, OBJ_PHYSICAL, sblock, velk_desc(), nullptr,
                nx_block_size(velk->nx), nullptr, 0, sblock, 0, &o) == 0) {
      const auto* c = static_cast<const velk_sb*>(o->o_buf);
      velk_sb* sb = velk->sb;
      // Only these four counts go back to their old values. velk_next_obj_id is not among them, so
      // new ids continue from the live value.
      sb->velk_num_files = c->velk_num_files;
      sb->velk_num_directories = c->velk_num_directories;
      sb->velk_num_symlinks = c->velk_num_symlinks;
      sb->velk_num_other_fsobjects = c->velk_num_other_fsobjects;
      velk_dirty(velk, xid);
      obj_release(o);
    }
  }
  int le = fs_tx_leave(velk, FS_TX_DELETE, 1, 0, xid);
  if (!err) err = le;
  if (!err && out_reap_id) {
    *out_reap_id = reap_id;
  } else if (!err && reap_id) {
    // The wait stands after fs_tx_leave, so this call does not hold its own transaction open
    // meanwhile.
    err = nx_reaper_wait(velk->nx, reap_id);
  }
  return err;
}

// ---- estimates ------------------------------------------------------------------------

int fs_calculate_snapshot_space_usage(velk_t* velk, uint64_t snap_xid, uint64_t* total,
                                      uint64_t* unique) {
  *total = *unique = 0;
  // The estimate compares the snapshot's delta tree with the next newer state: the following
  // snapshot's delta tree or, for the newest snapshot, the live tree.
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_xid(velk, snap_xid, &sm);
  if (err) {
    NXLOG_ERROR("couldn't find snapshot xid:%llu err:%d\n", (ull)snap_xid, err);
    return err;
  }
  std::unique_ptr<jobj_snap_metadata, void (*)(jobj_snap_metadata*)> smg(
      sm, [](jobj_snap_metadata* p) { jobj_free(p); });
  tree_ref delta, cmp;
  err = get_tree(velk, sm->extentref_tree_type, sm->extentref_tree_oid, &delta.t);
  if (err) {
    NXLOG_ERROR("couldn't load snap %llu's extentref tree, err:%d\n", (ull)snap_xid, err);
    return err;
  }
  uint64_t next_xid = 0;
  int slot = -1;
  err = omap_find_next_snapshot_xid(&velk->velk_obj, snap_xid, &next_xid);
  if (err == 0) {
    jobj_snap_metadata* nm = nullptr;
    err = fs_lookup_snapshot_metadata_by_xid(velk, next_xid, &nm);
    if (err) {
      NXLOG_ERROR("couldn't find next-snapshot xid:%llu err:%d\n", (ull)next_xid, err);
      return err;
    }
    err = get_tree(velk, nm->extentref_tree_type, nm->extentref_tree_oid, &cmp.t);
    jobj_free(nm);
    if (err) {
      NXLOG_ERROR("couldn't load next-snap's extentref tree xid:%llu err:%d\n", (ull)next_xid, err);
      return err;
    }
  } else if (err == ORV_ENOENT) {
    // The live tree can change during the comparison, so the blocks from 1 on are locked. For a
    // following snapshot's tree no lock is taken and slot stays -1, which is tested before the
    // unlock at the end.
    slot = phys_range_lock(velk, 1, velk->nx->nx_sb->nx_block_count, PHYS_LOCK_WAIT, -1);
    if (slot < 0) return ORV_EBUSY;
    err = fs_get_tree(velk, EXTENTREF_TREE, 0, &cmp.t);
    if (err) {
      phys_range_unlock(velk, slot);
      return err;
    }
  } else {
    return err;
  }
  phys_ext r;
  int e = first_overlap(delta.t, 0, ~0ull >> 4, &r);
  err = 0;
  for (uint64_t guard = 0; e == 0 && guard < walk_bound(velk); guard++) {
    if (has_owner(r)) {
      *total += r.len;
      const uint64_t s = r.start, end = r.start + r.len;
      phys_ext c;
      int ce = first_overlap(cmp.t, s, r.len, &c);
      for (uint64_t g2 = 0; ce == 0 && c.start < end && g2 < walk_bound(velk); g2++) {
        // Blocks are unique where the two reference counts cancel out. Take a delta record
        // 100..109 with count 1 and a comparison record 105..114 with count -1: total grows by 10,
        // unique by the shared 105..109, which is 5.
        if (r.refcnt + c.refcnt == 0) {
          // Counted from the snapshot record's start: a comparison record that begins
          // earlier adds only its part inside the record.
          const uint64_t from = c.start > s ? c.start : s;
          const uint64_t to = c.start + c.len < end ? c.start + c.len : end;
          if (to > from) *unique += to - from;
        }
        ce = next_after(cmp.t, c.start, &c);
      }
      if (ce && ce != ORV_ENOENT) {
        err = ce;
        break;
      }
    }
    e = next_after(delta.t, r.start, &r);
  }
  if (!err && e && e != ORV_ENOENT) err = e;
  if (slot >= 0) phys_range_unlock(velk, slot);
  return err;
}

namespace {

// One tree's piece of block space around a position: either a record or the gap before the next
// record. When flag 2 is set, start and len are leftovers and must not be read.
struct cursor {
  btree_node_t* tree = nullptr;
  uint64_t start = 0, len = 0;
  int32_t refcnt = 0;
  uint8_t flags = 0;  // 1 New, 2 exhausted, 4 inside a record
};

// With one record at 100..109, block 104 gives start 100, length 10 and flag 4; block 50 gives the
// gap 50..99 with count 0 and no flags; block 110 gives flag 2, as nothing follows.
int phys_extent_cursor_seek(cursor* c, uint64_t block) {
  phys_ext e;
  int err = first_overlap(c->tree, block, 1, &e);
  if (err == 0) {
    c->start = e.start;
    c->len = e.len;
    c->refcnt = e.refcnt;
    c->flags = static_cast<uint8_t>(4 | (e.kind == JK_NEW ? 1 : 0));
    return 0;
  }
  if (err != ORV_ENOENT) return err;
  err = next_after(c->tree, block, &e);
  if (err == ORV_ENOENT) {
    c->flags = 2;
    return 0;
  }
  if (err) return err;
  c->start = block;
  c->len = e.start - block;
  c->refcnt = 0;
  c->flags = 0;
  return 0;
}

}  // namespace

int fs_calculate_snapshot_range_release(velk_t* velk, uint64_t first_xid, uint64_t last_xid,
                                        uint64_t* out_blocks) {
  *out_blocks = 0;
  std::vector<uint64_t> xids{first_xid};
  uint64_t cur = first_xid;
  // Bounded by the snapshots the map can hold.
  for (uint32_t guard = 0; cur != last_xid && guard < 0xffffffffu; guard++) {
    uint64_t n = 0;
    int err = omap_find_next_snapshot_xid(&velk->velk_obj, cur, &n);
    // Stepping past last_xid means that it is not in the chain. With snapshots 10, 20 and 30, the
    // range 10 to 25 reaches 20, then sees 30 and ends with ORV_ENOENT. A first_xid above last_xid
    // fails as well.
    if (err == ORV_ENOENT || (err == 0 && n > last_xid)) return ORV_ENOENT;
    if (err) return err;
    xids.push_back(n);
    cur = n;
  }
  if (cur != last_xid) return ORV_ENOENT;
  std::vector<cursor> cs;
  try {
    // One cursor for each snapshot in the range, and a last one for the state that follows it.
    cs.resize(xids.size() + 1);
  } catch (...) {
    return ORV_ENOMEM;
  }
  // Releases the trees on each return from here on. It is declared after cs, so its destructor
  // runs while the vector still exists.
  struct release_all {
    std::vector<cursor>* v;
    ~release_all() {
      for (auto& c : *v) nx_tree_release(c.tree);
    }
  } rel{&cs};
  for (size_t i = 0; i < xids.size(); i++) {
    jobj_snap_metadata* sm = nullptr;
    int err = fs_lookup_snapshot_metadata_by_xid(velk, xids[i], &sm);
    if (err) return err;
    err = get_tree(velk, sm->extentref_tree_type, sm->extentref_tree_oid, &cs[i].tree);
    jobj_free(sm);
    if (err) return err;
  }
  uint64_t next_xid = 0;
  int err = omap_find_next_snapshot_xid(&velk->velk_obj, last_xid, &next_xid);
  if (err == 0) {
    jobj_snap_metadata* sm = nullptr;
    err = fs_lookup_snapshot_metadata_by_xid(velk, next_xid, &sm);
    if (err) return err;
    err = get_tree(velk, sm->extentref_tree_type, sm->extentref_tree_oid, &cs.back().tree);
    jobj_free(sm);
  } else if (err == ORV_ENOENT) {
    err = fs_get_tree(velk, EXTENTREF_TREE, 0, &cs.back().tree);
  }
  if (err) return err;
  for (auto& c : cs)
    if ((err = phys_extent_cursor_seek(&c, 1))) return err;
  uint64_t p = 1;
  // Each round advances p to the end of at least one piece: bounded by the pieces.
  for (uint64_t guard = 0; guard < walk_bound(velk) * cs.size(); guard++) {
    bool all_done = true;
    for (auto& c : cs) {
      // A cursor is moved only when its piece ends at or before p; one that reaches further keeps
      // its piece. Exhausted cursors are not searched again.
      if (!(c.flags & 2) && c.start + c.len <= p && (err = phys_extent_cursor_seek(&c, p)))
        return err;
      if (!(c.flags & 2)) all_done = false;
    }
    if (all_done) break;
    uint64_t step = ~0ull;
    int64_t sum = 0;
    bool any_new = false;
    // step becomes the distance to the nearest edge, so no cursor changes its piece within p..p +
    // step - 1 and one sum holds for all of these blocks.
    for (const auto& c : cs) {
      if (c.flags & 2) continue;
      uint64_t d;
      if (c.start > p) {
        d = c.start - p;  // before this cursor's piece
      } else {
        d = c.start + c.len - p;
        sum += c.refcnt;
        if ((c.flags & 5) == 5) any_new = true;
      }
      if (d < step) step = d;
    }
    if (step == 0 || step == ~0ull) break;
    // A zero sum alone also fits blocks that no tree mentions, so one record must be New. Example:
    // a New record 100..109 with count 1, and 104..109 with count -1 in the last tree. At p = 100
    // the sum is 1 and the step 4; at p = 104 the sum is 0 and the step 6, so 6 blocks are added.
    if (sum == 0 && any_new) *out_blocks += step;
    p += step;
  }
  return 0;
}
