// The checker's block-cache device: the raw device handle (fd_dev.h) with five of its
// operations (read, write, trim, close, set block size) replaced by versions that keep whole
// blocks in a purgeable cache (platform/cache), keyed by block address. The handle's cache
// word holds the cache; the raw operations table is remembered process-wide (all cached
// devices sit on the same raw layer).
//
// Reads take cached blocks until the first miss, then read every remaining block with one
// raw read and cache them; writes go through first and then replace (or, with
// CHK_NO_CACHE, drop) the cached copies; a trim drops the trimmed blocks; a new block size
// empties the cache. An allocation failure only leaves a block out of the cache. Raw errors
// come back unchanged. Single-threaded.
#pragma once

#include <stdint.h>

#include "container/core/dev.h"

int cached_dev_init(const char* path, int oflags, dev_handle_t** out);
int cached_dev_read_flags(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
                          struct crypto_hash_entry* crypto, uint32_t flags);
int cached_dev_write_flags(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
                           struct crypto_hash_entry* crypto, uint32_t flags);
// Wraps an already open handle (tests: a memory device). 0 or 12 / the cache's error.
int cached_dev_wrap(dev_handle_t* dev);
// Hits and misses of the handle's cache (zeros for an uncached handle).
void cached_dev_stats(dev_handle_t* dev, uint64_t* hits, uint64_t* misses);
