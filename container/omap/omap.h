// The object map: translates virtual oids to block addresses per transaction, through a
// mapping tree of (oid, xid) -> (flags, size, paddr), oldest version first.
//
// Every operation takes an owner: the container object (its map is nx_omap_oid, guarded by
// "nx-omap-lock") or a volume object (its map's oid and "velk-omap-lock" come from the volume
// layer; 45 in a program without one). Tree access happens under the map's "omap-lock"; a root
// moved by copy-on-write is stored back in the map, which is then dirtied in the transaction.
//
// Results: 0, 2 nothing visible, 22 bad arguments (zero oid/xid/size, an address beyond the
// container, a transaction that is not open, a virtual map or tree type), 36 call again (reap),
// 92 a map whose tree types are invalid; tree and cache errors as they come.
#pragma once

#include <cstdint>

#include "container/core/obj_cache.h"
#include "container/layout/omap_phys.h"
#include "container/tree/btree.h"

struct tx_record_t;

// Blocks a reap call frees before it answers 36.
#define OMAP_REAP_BLOCK_BUDGET 1024u

// In-memory state of a map (after the obj_t head).
struct omap_state {
  omap_phys* om;
  pthread_mutex_t om_lock;  // "omap-lock"
};
inline omap_state* omap_of(obj_t* o) {
  return reinterpret_cast<omap_state*>(reinterpret_cast<char*>(o) + sizeof(obj_t));
}

// Type operations of kind 11 (registered by omap_register_type).
int omap_obj_init(void* buf, uint32_t size, void* params);
int omap_obj_open(obj_t* o, void* params);
int omap_obj_close(obj_t* o);
int omap_reap(obj_t* o, uint32_t reap_flags, void* state, uint32_t state_size, uint64_t xid);
void omap_register_type();

int omap_key_cmp(void* owner, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                 int* result);

int omap_create(obj_t* owner, uint32_t map_type, uint32_t om_flags, uint32_t tree_type,
                uint64_t xid, obj_t** out);
int omap_get(obj_t* owner, uint32_t flags, uint64_t xid, obj_t** out);
int omap_lookup(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t* paddr, uint32_t* size,
                uint64_t* map_xid);
int omap_set(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
             uint32_t flags, uint64_t tx_xid);
int omap_delete(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
                uint32_t flags, uint64_t tx_xid);
int omap_modify(obj_t* owner, obj_t* map, uint64_t xid);
int omap_destroy(obj_t* owner, uint64_t map_oid, uint64_t tx_xid, uint64_t* reap_id);
int omap_checkpoint_traverse(obj_t* owner, tx_record_t* ctx, obj_t* map, int op);
int omap_checkpoint_fixup(obj_t* owner, obj_t* map);
// The least live snapshot xid above xid (2 when none).
int omap_find_next_snapshot_xid(obj_t* owner, uint64_t xid, uint64_t* out_xid);

int omap_evict_state_init(obj_t* owner, tree_evict_state_t* st);
void omap_evict_state_destroy(tree_evict_state_t* st);
int omap_evict_range(obj_t* owner, tree_evict_state_t* st, uint32_t* budget, uint64_t tx_xid);
// Dirties (at most *count) mapped objects whose blocks overlap the container's blocked-out
// range, from *position on; 36 with the new position when the count ran out, 0 at the end.
// *count returns the number dirtied.
int omap_evict_range_mappings(obj_t* owner, omap_key* position, uint32_t* count, uint64_t tx_xid);

// Diagnostic text of a mapping-tree key and value (val may be null: key only).
void omap_print_record(const void* key, uint32_t klen, const void* val, uint32_t vlen,
                       char* key_text, uint32_t key_size, char* val_text, uint32_t val_size);
