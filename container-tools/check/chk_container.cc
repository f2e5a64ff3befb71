// Reaper, space-manager and object-map checks.
#include <stdlib.h>
#include <string.h>

#include <set>

#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container/layout/omap_phys.h"
#include "container/layout/spaceman_phys.h"
#include "container/omap/omap.h"
#include "container/omap/reaper.h"
#include "container/volume/fs_records.h"
#include "platform/base/errors.h"

// The buffer comes from read_and_validate_obj, so the caller must free() it. The superblock's own
// xid is passed on, so the reaper is looked up for that transaction, while read_spaceman passes
// xid 0.
void* read_reaper(dev_handle_t* dev, const nx_superblock* nx) {
  void* r = read_and_validate_obj(dev, nx, nullptr, OBJ_EPHEMERAL, nx->nx_reaper_oid,
                                  nx->nx_o.o_xid, 0, OBJ_TYPE_NX_REAPER, 0, nullptr, nullptr, 1, 0);
  if (!r) chk_error("verification/reading of the nx_reaper object failed\n");
  return r;
}

// Hands back the address and size along with the buffer because later steps need them:
// check_spaceman bounds its array reads by the size, and space_verify_overallocation writes the
// object back to that address.
void* read_spaceman(dev_handle_t* dev, const nx_superblock* nx, uint64_t* paddr, uint32_t* size) {
  void* s = read_and_validate_obj(dev, nx, nullptr, OBJ_EPHEMERAL, nx->nx_spaceman_oid, 0, 0,
                                  OBJ_TYPE_SPACEMAN, 0, paddr, size, 0, 0);
  if (!s) chk_error("verification/reading of the spaceman_phys object failed\n");
  return s;
}

// Tests the reaper's own fields, then follows the reap list from nr_head through each nrl_next.
// The first defect ends the check with ORV_EILSEQ; the reaper buffer stays the caller's.
int check_reaper(dev_handle_t* dev, const nx_superblock* nx, const void* reaper) {
  const auto* r = static_cast<const nx_reaper_phys*>(reaper);
  auto ull = [](uint64_t v) { return (unsigned long long)v; };
  // The completed ID must be strictly smaller: 5 with a next ID of 6 passes, 6 with 6 does not. A
  // next ID of 0 can therefore never pass.
  if (r->nr_completed_id >= r->nr_next_reap_id) {
    chk_error("reaper completed ID 0x%llx not less than next reap ID 0x%llx\n",
              ull(r->nr_completed_id), ull(r->nr_next_reap_id));
    return ORV_EILSEQ;
  }
  if (!(r->nr_flags & 1)) {
    chk_error("reaper needs more cowbell, flags 0x%x\n", r->nr_flags);
    return ORV_EILSEQ;
  }
  // Only a tail without a head is caught here. The reverse, a head with a zero tail, fails in the
  // walk below, where the last object's oid is compared with nr_tail.
  if (r->nr_tail && !r->nr_head) {
    chk_error("reaper has tail with no head\n");
    return ORV_EILSEQ;
  }
  if (!r->nr_head) return 0;
  // Reap lists live in the checkpoint data area: no chain can be longer than it.
  const uint64_t bound = nx->nx_xp_data_blocks;
  std::set<uint64_t> seen;
  uint64_t oid = r->nr_head;
  uint32_t seen_count = 0;
  while (oid) {
    // Either test ends a looping chain. With a bound of 8, a ninth object is refused because the
    // set already holds 8 oids, and it gets the same message as a real revisit.
    if (seen.size() >= bound || !seen.insert(oid).second) {
      chk_error("reap list object 0x%llx is reached twice\n", ull(oid));
      return ORV_EILSEQ;
    }
    auto* l = static_cast<nx_reap_list_phys*>(
        read_and_validate_obj(dev, nx, nullptr, OBJ_EPHEMERAL, oid, nx->nx_o.o_xid, 0,
                              OBJ_TYPE_NX_REAP_LIST, 0, nullptr, nullptr, 1, 0));
    if (!l) {
      chk_error("verification/reading of the nx_reaper object failed\n");
      return ORV_EILSEQ;
    }
    // Defects in this object are collected in err instead of returned at once, so that the single
    // free(l) below covers each branch. max and next are copied out because next is still needed
    // after the free.
    int err = 0;
    const uint32_t max = l->nrl_max;
    const uint64_t next = l->nrl_next;
    // For the first, last and free indexes the value 0xffffffff is exempt from the range test;
    // other values are held against nrl_max. The record count has no such exemption.
    if (l->nrl_count > max) {
      chk_error("reap list object 0x%llx record count %d larger than max %d\n", ull(oid),
                int(l->nrl_count), int(max));
      err = ORV_EILSEQ;
    } else if (l->nrl_first != 0xffffffffu && l->nrl_first > max) {
      chk_error("reap list object 0x%llx first index %u larger than max %u\n", ull(oid),
                l->nrl_first, max);
      err = ORV_EILSEQ;
    } else if (l->nrl_last != 0xffffffffu && l->nrl_last > max) {
      chk_error("reap list object 0x%llx last index %u larger than max %u\n", ull(oid), l->nrl_last,
                max);
      err = ORV_EILSEQ;
    } else if (l->nrl_free != 0xffffffffu && l->nrl_free > max) {
      chk_error("reap list object 0x%llx free index %u larger than max %u\n", ull(oid), l->nrl_free,
                max);
      err = ORV_EILSEQ;
    } else if (next && oid == r->nr_tail) {
      // The tail and the end of the chain must be the same object. This branch catches a tail that
      // still has a successor; the next one catches a chain that ends somewhere else, including
      // when nr_tail is not on the chain at all.
      chk_error("reap list tail 0x%llx is not last reap list object, next 0x%llx\n", ull(oid),
                ull(next));
      err = ORV_EILSEQ;
    } else if (!next && oid != r->nr_tail) {
      chk_error("last reap list object 0x%llx doesn't match tail 0x%llx\n", ull(oid),
                ull(r->nr_tail));
      err = ORV_EILSEQ;
    }
    free(l);
    if (err) return err;
    seen_count++;
    // A nonzero nr_rlcount is the exact length expected. With 3, a third object that still has a
    // successor fails at once, and a chain ending at the second reports 1 object left. Zero turns
    // the length test off.
    if (r->nr_rlcount) {
      if (seen_count == r->nr_rlcount && next) {
        chk_error("reap list expected %u objects, but haven't seen last reap list object yet\n",
                  r->nr_rlcount);
        return ORV_EILSEQ;
      }
      if (!next && seen_count < r->nr_rlcount) {
        chk_error(
            "reap list expected %u objects, but got last reap list object with %u more "
            "objects left\n",
            r->nr_rlcount, r->nr_rlcount - seen_count);
        return ORV_EILSEQ;
      }
    }
    oid = next;
  }
  return 0;
}

// Recomputes the main device's geometry from the block size and block count and compares it with
// the stored fields. The order matters: later formulas use values that earlier tests have
// confirmed. nx_block_size must be nonzero, since it ends up as a divisor.
int check_spaceman(const nx_superblock* nx, const void* smv, uint32_t sm_size) {
  const auto* sm = static_cast<const spaceman_phys*>(smv);
  const spaceman_device& d = sm->sm_dev[SD_MAIN];
  auto ll = [](uint64_t v) { return (long long)v; };
  if (sm->sm_block_size != nx->nx_block_size) {
    chk_error("spaceman block size %d doesn't match nx_superblock block size %d\n",
              int(sm->sm_block_size), int(nx->nx_block_size));
    return ORV_EILSEQ;
  }
  if (d.sm_block_count != nx->nx_block_count) {
    chk_error("spaceman block count %llu doesn't match nx_superblock block count %llu\n",
              (unsigned long long)d.sm_block_count, (unsigned long long)nx->nx_block_count);
    return ORV_EILSEQ;
  }
  const uint64_t bs = sm->sm_block_size;
  // A chunk is what one block of bitmap can describe, one bit per block: 4096-byte blocks give
  // 32768 blocks per chunk.
  if (sm->sm_blocks_per_chunk != 8 * bs) {
    chk_error("spaceman blocks per chunk (%d) isn't consistent with block size (%d)\n",
              int(sm->sm_blocks_per_chunk), int(bs));
    return ORV_EILSEQ;
  }
  const uint64_t bpc = sm->sm_blocks_per_chunk;
  // Rounded up, so a partial last chunk counts: with 32768 blocks per chunk, 4096 blocks make 1
  // chunk and 40000 make 2.
  if (d.sm_chunk_count != (d.sm_block_count + bpc - 1) / bpc) {
    chk_error(
        "spaceman chunk count (%llu) is inconsistent with block count (%llu) & blocks per "
        "chunk (%u)\n",
        (unsigned long long)d.sm_chunk_count, (unsigned long long)d.sm_block_count, unsigned(bpc));
    return ORV_EILSEQ;
  }
  const uint64_t cpc = sm->sm_chunks_per_cib;
  // The zero test must stay first, as it keeps the division from running with a zero divisor. At
  // 126 chunks per cib, 127 chunks need (127 + 125) / 126 = 2 cibs.
  if (cpc == 0 || d.sm_cib_count != (d.sm_chunk_count + cpc - 1) / cpc) {
    chk_error(
        "spaceman cib count (%u) is inconsistent with chunk count (%llu) and chunks per cib "
        "(%d)\n",
        d.sm_cib_count, (unsigned long long)d.sm_chunk_count, int(cpc));
    return ORV_EILSEQ;
  }
  // 40 bytes of the block are set aside and the rest is split into 32-byte entries: (4096 - 40) /
  // 32 = 126, with the remainder dropped.
  if (cpc != (bs - 40) / 32) {
    chk_error("spaceman chunks per cib is inconsistent with block size: %d\n", int(cpc));
    return ORV_EILSEQ;
  }
  if (sm->sm_cibs_per_cab == 0) {
    chk_error("spaceman cibs per cab is invalid (%u)\n", sm->sm_cibs_per_cab);
    return ORV_EILSEQ;
  }
  // Rounded up like the counts above, but a result of 1 becomes 0: when one cab could hold all
  // cibs, no cab is expected. With 100 cibs per cab, 100 cibs give 0 cabs and 101 give 2.
  uint64_t cabs = (uint64_t(d.sm_cib_count) + sm->sm_cibs_per_cab - 1) / sm->sm_cibs_per_cab;
  if (cabs == 1) cabs = 0;
  if (d.sm_cab_count != cabs) {
    chk_error("spaceman cab count (%u) is inconsistent with cib count (%u) and cibs per cab: %u\n",
              d.sm_cab_count, d.sm_cib_count, sm->sm_cibs_per_cab);
    return ORV_EILSEQ;
  }
  // The pool must be three times the number of chunks, cibs and cabs together. For 1 chunk, 1 cib
  // and no cab that is 3 * 2 = 6 blocks.
  if (sm->sm_ip_block_count != 3 * (d.sm_chunk_count + d.sm_cib_count + d.sm_cab_count)) {
    chk_error("spaceman ip block count is bad: %lld\n", ll(sm->sm_ip_block_count));
    return ORV_EILSEQ;
  }
  // One bit per pool block, rounded up to whole 64-bit words, then to whole blocks. Six pool
  // blocks need one word, 8 bytes, and so one 4096-byte bitmap block.
  const uint64_t bm_blocks = ((sm->sm_ip_block_count + 63) / 64 * 8 + bs - 1) / bs;
  if (sm->sm_ip_bitmap_blocks != bm_blocks) {
    chk_error("spaceman ip bm block count is bad: %d\n", int(sm->sm_ip_bitmap_blocks));
    return ORV_EILSEQ;
  }
  const uint64_t cnt = nx->nx_block_count;
  // Block 0 is refused, as is an address past the last block, cnt - 1.
  if (sm->sm_ip_bm_base < 1 || sm->sm_ip_bm_base > cnt - 1) {
    chk_error("spaceman ip bm base address is bad: %lld\n", ll(sm->sm_ip_bm_base));
    return ORV_EILSEQ;
  }
  if (sm->sm_ip_base < 1 || sm->sm_ip_base > cnt - 1) {
    chk_error("spaceman ip base address is bad: %lld\n", ll(sm->sm_ip_base));
    return ORV_EILSEQ;
  }
  // Both ranges are half-open, so they may touch: a bitmap area of 100 to 116 and a pool starting
  // at 116 do not overlap.
  const uint64_t b0 = sm->sm_ip_bm_base, b1 = b0 + sm->sm_ip_bm_block_count;
  const uint64_t p0 = sm->sm_ip_base, p1 = p0 + sm->sm_ip_block_count;
  if (b0 < p1 && p0 < b1) {
    chk_error("spaceman ip bm range (%lld, %lld) overlaps with spaceman ip range (%lld, %lld)\n",
              ll(b0), ll(b1), ll(p0), ll(p1));
    return ORV_EILSEQ;
  }
  if (d.sm_free_count > d.sm_block_count) {
    chk_error("spaceman free count is too large: %lld > %lld\n", ll(d.sm_free_count),
              ll(d.sm_block_count));
    return ORV_EILSEQ;
  }
  const uint64_t n = sm->sm_ip_bitmap_blocks;
  const uint64_t xo = sm->sm_ip_bm_xid_offset, io = sm->sm_ip_bm_index_offset;
  // The two arrays, n 8-byte xids and n 2-byte indexes, are found by byte offsets stored in the
  // object itself. Both must end within sm_size before the loop below may read them.
  if (xo + 8 * n > sm_size || io + 2 * n > sm_size) {
    chk_error("spaceman ip bm block count is bad: %d\n", int(n));
    return ORV_EILSEQ;
  }
  const auto* base = static_cast<const uint8_t*>(smv);
  // The values are copied with memcpy because offsets taken from disk need not be aligned for a
  // direct 8-byte or 2-byte load.
  for (uint64_t i = 0; i < n; i++) {
    uint64_t x;
    uint16_t idx;
    memcpy(&x, base + xo + 8 * i, 8);
    memcpy(&idx, base + io + 2 * i, 2);
    // A bitmap block cannot be newer than the space manager object that refers to it. Equal xids
    // are fine.
    if (x > sm->sm_o.o_xid) {
      chk_error("spaceman ip bitmap block xid is invalid: %lld > %lld\n", ll(x),
                ll(sm->sm_o.o_xid));
      return ORV_EILSEQ;
    }
    // The index selects a block within the bitmap area, counted from 0: with 16 blocks, 0 to 15
    // are valid.
    if (idx >= sm->sm_ip_bm_block_count) {
      chk_error("spaceman ip bitmap block address is invalid: %hu > %u\n", idx,
                sm->sm_ip_bm_block_count);
      return ORV_EILSEQ;
    }
  }
  return 0;
}

namespace {

// Snapshot-tree keys: the snapshot xid (u64).
int SnapKeyCmp(void*, const void* a, uint32_t la, const void* b, uint32_t lb, int* r) {
  // The order goes out through r; the return value only says whether the keys could be compared. A
  // key that is not exactly 8 bytes is an error, not a smaller or larger key.
  if (la != 8 || lb != 8) return ORV_EINVAL;
  uint64_t x, y;
  memcpy(&x, a, 8);
  memcpy(&y, b, 8);
  *r = x < y ? -1 : x > y ? 1 : 0;
  return 0;
}

// Splits a tree type word into storage (upper half) and tree kind (lower half): 0x40000002 is a
// physical B-tree, 0x80000004 an ephemeral mtree. The whole word is compared, so one extra flag
// bit rejects it, and both outputs are then 0.
bool OmapTreeType(uint32_t t, uint32_t* storage, uint32_t* kind) {
  *storage = 0, *kind = 0;
  if (t != 0x40000002u && t != 0x40000004u && t != 0x80000002u && t != 0x80000004u) return false;
  *storage = (t >> 16) == 0x4000 ? OBJ_PHYSICAL : OBJ_EPHEMERAL;
  *kind = t & 0xffff;
  return true;
}

// Record callback that check_omap gives to check_tree. Besides checking the entry, it records the
// mapped blocks for space verification, which is how two objects claiming the same blocks come to
// light.
int CheckOmapEntry(dev_handle_t*, const nx_superblock* nx, const velk_sb*, const void* key,
                   uint16_t klen, const void* val, uint16_t vlen, void*, int*) {
  omap_key k{};
  // A key shorter than 16 bytes leaves the remaining fields zero, and a longer one is cut, so the
  // copy never overruns k.
  memcpy(&k, key, klen < 16 ? klen : 16);
  auto ull = [](uint64_t v) { return (unsigned long long)v; };
  if (k.ok_xid > nx->nx_o.o_xid) {
    chk_error("omap entry (oid 0x%llx): invalid ok_xid (0x%llx)\n", ull(k.ok_oid), ull(k.ok_xid));
    return ORV_EILSEQ;
  }
  if (!val || vlen < 16) return 0;
  omap_val v;
  memcpy(&v, val, 16);
  // Unknown flag bits only warn, and the size and address checks still run.
  if (v.ov_flags >= 0x10)
    chk_warning("omap entry (oid 0x%llx): invalid ov_flags (0x%x)\n", ull(k.ok_oid), v.ov_flags);
  const uint32_t bs = nx->nx_block_size;
  if (v.ov_size == 0 || v.ov_size % bs || v.ov_size / bs > nx->nx_block_count) {
    chk_error("omap entry (oid 0x%llx): invalid ov_size (%u)\n", ull(k.ok_oid), v.ov_size);
    return ORV_EILSEQ;
  }
  const uint32_t n = v.ov_size / bs;
  // Comparing n with the blocks left after ov_paddr avoids a sum that could wrap; the test before
  // it keeps the subtraction from going below zero. With 4096 blocks and an address of 4090, 6
  // blocks fit and 7 fail.
  if (v.ov_paddr < 1 || v.ov_paddr > nx->nx_block_count || n > nx->nx_block_count - v.ov_paddr) {
    chk_error("omap entry (oid 0x%llx): invalid ov_paddr (%llu)\n", ull(k.ok_oid), ull(v.ov_paddr));
    return ORV_EILSEQ;
  }
  // A deleted mapping owns no blocks, so recording it could report a false overlap. Its size and
  // address have still been checked above.
  if (v.ov_flags & OV_DELETED) return 0;
  int err = space_verify_record_extent(v.ov_paddr, n, k.ok_oid, 0, 0, 0);
  // Only an overlap gets a message here; another error is passed up as it is.
  if (err == ORV_EEXIST) {
    chk_error(
        "omap entry (oid 0x%llx): object range(%lld, %u) overlaps with existing object on "
        "disk\n",
        ull(k.ok_oid), (long long)v.ov_paddr, n);
  }
  return err;
}

// Record callback for the snapshot tree. For a volume it starts a nested walk of the file-system
// tree as of the snapshot's xid, so the work grows with the number of snapshots, and a defect in
// that tree fails the snapshot walk too.
int CheckOmapSnapshot(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                      const void* key, uint16_t klen, const void* val, uint16_t vlen, void*, int*) {
  uint64_t sx = 0;
  memcpy(&sx, key, klen < 8 ? klen : 8);
  if (sx > nx->nx_o.o_xid) {
    chk_error("omap snapshot: invalid key (0x%llx)\n", (unsigned long long)sx);
    return ORV_EILSEQ;
  }
  if (val && vlen >= 8) {
    uint32_t flags, pad;
    memcpy(&flags, val, 4);
    memcpy(&pad, static_cast<const uint8_t*>(val) + 4, 4);
    if (flags >= 4) chk_warning("omap snapshot: invalid oms_flags (0x%x)\n", flags);
    if (pad) chk_warning("omap snapshot: invalid oms_pad (0x%x)\n", pad);
  }
  // Without a volume there is no file-system tree to walk.
  if (!vsb) return 0;
  const uint32_t t = vsb->velk_root_tree_type;
  return check_tree(dev, nx, vsb, tree_type_storage(t), vsb->velk_root_tree_oid, sx,
                    tree_type_obj_type(t), OBJ_TYPE_FS_ROOT_TREE, fs_key_cmp, check_fs_record,
                    nullptr, 0, 0, 0, nullptr, 0, 0);
}

}  // namespace

// A null vsb selects the container's own object map, otherwise the volume's is checked. Both type
// words must decode before the walk, which needs the storage and kind. Results are gathered in one
// variable so that om is freed on a single path.
int check_omap(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb) {
  const uint64_t oid = vsb ? vsb->velk_omap_oid : nx->nx_omap_oid;
  auto* om = static_cast<omap_phys*>(read_and_validate_obj(
      dev, nx, nullptr, OBJ_PHYSICAL, oid, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr, 1, 0));
  if (!om) return ORV_EILSEQ;
  auto ull = [](uint64_t v) { return (unsigned long long)v; };
  int result = 0;
  uint32_t storage, kind;
  if (om->om_flags & ~OMAP_NO_SNAPSHOTS)
    chk_warning("omap (oid 0x%llx): invalid om_flags (0x%x)\n", ull(oid), om->om_flags);
  if ((om->om_flags & OMAP_NO_SNAPSHOTS) && om->om_snap_count) {
    chk_error("omap (oid 0x%llx): invalid om_snap_count (%u), given om_flags (0x%x)\n", ull(oid),
              om->om_snap_count, om->om_flags);
    result = ORV_EILSEQ;
  } else if (!OmapTreeType(om->om_tree_type, &storage, &kind)) {
    chk_error("omap (oid 0x%llx): invalid om_tree_type (0x%x)\n", ull(oid), om->om_tree_type);
    result = ORV_EILSEQ;
  } else if (uint32_t s2, k2; !OmapTreeType(om->om_snapshot_tree_type, &s2, &k2)) {
    chk_error("omap (oid 0x%llx): invalid om_snapshot_tree_type (0x%x)\n", ull(oid),
              om->om_snapshot_tree_type);
    result = ORV_EILSEQ;
  } else {
    // The walk expects block-sized nodes with 16-byte keys and 16-byte values. No volume is
    // passed, even when the map belongs to one.
    result =
        check_tree(dev, nx, nullptr, storage, om->om_tree_oid, 0, kind, OBJ_TYPE_OMAP, omap_key_cmp,
                   CheckOmapEntry, nullptr, nx->nx_block_size, 16, 16, nullptr, 1, 0);
    // A map flagged as having no snapshots must have all four of these fields zero. Only the first
    // nonzero one is named in the message.
    if (!result && (om->om_flags & OMAP_NO_SNAPSHOTS)) {
      const char* which = nullptr;
      uint64_t v = 0;
      if (om->om_snapshot_tree_oid)
        which = "om_snapshot_tree_oid", v = om->om_snapshot_tree_oid;
      else if (om->om_most_recent_snap)
        which = "om_most_recent_snap", v = om->om_most_recent_snap;
      else if (om->om_pending_revert_min)
        which = "om_pending_revert_min", v = om->om_pending_revert_min;
      else if (om->om_pending_revert_max)
        which = "om_pending_revert_max", v = om->om_pending_revert_max;
      if (which) {
        chk_error("omap (oid 0x%llx): invalid %s (0x%llx), given om_flags (0x%x)\n", ull(oid),
                  which, ull(v), om->om_flags);
        result = ORV_EILSEQ;
      }
    }
  }
  free(om);
  return result;
}

// Counts the snapshots by walking their tree and compares the result with the stored
// om_snap_count, offering a repair. vsb must not be null here, unlike in check_omap.
int check_omap_snapshots(dev_handle_t* dev, const nx_superblock* nx, const velk_sb* vsb,
                         uint64_t* count_out) {
  uint64_t paddr = 0;
  uint32_t size = 0;
  auto* om = static_cast<omap_phys*>(read_and_validate_obj(dev, nx, nullptr, OBJ_PHYSICAL,
                                                           vsb->velk_omap_oid, 0, 0, OBJ_TYPE_OMAP,
                                                           0, &paddr, &size, 0, 0));
  if (!om) return ORV_EILSEQ;
  // Without a snapshot tree the count stays 0, so a nonzero om_snap_count is then a mismatch.
  uint64_t count = 0;
  int result = 0;
  if (om->om_snapshot_tree_oid) {
    uint32_t storage, kind;
    OmapTreeType(om->om_snapshot_tree_type, &storage, &kind);
    result =
        check_tree(dev, nx, vsb, storage, om->om_snapshot_tree_oid, 0, kind, OBJ_TYPE_OMAP_SNAPSHOT,
                   SnapKeyCmp, CheckOmapSnapshot, nullptr, nx->nx_block_size, 8, 16, &count, 1, 0);
  }
  // The stored counter is 32 bits wide. This test must precede the repair, where the cast would
  // turn 2^32 + 1 into 1.
  if (!result && count >= (1ull << 32)) {
    chk_error("om: invalid om_snap_count (overflow)\n");
    result = ORV_EILSEQ;
  }
  if (!result && count != om->om_snap_count) {
    chk_error("om: invalid om_snap_count (%u)\n", om->om_snap_count);
    // Without an explicit yes the mismatch stays an error. After a yes the whole object is written
    // back to the address and size it was read from, and a failed write becomes the result.
    if (!chk_ask("Fix om_snap_count (oid 0x%llx)? ", (unsigned long long)om->om_o.o_oid)) {
      result = ORV_EILSEQ;
    } else {
      om->om_snap_count = uint32_t(count);
      result = write_obj_with_checksum(dev, nx, om, 0, paddr, size);
    }
  }
  // The caller's count is set only on success, so after an error it keeps its old value. Passing
  // null is allowed.
  if (!result && count_out) *count_out = count;
  free(om);
  return result;
}
