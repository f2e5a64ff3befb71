// Block allocation on the main device: availability, the chunk search and the commit.
#include <algorithm>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "platform/base/errors.h"

namespace {

// A stretch of blocks on the main device, with start an absolute block number. A len of 0 means no
// run is recorded.
struct run {
  uint64_t start = 0, len = 0;
};

// The summary of a chunk from its bitmap (bcount blocks).
sm_chunk_summary summarise(const uint64_t* bm, uint64_t bcount, const chunk_info* ci) {
  // Example with bcount 8 and blocks 2 and 6 in use: head is 2, tail is 1, rest_pos is 3 and
  // rest_len is 3. In a wholly free chunk head and tail both equal bcount.
  sm_chunk_summary s;
  int64_t k = 0;
  const uint64_t head = bitmap_find_first(1, bm, 0, (int64_t)bcount, &k) ? (uint64_t)k : bcount;
  uint64_t tail = bcount;
  if (bitmap_find_last_set(bm, 0, (int64_t)bcount, &k)) tail = bcount - (uint64_t)k - 1;
  s.head = (uint32_t)head;
  s.tail = (uint32_t)tail;
  if (head < bcount) {
    int64_t rs = -1, rl = 0;
    // A wanted length of bcount + 1 cannot be met inside the chunk, so the call reports the
    // longest clear run instead of stopping at the first that fits.
    bitmap_find_clear_run(bm, (int64_t)bcount + 1, (int64_t)head, (int64_t)bcount, &rs, &rl);
    if (rl > 0) {
      s.rest_pos = (uint32_t)rs;
      s.rest_len = (uint32_t)rl;
    }
  }
  // Address, free count and block count form the stamp that current_summary compares with the
  // chunk info; a moved bitmap or a changed free count makes it reject the summary.
  s.bitmap_addr = ci->ci_bitmap_addr;
  s.free_count = ci->ci_free_count & CI_COUNT_MASK;
  s.block_count = (uint32_t)bcount;
  s.valid = true;
  return s;
}

// The summary of a chunk when it still describes the chunk's bitmap, else NULL.
const sm_chunk_summary* current_summary(const spaceman_t* sm, uint64_t chunk,
                                        const chunk_info* ci) {
  if (chunk >= sm->sm_summary.size()) return nullptr;
  const sm_chunk_summary& s = sm->sm_summary[chunk];
  if (!s.valid || s.bitmap_addr != ci->ci_bitmap_addr ||
      s.free_count != (ci->ci_free_count & CI_COUNT_MASK) ||
      s.block_count != (ci->ci_block_count & CI_COUNT_MASK))
    return nullptr;
  return &s;
}

// Drops the spaceman lock, completes the oldest transaction of the main queue under the free
// lock and retakes the spaceman lock. Returns the blocks released.
uint64_t complete_oldest_main(spaceman_t* sm, sm_guard& lk, uint64_t xid) {
  // What the caller read under the spaceman lock may have changed by the time this returns, so it
  // has to be read again. The free lock is released before the spaceman lock is retaken.
  lk.unlock();
  uint64_t r;
  {
    sm_guard fl(&sm->sm_free_lock);
    r = spaceman_free_completed(sm, SFQ_MAIN, xid);
  }
  lk.lock();
  return r;
}

// The search of one full circle over the main device's chunks. Returns 0 with *found set
// (exact run of count, or the best run when partial is allowed), ORV_ENOENT when nothing, or
// an error of the object access.
int search(spaceman_t* sm, uint64_t count, bool partial, uint64_t p, uint64_t xid, run* found) {
  spaceman_phys* ph = sm->sm_phys;
  const spaceman_device& d = ph->sm_dev[SD_MAIN];
  const uint64_t bpc = ph->sm_blocks_per_chunk, total = d.sm_block_count;
  const uint64_t cpc = ph->sm_chunks_per_cib;
  uint64_t bo_first, bo_end;
  sm_blocked_out(sm, &bo_first, &bo_end);
  const bool has_bo = bo_end > bo_first;
  if (has_bo && p >= bo_first && p < bo_end) p = bo_end < total ? bo_end : 0;
  const uint64_t start_chunk = p / bpc, start_off = p % bpc;
  sm_chunk_walk w(sm, SD_MAIN, false, xid);
  run best, carry;
  bool have_carry = false;
  const auto consider = [&](uint64_t s, uint64_t l) {
    if (partial && l > best.len) best = {s, l};
  };
  // A start inside a chunk costs one extra visit. With 4 chunks of 32768 blocks and p = 40000,
  // visit 0 covers chunk 1 from offset 7232, then come chunks 2, 3 and 0, and visit 4 covers chunk
  // 1 below offset 7232.
  const uint64_t visits = d.sm_chunk_count + (start_off ? 1 : 0);
  // With the table empty no chunk counts as whole below, so each one looked at is decided from its
  // bitmap. A table of the wrong size is rebuilt with blank summaries.
  if (sm->sm_summary_off)
    sm->sm_summary.clear();
  else if (sm->sm_summary.size() != d.sm_chunk_count && d.sm_chunk_count <= SM_SUMMARY_MAX_CHUNKS)
    sm->sm_summary.assign(d.sm_chunk_count, sm_chunk_summary{});
  uint64_t chunk = start_chunk;
  for (uint64_t v = 0; v < visits; v++, chunk = chunk + 1 < d.sm_chunk_count ? chunk + 1 : 0) {
    if (chunk == 0 && v) have_carry = false;  // wrapped past the device end
    int err = w.enter(chunk);
    if (err) return err;
    const chunk_info* ci = w.ci;
    const uint64_t base = chunk * bpc;
    // A chunk info that does not carry its own address is logged and passed over; the search goes
    // on, but no run may be carried across the gap.
    if (ci->ci_addr != base) {
      NXLOG_ERROR(
          "skip bad chunk info ci @ block %lld (cib %p) ci_index 0x%x ci_addr 0x%llx (expect "
          "0x%llx)\n",
          (long long)w.cib.paddr, w.cib.buf, (unsigned)(chunk % cpc),
          (unsigned long long)ci->ci_addr, (unsigned long long)base);
      have_carry = false;
      continue;
    }
    const uint64_t bcount = ci->ci_block_count & CI_COUNT_MASK;
    const uint64_t fcount = ci->ci_free_count & CI_COUNT_MASK;
    uint64_t ws = v == 0 ? start_off : 0;
    uint64_t we = (v == visits - 1 && start_off && v) ? start_off : bcount;
    if (we > bcount) we = bcount;
    bool cut_end = false;
    // Trim the window to what lies outside the blocked range. For a range of 40000 to 79999 and
    // chunks of 32768 blocks, chunk 1 keeps offsets 0 to 7231 and chunk 2 starts at offset 14464.
    if (has_bo && bo_first < base + we && base + ws < bo_end) {
      const uint64_t rs = bo_first > base ? bo_first - base : 0;
      const uint64_t re = bo_end - base < we ? bo_end - base : we;
      if (ws >= rs && we <= re) {
        have_carry = false;
        continue;  // the whole window is blocked out
      }
      if (ws < rs) {
        we = rs;
        // The window now ends at the blocked range, so its free tail must not be joined to the
        // next chunk.
        cut_end = true;
      } else {
        ws = re;
        have_carry = false;
      }
    }
    if (ws >= we) {
      have_carry = false;
      continue;
    }
    // Decide on the free counts whether to look at the chunk.
    bool look;
    if (partial) {
      // A carried run is worth following if this chunk is wholly free or has at least the missing
      // number of blocks free. carry.len stays below count, so the subtraction cannot wrap.
      look = fcount != 0;
    } else if (have_carry && (fcount >= bcount || fcount >= count - carry.len)) {
      look = true;
    } else {
      have_carry = false;
      look = fcount != 0;
      if (look && (chunk % cpc) + 1 < w.cib_buf()->cib_chunk_info_count &&
          chunk + 1 < d.sm_chunk_count) {
        const chunk_info* nx = ci + 1;
        const uint64_t nb = nx->ci_block_count & CI_COUNT_MASK;
        const uint64_t nf = nx->ci_free_count & CI_COUNT_MASK;
        // A run starting here can go beyond the next chunk only if that chunk is wholly free. With
        // count 10, 4 blocks free here and 5 in a partly used neighbour, no run can fit. The
        // neighbour is read only when its entry lies in the same CIB.
        if (fcount + nf < count && nf < nb) look = false;
      }
    }
    // No bitmap address stands for a wholly free chunk. If the free count disagrees, the chunk is
    // not used.
    if (look && !ci->ci_bitmap_addr && fcount != bcount) look = false;
    if (!look) {
      have_carry = false;
      continue;
    }
    // A whole-chunk window is decided from the chunk's summary (read from the bitmap first
    // when it is not current), with the outcome the bitmap would give (the same run found,
    // best run and carry), unless a run of count may lie inside it, whose first place only
    // the bitmap tells.
    const bool whole =
        ci->ci_bitmap_addr && ws == 0 && we == bcount && !cut_end && chunk < sm->sm_summary.size();
    const sm_chunk_summary* sum = whole ? current_summary(sm, chunk, ci) : nullptr;
    uint64_t* bm = nullptr;
    if (whole && !sum) {
      err = w.bitmap(false, &bm);
      if (err) return err;
      if (bm) {
        sm->sm_summary[chunk] = summarise(bm, bcount, ci);
        sum = &sm->sm_summary[chunk];
      }
    }
    if (sum) {
      const uint64_t need = have_carry ? count - carry.len : 0;
      // The carried run goes on if the head supplies the missing blocks or the whole chunk is
      // free. With count 100 and 30 carried, a head of 70 or more completes the run.
      const bool carry_through = have_carry && sum->head >= sm_min(need, bcount);
      // With a carry, the head belongs to the carried run and is not offered again as a run of its
      // own.
      const uint64_t from = have_carry ? sum->head : 0;  // where the run search would start
      const uint64_t longest =
          from == 0 ? std::max<uint64_t>(sum->head, sum->rest_len) : sum->rest_len;
      if (carry_through) {
        if (bcount >= need) {
          *found = {carry.start, count};
          return 0;
        }
        carry.len += bcount;
        consider(carry.start, carry.len);
        continue;
      }
      // Nothing in this chunk reaches count, so the bitmap is not needed. Otherwise control falls
      // through to the bitmap search with the carry still in place.
      if (longest < count) {
        if (have_carry) {
          consider(carry.start, carry.len + sum->head);
          have_carry = false;
        }
        // On equal lengths the head wins, as it lies at the lower address.
        if (from == 0 && sum->head > 0 && sum->head >= sum->rest_len)
          consider(base, sum->head);
        else if (sum->rest_len)
          consider(base + sum->rest_pos, sum->rest_len);
        if (chunk + 1 < d.sm_chunk_count) {
          const uint64_t tail = sm_min(sum->tail, sm_min(count, bcount - from));
          if (tail) {
            carry = {base + bcount - tail, tail};
            have_carry = true;
          }
        }
        continue;
      }
    }
    if (!bm) {
      err = w.bitmap(false, &bm);
      if (err) return err;
      // The window is only part of the chunk, but the bitmap is in hand, so the summary is
      // refreshed for later searches.
      if (bm && !whole && chunk < sm->sm_summary.size())
        sm->sm_summary[chunk] = summarise(bm, bcount, ci);
    }
    if (have_carry) {
      const uint64_t need = count - carry.len;
      const uint64_t lim = sm_min(need, we - ws);
      int64_t k = -1;
      // Only the blocks still missing are tested. A null bitmap means that the chunk is free, so
      // no used block is found.
      const bool set = bm && bitmap_find_first(1, bm, (int64_t)ws, (int64_t)lim, &k);
      if (!set) {
        if (we - ws >= need) {
          *found = {carry.start, count};
          return 0;
        }
        carry.len += we - ws;
        consider(carry.start, carry.len);
        // The run can go on into the next chunk only if this window reached the end of its own
        // chunk.
        if (cut_end || we != bcount) have_carry = false;
        continue;
      }
      consider(carry.start, carry.len + ((uint64_t)k - ws));
      have_carry = false;
      // The blocks before k went to the carried run, so the search for a fresh run starts at the
      // used block that ended it.
      ws = (uint64_t)k;
    }
    uint64_t rs, rl;
    if (bm) {
      int64_t s, l;
      // Even when no run of count exists, s and l describe the longest one, which is offered as
      // the best run below.
      const bool ok = bitmap_find_clear_run(bm, (int64_t)count, (int64_t)ws, (int64_t)we, &s, &l);
      rs = l > 0 ? (uint64_t)s : 0;
      rl = l > 0 ? (uint64_t)l : 0;
      if (ok) {
        *found = {base + rs, count};
        return 0;
      }
    } else {
      rs = ws;
      rl = we - ws;
      if (rl >= count) {
        *found = {base + rs, count};
        return 0;
      }
    }
    if (rl) consider(base + rs, rl);
    // The free tail of the window carries into the next chunk.
    if (!cut_end && we == bcount && chunk + 1 < d.sm_chunk_count) {
      // The last count blocks are enough to look at: a longer free tail would already have been
      // returned as a match.
      const uint64_t from = we - sm_min(count, we - ws);
      int64_t last;
      uint64_t tail;
      if (bm && bitmap_find_last_set(bm, (int64_t)from, (int64_t)(we - from), &last))
        tail = we - (uint64_t)last - 1;
      else
        tail = we - from;
      if (tail) {
        carry = {base + we - tail, tail};
        have_carry = true;
      }
    }
  }
  // A partial search gets here only after the full circle, since a run of count returns at once.
  if (partial && best.len) {
    *found = {best.start, sm_min(best.len, count)};
    return 0;
  }
  return ORV_ENOENT;
}

// Marks [start, start + n) allocated, chunk by chunk, with copy-on-write of the structures.
int commit(spaceman_t* sm, spaceman_fs* fs, uint32_t flags, uint64_t start, uint64_t n,
           uint64_t xid) {
  spaceman_phys* ph = sm->sm_phys;
  const uint64_t bpc = ph->sm_blocks_per_chunk;
  sm_chunk_walk w(sm, SD_MAIN, true, xid);
  uint64_t pos = start, left = n;
  while (left) {
    const uint64_t chunk = pos / bpc, off = pos % bpc;
    int err = w.enter(chunk);
    if (err) return err;
    chunk_info* ci = w.ci;
    const uint64_t bcount = ci->ci_block_count & CI_COUNT_MASK;
    const uint64_t k = sm_min(left, bcount > off ? bcount - off : 0);
    // The offset lies past the blocks this chunk has. Going on with k at 0 would loop without end.
    if (k == 0) return nx_corruption_detected();
    uint64_t* bm;
    err = w.bitmap(true, &bm);
    if (err) return err;
    // Setting a bit that is already set would count the block as allocated twice.
    if (!bitmap_range_is_clear(bm, (int64_t)off, (int64_t)k) ||
        (ci->ci_free_count & CI_COUNT_MASK) < k)
      return nx_corruption_detected();
    bitmap_set_range(bm, (int64_t)off, (int64_t)k);
    // The bits outside CI_COUNT_MASK are kept. The check above ensures that the subtraction does
    // not borrow.
    ci->ci_free_count =
        (ci->ci_free_count & ~CI_COUNT_MASK) | ((ci->ci_free_count & CI_COUNT_MASK) - k);
    ph->sm_dev[SD_MAIN].sm_free_count -= k;
    if (flags & SPACEMAN_ALLOC_RESERVED) sm_unreserve_locked(sm, fs, k);
    if (fs) {
      // sm_fs_reserve_alloc_count takes only the part of the allocation that falls within the
      // volume's reserve. With a reserve of 100, going from 95 to 105 blocks adds 5; from 100
      // upwards nothing is added.
      const uint64_t old = fs->alloc_count, now = old + k, r = fs->reserve_count;
      fs->alloc_count = now;
      if (fs->dirty) fs->dirty(fs, xid);
      if (now <= r)
        ph->sm_fs_reserve_alloc_count += k;
      else if (old < r)
        ph->sm_fs_reserve_alloc_count += r - old;
    }
    sm->sm_env->dirty_spaceman(xid);
    if (w.cab.handle) sm->sm_env->dirty(&w.cab, xid);
    sm->sm_env->dirty(&w.cib, xid);
    sm->sm_env->dirty(&w.bm, xid);
    pos += k;
    left -= k;
  }
  return 0;
}

}  // namespace

// Under the spaceman lock this first settles how many blocks may be taken, then searches and,
// unless FIND_ONLY is set, commits. A non-null out_count permits a shorter run than asked for.
// With the hint flag *start is input as well as output.
int sm_alloc(spaceman_t* sm, spaceman_fs* fs, uint32_t flags, uint64_t count, uint64_t xid,
             uint64_t* start, uint64_t* out_count) {
  spaceman_env* env = sm->sm_env;
  uint64_t hint = 0;
  const bool hinted = flags & SPACEMAN_ALLOC_HINT;
  if (hinted) {
    hint = *start;
    *start = 0;
  }
  const bool find_only = flags & SPACEMAN_ALLOC_FIND_ONLY;
  const bool partial = out_count != nullptr;
  // A find-only call changes no structure on the device and so needs no current transaction.
  if (count == 0 || (!find_only && !env->xid_is_current(xid))) return ORV_EINVAL;
  spaceman_phys* ph = sm->sm_phys;
  const uint64_t total = ph->sm_dev[SD_MAIN].sm_block_count;
  if (!partial && count >= total) return ORV_ENOSPC;
  sm_guard lk(&sm->sm_lock);
  bool use_hint = hinted && hint < total;
  // Reserved allocations skip these checks, and so does a find-only call, which takes nothing.
  if (!(flags & (SPACEMAN_ALLOC_RESERVED | SPACEMAN_ALLOC_FIND_ONLY))) {
    bool fruitless = false;
    for (;;) {
      if (fs && fs->quota_count) {
        const uint64_t used = fs->alloc_count + fs->reserved;
        // Reserved blocks count as used. With a quota of 100 and 95 used, a request for 10 fails,
        // or shrinks to 5 when partial is allowed.
        if (used + count > fs->quota_count) {
          if (!partial || used >= fs->quota_count) return ORV_EDQUOT;
          count = fs->quota_count - used;
        }
      }
      const spaceman_free_queue& mq = ph->sm_fq[SFQ_MAIN];
      // Queued frees count as available, and the unused part of all reserves does not. With 1000
      // free, 50 queued and reserves of 300 of which 100 are used, 850 remain. The sum is signed
      // because the reserves can exceed the rest.
      int64_t avail = (int64_t)(ph->sm_dev[SD_MAIN].sm_free_count + mq.sfq_count +
                                ph->sm_fs_reserve_alloc_count) -
                      (int64_t)ph->sm_fs_reserve_block_count;
      // A volume may also draw on the unused part of its own reserve; sm_min keeps the difference
      // from wrapping once it has allocated more than that.
      if (fs) avail += (int64_t)(fs->reserve_count - sm_min(fs->reserve_count, fs->alloc_count));
      if (avail < (int64_t)count) {
        if (partial && avail > 0)
          count = (uint64_t)avail;
        else
          return ORV_ENOSPC;
      }
      const uint64_t free_now = sm_load(&ph->sm_dev[SD_MAIN].sm_free_count);
      const uint64_t res = sm_load(&sm->sm_reserved[SD_MAIN]);
      // Blocks that can be taken right now: queued frees are left out until completed, and
      // reserved blocks are held back.
      const uint64_t ready = free_now > res ? free_now - res : 0;
      if (ready >= count) break;
      // Stop when even the whole queue would not suffice, or when the last completion released
      // nothing; a partial request then makes do with what is ready.
      if (fruitless || ready + mq.sfq_count < count) {
        if (partial && ready > 0) {
          count = ready;
          break;
        }
        return ORV_ENOSPC;
      }
      // The lock was dropped during the completion, so the loop starts over from the quota check.
      fruitless = complete_oldest_main(sm, lk, xid) == 0;
    }
  }
  run r;
  for (;;) {
    const uint64_t p = use_hint ? hint : sm->sm_cursor[SD_MAIN];
    int err = search(sm, count, partial, p < total ? p : 0, xid, &r);
    if (err == 0) break;
    if (err != ORV_ENOENT) return err;
    if (find_only) return ORV_ENOSPC;
    // Enough blocks may be free without forming a run. Completing queued frees can join some up,
    // so the search is repeated until a completion releases nothing.
    if (complete_oldest_main(sm, lk, xid) == 0) return ORV_ENOSPC;
  }
  const uint64_t cursor = r.start + r.len < total ? r.start + r.len : 0;
  if (!find_only) {
    // Tested only once a run is found, so a full device reports ORV_ENOSPC even when read-only.
    if (env->readonly()) return ORV_EROFS;
    int err = commit(sm, fs, flags, r.start, r.len, xid);
    if (err) return err;
  }
  *start = r.start;
  if (out_count) *out_count = r.len;
  // A hinted call leaves the cursor alone, even if its hint was out of range and the search
  // started from the cursor. A find-only call without a hint does move it.
  if (!hinted) sm->sm_cursor[SD_MAIN] = cursor;
  return 0;
}
