/*
 * Presents a volume of the container library, or a mounted snapshot of one, as a file system of
 * the simulated kernel. jfs_file_register hands over the table kOps, and the kernel then passes
 * back a jfs_mount and a jfs_node. A node holds just an inode number, so an operation that needs
 * the inode loads a fresh copy before it calls the volume library. Live and snapshot mounts share
 * one volume object, whose read_xid is switched under the lock that read_scope takes. A snapshot
 * mount begins as an ioctl: mount_snapshot builds a jfs_snapshot_volume, lists it in g_snaps and
 * calls sys_mount, and j_unmount frees it.
 */
#include "container-tools/make/sim/jfs_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "container-tools/make/sim/sim_kernel.h"
#include "container-tools/make/sim/sim_vfs.h"
#include "container/core/nxlog.h"
#include "container/layout/velk_phys.h"
#include "container/omap/reaper.h"
#include "container/volume/clone.h"
#include "container/volume/dir_stats.h"
#include "container/volume/file_ops.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "container/volume/xattr.h"
#include "container/volume/xfields.h"
#include "platform/base/errors.h"

// A read-only volume for one snapshot: it reads the volume it points back to (live) as it
// stood at the snapshot's transaction, and keeps a copy of the snapshot's old volume
// superblock. It holds a reference on the live mount's root vnode while it is mounted, so the
// live mount stays busy until the snapshot mount is gone.
struct jfs_snapshot_volume {
  // Borrowed, not owned: the reference on the live root vnode is what ties the live mount's life
  // to this object.
  velk_t* live;
  // The namespace of the live mount. The get_vnode in mount_snapshot and the matching put_vnode,
  // there on failure or in j_unmount, must both use it.
  uint64_t live_nsid;
  // The transaction that read_scope writes into the live volume's read_xid for the length of an
  // operation on the snapshot.
  uint64_t snap_xid;
  uint64_t sblock_oid;
  velk_sb sb;
  // Guarded by g_snaps_lock. j_mount sets it to claim the object for one mount and clears it again
  // if that mount fails.
  bool mounted;
};

namespace {

// Selects the object type from a mode: 0x81A4 (a regular file with permissions 0644) & 0xF000
// gives 0x8000, which is kReg.
constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kDir = 0x4000, kReg = 0x8000, kLnk = 0xA000;
constexpr size_t kSymlinkMax = 3802;
constexpr uint32_t kNlinkMax = 32767;

// The kernel's private data for a vnode. It caches nothing but the number, so it cannot go stale
// when the inode changes.
struct jfs_node {
  uint64_t ino;
};

struct jfs_mount {
  velk_t* v;
  uint64_t nsid;
  // The root's node lives inside the mount and not on the heap, so j_write_vnode must never delete
  // it, and the mount has to outlive the root vnode.
  jfs_node root;
  jfs_snapshot_volume* snap;  // none for the volume itself
};

// The volume library reads a snapshot through the live volume object at the snapshot's
// transaction (its read xid). Operations of snapshot mounts therefore run one at a time and
// exclude every operation of a live mount while the read xid is set; live operations share
// the lock among themselves. A thread already inside an operation (the kernel calling back into
// the file system) does not take the lock again.
std::shared_mutex& xid_lock() {
  // A function-local static is built on first use, so the lock does not depend on the order in
  // which static objects are initialised.
  static std::shared_mutex l;
  return l;
}
// How many read_scopes this thread has open. Only the outermost one locks and unlocks:
// std::shared_mutex is not recursive, and taking it twice on one thread is undefined behaviour and
// may deadlock.
thread_local int t_scope_depth = 0;
// Whether the outermost scope took the lock exclusively. It has meaning only while t_scope_depth
// is above zero, and it tells the last destructor which unlock to call.
thread_local bool t_scope_exclusive = false;

// Holds the lock for one operation and points the volume at the right transaction. Scopes nest on
// a thread: in j_walk the outer scope takes the lock at depth 0, and if get_vnode calls back into
// j_read_vnode, that scope only raises the depth from 1 to 2. The object must be destroyed on the
// thread that made it, since the depth is thread-local.
class read_scope {
 public:
  explicit read_scope(const jfs_mount* m) : v_(m->v) {
    const bool exclusive = m->snap != nullptr;
    if (t_scope_depth == 0) {
      if (exclusive)
        xid_lock().lock();
      else
        xid_lock().lock_shared();
      t_scope_exclusive = exclusive;
    } else if (exclusive && !t_scope_exclusive) {
      // A thread that holds the lock shared cannot turn it into an exclusive one: it would wait
      // for itself. Going on without it would change read_xid under other live operations.
      sim_panic("jfs_file: a snapshot mount entered from inside a volume operation\n");
    }
    t_scope_depth++;
    if (t_scope_exclusive) {
      // Inside an exclusive section even a live mount sets the read xid, to 0, so that a nested
      // live operation does not read at the outer snapshot's transaction. Saving the old value
      // lets nested scopes unwind in order. Under a shared lock read_xid is not written, since
      // other threads may be reading it.
      saved_ = v_->read_xid;
      v_->read_xid = m->snap ? m->snap->snap_xid : 0;
      restore_ = true;
    }
  }
  ~read_scope() {
    // Must come before the unlock below: a live operation that got the lock first would still read
    // at the snapshot's transaction.
    if (restore_) v_->read_xid = saved_;
    if (--t_scope_depth == 0) {
      if (t_scope_exclusive)
        xid_lock().unlock();
      else
        xid_lock().unlock_shared();
    }
  }
  read_scope(const read_scope&) = delete;
  read_scope& operator=(const read_scope&) = delete;

 private:
  velk_t* v_;
  uint64_t saved_ = 0;
  bool restore_ = false;
};

// The snapshot volumes made and not yet unmounted.
std::mutex g_snaps_lock;
// Shared by all volumes and guarded by g_snaps_lock. An entry is added before the snapshot is
// mounted and leaves before its object is freed, so a pointer found here under the lock is valid.
std::vector<jfs_snapshot_volume*> g_snaps;

// Both the volume and the transaction have to match, because the list holds snapshots of every
// volume.
bool snapshot_in_use(const velk_t* v, uint64_t snap_xid) {
  std::lock_guard<std::mutex> g(g_snaps_lock);
  for (const jfs_snapshot_volume* sv : g_snaps)
    if (sv->live == v && sv->snap_xid == snap_xid) return true;
  return false;
}

void forget_snapshot_volume(jfs_snapshot_volume* sv) {
  std::lock_guard<std::mutex> g(g_snaps_lock);
  g_snaps.erase(std::remove(g_snaps.begin(), g_snaps.end(), sv), g_snaps.end());
}

// Owns one loaded inode and frees it at the end of the block. Copying is disabled because two
// owners would free the same object. load overwrites p without freeing it, so each inode_ptr is
// good for one load.
struct inode_ptr {
  jobj_inode* p = nullptr;
  inode_ptr() = default;
  inode_ptr(const inode_ptr&) = delete;
  inode_ptr& operator=(const inode_ptr&) = delete;
  ~inode_ptr() { jobj_free(p); }
  jobj_inode* operator->() const { return p; }
};

// An unchecked cast: ns must be the jfs_mount that j_mount gave to the kernel. The same goes for
// ino_of and the nodes made here.
jfs_mount* M(void* ns) { return static_cast<jfs_mount*>(ns); }
uint64_t ino_of(void* node) { return static_cast<jfs_node*>(node)->ino; }
bool is_dot(const char* n) { return strcmp(n, ".") == 0 || strcmp(n, "..") == 0; }
bool read_only(jfs_mount* m) { return m->snap || m->v->readonly != 0; }

// fs_get_inode reports failure only as a null pointer, so whatever went wrong becomes ORV_ENOENT
// here. Callers that want another code translate it themselves, as j_read_vnode does.
int load(jfs_mount* m, uint64_t ino, inode_ptr* out) {
  out->p = fs_get_inode(m->v, ino);
  return out->p ? 0 : ORV_ENOENT;
}

// Resolves "." and ".." from the loaded directory inode without a record look-up. The root is its
// own parent, so ".." cannot climb out of the volume.
int child_id(jfs_mount* m, jobj_inode* dir, const char* name, uint64_t* out) {
  if (strcmp(name, ".") == 0) {
    *out = dir->obj_id;
    return 0;
  }
  if (strcmp(name, "..") == 0) {
    *out = dir->obj_id == VELK_ROOT_DIR_INO ? VELK_ROOT_DIR_INO : dir->parent_id;
    return 0;
  }
  if (strlen(name) > 255) return ORV_ENAMETOOLONG;
  uint64_t sib = 0;
  return fs_lookup_drec_file_id(m->v, dir, name, 0, out, &sib);
}

// The directory node dir (loaded into d) and the number its entry name leads to.
int dir_child(jfs_mount* m, void* dir, const char* name, inode_ptr* d, uint64_t* id) {
  int err = load(m, ino_of(dir), d);
  if (err) return err;
  if (((*d)->mode & kTypeMask) != kDir) return ORV_ENOTDIR;
  return child_id(m, d->p, name, id);
}

// Makes the node for a vnode. Ownership of a heap node passes to the kernel, which gives it back
// through j_write_vnode or j_remove_vnode.
int j_read_vnode(void* ns, uint64_t vnid, char, void** node) {
  jfs_mount* m = M(ns);
  if (vnid == VELK_ROOT_DIR_INO) {
    *node = &m->root;
    return 0;
  }
  // Loaded only to prove that the object exists before a node is made for it; the copy is dropped
  // on return.
  inode_ptr i;
  if (load(m, vnid, &i)) return ORV_EINVAL;
  auto* n = new (std::nothrow) jfs_node{vnid};
  if (!n) return ORV_ENOMEM;
  *node = n;
  return 0;
}

int j_write_vnode(void* ns, void* node, char) {
  if (node != &M(ns)->root) delete static_cast<jfs_node*>(node);
  return 0;
}

// The last reference of a removed object went: the library kept it in its private directory
// while it was still open; its data, attributes and records are released now, so that its
// space comes back while the volume stays mounted. A release that does not finish leaves the
// entry for the purgatory pass of the next mount.
void release_entry(jfs_mount* m, uint64_t id) {
  const int err = fs_release_purgatory_entry(m->v, id);
  if (err) NXLOG_ERROR("release of removed object %lld failed: %d\n", (long long)id, err);
}

int j_remove_vnode(void* ns, void* node, char reenter) {
  jfs_mount* m = M(ns);
  if (node != &m->root && !read_only(m)) {
    // The scope ends before j_write_vnode frees the node, and the node's number is read while the
    // node is still alive. If the last reference goes inside another operation on this thread, the
    // scope just nests.
    read_scope scope(m);
    release_entry(m, ino_of(node));
  }
  return j_write_vnode(ns, node, reenter);
}

// After a name went: an object that a vnode still holds (an open file) is released with the
// vnode's last reference (j_remove_vnode); one that nothing holds is released at once.
void release_removed(jfs_mount* m, uint64_t id) {
  if (remove_vnode(m->nsid, id) != 0) release_entry(m, id);
}

// Has two kinds of success. If the caller passed link and the entry is a symbolic link, *link
// receives a malloc'd path that the caller must free, and *vnid is left untouched. Otherwise *vnid
// is set and the vnode reference taken by get_vnode stays with the caller.
int j_walk(void* ns, void* dir, const char* name, char** link, uint64_t* vnid) {
  jfs_mount* m = M(ns);
  inode_ptr d;
  uint64_t id = 0;
  int err = dir_child(m, dir, name, &d, &id);
  if (err) return err;
  if (link) {
    inode_ptr c;
    if (load(m, id, &c)) return ORV_ENOENT;
    if ((c->mode & kTypeMask) == kLnk) {
      // strnlen stops at a terminator inside the stored bytes and at symlink_len if there is none,
      // so the target need not be terminated. A link without a stored target counts as an empty
      // string.
      std::string target =
          c->symlink ? std::string(c->symlink, strnlen(c->symlink, c->symlink_len)) : std::string();
      std::string norm;
      err = simk::normalize_path(target.c_str(), &norm);
      if (err) return err;
      *link = strdup(norm.c_str());
      return *link ? 0 : ORV_ENOMEM;
    }
  }
  void* unused = nullptr;
  err = get_vnode(m->nsid, id, &unused);
  if (err) return err;
  *vnid = id;
  return 0;
}

int j_access(void*, void*, int) { return 0; }

// The shared path of j_create and j_mkdir. mode must already hold the type bits as well as the
// permissions. r.out is a loaded inode that has to be freed here, so its number is copied out
// first; j_mkdir passes null because it needs no number.
int make_object(jfs_mount* m, void* dir, const char* name, uint16_t mode, uint64_t* out_ino) {
  if (read_only(m)) return ORV_EROFS;
  if (is_dot(name)) return ORV_EEXIST;
  if (strlen(name) > 255) return ORV_ENAMETOOLONG;
  inode_ptr d;
  int err = load(m, ino_of(dir), &d);
  if (err) return err;
  if ((d->mode & kTypeMask) != kDir) return ORV_ENOTDIR;
  fs_create_request r{};
  r.velk = m->v;
  r.parent = d.p;
  r.name = name;
  r.mode = mode;
  err = fs_obj_create_do(&r);
  if (err) return err;
  if (out_ino) *out_ino = r.out->obj_id;
  jobj_free(r.out);
  return 0;
}

int j_create(void* ns, void* dir, const char* name, int, int perms, uint64_t* vnid, void** cookie) {
  jfs_mount* m = M(ns);
  uint64_t ino = 0;
  // Only the low twelve permission bits of perms are kept, so a caller cannot change the type:
  // perms 0644 gives 0x8000 | 0x1A4 = 0x81A4.
  int err = make_object(m, dir, name, static_cast<uint16_t>(kReg | (perms & 07777)), &ino);
  if (err) return err;
  auto* n = new (std::nothrow) jfs_node{ino};
  // new_vnode ties the node to the new inode number. Until it succeeds the node still belongs to
  // this function, hence the delete on failure.
  if (!n || (err = new_vnode(m->nsid, ino, n)) != 0) {
    nxlog_error("jfs_create", __LINE__, "new_vnode failed for vnid %lld: %d\n",
                static_cast<long long>(ino), err);
    delete n;
    return ORV_ENOMEM;
  }
  *vnid = ino;
  *cookie = nullptr;
  return 0;
}

int j_mkdir(void* ns, void* dir, const char* name, int perms) {
  return make_object(M(ns), dir, name, static_cast<uint16_t>(kDir | (perms & 07777)), nullptr);
}

int j_symlink(void* ns, void* dir, const char* name, const char* target) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  if (is_dot(name)) return ORV_EEXIST;
  if (strlen(target) > kSymlinkMax) return ORV_ENAMETOOLONG;
  inode_ptr d;
  int err = load(m, ino_of(dir), &d);
  if (err) return err;
  if ((d->mode & kTypeMask) != kDir) return ORV_ENOTDIR;
  jobj_inode* out = nullptr;
  err = fs_symlink_create(m->v, d.p, name, target, &out);
  // Success without an inode is turned into an I/O error, so that the caller never takes it for a
  // link that was made.
  if (!err && !out) err = ORV_EIO;
  jobj_free(out);
  return err;
}

int j_link(void* ns, void* dir, const char* name, void* node) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  if (is_dot(name)) return ORV_EINVAL;
  if (strlen(name) + 1 > 255) return ORV_ENAMETOOLONG;
  inode_ptr i, d;
  int err = load(m, ino_of(node), &i);
  if (!err) err = load(m, ino_of(dir), &d);
  if (err) return err;
  if ((i->mode & kTypeMask) == kDir) return ORV_EISDIR;
  uint64_t existing = 0;
  if (child_id(m, d.p, name, &existing) == 0) return ORV_EEXIST;
  return fs_link_create(m->v, i.p, d.p, name);
}

// Serves unlink and rmdir; want_dir says which type of object the name must lead to. The object's
// number is looked up before the name is removed, because afterwards the name can no longer lead
// to it and release_removed needs it.
int remove_entry(void* ns, void* dir, const char* name, bool want_dir) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  if (is_dot(name)) return ORV_EINVAL;
  inode_ptr d;
  uint64_t id = 0;
  int err = dir_child(m, dir, name, &d, &id);
  if (err) return err;
  {
    // The inner block frees this copy of the child's inode before the removal starts; only its
    // type is needed.
    inode_ptr c;
    if (load(m, id, &c)) return ORV_ENOENT;
    const bool is_dir = (c->mode & kTypeMask) == kDir;
    if (!want_dir && is_dir) return ORV_EISDIR;
    if (want_dir && !is_dir) return ORV_ENOTDIR;
  }
  err = fs_remove_name(m->v, d.p, name, want_dir, false);
  if (err) return err;
  // A vnode still referenced (an open file) is dropped from the cache with its last reference.
  release_removed(m, id);
  return 0;
}

int j_unlink(void* ns, void* dir, const char* name) { return remove_entry(ns, dir, name, false); }
int j_rmdir(void* ns, void* dir, const char* name) { return remove_entry(ns, dir, name, true); }

struct drec_ptr {
  jobj_drec* p = nullptr;
  ~drec_ptr() { jobj_free(p); }
};

// Moves an entry: a replaced target goes and the entry's record moves to its new directory and
// name, in one transaction (a name of an object with several links with its sibling link
// record).
int j_rename(void* ns, void* olddir, const char* oldname, void* newdir, const char* newname) {
  jfs_mount* m = M(ns);
  velk_t* v = m->v;
  if (read_only(m)) return ORV_EROFS;
  const uint64_t from_id = ino_of(olddir), to_id = ino_of(newdir);
  if (from_id == VELK_PRIV_DIR_INO || to_id == VELK_PRIV_DIR_INO) return ORV_EINVAL;
  if (is_dot(oldname) || is_dot(newname)) return ORV_EINVAL;
  if (strlen(oldname) > 255 || strlen(newname) > 255) return ORV_ENAMETOOLONG;
  // d keeps the source's directory record for fs_move_entry, which needs the record as well as the
  // inode.
  drec_ptr d;
  int err = fs_lookup_drec(v, from_id, oldname, 0, nullptr, nullptr, &d.p);
  if (err) return err;
  inode_ptr i;
  if (load(m, d.p->file_id, &i)) return ORV_EINVAL;
  if (i->obj_id == VELK_PRIV_DIR_INO) return ORV_EINVAL;
  const bool is_dir = (i->mode & kTypeMask) == kDir;
  if (is_dir) {
    // A directory must not move below itself: moving /a to /a/b/c would cut the whole subtree off
    // from the root and close it into a loop.
    bool below = false;
    err = fs_dir_is_within(v, to_id, i->obj_id, &below);
    if (err) return err;
    if (below) return ORV_EINVAL;
  }
  // A missing target is the normal case: ORV_ENOENT leaves target at 0, and 0 then means that
  // there is nothing to replace.
  drec_ptr t;
  err = fs_lookup_drec(v, to_id, newname, 0, nullptr, nullptr, &t.p);
  if (err && err != ORV_ENOENT) return err;
  uint64_t target = 0;
  bool t_dir = false;
  if (!err) {
    target = t.p->file_id;
    if (target == VELK_PRIV_DIR_INO) return ORV_EINVAL;
    // Two names of one file: nothing changes (as rename(2) has it).
    if (target == i->obj_id) return !is_dir && i->nchildren_or_nlink > 1 ? 0 : ORV_EINVAL;
    inode_ptr ti;
    err = load(m, target, &ti);
    if (err) return err;
    t_dir = (ti->mode & kTypeMask) == kDir;
    if (t_dir && !is_dir) return ORV_EISDIR;
    if (!t_dir && is_dir) return ORV_ENOTDIR;
  }
  // The target's removal and the move are one transaction: the container may write a
  // checkpoint at the end of any transaction, and one between them would keep neither name.
  uint64_t xid = 0;
  // The xid obtained here is handed to both the removal and the move, which makes them join this
  // transaction. Once this call succeeds, every path must reach fs_tx_leave with the same
  // arguments, so the steps below collect their error in err and do not return.
  err = fs_tx_enter(v, FS_TX_CREATE, 11, 0, &xid);
  if (err) return err;
  bool removed = false;
  if (target) {
    inode_ptr to_dir;
    err = load(m, to_id, &to_dir);
    if (!err) err = fs_remove_name(v, to_dir.p, newname, t_dir, false, xid);
    // Remembers that the target's name is gone even if the move then fails. In that case the
    // target is still released below, and the caller gets the move's error.
    removed = !err;
  }
  if (!err) err = fs_move_entry(v, d.p, i.p, from_id, to_id, newname, xid);
  // Left on failure too. The first error wins: an error from leaving is reported only if the steps
  // before it succeeded.
  const int lerr = fs_tx_leave(v, FS_TX_CREATE, 11, 0, xid);
  if (!err) err = lerr;
  // Released after the transaction: a vnode nothing holds is released in transactions of its
  // own.
  if (removed) release_removed(m, target);
  return err;
}

// A copy-on-write clone of source under a new name in dir (a directory with its hierarchy).
int j_clone(void* ns, void* node, void* dir, const char* name) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  const uint64_t src = ino_of(node), to = ino_of(dir);
  if (src == to && src != VELK_ROOT_DIR_INO) return ORV_EINVAL;
  if (is_dot(name)) return ORV_EEXIST;
  inode_ptr s, d;
  int err = load(m, src, &s);
  if (!err) err = load(m, to, &d);
  if (err) return err;
  if ((d->mode & kTypeMask) != kDir) return ORV_ENOTDIR;
  if ((s->mode & kTypeMask) == kDir) {
    // A directory cannot be cloned into its own subtree: with /a cloned into /a/b, the copy would
    // become part of what is being copied.
    bool below = false;
    err = fs_dir_is_within(m->v, to, src, &below);
    if (err) return err;
    if (below) return ORV_EINVAL;
  }
  clone_attrs attrs{};
  attrs.applied = 1;  // the clone keeps the source's owner and mode
  // The error comes back through err and the new inode as the result. A null result with err still
  // 0 is reported as ORV_EIO, so a failure cannot pass for success.
  jobj_inode* out = fs_obj_clone(m->v, d.p, name, 0, s.p, &attrs, &err, 0);
  if (!out) return err ? err : ORV_EIO;
  jobj_free(out);
  return 0;
}

int j_readlink(void* ns, void* node, char* buf, size_t* len) {
  inode_ptr i;
  int err = load(M(ns), ino_of(node), &i);
  if (err) return err;
  if ((i->mode & kTypeMask) != kLnk || !i->symlink) return ORV_EINVAL;
  // Copies at most *len bytes and adds no terminator, but reports the full length: a 10-byte
  // target read into a 4-byte buffer gives 4 bytes and *len = 10, which shows the caller that it
  // was cut.
  const size_t n = strnlen(i->symlink, i->symlink_len);
  memcpy(buf, i->symlink, std::min(n, *len));
  *len = n;
  return 0;
}

// The whole listing is taken once, in j_opendir. Names created or removed later do not show in an
// open directory, and j_rewinddir only goes back to the start of the same listing. In return,
// j_readdir never touches the volume and needs no read scope.
struct dir_cookie {
  std::vector<fs_listing_entry> entries;
  size_t pos = 0;
};

int j_opendir(void* ns, void* node, void** cookie) {
  jfs_mount* m = M(ns);
  inode_ptr d;
  int err = load(m, ino_of(node), &d);
  if (err) return err;
  if ((d->mode & kTypeMask) != kDir) return ORV_ENOTDIR;
  auto* c = new (std::nothrow) dir_cookie;
  if (!c) return ORV_ENOMEM;
  err = fs_list_dir(m->v, d.p, &c->entries);
  if (err) {
    delete c;
    return err;
  }
  *cookie = c;
  return 0;
}

int j_closedir(void*, void*, void*) { return 0; }
// The cookie is freed here and not in j_closedir, so it stays usable between the two calls.
int j_free_dircookie(void*, void*, void* cookie) {
  delete static_cast<dir_cookie*>(cookie);
  return 0;
}
int j_rewinddir(void*, void*, void* cookie) {
  static_cast<dir_cookie*>(cookie)->pos = 0;
  return 0;
}

// On entry *num is the most entries wanted, on return the number written; 0 once the listing is
// used up. An entry that does not fit stays at pos and comes first in the next call.
int j_readdir(void*, void*, void* cookie, long* num, sim_dirent* buf, size_t size) {
  auto* c = static_cast<dir_cookie*>(cookie);
  constexpr size_t kHeader = offsetof(sim_dirent, d_name);
  size_t off = 0;
  long done = 0;
  while (done < *num && c->pos < c->entries.size()) {
    const auto& e = c->entries[c->pos];
    // Header, name and terminator, rounded up to a multiple of 8 so that the next record starts
    // aligned: a sum of 29 gives (29 + 7) & ~7 = 32.
    const size_t reclen = (kHeader + e.name.size() + 1 + 7) & ~size_t{7};
    // Tests only the bytes that are really written, so the last record does not need room for its
    // padding.
    if (off + kHeader + e.name.size() + 1 > size) break;
    auto* d = reinterpret_cast<sim_dirent*>(reinterpret_cast<char*>(buf) + off);
    d->d_ino = e.id;
    // The position after this entry, counted in entries and not in bytes.
    d->d_seekoff = c->pos + 1;
    d->d_reclen = static_cast<uint16_t>(reclen);
    d->d_namlen = static_cast<uint16_t>(e.name.size());
    d->d_type = e.type;
    memcpy(d->d_name, e.name.c_str(), e.name.size() + 1);
    off += reclen;
    c->pos++;
    done++;
  }
  *num = done;
  return 0;
}

int j_open(void* ns, void* node, int omode, void** cookie) {
  jfs_mount* m = M(ns);
  inode_ptr i;
  int err = load(m, ino_of(node), &i);
  if (err) return err;
  if ((i->mode & kTypeMask) == kDir) return ORV_EISDIR;
  if ((omode & SIM_O_ACCMODE) != SIM_O_RDONLY && read_only(m)) return ORV_EROFS;
  *cookie = nullptr;
  return 0;
}

int j_close(void*, void*, void*) { return 0; }
int j_free_cookie(void*, void*, void*) { return 0; }

int j_read(void* ns, void* node, void*, int64_t pos, void* buf, size_t* len) {
  jfs_mount* m = M(ns);
  inode_ptr i;
  int err = load(m, ino_of(node), &i);
  if (err) return err;
  // A negative position must be refused before the cast below, which would turn -1 into 2^64 - 1.
  if ((i->mode & kTypeMask) != kReg || pos < 0) return ORV_EINVAL;
  // fs_read_range may deliver less than was asked for; got becomes the new *len, so that the
  // caller sees a short read.
  uint64_t got = 0;
  err = fs_read_range(m->v, i.p, static_cast<uint64_t>(pos), *len, static_cast<char*>(buf), &got);
  if (err) return err;
  *len = static_cast<size_t>(got);
  return 0;
}

int j_write(void* ns, void* node, void*, int64_t pos, const void* buf, size_t* len) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  inode_ptr i;
  int err = load(m, ino_of(node), &i);
  if (err) return err;
  if ((i->mode & kTypeMask) != kReg || pos < 0) return ORV_EINVAL;
  // *len is not changed, so success tells the caller that the whole length was written.
  return fs_write_range(m->v, i.p, static_cast<uint64_t>(pos), static_cast<const char*>(buf), *len);
}

// Splits nanoseconds into whole seconds and the rest: 1500000000 gives 1 s and 500000000 ns.
// join_time is the reverse.
void split_time(uint64_t ns, int64_t* sec, int64_t* nsec) {
  *sec = static_cast<int64_t>(ns / 1000000000ull);
  *nsec = static_cast<int64_t>(ns % 1000000000ull);
}

int j_rstat(void* ns, void* node, sim_stat* st) {
  jfs_mount* m = M(ns);
  inode_ptr i;
  int err = load(m, ino_of(node), &i);
  if (err) return err;
  st->st_dev = static_cast<uint32_t>(m->nsid & 0xffff);
  st->st_ino = i->obj_id;
  st->st_mode = i->mode;
  // The inode's counter is wider than st_nlink, so it is capped before the cast: 40000 is reported
  // as 32767 and cannot wrap.
  st->st_nlink = static_cast<uint16_t>(std::min<uint32_t>(i->nchildren_or_nlink, kNlinkMax));
  st->st_uid = i->uid;
  st->st_gid = i->gid;
  // A link's size is the length of its target, as the host reports it.
  st->st_size = static_cast<int64_t>(fs_inode_data_size(i.p));
  // Counted in units of 512 bytes whatever the volume's block size is: 4096 used bytes give 8.
  st->st_blocks = static_cast<int64_t>(fs_inode_used_bytes(i.p) / 512);
  st->st_blksize = static_cast<int32_t>(fs_block_size(m->v));
  split_time(i->mod_time, &st->st_mtime_sec, &st->st_mtime_nsec);
  split_time(i->change_time, &st->st_ctime_sec, &st->st_ctime_nsec);
  split_time(i->access_time, &st->st_atime_sec, &st->st_atime_nsec);
  split_time(i->create_time, &st->st_birthtime_sec, &st->st_birthtime_nsec);
  return 0;
}

uint64_t join_time(int64_t sec, int64_t nsec) {
  return static_cast<uint64_t>(sec) * 1000000000ull + static_cast<uint64_t>(nsec);
}

// Applies only the fields that mask names. The size goes first, through its own call; the other
// fields are changed in one loaded inode and stored together.
int j_wstat(void* ns, void* node, const sim_stat* st, long mask) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  const uint64_t ino = ino_of(node);
  if (mask & SIM_WSTAT_SIZE) {
    if (st->st_size < 0) return ORV_EINVAL;
    int err = fs_set_file_size(m->v, ino, static_cast<uint64_t>(st->st_size));
    if (err) return err;
  }
  // With only the size asked for, the work is done, and change_time is not set from here.
  if (!(mask & (SIM_WSTAT_MODE | SIM_WSTAT_UID | SIM_WSTAT_GID | SIM_WSTAT_ATIME | SIM_WSTAT_MTIME |
                SIM_WSTAT_CRTIME)))
    return 0;
  // Loaded after the size change on purpose: a copy taken earlier would hold the state from before
  // it, and storing that copy could undo the new size.
  inode_ptr i;
  int err = load(m, ino, &i);
  if (err) return err;
  // The mode bit changes the permission bits only; the object's type stays.
  if (mask & SIM_WSTAT_MODE)
    i->mode = static_cast<uint16_t>((i->mode & kTypeMask) | (st->st_mode & 07777));
  if (mask & SIM_WSTAT_UID) i->uid = st->st_uid;
  if (mask & SIM_WSTAT_GID) i->gid = st->st_gid;
  if (mask & SIM_WSTAT_CRTIME)
    i->create_time = join_time(st->st_birthtime_sec, st->st_birthtime_nsec);
  if (mask & SIM_WSTAT_MTIME) i->mod_time = join_time(st->st_mtime_sec, st->st_mtime_nsec);
  if (mask & SIM_WSTAT_ATIME) i->access_time = join_time(st->st_atime_sec, st->st_atime_nsec);
  i->change_time = time_now_ns();
  return fs_store_inode(m->v, i.p);
}

int j_listxattr(void* ns, void* node, char* buf, size_t* len) {
  jfs_mount* m = M(ns);
  std::string names;
  int err = fs_list_xattr_names(m->v, ino_of(node), &names);
  if (err) return err;
  // A buffer that is too small gets nothing at all, since a list cut in the middle would end in a
  // broken name.
  if (names.size() > *len) return ORV_ENOSPC;
  memcpy(buf, names.data(), names.size());
  *len = names.size();
  return 0;
}

int j_readxattr(void* ns, void* node, const char* name, void* buf, size_t* len) {
  std::string val;
  int err = fs_read_xattr(M(ns)->v, ino_of(node), name, &val);
  if (err) return err;
  // A null buf asks for the size only. With a buffer the value is cut to fit and *len is the
  // number of bytes copied: a 10-byte value in a 4-byte buffer gives *len = 4.
  if (buf) memcpy(buf, val.data(), std::min(val.size(), *len));
  *len = buf ? std::min(val.size(), *len) : val.size();
  return 0;
}

int j_writexattr(void* ns, void* node, const char* name, const void* buf, size_t len) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  if (strlen(name) > 255) return ORV_ENAMETOOLONG;
  if (len > XATTR_STREAM_MAX) return ORV_E2BIG;
  jobj_xattr* x = nullptr;
  // The look-up only finds out whether the name is taken. An existing attribute is not replaced:
  // the caller has to remove it first. Any error other than ORV_ENOENT stops the write, because
  // then the answer is not known.
  int err = fs_lookup_xattr(m->v, ino_of(node), nullptr, name, &x);
  jobj_free(x);
  if (err == 0) return ORV_EEXIST;
  if (err != ORV_ENOENT) return err;
  return fs_change_xattr(m->v, ino_of(node), name, buf, len, false);
}

int j_removexattr(void* ns, void* node, const char* name) {
  jfs_mount* m = M(ns);
  if (read_only(m)) return ORV_EROFS;
  return fs_change_xattr(m->v, ino_of(node), name, nullptr, 0, true);
}

int print_snapshot(const jobj_snap_metadata* sm, void*) {
  nxlog_info("jfs_ioctl", __LINE__, "[%llu]\t%.*s\n", static_cast<unsigned long long>(sm->obj_id),
             static_cast<int>(strnlen(sm->name, sm->name_len)), sm->name);
  return 0;
}

// Takes a name from a raw request buffer that need not be terminated: 8 bytes holding "snap" and
// zeros give "snap", and without a zero all len bytes are used. A null, zero-length or empty name
// is refused.
int name_arg(const void* buf, size_t len, std::string* out) {
  if (!buf || len == 0) return ORV_EINVAL;
  out->assign(static_cast<const char*>(buf), strnlen(static_cast<const char*>(buf), len));
  return out->empty() ? ORV_EINVAL : 0;
}

// ioctl_locked passes only list, create, revert and delete, so whatever is left after the first
// three is a delete. Listing needs no name and is handled before the buffer is looked at.
int snapshot_request(jfs_mount* m, int cmd, void* buf, size_t len) {
  velk_t* v = m->v;
  if (cmd == JFS_IOC_SNAPSHOT_LIST) return fs_iterate_snapshots(v, print_snapshot, nullptr);
  std::string name;
  int err = name_arg(buf, len, &name);
  if (err) return err;
  if (cmd == JFS_IOC_SNAPSHOT_CREATE) {
    jobj_snap_metadata* sm = clone_fs(v, name.c_str(), name.size(), &err);
    if (!sm) return err ? err : ORV_EIO;
    nxlog_info("jfs_ioctl", __LINE__, "Took snapshot at xid %llu\n",
               static_cast<unsigned long long>(sm->obj_id));
    jobj_free(sm);
    return 0;
  }
  jobj_snap_metadata* sm = nullptr;
  err = fs_lookup_snapshot_metadata_by_name(v, name.c_str(), name.size(), &sm);
  if (err) return err;
  // Copied out before the record is freed; revert and delete both work from these values.
  const uint64_t x = sm->obj_id, sblock = sm->sblock_oid;
  jobj_free(sm);
  if (cmd == JFS_IOC_SNAPSHOT_REVERT) {
    err = fs_set_revert_target(v, x, sblock);
    if (!err)
      nxlog_info("jfs_ioctl", __LINE__,
                 "On next mount, volume will REVERT to snap %s w/snap xid %lld\n", name.c_str(),
                 static_cast<long long>(x));
    return err;
  }
  // A mounted snapshot stays until its mount is gone.
  if (snapshot_in_use(v, x)) return ORV_EBUSY;
  // A deleted snapshot can no longer be reverted to.
  if (v->sb->velk_revert_to_xid == x && (err = fs_set_revert_target(v, 0, 0)) != 0) return err;
  // A nonzero id names work left to the reaper, and the request waits for it. j_ioctl's shared
  // lock is held meanwhile, so operations on snapshot mounts wait as well.
  uint64_t id = 0;
  err = delete_clone_fs(v, x, &id);
  if (!err && id) err = nx_reaper_wait(v->nx, id);
  return err;
}

int dir_stats_request(jfs_mount* m, uint64_t ino, int cmd, void* buf, size_t len) {
  inode_ptr d;
  int err = load(m, ino, &d);
  if (err) return err;
  if ((d->mode & kTypeMask) != kDir) return ORV_EINVAL;
  if (cmd == JFS_IOC_DIR_STATS_KEEP) {
    if (read_only(m)) return ORV_EROFS;
    // Only an empty directory can start keeping statistics. For any other the request is logged
    // and reported as success, with nothing changed.
    if (d->nchildren_or_nlink) {
      nxlog_info("jfs_ioctl", __LINE__,
                 "can't set maintain-dir-size on a directory that already has children in it.\n");
      return 0;
    }
    return set_maintain_dir_size(m->v, d.p);
  }
  // The answer is two 64-bit numbers, 16 bytes, so a smaller buffer is refused before anything is
  // calculated.
  if (len < 16 || !buf) return ORV_ENOSPC;
  if (!(d->internal_flags & INODE_DIR_STATS_ORIGIN)) return ORV_EINVAL;
  uint64_t total = 0, count = 0;
  err = fs_calculate_dir_size(m->v, d.p, &total, &count);
  if (err) {
    nxlog_error("jfs_ioctl", __LINE__, "failed to lookup dstats object on ino %lld!\n",
                static_cast<long long>(ino));
    return err;
  }
  // The count comes first and the size second, the reverse of the argument order above: a count of
  // 3 and a total of 12288 are returned as {3, 12288}.
  const uint64_t out[2] = {count, total};
  memcpy(buf, out, sizeof out);
  return 0;
}

// Mounts the named snapshot at "/NAME" (see JFS_IOC_SNAPSHOT_MOUNT). The look-ups read the live
// volume; the kernel calls run outside the operation's lock, since the mount reads the snapshot.
int mount_snapshot(jfs_mount* m, void* buf, size_t len) {
  std::string name;
  int err = name_arg(buf, len, &name);
  if (err) return err;
  // The name becomes one component under "/": it may not lead elsewhere.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return ORV_EINVAL;
  velk_t* v = m->v;
  // Owned by this function until sys_mount succeeds; from then on j_unmount frees it. Every
  // failure before that has to delete it here.
  auto* sv = new (std::nothrow) jfs_snapshot_volume{};
  if (!sv) return ORV_ENOMEM;
  sv->live = v;
  // The request may come through a snapshot mount. The reference must still be taken on the live
  // mount, so its namespace is carried over.
  sv->live_nsid = m->snap ? m->snap->live_nsid : m->nsid;
  {
    // A temporary mount without a snapshot, so that the scope takes the shared lock and reads the
    // volume's present state. Using m itself would, for a snapshot mount, look the name up at that
    // snapshot's transaction.
    const jfs_mount live{v, sv->live_nsid, {VELK_ROOT_DIR_INO}, nullptr};
    read_scope scope(&live);
    jobj_snap_metadata* sm = nullptr;
    err = fs_lookup_snapshot_metadata_by_name(v, name.c_str(), name.size(), &sm);
    if (!err) {
      sv->snap_xid = sm->obj_id;
      sv->sblock_oid = sm->sblock_oid;
      jobj_free(sm);
      obj_t* o = nullptr;
      err = obj_get(v->nx->nx_cache, OBJ_PHYSICAL, sv->sblock_oid, velk_desc(), nullptr,
                    nx_block_size(v->nx), nullptr, 0, sv->sblock_oid, 0, &o);
      if (err) {
        nxlog_error("jfs_ioctl", __LINE__, "could not locate old super block w/sblock_oid %lld\n",
                    static_cast<long long>(sv->sblock_oid));
      } else {
        // sv keeps its own copy, because the cached object is released right away.
        memcpy(&sv->sb, o->o_buf, sizeof sv->sb);
        obj_release(o);
      }
    }
  }
  if (err) {
    delete sv;
    return err;
  }
  {
    // The search and the insertion happen under one hold of the lock; otherwise two requests for
    // the same snapshot could both find it free.
    std::lock_guard<std::mutex> g(g_snaps_lock);
    for (const jfs_snapshot_volume* o : g_snaps) {
      if (o->live == v && o->snap_xid == sv->snap_xid) {
        delete sv;
        return ORV_EBUSY;
      }
    }
    g_snaps.push_back(sv);
  }
  void* live_root = nullptr;
  err = get_vnode(sv->live_nsid, VELK_ROOT_DIR_INO, &live_root);
  if (err) {
    forget_snapshot_volume(sv);
    delete sv;
    return err;
  }
  const std::string path = "/" + name;
  const int made = sys_mkdir(true, -1, path.c_str(), 0500);
  // Keeps made apart from err: the clean-up further down removes the directory only if this call
  // created it.
  err = made == ORV_EEXIST ? 0 : made;
  if (made == ORV_EEXIST) {
    // An existing directory is used again, but not one that another mount covers.
    sim_stat top{}, at{};
    err = sys_rstat(true, -1, "/", &top, true);
    if (!err) err = sys_rstat(true, -1, path.c_str(), &at, true);
    if (!err && at.st_dev != top.st_dev) err = ORV_EBUSY;
  }
  if (!err) {
    jfs_mount_args a{v, sv};
    if (!sys_mount(true, "fs", -1, path.c_str(), nullptr, 0, &a, sizeof a)) {
      // Read before sys_rmdir, which is another kernel call and may replace the error.
      err = sim_errno();
      if (made == 0) sys_rmdir(true, -1, path.c_str());
    }
  }
  if (err) {
    // Undoes the earlier steps in reverse order: the reference on the live root, the list entry,
    // then the object.
    put_vnode(sv->live_nsid, VELK_ROOT_DIR_INO);
    forget_snapshot_volume(sv);
    delete sv;
  }
  return err;
}

int ioctl_locked(jfs_mount* m, uint64_t ino, int cmd, void* buf, size_t len) {
  switch (cmd) {
    case JFS_IOC_SNAPSHOT_CREATE:
    case JFS_IOC_SNAPSHOT_DELETE:
    case JFS_IOC_SNAPSHOT_LIST:
      // These requests are taken on the root directory of a writable mount only; listing is no
      // exception.
      if (ino != VELK_ROOT_DIR_INO || read_only(m)) return ORV_EINVAL;
      return snapshot_request(m, cmd, buf, len);
    case JFS_IOC_SNAPSHOT_REVERT:
      if (ino != VELK_ROOT_DIR_INO) return ORV_EINVAL;
      if (read_only(m)) return ORV_EROFS;
      return snapshot_request(m, cmd, buf, len);
    case JFS_IOC_DIR_STATS_KEEP:
    case JFS_IOC_DIR_STATS_READ:
      return dir_stats_request(m, ino, cmd, buf, len);
    default:
      return 0;  // other requests do nothing
  }
}

int j_ioctl(void* ns, void* node, void*, int cmd, void* buf, size_t len) {
  jfs_mount* m = M(ns);
  // Handled before the scope is opened. mount_snapshot leads to j_mount for the snapshot, which
  // needs the exclusive lock; from inside a live mount's scope that would end in the panic in
  // read_scope.
  if (cmd == JFS_IOC_SNAPSHOT_MOUNT) return mount_snapshot(m, buf, len);
  read_scope scope(m);
  return ioctl_locked(m, ino_of(node), cmd, buf, len);
}

// Takes no device: the already opened volume arrives as a pointer in parms, whose exact size is
// checked before it is used. With a snapshot in the arguments the mount shows that snapshot,
// otherwise the volume itself.
int j_mount(uint64_t nsid, const char* device, uint32_t, void* parms, size_t len, void** data,
            uint64_t* root_vnid) {
  if (device || !parms || len != sizeof(jfs_mount_args)) return ORV_EINVAL;
  const auto* args = static_cast<jfs_mount_args*>(parms);
  velk_t* v = args->velk;
  jfs_snapshot_volume* sv = args->snapshot;
  if (!v) return ORV_EINVAL;
  if (sv) {
    // Only a snapshot volume made by the mount request, of this volume, mounted once.
    std::lock_guard<std::mutex> g(g_snaps_lock);
    // The search compares only the pointer's value, and sv->live is read only if the search
    // succeeds, so a pointer that is not in the list is never followed.
    if (std::find(g_snaps.begin(), g_snaps.end(), sv) == g_snaps.end() || sv->live != v)
      return ORV_EINVAL;
    if (sv->mounted) return ORV_EBUSY;
    sv->mounted = true;
  }
  auto* m = new (std::nothrow) jfs_mount{v, nsid, {VELK_ROOT_DIR_INO}, sv};
  int err = m ? 0 : ORV_ENOMEM;
  if (!err) {
    read_scope scope(m);
    inode_ptr root;
    // Reads the root at this mount's transaction before the vnode is made, so a volume or snapshot
    // without a readable root fails to mount.
    err = load(m, VELK_ROOT_DIR_INO, &root);
    if (!err) err = new_vnode(nsid, VELK_ROOT_DIR_INO, &m->root);
  }
  if (err) {
    if (sv) {
      std::lock_guard<std::mutex> g(g_snaps_lock);
      // Gives up the claim but does not free sv: after a failed mount it still belongs to
      // mount_snapshot.
      sv->mounted = false;
    }
    delete m;
    return err;
  }
  *data = m;
  *root_vnid = VELK_ROOT_DIR_INO;
  return 0;
}

// A snapshot mount takes its snapshot volume with it and lets the live mount go.
int j_unmount(void* ns) {
  jfs_mount* m = M(ns);
  if (jfs_snapshot_volume* sv = m->snap) {
    // Taken off the list first, so that no one can find the object while it is going away. The
    // reference is dropped before the delete because it needs sv->live_nsid.
    forget_snapshot_volume(sv);
    put_vnode(sv->live_nsid, VELK_ROOT_DIR_INO);
    delete sv;
  }
  delete m;
  return 0;
}

// Runs a file-system operation inside the read scope of its mount.
template <typename F, F f>
struct scoped;
// Splits the operation's type into the leading void* and the remaining arguments, so that call has
// the operation's own signature and fits the table. The scope lives until f has returned.
template <typename... A, int (*f)(void*, A...)>
struct scoped<int (*)(void*, A...), f> {
  static int call(void* ns, A... a) {
    read_scope scope(M(ns));
    return f(ns, a...);
  }
};
#define SCOPED(fn) scoped<decltype(&fn), &fn>::call

// Entries without SCOPED either do not read the volume, such as j_readdir, or open a scope
// themselves where they need one: j_remove_vnode, j_ioctl and j_mount. An operation added here
// that reads the volume must do one or the other, or it may run while read_xid points at a
// snapshot.
const sim_vnode_ops kOps = [] {
  sim_vnode_ops o{};
  o.read_vnode = SCOPED(j_read_vnode);
  o.write_vnode = j_write_vnode;
  o.remove_vnode = j_remove_vnode;
  o.walk = SCOPED(j_walk);
  o.access = j_access;
  o.create = SCOPED(j_create);
  o.mkdir = SCOPED(j_mkdir);
  o.symlink = SCOPED(j_symlink);
  o.link = SCOPED(j_link);
  o.rename = SCOPED(j_rename);
  o.clone = SCOPED(j_clone);
  o.unlink = SCOPED(j_unlink);
  o.rmdir = SCOPED(j_rmdir);
  o.readlink = SCOPED(j_readlink);
  o.opendir = SCOPED(j_opendir);
  o.closedir = j_closedir;
  o.free_dircookie = j_free_dircookie;
  o.rewinddir = j_rewinddir;
  o.readdir = j_readdir;
  o.open = SCOPED(j_open);
  o.close = j_close;
  o.free_cookie = j_free_cookie;
  o.read = SCOPED(j_read);
  o.write = SCOPED(j_write);
  o.ioctl = j_ioctl;
  o.rstat = SCOPED(j_rstat);
  o.wstat = SCOPED(j_wstat);
  o.listxattr = SCOPED(j_listxattr);
  o.readxattr = SCOPED(j_readxattr);
  o.writexattr = SCOPED(j_writexattr);
  o.removexattr = SCOPED(j_removexattr);
  o.mount = j_mount;
  o.unmount = j_unmount;
  return o;
}();

}  // namespace

// Passes the address of kOps, which has static storage and so stays valid for as long as the
// program runs. The name "fs" has to match the one mount_snapshot gives to sys_mount.
int jfs_file_register() { return sim_register_fs("fs", &kOps, true); }
