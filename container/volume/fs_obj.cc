// File-system object creation and deletion. See fs_obj.h.
#include "container/volume/fs_obj.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "container/core/nxlog.h"
#include "container/volume/crypto.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// Does nothing for a null inode or one whose lock was never initialised. wunlock makes the same
// test, so locks_init must not change between the two calls or the pair goes out of balance.
void wlock(jobj_inode* i) {
  if (i && i->locks_init) pthread_rwlock_wrlock(&i->ino_lock);
}
void wunlock(jobj_inode* i) {
  if (i && i->locks_init) pthread_rwlock_unlock(&i->ino_lock);
}
bool is_dir(const jobj_inode* i) { return (i->mode & 0xF000) == 0x4000; }
bool gone(const jobj_inode* i) { return i->mem_flags & (JI_DELETED | JI_DELETED2); }

// The signed delta is cast to unsigned and relies on wrap-around: -1 becomes 2^64 - 1, and adding
// that to 5 gives 4. The atomic add is needed because creators hold the volume's global lock only
// for reading and can run side by side.
void counter_add(velk_t* velk, uint16_t mode, int64_t delta) {
  uint64_t* c = velk_counter_for_mode(velk, mode);
  __atomic_fetch_add(c, static_cast<uint64_t>(delta), __ATOMIC_SEQ_CST);
}

// Returns 0 both when the entry has no sibling id and when the field cannot be read, so 0 can
// never serve as a real id.
uint64_t sibling_of(const jobj_drec* d) {
  uint64_t sib = 0;
  if (xf_get(&d->xf, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, sizeof sib) != 0) return 0;
  return sib;
}

// Input and result of pick_other_sibling. parent and name identify the link that is going away;
// new_parent and new_name are valid only when found is true.
struct sibling_pick {
  uint64_t parent;
  std::string name;
  uint64_t new_parent = 0;
  std::string new_name;
  bool found = false;
};

// Takes the first link of the object that is not the one being removed. Returning 0 goes on to the
// next record and -1 ends the search, so success is read from found and not from the return value.
int pick_other_sibling(jobj* j, void* ctx) {
  auto* p = static_cast<sibling_pick*>(ctx);
  if (j->type != J_SIBLING_LINK) return 0;
  auto* s = static_cast<jobj_sibling_link*>(j);
  // The stored name ends at its first NUL or at name_len, whichever comes first, so a record
  // without a terminator is not read past its end.
  std::string n(s->name, strnlen(s->name, s->name_len));
  if (s->parent_id == p->parent && n == p->name) return 0;
  p->new_parent = s->parent_id;
  p->new_name = n;
  p->found = true;
  return -1;
}

}  // namespace

// Returns a pointer into the live superblock, so changes should go through counter_add to stay
// atomic. Types other than regular file, directory and symbolic link share the last counter, as
// does a mode with no type bits.
uint64_t* velk_counter_for_mode(velk_t* velk, uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x8000:
      return &velk->sb->velk_num_files;
    case 0x4000:
      return &velk->sb->velk_num_directories;
    case 0xA000:
      return &velk->sb->velk_num_symlinks;
    default:
      return &velk->sb->velk_num_other_fsobjects;
  }
}

// Writes the entry first, then the inode, then the parent's new count, all under the caller's
// transaction xid. The caller holds the parent's lock, owns *out on success, and must raise the
// volume counter itself, since nothing here does. A null parent places the object under
// VELK_ROOT_DIR_PARENT.
int fs_obj_create(velk_t* velk, jobj_inode* parent, const char* name, uint32_t name_len,
                  uint64_t ino, uint16_t mode, uint32_t uid, uint32_t gid, uint32_t bsd_flags,
                  jobj_inode** out, uint64_t xid) {
  *out = nullptr;
  int cerr = 0;
  const uint32_t chars = name_char_count(name, name_len, 1, &cerr);
  if (cerr) return ORV_EINVAL;
  if (chars > 255) return ORV_ENAMETOOLONG;
  const uint64_t parent_id = parent ? parent->obj_id : VELK_ROOT_DIR_PARENT;
  int64_t hash = -1;
  jobj_drec* existing = nullptr;
  // The lookup has to fail with ORV_ENOENT for creation to go on. It also fills in hash, which is
  // handed to the record allocation below so that the name need not be hashed again.
  int err = fs_lookup_drec(velk, parent_id, name, name_len, parent ? &parent->child_hint : nullptr,
                           &hash, &existing);
  if (err == 0) {
    jobj_free(existing);
    return ORV_EEXIST;
  }
  if (err != ORV_ENOENT) return err;
  jobj_drec* d = nullptr;
  err = jobj_alloc_drec_with_hash(velk, JK_NEW, name, name_len, hash, parent_id, ino, &d);
  if (err) return err;
  d->date_added = time_now_ns();
  d->flags = mode_to_dtype(mode);
  err = insert_jobj(velk, FS_TREE, d, xid);
  if (err) {
    NXLOG_ERROR("%s: could not insert dir rec for obj-id %lld (name: %s)\n", orv_strerror(err),
                (ll)ino, d->name);
    jobj_free(d);
    return ORV_EINVAL;
  }
  auto* i = static_cast<jobj_inode*>(jobj_alloc(J_INODE, JK_NEW, ino, 0));
  if (!i) {
    // Undoes the entry inserted above, which would otherwise name an inode number that has no
    // record.
    d->kind = JK_DEAD;
    remove_jobj(velk, FS_TREE, d, xid);
    jobj_free(d);
    return ORV_ENOMEM;
  }
  const uint64_t now = time_now_ns();
  // A new object's data stream id starts out equal to its inode number. fs_obj_destroy finds the
  // stream record through private_id, not through obj_id.
  i->private_id = ino;
  i->parent_id = parent_id;
  i->create_time = i->mod_time = i->change_time = i->access_time = now;
  i->change_counter = 1;
  i->mode = mode;
  i->uid = uid;
  i->gid = gid;
  i->bsd_flags = bsd_flags;
  // One field with two meanings: a directory counts its entries, starting at 0, while any other
  // object counts its links, starting at 1 for the entry just inserted.
  i->nchildren_or_nlink = (mode & 0xF000) == 0x4000 ? 0 : 1;
  // Stores the name as the entry record holds it, not the caller's argument, because
  // remove_dir_entry and fs_move_entry later compare the two with strcmp to recognise the primary
  // link.
  err = xf_set(&i->xf, INO_EXT_TYPE_NAME, 0x2, d->name, d->name_len);
  // Directory statistics are inherited: the child gets the parent's flag together with the same
  // key. A flagged parent without a key is only logged, and the child is then created without
  // statistics.
  if (!err && parent && (parent->internal_flags & INODE_MAINTAIN_DIR_STATS)) {
    uint64_t key = 0;
    if (xf_get(&parent->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key) == 0) {
      i->internal_flags |= INODE_MAINTAIN_DIR_STATS;
      err = xf_set(&i->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, sizeof key);
    } else {
      NXLOG_ERROR("parent ino %lld is flagged to maintain-dir-size but has no dstats key!\n",
                  (ll)parent->obj_id);
    }
  }
  if (!err) err = insert_jobj(velk, FS_TREE, i, xid);
  if (err) {
    NXLOG_ERROR("%s: could not insert inode obj-id %lld (name: %s)\n", orv_strerror(err), (ll)ino,
                d->name);
    d->kind = JK_DEAD;
    if (remove_jobj(velk, FS_TREE, d, xid) != 0)
      NXLOG_ERROR("%s: could not remove dir rec for obj-id %lld (name: %s)\n", orv_strerror(err),
                  (ll)ino, d->name);
    jobj_free(d);
    jobj_free(i);
    return err;
  }
  if (parent) {
    inode_touch(parent, 3);
    update_dir_size_state(velk, parent, 1, 0, xid);
    parent->nchildren_or_nlink++;
    parent->change_counter++;
    parent->kind = JK_UPDATE;
    err = insert_jobj(velk, FS_TREE, parent, xid);
    if (err) {
      NXLOG_ERROR("failed to update parent ino %lld nchildren field on create of %s (err %d)\n",
                  (ll)parent->obj_id, d->name, err);
      jobj_free(d);
      jobj_free(i);
      return err;
    }
  }
  jobj_free(d);
  *out = i;
  return 0;
}

// Checks the request and takes the locks: the global lock for reading first, then the parent's for
// writing. On an error no lock stays held. A request that is already locked returns at once, which
// lets a caller prepare first and call fs_obj_create_do later.
int fs_obj_create_prepare(fs_create_request* r) {
  if (r->locked) return 0;
  velk_t* velk = r->velk;
  if (velk->readonly) return ORV_EROFS;
  if (!r->parent || !is_dir(r->parent)) return ORV_ENOTDIR;
  // A name_len of 0 means the name is NUL-terminated. The limit of 765 bytes is three times the
  // 255 characters that fs_obj_create checks exactly, so overlong names are turned away before any
  // lock is taken.
  const uint32_t n = r->name_len ? r->name_len : static_cast<uint32_t>(strnlen(r->name, 1024));
  if (n > 765) return ORV_ENAMETOOLONG;
  if (r->parent->obj_id == VELK_PRIV_DIR_INO) return ORV_EACCES;
  pthread_rwlock_rdlock(&velk->global_lock);
  wlock(r->parent);
  void* p = nullptr;
  if (xf_get_ptr(&r->parent->xf, 11, nullptr, &p) == 0) {
    wunlock(r->parent);
    pthread_rwlock_unlock(&velk->global_lock);
    return ORV_EPERM;
  }
  // Tested under the lock, because the parent may have been deleted while this call was waiting
  // for it.
  if (gone(r->parent)) {
    wunlock(r->parent);
    pthread_rwlock_unlock(&velk->global_lock);
    return ORV_EINVAL;
  }
  // A mode without type bits becomes a regular file: 0x01A4 (0644) turns into 0x81A4.
  if ((r->mode & 0xF000) == 0) r->mode |= 0x8000;
  r->locked = true;
  return 0;
}

// Releases in the reverse order of fs_obj_create_prepare. Clearing locked makes a second call
// harmless; r->parent must still be the inode that was locked.
void fs_obj_create_unlock(fs_create_request* r) {
  if (!r->locked) return;
  wunlock(r->parent);
  pthread_rwlock_unlock(&r->velk->global_lock);
  r->locked = false;
}

int fs_obj_create_do(fs_create_request* r) {
  velk_t* velk = r->velk;
  // Remembers who took the locks. If the caller had prepared the request, they stay held on return
  // and the caller releases them with fs_obj_create_unlock.
  const bool locked_here = !r->locked;
  int err = fs_obj_create_prepare(r);
  if (err) return err;
  uint64_t xid = 0;
  err = fs_tx_enter(velk, FS_TX_CREATE, 3, 0, &xid);
  if (err) {
    if (locked_here) fs_obj_create_unlock(r);
    return err;
  }
  const uint64_t ino = fs_next_obj_id(velk);
  jobj_inode* i = nullptr;
  err = fs_obj_create(velk, r->parent, r->name, r->name_len, ino, r->mode, r->uid, r->gid,
                      r->bsd_flags, &i, xid);
  if (!err) {
    counter_add(velk, i->mode, 1);
    // fs_obj_create has no parameters for these fields, so they are set on the finished inode and
    // written by a second update in the same transaction.
    i->default_protection_class = r->default_protection_class;
    i->internal_flags |= r->internal_flags;
    i->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, i, xid);
  }
  // The transaction is left on failure too, since fs_tx_enter succeeded. The first error is the
  // one reported; an error from leaving counts only when all else went well.
  int lerr = fs_tx_leave(velk, FS_TX_CREATE, 3, 0, xid);
  if (!err) err = lerr;
  if (locked_here) fs_obj_create_unlock(r);
  if (err) {
    // An existing name and a full volume are ordinary outcomes for a caller and are returned
    // without a log line.
    if (err != ORV_EEXIST && err != ORV_ENOSPC)
      NXLOG_ERROR("failed to create object named %s in dir w/obj-id %lld err %d\n", r->name,
                  (ll)(r->parent ? r->parent->obj_id : 0), err);
    jobj_free(i);
    return err;
  }
  r->out = i;
  return 0;
}

// Takes one name away: its sibling link, the entry record and its share in the parent's count. The
// inode's own link count is left alone, so callers lower it afterwards, and the tests here still
// see the old value: 2 means that one other link remains.
int remove_dir_entry(velk_t* velk, jobj_inode* parent, jobj_inode* inode, jobj_drec* drec,
                     uint64_t xid) {
  const uint64_t sib = sibling_of(drec);
  if (sib) {
    int e = remove_sibling_link(velk, inode, sib, xid);
    if (e)
      NXLOG_ERROR(
          "failed to remove sibling hard link entry for ino %lld under hardlink/sibling key "
          "%lld/%lld w/drec %lld:%s (ret %d)\n",
          (ll)inode->obj_id, (ll)inode->obj_id, (ll)sib, (ll)drec->obj_id, drec->name, e);
  }
  // The inode records the parent and name of one primary link. When that very link goes while
  // others remain, another link is promoted; otherwise the inode would keep pointing at an entry
  // that no longer exists.
  if (!is_dir(inode) && inode->nchildren_or_nlink > 1 && drec->obj_id == inode->parent_id) {
    const char* cur = inode_name(inode);
    if (!cur || strcmp(cur, drec->name) == 0) {
      sibling_pick p;
      p.parent = inode->parent_id;
      p.name = cur ? cur : drec->name;
      jobj_sibling_link start{};
      start.type = J_SIBLING_LINK;
      start.len = sizeof start;
      // The search starts at the sibling link records of this inode number. The callback also
      // skips the outgoing name, which matters when removing its link record failed above.
      start.obj_id = inode->obj_id;
      iterate_jobjs(velk, FS_TREE, 0, &start, pick_other_sibling, &p);
      if (p.found) {
        inode->parent_id = p.new_parent;
        xf_set(&inode->xf, INO_EXT_TYPE_NAME, 0x2, p.new_name.c_str(),
               static_cast<uint16_t>(p.new_name.size() + 1));
        inode->kind = JK_UPDATE;
        update_jobj(velk, FS_TREE, inode, xid);
      }
    }
  }
  drec->kind = JK_DEAD;
  int err = remove_jobj(velk, FS_TREE, drec, xid);
  if (err) {
    NXLOG_ERROR("failed to remove drec %lld:%s ino %lld ret %d\n", (ll)drec->obj_id, drec->name,
                (ll)inode->obj_id, err);
    return err;
  }
  if (parent) {
    inode_touch(parent, 3);
    if (!is_dir(inode) && inode->nchildren_or_nlink > 1)
      update_dir_size_state(velk, parent, -1, 0, xid);
    parent->nchildren_or_nlink--;
    parent->change_counter++;
    parent->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, parent, xid);
  }
  return err;
}

// Removes one name and, if it was the last, moves the object to the purgatory, leaving its data
// for later. Bit 0 of flags means the caller already holds the inode's lock. The last argument is
// ignored: the function opens a transaction of its own.
int fs_obj_delete(velk_t* velk, jobj_inode* parent, jobj_drec* drec, jobj_inode* inode,
                  uint32_t flags, uint64_t) {
  if (!(flags & 1)) wlock(inode);
  int err = 0;
  // Decided under the inode's lock, so of two deletions using the same inode object the second
  // sees the flags set by the first and gets ORV_ENOENT.
  if (gone(inode))
    err = ORV_ENOENT;
  else if (is_dir(inode) && inode->nchildren_or_nlink > 0)
    err = ORV_ENOTEMPTY;
  if (err) {
    if (!(flags & 1)) wunlock(inode);
    return err;
  }
  uint64_t xid = 0;
  err = fs_tx_enter(velk, FS_TX_DELETE, 3, 0, &xid);
  if (err) {
    if (!(flags & 1)) wunlock(inode);
    return err;
  }
  err = remove_dir_entry(velk, parent, inode, drec, xid);
  inode_touch(inode, 2);
  // A directory has no further links and was found empty above, so removing its entry is always
  // the last step. Other objects depend on the count below.
  bool last = is_dir(inode);
  if (!err && !is_dir(inode)) {
    // The signed view also catches a count that has wrapped: 0xFFFFFFFF reads as -1. Such an
    // object is treated as having lost its last link.
    if (static_cast<int32_t>(inode->nchildren_or_nlink) <= 0) {
      NXLOG_ERROR("ino %p: link count == %d for inum %lld?!\n", (void*)inode,
                  (int)inode->nchildren_or_nlink, (ll)inode->obj_id);
      inode->nchildren_or_nlink = 0;
      last = true;
    } else {
      inode->nchildren_or_nlink--;
      last = inode->nchildren_or_nlink == 0;
    }
    if (!last) {
      inode->kind = JK_UPDATE;
      err = update_jobj(velk, FS_TREE, inode, xid);
    }
  }
  if (!err && last) {
    if (!(inode->internal_flags & INODE_NO_COUNT)) counter_add(velk, inode->mode, -1);
    // JI_DELETED makes later calls see the object as gone; JI_LAST_LINK tells fs_remove_name that
    // the records may be released at once.
    inode->mem_flags |= JI_DELETED | JI_LAST_LINK;
    err = insert_purgatory_entry(velk, inode, parent, xid);
  }
  int lerr = fs_tx_leave(velk, FS_TX_DELETE, 3, 0, xid);
  if (!err) err = lerr;
  if (!(flags & 1)) wunlock(inode);
  return err;
}

namespace {

struct child_ctx {
  velk_t* velk;
  jobj_inode* dir;
  uint64_t xid;
  std::vector<jobj_drec*> entries;
};

// Keeps copies of the entries, so that removal can start after the walk has ended and never
// changes the tree under a running iteration.
int collect_entries(jobj* j, void* ctx) {
  auto* c = static_cast<child_ctx*>(ctx);
  if (j->type != J_DIR_RECORD) return 0;
  jobj* copy = jobj_copy(j);
  if (!copy) return ORV_ENOMEM;
  c->entries.push_back(static_cast<jobj_drec*>(copy));
  return 0;
}

// Removes one entry of a directory that is being destroyed. Failures are logged and 0 is returned
// regardless, so one bad entry does not keep the others from being removed.
int child_remover(child_ctx* c, jobj_drec* d) {
  velk_t* velk = c->velk;
  jobj_inode* i = fs_get_inode(velk, d->file_id);
  if (!i) {
    NXLOG_ERROR("failed to get ino %lld in dir %lld\n", (ll)d->file_id, (ll)c->dir->obj_id);
    return 0;
  }
  wlock(i);
  int err = remove_dir_entry(velk, c->dir, i, d, c->xid);
  if (err) {
    NXLOG_ERROR("failed to delete dir entry %lld:%s (file-id %lld) ret=%d\n", (ll)d->obj_id,
                d->name, (ll)d->file_id, err);
  } else if (is_dir(i)) {
    // A sub-directory is not descended into here; it goes into the purgatory with its contents.
    // This keeps the work of one call to a single level.
    insert_purgatory_entry(velk, i, c->dir, c->xid);
    counter_add(velk, 0x4000, -1);
  } else if (!gone(i)) {
    inode_touch(i, 2);
    if (static_cast<int32_t>(i->nchildren_or_nlink) <= 0) {
      NXLOG_ERROR("ino %p: link count == %d for inum %lld?!\n", (void*)i,
                  (int)i->nchildren_or_nlink, (ll)i->obj_id);
      i->nchildren_or_nlink = 0;
    } else {
      i->nchildren_or_nlink--;
    }
    if (i->nchildren_or_nlink > 0) {
      i->kind = JK_UPDATE;
      update_jobj(velk, FS_TREE, i, c->xid);
    } else {
      if (!(i->internal_flags & INODE_NO_COUNT)) counter_add(velk, i->mode, -1);
      i->mem_flags |= JI_DELETED | JI_LAST_LINK;
      // Unlike fs_obj_delete, the last link of a non-directory leads straight to destruction,
      // inside the caller's transaction and under the inode lock taken above.
      fs_obj_destroy(velk, i, c->xid);
    }
  }
  wunlock(i);
  jobj_free(i);
  return 0;
}

}  // namespace

// Starts at the directory's first possible entry; a null dir means the level of
// VELK_ROOT_DIR_PARENT. Callbacks should check the record type themselves, as collect_entries
// does.
int iterate_dir_entries(velk_t* velk, jobj_inode* dir, jobj_iter_fn callback, void* ctx) {
  jobj_drec start{};
  start.type = J_DIR_RECORD;
  start.len = sizeof start;
  start.obj_id = dir ? dir->obj_id : VELK_ROOT_DIR_PARENT;
  char empty = 0;
  start.name = &empty;
  return iterate_jobjs(velk, FS_TREE, 0, &start, callback, ctx);
}

// Works in two passes: collect all entries, then remove them. If collecting fails, nothing is
// removed, but the copies gathered so far are still freed.
int remove_dir_children(velk_t* velk, jobj_inode* dir, uint64_t xid) {
  if (dir->nchildren_or_nlink == 0) return 0;
  child_ctx c{velk, dir, xid, {}};
  int err = iterate_dir_entries(velk, dir, collect_entries, &c);
  for (jobj_drec* d : c.entries) {
    if (!err) child_remover(&c, d);
    jobj_free(d);
  }
  return err;
}

// Deletes the records of an object that has no names left, with the inode record last. An early
// return therefore leaves the inode in place, and the release can be tried again. The caller
// supplies the transaction and keeps ownership of the inode in memory.
int fs_obj_destroy(velk_t* velk, jobj_inode* inode, uint64_t xid) {
  int err = 0;
  if ((inode->mode & 0xF000) == 0x8000) {
    if (dstream* ds = inode_get_dstream(inode)) {
      jobj_dstream_id d{};
      d.type = J_DSTREAM_ID;
      d.kind = JK_REFCNT_UPD;
      d.len = sizeof d;
      d.obj_id = inode->private_id & J_OBJ_ID_MASK;
      // With JK_REFCNT_UPD this field carries a change and not a count. The code below reads
      // d.refcnt again after the insert, so the same record object must be used for both.
      d.refcnt = static_cast<uint32_t>(-1);
      err = insert_jobj(velk, FS_TREE, &d, xid);
      if (err) {
        NXLOG_ERROR("failed to update dstream id %lld err %d\n", (ll)inode->private_id, err);
        return err;
      }
      decrement_crypto_state_refcnt(velk, ds->default_crypto_id, xid);
      if (d.refcnt == 1) {
        // The last user of the stream: its extents go, in batches joined to this transaction.
        err = remove_extents_of_file(velk, inode, inode->private_id, 0, ds, nullptr, xid);
        if (err) {
          NXLOG_ERROR("restoring refcnt on dstream_id %lld\n", (ll)inode->private_id);
          // Puts back the reference taken above with a change of +1, so that the stream record
          // still stands for the extents that were not removed.
          jobj_dstream_id back = d;
          back.kind = JK_REFCNT_UPD;
          back.refcnt = 1;
          insert_jobj(velk, FS_TREE, &back, xid);
          return err;
        }
        d.kind = JK_DEAD;
        remove_jobj(velk, FS_TREE, &d, xid);
        xf_remove(&inode->xf, INO_EXT_TYPE_DSTREAM);
      }
    }
  }
  if (is_dir(inode) && (inode->mem_flags & (JI_PURGATORY | JI_REMOVE_CHILDREN)))
    remove_dir_children(velk, inode, xid);
  err = remove_all_xattrs(velk, inode, xid);
  if (err) return err;
  // Children inherit the statistics key in fs_obj_create, so many inodes may carry the same one.
  // Only the inode marked as origin deletes the shared record; any other would take it from
  // directories still using it.
  if ((inode->internal_flags & INODE_DIR_STATS_ORIGIN)) {
    uint64_t key = 0;
    if (xf_get(&inode->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key) == 0 && key) {
      jobj k{J_DIR_SIZE, JK_DEAD, sizeof(jobj), key & J_OBJ_ID_MASK};
      remove_jobj(velk, FS_TREE, &k, xid);
    }
  }
  if (inode->mem_flags & JI_PURGATORY) remove_purgatory_entry(velk, inode->obj_id, nullptr, 0, xid);
  inode->kind = JK_DEAD;
  return remove_jobj(velk, FS_TREE, inode, xid);
}

// ---- namespace helpers ------------------------------------------------------------------

int fs_link_create(velk_t* velk, jobj_inode* inode, jobj_inode* dir, const char* name) {
  if (velk->readonly) return ORV_EROFS;
  if (is_dir(inode)) return ORV_EPERM;
  if (!is_dir(dir)) return ORV_ENOTDIR;
  if (dir->obj_id == VELK_PRIV_DIR_INO) return ORV_EACCES;
  int cerr = 0;
  const uint32_t chars = name_char_count(name, 0, 1, &cerr);
  if (cerr) return ORV_EINVAL;
  if (chars > 255) return ORV_ENAMETOOLONG;
  int64_t hash = -1;
  jobj_drec* existing = nullptr;
  int err = fs_lookup_drec(velk, dir->obj_id, name, 0, &dir->child_hint, &hash, &existing);
  if (err == 0) {
    jobj_free(existing);
    return ORV_EEXIST;
  }
  if (err != ORV_ENOENT) return err;
  uint64_t xid = 0;
  err = fs_tx_enter(velk, FS_TX_CREATE, 6, 0, &xid);
  if (err) return err;
  // The first extra link turns the inode's primary entry into a sibling of its own.
  const char* cur = inode_name(inode);
  if (cur) {
    jobj_drec* primary = nullptr;
    if (fs_lookup_drec(velk, inode->parent_id, cur, 0, nullptr, nullptr, &primary) == 0) {
      // From the second extra link on, the primary entry already has an id and must keep it,
      // because its link record is stored under that id.
      if (sibling_of(primary) == 0) {
        const uint64_t sib = fs_next_obj_id(velk);
        err = xf_set(&primary->xf, DREC_EXT_TYPE_SIBLING_ID, 0x02, &sib, sizeof sib);
        primary->kind = JK_UPDATE;
        if (!err) err = update_jobj(velk, FS_TREE, primary, xid);
        if (!err) err = insert_sibling_link(velk, inode, sib, inode->parent_id, cur, 0, xid);
      }
      jobj_free(primary);
    }
  }
  jobj_drec* d = nullptr;
  if (!err)
    err = jobj_alloc_drec_with_hash(velk, JK_NEW, name, 0, hash, dir->obj_id, inode->obj_id, &d);
  if (!err) {
    const uint64_t sib = fs_next_obj_id(velk);
    d->date_added = time_now_ns();
    d->flags = mode_to_dtype(inode->mode);
    err = xf_set(&d->xf, DREC_EXT_TYPE_SIBLING_ID, 0x02, &sib, sizeof sib);
    if (!err) err = insert_jobj(velk, FS_TREE, d, xid);
    if (!err) err = insert_sibling_link(velk, inode, sib, dir->obj_id, d->name, 0, xid);
  }
  jobj_free(d);
  if (!err) {
    // The count rises only after the entry and its link record are in place; each step from here
    // on is skipped once an earlier one has failed.
    inode->nchildren_or_nlink++;
    inode_touch(inode, 2);
    inode->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, inode, xid);
  }
  if (!err) {
    inode_touch(dir, 3);
    update_dir_size_state(velk, dir, 1, 0, xid);
    dir->nchildren_or_nlink++;
    dir->change_counter++;
    dir->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, dir, xid);
  }
  int lerr = fs_tx_leave(velk, FS_TX_CREATE, 6, 0, xid);
  return err ? err : lerr;
}

int fs_symlink_create(velk_t* velk, jobj_inode* dir, const char* name, const char* target,
                      jobj_inode** out) {
  *out = nullptr;
  // Reading one byte past the limit is enough to tell a target that is too long. The terminator is
  // stored too, so "a/b" has tl 3 and takes 4 bytes, and the longest target is XATTR_MAX_EMBEDDED
  // - 1 characters.
  const size_t tl = strnlen(target, XATTR_MAX_EMBEDDED + 1);
  if (tl == 0) return ORV_EINVAL;
  if (tl + 1 > XATTR_MAX_EMBEDDED) return ORV_ENAMETOOLONG;
  fs_create_request r{};
  r.velk = velk;
  r.parent = dir;
  r.name = name;
  r.mode = 0xA1ED;
  // The request serves only for the checks and the locks. fs_obj_create is then called directly so
  // that the inode and the attribute with its target share one transaction.
  int err = fs_obj_create_prepare(&r);
  if (err) return err;
  uint64_t xid = 0;
  err = fs_tx_enter(velk, FS_TX_CREATE, 4, 0, &xid);
  if (err) {
    fs_obj_create_unlock(&r);
    return err;
  }
  jobj_inode* i = nullptr;
  err = fs_obj_create(velk, dir, name, 0, fs_next_obj_id(velk), r.mode, 0, 0, 0, &i, xid);
  if (!err)
    err = fs_set_xattr(velk, i->obj_id, VELK_SYMLINK_XATTR, target, static_cast<uint32_t>(tl + 1),
                       xid);
  if (!err) counter_add(velk, r.mode, 1);
  int lerr = fs_tx_leave(velk, FS_TX_CREATE, 4, 0, xid);
  fs_obj_create_unlock(&r);
  if (!err) err = lerr;
  if (err) {
    jobj_free(i);
    return err;
  }
  *out = i;
  return 0;
}

// want_dir must match the object's type, else ORV_ENOTDIR or ORV_EISDIR is returned. The
// directory's lock is taken before the inode's, which fs_obj_delete takes itself because flags is
// 0.
int fs_remove_name(velk_t* velk, jobj_inode* dir, const char* name, bool want_dir, bool release) {
  if (velk->readonly) return ORV_EROFS;
  jobj_drec* d = nullptr;
  int err = fs_lookup_drec(velk, dir->obj_id, name, 0, &dir->child_hint, nullptr, &d);
  if (err) return err;
  jobj_inode* i = fs_get_inode(velk, d->file_id);
  if (!i) {
    jobj_free(d);
    return ORV_ENOENT;
  }
  if (is_dir(i) != want_dir) {
    err = want_dir ? ORV_ENOTDIR : ORV_EISDIR;
  } else {
    pthread_rwlock_rdlock(&velk->global_lock);
    wlock(dir);
    err = fs_obj_delete(velk, dir, d, i, 0, 0);
    wunlock(dir);
    pthread_rwlock_unlock(&velk->global_lock);
    if (!err && release && (i->mem_flags & JI_LAST_LINK)) {
      // The object's own records are released at once in a delete transaction.
      uint64_t xid = 0;
      err = fs_tx_enter(velk, FS_TX_DELETE, 3, 0, &xid);
      if (!err) {
        wlock(i);
        err = fs_obj_destroy(velk, i, xid);
        wunlock(i);
        int lerr = fs_tx_leave(velk, FS_TX_DELETE, 3, 0, xid);
        if (!err) err = lerr;
      }
    }
  }
  jobj_free(i);
  jobj_free(d);
  return err;
}

namespace {

constexpr uint32_t kMaxTreeDepth = 4096;

// Frees a loaded inode at the end of its scope, which covers the early returns below. Copying is
// disabled because two holders would free the same inode twice.
struct held_inode {
  jobj_inode* p = nullptr;
  held_inode() = default;
  held_inode(const held_inode&) = delete;
  held_inode& operator=(const held_inode&) = delete;
  ~held_inode() { jobj_free(p); }
};

int load_inode(velk_t* velk, uint64_t ino, held_inode* out) {
  out->p = fs_get_inode(velk, ino);
  return out->p ? 0 : ORV_ENOENT;
}

// Applies a change of -1, 0 or +1 to a directory's entry count and writes it. It runs even when
// *err is already set, and it never replaces an earlier error.
void touch_dir(velk_t* velk, jobj_inode* dir, int64_t children, uint64_t xid, int* err) {
  inode_touch(dir, 3);
  dir->nchildren_or_nlink =
      static_cast<uint32_t>(static_cast<int64_t>(dir->nchildren_or_nlink) + children);
  dir->change_counter++;
  dir->kind = JK_UPDATE;
  const int e = update_jobj(velk, FS_TREE, dir, xid);
  if (!*err) *err = e;
}

}  // namespace

int fs_dir_is_within(velk_t* velk, uint64_t dir, uint64_t ino, bool* out) {
  *out = false;
  for (uint32_t n = 0; n < kMaxTreeDepth; n++) {
    // Compared before the root test, so the root counts as lying within itself. With b inside a,
    // asking for dir b and ino a loads b, steps to its parent a and matches on the second round.
    // The depth bound ends the walk if parent numbers form a loop.
    if (dir == ino) {
      *out = true;
      return 0;
    }
    if (dir == VELK_ROOT_DIR_INO || dir <= VELK_ROOT_DIR_PARENT) return 0;
    held_inode i;
    int err = load_inode(velk, dir, &i);
    if (err) return err;
    dir = i.p->parent_id;
  }
  return ORV_ELOOP;
}

bool fs_drec_has_sibling(const jobj_drec* drec) {
  uint64_t sib = 0;
  return xf_get(&drec->xf, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, sizeof sib) == 0 && sib != 0;
}

int fs_move_entry(velk_t* velk, jobj_drec* drec, jobj_inode* inode, uint64_t from_id,
                  uint64_t to_id, const char* newname) {
  held_inode from, to;
  int err = load_inode(velk, from_id, &from);
  // For a rename within one directory only from is loaded and dest points to it, so the directory
  // is updated once, with a change of 0.
  if (!err && from_id != to_id) err = load_inode(velk, to_id, &to);
  if (err) return err;
  jobj_inode* dest = from_id == to_id ? from.p : to.p;
  if (!is_dir(dest)) return ORV_ENOTDIR;
  // A name of an object with several links keeps its sibling id (one is given when it has
  // none) and its SiblingLink record follows it; the inode's own parent and name follow only
  // when this entry is its primary link. An object left with one link loses its sibling id.
  const bool several = !is_dir(inode) && inode->nchildren_or_nlink > 1;
  const char* cur = inode_name(inode);
  // An object with a single link has only a primary one. With several links, the parent must match
  // and so must the name, unless the inode carries no name. This is settled before the inode's
  // name is overwritten below.
  const bool primary =
      !several || (inode->parent_id == from_id && (!cur || strcmp(cur, drec->name) == 0));
  const uint64_t old_sib = sibling_of(drec);
  uint64_t xid = 0;
  err = fs_tx_enter(velk, FS_TX_CREATE, 10, 0, &xid);
  if (err) return err;
  // Three cases: one link gives 0, several links keep the entry's id, and several links on an
  // entry without an id get a new one.
  const uint64_t sib = !several ? 0 : old_sib ? old_sib : fs_next_obj_id(velk);
  jobj_drec* nd = nullptr;
  err = jobj_alloc_drec(velk, JK_NEW, newname, 0, to_id, inode->obj_id, &nd);
  if (!err) {
    nd->date_added = drec->date_added;
    nd->flags = drec->flags;
    if (sib) err = xf_set(&nd->xf, DREC_EXT_TYPE_SIBLING_ID, 0x02, &sib, sizeof sib);
    if (err)
      NXLOG_ERROR("failed to set the drec SIBLING id %lld for ino %lld\n", (ll)sib,
                  (ll)inode->obj_id);
  }
  if (!err) err = insert_jobj(velk, FS_TREE, nd, xid);
  jobj_free(nd);
  if (!err) {
    drec->kind = JK_DEAD;
    err = remove_jobj(velk, FS_TREE, drec, xid);
  }
  // The old link record goes before the new one is inserted, since both are filed under the same
  // inode and sibling id. With one link left sib is 0, so the old record is removed and none
  // replaces it.
  if (!err && old_sib) err = remove_sibling_link(velk, inode, old_sib, xid);
  if (!err && sib) {
    err = insert_sibling_link(velk, inode, sib, to_id, newname, 0, xid);
    if (err)
      NXLOG_ERROR("failed to create sibling link entry for %lld/%s hardlink key %lld err %d\n",
                  (ll)to_id, newname, (ll)sib, err);
  }
  if (!err && primary) {
    inode->parent_id = to_id;
    err = xf_set(&inode->xf, INO_EXT_TYPE_NAME, 0x2, newname,
                 static_cast<uint16_t>(strlen(newname) + 1));
  }
  if (!err) {
    inode_touch(inode, 2);
    inode->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, inode, xid);
  }
  if (!err && from_id != to_id) {
    // The entry's size statistics follow its primary link; another link counts as an entry.
    if (primary) {
      dir_stats_moved(velk, inode, from.p, to.p, xid);
    } else {
      update_dir_size_state(velk, from.p, -1, 0, xid);
      update_dir_size_state(velk, to.p, 1, 0, xid);
    }
    touch_dir(velk, from.p, -1, xid, &err);
    touch_dir(velk, to.p, 1, xid, &err);
  } else if (!err) {
    touch_dir(velk, from.p, 0, xid, &err);
  }
  const int l = fs_tx_leave(velk, FS_TX_CREATE, 10, 0, xid);
  return err ? err : l;
}
