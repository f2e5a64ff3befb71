// File-system object creation and deletion: an Inode record and the DirRecord that names it;
// removing an entry, dropping a link, moving an object whose last link went into the
// purgatory, and destroying an object's records. Also the namespace helpers the tools use:
// hard links (each link's DirRecord carries its sibling id, a SiblingLink record holds the
// link's parent and name) and symbolic links (the target in "com.tavix.fs.symlink").
//
// Locks: creation takes "velk-global-lock" for reading, then the parent's "ino-lock" for
// writing; deletion takes the inode's "ino-lock". Every change runs in a file-system
// transaction. Errors: 63 a name of more than 255 characters, 22 invalid name, 17 exists,
// 20 parent not a directory, 13 the private directory, 30 read-only, 1 a protected parent,
// 66 a directory with entries, 2 an object already gone; record errors as they come.
#pragma once

#include <cstdint>

#include "container/volume/fs_records.h"

struct velk_t;

struct fs_create_request {
  velk_t* velk;
  jobj_inode* parent;
  const char* name;
  uint32_t name_len;
  bool locked;
  uint16_t mode;
  uint32_t uid, gid;
  uint32_t bsd_flags;
  uint32_t default_protection_class;
  uint64_t internal_flags;
  jobj_inode* out;
};

int fs_obj_create(velk_t* velk, jobj_inode* parent, const char* name, uint32_t name_len,
                  uint64_t ino, uint16_t mode, uint32_t uid, uint32_t gid, uint32_t bsd_flags,
                  jobj_inode** out, uint64_t xid);
int fs_obj_create_prepare(fs_create_request* r);
int fs_obj_create_do(fs_create_request* r);
void fs_obj_create_unlock(fs_create_request* r);
int fs_obj_delete(velk_t* velk, jobj_inode* parent, jobj_drec* drec, jobj_inode* inode,
                  uint32_t flags, uint64_t xid);
int remove_dir_entry(velk_t* velk, jobj_inode* parent, jobj_inode* inode, jobj_drec* drec,
                     uint64_t xid);
int remove_dir_children(velk_t* velk, jobj_inode* dir, uint64_t xid);
int iterate_dir_entries(velk_t* velk, jobj_inode* dir, jobj_iter_fn callback, void* ctx);
int fs_obj_destroy(velk_t* velk, jobj_inode* inode, uint64_t xid);

// A new hard link of inode in dir (not for directories: 1).
int fs_link_create(velk_t* velk, jobj_inode* inode, jobj_inode* dir, const char* name);
// A symbolic link named name in dir pointing at target.
int fs_symlink_create(velk_t* velk, jobj_inode* dir, const char* name, const char* target,
                      jobj_inode** out);
// Removes one entry by name (unlink for non-directories, rmdir for directories). An object
// whose last link goes waits in the purgatory, or is released at once with release.
int fs_remove_name(velk_t* velk, jobj_inode* dir, const char* name, bool want_dir, bool release);
// Whether dir is ino or lies below it: a walk up the parent numbers, bounded at 4096 levels
// (ORV_ELOOP past them).
int fs_dir_is_within(velk_t* velk, uint64_t dir, uint64_t ino, bool* out);
// Whether an entry's record names a sibling (the entry of an object with several links).
bool fs_drec_has_sibling(const jobj_drec* drec);
// The move step of a rename, once the caller has checked the names and removed any replaced
// target: in one transaction the entry drec of inode leaves from_id and is recorded as newname
// in to_id, the inode's parent and name follow (for an object with several links only when drec
// is its primary link; the entry keeps its sibling id and its SiblingLink record moves with it),
// and both directories' counts and times change. ORV_ENOTDIR when to_id is not a directory.
int fs_move_entry(velk_t* velk, jobj_drec* drec, jobj_inode* inode, uint64_t from_id,
                  uint64_t to_id, const char* newname);
// Volume counter of an inode's type.
uint64_t* velk_counter_for_mode(velk_t* velk, uint16_t mode);
