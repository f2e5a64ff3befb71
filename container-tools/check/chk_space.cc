// Space verification: the used-extent set filled while the other checks read objects and
// records, the allocation check against the chunk and internal-pool bitmaps and the free
// queues, and the over-allocation check that finds (and may clear) leaked bits.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "container-tools/check/chk.h"
#include "container-tools/check/chk_log.h"
#include "container/layout/spaceman_phys.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;
using ull = unsigned long long;

// One range as it was recorded, with the object that claimed it. Owners survive the merging of
// nodes, so a later range is tested against the single claims and not against the merged node,
// which may also span neighbours of other objects.
struct Owner {
  uint64_t first, count, oid;
  uint32_t type, subtype;
};
// A merged stretch of used blocks with the claims that make it up. Its first block is also its key
// in the map, so a node that grows has to be erased and inserted again rather than changed in
// place.
struct Node {
  uint64_t first, count;
  std::vector<Owner> owners;
};
// Per owner tag: nodes by first block; nodes of one tag never overlap or touch.
std::map<uint32_t, std::map<uint64_t, Node>>* g_used = nullptr;
// Free-queue sets (first -> count), and whether each was filled.
std::map<uint64_t, uint64_t> g_fq[2];
bool g_fq_filled[2] = {false, false};

std::map<uint64_t, Node>& Tag(uint32_t tag) {
  if (!g_used) g_used = new std::map<uint32_t, std::map<uint64_t, Node>>();
  return (*g_used)[tag];
}

// The node of `m` that overlaps or touches [first, end), or m.end().
std::map<uint64_t, Node>::iterator FindTouching(std::map<uint64_t, Node>& m, uint64_t first,
                                                uint64_t end) {
  // Steps back to the last node that starts at or before end. As nodes of a tag are disjoint, that
  // one also reaches furthest, so if it ends before first, no earlier node can touch. With a node
  // at 10 of 5 blocks, a range starting at 15 is found, one starting at 16 isn't.
  auto it = m.upper_bound(end);  // first node starting after end
  if (it == m.begin()) return m.end();
  --it;
  if (it->second.first + it->second.count >= first) return it;
  return m.end();
}

bool Overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

bool SetOverlaps(const std::map<uint64_t, uint64_t>& s, uint64_t first, uint64_t count) {
  // Relies on the stored ranges being disjoint: then, of those starting at or before first, only
  // the last can reach into the query. For a stored 10 with 5 blocks, a query at 14 overlaps, and
  // one at 15 doesn't unless the next stored range starts inside it.
  auto it = s.upper_bound(first);
  if (it != s.begin()) {
    auto p = std::prev(it);
    if (p->first + p->second > first) return true;
  }
  return it != s.end() && it->first < first + count;
}

}  // namespace

// The sets have to be emptied together with the filled flags, or FillFq would skip its walk and
// leave an empty queue in use.
void space_verify_reset() {
  if (g_used) g_used->clear();
  for (int i = 0; i < 2; i++) g_fq[i].clear(), g_fq_filled[i] = false;
}

void space_verify_free() {
  delete g_used;
  g_used = nullptr;
  for (int i = 0; i < 2; i++) {
    std::map<uint64_t, uint64_t>().swap(g_fq[i]);
    g_fq_filled[i] = false;
  }
}

// Adds a range to the set of its tag, merging it with the nodes it overlaps or touches. An overlap
// with a different owner gives ORV_EEXIST, a repeat by the same owner gives 0, with a separate
// rule for subtype 15, and a range whose end wraps gives ORV_ERANGE. Ranges under different tags
// are never compared.
int space_verify_record_extent(uint64_t first, uint64_t count, uint64_t oid, uint32_t type,
                               uint32_t subtype, uint32_t tag) {
  if (chk_snapshot_second_pass) return 0;
  if (first + count < first) {
    chk_error(
        "Space Verification: object (oid 0x%llx): physical extent (%lld %llu) end_address "
        "overflows unsigned long long\n",
        ull(oid), ll(first), ull(count));
    return ORV_ERANGE;
  }
  std::map<uint64_t, Node>* m = nullptr;
  try {
    m = &Tag(tag);
  } catch (...) {
    chk_error("Space Verification: failed to allocate memory\n");
    return ORV_ENOMEM;
  }
  Node nn{first, count, {Owner{first, count, oid, type, subtype}}};
  const int kMaxPasses = 1 << 20;
  // Each pass takes one neighbour out of the map and widens nn by it, so the next pass looks for
  // neighbours of the wider range. With nodes 10 to 14 and 20 to 24, adding 15 to 19 first absorbs
  // the upper node, then the lower one, and ends as a single node of 15 blocks at 10.
  for (int pass = 0; pass < kMaxPasses; pass++) {
    auto it = FindTouching(*m, nn.first, nn.first + nn.count);
    if (it == m->end()) break;
    Node& found = it->second;
    // Compared with the original range, not with nn: nn already contains absorbed neighbours, and
    // nodes that only touch those raise no question of ownership.
    const bool touches_only = !Overlaps(found.first, found.count, first, count);
    // Owner id 0, used for the reserved areas, skips the ownership test, so such a range merges
    // with whatever is recorded there.
    if (oid != 0 && !touches_only) {
      bool conflict = false, duplicate = false;
      for (const Owner& o : found.owners) {
        if (!Overlaps(o.first, o.count, first, count)) continue;
        // Two claims of subtype 15 are compared by another rule: they count as a repeat only when
        // the new id is the highest 64-bit value, and conflict otherwise, even if both ids are
        // equal.
        if (o.subtype == 15 && subtype == 15) {
          if (oid == UINT64_MAX)
            duplicate = true;
          else
            conflict = true;
        } else if (o.oid == oid) {
          duplicate = true;
        } else {
          conflict = true;
        }
      }
      if (conflict) {
        chk_error(
            "Space Verification: object (oid 0x%llx): Overlapping extents (check %d) : (%lld "
            "%llu) (%lld %llu)\n",
            ull(oid), pass == 0 ? 1 : 2, ll(first), ull(count), ll(found.first), ull(found.count));
        return ORV_EEXIST;
      }
      if (duplicate) return 0;
    }
    uint64_t lo = std::min(nn.first, found.first);
    uint64_t hi = std::max(nn.first + nn.count, found.first + found.count);
    nn.first = lo, nn.count = hi - lo;
    nn.owners.insert(nn.owners.end(), found.owners.begin(), found.owners.end());
    m->erase(it);
  }
  try {
    m->emplace(nn.first, std::move(nn));
  } catch (...) {
    chk_error("Space Verification: failed to allocate memory\n");
    return ORV_ENOMEM;
  }
  return 0;
}

namespace {

// Callback for check_tree; ctx is the set to fill. The block number is the second eight bytes of
// the key, copied out with memcpy so that the key needn't be aligned. A record without an
// eight-byte value stands for one block.
int FqRecord(dev_handle_t*, const nx_superblock*, const velk_sb*, const void* key, uint16_t klen,
             const void* val, uint16_t vlen, void* ctx, int*) {
  auto* set = static_cast<std::map<uint64_t, uint64_t>*>(ctx);
  if (klen < 16) return ORV_EILSEQ;
  uint64_t paddr, n = 1;
  memcpy(&paddr, static_cast<const uint8_t*>(key) + 8, 8);
  if (val && vlen >= 8) memcpy(&n, val, 8);
  if (paddr + n < paddr) {
    chk_error(
        "Space Verification: copying of spaceman free tree extent (%lld %llu) to memory "
        "failed as end_address overflows unsigned long long\n",
        ll(paddr), ull(n));
    return ORV_EILSEQ;
  }
  // SetOverlaps needs disjoint ranges, so an overlapping queue entry is refused.
  if (SetOverlaps(*set, paddr, n)) return ORV_EILSEQ;
  try {
    set->emplace(paddr, n);
  } catch (...) {
    chk_error("Space Verification: failed to allocate memory for space verification\n");
    return ORV_ENOMEM;
  }
  return 0;
}

// Fills the set of one free queue (0 the IP queue, 1 the main queue) once per run.
int FillFq(dev_handle_t* dev, const nx_superblock* nx, const spaceman_phys* sm, int which) {
  if (g_fq_filled[which]) return 0;
  g_fq_filled[which] = true;
  const spaceman_free_queue& q = sm->sm_fq[which == 0 ? SFQ_IP : SFQ_MAIN];
  if (q.sfq_tree_oid == 0) return 0;
  return check_tree(dev, nx, nullptr, OBJ_EPHEMERAL, q.sfq_tree_oid, 0, 2,
                    OBJ_TYPE_SPACEMAN_FREE_QUEUE, spaceman_fq_key_cmp, FqRecord, &g_fq[which], 0,
                    16, 8, nullptr, which == 1, 0);
}

// The device's address array (CABs, or CIBs when it has none), bounds-checked.
// Its entries are read with byte loads: the offset is whatever the object says.
bool DevAddrs(const spaceman_phys* sm, uint32_t sm_size, uint32_t d, uint64_t* n) {
  const spaceman_device& dv = sm->sm_dev[d];
  *n = spaceman_dev_addr_count(dv);
  uint64_t off = dv.sm_addr_offset;
  if (*n == 0) return true;
  // The first half keeps sm_size - off from wrapping, and dividing the rest by 8 avoids
  // multiplying an unchecked count. An empty array has already passed above, and ReadCib answers
  // that case with null.
  if (off > sm_size || *n > (sm_size - off) / 8) return false;
  return true;
}

// Reads the CIB with index `ci` of device d (through its CAB when it has CABs).
void* ReadCib(dev_handle_t* dev, const nx_superblock* nx, const spaceman_phys* sm, uint32_t sm_size,
              uint32_t d, uint64_t ci, bool record, const char* pfx, uint64_t* cab_cache_idx,
              std::vector<uint8_t>* cab_cache, uint64_t* cib_addr, bool* cab_failed) {
  // The caller keeps the last CAB in cab_cache and its number in cab_cache_idx, starting at
  // UINT64_MAX for none, so neighbouring CIBs share one read. The returned block belongs to the
  // caller, who frees it. Null means failure, with *cab_failed set only when the CAB itself
  // couldn't be read.
  const spaceman_device& dv = sm->sm_dev[d];
  uint64_t n = 0;
  *cab_failed = false;
  if (!DevAddrs(sm, sm_size, d, &n) || n == 0) return nullptr;
  const uint32_t bs = nx->nx_block_size;
  uint64_t addr = 0;
  if (dv.sm_cab_count) {
    // With 100 CIBs per CAB, CIB 250 is entry 50 of CAB 2. A divisor of 0 gives n, which the next
    // test rejects, so the remainder further down never divides by 0.
    uint64_t cab = sm->sm_cibs_per_cab ? ci / sm->sm_cibs_per_cab : n;
    if (cab >= n) return nullptr;
    if (*cab_cache_idx != cab) {
      void* b = read_and_validate_obj(dev, nx, nullptr, OBJ_PHYSICAL, spaceman_dev_addr(sm, d, cab),
                                      0, OBJ_NOHEADER, OBJ_TYPE_SPACEMAN_CAB, 0, nullptr, nullptr,
                                      record, 1);
      if (!b) {
        chk_warning("%serror getting cab %u @ %lld\n", pfx, unsigned(cab),
                    ll(spaceman_dev_addr(sm, d, cab)));
        *cab_failed = true;
        return nullptr;
      }
      cab_cache->assign(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + bs);
      free(b);
      *cab_cache_idx = cab;
    }
    const auto* c = reinterpret_cast<const cib_addr_block*>(cab_cache->data());
    uint64_t j = ci % sm->sm_cibs_per_cab;
    if (j >= c->cab_cib_count || j >= (bs - sizeof(cib_addr_block)) / 8) return nullptr;
    addr = c->cab_cib_addr[j];
  } else {
    if (ci >= n) return nullptr;
    addr = spaceman_dev_addr(sm, d, ci);
  }
  *cib_addr = addr;
  void* cib = read_and_validate_obj(dev, nx, nullptr, OBJ_PHYSICAL, addr, 0, OBJ_NOHEADER,
                                    OBJ_TYPE_SPACEMAN_CIB, 0, nullptr, nullptr, record, 1);
  if (!cib) chk_warning("%serror getting cib %u @ %lld\n", pfx, unsigned(ci), ll(addr));
  return cib;
}

// Bitmap test of one recorded range.
bool Allocated(dev_handle_t* dev, const nx_superblock* nx, const spaceman_phys* sm,
               uint32_t sm_size, uint64_t first, uint64_t count, bool in_ip) {
  const uint32_t bs = nx->nx_block_size;
  std::vector<uint8_t> bm(bs);
  if (in_ip) {
    const uint64_t B = 8ull * bs;
    const uint64_t nb = sm->sm_ip_bitmap_blocks;
    const uint64_t xo = sm->sm_ip_bm_xid_offset, io = sm->sm_ip_bm_index_offset;
    if (xo + 8 * nb > sm_size || io + 2 * nb > sm_size) return false;
    const auto* base = reinterpret_cast<const uint8_t*>(sm);
    uint64_t pos = first;
    // Walks the range one bitmap block at a time. With 4096-byte blocks a bitmap block covers
    // 32768 bits, so relative block 40000 is bit 7232 of bitmap 1, and at most 25536 blocks are
    // tested before moving to the next.
    while (pos < first + count) {
      uint64_t rel = pos - sm->sm_ip_base;
      uint64_t i = rel / B;
      uint64_t in_blk = rel % B;
      uint64_t take = std::min(first + count - pos, B - in_blk);
      if (i >= nb) return false;
      uint64_t x;
      uint16_t idx;
      memcpy(&x, base + xo + 8 * i, 8);
      memcpy(&idx, base + io + 2 * i, 2);
      if (sm->sm_o.o_xid < x)
        chk_warning("Space Verification: invalid sm_ip_bm_xid (0x%llx)\n", ull(x));
      void* b = read_and_validate_obj(dev, nx, nullptr, OBJ_PHYSICAL, sm->sm_ip_bm_base + idx, 0,
                                      OBJ_NOHEADER, OBJ_TYPE_SPACEMAN_IP_BITMAP, 0, nullptr,
                                      nullptr, 0, 0);
      if (!b) {
        chk_warning("Space Verification: error getting bitmap %lld\n", ll(sm->sm_ip_bm_base + idx));
      } else {
        bool ok =
            bitmap_range_is_set(static_cast<const uint64_t*>(b), int64_t(in_blk), int64_t(take));
        free(b);
        if (!ok) return false;
      }
      pos += take;
    }
    return true;
  }
  const spaceman_device& dv = sm->sm_dev[SD_MAIN];
  if (count >= dv.sm_block_count || first + count > dv.sm_block_count) {
    chk_warning("Space Verification: block range %lld:%llu out of bounds %lld \n", ll(first),
                ull(count), ll(dv.sm_block_count));
    return false;
  }
  const uint64_t bpc = sm->sm_blocks_per_chunk, cpc = sm->sm_chunks_per_cib;
  if (bpc == 0 || cpc == 0) return false;
  uint64_t cab_idx = UINT64_MAX;
  std::vector<uint8_t> cab;
  uint64_t pos = first;
  while (pos < first + count) {
    // With 32768 blocks per chunk and 126 chunks per CIB, block 5000000 is in chunk 152, which is
    // entry 26 of CIB 1, at bit 19264 of its bitmap.
    uint64_t chunk = pos / bpc;
    uint64_t ci = chunk / cpc;
    uint64_t cib_addr = 0;
    bool cab_failed = false;
    auto* cib = static_cast<chunk_info_block*>(ReadCib(dev, nx, sm, sm_size, SD_MAIN, ci, false,
                                                       "Space Verification: ", &cab_idx, &cab,
                                                       &cib_addr, &cab_failed));
    if (!cib) return false;
    uint64_t e = chunk % cpc;
    bool ok = e < cib->cib_chunk_info_count && e < (bs - sizeof(chunk_info_block)) / 32;
    chunk_info info{};
    if (ok) info = cib->cib_chunk_info[e];
    free(cib);
    if (!ok || info.ci_bitmap_addr == 0) return false;
    int err = dev_read(dev, info.ci_bitmap_addr, 1, bm.data(), nullptr);
    if (err) {
      chk_warning("Space Verification: error getting cib %d bitmap %d @ %lld: %d\n", int(ci),
                  int(e), ll(info.ci_bitmap_addr), err);
      return false;
    }
    uint64_t in_chunk = pos - chunk * bpc;
    uint64_t take = std::min(first + count - pos, bpc - in_chunk);
    if (!bitmap_range_is_set(reinterpret_cast<const uint64_t*>(bm.data()), int64_t(in_chunk),
                             int64_t(take)))
      return false;
    pos += take;
  }
  return true;
}

}  // namespace

// Needs the set already filled by the other checks. Each node must have its bits set and must not
// be in the matching free queue; the first that fails ends the check with ORV_EINVAL.
int space_verify_check_allocated(dev_handle_t* dev, const nx_superblock* nx, const void* smv,
                                 uint32_t sm_size) {
  const auto* sm = static_cast<const spaceman_phys*>(smv);
  if (!g_used) return 0;
  for (auto& tagmap : *g_used) {
    // Filling the main free queue adds its nodes to the set: walk by position.
    uint64_t cursor = 0;
    bool started = false;
    for (;;) {
      auto& m = tagmap.second;
      auto it = started ? m.lower_bound(cursor) : m.begin();
      if (it == m.end()) break;
      started = true;
      // Copied before FillFq runs, since recording new extents can merge this node away and leave
      // the iterator dangling.
      const uint64_t first = it->second.first, count = it->second.count;
      // Nodes of a tag never touch, so after 10 with 5 blocks the next can start at 16 at the
      // earliest.
      cursor = first + count + 1;
      // A node has to lie wholly inside the pool to be tested against the pool's bitmaps; one that
      // sticks out is tested as main space.
      const bool in_ip =
          first >= sm->sm_ip_base && first + count <= sm->sm_ip_base + sm->sm_ip_block_count;
      bool ok = Allocated(dev, nx, sm, sm_size, first, count, in_ip);
      if (ok) {
        const int which = in_ip ? 0 : 1;
        // A range found in the free queue fails even when its bits are set, so the bitmap test
        // alone doesn't settle that it is in use.
        if (FillFq(dev, nx, sm, which) != 0)
          ok = false;
        else if (SetOverlaps(g_fq[which], first, count))
          ok = false;
      }
      if (!ok) {
        chk_error("Space Verification: Extent (%lld, %lld) not allocated in bitmap\n", ll(first),
                  ll(count));
        return ORV_EINVAL;
      }
    }
  }
  return 0;
}

namespace {

// Parts of [first, first + count) covered neither by a tag-0 used range nor by a main-queue
// free.
void Uncovered(uint64_t first, uint64_t count, std::vector<std::pair<uint64_t, uint64_t>>* out) {
  std::vector<std::pair<uint64_t, uint64_t>> cover;
  if (g_used) {
    auto& m = Tag(0);
    auto it = m.upper_bound(first);
    if (it != m.begin()) --it;
    for (; it != m.end() && it->second.first < first + count; ++it) {
      cover.push_back({it->second.first, it->second.first + it->second.count});
    }
  }
  {
    auto& s = g_fq[1];
    auto it = s.upper_bound(first);
    if (it != s.begin()) --it;
    for (; it != s.end() && it->first < first + count; ++it)
      cover.push_back({it->first, it->first + it->second});
  }
  std::sort(cover.begin(), cover.end());
  // Sweeps over the sorted ranges and reports the gaps. For 100 with 50 blocks and cover 90 to 109
  // and 120 to 129, the gaps are 110 with 10 blocks and 130 with 20.
  uint64_t pos = first;
  const uint64_t end = first + count;
  for (auto& c : cover) {
    if (c.second <= pos) continue;
    if (c.first >= end) break;
    if (c.first > pos) out->push_back({pos, c.first - pos});
    pos = std::max(pos, c.second);
    if (pos >= end) break;
  }
  if (pos < end) out->push_back({pos, end - pos});
}

}  // namespace

// Has to run after the recording checks, since a block nobody recorded looks leaked here. Reserved
// areas are recorded first, then each run of set bits goes through Uncovered, and the user is
// asked about each gap. Returns 0 or the last write error; leaks that are left alone don't change
// it.
int space_verify_overallocation(dev_handle_t* dev, const nx_superblock* nx, void* smv,
                                uint32_t sm_size, uint64_t sm_paddr) {
  auto* sm = static_cast<spaceman_phys*>(smv);
  const uint32_t bs = nx->nx_block_size;
  struct Area {
    uint64_t first, count;
  } areas[] = {
      {nx->nx_xp_desc_base, nx->nx_xp_desc_blocks},
      {nx->nx_xp_data_base, nx->nx_xp_data_blocks},
      {sm->sm_ip_bm_base, sm->sm_ip_bm_block_count},
      {sm->sm_ip_base, sm->sm_ip_block_count},
      // A blocked-out range belongs to the container while it is blocked out.
      {nx->nx_blocked_out_prange.pr_start_paddr, nx->nx_blocked_out_prange.pr_block_count},
      // The key locker's blocks, when the container has them.
      {nx->nx_keylocker.pr_start_paddr,
       nx->nx_keylocker.pr_start_paddr ? nx->nx_keylocker.pr_block_count : 0},
  };
  int last = 0;
  for (const Area& a : areas) {
    if (a.count == 0) continue;
    last = space_verify_record_extent(a.first, a.count, 0, 128, 0, 0);
    if (last == ORV_EEXIST) {
      chk_warning("(oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n",
                  0ull, ll(a.first), unsigned(a.count));
    }
  }
  if (last) chk_warning("Space Verification: failed to mark reserved space as allocated\n");
  FillFq(dev, nx, sm, 1);
  std::vector<uint8_t> bm(bs);
  int result = 0;
  int64_t freed_total[SD_COUNT] = {0, 0};
  for (uint32_t d = 0; d < SD_COUNT; d++) {
    const spaceman_device& dv = sm->sm_dev[d];
    if (dv.sm_cib_count == 0) continue;
    uint64_t cab_idx = UINT64_MAX;
    std::vector<uint8_t> cab;
    for (uint64_t ci = 0; ci < dv.sm_cib_count; ci++) {
      uint64_t cib_addr = 0;
      bool cab_failed = false;
      auto* cib = static_cast<chunk_info_block*>(
          ReadCib(dev, nx, sm, sm_size, d, ci, true, "", &cab_idx, &cab, &cib_addr, &cab_failed));
      if (!cib) {
        if (cab_failed) continue;
        break;
      }
      bool changed = false;
      const uint32_t n = std::min<uint32_t>(cib->cib_chunk_info_count,
                                            uint32_t((bs - sizeof(chunk_info_block)) / 32));
      for (uint32_t e = 0; e < n; e++) {
        chunk_info& info = cib->cib_chunk_info[e];
        if (info.ci_bitmap_addr == 0) continue;
        int err = dev_read(dev, info.ci_bitmap_addr, 1, bm.data(), nullptr);
        if (err) {
          chk_warning("error getting cib bitmap %d @ %lld: %d\n", int(e), ll(info.ci_bitmap_addr),
                      err);
          break;
        }
        // Recorded under tag 1, because under tag 0 a bitmap block could collide with the reserved
        // areas marked there.
        err = space_verify_record_extent(info.ci_bitmap_addr, 1, info.ci_bitmap_addr, 8, 0, 1);
        if (err == ORV_EEXIST) {
          chk_warning(
              "(oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n",
              ull(info.ci_bitmap_addr), ll(info.ci_bitmap_addr), 1u);
        }
        auto* words = reinterpret_cast<uint64_t*>(bm.data());
        const uint64_t bits = std::min<uint64_t>(info.ci_block_count & CI_COUNT_MASK, 8ull * bs);
        bool chunk_changed = false;
        uint64_t pos = 0;
        while (pos < bits) {
          uint64_t s = pos;
          while (s < bits && !((words[s / 64] >> (s % 64)) & 1)) s++;
          if (s >= bits) break;
          uint64_t e2 = s;
          while (e2 < bits && ((words[e2 / 64] >> (e2 % 64)) & 1)) e2++;
          std::vector<std::pair<uint64_t, uint64_t>> leaked;
          Uncovered(info.ci_addr + s, e2 - s, &leaked);
          for (auto& l : leaked) {
            if (chk_ask("Fix bitmap for overallocated range (%lld, %lld)? ", ll(l.first),
                        ll(l.second))) {
              bitmap_clear_range(words, int64_t(l.first - info.ci_addr), int64_t(l.second));
              chunk_changed = true;
            }
          }
          pos = e2;
        }
        if (chunk_changed) {
          // The free counts follow the repaired bitmap, so the container stays consistent
          // (whether or not the counts had taken the leaked blocks into account).
          uint32_t free_bits = 0;
          for (uint64_t b = 0; b < bits; b++) free_bits += !((words[b / 64] >> (b % 64)) & 1);
          // Counts the change against the stored value, so it can be negative: 10 stored and 14
          // found adds 4, 10 stored and 8 found takes 2 away.
          freed_total[d] += int64_t(free_bits) - int64_t(info.ci_free_count);
          info.ci_free_count = free_bits;
          changed = true;
          err = dev_write(dev, info.ci_bitmap_addr, 1, bm.data(), nullptr);
          if (err) {
            chk_error("(oid 0x%llx): dev_write(%llu, %u): %s\n", ull(info.ci_bitmap_addr),
                      ull(info.ci_bitmap_addr), 1u, orv_strerror(err));
            result = err;
          }
        }
      }
      if (changed) {
        // The CIB is written once, after its chunks have been gone through and their changed
        // bitmaps written; the space manager with the device totals comes last.
        int err = write_obj_with_checksum(dev, nx, cib, 0, cib_addr, bs);
        if (err) {
          chk_error("(oid 0x%llx): write_obj(%llu, %u): %s\n", ull(cib_addr), ull(cib_addr), bs,
                    orv_strerror(err));
          result = err;
        }
      }
      free(cib);
    }
  }
  if (freed_total[0] || freed_total[1]) {
    // Converting a negative total to unsigned makes the addition wrap, which subtracts it.
    for (uint32_t d = 0; d < SD_COUNT; d++) sm->sm_dev[d].sm_free_count += uint64_t(freed_total[d]);
    int err = write_obj_with_checksum(dev, nx, sm, 0, sm_paddr, sm_size);
    if (err) {
      chk_error("(oid 0x%llx): write_obj(%llu, %u): %s\n", ull(sm->sm_o.o_oid), ull(sm_paddr),
                sm_size, orv_strerror(err));
      result = err;
    }
  }
  return result;
}
