// For tests that put objects of their own under the volume's object type on a formatted
// container, without the volume layer: a volume table that answers as for a container with no
// mounted volume, registered so that format and mount run.
#pragma once

#include "container/core/peer_ops.h"

inline void register_volume_stand_in() {
  static const nx_volume_ops k_stand_in = {
      [](const obj_t*) -> uint64_t { return 1; },
      [](const obj_t*) { return false; },
      [](obj_t*, uint64_t**, pthread_mutex_t**) { return 45; },
      [](obj_t*) -> spaceman_fs* { return nullptr; },
      [](nx_t*, uint64_t, uint64_t*) { return 45; },
      [](nx_t*, uint64_t) { return 45; },
      [](nx_t*, uint64_t) { return 45; },
      [](obj_t*) -> crypto_hash_entry* { return nullptr; },
  };
  nx_volume_ops_register(&k_stand_in);
}
