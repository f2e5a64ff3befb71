// Size arithmetic of the sizing operations, without overflow.
#pragma once

#include <stdint.h>

namespace libpartition {

// Bytes rounded up to whole blocks: size / B, plus one for a remainder (never wraps).
inline uint64_t blocks_for_bytes(uint64_t size, uint32_t block_size) {
  return size / block_size + (size % block_size != 0 ? 1 : 0);
}

// Blocks as bytes, saturating at the largest value.
inline uint64_t blocks_to_bytes(uint64_t blocks, uint32_t block_size) {
  return blocks > UINT64_MAX / block_size ? UINT64_MAX : blocks * block_size;
}

// The fit test: the blocks by which `count` entries of `lengths` (the one at `index` taking
// `blocks` in place of its own; an index at or past the count is a new entry) exceed
// `usable`, or 0 when they fit.
inline uint64_t fit_excess(const uint64_t* lengths, uint32_t count, int index, uint64_t blocks,
                           uint64_t usable) {
  uint64_t total = blocks;
  for (uint32_t i = 0; i < count; i++) {
    if (static_cast<int>(i) == index) continue;
    total = total > UINT64_MAX - lengths[i] ? UINT64_MAX : total + lengths[i];
  }
  return total > usable ? total - usable : 0;
}

// The conversion's metadata estimate from the sum of the volumes' metadata extents: 10 MiB
// more below 500 MiB, else the sum itself.
inline uint64_t conversion_estimate(uint64_t metadata_bytes) {
  constexpr uint64_t kSmall = 524288000ull;  // 500 MiB
  constexpr uint64_t kMargin = 10485760ull;  // 10 MiB
  return metadata_bytes < kSmall ? metadata_bytes + kMargin : metadata_bytes;
}

}  // namespace libpartition
