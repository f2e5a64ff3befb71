// On-disk layout of the object map: the map object (omap_phys) and the 16-byte keys and
// values of its mapping tree. Little-endian; the structs are the exact byte layout on a
// little-endian host.
#pragma once

#include <cstdint>

#include "container/layout/obj_phys.h"

// om_flags
#define OMAP_NO_SNAPSHOTS 0x1u

// ov_flags
#define OV_DELETED 0x1u
#define OV_SAVED 0x2u
#define OV_ENCRYPTED 0x4u
#define OV_NOHEAD 0x8u
#define OV_FLAGS_VALID_MASK 0xfu

struct omap_phys {
  obj_phys om_o;
  uint32_t om_flags;
  uint32_t om_snap_count;
  uint32_t om_tree_type;
  uint32_t om_snapshot_tree_type;
  uint64_t om_tree_oid;
  uint64_t om_snapshot_tree_oid;
  uint64_t om_most_recent_snap;
  uint64_t om_pending_revert_min;
  uint64_t om_pending_revert_max;
};
static_assert(sizeof(omap_phys) == 88, "omap_phys is 88 bytes");

struct omap_key {
  uint64_t ok_oid;
  uint64_t ok_xid;
};
struct omap_val {
  uint32_t ov_flags;
  uint32_t ov_size;
  uint64_t ov_paddr;
};
static_assert(sizeof(omap_key) == 16 && sizeof(omap_val) == 16, "16-byte keys and values");

// Creation record of the object-map kind (its init parameter).
struct omap_create_params {
  uint32_t om_flags;
  uint32_t om_tree_type;
  uint32_t om_snapshot_tree_type;
};

// The reap state of a map being destroyed: phase, then the last key handled.
#define OMAP_REAP_PHASE_START 0u
#define OMAP_REAP_PHASE_MAPPINGS 1u
#define OMAP_REAP_PHASE_TREES 2u
#define OMAP_REAP_PHASE_DONE 0xffffffffu
struct omap_reap_state {
  uint32_t phase;
  uint32_t pad;
  omap_key last;
};
