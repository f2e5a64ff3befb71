// Extent removal and data-stream counts: the release of a stream's extents in batches small
// enough for one file-system transaction each, the DstreamID counts, sparse byte counts, the
// un-sharing of a stream that a clone shares, truncation (to zero or a smaller size) and the
// release of the data below a directory.
//
// A batch removes at most block size / 56 extent records; a batch that cannot reserve its
// space halves the budget (three times at most) before it gives up with 28. Record and
// reference failures are logged, the walk goes on, and the first one is returned at the end.
#pragma once

#include <cstdint>
#include <vector>

#include "container/volume/fs_records.h"

struct velk_t;

struct remove_extents_ctx {
  velk_t* velk;
  jobj_inode* inode;  // optional
  uint64_t dstream_id;
  uint64_t from;
  dstream* ds;   // optional: receives the new alloced_size
  uint64_t xid;  // 0: own transactions
  uint64_t kept_end;
  uint64_t removed;  // records removed in the current batch
  uint32_t budget;
  int64_t sparse_delta;
  uint64_t released;  // blocks
  uint32_t batches;
  int error;
};

int increment_dstream_id_refcnt(velk_t* velk, uint64_t id, uint32_t* out_old, uint64_t xid);
// The data stream's reference count after the decrement, or kRefcntUpdateFailed when its record
// could not be updated.
inline constexpr int kRefcntUpdateFailed = 999;
int decrement_dstream_id_refcnt(velk_t* velk, uint64_t id, uint64_t xid, uint32_t* out_old);
int fext_collector(jobj* extent, void* list);  // list: std::vector<jobj_file_extent*>*
// Appends copies of the file extents of a data stream, in logical order, to list (the
// caller frees them with jobj_free); 0 or the walk's error.
int fs_collect_extents(velk_t* velk, uint64_t stream, std::vector<jobj_file_extent*>* list);
int update_sparse_bytes(int64_t delta, jobj_inode* inode);
int remove_extents_in_tx_batches(remove_extents_ctx* ctx);
int remove_extents_of_file(velk_t* velk, jobj_inode* inode, uint64_t dstream_id, uint64_t from,
                           dstream* ds, uint64_t* out_blocks_released, uint64_t xid);
int iteratively_remove_extents_of_file(velk_t* velk, jobj_inode* inode);
int clone_extents_if_needed(velk_t* velk, jobj_inode* inode, uint64_t xid);
int fs_truncate_to_zero(velk_t* velk, jobj_inode* inode);
// Shortens a regular file to size (below its size; 22 otherwise, 0 goes to the truncation to
// zero) in one transaction: extents wholly past the end are removed and their blocks
// dereferenced (freed unless a snapshot or clone still holds them), the extent holding the
// end is cut after the block that holds it, that block's tail past the end moves to a
// zero-filled copy, and the size and allocated size are set. 30 on a read-only volume.
int fs_truncate_file(velk_t* velk, jobj_inode* inode, uint64_t size);
int recursively_remove_extents_of_dir(velk_t* velk, jobj_inode* inode);
