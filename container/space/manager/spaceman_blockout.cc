// Trims of the free runs at mount and the blocked-out range of the main device.
#include <vector>

#include "container/core/fletcher64.h"
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "platform/base/errors.h"

// Reads CABs, CIBs and bitmaps raw from the device and holds sm_lock from the first read to the
// last trim. A read or checksum error returns at once: trims already issued stand, the pending run
// is dropped and trim_flush is not called.
int spaceman_trim_free_blocks(spaceman_t* sm) {
  spaceman_env* env = sm->sm_env;
  if (!(env->device_features() & 0x10)) return 0;
  sm_guard lk(&sm->sm_lock);
  spaceman_phys* p = sm->sm_phys;
  const uint32_t bs = p->sm_block_size;
  std::vector<uint8_t> cabb(bs), cibb(bs), bmb(bs);
  const uint64_t bpc = p->sm_blocks_per_chunk;
  for (uint32_t dev = 0; dev < SD_COUNT; dev++) {
    const spaceman_device& d = p->sm_dev[dev];
    // The pending free run is carried across chunks, CIBs and CABs, so one trim can cover them
    // all. It starts afresh for each device, because block numbers of two devices must not be
    // joined.
    uint64_t run_start = 0, run_len = 0;
    for (uint32_t i = 0; i < d.sm_cib_count; i++) {
      uint64_t cib_addr;
      int err;
      if (d.sm_cab_count) {
        const uint64_t cab_addr = spaceman_dev_addr(p, dev, i / p->sm_cibs_per_cab);
        // A CAB is read only at its first CIB, and the buffer then serves the CIBs that follow.
        // With 500 CIBs per CAB, i = 500 loads CAB 1 and i = 501 takes entry 1 from the same
        // buffer.
        if (i % p->sm_cibs_per_cab == 0) {
          err = env->read_block(cab_addr, cabb.data());
          if (!err) err = obj_checksum_verify_phys(cabb.data(), bs);
          if (err) {
            NXLOG_ERROR("failed to read cab %lld: %d\n", (long long)cab_addr, err);
            return err;
          }
        }
        cib_addr =
            reinterpret_cast<cib_addr_block*>(cabb.data())->cab_cib_addr[i % p->sm_cibs_per_cab];
      } else {
        cib_addr = spaceman_dev_addr(p, dev, i);
      }
      err = env->read_block(cib_addr, cibb.data());
      if (!err) err = obj_checksum_verify_phys(cibb.data(), bs);
      if (err) {
        NXLOG_ERROR("failed to read cib %lld: %d\n", (long long)cib_addr, err);
        return err;
      }
      const auto* cib = reinterpret_cast<const chunk_info_block*>(cibb.data());
      // The count comes from the device, so it is capped at what one CIB can hold before it bounds
      // the loop.
      const uint32_t entries = cib->cib_chunk_info_count < p->sm_chunks_per_cib
                                   ? cib->cib_chunk_info_count
                                   : p->sm_chunks_per_cib;
      for (uint32_t j = 0; j < entries; j++) {
        const chunk_info& ci = cib->cib_chunk_info[j];
        // The mask keeps only the count bits, and the cap at one chunk bounds the bitmap search
        // below.
        const uint64_t n = sm_min(ci.ci_block_count & CI_COUNT_MASK, bpc);
        // Grows the pending run when the new one starts right at its end, otherwise trims the
        // pending run and starts another. With 100+50 pending, add(150, 20) leaves 100+70;
        // add(200, 5) then trims 100+70 and leaves 200+5 pending.
        const auto add = [&](uint64_t s, uint64_t l) {
          if (run_len && run_start + run_len == s) {
            run_len += l;
            return;
          }
          if (run_len) env->trim(run_start, run_len * bs);
          run_start = s;
          run_len = l;
        };
        // A chunk without a bitmap is wholly free, so its full length is one run.
        if (!ci.ci_bitmap_addr) {
          add(ci.ci_addr, n);
          continue;
        }
        err = env->read_block(ci.ci_bitmap_addr, bmb.data());
        if (err) {
          NXLOG_ERROR("failed to read bitmap %lld: %d\n", (long long)ci.ci_bitmap_addr, err);
          return err;
        }
        const auto* bm = reinterpret_cast<const uint64_t*>(bmb.data());
        int64_t pos = 0;
        // Each round finds the next clear bit f and the set bit u that ends the run. With n = 16
        // and bits 0-3 and 10 set, the runs are 4-9 and 11-15; the second has no set bit after it,
        // so u becomes 16.
        while ((uint64_t)pos < n) {
          int64_t f, u;
          if (!bitmap_find_first(0, bm, pos, (int64_t)n - pos, &f)) break;
          if (!bitmap_find_first(1, bm, f, (int64_t)n - f, &u)) u = (int64_t)n;
          add(ci.ci_addr + (uint64_t)f, (uint64_t)(u - f));
          pos = u;
        }
      }
    }
    // The last run of a device has no successor to push it out through add.
    if (run_len) env->trim(run_start, run_len * bs);
  }
  env->trim_flush();
  return 0;
}

namespace {

// Completes the main queue until a round releases nothing (caller holds the free lock).
void drain_main(spaceman_t* sm, uint64_t xid) {
  while (spaceman_free_completed(sm, SFQ_MAIN, xid)) {
  }
}

}  // namespace

// Records the range in the superblock and takes its free blocks out of the main device's free
// count. The free lock is taken before sm_lock, as elsewhere here. A refused request leaves the
// count and the recorded range as they were, though the main queue may have been drained.
int spaceman_set_block_out_range(spaceman_t* sm, uint64_t f, uint64_t n, uint64_t xid) {
  spaceman_phys* p = sm->sm_phys;
  const uint64_t bc = p->sm_dev[SD_MAIN].sm_block_count;
  // Testing f first makes bc - f positive, so the length check cannot wrap as f + n could.
  if (n == 0 || f >= bc || n > bc - f) return ORV_EINVAL;
  // A range shorter than a chunk is accepted only at the end of the device. With 100000 blocks and
  // chunks of 32768, n = 10000 passes only at f = 90000.
  if (f + n != bc && n < p->sm_blocks_per_chunk) return ORV_EINVAL;
  prange& cur = sm->sm_env->sb()->nx_blocked_out_prange;
  if (cur.pr_start_paddr == f && cur.pr_block_count == n) return 0;
  sm_guard fl(&sm->sm_free_lock);
  drain_main(sm, xid);
  sm_guard lk(&sm->sm_lock);
  // Signed, because reservations can exceed the free blocks and make this negative.
  const int64_t max_avail =
      (int64_t)(p->sm_fs_reserve_alloc_count + p->sm_dev[SD_MAIN].sm_free_count) -
      (int64_t)(p->sm_fs_reserve_block_count + sm->sm_reserved[SD_MAIN]);
  const int64_t allocated =
      (int64_t)bc - (int64_t)(p->sm_dev[SD_MAIN].sm_free_count + p->sm_fs_reserve_alloc_count);
  NXLOG_INFO("max_available_space %lld currently_allocated %lld\n", (long long)max_avail,
             (long long)allocated);
  // A thirty-second of the allocated blocks is kept back. With 860 available and 3990 allocated,
  // 3990 / 32 = 124, so at most 736 blocks may be blocked out.
  int64_t max_evict = max_avail - allocated / 32;
  if (max_evict < 0) max_evict = 0;
  if ((int64_t)n > max_evict) {
    NXLOG_INFO("requested to evict %lld which is larger than max allowed eviction range %lld\n",
               (long long)n, (long long)max_evict);
    return ORV_EINVAL;
  }
  uint64_t result, freec;
  int err = spaceman_check_allocation_status_internal(sm, 2, f, n, &result, &freec);
  if (err) return err;
  // Only blocks that are free now leave the count; allocated blocks in the range were not part of
  // it.
  p->sm_dev[SD_MAIN].sm_free_count -= freec;
  cur.pr_start_paddr = f;
  cur.pr_block_count = n;
  sm->sm_env->dirty_spaceman(xid);
  return 0;
}

int spaceman_is_block_out_range_free(spaceman_t* sm, uint64_t f, uint64_t n, uint64_t xid,
                                     bool* out) {
  *out = false;
  {
    sm_guard fl(&sm->sm_free_lock);
    drain_main(sm, xid);
  }
  {
    sm_guard ip(&sm->sm_ip_lock);
    if (spaceman_fq_over_limit(sm, SFQ_IP, false)) return ORV_EAGAIN;
  }
  uint64_t result, freec;
  {
    sm_guard fl(&sm->sm_free_lock);
    sm_guard lk(&sm->sm_lock);
    int err = spaceman_check_allocation_status_internal(sm, 2, f, n, &result, &freec);
    if (err) return err;
  }
  const spaceman_phys* p = sm->sm_phys;
  const nx_superblock* nx = sm->sm_env->sb();
  // Counts the blocks shared by an area and the range. For f = 100 and n = 50, an area of 30
  // blocks at 140 gives 150 - 140 = 10. An area at 200 ends the comparison with e below s and
  // gives 0 instead of wrapping.
  const auto overlap = [&](uint64_t b, uint64_t c) -> uint64_t {
    const uint64_t s = b > f ? b : f, e = b + c < f + n ? b + c : f + n;
    return e > s ? e - s : 0;
  };
  // These areas hold allocated blocks even in an otherwise empty range, so they are added to the
  // free count before comparing. With n = 1000, 940 free blocks and 60 pool blocks still count as
  // free.
  const uint64_t objs = overlap(p->sm_ip_base, p->sm_ip_block_count) +
                        overlap(p->sm_ip_bm_base, p->sm_ip_bm_block_count) +
                        overlap(nx->nx_xp_data_base, nx->nx_xp_data_blocks) +
                        overlap(nx->nx_xp_desc_base, nx->nx_xp_desc_blocks);
  if (freec + objs == n)
    *out = true;
  else
    NXLOG_INFO("Free count in blocked-out range %lld, sm objects size %lld, out of %lld\n",
               (long long)freec, (long long)objs, (long long)n);
  return 0;
}

int spaceman_unset_block_out_range(spaceman_t* sm, uint64_t xid) {
  prange& cur = sm->sm_env->sb()->nx_blocked_out_prange;
  // A zero block count is the mark for no range being set, so unsetting twice succeeds without
  // touching the free count.
  if (cur.pr_block_count == 0) return 0;
  sm_guard fl(&sm->sm_free_lock);
  sm_guard lk(&sm->sm_lock);
  uint64_t result, freec;
  int err = spaceman_check_allocation_status_internal(sm, 2, cur.pr_start_paddr, cur.pr_block_count,
                                                      &result, &freec);
  sm->sm_phys->sm_dev[SD_MAIN].sm_free_count += freec;
  cur.pr_start_paddr = 0;
  cur.pr_block_count = 0;
  sm->sm_env->dirty_spaceman(xid);
  return err;
}
