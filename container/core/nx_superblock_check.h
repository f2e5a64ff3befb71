// Sanity checks of container superblocks and checkpoint map blocks.
//
// nx_superblock_sanity_check: 22 for a buffer below 2048 bytes, 92 for a bad checksum
//   (verified for checkpoint copies, and for block 0 when the buffer is one container block),
//   79 for a wrong magic, 92 when any field test fails, else 0. `checkpoint` is set for copies
//   read from the descriptor area: they must name a checkpoint run.
// checkpoint_map_validate: 0 or 92 (nothing logged) for one map block of the checkpoint that
//   `sb` describes; `paddr` is the block's address, `last` whether it must be the last map.
//   The map buffer must hold nx_block_size bytes of `sb` (the caller checks that).
// nx_checkpoint_superblock_agrees_with_main_superblock: compares the geometry of a checkpoint
//   copy with block 0, logging each difference; true when they agree.
// The functions only read their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/core/nx_superblock.h"

int nx_superblock_sanity_check(const void* buf, size_t size, bool checkpoint);
int checkpoint_map_validate(const nx_superblock* sb, const void* map, uint64_t paddr, bool last);
bool nx_checkpoint_superblock_agrees_with_main_superblock(const nx_superblock* main_sb,
                                                          const nx_superblock* cp_sb);
