// Snapshots of an object map: a snapshot is an xid recorded in the map's snapshot tree
// (u64 xid -> omap_snapshot), and a mapping stays while a snapshot or the live state can see
// it. Creating records an xid; deleting marks records and queues the map on the reaper for
// cleanup; reverting hides every mapping written after a snapshot at once (omap_lookup skips
// the pending span) and queues their removal. omap_cleanup, the reaper's cleanup step, removes
// the mappings and records of one deleted range per transaction in bounded passes.
//
// A map with OMAP_NO_SNAPSHOTS (the container's) answers 1 to every operation here.
//
// Results: 0; 1 no snapshots in this map; 2 no such snapshot (or nothing above a revert
// target); 16 a revert is still pending; 28 the snapshot count is full; 36 call the cleanup
// again; tree, cache and reaper errors as they come. Every failure leaves "omap-lock" and the
// trees it took released.
#pragma once

#include <cstdint>

#include "container/core/obj_cache.h"

// oms_flags
#define OMS_DELETED 0x1u
#define OMS_REVERTED 0x2u

// Mappings one cleanup pass removes before it stops at the next oid boundary.
#define OMAP_CLEANUP_MAPPING_BUDGET 1024u

struct omap_snapshot {
  uint32_t oms_flags;
  uint32_t oms_pad;
  uint64_t oms_oid;
};
static_assert(sizeof(omap_snapshot) == 16, "snapshot records are 16 bytes");

// The cleanup state kept in the reaper's state buffer between passes.
struct omap_cleanup_state {
  uint32_t phase;             // 0 find a range, 1 clean it
  uint32_t flags;             // oms_flags of the range's first record
  uint64_t prev;              // greatest snapshot below the range (0 when none)
  uint64_t first;             // first xid of the range
  uint64_t last;              // last xid of the range
  uint64_t next;              // least snapshot above the range (all ones when none)
  uint64_t pos_oid, pos_xid;  // where the mapping walk resumes
};
static_assert(sizeof(omap_cleanup_state) == 56, "cleanup state is 56 bytes");

int omap_snapshot_key_cmp(void* owner, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                          int* result);

// Runs its own transaction (entered with *xid, 0 for the current) and records a snapshot at
// that transaction's xid, returned in *xid; the transaction is flushed as a checkpoint.
int omap_snapshot_create(obj_t* owner, uint64_t* xid);
// Records a snapshot at xid; the caller holds the map's "omap-lock" inside transaction xid.
int _omap_snapshot_create(obj_t* owner, obj_t* map, uint64_t xid);
int omap_snapshot_delete(obj_t* owner, uint64_t snap_xid, uint64_t tx_xid, uint64_t* reap_id);
int _omap_snapshot_delete(obj_t* owner, uint64_t snap_xid, uint64_t tx_xid, bool revert,
                          uint64_t* reap_id);
// Makes everything after snap_xid invisible and queues its removal (its own transaction,
// entered with *xid).
int omap_revert_to_snapshot(obj_t* owner, uint64_t snap_xid, uint64_t* xid, uint64_t* reap_id);
// The reaper's cleanup step of a map (reap flag bit 1): 0 done, 36 call again, or an error.
int omap_cleanup(obj_t* map, void* state, uint32_t state_size, uint64_t xid);

// Diagnostic text of a snapshot-tree record (val may be null: key only).
void omap_snapshot_print_record(const void* key, uint32_t klen, const void* val, uint32_t vlen,
                                char* key_text, uint32_t key_size, char* val_text,
                                uint32_t val_size);
