// A space-manager object laid out in memory for one geometry, with the container
// superblock fields it is checked against: checkpoint descriptor blocks from block 1, the
// checkpoint data blocks after them, then the internal-pool bitmap blocks and the internal
// pool. Shared by the layout tests and the open-check fuzz target (header only, no gtest).
#pragma once

#include <cstdint>
#include <vector>

#include "container/space/manager/spaceman_layout.h"

namespace smtest {

struct sm_phys_image {
  spaceman_geometry g{};
  std::vector<uint64_t> words;
  nx_superblock nx{};

  spaceman_phys* sm() { return reinterpret_cast<spaceman_phys*>(words.data()); }
  uint32_t size() const { return (uint32_t)g.sm_size; }

  // Lays the object out for `blocks` blocks of 4096 bytes, written by transaction xid.
  // 0, or the error of the geometry or of the layout.
  int make(uint64_t blocks, uint64_t xid) {
    int err = spaceman_calc_geometry(4096, blocks, 0, &g);
    if (err) return err;
    words.assign(g.sm_size / 8, 0);
    err = spaceman_phys_init(words.data(), size(), g);
    if (err) return err;
    nx.nx_block_size = 4096;
    nx.nx_block_count = blocks;
    nx.nx_xp_desc_base = 1;
    nx.nx_xp_desc_blocks = (uint32_t)g.xp_desc_blocks;
    nx.nx_xp_data_base = 1 + g.xp_desc_blocks;
    nx.nx_xp_data_blocks = (uint32_t)g.xp_data_blocks;
    sm()->sm_ip_bm_base = nx.nx_xp_data_base + g.xp_data_blocks;
    sm()->sm_ip_base = sm()->sm_ip_bm_base + g.ip_bm_block_count;
    sm()->sm_o.o_xid = xid;
    return 0;
  }
};

}  // namespace smtest
