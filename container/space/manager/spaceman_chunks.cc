/*
 * Walks the chunks of a device for reading or for change, holding at most one CAB, one CIB and one
 * bitmap between steps. enter() must succeed before bitmap() is called, since bitmap() works on
 * the entry that enter() found; done() gives back what is still held. In change mode blocks are
 * copied on write from the top down: one not yet written in the transaction moves to a new
 * internal-pool block, and the address in its parent follows. Neighbouring chunks of one CIB reuse
 * the held references.
 */
#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

// The range is half-open. With no range set, first equals end, so no block falls inside it.
void sm_blocked_out(spaceman_t* sm, uint64_t* first, uint64_t* end) {
  const prange& r = sm->sm_env->sb()->nx_blocked_out_prange;
  *first = r.pr_start_paddr;
  *end = r.pr_block_count ? r.pr_start_paddr + r.pr_block_count : r.pr_start_paddr;
}

namespace {

// Copy-on-write of a held CAB or CIB written in another transaction.
int sm_cow(sm_chunk_walk* w, sm_ref* ref, uint64_t* slot) {
  auto* hdr = static_cast<obj_phys*>(ref->buf);
  // A header that already carries this xid means the block was copied earlier in the transaction
  // and can be changed where it is.
  if (hdr->o_xid == w->xid) return 0;
  uint64_t nb;
  int err = spaceman_ip_block_alloc(w->sm, w->xid, &nb);
  if (err) {
    NXLOG_ERROR("failed to allocate block from internal pool: %d\n", err);
    return err;
  }
  // relocate changes the address in ref, so the old one is saved here. It is freed only after the
  // copy has moved and the parent's slot names the new block.
  const uint64_t old = ref->paddr;
  err = w->sm->sm_env->relocate(ref, nb, w->xid);
  if (err) return err;
  *slot = nb;
  err = spaceman_ip_block_free(w->sm, old, w->xid);
  if (err) {
    NXLOG_ERROR("failed to free internal pool block %lld: %d\n", (long long)old, err);
    return err;
  }
  return 0;
}

}  // namespace

int sm_chunk_walk::enter(uint64_t c) {
  spaceman_phys* p = sm->sm_phys;
  spaceman_env* env = sm->sm_env;
  const spaceman_device& d = p->sm_dev[dev];
  if (c >= d.sm_chunk_count) return ORV_EINVAL;
  // With 100 chunks per CIB and 50 CIBs per CAB, chunk 12345 is entry 45 of CIB 123, which is slot
  // 23 of CAB 2.
  const int64_t cix = (int64_t)(c / p->sm_chunks_per_cib);
  uint64_t* addrs = spaceman_dev_addrs(p, dev);
  int err;
  if (cix != cib_idx) {
    release_bitmap();
    if (cib.handle) env->release(&cib);
    cib = sm_ref{};
    // The index is cleared before the fetch, so after a failed get the next call does not take the
    // CIB for held.
    cib_idx = -1;
    uint64_t* cib_slot;
    if (d.sm_cab_count) {
      const int64_t ai = cix / p->sm_cibs_per_cab;
      if (ai != cab_idx) {
        if (cab.handle) env->release(&cab);
        cab = sm_ref{};
        cab_idx = -1;
        err = env->get(OBJ_TYPE_SPACEMAN_CAB, addrs[ai], change, xid, &cab);
        if (err) return err;
        err = spaceman_cab_check(p, dev, (uint32_t)ai, cab.buf, p->sm_block_size);
        if (err) {
          env->release(&cab);
          cab = sm_ref{};
          return err;
        }
        cab_idx = ai;
        if (change) {
          err = sm_cow(this, &cab, &addrs[ai]);
          if (err) return err;
          // The CAB's address lives in the space-manager object, so that object has to be written
          // too.
          env->dirty_spaceman(xid);
        }
      }
      // Points into the parent's own buffer, so that sm_cow stores the new CIB address directly in
      // place.
      cib_slot = &cab_buf()->cab_cib_addr[cix % p->sm_cibs_per_cab];
    } else {
      cib_slot = &addrs[cix];
    }
    err = env->get(OBJ_TYPE_SPACEMAN_CIB, *cib_slot, change, xid, &cib);
    if (err) return err;
    err = spaceman_cib_check(p, dev, (uint32_t)cix, cib.buf, p->sm_block_size);
    if (err) {
      env->release(&cib);
      cib = sm_ref{};
      return err;
    }
    cib_idx = cix;
    if (change) {
      const uint64_t before = cib.paddr;
      err = sm_cow(this, &cib, cib_slot);
      if (err) return err;
      // The parent changes only if the CIB moved; a CIB already copied in this transaction leaves
      // it alone.
      if (cib.paddr != before) {
        if (d.sm_cab_count)
          env->dirty(&cab, xid);
        else
          env->dirty_spaceman(xid);
      }
    }
  }
  // Entering the same chunk again keeps its bitmap held.
  if ((int64_t)c != bm_chunk) release_bitmap();
  chunk_info* e = &cib_buf()->cib_chunk_info[c % p->sm_chunks_per_cib];
  // Every bitmap access is bounded by the entry's block count: it must fit one bitmap block.
  const uint32_t bc = e->ci_block_count & CI_COUNT_MASK;
  if (bc == 0 || bc > p->sm_blocks_per_chunk || (e->ci_free_count & CI_COUNT_MASK) > bc) {
    this->ci = nullptr;
    return nx_corruption_detected();
  }
  chunk = c;
  this->ci = e;
  return 0;
}

// Success with a null *out means the chunk has no bitmap and is wholly free. For change, this
// happens only when create is false.
int sm_chunk_walk::bitmap(bool create, uint64_t** out) {
  *out = nullptr;
  spaceman_env* env = sm->sm_env;
  // A bitmap taken for change may change: the search reads it again next time.
  if (change && dev == SD_MAIN && chunk < sm->sm_summary.size())
    sm->sm_summary[chunk].valid = false;
  if (bm_chunk == (int64_t)chunk && bm.handle) {
    *out = static_cast<uint64_t*>(bm.buf);
    return 0;
  }
  const uint64_t addr = ci->ci_bitmap_addr;
  int err;
  if (!change) {
    if (!addr) return 0;
    err = env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, addr, false, xid, &bm);
    if (err) return err;
  } else if (addr && ci->ci_xid == xid) {
    // Bitmaps have no header, so the entry's ci_xid tells that this one was already copied in the
    // transaction and can be changed at its block.
    err = env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, addr, true, xid, &bm);
    if (err) return err;
  } else {
    if (!addr && !create) return 0;
    uint64_t nb;
    err = spaceman_ip_block_alloc(sm, xid, &nb);
    if (err) {
      NXLOG_ERROR("failed to allocate block from internal pool: %d\n", err);
      return err;
    }
    if (addr) {
      err = env->get(OBJ_TYPE_SPACEMAN_IP_BITMAP, addr, true, xid, &bm);
      if (err) {
        NXLOG_ERROR("failed to get bitmap object %lld: %d\n", (long long)addr, err);
        return err;
      }
      err = env->relocate(&bm, nb, xid);
      if (err) return err;
      err = spaceman_ip_block_free(sm, addr, xid);
      if (err) {
        NXLOG_ERROR("failed to free internal pool block %lld: %d\n", (long long)addr, err);
        return err;
      }
    } else {
      // A new bitmap is all zeros, which matches the wholly free chunk it now describes.
      err = env->create(OBJ_TYPE_SPACEMAN_IP_BITMAP, nb, xid, &bm);
      if (err) {
        NXLOG_ERROR("failed to get bitmap object %lld: %d\n", (long long)nb, err);
        return err;
      }
    }
    // The new stamp sends later calls in this transaction down the in-place branch above. The
    // entry sits in the CIB's buffer, so the CIB is marked dirty with it.
    ci->ci_xid = xid;
    ci->ci_bitmap_addr = nb;
    env->dirty(&cib, xid);
  }
  bm_chunk = (int64_t)chunk;
  *out = static_cast<uint64_t*>(bm.buf);
  return 0;
}

void sm_chunk_walk::release_bitmap() {
  if (bm.handle) sm->sm_env->release(&bm);
  bm = sm_ref{};
  bm_chunk = -1;
}

void sm_chunk_walk::done() {
  release_bitmap();
  if (cib.handle) sm->sm_env->release(&cib);
  if (cab.handle) sm->sm_env->release(&cab);
  cib = sm_ref{};
  cab = sm_ref{};
  // With the indices at -1, a later enter() fetches everything again, so the walk can be reused.
  cib_idx = cab_idx = -1;
  ci = nullptr;
}
