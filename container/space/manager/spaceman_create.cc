// Building the first space manager of a new container, straight on the device.
#include <algorithm>
#include <cstring>
#include <vector>

#include "container/core/corruption.h"
#include "container/core/fletcher64.h"
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_create_internal.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

namespace {

// The checksum sits in the first 8 bytes and covers the rest, so this must be the last change to a
// block before it is written.
void checksum_block(void* buf, uint32_t bs) {
  obj_checksum_set_phys(buf, static_cast<uint8_t*>(buf) + 8, bs - 8, 0);
}

struct format_range {
  uint64_t first, count;
};

// Hands out contiguous ranges from block 1 upward (or, in a conversion, where the free-block
// search places them) and remembers them.
struct format_alloc {
  // Block 0 is not handed out; spaceman_create marks it allocated separately.
  uint64_t next = 1;
  uint64_t limit;
  const nx_conversion_hooks* hooks = nullptr;
  std::vector<format_range> ranges;
  // Returns ORV_ENOSPC when the range does not fit below limit. With hooks set, next is not used,
  // and an empty request gets block 0 without being recorded.
  int take(uint64_t count, uint64_t* out) {
    if (hooks) {
      if (count == 0) {
        *out = 0;
        return 0;
      }
      uint64_t first = 0;
      int err = hooks->find_free(hooks->ctx, count, &first);
      if (err) return err;
      // The hook's answer is checked before use: block 0 counts as nothing found, and the range
      // must end at or below limit. Comparing first with limit beforehand keeps the subtraction
      // from wrapping.
      if (first == 0 || first >= limit || count > limit - first) return ORV_ENOSPC;
      *out = first;
      ranges.push_back({first, count});
      return 0;
    }
    // Written as a subtraction so that a huge count cannot wrap. With limit 100 and next 90, a
    // count of 10 still fits and 11 does not.
    if (count > limit || next > limit - count) return ORV_ENOSPC;
    *out = next;
    // Adjoining ranges are merged: taking 8 and then 20 blocks from block 1 leaves the single
    // range 1+28, which is later marked allocated in one call.
    if (!ranges.empty() && ranges.back().first + ranges.back().count == next)
      ranges.back().count += count;
    else
      ranges.push_back({next, count});
    next += count;
    return 0;
  }
};

void init_header(void* buf, uint32_t bs, uint64_t block, uint64_t xid, uint32_t type) {
  memset(buf, 0, bs);
  auto* o = static_cast<obj_phys*>(buf);
  // The block number doubles as the object id, and spaceman_build_device later reads it back as
  // the address to write a CAB to.
  o->o_oid = block;
  o->o_xid = xid;
  o->o_type = type | OBJ_PHYSICAL;
  o->o_subtype = 0;
}

// Marks allocated every block the conversion's bitmap reader reports in use, except block 0
// and the ranges already taken (allocated above). The device is read in windows.
int allocate_from_reader(spaceman_t* sm, const nx_conversion_hooks* hooks,
                         std::vector<format_range> taken, uint64_t xid) {
  const uint64_t total = sm->sm_phys->sm_dev[SD_MAIN].sm_block_count;
  // Block 0 has already been marked by the caller, so it is skipped like the taken ranges. Marking
  // a block twice would make spaceman_allocated report corruption.
  taken.push_back({0, 1});
  // The order lets mark go through the ranges once and stop at the first one past its end.
  std::sort(taken.begin(), taken.end(),
            [](const format_range& a, const format_range& b) { return a.first < b.first; });
  // One window is 262144 blocks, or 32768 bytes of bits. A run that crosses a window boundary is
  // marked in two pieces.
  const uint64_t window = 1u << 18;
  std::vector<uint8_t> bits(window / 8);
  // Marks [first, first + count) minus the taken ranges.
  auto mark = [&](uint64_t first, uint64_t count) -> int {
    // pos moves past each taken range after the gap before it is marked. For blocks 10-19 with
    // 12-14 taken, 10-11 are marked, pos becomes 15, and 15-19 are marked after the loop.
    uint64_t pos = first;
    const uint64_t end = first + count;
    for (const format_range& r : taken) {
      if (r.first + r.count <= pos) continue;
      if (r.first >= end) break;
      if (r.first > pos) {
        if (int err = spaceman_allocated(sm, SD_MAIN, pos, r.first - pos, xid)) return err;
      }
      pos = std::max(pos, r.first + r.count);
      if (pos >= end) return 0;
    }
    if (pos < end) return spaceman_allocated(sm, SD_MAIN, pos, end - pos, xid);
    return 0;
  };
  for (uint64_t base = 0; base < total; base += window) {
    const uint64_t n = sm_min(window, total - base);
    // Cleared for each window, so bits left over from the previous one cannot pass for blocks in
    // use.
    std::fill(bits.begin(), bits.end(), 0);
    if (int err = hooks->read_bitmap(hooks->ctx, base, n, bits.data())) return err;
    uint64_t i = 0;
    while (i < n) {
      if (!((bits[i / 8] >> (i % 8)) & 1)) {
        i++;
        continue;
      }
      // Gathers the whole run of set bits first, because each mark call reads and rewrites blocks
      // on the device.
      uint64_t j = i;
      while (j < n && ((bits[j / 8] >> (j % 8)) & 1)) j++;
      if (int err = mark(base + i, j - i)) return err;
      i = j;
    }
  }
  return 0;
}

}  // namespace

// Only one CAB and one CIB are in memory at a time. Each CIB is written as soon as it is filled,
// while a CAB stays in its buffer until all its CIBs have added their addresses.
int spaceman_build_device(spaceman_t* sm, uint32_t dev, uint64_t xid, uint8_t* cab, uint8_t* cib) {
  spaceman_phys* p = sm->sm_phys;
  spaceman_env* env = sm->sm_env;
  const spaceman_device& d = p->sm_dev[dev];
  const uint32_t bs = p->sm_block_size;
  int64_t cur_cab = -1;
  for (uint32_t i = 0; i < d.sm_cib_count; i++) {
    int err;
    if (d.sm_cab_count && (int64_t)(i / p->sm_cibs_per_cab) != cur_cab) {
      if (cur_cab >= 0) {
        // The next CAB is about to reuse the buffer, so the finished one is sealed and written
        // first.
        checksum_block(cab, bs);
        if ((err = env->write_block(reinterpret_cast<obj_phys*>(cab)->o_oid, cab))) {
          NXLOG_ERROR("failed to write cab %d: %d\n", (int)cur_cab, err);
          return err;
        }
      }
      cur_cab = i / p->sm_cibs_per_cab;
      if ((err = spaceman_init_cab(sm, dev, (uint32_t)cur_cab, cab, xid))) {
        NXLOG_ERROR("failed to initialize cab %d: %d\n", (int)cur_cab, err);
        return err;
      }
    }
    uint64_t block;
    if ((err = spaceman_init_cib(sm, dev, i, cib, xid, &block))) {
      NXLOG_ERROR("failed to initialize cib %d: %d\n", (int)i, err);
      return err;
    }
    if (d.sm_cab_count) {
      auto* c = reinterpret_cast<cib_addr_block*>(cab);
      // The count is also the next free slot; spaceman_init_cab set it to 0.
      c->cab_cib_addr[c->cab_cib_count++] = block;
    } else {
      spaceman_dev_addr_set(p, dev, i, block);
    }
    checksum_block(cib, bs);
    if ((err = env->write_block(block, cib))) {
      NXLOG_ERROR("failed to write cib %d: %d\n", (int)i, err);
      return err;
    }
  }
  // The last CAB has no successor to trigger its write inside the loop. A device without CABs
  // leaves cur_cab at -1 and skips this.
  if (cur_cab >= 0) {
    checksum_block(cab, bs);
    int err = env->write_block(reinterpret_cast<obj_phys*>(cab)->o_oid, cab);
    if (err) {
      NXLOG_ERROR("failed to write cab %d: %d\n", (int)cur_cab, err);
      return err;
    }
  }
  return 0;
}

int spaceman_ip_bitmaps_write(spaceman_phys* p, spaceman_env* env, uint64_t xid) {
  const std::vector<uint8_t> zero(p->sm_block_size, 0);
  uint64_t* xids = spaceman_ip_bm_xid(p);
  uint16_t* index = spaceman_ip_bm_index(p);
  for (uint32_t i = 0; i < p->sm_ip_bitmap_blocks; i++) {
    uint64_t b;
    xids[i] = xid;
    if (int err = spaceman_ip_bm_block_alloc(p, &b)) {
      NXLOG_ERROR("failed to allocate bitmap block from IP bitmap pool: %d\n", err);
      return err;
    }
    // The index is an offset from sm_ip_bm_base, so the base must be set before this runs. With
    // the base at 200, block 203 is stored as 3.
    index[i] = (uint16_t)(b - p->sm_ip_bm_base);
    if (int err = env->write_block(b, zero.data())) return err;
  }
  return 0;
}

// Takes a block from the internal pool, records it in the device's address table and fills only
// the buffer. The caller adds the CIB addresses, sets the checksum and writes it.
int spaceman_init_cab(spaceman_t* sm, uint32_t dev, uint32_t cab_index, void* buf, uint64_t xid) {
  uint64_t block;
  int err = spaceman_ip_block_alloc(sm, xid, &block);
  if (err) {
    NXLOG_ERROR("failed to allocate block from internal pool: %d\n", err);
    return err;
  }
  spaceman_dev_addr_set(sm->sm_phys, dev, cab_index, block);
  init_header(buf, sm->sm_phys->sm_block_size, block, xid, OBJ_TYPE_SPACEMAN_CAB);
  auto* cab = static_cast<cib_addr_block*>(buf);
  cab->cab_index = cab_index;
  cab->cab_cib_count = 0;
  return 0;
}

// Fills the buffer with entries for wholly free chunks. The caller stores the returned block in
// the CAB or the address table, then sets the checksum and writes the CIB.
int spaceman_init_cib(spaceman_t* sm, uint32_t dev, uint32_t cib_index, void* buf, uint64_t xid,
                      uint64_t* out_block) {
  spaceman_phys* p = sm->sm_phys;
  uint64_t block;
  int err = spaceman_ip_block_alloc(sm, xid, &block);
  if (err) {
    NXLOG_ERROR("failed to allocate block from internal pool: %d\n", err);
    return err;
  }
  init_header(buf, p->sm_block_size, block, xid, OBJ_TYPE_SPACEMAN_CIB);
  auto* cib = static_cast<chunk_info_block*>(buf);
  cib->cib_index = cib_index;
  cib->cib_chunk_info_count = spaceman_cib_expected_count(p, dev, cib_index);
  const spaceman_device& d = p->sm_dev[dev];
  const uint64_t bpc = p->sm_blocks_per_chunk;
  for (uint32_t j = 0; j < cib->cib_chunk_info_count; j++) {
    const uint64_t chunk = (uint64_t)cib_index * p->sm_chunks_per_cib + j;
    chunk_info& ci = cib->cib_chunk_info[j];
    ci.ci_xid = xid;
    ci.ci_addr = chunk * bpc;
    uint64_t n = bpc;
    // The last chunk gets just the remainder: 100000 blocks in chunks of 32768 leave 1696 for
    // chunk 3. A remainder of 0 means that the last chunk is full, not empty, so n stays as it is.
    if (chunk + 1 == d.sm_chunk_count && d.sm_block_count % bpc) n = d.sm_block_count % bpc;
    ci.ci_block_count = (uint32_t)n;
    ci.ci_free_count = (uint32_t)n;
    // No bitmap yet, which stands for a wholly free chunk; spaceman_allocated adds one when the
    // first block is marked.
    ci.ci_bitmap_addr = 0;
  }
  *out_block = block;
  return 0;
}

// Lays out the fixed areas, builds every device as wholly free, then marks the blocks in use. *out
// is set only on full success; a failure after spaceman_open closes the manager again.
int spaceman_create(spaceman_env* env, const spaceman_geometry& g, uint64_t xid, void* buf,
                    spaceman_t** out) {
  *out = nullptr;
  nx_superblock* nx = env->sb();
  int err = spaceman_phys_init(buf, (uint32_t)g.sm_size, g);
  if (err) return err;
  auto* phys = static_cast<spaceman_phys*>(buf);
  phys->sm_o.o_xid = xid;
  phys->sm_o.o_type = OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN;
  spaceman_t* sm;
  if ((err = spaceman_open(env, phys, (uint32_t)g.sm_size, true, true, &sm))) return err;
  env->dirty_spaceman(xid);
  const uint32_t bs = phys->sm_block_size;
  format_alloc fa;
  fa.limit = nx->nx_block_count;
  fa.hooks = env->conversion_hooks();
  std::vector<uint8_t> cab(bs), cib(bs);
  uint64_t b;
  const auto fail = [&](int e) {
    spaceman_close(sm);
    return e;
  };
  // Each area's base is stored as soon as it is taken, since the steps below work from these
  // fields. Without hooks the four areas follow one another from block 1.
  if ((err = fa.take(nx->nx_xp_desc_blocks, &b))) return fail(err);
  nx->nx_xp_desc_base = b;
  if ((err = fa.take(nx->nx_xp_data_blocks, &b))) return fail(err);
  nx->nx_xp_data_base = b;
  if ((err = fa.take(phys->sm_ip_bm_block_count, &b))) return fail(err);
  phys->sm_ip_bm_base = b;
  if ((err = fa.take(phys->sm_ip_block_count, &b))) return fail(err);
  phys->sm_ip_base = b;
  if ((err = spaceman_ip_bitmaps_write(phys, env, xid))) return fail(err);
  for (uint32_t dev = 0; dev < SD_COUNT; dev++)
    if ((err = spaceman_build_device(sm, dev, xid, cab.data(), cib.data()))) return fail(err);
  // This has to follow the build, because spaceman_allocated reads the CIBs and CABs back from the
  // device. Block 0 is not in fa.ranges and so gets its own call.
  if ((err = spaceman_allocated(sm, SD_MAIN, 0, 1, xid))) return fail(err);
  for (const format_range& r : fa.ranges)
    if ((err = spaceman_allocated(sm, SD_MAIN, r.first, r.count, xid))) return fail(err);
  if (fa.hooks && (err = allocate_from_reader(sm, fa.hooks, fa.ranges, xid))) return fail(err);
  *out = sm;
  return 0;
}

// Works on raw device blocks, one CIB at a time, updating the bitmap, the entry's free count and
// the device's free count together. Blocks already marked are reported as corruption, so callers
// must not pass overlapping ranges. An error can leave the first part of the range marked.
int spaceman_allocated(spaceman_t* sm, uint32_t dev, uint64_t first, uint64_t count, uint64_t xid) {
  spaceman_phys* p = sm->sm_phys;
  spaceman_env* env = sm->sm_env;
  spaceman_device& d = p->sm_dev[dev];
  if (first >= d.sm_block_count || count > d.sm_block_count - first) return ORV_EINVAL;
  if (count == 0) return 0;
  sm->sm_summary.clear();  // bitmaps are written behind the search's back
  const uint32_t bs = p->sm_block_size;
  std::vector<uint8_t> cabb(d.sm_cab_count ? bs : 0), cibb(bs), bmb(bs);
  const uint64_t bpc = p->sm_blocks_per_chunk, cpc = p->sm_chunks_per_cib;
  int64_t have_cab = -1;
  uint64_t pos = first, left = count;
  while (left) {
    const uint64_t ci_index = pos / bpc / cpc;
    uint64_t cib_addr;
    int err;
    if (d.sm_cab_count) {
      const int64_t ai = (int64_t)(ci_index / p->sm_cibs_per_cab);
      // The CAB is only read here, so its buffer stays good until the range reaches a CIB of
      // another CAB.
      if (ai != have_cab) {
        err = env->read_block(spaceman_dev_addr(p, dev, ai), cabb.data());
        if (!err) err = obj_checksum_verify_phys(cabb.data(), bs);
        if (err) {
          NXLOG_ERROR("failed to read cab %d: %d\n", (int)ai, err);
          return err;
        }
        have_cab = ai;
      }
      cib_addr = reinterpret_cast<cib_addr_block*>(cabb.data())
                     ->cab_cib_addr[ci_index % p->sm_cibs_per_cab];
    } else {
      cib_addr = spaceman_dev_addr(p, dev, ci_index);
    }
    err = env->read_block(cib_addr, cibb.data());
    if (!err) err = obj_checksum_verify_phys(cibb.data(), bs);
    if (err) {
      NXLOG_ERROR("failed to read cib %d: %d\n", (int)ci_index, err);
      return err;
    }
    auto* cib = reinterpret_cast<chunk_info_block*>(cibb.data());
    int step_err = 0;
    // Handles all chunks of the range that share this CIB, so the CIB is read and written once for
    // them.
    while (left && pos / bpc / cpc == ci_index) {
      const uint64_t chunk = pos / bpc, off = pos % bpc;
      chunk_info& ci = cib->cib_chunk_info[chunk % cpc];
      if (ci.ci_bitmap_addr) {
        if ((step_err = env->read_block(ci.ci_bitmap_addr, bmb.data()))) break;
      } else {
        uint64_t nb;
        if ((step_err = spaceman_ip_block_alloc(sm, xid, &nb))) {
          NXLOG_ERROR("failed to allocate block from internal pool: %d\n", step_err);
          break;
        }
        ci.ci_bitmap_addr = nb;
        // The buffer may still hold the previous chunk's bitmap, and this chunk starts wholly
        // free.
        memset(bmb.data(), 0, bs);
      }
      // Limits the step to the current chunk. With chunks of 32768, 20 blocks from 32760 become 8
      // at offset 32760 of chunk 0 and 12 at offset 0 of chunk 1.
      const uint64_t k = sm_min(left, bpc - off);
      auto* bm = reinterpret_cast<uint64_t*>(bmb.data());
      // Both checks come before any count changes: the bits must be clear, and the entry must have
      // at least k free blocks so the subtraction below cannot go under zero.
      if (!bitmap_range_is_clear(bm, (int64_t)off, (int64_t)k) ||
          (ci.ci_free_count & CI_COUNT_MASK) < k) {
        step_err = nx_corruption_detected();
        break;
      }
      bitmap_set_range(bm, (int64_t)off, (int64_t)k);
      ci.ci_free_count -= (uint32_t)k;
      d.sm_free_count -= k;
      if ((step_err = env->write_block(ci.ci_bitmap_addr, bmb.data()))) break;
      pos += k;
      left -= k;
    }
    checksum_block(cibb.data(), bs);
    // Written even when a chunk failed, so the new counts and bitmap addresses of the chunks
    // finished before it reach the device. The chunk's error is the one returned if both fail.
    err = env->write_block(cib_addr, cibb.data());
    if (step_err) return step_err;
    if (err) return err;
  }
  return 0;
}
