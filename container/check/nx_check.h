// Consistency checks of a mounted container. Neither repairs anything.
//
// nx_check walks everything the container layer owns: the space manager against the
// superblock and against its chunk-info address blocks, chunk-info blocks, chunk bitmaps,
// internal-pool bitmap and free queues; the reaper and its reap lists; the container's object
// map. Every failed comparison is logged as a warning ("nx_check:<line>: ...",
// "nx_check_reaper:..." for the reaper, "nx_check_omap:..." for object maps) and counted; the
// walk goes on. It returns 0 when nothing failed, 22 when something did, or the error of a read
// that stops it (space manager, reaper, a reap list, the container's object map or its trees).
// Volumes are not part of this library yet: a used volume slot is only noted, not checked.
//
// nx_check_omap checks one object map (its mapping and snapshot trees) against the
// space-manager xid, adding its failures to *errors; it returns 0 or the error of getting one
// of its trees (already counted).
//
// nx_check_recent_sanity re-reads only what the last seven transactions wrote (CABs and CIBs
// with their open checks, the container's object map and the objects its recent mappings
// name) and returns the first error, so that a mount can fall back to an older checkpoint.
#pragma once

#include <cstdint>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"

int nx_check(nx_t* nx);
int nx_check_omap(obj_t* owner, obj_t* omap, uint64_t sm_xid, uint64_t* errors);
int nx_check_recent_sanity(nx_t* nx);
int nx_check_recent_sanity_omap(obj_t* owner, obj_t* omap, uint64_t threshold);
int omap_recent_sanity_callback(void* owner, void* ctx, uint64_t threshold, const void* key,
                                uint32_t klen, const void* val, uint32_t vlen);
