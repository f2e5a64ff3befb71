// The transaction manager: every change of a mounted container happens between tx_enter and
// tx_leave. Callers that enter while a transaction is open join it (a group). Flushing a
// group writes every dirty object (obj_cache_flush), then a checkpoint: each ephemeral object
// into the data ring, checkpoint map blocks describing them and a copy of the superblock into
// the descriptor ring, with an ordering barrier between the checkpoint body and its
// superblock copy. A checkpoint is what a mount finds once its superblock copy is written;
// it is retired (its frees completed by the space manager) after a later barrier.
//
// Locking: "tx-mgr-lock" (tx_mgr_t::tm_lock) is held for the whole flush, which takes the
// cache lock inside it. Every wait releases the manager lock. tx_xid_is_current reads the
// current xid without the lock so that code running inside a flush may call it.
//
// Bounds: a failing space-manager start or block-0 rewrite at transaction open is tried
// TX_START_ATTEMPTS times, then its error is returned; tx_unmount retries a busy finish
// TX_UNMOUNT_ATTEMPTS times, one second apart. A checkpoint whose writing failed never gets
// a superblock copy; its record is reclaimed by the next barrier so that later transactions
// can still open.
//
// Errors: 30 read-only, 1 unmounting, 22 bad xid or not frozen, 16 busy, 12 no memory, 5 a
// failed cache flush, device errors as they come. A caller that waits for a flush another
// caller runs (tx_leave or tx_finish with the wait flag) gets 5 when that flush failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct nx_t;
typedef struct obj obj_t;

enum : uint32_t {
  TX_MGR_UNMOUNTING = 0x1,
  TX_MGR_CHECKPOINTED = 0x2,
  TX_MGR_FREEZING = 0x4,
  TX_MGR_FROZEN = 0x8,
};

enum : uint32_t {
  TX_OPEN = 0x1,
  TX_FLUSH_ON_LEAVE = 0x2,
  TX_FLUSHING = 0x4,
  TX_CHECKPOINT_WRITTEN = 0x8,
  TX_SUPERBLOCK_WRITTEN = 0x10,
  TX_WAIT_DURABLE = 0x20,
  TX_WAIT_FULL = 0x40,
  TX_WRITE_BLOCK0 = 0x80,
  TX_FAILED = 0x100,  // its checkpoint could not be written; reclaimed by the next barrier
};

// tx_leave flags.
enum : uint32_t {
  TX_LEAVE_WAIT = 0x1,
  TX_LEAVE_FLUSH = 0x4,
  TX_LEAVE_FULL = 0x10,
  TX_LEAVE_BLOCK0 = 0x20,
};

// tx_finish flags.
enum : uint32_t {
  TX_FINISH_WAIT = 0x1,
  TX_FINISH_FROZEN = 0x2,
  TX_FINISH_UNMOUNTING = 0x8,
  TX_FINISH_FULL = 0x10,
  TX_FINISH_BLOCK0 = 0x20,
};

// Checkpoint traversal phases.
enum : int {
  CHECKPOINT_PHASE_START = 1,
  CHECKPOINT_PHASE_WRITE = 2,
  CHECKPOINT_PHASE_DONE = 3,
};

#define TX_RECORD_COUNT 4u
#define TX_MAX_ENTERS 100000u
#define TX_START_ATTEMPTS 3u
#define TX_UNMOUNT_ATTEMPTS 30u
#define TX_XID_ANY 0ull
#define TX_XID_JOIN (~0ull)

struct tx_record_t {
  tx_record_t* tr_next;
  uint64_t tr_xid;
  uint32_t tr_state;
  uint32_t tr_users;
  uint32_t tr_enters;
  uint32_t tr_desc_index;
  uint32_t tr_data_index;
  uint32_t tr_data_blocks;
  uint32_t tr_skipped_data_blocks;
  uint32_t tr_map_blocks;
  void* tr_sb;   // the checkpoint's superblock copy (one block)
  void* tr_map;  // the checkpoint map block being filled (one block)
};

struct tx_mgr_t {
  std::mutex tm_lock;  // "tx-mgr-lock"
  std::condition_variable tm_cv;
  nx_t* tm_nx;
  uint64_t tm_next_xid;
  uint32_t tm_flags;
  uint32_t tm_map_capacity;
  uint32_t tm_block_size;
  uint32_t tm_desc_blocks;
  uint64_t tm_desc_base;
  uint32_t tm_desc_next;
  uint32_t tm_data_blocks;
  uint64_t tm_data_base;
  uint32_t tm_data_next;
  uint32_t tm_oldest_desc_index;
  uint32_t tm_oldest_data_index;
  tx_record_t* tm_free;
  tx_record_t* tm_pending;  // oldest first
  tx_record_t* tm_current;
  std::atomic<uint64_t> tm_current_xid;  // xid of the current record, 0 = none
  // Changes may be missing from the newest durable checkpoint although no record is open: a
  // flush failed, or the barrier that was to make a checkpoint durable failed. tx_sync then
  // writes a new checkpoint instead of only a barrier.
  bool tm_unsynced;
};

int tx_mgr_create(nx_t* nx, uint64_t next_xid, tx_mgr_t** out);
void tx_mgr_reload_geometry(tx_mgr_t* tm);
void tx_mgr_destroy(tx_mgr_t* tm, uint32_t block_size);
bool tx_xid_is_current(nx_t* nx, uint64_t xid);
int tx_enter(nx_t* nx, uint64_t* xid);
int tx_enter_internal(nx_t* nx, uint64_t* xid, uint32_t flags);
int tx_leave(nx_t* nx, uint64_t xid, uint32_t flags);
int tx_finish(nx_t* nx, uint32_t flags);
// Caller holds tm_lock.
int tx_flush(nx_t* nx);
int tx_barrier(nx_t* nx, uint32_t flags);
int tx_freeze(nx_t* nx, uint64_t* xid);
int tx_thaw(nx_t* nx);
void tx_unmount(nx_t* nx);
// Makes every change made so far durable: the open group (or, after a failed flush or
// barrier, a new empty one) is flushed, its checkpoint written and followed by a full
// barrier (stable media); without changes only the full barrier is issued, so nothing is
// written. Returns 0 only when that barrier succeeded after the checkpoint: an error on the
// way (the flush's, the device's, 5 when another caller's flush of the group failed) is
// returned, and the next call writes a checkpoint again. 0 at once on a read-only container;
// 1 while unmounting.
int tx_sync(nx_t* nx);
int tx_checkpoint_desc_zero(nx_t* nx, uint32_t count);
// owner: the container object or a volume object.
int tx_checkpoint_write(obj_t* owner, tx_record_t* rec, obj_t* o);
