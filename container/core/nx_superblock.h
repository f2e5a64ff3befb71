// On-disk layouts of the container superblock and of checkpoint map blocks.
//
// The container superblock describes a whole container: geometry, the two checkpoint rings
// (descriptor and data area), the identifiers handed out next, the roots of the space
// manager, object map and reaper, and the volumes. Block 0 holds one copy; every checkpoint
// writes another as the last block of its run in the descriptor ring, after its checkpoint
// map blocks, which list where each ephemeral object of the checkpoint sits in the data ring.
//
// All integers are little-endian; the structs below are the exact byte layout on a
// little-endian host (checked by static_assert). Fields not named here are carried unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/layout/obj_phys.h"

#define NX_MAGIC 0x4253584eu  // "NXSB"
#define NX_SUPERBLOCK_OID 1ull
#define NX_MINIMUM_BLOCK_SIZE 2048u
#define NX_MAXIMUM_BLOCK_SIZE 65536u
#define NX_MINIMUM_NEXT_OID 1024ull
#define NX_MAX_FILE_SYSTEMS 100u
#define NX_NUM_COUNTERS 32u
#define NX_EPH_INFO_COUNT 4u
#define NX_XP_MIN_BLOCKS 8u

// The only known incompatible feature bit; format sets it.
#define NX_INCOMPAT_KNOWN 0x2ull
// nx_flags: the container was cleanly unmounted.
#define NX_FLAG_CLEANLY_UNMOUNTED 0x2ull

// nx_counters entries.
#define NX_CNTR_OBJ_CKSUM_SET 0u
#define NX_CNTR_OBJ_CKSUM_FAIL 1u

// Type words of the two descriptor-area object kinds.
#define NX_SUPERBLOCK_TYPE_WORD 0x80000001u
#define CHECKPOINT_MAP_TYPE_WORD 0x4000000cu

// cpm_flags: this map block is the last one of its checkpoint.
#define CHECKPOINT_MAP_LAST 0x1u

struct prange {
  uint64_t pr_start_paddr;
  uint64_t pr_block_count;
};
static_assert(sizeof(prange) == 16);

struct nx_superblock {
  obj_phys nx_o;                             // 0
  uint32_t nx_magic;                         // 32
  uint32_t nx_block_size;                    // 36
  uint64_t nx_block_count;                   // 40
  uint64_t nx_features;                      // 48
  uint64_t nx_readonly_compatible_features;  // 56
  uint64_t nx_incompatible_features;         // 64
  uint8_t nx_uuid[16];                       // 72
  uint64_t nx_next_oid;                      // 88
  uint64_t nx_next_xid;                      // 96
  uint32_t nx_xp_desc_blocks;                // 104
  uint32_t nx_xp_data_blocks;                // 108
  uint64_t nx_xp_desc_base;                  // 112
  uint64_t nx_xp_data_base;                  // 120
  uint32_t nx_xp_desc_next;                  // 128
  uint32_t nx_xp_data_next;                  // 132
  uint32_t nx_xp_desc_index;                 // 136
  uint32_t nx_xp_desc_len;                   // 140
  uint32_t nx_xp_data_index;                 // 144
  uint32_t nx_xp_data_len;                   // 148
  uint64_t nx_spaceman_oid;                  // 152
  uint64_t nx_omap_oid;                      // 160
  uint64_t nx_reaper_oid;                    // 168
  uint32_t nx_test_type;                     // 176
  uint32_t nx_max_file_systems;              // 180
  uint64_t nx_fs_oid[NX_MAX_FILE_SYSTEMS];   // 184
  uint64_t nx_counters[NX_NUM_COUNTERS];     // 984
  prange nx_blocked_out_prange;              // 1240
  uint64_t nx_evict_mapping_tree_oid;        // 1256
  uint64_t nx_flags;                         // 1264
  uint64_t nx_space_check_skip;              // 1272
  prange nx_keylocker;                       // 1280, the key locker's blocks (a conversion sets it)
  uint8_t nx_reserved_1296[16];              // 1296, carried unchanged
  uint64_t nx_ephemeral_info[NX_EPH_INFO_COUNT];  // 1312
  uint64_t nx_test_oid;                           // 1344
};
static_assert(sizeof(nx_superblock) == 1352);
static_assert(offsetof(nx_superblock, nx_magic) == 32);
static_assert(offsetof(nx_superblock, nx_next_oid) == 88);
static_assert(offsetof(nx_superblock, nx_xp_desc_base) == 112);
static_assert(offsetof(nx_superblock, nx_spaceman_oid) == 152);
static_assert(offsetof(nx_superblock, nx_fs_oid) == 184);
static_assert(offsetof(nx_superblock, nx_counters) == 984);
static_assert(offsetof(nx_superblock, nx_blocked_out_prange) == 1240);
static_assert(offsetof(nx_superblock, nx_flags) == 1264);
static_assert(offsetof(nx_superblock, nx_ephemeral_info) == 1312);
static_assert(offsetof(nx_superblock, nx_test_oid) == 1344);

struct checkpoint_mapping {
  uint32_t cpm_type;
  uint32_t cpm_subtype;
  uint32_t cpm_size;
  uint32_t cpm_pad;
  uint64_t cpm_fs_oid;
  uint64_t cpm_oid;
  uint64_t cpm_paddr;
};
static_assert(sizeof(checkpoint_mapping) == 40);

struct checkpoint_map {
  obj_phys cpm_o;
  uint32_t cpm_flags;
  uint32_t cpm_count;
  checkpoint_mapping cpm_map[];  // cpm_count entries
};
static_assert(sizeof(checkpoint_map) == 40);

// Entries a map block of the given size holds.
inline uint32_t checkpoint_map_capacity(uint32_t block_size) {
  return block_size < sizeof(checkpoint_map) ? 0
                                             : (block_size - (uint32_t)sizeof(checkpoint_map)) /
                                                   (uint32_t)sizeof(checkpoint_mapping);
}
