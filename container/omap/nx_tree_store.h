// The node store of a container's trees: the object-cache store of the tree layer, with
// deletions of persistent trees queued on the container's reaper.
//
// One store lives per container object address for the life of the process (tree nodes
// keep a pointer to it), so the pointer returned stays valid.
#pragma once

#include "container/core/nx.h"
#include "container/tree/btree_store.h"

btree_store* nx_tree_store(nx_t* nx);
// Registers the object-type rows and comparators that the container's trees need (B-tree
// nodes, the object map, the reaper and reap lists). Idempotent.
void nx_trees_register();
// Gives back a tree handle obtained through the store.
void nx_tree_release(btree_node_t* t);
