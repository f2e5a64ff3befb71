// Mount-free look-ups: find the newest checkpoint, and objects it names, straight from a
// device. They use only dev_read and dev_block_size and never write.
//
// checkpoint_find_first: reads block 0 into `buf` (one device block), checks it, then returns
//   the index of the block with the lowest o_xid of the descriptor ring (area 0) or data ring
//   (area 1); -1 when block 0 is unreadable or bad, or the ring is empty.
// find_latest_superblock: fills `out` (one block) with the superblock copy of the newest
//   usable checkpoint and returns its block address; 0 when there is none. Walking back from
//   the newest descriptor block (at most one round), a copy that fails its checks, disagrees
//   with block 0, is not the last block of its own run, or whose map blocks do not validate
//   is passed over (logged), so a damaged newest checkpoint yields the one before it.
// checkpoint_map_search: looks through the checkpoint maps of `sb` (a checkpoint copy) for the
//   first mapping that matches type word, oid and volume oid (0 = any); 0 with *out filled,
//   2 when nothing matches, 92 for a damaged map, or the read error.
// find_latest_spaceman / find_latest_omap: the space manager or an object map of the newest
//   checkpoint, in a buffer the caller frees with acct_free(buffer, *out_size); NULL (and
//   *out_addr 0) on any failure. The omap selector is ~0 for the container's map, which is
//   a physical object read at nx_omap_oid, a volume index below nx_max_file_systems, or else
//   a volume oid; a volume's map is searched for in the checkpoint maps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/core/dev.h"
#include "container/core/nx_superblock.h"

#define CHECKPOINT_AREA_DESC 0
#define CHECKPOINT_AREA_DATA 1

int64_t checkpoint_find_first(dev_handle_t* dev, void* buf, int area);
uint64_t find_latest_superblock(dev_handle_t* dev, void* out);
int checkpoint_map_search(dev_handle_t* dev, const nx_superblock* sb, uint32_t type, uint64_t oid,
                          uint64_t fs_oid, checkpoint_mapping* out);
void* find_latest_spaceman(dev_handle_t* dev, uint64_t* out_addr, size_t* out_size);
void* find_latest_omap(dev_handle_t* dev, uint64_t selector, uint64_t* out_addr, size_t* out_size);
