// jfs_file: the operations through which a mounted volume serves the simulated kernel's
// vnode-operation slots, registered as the file-system type "fs".
//
// A mount takes the open volume as its parameters (a jfs_mount_args record) and no device;
// the caller keeps the volume open until it is unmounted. Vnode numbers are object numbers
// (the root directory is 2). A vnode's node holds only the object number: every operation
// loads the records it needs and frees them before it returns, so a cached vnode never holds
// a stale copy of an inode that another operation changed. The volume library takes its own
// volume and inode locks inside each call and runs every change in a transaction.
//
// Rules: unlink and rmdir take the name away at once; the object waits in the volume's
// private directory until the library releases it, and a referenced vnode is marked so that
// the cache drops it with its last reference (an open file stays readable until closed). A
// rename moves one record (a replaced target goes first; a directory cannot move into its own
// hierarchy, 22); a name of an object with several links moves with its sibling link record,
// and renaming one such name over another of the same object changes nothing. A clone shares the
// source's data until either is written; a directory is cloned with its hierarchy.
//
// Data: whole blocks of zeros written at or past the end of a file stay holes; rstat counts
// the blocks a file occupies (holes excluded) and gives a link the length of its target;
// wstat's mode bit sets the permission bits (the type stays) and any change dates the inode's
// change time; readdir gives each entry's type. The file operations are the volume library's
// (container/volume/file_ops.h), shared with the FUSE server.
//
// Results are the platform's error numbers; a changing operation on a read-only volume gives
// 30 before it touches anything.
#pragma once

#include <cstdint>

struct velk_t;
struct jfs_snapshot_volume;

// snapshot: none for the volume itself; a snapshot volume made by JFS_IOC_SNAPSHOT_MOUNT for
// a mount of one of its snapshots (the volume it points back to is velk).
struct jfs_mount_args {
  velk_t* velk;
  jfs_snapshot_volume* snapshot = nullptr;
};

// Control requests (sys_ioctl). The snapshot requests work only on the volume's root (else
// 22); on a read-only volume create, delete and list give 22 and a revert 30. Their argument
// is the snapshot's name. Listing logs "[xid]\tname\n" per snapshot in xid order. A revert is
// stored in the volume superblock and runs at the next read-write mount. The directory
// requests work on directories only (22): KEEP makes an empty directory keep statistics of
// its hierarchy (one with children is left as it is); READ writes {entry count, bytes} as two
// 64-bit values (28 for an argument under 16 bytes, 22 for a directory keeping none). Other
// requests do nothing and give 0.
//
// SNAPSHOT_MOUNT mounts the snapshot named by the argument read-only at "/NAME" of the
// simulated kernel (the directory is made with mode 0500 unless it exists): the snapshot's old
// volume superblock is read and a read-only snapshot volume made that points back to this
// volume; it reads the tree as it stood when the snapshot was taken while this volume moves on.
// It works from any node of the volume or of one of its snapshot mounts. 2 for an unknown name,
// 22 for a name that is not one path component, 16 when that snapshot is mounted already or
// "/NAME" is covered by another mount. While a snapshot mount is on it the volume cannot be
// unmounted (16) and that snapshot cannot be deleted (16); unmounting the snapshot mount frees
// its snapshot volume. Operations of snapshot mounts run one at a time, excluding those of the
// volume itself for their duration.
enum : int {
  JFS_IOC_SNAPSHOT_CREATE = 0xa8a8,
  JFS_IOC_SNAPSHOT_DELETE = 0xa9a9,
  JFS_IOC_SNAPSHOT_LIST = 0xaaaa,
  JFS_IOC_SNAPSHOT_REVERT = 0xa5a5,
  JFS_IOC_SNAPSHOT_MOUNT = 0x12345678,
  JFS_IOC_DIR_STATS_KEEP = 0xa6a6,
  JFS_IOC_DIR_STATS_READ = 0xa7a7,
};

// Registers the type "fs" (fixed: it stays when its last mount goes) with the simulated kernel
// (sim_init must have run). 0, or the registration's error (17 when it is registered already).
int jfs_file_register();
