// File operations on a mounted volume shared by the simulated kernel's volume file system
// (jfs_file) and the FUSE server: sizes, reads and writes of a file's data, size changes,
// inode stores, attribute changes in their own transaction, directory listings and the
// pending revert. Each call loads what it needs and runs a change in a transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct velk_t;
struct jobj_inode;

// The byte size of an object's data (a link's target length; 0 without a data stream).
uint64_t fs_inode_data_size(jobj_inode* i);
// The bytes a file occupies: its allocated size less the holes it keeps count of.
uint64_t fs_inode_used_bytes(jobj_inode* i);

// Makes everything written to the volume so far durable (fsync, fdatasync, fsyncdir and a
// sync of the whole file system all come here): the container's open transaction ends, its
// checkpoint is written with its barriers, the last one full (stable media), and only then
// does the call return. Returns 0 only when all of that succeeded; otherwise the error on
// the way (5 or the device's error), and the next call, once the device works again, writes
// a checkpoint anew. Without changes since the last durable checkpoint only the full barrier
// is issued. A read-only volume or a snapshot view has nothing to write: 0 at once.
int velk_sync(velk_t* v);

// Writes an inode's changed fields back in one transaction.
int fs_store_inode(velk_t* v, jobj_inode* i);

// Reads up to len bytes at off, stopping at the end of the data; *got gets the count.
int fs_read_range(velk_t* v, jobj_inode* f, uint64_t off, uint64_t len, char* buf, uint64_t* got);

// Writes len bytes at off. Whole blocks of zeros at or past the end of the file stay holes
// (they read the same); the size grows to off + len.
int fs_write_range(velk_t* v, jobj_inode* f, uint64_t off, const char* buf, uint64_t len);

// Sets the size of regular file ino (21 for a directory, 22 for another kind): a growth adds
// a hole, a shrink cuts the file's extents in one transaction (any size).
int fs_set_file_size(velk_t* v, uint64_t ino, uint64_t size);

// Sets or removes one extended attribute in a transaction of its own.
int fs_change_xattr(velk_t* v, uint64_t ino, const char* name, const void* value, uint64_t len,
                    bool remove);
// The names of an object's extended attributes, each followed by its NUL.
int fs_list_xattr_names(velk_t* v, uint64_t ino, std::string* out);

// One entry of a directory listing: name, object number and the record's type (the
// directory-entry type, mode >> 12).
struct fs_listing_entry {
  std::string name;
  uint64_t id;
  uint8_t type;
};
// "." and ".." (the root is its own parent), then the directory's entries in record order.
int fs_list_dir(velk_t* v, jobj_inode* dir, std::vector<fs_listing_entry>* out);

// Sets (or clears, with snap_xid 0) the snapshot the volume reverts to at its next mount.
int fs_set_revert_target(velk_t* v, uint64_t snap_xid, uint64_t sblock_oid);
