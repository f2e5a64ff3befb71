// The Vomo view as the library reads and writes it: "/dev/rdisk0s1", block 0 with the Vomo
// media signature at byte 440, block 1 the GUID partition table header, block 2 its entry
// array (the first eight entries are kept).
//
// Reading refuses, before anything else is read, a block size outside 4096 to 16384 bytes;
// after reading blocks 1 and 2 it refuses a header whose signature, size, entry size or
// checksums do not hold, and an entry array that does not lie in block 2. Only the first
// min(count, 8) entries are ever examined. Every read sets each role's table index afresh
// (-1 for a role without an entry).
//
// Writing puts the header copy into block 1 and the entries into block 2 (the rest of each
// block zero) in one write, with both checksums computed for what is written, then syncs.
#pragma once

#include <stdint.h>

#include "platform/media/vomo/vomo.h"

namespace libpartition {

inline constexpr uint32_t kMinBlockSize = 4096;
inline constexpr uint32_t kMaxBlockSize = 16384;
inline constexpr uint32_t kViewEntries = 8;
inline constexpr uint32_t kEntrySize = 128;
inline constexpr uint32_t kHeaderCopy = 92;

struct View {
  uint32_t block_size = 0;
  uint64_t block_count = 0;
  VomoGPTHeader header{};
  VomoGPTEntry entries[kViewEntries]{};
};

// Reads the view and records the roles' table indexes; false (logged) on failure.
bool read_view(View* view);
// Writes header and entries back; false (logged) on failure.
bool write_view(const VomoGPTHeader& header, const VomoGPTEntry* entries, uint32_t block_size);
// The entries examined: min(NumberOfPartitionEntries, 8).
uint32_t examined_entries(const VomoGPTHeader& header);

}  // namespace libpartition
