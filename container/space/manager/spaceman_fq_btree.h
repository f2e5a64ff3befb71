// Free-queue trees on the B-tree layer: an ephemeral B-tree of subtype 9 (flags append-split,
// no-value-ok, ephemeral = 14), node size = block size, fixed 16-byte keys ordered by
// spaceman_fq_key_cmp and 8-byte counts, one-block entries stored without a value.
//
// The handle keeps the tree's root referenced for its lifetime. Errors of the tree layer are
// returned as they come (2 when a lookup finds nothing).
#pragma once

#include <cstdint>
#include <memory>

#include "container/space/manager/spaceman_env.h"
#include "container/tree/btree_store.h"

#define SPACEMAN_FQ_TREE_FLAGS 0x6u  // BTF_APPEND_SPLIT | BTF_NO_VALUE_OK; ephemeral added

// Registers spaceman_fq_key_cmp as the comparator of subtype 9 with the tree layer.
void spaceman_fq_register_cmp();

int spaceman_fq_btree_create(btree_store* store, void* owner, uint64_t xid,
                             std::unique_ptr<sm_fq_tree>* out);
int spaceman_fq_btree_open(btree_store* store, void* owner, uint64_t oid,
                           std::unique_ptr<sm_fq_tree>* out);
