// Reservations, volume reserves and quotas, free-space figures and allocation status.
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "platform/base/errors.h"

namespace {

// The part of the volume's reserve it has not yet filled: a reserve of 100 with 30 blocks
// allocated gives 70, with 120 allocated 0. The sm_min keeps the subtraction from wrapping.
uint64_t unused_reserve(const spaceman_fs* fs) {
  return fs ? fs->reserve_count - sm_min(fs->reserve_count, fs->alloc_count) : 0;
}

// Free blocks plus those waiting in the main free queue, less the reserves still unfilled, with
// the volume's own share added back. With 1000 free, 50 queued, reserves of 300 of which 100 are
// filled, and 70 unfilled of its own: 1000 + 50 + 100 + 70 - 300 = 920. Signed, because the
// reserves can exceed the rest.
int64_t available_total(spaceman_t* sm, const spaceman_fs* fs) {
  const spaceman_phys* p = sm->sm_phys;
  return (int64_t)(p->sm_dev[SD_MAIN].sm_free_count + p->sm_fq[SFQ_MAIN].sfq_count +
                   p->sm_fs_reserve_alloc_count + unused_reserve(fs)) -
         (int64_t)p->sm_fs_reserve_block_count;
}

}  // namespace

// Succeeds only when the promise is covered by blocks free right now. While queued blocks could
// make up the shortfall, it releases completed frees and tests again.
int sm_reserve(spaceman_t* sm, spaceman_fs* fs, uint64_t count, uint64_t xid) {
  if (count == 0) return ORV_EINVAL;
  spaceman_phys* p = sm->sm_phys;
  sm_guard lk(&sm->sm_lock);
  bool fruitless = false;
  for (;;) {
    if (fs && fs->quota_count && count + fs->alloc_count + fs->reserved > fs->quota_count)
      return ORV_EDQUOT;
    if (available_total(sm, fs) < (int64_t)count) return ORV_ENOSPC;
    const uint64_t free_now = sm_load(&p->sm_dev[SD_MAIN].sm_free_count);
    const uint64_t res = sm_load(&sm->sm_reserved[SD_MAIN]);
    const uint64_t ready = free_now > res ? free_now - res : 0;
    if (ready >= count) break;
    // Queued blocks count only as a hope. With 100 free, 80 promised and 40 queued, a request for
    // 50 has 20 ready and goes on, since 60 would do; a request for 70 fails here.
    if (fruitless || ready + p->sm_fq[SFQ_MAIN].sfq_count < count) return ORV_ENOSPC;
    // The free lock comes before the spaceman lock in the lock order, so this one must be dropped
    // first. Other threads may change every figure meanwhile, which is why the loop starts over
    // from the quota test.
    lk.unlock();
    uint64_t r;
    {
      sm_guard fl(&sm->sm_free_lock);
      r = spaceman_free_completed(sm, SFQ_MAIN, xid);
    }
    lk.lock();
    // A pass that released nothing allows one more look at the figures, then ORV_ENOSPC, so the
    // loop cannot spin on blocks that are not yet reusable.
    fruitless = r == 0;
  }
  __atomic_store_n(&sm->sm_reserved[SD_MAIN], sm->sm_reserved[SD_MAIN] + count, __ATOMIC_RELAXED);
  if (fs) fs->reserved += count;
  return 0;
}

// The caller holds sm_lock. The container's and the volume's figures are lowered separately, and
// each stops at 0 with a logged error: a wrapped value would look like a huge promise and make
// later reservations fail.
void sm_unreserve_locked(spaceman_t* sm, spaceman_fs* fs, uint64_t count) {
  if (sm->sm_reserved[SD_MAIN] < count) {
    NXLOG_ERROR("reserved space underflow: %lld (%lld)\n", (long long)sm->sm_reserved[SD_MAIN],
                (long long)count);
    __atomic_store_n(&sm->sm_reserved[SD_MAIN], 0, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(&sm->sm_reserved[SD_MAIN], sm->sm_reserved[SD_MAIN] - count, __ATOMIC_RELAXED);
  }
  if (fs) {
    if (fs->reserved < count) {
      NXLOG_ERROR("fs reserved space underflow: %lld (%lld)\n", (long long)fs->reserved,
                  (long long)count);
      fs->reserved = 0;
    } else {
      fs->reserved -= count;
    }
  }
}

int sm_unreserve(spaceman_t* sm, spaceman_fs* fs, uint64_t count) {
  sm_guard lk(&sm->sm_lock);
  sm_unreserve_locked(sm, fs, count);
  return 0;
}

// Bounds can be set only while both are 0, so changing them means clearing them first. A quota of
// 0 means no limit; any other must be at least the reserve.
int spaceman_fs_bounds_set(spaceman_t* sm, spaceman_fs* fs, uint64_t reserve, uint64_t quota) {
  if (fs->reserve_count || fs->quota_count || (quota && quota < reserve)) return ORV_EINVAL;
  sm_guard fl(&sm->sm_free_lock);
  sm_guard lk(&sm->sm_lock);
  spaceman_phys* p = sm->sm_phys;
  // Stricter than available_total, as outstanding promises are taken off too. With 500 free, 100
  // queued, 50 filled, 80 promised and 200 reserved, 650 - 280 leaves 370 for a new reserve.
  const int64_t avail = (int64_t)(p->sm_dev[SD_MAIN].sm_free_count + p->sm_fq[SFQ_MAIN].sfq_count +
                                  p->sm_fs_reserve_alloc_count) -
                        (int64_t)(sm->sm_reserved[SD_MAIN] + p->sm_fs_reserve_block_count);
  if (avail < (int64_t)reserve) return ORV_ENOSPC;
  p->sm_fs_reserve_block_count += reserve;
  fs->reserve_count = reserve;
  fs->quota_count = quota;
  return 0;
}

// Blocks still allocated to the volume are logged but do not stop the clearing. The call returns 0
// even when a container total has to be clamped.
int spaceman_fs_bounds_clear(spaceman_t* sm, spaceman_fs* fs) {
  sm_guard lk(&sm->sm_lock);
  spaceman_phys* p = sm->sm_phys;
  const uint64_t a = fs->alloc_count, r = fs->reserve_count;
  if (a)
    NXLOG_ERROR("file system %lld alloc block count is not zero: %lld/%lld\n", (long long)fs->oid,
                (long long)a, (long long)r);
  if (r || fs->quota_count) {
    if (p->sm_fs_reserve_block_count < r) {
      NXLOG_ERROR(
          "file system %lld fs reserve block count %lld larger than global fs reserve block "
          "count %lld\n",
          (long long)fs->oid, (long long)r, (long long)p->sm_fs_reserve_block_count);
      p->sm_fs_reserve_block_count = 0;
    } else {
      p->sm_fs_reserve_block_count -= r;
    }
    // Only allocations within the reserve are in the filled total. With a reserve of 100 and 30
    // allocated, the reserve total falls by 100 and the filled total by 30.
    const uint64_t held = sm_min(a, r);
    if (p->sm_fs_reserve_alloc_count < held) {
      NXLOG_ERROR(
          "file system %lld fs reserve alloc count %lld larger than global fs reserve alloc "
          "count %lld\n",
          (long long)fs->oid, (long long)held, (long long)p->sm_fs_reserve_alloc_count);
      p->sm_fs_reserve_alloc_count = 0;
    } else {
      p->sm_fs_reserve_alloc_count -= held;
    }
    fs->reserve_count = 0;
    fs->quota_count = 0;
  }
  return 0;
}

// The most the volume could ever hold: the device less the other volumes' reserves, capped by its
// quota. With 10000 blocks, reserves of 3000 and 1000 of them its own, that is 8000, or 5000 under
// a quota of 5000.
uint64_t spaceman_fs_max_blocks(spaceman_t* sm, const spaceman_fs* fs) {
  const spaceman_phys* p = sm->sm_phys;
  uint64_t cap =
      p->sm_dev[SD_MAIN].sm_block_count - p->sm_fs_reserve_block_count + fs->reserve_count;
  if (fs->quota_count && fs->quota_count < cap) cap = fs->quota_count;
  return cap;
}

uint64_t spaceman_available_blocks(spaceman_t* sm, uint32_t dev, const spaceman_fs* fs) {
  const spaceman_phys* p = sm->sm_phys;
  const uint64_t f = p->sm_dev[dev].sm_free_count;
  // The smallest of up to three limits wins. This one leaves out queued blocks, which cannot be
  // handed out until they are released.
  int64_t best = (int64_t)f - (int64_t)sm->sm_reserved[dev];
  const int64_t b = (int64_t)(p->sm_fq[SFQ_MAIN].sfq_count + f + p->sm_fs_reserve_alloc_count +
                              unused_reserve(fs)) -
                    (int64_t)p->sm_fs_reserve_block_count;
  if (b < best) best = b;
  if (fs && fs->quota_count) {
    const int64_t c = (int64_t)fs->quota_count - (int64_t)(fs->alloc_count + fs->reserved);
    if (c < best) best = c;
  }
  // Any limit may be negative, for instance when the volume is over its quota; that is reported as
  // 0.
  return best > 0 ? (uint64_t)best : 0;
}

int spaceman_get_free_blocks(spaceman_t* sm, spaceman_fs* fs, uint64_t* total,
                             uint64_t* available) {
  sm_guard lk(&sm->sm_lock);
  *total = fs ? spaceman_fs_max_blocks(sm, fs) : sm->sm_phys->sm_dev[SD_MAIN].sm_block_count;
  *available = spaceman_available_blocks(sm, SD_MAIN, fs);
  return 0;
}

// Every output pointer may be null. Bit 0 of flags matters only without a volume: it takes the
// unfilled reserves off the free figure, so they show up as used. With 1000 blocks, 600 free, 100
// queued and reserves of 200 with 50 filled, used is 300 without it and 450 with it.
int spaceman_info_internal(spaceman_t* sm, spaceman_fs* fs, uint32_t flags, uint32_t* block_size,
                           uint64_t* total, uint64_t* reserve, uint64_t* quota, uint64_t* available,
                           uint64_t* used) {
  sm_guard lk(&sm->sm_lock);
  const spaceman_phys* p = sm->sm_phys;
  if (block_size) *block_size = p->sm_block_size;
  int64_t f = (int64_t)(p->sm_dev[SD_MAIN].sm_free_count + p->sm_fq[SFQ_MAIN].sfq_count);
  if (fs || (flags & 1))
    f += (int64_t)p->sm_fs_reserve_alloc_count - (int64_t)p->sm_fs_reserve_block_count;
  if (!fs) {
    const uint64_t t = p->sm_dev[SD_MAIN].sm_block_count;
    if (total) *total = t;
    if (reserve) *reserve = p->sm_fs_reserve_block_count;
    if (quota) *quota = 0;
    if (available) *available = (uint64_t)f;
    if (used) *used = t - (uint64_t)f;
    return 0;
  }
  // Unlike spaceman_available_blocks, this ignores outstanding promises and counts queued blocks
  // as available.
  int64_t a = f + (int64_t)unused_reserve(fs);
  if (fs->quota_count) {
    const int64_t q = (int64_t)fs->quota_count - (int64_t)fs->alloc_count;
    if (q < a) a = q;
  }
  if (total) *total = spaceman_fs_max_blocks(sm, fs);
  if (reserve) *reserve = fs->reserve_count;
  if (quota) *quota = fs->quota_count;
  if (available) *available = a > 0 ? (uint64_t)a : 0;
  if (used) *used = fs->alloc_count;
  return 0;
}

int spaceman_info(spaceman_t* sm, spaceman_fs* fs, uint32_t* block_size, uint64_t* total,
                  uint64_t* reserve, uint64_t* quota, uint64_t* available, uint64_t* used) {
  return spaceman_info_internal(sm, fs, 0, block_size, total, reserve, quota, available, used);
}

// Modes 0 and 1 answer in *result and stop at the first chunk that decides; mode 2 leaves it 0 and
// sums into *free_count.
int spaceman_check_allocation_status_internal(spaceman_t* sm, int mode, uint64_t first,
                                              uint64_t count, uint64_t* result,
                                              uint64_t* free_count) {
  spaceman_phys* p = sm->sm_phys;
  const uint64_t bc = p->sm_dev[SD_MAIN].sm_block_count;
  uint64_t res = 0, freec = 0;
  int err = 0;
  // Testing count first keeps bc - count from wrapping, and first + count is never formed, so it
  // cannot overflow. With 1000 blocks and a count of 100, the last accepted first is 900.
  if (count >= bc || first > bc - count) {
    NXLOG_ERROR("block range %lld:%lld out of bounds %lld\n", (long long)first, (long long)count,
                (long long)bc);
    *result = 0;
    if (free_count) *free_count = 0;
    return ORV_EINVAL;
  }
  if (count == 0) {
    *result = 0;
    if (free_count) *free_count = 0;
    return 0;
  }
  const uint64_t bpc = p->sm_blocks_per_chunk;
  {
    sm_chunk_walk w(sm, SD_MAIN, false, 0);
    uint64_t pos = first, left = count;
    if (mode == 0) res = 1;
    while (left) {
      // Each step stays within one chunk. With 32768 blocks per chunk, 20 blocks from 32760 become
      // 8 in chunk 0 and 12 in chunk 1.
      const uint64_t chunk = pos / bpc, off = pos % bpc, k = sm_min(left, bpc - off);
      err = w.enter(chunk);
      if (err) {
        NXLOG_ERROR("error getting cib %d @ %lld: %d\n", (int)(chunk / p->sm_chunks_per_cib),
                    (long long)w.cib.paddr, err);
        break;
      }
      uint64_t* bm;
      err = w.bitmap(false, &bm);
      if (err) {
        NXLOG_ERROR("error getting cib %d bitmap %d @ %lld: %d\n",
                    (int)(chunk / p->sm_chunks_per_cib), (int)(chunk % p->sm_chunks_per_cib),
                    (long long)w.ci->ci_bitmap_addr, err);
        break;
      }
      if (mode == 0) {
        // A null bitmap without an error stands for a wholly free chunk, so it refutes mode 0, is
        // passed over in mode 1 and adds all k blocks in mode 2.
        if (!bm || !bitmap_range_is_set(bm, (int64_t)off, (int64_t)k)) {
          res = 0;
          break;
        }
      } else if (mode == 1) {
        if (bm && !bitmap_range_is_clear(bm, (int64_t)off, (int64_t)k)) {
          res = 1;
          break;
        }
      } else {
        freec += bm ? (uint64_t)bitmap_count_bits(bm, 0, (int64_t)off, (int64_t)(off + k)) : k;
      }
      pos += k;
      left -= k;
    }
  }
  // Freed blocks keep their bitmap bits until the queue releases them, so a range with every bit
  // set is not allocated if a queued extent overlaps it. Failing to get the tree is only logged,
  // and the bitmap's answer stands.
  if (!err && mode == 0 && res == 1 && p->sm_fq[SFQ_MAIN].sfq_tree_oid) {
    sm_fq_tree* t;
    int terr = spaceman_fq_tree_get(sm, SFQ_MAIN, 0, false, &t);
    if (terr || !t) {
      NXLOG_ERROR("can't get spaceman %d free queue tree %lld: %d\n", 1,
                  (long long)p->sm_fq[SFQ_MAIN].sfq_tree_oid, terr);
    } else {
      const uint64_t last = p->sm_o.o_xid;
      for (uint64_t tx = p->sm_fq[SFQ_MAIN].sfq_oldest_xid; tx <= last && res; tx++) {
        // Within one transaction, only the nearest extent starting at or before first and the
        // nearest after it need testing. For 100 to 109, an extent of 8 at 95 overlaps through
        // 102, and one at 108 overlaps from the right.
        for (int mode2 : {SM_FQ_LOOKUP_LE, SM_FQ_LOOKUP_GT}) {
          spaceman_free_queue_key k{tx, first};
          uint64_t c;
          int e = t->lookup(mode2, &k, &c);
          if (e == ORV_ENOENT) continue;
          if (e) {
            NXLOG_ERROR("error searching spaceman free queue tree: %d\n", e);
            // Ends the outer loop as well; the break alone leaves only the inner one.
            tx = last + 1;
            break;
          }
          // The lookup can land on a neighbouring transaction's key, hence the xid test.
          if (k.sfqk_xid == tx && k.sfqk_paddr < first + count && first < k.sfqk_paddr + c) {
            res = 0;
            break;
          }
        }
      }
    }
  }
  // After an error *result holds only what the walk had reached, such as 1 in mode 0, so callers
  // must test the return value first.
  if (err) NXLOG_INFO("%lld:%lld error: %d\n", (long long)first, (long long)count, err);
  *result = res;
  if (free_count) *free_count = freec;
  return err;
}

// Holds both locks, in their fixed order, because mode 0 reads the free queue as well as the
// bitmaps.
int spaceman_is_allocated(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t* result) {
  sm_guard fl(&sm->sm_free_lock);
  sm_guard lk(&sm->sm_lock);
  return spaceman_check_allocation_status_internal(sm, 0, first, count, result, nullptr);
}

// Takes no lock itself. Queued blocks are not counted as free, since their bits are still set.
int spaceman_count_free_blocks(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t* result,
                               uint64_t* free_count) {
  return spaceman_check_allocation_status_internal(sm, 2, first, count, result, free_count);
}
