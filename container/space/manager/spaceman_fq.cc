// Free queues: queueing freed extents by transaction and completing them once durable.
#include <cstdio>
#include <cstring>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_internal.h"
#include "platform/base/errors.h"

// Orders keys by transaction first, so the oldest frees form the front of the tree, where
// spaceman_free_completed starts. On a wrong key length *result is left unwritten.
int spaceman_fq_key_cmp(void*, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                        int* result) {
  if (l1 != sizeof(spaceman_free_queue_key) || l2 != sizeof(spaceman_free_queue_key))
    return ORV_EINVAL;
  spaceman_free_queue_key a, b;
  // Copied into locals because nothing here promises that the raw key bytes are aligned for 64-bit
  // reads.
  memcpy(&a, k1, sizeof(a));
  memcpy(&b, k2, sizeof(b));
  if (a.sfqk_xid != b.sfqk_xid) {
    *result = a.sfqk_xid < b.sfqk_xid ? -1 : 1;
  } else {
    // Blocks compare as signed numbers, unlike transactions: {3, ~0} sorts before {3, 0} because
    // ~0 becomes -1. Existing trees depend on this order, so changing it would make their entries
    // unfindable.
    const int64_t pa = (int64_t)a.sfqk_paddr, pb = (int64_t)b.sfqk_paddr;
    *result = pa < pb ? -1 : (pa > pb ? 1 : 0);
  }
  return 0;
}

// Formats one record for display. The return value is the snprintf result for the value text; the
// one for the key text is overwritten.
int spaceman_fq_print_record(const void* key, uint32_t key_len, const void* val, uint32_t val_len,
                             char* key_text, uint32_t key_size, char* val_text, uint32_t val_size) {
  int n;
  if (key_len == sizeof(spaceman_free_queue_key)) {
    spaceman_free_queue_key k;
    memcpy(&k, key, sizeof(k));
    n = snprintf(key_text, key_size, "%lld:%lld", (long long)k.sfqk_xid, (long long)k.sfqk_paddr);
  } else {
    n = snprintf(key_text, key_size, "<BAD-KEY-LEN>");
  }
  if (val_len == 8) {
    uint64_t c;
    memcpy(&c, val, 8);
    n = snprintf(val_text, val_size, "%lld", (long long)c);
  } else if (val_len == 0) {
    // An empty value is the stored form of a one-block extent, hence the fixed 1.
    n = snprintf(val_text, val_size, "%d", 1);
  } else {
    n = snprintf(val_text, val_size, "<BAD-VAL-LEN>");
  }
  return n;
}

// Returns the queue's tree, opening it on first use and caching the handle in sm_fq_trees. A queue
// that has no tree yet gives 0 with *out null when create is false, so callers must test both the
// error and the pointer.
int spaceman_fq_tree_get(spaceman_t* sm, uint32_t q, uint64_t xid, bool create, sm_fq_tree** out) {
  *out = nullptr;
  if (q >= SFQ_COUNT) return ORV_EINVAL;
  if (sm->sm_fq_trees[q]) {
    *out = sm->sm_fq_trees[q].get();
    return 0;
  }
  spaceman_free_queue& fq = sm->sm_phys->sm_fq[q];
  int err;
  if (fq.sfq_tree_oid) {
    err = sm->sm_env->fq_tree_open(fq.sfq_tree_oid, &sm->sm_fq_trees[q]);
  } else {
    if (!create) return 0;
    err = sm->sm_env->fq_tree_create(xid, &sm->sm_fq_trees[q]);
    if (!err) {
      // The id goes into the space manager's own structure, which must be marked dirty so that a
      // later open takes the fq_tree_open branch and finds this tree.
      fq.sfq_tree_oid = sm->sm_fq_trees[q]->oid();
      sm->sm_env->dirty_spaceman(xid);
    }
  }
  if (err) return err;
  *out = sm->sm_fq_trees[q].get();
  return 0;
}

// Queues an extent, merging it with neighbours of the same transaction. With 990+30 and 1030+5
// queued, freeing 1020+10 extends the left entry to 40, absorbs the right one for 45, rewrites key
// 990 and removes key 1030.
int spaceman_fq_tree_insert(spaceman_t* sm, uint32_t q, uint64_t first, uint64_t count,
                            uint64_t xid) {
  sm_fq_tree* t;
  int err = spaceman_fq_tree_get(sm, q, xid, true, &t);
  if (err) return err;
  spaceman_free_queue& fq = sm->sm_phys->sm_fq[q];
  spaceman_free_queue_key key{xid, first};
  uint64_t total = count;
  spaceman_free_queue_key prev{xid, first};
  uint64_t prev_count = 0;
  err = t->lookup(SM_FQ_LOOKUP_LE, &prev, &prev_count);
  if (err && err != ORV_ENOENT) return err;
  // The nearest lower key may belong to an older transaction. Joining across transactions would
  // tie blocks to the wrong durability point, so the xid must match as well as the end block.
  if (!err && prev.sfqk_xid == xid && prev.sfqk_paddr + prev_count == first) {
    key = prev;
    total = prev_count + count;
  }
  spaceman_free_queue_key next{xid, first + count};
  uint64_t next_count = 0;
  err = t->lookup(SM_FQ_LOOKUP_EQ, &next, &next_count);
  if (err && err != ORV_ENOENT) return err;
  const bool join_next = err == 0;
  if (join_next) total += next_count;
  // The enlarged entry is written before the absorbed one is removed, so a failed insert leaves
  // the queue as it was. When the left neighbour was joined, its key already exists and its count
  // is replaced.
  err = t->insert(key, total, xid);
  if (err) return err;
  // Must come before the count is raised: only an empty queue takes its oldest transaction from
  // the new entry. Otherwise an older one is already recorded.
  if (fq.sfq_count == 0) __atomic_store_n(&fq.sfq_oldest_xid, xid, __ATOMIC_RELAXED);
  // Only the newly freed blocks are added, since the joined entries were counted when they were
  // queued.
  fq.sfq_count += count;
  sm->sm_env->dirty_spaceman(xid);
  if (join_next) {
    err = t->remove(next, xid);
    if (err) NXLOG_ERROR("removal of replaced free extent failed: %d\n", err);
  }
  if (spaceman_fq_tree_over_limit(sm, q, t, false)) {
    // The loop also ends when a call releases nothing, for instance because the oldest entry is
    // not durable yet; without that test it would spin.
    while (spaceman_fq_tree_over_limit(sm, q, t, true) && spaceman_free_completed(sm, q, xid)) {
    }
  }
  return 0;
}

int spaceman_range_check(spaceman_t* sm, uint64_t first, uint64_t count) {
  const spaceman_phys* p = sm->sm_phys;
  const nx_superblock* nx = sm->sm_env->sb();
  const uint64_t bc = p->sm_dev[SD_MAIN].sm_block_count;
  // Comparing count with bc - first avoids overflow in first + count, and relies on first < bc
  // being tested before it. With 100000 blocks, 99999+2 fails because 2 > 1.
  if (first == 0 || first >= bc || count > bc - first) return ORV_EINVAL;
  // Tests two half-open ranges for overlap; an area of zero blocks never matches.
  const auto hits = [&](uint64_t b, uint64_t n) { return n && first < b + n && b < first + count; };
  if (hits(nx->nx_xp_desc_base, nx->nx_xp_desc_blocks) ||
      hits(nx->nx_xp_data_base, nx->nx_xp_data_blocks) ||
      hits(p->sm_ip_bm_base, p->sm_ip_bm_block_count) || hits(p->sm_ip_base, p->sm_ip_block_count))
    return ORV_EINVAL;
  return 0;
}

// Normally queues the extent and adjusts the volume's counters if fs is given. With sm_demo set,
// the extent skips the queue and goes straight back to the bitmap, unless the frozen state holds
// some of it.
int sm_free(spaceman_t* sm, spaceman_fs* fs, uint64_t first, uint64_t count, uint64_t xid) {
  if (count == 0 || !sm->sm_env->xid_is_current(xid)) return ORV_EINVAL;
  int err = spaceman_range_check(sm, first, count);
  if (err) {
    NXLOG_ERROR("attempt to free reserved block(s): %llx:%llx, error %d\n",
                (unsigned long long)first, (unsigned long long)count, err);
    return ORV_EINVAL;
  }
  if (spaceman_t* demo = sm->sm_demo) {
    uint64_t any = 1;
    {
      sm_guard dfl(&demo->sm_free_lock);
      sm_guard dlk(&demo->sm_lock);
      err = spaceman_check_allocation_status_internal(demo, 1, first, count, &any, nullptr);
    }
    if (err || any) return 0;  // part of the frozen state: never released
    sm_guard lk(&sm->sm_lock);
    return spaceman_freed(sm, first, count, xid);
  }
  // The queue insert may run spaceman_free_completed, which takes sm_lock itself. That lock is
  // therefore taken only after the insert has returned, and always inside sm_free_lock.
  sm_guard fl(&sm->sm_free_lock);
  err = spaceman_fq_tree_insert(sm, SFQ_MAIN, first, count, xid);
  if (err || !fs) return err;
  sm_guard lk(&sm->sm_lock);
  const uint64_t old = fs->alloc_count;
  if (old < count) {
    NXLOG_ERROR("fs %lld alloc count underflow: %lld (%lld)\n", (long long)fs->oid, (long long)old,
                (long long)count);
    fs->alloc_count = 0;
  } else {
    fs->alloc_count = old - count;
  }
  if (fs->dirty) fs->dirty(fs, xid);
  const uint64_t r = fs->reserve_count;
  // Lowers the global reserve usage by the part of this free that fell below the volume's reserve.
  // With a reserve of 100, going from 120 to 90 gives back 10; starting at 100 or less gives back
  // the whole count.
  if (r) {
    uint64_t part = 0;
    if (old <= r)
      part = count;
    else if (fs->alloc_count < r)
      part = r - fs->alloc_count;
    uint64_t& g = sm->sm_phys->sm_fs_reserve_alloc_count;
    if (g < part) {
      NXLOG_ERROR("spaceman fs reserve alloc count underflow: %lld (%lld)\n", (long long)g,
                  (long long)part);
      g = 0;
    } else {
      g -= part;
    }
  }
  return 0;
}

// Clears the extent's bits and raises the free counts, one chunk at a time. The caller holds
// sm_lock.
int spaceman_freed(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t xid) {
  if (!sm->sm_env->xid_is_current(xid)) return ORV_EINVAL;
  if (spaceman_range_check(sm, first, count)) {
    NXLOG_ERROR("attempt to free reserved block(s): %llx:%llx\n", (unsigned long long)first,
                (unsigned long long)count);
    return ORV_EINVAL;
  }
  spaceman_phys* p = sm->sm_phys;
  sm->sm_env->trim(first, count * p->sm_block_size);
  uint64_t bo_first, bo_end;
  sm_blocked_out(sm, &bo_first, &bo_end);
  const uint64_t bpc = p->sm_blocks_per_chunk;
  sm_chunk_walk w(sm, SD_MAIN, true, xid);
  uint64_t pos = first, left = count;
  while (left) {
    const uint64_t chunk = pos / bpc, off = pos % bpc;
    int err = w.enter(chunk);
    if (err) return err;
    chunk_info* ci = w.ci;
    const uint64_t bcount = ci->ci_block_count & CI_COUNT_MASK;
    // Cuts the step at the chunk's end. With 32768 blocks per chunk, 32760+20 becomes 8 blocks in
    // chunk 0 and 12 in chunk 1.
    const uint64_t k = sm_min(left, bpc - off);
    // No bitmap means the whole chunk is free. If the counts agree, the caller is freeing free
    // blocks; if not, the chunk entry itself is corrupt.
    if (!ci->ci_bitmap_addr) {
      if ((ci->ci_free_count & CI_COUNT_MASK) != bcount) return nx_corruption_detected();
      return ORV_EINVAL;
    }
    uint64_t* bm;
    err = w.bitmap(false, &bm);
    if (err) return err;
    // Clearing a bit that is already clear would count the block as free twice.
    if (off + k > bcount || !bitmap_range_is_set(bm, (int64_t)off, (int64_t)k))
      return nx_corruption_detected();
    bitmap_clear_range(bm, (int64_t)off, (int64_t)k);
    // Only the count bits change; the other bits of the field are carried over.
    ci->ci_free_count = (ci->ci_free_count & ~CI_COUNT_MASK) |
                        (((ci->ci_free_count & CI_COUNT_MASK) + k) & CI_COUNT_MASK);
    // Blocks in the blocked-out range are left out of the device's free count, though the chunk's
    // count includes them. For a range of 100 to 200, freeing 190+20 adds only 10.
    uint64_t in_bo = 0;
    if (bo_end > bo_first) {
      const uint64_t a = pos > bo_first ? pos : bo_first;
      const uint64_t b = pos + k < bo_end ? pos + k : bo_end;
      if (b > a) in_bo = b - a;
    }
    p->sm_dev[SD_MAIN].sm_free_count += k - in_bo;
    sm->sm_env->dirty_spaceman(xid);
    sm->sm_env->dirty(&w.cib, xid);
    sm->sm_env->dirty(&w.bm, xid);
    pos += k;
    left -= k;
  }
  return 0;
}

// Releases queued extents of the oldest transaction only and returns the number of blocks taken
// off the queue. Callers repeat the call to reach later transactions.
uint64_t spaceman_free_completed(spaceman_t* sm, uint32_t q, uint64_t xid) {
  sm_fq_tree* t;
  if (spaceman_fq_tree_get(sm, q, xid, false, &t) || !t) return 0;
  spaceman_free_queue_key key{0, 0};
  uint64_t cnt = 0;
  if (t->lookup(SM_FQ_LOOKUP_FIRST, &key, &cnt)) return 0;
  spaceman_phys* p = sm->sm_phys;
  spaceman_free_queue& fq = p->sm_fq[q];
  const bool main_q = q != SFQ_IP;
  if (main_q) pthread_mutex_lock(&sm->sm_lock);
  uint64_t released = 0;
  const uint64_t t_xid = key.sfqk_xid;
  // An extent may be reused only once the transaction that freed it is durable, since until then
  // the last durable state may still refer to it.
  while (key.sfqk_xid == t_xid && t_xid <= sm->sm_durable_xid) {
    uint64_t n = cnt;
    int err;
    if (main_q) {
      // Releasing main blocks can move a chunk bitmap and queue its old block on the internal-pool
      // queue, so work stops while that queue is over its limit.
      if (spaceman_fq_over_limit(sm, SFQ_IP, false)) break;
      // Bounds one step to four chunks. At 32768 blocks per chunk, 300000 blocks go in steps of
      // 131072, 131072 and 37856.
      n = sm_min(n, 4ull * p->sm_blocks_per_chunk);
      err = spaceman_freed(sm, key.sfqk_paddr, n, xid);
    } else {
      err = spaceman_ip_freed(sm, key.sfqk_paddr, n, xid);
    }
    if (err)
      NXLOG_ERROR("sfq %d error freeing %lld %lld: %d\n", (int)q, (long long)key.sfqk_paddr,
                  (long long)n, err);
    released += n;
    err = t->remove(key, xid);
    if (err)
      NXLOG_ERROR("sfq %d error removing entry %lld %lld from free queue: %d\n", (int)q,
                  (long long)key.sfqk_paddr, (long long)n, err);
    fq.sfq_count -= n;
    sm->sm_env->dirty_spaceman(xid);
    if (n < cnt) {
      // The start block is part of the key, so a shortened extent needs a new entry. It keeps its
      // transaction, and the loop goes on with it.
      spaceman_free_queue_key rest{t_xid, key.sfqk_paddr + n};
      err = t->insert(rest, cnt - n, xid);
      if (err) {
        NXLOG_ERROR("sfq %d error inserting shortened entry %lld %lld into free queue: %d\n",
                    (int)q, (long long)rest.sfqk_paddr, (long long)(cnt - n), err);
        break;
      }
      key = rest;
      cnt -= n;
      continue;
    }
    // When nothing follows, sfq_oldest_xid keeps its old value; the next insert into the emptied
    // queue sets it afresh.
    if (t->lookup(SM_FQ_LOOKUP_GT, &key, &cnt)) break;
    if (key.sfqk_xid != t_xid) {
      __atomic_store_n(&fq.sfq_oldest_xid, key.sfqk_xid, __ATOMIC_RELAXED);
      break;
    }
  }
  sm->sm_env->trim_flush();
  if (main_q) pthread_mutex_unlock(&sm->sm_lock);
  return released;
}
