/*
 * Connects the space manager's formatting and checking routines to the object cache's type table.
 * Both open hooks share one routine that picks the check by kind.
 */
#include "container/space/manager/spaceman_types.h"

#include "container/core/corruption.h"
#include "container/core/obj_cache.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

int spaceman_obj_init(void* buf, uint32_t size, void* params) {
  if (!params) return ORV_EINVAL;
  return spaceman_phys_init(buf, size, *static_cast<const spaceman_geometry*>(params));
}

namespace {

int open_common(obj_t* o, void* params, bool cab) {
  // Without a cache the expected size is 0, so an open without a parameter then fails for any
  // non-empty object.
  const uint32_t bs = o->o_cache ? o->o_cache->oc_block_size : 0;
  if (!params) return o->o_size == bs ? 0 : nx_corruption_detected();
  const auto* p = static_cast<const spaceman_obj_open_param*>(params);
  // The device number and size are tested first, so the checks below get only a valid device and a
  // full block.
  if (p->dev >= SD_COUNT || o->o_size != p->sm->sm_block_size) return nx_corruption_detected();
  return cab ? spaceman_cab_check(p->sm, p->dev, p->index, o->o_buf, o->o_size)
             : spaceman_cib_check(p->sm, p->dev, p->index, o->o_buf, o->o_size);
}

}  // namespace

int spaceman_cab_obj_open(obj_t* o, void* params) { return open_common(o, params, true); }
int spaceman_cib_obj_open(obj_t* o, void* params) { return open_common(o, params, false); }

// If the second registration fails, the CAB row stays registered.
int spaceman_register_types() {
  obj_type_desc row{};
  row.otd_mem_size = sizeof(obj_t);
  row.otd_type = OBJ_TYPE_SPACEMAN_CAB;
  row.otd_open = spaceman_cab_obj_open;
  int err = obj_type_desc_register(&row);
  if (err) return err;
  row.otd_type = OBJ_TYPE_SPACEMAN_CIB;
  row.otd_open = spaceman_cib_obj_open;
  return obj_type_desc_register(&row);
}
