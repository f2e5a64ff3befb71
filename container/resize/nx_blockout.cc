// Block-out and its undo. See nx_blockout.h.
#include "container/resize/nx_blockout.h"

#include <map>
#include <mutex>

#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/space/glue/space_glue.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

// The busy count of a container, shared by block-out, unblock and resize.
namespace nx_busy {
namespace {
std::mutex g_mu;
// The caller must hold g_mu. Entries are erased at zero, so a container later created at the same
// address starts with no claim.
std::map<const nx_t*, uint32_t>& table() {
  static std::map<const nx_t*, uint32_t> t;
  return t;
}
}  // namespace
}  // namespace nx_busy

bool nx_busy_take(nx_t* nx) {
  std::lock_guard<std::mutex> g(nx_busy::g_mu);
  // An unseen container gets a fresh entry of 0. The first taker moves it from 0 to 1 and wins; a
  // second moves it to 2, puts it back to 1 and gets false without waiting.
  uint32_t& n = nx_busy::table()[nx];
  const uint32_t before = n++;
  if (before > 0) {
    n--;
    return false;
  }
  return true;
}

void nx_busy_give(nx_t* nx) {
  std::lock_guard<std::mutex> g(nx_busy::g_mu);
  auto it = nx_busy::table().find(nx);
  // Giving with no claim held does nothing. A caller whose take answered false must not give, as
  // that would end the holder's claim.
  if (it != nx_busy::table().end() && it->second > 0 && --it->second == 0)
    nx_busy::table().erase(it);
}

namespace {

using ll = long long;
using ull = unsigned long long;

// Owns one reference to the space manager's object and releases it at the end of the scope; sm is
// borrowed from h and must not be used after that.
struct sm_ref {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  ~sm_ref() {
    if (h) obj_release(h);
  }
};

int get_sm(nx_t* nx, sm_ref* r) {
  spaceman_handle_t* smh = nullptr;
  int err = spaceman_get(nx, &smh);
  if (err) return err;
  // The handle is stored before the manager is checked, so the destructor releases it on the
  // ORV_EIO path too.
  r->h = spaceman_handle_obj(smh);
  r->sm = space_glue_manager(r->h);
  return r->sm ? 0 : ORV_EIO;
}

// Deletes the eviction mapping tree in its own transaction and clears its oid; *reap_id gets
// the reaper's id for the tree.
int delete_mapping_tree(nx_t* nx, uint64_t* reap_id, bool log_enter) {
  uint64_t xid = 0;
  int err = tx_enter(nx, &xid);
  if (err) {
    if (log_enter) NXLOG_ERROR("tx_enter failed with error: %d\n", err);
    return err;
  }
  btree_node_t* t = nullptr;
  err = tree_get(nx_tree_store(nx), nullptr, OBJ_PHYSICAL | OBJ_TYPE_BTREE,
                 nx->nx_sb->nx_evict_mapping_tree_oid, 0, 0, 0, 0, tree_key_cmp_for_subtype(0), 0,
                 &t);
  if (err) {
    NXLOG_ERROR("failed to get mapping tree, error: %d\n", err);
  } else {
    err = tree_delete(t, xid, reap_id);
    if (err) NXLOG_ERROR("failed to delete mapping, error: %d\n", err);
    nx_tree_release(t);
  }
  // The oid is cleared in the transaction that deletes the tree, and only when the deletion
  // worked, so after a failure a later call can still find the tree.
  if (!err) nx->nx_sb->nx_evict_mapping_tree_oid = 0;
  int le = tx_leave(nx, xid, 0);
  if (le) NXLOG_ERROR("tx_leave failed with error %d\n", le);
  return err ? err : le;
}

int unset_range(nx_t* nx) {
  uint64_t xid = 0;
  int err = tx_enter(nx, &xid);
  if (err) return err;
  sm_ref r;
  err = get_sm(nx, &r);
  // A failure of get_sm skips this call but is logged with the same message below. The transaction
  // is left either way.
  if (!err) err = spaceman_unset_block_out_range(r.sm, xid);
  if (err) NXLOG_ERROR("spaceman_unset_block_out_range failed with error %u\n", err);
  int le = tx_leave(nx, xid, 0);
  if (le) NXLOG_ERROR("tx_leave failed with error: %d\n", le);
  return err ? err : le;
}

// Leaves and thaws a frozen transaction, logging failures; the first error wins.
int leave_and_thaw(nx_t* nx, uint64_t xid, int err) {
  // The thaw is tried even when the leave failed, or the container would stay frozen. With err 0,
  // le 5 and te 7 the result is 5.
  int le = tx_leave(nx, xid, 0);
  if (le) NXLOG_ERROR("tx_leave failed with error %d\n", le);
  int te = tx_thaw(nx);
  if (te) NXLOG_ERROR("tx_thaw failed with error %d\n", te);
  if (!err) err = le ? le : te;
  return err;
}

int record_new_range(nx_t* nx, uint64_t s, uint64_t c) {
  uint64_t xid = 0;
  // From here on each return must go through leave_and_thaw. The range is set last, so a failed
  // flush or a snapshot leaves nothing recorded.
  int err = tx_freeze(nx, &xid);
  if (err) {
    NXLOG_ERROR("tx_freeze error: %d\n", err);
    return err;
  }
  uint32_t left = obj_cache_flush(nx->nx_cache, 0, 0);
  if (left) {
    NXLOG_ERROR("object cache flush failed to flush %d objects\n", (int)left);
    return leave_and_thaw(nx, xid, ORV_EIO);
  }
  tx_barrier(nx, 0x10);
  uint64_t snaps = 0;
  int serr = 0;
  for (uint32_t i = 0; i < NX_MAX_FILE_SYSTEMS; i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    if (!oid) continue;
    uint64_t n = 0;
    int e = nx_volume().blockout_snapshot_count(nx, oid, &n);
    if (e) {
      NXLOG_ERROR("nx_calc_num_of_snapshots: failed to get fsys oid %lld: %d\n", (ll)oid, e);
      serr = e;
      break;
    }
    snaps += n;
  }
  // A count that failed also ends as ORV_EPERM; its own error appears only in the log.
  if (serr || snaps) {
    NXLOG_ERROR("nx_calc_num_of_snapshots: returned %d, num of snapshots %u\n", serr,
                (unsigned)snaps);
    return leave_and_thaw(nx, xid, ORV_EPERM);
  }
  sm_ref r;
  err = get_sm(nx, &r);
  if (!err) err = spaceman_set_block_out_range(r.sm, s, c, xid);
  if (err) NXLOG_ERROR("spaceman_set_block_out_range failed with error %d\n", err);
  return leave_and_thaw(nx, xid, err);
}

// Waits for the trees handed to the reaper before the eviction starts. If the next id is 8 it
// waits for 7; a next id of 0 or 1 means there is nothing to wait for. ORV_ENOENT counts as
// already done.
int drain_reaper(nx_t* nx) {
  obj_t* r = nullptr;
  int err = nx_reaper_get(nx, &r);
  if (err) return err;
  obj_lock(r, OBJ_LOCK_EXCLUSIVE);
  // The reaper's state lies directly behind the obj_t header. Lock and reference are held just for
  // this read and dropped before the wait.
  const uint64_t next =
      reinterpret_cast<nx_reaper_state*>(reinterpret_cast<char*>(r) + sizeof(obj_t))
          ->nr->nr_next_reap_id;
  obj_unlock(r, OBJ_LOCK_EXCLUSIVE);
  obj_release(r);
  if (next <= 1) return 0;
  err = nx_reaper_wait(nx, next - 1);
  return err == ORV_ENOENT ? 0 : err;
}

// Each round pushes out a checkpoint, completes the frees that it made durable, and then asks
// whether the range is free.
int verify_free(nx_t* nx, uint64_t s, uint64_t c) {
  for (uint32_t round = 0; round < NX_BLOCKOUT_VERIFY_ROUNDS; round++) {
    int err = tx_finish(nx, TX_FINISH_WAIT);
    if (err) {
      NXLOG_ERROR("tx_finish failed with error %d\n", err);
      return err;
    }
    uint64_t xid = 0;
    // An empty transaction between two waits gives the second tx_finish something newer to finish
    // than the first had.
    if ((err = tx_enter(nx, &xid)) == 0) err = tx_leave(nx, xid, 0);
    if (!err) err = tx_finish(nx, TX_FINISH_WAIT);
    if (err) {
      NXLOG_ERROR("tx_finish failed with error %d\n", err);
      return err;
    }
    xid = 0;
    if ((err = tx_enter(nx, &xid))) return err;
    sm_ref r;
    bool is_free = false;
    err = get_sm(nx, &r);
    if (!err) {
      // Frees of the eviction complete once their checkpoint is durable.
      uint64_t pending = 0;
      spaceman_free_completed_all(r.sm, xid, &pending);
      err = spaceman_is_block_out_range_free(r.sm, s, c, xid, &is_free);
    }
    int le = tx_leave(nx, xid, 0);
    // The transaction has been left by now, so a new round can enter its own. In the last round
    // this ends the loop and reaches the ORV_EAGAIN at the bottom.
    if (err == ORV_EAGAIN) continue;
    if (err) return err;
    if (le) return le;
    if (!is_free) {
      // Pending frees may still be on their way: another round.
      if (round + 1 < NX_BLOCKOUT_VERIFY_ROUNDS) continue;
      NXLOG_ERROR("Blocked out range is not free after eviction\n");
      return ORV_EAGAIN;
    }
    NXLOG_INFO("block out range eviction suceeded!\n");
    return 0;
  }
  NXLOG_ERROR("Blocked out range is not free after eviction\n");
  return ORV_EAGAIN;
}

}  // namespace

int nx_evict_omap_of(nx_t* nx, obj_t* owner) {
  tree_evict_state_t st{};
  int err = omap_evict_state_init(owner, &st);
  // An owner without an object map has nothing to move, so the mapping passes are skipped as well.
  if (err == ORV_ENOENT) return 0;
  if (err) return err;
  // The state st carries the position from pass to pass, while the budget is refilled to 64 nodes
  // each time. ORV_EINPROGRESS means the budget ran out with work left, so the next transaction
  // goes on from there.
  for (uint32_t pass = 0;; pass++) {
    if (pass >= NX_EVICT_PASS_LIMIT) {
      err = ORV_EAGAIN;
      break;
    }
    uint64_t xid = 0;
    if ((err = tx_enter(nx, &xid))) break;
    uint32_t budget = NX_EVICT_NODE_BUDGET;
    err = omap_evict_range(owner, &st, &budget, xid);
    int le = tx_leave(nx, xid, 0);
    if (err == ORV_EINPROGRESS && !le) continue;
    if (!err) err = le;
    break;
  }
  // The first loop leaves by break, not return, so that this runs on success and failure alike.
  omap_evict_state_destroy(&st);
  if (err) return err;
  // The second stage starts at the lowest key and moves mapped objects, up to 256 mappings per
  // transaction. The position needs no cleanup, so this loop may return directly.
  omap_key pos{0, 0};
  for (uint32_t pass = 0;; pass++) {
    if (pass >= NX_EVICT_PASS_LIMIT) return ORV_EAGAIN;
    uint64_t xid = 0;
    if ((err = tx_enter(nx, &xid))) return err;
    uint32_t count = NX_EVICT_MAPPING_BUDGET;
    err = omap_evict_range_mappings(owner, &pos, &count, xid);
    int le = tx_leave(nx, xid, 0);
    if (err == ORV_EINPROGRESS && !le) continue;
    return err ? err : le;
  }
}

// The caller must hold the busy count, as nx_block_out_physical_range and nx_resize do.
int nx_block_out_physical_range_internal(nx_t* nx, uint64_t s, uint64_t c) {
  const uint64_t N = nx->nx_sb->nx_block_count;
  // A count of all ones means up to the end: with N = 1000 and s = 200 it becomes 800. A start
  // outside the container leaves it unchanged and is refused below.
  if (c == ~0ull && s < N) c = N - s;
  if (c == 0) {
    NXLOG_ERROR("Requested zero length blocked-out range\n");
    return ORV_EINVAL;
  }
  if (s >= N) {
    NXLOG_ERROR("Requested block-out range start %lld is outside container (size=%lld)\n", (ll)s,
                (ll)N);
    return ORV_EINVAL;
  }
  // Since s < N here, the subtraction cannot wrap, while s + c could. With N = 1000, s = 900 and c
  // = 200 the room is 100, so the range is refused.
  if (c > N - s) {
    NXLOG_ERROR("Requested block-out range [%lld,%lld] is outside container (size=%lld)\n", (ll)s,
                (ll)c, (ll)N);
    return ORV_EINVAL;
  }
  const prange cur = nx->nx_sb->nx_blocked_out_prange;
  int err = 0;
  if (cur.pr_block_count) {
    // Resuming needs exactly the recorded start and count, compared after an all-ones count has
    // been resolved.
    if (cur.pr_start_paddr != s || cur.pr_block_count != c) {
      NXLOG_ERROR("NX already has a blocked-out range [%lld,%lld]\n", (ll)cur.pr_start_paddr,
                  (ll)cur.pr_block_count);
      return ORV_EINVAL;
    }
    NXLOG_ERROR("Continue eviction (possibly after power fail) %lld+%lld\n", (ll)s, (ll)c);
  } else {
    err = record_new_range(nx, s, c);
    // Nothing was recorded: nothing to lift.
    if (err) return err;
  }
  // From here each step runs only while err is 0, and a failure falls through to the cleanup at
  // the end.
  if (!err) err = drain_reaper(nx);
  if (!err) err = nx_evict_omap_of(nx, &nx->nx_obj);
  for (uint32_t i = 0; !err && i < NX_MAX_FILE_SYSTEMS; i++) {
    const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
    if (!oid) continue;
    err = nx_volume().blockout_evict(nx, oid);
    if (err) NXLOG_ERROR("failed to get fsys oid %lld: %d\n", (ll)oid, err);
  }
  if (!err && nx->nx_sb->nx_evict_mapping_tree_oid) {
    uint64_t id = 0;
    err = delete_mapping_tree(nx, &id, false);
    if (!err && id) {
      // The reaper must finish with the tree before verify_free judges the range. An id of 0 skips
      // the wait, and ORV_ENOENT means the tree is already gone.
      err = nx_reaper_wait(nx, id);
      if (err == ORV_ENOENT) err = 0;
      if (err) NXLOG_ERROR("nx_reaper_wait for mapping tree failed with error: %d\n", err);
    }
  }
  if (!err) err = verify_free(nx, s, c);
  // Exit path of success and failure alike.
  if (nx->nx_sb->nx_evict_mapping_tree_oid) {
    int e = delete_mapping_tree(nx, nullptr, true);
    if (!err) err = e;
  }
  if (err) {
    NXLOG_ERROR("nx_block_out_physical_range failed with error %u\n", err);
    // A failure lifts the range, even one that an earlier call recorded. The result of lifting it
    // is only logged, so the caller gets the error that stopped the eviction.
    unset_range(nx);
  }
  return err;
}

int nx_block_out_physical_range(nx_t* nx, uint64_t start, uint64_t count) {
  if (!nx_busy_take(nx)) return ORV_EBUSY;
  // The inner function's early returns all come back here, so each successful take is matched by
  // one give.
  int err = nx_block_out_physical_range_internal(nx, start, count);
  nx_busy_give(nx);
  return err;
}

int nx_unblock_physical_range(nx_t* nx) {
  if (!nx_busy_take(nx)) return ORV_EBUSY;
  int err = nx_unblock_physical_range_internal(nx);
  nx_busy_give(nx);
  return err;
}

int nx_unblock_physical_range_internal(nx_t* nx) {
  int err = 0;
  // Volumes are cleared while the mapping tree still exists, then the tree is deleted and the
  // range lifted. If a volume fails, tree and range both stay, so the call can be repeated.
  // Without a tree the range is lifted at once.
  if (nx->nx_sb->nx_evict_mapping_tree_oid) {
    for (uint32_t i = 0; !err && i < NX_MAX_FILE_SYSTEMS; i++) {
      const uint64_t oid = nx->nx_sb->nx_fs_oid[i];
      if (!oid) continue;
      err = nx_volume().blockout_clear_zero_ref(nx, oid);
      if (err) NXLOG_ERROR("fs_clear_zero_ref_extents failed with error: %d\n", err);
    }
    if (!err) err = delete_mapping_tree(nx, nullptr, true);
  }
  if (!err) err = unset_range(nx);
  return err;
}
