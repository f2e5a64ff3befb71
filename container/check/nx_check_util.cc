/*
 * Gives the container checks guarded access to the space manager and to raw blocks. A view holds a
 * reference to the space manager object from sm_view_get until sm_view_release, and pointers from
 * sm_array are valid only that long. Objects from read_phys are the caller's to release.
 */
#include <cstring>

#include "container/check/nx_check_internal.h"
#include "container/core/corruption.h"
#include "container/core/obj_type_desc.h"
#include "container/core/peer_ops.h"
#include "container/space/glue/space_glue.h"
#include "platform/base/errors.h"

namespace nx_check_detail {

int sm_view_get(nx_t* nx, sm_view* v) {
  spaceman_handle_t* sm = nullptr;
  int err = spaceman_get(nx, &sm);
  if (err) return err;
  v->obj = spaceman_handle_obj(sm);
  v->sm = static_cast<spaceman_phys*>(v->obj->o_buf);
  v->size = v->obj->o_size;
  v->xid = obj_get_xid(v->obj);
  if (v->sm == nullptr || v->size < sizeof(spaceman_phys)) {
    obj_release(v->obj);
    v->obj = nullptr;
    return nx_corruption_detected();
  }
  return 0;
}

void sm_view_release(sm_view* v) {
  if (v->obj) obj_release(v->obj);
  v->obj = nullptr;
  v->sm = nullptr;
}

const void* sm_array(const sm_view& v, uint64_t offset, uint64_t count, uint64_t elem) {
  if (offset > v.size || elem == 0) return nullptr;
  // Dividing the remaining bytes avoids an overflowing product. With size 4096, offset 4000 and
  // 8-byte elements, 12 fit and 13 give null.
  if (count > (v.size - offset) / elem) return nullptr;
  return reinterpret_cast<const uint8_t*>(v.sm) + offset;
}

int read_phys(nx_t* nx, uint32_t type, uint64_t paddr, uint32_t size, obj_t** out) {
  *out = nullptr;
  if (paddr == 0 || paddr >= nx->nx_sb->nx_block_count) return ORV_ENXIO;
  // Type 0 reads a block without an object header, such as a bitmap; other types need a descriptor
  // row.
  if (type == 0) {
    return obj_get(nx->nx_cache, OBJ_PHYSICAL | OBJ_NOHEADER | OBJ_GET_RAW, paddr, nullptr, nullptr,
                   size, nullptr, 0, 0, 0, out);
  }
  obj_type_desc d;
  int err = obj_type_desc_get_row(type, &d);
  if (err) return err;
  return obj_get(nx->nx_cache, OBJ_PHYSICAL, paddr, &d, nullptr, size, nullptr, 0, 0, 0, out);
}

uint64_t count_clear_bits(const void* buf, uint32_t block_size, uint64_t bits) {
  const uint64_t max_bits = static_cast<uint64_t>(block_size) * 8;
  if (bits > max_bits) bits = max_bits;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  uint64_t set = 0;
  uint64_t whole = bits / 64;
  for (uint64_t w = 0; w < whole; w++) {
    uint64_t word;
    memcpy(&word, p + w * 8, 8);
    set += static_cast<uint64_t>(__builtin_popcountll(word));
  }
  // Masks off bits past the end: for 70 bits, one whole word is counted and then the low 6 bits of
  // the next.
  uint64_t rest = bits % 64;
  if (rest) {
    uint64_t word;
    memcpy(&word, p + whole * 8, 8);
    set += static_cast<uint64_t>(__builtin_popcountll(word & ((1ull << rest) - 1)));
  }
  return bits - set;
}

}  // namespace nx_check_detail
