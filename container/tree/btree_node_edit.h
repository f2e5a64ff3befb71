// Editing one B-tree node in place: finding room (free lists, free gap, table of contents),
// inserting, rewriting and removing entries, repacking, and moving runs of entries between
// two sibling nodes.
//
// The caller holds the node exclusively and has prepared it for change in transaction txid;
// every editing call marks the node dirty through its store. Results: 0; 28 when the node has
// no room (the node is unchanged); 22 for an index out of range; 92 when a slot or free-list
// location in the node is inconsistent (the node is unchanged).
//
// Repacking (btree_node_compact) and moves (bt_move_entries) build the new contents in a
// separate buffer and install it only when it is complete, so a corrupt location found while
// rewriting leaves the node exactly as it was.
#pragma once

#include <cstdint>

#include "container/tree/btree_node.h"

inline constexpr int BT_SPACE_KEY = 0;
inline constexpr int BT_SPACE_VAL = 1;

// Whether the table of contents of n may grow and shrink.
bool btn_toc_resizable(const btree_node_t* n);
// Slots needed for nkeys entries.
uint32_t btree_node_toc_capacity(const btree_node_t* n, uint32_t nkeys);
uint32_t btree_node_free_bytes(const btree_node_t* n);
// Whether count new entries (key and value lengths given) plus extra bytes fit n.
bool btree_node_fits(const btree_node_t* n, uint32_t count, const uint32_t* klens,
                     const uint32_t* vlens, uint32_t extra_k, uint32_t extra_v, int* toc_growth);
// Whether a freshly packed node like n could hold count entries of `bytes` placement bytes.
bool btn_packed_fits(const btree_node_t* n, uint32_t count, uint64_t bytes);

int btree_node_space_alloc(btree_node_t* n, int kind, uint32_t len, uint16_t* off);
int btree_node_space_free(btree_node_t* n, int kind, uint32_t off, uint32_t len);
int btn_toc_resize(btree_node_t* n, uint32_t new_bytes);

int btree_node_insert_internal(btree_node_t* n, uint32_t idx, const void* key, uint32_t klen,
                               const void* val, uint32_t vlen, uint64_t txid);
// Replaces the key (when upd_key) and/or the value (when upd_val) of entry idx.
int btree_node_entry_update(btree_node_t* n, uint32_t idx, bool upd_key, const void* key,
                            uint32_t klen, bool upd_val, const void* val, uint32_t vlen,
                            uint64_t txid);
int btree_node_key_update(btree_node_t* n, uint32_t idx, const void* key, uint32_t klen,
                          uint64_t txid);
int btree_node_val_update(btree_node_t* n, uint32_t idx, const void* val, uint32_t vlen,
                          uint64_t txid);
// Updates the equal key in place or inserts at the insertion position.
int btree_node_insert(btree_node_t* n, const void* key, uint32_t klen, const void* val,
                      uint32_t vlen, uint64_t txid, uint32_t* idx, bool* found);
int btree_node_remove(btree_node_t* n, uint32_t idx, bool keep_kind, uint64_t txid);
bool btree_node_underfull(const btree_node_t* n);
int btree_node_compact(btree_node_t* n, uint32_t extra_slots, uint64_t txid);
// count > 0: the last count entries of left go to the front of right; count < 0: the first
// -count entries of right go to the end of left.
int bt_move_entries(btree_node_t* left, btree_node_t* right, int count, uint64_t txid);
// Re-formats n as an empty node with the given flags and level, keeping bt_fixed (and the
// rest of btree_info in a root).
void btn_reinit(btree_node_t* n, uint16_t flags, uint16_t level);
