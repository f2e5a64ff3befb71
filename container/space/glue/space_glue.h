// The space manager of a mounted container: the object-type row of the space-manager object
// (type 5), the environment the space manager uses on a container (object cache, device,
// transaction manager, free-queue B-trees), and the space-manager operations the object
// cache and transaction manager call (container/core/peer_ops.h).
//
// The cached type-5 handle owns the in-memory manager (spaceman_t, built when the object
// is created or read) and its environment; peer_ops.h's spaceman_get hands out that handle.
// A volume owner's space is counted in the volume's accounting, which the volume layer hands
// out (velk_spaceman_fs); in a program without a volume layer a volume owner gets 45.
#pragma once

#include <cstdint>

#include "container/core/nx.h"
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
