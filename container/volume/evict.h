// Physical extent look-up, eviction of file data out of a blocked-out range, and the clean-up
// of copies no extent took.
//
// While the container blocks out a physical range (nx_blocked_out_prange), fs_evict_dstreams
// moves every file-data block inside it: each FileExtent touching the range is cut so that
// the touched blocks live on new blocks. Blocks shared by several streams move once: the
// container-wide eviction mapping tree (nx_evict_mapping_tree_oid: old block -> new block,
// count) remembers each copied run, and later extents over the same blocks take the same
// copy. fs_clear_zero_ref_extents frees copies that no extent took (also at the next
// read-write mount after an interrupted block-out).
//
// Results: 0; 2 nothing found; errors of the tree, space and transaction layers as they come.
#pragma once

#include <cstdint>

#include "container/tree/btree.h"

struct velk_t;
struct nx_t;

// The first PhysExtent record overlapping [block, block + length): *key in: the block with type
// 2 in the top 4 bits, out: the record's key; val (20 bytes) in: the length in its first
// field, out: the record's value. 2 when none.
int find_first_overlapping_phys_extent(btree_node_t* tree, uint64_t* key, uint8_t val[20]);

int evict_map_key_cmp(void* owner, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                      int* result);
// The mapping covering old block b (2 when none).
int lookup_mapping(btree_node_t* map, uint64_t b, uint64_t* out_old, uint64_t* out_new,
                   uint64_t* out_count);

int fs_evict_dstreams(velk_t* velk);
int dstream_evict_range(velk_t* velk, uint64_t dstream_id);
int fs_clear_zero_ref_extents(velk_t* velk);
