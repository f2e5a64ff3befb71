// The volume object: the in-memory form (velk_t) of a volume superblock (object type 13),
// its type operations, its part of checkpoint traversal, fix-up and ephemeral storing, the
// modified-by history, the reaper's step for a deleted volume, and the pre-release prompt.
//
// A velk_t lives in the object cache (its handle head is the obj_t); the superblock buffer
// is the object's buffer. The container finds the volume's object map, its space accounting
// and its flags through the hooks of container/core/peer_ops.h, which this library defines.
//
// Locks: "velk-global-lock" (reader-writer) comes before any inode lock; "velk-flags-lock",
// "crypto_cache_lock" and "velk-phys-lock-state-mutex" are innermost.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"
#include "container/layout/velk_phys.h"
#include "container/space/manager/spaceman.h"
#include "container/tree/btree.h"

struct jobj_inode;
struct crypto_hash_entry;
struct crypto_hash_t;

// fs_flags_state bits.
inline constexpr uint64_t VELK_STATE_OBJ_ID_WANTED = 0x1;
inline constexpr uint64_t VELK_STATE_MOUNTING = 0x20;
inline constexpr uint64_t VELK_STATE_WIPING_KEYS = 0x200;
inline constexpr uint64_t VELK_STATE_DELETING = 0x400;
inline constexpr uint64_t VELK_STATE_UNMOUNTING = 0x800;
inline constexpr uint64_t VELK_STATE_TEMP_EXTENTREF = 0x1000;

inline constexpr uint32_t VELK_OBJ_ID_SLOTS = 8;
inline constexpr uint32_t VELK_PHYS_LOCK_SLOTS = 32;
inline constexpr uint32_t VELK_SIBLING_MAP_MAX = 8;
// Bounded waits of the range locks and the object-id table (tries, 1 ms apart).
inline constexpr uint32_t VELK_LOCK_WAIT_TRIES = 1000;

struct sibling_map_node {
  sibling_map_node* next;
  uint64_t ino;
  uint32_t busy;
  uint64_t sibling_id;
};

struct velk_t {
  obj_t velk_obj;
  velk_sb* sb;
  nx_t* nx;
  uint64_t cur_block_reserve;  // atomic adds
  uint64_t tx_count;
  uint64_t fs_flags_state;
  jobj_inode* root_dir;
  jobj_inode* priv_dir;
  uint64_t mount_last_mod_time;
  uint64_t mount_time;
  uint64_t first_obj_id;
  crypto_hash_entry* meta_crypto;
  crypto_hash_t* crypto_hash;
  uint32_t crypto_mode;
  uint32_t readonly;
  uint64_t read_xid;
  pthread_mutex_t omap_lock;          // "velk-omap-lock"
  pthread_mutex_t rename_lock;        // "velk-rename-lock"
  pthread_mutex_t flags_lock;         // "velk-flags-lock"
  pthread_mutex_t phys_ext_oid_lock;  // "velk-phys-ext-oid-lock"
  pthread_mutex_t snapmeta_oid_lock;  // "velk-snapmeta-oid-lock"
  pthread_rwlock_t global_snap_lock;  // "velk-global-snap-lock"
  pthread_rwlock_t global_lock;       // "velk-global-lock"
  bool locks_init;
  uint64_t obj_id_table[VELK_OBJ_ID_SLOTS];
  pthread_t obj_id_owner[VELK_OBJ_ID_SLOTS];
  uint32_t obj_id_depth[VELK_OBJ_ID_SLOTS];
  uint64_t phys_lock_first[VELK_PHYS_LOCK_SLOTS];
  uint64_t phys_lock_last[VELK_PHYS_LOCK_SLOTS];
  uint32_t phys_lock_excl;
  uint32_t phys_lock_count;
  pthread_mutex_t phys_lock_mutex;  // "velk-phys-lock-state-mutex"
  sibling_map_node* sibling_map;
  uint32_t sibling_map_count;
  btree_node_t* fs_tree;
  btree_node_t* extentref_tree;
  spaceman_fs sm_fs;
};

inline velk_t* obj_velk(obj_t* o) { return reinterpret_cast<velk_t*>(o); }

// Type operations of kind 13 and their registration (with the volume comparators and the
// CRC table; idempotent).
int velk_obj_init(void* buf, uint32_t size, void* params);
int velk_obj_open(obj_t* o, void* params);
int velk_obj_close(obj_t* o);
int velk_reap(obj_t* o, uint32_t flags, void* state, uint32_t state_size, uint64_t xid);
void velk_register_types();
// The type-13 row (after registration).
const obj_type_desc* velk_desc();

int velk_store_ephemeral(velk_t* velk, uint64_t xid);
int velk_update_modified_by(velk_t* velk, const char* id);
int confirm_prerelease_use();

// Gets the volume of a slot's oid (virtual, type 13), one reference.
int velk_get(nx_t* nx, uint64_t oid, uint32_t flags, uint64_t tx_xid, velk_t** out);
// Makes the volume object writable in xid.
int velk_modify(velk_t* velk, uint64_t xid);
void velk_dirty(velk_t* velk, uint64_t xid);

// The container's space manager (one reference on the returned handle through *handle).
int velk_spaceman(velk_t* velk, obj_t** handle, spaceman_t** sm);
