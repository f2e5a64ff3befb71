/*
 * Carries a cached object from its first change to disk, or to its deletion. obj_modify secures
 * space or a new address for the current transaction, obj_dirty puts the handle on a dirty list,
 * and the flush functions take it off, call obj_write and settle its flags and list again. A
 * physical object's oid is its address, while a virtual one is found through an object map. Flags,
 * lists and counters change under oc_lock, which is not held across calls to the space manager,
 * the object map or the device.
 */
#include "container/core/obj_write.h"

#include <algorithm>
#include <mutex>

#include "container/core/corruption.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache_internal.h"
#include "container/core/peer_ops.h"
#include "container/core/tx_mgr.h"
#include "platform/base/errors.h"

using Lock = std::unique_lock<std::mutex>;

namespace {

bool obj_is_encrypted_fs_tree(const obj_t* o) {
  return (o->o_type & OBJ_ENCRYPTED) && (o->o_subtype & OBJ_TYPE_MASK) == OBJ_TYPE_FS_ROOT_TREE;
}

// A pending new address wins over the current one; 0 means that the handle knows no address, as
// for a virtual object not yet looked up.
uint64_t obj_target_paddr(const obj_t* o) { return o->o_new_paddr ? o->o_new_paddr : o->o_paddr; }

// The object-map flags of a virtual object's mapping.
uint32_t obj_omap_flags(const obj_t* o) {
  uint32_t f = 0;
  if (o->o_type & OBJ_ENCRYPTED) f |= 0x4;
  if (o->o_type & OBJ_NOHEADER) f |= 0x8;
  return f;
}

}  // namespace

// ---- modification and dirtying -----------------------------------------------------------

void obj_dirty_locked(obj_t* o, uint64_t xid, uint64_t paddr) {
  // The caller must hold oc_lock. A wrong transaction id on a persistent object is logged and the
  // dirtying goes on, whereas a deleted object panics.
  obj_cache_t* oc = o->o_cache;
  if (o->o_flags & OBJ_F_DELETED)
    OBJ_PANIC("deleted object @ %p can not be dirtied!! (flags: 0x%x)\n", (void*)o, o->o_flags);
  if (obj_is_persistent(o) && !tx_xid_is_current(oc->oc_nx, xid))
    NXLOG_ERROR("oid 0x%llx flags 0x%x type 0x%x/0x%x bad dirty xid: 0x%llx\n",
                (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype,
                (unsigned long long)xid);
  // DIRTY stays set while a write runs, so this branch covers both a repeated call, which changes
  // nothing, and a change made during a write. The latter is marked so that obj_flush_outcome
  // queues the handle again instead of making it clean.
  if (o->o_flags & OBJ_F_DIRTY) {
    if (o->o_flags & OBJ_F_WRITING) {
      o->o_flags |= OBJ_F_CHANGED_DURING_WRITE;
      o->o_dirty_xid = xid;
    }
    return;
  }
  o->o_flags |= OBJ_F_DIRTY;
  if (o->o_new_paddr == 0 && paddr != 0) {
    o->o_new_paddr = paddr;
    // The oid of a physical object is its address, so a move from block 100 to 200 makes the oid
    // 200. The handle leaves the hash under the old oid and returns under the new one.
    if (obj_is_physical(o) && o->o_oid != paddr) {
      obj_hash_remove(oc, o);
      o->o_oid = paddr;
      obj_hash_insert(oc, o);
    }
  }
  o->o_dirty_xid = xid;
  if (obj_is_ephemeral(o)) return;
  if (obj_on_list(o)) {
    NXLOG_ERROR("oid 0x%llx flags 0x%x type 0x%x/0x%x dirty object on the free list?!\n",
                (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype);
    obj_list_remove(oc, o);
  }
  obj_list_append(oc, obj_dirty_list(oc, o), o);
}

void obj_dirty(obj_t* o, uint64_t xid, uint64_t paddr) {
  obj_cache_t* oc = o->o_cache;
  {
    Lock lk(oc->oc_lock);
    // A physical object of an older transaction must not be written where a checkpoint may
    // still find it: without a new address it is moved now.
    bool must_move = obj_is_physical(o) && obj_is_persistent(o) && paddr == 0 &&
                     o->o_new_paddr == 0 && !(o->o_flags & OBJ_F_DIRTY) && o->o_xid != xid &&
                     !(o->o_flags & OBJ_F_NEW);
    if (!must_move) {
      obj_dirty_locked(o, xid, paddr);
      return;
    }
  }
  // oc_lock is free again here, as it must be: obj_modify locks it itself and std::mutex is not
  // recursive.
  int err = obj_modify(o, OBJ_GET_MODIFY | OBJ_GET_MOVE, xid);
  if (err)
    NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error allocating new location %d\n",
                (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
}

// Prepares an object for a change in transaction tx_xid. A virtual object gets a space reservation
// that obj_write later turns into an allocation. A physical one is moved if necessary and dirtied
// here, provided OBJ_GET_MOVE is given. For the rest, the checks are all that happens.
int obj_modify(obj_t* o, uint32_t flags, uint64_t tx_xid) {
  obj_cache_t* oc = o->o_cache;
  nx_t* nx = oc->oc_nx;
  if (obj_is_persistent(o)) {
    if (oc_readonly(oc)) return ORV_EROFS;
    if (!tx_xid_is_current(nx, tx_xid)) return ORV_EINVAL;
  }
  if ((o->o_type & OBJ_ENCRYPTED) && o->o_owner && nx_volume().is_unmounting(o->o_owner))
    OBJ_PANIC("can't modify o %p on unmounted fs %p\n", (void*)o, (void*)o->o_owner);
  const uint32_t n = obj_blocks(oc, o->o_size);
  if (obj_is_virtual(o)) {
    {
      Lock lk(oc->oc_lock);
      // With o_xid equal to tx_xid the object already has a version in this transaction, which
      // obj_write overwrites in place, so no new blocks are needed. RESERVED is set before the
      // lock is dropped so that a second caller does not reserve again; a failed reservation
      // clears it.
      if ((o->o_flags & OBJ_F_RESERVED) || o->o_xid == tx_xid) return 0;
      o->o_flags |= OBJ_F_RESERVED;
    }
    int err = nx_space().reserve(obj_space_owner(o), n, tx_xid);
    if (err) {
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error reserving %d blocks of space: %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, (int)n, err);
      Lock lk(oc->oc_lock);
      o->o_flags &= ~OBJ_F_RESERVED;
      return err;
    }
    return 0;
  }
  if (obj_is_physical(o) && (flags & OBJ_GET_MOVE)) {
    Lock lk(oc->oc_lock);
    if (o->o_flags & OBJ_F_DIRTY) return 0;
    if (o->o_new_paddr == 0 && o->o_xid != tx_xid && !(o->o_flags & OBJ_F_NEW)) {
      lk.unlock();
      uint64_t start = 0;
      int err = nx_space().alloc(obj_space_owner(o), 0, n, tx_xid, &start, nullptr);
      if (err) {
        NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error allocating new location %d\n",
                    (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
        return err;
      }
      lk.lock();
      // o_paddr holds the old address until obj_write adopts o_new_paddr. The old blocks are freed
      // last, once the handle has its new address, and a failed allocation leaves the object as it
      // was.
      uint64_t old = o->o_paddr;
      obj_dirty_locked(o, tx_xid, start);
      lk.unlock();
      err = nx_space().free(obj_space_owner(o), old, n, tx_xid);
      if (err) {
        NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error freeing old space @ %llx: %d\n",
                    (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype,
                    (unsigned long long)old, err);
        return err;
      }
      return 0;
    }
    obj_dirty_locked(o, tx_xid, obj_target_paddr(o));
  }
  return 0;
}

int obj_set_persistent(obj_t* o, bool persistent) {
  obj_cache_t* oc = o->o_cache;
  Lock lk(oc->oc_lock);
  if (!obj_is_ephemeral(o)) return ORV_EINVAL;
  const bool is_persistent = obj_is_persistent(o);
  // oc_ephemeral_blocks rises when an object becomes persistent and falls when it ceases to be.
  // The OBJ_NONPERSISTENT bit is kept in both o_type and o_flags, and the two must change
  // together. Asking for the present state changes nothing and returns 0.
  if (persistent && !is_persistent) {
    oc->oc_ephemeral_blocks += obj_blocks(oc, o->o_size);
    o->o_type &= ~OBJ_NONPERSISTENT;
    o->o_flags &= ~OBJ_NONPERSISTENT;
  } else if (!persistent && is_persistent) {
    oc->oc_ephemeral_blocks -= obj_blocks(oc, o->o_size);
    o->o_type |= OBJ_NONPERSISTENT;
    o->o_flags |= OBJ_NONPERSISTENT;
  }
  return 0;
}

// ---- writing -----------------------------------------------------------------------------

int obj_write(obj_t* o) {
  // Must be entered without oc_lock, which it takes for short stretches. It finds the target,
  // gives a virtual object new blocks and a mapping if needed, stamps, writes, updates the handle
  // and then drops the old mapping. Clearing DIRTY or queueing again is left to obj_flush_outcome.
  obj_cache_t* oc = o->o_cache;
  nx_t* nx = oc->oc_nx;
  if (oc_readonly(oc)) return ORV_EROFS;
  if ((o->o_type & OBJ_ENCRYPTED) && o->o_owner) {
    if (o->o_flags & OBJ_F_WRITE_FAILED) {
      NXLOG_INFO("obj %lld previously failed to be written for fs %p.  returning EIO\n",
                 (long long)o->o_oid, (void*)o->o_owner);
      return ORV_EIO;
    }
    if (nx_volume().is_unmounting(o->o_owner))
      OBJ_PANIC("can not write an object for a fs that is unmounted! (velk %p o %p)\n",
                (void*)o->o_owner, (void*)o);
  }
  const uint32_t n = obj_blocks(oc, o->o_size);
  obj_t* owner = obj_space_owner(o);
  uint64_t target = obj_target_paddr(o);
  uint64_t old_paddr = 0, old_xid = 0;
  bool new_location = false;
  if (target == 0 && !(o->o_flags & OBJ_F_NEW)) {
    if (!obj_is_virtual(o)) {
      NXLOG_ERROR("oid 0x%llx flags 0x%x type 0x%x/0x%x non-virtual object missing paddr!\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype);
      return ORV_EINVAL;
    }
    uint32_t sz = 0;
    int err = nx_omap().lookup(owner, o->o_oid, o->o_xid, &target, &sz, nullptr);
    if (err) {
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error getting mapping to write %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
      return err;
    }
    o->o_paddr = target;
  }
  if (obj_is_virtual(o)) {
    // A version from an older transaction is not overwritten. Say o_xid is 7 at block 100 and the
    // change belongs to transaction 8: new blocks, say at 200, are mapped under xid 8, and the
    // mapping for 7 is deleted at the end. A second write in transaction 8 finds both xids equal
    // and reuses 200. A target of 0 means a new object without blocks.
    if (o->o_dirty_xid != o->o_xid && target != 0) {
      old_paddr = target;
      old_xid = o->o_xid;
      new_location = true;
    } else if (target == 0) {
      new_location = true;
    }
  }
  if (new_location) {
    uint64_t start = 0;
    uint32_t aflags = (o->o_flags & OBJ_F_RESERVED) ? SPACEMAN_ALLOC_RESERVED : 0;
    int err = nx_space().alloc(owner, aflags, n, o->o_dirty_xid, &start, nullptr);
    if (err) {
      NXLOG_ERROR(
          "oid %lld flags 0x%x type 0x%x/0x%x xid %lld (cur xid %lld) error allocating space to "
          "write %d; blkcount %d (o_size_phys %d) paddr %lld\n",
          (long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, (long long)o->o_dirty_xid,
          (long long)o->o_xid, err, (int)n, (int)o->o_size, (long long)target);
      return err;
    }
    err = nx_omap().set(owner, o->o_oid, o->o_dirty_xid, start, o->o_size, obj_omap_flags(o),
                        o->o_dirty_xid);
    if (err) {
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error setting mapping for write %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
      // Without a mapping nothing would lead to the new blocks, so they are given back.
      // WRITE_FAILED makes later writes of an encrypted object with an owner stop at the top with
      // ORV_EIO.
      int e2 = nx_space().free(owner, start, n, o->o_dirty_xid);
      if (e2)
        NXLOG_ERROR(
            "oid %llx flags 0x%x type 0x%x/0x%x error reverting space allocation %d, blkcount "
            "%d\n",
            (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, e2, (int)n);
      Lock lk(oc->oc_lock);
      o->o_flags &= ~OBJ_F_RESERVED;
      o->o_flags |= OBJ_F_WRITE_FAILED;
      return err;
    }
    Lock lk(oc->oc_lock);
    // The allocation has used up the reservation; a flag left set could make obj_release hand it
    // back again.
    o->o_flags &= ~OBJ_F_RESERVED;
    o->o_paddr = start;
    target = start;
  }
  // Read once before the device write: obj_dirty_locked can put a newer xid into o_dirty_xid
  // meanwhile, and the stamped header and o_xid must name the same transaction.
  uint64_t dirty_xid = o->o_dirty_xid;
  if (!(o->o_type & OBJ_NOHEADER)) obj_stamp_and_checksum(o, dirty_xid);
  crypto_hash_entry* crypto =
      (o->o_type & OBJ_ENCRYPTED) ? nx_volume().crypto_context(owner) : nullptr;
  int err = dev_write(nx->nx_dev, target, n, o->o_buf, crypto);
  if (err) return err;
  {
    Lock lk(oc->oc_lock);
    o->o_flags &= ~OBJ_F_NEW;
    o->o_xid = dirty_xid;
    // After a change during the write, o_dirty_xid and o_new_paddr are kept because the next write
    // needs them.
    if (!(o->o_flags & OBJ_F_CHANGED_DURING_WRITE)) {
      o->o_dirty_xid = 0;
      if (o->o_new_paddr) {
        o->o_paddr = o->o_new_paddr;
        o->o_new_paddr = 0;
      }
    }
  }
  // The old mapping goes after the new version is written, so a failed write does not remove it.
  // The flags argument is 0, not 0x1, because the object lives on under its newer xid. A failure
  // here is logged and the write still counts as done.
  if (old_paddr) {
    err = nx_omap().del(owner, o->o_oid, old_xid, old_paddr, o->o_size, 0, dirty_xid);
    if (err)
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error deleting old mapping %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
  }
  return 0;
}

// ---- release -----------------------------------------------------------------------------

void obj_release(obj_t* o) {
  obj_cache_t* oc = o->o_cache;
  Lock lk(oc->oc_lock);
  if (o->o_refs <= 0) OBJ_PANIC("release of object %p without a reference\n", (void*)o);
  if (--o->o_refs > 0) return;
  // A handle the cache is destroying (its close or another's runs now) is freed by the cache.
  if (o->o_flags & OBJ_F_CLOSING) return;
  if (obj_is_ephemeral(o)) {
    if (o->o_flags & OBJ_F_DESTROY_ON_RELEASE) {
      if (oc->oc_nx && o == &oc->oc_nx->nx_obj) return;
      obj_destroy_closing(lk, o);
      oc->oc_cv.notify_all();
    }
    return;
  }
  uint64_t unreserve = 0;
  obj_t* unreserve_owner = nullptr;
  // A reservation has no further use if the object is not dirty or is about to be destroyed;
  // otherwise it is kept for obj_write.
  if ((o->o_flags & OBJ_F_RESERVED) &&
      (!(o->o_flags & OBJ_F_DIRTY) || (o->o_flags & OBJ_F_DESTROY_ON_RELEASE))) {
    o->o_flags &= ~OBJ_F_RESERVED;
    unreserve = obj_blocks(oc, o->o_size);
    unreserve_owner = obj_space_owner(o);
  }
  bool maybe_flush = (o->o_flags & OBJ_F_DIRTY) && !oc->oc_flushing;
  uint32_t mf_flags = obj_is_physical(o) ? 1 : 0;
  // Copied now because the handle may be gone after obj_destroy_closing, and the message below
  // still needs these values.
  const unsigned long long oid = o->o_oid;
  const uint32_t oflags = o->o_flags, otype = o->o_type, osubtype = o->o_subtype;
  if (o->o_flags & OBJ_F_DESTROY_ON_RELEASE) {
    if (o->o_flags & OBJ_F_DIRTY) obj_list_remove(oc, o);
    obj_destroy_closing(lk, o);
    oc->oc_cv.notify_all();
  } else if (!obj_on_list(o) && obj_type_code(o->o_type) != OBJ_TYPE_FS) {
    // A dirty handle is still on its dirty list and stays there. Others, apart from volume
    // superblocks, join the clean list with the time they became idle.
    o->o_release_time = obj_idle_clock_s();
    obj_list_append(oc, obj_clean_list(oc, o), o);
  }
  lk.unlock();
  if (unreserve) {
    int err = nx_space().unreserve(unreserve_owner, unreserve);
    if (err)
      NXLOG_ERROR(
          "oid %llx flags 0x%x type 0x%x/0x%x error unreserving space on non-dirty release: %d\n",
          oid, oflags, otype, osubtype, err);
  }
  if (maybe_flush) obj_cache_maybe_flush(oc, mf_flags);
}

// ---- deletion ----------------------------------------------------------------------------

void obj_delete(obj_t* o, uint64_t xid) {
  obj_cache_t* oc = o->o_cache;
  if (obj_is_persistent(o) && !tx_xid_is_current(oc->oc_nx, xid))
    OBJ_PANIC("can not delete an object w/a non-current xid %lld o == %p\n", (long long)xid,
              (void*)o);
  Lock lk(oc->oc_lock);
  if (o->o_flags & OBJ_F_WRITING) o->o_flags |= OBJ_F_CHANGED_DURING_WRITE;
  o->o_flags |= OBJ_F_DELETED;
  const uint64_t obj_xid = o->o_xid;
  o->o_dirty_xid = xid;
  if (obj_is_ephemeral(o)) return;
  uint64_t addr = obj_target_paddr(o);
  o->o_new_paddr = 0;
  o->o_paddr = 0;
  if (o->o_flags & OBJ_F_DIRTY) {
    obj_list_remove(oc, o);
    // With DIRTY cleared, the last obj_release also hands back a reservation that was not used.
    o->o_flags &= ~OBJ_F_DIRTY;
  }
  const bool is_new = (o->o_flags & OBJ_F_NEW) != 0;
  lk.unlock();
  obj_t* owner = obj_space_owner(o);
  const uint32_t n = obj_blocks(oc, o->o_size);
  // The mapping is looked up under the xid the object had before this deletion. A new virtual
  // object without an address has no blocks yet, so there is nothing to look up or free.
  if (addr == 0 && !is_new && obj_is_virtual(o)) {
    uint32_t sz = 0;
    int err = nx_omap().lookup(owner, o->o_oid, obj_xid, &addr, &sz, nullptr);
    if (err) {
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error getting mapping to free %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
      addr = 0;
    }
  }
  if (addr == 0) return;
  if (obj_is_physical(o)) {
    int err = nx_space().free(owner, addr, n, xid);
    if (err)
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error freeing space %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
  } else {
    // The object itself goes (the deletion flag, 0x1): a map with snapshots keeps a marker
    // so that the version is freed once no snapshot sees it.
    int err = nx_omap().del(owner, o->o_oid, obj_xid, addr, o->o_size, 0x1, xid);
    if (err)
      NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error deleting mapping %d\n",
                  (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
  }
}

// Deletes an object known by its oid. If obj_get yields a handle, it is deleted, marked for
// destruction and then released, in that order, so that the last release destroys it. Otherwise
// the work is done from type and size: a physical oid is the address to free, a virtual one is
// looked up in the map, and an ephemeral object needs nothing and gives 0. The fs reference is
// held to the end because fs is the owner in these calls.
int obj_delete_and_free_by_oid(obj_cache_t* oc, uint32_t type, uint32_t size, uint64_t fs_oid,
                               uint64_t oid, uint64_t xid) {
  obj_type_desc desc;
  // Must start at 0, since obj_type_desc_lookup ORs the storage bits into it.
  uint32_t storage = 0;
  int err = obj_type_desc_lookup(type, &storage, &desc);
  if (err) return ORV_EINVAL;
  nx_t* nx = oc->oc_nx;
  obj_t* fs = nullptr;
  if (fs_oid) {
    obj_type_desc fd;
    if (obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &fd) != 0) return ORV_EINVAL;
    err = obj_get(oc, 0, fs_oid, &fd, nullptr, 0, nullptr, 0, 0, xid, &fs);
    if (err) {
      NXLOG_ERROR("unable to get fs object 0x%llx: %d\n", (unsigned long long)fs_oid, err);
      return err;
    }
  }
  obj_t* owner = fs ? fs : &nx->nx_obj;
  obj_t* o = nullptr;
  err = obj_get(oc, storage, oid, &desc, nullptr, size, fs, 0, 0, xid, &o);
  if (err == 0) {
    obj_delete(o, xid);
    obj_set_destroy_on_release(o);
    obj_release(o);
  } else {
    const uint32_t n = obj_blocks(oc, size ? size : desc.otd_default_size);
    if (storage & OBJ_PHYSICAL) {
      err = nx_space().free(owner, oid, n, xid);
      if (err)
        NXLOG_ERROR("oid %llx flags 0x%x type 0x%x error freeing space %d\n",
                    (unsigned long long)oid, storage, type, err);
    } else if (!(storage & OBJ_EPHEMERAL)) {
      uint64_t paddr = 0, mxid = 0;
      uint32_t sz = 0;
      // Without a handle the version's xid is unknown, so the lookup passes 0 and reports the xid
      // in mxid, which the deletion then uses.
      err = nx_omap().lookup(owner, oid, 0, &paddr, &sz, &mxid);
      if (err) {
        NXLOG_ERROR("oid %llx flags 0x%x type 0x%x error getting mapping to free %d\n",
                    (unsigned long long)oid, storage, type, err);
      } else {
        err = nx_omap().del(owner, oid, mxid, paddr, sz, 0x1, xid);
        if (err)
          NXLOG_ERROR("oid %llx flags 0x%x type 0x%x error deleting mapping %d\n",
                      (unsigned long long)oid, storage, type, err);
      }
    } else {
      err = 0;
    }
  }
  if (fs) obj_release(fs);
  return err;
}

// ---- flushing ----------------------------------------------------------------------------

void obj_write_done(obj_t* o) {
  obj_cache_t* oc = o->o_cache;
  {
    Lock lk(oc->oc_lock);
    // Must follow obj_flush_outcome, which still reads CHANGED_DURING_WRITE. The release below
    // drops the reference that obj_take_for_write took.
    o->o_flags &= ~(OBJ_F_WRITING | OBJ_F_CHANGED_DURING_WRITE);
  }
  obj_release(o);
}

// Records the outcome of one write (cache lock held): a failed or re-dirtied handle goes back
// to the tail of its dirty list, a written one becomes clean.
static void obj_flush_outcome(obj_cache_t* oc, obj_t* o, int err) {
  if (err) {
    NXLOG_ERROR("oid %llx flags 0x%x type 0x%x/0x%x error writing %d\n",
                (unsigned long long)o->o_oid, o->o_flags, o->o_type, o->o_subtype, err);
  }
  // A handle deleted during its write goes back to no dirty list, whatever the result of the
  // write.
  if (o->o_flags & OBJ_F_DELETED) {
    o->o_flags &= ~OBJ_F_DIRTY;
    return;
  }
  if (err || (o->o_flags & OBJ_F_CHANGED_DURING_WRITE)) {
    o->o_flags |= OBJ_F_DIRTY;
    if (!obj_on_list(o)) obj_list_append(oc, obj_dirty_list(oc, o), o);
  } else {
    o->o_flags &= ~OBJ_F_DIRTY;
  }
}

// Writes handles already taken with obj_take_for_write, in ascending order of target address,
// which reorders the caller's array. One reference per handle is dropped, so a caller without its
// own must not use them afterwards. Returns the number of failed writes, or ORV_EINVAL with
// nothing written when count exceeds the maximum.
uint32_t flush_obj_array(obj_cache_t* oc, obj_t** handles, uint32_t count) {
  if (count > FLUSH_OBJ_ARRAY_MAX) return ORV_EINVAL;
  std::sort(handles, handles + count, [](const obj_t* a, const obj_t* b) {
    return obj_target_paddr(a) < obj_target_paddr(b);
  });
  uint32_t failures = 0;
  for (uint32_t i = 0; i < count; i++) {
    obj_t* o = handles[i];
    int err = obj_write(o);
    {
      Lock lk(oc->oc_lock);
      obj_flush_outcome(oc, o, err);
    }
    if (err) failures++;
    obj_write_done(o);
  }
  return failures;
}

// Takes a dirty handle off its list for writing (cache lock held).
static void obj_take_for_write(obj_cache_t* oc, obj_t* o) {
  // The extra reference keeps a release elsewhere from destroying the handle while the lock is
  // free. DIRTY stays set until the outcome is known.
  obj_list_remove(oc, o);
  o->o_flags |= OBJ_F_WRITING;
  o->o_refs++;
}

int obj_write_now(obj_t* o) {
  obj_cache_t* oc = o->o_cache;
  {
    Lock lk(oc->oc_lock);
    // A write already running elsewhere also gives 0, so 0 does not mean that the object has
    // reached the disk.
    if (!(o->o_flags & OBJ_F_DIRTY) || (o->o_flags & OBJ_F_WRITING)) return 0;
    obj_take_for_write(oc, o);
  }
  return flush_obj_array(oc, &o, 1) ? ORV_EIO : 0;
}

// A count of 0 asks for a full flush, which waits for one in progress. Any other count is a budget
// of writes; it skips handles in use and returns 0 at once if a flush is running. Bit 0 of flags
// leaves out the virtual objects. Returns the number of failed writes.
uint32_t obj_cache_flush(obj_cache_t* oc, uint32_t count, uint32_t flags) {
  Lock lk(oc->oc_lock);
  if (oc->oc_flushing) {
    if (count) return 0;
    oc->oc_cv.wait(lk, [&] { return !oc->oc_flushing; });
  }
  // Also keeps obj_release, reached through obj_write_done, from starting a nested flush.
  oc->oc_flushing = true;
  uint32_t failures = 0;
  uint32_t budget = count ? count : oc->oc_dirty_count;

  if (!(flags & 1)) {
    // Round 0 writes encrypted file-system tree nodes, round 1 every other virtual object but
    // volume superblocks, round 2 the volume superblocks: writing a volume's tree nodes gives
    // them blocks, which changes the block count its superblock carries (and dirties the
    // superblock when it was clean), so the superblock goes out after them with the settled
    // figures. A full flush therefore takes what is dirtied while it runs as well.
    if (!count) budget = ~0u;
    for (int round = 0; round < 3 && budget > 0; round++) {
      // Each round visits at most the handles on the list when it starts, so handles that
      // fail and go back to the tail are not retried within this flush.
      uint32_t visits = oc->oc_dirty_count;
      obj_t* o = oc->oc_dirty_virtual.head;
      while (o && visits > 0 && budget > 0) {
        visits--;
        obj_t* next = o->o_list_next;
        if (!(o->o_flags & OBJ_F_DIRTY)) {
          NXLOG_INFO("obj %p oid %lld has flags 0x%x and isn't dirty!\n", (void*)o,
                     (long long)o->o_oid, o->o_flags);
          break;
        }
        const bool volume_sb = obj_type_code(o->o_type) == OBJ_TYPE_FS;
        const bool in_round = round == 0   ? obj_is_encrypted_fs_tree(o)
                              : round == 1 ? !volume_sb
                                           : volume_sb;
        if (!in_round || (count && o->o_refs)) {
          o = next;
          continue;
        }
        obj_take_for_write(oc, o);
        // The list can change while the lock is free, so the next position is kept in the cache
        // and read back after the write instead of using the local variable.
        oc->oc_flush_cursor = next;
        lk.unlock();
        int err = obj_write(o);
        lk.lock();
        obj_flush_outcome(oc, o, err);
        if (err) failures++;
        lk.unlock();
        obj_write_done(o);
        lk.lock();
        budget--;
        o = oc->oc_flush_cursor;
      }
      oc->oc_flush_cursor = nullptr;
    }
  }

  // Counted at this point so that physical handles dirtied during the rounds above are included.
  // With a nonzero count, the budget is what those rounds left over.
  if (!count) budget = oc->oc_phys_dirty_count;
  {
    uint32_t visits = oc->oc_phys_dirty_count;
    obj_t* batch[OBJ_CACHE_FLUSH_BATCH];
    uint32_t fill = 0;
    obj_t* o = oc->oc_dirty_physical.head;
    while (o && visits > 0 && budget > 0) {
      visits--;
      obj_t* next = o->o_list_next;
      if (count && o->o_refs) {
        o = next;
        continue;
      }
      obj_take_for_write(oc, o);
      batch[fill++] = o;
      budget--;
      o = next;
      if (fill == OBJ_CACHE_FLUSH_BATCH) {
        // The lock is held while a batch fills, so next stays valid until here; the cursor carries
        // the position across the unlocked writes.
        oc->oc_flush_cursor = o;
        lk.unlock();
        failures += flush_obj_array(oc, batch, fill);
        lk.lock();
        fill = 0;
        o = oc->oc_flush_cursor;
      }
    }
    oc->oc_flush_cursor = nullptr;
    if (fill) {
      lk.unlock();
      failures += flush_obj_array(oc, batch, fill);
      lk.lock();
    }
  }
  oc->oc_flushing = false;
  if (!count && (oc->oc_dirty_count || oc->oc_phys_dirty_count))
    NXLOG_ERROR(
        "Unflushed objects remain after flushing all, oc_phys_dirty_count %u, "
        "oc_dirty_count %u\n",
        oc->oc_phys_dirty_count, oc->oc_dirty_count);
  oc->oc_cv.notify_all();
  return failures;
}

uint32_t obj_cache_maybe_flush(obj_cache_t* oc, uint32_t flags) {
  uint32_t count = 0, threshold, d, phys;
  {
    Lock lk(oc->oc_lock);
    const uint32_t l = oc->oc_limit;
    d = oc->oc_dirty_count + oc->oc_phys_dirty_count;
    phys = oc->oc_phys_dirty_count;
    if (oc->oc_nx && oc->oc_nx->nx_conversion) {
      threshold = 3 * (l / 4);
      count = l / 2;
    } else {
      // With a limit of 3000 the threshold is 1000, and 1400 dirty objects give 400 / 4 = 100. If
      // the batch size were 32, count would round up to 128. With bit 0 of flags set and 70
      // physical objects dirty, it would round down to 64, so that full batches go out; fewer than
      // 32 would give 0 and no flush.
      threshold = l / 3;
      uint32_t excess = d > threshold ? (d - threshold) / 4 : 0;
      uint32_t m = std::max(excess, 1u);
      if ((flags & 1) && phys < m)
        count = phys / OBJ_CACHE_FLUSH_BATCH * OBJ_CACHE_FLUSH_BATCH;
      else
        count = (m + OBJ_CACHE_FLUSH_BATCH - 1) / OBJ_CACHE_FLUSH_BATCH * OBJ_CACHE_FLUSH_BATCH;
    }
  }
  if (count && d > threshold) return obj_cache_flush(oc, count, flags);
  return 0;
}
