/*
 * Lays out the space manager's on-disk object, fills in a new one and checks one that was read.
 * The fixed fields are followed by arrays whose places come from spaceman_offsets_for;
 * spaceman_phys_init stores those offsets, and spaceman_phys_check tests the stored ones before
 * code relies on them. CAB and CIB blocks are checked against the counts in that object. The last
 * two functions keep the pool of bitmap blocks as a linked list inside it, and they rely on the
 * caller for locking.
 */
#include "container/space/manager/spaceman_layout.h"

#include <cstring>

#include "container/core/corruption.h"
#include "platform/base/errors.h"

// The arrays lie one after another: an 8-byte xid for each bitmap block, a 16-bit index for each,
// a 16-bit link for each pool block, then the 8-byte addresses of both devices. For 1 PiB, with
// 775 bitmap blocks, the index array starts 6200 bytes after the xids.
spaceman_offsets spaceman_offsets_for(const spaceman_geometry& g) {
  spaceman_offsets o;
  o.xid = SPACEMAN_ARRAYS_OFFSET;
  o.index = o.xid + (uint32_t)(8 * g.ip_bitmap_blocks);
  o.free_next = o.index + (uint32_t)spaceman_u16_array_size(g.ip_bitmap_blocks);
  o.addr[0] = o.free_next + (uint32_t)spaceman_u16_array_size(g.ip_bm_block_count);
  // A device with CABs lists those, otherwise it lists its CIBs directly. At 1 PiB that is 132
  // addresses instead of 66577.
  const auto entries = [&](int d) {
    return g.dev[d].cab_count ? g.dev[d].cab_count : g.dev[d].cib_count;
  };
  o.addr[1] = o.addr[0] + (uint32_t)(8 * entries(0));
  o.end = o.addr[1] + (uint32_t)(8 * entries(1));
  return o;
}

// Writes sizes, offsets, node limits and the free list. The pool base addresses, the xid, index
// and address arrays and the queues' counts and trees are left as the buffer held them. Nothing is
// written when the buffer is too small.
int spaceman_phys_init(void* buf, uint32_t size, const spaceman_geometry& g) {
  if (size < g.sm_size) return ORV_EINVAL;
  auto* sm = static_cast<spaceman_phys*>(buf);
  sm->sm_block_size = (uint32_t)g.block_size;
  sm->sm_blocks_per_chunk = (uint32_t)g.blocks_per_chunk;
  sm->sm_chunks_per_cib = (uint32_t)g.chunks_per_cib;
  sm->sm_cibs_per_cab = (uint32_t)g.cibs_per_cab;
  const spaceman_offsets off = spaceman_offsets_for(g);
  for (int d = 0; d < 2; d++) {
    spaceman_device& dv = sm->sm_dev[d];
    dv.sm_block_count = g.dev[d].block_count;
    dv.sm_chunk_count = g.dev[d].chunk_count;
    dv.sm_cib_count = (uint32_t)g.dev[d].cib_count;
    dv.sm_cab_count = (uint32_t)g.dev[d].cab_count;
    // Every block starts out as free; blocks used by metadata are not deducted here.
    dv.sm_free_count = g.dev[d].block_count;
    dv.sm_addr_offset = off.addr[d];
  }
  sm->sm_flags = 0;
  sm->sm_ip_bm_pool_factor = (uint32_t)g.ip_bm_pool_factor;
  sm->sm_ip_block_count = g.ip_block_count;
  sm->sm_ip_bitmap_blocks = (uint32_t)g.ip_bitmap_blocks;
  sm->sm_ip_bm_block_count = (uint32_t)g.ip_bm_block_count;
  for (int q = 0; q < 3; q++) sm->sm_fq[q].sfq_tree_node_limit = (uint16_t)g.fq_node_limit[q];
  sm->sm_ip_bm_xid_offset = off.xid;
  sm->sm_ip_bm_index_offset = off.index;
  sm->sm_ip_bm_free_next_offset = off.free_next;
  // All pool blocks start on the free list in order. With 16 of them, 0 links to 1 and so on up to
  // 15, which holds the end marker. An empty pool has the marker at both ends.
  const uint32_t p = sm->sm_ip_bm_block_count;
  sm->sm_ip_bm_free_head = p ? 0 : SPACEMAN_IP_BM_INDEX_INVALID;
  sm->sm_ip_bm_free_tail = p ? (uint16_t)(p - 1) : SPACEMAN_IP_BM_INDEX_INVALID;
  uint16_t* next = spaceman_ip_bm_free_next(sm);
  for (uint32_t i = 0; i < p; i++)
    next[i] = i + 1 < p ? (uint16_t)(i + 1) : SPACEMAN_IP_BM_INDEX_INVALID;
  return 0;
}

namespace {

bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
  // The ranges are half-open, so [10, 20) and [20, 25) do not overlap, and an empty range overlaps
  // nothing.
  return an && bn && a < b + bn && b < a + an;
}

// True when [base, base + n) is non-empty-based and ends at or below limit.
bool ends_within(uint64_t base, uint64_t n, uint64_t limit) {
  // base + n could wrap for damaged values, so n is compared with the room left above base. With a
  // limit of 100 and a base of 90, 10 blocks fit and 11 do not.
  return base != 0 && base <= limit && n <= limit - base;
}

}  // namespace

// Recomputes the geometry from the stored block counts and requires the stored figures to agree
// with it. With formatting set, the comparison with the superblock's block count and the placement
// of the two pools are skipped.
int spaceman_phys_check(const spaceman_phys* sm, uint32_t size, const nx_superblock* nx,
                        bool formatting) {
  // Comes first because the fixed fields read below must lie inside the buffer.
  if (size < SPACEMAN_ARRAYS_OFFSET) return nx_corruption_detected();
  const spaceman_device& mn = sm->sm_dev[SD_MAIN];
  const spaceman_device& fs = sm->sm_dev[SD_FAST];
  if (!formatting && mn.sm_block_count != nx->nx_block_count) return nx_corruption_detected();
  if (sm->sm_block_size != nx->nx_block_size) return nx_corruption_detected();
  spaceman_geometry g;
  int err = spaceman_calc_geometry(sm->sm_block_size, mn.sm_block_count, fs.sm_block_count, &g);
  if (err) return err;
  bool bad = false;
  bad |= sm->sm_blocks_per_chunk != g.blocks_per_chunk;
  bad |= sm->sm_chunks_per_cib != g.chunks_per_cib;
  bad |= sm->sm_cibs_per_cab != g.cibs_per_cab;
  for (int d = 0; d < 2; d++) {
    const spaceman_device& dv = sm->sm_dev[d];
    bad |= dv.sm_chunk_count != g.dev[d].chunk_count;
    bad |= dv.sm_cib_count != g.dev[d].cib_count;
    // One CAB may be stored as 0 and none as 1.
    const uint64_t c = dv.sm_cab_count, e = g.dev[d].cab_count;
    bad |= c != e && !((c == 0 && e == 1) || (c == 1 && e == 0));
  }
  bad |= sm->sm_ip_block_count != g.ip_block_count;
  bad |= sm->sm_ip_bitmap_blocks != g.ip_bitmap_blocks;
  bad |= sm->sm_ip_bm_block_count > SPACEMAN_IP_BM_BLOCK_COUNT_MAX;
  // Multiplied in 64 bits so that large damaged values cannot wrap round to a matching product.
  bad |= (uint64_t)sm->sm_ip_bm_block_count !=
         (uint64_t)sm->sm_ip_bitmap_blocks * sm->sm_ip_bm_pool_factor;
  bad |= sm->sm_fq[SFQ_IP].sfq_tree_node_limit != g.fq_node_limit[SFQ_IP];
  bad |= sm->sm_fq[SFQ_MAIN].sfq_tree_node_limit != g.fq_node_limit[SFQ_MAIN];
  if (bad) return nx_corruption_detected();

  // Widened to 64 bits so the sums below cannot wrap around 32-bit offsets.
  const uint64_t n = sm->sm_ip_bitmap_blocks, p = sm->sm_ip_bm_block_count;
  const uint64_t xo = sm->sm_ip_bm_xid_offset, io = sm->sm_ip_bm_index_offset;
  const uint64_t fo = sm->sm_ip_bm_free_next_offset;
  const uint64_t mo = mn.sm_addr_offset, fso = fs.sm_addr_offset;
  // The arrays must keep the order of spaceman_offsets_for without overlapping, and the last must
  // end inside the buffer. Gaps between them are accepted.
  if (xo < SPACEMAN_ARRAYS_OFFSET || io < xo + 8 * n || fo < io + spaceman_u16_array_size(n) ||
      mo < fo + spaceman_u16_array_size(p) || fso < mo + 8 * spaceman_dev_addr_count(mn) ||
      size < fso + 8 * spaceman_dev_addr_count(fs))
    return nx_corruption_detected();
  // Each array starts on a boundary of its entry width.
  if (xo % 8 || io % 2 || fo % 2 || mo % 8 || fso % 8) return nx_corruption_detected();

  const xid_t sm_xid = sm->sm_o.o_xid;
  const spaceman_free_queue& mq = sm->sm_fq[SFQ_MAIN];
  const spaceman_free_queue& fq = sm->sm_fq[SFQ_FAST];
  // A queue that holds blocks must have a tree to list them, and its oldest entry cannot be newer
  // than the object itself.
  if (mn.sm_free_count > mn.sm_block_count || mq.sfq_count >= mn.sm_block_count ||
      (mq.sfq_count != 0 && mq.sfq_tree_oid == 0) || mq.sfq_oldest_xid > sm_xid)
    return nx_corruption_detected();
  // The fast queue is compared with the main device's block count.
  if (fs.sm_free_count > fs.sm_block_count || fq.sfq_count >= mn.sm_block_count ||
      (fq.sfq_count != 0 && fq.sfq_tree_oid == 0) || fq.sfq_oldest_xid > sm_xid)
    return nx_corruption_detected();
  // Each end of the free list is either the end marker or a valid pool index, since both are later
  // used as array subscripts.
  const auto list_end_ok = [&](uint16_t v) { return v == SPACEMAN_IP_BM_INDEX_INVALID || v < p; };
  if (!list_end_ok(sm->sm_ip_bm_free_head) || !list_end_ok(sm->sm_ip_bm_free_tail))
    return nx_corruption_detected();
  if (!formatting) {
    // Both pools are bounded by the fast device when there is one, otherwise by the main device.
    const uint64_t d = fs.sm_block_count ? fs.sm_block_count : mn.sm_block_count;
    const uint64_t db = nx->nx_xp_desc_base, dn = nx->nx_xp_desc_blocks;
    const uint64_t ab = nx->nx_xp_data_base, an = nx->nx_xp_data_blocks;
    const uint64_t bmb = sm->sm_ip_bm_base, ipb = sm->sm_ip_base;
    const uint64_t ipn = sm->sm_ip_block_count;
    if (!ends_within(bmb, p, d) || overlaps(bmb, p, db, dn) || overlaps(bmb, p, ab, an))
      return nx_corruption_detected();
    // The internal pool must keep clear of the superblock's two nx_xp areas and also of the bitmap
    // pool checked just above.
    if (!ends_within(ipb, ipn, d) || overlaps(ipb, ipn, db, dn) || overlaps(ipb, ipn, ab, an) ||
        overlaps(ipb, ipn, bmb, p))
      return nx_corruption_detected();
  }
  if (sm->sm_fs_reserve_block_count < sm->sm_fs_reserve_alloc_count)
    return nx_corruption_detected();
  return 0;
}

// How many of `total` items, `per` to a block, the block at `index` holds (0 past the end).
static uint32_t items_in_block(uint64_t total, uint64_t per, uint32_t index) {
  // With 8192 chunks at 126 to a CIB, block 65 starts at 8190 and holds the last 2; block 66 holds
  // none.
  const uint64_t before = (uint64_t)index * per;
  if (before >= total) return 0;
  const uint64_t left = total - before;
  return (uint32_t)(left < per ? left : per);
}

// For 1 PiB, 66577 CIBs at 507 to a CAB leave 160 for the last one, index 131.
uint32_t spaceman_cab_expected_count(const spaceman_phys* sm, uint32_t dev, uint32_t index) {
  return items_in_block(sm->sm_dev[dev].sm_cib_count, sm->sm_cibs_per_cab, index);
}

uint32_t spaceman_cib_expected_count(const spaceman_phys* sm, uint32_t dev, uint32_t index) {
  return items_in_block(sm->sm_dev[dev].sm_chunk_count, sm->sm_chunks_per_cib, index);
}

// The block must carry the index it was looked up by and exactly the count that belongs there, so
// one that belongs at another index is caught as well as a damaged one.
int spaceman_cab_check(const spaceman_phys* sm, uint32_t dev, uint32_t index, const void* buf,
                       uint32_t size) {
  if (size != sm->sm_block_size) return nx_corruption_detected();
  const auto* cab = static_cast<const cib_addr_block*>(buf);
  if (cab->cab_index != index || cab->cab_cib_count != spaceman_cab_expected_count(sm, dev, index))
    return nx_corruption_detected();
  return 0;
}

int spaceman_cib_check(const spaceman_phys* sm, uint32_t dev, uint32_t index, const void* buf,
                       uint32_t size) {
  if (size != sm->sm_block_size) return nx_corruption_detected();
  const auto* cib = static_cast<const chunk_info_block*>(buf);
  if (cib->cib_index != index ||
      cib->cib_chunk_info_count != spaceman_cib_expected_count(sm, dev, index))
    return nx_corruption_detected();
  return 0;
}

// Takes from the head while spaceman_ip_bm_block_free adds at the tail, so a block just given up
// is reused only after all the others on the list.
int spaceman_ip_bm_block_alloc(spaceman_phys* sm, uint64_t* out_block) {
  const uint16_t head = sm->sm_ip_bm_free_head;
  if (head == SPACEMAN_IP_BM_INDEX_INVALID) return ORV_ENOSPC;
  if (head >= sm->sm_ip_bm_block_count) return nx_corruption_detected();
  uint16_t* next = spaceman_ip_bm_free_next(sm);
  // Taking the last entry must clear the tail too; otherwise the next free would link itself
  // behind a block that is no longer on the list, and the head would stay empty.
  if (sm->sm_ip_bm_free_tail == head) sm->sm_ip_bm_free_tail = SPACEMAN_IP_BM_INDEX_INVALID;
  sm->sm_ip_bm_free_head = next[head];
  next[head] = SPACEMAN_IP_BM_INDEX_INVALID;
  *out_block = sm->sm_ip_bm_base + head;
  return 0;
}

// The block must not be on the list already: rewriting its link would cut off the entries behind
// it.
int spaceman_ip_bm_block_free(spaceman_phys* sm, uint64_t block) {
  if (block < sm->sm_ip_bm_base || block - sm->sm_ip_bm_base >= sm->sm_ip_bm_block_count)
    return ORV_EINVAL;
  const uint16_t idx = (uint16_t)(block - sm->sm_ip_bm_base);
  uint16_t* next = spaceman_ip_bm_free_next(sm);
  const uint16_t tail = sm->sm_ip_bm_free_tail;
  if (tail != SPACEMAN_IP_BM_INDEX_INVALID) {
    if (tail >= sm->sm_ip_bm_block_count) return nx_corruption_detected();
    next[tail] = idx;
  }
  next[idx] = SPACEMAN_IP_BM_INDEX_INVALID;
  sm->sm_ip_bm_free_tail = idx;
  // On an empty list the freed block becomes the head as well as the tail.
  if (sm->sm_ip_bm_free_head == SPACEMAN_IP_BM_INDEX_INVALID) sm->sm_ip_bm_free_head = idx;
  return 0;
}
