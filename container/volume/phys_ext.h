// Physical extent references: the extent-reference tree records, per run of physical blocks,
// how many file extents refer to it, which object created it and its kind (New: owned by one
// object, freed when its count drops to 0 unless the owner is all ones; Update: raised by
// sharing). velk_update_phys_range applies a count change to any range: records are split at
// the range's edges, gaps filled, pieces whose count reaches 0 removed (their blocks freed),
// and pieces that meet an equal neighbour (same count and owner) at the range's edges merged.
//
// Range locks keep two changes of overlapping ranges apart: 32 slots under
// "velk-phys-lock-state-mutex"; a caller never waits on its own slot, and a wait is bounded
// (VELK_LOCK_WAIT_TRIES), after which the change answers 16.
//
// Counts that are already corrupt (a New record below 1, an Update record on a volume without
// snapshots outside demo mode, a range the space manager will not free) answer 92 through
// nx_corruption_detected; nothing is written for that piece.
#pragma once

#include <cstdint>

#include "container/tree/btree.h"

struct velk_t;

inline constexpr uint32_t PHYS_LOCK_WAIT = 0x1;
inline constexpr uint32_t PHYS_LOCK_EXCLUSIVE = 0x2;
inline constexpr uint32_t PHYS_RANGE_NEW = 0x1;
// Owner of a run that no single object owns (a count raised by sharing): every bit of the
// 64-bit owner set. Readers also take the 60-bit form that earlier images may hold.
inline constexpr uint64_t PHYS_OWNER_NONE = ~0ull;
inline constexpr uint64_t PHYS_OWNER_NONE_60 = 0x0fffffffffffffffull;

struct phys_ext {
  uint64_t start = 0;
  uint64_t len = 0;
  uint8_t kind = 0;
  uint64_t owner = 0;
  int32_t refcnt = 0;
};

// Decodes a PhysExtent record: key the 8-byte key header, val the 20-byte value. False when
// the key is of another record kind, or the run is empty or wraps past the last block.
bool phys_ext_decode(uint64_t key, const uint8_t* val, phys_ext* out);
// The 20-byte value of p's record (its key header is jkey_hdr(p.start, J_PHYS_EXTENT)).
void phys_ext_encode(const phys_ext& p, uint8_t* val);

int phys_range_lock(velk_t* velk, uint64_t first, uint64_t last, uint32_t flags, int slot);
void phys_range_unlock(velk_t* velk, int slot);
int velk_update_phys_range(velk_t* velk, uint64_t xid, btree_node_t* tree, uint64_t start,
                           uint64_t count, int32_t delta, int slot, uint32_t flags, uint64_t owner);
int fs_phys_range_ref(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count);
int fs_phys_range_unref(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count);
int fs_phys_range_ref_new(velk_t* velk, uint64_t xid, uint64_t start, uint64_t count,
                          uint64_t owner);
// The PhysExtent record covering block (tree index 2 only; 22 otherwise, 2 when none).
int lookup_phys_extent(velk_t* velk, int tree_index, uint64_t block, phys_ext* out);
