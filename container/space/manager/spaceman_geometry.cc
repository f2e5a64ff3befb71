/*
 * Computes all sizes in one pass, each from the ones before: chunks and their index blocks per
 * device, then the internal pool and its bitmaps, the space manager object, the queue limits and
 * lastly the checkpoint areas. Reordering the steps would break these dependencies. Every division
 * that sizes a structure to hold something rounds up.
 */
#include "container/space/manager/spaceman_geometry.h"

#include <cstring>

#include "platform/base/errors.h"

namespace {

// Adds the remainder test instead of b - 1 to a, which could overflow.
uint64_t div_up(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Estimated free-queue entries for a queue whose device class has `total` blocks, applied
// to `x` blocks.
uint64_t fq_estimate(uint64_t total, uint64_t x) {
  if (total < (1ull << 18)) return div_up(x, 64);
  if (total >= (1ull << 20)) return div_up(x, 16);
  return div_up(x, 32);
}

uint64_t fq_limit(uint64_t estimate, uint64_t per_node, uint64_t cap) {
  uint64_t l = div_up(estimate, per_node);
  if (l > cap) l = cap;
  if (l == 2) l = 3;
  return l;
}

}  // namespace

int spaceman_calc_geometry(uint32_t bs, uint64_t m, uint64_t f, spaceman_geometry* out) {
  if (bs < 2048 || bs > 65536) return ORV_EINVAL;
  // Filled locally so that *out stays untouched on every error.
  spaceman_geometry g;
  memset(&g, 0, sizeof(g));
  g.block_size = bs;
  g.blocks_per_chunk = 8ull * bs;
  g.chunks_per_cib = (bs - 40) / 32;
  g.cibs_per_cab = (bs - 40) / 8;
  const uint64_t counts[2] = {m, f};
  uint64_t structures = 0, cabs = 0, cibs = 0;
  for (int d = 0; d < 2; d++) {
    spaceman_geometry_dev& dv = g.dev[d];
    dv.block_count = counts[d];
    dv.chunk_count = div_up(counts[d], g.blocks_per_chunk);
    dv.cib_count = div_up(dv.chunk_count, g.chunks_per_cib);
    dv.cab_count = div_up(dv.cib_count, g.cibs_per_cab);
    if (dv.cab_count == 1) dv.cab_count = 0;
    structures += dv.chunk_count + dv.cib_count + dv.cab_count;
    cabs += dv.cab_count;
    cibs += dv.cib_count;
  }
  g.ip_block_count = 3 * structures;
  uint64_t s = div_up(div_up(g.ip_block_count, 64) * 8, bs);
  if (s > 0xffffffffull) return ORV_EFBIG;
  g.ip_bitmap_blocks = s;
  g.ip_bm_pool_factor = 16;
  g.ip_bm_block_count = 16 * s;
  // From s = 4096 on, 16 * s exceeds 65535 and is cut to 65534; from 8192 on it is refused.
  if (g.ip_bm_block_count > 65535) {
    if (s >= 8192) return ORV_EFBIG;
    g.ip_bm_block_count = 65534;
  }
  const uint64_t a = cabs ? cabs : cibs;
  // Adding 6 is enough to round up to 8 because the doubled values are even: s = 5 gives 16.
  const uint64_t e =
      336 + 8 * s + ((2 * s + 6) & ~7ull) + 8 * a + ((2 * g.ip_bm_block_count + 6) & ~7ull);
  if (e > 1048576) return ORV_EFBIG;
  g.sm_size = div_up(e, bs) * bs;

  // For 4096-byte blocks t is 576, leaving (4000 - 576) / 48 = 71 entries per node.
  const uint64_t t = ((((bs - 96) / 4) / 7 * 4) + 28) & ~31ull;
  const uint64_t per_node = (bs - 96 - t) / 48;
  const uint64_t cap = 2097152 / bs;
  g.fq_node_limit[1] = fq_limit(fq_estimate(m, m), per_node, cap);
  g.fq_node_limit[2] = fq_limit(fq_estimate(f, f), per_node, cap);
  // The pool's queue takes its rate from both devices together but its size from the pool.
  g.fq_node_limit[0] = fq_limit(fq_estimate(m + f, g.ip_block_count), per_node, cap);

  // One volume per started 512 MiB of the main device, at most 100.
  uint64_t v = div_up((uint64_t)bs * m, 1ull << 29);
  if (v > 100) v = 100;
  g.max_file_systems = v;
  const uint64_t big_v = g.sm_size / bs;
  const uint64_t main_small = g.fq_node_limit[1] < 8 ? g.fq_node_limit[1] : 8;
  const uint64_t eph = g.fq_node_limit[1] + g.fq_node_limit[2] + g.fq_node_limit[0] + 2 + big_v +
                       (big_v > 1 ? big_v - 1 : 0) + v * main_small * 8;
  g.xp_desc_blocks = 4 * (div_up(eph, (bs - 40) / 40) + 1);
  g.xp_data_blocks = 4 * eph;
  if (g.xp_desc_blocks > 0xffffffffull || g.xp_data_blocks > 0xffffffffull) return ORV_EFBIG;
  g.ephemeral_info_count = 4;
  g.fs_ephemeral_nodes = main_small;
  *out = g;
  return 0;
}
