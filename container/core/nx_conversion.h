// Hooks of an in-place conversion, handed to nx_format.
//
// With hooks, the space manager places the container's first metadata (checkpoint areas,
// internal pool and its bitmaps) at the blocks the free-block search answers, and takes the
// initial allocation state of every block from the bitmap reader, so that the new container
// never writes over blocks that the old file system still uses. Blocks the search handed out
// and block 0 are allocated as well.
//
//   find_free(ctx, count, out first): a run of `count` free container blocks; 0 or an error.
//   read_bitmap(ctx, first, count, bits): bit i (least significant first within each byte)
//     is block first + i, 1 meaning allocated; the caller gives (count + 7) / 8 zeroed bytes.
//
// A record whose functions are both null asks only for the conversion behaviour (block 0 is
// left to nx_conversion_complete).
#pragma once

#include <cstdint>

struct nx_conversion_hooks {
  void* ctx;
  int (*find_free)(void* ctx, uint64_t count, uint64_t* out_first);
  int (*read_bitmap)(void* ctx, uint64_t first, uint64_t count, uint8_t* bits);
};
