// File-system transactions: every change of a volume's records runs between fs_tx_enter and
// fs_tx_leave, which reserve blocks of the volume for the worst case of the change and wrap a
// container transaction; and the object-id table that keeps two removals of one data stream
// apart.
//
// Kinds: 1 create, 2 delete, 4 clone. Need = data blocks + 10 + 3 x records for kinds 2 and
// 4, else data blocks + 50 + 9 x records. Only kind 2 starts below the free-space threshold
// (50 blocks below 5000 total, total / 100 up to 76899, else 768). Errors: 28 no space; a
// container transaction that cannot be entered after the reservation gives its error with the
// reservation undone; 16 when an object id stays claimed by another thread past a bounded
// wait.
#pragma once

#include <cstdint>

struct velk_t;

inline constexpr uint32_t FS_TX_CREATE = 1;
inline constexpr uint32_t FS_TX_DELETE = 2;
inline constexpr uint32_t FS_TX_CLONE = 4;
inline constexpr uint32_t FS_TX_FREE_RETRIES = 32;

int fs_tx_enter_recursively(velk_t* velk, uint32_t kind, uint64_t num_records,
                            uint64_t num_data_blocks, uint64_t* in_out_xid);
int fs_tx_enter(velk_t* velk, uint32_t kind, uint64_t num_records, uint64_t num_data_blocks,
                uint64_t* out_xid);
int fs_tx_leave(velk_t* velk, uint32_t kind, uint64_t num_records, uint64_t num_data_blocks,
                uint64_t xid);
// One round of free completion in a short transaction of its own: the space manager completes
// the frees of the oldest durable transaction (spaceman_free_completed_all). With
// flush_if_none, a round that released nothing flushes its transaction and waits for it, so
// that the queued frees are durable for the next round. Returns the blocks released;
// *pending gets the blocks still queued. 0 when no transaction could be entered (*pending 0).
uint64_t fs_complete_frees_round(velk_t* velk, bool flush_if_none, uint64_t* pending);
uint32_t fs_block_size(velk_t* velk);
bool fs_stop_requested();
uint32_t fs_num_active_txns();
// The threshold of a volume's total block count.
uint64_t fs_tx_threshold(uint64_t total);

int fs_obj_id_claim(velk_t* velk, uint64_t id);
void fs_obj_id_release(velk_t* velk, uint64_t id);
