// omap_find_next_snapshot_xid: the least live snapshot xid of an owner's object map above a
// given xid. The snapshot tree maps u64 xid -> {u32 flags, u32 pad, u64 oid}; records
// marked deleted are skipped. 2 when there is none (also for a map without snapshots or
// without a snapshot tree). The walk is bounded by the tree's own records.
#include <cstring>

#include "container/core/nxlog.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/tree/tree.h"
#include "platform/base/errors.h"

namespace {
constexpr uint32_t kSnapDeleted = 0x1;
}

int omap_find_next_snapshot_xid(obj_t* owner, uint64_t xid, uint64_t* out_xid) {
  obj_t* map = nullptr;
  int err = omap_get(owner, 0, 0, &map);
  if (err) {
    NXLOG_ERROR("unable to get omap: %d\n", err);
    return err;
  }
  omap_state* s = omap_of(map);
  pthread_mutex_lock(&s->om_lock);
  const omap_phys* om = s->om;
  btree_node_t* t = nullptr;
  if ((om->om_flags & OMAP_NO_SNAPSHOTS) || om->om_snapshot_tree_oid == 0) {
    err = ORV_ENOENT;
  } else {
    err = tree_get(nx_tree_store(owner->o_cache->oc_nx), map->o_owner, om->om_snapshot_tree_type,
                   om->om_snapshot_tree_oid, 0, 0, 0, OBJ_TYPE_OMAP_SNAPSHOT,
                   tree_key_cmp_for_subtype(OBJ_TYPE_OMAP_SNAPSHOT), 0, &t);
    if (err) NXLOG_ERROR("unable to get snapshot tree: %d\n", err);
  }
  uint64_t cur = xid;
  while (!err) {
    uint64_t key = cur;
    uint8_t val[16] = {};
    uint32_t klen = 8, vlen = sizeof val;
    err = tree_lookup_gt(t, 0, &key, &klen, sizeof key, val, &vlen, nullptr);
    if (err) {
      if (err != ORV_ENOENT) NXLOG_ERROR("error searching snapshot tree: %d\n", err);
      break;
    }
    if (key <= cur) {  // a tree that does not advance: damaged order
      err = ORV_EINVAL;
      break;
    }
    uint32_t flags = 0;
    if (vlen >= 4) memcpy(&flags, val, 4);
    if (!(flags & kSnapDeleted)) {
      *out_xid = key;
      break;
    }
    cur = key;
  }
  nx_tree_release(t);
  pthread_mutex_unlock(&s->om_lock);
  obj_release(map);
  return err;
}
