// nx_check_recent_sanity: re-reads what the last seven transactions wrote.
#include <cstring>

#include "container/check/nx_check.h"
#include "container/check/nx_check_internal.h"
#include "container/check/nx_check_volumes.h"
#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_type_desc.h"
#include "container/layout/omap_phys.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/space/manager/spaceman_types.h"
#include "platform/base/errors.h"

using namespace nx_check_detail;

namespace {

using ll = long long;

// Logs without counting, since this check stops at the first error.
#define RE(...) nxlog_error("nx_check_recent_sanity", __LINE__, __VA_ARGS__)

// Reads one CAB or CIB, handing its type's open check the device and the index the block should
// have there. On success the caller must release *out; the early errors leave it null.
int read_checked(nx_t* nx, uint32_t type, uint64_t paddr, const spaceman_phys* sm, uint32_t dev,
                 uint32_t index, obj_t** out) {
  *out = nullptr;
  // Refuses block 0 and addresses past the end before the cache is asked: with 8192 blocks, 8191
  // is the last one accepted.
  if (paddr == 0 || paddr >= nx->nx_sb->nx_block_count) return ORV_ENXIO;
  obj_type_desc d;
  int err = obj_type_desc_get_row(type, &d);
  if (err) return err;
  spaceman_obj_open_param p{sm, dev, index};
  return obj_get(nx->nx_cache, OBJ_PHYSICAL, paddr, &d, &p, sm->sm_block_size, nullptr, 0, 0, 0,
                 out);
}

// Without CABs, the device's address array names the CIBs directly and each is read. With CABs,
// the array names those instead: each CAB is read, but its CIBs only if the CAB is newer than T.
int recent_chunks(nx_t* nx, const sm_view& v, uint32_t dev, uint64_t T) {
  const spaceman_phys* sm = v.sm;
  const spaceman_device& d = sm->sm_dev[dev];
  const uint32_t B = sm->sm_block_size;
  // CIB addresses per CAB block: (4096 - 40) / 8 = 507 for 4096-byte blocks. The guard keeps the
  // unsigned subtraction from wrapping for a tiny block size.
  const uint64_t ipc = B >= 40 ? (B - 40) / 8 : 0;
  if (d.sm_cib_count == 0 || ipc == 0) return 0;
  const auto* addrs =
      static_cast<const uint8_t*>(sm_array(v, d.sm_addr_offset, spaceman_dev_addr_count(d), 8));
  // Null means the array does not lie inside the space manager object, so the copies below would
  // read past it.
  if (addrs == nullptr) return ORV_EINVAL;
  if (d.sm_cab_count == 0) {
    for (uint32_t j = 0; j < d.sm_cib_count; j++) {
      uint64_t a;
      memcpy(&a, addrs + 8 * j, 8);
      obj_t* o = nullptr;
      int err = read_checked(nx, OBJ_TYPE_SPACEMAN_CIB, a, sm, dev, j, &o);
      if (err) {
        RE("unable to read cib %lld @ %lld: %d\n", (ll)j, (ll)a, err);
        return err;
      }
      // Nothing is looked at here: reading the block with its open check is the whole test.
      obj_release(o);
    }
    return 0;
  }
  for (uint32_t k = 0; k < d.sm_cab_count; k++) {
    uint64_t ca;
    memcpy(&ca, addrs + 8 * k, 8);
    obj_t* cab = nullptr;
    int err = read_checked(nx, OBJ_TYPE_SPACEMAN_CAB, ca, sm, dev, k, &cab);
    if (err) {
      RE("unable to read cab %d @ %lld: %d\n", (int)k, (ll)ca, err);
      return err;
    }
    if (obj_get_xid(cab) > T) {
      const auto* c = static_cast<const cib_addr_block*>(cab->o_buf);
      uint32_t n = c->cab_cib_count;
      // The stored count is cut to what the block can hold, or the loop would read addresses
      // beyond the buffer.
      if (n > (cab->o_size - 40) / 8) n = (cab->o_size - 40) / 8;
      for (uint32_t s = 0; s < n; s++) {
        // The CIB's index within the whole device, which the open check is given: slot 3 of CAB 2
        // is 2 * 507 + 3 = 1017.
        uint64_t j = (uint64_t)k * ipc + s;
        uint64_t a;
        memcpy(&a, &c->cab_cib_addr[s], 8);
        obj_t* o = nullptr;
        err = read_checked(nx, OBJ_TYPE_SPACEMAN_CIB, a, sm, dev, (uint32_t)j, &o);
        if (err) {
          RE("unable to read cib %lld @ %lld: %d\n", (ll)j, (ll)a, err);
          obj_release(cab);
          return err;
        }
        obj_release(o);
      }
    }
    obj_release(cab);
  }
  return 0;
}

}  // namespace

// Handed to tree_check_recent_sanity for the mapping tree; it reads the object that a recent
// mapping names. A return of 0 means the object was read or the mapping was skipped.
int omap_recent_sanity_callback(void* owner, void* ctx, uint64_t T, const void* key, uint32_t klen,
                                const void* val, uint32_t vlen) {
  // The sizes must match exactly before the fixed-size copies below, which would otherwise read
  // past a short key or value.
  if (klen != sizeof(omap_key) || vlen != sizeof(omap_val)) return ORV_EINVAL;
  omap_key k;
  omap_val v;
  memcpy(&k, key, sizeof k);
  memcpy(&v, val, sizeof v);
  // T itself is not recent: with T = 93, a mapping of xid 93 is skipped and one of 94 is read.
  // Deleted and encrypted mappings are skipped at any age.
  if (k.ok_xid <= T || (v.ov_flags & (OV_DELETED | OV_ENCRYPTED))) return 0;
  // ctx is the container; the tree's owner is the volume, or none (or the container object)
  // for the container's own map.
  nx_t* nx = static_cast<nx_t*>(ctx);
  obj_cache_t* oc = nx->nx_cache;
  obj_t* vol = static_cast<obj_t*>(owner);
  if (vol == &nx->nx_obj) vol = nullptr;
  // The mapping already gives the xid, address and size, so exactly that version is asked for. An
  // object stored without a header must be flagged as such.
  uint32_t flags = OBJ_GET_EXACT_XID | OBJ_GET_RAW | ((v.ov_flags & OV_NOHEAD) ? OBJ_NOHEADER : 0);
  obj_t* o = nullptr;
  int err =
      obj_get(oc, flags, k.ok_oid, nullptr, nullptr, v.ov_size, vol, k.ok_xid, v.ov_paddr, 0, &o);
  if (err) {
    nxlog_error("omap_recent_sanity_callback", __LINE__,
                "check of oid:xid %lld:%lld  size %d paddr 0x%llx flags 0x%x failed: %d\n",
                (ll)k.ok_oid, (ll)k.ok_xid, (int)v.ov_size, (unsigned long long)v.ov_paddr,
                v.ov_flags, err);
    return err;
  }
  obj_release(o);
  return 0;
}

// owner serves only to find the container; the trees are opened with the map's own o_owner.
int nx_check_recent_sanity_omap(obj_t* owner, obj_t* omap, uint64_t T) {
  nx_t* nx = owner->o_cache->oc_nx;
  const auto* om = static_cast<const omap_phys*>(omap->o_buf);
  if (om->om_tree_oid != 0) {
    btree_node_t* t = nullptr;
    int err = tree_get(nx_tree_store(nx), omap->o_owner, om->om_tree_type, om->om_tree_oid, 0, 0, 0,
                       OBJ_TYPE_OMAP, omap_key_cmp, 0, &t);
    if (err) {
      nxlog_error("nx_check_recent_sanity_omap", __LINE__, "unable to get omap tree: %d\n", err);
      return err;
    }
    // A root not newer than T leaves err at 0 and the tree unwalked. The tree is released before
    // err is tested, so a failure does not leak it.
    if (t->xid > T) err = tree_check_recent_sanity(t, T, omap_recent_sanity_callback, nx);
    nx_tree_release(t);
    if (err) return err;
  }
  if (om->om_snapshot_tree_oid != 0) {
    btree_node_t* s = nullptr;
    int err = tree_get(nx_tree_store(nx), omap->o_owner, om->om_snapshot_tree_type,
                       om->om_snapshot_tree_oid, 0, 0, 0, OBJ_TYPE_OMAP_SNAPSHOT,
                       tree_key_cmp_for_subtype(OBJ_TYPE_OMAP_SNAPSHOT), 0, &s);
    if (err) {
      nxlog_error("nx_check_recent_sanity_omap", __LINE__, "unable to get omap snapshot tree: %d\n",
                  err);
      return err;
    }
    // No callback is passed: snapshot records get no check of their own here, unlike mappings.
    if (s->xid > T) err = tree_check_recent_sanity(s, T, nullptr, nullptr);
    nx_tree_release(s);
    if (err) return err;
  }
  return 0;
}

// Goes from the space manager to the container's object map and then to the volumes; a later stage
// runs only if the earlier ones succeeded.
int nx_check_recent_sanity(nx_t* nx) {
  sm_view v;
  int err = sm_view_get(nx, &v);
  if (err) {
    RE("unable to get spaceman: %d\n", err);
    return err;
  }
  // Transactions above T count as recent: xid 100 gives T = 93, so 94 to 100, seven in all. Below
  // 8 the subtraction is avoided and T is 0, which makes every nonzero xid recent.
  const uint64_t T = v.xid >= 8 ? v.xid - 7 : 0;
  if (v.sm->sm_block_size != nx->nx_sb->nx_block_size) {
    RE("spaceman block size %d doesn't match nx superblock block size %d\n",
       (int)v.sm->sm_block_size, (int)nx->nx_sb->nx_block_size);
    err = nx_corruption_detected();
  }
  // An error from the block size test above keeps this loop from starting, so no block is read
  // using a size that disagrees with the superblock.
  for (uint32_t dev = 0; dev < SD_COUNT && err == 0; dev++) err = recent_chunks(nx, v, dev, T);
  sm_view_release(&v);
  if (err) return err;
  if (nx->nx_sb->nx_omap_oid != 0) {
    obj_type_desc d;
    uint32_t flags = OBJ_PHYSICAL;
    err = obj_type_desc_lookup(OBJ_TYPE_OMAP | OBJ_PHYSICAL, &flags, &d);
    obj_t* om = nullptr;
    if (err == 0)
      err = obj_get(nx->nx_cache, OBJ_PHYSICAL, nx->nx_sb->nx_omap_oid, &d, nullptr, 0, nullptr, 0,
                    0, 0, &om);
    if (err) {
      RE("unable to get omap: %d\n", err);
      return err;
    }
    // A map object not newer than T is opened but its trees are left alone.
    if (obj_get_xid(om) > T) {
      err = nx_check_recent_sanity_omap(&nx->nx_obj, om, T);
      if (err) RE("omap check failed with error: %d\n", err);
    }
    obj_release(om);
    if (err) return err;
  }
  return nx_check_recent_sanity_volumes(nx, T);
}
