/*
 * Hands out and takes back block numbers from the counters and lists in doubles_state, without
 * writing any allocation records. A freed block travels from pending_free to free_blocks when
 * set_durable_xid reports its transaction durable, and a later single-block allocation takes it
 * from there. The ephemeral object exists so that transactions have something to dirty and
 * checkpoints something to write.
 */
#include <algorithm>

#include "container/core/nx.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"
#include "container/core/tx_mgr.h"
#include "platform/base/errors.h"

// The space operations, reached only through the space table (registered below).
namespace {

nx_t* owner_nx(obj_t* owner) { return owner->o_cache->oc_nx; }

// The handle is set before the error is returned, so callers must test the result before they use
// *out.
int double_spaceman_get(nx_t* nx, spaceman_handle_t** out) {
  obj_type_desc d;
  obj_type_desc_lookup(OBJ_TYPE_SPACEMAN, nullptr, &d);
  obj_t* o = nullptr;
  int err = obj_get(nx->nx_cache, OBJ_EPHEMERAL, nx->nx_sb->nx_spaceman_oid, &d, nullptr, 0,
                    nullptr, 0, 0, 0, &o);
  *out = spaceman_handle_of(o);
  return err;
}

int double_spaceman_alloc(obj_t* owner, uint32_t flags, uint64_t count, uint64_t xid,
                          uint64_t* start, uint64_t* out_count) {
  // The mutex is recursive, so a double may call another one that locks it again on the same
  // thread.
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  nx_t* nx = owner_nx(owner);
  if (count == 0) return ORV_EINVAL;
  // A caller that really allocates must name the running transaction; a find-only request may pass
  // any xid.
  if (!(flags & SPACEMAN_ALLOC_FIND_ONLY) && !tx_xid_is_current(nx, xid)) return ORV_EINVAL;
  doubles_state& s = doubles_for(nx);
  // Freed blocks are kept singly and not merged into runs, so a request for two or more goes to
  // the cursor even when enough freed blocks lie side by side.
  if (count == 1 && !s.free_blocks.empty()) {
    *start = s.free_blocks.back();
    s.free_blocks.pop_back();
  } else {
    // alloc_end is exclusive: with the cursor at 90 and alloc_end at 100, a request for 10 fits
    // and one for 11 gets ORV_ENOSPC.
    if (s.cursor + count > s.alloc_end) return ORV_ENOSPC;
    *start = s.cursor;
    s.cursor += count;
  }
  if (out_count) *out_count = count;
  // The subtraction is clamped because reserved is unsigned and would wrap if more were used than
  // had been reserved.
  if (flags & SPACEMAN_ALLOC_RESERVED) s.reserved -= std::min(s.reserved, count);
  s.allocs += count;
  return 0;
}

int double_spaceman_free(obj_t* owner, uint64_t start, uint64_t count, uint64_t xid) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_state& s = doubles_for(owner_nx(owner));
  if (start < s.alloc_base || start + count > s.alloc_end) return ORV_EINVAL;
  // The blocks are queued one by one under the freeing xid, so a freed range can later be handed
  // out in single blocks.
  for (uint64_t i = 0; i < count; i++) s.pending_free.push_back({xid, start + i});
  s.frees += count;
  return 0;
}

int double_spaceman_reserve(obj_t* owner, uint64_t count, uint64_t) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_for(owner_nx(owner)).reserved += count;
  return 0;
}

int double_spaceman_unreserve(obj_t* owner, uint64_t count) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_state& s = doubles_for(owner_nx(owner));
  s.reserved -= std::min(s.reserved, count);
  return 0;
}

int double_spaceman_tx_start(nx_t* nx, uint64_t xid) {
  doubles_state& s = doubles_for(nx);
  // tx_enter_internal retries a failing start, so a test that sets fail_tx_start sees the error
  // after the last attempt.
  if (s.fail_tx_start) return s.fail_tx_start;
  if (nx->nx_sb->nx_spaceman_oid == 0) return 0;  // still being formatted
  spaceman_handle_t* sm = nullptr;
  int err = double_spaceman_get(nx, &sm);
  if (err) return err;
  obj_t* o = spaceman_handle_obj(sm);
  obj_dirty(o, xid, 0);
  obj_release(o);
  return 0;
}

bool double_spaceman_needs_flush(nx_t* nx) { return doubles_for(nx).needs_flush; }

void double_spaceman_set_durable_xid(nx_t* nx, uint64_t xid) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_state& s = doubles_for(nx);
  s.durable_xid = xid;
  // The predicate also moves the block: with xid 5 durable, (4, 100) puts block 100 on free_blocks
  // and leaves the queue, while (6, 101) stays. This relies on remove_if calling it once for each
  // element.
  auto it = std::remove_if(s.pending_free.begin(), s.pending_free.end(), [&](auto& p) {
    if (p.first > xid) return false;
    s.free_blocks.push_back(p.second);
    return true;
  });
  s.pending_free.erase(it, s.pending_free.end());
}

int double_spaceman_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, spaceman_handle_t* sm,
                                        int phase) {
  obj_t* o = spaceman_handle_obj(sm);
  if (phase == CHECKPOINT_PHASE_START) return obj_ephemeral_hold(o);
  if (phase == CHECKPOINT_PHASE_WRITE) return tx_checkpoint_write(&nx->nx_obj, ctx, o);
  if (phase == CHECKPOINT_PHASE_DONE) return obj_ephemeral_unhold(o);
  return ORV_EINVAL;
}

const nx_space_ops k_space_double = {double_spaceman_get,
                                     double_spaceman_alloc,
                                     double_spaceman_free,
                                     double_spaceman_reserve,
                                     double_spaceman_unreserve,
                                     double_spaceman_tx_start,
                                     double_spaceman_needs_flush,
                                     double_spaceman_set_durable_xid,
                                     double_spaceman_checkpoint_traverse};

}  // namespace

void doubles_register_space() { nx_space_ops_register(&k_space_double); }
