// Building a new space manager for a main device that grows or shrinks, straight on the
// device, carrying the chunk states, free queues and reserves over.
#include <cstring>
#include <vector>

#include "container/core/fletcher64.h"
#include "container/core/nxlog.h"
#include "container/space/bitmap/bitmap.h"
#include "container/space/manager/spaceman_create_internal.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

namespace {

void checksum_block(void* buf, uint32_t bs) {
  obj_checksum_set_phys(buf, static_cast<uint8_t*>(buf) + 8, bs - 8, 0);
}

// Drops a cached copy (written first when dirty) and reads the block from the device.
int read_uncached(spaceman_env* env, uint64_t paddr, void* buf, const char* what,
                  const char* dirty_text) {
  // The eviction has to come before the read: read_block goes to the device, which holds a dirty
  // block's latest contents only once the eviction has written them.
  const int was = env->evict(paddr);
  if (was != SM_EVICT_NOT_CACHED)
    NXLOG_INFO("%s of current sm %lld is in cache, remove it\n", what, (long long)paddr);
  if (was == SM_EVICT_DIRTY)
    NXLOG_ERROR("%s is dirty after cache flush, write it now\n", dirty_text);
  return env->read_block(paddr, buf);
}

// Keeps one CIB of a device (and its CAB) loaded from the device.
struct cib_cursor {
  spaceman_t* sm;
  // True for the current manager, whose blocks may still sit in the cache and are evicted before
  // reading; false for the new one, which is read directly.
  bool old;
  std::vector<uint8_t> cab, cib;
  // -1 means nothing is loaded, so a request for index 0 still reads.
  int64_t cab_idx = -1, cib_idx = -1;
  uint64_t cib_addr = 0;
  cib_cursor(spaceman_t* s, bool o, uint32_t bs) : sm(s), old(o), cab(bs), cib(bs) {}
  chunk_info_block* cib_buf() { return reinterpret_cast<chunk_info_block*>(cib.data()); }
  // Makes CIB `index` the loaded one, going through its CAB when the device has CABs. It replaces
  // the buffer without saving it, so a caller that changed the CIB must flush first.
  int load(uint64_t index) {
    if ((int64_t)index == cib_idx) return 0;
    spaceman_phys* p = sm->sm_phys;
    spaceman_env* env = sm->sm_env;
    const spaceman_device& d = p->sm_dev[SD_MAIN];
    int err;
    // With CABs the device's address array lists CABs, otherwise it lists the CIBs themselves. At
    // 500 CIBs per CAB, for example, index 1203 is slot 203 of CAB 2.
    if (d.sm_cab_count) {
      const int64_t ai = (int64_t)(index / p->sm_cibs_per_cab);
      if (ai != cab_idx) {
        const uint64_t a = spaceman_dev_addr(p, SD_MAIN, ai);
        err =
            old ? read_uncached(env, a, cab.data(), "Cab", "Cab") : env->read_block(a, cab.data());
        if (!err) err = obj_checksum_verify_phys(cab.data(), p->sm_block_size);
        if (err) {
          NXLOG_ERROR("failed to read cab %d: %d\n", (int)ai, err);
          return err;
        }
        cab_idx = ai;
      }
      cib_addr =
          reinterpret_cast<cib_addr_block*>(cab.data())->cab_cib_addr[index % p->sm_cibs_per_cab];
    } else {
      cib_addr = spaceman_dev_addr(p, SD_MAIN, index);
    }
    err = old ? read_uncached(env, cib_addr, cib.data(), "Cib", "Cib")
              : env->read_block(cib_addr, cib.data());
    if (!err) err = obj_checksum_verify_phys(cib.data(), p->sm_block_size);
    if (err) {
      NXLOG_ERROR("failed to read cib %d: %d\n", (int)index, err);
      return err;
    }
    cib_idx = (int64_t)index;
    return 0;
  }
  // Seals the loaded CIB with a new checksum and writes it back to where load found it. Before the
  // first load it does nothing, which lets the copy loop call it unconditionally.
  int flush() {
    if (cib_idx < 0) return 0;
    checksum_block(cib.data(), sm->sm_phys->sm_block_size);
    int err = sm->sm_env->write_block(cib_addr, cib.data());
    if (err) NXLOG_ERROR("failed to write cib %d: %d\n", (int)cib_idx, err);
    return err;
  }
};

// Carries free counts and bitmaps over for the chunks both sizes have. The new CIBs must already
// be on the device, since they are loaded, patched and written back here. Chunks beyond the shared
// range keep what the build gave them.
int resize_copy(spaceman_t* cur, spaceman_t* nsm, uint64_t xid) {
  spaceman_phys* op = cur->sm_phys;
  spaceman_phys* np = nsm->sm_phys;
  spaceman_env* env = nsm->sm_env;
  const uint32_t bs = np->sm_block_size;
  const uint64_t bpc = np->sm_blocks_per_chunk, cpc = np->sm_chunks_per_cib;
  const uint64_t old_bc = op->sm_dev[SD_MAIN].sm_block_count;
  const uint64_t new_bc = np->sm_dev[SD_MAIN].sm_block_count;
  const uint64_t shared =
      sm_min(op->sm_dev[SD_MAIN].sm_chunk_count, np->sm_dev[SD_MAIN].sm_chunk_count);
  cib_cursor oc(cur, true, bs), nc(nsm, false, bs);
  std::vector<uint8_t> bm(bs);
  auto* words = reinterpret_cast<uint64_t*>(bm.data());
  int err;
  for (uint64_t c = 0; c < shared; c++) {
    // The flush must precede the load, which reuses the same buffer.
    if ((int64_t)(c / cpc) != nc.cib_idx) {
      if ((err = nc.flush())) return err;
      if ((err = nc.load(c / cpc))) return err;
    }
    if ((err = oc.load(c / cpc))) return err;
    const chunk_info& oci = oc.cib_buf()->cib_chunk_info[c % cpc];
    chunk_info& nci = nc.cib_buf()->cib_chunk_info[c % cpc];
    const bool last = c + 1 == shared;
    bool have_bm = false;
    if (oci.ci_bitmap_addr) {
      if ((err = read_uncached(env, oci.ci_bitmap_addr, bm.data(), "Chunk", "Chunk bitmap"))) {
        NXLOG_ERROR("failed to read chunk %llu bitmap: %d\n", (unsigned long long)c, err);
        return err;
      }
      have_bm = true;
    }
    nci.ci_free_count = oci.ci_free_count & CI_COUNT_MASK;
    const uint64_t base = c * bpc, chunk_end = base + bpc;
    const uint64_t low = sm_min(old_bc, new_bc);
    // Only the last shared chunk can differ in length, and only when the smaller size ends inside
    // it.
    if (last && low % bpc) {
      if (new_bc > old_bc) {
        if (have_bm)
          bitmap_clear_range(words, (int64_t)(old_bc - base), (int64_t)(chunk_end - old_bc));
        // Growing from 100000 to 116384 blocks with 32768 per chunk: base is 98304, bits from 1696
        // to the chunk's end are cleared, and 16384 blocks join the free count.
        nci.ci_free_count += (uint32_t)(sm_min(chunk_end, new_bc) - old_bc);
      } else if (new_bc < old_bc) {
        if (have_bm) {
          bitmap_clear_range(words, (int64_t)(new_bc - base), (int64_t)(chunk_end - new_bc));
          // The cut-off tail may contain used blocks, so subtracting its length could be wrong;
          // the free blocks are counted again over the chunk's new length. For 100000 to 80000
          // that is the first 14464 bits of chunk 2.
          nci.ci_free_count = (uint32_t)bitmap_count_bits(
              words, 0, 0, (int64_t)(nci.ci_block_count & CI_COUNT_MASK));
        } else {
          // A chunk without a bitmap is entirely free, so the free count drops by exactly the
          // blocks cut off.
          nci.ci_free_count -= (uint32_t)(sm_min(chunk_end, old_bc) - new_bc);
        }
      }
    }
    if (have_bm) {
      uint64_t nb;
      // The bitmap gets a block from the new internal pool; the old manager's bitmap block is not
      // overwritten.
      if ((err = spaceman_ip_block_alloc(nsm, xid, &nb))) {
        NXLOG_ERROR("failed to allocate block from internal pool: %d\n", err);
        return err;
      }
      nci.ci_bitmap_addr = nb;
      if ((err = env->write_block(nb, bm.data()))) {
        NXLOG_ERROR("failed to write chunk %llu bitmap: %d\n", (unsigned long long)c, err);
        return err;
      }
    }
  }
  // The loop flushes a CIB only on moving to the next, so the last one is written here.
  return nc.flush();
}

}  // namespace

// Formats the new manager in `buf`, which must outlive `*out` because the manager works on it in
// place. On failure `*out` stays null. On success `cur` has lost its free-queue trees but is still
// open, and closing it is up to the caller.
int spaceman_resize(spaceman_t* cur, const spaceman_geometry& g, uint64_t ip_bm_base,
                    uint64_t ip_base, uint64_t xid, void* buf, spaceman_t** out) {
  *out = nullptr;
  spaceman_env* env = cur->sm_env;
  int err = spaceman_phys_init(buf, (uint32_t)g.sm_size, g);
  if (err) return err;
  auto* np = static_cast<spaceman_phys*>(buf);
  spaceman_phys* op = cur->sm_phys;
  np->sm_o = op->sm_o;
  np->sm_o.o_xid = xid;
  spaceman_t* nsm;
  if ((err = spaceman_open(env, np, (uint32_t)g.sm_size, true, true, &nsm))) return err;
  env->dirty_spaceman(xid);
  np->sm_fs_reserve_block_count = op->sm_fs_reserve_block_count;
  np->sm_fs_reserve_alloc_count = op->sm_fs_reserve_alloc_count;
  for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) {
    np->sm_fq[q].sfq_count = op->sm_fq[q].sfq_count;
    np->sm_fq[q].sfq_tree_oid = op->sm_fq[q].sfq_tree_oid;
    np->sm_fq[q].sfq_oldest_xid = op->sm_fq[q].sfq_oldest_xid;
  }
  np->sm_ip_bm_base = ip_bm_base;
  np->sm_ip_base = ip_base;
  // New size minus the blocks in use: 90000 free of 100000 becomes 106384 free of 116384. This
  // agrees with the copied chunks only if a shrink cuts off nothing but free blocks.
  np->sm_dev[SD_MAIN].sm_free_count = np->sm_dev[SD_MAIN].sm_block_count +
                                      op->sm_dev[SD_MAIN].sm_free_count -
                                      op->sm_dev[SD_MAIN].sm_block_count;
  const uint32_t bs = np->sm_block_size;
  std::vector<uint8_t> cab(bs), cib(bs);
  const uint16_t* old_index = spaceman_ip_bm_index(op);
  for (uint32_t i = 0; i < op->sm_ip_bitmap_blocks; i++) {
    const uint64_t a = op->sm_ip_bm_base + old_index[i];
    if (env->evict(a) != SM_EVICT_NOT_CACHED)
      NXLOG_INFO("IP bm of current sm %lld is in cache, remove it\n", (long long)a);
  }
  const auto fail = [&](int e) {
    NXLOG_ERROR("failed to resize space manager: %d\n", e);
    spaceman_close(nsm);
    return e;
  };
  // The order matters: the copy allocates from the internal pool, so its bitmaps must exist, and
  // it loads the new CIBs, so they must be built.
  if ((err = spaceman_ip_bitmaps_write(np, env, xid))) return fail(err);
  if ((err = spaceman_build_device(nsm, SD_MAIN, xid, cab.data(), cib.data()))) return fail(err);
  if ((err = resize_copy(cur, nsm, xid))) return fail(err);
  // The trees move only after the last step that can fail, so an error leaves them with `cur`.
  for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) nsm->sm_fq_trees[q] = std::move(cur->sm_fq_trees[q]);
  nsm->sm_reserved[SD_MAIN] = cur->sm_reserved[SD_MAIN];
  nsm->sm_reserved[SD_FAST] = cur->sm_reserved[SD_FAST];
  *out = nsm;
  return 0;
}
