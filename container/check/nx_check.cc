// nx_check and nx_check_recent_sanity: the walk order, the reaper, the object maps.
#include "container/check/nx_check.h"

#include <cstring>

#include "container/check/nx_check_internal.h"
#include "container/check/nx_check_spaceman.h"
#include "container/check/nx_check_volumes.h"
#include "container/core/nxlog.h"
#include "container/core/obj_type_desc.h"
#include "container/core/peer_ops.h"
#include "container/layout/omap_phys.h"
#include "container/omap/nx_tree_store.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "platform/base/errors.h"

using namespace nx_check_detail;

namespace {

using ll = long long;

// The whole word is compared, so an extra flag bit makes a type bad: 0x40000002 passes, 0x50000002
// does not.
bool tree_type_ok(uint32_t t) {
  return t == 0x40000002u || t == 0x40000004u || t == 0x80000002u || t == 0x80000004u;
}

// Fetches an object map by its physical address. The descriptor lookup takes flags by pointer, so
// the storage bits given to obj_get are taken from flags after that call. On success the caller
// holds a reference and must release it.
int get_omap_obj(nx_t* nx, uint64_t oid, obj_t** out) {
  obj_type_desc d;
  uint32_t flags = OBJ_PHYSICAL;
  int err = obj_type_desc_lookup(OBJ_TYPE_OMAP | OBJ_PHYSICAL, &flags, &d);
  if (err) return err;
  return obj_get(nx->nx_cache, flags & OBJ_TYPE_FLAGS_MASK, oid, &d, nullptr, 0, nullptr, 0, 0, 0,
                 out);
}

// Goes through the object's cache, so it works for whatever object owns the map, the container's
// own or another.
nx_t* owner_nx(obj_t* owner) { return owner->o_cache->oc_nx; }

// The reaper and its chain of reap lists. Returns 0 or the error that stops nx_check.
int nx_check_reaper(nx_t* nx, uint64_t& errors) {
// A comma expression, so it can stand as the unbraced body of an if. __LINE__ expands where the
// macro is used, which makes the logged line that of the failed comparison. It needs a variable
// named errors in scope.
#define RW(...) (nxlog_warning("nx_check_reaper", __LINE__, __VA_ARGS__), errors++)
  obj_t* ro = nullptr;
  int err = nx_reaper_get(nx, &ro);
  if (err) {
    nxlog_warning("nx_check_reaper", __LINE__, "unable to get reaper: %d\n", err);
    return err;
  }
  const auto* nr = static_cast<const nx_reaper_phys*>(ro->o_buf);
  const uint32_t B = nx->nx_sb->nx_block_size;
  // Equal IDs fail too: the next ID to hand out must lie strictly above the last completed one.
  if (nr->nr_completed_id >= nr->nr_next_reap_id)
    RW("reaper completed ID 0x%llx not less than next reap ID 0x%llx\n",
       (unsigned long long)nr->nr_completed_id, (unsigned long long)nr->nr_next_reap_id);
  if (!(nr->nr_flags & REAPER_VALID)) RW("reaper needs more cowbell, flags 0x%x\n", nr->nr_flags);
  // The opposite case, a head with a zero tail, shows up in the walk, where the last list does not
  // match the tail.
  if (nr->nr_head == 0 && nr->nr_tail != 0) RW("reaper has tail with no head\n");
  const uint64_t tail = nr->nr_tail;
  uint32_t remaining = nr->nr_rlcount;
  // A recorded count of zero turns the count comparison off; the walk then ends at the end of the
  // chain or at max_lists.
  const bool counting = remaining != 0;
  // Every reap list is an ephemeral object of at least one block, so a chain longer than the
  // checkpoint data area cannot be real: that bounds the walk over a looping chain.
  const uint64_t max_lists = nx->nx_sb->nx_xp_data_blocks ? nx->nx_sb->nx_xp_data_blocks : 1;
  uint64_t oid = nr->nr_head;
  obj_type_desc d;
  uint32_t dflags = OBJ_EPHEMERAL;
  // A failed lookup is kept in derr and only reported once there is a list to read, so an empty
  // chain still succeeds.
  int derr = obj_type_desc_lookup(OBJ_TYPE_NX_REAP_LIST | OBJ_EPHEMERAL, &dflags, &d);
  for (uint64_t seen = 0; oid != 0; seen++) {
    // With a limit of 4, lists 0 to 3 are read and a fifth one ends the walk. This counts as a
    // failed check, not as a read error, so the function still returns 0.
    if (seen >= max_lists) {
      RW("reap list chain longer than the checkpoint data area (%lld lists)\n", (ll)max_lists);
      break;
    }
    obj_t* lo = nullptr;
    err = derr ? derr
               : obj_get(nx->nx_cache, OBJ_EPHEMERAL, oid, &d, nullptr, B, nullptr, 0, 0, 0, &lo);
    // Unlike a failed comparison, a read error is not counted: it goes back to nx_check, which
    // stops and returns it.
    if (err) {
      nxlog_error("nx_check_reaper", __LINE__, "failed to get reap list head: %d\n", err);
      obj_release(ro);
      return err;
    }
    const auto* l = static_cast<const nx_reap_list_phys*>(lo->o_buf);
    // Records of 40 bytes fill what is left after the first 64 bytes: a 4096-byte list holds (4096
    // - 64) / 40 = 100. The index and count tests below use the stored maximum, not this computed
    // one.
    const uint32_t want_max = (lo->o_size - 64) / 40;
    const uint32_t max = l->nrl_max;
    if (max != want_max)
      RW("reap list object 0x%llx max record count %u not expected value %u\n",
         (unsigned long long)oid, max, want_max);
    if (l->nrl_count > max)
      RW("reap list object 0x%llx record count %d larger than max %d\n", (unsigned long long)oid,
         (int)l->nrl_count, (int)max);
    // REAP_LIST_NONE marks an index that refers to no record, so it is exempt from the range test
    // here and in the next two checks.
    if (l->nrl_first != REAP_LIST_NONE && l->nrl_first > max)
      RW("reap list object 0x%llx first index %u larger than max %u\n", (unsigned long long)oid,
         l->nrl_first, max);
    if (l->nrl_last != REAP_LIST_NONE && l->nrl_last > max)
      RW("reap list object 0x%llx last index %u larger than max %u\n", (unsigned long long)oid,
         l->nrl_last, max);
    if (l->nrl_free != REAP_LIST_NONE && l->nrl_free > max)
      RW("reap list object 0x%llx free index %u larger than max %u\n", (unsigned long long)oid,
         l->nrl_free, max);
    // Copied out before the release below, because l points into the object's buffer.
    const uint64_t next = l->nrl_next;
    if (next == 0 && oid != tail)
      RW("last reap list object 0x%llx doesn't match tail 0x%llx\n", (unsigned long long)oid,
         (unsigned long long)tail);
    if (oid == tail && next != 0)
      RW("reap list tail 0x%llx is not last reap list object, next 0x%llx\n",
         (unsigned long long)oid, (unsigned long long)next);
    obj_release(lo);
    // With a recorded count of 2, a chain of 3 stops after the second list with a warning, and a
    // chain of 1 warns that one more was expected. remaining cannot wrap below zero, since
    // reaching zero either breaks out or coincides with the end of the chain.
    if (counting) {
      remaining--;
      if (remaining == 0 && next != 0) {
        RW("reap list expected %u objects, but haven't seen last reap list object yet\n",
           nr->nr_rlcount);
        break;
      }
      if (next == 0 && remaining != 0) {
        RW("reap list expected %u objects, but got last reap list object with %u more objects "
           "left\n",
           nr->nr_rlcount, remaining);
      }
    }
    oid = next;
  }
  obj_release(ro);
  return 0;
#undef RW
}

}  // namespace

// Failures are collected in a local count, which the OW macro needs by name, and added to
// *errors_out on each way out, including the early error returns. X is the newest transaction that
// may appear in the map or its trees.
int nx_check_omap(obj_t* owner, obj_t* omap, uint64_t X, uint64_t* errors_out) {
#define OW(...) (nxlog_warning("nx_check_omap", __LINE__, __VA_ARGS__), errors++)
  uint64_t errors = 0;
  nx_t* nx = owner_nx(owner);
  const auto* om = static_cast<const omap_phys*>(omap->o_buf);
  void* tree_owner = omap->o_owner;
  // Advice only: this is logged directly and not through OW, so it does not make the check fail.
  if (om->om_snap_count > 1023)
    nxlog_warning("nx_check_omap", __LINE__, "omap snapshot count %d seems excessive\n",
                  (int)om->om_snap_count);
  // A bad type skips the mapping tree but not the snapshot tree. A tree that cannot be opened ends
  // the whole function instead.
  if (!tree_type_ok(om->om_tree_type)) {
    OW("omap tree type 0x%x is bad\n", om->om_tree_type);
  } else {
    btree_node_t* t = nullptr;
    int err = tree_get(nx_tree_store(nx), tree_owner, om->om_tree_type, om->om_tree_oid, 0, 0, 0,
                       OBJ_TYPE_OMAP, omap_key_cmp, 0, &t);
    if (err) {
      OW("unable to get omap tree: %d\n", err);
      *errors_out += errors;
      return err;
    }
    if (t->xid > X) OW("omap tree xid %lld > spaceman xid %lld\n", (ll)t->xid, (ll)X);
    err = tree_check(t, false, 0);
    // The entries are walked only when the tree's own structure passed, since the iterator depends
    // on it.
    if (err) {
      OW("omap tree sanity check failed: %d\n", err);
    } else {
      omap_key k{};
      omap_val v{};
      tree_iterator_t it;
      // The iterator fills k and v in place. The first entry is already there when the loop
      // starts, and each tree_iterator_next replaces it, so the prev and last values must be saved
      // before that call.
      tree_iterator_init(&it, t, 0, 0, &k, sizeof k, sizeof k, &v, sizeof v);
      bool have_prev = false;
      uint64_t prev_oid = 0, last_xid = 0, del_xid = 0;
      bool deleted = false;
      while (tree_iterator_done(&it) == 0) {
        const uint64_t oid = k.ok_oid, xid = k.ok_xid;
        // Entries are ordered by oid, then by xid within one oid. For 5:10, 5:12, 7:3 the third
        // starts a new oid, so its xid 3 is not compared with 12.
        bool first_of_oid = !have_prev || oid != prev_oid;
        if (have_prev && oid < prev_oid)
          OW("omap tree entries out of order: oid %lld < %lld\n", (ll)oid, (ll)prev_oid);
        if (!first_of_oid && xid <= last_xid)
          OW("omap tree entries out of order: oid %lld xid %lld <= lastxid %lld\n", (ll)oid,
             (ll)xid, (ll)last_xid);
        // The deletion state belongs to one oid and must be cleared before the tests below use it.
        if (first_of_oid) {
          deleted = false;
          del_xid = 0;
        }
        if (xid > X) OW("omap entry %lld:%lld xid > spaceman xid %lld\n", (ll)oid, (ll)xid, (ll)X);
        // Values 0 to 15 pass; any bit above the low four makes the value 16 or more.
        if (v.ov_flags >= 16)
          OW("omap entry %lld:%lld unknown flags are set: 0x%x\n", (ll)oid, (ll)xid,
             v.ov_flags & ~OV_DELETED);
        if (first_of_oid && (v.ov_flags & OV_DELETED))
          OW("omap entry %lld:%lld marks deletion of object with no earlier mappings\n", (ll)oid,
             (ll)xid);
        // Runs before deleted is set further down, so the deletion entry does not report itself.
        // With xids 10, 12 (deleted) and 15, only 15 is reported, as lying beyond 12.
        if (!first_of_oid && deleted)
          OW("omap entry %lld:%lld beyond deletion entry @ xid %lld\n", (ll)oid, (ll)xid,
             (ll)del_xid);
        if (v.ov_size > 0xfffff)
          OW("omap entry %lld:%lld size %d seems excessive\n", (ll)oid, (ll)xid, (int)v.ov_size);
        // The signed test catches an address with its top bit set even if the superblock's block
        // count is itself huge.
        if (v.ov_paddr == 0 || (int64_t)v.ov_paddr < 0 || v.ov_paddr >= nx->nx_sb->nx_block_count)
          OW("omap entry %lld:%lld addr %lld is bad\n", (ll)oid, (ll)xid, (ll)v.ov_paddr);
        // Only the first deletion of an oid is kept, so later warnings name the point where the
        // object ended.
        if ((v.ov_flags & OV_DELETED) && !deleted) {
          deleted = true;
          del_xid = xid;
        }
        have_prev = true;
        prev_oid = oid;
        last_xid = xid;
        tree_iterator_next(&it);
      }
    }
    nx_tree_release(t);
  }
  // A map without a snapshot tree skips this part, including the comparison with om_snap_count.
  if (om->om_snapshot_tree_oid != 0) {
    if (!tree_type_ok(om->om_snapshot_tree_type))
      OW("omap snapshot tree type 0x%x is bad\n", om->om_snapshot_tree_type);
    btree_node_t* s = nullptr;
    int err = tree_get(nx_tree_store(nx), tree_owner, om->om_snapshot_tree_type,
                       om->om_snapshot_tree_oid, 0, 0, 0, OBJ_TYPE_OMAP_SNAPSHOT,
                       tree_key_cmp_for_subtype(OBJ_TYPE_OMAP_SNAPSHOT), 0, &s);
    if (err) {
      OW("unable to get omap snapshot tree: %d\n", err);
      *errors_out += errors;
      return err;
    }
    if (s->xid > X) OW("omap snapshot tree xid %lld > spaceman xid %lld\n", (ll)s->xid, (ll)X);
    err = tree_check(s, false, 0);
    if (err) {
      OW("omap snapshot tree sanity check failed: %d\n", err);
    } else {
      uint64_t records = 0;
      tree_get_key_count(s, &records);
      if (records != om->om_snap_count)
        OW("omap snapshot count %d doesn't match snapshot tree record count %lld\n",
           (int)om->om_snap_count, (ll)records);
    }
    nx_tree_release(s);
  }
  *errors_out += errors;
  return 0;
#undef OW
}

// Failed comparisons add to errors and the walk continues; a read error returns at once and takes
// precedence over the count. The space manager view is held to the end, so each exit after
// sm_view_get has succeeded must release it.
int nx_check(nx_t* nx) {
  uint64_t errors = 0;
  sm_view v;
  int err = sm_view_get(nx, &v);
  if (err) {
    nxlog_warning("nx_check", __LINE__, "unable to get spaceman: %d\n", err);
    return err;
  }
  // The space manager's xid is the upper limit for the xids of the object maps checked below.
  const uint64_t X = v.xid;
  check_sm_geometry(nx, v, errors);
  // Blocks of the space manager are read in its own block size; one that differs from the
  // container's (already counted) is not trusted for sizing reads.
  const bool same_bs = v.sm->sm_block_size == nx->nx_sb->nx_block_size;
  const uint64_t f_ip = same_bs ? check_ip_bitmap(nx, v, errors) : 0;
  uint64_t ip_fq = 0;
  check_free_queue(nx, v, SFQ_IP, errors, &ip_fq);
  // One counter for all devices, because the pool comparison below covers them together.
  uint64_t bitmapless = 0;
  for (uint32_t dev = 0; dev < SD_COUNT && same_bs; dev++)
    check_chunks(nx, v, dev, errors, &bitmapless);
  const spaceman_phys* sm = v.sm;
  // The pool must have two free blocks for each chunk, CIB and CAB of both devices, plus one for
  // each chunk without a bitmap. With 100 chunks, 1 CIB, no CAB and an empty second device, S is
  // 101; if 30 chunks have no bitmap, 2 * 101 + 30 = 232 blocks must be free or waiting in the
  // pool's free queue.
  const uint64_t S = sm->sm_dev[0].sm_chunk_count + sm->sm_dev[0].sm_cib_count +
                     sm->sm_dev[0].sm_cab_count + sm->sm_dev[1].sm_chunk_count +
                     sm->sm_dev[1].sm_cib_count + sm->sm_dev[1].sm_cab_count;
  if (same_bs && f_ip + ip_fq != 2 * S + bitmapless) {
    nxlog_warning("nx_check", __LINE__, "spaceman IP free block count is wrong %lld != %lld\n",
                  (ll)(f_ip + ip_fq), (ll)(2 * S + bitmapless));
    errors++;
  }
  // Only fills the parameter: the totals of the main and fast queues are not compared with
  // anything here.
  uint64_t sum = 0;
  check_free_queue(nx, v, SFQ_MAIN, errors, &sum);
  check_free_queue(nx, v, SFQ_FAST, errors, &sum);

  if (nx->nx_sb->nx_reaper_oid != 0) {
    err = nx_check_reaper(nx, errors);
    if (err) {
      nxlog_warning("nx_check", __LINE__, "reaper check failed with error: %d\n", err);
      sm_view_release(&v);
      return err;
    }
  }
  if (nx->nx_sb->nx_omap_oid != 0) {
    obj_t* om = nullptr;
    err = get_omap_obj(nx, nx->nx_sb->nx_omap_oid, &om);
    if (err) {
      nxlog_warning("nx_check", __LINE__, "unable to get omap: %d\n", err);
      sm_view_release(&v);
      return err;
    }
    uint64_t omx = obj_get_xid(om);
    if (omx > X) {
      nxlog_warning("nx_check", __LINE__, "omap xid %lld > spaceman xid %lld\n", (ll)omx, (ll)X);
      errors++;
    }
    // The map is released before the error is looked at, so both outcomes drop the reference.
    err = nx_check_omap(&nx->nx_obj, om, X, &errors);
    obj_release(om);
    if (err) {
      nxlog_warning("nx_check", __LINE__, "omap check failed with error: %d\n", err);
      sm_view_release(&v);
      return err;
    }
  }
  nx_check_volumes(nx, X, &errors);
  sm_view_release(&v);
  // However many comparisons failed, the caller gets a single code; the details are only in the
  // log.
  return errors ? ORV_EINVAL : 0;
}
