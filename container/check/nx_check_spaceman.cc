// nx_check, space-manager half: geometry, IP bitmap, free queues and chunks.
#include "container/check/nx_check_spaceman.h"

#include <cstring>

#include "container/check/nx_check_internal.h"
#include "container/core/nxlog.h"
#include "container/omap/nx_tree_store.h"
#include "container/space/manager/spaceman.h"
#include "platform/base/errors.h"

using namespace nx_check_detail;

namespace {

using ll = long long;

// Reports one failed test and adds it to the variable named errors in the calling function, so W
// works only where such a counter is in scope. The parenthesised comma expression keeps the log
// and the count together as one statement, even under an if without braces.
#define W(...) (nxlog_warning("nx_check", __LINE__, __VA_ARGS__), errors++)

// The sums of one device's chunk walk.
struct chunk_sums {
  // Summed from the free counts stored in the chunk infos, less blocked-out free blocks.
  uint64_t chunk_free = 0;
  // Summed from the clear bits of the chunk bitmaps, less the same blocks. Keeping it apart from
  // chunk_free shows whether the counts or the bitmaps disagree with the device's total.
  uint64_t bitmap_free = 0;
  // Chunks whose bitmap address is 0, which count as wholly free.
  uint64_t bitmapless = 0;
};

// Free blocks of a chunk inside the blocked-out range: clear bits of the overlap, or the
// overlap's length for a chunk without a bitmap.
uint64_t blocked_out_free(const prange& bo, uint64_t chunk_addr, uint64_t chunk_blocks,
                          const uint8_t* bitmap) {
  // An empty range overlaps nothing. The rest intersects two half-open ranges: a range of 100
  // blocks from 32700 and a chunk of 32768 blocks at 0 give lo 32700 and hi 32768, so at most 68
  // blocks.
  if (bo.pr_block_count == 0) return 0;
  uint64_t lo = bo.pr_start_paddr > chunk_addr ? bo.pr_start_paddr : chunk_addr;
  uint64_t bo_end = bo.pr_start_paddr + bo.pr_block_count;
  uint64_t ch_end = chunk_addr + chunk_blocks;
  uint64_t hi = bo_end < ch_end ? bo_end : ch_end;
  if (hi <= lo) return 0;
  if (bitmap == nullptr) return hi - lo;
  uint64_t n = 0;
  // Bits are numbered from the start of the chunk, not of the device, with the lowest bit of each
  // byte first; a set bit is a block in use.
  for (uint64_t b = lo - chunk_addr; b < hi - chunk_addr; b++) {
    if (!(bitmap[b / 8] & (1u << (b % 8)))) n++;
  }
  return n;
}

}  // namespace

namespace nx_check_detail {

// Runs every test even after one fails, so a single wrong field may be reported more than once.
// Each derived count is judged against the stored count below it: CIBs against the stored chunk
// count, CABs against the stored CIB count.
void check_sm_geometry(nx_t* nx, const sm_view& v, uint64_t& errors) {
  const nx_superblock* sb = nx->nx_sb;
  const spaceman_phys* sm = v.sm;
  const uint64_t B = sm->sm_block_size;
  // One bitmap block covers one chunk, at one bit per block. With 4096-byte blocks that makes
  // 32768 blocks per chunk, (4096 - 40) / 32 = 126 chunks per CIB and (4096 - 40) / 8 = 507 CIBs
  // per CAB.
  const uint64_t bpc = 8 * B;
  // The test for 40 keeps the unsigned subtraction from wrapping to a huge value when the block
  // size is tiny.
  const uint64_t cpc = B >= 40 ? (B - 40) / 32 : 0;
  const uint64_t ipc = B >= 40 ? (B - 40) / 8 : 0;
  if (sm->sm_block_size != sb->nx_block_size)
    W("spaceman block size %d doesn't match nx superblock block size %d\n", (int)sm->sm_block_size,
      (int)sb->nx_block_size);
  if (sm->sm_blocks_per_chunk != bpc)
    W("spaceman blocks per chunk is bad: %d\n", (int)sm->sm_blocks_per_chunk);
  if (sm->sm_chunks_per_cib != cpc)
    W("spaceman chunks per cib is bad: %d\n", (int)sm->sm_chunks_per_cib);
  if (sm->sm_cibs_per_cab != ipc) W("spaceman cibs per cab is bad: %d\n", (int)sm->sm_cibs_per_cab);
  const spaceman_device& m = sm->sm_dev[SD_MAIN];
  const spaceman_device& f = sm->sm_dev[SD_FAST];
  if (m.sm_block_count != sb->nx_block_count)
    W("spaceman block count %lld doesn't match nx superblock block count %lld\n",
      (ll)m.sm_block_count, (ll)sb->nx_block_count);
  // A device whose CIBs would fit in one CAB has none, and its address array then names the CIBs
  // directly, as check_chunks reads it. With 507 CIBs per CAB, 507 CIBs need 0 CABs and 508 need
  // 2, so a stored count of 1 is reported.
  auto cab_count = [&](uint64_t cibs) {
    uint64_t c = ceil_div(cibs, ipc);
    return c == 1 ? 0 : c;
  };
  if (m.sm_chunk_count != ceil_div(m.sm_block_count, bpc))
    W("spaceman chunk count is bad: %lld\n", (ll)m.sm_chunk_count);
  if (m.sm_cib_count != ceil_div(m.sm_chunk_count, cpc))
    W("spaceman cib count is bad: %d\n", (int)m.sm_cib_count);
  if (m.sm_cab_count != cab_count(m.sm_cib_count))
    W("spaceman cab count is bad: %d\n", (int)m.sm_cab_count);
  if (m.sm_free_count > m.sm_block_count)
    W("spaceman free count is too large: %lld > %lld\n", (ll)m.sm_free_count, (ll)m.sm_block_count);
  if (f.sm_chunk_count != ceil_div(f.sm_block_count, bpc))
    W("spaceman fast chunk count is bad: %lld\n", (ll)f.sm_chunk_count);
  if (f.sm_cib_count != ceil_div(f.sm_chunk_count, cpc))
    W("spaceman fast cib count is bad: %d\n", (int)f.sm_cib_count);
  if (f.sm_cab_count != cab_count(f.sm_cib_count))
    W("spaceman fast cab count is bad: %d\n", (int)f.sm_cab_count);
  if (f.sm_free_count > f.sm_block_count)
    W("spaceman fast free count is too large: %lld > %lld\n", (ll)f.sm_free_count,
      (ll)f.sm_block_count);
  // One block for each chunk's bitmap, each CIB and each CAB, over both devices. The IP area must
  // hold three times that: a device of 16384 blocks has 1 chunk, 1 CIB and no CAB, so S is 2 and
  // the IP area has 6 blocks.
  const uint64_t S = m.sm_chunk_count + m.sm_cib_count + m.sm_cab_count + f.sm_chunk_count +
                     f.sm_cib_count + f.sm_cab_count;
  if (sm->sm_ip_block_count != 3 * S)
    W("spaceman IP block count is bad: %lld\n", (ll)sm->sm_ip_block_count);
  // Bytes of a bitmap with one bit per IP block, rounded up to whole 64-bit words: 6 blocks take 8
  // bytes, which fit in one bitmap block.
  const uint64_t R = ceil_div(sm->sm_ip_block_count, 64) * 8;
  if (sm->sm_ip_bitmap_blocks != ceil_div(R, B))
    W("spaceman IP bm block count is bad: %d\n", (int)sm->sm_ip_bitmap_blocks);
  if (sm->sm_ip_bm_block_count > SPACEMAN_IP_BM_BLOCK_COUNT_MAX)
    W("spaceman IP bitmap block count is too large: %d\n", (int)sm->sm_ip_bm_block_count);
  // Multiplied in 64 bits so that a large pool factor can't wrap the product to a matching value.
  if ((uint64_t)sm->sm_ip_bm_block_count !=
      (uint64_t)sm->sm_ip_bitmap_blocks * sm->sm_ip_bm_pool_factor)
    W("spaceman IP bitmap block count is bad: %d\n", (int)sm->sm_ip_bm_block_count);
  // The IP area is bounded by the fast device when there is one, otherwise by the main device. The
  // signed casts below also reject addresses with the top bit set.
  const uint64_t ip_dev_blocks = f.sm_block_count ? f.sm_block_count : m.sm_block_count;
  if (sm->sm_ip_bm_base == 0 || (int64_t)sm->sm_ip_bm_base < 0 ||
      sm->sm_ip_bm_base >= ip_dev_blocks)
    W("spaceman IP bm base address is bad: %lld\n", (ll)sm->sm_ip_bm_base);
  if (sm->sm_ip_base == 0 || (int64_t)sm->sm_ip_base < 0 || sm->sm_ip_base >= ip_dev_blocks)
    W("spaceman IP base address is bad: %lld\n", (ll)sm->sm_ip_base);
}

// Two parts share the pool of p slots: nblocks of them hold the current bitmap, found through the
// index array, and the others must be on the free list. A bitmap block that can't be used is
// reported and left out of the returned count, which is then too low.
uint64_t check_ip_bitmap(nx_t* nx, const sm_view& v, uint64_t& errors) {
  const spaceman_phys* sm = v.sm;
  const uint32_t B = sm->sm_block_size;
  const uint64_t X = v.xid;
  const uint32_t nblocks = sm->sm_ip_bitmap_blocks;
  const uint32_t p = sm->sm_ip_bm_block_count;
  const uint64_t bits_per_block = 8ull * B;
  // The arrays sit at offsets stored in the space manager itself, so sm_array checks that each
  // lies wholly inside the object before anything is read from it.
  const auto* xids = static_cast<const uint8_t*>(sm_array(v, sm->sm_ip_bm_xid_offset, nblocks, 8));
  const auto* idx = static_cast<const uint8_t*>(sm_array(v, sm->sm_ip_bm_index_offset, nblocks, 2));
  uint64_t f_ip = 0;
  if (xids == nullptr || idx == nullptr) {
    W("spaceman IP bitmap arrays lie outside the space manager\n");
  } else {
    for (uint32_t i = 0; i < nblocks; i++) {
      uint64_t bx;
      uint16_t bi;
      // Copied rather than read through a cast pointer, because a stored offset need not be
      // aligned for the element type.
      memcpy(&bx, xids + 8 * i, 8);
      memcpy(&bi, idx + 2 * i, 2);
      if (bx > X)
        W("spaceman IP bitmap block %d xid %lld > spaceman xid %lld\n", (int)i, (ll)bx, (ll)X);
      // The index is a slot within the pool, so it must be below p before it is added to the base
      // address. Otherwise the read would take some unrelated block for a bitmap.
      if (bi >= p) {
        W("spaceman IP bitmap block %d index %d out of range\n", (int)i, (int)bi);
        continue;
      }
      uint64_t addr = sm->sm_ip_bm_base + bi;
      obj_t* o = nullptr;
      int err = read_phys(nx, 0, addr, B, &o);
      if (err) {
        W("spaceman IP bitmap unable to get bitmap block %d @ %lld: %d\n", (int)i, (ll)addr, err);
        continue;
      }
      uint64_t bits = bits_per_block;
      // Only the last block may be partly used, and bits past the end of the IP area must not
      // count as free. With 40000 IP blocks and 4096-byte blocks, the first block counts 32768
      // bits and the second 7232. If the stored block count is too small to reach the last block,
      // it counts none.
      if (i + 1 == nblocks) {
        uint64_t before = (uint64_t)(nblocks - 1) * bits_per_block;
        bits = sm->sm_ip_block_count > before ? sm->sm_ip_block_count - before : 0;
      }
      f_ip += count_clear_bits(o->o_buf, B, bits);
      obj_release(o);
    }
  }
  const spaceman_device& m = sm->sm_dev[SD_MAIN];
  const spaceman_device& f = sm->sm_dev[SD_FAST];
  const uint64_t S = m.sm_chunk_count + m.sm_cib_count + m.sm_cab_count + f.sm_chunk_count +
                     f.sm_cib_count + f.sm_cab_count;
  // Of the 3 * S IP blocks this leaves at least one per CIB and CAB in use, plus one more. Chunks
  // are added back because a chunk without a bitmap occupies no IP block. With 1 chunk and 1 CIB,
  // S is 2 and at most 4 of the 6 blocks may be free.
  const uint64_t limit = 2 * S - 1 + m.sm_chunk_count + f.sm_chunk_count;
  if (f_ip > limit)
    W("spaceman IP bitmap has too many free blocks %lld > %lld\n", (ll)f_ip, (ll)limit);
  if (sm->sm_ip_bm_free_head >= p)
    W("spaceman IP bitmap free head %d out of range\n", (int)sm->sm_ip_bm_free_head);
  if (sm->sm_ip_bm_free_tail >= p)
    W("spaceman IP bitmap free head %d out of range\n", (int)sm->sm_ip_bm_free_tail);
  const auto* next = static_cast<const uint8_t*>(sm_array(v, sm->sm_ip_bm_free_next_offset, p, 2));
  if (next == nullptr) {
    W("spaceman IP bitmap arrays lie outside the space manager\n");
    return f_ip;
  }
  // Counts the entries that link to another slot. A list of k slots has k - 1 such links, since
  // its last one ends the list, and the head supplies the missing one below.
  int64_t L = 0;
  for (uint32_t i = 0; i < p; i++) {
    uint16_t n;
    memcpy(&n, next + 2 * i, 2);
    if (n != SPACEMAN_IP_BM_INDEX_INVALID && n >= p)
      W("spaceman IP bitmap free next %d, value %d invalid\n", (int)i, (int)n);
    if (n < p) L++;
  }
  // Every pool slot that isn't a current bitmap block must be free: a pool of 16 with 1 block in
  // use needs 15, found as 14 links plus the head.
  int64_t len = sm->sm_ip_bm_free_head != SPACEMAN_IP_BM_INDEX_INVALID ? L + 1 : L;
  if (len != (int64_t)p - (int64_t)nblocks)
    W("spaceman IP bitmap next array free count is wrong, %lld != %d\n", (ll)len,
      (int)p - (int)nblocks);
  uint32_t cur = sm->sm_ip_bm_free_head;
  // Follows the list from its head and takes one off len per slot, so len ends at 0 when the links
  // found by the scan are exactly those on the list. The limit of p steps ends the walk even if
  // the list loops, and cur < p keeps each read inside the array.
  for (uint32_t walked = 0; cur < p && walked < p; walked++) {
    len--;
    uint16_t n;
    memcpy(&n, next + 2 * cur, 2);
    cur = n;
  }
  if (len < 0) W("spaceman IP bitmap free list corrupted, too long, count %lld\n", (ll)len);
  if (len > 0) W("spaceman IP bitmap free list corrupted, too short, count %lld\n", (ll)len);
  return f_ip;
}

// Returns 0 also when the tree can't be read or fails its own check; such failures show only in
// errors, and *sum_out stays 0.
int check_free_queue(nx_t* nx, const sm_view& v, uint32_t q, uint64_t& errors, uint64_t* sum_out) {
  const spaceman_phys* sm = v.sm;
  const spaceman_free_queue& fq = sm->sm_fq[q];
  const uint64_t X = v.xid;
  const bool ip = q == SFQ_IP;
  const char* name = ip ? "spaceman IP free queue" : "spaceman free queue";
  uint64_t base, limit;
  // Entries of the IP queue are device addresses inside the IP area, so they start at its base;
  // those of the other queues may lie anywhere on their device.
  if (ip) {
    base = sm->sm_ip_base;
    limit = sm->sm_ip_block_count;
  } else {
    base = 0;
    limit = sm->sm_dev[q == SFQ_MAIN ? SD_MAIN : SD_FAST].sm_block_count;
  }
  *sum_out = 0;
  if (fq.sfq_count > limit)
    W("%s count is too large: %lld > %lld\n", name, (ll)fq.sfq_count, (ll)limit);
  // A queue without a tree is valid only while it is empty.
  if (fq.sfq_tree_oid == 0) {
    if (fq.sfq_count != 0)
      W("%s count %lld doesn't match count in the free queue: %lld\n", name, (ll)fq.sfq_count, 0ll);
    return 0;
  }
  btree_node_t* tree = nullptr;
  int err = tree_get(nx_tree_store(nx), nullptr, OBJ_EPHEMERAL | OBJ_TYPE_BTREE, fq.sfq_tree_oid, 0,
                     0, 0, OBJ_TYPE_SPACEMAN_FREE_QUEUE, spaceman_fq_key_cmp, 0, &tree);
  if (err) {
    W("unable to get %s tree: %d\n", name, err);
    return 0;
  }
  // The structure is tested before the iteration, so that entries are read only from a tree that
  // passed.
  err = tree_check(tree, false, 0);
  if (err) {
    W("%s tree sanity check failed: %d\n", name, err);
    nx_tree_release(tree);
    return 0;
  }
  spaceman_free_queue_key key{};
  uint64_t count = 0;
  tree_iterator_t it;
  // The iterator fills key and count in place on each step, so both must outlive the loop.
  tree_iterator_init(&it, tree, 0, 0, &key, sizeof key, sizeof key, &count, sizeof count);
  uint64_t sum = 0, prev_xid = 0;
  int64_t prev_end = 0;
  bool first = true;
  while (tree_iterator_done(&it) == 0) {
    // An entry whose value isn't a full count stands for a single block.
    uint64_t n = it.val_len == sizeof count ? count : 1;
    uint64_t kx = key.sfqk_xid, pa = key.sfqk_paddr;
    if (kx > X)
      W("%s tree entry %lld:%lld xid larger than spaceman xid %lld\n", name, (ll)kx, (ll)pa, (ll)X);
    if (!first && kx < prev_xid)
      W("%s tree entries out of order: xid %lld < %lld\n", name, (ll)kx, (ll)prev_xid);
    // Entries are ordered by xid and then by address, and extents of one xid must not overlap.
    // After 7:100 with 4 blocks prev_end is 104, so 7:102 is reported, while 8:50 is fine because
    // the end starts again with each new xid.
    if (first || kx != prev_xid) {
      prev_end = 0;
    } else if ((int64_t)pa < prev_end) {
      W("%s tree entries out of order: addr %lld < %lld\n", name, (ll)pa, (ll)prev_end);
    }
    // The first block of the IP area is a valid entry, but block 0 of a device never is.
    bool addr_bad = ip ? (pa < base || pa >= base + limit) : ((int64_t)pa <= 0 || pa >= limit);
    if (addr_bad) W("%s tree entry %lld:%lld %lld addr is bad\n", name, (ll)kx, (ll)pa, (ll)n);
    // Testing n against limit first keeps the subtraction from wrapping. With base 1000 and limit
    // 300, an entry of 8 blocks may start no later than 1292.
    if (n > limit || pa > base + limit - n)
      W("%s tree entry %lld:%lld %lld range is bad\n", name, (ll)kx, (ll)pa, (ll)n);
    sum += n;
    prev_xid = kx;
    prev_end = (int64_t)(pa + n);
    first = false;
    // Cleared so that a value shorter than a full count can't leave bytes of the previous entry
    // behind.
    count = 0;
    tree_iterator_next(&it);
  }
  // The loop stops at any nonzero state: 1 is the normal end, anything else an error that cut the
  // walk short and leaves sum incomplete.
  int end = tree_iterator_done(&it);
  if (end != 1) W("%s tree iteration aborted with error %d\n", name, end);
  nx_tree_release(tree);
  if (sum != fq.sfq_count)
    W("%s count %lld doesn't match count in the free queue: %lld\n", name, (ll)fq.sfq_count,
      (ll)sum);
  *sum_out = sum;
  return 0;
}

// Walks CABs, CIBs, chunk infos and bitmaps in device order and compares both free sums with the
// device's count at the end. Whatever can't be read is left out of the sums, so one bad block may
// also bring up the final mismatches.
void check_chunks(nx_t* nx, const sm_view& v, uint32_t dev, uint64_t& errors,
                  uint64_t* bitmapless) {
  const spaceman_phys* sm = v.sm;
  const spaceman_device& d = sm->sm_dev[dev];
  const uint32_t B = sm->sm_block_size;
  const uint64_t X = v.xid;
  const uint64_t bpc = 8ull * B;
  const uint64_t cpc = B >= 40 ? (B - 40) / 32 : 0;
  const uint64_t ipc = B >= 40 ? (B - 40) / 8 : 0;
  const uint64_t ip_lo = sm->sm_ip_base, ip_hi = sm->sm_ip_base + sm->sm_ip_block_count;
  // The superblock's blocked-out range applies to the main device only; the fast device gets an
  // empty one.
  const prange bo = dev == SD_MAIN ? nx->nx_sb->nx_blocked_out_prange : prange{0, 0};
  // Besides skipping a device without CIBs, this guards the divisions by ipc and cpc below.
  if (d.sm_cib_count == 0 || cpc == 0 || ipc == 0) return;
  const auto* addrs =
      static_cast<const uint8_t*>(sm_array(v, d.sm_addr_offset, spaceman_dev_addr_count(d), 8));
  if (addrs == nullptr) {
    W("spaceman device %d address array lies outside the space manager\n", (int)dev);
    return;
  }
  chunk_sums sums;
  obj_t* cab = nullptr;
  // Number of the CAB tried last, -1 before the first. It is set even when the read fails, so a
  // bad CAB is reported once and not again for each of its CIBs.
  int64_t cab_loaded = -1;
  bool cab_ok = false;
  for (uint64_t j = 0; j < d.sm_cib_count; j++) {
    uint64_t cib_addr;
    if (d.sm_cab_count != 0) {
      // The address array lists CABs here, and CIB j is slot j % ipc of CAB j / ipc. With 507 per
      // CAB, CIB 600 is slot 93 of CAB 1.
      uint64_t k = j / ipc;
      if ((int64_t)k != cab_loaded) {
        if (cab) obj_release(cab);
        cab = nullptr;
        cab_loaded = (int64_t)k;
        cab_ok = false;
        if (k >= d.sm_cab_count) {
          W("spaceman cib %lld has no cab\n", (ll)j);
        } else {
          uint64_t ca;
          memcpy(&ca, addrs + 8 * k, 8);
          int err = read_phys(nx, OBJ_TYPE_SPACEMAN_CAB, ca, B, &cab);
          if (err) {
            W("unable to read cab %d @ %lld: %d\n", (int)k, (ll)ca, err);
          } else {
            const auto* c = static_cast<const cib_addr_block*>(cab->o_buf);
            uint64_t cab_xid = obj_get_xid(cab);
            // The count must fit in the block before any slot is trusted as an index. A wrong xid,
            // index or expected count is only reported, and the CAB's CIBs are still checked.
            if (c->cab_cib_count > (cab->o_size - 40) / 8) {
              W("cab %d @ %lld cab_cib_count %d invalid\n", (int)k, (ll)ca, (int)c->cab_cib_count);
            } else {
              cab_ok = true;
              if (cab_xid > X)
                W("cab %d xid %lld > spaceman xid %lld\n", (int)k, (ll)cab_xid, (ll)X);
              if (c->cab_index != k)
                W("cab %d index %d should be %d\n", (int)k, (int)c->cab_index, (int)k);
              bool last = k + 1 == d.sm_cab_count;
              // Only the last CAB may be short, and then by exactly the remainder: 600 CIBs give
              // CABs of 507 and 93.
              if (c->cab_cib_count != ipc && !(last && c->cab_cib_count == d.sm_cib_count % ipc))
                W("cab %d cib count %d should be %d\n", (int)k, (int)c->cab_cib_count, (int)ipc);
            }
          }
        }
      }
      if (!cab_ok) continue;
      const auto* c = static_cast<const cib_addr_block*>(cab->o_buf);
      uint64_t slot = j % ipc;
      if (slot >= c->cab_cib_count) continue;
      memcpy(&cib_addr, &c->cab_cib_addr[slot], 8);
    } else {
      memcpy(&cib_addr, addrs + 8 * j, 8);
    }
    // Reported, but the block is still read, so that its contents are checked too.
    if (cib_addr < ip_lo || cib_addr >= ip_hi)
      W("spaceman chunk info block %lld addr %lld not within IP block range\n", (ll)j,
        (ll)cib_addr);
    obj_t* cibo = nullptr;
    int err = read_phys(nx, OBJ_TYPE_SPACEMAN_CIB, cib_addr, B, &cibo);
    if (err) {
      W("unable to read cib %lld @ %lld: %d\n", (ll)j, (ll)cib_addr, err);
      continue;
    }
    const auto* cib = static_cast<const chunk_info_block*>(cibo->o_buf);
    const uint64_t cib_xid = obj_get_xid(cibo);
    const uint32_t cnt = cib->cib_chunk_info_count;
    if (cib_xid > X) W("cib %lld xid %lld > spaceman xid %lld\n", (ll)j, (ll)cib_xid, (ll)X);
    if (cib->cib_index != j)
      W("cib %lld index %d should be %lld\n", (ll)j, (int)cib->cib_index, (ll)j);
    const bool last_cib = j + 1 == d.sm_cib_count;
    if (cnt != cpc && !(last_cib && cnt == d.sm_chunk_count % cpc))
      W("cib %lld chunk info count %d should be %lld\n", (ll)j, (int)cnt, (ll)cpc);
    if (cnt > cpc) W("cib %lld cib_chunk_info_count %d invalid\n", (ll)j, (int)cnt);
    // A count too large for the block was reported above; the clamp keeps the loop inside the
    // chunk info array.
    const uint32_t n = cnt < cpc ? cnt : (uint32_t)cpc;
    for (uint32_t i = 0; i < n; i++) {
      const chunk_info& ci = cib->cib_chunk_info[i];
      // Chunks follow one another without gaps, so the position alone fixes the address: CIB 1,
      // entry 2, with 126 chunks of 32768 blocks, must start at 128 * 32768 = 4194304.
      const uint64_t want_addr = (j * cpc + i) * bpc;
      // Both count fields carry other bits above the count, which the mask removes before
      // comparing.
      const uint32_t blocks = ci.ci_block_count & CI_COUNT_MASK;
      const uint32_t freec = ci.ci_free_count & CI_COUNT_MASK;
      // An entry can't be newer than the CIB that holds it, just as the CIB can't be newer than
      // the space manager.
      if (ci.ci_xid > cib_xid)
        W("cib %lld chunk info %d xid %lld > cib xid %lld\n", (ll)j, (int)i, (ll)ci.ci_xid,
          (ll)cib_xid);
      if (ci.ci_addr != want_addr)
        W("cib %lld chunk info %d addr %lld should be %lld\n", (ll)j, (int)i, (ll)ci.ci_addr,
          (ll)want_addr);
      // Only the device's last chunk may be short: 40000 blocks make one chunk of 32768 and one of
      // 7232. Any other size is reported and the chunk left out of both sums.
      const bool last_entry = last_cib && i + 1 == n;
      if (blocks != bpc && !(last_entry && blocks == d.sm_block_count % bpc)) {
        W("cib %lld chunk info %d block count %d should be %d\n", (ll)j, (int)i, (int)blocks,
          (int)bpc);
        continue;
      }
      if (freec > blocks)
        W("cib %lld chunk info %d free count %d > chunk block count %d\n", (ll)j, (int)i,
          (int)freec, (int)blocks);
      uint64_t bm_free;
      uint64_t bo_free = 0;
      if (ci.ci_bitmap_addr != 0) {
        if (ci.ci_bitmap_addr < ip_lo || ci.ci_bitmap_addr >= ip_hi) {
          W("cib %lld ci %d bm addr %lld not within IP block range\n", (ll)j, (int)i,
            (ll)ci.ci_bitmap_addr);
          continue;
        }
        obj_t* bm = nullptr;
        err = read_phys(nx, 0, ci.ci_bitmap_addr, B, &bm);
        if (err) {
          W("cib %lld chunk %d unable to get bitmap block @ %lld: %d\n", (ll)j, (int)i,
            (ll)ci.ci_bitmap_addr, err);
          continue;
        }
        bm_free = count_clear_bits(bm->o_buf, B, blocks);
        bo_free = blocked_out_free(bo, ci.ci_addr, blocks, static_cast<const uint8_t*>(bm->o_buf));
        obj_release(bm);
      } else {
        // Without a bitmap every block of the chunk is free, so its stored free count must equal
        // its block count.
        bm_free = blocks;
        sums.bitmapless++;
        bo_free = blocked_out_free(bo, ci.ci_addr, blocks, nullptr);
      }
      if (bm_free != freec)
        W("cib %lld ci %d free count %d doesn't match free bits in bitmap block %lld\n", (ll)j,
          (int)i, (int)freec, (ll)ci.ci_bitmap_addr);
      // Free blocks in the blocked-out range don't belong to the device's free count. The amount
      // taken off is capped at the count itself, since a wrong stored count could otherwise wrap
      // the unsigned sum.
      sums.chunk_free += freec - (bo_free < freec ? bo_free : freec);
      sums.bitmap_free += bm_free - (bo_free < bm_free ? bo_free : bm_free);
    }
    obj_release(cibo);
  }
  // A CAB stays held while its CIBs are walked and is released when the next one is loaded, so the
  // last one is still held here.
  if (cab) obj_release(cab);
  if (d.sm_free_count != sums.chunk_free)
    W("spaceman free count %lld doesn't match free count in chunks %lld\n", (ll)d.sm_free_count,
      (ll)sums.chunk_free);
  if (d.sm_free_count != sums.bitmap_free)
    W("spaceman free count %lld doesn't match free count in bitmap %lld\n", (ll)d.sm_free_count,
      (ll)sums.bitmap_free);
  *bitmapless += sums.bitmapless;
}

}  // namespace nx_check_detail
