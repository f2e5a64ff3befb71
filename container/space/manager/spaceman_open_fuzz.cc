// Fuzz target for the open check of a space-manager object read from disk. The input patches
// a valid object (pairs of a 16-bit offset and a byte); whatever passes the check must be
// safe to use: the IP bitmap pool list is walked and every array the offsets name is read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/space/manager/spaceman_layout.h"
#include "container/space/manager/testing/sm_phys_image.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint64_t kBlocks[] = {1ull << 20, 40000, 1ull << 38};
  smtest::sm_phys_image img;
  if (img.make(kBlocks[size ? data[0] % 3 : 0], 10)) return 0;
  const spaceman_geometry& g = img.g;
  const nx_superblock& nx = img.nx;
  spaceman_phys* sm = img.sm();
  auto* bytes = reinterpret_cast<uint8_t*>(img.words.data());
  for (size_t i = 1; i + 2 < size; i += 3) {
    const size_t off = ((size_t)data[i] | (size_t)data[i + 1] << 8) % g.sm_size;
    bytes[off] = data[i + 2];
  }
  if (spaceman_phys_check(sm, (uint32_t)g.sm_size, &nx, false) != 0) return 0;
  uint64_t sum = 0;
  const uint64_t* xids = spaceman_ip_bm_xid(sm);
  const uint16_t* index = spaceman_ip_bm_index(sm);
  for (uint32_t i = 0; i < sm->sm_ip_bitmap_blocks; i++) sum += xids[i] + index[i];
  for (uint32_t d = 0; d < SD_COUNT; d++) {
    for (uint64_t i = 0; i < spaceman_dev_addr_count(sm->sm_dev[d]); i++)
      sum += spaceman_dev_addr(sm, d, i);
    for (uint32_t i = 0; i < sm->sm_dev[d].sm_cib_count && i < 4; i++)
      sum += spaceman_cib_expected_count(sm, d, i);
  }
  uint64_t b;
  std::vector<uint64_t> taken;
  for (uint32_t n = 0; n <= sm->sm_ip_bm_block_count; n++) {
    if (spaceman_ip_bm_block_alloc(sm, &b) != 0) break;
    taken.push_back(b);
  }
  for (uint64_t t : taken) spaceman_ip_bm_block_free(sm, t);
  return (int)(sum & 0);
}
