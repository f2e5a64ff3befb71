/*
 * An in-memory object map for tests, which keeps its mappings in the container's doubles_state
 * under the key owner, oid and xid. Callers reach it through the registered map table and
 * checkpoint row. Look-up, set and delete hold doubles_mutex() throughout, and delete also returns
 * the blocks through the space table.
 */
#include "container/core/nx.h"
#include "container/core/peer_ops.h"
#include "container/core/testing/peer_doubles.h"
#include "platform/base/errors.h"

// The map operations, reached only through the map table and the checkpoint row (registered
// below).
namespace {

doubles_state& st(obj_t* owner) { return doubles_for(owner->o_cache->oc_nx); }

int double_omap_get(obj_t* owner, uint32_t, uint64_t, obj_t** out) {
  nx_t* nx = owner->o_cache->oc_nx;
  obj_type_desc d;
  obj_type_desc_lookup(OBJ_TYPE_OMAP, nullptr, &d);
  return obj_get(nx->nx_cache, OBJ_PHYSICAL, nx->nx_sb->nx_omap_oid, &d, nullptr, 0, nullptr, 0, 0,
                 0, out);
}

int double_omap_lookup(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t* paddr, uint32_t* size,
                       uint64_t* map_xid) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  auto& m = st(owner).omap;
  // Finds the newest mapping not later than xid: upper_bound gives the first key beyond it, and
  // the entry before that is the candidate. With mappings at xid 3 and 7, a look-up at 5 stops at
  // 7 and steps back to 3. An xid of 0 asks for the newest.
  auto it = m.upper_bound({owner, oid, xid ? xid : ~0ull});
  if (it == m.begin()) return ORV_ENOENT;
  --it;
  // The entry before may belong to a smaller oid or another owner, which means that this oid has
  // no mapping old enough.
  if (std::get<0>(it->first) != owner || std::get<1>(it->first) != oid) return ORV_ENOENT;
  *paddr = it->second.first;
  if (size) *size = it->second.second;
  if (map_xid) *map_xid = std::get<2>(it->first);
  return 0;
}

int double_omap_set(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
                    uint32_t, uint64_t) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_state& s = st(owner);
  // A test can set an error here, which is returned before anything is stored or counted.
  if (s.fail_omap_set) return s.fail_omap_set;
  s.omap[{owner, oid, xid}] = {paddr, size};
  s.omap_sets++;
  return 0;
}

int double_omap_delete(obj_t* owner, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size,
                       uint32_t, uint64_t tx_xid) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_state& s = st(owner);
  // In this mode a delete just checks that the mapping exists; the mapping stays and its blocks
  // are not freed.
  if (s.omap_keep_old) return s.omap.count({owner, oid, xid}) ? 0 : ORV_ENOENT;
  if (s.omap.erase({owner, oid, xid}) == 0) return ORV_ENOENT;
  s.omap_deletes++;
  // The byte size is rounded up to whole blocks of 4096: 4096 gives 1, 4097 gives 2.
  return nx_space().free(owner, paddr, (size + 4095) / 4096, tx_xid);
}

int double_omap_checkpoint_traverse(obj_t*, tx_record_t*, obj_t*, int) { return 0; }
int double_omap_checkpoint_fixup(obj_t*, obj_t* map) {
  std::lock_guard<std::recursive_mutex> guard(doubles_mutex());
  doubles_for(map->o_cache->oc_nx).fixups.emplace_back(OBJ_TYPE_OMAP, nullptr);
  return 0;
}

const nx_omap_ops k_omap_double = {double_omap_get, double_omap_lookup, double_omap_set,
                                   double_omap_delete};
int omap_traverse_row(nx_t*, obj_t* owner, tx_record_t* ctx, obj_t* map, int op) {
  return double_omap_checkpoint_traverse(owner, ctx, map, op);
}
int omap_fixup_row(nx_t*, obj_t* owner, obj_t* map) {
  return double_omap_checkpoint_fixup(owner, map);
}

}  // namespace

void doubles_register_omap() {
  nx_omap_ops_register(&k_omap_double);
  obj_checkpoint_register(OBJ_TYPE_OMAP, omap_traverse_row, omap_fixup_row);
}
