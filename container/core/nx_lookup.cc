/*
 * Finds the newest usable checkpoint by reading a device directly, then follows its maps to the
 * space manager or an object map. Block 0 supplies the ring geometry, checkpoint_find_first
 * locates the oldest descriptor block, and find_latest_superblock steps backwards from there until
 * a superblock copy passes. That copy tells checkpoint_map_search where its map blocks lie;
 * find_latest_spaceman and find_latest_omap chain these steps and load the object. Nothing is
 * cached, so each of these look-ups starts again at block 0. Ring positions come from disk and are
 * compared with the device before a ring is walked.
 */
#include "container/core/nx_lookup.h"

#include <cstring>

#include "container/core/acct_mem.h"
#include "container/core/corruption.h"
#include "container/core/fletcher64.h"
#include "container/core/nx_superblock_check.h"
#include "container/core/nxlog.h"
#include "container/layout/obj_phys.h"
#include "platform/base/errors.h"

namespace {

// A block-size buffer from the accounted allocator, freed on scope exit.
struct BlockBuf {
  // The allocation can fail, so p has to be tested before the buffer is used.
  explicit BlockBuf(size_t n) : size(n), p(acct_malloc(n)) {}
  ~BlockBuf() { acct_free(p, size); }
  // A copy would free the same memory a second time.
  BlockBuf(const BlockBuf&) = delete;
  BlockBuf& operator=(const BlockBuf&) = delete;
  // Passes ownership to the caller. size stays as it was, and the destructor then sees a null p.
  void* release() {
    void* r = p;
    p = nullptr;
    return r;
  }
  size_t size;
  void* p;
};

const obj_phys* hdr(const void* p) { return static_cast<const obj_phys*>(p); }

// 0 when both checkpoint rings that sb claims lie on the device, with their next, index and
// length fields inside them; else 92. The superblock checks compare the rings only with the
// superblock's own block count, which block 0 may claim far beyond the device: without this
// a walk of the ring would issue one failing read per claimed block.
int checkpoint_rings_fit_device(dev_handle_t* dev, const nx_superblock* sb) {
  const uint64_t n = dev_block_count(dev);
  struct Ring {
    uint64_t base;
    uint32_t blocks, next, index, len;
  };
  const Ring rings[] = {
      {sb->nx_xp_desc_base, sb->nx_xp_desc_blocks, sb->nx_xp_desc_next, sb->nx_xp_desc_index,
       sb->nx_xp_desc_len},
      {sb->nx_xp_data_base, sb->nx_xp_data_blocks, sb->nx_xp_data_next, sb->nx_xp_data_index,
       sb->nx_xp_data_len},
  };
  for (const Ring& r : rings) {
    // Base 0 is refused because block 0 holds the main superblock. len must stay below the ring
    // size, so a ring of 8 blocks accepts a run of at most 7.
    if (r.blocks == 0 || r.base == 0 || !dev_range_ok(n, r.base, r.blocks) || r.next >= r.blocks ||
        r.index >= r.blocks || r.len >= r.blocks)
      return nx_corruption_detected();
  }
  return 0;
}

// 0 when every map block of the checkpoint that sb describes validates.
int checkpoint_maps_valid(dev_handle_t* dev, const nx_superblock* sb) {
  const uint32_t bs = sb->nx_block_size;
  const uint32_t blocks = sb->nx_xp_desc_blocks;
  // The geometry comes first: it limits the loop below to fewer steps than the ring has blocks.
  if (checkpoint_rings_fit_device(dev, sb) != 0) return nx_corruption_detected();
  // Map blocks are read in device blocks and checked over the container block size.
  if (bs != dev_block_size(dev) || sb->nx_xp_desc_len < 2 || blocks == 0)
    return nx_corruption_detected();
  BlockBuf blk(bs);
  if (blk.p == nullptr) return ORV_ENOMEM;
  // A run is len - 1 map blocks followed by the superblock, so the last block is left out. With
  // index 6, len 3 and 8 blocks, the maps are at 6 and 7 and the superblock is at 0.
  for (uint32_t i = 0; i + 1 < sb->nx_xp_desc_len; i++) {
    // The sum is taken in 64 bits so that it cannot overflow before the modulo wraps it round the
    // ring.
    uint64_t paddr = sb->nx_xp_desc_base + ((uint64_t)sb->nx_xp_desc_index + i) % blocks;
    int err = dev_read(dev, paddr, 1, blk.p, nullptr);
    if (err != 0) return err;
    // The last argument is true just for the final map block: with len 3 that is i = 1.
    err = checkpoint_map_validate(sb, blk.p, paddr, i + 2 == sb->nx_xp_desc_len);
    if (err != 0) return err;
  }
  return 0;
}

}  // namespace

// On success buf still holds block 0, and find_latest_superblock reads the ring geometry from it.
// Ring blocks go into a separate buffer for that reason.
int64_t checkpoint_find_first(dev_handle_t* dev, void* buf, int area) {
  const uint32_t bs = dev_block_size(dev);
  int err = dev_read(dev, 0, 1, buf, nullptr);
  if (err != 0) {
    nxlog_error(__func__, __LINE__, "failed to read superblock 0 error=%d\n", err);
    return -1;
  }
  const nx_superblock* sb = static_cast<const nx_superblock*>(buf);
  if (nx_superblock_sanity_check(buf, bs, false) != 0 ||
      checkpoint_rings_fit_device(dev, sb) != 0) {
    nxlog_error(__func__, __LINE__, "failed due to bad superblock\n");
    return -1;
  }
  // Any area other than CHECKPOINT_AREA_DESC selects the data ring.
  const uint64_t base = area == CHECKPOINT_AREA_DESC ? sb->nx_xp_desc_base : sb->nx_xp_data_base;
  const uint32_t blocks =
      area == CHECKPOINT_AREA_DESC ? sb->nx_xp_desc_blocks : sb->nx_xp_data_blocks;
  BlockBuf blk(bs);
  if (blk.p == nullptr) return -1;
  int64_t best = -1;
  uint64_t best_xid = 0;
  for (uint32_t i = 0; i < blocks; i++) {
    err = dev_read(dev, base + i, 1, blk.p, nullptr);
    if (err != 0) {
      nxlog_error(__func__, __LINE__, "failed to read block %lld error=%d\n", (long long)(base + i),
                  err);
      // An unreadable block is left out of the comparison, so the result is -1 only if no block of
      // the ring could be read.
      continue;
    }
    uint64_t x = hdr(blk.p)->o_xid;
    // The strict comparison keeps the first of several blocks with equal xids. For xids 12, 12, 9,
    // 9, 10, 10, 11, 11 the result is 2, and the block before it, 1, ends the newest checkpoint. A
    // zeroed block counts as xid 0 and so as the oldest.
    if (best < 0 || x < best_xid) {
      best = i;
      best_xid = x;
    }
  }
  return best;
}

// out is reused for every candidate, so after a return of 0 it may hold a rejected block. 0 can
// stand for failure because the ring check refuses a base of 0.
uint64_t find_latest_superblock(dev_handle_t* dev, void* out) {
  const uint32_t bs = dev_block_size(dev);
  BlockBuf sb0(bs);
  if (sb0.p == nullptr) return 0;
  int64_t first = checkpoint_find_first(dev, sb0.p, CHECKPOINT_AREA_DESC);
  if (first < 0) {
    nxlog_error(__func__, __LINE__, "can not find superblock from latest checkpoint\n");
    return 0;
  }
  const nx_superblock* main_sb = static_cast<const nx_superblock*>(sb0.p);
  const uint32_t blocks = main_sb->nx_xp_desc_blocks;
  const uint64_t base = main_sb->nx_xp_desc_base;
  for (uint32_t step = 1; step <= blocks; step++) {
    // Steps back from the oldest block with wrap-around: for first 2 and 8 blocks the order is 1,
    // 0, 7, 6, 5, 4, 3, 2. Adding blocks before subtracting keeps the unsigned value from going
    // below zero.
    uint32_t idx = (uint32_t)(((uint64_t)first + blocks - step % blocks) % blocks);
    uint64_t paddr = base + idx;
    int err = dev_read(dev, paddr, 1, out, nullptr);
    if (err != 0) {
      nxlog_error(__func__, __LINE__, "failed to read superblock, (err = %d)\n", err);
      continue;
    }
    // Map blocks share this ring, so another type is normal here and is not logged.
    if ((hdr(out)->o_type & OBJ_TYPE_MASK) != OBJ_TYPE_NX_SUPERBLOCK) continue;
    // A damaged or inconsistent copy is passed over: the checkpoint before it is still on
    // disk and is the newest one that can be used.
    err = nx_superblock_sanity_check(out, bs, true);
    if (err != 0) {
      nxlog_error(__func__, __LINE__,
                  "paddr %lld has bad superblock from latest checkpoint, (err = %d)\n",
                  (long long)paddr, err);
      continue;
    }
    const nx_superblock* cp = static_cast<const nx_superblock*>(out);
    // The copy must describe a run that ends where it was found: index 6 and len 3 in a ring of 8
    // give block 0. The map check comes last since it reads the device; it uses its own buffer, so
    // out stays intact.
    if (!nx_checkpoint_superblock_agrees_with_main_superblock(main_sb, cp) ||
        ((uint64_t)cp->nx_xp_desc_index + cp->nx_xp_desc_len - 1) % blocks != idx ||
        checkpoint_maps_valid(dev, cp) != 0) {
      nxlog_error(__func__, __LINE__,
                  "paddr %lld from latest checkpoint has incosistent superblock\n",
                  (long long)paddr);
      continue;
    }
    return paddr;
  }
  nxlog_error(__func__, __LINE__, "can not find superblock from latest checkpoint\n");
  return 0;
}

int checkpoint_map_search(dev_handle_t* dev, const nx_superblock* sb, uint32_t type, uint64_t oid,
                          uint64_t fs_oid, checkpoint_mapping* out) {
  const uint32_t bs = dev_block_size(dev);
  const uint32_t len = sb->nx_xp_desc_len;
  const uint32_t blocks = sb->nx_xp_desc_blocks;
  // A run of one block is a superblock without maps, so there is nothing to search. A zero ring
  // size has to be refused before it is used as a divisor.
  if (len <= 1 || blocks == 0 || bs != sb->nx_block_size) return ORV_ENOENT;
  int geometry = checkpoint_rings_fit_device(dev, sb);
  if (geometry != 0) return geometry;
  BlockBuf blk(bs);
  if (blk.p == nullptr) return ORV_ENOMEM;
  const checkpoint_map* map = static_cast<const checkpoint_map*>(blk.p);
  uint64_t xid = 0;
  // len is below the ring size (sanity check), so this walk is bounded by the ring.
  for (uint32_t i = 0; i + 1 < len && i < blocks; i++) {
    uint64_t paddr = sb->nx_xp_desc_base + ((uint64_t)sb->nx_xp_desc_index + i) % blocks;
    int err = dev_read(dev, paddr, 1, blk.p, nullptr);
    if (err != 0) {
      nxlog_error(__func__, __LINE__,
                  "failed to read during checkpoint map search (oid=%lld, otype=%x), error=%d\n",
                  (long long)oid, type, err);
      return err;
    }
    err = checkpoint_map_validate(sb, blk.p, paddr, i + 2 == len);
    if (err != 0) {
      nxlog_error(__func__, __LINE__,
                  "corrupt checkpoint map @paddr=%lld for (oid=%lld, otype=%x), error=%d\n",
                  (long long)paddr, (long long)oid, type, err);
      return err;
    }
    // The first map block fixes the checkpoint's xid. A later block with another xid belongs to a
    // different checkpoint, and the search stops instead of returning a mapping from it.
    if (i == 0) {
      xid = map->cpm_o.o_xid;
    } else if (map->cpm_o.o_xid != xid) {
      return ORV_ENOENT;
    }
    for (uint32_t e = 0; e < map->cpm_count; e++) {
      const checkpoint_mapping& m = map->cpm_map[e];
      // The whole type word is compared, storage bits included, unlike the masked tests on object
      // headers. When several entries match, the first in ring order wins.
      if ((type == 0 || type == m.cpm_type) && (oid == 0 || oid == m.cpm_oid) &&
          (fs_oid == 0 || fs_oid == m.cpm_fs_oid)) {
        *out = m;
        // out received a copy, because m refers to blk, which is freed on return.
        return 0;
      }
    }
    if (map->cpm_flags & CHECKPOINT_MAP_LAST) break;
  }
  nxlog_error(__func__, __LINE__, "checkpoint map search failed for fsoid=%lld oid=%lld\n",
              (long long)fs_oid, (long long)oid);
  return ORV_ENOENT;
}

// out_addr must not be NULL, while out_size may be. The outputs are zeroed first and set again
// only once the object has passed its checks.
void* find_latest_spaceman(dev_handle_t* dev, uint64_t* out_addr, size_t* out_size) {
  *out_addr = 0;
  if (out_size) *out_size = 0;
  const uint32_t bs = dev_block_size(dev);
  BlockBuf sbuf(bs);
  if (sbuf.p == nullptr) return nullptr;
  if (find_latest_superblock(dev, sbuf.p) == 0) {
    nxlog_info(__func__, __LINE__, "failed to find latest superblock\n");
    return nullptr;
  }
  const nx_superblock* sb = static_cast<const nx_superblock*>(sbuf.p);
  checkpoint_mapping m;
  // Both oids are 0 and match anything, so the type alone picks the mapping.
  int err = checkpoint_map_search(dev, sb, OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, 0, 0, &m);
  if (err != 0) {
    nxlog_info(__func__, __LINE__, "checkpoint map search failed, (error=%d)\n", err);
    return nullptr;
  }
  // The mapping's size was checked to be a non-zero multiple of the block size; it must also
  // fit the data ring, so it never asks for more than the ring holds.
  if (m.cpm_size == 0 || m.cpm_size % bs != 0 || m.cpm_size / bs > (uint64_t)sb->nx_xp_data_blocks)
    return nullptr;
  BlockBuf sm(m.cpm_size);
  if (sm.p == nullptr) return nullptr;
  // The buffer has room for the whole object, but one block is read first so that the type and
  // block size are checked before the rest is loaded.
  err = dev_read(dev, m.cpm_paddr, 1, sm.p, nullptr);
  if (err != 0) {
    nxlog_error(__func__, __LINE__, "failed to read spaceman from device, error = %d\n", err);
    return nullptr;
  }
  if ((hdr(sm.p)->o_type & OBJ_TYPE_MASK) != OBJ_TYPE_SPACEMAN) {
    nxlog_info(__func__, __LINE__, "bad spaceman object: invalid type\n");
    return nullptr;
  }
  // sm_block_size sits right after the header.
  uint32_t sm_bs;
  memcpy(&sm_bs, static_cast<const uint8_t*>(sm.p) + sizeof(obj_phys), sizeof(sm_bs));
  if (sm_bs != sb->nx_block_size) {
    nxlog_error(__func__, __LINE__,
                "spaceman block size %d doesn't match nx superblock block size %d\n", (int)sm_bs,
                (int)sb->nx_block_size);
    return nullptr;
  }
  if (sm_bs == 0) {
    nxlog_error(__func__, __LINE__, "spaceman block size is 0\n");
    return nullptr;
  }
  if (m.cpm_size > bs) {
    size_t n = (m.cpm_size + bs - 1) / bs;
    // Reads again from the first block, so the object lands in one piece at the start of the
    // buffer. A size of 12288 with 4096-byte blocks gives n = 3.
    err = dev_read(dev, m.cpm_paddr, (uint32_t)n, sm.p, nullptr);
    if (err != 0) {
      nxlog_error(__func__, __LINE__,
                  "failed to read spaceman blocks = %zu from device, error = %d\n", n, err);
      return nullptr;
    }
  }
  *out_addr = m.cpm_paddr;
  if (out_size) *out_size = m.cpm_size;
  return sm.release();
}

void* find_latest_omap(dev_handle_t* dev, uint64_t selector, uint64_t* out_addr, size_t* out_size) {
  *out_addr = 0;
  if (out_size) *out_size = 0;
  const uint32_t bs = dev_block_size(dev);
  BlockBuf sbuf(bs);
  if (sbuf.p == nullptr) return nullptr;
  if (find_latest_superblock(dev, sbuf.p) == 0) {
    nxlog_info(__func__, __LINE__, "failed to find latest SUPERBLOCK\n");
    return nullptr;
  }
  const nx_superblock* sb = static_cast<const nx_superblock*>(sbuf.p);
  uint64_t oid = 0, fs_oid = 0;
  // Zeroed because the container branch fills in cpm_paddr only, the one field used after the
  // branches join.
  checkpoint_mapping m{};
  if (selector == ~0ull) {
    // The container's object map is a physical object: its block is nx_omap_oid.
    if (sb->nx_omap_oid == 0 || sb->nx_omap_oid >= sb->nx_block_count) return nullptr;
    m.cpm_paddr = sb->nx_omap_oid;
  } else {
    // With nx_max_file_systems at 4, selector 3 reads slot 3, while 1026 is itself taken as the
    // volume oid.
    if (selector < sb->nx_max_file_systems) {
      fs_oid = sb->nx_fs_oid[selector];
      // An empty slot has to stop here: fs_oid 0 matches any volume in checkpoint_map_search,
      // which could then return another volume's map.
      if (fs_oid == 0) return nullptr;
    } else {
      fs_oid = selector;
    }
    // oid is still 0, so the type word and the volume oid decide the match.
    int err = checkpoint_map_search(dev, sb, OBJ_PHYSICAL | OBJ_TYPE_OMAP, oid, fs_oid, &m);
    if (err != 0) {
      nxlog_info(__func__, __LINE__, "checkpoint map search failed\n");
      return nullptr;
    }
  }
  BlockBuf om(bs);
  if (om.p == nullptr) return nullptr;
  int err = dev_read(dev, m.cpm_paddr, 1, om.p, nullptr);
  if (err != 0) {
    nxlog_error(__func__, __LINE__, "failed to read OMAP block from device, error = %d\n", err);
    return nullptr;
  }
  if ((hdr(om.p)->o_type & OBJ_TYPE_MASK) != OBJ_TYPE_OMAP) {
    nxlog_error(__func__, __LINE__, "bad omap object: invalid type\n");
    return nullptr;
  }
  *out_addr = m.cpm_paddr;
  // Only the object map's first block is loaded, whatever size a mapping gives, so the size to
  // free is one block.
  if (out_size) *out_size = bs;
  return om.release();
}
