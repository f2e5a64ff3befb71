// The volume's part of a container block-out (the hooks of container/core/peer_ops.h): its
// snapshot count, moving its file data, object-map nodes and objects, extent-reference and
// snapshot-metadata trees out of the blocked-out range, and freeing eviction copies that no
// extent took.
#include <cstring>

#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/resize/nx_blockout.h"
#include "container/tree/tree.h"
#include "container/volume/evict.h"
#include "container/volume/fs_records.h"
#include "container/volume/velk.h"
#include "container/volume/velk_register.h"
#include "platform/base/errors.h"

namespace {

// Looks the volume up by its object id in each hook and lets vol_ref release the reference on
// whichever path returns. The evicting hook moves file data first, then the object map, then the
// two physical trees, and stops at the first failure. A tree is moved by evict_tree in a series of
// short transactions, with one eviction state handed from pass to pass until the tree code reports
// that nothing is left.
struct vol_ref {
  velk_t* v = nullptr;
  ~vol_ref() {
    if (v) obj_release(&v->velk_obj);
  }
};

// Eviction passes of one of the volume's physical trees (kind 2 or 3), 64 nodes a pass.
int evict_tree(velk_t* velk, int kind, const char* get_msg, const char* fail_msg) {
  nx_t* nx = velk->nx;
  btree_node_t* t = nullptr;
  int err = fs_get_tree(velk, kind, 0, &t);
  // A volume without this tree has nothing to move, which counts as success.
  if (err == ORV_ENOENT) return 0;
  if (err) {
    NXLOG_ERROR(get_msg, err);
    return err;
  }
  tree_evict_state_t st{};
  err = tree_evict_state_init(t, &st);
  // This handle served only to set up the state; each pass takes the tree again under its own
  // transaction id.
  fs_put_tree(t);
  if (err) return err;
  for (uint32_t pass = 0;; pass++) {
    if (pass >= NX_EVICT_PASS_LIMIT) {
      err = ORV_EAGAIN;
      break;
    }
    uint64_t xid = 0;
    if ((err = tx_enter(nx, &xid))) break;
    err = velk_modify(velk, xid);
    btree_node_t* w = nullptr;
    if (!err) {
      err = fs_get_tree(velk, kind, xid, &w);
      if (err) NXLOG_ERROR(get_msg, err);
    }
    if (!err) {
      velk_dirty(velk, xid);
      // The budget starts afresh in each pass, which bounds the work done in one transaction.
      uint32_t budget = NX_EVICT_NODE_BUDGET;
      err = tree_evict_range(nullptr, w, &st, &budget, xid);
      fs_put_tree(w);
    }
    // The transaction was entered, so it is left even when the pass failed.
    int le = tx_leave(nx, xid, 0);
    if (le) NXLOG_ERROR(fail_msg, le);
    // ORV_EINPROGRESS means that the budget ran out before the tree was done. Another pass starts
    // only if this transaction was also left without error.
    if (err == ORV_EINPROGRESS && !le) continue;
    if (!err) err = le;
    break;
  }
  tree_evict_state_destroy(&st);
  return err;
}

}  // namespace

int velk_blockout_snapshot_count(nx_t* nx, uint64_t fs_oid, uint64_t* out) {
  vol_ref r;
  int err = velk_get(nx, fs_oid, 0, 0, &r.v);
  if (err) return err;
  *out = r.v->sb->velk_num_snapshots;
  return 0;
}

int velk_blockout_evict(nx_t* nx, uint64_t fs_oid) {
  vol_ref r;
  int err = velk_get(nx, fs_oid, 0, 0, &r.v);
  if (err) return err;
  velk_t* velk = r.v;
  err = fs_evict_dstreams(velk);
  if (err) return err;
  err = nx_evict_omap_of(nx, &velk->velk_obj);
  if (err) {
    NXLOG_ERROR("Eviction of omap mappings failed with error %d\n", err);
    return err;
  }
  err = evict_tree(velk, EXTENTREF_TREE, "Couldn't get active extentref tree, error=%d\n",
                   "Eviction of extent ref tree failed with error %d\n");
  if (err) return err;
  return evict_tree(velk, SNAP_META_TREE, "Couldn't get active snap meta tree, error=%d\n",
                    "Eviction of snap meta tree failed with error %d\n");
}

int velk_blockout_clear_zero_ref(nx_t* nx, uint64_t fs_oid) {
  vol_ref r;
  int err = velk_get(nx, fs_oid, 0, 0, &r.v);
  if (err) {
    NXLOG_ERROR("failed to get fsys oid %lld: %d\n", (long long)fs_oid, err);
    return err;
  }
  return fs_clear_zero_ref_extents(r.v);
}
