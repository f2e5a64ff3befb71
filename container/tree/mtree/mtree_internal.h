// Helpers shared by the memory-tree source files (not part of the tree interface).
//
// The handle of an mtree is the btree_node_t at the start of its object's type-specific
// tail; the comparator given at create, get or fixup sits after it. The level and changes
// trees are got through the container's node store of the handle.
#pragma once

#include <cstdint>

#include "container/tree/mtree/mtree.h"

struct mtree_state {
  btree_node_t h;  // the tree handle: type 4, oid, store, owner
  tree_key_cmp_fn cmp;
};

namespace mtree_internal {

mtree_state* state_of(obj_t* o);
obj_t* obj_of(btree_node_t* mt);
uint32_t key_room(const mtree_phys* m);
uint32_t obj_storage_for(uint32_t mt_flags);
// Copies the object's identity (oid, xid, type, buffer, owner, store) into the handle.
void sync(obj_t* o);
// The changes tree (for change in txid when change is set) and level i (read).
int changes_tree(btree_node_t* mt, bool change, uint64_t txid, btree_node_t** out);
int level_tree(btree_node_t* mt, uint32_t i, btree_node_t** out);
// Room a tree needs for its keys (key) or values: the fixed size, else the recorded longest,
// never more than a node.
uint32_t tree_room(const btree_node_t* t, bool key);
// Prepares the mtree object for change in txid (it may move when physical).
int prepare(btree_node_t* mt, uint64_t txid);

// With the mtree locked exclusively: the freeze of the changes tree, the flush test run
// after each successful change, and the merge (budget 0: no limit).
int store_locked(btree_node_t* mt, uint64_t txid);
void check_ephemeral_locked(btree_node_t* mt, uint64_t txid);
int merge_locked(btree_node_t* mt, uint64_t budget, uint64_t txid);

}  // namespace mtree_internal
