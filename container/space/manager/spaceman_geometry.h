// The geometry of a space manager: how large its structures are for a given block size and
// device sizes, how many free-queue tree nodes a checkpoint must hold room for, how large the
// checkpoint areas are and how many volumes the container may hold.
//
// spaceman_calc_geometry is a pure function. Errors: 22 for a block size outside
// 2048..65536; 27 (EFBIG) when a size does not fit its on-disk field (IP bitmap blocks over
// 32 bits or 8192 and more with a full pool, a space-manager object over 1 MiB, checkpoint
// areas over 32 bits).
#pragma once

#include <cstdint>

struct spaceman_geometry_dev {
  uint64_t block_count;
  uint64_t chunk_count;
  uint64_t cib_count;
  uint64_t cab_count;  // 0 when the CIBs fit one CAB
};

struct spaceman_geometry {
  uint64_t block_size;
  spaceman_geometry_dev dev[2];  // main, fast
  uint64_t blocks_per_chunk;
  uint64_t chunks_per_cib;
  uint64_t cibs_per_cab;
  uint64_t ip_block_count;
  uint64_t ip_bitmap_blocks;
  uint64_t ip_bm_pool_factor;
  uint64_t ip_bm_block_count;
  uint64_t sm_size;           // bytes, a multiple of the block size
  uint64_t fq_node_limit[3];  // IP, main, fast
  uint64_t xp_desc_blocks;
  uint64_t xp_data_blocks;
  uint64_t max_file_systems;
  uint64_t ephemeral_info_count;  // the constant 4
  uint64_t fs_ephemeral_nodes;    // min(main free-queue node limit, 8)
};

int spaceman_calc_geometry(uint32_t block_size, uint64_t main_blocks, uint64_t fast_blocks,
                           spaceman_geometry* out);
