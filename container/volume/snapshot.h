// Volume snapshots: SnapMetadata and SnapName records in the snapshot-metadata tree, taking a
// snapshot (clone_fs), deleting one (delete_clone_fs), renaming and looking records up.
//
// Physical space is kept per snapshot in delta extent-reference trees: the live tree holds
// what changed since the newest snapshot; clone_fs hands it to the new snapshot's SnapMetadata
// record and gives the volume a new empty tree; delete_clone_fs merges the snapshot's delta
// into the next newer tree (the next snapshot's, or the live one), which frees what no one
// references any more.
//
// Names: 1 to 256 bytes with the terminating NUL (added when missing), a non-NUL first byte,
// valid UTF-8. Records returned to callers are theirs, freed with jobj_free. Look-ups read at
// the volume's read xid.
//
// Results: 0; 2 not found; 12 no memory; 16 a block-out is in progress; 22 bad name or
// record; 63 name too long; errors of the tree, object and transaction layers.
#pragma once

#include <cstdint>

#include "container/volume/fs_records.h"

struct velk_t;

inline constexpr uint32_t SNAP_NAME_MAX = 256;  // bytes with the NUL

// Stores the volume's ephemeral state and records a snapshot in its object map.
int velk_prepare_snapshot(velk_t* velk, uint64_t xid, uint64_t* out_snap_xid);

jobj_snap_metadata* clone_fs(velk_t* velk, const char* name, uint64_t name_len, int* out_err);
int delete_clone_fs(velk_t* velk, uint64_t snap_xid, uint64_t* reap_id);

int fs_insert_snapshot_metadata(velk_t* velk, jobj_snap_metadata* sm, uint64_t xid);
int fs_remove_snapshot_metadata(velk_t* velk, uint64_t snap_xid, uint64_t xid);
int fs_rename_snapshot(velk_t* velk, jobj_snap_metadata* sm, jobj_snap_name* old_name,
                       const char* name, uint64_t name_len, uint64_t xid);
int fs_lookup_snapshot_by_name(velk_t* velk, const char* name, uint64_t name_len,
                               jobj_snap_name** out);
int fs_lookup_snapshot_metadata_by_xid(velk_t* velk, uint64_t snap_xid, jobj_snap_metadata** out);
int fs_lookup_snapshot_metadata_by_name(velk_t* velk, const char* name, uint64_t name_len,
                                        jobj_snap_metadata** out);
int fs_lookup_snapshot_records_by_name(velk_t* velk, const char* name, uint64_t name_len,
                                       jobj_snap_metadata** out_meta, jobj_snap_name** out_name);
int fs_lookup_snapshot_records_by_xid(velk_t* velk, uint64_t snap_xid,
                                      jobj_snap_metadata** out_meta, jobj_snap_name** out_name);
int fs_delete_snapshot_superblock(velk_t* velk, uint64_t sblock_oid, uint64_t xid);
void fs_delete_snap_meta_tree(velk_t* velk, uint64_t xid, uint64_t* reap_id);
int create_empty_extentref_tree(velk_t* velk, uint32_t tree_type, uint64_t* out_oid, uint64_t xid);

// Calls fn for every SnapMetadata record in xid order (the record stays the caller's); a
// non-zero result of fn stops the walk and is returned.
typedef int (*snapshot_fn)(const jobj_snap_metadata* sm, void* ctx);
int fs_iterate_snapshots(velk_t* velk, snapshot_fn fn, void* ctx);
