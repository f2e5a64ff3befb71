// The in-memory space manager and its operations.
//
// spaceman_t starts with the object handle (obj_t) of the space-manager object and wraps the
// space-manager object (spaceman_phys in sm_phys, sm_size bytes) with
// its three locks, taken only in the order free lock ("spaceman-free-lock"), spaceman lock
// ("spaceman-lock"), IP lock ("spaceman-ip-lock"); the memory-only reserved figures,
// cursors, durable xid and the cached free-queue trees. The environment (spaceman_env.h)
// gives access to the container; the space manager does not own it.
//
// Results are ORV_E* numbers: 22 bad arguments or a range that may not be freed, 28 no
// space, 69 quota, 30 read-only, 92 (through nx_corruption_detected) an on-disk
// inconsistency - including allocating a block whose bit is already set or freeing one whose
// bit is already clear, which would otherwise drift the free counts.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "container/core/obj_cache.h"
#include "container/layout/spaceman_phys.h"
#include "container/space/manager/spaceman_env.h"
#include "container/space/manager/spaceman_geometry.h"

// The operations here take the in-memory manager; those of them that the container calls
// with an owner object (allocation, freeing, reservations, the transaction and checkpoint
// hooks) have their owner-taking public forms, named spaceman_*, in the space glue
// (container/space/glue/) and carry the sm_ prefix here.

// Allocation flags.
#define SPACEMAN_ALLOC_RESERVED 0x1u
#define SPACEMAN_ALLOC_HINT 0x2u
#define SPACEMAN_ALLOC_FIND_ONLY 0x4u

// A volume's space accounting as the space manager sees it (its superblock fields and the
// memory-only reserved figure). dirty marks the volume superblock dirty in a transaction.
struct spaceman_fs {
  uint64_t oid = 0;
  uint64_t alloc_count = 0;    // blocks allocated to the volume
  uint64_t reserve_count = 0;  // its reserve R (0 = none)
  uint64_t quota_count = 0;    // its quota Q (0 = none)
  uint64_t reserved = 0;       // promised by spaceman_reserve, not yet allocated (memory)
  void (*dirty)(spaceman_fs* fs, uint64_t xid) = nullptr;
};

// What the allocation search knows of one main-device chunk without reading its bitmap,
// taken from the bitmap the last time the search read it: the clear run at the chunk's
// start (head) and end (tail) and the first longest clear run after the head run (rest).
// It holds while the chunk keeps the free and block counts and bitmap block it had then and no walk
// took the bitmap for change since (which clears valid). Memory only.
struct sm_chunk_summary {
  uint64_t bitmap_addr = 0;
  uint32_t free_count = 0, block_count = 0;
  uint32_t head = 0, tail = 0, rest_pos = 0, rest_len = 0;
  bool valid = false;
};
// Summaries are kept for containers of up to this many main-device chunks (16 MiB of them).
#define SM_SUMMARY_MAX_CHUNKS (1u << 19)

struct spaceman_t {
  obj_t sm_obj{};  // the object handle head when the manager lives in the object cache
  spaceman_env* sm_env = nullptr;
  spaceman_phys* sm_phys = nullptr;
  uint32_t sm_size = 0;
  pthread_mutex_t sm_lock;       // "spaceman-lock"
  pthread_mutex_t sm_ip_lock;    // "spaceman-ip-lock"
  pthread_mutex_t sm_free_lock;  // "spaceman-free-lock"
  uint64_t sm_reserved[SD_COUNT] = {0, 0};
  uint64_t sm_ip_cursor = 0;
  uint64_t sm_durable_xid = 0;
  uint64_t sm_cursor[SD_COUNT] = {0, 0};
  // Per main-device chunk, filled by the allocation search (empty until the first search).
  std::vector<sm_chunk_summary> sm_summary;
  bool sm_summary_off = false;  // tests: every chunk decided from its bitmap
  std::unique_ptr<sm_fq_tree> sm_fq_trees[SFQ_COUNT];
  // Demo mode: the space manager as it was at mount, frozen (not owned). Blocks allocated
  // there are never released; blocks allocated since the mount are freed at once.
  spaceman_t* sm_demo = nullptr;
};

// Opening and closing.
// Checks phys (spaceman_phys_check), then builds the in-memory manager around it (the
// buffer stays the caller's). created: the object was just made (durable xid 0) rather than
// read from disk (durable xid = its own xid). formatting skips the superblock tests.
int spaceman_open(spaceman_env* env, spaceman_phys* phys, uint32_t size, bool created,
                  bool formatting, spaceman_t** out);
void spaceman_close(spaceman_t* sm);

// Format-time creation (writes straight to the device). The superblock of env gets the
// checkpoint area bases; the caller's buffer (geometry.sm_size bytes, zeroed) becomes the new
// space manager.
struct spaceman_format_state;
int spaceman_create(spaceman_env* env, const spaceman_geometry& g, uint64_t xid, void* buf,
                    spaceman_t** out);
int spaceman_allocated(spaceman_t* sm, uint32_t dev, uint64_t first, uint64_t count, uint64_t xid);
int spaceman_init_cab(spaceman_t* sm, uint32_t dev, uint32_t cab_index, void* buf, uint64_t xid);
int spaceman_init_cib(spaceman_t* sm, uint32_t dev, uint32_t cib_index, void* buf, uint64_t xid,
                      uint64_t* out_block);

// Allocation.
int sm_alloc(spaceman_t* sm, spaceman_fs* fs, uint32_t flags, uint64_t count, uint64_t xid,
             uint64_t* start, uint64_t* out_count);
int spaceman_ip_block_alloc(spaceman_t* sm, uint64_t xid, uint64_t* out_block);

// Freeing and free queues.
int spaceman_fq_key_cmp(void* owner, const void* k1, uint32_t l1, const void* k2, uint32_t l2,
                        int* result);
int spaceman_fq_print_record(const void* key, uint32_t key_len, const void* val, uint32_t val_len,
                             char* key_text, uint32_t key_size, char* val_text, uint32_t val_size);
int spaceman_fq_tree_get(spaceman_t* sm, uint32_t q, uint64_t xid, bool create, sm_fq_tree** out);
int spaceman_fq_tree_insert(spaceman_t* sm, uint32_t q, uint64_t first, uint64_t count,
                            uint64_t xid);
int spaceman_range_check(spaceman_t* sm, uint64_t first, uint64_t count);
int sm_free(spaceman_t* sm, spaceman_fs* fs, uint64_t first, uint64_t count, uint64_t xid);
int spaceman_ip_block_free(spaceman_t* sm, uint64_t block, uint64_t xid);
uint64_t spaceman_free_completed(spaceman_t* sm, uint32_t q, uint64_t xid);
int spaceman_freed(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t xid);
int spaceman_ip_freed(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t xid);

// Accounting.
int sm_reserve(spaceman_t* sm, spaceman_fs* fs, uint64_t count, uint64_t xid);
int sm_unreserve(spaceman_t* sm, spaceman_fs* fs, uint64_t count);
int spaceman_fs_bounds_set(spaceman_t* sm, spaceman_fs* fs, uint64_t reserve, uint64_t quota);
int spaceman_fs_bounds_clear(spaceman_t* sm, spaceman_fs* fs);
uint64_t spaceman_fs_max_blocks(spaceman_t* sm, const spaceman_fs* fs);
uint64_t spaceman_available_blocks(spaceman_t* sm, uint32_t dev, const spaceman_fs* fs);
int spaceman_get_free_blocks(spaceman_t* sm, spaceman_fs* fs, uint64_t* total, uint64_t* available);
int spaceman_info_internal(spaceman_t* sm, spaceman_fs* fs, uint32_t flags, uint32_t* block_size,
                           uint64_t* total, uint64_t* reserve, uint64_t* quota, uint64_t* available,
                           uint64_t* used);
int spaceman_info(spaceman_t* sm, spaceman_fs* fs, uint32_t* block_size, uint64_t* total,
                  uint64_t* reserve, uint64_t* quota, uint64_t* available, uint64_t* used);
// Modes: 0 every block allocated, 1 any block allocated, 2 count the free blocks.
int spaceman_check_allocation_status_internal(spaceman_t* sm, int mode, uint64_t first,
                                              uint64_t count, uint64_t* result,
                                              uint64_t* free_count);
int spaceman_is_allocated(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t* result);
int spaceman_count_free_blocks(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t* result,
                               uint64_t* free_count);

// Free-queue maintenance and checkpoint hooks.
bool spaceman_fq_tree_over_limit(spaceman_t* sm, uint32_t q, const sm_fq_tree* tree, bool tight);
bool spaceman_fq_over_limit(spaceman_t* sm, uint32_t q, bool tight);
void sm_set_durable_xid(spaceman_t* sm, uint64_t xid);
int sm_tx_start(spaceman_t* sm, uint64_t xid);
bool sm_needs_flush(spaceman_t* sm);
int sm_checkpoint_traverse(spaceman_t* sm, void* ctx, int phase, uint64_t ckpt_xid);
uint64_t spaceman_free_completed_all(spaceman_t* sm, uint64_t xid, uint64_t* pending);

// Resize: a new space manager for the new main block count of g, with the IP bitmap pool
// and internal pool the caller allocated at the given bases (buf: g.sm_size zeroed bytes).
// The main and fast free queues, reserves and chunk states move over; the caller then frees
// the old pools and closes the old manager.
int spaceman_resize(spaceman_t* cur, const spaceman_geometry& g, uint64_t ip_bm_base,
                    uint64_t ip_base, uint64_t xid, void* buf, spaceman_t** out);

// Trims and block-out.
int spaceman_trim_free_blocks(spaceman_t* sm);
int spaceman_set_block_out_range(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t xid);
int spaceman_is_block_out_range_free(spaceman_t* sm, uint64_t first, uint64_t count, uint64_t xid,
                                     bool* out);
int spaceman_unset_block_out_range(spaceman_t* sm, uint64_t xid);
