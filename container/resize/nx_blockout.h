// Block-out of a physical range of a container, its undo at mount, and container resize.
//
// A block-out records the range in the superblock (nx_blocked_out_prange), makes the space
// manager stop allocating from it, then moves everything that lives there: the object maps'
// nodes and mapped objects of the container and of every volume, the volumes' physical trees
// and their file data (through the volume layer). On success the range stays recorded; the
// caller lifts it. Calling again with the recorded range resumes an interrupted eviction.
// nx_unblock_physical_range, run by a read-write mount that finds a range recorded, frees the
// copies of an interrupted eviction that no extent took and lifts the range.
//
// Block-out, unblock and resize exclude each other through one busy count per container
// (16 for the loser). Eviction works in passes of 64 tree nodes or 256 mappings, each in its
// own transaction; the final verification is tried at most NX_BLOCKOUT_VERIFY_ROUNDS times.
//
// Results: 0; 1 a volume has snapshots (nothing recorded), or demo mode for resize; 5 the
// object cache could not be flushed; 16 busy; 22 a bad range or another range recorded; 28
// no room for the new metadata or a used volume slot beyond the new limit; 35 the range is
// not free after eviction; 45 not supported; errors of a step as they come.
#pragma once

#include <cstdint>

#include "container/core/nx.h"

inline constexpr uint32_t NX_EVICT_NODE_BUDGET = 0x40;
inline constexpr uint32_t NX_EVICT_MAPPING_BUDGET = 0x100;
inline constexpr uint32_t NX_BLOCKOUT_VERIFY_ROUNDS = 64;
// Passes of one eviction loop before it gives up with 35 (a loop that never finishes).
inline constexpr uint32_t NX_EVICT_PASS_LIMIT = 1u << 20;

int nx_block_out_physical_range(nx_t* nx, uint64_t start, uint64_t count);
int nx_block_out_physical_range_internal(nx_t* nx, uint64_t start, uint64_t count);
int nx_unblock_physical_range(nx_t* nx);
// The same without the busy count, for a caller that holds it.
int nx_unblock_physical_range_internal(nx_t* nx);
int nx_resize(nx_t* nx, uint64_t new_block_count);

// Eviction passes of one owner's object map (the container object or a volume object): its
// tree nodes, then its mapped objects, each pass in its own transaction.
int nx_evict_omap_of(nx_t* nx, obj_t* owner);

// The busy count shared by block-out, unblock and resize: take answers false when another
// holds it.
bool nx_busy_take(nx_t* nx);
void nx_busy_give(nx_t* nx);
