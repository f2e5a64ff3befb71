/*
 * Gathers changes into numbered transactions and writes each as a checkpoint into two rings on the
 * device: descriptors (map blocks, then a superblock copy) and the data of ephemeral objects.
 * Callers enter and leave the group in tm_current; the last to leave a closing group runs
 * tx_flush, which moves the record to tm_pending. A successful barrier returns written records to
 * tm_free and moves the oldest ring positions on, which makes room for later checkpoints. tm_lock
 * guards all of this and stays held through a flush, and tm_cv wakes those waiting for a group, a
 * record or a thaw.
 */
#include "container/core/tx_mgr.h"

#include <chrono>
#include <cstring>

#include "container/core/acct_mem.h"
#include "container/core/nx.h"
#include "container/core/nxlog.h"
#include "container/core/obj_cache_internal.h"
#include "container/core/obj_write.h"
#include "container/core/peer_ops.h"
#include "platform/base/errors.h"
#include "platform/clock/clock.h"

using Lock = std::unique_lock<std::mutex>;

namespace {

// How long tx_enter waits for a free transaction record before giving up with 16.
constexpr auto kRecordWait = std::chrono::seconds(30);

// bs must be the block size the buffers were allocated with, because acct_free is told the size.
void record_free(tx_record_t* r, uint32_t bs) {
  acct_free(r->tr_sb, bs);
  acct_free(r->tr_map, bs);
  acct_free(r, sizeof(*r));
}

// Appending keeps tm_pending in checkpoint order, oldest first, which retire_records depends on.
void list_push_tail(tx_record_t** head, tx_record_t* r) {
  r->tr_next = nullptr;
  while (*head) head = &(*head)->tr_next;
  *head = r;
}

tx_record_t* list_pop(tx_record_t** head) {
  tx_record_t* r = *head;
  if (r) *head = r->tr_next;
  if (r) r->tr_next = nullptr;
  return r;
}

// Blocks of a ring that a checkpoint starting at `start` may use before it reaches the
// oldest checkpoint still needed (which starts at `oldest`; the ring size means none).
uint32_t ring_room(uint32_t oldest, uint32_t start, uint32_t blocks) {
  if (oldest >= blocks) return blocks;
  // With 16 blocks, oldest 12 and start 4 the room is 8; with oldest 4 and start 12 it is 8 too,
  // counted across the wrap. Equal positions give 0, which stands for the whole ring.
  uint32_t room = (oldest + blocks - start) % blocks;
  return room ? room : blocks;
}

void begin_map_block(tx_mgr_t* tm, tx_record_t* rec) {
  // Clears the mappings, count and flags of the previous map block, so that block must already be
  // written.
  memset(rec->tr_map, 0, tm->tm_block_size);
  auto* map = static_cast<checkpoint_map*>(rec->tr_map);
  map->cpm_o.o_type = CHECKPOINT_MAP_TYPE_WORD;
  // The header's oid is the block's own device address, and write_map_block uses it as the place
  // to write to.
  map->cpm_o.o_oid = tm->tm_desc_base + tm->tm_desc_next;
  map->cpm_o.o_xid = rec->tr_xid;
  rec->tr_map_blocks++;
  tm->tm_desc_next = (tm->tm_desc_next + 1) % tm->tm_desc_blocks;
}

int write_map_block(nx_t* nx, tx_record_t* rec) {
  auto* map = static_cast<checkpoint_map*>(rec->tr_map);
  // The checksum covers the finished block, so mappings and flags must be complete before this
  // call.
  nx_checksum_set_phys(nx, rec->tr_map, nx->nx_tx->tm_block_size);
  return dev_write(nx->nx_dev, map->cpm_o.o_oid, 1, rec->tr_map, nullptr);
}

// Retires every checkpoint whose superblock copy is written (manager lock held), after a
// barrier made it durable. Records whose checkpoint failed are reclaimed on the way.
void retire_records(nx_t* nx) {
  tx_mgr_t* tm = nx->nx_tx;
  // The walk stops at the first record that is neither written nor failed. With 7 written, 8
  // failed and 9 still without its superblock copy, 7 and 8 are freed and 9 stays. The oldest
  // positions then point at 7, so its blocks remain protected until a later checkpoint is durable.
  while (tx_record_t* r = tm->tm_pending) {
    if (r->tr_state & TX_SUPERBLOCK_WRITTEN) {
      tm->tm_oldest_desc_index = r->tr_desc_index;
      tm->tm_oldest_data_index = r->tr_data_index;
      // Blocks freed up to this transaction may now be reused, since no older checkpoint will be
      // needed again.
      nx_space().set_durable_xid(nx, r->tr_xid);
    } else if (!(r->tr_state & TX_FAILED)) {
      break;
    }
    list_pop(&tm->tm_pending);
    r->tr_state = 0;
    list_push_tail(&tm->tm_free, r);
  }
  tm->tm_cv.notify_all();
}

// Returns the records of failed checkpoints to the free list: nothing refers to them.
void reclaim_failed(tx_mgr_t* tm) {
  // Holding the address of the link lets a record be unlinked anywhere in the list, so failed
  // records behind a live one are found too. No barrier is needed for them.
  tx_record_t** pp = &tm->tm_pending;
  while (*pp) {
    tx_record_t* r = *pp;
    if (r->tr_state & TX_FAILED) {
      *pp = r->tr_next;
      // The link already skips r at this point, because list_push_tail overwrites r's tr_next.
      r->tr_state = 0;
      list_push_tail(&tm->tm_free, r);
    } else {
      pp = &r->tr_next;
    }
  }
}

int tx_barrier_locked(nx_t* nx, uint32_t flags) {
  // Bit 0x10 of flags becomes the second argument of dev_barrier.
  int err = dev_barrier(nx->nx_dev, (flags & 0x10) ? 1 : 0);
  // Only a barrier that succeeded makes the written checkpoints durable.
  if (err == 0) retire_records(nx);
  return err;
}

int tx_finish_locked(nx_t* nx, Lock& lk, uint32_t flags);

// One phase of the checkpoint traversal over every ephemeral structure of the container.
int checkpoint_traverse_all(nx_t* nx, tx_record_t* rec, int phase) {
  // Visits the space manager, object map, reaper, volumes and test tree in that order. In the
  // START and WRITE phases the first error ends the walk and fails the checkpoint.
  const bool start = phase == CHECKPOINT_PHASE_START;
  const bool write = phase == CHECKPOINT_PHASE_WRITE;
  const bool done = phase == CHECKPOINT_PHASE_DONE;
  nx_superblock* sb = nx->nx_sb;
  obj_cache_t* oc = nx->nx_cache;
  int err;

  spaceman_handle_t* sm = nullptr;
  err = nx_space().get(nx, &sm);
  if (err) {
    NXLOG_ERROR("failed to get spaceman: %d, tx can't be flushed\n", err);
    // In the DONE phase a space manager or object map error is logged and the walk goes on, so
    // that the structures after it still give back their holds.
    if (!done) return err;
  } else {
    err = nx_space().checkpoint_traverse(nx, rec, sm, phase);
    obj_release(spaceman_handle_obj(sm));
    if (err) {
      if (start) NXLOG_ERROR("spaceman checkpoint traverse failed: %d, tx can't be flushed\n", err);
      if (write)
        NXLOG_ERROR("spaceman checkpoint write traverse failed: %d, tx can't be flushed\n", err);
      if (done)
        NXLOG_ERROR("spaceman checkpoint done traverse failed: %d, tx can't be flushed\n", err);
      if (!done) return err;
    }
  }

  if (sb->nx_omap_oid) {
    obj_t* om = nullptr;
    err = nx_omap().get(&nx->nx_obj, 0, 0, &om);
    if (err) {
      NXLOG_ERROR("failed to get omap: %d, tx can't be flushed\n", err);
      if (!done) return err;
    } else {
      err = obj_checkpoint_traverse_as(nx, &nx->nx_obj, rec, om, phase);
      obj_release(om);
      if (err) {
        if (start) NXLOG_ERROR("omap checkpoint traverse failed: %d, tx can't be flushed\n", err);
        if (write)
          NXLOG_ERROR("omap checkpoint write traverse failed: %d, tx can't be flushed\n", err);
        if (done)
          NXLOG_ERROR("omap checkpoint done traverse failed: %d, tx can't be flushed\n", err);
        if (!done) return err;
      }
    }
  }

  if (sb->nx_reaper_oid) {
    obj_t* r = nullptr;
    err = nx_reaper().get(nx, &r);
    if (err) {
      NXLOG_ERROR("failed to get reaper: %d, tx can't be flushed\n", err);
      return err;
    }
    err = nx_reaper().checkpoint_traverse(nx, rec, r, phase);
    obj_release(r);
    if (err) {
      if (start)
        NXLOG_ERROR("nx reaper checkpoint start traverse failed: %d, tx can't be flushed\n", err);
      if (write)
        NXLOG_ERROR("nx reaper checkpoint write traverse failed: %d, tx can't be flushed\n", err);
      if (done)
        NXLOG_ERROR("nx reaper checkpoint done traverse failed: %d, tx can't be flushed\n", err);
      return err;
    }
  }

  // The count from the superblock is capped so that the loop stays within the volume slots.
  const uint32_t nfs =
      sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? sb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
  for (uint32_t i = 0; i < nfs; i++) {
    uint64_t fs_oid = sb->nx_fs_oid[i];
    // An oid of 0 marks an empty slot, and used slots may follow it.
    if (!fs_oid) continue;
    obj_type_desc d;
    obj_t* fs = nullptr;
    err = obj_type_desc_lookup(OBJ_TYPE_FS, nullptr, &d);
    if (err == 0)
      err = obj_get(oc, 0, fs_oid, &d, nullptr, sb->nx_block_size, nullptr, 0, 0, 0, &fs);
    if (err) {
      NXLOG_ERROR("failed to get fs[%d] oid %lld, %d, tx can't be flushed\n", (int)i,
                  (long long)fs_oid, err);
      return err;
    }
    err = obj_checkpoint_traverse(nx, rec, fs, phase);
    obj_release(fs);
    if (err) {
      if (start)
        NXLOG_ERROR("fs[%d] checkpoint start traverse failed: %d, tx can't be flushed\n", (int)i,
                    err);
      if (write)
        NXLOG_ERROR("fs[%d] checkpoint write traverse failed: %d, tx can't be flushed\n", (int)i,
                    err);
      if (done)
        NXLOG_ERROR("fs[%d] checkpoint done traverse failed: %d, tx can't be flushed\n", (int)i,
                    err);
      return err;
    }
  }

  if (sb->nx_test_oid && tree_type_is_checkpoint_traversable(sb->nx_test_type)) {
    obj_type_desc d;
    obj_t* t = nullptr;
    const uint32_t tt = sb->nx_test_type;
    err = obj_type_desc_lookup(tt, nullptr, &d);
    if (err == 0)
      err = obj_get(oc, tt & OBJ_TYPE_FLAGS_MASK, sb->nx_test_oid, &d, nullptr, 0, nullptr, 0, 0, 0,
                    &t);
    if (err) {
      NXLOG_ERROR("unable to get test object 0x%llx of type 0x%x/0x%x: %d\n",
                  (unsigned long long)sb->nx_test_oid, tt, 0u, err);
      return err;
    }
    err = obj_checkpoint_traverse(nx, rec, t, phase);
    // The types are copied for the messages below, as t must not be touched after its release.
    uint32_t ty = t->o_type, st = t->o_subtype;
    obj_release(t);
    if (err) {
      if (start)
        NXLOG_ERROR(
            "failed to checkpoint start traverse test object 0x%llx of type 0x%x/0x%x: %d\n",
            (unsigned long long)sb->nx_test_oid, ty, st, err);
      if (write)
        NXLOG_ERROR("failed to checkpoint write test object 0x%llx of type 0x%x/0x%x: %d\n",
                    (unsigned long long)sb->nx_test_oid, ty, st, err);
      if (done)
        NXLOG_ERROR("failed to checkpoint done traverse test object 0x%llx of type 0x%x/0x%x: %d\n",
                    (unsigned long long)sb->nx_test_oid, ty, st, err);
      return err;
    }
  }
  return 0;
}

// Waits (manager lock released) until the given record's flush has ended.
void wait_flush_end(tx_mgr_t* tm, Lock& lk, tx_record_t* rec) {
  // A flush ends either with the record no longer current or, when the cache flush failed, with
  // the same record open again. The record is inspected only while it is still current, since
  // afterwards it may be recycled.
  tm->tm_cv.wait(lk, [&] {
    return tm->tm_current != rec || !(rec->tr_state & (TX_FLUSH_ON_LEAVE | TX_FLUSHING));
  });
}

}  // namespace

// ---- creation ----------------------------------------------------------------------------

void tx_mgr_reload_geometry(tx_mgr_t* tm) {
  // The record buffers are not resized here, so the superblock's block size must still be the one
  // tx_mgr_create allocated them with; tx_flush copies tm_block_size bytes into them.
  const nx_superblock* sb = tm->tm_nx->nx_sb;
  tm->tm_block_size = sb->nx_block_size;
  tm->tm_map_capacity = checkpoint_map_capacity(sb->nx_block_size);
  tm->tm_desc_blocks = sb->nx_xp_desc_blocks;
  tm->tm_desc_base = sb->nx_xp_desc_base;
  tm->tm_desc_next = sb->nx_xp_desc_next;
  tm->tm_data_blocks = sb->nx_xp_data_blocks;
  tm->tm_data_base = sb->nx_xp_data_base;
  tm->tm_data_next = sb->nx_xp_data_next;
}

int tx_mgr_create(nx_t* nx, uint64_t next_xid, tx_mgr_t** out) {
  *out = nullptr;
  tx_mgr_t* tm = new (std::nothrow) tx_mgr_t();
  if (!tm) return ORV_ENOMEM;
  tm->tm_nx = nx;
  tm->tm_next_xid = next_xid;
  tm->tm_current_xid.store(0);
  const uint32_t bs = nx->nx_sb->nx_block_size;
  // A read-only container needs no records, because tx_enter_internal turns it away before looking
  // for one.
  if (!nx->nx_readonly) {
    for (uint32_t i = 0; i < TX_RECORD_COUNT; i++) {
      auto* r = static_cast<tx_record_t*>(acct_calloc(1, sizeof(tx_record_t)));
      void* a = acct_calloc(1, bs);
      void* b = acct_calloc(1, bs);
      // When one allocation of the three fails, its siblings and the records already queued are
      // given back, leaving *out null.
      if (!r || !a || !b) {
        acct_free(r, sizeof(tx_record_t));
        acct_free(a, bs);
        acct_free(b, bs);
        while (tx_record_t* f = list_pop(&tm->tm_free)) record_free(f, bs);
        delete tm;
        return ORV_ENOMEM;
      }
      r->tr_sb = a;
      r->tr_map = b;
      list_push_tail(&tm->tm_free, r);
    }
  }
  tx_mgr_reload_geometry(tm);
  // Positions equal to the ring size tell ring_room that no older checkpoint limits it, until the
  // first barrier retires one.
  tm->tm_oldest_desc_index = tm->tm_desc_blocks;
  tm->tm_oldest_data_index = tm->tm_data_blocks;
  *out = tm;
  return 0;
}

void tx_mgr_destroy(tx_mgr_t* tm, uint32_t block_size) {
  if (!tm) return;
  // Nothing is written here: unfinished changes are dropped. The current record is freed by itself
  // because it is on neither list.
  if (tm->tm_current) {
    NXLOG_ERROR("Trash unfinished tx xid=0x%llx\n", (unsigned long long)tm->tm_current->tr_xid);
    record_free(tm->tm_current, block_size);
  }
  if (tm->tm_pending) NXLOG_ERROR("Trash unfinished pending tx\n");
  while (tx_record_t* r = list_pop(&tm->tm_pending)) record_free(r, block_size);
  while (tx_record_t* r = list_pop(&tm->tm_free)) record_free(r, block_size);
  delete tm;
}

bool tx_xid_is_current(nx_t* nx, uint64_t xid) {
  if (!nx) return false;
  // While formatting, the xid is checked against the superblock and not the manager.
  if (nx->nx_formatting) return xid == nx->nx_sb->nx_next_xid;
  tx_mgr_t* tm = nx->nx_tx;
  // The current xid is read atomically without tm_lock, so this can be called from work that
  // tx_flush starts while holding the lock. Zero is refused because it means that no transaction
  // is current.
  return tm && xid != 0 && tm->tm_current_xid.load() == xid;
}

// ---- entering and leaving ----------------------------------------------------------------

int tx_enter(nx_t* nx, uint64_t* xid) { return tx_enter_internal(nx, xid, 0); }

int tx_enter_internal(nx_t* nx, uint64_t* xid, uint32_t flags) {
  if (nx->nx_readonly) return ORV_EROFS;
  tx_mgr_t* tm = nx->nx_tx;
  if (!tm) return ORV_EINVAL;
  Lock lk(tm->tm_lock);
  if (tm->tm_flags & TX_MGR_UNMOUNTING) return ORV_EPERM;
  const uint64_t want = *xid;
  // A caller that names an xid enters that group even when it is closing. It does not wait, since
  // a caller already inside would be waiting for its own departure.
  if (want != TX_XID_ANY && want != TX_XID_JOIN) {
    tx_record_t* c = tm->tm_current;
    if (!c || c->tr_xid != want) return ORV_EINVAL;
    c->tr_users++;
    c->tr_enters++;
    return 0;
  }
  for (;;) {
    // A join also enters a group that is closing, where TX_XID_ANY would wait for the next one.
    if (want == TX_XID_JOIN && tm->tm_current && !(tm->tm_flags & TX_MGR_FROZEN)) {
      tm->tm_current->tr_users++;
      tm->tm_current->tr_enters++;
      *xid = tm->tm_current->tr_xid;
      return 0;
    }
    // Frozen (unless we are the freezer), or a group closing or flushing: wait.
    tm->tm_cv.wait(lk, [&] {
      bool frozen = (tm->tm_flags & TX_MGR_FROZEN) && !(flags & TX_FINISH_FROZEN);
      bool closing = tm->tm_current && !(tm->tm_current->tr_state & TX_OPEN);
      return !frozen && !closing;
    });
    // The lock was released during the wait, so an unmount may have begun meanwhile.
    if (tm->tm_flags & TX_MGR_UNMOUNTING) return ORV_EPERM;
    if (tm->tm_current) {
      tm->tm_current->tr_users++;
      tm->tm_current->tr_enters++;
      *xid = tm->tm_current->tr_xid;
      return 0;
    }
    if (!tm->tm_free) {
      // Reclaim failed checkpoints, retire what a barrier can retire, then wait (bounded)
      // for another thread.
      reclaim_failed(tm);
      // The result is not checked; if the barrier fails no record is retired and the bounded wait
      // below decides.
      if (!tm->tm_free) tx_barrier_locked(nx, 0);
      if (!tm->tm_free && !tm->tm_cv.wait_for(lk, orv::clk::host_duration(kRecordWait),
                                              [&] { return tm->tm_free != nullptr; }))
        return ORV_EBUSY;
      // Another thread may have opened a group or frozen the manager during the wait, so the
      // conditions are tested from the start.
      continue;
    }
    break;
  }
  tx_record_t* rec = list_pop(&tm->tm_free);
  // The number is used up even if the start fails below, so xids may have gaps but do not repeat.
  rec->tr_xid = tm->tm_next_xid++;
  rec->tr_state = 0;
  rec->tr_users = rec->tr_enters = 0;
  rec->tr_desc_index = rec->tr_data_index = 0;
  rec->tr_data_blocks = rec->tr_skipped_data_blocks = rec->tr_map_blocks = 0;
  // The transaction becomes current before tx_start, which dirties objects under its xid. Its
  // state is still 0, not TX_OPEN, until the start has succeeded.
  tm->tm_current = rec;
  tm->tm_current_xid.store(rec->tr_xid);
  int err = 0;
  for (uint32_t attempt = 0; attempt < TX_START_ATTEMPTS; attempt++) {
    err = 0;
    // The request is cleared once block 0 is written, so a retry caused by tx_start does not write
    // it again.
    if (nx->nx_rewrite_block0) {
      err = nx_write_block0(nx);
      if (err == 0) nx->nx_rewrite_block0 = false;
    }
    if (err == 0) err = nx_space().tx_start(nx, rec->tr_xid);
    if (err == 0) break;
    NXLOG_ERROR("Error: spaceman tx[%lld] start failed: %d\n", (long long)rec->tr_xid, err);
  }
  if (err) {
    // The record goes straight back to the free list, and waiters are woken because no group is
    // closing any more.
    tm->tm_current = nullptr;
    tm->tm_current_xid.store(0);
    list_push_tail(&tm->tm_free, rec);
    tm->tm_cv.notify_all();
    return err;
  }
  rec->tr_state = TX_OPEN;
  rec->tr_users = 1;
  rec->tr_enters = 1;
  *xid = rec->tr_xid;
  return 0;
}

int tx_leave(nx_t* nx, uint64_t xid, uint32_t flags) {
  if (nx->nx_readonly) return ORV_EROFS;
  tx_mgr_t* tm = nx->nx_tx;
  Lock lk(tm->tm_lock);
  tx_record_t* rec = tm->tm_current;
  if (!rec || rec->tr_xid != xid || rec->tr_users == 0) return ORV_EINVAL;
  // Closes the group when a flush is asked for, when too many callers have entered, or when the
  // space manager wants one. tr_enters does not fall on leaving, so a group that is never empty
  // still comes to an end.
  if (((rec->tr_state & TX_OPEN) && (flags & TX_LEAVE_FLUSH)) || rec->tr_enters > TX_MAX_ENTERS ||
      nx_space().needs_flush(nx)) {
    rec->tr_state = (rec->tr_state & ~TX_OPEN) | TX_FLUSH_ON_LEAVE;
  } else {
    obj_cache_maybe_flush(nx->nx_cache, 0);
  }
  // Waiting for durability counts only together with a flush request; TX_LEAVE_WAIT alone does not
  // make the checkpoint issue a barrier.
  if ((flags & TX_LEAVE_WAIT) && (flags & TX_LEAVE_FLUSH)) rec->tr_state |= TX_WAIT_DURABLE;
  if (flags & TX_LEAVE_FULL) rec->tr_state |= TX_WAIT_FULL;
  if (flags & TX_LEAVE_BLOCK0) rec->tr_state |= TX_WRITE_BLOCK0;
  rec->tr_users--;
  // The last user out flushes on its own thread, with tm_lock held, and gets the flush result
  // directly.
  if (rec->tr_users == 0 && (rec->tr_state & TX_FLUSH_ON_LEAVE)) return tx_flush(nx);
  if ((flags & TX_LEAVE_WAIT) && (rec->tr_state & TX_FLUSH_ON_LEAVE)) {
    // The last user ran the flush: a waiter learns whether it failed.
    wait_flush_end(tm, lk, rec);
    return tm->tm_unsynced ? ORV_EIO : 0;
  }
  return 0;
}

namespace {

int tx_finish_locked(nx_t* nx, Lock& lk, uint32_t flags) {
  tx_mgr_t* tm = nx->nx_tx;
  if ((tm->tm_flags & TX_MGR_UNMOUNTING) && !(flags & TX_FINISH_UNMOUNTING)) return ORV_EPERM;
  if ((tm->tm_flags & TX_MGR_FROZEN) && !(flags & TX_FINISH_FROZEN)) return ORV_EBUSY;
  tx_record_t* rec = tm->tm_current;
  if (rec) {
    // Once closed, the group admits no new TX_XID_ANY callers. This holds even when the call
    // returns ORV_EBUSY below, and the last user to leave then runs the flush.
    if (rec->tr_state & TX_OPEN) rec->tr_state = (rec->tr_state & ~TX_OPEN) | TX_FLUSH_ON_LEAVE;
    if (flags & TX_FINISH_FULL) rec->tr_state |= TX_WAIT_FULL;
    if (flags & TX_FINISH_WAIT) rec->tr_state |= TX_WAIT_DURABLE;
    if (flags & TX_FINISH_BLOCK0) rec->tr_state |= TX_WRITE_BLOCK0;
    if (rec->tr_users == 0) return tx_flush(nx);
    if (flags & TX_FINISH_WAIT) {
      wait_flush_end(tm, lk, rec);
      // The outcome is taken from tm_unsynced because the record may already serve another
      // transaction.
      return tm->tm_unsynced ? ORV_EIO : 0;
    }
    return ORV_EBUSY;
  }
  // With no open group there is nothing to checkpoint, but earlier checkpoints may still need a
  // barrier to be durable.
  if (flags & (TX_FINISH_WAIT | TX_FINISH_FULL))
    return tx_barrier_locked(nx, flags & TX_FINISH_FULL);
  return 0;
}

}  // namespace

int tx_finish(nx_t* nx, uint32_t flags) {
  tx_mgr_t* tm = nx->nx_tx;
  if (!tm) return ORV_EINVAL;
  Lock lk(tm->tm_lock);
  return tx_finish_locked(nx, lk, flags);
}

// ---- flushing ----------------------------------------------------------------------------

int tx_flush(nx_t* nx) {
  // Must be called with tm_lock held, as tx_leave and tx_finish_locked do, and with no users left
  // in the group. The steps are the cache flush, the superblock snapshot, the three traversal
  // phases, a barrier, the superblock copy and, if asked for, a second barrier.
  tx_mgr_t* tm = nx->nx_tx;
  tx_record_t* rec = tm->tm_current;
  if (!rec) return 0;
  nx_superblock* sb = nx->nx_sb;
  obj_cache_t* oc = nx->nx_cache;
  const uint32_t bs = tm->tm_block_size;
  rec->tr_state = (rec->tr_state & ~(TX_OPEN | TX_FLUSH_ON_LEAVE)) | TX_FLUSHING;

  // Dirty objects in the cache go out first, since the checkpoint about to be written describes a
  // state that includes them.
  uint32_t failures = obj_cache_flush(oc, 0, 0);
  if (failures) {
    NXLOG_ERROR("failed to flush %d objects\n", (int)failures);
    // The rings are untouched so far, so the same transaction is opened again and keeps its
    // changes for a later flush.
    rec->tr_state = (rec->tr_state & ~TX_FLUSHING) | TX_OPEN;
    tm->tm_unsynced = true;
    tm->tm_cv.notify_all();
    return ORV_EIO;
  }
  // In this mode no checkpoint is written: the group stays current under the same xid, and its
  // entry count starts over.
  if (nx->nx_demo) {
    rec->tr_state = (rec->tr_state & ~TX_FLUSHING) | TX_OPEN;
    rec->tr_enters = 0;
    tx_barrier_locked(nx, 0);
    tm->tm_cv.notify_all();
    return 0;
  }

  {
    // The next oid is guarded by the cache's own lock. Saving it keeps a later mount from giving
    // out numbers already in use.
    std::lock_guard<std::mutex> g(oc->oc_lock);
    sb->nx_next_oid = oc->oc_next_oid;
  }
  sb->nx_next_xid = tm->tm_next_xid;
  // What goes to the device is this snapshot; the ring positions and checksum are filled in below.
  memcpy(rec->tr_sb, sb, bs);
  auto* copy = static_cast<nx_superblock*>(rec->tr_sb);
  rec->tr_desc_index = tm->tm_desc_next;
  rec->tr_data_index = tm->tm_data_next;
  copy->nx_xp_desc_index = rec->tr_desc_index;
  copy->nx_xp_data_index = rec->tr_data_index;
  rec->tr_data_blocks = rec->tr_skipped_data_blocks = rec->tr_map_blocks = 0;

  // Ends a failed checkpoint: the holds taken by the start phase are given back, the record
  // is left pending with no superblock copy naming it, and a new transaction can open. The
  // next checkpoint starts where this one did, so that its blocks leave no hole in the rings
  // (a hole of older blocks would be taken for the oldest part of the descriptor ring).
  bool started = false;
  auto fail = [&](int err) {
    // Holds exist only between a successful START and the DONE phase, and started tracks that
    // span.
    if (started) checkpoint_traverse_all(nx, rec, CHECKPOINT_PHASE_DONE);
    tm->tm_desc_next = rec->tr_desc_index;
    tm->tm_data_next = rec->tr_data_index;
    // After START the record is already on tm_pending, and appending it a second time would
    // corrupt the list.
    if (tm->tm_current == rec) {
      tm->tm_current = nullptr;
      tm->tm_current_xid.store(0);
      list_push_tail(&tm->tm_pending, rec);
    }
    rec->tr_state = (rec->tr_state & ~(TX_FLUSHING | TX_WAIT_DURABLE | TX_WAIT_FULL)) | TX_FAILED;
    tm->tm_unsynced = true;
    tm->tm_cv.notify_all();
    return err;
  };

  int err = checkpoint_traverse_all(nx, rec, CHECKPOINT_PHASE_START);
  if (err) return fail(err);
  started = true;

  tm->tm_current = nullptr;
  tm->tm_current_xid.store(0);
  list_push_tail(&tm->tm_pending, rec);

  // The WRITE phase appends mappings to tr_map, so a map block has to be open before it begins.
  begin_map_block(tm, rec);
  err = checkpoint_traverse_all(nx, rec, CHECKPOINT_PHASE_WRITE);
  if (err) return fail(err);

  auto* map = static_cast<checkpoint_map*>(rec->tr_map);
  // Only the final map block carries this flag, which is known to be due once the traversal has
  // ended.
  map->cpm_flags |= CHECKPOINT_MAP_LAST;
  err = write_map_block(nx, rec);
  if (err) {
    NXLOG_ERROR("failed to write last checkpoint map block %lld: %d\n", (long long)map->cpm_o.o_oid,
                err);
    return fail(err);
  }
  // Cleared before the DONE phase, so that a failure there does not make fail run that phase
  // again.
  started = false;
  err = checkpoint_traverse_all(nx, rec, CHECKPOINT_PHASE_DONE);
  if (err) return fail(err);

  // The extra one is the superblock copy: three map blocks make four descriptors. Passing a
  // quarter of either ring is only logged; in a ring of 16, five descriptors trigger the message.
  const uint32_t desc_count = rec->tr_map_blocks + 1;
  if (desc_count > tm->tm_desc_blocks / 4)
    NXLOG_ERROR("xid %lld checkpoint descriptor count is larger than expected: %d > %d\n",
                (long long)rec->tr_xid, (int)desc_count, (int)(tm->tm_desc_blocks / 4));
  if (rec->tr_data_blocks > tm->tm_data_blocks / 4)
    NXLOG_ERROR("xid %lld checkpoint data block count is larger than expected: %d > %d\n",
                (long long)rec->tr_xid, (int)rec->tr_data_blocks, (int)(tm->tm_data_blocks / 4));
  uint64_t eph_blocks;
  {
    std::lock_guard<std::mutex> g(oc->oc_lock);
    eph_blocks = oc->oc_ephemeral_blocks;
  }
  // The cache's count is expected to be one above the data blocks written. A difference is logged
  // and does not stop the checkpoint.
  if ((uint64_t)rec->tr_data_blocks + 1 != eph_blocks)
    NXLOG_ERROR("xid %lld checkpoint data block count is not value tracked by cache: %d != %d\n",
                (long long)rec->tr_xid, (int)rec->tr_data_blocks, (int)(eph_blocks - 1));

  // With 8 blocks of room, seven map blocks and the superblock copy fit, while eight map blocks
  // would overwrite the oldest checkpoint.
  if (desc_count > ring_room(tm->tm_oldest_desc_index, rec->tr_desc_index, tm->tm_desc_blocks)) {
    NXLOG_ERROR("failed to write checkpoint superblock %lld: %d\n",
                (long long)(tm->tm_desc_base + tm->tm_desc_next), ORV_ENOSPC);
    return fail(ORV_ENOSPC);
  }
  // The address is taken before the cursor moves past the superblock copy, so that nx_xp_desc_next
  // names the block after it.
  const uint64_t sb_paddr = tm->tm_desc_base + tm->tm_desc_next;
  tm->tm_desc_next = (tm->tm_desc_next + 1) % tm->tm_desc_blocks;
  // The in-memory superblock names the new checkpoint only once its copy is written.
  const nx_superblock saved = *sb;
  for (nx_superblock* s : {copy, sb}) {
    s->nx_xp_desc_len = desc_count;
    s->nx_xp_data_len = rec->tr_data_blocks;
    s->nx_xp_desc_index = rec->tr_desc_index;
    s->nx_xp_data_index = rec->tr_data_index;
    s->nx_xp_desc_next = tm->tm_desc_next;
    s->nx_xp_data_next = tm->tm_data_next;
    s->nx_o.o_xid = rec->tr_xid;
  }
  // This comes after the last change to the copy, because the checksum covers those fields.
  nx_checksum_set_phys(nx, copy, bs);
  tm->tm_flags |= TX_MGR_CHECKPOINTED;
  // This state is not yet TX_SUPERBLOCK_WRITTEN, so the barrier below retires earlier records but
  // leaves this one pending.
  rec->tr_state = (rec->tr_state & ~TX_FLUSHING) | TX_CHECKPOINT_WRITTEN;
  auto restore = [&](int e) {
    // Puts the in-memory superblock back to describing the previous checkpoint before the record
    // is marked failed.
    memcpy(&sb->nx_o.o_xid, &saved.nx_o.o_xid, sizeof(saved.nx_o.o_xid));
    sb->nx_xp_desc_len = saved.nx_xp_desc_len;
    sb->nx_xp_data_len = saved.nx_xp_data_len;
    sb->nx_xp_desc_index = saved.nx_xp_desc_index;
    sb->nx_xp_data_index = saved.nx_xp_data_index;
    return fail(e);
  };

  // The map and data blocks must be durable before the superblock that names them is written.
  // Without this barrier a power cut could leave a valid superblock pointing at blocks that never
  // reached the device.
  err = tx_barrier_locked(nx, 0);
  if (err) return restore(err);
  err = dev_write(nx->nx_dev, sb_paddr, 1, copy, nullptr);
  if (err) {
    NXLOG_ERROR("failed to write checkpoint superblock %lld: %d\n", (long long)sb_paddr, err);
    return restore(err);
  }
  // Block 0 gets the same bytes, and only after the ring copy was written without error.
  if (rec->tr_state & TX_WRITE_BLOCK0) {
    err = dev_write(nx->nx_dev, 0, 1, copy, nullptr);
    if (err) {
      NXLOG_ERROR("failed to write block 0 superblock: %d\n", err);
      return restore(err);
    }
  }
  // The wait flags are kept in st because they are cleared from the record here, and the barrier
  // below may retire it and reset its state.
  uint32_t st = rec->tr_state;
  rec->tr_state =
      (st & ~(TX_CHECKPOINT_WRITTEN | TX_WAIT_DURABLE | TX_WAIT_FULL | TX_WRITE_BLOCK0)) |
      TX_SUPERBLOCK_WRITTEN;
  // The checkpoint holds every change so far; a later barrier makes it durable.
  tm->tm_unsynced = false;
  if (st & TX_WAIT_DURABLE) {
    err = tx_barrier_locked(nx, (st & TX_WAIT_FULL) ? 0x10 : 0);
    if (err) {
      // The checkpoint is written but not known to be durable, so the next tx_sync must not settle
      // for a barrier alone.
      tm->tm_unsynced = true;
      tm->tm_cv.notify_all();
      return err;
    }
  }
  tm->tm_cv.notify_all();
  return 0;
}

int tx_checkpoint_write(obj_t* owner, tx_record_t* rec, obj_t* o) {
  obj_cache_t* oc = o->o_cache;
  nx_t* nx = oc->oc_nx;
  tx_mgr_t* tm = nx->nx_tx;
  // The mapping names a volume only if the owner is one; objects of the container itself get 0.
  const uint64_t fs_oid = (owner && obj_type_code(owner->o_type) == OBJ_TYPE_FS) ? owner->o_oid : 0;
  const uint32_t bs = tm->tm_block_size;
  // Rounds up to whole blocks: with 4096-byte blocks, 4097 bytes take 2.
  const uint32_t n = (o->o_size + bs - 1) / bs;
  // A checkpoint must not wrap onto the oldest one that a mount may still need.
  uint32_t skip =
      tm->tm_data_next + n > tm->tm_data_blocks ? tm->tm_data_blocks - tm->tm_data_next : 0;
  // An object is written in one piece, so it may not straddle the end of the ring. With 32 blocks,
  // the cursor at 30 and n of 4, skip is 2 and the object starts at 0. Skipped blocks count
  // against the room because the checkpoint spans them.
  if ((uint64_t)rec->tr_data_blocks + rec->tr_skipped_data_blocks + skip + n >
      ring_room(tm->tm_oldest_data_index, rec->tr_data_index, tm->tm_data_blocks)) {
    NXLOG_ERROR("failed to write checkpoint data block %lld: %d\n",
                (long long)(tm->tm_data_base + tm->tm_data_next), ORV_ENOSPC);
    return ORV_ENOSPC;
  }
  // The xid and checksum go into the buffer before it is written; objects without a header have no
  // place for them.
  if (!(o->o_type & OBJ_NOHEADER)) obj_stamp_and_checksum(o, rec->tr_xid);

  auto* map = static_cast<checkpoint_map*>(rec->tr_map);
  if (map->cpm_count >= tm->tm_map_capacity) {
    // The two extra blocks are the next map block and the superblock copy. With room for 8, a
    // checkpoint holding 6 map blocks may start another, and one holding 7 may not.
    if (rec->tr_map_blocks + 2 >
        ring_room(tm->tm_oldest_desc_index, rec->tr_desc_index, tm->tm_desc_blocks)) {
      NXLOG_ERROR("failed to write checkpoint map block %lld: %d\n", (long long)map->cpm_o.o_oid,
                  ORV_ENOSPC);
      return ORV_ENOSPC;
    }
    int err = write_map_block(nx, rec);
    if (err) {
      NXLOG_ERROR("failed to write checkpoint map block %lld: %d\n", (long long)map->cpm_o.o_oid,
                  err);
      return err;
    }
    // The full block is on the device by now, so its buffer can be cleared and reused; map points
    // at that same buffer.
    begin_map_block(tm, rec);
  }
  if (skip) {
    rec->tr_skipped_data_blocks += skip;
    NXLOG_INFO("checkpoint data blocks - skipping %d\n", (int)skip);
    tm->tm_data_next = 0;
  }
  checkpoint_mapping& m = map->cpm_map[map->cpm_count++];
  m.cpm_type = obj_ondisk_type(o->o_type);
  m.cpm_subtype = o->o_subtype;
  m.cpm_size = o->o_size;
  m.cpm_pad = 0;
  m.cpm_fs_oid = fs_oid;
  m.cpm_oid = o->o_oid;
  m.cpm_paddr = tm->tm_data_base + tm->tm_data_next;
  rec->tr_data_blocks += n;
  // An object that ends exactly at the ring's end wraps the cursor: 28 plus 4 in a ring of 32
  // gives 0.
  tm->tm_data_next = (tm->tm_data_next + n) % tm->tm_data_blocks;
  int err = dev_write(nx->nx_dev, m.cpm_paddr, n, o->o_buf, nullptr);
  if (err) {
    NXLOG_ERROR("failed to write checkpoint data block %lld: %d\n", (long long)m.cpm_paddr, err);
    return err;
  }
  // The object counts as clean only after its write succeeded; on an error it stays dirty.
  std::lock_guard<std::mutex> g(oc->oc_lock);
  o->o_flags &= ~OBJ_F_DIRTY;
  o->o_xid = rec->tr_xid;
  o->o_dirty_xid = 0;
  return 0;
}

// ---- barriers, freeze, unmount -----------------------------------------------------------

int tx_barrier(nx_t* nx, uint32_t flags) {
  tx_mgr_t* tm = nx->nx_tx;
  // Without a manager there are no records to retire, so the barrier goes straight to the device.
  if (!tm) return dev_barrier(nx->nx_dev, (flags & 0x10) ? 1 : 0);
  Lock lk(tm->tm_lock);
  return tx_barrier_locked(nx, flags);
}

int tx_freeze(nx_t* nx, uint64_t* xid) {
  tx_mgr_t* tm = nx->nx_tx;
  Lock lk(tm->tm_lock);
  if (tm->tm_flags & TX_MGR_UNMOUNTING) return ORV_EPERM;
  // One freeze holds at a time: a second caller waits here until tx_thaw clears the first.
  tm->tm_cv.wait(lk, [&] { return !(tm->tm_flags & TX_MGR_FROZEN); });
  // Set before the group is finished, so that new callers wait and cannot open another one behind
  // it.
  tm->tm_flags |= TX_MGR_FROZEN;
  int err = 0;
  if (!nx->nx_readonly) {
    tm->tm_flags |= TX_MGR_FREEZING;
    err = tx_finish_locked(nx, lk, TX_FINISH_WAIT | TX_FINISH_FROZEN);
    tm->tm_flags &= ~TX_MGR_FREEZING;
  }
  if (err == 0 && xid) {
    *xid = TX_XID_ANY;
    // tx_enter_internal takes tm_lock itself, so it must be released here. The frozen flag keeps
    // others out in the gap, and TX_FINISH_FROZEN lets this caller past it.
    lk.unlock();
    err = tx_enter_internal(nx, xid, TX_FINISH_FROZEN);
    lk.lock();
  }
  if (err) {
    // A failed freeze is undone completely; after a successful one the flag stays set until
    // tx_thaw.
    tm->tm_flags &= ~TX_MGR_FROZEN;
    tm->tm_cv.notify_all();
  }
  return err;
}

int tx_thaw(nx_t* nx) {
  tx_mgr_t* tm = nx->nx_tx;
  Lock lk(tm->tm_lock);
  if (!(tm->tm_flags & TX_MGR_FROZEN)) return ORV_EINVAL;
  tm->tm_flags &= ~TX_MGR_FROZEN;
  // Wakes callers held in tx_enter_internal as well as a tx_freeze waiting for its turn.
  tm->tm_cv.notify_all();
  return 0;
}

void tx_unmount(nx_t* nx) {
  tx_mgr_t* tm = nx->nx_tx;
  {
    Lock lk(tm->tm_lock);
    // From here on new entries get ORV_EPERM, and callers already waiting wake up to the same
    // answer. Callers that name the current xid are refused as well, but users inside can still
    // leave.
    tm->tm_flags |= TX_MGR_UNMOUNTING;
    tm->tm_cv.notify_all();
  }
  int err = ORV_EBUSY;
  for (uint32_t attempt = 0; attempt < TX_UNMOUNT_ATTEMPTS; attempt++) {
    // The first call closes the group even if users remain, and ORV_EBUSY means they have not left
    // yet. Any other result, success included, ends the loop.
    err = tx_finish(nx, TX_FINISH_UNMOUNTING);
    if (err != ORV_EBUSY) break;
    NXLOG_INFO("waiting for transaction to finish\n");
    orv::clk::sleep_for(std::chrono::seconds(1));
  }
  if (err) NXLOG_ERROR("tx_finish() failed, %d\n", err);
  if (nx->nx_demo) return;
  Lock lk(tm->tm_lock);
  // A container still being converted gets block 0 only from nx_conversion_complete.
  if (err == 0 && (tm->tm_flags & TX_MGR_CHECKPOINTED) && !nx->nx_conversion) {
    // Only block 0 of a finished unmount says so: no checkpoint copy carries the flag, and
    // a mount clears it in block 0 before its first change (a mount that never unmounts,
    // killed or cut off, leaves it clear).
    nx->nx_sb->nx_flags |= NX_FLAG_CLEANLY_UNMOUNTED;
    err = nx_write_block0(nx);
    if (err) {
      NXLOG_ERROR("failed to write superblock to block 0: %d\n", err);
      return;
    }
    // Makes block 0 with its clean flag durable before the caller goes on to close the device.
    tx_barrier_locked(nx, 0x10);
  }
}

int tx_sync(nx_t* nx) {
  if (nx->nx_readonly) return 0;
  tx_mgr_t* tm = nx->nx_tx;
  if (!tm) return ORV_EINVAL;
  {
    Lock lk(tm->tm_lock);
    if (tm->tm_flags & TX_MGR_UNMOUNTING) return ORV_EPERM;
    // With no group open and the last checkpoint holding all changes, a barrier is enough and no
    // new checkpoint is written.
    if (!tm->tm_current && !tm->tm_unsynced) return tx_barrier_locked(nx, 0x10);
  }
  // Join the open group (or open one) and flush it with a durable, full wait.
  uint64_t xid = TX_XID_JOIN;
  // A join also catches a group that is already closing, so the changes made in it are covered by
  // this sync.
  int err = tx_enter_internal(nx, &xid, 0);
  if (err) return err;
  // When another caller is the group's last user, it runs the flush and its outcome is ours.
  return tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT | TX_LEAVE_FULL);
}

int tx_checkpoint_desc_zero(nx_t* nx, uint32_t count) {
  tx_mgr_t* tm = nx->nx_tx;
  Lock lk(tm->tm_lock);
  const uint32_t bs = tm->tm_block_size;
  void* z = acct_calloc(1, bs);
  if (!z) return ORV_ENOMEM;
  int err = 0;
  for (uint32_t i = 0; i < count && err == 0; i++) {
    // Writing begins at the current cursor and stops at the first error, with the cursor left on
    // the block that failed. A count equal to the ring size zeroes the whole ring and ends where
    // it began.
    err = dev_write(nx->nx_dev, tm->tm_desc_base + tm->tm_desc_next, 1, z, nullptr);
    if (err == 0) tm->tm_desc_next = (tm->tm_desc_next + 1) % tm->tm_desc_blocks;
  }
  acct_free(z, bs);
  return err;
}
