// The volume layer's registration and the hooks it registers for the container's lower
// modules (the volume table and the checkpoint row of kind 13 in container/core/peer_ops.h).
//
// A program, test, fuzz target or benchmark that formats or mounts a container calls
// velk_register_all once at start, before its first nx_format or nx_mount: those refuse with
// 45 ("no volume layer registered") while no volume table is registered, rather than mount a
// container whose volumes would miss their checkpoint fix-ups.
#pragma once

#include "container/core/peer_ops.h"

// Registers the volume object type with its checkpoint row and the volume table, the
// comparators of subtypes 14 to 16 and the name hash table. Idempotent, safe from any thread.
void velk_register_all();

int velk_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, velk_t* velk, int op);
int velk_checkpoint_fixup(nx_t* nx, velk_t* velk);
// Volume flags word (bit 0 clear: the volume's file-system tree is encrypted) and whether it
// is being unmounted.
uint64_t velk_get_fs_flags(const obj_t* velk);
bool velk_is_unmounting(const obj_t* velk);
// Where a volume keeps its object map's oid and the lock that guards it ("velk-omap-lock").
int velk_omap_slot(obj_t* velk, uint64_t** oid, pthread_mutex_t** lock);
// The space accounting of a volume for the space manager.
spaceman_fs* velk_spaceman_fs(obj_t* velk);
// Block-out's steps on the volume in slot oid fs_oid: its snapshot count; moving its file data,
// object-map nodes and objects and physical trees out of the blocked-out range; freeing the
// eviction copies no extent took.
int velk_blockout_snapshot_count(nx_t* nx, uint64_t fs_oid, uint64_t* out);
int velk_blockout_evict(nx_t* nx, uint64_t fs_oid);
int velk_blockout_clear_zero_ref(nx_t* nx, uint64_t fs_oid);
