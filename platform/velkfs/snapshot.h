// Snapshot calls on a mounted "velk" volume, and the bulk attribute call's snapshot listing.
//
// Each call is issued on a descriptor of the volume's root directory as a control request that
// the volume's file-system server answers with the volume library's snapshot operations.
// Results follow the system-call form: 0 (or a count) on success, -1 with errno set (Linux
// error numbers) on failure.
//
// fs_snapshot_revert records the snapshot as the volume's revert target; the server applies it
// the next time the volume is mounted read-write, then clears it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SNAPSHOT_NAME_BYTES = 256;  // with the terminating NUL

int fs_snapshot_create(int dirfd, const char* name, uint32_t flags);
int fs_snapshot_delete(int dirfd, const char* name, uint32_t flags);
int fs_snapshot_rename(int dirfd, const char* old_name, const char* new_name, uint32_t flags);
int fs_snapshot_revert(int dirfd, const char* name, uint32_t flags);

// The attribute list of the bulk attribute call.
struct attrlist {
  uint16_t bitmapcount;
  uint16_t reserved;
  uint32_t commonattr, volattr, dirattr, fileattr, forkattr;
};
struct attribute_set_t {
  uint32_t commonattr, volattr, dirattr, fileattr, forkattr;
};
// A variable-length attribute: its bytes start attr_dataoffset bytes from the reference itself.
struct attrreference_t {
  int32_t attr_dataoffset;
  uint32_t attr_length;
};

inline constexpr uint16_t ATTR_BIT_MAP_COUNT = 5;
inline constexpr uint32_t ATTR_CMN_NAME = 0x00000001;
inline constexpr uint32_t ATTR_CMN_OBJID = 0x00000020;
inline constexpr uint32_t ATTR_CMN_ERROR = 0x20000000;
inline constexpr uint32_t ATTR_CMN_RETURNED_ATTRS = 0x80000000;
inline constexpr uint64_t FSOPT_LIST_SNAPSHOT = 0x40;

// The bulk attribute call, served for the snapshot listing only (options FSOPT_LIST_SNAPSHOT;
// anything else fails with EOPNOTSUPP). Fills buf with as many entries as fit, continuing where
// the previous call on the same descriptor stopped (the descriptor's offset keeps the place),
// and returns their count; 0 once every snapshot has been returned.
//
// An entry: its 32-bit length (a multiple of 8), the returned attribute set, then the asked-for
// attributes that were returned: the 32-bit error (ATTR_CMN_ERROR), the name's reference
// (ATTR_CMN_NAME), the 8-byte object identifier, which is the snapshot's xid (ATTR_CMN_OBJID);
// the name's bytes follow with their NUL.
int getattrlistbulk(int dirfd, const attrlist* alist, void* buf, size_t size, uint64_t options);

// The server's side of the calls (Linux ioctl words and their arguments).
struct velkfs_snap_arg {
  char name[SNAPSHOT_NAME_BYTES];
  char new_name[SNAPSHOT_NAME_BYTES];
};
inline constexpr uint32_t VELKFS_SNAP_BATCH = 8;
struct velkfs_snap_entry {
  uint64_t xid;
  char name[SNAPSHOT_NAME_BYTES];
};
struct velkfs_snap_batch {
  uint64_t after_xid;  // in: entries with a larger xid are returned
  uint32_t count;      // out
  uint32_t reserved;
  velkfs_snap_entry e[VELKFS_SNAP_BATCH];
};
unsigned long velkfs_snap_request(int op);  // op: 0 create, 1 delete, 2 rename, 3 revert, 4 list
