// File-system transactions. See fs_tx.h.
#include "container/volume/fs_tx.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "container/core/nxlog.h"
#include "container/core/obj_write.h"
#include "container/core/tx_mgr.h"
#include "container/omap/omap.h"
#include "container/volume/fs_records.h"
#include "container/volume/velk.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;
// Counts transactions of all volumes together: raised once fs_tx_enter_recursively has fully
// succeeded, lowered by fs_tx_leave. It feeds the log lines and fs_num_active_txns and decides
// nothing here.
std::atomic<uint32_t> g_active{0};

// Enter and leave both compute the reservation from these arguments, so a caller must pass the
// same kind and counts to both. A create of 4 records and no data needs 50 + 36 = 86 blocks, a
// delete of the same size 10 + 12 = 22.
uint64_t need_of(uint32_t kind, uint64_t records, uint64_t data) {
  return (kind == FS_TX_DELETE || kind == FS_TX_CLONE) ? data + 10 + 3 * records
                                                       : data + 50 + 9 * records;
}

int free_blocks(velk_t* velk, uint64_t* total, uint64_t* avail) {
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  int err = velk_spaceman(velk, &h, &sm);
  if (err) return err;
  err = spaceman_get_free_blocks(sm, &velk->sm_fs, total, avail);
  obj_release(h);
  return err;
}

// Completes pending frees in short transactions until enough is available.
void complete_frees(velk_t* velk, uint64_t want) {
  // A round that released nothing has waited for a flush, so the next one can find those frees
  // durable. The loop ends early once nothing was released and nothing is queued, which is also
  // what a round that could not enter its transaction reports.
  for (uint32_t i = 0; i < FS_TX_FREE_RETRIES; i++) {
    uint64_t pending = 0;
    const uint64_t released = fs_complete_frees_round(velk, true, &pending);
    uint64_t total = 0, avail = 0;
    if (free_blocks(velk, &total, &avail) != 0) return;
    if (avail >= want || (pending == 0 && released == 0)) return;
  }
}

}  // namespace

// Uses tx_enter directly rather than fs_tx_enter, so it reserves nothing and can run from inside
// fs_tx_enter_recursively when space is short without calling back into it.
uint64_t fs_complete_frees_round(velk_t* velk, bool flush_if_none, uint64_t* pending) {
  *pending = 0;
  uint64_t xid = 0;
  if (tx_enter(velk->nx, &xid) != 0) return 0;
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  uint64_t released = 0;
  if (velk_spaceman(velk, &h, &sm) == 0) {
    released = spaceman_free_completed_all(sm, xid, pending);
    obj_release(h);
  }
  tx_leave(velk->nx, xid, released || !flush_if_none ? 0 : (TX_LEAVE_WAIT | TX_LEAVE_FLUSH));
  return released;
}

// The pieces meet without a jump: 5000 / 100 is 50 and 76899 / 100 is 768. A volume of 8192 blocks
// gets 81.
uint64_t fs_tx_threshold(uint64_t total) {
  if (total < 5000) return 50;
  if (total <= 76899) return total / 100;
  return 768;
}

uint32_t fs_block_size(velk_t* velk) { return nx_block_size(velk->nx); }
bool fs_stop_requested() { return false; }
uint32_t fs_num_active_txns() { return g_active.load(); }

int fs_tx_enter_recursively(velk_t* velk, uint32_t kind, uint64_t num_records,
                            uint64_t num_data_blocks, uint64_t* in_out_xid) {
  const uint64_t need = need_of(kind, num_records, num_data_blocks);
  uint64_t total = 0, avail = 0;
  int err = free_blocks(velk, &total, &avail);
  if (err) return err;
  const uint64_t threshold = fs_tx_threshold(total);
  // Tried only when the caller holds no transaction: a round may wait for a flush, and the flush
  // would in turn wait for the caller's own open transaction. With a threshold of 81 this starts
  // below 324 free blocks, well before creates are refused.
  if (*in_out_xid == 0 && avail < 4 * threshold) {
    complete_frees(velk, 4 * threshold);
    if (free_blocks(velk, &total, &avail) != 0) avail = 0;
  }
  // Clones are refused here too, although they reserve by the smaller formula of deletes. Nothing
  // is reserved yet, so there is nothing to undo.
  if (kind != FS_TX_DELETE && avail < threshold) {
    NXLOG_ERROR("can't start a non-delete txn (free blocks %lld threshold_blocks %lld)\n",
                (ll)avail, (ll)threshold);
    *in_out_xid = 0;
    return ORV_ENOSPC;
  }
  // The need is added before it is compared, so that concurrent callers count each other. With
  // 1000 blocks free and 900 reserved, a need of 59 passes (959); the next such caller sees 1018
  // and is refused.
  const uint64_t before = __atomic_fetch_add(&velk->cur_block_reserve, need, __ATOMIC_SEQ_CST);
  if (before + need < avail) {
    err = tx_enter(velk->nx, in_out_xid);
    if (err) {
      // The reservation is given back and the error returned, not treated as fatal.
      NXLOG_ERROR("tx_enter failed: %d\n", err);
      __atomic_fetch_sub(&velk->cur_block_reserve, need, __ATOMIC_SEQ_CST);
      *in_out_xid = 0;
      return err;
    }
    err = velk_modify(velk, *in_out_xid);
    if (err == 0 && velk->sb->velk_omap_oid) {
      // The volume's map moves now rather than while the transaction is written out: a move
      // during the write-out would change the volume superblock after it was written.
      obj_t* map = nullptr;
      err = omap_get(&velk->velk_obj, 1, *in_out_xid, &map);
      if (map) obj_release(map);
    }
    if (err == 0) {
      g_active++;
      return 0;
    }
    // Undoes both steps taken above, the reservation and the tx_enter; g_active was not raised
    // yet.
    __atomic_fetch_sub(&velk->cur_block_reserve, need, __ATOMIC_SEQ_CST);
    tx_leave(velk->nx, *in_out_xid, 0);
    *in_out_xid = 0;
    return err;
  }
  NXLOG_ERROR(
      "ENOSPC: cur_reserve %lld num_blocks %lld free_blocks %lld num_records %lld "
      "num_data_blocks %lld num_active_txns %d\n",
      (ll)before, (ll)need, (ll)avail, (ll)num_records, (ll)num_data_blocks, (int)g_active.load());
  __atomic_fetch_sub(&velk->cur_block_reserve, need, __ATOMIC_SEQ_CST);
  *in_out_xid = 0;
  return ORV_ENOSPC;
}

int fs_tx_enter(velk_t* velk, uint32_t kind, uint64_t num_records, uint64_t num_data_blocks,
                uint64_t* out_xid) {
  *out_xid = 0;
  return fs_tx_enter_recursively(velk, kind, num_records, num_data_blocks, out_xid);
}

int fs_tx_leave(velk_t* velk, uint32_t kind, uint64_t num_records, uint64_t num_data_blocks,
                uint64_t xid) {
  g_active--;
  const uint64_t need = need_of(kind, num_records, num_data_blocks);
  const uint64_t old = __atomic_fetch_sub(&velk->cur_block_reserve, need, __ATOMIC_SEQ_CST);
  // The counter is unsigned, so giving back 59 when 50 are held would leave 2^64 - 9. The log
  // shows that as -9 and the counter restarts at 0.
  if (old < need) {
    NXLOG_ERROR(
        "old reserve was %lld, num_blocks %lld.  cur_block_reserve %lld num_active_txns=%d\n",
        (ll)old, (ll)need, (ll)(old - need), (int)g_active.load());
    __atomic_store_n(&velk->cur_block_reserve, 0, __ATOMIC_SEQ_CST);
  }
  // With no transaction, giving back the reservation is all there is to do.
  if (xid == 0) return 0;
  // The volume superblock is changed and marked dirty while the transaction is still open, so that
  // the change belongs to it.
  velk->sb->velk_last_mod_time = time_now_ns();
  velk_dirty(velk, xid);
  velk->tx_count++;
  int err = tx_leave(velk->nx, xid, 0);
  if (err) NXLOG_ERROR("tx_leave failed: %d\n", err);
  return err;
}

// A slot holding 0 is free, so ids must not be 0. The claim belongs to the calling thread, and
// each successful claim needs its own fs_obj_id_release.
int fs_obj_id_claim(velk_t* velk, uint64_t id) {
  const pthread_t self = pthread_self();
  for (uint32_t attempt = 0; attempt < VELK_LOCK_WAIT_TRIES; attempt++) {
    pthread_mutex_lock(&velk->flags_lock);
    // -1 means no free slot seen, -2 that another thread holds the id. The scan goes on past a
    // free slot because the id may sit in a later one.
    int free_slot = -1;
    for (uint32_t i = 0; i < VELK_OBJ_ID_SLOTS; i++) {
      if (velk->obj_id_table[i] == id) {
        if (pthread_equal(velk->obj_id_owner[i], self)) {
          // A claim this thread already holds nests instead of waiting on itself.
          velk->obj_id_depth[i]++;
          pthread_mutex_unlock(&velk->flags_lock);
          return 0;
        }
        free_slot = -2;
        break;
      }
      if (velk->obj_id_table[i] == 0 && free_slot == -1) free_slot = static_cast<int>(i);
    }
    if (free_slot >= 0) {
      velk->obj_id_table[free_slot] = id;
      velk->obj_id_owner[free_slot] = self;
      velk->obj_id_depth[free_slot] = 1;
      pthread_mutex_unlock(&velk->flags_lock);
      return 0;
    }
    // Reached when another thread holds the id and also when the table is full. The mutex is
    // dropped before the sleep so that the holder can release; the wait is a poll of about a
    // millisecond per try.
    velk->fs_flags_state |= VELK_STATE_OBJ_ID_WANTED;
    pthread_mutex_unlock(&velk->flags_lock);
    usleep(1000);
  }
  return ORV_EBUSY;
}

void fs_obj_id_release(velk_t* velk, uint64_t id) {
  pthread_mutex_lock(&velk->flags_lock);
  for (uint32_t i = 0; i < VELK_OBJ_ID_SLOTS; i++) {
    if (velk->obj_id_table[i] == id) {
      // Nested claims keep the slot until the last one is released.
      if (--velk->obj_id_depth[i] == 0) velk->obj_id_table[i] = 0;
      break;
    }
  }
  // Waiters that are still unlucky set the flag again on their next try.
  velk->fs_flags_state &= ~VELK_STATE_OBJ_ID_WANTED;
  pthread_mutex_unlock(&velk->flags_lock);
}
