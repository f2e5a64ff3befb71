// The space manager of a mounted container: the object-type row of the space-manager object
// (type 5), the environment the space manager uses on a container (object cache, device,
// transaction manager, free-queue B-trees), and the space-manager operations the object
// cache and transaction manager call through the space table it registers
// (container/core/peer_ops.h), which modules above the object store call by name.
//
// The cached type-5 handle owns the in-memory manager (spaceman_t, built when the object
// is created or read) and its environment; spaceman_get hands out that handle.
// A volume owner's space is counted in the volume's accounting, which the volume layer hands
// out (velk_spaceman_fs); in a program without a volume layer a volume owner gets 45.
#pragma once

#include <cstdint>

#include "container/core/nx.h"
#include "container/core/peer_ops.h"
#include "container/space/manager/spaceman.h"

// Fills the type-5 row (and rows 6 and 7). Idempotent.
void space_glue_register_types();

// Creates the space manager of a container being formatted, for the geometry, in xid; stores
// its oid in nx_spaceman_oid. The checkpoint area bases of the superblock are set.
int space_glue_create(nx_t* nx, const spaceman_geometry& g, uint64_t xid);

// Container resize: a new space-manager object (not yet the container's) for geometry g whose
// manager takes over cur's chunk states, main and fast free queues and reserves, with its IP
// bitmap pool and internal pool at the given bases (spaceman_resize). *out holds a reference.
int space_glue_resize(nx_t* nx, spaceman_t* cur, const spaceman_geometry& g, uint64_t ip_bm_base,
                      uint64_t ip_base, uint64_t xid, obj_t** out);

// Gives back the free-queue tree handles the cached space manager holds (they are opened
// again on demand). Call before the object cache is purged or destroyed: a handle's release
// takes the cache lock.
void space_glue_release_trees(nx_t* nx);

// Demo mode: keeps a frozen copy of the container's space manager as it is now (the state
// of the checkpoint just loaded) and points the live manager at it, so that blocks of the
// frozen state are never released; space_glue_demo_release drops it (before the cache goes).
int space_glue_demo_clone(nx_t* nx);
void space_glue_demo_release(nx_t* nx);

// The in-memory manager of a space-manager handle, or of the container (nullptr on error).
spaceman_t* space_glue_manager(obj_t* handle);

// ---- the space operations (the space table of container/core/peer_ops.h) ----------------
//
// owner is the container object or a volume object (a volume's space is counted in its
// accounting). Results are the manager's (container/space/manager/spaceman.h) and the object
// cache's as they come.

// The container's space manager, referenced (released with obj_release of its object); 2
// while the container has none.
int spaceman_get(nx_t* nx, spaceman_handle_t** out);
// Allocates count blocks (fewer into *out_count when it may) in transaction xid; flags
// SPACEMAN_ALLOC_*.
int spaceman_alloc(obj_t* owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t* start,
                   uint64_t* out_count);
// Frees count blocks from start in transaction xid (reusable once xid is durable).
int spaceman_free(obj_t* owner, uint64_t start, uint64_t count, uint64_t xid);
// Promises count blocks to owner for later SPACEMAN_ALLOC_RESERVED allocations, and back.
int spaceman_reserve(obj_t* owner, uint64_t count, uint64_t xid);
int spaceman_unreserve(obj_t* owner, uint64_t count);
// Called when transaction xid opens.
int spaceman_tx_start(nx_t* nx, uint64_t xid);
// Whether the manager asks for a checkpoint (its free queues are filling).
bool spaceman_needs_flush(nx_t* nx);
// Transactions up to xid are durable: the blocks they freed may be reused.
void spaceman_set_durable_xid(nx_t* nx, uint64_t xid);
// The space manager's part of checkpoint phase phase.
int spaceman_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, spaceman_handle_t* sm, int phase);
