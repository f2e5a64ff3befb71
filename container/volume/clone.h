// Clones of file-system objects: a new name in a directory for a copy of an object that
// shares the source's file data. A cloned regular file gets a new inode on the source's data
// stream (its reference count goes up), so both share their extents until one is written
// (writes copy shared blocks first). Symbolic links copy their target; a directory is cloned
// with its whole hierarchy, assembled in the private directory under "clone-0x%llx" and
// moved into place at the end.
//
// Names: at most 765 bytes plus the NUL and 255 UTF-16 code units (63 beyond), valid UTF-8
// (22). Errors: 17 the name exists; 22 a missing or invalid argument or the root directory
// as source; 12 no memory; record and transaction errors as they come.
#pragma once

#include <cstdint>

#include "container/volume/fs_records.h"

struct velk_t;
struct worklist;

struct clone_attrs {
  uint8_t applied;  // 0: apply the fields below to the top object
  uint32_t uid, gid, mode, bsd_flags;
  // Called before each child of a cloned directory; a non-zero result stops the clone.
  int (*child_callback)(velk_t* velk, jobj_inode* child, jobj_inode* new_parent,
                        clone_attrs* attrs);
};

// The new inode (the caller's, freed with jobj_free), or null with *out_err. xid 0: the clone
// runs its own transactions.
jobj_inode* fs_obj_clone(velk_t* velk, jobj_inode* dir, const char* name, uint32_t name_len,
                         jobj_inode* source, clone_attrs* attrs, int* out_err, uint64_t xid);
jobj_inode* clone_item(velk_t* velk, jobj_inode* source, const char* name, uint32_t name_len,
                       clone_attrs* attrs, jobj_inode* dir, int* out_err, worklist* wl,
                       uint64_t xid);

// Swaps the entries of two directories: afterwards A holds what B held and B what A held
// (entries of the same name trade places). Each moved entry's object gets its new parent (the
// inode's parent for its primary link, else the link's SiblingLink record) and its share of
// the directories' sizes moves with it. Same inode: nothing to do.
int fs_exchange_dir_entries(velk_t* velk, jobj_inode* a, jobj_inode* b);
