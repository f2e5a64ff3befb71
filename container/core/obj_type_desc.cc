// The object-type descriptor table and its look-ups.
#include "container/core/obj_type_desc.h"

#include <mutex>

#include "platform/base/errors.h"

namespace {

// Guards g_table. The entry points copy rows in or out while holding it, so no pointer to a row
// outlives the lock.
std::mutex g_table_mutex;

#define OTD_ROW(t) \
  { t, 0, OBJ_DEFAULT_PHYS_SIZE, 0, nullptr, nullptr, nullptr, nullptr }

obj_type_desc g_table[] = {
    OTD_ROW(OBJ_TYPE_FS),           OTD_ROW(OBJ_TYPE_BTREE_NODE),
    OTD_ROW(OBJ_TYPE_MTREE),        OTD_ROW(OBJ_TYPE_NX_SUPERBLOCK),
    OTD_ROW(OBJ_TYPE_NX_REAPER),    OTD_ROW(OBJ_TYPE_NX_REAP_LIST),
    OTD_ROW(OBJ_TYPE_OMAP),         OTD_ROW(OBJ_TYPE_SPACEMAN),
    OTD_ROW(OBJ_TYPE_SPACEMAN_CAB), OTD_ROW(OBJ_TYPE_SPACEMAN_CIB),
};

// Callers must hold g_table_mutex for as long as they use the returned row. Code 2 has no row of
// its own, so searching for it gives null.
obj_type_desc* find_row(uint32_t code) {
  for (auto& row : g_table)
    if (row.otd_type == code) return &row;
  return nullptr;
}

}  // namespace

extern "C" int obj_type_desc_lookup(uint32_t type_word, uint32_t* flags, obj_type_desc* desc) {
  uint32_t code = type_word & OBJ_TYPE_MASK;
  if (code == OBJ_TYPE_SPACEMAN_CAB || code == OBJ_TYPE_SPACEMAN_CIB) return ORV_EINVAL;
  uint32_t row_code = code == OBJ_TYPE_BTREE ? OBJ_TYPE_BTREE_NODE : code;
  // Working on a copy lets the type field become 2 below without touching the shared type-3 row.
  obj_type_desc copy;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    const obj_type_desc* row = find_row(row_code);
    if (!row) return ORV_EINVAL;
    copy = *row;
  }
  if (code == OBJ_TYPE_BTREE) copy.otd_type = OBJ_TYPE_BTREE;
  if (desc) *desc = copy;
  // ORed in rather than assigned, so the caller must initialise *flags; bits already set there
  // stay.
  if (flags) *flags |= (type_word & OBJ_TYPE_FLAGS_MASK) | (copy.otd_type & OBJ_TYPE_FLAGS_MASK);
  return 0;
}

extern "C" int obj_type_desc_get_row(uint32_t type, obj_type_desc* desc) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  const obj_type_desc* row = find_row(type & OBJ_TYPE_MASK);
  if (!row) return ORV_EINVAL;
  if (desc) *desc = *row;
  return 0;
}

extern "C" int obj_type_desc_register(const obj_type_desc* in) {
  if (!in || in->otd_mem_size == 0) return ORV_EINVAL;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  // The type is matched unmasked, so a descriptor with flag bits in otd_type finds no row.
  obj_type_desc* row = find_row(in->otd_type);
  if (!row) return ORV_EINVAL;
  row->otd_mem_size = in->otd_mem_size;
  row->otd_init = in->otd_init;
  row->otd_open = in->otd_open;
  row->otd_close = in->otd_close;
  row->otd_reap = in->otd_reap;
  return 0;
}
