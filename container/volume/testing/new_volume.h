// A volume for a test: added to a mounted container, its handle released, its oid kept for
// the mounts that follow.
#pragma once

#include <cstdint>

#include "container/core/obj_cache.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"

namespace velk_volume_testing {

// Adds a volume (format options o; null for the defaults) to the container nx and puts its oid
// into *oid. Returns what velk_newfs returned.
inline int NewVolume(nx_t* nx, const velk_format_options* o, uint64_t* oid) {
  velk_t* made = nullptr;
  const int err = velk_newfs(nx, o, &made);
  if (err) return err;
  *oid = made->velk_obj.o_oid;
  obj_release(&made->velk_obj);
  return 0;
}

}  // namespace velk_volume_testing
