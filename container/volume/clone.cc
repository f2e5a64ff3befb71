// Clones of files and directories. See clone.h.
#include "container/volume/clone.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/core/nxlog.h"
#include "container/volume/crypto.h"
#include "container/volume/dir_stats.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/names.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "container/volume/xfields.h"
#include "platform/base/errors.h"

namespace {

using ll = long long;

// Clones an inode record by record while the file data stays shared: source and clone name the
// same stream, whose reference count is raised. fs_obj_clone checks the name and has clone_item
// make the top object; a directory is built under a temporary name in the private directory.
// clone_item queues directory pairs on a work list, fs_obj_clone drains it, and move_into_place
// then gives the finished hierarchy its real name. A failing clone_item takes back its own
// records, and a failed move hands the clone to the purgatory. fs_exchange_dir_entries separately
// swaps the contents of two directories within one transaction.
constexpr uint64_t INODE_WAS_CLONED = 0x400;
// Octal 06000, the set-user-ID and set-group-ID bits. A clone loses them whichever mode it is
// given: 0x89ED (0104755) becomes 0x81ED (0100755).
constexpr uint16_t MODE_SETID = 0x0C00;
constexpr uint32_t CLONE_TX_RECORDS = 100;

// The whole type field is compared because the type values share bits: a link's 0xA000 contains
// the 0x8000 of a regular file, so testing that bit alone would mix them up.
bool is_dir(const jobj_inode* i) { return (i->mode & 0xF000) == 0x4000; }
bool is_reg(const jobj_inode* i) { return (i->mode & 0xF000) == 0x8000; }
bool is_link(const jobj_inode* i) { return (i->mode & 0xF000) == 0xA000; }

// What clone_children_cb needs for one directory. The pointers are borrowed from fs_obj_clone;
// result carries the real error, since the callback itself returns just -1 to stop.
struct children_ctx {
  velk_t* velk;
  jobj_inode* dir;
  clone_attrs* attrs;
  worklist* wl;
  uint64_t xid;
  int result;
};

// Clones one directory entry into ctx->dir. A record that is not an entry, or an entry whose inode
// cannot be read, is logged and skipped with 0, so that it does not fail the whole clone.
int clone_children_cb(jobj* j, void* c) {
  auto* ctx = static_cast<children_ctx*>(c);
  if (j->type != J_DIR_RECORD) {
    NXLOG_ERROR("obj-id %lld is not a dir-rec and should be (type=%d)\n", (ll)j->obj_id, j->type);
    return 0;
  }
  auto* d = static_cast<jobj_drec*>(j);
  jobj_inode* child = fs_get_inode(ctx->velk, d->file_id);
  if (!child) {
    NXLOG_INFO("failed to get ino %lld in dir %lld\n", (ll)d->file_id, (ll)d->obj_id);
    return 0;
  }
  // From the first child on, applied makes clone_item use the source's own mode, owner and flags.
  // The caller's attributes thus reach the top object alone.
  if (ctx->attrs) {
    ctx->attrs->applied = 1;
    // The callback can refuse a child before anything is created for it; its nonzero return
    // becomes the error of the whole clone.
    if (ctx->attrs->child_callback) {
      int r = ctx->attrs->child_callback(ctx->velk, child, ctx->dir, ctx->attrs);
      if (r) {
        ctx->result = r;
        jobj_free(child);
        return -1;
      }
    }
  }
  int err = 0;
  if (!(child->mem_flags & (JI_DELETED | JI_DELETED2))) {
    // The stored length counts the terminating NUL, so "abc" is kept as 4 and gives 3 here. The
    // test for 0 keeps the subtraction from wrapping.
    const uint32_t nl = d->name_len ? d->name_len - 1u : 0u;
    jobj_inode* made =
        clone_item(ctx->velk, child, d->name, nl, ctx->attrs, ctx->dir, &err, ctx->wl, ctx->xid);
    // Just the in-memory object goes; the records are written, and a subdirectory's pair already
    // waits on the work list.
    if (made) jobj_free(made);
    if (err)
      NXLOG_ERROR("!! failed cloning ino %lld into dir %lld/%s (err %d)!!\n", (ll)child->obj_id,
                  (ll)ctx->dir->obj_id, d->name, err);
  }
  jobj_free(child);
  if (err) {
    ctx->result = err;
    return -1;
  }
  return 0;
}

// Keeps a copy of the record for use after the walk has ended. The vector owns the copies, and its
// user must free them even when a later one could not be made.
int collect_entry(jobj* j, void* c) {
  jobj* copy = jobj_copy(j);
  if (!copy) return ORV_ENOMEM;
  static_cast<std::vector<jobj*>*>(c)->push_back(copy);
  return 0;
}

// The private directory's inode lock, held exclusive while a directory clone's temporary
// entry there changes.
struct priv_dir_lock {
  // Remembered here so that the destructor unlocks the same inode that the constructor locked.
  // Without a private directory, or before its locks are set up, the guard does nothing.
  jobj_inode* p;
  explicit priv_dir_lock(velk_t* velk) : p(velk->priv_dir) {
    if (p && p->locks_init) pthread_rwlock_wrlock(&p->ino_lock);
  }
  ~priv_dir_lock() {
    if (p && p->locks_init) pthread_rwlock_unlock(&p->ino_lock);
  }
  // A copied guard would unlock the same lock twice.
  priv_dir_lock(const priv_dir_lock&) = delete;
  priv_dir_lock& operator=(const priv_dir_lock&) = delete;
};

// Removes the temporary entry of a directory clone from the private directory and counts it
// out there (the caller holds priv_dir_lock). 2 when there is none.
int remove_temp_clone_name(velk_t* velk, const char* tmp, uint64_t xid) {
  jobj_inode* priv = velk->priv_dir;
  if (!priv) return ORV_EINVAL;
  jobj_drec* t = nullptr;
  int err = fs_lookup_drec(velk, VELK_PRIV_DIR_INO, tmp, static_cast<uint32_t>(strlen(tmp)),
                           nullptr, nullptr, &t);
  if (!err) {
    t->kind = JK_DEAD;
    err = remove_jobj(velk, FS_TREE, t, xid);
    jobj_free(t);
  }
  // When the entry was not found or not removed, the directory's count must stay as it is.
  if (err) return err;
  if (priv->nchildren_or_nlink) priv->nchildren_or_nlink--;
  priv->change_counter++;
  inode_touch(priv, 3);
  priv->kind = JK_UPDATE;
  return update_jobj(velk, FS_TREE, priv, xid);
}

// Moves a directory clone from its temporary name in the private directory to name in dir.
int move_into_place(velk_t* velk, jobj_inode* clone, const char* tmp, jobj_inode* dir,
                    const char* name, uint32_t name_len) {
  // The destination name is checked before the transaction is entered, so a name already in use
  // costs no changes. Any lookup error other than "not found" is passed on as it is.
  jobj_drec* existing = nullptr;
  int err = fs_lookup_drec(velk, dir->obj_id, name, name_len, nullptr, nullptr, &existing);
  if (err == 0) {
    jobj_free(existing);
    return ORV_EEXIST;
  }
  if (err != ORV_ENOENT) return err;
  uint64_t xid = 0;
  err = fs_tx_enter_recursively(velk, FS_TX_CREATE, 4, 0, &xid);
  if (err) return err;
  jobj_drec* d = nullptr;
  err = jobj_alloc_drec(velk, JK_NEW, name, name_len, dir->obj_id, clone->obj_id, &d);
  if (err) {
    NXLOG_ERROR("failed to alloc temp clone drec (name %s, err %d)\n", name, err);
  } else {
    d->date_added = time_now_ns();
    d->flags = mode_to_dtype(clone->mode);
    // The new entry goes in before the temporary one is removed, and both changes belong to one
    // transaction, so the clone has a name at each step.
    err = insert_jobj(velk, FS_TREE, d, xid);
    jobj_free(d);
  }
  if (!err) {
    // The guard covers the temporary entry alone and is released at the end of this block, before
    // the destination is changed.
    priv_dir_lock lk(velk);
    err = remove_temp_clone_name(velk, tmp, xid);
    if (err) NXLOG_ERROR("failed to remove temp clone name %s in private dir (err %d)\n", tmp, err);
  }
  if (!err) {
    // name need not end in a NUL at name_len, so a terminated copy is made; the stored size counts
    // the terminator. A failure to store it is just logged, as the directory entry already holds
    // the name.
    std::string nm(name, name_len);
    if (xf_set(&clone->xf, INO_EXT_TYPE_NAME, 0x2, nm.c_str(), static_cast<uint16_t>(name_len + 1)))
      NXLOG_INFO("failed to set new name %s on clone\n", nm.c_str());
    clone->parent_id = dir->obj_id;
    // Its directory sizes now count in the destination's (an origin chains up to it).
    err = dir_stats_moved(velk, clone, nullptr, dir, xid);
    clone->kind = JK_UPDATE;
    if (!err) err = update_jobj(velk, FS_TREE, clone, xid);
  }
  if (!err) {
    // The destination counts the clone only once its entry and its inode have been written.
    dir->nchildren_or_nlink++;
    dir->change_counter++;
    inode_touch(dir, 3);
    dir->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, dir, xid);
  }
  // Leaves the transaction after failures too. The first error is reported before one from
  // leaving.
  int le = fs_tx_leave(velk, FS_TX_CREATE, 4, 0, xid);
  return err ? err : le;
}

// An origin has both bits, so the test in clone_item compares against the full mask; the first bit
// alone marks a directory that merely takes part in the size statistics.
constexpr uint64_t kOriginFlags = INODE_MAINTAIN_DIR_STATS | INODE_DIR_STATS_ORIGIN;

// What clone_item took before a later step failed.
struct clone_undo {
  int64_t dir_size = 0;     // added to the destination's directory sizes
  // This and the two ids below stay 0 until their step has succeeded, and undo_clone_item skips
  // those that are 0.
  uint64_t origin_key = 0;  // DirSize record made for a cloned origin
  uint64_t crypto_id = 0;   // crypto state made for the clone's stream
  uint64_t stream_ref = 0;  // stream whose reference count was raised
};

int lookup_dir_size_rec(velk_t* velk, uint64_t key, jobj_dir_size** out) {
  // A bare header is enough as the search key: type and object id, with JK_ANY in place of a
  // particular kind.
  jobj k{J_DIR_SIZE, JK_ANY, sizeof(jobj), key & J_OBJ_ID_MASK};
  jobj* j = nullptr;
  int err = lookup_jobj(velk, FS_TREE, nullptr, &k, &j);
  *out = err ? nullptr : static_cast<jobj_dir_size*>(j);
  return err;
}

// The clone c of an origin directory s gets a DirSize record of its own, generation 1, not
// chained (take_parent_dir_stats chains it). It starts empty: every child cloned into c then
// adds its entry and size, so that it ends with s's figures (starting from s's total size
// would count the hierarchy's bytes twice).
int clone_dir_size_origin(velk_t* velk, jobj_inode* s, jobj_inode* c, uint64_t xid,
                          clone_undo* undo) {
  uint64_t skey = 0;
  jobj_dir_size* src = nullptr;
  // The source's record is looked up merely to confirm that it exists. If it is missing the clone
  // goes on without a record of its own, and take_parent_dir_stats can still give it the
  // destination's key.
  if (xf_get(&s->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &skey, sizeof skey) != 0 ||
      lookup_dir_size_rec(velk, skey, &src) != 0) {
    NXLOG_ERROR("ino %lld flagged as dir-size-origin but has not dir-size key!\n", (ll)s->obj_id);
    return 0;
  }
  auto* rec = static_cast<jobj_dir_size*>(jobj_alloc(J_DIR_SIZE, JK_NEW, 0, 0));
  if (!rec) {
    jobj_free(src);
    return ORV_ENOMEM;
  }
  // The record gets a fresh object id, which then serves as the clone's directory-size key.
  rec->obj_id = fs_next_obj_id(velk) & J_OBJ_ID_MASK;
  rec->num_children = 0;
  rec->gen_count = 1;
  rec->chained_key = 0;
  rec->total_size = 0;
  jobj_free(src);
  int err = insert_jobj(velk, FS_TREE, rec, xid);
  // Read before rec is freed, as the key is still needed for the extended field.
  const uint64_t key = rec->obj_id;
  jobj_free(rec);
  if (!err) err = xf_set(&c->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, sizeof key);
  if (err) return err;
  // Set after both the record and the field are in place. take_parent_dir_stats reads a nonzero
  // key as "this clone is an origin".
  undo->origin_key = key;
  c->internal_flags |= kOriginFlags;
  return 0;
}

// The clone joins the destination's directory sizes: without a key of its own it takes the
// destination's; an origin's record chains up to it.
int take_parent_dir_stats(velk_t* velk, jobj_inode* d, jobj_inode* c, const clone_undo* undo,
                          uint64_t xid) {
  c->internal_flags |= d->internal_flags & INODE_MAINTAIN_DIR_STATS;
  // A destination that keeps no sizes has nothing to join; an origin's record then stays unchained
  // with chained_key 0.
  if (!(d->internal_flags & INODE_MAINTAIN_DIR_STATS)) return 0;
  uint64_t dkey = 0;
  if (xf_get(&d->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &dkey, sizeof dkey) != 0) {
    NXLOG_ERROR("failed to get dir-size-key for ino %lld\n", (ll)d->obj_id);
    return 0;
  }
  // With destination key 50, an ordinary clone simply gets key 50. An origin clone with record 70
  // keeps 70 as its key, and record 70 gets chained_key 50.
  if (!undo->origin_key) {
    uint64_t ckey = 0;
    // A foreign key without the origin flag is inconsistent, but it is just logged: the field is
    // overwritten with the destination's key below.
    if (xf_get(&c->xf, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &ckey, sizeof ckey) == 0 &&
        ckey != dkey && !(c->internal_flags & INODE_DIR_STATS_ORIGIN)) {
      NXLOG_ERROR("clone %lld has a dir-size-key (%lld) but internal_flags are wrong (0x%llx)\n",
                  (ll)c->obj_id, (ll)ckey, (unsigned long long)c->internal_flags);
    }
    return xf_set(&c->xf, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &dkey, sizeof dkey);
  }
  jobj_dir_size* rec = nullptr;
  int err = lookup_dir_size_rec(velk, undo->origin_key, &rec);
  if (err) return err;
  rec->chained_key = dkey;
  rec->kind = JK_UPDATE;
  err = update_jobj(velk, FS_TREE, rec, xid);
  jobj_free(rec);
  return err;
}

// A later step of clone_item failed: the new entry, inode and what they took go again, so
// that the destination is as before.
void undo_clone_item(velk_t* velk, jobj_inode* d, jobj_inode* c, const char* name,
                     uint32_t name_len, const clone_undo& undo, uint64_t xid) {
  // Runs in the transaction that made the records. The clean-up goes on when one step fails, so
  // that as much as possible is taken back; the caller keeps the error that led here.
  jobj_drec* nd = nullptr;
  int err = fs_lookup_drec(velk, d->obj_id, name, name_len, nullptr, nullptr, &nd);
  if (!err) {
    nd->kind = JK_DEAD;
    err = remove_jobj(velk, FS_TREE, nd, xid);
    jobj_free(nd);
  }
  if (err)
    NXLOG_ERROR("%s: could not remove dir rec for obj-id %lld (name: %s)\n", orv_strerror(err),
                (ll)c->obj_id, name);
  remove_all_xattrs(velk, c, xid);
  c->kind = JK_DEAD;
  remove_jobj(velk, FS_TREE, c, xid);
  // The clone's inode is gone by now, so its hold on the shared stream and its own crypto state
  // can be given up.
  if (undo.stream_ref) decrement_dstream_id_refcnt(velk, undo.stream_ref, xid, nullptr);
  if (undo.crypto_id) decrement_crypto_state_refcnt(velk, undo.crypto_id, xid);
  if (undo.origin_key) {
    jobj_dir_size* rec = nullptr;
    if (lookup_dir_size_rec(velk, undo.origin_key, &rec) == 0) {
      rec->kind = JK_DEAD;
      remove_jobj(velk, FS_TREE, rec, xid);
      jobj_free(rec);
    }
  }
  // Takes back the entry and its bytes together: for a file counted with 4096 bytes the change is
  // -1 entry and -4096 bytes.
  update_dir_size_state(velk, d, -1, -undo.dir_size, xid);
  if (d->nchildren_or_nlink) d->nchildren_or_nlink--;
  d->kind = JK_UPDATE;
  update_jobj(velk, FS_TREE, d, xid);
}

}  // namespace

// Makes one clone of s under name in d and returns its inode, which the caller must free, or null
// with the error in *out_err. With xid_in 0 it enters and leaves a transaction of its own;
// otherwise it works in the caller's and leaves that open. A directory comes out empty, with its
// children still to be cloned.
jobj_inode* clone_item(velk_t* velk, jobj_inode* s, const char* name, uint32_t name_len,
                       clone_attrs* attrs, jobj_inode* d, int* out_err, worklist* wl,
                       uint64_t xid_in) {
  int& err = *out_err;
  jobj_drec* existing = nullptr;
  err = fs_lookup_drec(velk, d->obj_id, name, name_len, nullptr, nullptr, &existing);
  if (err == 0) {
    jobj_free(existing);
    err = ORV_EEXIST;
    return nullptr;
  }
  if (err != ORV_ENOENT) return nullptr;
  err = 0;
  uint64_t xid = xid_in;
  if (!xid_in) {
    err = fs_tx_enter_recursively(velk, FS_TX_CREATE, CLONE_TX_RECORDS, 0, &xid);
    if (err) return nullptr;
  }
  const uint64_t ino = fs_next_obj_id(velk);
  // With attributes not yet applied, the permission bits come from them but the file type still
  // from the source: source 0x81A4 with attribute mode 0x1C0 gives 0x81C0. A clone can therefore
  // not change its type.
  const bool own = !attrs || attrs->applied;
  const uint16_t mode = static_cast<uint16_t>(
      (own ? s->mode : ((s->mode & 0xF000) | (attrs->mode & 0x0FFF))) & ~MODE_SETID);
  jobj_inode* c = nullptr;
  err = fs_obj_create(velk, d, name, name_len, ino, mode, own ? s->uid : attrs->uid,
                      own ? s->gid : attrs->gid, (own ? s->bsd_flags : attrs->bsd_flags) & ~0x40u,
                      &c, xid);
  // Nothing has been recorded for undoing at this point, so it is enough to leave a transaction
  // entered here.
  if (err) {
    NXLOG_INFO("Failed to insert new dir_rec for %s (fid %lld) in parent-dir 0x%.16llx (ret %d)\n",
               name, (ll)ino, (unsigned long long)d->obj_id, err);
    if (!xid_in) fs_tx_leave(velk, FS_TX_CREATE, CLONE_TX_RECORDS, 0, xid);
    return nullptr;
  }
  // What the steps below took, for the clean-up when a later one fails.
  clone_undo undo{};
  // The destination's size grows by the source's data (the entry itself is counted).
  undo.dir_size = is_reg(s) ? static_cast<int64_t>(inode_counted_size(s)) : 0;
  // Links and directories add 0 here; the bytes below a directory are counted as its files are
  // cloned one by one.
  if (undo.dir_size) update_dir_size_state(velk, d, 0, undo.dir_size, xid);
  c->create_time = s->create_time;
  c->mod_time = s->mod_time;
  c->access_time = s->access_time;
  // With attributes from the caller, the clone keeps the change time it was created with.
  if (own) c->change_time = s->change_time;
  c->default_protection_class = s->default_protection_class;
  c->internal_flags |= s->internal_flags & INODE_MAINTAIN_DIR_STATS;
  // A directory that is a directory-size origin makes its clone one too.
  if (is_dir(s) && (s->internal_flags & kOriginFlags) == kOriginFlags)
    err = clone_dir_size_origin(velk, s, c, xid, &undo);
  // Flag and byte count go together: the clone is marked sparse only after the count has been
  // stored. A count that is missing or cannot be stored does not stop the clone.
  if (!err && (s->internal_flags & INODE_IS_SPARSE)) {
    uint64_t sparse = 0;
    if (xf_get(&s->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse) == 0) {
      if (xf_set(&c->xf, INO_EXT_TYPE_SPARSE_BYTES, 0x28, &sparse, sizeof sparse) == 0)
        c->internal_flags |= INODE_IS_SPARSE;
      else
        NXLOG_ERROR("failed to set sparse byte count on inode %lld\n", (ll)ino);
    } else {
      NXLOG_ERROR("source inode(%lld) marked sparse, but missing extended field\n", (ll)s->obj_id);
    }
  }
  // Must follow clone_dir_size_origin, because undo.origin_key decides between sharing the
  // destination's key and chaining a record.
  if (!err) err = take_parent_dir_stats(velk, d, c, &undo, xid);
  if (err) {
    // nothing more
  } else if (is_link(s)) {
    err = copy_symlink_target(velk, s, c, xid);
  } else if (is_reg(s)) {
    dstream* ds = inode_get_dstream(s);
    // The source is changed as well, since from now on its extents may belong to two files. A file
    // without a stream gets just the sharing flag, on both sides.
    s->internal_flags |= INODE_MAY_SHARE | (ds ? INODE_WAS_CLONED : 0);
    s->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, s, xid);
    if (err) NXLOG_ERROR("*** failed to update source %lld\n", (ll)s->obj_id);
    if (!err && ds) {
      // The clone's stream shares the source's extents but writes new data under a crypto
      // id of its own.
      dstream cds = *ds;
      uint64_t cid = 0;
      const int cret = get_new_crypto_id(velk, c->default_protection_class, true, xid, &cid);
      if (cret) {
        NXLOG_ERROR(
            "failed to get new crypto id for clone ino %lld (cret %d; clone prot class %d; "
            "source prot class %d)\n",
            (ll)ino, cret, (int)c->default_protection_class, (int)s->default_protection_class);
        err = cret;
      } else if (cid == 0 &&
                 !(velk->sb->velk_fs_flags & (VELK_FS_UNENCRYPTED | VELK_FS_EFFACEABLE))) {
        // An id of 0 is accepted only if the volume has the unencrypted or the effaceable flag.
        NXLOG_ERROR(
            "can not have a crypto_id of 0 on an encrypted fs! (ino %lld default prot "
            "class %d)\n",
            (ll)ino, (int)c->default_protection_class);
        err = ORV_EPERM;
      } else {
        undo.crypto_id = cid;
        cds.default_crypto_id = cid;
      }
      if (!err) err = xf_set(&c->xf, INO_EXT_TYPE_DSTREAM, 0x20, &cds, sizeof cds);
      // The two failures above have logged their own message, so this one is for storing the
      // stream field.
      if (err && !cret && err != ORV_EPERM)
        NXLOG_ERROR("*** failed to set dest dstream on ino %lld (from %lld, ret = %d)\n", (ll)ino,
                    (ll)s->obj_id, err);
      if (!err) {
        uint32_t old = 0;
        // The reference is taken before the clone names the stream, and is noted in undo once it
        // is held, so that a later failure gives back exactly what was taken.
        err = increment_dstream_id_refcnt(velk, s->private_id, &old, xid);
        if (!err) undo.stream_ref = s->private_id;
      }
      if (!err) {
        c->private_id = s->private_id;
        c->internal_flags |= INODE_MAY_SHARE | INODE_WAS_CLONED;
      }
    } else if (!err) {
      c->internal_flags |= INODE_MAY_SHARE;
    }
  } else if (is_dir(s)) {
    // Queueing the pair instead of descending here keeps a deep hierarchy from using up the stack:
    // its depth costs work-list entries, not nested calls.
    err = worklist_push(wl, s->obj_id, ino);
  }
  if (!err) {
    // Writes out what has so far been changed in memory: times, flags, stream and directory-size
    // key.
    c->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, c, xid);
    if (err)
      NXLOG_INFO("*** failed to insert clone inode %lld (dir %lld/%s, ret %d)\n", (ll)ino,
                 (ll)d->obj_id, name, err);
  }
  if (!err) err = clone_xattrs(velk, s, ino, xid);
  if (!err) {
    // The volume's counter for this kind of object is raised once everything has succeeded, so
    // undo_clone_item has no counter to lower. The addition is atomic because the counter belongs
    // to the whole volume.
    uint64_t* counter = velk_counter_for_mode(velk, c->mode);
    __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST);
    velk_dirty(velk, xid);
  } else {
    undo_clone_item(velk, d, c, name, name_len, undo, xid);
  }
  if (!xid_in) {
    // On a failure this comes after the undo, which still needs the open transaction.
    int le = fs_tx_leave(velk, FS_TX_CREATE, CLONE_TX_RECORDS, 0, xid);
    if (!err) err = le;
  }
  if (err) {
    jobj_free(c);
    return nullptr;
  }
  return c;
}

// Clones source as name in dir and returns the new inode, to be freed by the caller, or null on
// failure. The root directory cannot be a source.
jobj_inode* fs_obj_clone(velk_t* velk, jobj_inode* dir, const char* name, uint32_t name_len,
                         jobj_inode* source, clone_attrs* attrs, int* out_err, uint64_t xid) {
  int dummy = 0;
  // out_err may be null; the errors then land in dummy, so the code below can test err in both
  // cases.
  int& err = out_err ? *out_err : dummy;
  err = 0;
  if (!name || !dir || !source || source->obj_id == VELK_ROOT_DIR_INO) {
    err = ORV_EINVAL;
    return nullptr;
  }
  // A length of 0 means that name ends in a NUL, and a given length may count the NUL or leave it
  // out. "abc" passed with 0, 3 or 4 comes to n = 3, and an empty name comes to 0 and is refused
  // below.
  uint32_t n = name_len ? name_len : static_cast<uint32_t>(strlen(name) + 1);
  if (n && name[n - 1] == '\0') n--;
  // The byte limit is checked first, so the counting below runs over at most 765 bytes, which is 3
  // × 255.
  if (n >= 766) {
    NXLOG_INFO("name <%s> is TOO LONG! (%d / max %d)", name, (int)n, 765);
    err = ORV_ENAMETOOLONG;
    return nullptr;
  }
  int cerr = 0;
  const uint32_t units = name_char_count(name, n, 1, &cerr);
  if (cerr || n == 0) {
    err = ORV_EINVAL;
    return nullptr;
  }
  if (units > 255) {
    err = ORV_ENAMETOOLONG;
    return nullptr;
  }
  worklist wl{};
  jobj_inode* made = nullptr;
  char tmp[64] = {};
  if (is_dir(source)) {
    // The mounted volume's own private-directory record takes the new entry, so that its
    // count stays the one the purgatory changes.
    if (!velk->priv_dir) {
      err = ORV_EINVAL;
      return nullptr;
    }
    // The temporary name is formed from the volume's next object id, for instance clone-0x1234.
    // The call below uses that id up, so a later clone forms another name.
    snprintf(tmp, sizeof tmp, "clone-0x%llx", (unsigned long long)velk->sb->velk_next_obj_id);
    fs_next_obj_id(velk);
    // Held while the top directory is created, as that changes the private directory. The children
    // go into the new directory and do not need this lock.
    priv_dir_lock lk(velk);
    made = clone_item(velk, source, tmp, static_cast<uint32_t>(strlen(tmp)), attrs, velk->priv_dir,
                      &err, &wl, xid);
  } else {
    made = clone_item(velk, source, name, n, attrs, dir, &err, &wl, xid);
  }
  if (!made) {
    worklist_free(&wl);
    return nullptr;
  }
  const uint64_t ino = made->obj_id;
  // The hierarchy, one directory pair at a time (bounded by the work list's own limit).
  uint64_t from = 0, to = 0;
  // Cloning the children of one pair can push further pairs, so the loop ends when the list is
  // empty or an error occurs. A source directory that can no longer be read is treated as empty,
  // but a missing new directory is an error.
  while (!err && worklist_pop(&wl, &from, &to)) {
    jobj_inode* src_dir = fs_get_inode(velk, from);
    jobj_inode* new_dir = fs_get_inode(velk, to);
    if (!new_dir) {
      NXLOG_INFO("failed to get the new parent ino %lld (for cloning from %lld)\n", (ll)to,
                 (ll)from);
      err = ORV_EINVAL;
    } else if (src_dir && src_dir->nchildren_or_nlink) {
      // The entries are gathered first: the walk must not run over a tree being changed.
      std::vector<jobj*> entries;
      int w = iterate_dir_entries(velk, src_dir, collect_entry, &entries);
      // A walk result of -1 is not an error here; other nonzero results are.
      if (w && w != -1) err = w;
      children_ctx ctx{velk, new_dir, attrs, &wl, xid, 0};
      // After an error the loop still runs to the end to free the remaining copies.
      for (jobj* e : entries) {
        // ORV_EIO stands in if the callback stopped without leaving an error in result.
        if (!err && clone_children_cb(e, &ctx) != 0) err = ctx.result ? ctx.result : ORV_EIO;
        jobj_free(e);
      }
    }
    if (src_dir) jobj_free(src_dir);
    if (new_dir) jobj_free(new_dir);
  }
  // The children were added through new_dir, which was fetched separately, so this first object
  // may be out of date. Reading the inode again keeps move_into_place from writing old counts
  // back.
  jobj_free(made);
  made = nullptr;
  if (!err) {
    made = fs_get_inode(velk, ino);
    if (!made) {
      NXLOG_ERROR("could not fetch new clone %lld\n", (ll)ino);
      err = ORV_EINVAL;
    }
  }
  if (!err && is_dir(source)) {
    // Files and links were created in dir from the start; a directory still has its temporary
    // name.
    err = move_into_place(velk, made, tmp, dir, name, n);
    if (err) {
      // The half-made clone goes to the purgatory under its dead name.
      uint64_t fx = 0;
      // move_into_place has already left its transaction, so the clean-up needs one of its own.
      if (fs_tx_enter_recursively(velk, FS_TX_CREATE, 1, 0, &fx) == 0) {
        {
          priv_dir_lock lk(velk);
          remove_temp_clone_name(velk, tmp, fx);
        }
        // (The purgatory entry takes the private directory's lock itself.)
        int ie = insert_purgatory_entry(velk, made, velk->priv_dir, fx);
        if (ie)
          NXLOG_ERROR(
              "failed to insert dead record in purgatory for failed clone w/ino # %lld "
              "(ret %d)\n",
              (ll)ino, ie);
        fs_tx_leave(velk, FS_TX_CREATE, 1, 0, fx);
      }
    }
  }
  worklist_free(&wl);
  // A failed move is reported with its own error, whether or not the clean-up went well.
  if (err && made) {
    jobj_free(made);
    made = nullptr;
  }
  return made;
}

namespace {

// Marks an entry that pass 1 of the exchange has written into B, so that pass 2 can tell it from
// B's original entries. Pass 2 clears it again.
constexpr uint16_t DREC_EXCHANGED = 0x10;

// Points the object of entry e at its new parent dir and moves its directory-size share.
int reparent(velk_t* velk, const jobj_drec* e, jobj_inode* from, jobj_inode* to, uint64_t xid) {
  jobj_inode* obj = fs_get_inode(velk, e->file_id);
  if (!obj) return 0;  // an entry without its inode: nothing to point
  int err = 0;
  uint64_t sibling = 0;
  // An entry with a sibling id is one of several hard links, and its parent is kept in the sibling
  // record. The inode's own parent changes only if it was the directory being left. An id of 0
  // counts as none.
  if (xf_get(&e->xf, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sibling, sizeof sibling) == 0 && sibling) {
    jobj_sibling_link* sl = nullptr;
    err = lookup_sibling_link(velk, obj, sibling, &sl);
    if (!err) {
      sl->parent_id = to->obj_id;
      sl->kind = JK_UPDATE;
      err = update_jobj(velk, FS_TREE, sl, xid);
      jobj_free(sl);
    }
    // The primary link's parent may be this one too.
    if (!err && obj->parent_id == from->obj_id) {
      obj->parent_id = to->obj_id;
      obj->kind = JK_UPDATE;
      err = update_jobj(velk, FS_TREE, obj, xid);
    }
  } else {
    obj->parent_id = to->obj_id;
    obj->kind = JK_UPDATE;
    err = update_jobj(velk, FS_TREE, obj, xid);
  }
  if (!err) err = dir_stats_moved(velk, obj, from, to, xid);
  jobj_free(obj);
  return err;
}

// Writes a copy of e under dir with the given flags.
int write_under(velk_t* velk, const jobj_drec* e, jobj_inode* dir, uint16_t flags, uint64_t xid) {
  // Works on a copy, so e keeps its directory and flags and can still be used by the caller. The
  // exchange also calls this for names that dir already has, without removing the old record
  // first.
  auto* c = static_cast<jobj_drec*>(jobj_copy(e));
  if (!c) return ORV_ENOMEM;
  c->obj_id = dir->obj_id & J_OBJ_ID_MASK;
  c->flags = flags;
  c->kind = JK_NEW;
  int err = insert_jobj(velk, FS_TREE, c, xid);
  jobj_free(c);
  return err;
}

// On an error out may already hold some copies, so the caller frees it in either case.
int gather(velk_t* velk, jobj_inode* dir, std::vector<jobj*>* out) {
  int w = iterate_dir_entries(velk, dir, collect_entry, out);
  return (w && w != -1) ? w : 0;
}

void free_all(std::vector<jobj*>* v) {
  for (jobj* j : *v) jobj_free(j);
  // The exchange fills the same vector again for its second pass; without clearing, the first
  // pass's copies would be freed twice.
  v->clear();
}

}  // namespace

int fs_exchange_dir_entries(velk_t* velk, jobj_inode* a, jobj_inode* b) {
  if (!a || !b) return ORV_EINVAL;
  // There is nothing to exchange, and going on would lock the same inode twice.
  if (a == b || a->obj_id == b->obj_id) return 0;
  pthread_rwlock_rdlock(&velk->global_lock);
  // The locks are taken in address order, so two calls with the same directories in opposite order
  // cannot wait for each other.
  jobj_inode* first = a < b ? a : b;
  jobj_inode* second = a < b ? b : a;
  if (first->locks_init) pthread_rwlock_wrlock(&first->ino_lock);
  if (second->locks_init) pthread_rwlock_wrlock(&second->ino_lock);
  uint64_t xid = 0;
  // Worked out once, before the passes change the counts, so that entering and leaving get the
  // same number: 3 and 2 entries give 8.
  const uint64_t records = a->nchildren_or_nlink + b->nchildren_or_nlink + 3ull;
  int err = fs_tx_enter_recursively(velk, FS_TX_CREATE, records, 0, &xid);
  std::vector<jobj*> entries;
  // Take A = {x, y} and B = {x, z}. Pass 1 brings B's x to A and writes A's x and y to B with the
  // flag, leaving A = {x} and B = {x, y, z}. Pass 2 clears the flag on x and y and moves z, giving
  // A = {x, z} and B = {x, y}. Without the flag, pass 2 would send x and y straight back.
  if (!err) err = gather(velk, a, &entries);
  // Pass 1: every entry of A goes to B (flagged); a same-named entry of B comes to A.
  for (jobj* j : entries) {
    if (err) break;
    if (j->type != J_DIR_RECORD) continue;
    auto* e = static_cast<jobj_drec*>(j);
    const uint32_t nl = e->name_len ? e->name_len - 1u : 0u;
    jobj_drec* twin = nullptr;
    int le = fs_lookup_drec(velk, b->obj_id, e->name, nl, nullptr, nullptr, &twin);
    if (le == 0) {
      // B's entry must be written to A before A's entry is written to B below, because both have
      // the same name. The counts stay as they are: each side loses one entry and gains one.
      err = write_under(velk, twin, a, static_cast<uint16_t>(twin->flags & ~DREC_EXCHANGED), xid);
      if (!err) err = reparent(velk, twin, b, a, xid);
      jobj_free(twin);
    } else if (le == ORV_ENOENT) {
      // With no twin to take its place, the entry has to be removed from A explicitly, and one
      // child moves from A's count to B's.
      e->kind = JK_DEAD;
      err = remove_jobj(velk, FS_TREE, e, xid);
      if (!err) {
        a->nchildren_or_nlink--;
        b->nchildren_or_nlink++;
      }
    } else {
      err = le;
    }
    // e is a copy in memory, so it can still be written although its record in A has been removed
    // or replaced.
    if (!err) err = write_under(velk, e, b, static_cast<uint16_t>(e->flags | DREC_EXCHANGED), xid);
    if (!err) err = reparent(velk, e, a, b, xid);
  }
  free_all(&entries);
  // Pass 2: flagged entries of B lose the flag; the others go to A.
  if (!err) err = gather(velk, b, &entries);
  for (jobj* j : entries) {
    if (err) break;
    if (j->type != J_DIR_RECORD) continue;
    auto* e = static_cast<jobj_drec*>(j);
    if (e->flags & DREC_EXCHANGED) {
      // This entry was counted and its object pointed to B in pass 1, so just the flag is left to
      // clear.
      err = write_under(velk, e, b, static_cast<uint16_t>(e->flags & ~DREC_EXCHANGED), xid);
      continue;
    }
    e->kind = JK_DEAD;
    err = remove_jobj(velk, FS_TREE, e, xid);
    if (!err) {
      b->nchildren_or_nlink--;
      a->nchildren_or_nlink++;
      err = write_under(velk, e, a, e->flags, xid);
    }
    if (!err) err = reparent(velk, e, b, a, xid);
  }
  free_all(&entries);
  if (xid) {
    // Both directories are written even after an error, because the passes may already have moved
    // entries and changed the counts.
    for (jobj_inode* d : {a, b}) {
      d->change_counter++;
      inode_touch(d, 3);
      d->kind = JK_UPDATE;
      int ue = update_jobj(velk, FS_TREE, d, xid);
      if (!err) err = ue;
    }
    int le = fs_tx_leave(velk, FS_TX_CREATE, records, 0, xid);
    if (!err) err = le;
  }
  if (second->locks_init) pthread_rwlock_unlock(&second->ino_lock);
  if (first->locks_init) pthread_rwlock_unlock(&first->ino_lock);
  pthread_rwlock_unlock(&velk->global_lock);
  return err;
}
