// The space-manager sections of nx_check. Each adds its failures to `errors` and logs them
// through nxlog_warning with the "nx_check" prefix.
#pragma once

#include <cstdint>

#include "container/check/nx_check_internal.h"

namespace nx_check_detail {

// Geometry of the space manager against the superblock and its own block size.
void check_sm_geometry(nx_t* nx, const sm_view& v, uint64_t& errors);
// IP bitmap blocks and the pool's free list; returns the free IP blocks by the bitmap.
uint64_t check_ip_bitmap(nx_t* nx, const sm_view& v, uint64_t& errors);
// Free queue q (0 IP, 1 main, 2 fast): its tree and entries; *sum gets the entries' blocks.
int check_free_queue(nx_t* nx, const sm_view& v, uint32_t q, uint64_t& errors, uint64_t* sum);
// CABs, CIBs, chunk infos and chunk bitmaps of one device; adds its chunks without a bitmap.
void check_chunks(nx_t* nx, const sm_view& v, uint32_t dev, uint64_t& errors, uint64_t* bitmapless);

}  // namespace nx_check_detail
