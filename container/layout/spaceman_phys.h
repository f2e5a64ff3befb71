// On-disk layouts of the space manager and the objects it owns.
//
// The space manager (ephemeral object, type 5) describes the main device (index 0) and the
// fast device (index 1): their block and chunk counts, free counts and the addresses of
// their chunk-info address blocks (CAB, type 6) or, when a device needs no CAB, of its
// chunk-info blocks (CIB, type 7). A CIB lists, for consecutive chunks, the first block,
// block count, free count and bitmap block address. CIBs, CABs and chunk bitmaps live in the
// internal pool, whose own bitmap (the IP bitmap) is kept in blocks taken from the IP bitmap
// pool. Three free queues (IP, main, fast) hold freed extents until the transaction that
// freed them is durable.
//
// All integers are little-endian; the structs below are the exact byte layout on a
// little-endian host. The variable arrays after the fixed part of spaceman_phys are reached
// through the offsets the object stores (spaceman_ip_bm_xid() and friends); every accessor
// assumes the object passed its open check (spaceman_phys_check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "container/layout/obj_phys.h"
#include "platform/base/bytes.h"

// Device indexes.
#define SD_MAIN 0u
#define SD_FAST 1u
#define SD_COUNT 2u

// Free-queue indexes.
#define SFQ_IP 0u
#define SFQ_MAIN 1u
#define SFQ_FAST 2u
#define SFQ_COUNT 3u

// End-of-list marker of the IP bitmap pool list.
#define SPACEMAN_IP_BM_INDEX_INVALID 0xffffu
// Largest IP bitmap pool.
#define SPACEMAN_IP_BM_BLOCK_COUNT_MAX 65534u
#define SPACEMAN_IP_BM_POOL_FACTOR 16u
// Offset of the first variable array.
#define SPACEMAN_ARRAYS_OFFSET 336u
// Block count of a chunk-info entry: low 20 bits.
#define CI_COUNT_MASK 0xfffffu

struct spaceman_device {
  uint64_t sm_block_count;
  uint64_t sm_chunk_count;
  uint32_t sm_cib_count;
  uint32_t sm_cab_count;
  uint64_t sm_free_count;
  uint32_t sm_addr_offset;
  uint32_t sm_reserved;
  uint64_t sm_reserved2;
};
static_assert(sizeof(spaceman_device) == 48);

struct spaceman_free_queue {
  uint64_t sfq_count;
  uint64_t sfq_tree_oid;
  uint64_t sfq_oldest_xid;
  uint16_t sfq_tree_node_limit;
  uint16_t sfq_pad16;
  uint32_t sfq_pad32;
  uint64_t sfq_reserved;
};
static_assert(sizeof(spaceman_free_queue) == 40);

struct spaceman_phys {
  obj_phys sm_o;
  uint32_t sm_block_size;
  uint32_t sm_blocks_per_chunk;
  uint32_t sm_chunks_per_cib;
  uint32_t sm_cibs_per_cab;
  spaceman_device sm_dev[SD_COUNT];
  uint32_t sm_flags;
  uint32_t sm_ip_bm_pool_factor;
  uint64_t sm_ip_block_count;
  uint32_t sm_ip_bitmap_blocks;
  uint32_t sm_ip_bm_block_count;
  uint64_t sm_ip_bm_base;
  uint64_t sm_ip_base;
  uint64_t sm_fs_reserve_block_count;
  uint64_t sm_fs_reserve_alloc_count;
  spaceman_free_queue sm_fq[SFQ_COUNT];
  uint16_t sm_ip_bm_free_head;
  uint16_t sm_ip_bm_free_tail;
  uint32_t sm_ip_bm_xid_offset;
  uint32_t sm_ip_bm_index_offset;
  uint32_t sm_ip_bm_free_next_offset;
};
static_assert(sizeof(spaceman_phys) == SPACEMAN_ARRAYS_OFFSET);
static_assert(offsetof(spaceman_phys, sm_dev) == 48);
static_assert(offsetof(spaceman_phys, sm_flags) == 144);
static_assert(offsetof(spaceman_phys, sm_ip_bm_base) == 168);
static_assert(offsetof(spaceman_phys, sm_fs_reserve_block_count) == 184);
static_assert(offsetof(spaceman_phys, sm_fq) == 200);
static_assert(offsetof(spaceman_phys, sm_ip_bm_free_head) == 320);
static_assert(offsetof(spaceman_phys, sm_ip_bm_xid_offset) == 324);

struct cib_addr_block {
  obj_phys cab_o;
  uint32_t cab_index;
  uint32_t cab_cib_count;
  uint64_t cab_cib_addr[];
};
static_assert(sizeof(cib_addr_block) == 40);

struct chunk_info {
  uint64_t ci_xid;
  uint64_t ci_addr;
  uint32_t ci_block_count;
  uint32_t ci_free_count;
  uint64_t ci_bitmap_addr;
};
static_assert(sizeof(chunk_info) == 32);

struct chunk_info_block {
  obj_phys cib_o;
  uint32_t cib_index;
  uint32_t cib_chunk_info_count;
  chunk_info cib_chunk_info[];
};
static_assert(sizeof(chunk_info_block) == 40);

// Free-queue tree key; the value is a u64 block count, absent for a one-block extent.
struct spaceman_free_queue_key {
  uint64_t sfqk_xid;
  uint64_t sfqk_paddr;
};
static_assert(sizeof(spaceman_free_queue_key) == 16);

// Size in bytes of a u16 array of n entries as stored: (2n + 6) rounded down to 8.
inline uint64_t spaceman_u16_array_size(uint64_t n) { return (2 * n + 6) & ~7ull; }

// Pointers to the variable arrays (valid once the offsets were checked).
inline uint64_t* spaceman_ip_bm_xid(spaceman_phys* sm) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(sm) + sm->sm_ip_bm_xid_offset);
}
inline uint16_t* spaceman_ip_bm_index(spaceman_phys* sm) {
  return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(sm) + sm->sm_ip_bm_index_offset);
}
inline uint16_t* spaceman_ip_bm_free_next(spaceman_phys* sm) {
  return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(sm) +
                                     sm->sm_ip_bm_free_next_offset);
}
// Entry i of a device's address array, read and written through byte loads: the array's
// offset comes from disk (the open check requires it 8-aligned; readers that did not run
// that check may still meet any offset).
inline uint64_t spaceman_dev_addr(const spaceman_phys* sm, uint32_t dev, uint64_t i) {
  return orv::rd64(reinterpret_cast<const uint8_t*>(sm) + sm->sm_dev[dev].sm_addr_offset + 8 * i);
}
// The array itself, for code that updates entries in place (valid once the open check passed,
// which makes the offset 8-aligned).
inline uint64_t* spaceman_dev_addrs(spaceman_phys* sm, uint32_t dev) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(sm) +
                                     sm->sm_dev[dev].sm_addr_offset);
}
inline void spaceman_dev_addr_set(spaceman_phys* sm, uint32_t dev, uint64_t i, uint64_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(sm) + sm->sm_dev[dev].sm_addr_offset + 8 * i, &v, 8);
}
// Entries of a device's address array: its CAB count, or its CIB count when it has no CAB.
inline uint64_t spaceman_dev_addr_count(const spaceman_device& d) {
  return d.sm_cab_count ? d.sm_cab_count : d.sm_cib_count;
}
