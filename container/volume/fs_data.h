// File data: block I/O through a crypto id, space for writes (growing a stream's allocation,
// filling holes under a write), copy-on-write of shared runs, the write path, stream reads
// and the count of a stream's private blocks.
//
// A data stream maps logical byte offsets to physical runs through FileExtent records keyed
// by the stream id; an extent whose physical block is 0 is a hole and reads as zeros. Every
// allocated run is recorded in the extent-reference tree with its owner and count; a run is
// written in place only while it is private (an owner and a count of exactly 1), otherwise
// the blocks under the write are copied to new blocks first.
//
// Space: a write never takes the last 1 % of the volume's blocks (at most 20 MiB held back):
// 28. A negative length gives 22; a directory or other non-file 22; a read-only volume 30.
// Bytes past a stream's size in its last block always read as zeros: a write that starts
// past the size clears that tail first.
//
// Streams without an inode (an extended attribute's stream) pass a null inode and their own
// id and owner; their sparse bytes and directory sizes are not tracked.
#pragma once

#include <cstdint>

#include "container/volume/fs_records.h"

struct velk_t;

// alloc_space_for_write flags.
inline constexpr uint32_t ALLOC_ALL_OR_NOTHING = 0x1;
// fs_lookup_extent_for_write flags.
inline constexpr uint32_t LOOKUP_ONLY = 0x1;
// fs_fill_hole_for_write out flags.
inline constexpr uint32_t FILL_START_UNALIGNED = 0x1;
inline constexpr uint32_t FILL_END_UNALIGNED = 0x2;
inline constexpr uint32_t FILL_ZEROED = 0x4;
// fs_read_blocks flags.
inline constexpr uint32_t READ_METADATA = 0x1;

// A data stream being written or read: its id, the object that owns new runs, and where its
// dstream lives (an inode's extended field, or a caller's copy when inode is null).
struct stream_ref {
  velk_t* velk;
  jobj_inode* inode;  // may be null
  uint64_t id;
  uint64_t owner;
  dstream* ds;  // refreshed from the inode after every change of its fields
};
stream_ref stream_of_inode(velk_t* velk, jobj_inode* inode);

int fs_read_blocks(velk_t* velk, uint64_t block, uint32_t count, void* buf, uint64_t crypto_id,
                   uint32_t flags);
int fs_read_data_blocks(velk_t* velk, uint64_t block, uint32_t count, void* buf,
                        uint64_t crypto_id);
int fs_write_blocks(velk_t* velk, uint64_t block, uint32_t count, const void* buf,
                    uint64_t crypto_id);

int alloc_space_for_write_with_hint(stream_ref* s, uint32_t flags, uint64_t offset, uint64_t length,
                                    uint64_t* out_new_size, uint64_t hint, uint64_t xid);
int alloc_space_for_write(stream_ref* s, uint32_t flags, uint64_t offset, uint64_t length,
                          uint64_t* out_new_size, uint64_t xid);
int fs_fill_hole_for_write(stream_ref* s, uint64_t offset, uint32_t length, jobj_file_extent* hole,
                           uint32_t* in_out_flags, int64_t* out_sparse_change, uint64_t xid);

int fs_lookup_extent_for_write(stream_ref* s, uint64_t offset, uint32_t length, uint32_t flags,
                               uint64_t* hint, jobj_file_extent* out, uint32_t* out_flags);
int fs_make_phys_range_writable(stream_ref* s, uint64_t offset, uint32_t length,
                                jobj_file_extent* ext, uint64_t xid, uint8_t* out_need_tx);
int fs_write_stream(stream_ref* s, uint64_t offset, const void* buf, uint64_t count,
                    uint64_t* out_written);
int fs_write_file(velk_t* velk, jobj_inode* inode, uint64_t offset, const void* buf,
                  uint64_t* in_out_count);
// Clears the allocated bytes of [from, upto) past a stream's size (holes stay holes).
int clear_past_size(stream_ref* s, uint64_t from, uint64_t upto);
// Grows a regular file to size without allocating blocks (the new range is a hole); a size
// at or below the current one changes nothing.
int fs_extend_file(velk_t* velk, jobj_inode* inode, uint64_t size);

int fs_read_stream(velk_t* velk, uint64_t dstream_id, uint64_t size, uint64_t offset, void* buf,
                   uint32_t count, uint32_t* out_read);
int fs_dstream_private_blocks(velk_t* velk, uint64_t dstream_id, uint64_t* out_blocks);
void dump_extents_of_file(velk_t* velk, uint64_t dstream_id);
