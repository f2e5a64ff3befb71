// The write half of the object cache: copy-on-write modification, dirtying, write-back in
// address-sorted batches, release, deletion, and the flush policy.
//
// Nothing is overwritten in place once a checkpoint may refer to it: a persistent object that
// belongs to an older transaction moves to new blocks when it changes (a physical object when
// it is modified with OBJ_GET_MOVE, or when it is dirtied without a new address; a virtual one
// when it is written). Ephemeral objects are only marked dirty here; the checkpoint writer
// (tx_checkpoint_write) writes them.
//
// obj_modify / obj_write / obj_delete_and_free_by_oid return 0 or an error (30 read-only,
// 22 not the open transaction, space-manager, object-map and device errors as they come).
// obj_cache_flush / flush_obj_array / obj_cache_maybe_flush return the number of failed
// writes; a failed write leaves its object dirty for the next flush. Dirtying a deleted object
// and deleting outside the open transaction stop the program (broken caller).
#pragma once

#include <cstdint>

#include "container/core/obj_cache.h"

struct tx_record_t;

int obj_modify(obj_t* o, uint32_t flags, uint64_t tx_xid);
void obj_dirty(obj_t* o, uint64_t xid, uint64_t paddr);
// Caller holds the cache lock.
void obj_dirty_locked(obj_t* o, uint64_t xid, uint64_t paddr);
int obj_write(obj_t* o);
void obj_delete(obj_t* o, uint64_t xid);
int obj_delete_and_free_by_oid(obj_cache_t* oc, uint32_t type, uint32_t size, uint64_t fs_oid,
                               uint64_t oid, uint64_t xid);
// count 0 = everything; flags bit 0 skips the virtual pass.
uint32_t obj_cache_flush(obj_cache_t* oc, uint32_t count, uint32_t flags);
uint32_t flush_obj_array(obj_cache_t* oc, obj_t** handles, uint32_t count);
// Writes one dirty object now, out of its turn (the caller holds a reference): 0 when it was
// clean, is being written, or was written; 5 when the write failed (it stays dirty).
int obj_write_now(obj_t* o);
uint32_t obj_cache_maybe_flush(obj_cache_t* oc, uint32_t flags);
int obj_set_persistent(obj_t* o, bool persistent);
int obj_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, obj_t* o, int op);
// Fixes up an object read in with a checkpoint, through the checkpoint row its type
// registered (obj_checkpoint_register): B-tree roots and nodes (2, 3) and memory trees (4)
// with the comparator of their subtype, object maps (11), volumes (13); 22 for any other type.
int obj_checkpoint_fixup(nx_t* nx, obj_t* o);

// flush_obj_array with more than this many handles fails with 22.
#define FLUSH_OBJ_ARRAY_MAX OBJ_CACHE_FLUSH_BATCH
