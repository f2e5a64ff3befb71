// The object cache: every object of a mounted container is used through it.
//
// A hash table of in-memory handles (obj_t) keyed by oid, with reference counts, a
// reader-writer lock per handle ("object-lock"), and lists of clean, dirty and ephemeral
// handles, all guarded by the cache's mutex ("object-cache-lock"). The cache reads objects on
// demand (translating virtual oids through the object map, verifying checksum and header),
// creates new objects through the object type descriptors, and recycles clean handles when it
// grows. The write half (copy-on-write modification, write-back, deletion) is obj_write.h.
//
// Ownership: obj_get / obj_create / obj_clone / obj_load_ephemeral hand out one reference;
// the caller gives it back with obj_release. The buffer belongs to the handle. A kind's own
// in-memory state follows the obj_t head (its descriptor gives the in-memory size).
//
// Errors: 12 no memory, 22 bad arguments, 30 read-only container, 2 absent or deleted object,
// 92 any checksum or header mismatch (through nx_corruption_detected; the handle made for a
// failed read is destroyed, so nothing of the bad bytes stays cached).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "container/core/obj_type_desc.h"
#include "container/layout/obj_phys.h"

struct obj_cache_t;
struct nx_t;

// Handle state bits (low bits of obj_t::o_flags; the storage flags of o_type sit in the high
// bits).
enum : uint32_t {
  OBJ_F_HASHED = 0x1,
  OBJ_F_READING = 0x2,
  OBJ_F_READ_WAIT = 0x4,
  OBJ_F_DESTROY_ON_RELEASE = 0x8,
  OBJ_F_DELETED = 0x10,
  OBJ_F_DIRTY = 0x20,
  OBJ_F_NEW = 0x40,
  OBJ_F_RESERVED = 0x80,
  OBJ_F_NEWEST = 0x100,
  OBJ_F_OLDER = 0x200,
  OBJ_F_HELD = 0x400,
  OBJ_F_DESTROY_ON_UNHOLD = 0x800,
  OBJ_F_WRITE_FAILED = 0x1000,
  OBJ_F_WRITING = 0x2000,
  OBJ_F_CHANGED_DURING_WRITE = 0x4000,
  OBJ_F_CLOSING = 0x8000,  // being destroyed; its close may run: a release only drops a ref
  OBJ_F_STATE_MASK = 0xffff,
};

// obj_get flags (low 16 bits; the high bits are storage flags as in o_type).
enum : uint32_t {
  OBJ_GET_MODIFY = 0x1,
  OBJ_GET_MOVE = 0x2,
  OBJ_GET_LOCKED = 0x4,
  OBJ_GET_EXACT_XID = 0x8,
  OBJ_GET_RAW = 0x10,
};

// obj_create flags (the storage flags of the object, plus:)
enum : uint32_t {
  OBJ_CREATE_LOCKED = 0x4,
};

// obj_lock / obj_unlock modes.
enum : uint32_t {
  OBJ_LOCK_SHARED = 1,
  OBJ_LOCK_EXCLUSIVE = 2,
};

// Common head of every in-memory object (obj_t).
struct obj {
  pthread_rwlock_t o_lock;
  obj_cache_t* o_cache;
  obj_t* o_owner;  // owning volume object, NULL for container objects
  obj_close_fn o_close;
  uint32_t o_flags;
  int32_t o_refs;
  uint32_t o_type;  // type word with storage flags
  uint32_t o_subtype;
  uint32_t o_mem_size;
  uint32_t o_size;  // physical size, a multiple of the block size
  void* o_buf;
  obj_t* o_hash_next;
  obj_t** o_hash_pprev;
  obj_t* o_list_next;
  obj_t** o_list_pprev;          // OBJ_NOT_ON_LIST when on no list
  struct obj_list_t* o_on_list;  // the list it is on, NULL for none
  uint64_t o_oid;
  uint64_t o_xid;
  uint64_t o_paddr;
  uint64_t o_dirty_xid;
  uint64_t o_new_paddr;
  int64_t o_release_time;
};

// Handles recycled only once this many non-ephemeral handles are cached.
#define OBJ_CACHE_RECYCLE_FLOOR 128u
#define OBJ_CACHE_DEFAULT_BUCKETS 4096u
#define OBJ_CACHE_DEFAULT_LIMIT 4096u
#define OBJ_CACHE_FLUSH_BATCH 32u
// A clean handle idle this long (seconds) is recycled first.
#define OBJ_CACHE_IDLE_SECONDS 9

struct obj_list_t {
  obj_t* head = nullptr;
  obj_t** tailp = &head;
};

struct obj_cache_t {
  std::mutex oc_lock;             // "object-cache-lock"
  std::condition_variable oc_cv;  // read finished, flush finished
  nx_t* oc_nx = nullptr;          // container object: never recycled or purged
  uint64_t oc_next_oid = 1024;
  uint32_t oc_recycle_floor = OBJ_CACHE_RECYCLE_FLOOR;
  uint32_t oc_limit = OBJ_CACHE_DEFAULT_LIMIT;
  uint32_t oc_cached_count = 0;
  uint32_t oc_ephemeral_count = 0;
  uint32_t oc_bucket_count = 0;
  uint64_t oc_bucket_mask = 0;
  obj_t** oc_buckets = nullptr;
  obj_list_t oc_ephemeral;
  obj_list_t oc_clean_virtual, oc_clean_physical;
  obj_list_t oc_dirty_virtual, oc_dirty_physical;
  obj_t* oc_flush_cursor = nullptr;
  obj_t* oc_flush_batch[OBJ_CACHE_FLUSH_BATCH] = {};
  uint32_t oc_flush_fill = 0;
  uint32_t oc_dirty_count = 0;
  uint32_t oc_phys_dirty_count = 0;
  uint32_t oc_clean_virtual_count = 0;
  uint32_t oc_clean_physical_count = 0;
  uint64_t oc_ephemeral_blocks = 0;
  bool oc_flushing = false;
  bool oc_destroying = false;
  uint32_t oc_block_size = 4096;  // container block size, set when the container object is
                                  // bootstrapped
};

int obj_cache_create(uint32_t buckets, uint32_t limit, obj_cache_t** out);
void obj_cache_destroy(obj_cache_t* oc);
// Destroys every cached handle but the container object. Takes the cache lock itself; close
// callbacks run with it dropped, so a close may release other cached objects.
void obj_cache_purge(obj_cache_t* oc);

int obj_get(obj_cache_t* oc, uint32_t flags, uint64_t oid, const obj_type_desc* desc,
            void* open_param, uint32_t size, obj_t* owner, uint64_t xid, uint64_t paddr,
            uint64_t tx_xid, obj_t** out);
int obj_create(obj_cache_t* oc, uint32_t type_flags, uint64_t oid, const obj_type_desc* desc,
               void* param, uint32_t size, obj_t* owner, uint64_t tx_xid, obj_t** out);
int obj_create_bootstrap(obj_cache_t* oc, uint32_t type_flags, uint64_t oid,
                         const obj_type_desc* desc, void* param, uint32_t size, obj_t* owner,
                         uint64_t xid, obj_t** out);
int obj_load_ephemeral(obj_cache_t* oc, uint32_t type_flags, uint64_t oid,
                       const obj_type_desc* desc, uint32_t size, uint64_t paddr, uint64_t xid,
                       obj_t** out);
int obj_clone(obj_t* o, obj_t** out);

void obj_retain(obj_t* o);
void obj_release(obj_t* o);
void obj_lock(obj_t* o, uint32_t mode);
void obj_unlock(obj_t* o, uint32_t mode);
void obj_set_destroy_on_release(obj_t* o);
void obj_cache_evict(obj_cache_t* oc, obj_t* owner, uint64_t oid, uint64_t xid);
int obj_ephemeral_hold(obj_t* o);
int obj_ephemeral_unhold(obj_t* o);
void obj_cache_remove_reverted_fs_objects(obj_cache_t* oc, obj_t* fs, uint64_t first_xid,
                                          uint64_t last_xid);

uint64_t obj_get_oid(const obj_t* o);
uint32_t obj_get_type(const obj_t* o);
uint32_t obj_get_type_and_flags(const obj_t* o);
uint32_t obj_get_subtype(const obj_t* o);
uint32_t obj_get_subtype_code(const obj_t* o);
uint32_t obj_get_size(const obj_t* o);
uint64_t obj_get_xid(const obj_t* o);

// Checksums of objects: verify a cached object's buffer (counting failures in nx_counters,
// 92 through nx_corruption_detected on a mismatch), set it before a write (counting), and set
// it on a buffer that has no handle (checkpoint maps, superblock copies).
int obj_checksum_verify(obj_t* o);
void obj_checksum_set(obj_t* o);
void nx_checksum_set_phys(nx_t* nx, void* buf, uint32_t size);

// Statistics for tests and benchmarks (taken under the cache lock).
struct obj_cache_stats {
  uint32_t cached, ephemeral, dirty, phys_dirty, clean_virtual, clean_physical;
  uint64_t ephemeral_blocks;
};
obj_cache_stats obj_cache_get_stats(obj_cache_t* oc);
