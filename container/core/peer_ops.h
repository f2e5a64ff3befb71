// The run-time tables through which the object cache and the transaction manager reach the
// space manager, object map, reaper, trees and volumes, and the types those calls carry. The
// operations are defined by those modules, which stand above this one and declare them in
// their own headers (container/space/glue/space_glue.h, container/omap/omap.h,
// container/omap/reaper.h): the object store reaches them only through the tables below,
// which each owner registers when it registers its object types (format and mount register
// those below them; a program registers the volume layer itself,
// container/volume/velk_register.h). Tests of this module register small doubles instead
// (container/core/testing/).
//
// owner: the container object (nx_t, as its obj_t head) or a volume object.
#pragma once

#include <pthread.h>

#include <cstdint>

struct nx_t;
typedef struct obj obj_t;
struct velk_t;
struct tx_record_t;
struct spaceman_fs;
struct crypto_hash_entry;

// Key comparator of a tree (owner, key 1, length 1, key 2, length 2, out result).
typedef int (*tree_key_cmp_fn)(void* owner, const void* k1, uint32_t l1, const void* k2,
                               uint32_t l2, int* result);

// Space manager: allocation flags and the handle its get operation hands out.
#define SPACEMAN_ALLOC_RESERVED 0x1u
#define SPACEMAN_ALLOC_HINT 0x2u
#define SPACEMAN_ALLOC_FIND_ONLY 0x4u
// The container's space manager as the space table's get hands it out, referenced: an opaque
// handle, not the manager itself. Its object handle (spaceman_handle_obj) is released with
// obj_release.
typedef struct spaceman_handle spaceman_handle_t;
inline obj_t* spaceman_handle_obj(spaceman_handle_t* h) { return reinterpret_cast<obj_t*>(h); }
inline spaceman_handle_t* spaceman_handle_of(obj_t* o) {
  return reinterpret_cast<spaceman_handle_t*>(o);
}

// ---- run-time tables of the object store's peers ------------------------------------------
//
// Each table is registered once by the module that owns the operations, before a container
// is formatted or mounted, as a table of static storage; registering again replaces it (null
// puts the unregistered answers back). A table not registered answers
// every call with 45 (false and nothing for the two that return no code). Registration and
// look-up are safe from any thread.

// The space manager's operations (registered by the space glue).
struct nx_space_ops {
  int (*get)(nx_t* nx, spaceman_handle_t** out);
  int (*alloc)(obj_t* owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t* start,
               uint64_t* out_count);
  int (*free)(obj_t* owner, uint64_t start, uint64_t count, uint64_t xid);
  int (*reserve)(obj_t* owner, uint64_t count, uint64_t xid);
  int (*unreserve)(obj_t* owner, uint64_t count);
  int (*tx_start)(nx_t* nx, uint64_t xid);
  bool (*needs_flush)(nx_t* nx);
  void (*set_durable_xid)(nx_t* nx, uint64_t xid);
  int (*checkpoint_traverse)(nx_t* nx, tx_record_t* ctx, spaceman_handle_t* sm, int phase);
};
void nx_space_ops_register(const nx_space_ops* ops);
const nx_space_ops& nx_space();

// The object map's operations (registered by the object map).
struct nx_omap_ops {
  int (*get)(obj_t* owner, uint32_t flags, uint64_t xid, obj_t** out);
  int (*lookup)(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t* paddr, uint32_t* size,
                uint64_t* map_xid);
  int (*set)(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
             uint32_t flags, uint64_t tx_xid);
  int (*del)(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
             uint32_t flags, uint64_t tx_xid);
};
void nx_omap_ops_register(const nx_omap_ops* ops);
const nx_omap_ops& nx_omap();

// The container reaper's operations (registered with the reaper's object types).
struct nx_reaper_ops {
  int (*get)(nx_t* nx, obj_t** out);
  int (*checkpoint_traverse)(nx_t* nx, tx_record_t* ctx, obj_t* reaper, int op);
};
void nx_reaper_ops_register(const nx_reaper_ops* ops);
const nx_reaper_ops& nx_reaper();

// The volume layer's hooks (registered with the volume object type). Not registered, they
// answer as for a container with no mounted volume: flags 1 (not encrypted), not unmounting,
// no object-map slot and no block-out steps (45), no space accounting (null), no crypto
// context (null: the volume's encrypted objects are read and written as stored).
struct nx_volume_ops {
  uint64_t (*fs_flags)(const obj_t* velk);
  bool (*is_unmounting)(const obj_t* velk);
  int (*omap_slot)(obj_t* velk, uint64_t** oid, pthread_mutex_t** lock);
  spaceman_fs* (*space_fs)(obj_t* velk);
  int (*blockout_snapshot_count)(nx_t* nx, uint64_t fs_oid, uint64_t* out);
  int (*blockout_evict)(nx_t* nx, uint64_t fs_oid);
  int (*blockout_clear_zero_ref)(nx_t* nx, uint64_t fs_oid);
  // The crypto context through which the volume's OBJ_ENCRYPTED objects are transferred.
  crypto_hash_entry* (*crypto_context)(obj_t* velk);
};
void nx_volume_ops_register(const nx_volume_ops* ops);
const nx_volume_ops& nx_volume();
// Whether a volume table is registered (the volume layer's, or a test's stand-in): format
// and mount refuse to run without one.
bool nx_volume_ops_registered();

// Checkpoint traversal and fix-up of one object kind, registered per object type code by
// the module that owns the kind (type 2 answers with the row of type 3). owner is the
// object's owner, or the container object for objects it owns itself. A kind without a row
// answers 22; volumes (13) answer 0 until the volume layer registered theirs (no volume is
// open then).
typedef int (*obj_checkpoint_traverse_fn)(nx_t* nx, obj_t* owner, tx_record_t* ctx, obj_t* o,
                                          int op);
typedef int (*obj_checkpoint_fixup_fn)(nx_t* nx, obj_t* owner, obj_t* o);
// 0, or 22 when the type code has no checkpoint row.
int obj_checkpoint_register(uint32_t type, obj_checkpoint_traverse_fn traverse,
                            obj_checkpoint_fixup_fn fixup);
// The traversal of o's kind with an explicit owner.
int obj_checkpoint_traverse_as(nx_t* nx, obj_t* owner, tx_record_t* ctx, obj_t* o, int op);
