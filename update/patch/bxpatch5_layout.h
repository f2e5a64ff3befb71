// The layout of a "BXDIFF50" patch, shared by the two appliers (internal to update/patch).
//
// bx5_layout (patch, size, input digest, out layout) finds the variant whose input digest
// matches and computes the stream ranges without overflow. Results: kBx5Ok, kBx5NoMatch
// ("Input doesn't match any of the expected patch inputs"), kBx5Overrun (the streams
// would extend past the patch: "Invalid patch: streams extend past the end of the patch");
// the message is logged here. A patch longer than its streams prints the warning
// "Warning: extra bytes in patch (ignored)\n" on standard error and is accepted.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orv_patch {

constexpr size_t kBx5Header = 60;
constexpr size_t kBx5Entry = 28;

struct Bx5Layout {
  uint32_t variants;  // N
  uint32_t index;     // the matching variant
  uint64_t out_size;
  const uint8_t* out_digest;
  uint64_t ctrl_off, ctrl_len;
  uint64_t diff_off, diff_len;
  uint64_t arch_off, arch_len;
};

enum Bx5Result { kBx5Ok, kBx5NoMatch, kBx5Overrun };

Bx5Result bx5_layout(const uint8_t* patch, size_t size, const uint8_t* in_digest, Bx5Layout* out);

}  // namespace orv_patch
