// The read half of the object cache: creation and destruction of the cache, handle
// allocation and recycling, look-up with version selection, reads with checksum and header
// verification, creation of new objects, clones, holds and the accessors.
#include "container/core/obj_cache.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "container/core/acct_mem.h"
#include "container/core/atomic_ops.h"
#include "container/core/corruption.h"
#include "container/core/fletcher64.h"
#include "container/core/named_lock.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache_internal.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "platform/base/errors.h"

using Lock = std::unique_lock<std::mutex>;

// Prints the place and message to stderr and aborts, so callers such as obj_lock can count on it
// not returning. The explicit flush comes first because abort need not write out buffered stdio
// data.
void obj_panic(const char* func, unsigned line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s:%u: ", func, line);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  abort();
}

// The superblock's block size wins once a container with a non-zero size is attached. Before that
// the cache's own oc_block_size is used, which obj_create_bootstrap sets from the size it is
// given.
uint32_t oc_block_size(const obj_cache_t* oc) {
  if (oc->oc_nx && oc->oc_nx->nx_sb && oc->oc_nx->nx_sb->nx_block_size)
    return oc->oc_nx->nx_sb->nx_block_size;
  return oc->oc_block_size;
}

// A cache with no container attached counts as writable.
bool oc_readonly(const obj_cache_t* oc) { return oc->oc_nx && oc->oc_nx->nx_readonly; }

// ---- lists -------------------------------------------------------------------------------

static uint32_t* list_count(obj_cache_t* oc, obj_list_t* l) {
  // Maps a list to the counter that append and remove must keep in step. The ephemeral list yields
  // null here: its objects are counted in obj_alloc and obj_uncount instead, whether or not they
  // are on the list.
  if (l == &oc->oc_dirty_virtual) return &oc->oc_dirty_count;
  if (l == &oc->oc_dirty_physical) return &oc->oc_phys_dirty_count;
  if (l == &oc->oc_clean_virtual) return &oc->oc_clean_virtual_count;
  if (l == &oc->oc_clean_physical) return &oc->oc_clean_physical_count;
  return nullptr;
}

obj_list_t* obj_clean_list(obj_cache_t* oc, const obj_t* o) {
  return obj_is_physical(o) ? &oc->oc_clean_physical : &oc->oc_clean_virtual;
}

obj_list_t* obj_dirty_list(obj_cache_t* oc, const obj_t* o) {
  return obj_is_physical(o) ? &oc->oc_dirty_physical : &oc->oc_dirty_virtual;
}

// The handle must be on no list yet. tailp addresses the pointer that ends the list, so appending
// to an empty list needs no separate branch. Additions go to the tail, which leaves the
// longest-listed handle at the head, where obj_alloc looks for one to recycle.
void obj_list_append(obj_cache_t* oc, obj_list_t* l, obj_t* o) {
  o->o_list_next = nullptr;
  o->o_list_pprev = l->tailp;
  *l->tailp = o;
  l->tailp = &o->o_list_next;
  o->o_on_list = l;
  if (uint32_t* c = list_count(oc, l)) (*c)++;
}

void obj_list_remove(obj_cache_t* oc, obj_t* o) {
  // A handle on no list is accepted and ignored, so teardown paths can call this more than once.
  if (!obj_on_list(o)) return;
  obj_list_t* l = o->o_on_list;
  // The flush cursor must not be left on a handle that is leaving its list and may be freed next,
  // so it steps to the successor, or to null at the end.
  if (oc->oc_flush_cursor == o) oc->oc_flush_cursor = o->o_list_next;
  *o->o_list_pprev = o->o_list_next;
  // When the last element leaves, tailp has to move back to the pointer before it. Otherwise the
  // next append would write into the removed handle.
  if (o->o_list_next)
    o->o_list_next->o_list_pprev = o->o_list_pprev;
  else
    l->tailp = o->o_list_pprev;
  o->o_list_next = nullptr;
  o->o_list_pprev = OBJ_NOT_ON_LIST;
  o->o_on_list = nullptr;
  if (uint32_t* c = list_count(oc, l)) (*c)--;
}

// ---- hash --------------------------------------------------------------------------------

void obj_hash_insert(obj_cache_t* oc, obj_t* o) {
  // Versions of one oid share a bucket, since the xid plays no part in the index. With mask 1023,
  // oid 1025 lands in bucket 1. Insertion is at the head, so the latest handle inserted is met
  // first.
  obj_t** b = &oc->oc_buckets[o->o_oid & oc->oc_bucket_mask];
  o->o_hash_next = *b;
  if (*b) (*b)->o_hash_pprev = &o->o_hash_next;
  o->o_hash_pprev = b;
  *b = o;
  o->o_flags |= OBJ_F_HASHED;
}

void obj_hash_remove(obj_cache_t*, obj_t* o) {
  // The flag makes a second removal harmless. obj_cache_purge_locked depends on this: it reuses
  // o_hash_next for its own chain after unhashing, and obj_destroy calls this function again
  // later.
  if (!(o->o_flags & OBJ_F_HASHED)) return;
  *o->o_hash_pprev = o->o_hash_next;
  if (o->o_hash_next) o->o_hash_next->o_hash_pprev = o->o_hash_pprev;
  o->o_hash_next = nullptr;
  o->o_hash_pprev = nullptr;
  o->o_flags &= ~OBJ_F_HASHED;
}

// ---- creation and destruction of the cache ----------------------------------------------

int obj_cache_create(uint32_t buckets, uint32_t limit, obj_cache_t** out) {
  *out = nullptr;
  // Zero for either argument selects the default.
  if (buckets == 0) buckets = OBJ_CACHE_DEFAULT_BUCKETS;
  if (limit == 0) limit = OBJ_CACHE_DEFAULT_LIMIT;
  // The bucket of an oid is oid AND mask: the count must be a power of two.
  if (buckets & (buckets - 1)) {
    // Rounds up to the next power of two: 1000 becomes 1024. The bound on p keeps the shift from
    // overflowing, so 3000000000 ends at 1 << 30.
    uint32_t p = 1;
    while (p < buckets && p < (1u << 30)) p <<= 1;
    buckets = p;
  }
  nx_obj_register_type();
  obj_cache_t* oc = new (std::nothrow) obj_cache_t();
  if (!oc) return ORV_ENOMEM;
  oc->oc_buckets = static_cast<obj_t**>(acct_calloc(buckets, sizeof(obj_t*)));
  if (!oc->oc_buckets) {
    delete oc;
    return ORV_ENOMEM;
  }
  oc->oc_bucket_count = buckets;
  // A power of two minus one has all its low bits set, 1024 giving 1023, so the AND in the hash
  // functions reaches every bucket and stays inside the array.
  oc->oc_bucket_mask = buckets - 1;
  oc->oc_limit = limit;
  *out = oc;
  return 0;
}

// Takes every handle but the container object out of the cache (cache lock held through lk)
// and destroys them. Close callbacks run with the lock dropped, since a close may give back
// references to other cached objects (the space manager's close releases its free-queue
// trees): the handles are first unhooked and marked closing, so that such a release only
// drops the reference, and are freed once every close has run. A close that reads a handle
// in again is answered by a further round, bounded.
static void obj_cache_purge_locked(obj_cache_t* oc, Lock& lk) {
  // The container object stays usable while the others close, because reads made by a close
  // callback go through oc_nx. obj_cache_destroy removes it last.
  obj_t* keep = oc->oc_nx ? &oc->oc_nx->nx_obj : nullptr;
  for (int round = 0; round < 8; round++) {
    obj_t* victims = nullptr;  // chained through o_hash_next once unhashed
    // Unhooks one handle and pushes it on the victims chain. Handles already marked closing are
    // skipped, as another teardown has them in hand.
    auto take = [&](obj_t* o) {
      if (o == keep || (o->o_flags & OBJ_F_CLOSING)) return;
      obj_hash_remove(oc, o);
      obj_list_remove(oc, o);
      o->o_flags |= OBJ_F_CLOSING;
      o->o_hash_next = victims;
      victims = o;
    };
    // The buckets are walked first, which also finds referenced handles that are on no list. The
    // lists then give up what was not hashed. In both walks the successor is read before take,
    // which overwrites the links.
    for (uint32_t i = 0; i < oc->oc_bucket_count; i++) {
      for (obj_t* o = oc->oc_buckets[i]; o;) {
        obj_t* next = o->o_hash_next;
        take(o);
        o = next;
      }
    }
    for (obj_list_t* l : {&oc->oc_ephemeral, &oc->oc_clean_virtual, &oc->oc_clean_physical,
                          &oc->oc_dirty_virtual, &oc->oc_dirty_physical}) {
      for (obj_t* o = l->head; o;) {
        obj_t* next = o->o_list_next;
        take(o);
        o = next;
      }
    }
    if (!victims) return;
    lk.unlock();
    // Nothing is freed during this loop, so o_hash_next can still be read after a close and a
    // callback may touch other victims. obj_run_close clears o_close, so the obj_destroy below
    // does not call it a second time.
    for (obj_t* o = victims; o; o = o->o_hash_next) obj_run_close(o);
    lk.lock();
    while (victims) {
      obj_t* o = victims;
      victims = o->o_hash_next;
      o->o_hash_next = nullptr;
      obj_destroy(o);
    }
  }
}

void obj_cache_purge(obj_cache_t* oc) {
  Lock lk(oc->oc_lock);
  obj_cache_purge_locked(oc, lk);
}

void obj_cache_destroy(obj_cache_t* oc) {
  if (!oc) return;
  {
    // The inner scope gives the lock back before the cache is deleted, since the mutex is a member
    // of the object being deleted.
    Lock lk(oc->oc_lock);
    oc->oc_destroying = true;
    obj_cache_purge_locked(oc, lk);
    if (oc->oc_nx) {
      obj_t* nxo = &oc->oc_nx->nx_obj;
      // Comes after the purge because closes of other objects may still need the container. It
      // frees the memory that oc_nx lies in, hence the pointer is cleared straight after.
      obj_destroy_closing(lk, nxo);
      oc->oc_nx = nullptr;
    }
  }
  acct_free(oc->oc_buckets, (size_t)oc->oc_bucket_count * sizeof(obj_t*));
  delete oc;
}

obj_cache_stats obj_cache_get_stats(obj_cache_t* oc) {
  // All counters are read under one lock hold, so the figures belong to the same moment.
  Lock lk(oc->oc_lock);
  return {oc->oc_cached_count,     oc->oc_ephemeral_count,     oc->oc_dirty_count,
          oc->oc_phys_dirty_count, oc->oc_clean_virtual_count, oc->oc_clean_physical_count,
          oc->oc_ephemeral_blocks};
}

// ---- handles -----------------------------------------------------------------------------

static void obj_free_memory(obj_t* o) {
  uint32_t size = o->o_size, mem = o->o_mem_size;
  acct_free(o->o_buf, size);
  acct_free(o, mem);
}

// Mirrors the counting in obj_alloc. It decides by the handle's own storage class, so a caller of
// obj_alloc must set type and flags before the handle can reach obj_destroy.
static void obj_uncount(obj_cache_t* oc, obj_t* o) {
  if (obj_is_ephemeral(o)) {
    oc->oc_ephemeral_count--;
    if (obj_is_persistent(o)) oc->oc_ephemeral_blocks -= obj_blocks(oc, o->o_size);
  } else {
    oc->oc_cached_count--;
  }
}

void obj_run_close(obj_t* o) {
  obj_close_fn close = o->o_close;
  // Cleared before the call, so the callback runs at most once however many teardown steps follow.
  // A failing close is logged and the teardown goes on.
  o->o_close = nullptr;
  if (!close) return;
  int err = close(o);
  if (err)
    NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error destroying: %d\n",
                (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
}

// Frees a handle with the cache lock held by the caller. It must be unhooked before its memory
// goes. A callback still set at this point runs under the cache lock; obj_destroy_closing is the
// variant that runs it with the lock dropped.
void obj_destroy(obj_t* o) {
  obj_cache_t* oc = o->o_cache;
  obj_hash_remove(oc, o);
  obj_list_remove(oc, o);
  obj_run_close(o);
  named_rwlock_destroy(&o->o_lock);
  obj_uncount(oc, o);
  obj_free_memory(o);
}

// Expects the cache lock held through lk and returns with it held, but drops it around the close
// callback. State read from the cache before the call may therefore be out of date afterwards.
void obj_destroy_closing(Lock& lk, obj_t* o) {
  obj_cache_t* oc = o->o_cache;
  // Unhooked before the lock is dropped, so that no look-up can find the handle and take a
  // reference while its close is running.
  obj_hash_remove(oc, o);
  obj_list_remove(oc, o);
  if (o->o_close) {
    o->o_flags |= OBJ_F_CLOSING;
    lk.unlock();
    obj_run_close(o);
    lk.lock();
  }
  obj_destroy(o);
}

// Sets just the fields that must not be zero or that describe the allocation. The rest relies on
// the memory having been zeroed, as both callers do; o_lock is initialised by them separately.
static void obj_init_fields(obj_cache_t* oc, obj_t* o, uint32_t mem_size, uint32_t size,
                            void* buf) {
  o->o_cache = oc;
  o->o_mem_size = mem_size;
  o->o_size = size;
  o->o_buf = buf;
  o->o_list_pprev = OBJ_NOT_ON_LIST;
  o->o_on_list = nullptr;
  o->o_release_time = OBJ_RELEASE_TIME_NEVER;
}

// Turns a clean, unreferenced handle into a blank one, reusing both allocations. oc_cached_count
// is left alone, since one cached object replaces another. A null return tells obj_alloc to
// allocate afresh.
static obj_t* obj_recycle(obj_cache_t* oc, obj_t* o, uint32_t mem_size, uint32_t size) {
  if (o->o_mem_size != mem_size || o->o_size != size) {
    // Not reusable for this size: dropped only when the cache is at its limit.
    if (oc->oc_cached_count >= oc->oc_limit) obj_destroy(o);
    return nullptr;
  }
  obj_list_remove(oc, o);
  obj_hash_remove(oc, o);
  obj_run_close(o);
  // The lock is destroyed and the buffer pointer saved before the memset wipes the handle that
  // holds them both.
  named_rwlock_destroy(&o->o_lock);
  void* buf = o->o_buf;
  memset(buf, 0, size);
  memset(static_cast<void*>(o), 0, mem_size);
  named_rwlock_init(&o->o_lock, "object-lock");
  obj_init_fields(oc, o, mem_size, size, buf);
  return o;
}

// Allocates a handle, recycling a clean one when the cache is big enough (cache lock held).
static obj_t* obj_alloc(obj_cache_t* oc, uint32_t mem_size, uint32_t size, uint32_t type_flags) {
  // A type's private structure begins with an obj_t, so a smaller handle size could not hold the
  // common fields.
  if (mem_size < sizeof(obj_t) || size == 0) return nullptr;
  const bool ephemeral = (type_flags & OBJ_EPHEMERAL) != 0;
  // Ephemeral objects neither trigger recycling nor count towards the cached total; the candidates
  // come from the two clean lists.
  if (!ephemeral && oc->oc_cached_count >= oc->oc_recycle_floor) {
    const bool phys = (type_flags & OBJ_PHYSICAL) != 0;
    obj_list_t* same = phys ? &oc->oc_clean_physical : &oc->oc_clean_virtual;
    obj_list_t* other = phys ? &oc->oc_clean_virtual : &oc->oc_clean_physical;
    obj_t* a = same->head;
    obj_t* b = other->head;
    const int64_t now = obj_idle_clock_s();
    obj_t* pick = nullptr;
    // A handle idle for longer than OBJ_CACHE_IDLE_SECONDS is taken first, preferring the list of
    // the same storage class. Short of the limit, handles that are not idle are left alone and the
    // cache grows. At the limit the head released earlier is taken: release times 40 and 55 pick
    // the 40.
    if (a && now - a->o_release_time > OBJ_CACHE_IDLE_SECONDS)
      pick = a;
    else if (b && now - b->o_release_time > OBJ_CACHE_IDLE_SECONDS)
      pick = b;
    else if (oc->oc_cached_count >= oc->oc_limit) {
      if (a && !b)
        pick = a;
      else if (b && !a)
        pick = b;
      else if (a && b)
        pick = a->o_release_time <= b->o_release_time ? a : b;
    }
    // The limit is soft: with both clean lists empty, or with a pick of another size, a new handle
    // is allocated below.
    if (pick) {
      obj_t* r = obj_recycle(oc, pick, mem_size, size);
      if (r) return r;
    }
  }
  void* buf = acct_calloc(1, size);
  if (!buf) return nullptr;
  obj_t* o = static_cast<obj_t*>(acct_calloc(1, mem_size));
  if (!o) {
    acct_free(buf, size);
    return nullptr;
  }
  if (named_rwlock_init(&o->o_lock, "object-lock") != 0) {
    acct_free(o, mem_size);
    acct_free(buf, size);
    return nullptr;
  }
  // Counted only after every step that can fail, so the error returns above have no counter to
  // undo.
  if (ephemeral) {
    oc->oc_ephemeral_count++;
    if (!(type_flags & OBJ_NONPERSISTENT)) oc->oc_ephemeral_blocks += obj_blocks(oc, size);
  } else {
    oc->oc_cached_count++;
  }
  obj_init_fields(oc, o, mem_size, size, buf);
  return o;
}

// ---- checksums ---------------------------------------------------------------------------

int obj_checksum_verify(obj_t* o) {
  const obj_phys* h = static_cast<const obj_phys*>(o->o_buf);
  const uint8_t* b = static_cast<const uint8_t*>(o->o_buf);
  // The checksum fills the first 8 bytes and covers the rest, so a 4096-byte object is summed over
  // 4088 bytes. The size test keeps the unsigned subtraction from wrapping; an object of 8 bytes
  // or less is treated as failed.
  if (o->o_size > 8 && fletcher64_verify(b, b + 8, o->o_size - 8, 0) == 0) return 0;
  NXLOG_ERROR("failed: cksum 0x%016llx, oid 0x%llx, size %d\n", (unsigned long long)h->o_cksum,
              (unsigned long long)h->o_oid, (int)o->o_size);
  nx_t* nx = o->o_cache->oc_nx;
  // The addition is atomic because verification runs without the cache lock, possibly in several
  // threads at once.
  if (nx && nx->nx_sb) atomic_add64(&nx->nx_sb->nx_counters[NX_CNTR_OBJ_CKSUM_FAIL], 1);
  // A tolerant reader (obj_checksum_set_tolerant): counted and logged, and the object used.
  if (obj_checksum_tolerant()) return 0;
  return nx_corruption_detected();
}

void obj_checksum_set(obj_t* o) {
  nx_t* nx = o->o_cache->oc_nx;
  if (nx && nx->nx_sb) atomic_add64(&nx->nx_sb->nx_counters[NX_CNTR_OBJ_CKSUM_SET], 1);
  uint8_t* b = static_cast<uint8_t*>(o->o_buf);
  // Must follow the last change to the buffer, as any later write to bytes 8 and up makes the
  // stored sum stale.
  obj_checksum_set_phys(b, b + 8, o->o_size - 8, 0);
}

// For buffers that have no handle. The size must be at least 8, because size - 8 is unsigned.
void nx_checksum_set_phys(nx_t* nx, void* buf, uint32_t size) {
  if (nx && nx->nx_sb) atomic_add64(&nx->nx_sb->nx_counters[NX_CNTR_OBJ_CKSUM_SET], 1);
  uint8_t* b = static_cast<uint8_t*>(buf);
  obj_checksum_set_phys(b, b + 8, size - 8, 0);
}

// Writes the identity held in the handle, with the given xid, into the header. The checksum comes
// last since it covers these fields. The handle's own o_xid is not changed here.
void obj_stamp_and_checksum(obj_t* o, uint64_t xid) {
  obj_phys* h = static_cast<obj_phys*>(o->o_buf);
  h->o_type = obj_ondisk_type(o->o_type);
  h->o_subtype = o->o_subtype;
  h->o_oid = o->o_oid;
  h->o_xid = xid;
  obj_checksum_set(o);
}

// ---- reads -------------------------------------------------------------------------------

// Reads the object's blocks into its buffer and verifies the checksum (cache lock NOT held).
// *map_xid is set when the object map supplied the address (the version the header must
// carry), else left 0.
static int obj_read(obj_t* o, uint64_t oid, uint64_t xid, uint64_t* map_xid_out) {
  obj_cache_t* oc = o->o_cache;
  nx_t* nx = oc->oc_nx;
  if (!nx || !nx->nx_dev) return ORV_EINVAL;
  // Zero means the address is not known yet. The object map can supply it for virtual objects
  // alone; a physical object's address is its oid, and an ephemeral one must be given its address
  // by the caller.
  if (o->o_paddr == 0) {
    if (!obj_is_virtual(o)) {
      NXLOG_ERROR("oid 0x%llx flags 0x%x type 0x%x/0x%x non-virtual object missing paddr!\n",
                  (unsigned long long)oid, o->o_flags, o->o_type, o->o_subtype);
      return ORV_EINVAL;
    }
    uint64_t paddr = 0, map_xid = 0;
    uint32_t map_size = 0;
    int err = nx_omap().lookup(obj_space_owner(o), oid, xid, &paddr, &map_size, &map_xid);
    if (err) return err;
    // The mapping must describe a version of the size asked for.
    if (map_size != o->o_size || paddr == 0) return nx_corruption_detected();
    o->o_paddr = paddr;
    if (map_xid_out) *map_xid_out = map_xid;
  }
  // The key context belongs to the owning volume, which is why o_owner must be set before an
  // encrypted object is read.
  crypto_hash_entry* crypto =
      (o->o_type & OBJ_ENCRYPTED) ? nx_volume().crypto_context(obj_space_owner(o)) : nullptr;
  int err = dev_read(nx->nx_dev, o->o_paddr, obj_blocks(oc, o->o_size), o->o_buf, crypto);
  if (err) return err;
  // Objects without a header have no place for a checksum, so their contents are accepted as read.
  if (!(o->o_type & OBJ_NOHEADER) && obj_checksum_verify(o) != 0) {
    NXLOG_ERROR("oid 0x%llx flags 0x%x type 0x%x/0x%x paddr 0x%llx error verifying checksum\n",
                (unsigned long long)oid, o->o_flags, o->o_type, o->o_subtype,
                (unsigned long long)o->o_paddr);
    return nx_corruption_detected();
  }
  return 0;
}

static bool handle_matches(const obj_t* h, uint64_t oid, uint32_t storage, const obj_t* owner,
                           const obj_type_desc* desc) {
  // The storage class is part of the identity: a physical oid is a block address and may equal the
  // number of a virtual or ephemeral object.
  if (h->o_oid != oid || obj_storage(h) != (storage & OBJ_STORAGETYPE_MASK)) return false;
  // Ephemeral oids are unique in the container: an ephemeral object loaded with a checkpoint
  // (which has no owner yet) is the one its volume asks for.
  if (h->o_owner != owner && !((storage & OBJ_EPHEMERAL) && !h->o_owner)) return false;
  // A zero type or subtype in the descriptor accepts anything, and so does a handle whose type
  // code is zero. Without a descriptor the type is not compared.
  if (desc) {
    uint32_t code = obj_type_code(h->o_type);
    if (desc->otd_type && code != 0 && code != desc->otd_type) return false;
    if (desc->otd_subtype && h->o_subtype != desc->otd_subtype) return false;
  }
  return true;
}

// The last steps of obj_get: lock and modification (no cache lock held).
static int obj_get_finish(obj_t* o, uint32_t flags, uint64_t tx_xid, obj_t** out) {
  // Modification needs the exclusive lock, so the mode is chosen from both flags. If obj_modify
  // fails, the lock and then the reference are given back, and the caller is left with neither.
  if (flags & OBJ_GET_LOCKED)
    obj_lock(o, (flags & OBJ_GET_MODIFY) ? OBJ_LOCK_EXCLUSIVE : OBJ_LOCK_SHARED);
  if (flags & OBJ_GET_MODIFY) {
    int err = obj_modify(o, OBJ_GET_MODIFY | (flags & OBJ_GET_MOVE), tx_xid);
    if (err) {
      if (flags & OBJ_GET_LOCKED) obj_unlock(o, OBJ_LOCK_EXCLUSIVE);
      obj_release(o);
      return err;
    }
  }
  *out = o;
  return 0;
}

// Finds or reads one version of an object and returns it referenced. An xid of 0 asks for the
// newest version, another xid for the newest not above it, and OBJ_GET_EXACT_XID for that version
// itself. With versions 5, 9 and 12 cached, xid 10 selects 9, an exact 10 selects none, and 0
// selects 12. Virtual hits may still be checked against the object map.
int obj_get(obj_cache_t* oc, uint32_t flags, uint64_t oid, const obj_type_desc* desc,
            void* open_param, uint32_t size, obj_t* owner, uint64_t xid, uint64_t paddr,
            uint64_t tx_xid, obj_t** out) {
  *out = nullptr;
  if (oid == 0 || oc == nullptr) return ORV_EINVAL;
  nx_t* nx = oc->oc_nx;
  uint32_t storage = flags & OBJ_TYPE_FLAGS_MASK;
  const bool persistent = (storage & OBJ_NONPERSISTENT) == 0;
  if (!obj_type_flags_valid(storage)) return ORV_EINVAL;
  // Persistent objects may be changed only inside the current transaction.
  if ((flags & OBJ_GET_MODIFY) && persistent && !tx_xid_is_current(nx, tx_xid)) return ORV_EINVAL;
  if ((flags & OBJ_GET_MODIFY) && oc_readonly(oc)) return ORV_EROFS;
  // Settled before the look-up, because storage ends up in o_type, from which obj_read decides
  // whether to fetch a crypto context.
  if (desc && desc->otd_subtype == OBJ_TYPE_FS_ROOT_TREE && owner &&
      !(nx_volume().fs_flags(owner) & 1))
    storage |= OBJ_ENCRYPTED;
  const bool is_virtual = (storage & OBJ_STORAGETYPE_MASK) == 0;
  bool exact = (flags & OBJ_GET_EXACT_XID) != 0;
  const bool newest = xid == 0 && !exact;

  Lock lk(oc->oc_lock);
  // (the counter moves under the cache lock as other threads create objects)
  if (!(storage & OBJ_PHYSICAL) && oid >= oc->oc_next_oid) return ORV_EINVAL;
  for (;;) {
    // Worked out anew on each pass, since a pass may switch the search to an exact xid. newest
    // keeps its first value, so a version found by way of the map can still be marked newest.
    bool bounded = xid != 0 && !exact;
    obj_t* best = nullptr;
    bool restart = false;
    for (obj_t* h = oc->oc_buckets[oid & oc->oc_bucket_mask]; h; h = h->o_hash_next) {
      if (!handle_matches(h, oid, storage, owner, desc)) continue;
      if (h->o_flags & OBJ_F_READING) {
        h->o_flags |= OBJ_F_READ_WAIT;
        // Waiting releases the cache lock, and a failed read destroys the handle, so neither h nor
        // the chain can be trusted afterwards. The search starts over.
        oc->oc_cv.wait(lk);
        restart = true;
        break;
      }
      // Versions matter for virtual objects only; otherwise the first match is taken. An ephemeral
      // object loaded without an owner gets the one that asks for it.
      if (!is_virtual) {
        if (!h->o_owner && owner) h->o_owner = owner;  // (no write when nothing changes)
        best = h;
        break;
      }
      uint64_t v = obj_version(h);
      if (exact && v != xid) continue;
      if (bounded && v > xid) continue;
      if (!best || v > obj_version(best)) {
        best = h;
      } else if (v == obj_version(best)) {
        // Two handles can carry the same version, one marked older for bounded readers and one
        // live. A newest look-up prefers the live one, a bounded look-up the older one.
        bool h_older = h->o_flags & OBJ_F_OLDER, b_older = best->o_flags & OBJ_F_OLDER;
        if (newest && b_older && !h_older) best = h;
        if (bounded && !b_older && h_older) best = h;
      }
    }
    if (restart) continue;

    obj_t* h = best;
    bool force_miss = false;
    if (h && is_virtual && !exact && !(h->o_flags & (OBJ_F_NEW | OBJ_F_NEWEST))) {
      // Confirm with the object map that no newer version (within the bound) exists.
      h->o_refs++;
      lk.unlock();
      uint64_t mpaddr = 0, mxid = 0;
      uint32_t msize = 0;
      int err = nx_omap().lookup(owner ? owner : &nx->nx_obj, oid, xid, &mpaddr, &msize, &mxid);
      lk.lock();
      h->o_refs--;
      if (err == 0 && mxid > obj_version(h)) {
        // The temporary reference was not dropped through obj_release. If another holder released
        // the handle meanwhile, the count did not reach zero then, and the handle would now be
        // unreferenced and on no list, out of reach of recycling.
        if (h->o_refs == 0 && !obj_on_list(h) && !obj_is_ephemeral(h) &&
            !(h->o_flags & OBJ_F_DIRTY))
          obj_list_append(oc, obj_clean_list(oc, h), h);
        // The cached version is out of date, so the search is repeated for the version the map
        // named. With 5 cached and 9 in the map, the next pass looks for exactly 9 and, if it is
        // not cached, reads it.
        xid = mxid;
        exact = true;
        continue;
      }
      if (newest) {
        // Remembers the map's answer, so later look-ups of this handle skip the query.
        h->o_flags |= OBJ_F_NEWEST;
      } else if (bounded && !(h->o_flags & OBJ_F_OLDER)) {
        // An idle handle can simply become the older one. A handle in use must keep its role, so a
        // second one is read for the same version: with bound 10 and a referenced handle at 9, xid
        // becomes 9 and the hit is dropped.
        if (h->o_refs == 0) {
          h->o_flags |= OBJ_F_OLDER;
        } else {
          xid = obj_version(h);
          exact = true;
          force_miss = true;
        }
      }
    }

    if (h && !force_miss) {
      if (h->o_flags & OBJ_F_DELETED) return ORV_ENOENT;
      if (h->o_refs == INT32_MAX) OBJ_PANIC("Reference count overflowed for object %p!\n", h);
      // The first reference settles the handle's role and takes it off the clean list, where
      // obj_alloc could otherwise recycle it while in use. Dirty and ephemeral handles stay on
      // their lists.
      if (h->o_refs++ == 0) {
        if (newest) h->o_flags &= ~OBJ_F_OLDER;
        if (bounded) h->o_flags |= OBJ_F_OLDER;
        if (!obj_is_ephemeral(h) && !(h->o_flags & OBJ_F_DIRTY)) obj_list_remove(oc, h);
      }
      const bool older = (h->o_flags & OBJ_F_OLDER) != 0;  // (flags change under the lock)
      lk.unlock();
      // An older version is not modified in place, since bounded readers may share it. The change
      // goes to a clone, which does not inherit the older mark, and the reference on the original
      // is given back.
      if (older && (flags & OBJ_GET_MODIFY)) {
        obj_t* c = nullptr;
        int err = obj_clone(h, &c);
        obj_release(h);
        if (err) return err;
        h = c;
      }
      return obj_get_finish(h, flags, tx_xid, out);
    }

    // Miss: read the object.
    if (!desc && !(flags & OBJ_GET_RAW)) return ORV_ENOENT;
    const uint32_t bs = oc_block_size(oc);
    uint32_t osize = size ? size : (desc && desc->otd_default_size ? desc->otd_default_size : bs);
    uint32_t mem = desc && desc->otd_mem_size ? desc->otd_mem_size : (uint32_t)sizeof(obj_t);
    if (osize % bs != 0) return ORV_EINVAL;
    obj_t* o = obj_alloc(oc, mem, osize, storage);
    if (!o) return ORV_ENOMEM;
    o->o_type = (desc ? desc->otd_type : 0) | storage;
    o->o_subtype = desc ? desc->otd_subtype : 0;
    o->o_oid = oid;
    o->o_owner = owner;
    // Provisional: once the read succeeds, the xid from the header or the map replaces it.
    o->o_xid = xid;
    o->o_paddr = (storage & OBJ_PHYSICAL) ? oid : paddr;
    // The handle enters the hash marked as being read, so a concurrent look-up of the same object
    // waits for this read instead of starting its own.
    o->o_flags |= (storage & OBJ_TYPE_FLAGS_MASK) | OBJ_F_READING;
    if (bounded || force_miss) o->o_flags |= OBJ_F_OLDER;
    o->o_refs = 1;
    obj_hash_insert(oc, o);
    lk.unlock();

    uint64_t map_xid = 0;
    int err = obj_read(o, oid, xid, &map_xid);
    if (err == 0 && !(o->o_type & OBJ_NOHEADER)) {
      const obj_phys* hp = static_cast<const obj_phys*>(o->o_buf);
      bool bad = false;
      if (desc && desc->otd_type && !obj_header_type_matches(hp->o_type, desc->otd_type, storage))
        bad = true;
      if (desc && desc->otd_subtype && hp->o_subtype != desc->otd_subtype) bad = true;
      if (hp->o_oid != oid) bad = true;
      // The header must agree with what was asked for. For bound 10 a header xid of 12 is refused,
      // and if the map promised 9, a header saying 8 is refused too.
      if ((bounded || force_miss) && hp->o_xid > xid) bad = true;
      if (exact && hp->o_xid != xid) bad = true;
      if (map_xid && hp->o_xid != map_xid) bad = true;
      if (bad) err = nx_corruption_detected();
    }
    if (err == 0) {
      const obj_phys* hp = static_cast<const obj_phys*>(o->o_buf);
      // Without a header the map is the only source of the true version; if it gave none, the
      // requested xid stays.
      if (o->o_type & OBJ_NOHEADER) {
        if (map_xid) o->o_xid = map_xid;
      } else {
        o->o_xid = hp->o_xid;
        if (!desc) {
          // The type comes from the header and the caller's other flags are added. The storage
          // class bits are left to the header.
          o->o_type = hp->o_type | (storage & ~OBJ_STORAGETYPE_MASK);
          o->o_subtype = hp->o_subtype;
        } else if (!desc->otd_subtype) {
          o->o_subtype = hp->o_subtype;
        }
      }
      if (desc && !(flags & OBJ_GET_RAW) && desc->otd_open) {
        err = desc->otd_open(o, open_param);
      }
      // Set only after the open succeeded, so a failed open is not followed by a close.
      if (err == 0 && desc && !(flags & OBJ_GET_RAW)) o->o_close = desc->otd_close;
    }
    lk.lock();
    if (err) {
      o->o_close = nullptr;
      // The handle is freed before the waiters wake. They search the bucket again without touching
      // the old pointer, and may try the read themselves.
      obj_destroy(o);
      oc->oc_cv.notify_all();
      return err;
    }
    if (newest && is_virtual) o->o_flags |= OBJ_F_NEWEST;
    // A raw handle skipped its open hook, so it keeps the reading mark: matching look-ups wait
    // rather than share it, and it is destroyed on release instead of being cached.
    if (!(flags & OBJ_GET_RAW)) {
      o->o_flags &= ~(OBJ_F_READING | OBJ_F_READ_WAIT);
    } else {
      o->o_flags |= OBJ_F_DESTROY_ON_RELEASE;
    }
    oc->oc_cv.notify_all();
    lk.unlock();
    return obj_get_finish(o, flags, tx_xid, out);
  }
}

// ---- creation ----------------------------------------------------------------------------

static int obj_create_internal(obj_cache_t* oc, uint32_t type_flags, uint64_t oid,
                               const obj_type_desc* desc, void* param, uint32_t size, obj_t* owner,
                               uint64_t tx_xid, bool bootstrap, obj_t** out) {
  *out = nullptr;
  // Creation checks its arguments, obtains space, allocates the handle, stamps the header, runs
  // the init and open hooks, and only then enters the object in the hash. Errors after the space
  // step undo it through give_back.
  if (!oc || !desc || (desc->otd_mem_size && desc->otd_mem_size < sizeof(obj_t))) return ORV_EINVAL;
  nx_t* nx = oc->oc_nx;
  const uint32_t mem = desc->otd_mem_size ? desc->otd_mem_size : (uint32_t)sizeof(obj_t);
  if (size == 0) size = desc->otd_default_size;
  if (size == 0) return ORV_EINVAL;
  // Bootstrap creation works before a container exists, so it skips the block-size, read-only and
  // transaction checks and takes no space.
  if (!bootstrap && (!nx || size % oc_block_size(oc) != 0)) return ORV_EINVAL;
  uint32_t storage = type_flags & OBJ_TYPE_FLAGS_MASK;
  if (desc->otd_subtype == OBJ_TYPE_FS_ROOT_TREE && owner && !(nx_volume().fs_flags(owner) & 1))
    storage |= OBJ_ENCRYPTED;
  if (!obj_type_flags_valid(storage)) return ORV_EINVAL;
  const bool persistent = (storage & OBJ_NONPERSISTENT) == 0;
  if (!bootstrap && persistent) {
    if (oc_readonly(oc)) return ORV_EROFS;
    if (!tx_xid_is_current(nx, tx_xid)) return ORV_EINVAL;
  }
  const bool phys = (storage & OBJ_PHYSICAL) != 0;
  const bool virt = (storage & OBJ_STORAGETYPE_MASK) == 0;
  uint32_t nblocks = bootstrap ? 1 : obj_blocks(oc, size);
  obj_t* space_owner = owner ? owner : (nx ? &nx->nx_obj : nullptr);
  uint64_t allocated = 0;
  bool reserved = false;
  // A physical object needs a real block at once, because that address becomes its oid. A virtual
  // object just reserves room and gets no address here. Ephemeral objects, and physical ones with
  // a given oid, take nothing.
  if (!bootstrap && phys && oid == 0) {
    uint64_t start = 0;
    int err = nx_space().alloc(space_owner, 0, nblocks, tx_xid, &start, nullptr);
    if (err) {
      NXLOG_ERROR("flags 0x%x type 0x%x/0x%x error allocating new physical location %d\n", storage,
                  desc->otd_type, desc->otd_subtype, err);
      return err;
    }
    allocated = start;
  } else if (!bootstrap && virt) {
    int err = nx_space().reserve(space_owner, nblocks, tx_xid);
    if (err) {
      NXLOG_ERROR("flags 0x%x type 0x%x/0x%x error reserving %d blocks of space: %d\n", storage,
                  desc->otd_type, desc->otd_subtype, (int)nblocks, err);
      return err;
    }
    reserved = true;
  }
  // At most one of the two was obtained. Both call sites drop the cache lock first, so the space
  // manager is not entered with it held.
  auto give_back = [&]() {
    if (allocated) nx_space().free(space_owner, allocated, nblocks, tx_xid);
    if (reserved) nx_space().unreserve(space_owner, nblocks);
  };

  Lock lk(oc->oc_lock);
  obj_t* o = obj_alloc(oc, mem, size, storage);
  if (!o) {
    lk.unlock();
    give_back();
    return ORV_ENOMEM;
  }
  o->o_flags |= storage | OBJ_F_NEW;
  // The reserved mark tells obj_cache_remove_reverted_fs_objects which blocks to hand back. A new
  // virtual object is also its newest version, so obj_get need not ask the map.
  if (virt) o->o_flags |= OBJ_F_RESERVED | OBJ_F_NEWEST;
  o->o_type = desc->otd_type | storage;
  o->o_subtype = desc->otd_subtype;
  o->o_owner = owner;
  o->o_xid = tx_xid;
  o->o_dirty_xid = 0;
  if (phys) {
    o->o_oid = oid ? oid : allocated;
    o->o_paddr = o->o_oid;
  } else {
    if (oid) {
      o->o_oid = oid;
    } else {
      // The counter is advanced under the cache lock, so two creators cannot draw the same oid.
      o->o_oid = oc->oc_next_oid++;
    }
  }
  // Stamped before the init hook runs, so the hook finds the header filled in. No checksum is set
  // at this stage.
  if (!(storage & OBJ_NOHEADER)) {
    obj_phys* h = static_cast<obj_phys*>(o->o_buf);
    h->o_type = obj_ondisk_type(o->o_type);
    h->o_subtype = o->o_subtype;
    h->o_oid = o->o_oid;
    h->o_xid = o->o_xid;
  }
  o->o_refs = 1;
  lk.unlock();

  int err = 0;
  // The hooks run without the cache lock. That is possible because the handle is not hashed yet
  // and no other thread can find it.
  if (desc->otd_init) err = desc->otd_init(o->o_buf, size, param);
  if (err == 0 && desc->otd_open) err = desc->otd_open(o, param);
  lk.lock();
  if (err) {
    obj_destroy(o);
    lk.unlock();
    give_back();
    return err;
  }
  // Left unset until both hooks succeeded, so the obj_destroy on the error path above does not
  // call a close for an object that was not opened.
  o->o_close = desc->otd_close;
  obj_hash_insert(oc, o);
  if (obj_is_ephemeral(o)) obj_list_append(oc, &oc->oc_ephemeral, o);
  lk.unlock();
  if (type_flags & OBJ_CREATE_LOCKED) obj_lock(o, OBJ_LOCK_EXCLUSIVE);
  *out = o;
  return 0;
}

int obj_create(obj_cache_t* oc, uint32_t type_flags, uint64_t oid, const obj_type_desc* desc,
               void* param, uint32_t size, obj_t* owner, uint64_t tx_xid, obj_t** out) {
  return obj_create_internal(oc, type_flags, oid, desc, param, size, owner, tx_xid, false, out);
}

int obj_create_bootstrap(obj_cache_t* oc, uint32_t type_flags, uint64_t oid,
                         const obj_type_desc* desc, void* param, uint32_t size, obj_t* owner,
                         uint64_t xid, obj_t** out) {
  // Kept so that oc_block_size has an answer while there is no superblock.
  if (oc && size) oc->oc_block_size = size;
  return obj_create_internal(oc, type_flags, oid, desc, param, size, owner, xid, true, out);
}

int obj_load_ephemeral(obj_cache_t* oc, uint32_t type_flags, uint64_t oid,
                       const obj_type_desc* desc, uint32_t size, uint64_t paddr, uint64_t xid,
                       obj_t** out) {
  *out = nullptr;
  if (!oc || !desc) return ORV_EINVAL;
  if (size == 0) size = desc->otd_default_size;
  const uint32_t bs = oc_block_size(oc);
  const uint32_t mem = desc->otd_mem_size ? desc->otd_mem_size : (uint32_t)sizeof(obj_t);
  if (size == 0 || size % bs != 0 || mem < sizeof(obj_t)) return ORV_EINVAL;
  // The caller's flags are forced to ephemeral. A paddr of 0 therefore fails in obj_read, which
  // consults the map for virtual objects only.
  uint32_t storage = (type_flags & OBJ_TYPE_FLAGS_MASK) | OBJ_EPHEMERAL;
  Lock lk(oc->oc_lock);
  obj_t* o = obj_alloc(oc, mem, size, storage);
  if (!o) return ORV_ENOMEM;
  o->o_type = desc->otd_type | storage;
  o->o_subtype = desc->otd_subtype;
  o->o_oid = oid;
  o->o_xid = xid;
  o->o_paddr = paddr;
  // The storage class has to be in the flags before any failure, since obj_destroy uses it to pick
  // the counter to lower.
  o->o_flags |= storage & (OBJ_EPHEMERAL | OBJ_NOHEADER | OBJ_ENCRYPTED);
  lk.unlock();
  int err = obj_read(o, oid, xid, nullptr);
  // A checkpoint names one exact version, so type, subtype, oid and xid must all be equal, with no
  // bound as in obj_get. Encrypted and headerless objects skip the comparison.
  if (err == 0 && !(storage & (OBJ_ENCRYPTED | OBJ_NOHEADER))) {
    const obj_phys* h = static_cast<const obj_phys*>(o->o_buf);
    if (h->o_type != obj_ondisk_type(o->o_type) || h->o_subtype != o->o_subtype ||
        h->o_oid != oid || h->o_xid != xid)
      err = nx_corruption_detected();
  }
  if (err == 0 && desc->otd_open) err = desc->otd_open(o, nullptr);
  lk.lock();
  if (err) {
    obj_destroy(o);
    return err;
  }
  o->o_close = desc->otd_close;
  // Hashed only after a complete load, so other threads do not see it half read. The owner stays
  // null until obj_get is called with one.
  o->o_refs = 1;
  obj_hash_insert(oc, o);
  obj_list_append(oc, &oc->oc_ephemeral, o);
  *out = o;
  return 0;
}

// Makes a second handle for the same oid and version, with its own buffer, lock and single
// reference. The caller must hold a reference on src, which keeps it alive during the copy.
int obj_clone(obj_t* src, obj_t** out) {
  *out = nullptr;
  obj_cache_t* oc = src->o_cache;
  Lock lk(oc->oc_lock);
  obj_t* o = obj_alloc(oc, src->o_mem_size, src->o_size, src->o_type);
  if (!o) return ORV_ENOMEM;
  memcpy(o->o_buf, src->o_buf, src->o_size);
  // Only the private part behind obj_t is copied whole. Copying the common part would duplicate
  // the lock, the list and hash links and the reference count, which belong to the source.
  if (src->o_mem_size > sizeof(obj_t))
    memcpy(reinterpret_cast<uint8_t*>(o) + sizeof(obj_t),
           reinterpret_cast<const uint8_t*>(src) + sizeof(obj_t), src->o_mem_size - sizeof(obj_t));
  o->o_type = src->o_type;
  o->o_subtype = src->o_subtype;
  o->o_owner = src->o_owner;
  o->o_oid = src->o_oid;
  o->o_xid = src->o_xid;
  o->o_paddr = src->o_paddr;
  // Dirty, older and reserved marks are left behind: the clone is on no dirty list and holds no
  // reservation of its own. obj_get needs it free of the older mark to modify it.
  o->o_flags |= (src->o_flags & OBJ_F_NEWEST) | (src->o_type & OBJ_TYPE_FLAGS_MASK);
  o->o_refs = 1;
  obj_hash_insert(oc, o);
  if (obj_is_ephemeral(o)) obj_list_append(oc, &oc->oc_ephemeral, o);
  lk.unlock();
  obj_type_desc d;
  // The open hook runs again for the clone, after the private part was copied. A type without a
  // registered descriptor or open hook gets no close callback either.
  if (obj_type_desc_lookup(o->o_type, nullptr, &d) == 0 && d.otd_open) {
    int err = d.otd_open(o, nullptr);
    if (err) {
      lk.lock();
      obj_destroy(o);
      return err;
    }
    o->o_close = d.otd_close;
  }
  *out = o;
  return 0;
}

// ---- references, locks, holds ------------------------------------------------------------

void obj_retain(obj_t* o) {
  // The caller must already hold a reference. Raising the count from zero here would leave the
  // handle on the clean list, from which obj_get removes it on a first reference.
  Lock lk(o->o_cache->oc_lock);
  if (o->o_refs == INT32_MAX) OBJ_PANIC("Reference count overflowed for object %p!\n", o);
  o->o_refs++;
}

// Blocks until the lock is granted and panics if the rwlock call fails, so a caller with a valid
// mode need not check. An invalid mode is logged and takes no lock.
void obj_lock(obj_t* o, uint32_t mode) {
  int err;
  if (mode == OBJ_LOCK_SHARED) {
    if ((err = pthread_rwlock_rdlock(&o->o_lock)) != 0)
      OBJ_PANIC("%s:%d: rw-lock-read failed %d\n", __FILE__, __LINE__, err);
  } else if (mode == OBJ_LOCK_EXCLUSIVE) {
    if ((err = pthread_rwlock_wrlock(&o->o_lock)) != 0)
      OBJ_PANIC("%s:%d: rw-lock-write failed %d\n", __FILE__, __LINE__, err);
  } else {
    NXLOG_ERROR("invalid flags: 0x%x\n", mode);
  }
}

void obj_unlock(obj_t* o, uint32_t mode) {
  // An invalid mode leaves the lock as it is. The two valid modes differ only in the panic text,
  // as one pthread call releases both kinds.
  if (mode != OBJ_LOCK_SHARED && mode != OBJ_LOCK_EXCLUSIVE) {
    NXLOG_ERROR("invalid flags: 0x%x\n", mode);
    return;
  }
  int err = pthread_rwlock_unlock(&o->o_lock);
  if (err)
    OBJ_PANIC("%s:%d: %s failed %d\n", __FILE__, __LINE__,
              mode == OBJ_LOCK_SHARED ? "rw-lock-read" : "rw-lock-write", err);
}

void obj_set_destroy_on_release(obj_t* o) {
  Lock lk(o->o_cache->oc_lock);
  // Only marks the handle; the destruction is left to the release.
  o->o_flags |= OBJ_F_DESTROY_ON_RELEASE;
}

void obj_cache_evict(obj_cache_t* oc, obj_t* owner, uint64_t oid, uint64_t xid) {
  obj_t* o = nullptr;
  // Asks for the exact version with no descriptor, so a cached handle is referenced and an
  // uncached one ends in ORV_ENOENT. The flag is set while that reference is held, and giving it
  // back lets the destruction happen.
  if (obj_get(oc, OBJ_GET_EXACT_XID, oid, nullptr, nullptr, 0, owner, xid, 0, 0, &o) == 0) {
    obj_set_destroy_on_release(o);
    obj_release(o);
  }
}

int obj_ephemeral_hold(obj_t* o) {
  Lock lk(o->o_cache->oc_lock);
  if (!obj_is_ephemeral(o)) return nx_corruption_detected();
  // There is one hold per object, not a count: a second caller gets ORV_EBUSY and no reference.
  if (o->o_flags & OBJ_F_HELD) return ORV_EBUSY;
  o->o_flags |= OBJ_F_HELD;
  o->o_refs++;
  return 0;
}

int obj_ephemeral_unhold(obj_t* o) {
  {
    Lock lk(o->o_cache->oc_lock);
    if (!obj_is_ephemeral(o)) return nx_corruption_detected();
    if (!(o->o_flags & OBJ_F_HELD)) return ORV_EINVAL;
    // A destruction put off because of the hold is turned into one on release, before the hold's
    // own reference is dropped below. The inner scope ends first, so obj_release is called without
    // the cache lock.
    if (o->o_flags & OBJ_F_DESTROY_ON_UNHOLD) o->o_flags |= OBJ_F_DESTROY_ON_RELEASE;
    o->o_flags &= ~(OBJ_F_HELD | OBJ_F_DESTROY_ON_UNHOLD);
  }
  obj_release(o);
  return 0;
}

void obj_cache_remove_reverted_fs_objects(obj_cache_t* oc, obj_t* fs, uint64_t first_xid,
                                          uint64_t last_xid) {
  NXLOG_INFO("removing reverted fs objects for fs %lld: %lld - %lld\n",
             fs ? (long long)fs->o_oid : 0LL, (long long)first_xid, (long long)last_xid);
  uint64_t unreserve = 0;
  Lock lk(oc->oc_lock);
  for (uint32_t i = 0; i < oc->oc_bucket_count; i++) {
    obj_t* o = oc->oc_buckets[i];
    while (o) {
      // Read first, as the handle may be freed or unhashed below.
      obj_t* next = o->o_hash_next;
      uint64_t v = obj_version(o);
      // Both ends of the range belong to it: 10 to 12 removes versions 10, 11 and 12 and keeps 9
      // and 13. Physical and ephemeral objects stay, and so does the volume object itself.
      if (o != fs && o->o_owner == fs && obj_is_virtual(o) && v >= first_xid && v <= last_xid) {
        if (o->o_flags & OBJ_F_DIRTY)
          NXLOG_ERROR("danger: oid %lld type 0x%x/0x%x flags 0x%x xid %lld refs %d - is dirty\n",
                      (long long)o->o_oid, o->o_type, o->o_subtype, o->o_flags, (long long)v,
                      o->o_refs);
        if (o->o_refs) {
          NXLOG_ERROR("danger: oid %lld type 0x%x/0x%x flags 0x%x xid %lld refs %d - has refs\n",
                      (long long)o->o_oid, o->o_type, o->o_subtype, o->o_flags, (long long)v,
                      o->o_refs);
          // A handle in use cannot be freed here. Taking it out of the hash hides it from new
          // look-ups, and the flag has it destroyed on release.
          obj_hash_remove(oc, o);
          o->o_flags |= OBJ_F_DESTROY_ON_RELEASE;
        } else {
          // Counted before obj_destroy frees the handle that holds the size. The total is handed
          // back in one call after the cache lock is dropped.
          if (o->o_flags & OBJ_F_RESERVED) unreserve += obj_blocks(oc, o->o_size);
          obj_destroy(o);
        }
      }
      o = next;
    }
  }
  lk.unlock();
  if (unreserve) {
    NXLOG_INFO("unreserving %lld blocks for reverted fs objects for fs %lld\n",
               (long long)unreserve, fs ? (long long)fs->o_oid : 0LL);
    int err = nx_space().unreserve(fs, unreserve);
    if (err) NXLOG_ERROR("error unreserving space, %lld blocks: %d\n", (long long)unreserve, err);
  }
}

// ---- accessors ---------------------------------------------------------------------------

uint64_t obj_get_oid(const obj_t* o) { return o->o_oid; }
// The flag bits kept in o_type are masked off here; obj_get_type_and_flags returns them too.
uint32_t obj_get_type(const obj_t* o) { return o->o_type & OBJ_TYPE_MASK; }
uint32_t obj_get_type_and_flags(const obj_t* o) { return o->o_type; }
uint32_t obj_get_subtype(const obj_t* o) { return o->o_subtype; }
uint32_t obj_get_subtype_code(const obj_t* o) { return o->o_subtype & OBJ_TYPE_MASK; }
uint32_t obj_get_size(const obj_t* o) { return o->o_size; }
// Goes through obj_version, the same value obj_get compares when it selects a version.
uint64_t obj_get_xid(const obj_t* o) { return obj_version(o); }
