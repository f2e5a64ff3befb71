// Memory trees (object type 4): an ordered index built as a stack of B-trees. Changes go into
// an ephemeral "changes" B-tree; mtree_store_ephemeral freezes it into a new level; lookups
// consult the changes tree (current state only), then the levels from the newest down.
// Removals are entries without value (tombstones, value length 0xfffe) that hide older
// versions of the key.
//
// This module holds the object format and its type operations (open checks, reap),
// creation, changes (insert, update, update in place, remove), equal and ordered lookups,
// iterators, the freeze of the changes tree, the flush test and the merge, deletion,
// checkpoint traversal and fix-up, checks, diagrams, the recent-sanity walk and eviction.
// mtree_register_type also installs these operations in the tree interface (tree.h), so that
// tree_* calls on a type-4 handle reach them. The handle is the object's btree_node_t tail
// (type 4), as the tree interface names trees.
//
// Results: 0; 2 not found; 22 bad arguments; 28 the level array is full (a freeze is
// refused rather than written past the array); 92 an invalid object; tree errors as they come.
#pragma once

#include <cstdint>

#include "container/core/nx.h"
#include "container/tree/btree.h"

// mt_flags (bt_flags bit values).
inline constexpr uint32_t MT_EPHEMERAL = 0x08;
inline constexpr uint32_t MT_PHYSICAL = 0x10;
inline constexpr uint32_t MT_NONPERSISTENT = 0x20;

struct mtree_phys {
  uint8_t mt_o[32];
  uint32_t mt_flags;
  uint32_t mt_btflags;
  uint32_t mt_node_size;
  uint32_t mt_key_size;
  uint32_t mt_val_size;
  uint32_t mt_pad;
  uint32_t mt_level_count;
  uint32_t mt_max_levels;
  uint32_t mt_merging;
  uint32_t mt_merge_key_len;
  uint64_t mt_ephemeral_tree_oid;
  uint8_t mt_reserved[64];
  // uint64_t mt_level_oids[mt_max_levels] at 144
};
static_assert(sizeof(mtree_phys) == 144, "mtree header is 144 bytes");

inline uint64_t* mtree_level_oids(mtree_phys* m) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(m) + 144);
}

struct mtree_init_record {
  uint32_t bt_flags, node_size, key_size, val_size;
  tree_key_cmp_fn cmp;
  uint32_t mtree_flags;
};

int mtree_init(void* buf, uint32_t size, void* params);
int mtree_open(obj_t* o, void* params);
void mtree_register_type();

int mtree_create(nx_t* nx, obj_t* owner, uint32_t mtree_flags, uint32_t bt_flags, uint32_t subtype,
                 uint32_t node_size, uint32_t key_size, uint32_t val_size, tree_key_cmp_fn cmp,
                 uint64_t txid, btree_node_t** out);
int mtree_get(nx_t* nx, obj_t* owner, uint64_t oid, uint32_t storage_flags, int access,
              uint32_t subtype, tree_key_cmp_fn cmp, uint64_t txid, btree_node_t** out);
void mtree_release(btree_node_t* mt);
mtree_phys* mtree_phys_of(btree_node_t* mt);

int mtree_insert(btree_node_t* mt, const void* key, uint32_t klen, const void* val, uint32_t vlen,
                 uint64_t txid);
int mtree_remove(btree_node_t* mt, const void* key, uint32_t klen, uint64_t txid);
int mtree_lookup(btree_node_t* mt, uint64_t snap_xid, void* key, uint32_t* klen, uint32_t key_cap,
                 void* val, uint32_t* vlen);
int mtree_store_ephemeral(btree_node_t* mt, uint64_t txid);
// Blocks the tree holds outside the checkpoint: its header object (unless ephemeral) and the
// nodes of every level (the node count of the tree interface is the base level's only).
int mtree_get_block_count(btree_node_t* mt, uint64_t* out);

// Merges levels 1 to 8 (at most) into the base level, or resumes an interrupted merge after
// its saved key; stops after budget entries (0: no limit), keeping the position. Every
// successful change also runs it once there are 4 or more levels.
int mtree_merge(btree_node_t* mt, uint64_t budget, uint64_t txid);

// Queues the mtree on the reaper (with a reap id when reap_id is given); the reap operation
// of type 4 (mtree_reap) deletes the changes tree, every level and the object.
int mtree_delete(btree_node_t* mt, uint64_t txid, uint64_t* reap_id);
int mtree_reap(obj_t* o, uint32_t reap_flags, void* state, uint32_t state_size, uint64_t xid);
// Checkpoint traversal (kinds 1 hold, 2 write, 3 unhold): the mtree object itself when it is
// a persistent ephemeral object, the changes tree unless nonpersistent, and the levels when
// they are persistent ephemeral trees. Fix-up stores comparator and owner in the handle and
// fixes up the changes tree and ephemeral levels.
int mtree_checkpoint_traverse(void* owner, void* ctx, btree_node_t* mt, int kind);
int mtree_checkpoint_fixup(void* owner, btree_node_t* mt, tree_key_cmp_fn cmp);

// Checks (btree_check) and diagrams (btree_print) of the changes tree, then of every level
// from the newest down. The recent-sanity walk runs btree_check_recent_sanity on the changes
// tree and the levels changed after xid (stopping at the first that was not) and passes each
// key to cb once, newest version first, tombstones never.
int mtree_check(btree_node_t* mt, bool verbose, int detail);
void mtree_print(btree_node_t* mt);
int mtree_check_recent_sanity(btree_node_t* mt, uint64_t xid, btree_sanity_cb cb, void* ctx);

// Evicts the level trees out of the blocked-out range from the state's level upward (the
// changes tree is not evicted); 36 when the node budget ran out with levels left. The budget
// comes back as the number of nodes handled.
int mtree_evict_range(btree_node_t* mt, tree_evict_state_t* st, uint32_t* budget, uint64_t txid);

// Ordered look-ups (BT_LOOKUP_LE/LT/GE/GT; EQ is mtree_lookup) over all versions: a
// tombstone hides older versions and the look-up moves past it. 34 when a buffer is too
// small (lengths still reported); 92 when the versions are out of order.
int mtree_lookup_mode(btree_node_t* mt, uint64_t snap_xid, void* key, uint32_t* klen,
                      uint32_t key_cap, void* val, uint32_t* vlen, int mode);
// Update is an insert of the pair into the changes tree. Update in place changes the newest
// version, first copied into the changes tree when it lives in a level; 2 when the key is
// absent or removed.
int mtree_update(btree_node_t* mt, const void* key, uint32_t klen, const void* val, uint32_t vlen,
                 uint64_t txid);
int mtree_update_in_place(btree_node_t* mt, const void* key, uint32_t klen, const void* new_val,
                          uint32_t new_vlen, uint64_t txid, tree_update_fn cb, void* ctx);
// Height, node and key counts of the base tree (0 without levels); entry sizes against it.
int mtree_get_height(btree_node_t* mt, uint32_t* out);
int mtree_get_node_count(btree_node_t* mt, uint64_t* out);
int mtree_get_key_count(btree_node_t* mt, uint64_t* out);
int mtree_entry_size_check(btree_node_t* mt, uint32_t klen, uint32_t vlen);
// Installs the memory-tree operations in the tree dispatch (mtree_register_type does it).
void mtree_register_tree_ops();
// Iterators over the merged versions, as the B-tree iterators (same flags and fields).
int mtree_iterator_init(tree_iterator_t* it, btree_node_t* mt, uint64_t xid, uint32_t flags,
                        void* key, uint32_t klen, uint32_t key_cap, void* val, uint32_t val_cap);
int mtree_iterator_next(tree_iterator_t* it);
int mtree_iterator_done(tree_iterator_t* it);
