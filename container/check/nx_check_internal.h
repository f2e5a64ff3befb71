// Helpers shared by the container checks: bounded views of the space manager's variable
// arrays, object reads through the cache, tree access.
#pragma once

#include <cstdint>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"
#include "container/layout/spaceman_phys.h"
#include "container/tree/tree.h"

namespace nx_check_detail {

// The space manager object and its on-disk body, with the size of that body.
struct sm_view {
  obj_t* obj = nullptr;
  spaceman_phys* sm = nullptr;
  uint32_t size = 0;
  uint64_t xid = 0;  // effective xid
};

// Gets the space manager (0, or the error of spaceman_get).
int sm_view_get(nx_t* nx, sm_view* v);
void sm_view_release(sm_view* v);

// A pointer to `count` elements of `elem` bytes at `offset` of the space manager, or null
// when the array does not lie inside the object.
const void* sm_array(const sm_view& v, uint64_t offset, uint64_t count, uint64_t elem);

// Reads an object through the cache: physical CAB (6), CIB (7), or a raw block without
// header (type 0). The reference is the caller's to release.
int read_phys(nx_t* nx, uint32_t type, uint64_t paddr, uint32_t size, obj_t** out);

// Clear bits among the first `bits` bits of a bitmap block.
uint64_t count_clear_bits(const void* buf, uint32_t block_size, uint64_t bits);

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

}  // namespace nx_check_detail
