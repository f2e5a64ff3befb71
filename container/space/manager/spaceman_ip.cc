// Internal-pool blocks: allocation from the IP bitmap, the queued free and its completion.
#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

namespace {

// Gets IP bitmap block i (for change in xid when `change`); for change it moves to a new
// pool block the first time a transaction changes it.
int ip_bitmap_get(spaceman_t* sm, uint64_t i, bool change, uint64_t xid, sm_ref* out) {
  // Bitmap block i has no fixed place: index[i] says which pool block holds it now, and xids[i]
  // which transaction last moved it.
  spaceman_phys* p = sm->sm_phys;
  uint16_t* index = spaceman_ip_bm_index(p);
  uint64_t* xids = spaceman_ip_bm_xid(p);
  // The index is checked before it becomes a block address, so a damaged table cannot lead outside
  // the bitmap pool.
  if (index[i] >= p->sm_ip_bm_block_count) return nx_corruption_detected();
  int err =
      sm->sm_env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, p->sm_ip_bm_base + index[i], change, xid, out);
  if (err || !change) return err;
  if (err) return err;
  // The first change in a transaction moves the bitmap to a fresh pool block and leaves the old
  // copy as it was; later changes in that transaction reuse the new block. The new block is taken
  // before the old one is given back, so the two can never be the same.
  if (xids[i] != xid) {
    uint64_t nb;
    err = spaceman_ip_bm_block_alloc(p, &nb);
    if (!err) err = spaceman_ip_bm_block_free(p, out->paddr);
    if (!err) err = sm->sm_env->relocate(out, nb, xid);
    if (err) {
      sm->sm_env->release(out);
      return err;
    }
    // Both tables are part of the space manager's own object, hence the call that marks it dirty.
    // They change only once the move has succeeded.
    index[i] = (uint16_t)(nb - p->sm_ip_bm_base);
    xids[i] = xid;
    sm->sm_env->dirty_spaceman(xid);
  }
  return 0;
}

}  // namespace

// Searches for a clear bit from sm_ip_cursor onwards, wrapping at the end of the pool, and takes
// sm_ip_lock itself. When a full pass finds nothing it completes queued internal-pool frees and
// searches again. *out_block is 0 on any failure.
int spaceman_ip_block_alloc(spaceman_t* sm, uint64_t xid, uint64_t* out_block) {
  *out_block = 0;
  spaceman_phys* p = sm->sm_phys;
  if (!sm->sm_env->xid_is_current(xid) || p->sm_block_size == 0) return ORV_EINVAL;
  sm_guard ip(&sm->sm_ip_lock);
  // One bit for each pool block: a 4096-byte bitmap block covers 32768 of them.
  const uint64_t per = 8ull * p->sm_block_size;
  const uint64_t n = p->sm_ip_bitmap_blocks, total = p->sm_ip_block_count;
  if (total == 0) return ORV_ENOSPC;
  for (;;) {
    uint64_t c = sm->sm_ip_cursor < total ? sm->sm_ip_cursor : 0;
    const uint64_t start_blk = c / per, start_off = c % per;
    // One visit more than there are bitmap blocks, because the search may start in the middle of
    // one. With 99 blocks and the cursor at 40, the first visit covers 40 to 98 and the extra one
    // 0 to 39.
    for (uint64_t visit = 0; visit <= n; visit++) {
      uint64_t blk, from, to;
      if (visit < n) {
        blk = c / per;
        from = c % per;
        // The last bitmap block may be only partly used; bits past the pool's end must not be
        // handed out.
        to = (blk == n - 1 && total % per) ? total % per : per;
      } else {
        if (start_off == 0) break;
        blk = start_blk;
        from = 0;
        to = start_off;
      }
      if (from < to) {
        // The block is searched as it stands; only when a free bit is found is it taken for
        // change (and moved to a new pool block the first time in a transaction).
        sm_ref r;
        int err = ip_bitmap_get(sm, blk, false, xid, &r);
        if (err) return err;
        int64_t pos;
        if (bitmap_find_first(0, static_cast<uint64_t*>(r.buf), (int64_t)from, (int64_t)(to - from),
                              &pos)) {
          // The read-only hold is given up before the same block is taken for change. pos stays
          // valid in between because sm_ip_lock is held.
          sm->sm_env->release(&r);
          err = ip_bitmap_get(sm, blk, true, xid, &r);
          if (err) return err;
          auto* bm = static_cast<uint64_t*>(r.buf);
          bitmap_set_range(bm, pos, 1);
          sm->sm_env->dirty(&r, xid);
          sm->sm_env->release(&r);
          const uint64_t rel = blk * per + (uint64_t)pos;
          *out_block = p->sm_ip_base + rel;
          sm->sm_ip_cursor = rel + 1 < total ? rel + 1 : 0;
          return 0;
        }
        sm->sm_env->release(&r);
      }
      if (visit < n) {
        c = (blk + 1) * per;
        if (c >= total) c = 0;
      }
    }
    // If nothing was released, another pass would find the same full bitmap, so the search ends
    // here.
    if (spaceman_free_completed(sm, SFQ_IP, xid) == 0) break;
  }
  NXLOG_ERROR("unable to find free IP block or free pending free IP blocks\n");
  return ORV_ENOSPC;
}

// Only queues the block. Its bit stays set, so it cannot be handed out again until
// spaceman_ip_freed clears it.
int spaceman_ip_block_free(spaceman_t* sm, uint64_t block, uint64_t xid) {
  spaceman_phys* p = sm->sm_phys;
  if (!sm->sm_env->xid_is_current(xid) || block < p->sm_ip_base ||
      block - p->sm_ip_base >= p->sm_ip_block_count)
    return ORV_EINVAL;
  sm_guard ip(&sm->sm_ip_lock);
  return spaceman_fq_tree_insert(sm, SFQ_IP, block, 1, xid);
}

// Clears the bits of a run whose free has completed. It takes no lock itself.
int spaceman_ip_freed(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t xid) {
  spaceman_phys* p = sm->sm_phys;
  if (!sm->sm_env->xid_is_current(xid)) return ORV_EINVAL;
  // The order of the tests keeps the unsigned subtractions from wrapping. In a pool of 99 blocks,
  // a run of 2 at offset 98 fails because 98 > 99 - 2.
  if (first < p->sm_ip_base || count > p->sm_ip_block_count ||
      first - p->sm_ip_base > p->sm_ip_block_count - count) {
    NXLOG_ERROR("attempt to free block(s) outside of internal pool: %llx:%llx\n",
                (unsigned long long)first, (unsigned long long)count);
    return ORV_EINVAL;
  }
  if (p->sm_block_size == 0) return ORV_EINVAL;
  sm->sm_env->trim(first, count * p->sm_block_size);
  const uint64_t per = 8ull * p->sm_block_size;
  uint64_t rel = first - p->sm_ip_base, left = count;
  while (left) {
    const uint64_t blk = rel / per, off = rel % per;
    // A run may cross bitmap blocks: with 32768 bits in each, 20 blocks from offset 32760 are
    // cleared as 8 and then 12.
    const uint64_t k = sm_min(left, per - off);
    sm_ref r;
    int err = ip_bitmap_get(sm, blk, true, xid, &r);
    if (err) return err;
    auto* bm = static_cast<uint64_t*>(r.buf);
    // Freeing a block that is already free would let it be handed out twice.
    if (!bitmap_range_is_set(bm, (int64_t)off, (int64_t)k)) {
      sm->sm_env->release(&r);
      return nx_corruption_detected();
    }
    bitmap_clear_range(bm, (int64_t)off, (int64_t)k);
    sm->sm_env->dirty(&r, xid);
    sm->sm_env->release(&r);
    rel += k;
    left -= k;
  }
  return 0;
}
