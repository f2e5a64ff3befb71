/*
 * Stands in for the reaper with one ephemeral object, found through the oid in the superblock,
 * whose checkpoint phases become a hold, a write into the checkpoint and the return of the hold.
 */
#include "container/core/nx.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"
#include "container/core/tx_mgr.h"
#include "platform/base/errors.h"

// The reaper operations, reached only through the reaper table (registered below).
namespace {

int double_nx_reaper_get(nx_t* nx, obj_t** out) {
  obj_type_desc d;
  obj_type_desc_lookup(OBJ_TYPE_NX_REAPER, nullptr, &d);
  return obj_get(nx->nx_cache, OBJ_EPHEMERAL, nx->nx_sb->nx_reaper_oid, &d, nullptr, 0, nullptr, 0,
                 0, 0, out);
}

int double_nx_reaper_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, obj_t* r, int op) {
  // The hold taken here is given back in the DONE phase, so a START that succeeded needs a DONE
  // even when the write between them fails.
  if (op == CHECKPOINT_PHASE_START) return obj_ephemeral_hold(r);
  if (op == CHECKPOINT_PHASE_WRITE) return tx_checkpoint_write(&nx->nx_obj, ctx, r);
  if (op == CHECKPOINT_PHASE_DONE) return obj_ephemeral_unhold(r);
  return ORV_EINVAL;
}

const nx_reaper_ops k_reaper_double = {double_nx_reaper_get, double_nx_reaper_checkpoint_traverse};

}  // namespace

void doubles_register_reaper() { nx_reaper_ops_register(&k_reaper_double); }
