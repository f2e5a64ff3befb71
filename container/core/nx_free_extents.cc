/*
 * Walks the main device's allocation records and reports each run of free blocks through a
 * callback. The space manager buffer leads to chunk info blocks, directly or through blocks of
 * their addresses, and each chunk is either wholly free or has a bitmap. Counts read from the
 * device are checked before they index a buffer. Free pieces pass through Runs, which joins
 * neighbours even across chunks.
 */
#include "container/core/nx_free_extents.h"

#include <cstring>

#include "container/core/acct_mem.h"
#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/layout/spaceman_phys.h"
#include "platform/base/errors.h"

namespace {

// Owns one block buffer and frees it with the size it was allocated with. Copying is disabled
// because two owners would free it twice. The caller must test p for null.
struct Buf {
  explicit Buf(size_t n) : size(n), p(static_cast<uint8_t*>(acct_malloc(n))) {}
  ~Buf() { acct_free(p, size); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  size_t size;
  uint8_t* p;
};

// Collects runs and reports them, merging a run that starts where the pending one ends.
struct Runs {
  free_extent_fn cb;
  void* ctx;
  uint64_t start = 0, len = 0;
  // Only the pending run can grow, so runs merge only when added in address order. After add(100,
  // 50) and add(150, 10), add(200, 5) reports (100, 60) and leaves (200, 5) pending.
  void add(uint64_t s, uint64_t n) {
    if (n == 0) return;
    if (len && start + len == s) {
      len += n;
      return;
    }
    if (len) cb(ctx, start, len);
    start = s;
    len = n;
  }
  // The last run stays pending until this call. Clearing len keeps a second call from reporting it
  // again.
  void finish() {
    if (len) cb(ctx, start, len);
    len = 0;
  }
};

bool bit_set(const uint8_t* bm, uint64_t i) { return (bm[i / 8] >> (i % 8)) & 1; }

}  // namespace

// Runs are reported during the walk, so an error return may follow callbacks already made; the run
// still pending is then not reported.
int get_free_extents_info_from_spaceman(dev_handle_t* dev, const void* sm_buf, size_t sm_size,
                                        free_extent_fn cb, void* ctx) {
  if (cb == nullptr || sm_buf == nullptr || sm_size < sizeof(spaceman_phys)) return ORV_EINVAL;
  const uint32_t bs = dev_block_size(dev);
  Buf cab(bs), cib(bs), bitmap(bs);
  if (!cab.p || !cib.p || !bitmap.p) return ORV_ENOMEM;
  const auto* sm = static_cast<const spaceman_phys*>(sm_buf);
  const spaceman_device& md = sm->sm_dev[SD_MAIN];
  if (md.sm_cib_count == 0) return 0;
  // A chunk's bitmap is one block, so a chunk has at most bs * 8 blocks, 32768 for 4096 bytes.
  // With the count check below, this keeps bit_set inside the buffer.
  if (sm->sm_block_size != bs || sm->sm_blocks_per_chunk == 0 ||
      sm->sm_blocks_per_chunk > (uint64_t)bs * 8)
    return nx_corruption_detected();
  const uint64_t cibs_per_cab = sm->sm_cibs_per_cab;
  if (md.sm_cab_count && (cibs_per_cab == 0 || cibs_per_cab > (bs - 40) / 8))
    return nx_corruption_detected();
  const uint64_t addr_count = md.sm_cab_count ? md.sm_cab_count : md.sm_cib_count;
  if ((uint64_t)md.sm_addr_offset + addr_count * 8 > sm_size) return ORV_EINVAL;
  // The address array sits at an offset the buffer gives: it need not be aligned.
  const uint8_t* addr_bytes = static_cast<const uint8_t*>(sm_buf) + md.sm_addr_offset;
  auto addr_at = [addr_bytes](uint64_t k) {
    uint64_t a;
    memcpy(&a, addr_bytes + k * 8, 8);
    return a;
  };
  const uint32_t max_ci = (bs - 40) / 32;
  const uint64_t bpc = sm->sm_blocks_per_chunk;

  Runs runs{cb, ctx};
  // Matches no real index, so the first pass reads its address block. Indices only rise, so each
  // block is read once.
  uint64_t cur_cab = ~0ull;
  for (uint64_t i = 0; i < md.sm_cib_count; i++) {
    uint64_t cib_addr;
    if (md.sm_cab_count) {
      // With 507 addresses per block, i = 1000 falls in block 1, slot 493.
      const uint64_t ci = i / cibs_per_cab;
      if (ci >= md.sm_cab_count) return nx_corruption_detected();
      if (ci != cur_cab) {
        int err = dev_read(dev, addr_at(ci), 1, cab.p, nullptr);
        if (err) {
          NXLOG_ERROR("failed to read CAB %lld error=%d\n", (long long)addr_at(ci), err);
          return err;
        }
        cur_cab = ci;
      }
      const auto* c = reinterpret_cast<const cib_addr_block*>(cab.p);
      const uint64_t slot = i % cibs_per_cab;
      // The slot must lie within both the block's own count and its capacity, since the count
      // comes from the device and may be damaged.
      if (slot >= c->cab_cib_count || slot >= (bs - 40) / 8) return nx_corruption_detected();
      cib_addr = c->cab_cib_addr[slot];
    } else {
      cib_addr = addr_at(i);
    }
    int err = dev_read(dev, cib_addr, 1, cib.p, nullptr);
    if (err) {
      NXLOG_ERROR("failed to read CIB %lld error=%d\n", (long long)cib_addr, err);
      return err;
    }
    const auto* b = reinterpret_cast<const chunk_info_block*>(cib.p);
    if (b->cib_chunk_info_count > max_ci) {
      NXLOG_ERROR("cib %lld cib_chunk_info_count %d overflow\n", (long long)cib_addr,
                  (int)b->cib_chunk_info_count);
      return nx_corruption_detected();
    }
    for (uint32_t j = 0; j < b->cib_chunk_info_count; j++) {
      const chunk_info& c = b->cib_chunk_info[j];
      const uint32_t count = c.ci_block_count & CI_COUNT_MASK;
      if (count > bpc) {
        NXLOG_ERROR("cib %lld ci_index %x ci_block_count %d overflow\n", (long long)cib_addr, j,
                    (int)count);
        return nx_corruption_detected();
      }
      // A zero bitmap address means that nothing in the chunk is allocated, so its free count must
      // equal its block count.
      if (c.ci_bitmap_addr == 0) {
        const uint32_t free = c.ci_free_count & CI_COUNT_MASK;
        if (free != count) {
          NXLOG_ERROR("Invalid free count for non allocated chunk %u != %u\n", free, count);
          return nx_corruption_detected();
        }
        runs.add(c.ci_addr, count);
        continue;
      }
      err = dev_read(dev, c.ci_bitmap_addr, 1, bitmap.p, nullptr);
      if (err) {
        NXLOG_ERROR("failed to read BITMAP %lld error=%d\n", (long long)c.ci_bitmap_addr, err);
        return err;
      }
      uint64_t k = 0;
      while (k < count) {
        if (bit_set(bitmap.p, k)) {
          k++;
          continue;
        }
        // A clear bit is a free block. If bits 0 to 2 are set and 3 to 6 clear in a chunk of 7,
        // this adds 4 blocks from ci_addr + 3.
        uint64_t s = k;
        while (k < count && !bit_set(bitmap.p, k)) k++;
        runs.add(c.ci_addr + s, k - s);
      }
    }
  }
  runs.finish();
  return 0;
}
