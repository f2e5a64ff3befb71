// Internals shared by the read half (obj_cache.cc) and the write half (obj_write.cc) of the
// object cache. Everything here runs with the cache lock held unless it says otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"
#include "platform/clock/clock.h"

// The marker of o_list_pprev for a handle on no list.
#define OBJ_NOT_ON_LIST (reinterpret_cast<obj_t**>(static_cast<uintptr_t>(1)))

// Stops the program: only a broken caller gets here.
[[noreturn]] void obj_panic(const char* func, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define OBJ_PANIC(...) obj_panic(__func__, __LINE__, __VA_ARGS__)

inline uint32_t obj_storage(const obj_t* o) { return o->o_type & OBJ_STORAGETYPE_MASK; }
inline bool obj_is_ephemeral(const obj_t* o) { return (o->o_type & OBJ_EPHEMERAL) != 0; }
inline bool obj_is_physical(const obj_t* o) { return (o->o_type & OBJ_PHYSICAL) != 0; }
inline bool obj_is_virtual(const obj_t* o) { return obj_storage(o) == 0; }
inline bool obj_is_persistent(const obj_t* o) { return (o->o_type & OBJ_NONPERSISTENT) == 0; }
inline uint64_t obj_version(const obj_t* o) {
  return o->o_xid > o->o_dirty_xid ? o->o_xid : o->o_dirty_xid;
}

// Type word as stamped into the header: the in-memory-only flag is left out. OBJ_ENCRYPTED
// stays: the file-system tree nodes of an encrypted volume carry it on disk.
inline uint32_t obj_ondisk_type(uint32_t type) { return type & ~OBJ_NONPERSISTENT; }

// Whether a header's type word is the one expected for an object read with `storage`: the
// type code and storage kind must match; OBJ_ENCRYPTED may be present only when expected
// (nodes written before the flag was stamped lack it and are still taken).
inline bool obj_header_type_matches(uint32_t header_type, uint32_t desc_type, uint32_t storage) {
  const uint32_t want = desc_type | (storage & OBJ_STORAGETYPE_MASK);
  if ((header_type & OBJ_ENCRYPTED) && !(storage & OBJ_ENCRYPTED)) return false;
  return (header_type & ~OBJ_ENCRYPTED) == want;
}

// The clock of idle ageing: whole seconds of the system's monotonic clock, which runs at the
// compressed time scale of tests. A handle never released carries OBJ_RELEASE_TIME_NEVER,
// so that it counts as idle for ever.
#define OBJ_RELEASE_TIME_NEVER (INT64_MIN / 2)
inline int64_t obj_idle_clock_s() { return orv_monotonic_ns() / 1000000000; }

inline nx_t* oc_nx(obj_cache_t* oc) { return oc->oc_nx; }
uint32_t oc_block_size(const obj_cache_t* oc);
inline uint32_t obj_blocks(const obj_cache_t* oc, uint32_t size) {
  uint32_t bs = oc_block_size(oc);
  return (size + bs - 1) / bs;
}
// The owner charged for space: the volume, else the container object.
inline obj_t* obj_space_owner(obj_t* o) {
  return o->o_owner ? o->o_owner : &o->o_cache->oc_nx->nx_obj;
}
bool oc_readonly(const obj_cache_t* oc);

// Lists.
obj_list_t* obj_clean_list(obj_cache_t* oc, const obj_t* o);
obj_list_t* obj_dirty_list(obj_cache_t* oc, const obj_t* o);
void obj_list_append(obj_cache_t* oc, obj_list_t* l, obj_t* o);
void obj_list_remove(obj_cache_t* oc, obj_t* o);
inline bool obj_on_list(const obj_t* o) { return o->o_list_pprev != OBJ_NOT_ON_LIST; }

// Hash.
void obj_hash_insert(obj_cache_t* oc, obj_t* o);
void obj_hash_remove(obj_cache_t* oc, obj_t* o);

// Destroys a handle (hash, list, close function, lock, memory, counts). The close function
// runs with the cache lock held: only for handles whose close does not call the cache.
void obj_destroy(obj_t* o);
// The same for any handle: the close function runs with lk (the cache lock) dropped while
// the handle, already unhooked, is marked OBJ_F_CLOSING; lk is held again on return.
void obj_destroy_closing(std::unique_lock<std::mutex>& lk, obj_t* o);
// Runs and clears a handle's close function (logging its error).
void obj_run_close(obj_t* o);

// Writes the header of a handle's buffer and its checksum (counting the checksum).
void obj_stamp_and_checksum(obj_t* o, uint64_t xid);

// Ends a flush of one handle: clears the write bits and drops the flush's reference
// (the cache lock is taken inside).
void obj_write_done(obj_t* o);
