// Free extents of the main device, read straight from a space-manager buffer (as returned by
// find_latest_spaceman) and the chunk-info, chunk-info address and bitmap blocks it names.
//
// get_free_extents_info_from_spaceman reports every maximal free run as (ctx, first block,
// block count), in block order, adjacent runs of consecutive chunks merged. Results: 0, 22 for
// a NULL callback or a buffer too small for what it claims, 12 no memory, 92 for an
// inconsistent space manager, chunk-info block or chunk, or the device's read error. Every
// count and offset taken from the buffers is checked against the buffer and block sizes
// before use; nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/core/dev.h"

typedef void (*free_extent_fn)(void* ctx, uint64_t first, uint64_t count);

int get_free_extents_info_from_spaceman(dev_handle_t* dev, const void* sm_buf, size_t sm_size,
                                        free_extent_fn cb, void* ctx);
