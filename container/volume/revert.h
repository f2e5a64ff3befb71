// Reverting a volume's extent bookkeeping to a snapshot, and estimates of snapshot space.
//
// revert_extents_to_snapshot drops every snapshot newer than the target together with the
// space recorded after it (the New runs of their delta trees and of the live tree) and gives
// the volume a new empty live extent-reference tree; the object map's side is
// omap_revert_to_snapshot. The estimates change nothing.
//
// Results: 0; 2 a snapshot or range that does not exist; 12 no memory; tree errors as they
// come (also a delta tree that cannot be fetched during a revert: the revert goes on and
// reports the first such error).
#pragma once

#include <cstdint>

struct velk_t;

int revert_extents_to_snapshot(velk_t* velk, uint64_t snap_xid, uint64_t xid);
int free_allocated_snapshot_extents(velk_t* velk, uint32_t tree_type, uint64_t tree_oid,
                                    uint64_t xid);
// Blocks the snapshot's delta records (*total) and those of them that no newer state
// references (*unique).
int fs_calculate_snapshot_space_usage(velk_t* velk, uint64_t snap_xid, uint64_t* total,
                                      uint64_t* unique);
// Blocks that deleting the consecutive snapshots first..last would release.
int fs_calculate_snapshot_range_release(velk_t* velk, uint64_t first_xid, uint64_t last_xid,
                                        uint64_t* out_blocks);

// Reverts the volume to a snapshot in one transaction (object map and extents), copies the
// snapshot's namespace counters into the volume superblock and waits for the cleanup. The
// caller remounts afterwards (cached objects of the discarded state are stale). 16 while an
// earlier revert is still being cleaned up. With out_reap_id the cleanup is left to the
// reaper (its id returned) instead of waited for.
int fs_revert_to_snapshot(velk_t* velk, uint64_t snap_xid, uint64_t* out_reap_id = nullptr);
