// "rootfs": the in-memory file system mounted at "/" at start-up, so that there are
// directories to mount other file systems on. Directories and symbolic links only; the
// children of a directory are kept in byte order of their names.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "container-tools/make/sim/sim_hash.h"
#include "container-tools/make/sim/sim_kernel.h"
#include "platform/base/errors.h"

namespace {

struct rootfs_volume;

// Siblings hang off their parent's first pointer and are chained through next and prev. A new node
// is filled in by make_node and stays allocated until rfs_remove_vnode or rfs_unmount deletes it.
struct rootfs_node {
  std::string name;
  // Set by drop_child once the node has left its directory; rfs_walk and make_node then answer
  // ORV_ENOENT for it, since a holder may still have the node.
  char removed = 0;
  rootfs_volume* vol = nullptr;
  uint64_t vnid = 0;
  // The root points to itself, so ".." at the root resolves to the root and no upward step meets
  // null.
  rootfs_node* parent = nullptr;
  int64_t time = 0;
  uint32_t uid = 0, gid = 0;
  uint16_t mode = 0;
  rootfs_node* next = nullptr;
  rootfs_node* prev = nullptr;
  rootfs_node* first = nullptr;
  std::string link;
};

struct rootfs_volume {
  uint64_t nsid = 0;
  uint64_t nodes = 0;
  rootfs_node* root = nullptr;
  // Number 1 is the root's, set in rfs_mount; numbers only count up, so one is not reused after
  // its node is gone.
  uint64_t next_vnid = 2;
  // Recursive, so a vnode call made under the lock may come back into an operation here on the
  // same thread without deadlock.
  std::recursive_mutex lock;  // "rootfs"
  // Finds nodes by vnid with 0 as the second key, because each volume has a table of its own. It
  // must hold a node's entry for as long as the node can be read by number.
  sim_hash* table = nullptr;
};

struct rootfs_dircookie {
  std::mutex lock;  // "rootdirlock"
  // 0 means "." is next, 1 means ".." is next, 2 means both were given; from 3 on, last holds the
  // name of the child given most recently.
  int64_t pos = 0;
  char last[256] = {};
};

bool is_dir(const rootfs_node* n) { return (n->mode & S_IFMT) == S_IFDIR; }
bool is_dot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

rootfs_node* find_child(rootfs_node* dir, const char* name) {
  for (rootfs_node* c = dir->first; c; c = c->next)
    if (c->name == name) return c;
  return nullptr;
}

// Walks past every smaller name and inserts before the first that is not smaller: "dev" goes
// between "bin" and "etc". rfs_readdir resumes by name and relies on this order.
void link_sorted(rootfs_node* dir, rootfs_node* n) {
  n->parent = dir;
  rootfs_node* prev = nullptr;
  rootfs_node* c = dir->first;
  while (c && strcmp(c->name.c_str(), n->name.c_str()) < 0) {
    prev = c;
    c = c->next;
  }
  n->prev = prev;
  n->next = c;
  if (c) c->prev = n;
  if (prev)
    prev->next = n;
  else
    dir->first = n;
}

// Leaves n->parent set, so ".." of a directory that was taken out still has a node to look at.
void unlink_child(rootfs_node* n) {
  rootfs_node* dir = n->parent;
  if (n->prev)
    n->prev->next = n->next;
  else
    dir->first = n->next;
  if (n->next) n->next->prev = n->prev;
  n->next = n->prev = nullptr;
}

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// Looks only in the volume's own table; nothing is created. With reenter set the lock is not
// taken, so exclusion is then up to the caller.
int rfs_read_vnode(void* ns, uint64_t vnid, char reenter, void** node) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  std::unique_lock<std::recursive_mutex> lk(vol->lock, std::defer_lock);
  if (!reenter) lk.lock();
  return sim_hash_lookup(vol->table, vnid, 0, node) == 0 ? 0 : ORV_ENOENT;
}

// Nodes live in memory only, so there is nothing to write back.
int rfs_write_vnode(void*, void*, char) { return 0; }

// The final step of a removal started by drop_child: the table entry goes before the node is
// deleted, so no lookup can return a freed pointer.
int rfs_remove_vnode(void* ns, void* node, char reenter) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* n = static_cast<rootfs_node*>(node);
  std::unique_lock<std::recursive_mutex> lk(vol->lock, std::defer_lock);
  if (!reenter) lk.lock();
  sim_hash_remove(vol->table, n->vnid, 0);
  vol->nodes--;
  delete n;
  return 0;
}

int rfs_walk(void* ns, void* dir, const char* name, char** link, uint64_t* vnid) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* d = static_cast<rootfs_node*>(dir);
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  if (!is_dir(d)) return ORV_ENOTDIR;
  if (d->removed) return ORV_ENOENT;
  rootfs_node* n;
  if (strcmp(name, ".") == 0)
    n = d;
  else if (strcmp(name, "..") == 0)
    n = d->parent;
  else
    n = find_child(d, name);
  if (!n) return ORV_ENOENT;
  // With link given, a symlink yields its normalized target and returns early: no vnode is taken
  // and *vnid is not set. The string comes from strdup and is the caller's to free.
  if (link && (n->mode & S_IFMT) == S_IFLNK) {
    std::string t;
    int err = simk::normalize_path(n->link.c_str(), &t);
    if (err) return err;
    *link = strdup(t.c_str());
    return *link ? 0 : ORV_ENOMEM;
  }
  void* unused = nullptr;
  // On success the vnode obtained here is left held for the caller, who gets its number in *vnid.
  int err = get_vnode(vol->nsid, n->vnid, &unused);
  if (err) return err;
  *vnid = n->vnid;
  return 0;
}

int rfs_access(void*, void*, int) { return 0; }

int make_node(rootfs_volume* vol, rootfs_node* d, const char* name, uint16_t mode,
              const char* target) {
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  if (!is_dir(d)) return ORV_ENOTDIR;
  if (d->removed) return ORV_ENOENT;
  // "." and ".." are not stored as nodes but worked out in rfs_walk and rfs_readdir, so they count
  // as names already taken.
  if (is_dot(name) || find_child(d, name)) return ORV_EEXIST;
  auto* n = new (std::nothrow) rootfs_node;
  if (!n) return ORV_ENOMEM;
  n->name = name;
  n->vol = vol;
  n->vnid = vol->next_vnid++;
  n->time = now();
  n->mode = mode;
  if (target) n->link = target;
  // The name must be set before this call, since it decides the position.
  link_sorted(d, n);
  d->time = now();
  vol->nodes++;
  sim_hash_insert(vol->table, n->vnid, 0, n);
  return 0;
}

int rfs_mkdir(void* ns, void* dir, const char* name, int perms) {
  return make_node(static_cast<rootfs_volume*>(ns), static_cast<rootfs_node*>(dir), name,
                   static_cast<uint16_t>(S_IFDIR | (perms & 07777)), nullptr);
}

// The target is stored as given; rfs_walk normalizes it at each lookup. The mode holds the type
// bits alone.
int rfs_symlink(void* ns, void* dir, const char* name, const char* target) {
  return make_node(static_cast<rootfs_volume*>(ns), static_cast<rootfs_node*>(dir), name, S_IFLNK,
                   target);
}

// Marks a child for removal through its vnode and takes it out of its directory (lock held).
int drop_child(rootfs_volume* vol, rootfs_node* d, rootfs_node* c) {
  void* unused = nullptr;
  // Holding the vnode across the next steps keeps c usable until put_vnode. A failure here leaves
  // the directory unchanged.
  int err = get_vnode(vol->nsid, c->vnid, &unused);
  if (err) return err;
  remove_vnode(vol->nsid, c->vnid);
  unlink_child(c);
  c->removed = 1;
  d->time = now();
  // Letting go may lead to rfs_remove_vnode deleting c, so this comes last and c is not touched
  // afterwards.
  put_vnode(vol->nsid, c->vnid);
  return 0;
}

// Shared by unlink and rmdir; want_dir picks which type is accepted. Unlinking a directory gives
// ORV_EISDIR, and rmdir on a symlink gives ORV_ENOTDIR.
int remove_entry(void* ns, void* dir, const char* name, bool want_dir) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* d = static_cast<rootfs_node*>(dir);
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  if (!is_dir(d)) return ORV_ENOTDIR;
  if (is_dot(name)) return ORV_EINVAL;
  rootfs_node* c = find_child(d, name);
  if (!c) return ORV_ENOENT;
  if (want_dir && !is_dir(c)) return ORV_ENOTDIR;
  if (!want_dir && is_dir(c)) return ORV_EISDIR;
  if (c == vol->root) return ORV_EBUSY;
  if (c->first) return ORV_ENOTEMPTY;
  return drop_child(vol, d, c);
}

int rfs_unlink(void* ns, void* dir, const char* name) { return remove_entry(ns, dir, name, false); }
int rfs_rmdir(void* ns, void* dir, const char* name) { return remove_entry(ns, dir, name, true); }

int rfs_rename(void* ns, void* olddir, const char* oldname, void* newdir, const char* newname) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* od = static_cast<rootfs_node*>(olddir);
  auto* nd = static_cast<rootfs_node*>(newdir);
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  if (!is_dir(od) || !is_dir(nd)) return ORV_ENOTDIR;
  if (is_dot(oldname) || is_dot(newname)) return ORV_EPERM;
  rootfs_node* n = find_child(od, oldname);
  if (!n) return ORV_ENOENT;
  rootfs_node* existing = find_child(nd, newname);
  // Renaming an entry to its own name in the same directory changes nothing; going on would drop
  // the very node being moved.
  if (existing == n) return 0;
  // Climbs from the target directory to the root. Meeting n means it would move into itself or its
  // own subtree, as with /a to /a/b/c, and cut that subtree off in a loop. The root is its own
  // parent, so the climb needs the explicit stop.
  for (rootfs_node* a = nd;; a = a->parent) {
    if (a == n) return ORV_EINVAL;
    if (a == vol->root) break;
  }
  // An empty directory or a symlink at the new name is replaced, whatever the type of n. This
  // comes before n is touched, so an error leaves n in its old place.
  if (existing) {
    if (existing == vol->root) return ORV_EBUSY;
    if (existing->first) return ORV_ENOTEMPTY;
    int err = drop_child(vol, nd, existing);
    if (err) return err;
  }
  // Out, rename, back in: changing the name while n is still linked would break the sorted order.
  unlink_child(n);
  n->name = newname;
  link_sorted(nd, n);
  od->time = nd->time = now();
  return 0;
}

int rfs_readlink(void*, void* node, char* buf, size_t* len) {
  auto* n = static_cast<rootfs_node*>(node);
  if ((n->mode & S_IFMT) != S_IFLNK) return ORV_EINVAL;
  // Copies at most *len bytes and adds no terminator, then reports the full length, so the caller
  // can see a cut. With target "usr/bin" and *len 4, "usr/" is copied and *len becomes 7.
  size_t copy = n->link.size() < *len ? n->link.size() : *len;
  memcpy(buf, n->link.data(), copy);
  *len = n->link.size();
  return 0;
}

int rfs_opendir(void*, void* node, void** cookie) {
  if (!is_dir(static_cast<rootfs_node*>(node))) return ORV_ENOTDIR;
  auto* c = new (std::nothrow) rootfs_dircookie;
  if (!c) return ORV_ENOMEM;
  *cookie = c;
  return 0;
}

// The cookie stays allocated here; rfs_free_dircookie deletes it.
int rfs_closedir(void*, void*, void*) { return 0; }

int rfs_free_dircookie(void*, void*, void* cookie) {
  delete static_cast<rootfs_dircookie*>(cookie);
  return 0;
}

// Back to position 0, so the next read starts again with ".".
int rfs_rewinddir(void*, void*, void* cookie) {
  auto* c = static_cast<rootfs_dircookie*>(cookie);
  std::lock_guard<std::mutex> g(c->lock);
  c->pos = 0;
  c->last[0] = 0;
  return 0;
}

constexpr size_t kDirentHeader = offsetof(sim_dirent, d_name);

// Writes one entry at *off when it fits.
bool put_entry(sim_dirent* buf, size_t size, size_t* off, uint64_t ino, const char* name) {
  size_t namelen = strlen(name);
  // Adds the name length to a fixed amount and rounds down to a multiple of 8, which keeps the
  // next entry aligned: lengths 1 and 8 both give 1056, length 9 gives 1064.
  size_t reclen = (namelen + 1055) & ~size_t{7};
  if (*off + kDirentHeader + namelen + 1 > size) return false;
  auto* e = reinterpret_cast<sim_dirent*>(reinterpret_cast<char*>(buf) + *off);
  e->d_ino = ino;
  e->d_seekoff = 0;
  e->d_reclen = static_cast<uint16_t>(reclen);
  e->d_namlen = static_cast<uint16_t>(namelen);
  e->d_type = 0;
  memcpy(e->d_name, name, namelen + 1);
  *off += reclen;
  return true;
}

// On entry *num is the most entries wanted, on return the number written. The volume lock is taken
// before the cookie lock; keep that order in new code.
int rfs_readdir(void* ns, void* node, void* cookie, long* num, sim_dirent* buf, size_t size) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* d = static_cast<rootfs_node*>(node);
  auto* c = static_cast<rootfs_dircookie*>(cookie);
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  std::lock_guard<std::mutex> g2(c->lock);
  long want = *num, done = 0;
  size_t off = 0;
  if (c->pos == 0 && done < want) {
    // An entry that does not fit leaves pos alone, so the next call offers it again.
    if (!put_entry(buf, size, &off, d->vnid, ".")) goto out;
    c->pos++;
    done++;
  }
  if (c->pos == 1 && done < want) {
    if (!put_entry(buf, size, &off, d->parent->vnid, "..")) goto out;
    c->pos++;
    done++;
  }
  {
    // The braces around this part keep its variables out of the scope of the out label, since C++
    // forbids a goto into the scope of an initialized variable.
    rootfs_node* ch = d->first;
    // Resumes by name, not by pointer, so a child removed between calls does no harm: after "bin"
    // was given and then unlinked, the next call still goes on with "dev". At pos 2 no child has
    // been given, so reading starts at the first.
    if (c->pos >= 3)
      while (ch && strcmp(ch->name.c_str(), c->last) <= 0) ch = ch->next;
    const char* last = nullptr;
    for (; ch && done < want; ch = ch->next) {
      if (!put_entry(buf, size, &off, ch->vnid, ch->name.c_str())) break;
      c->pos++;
      done++;
      last = ch->name.c_str();
    }
    if (last) snprintf(c->last, sizeof c->last, "%s", last);
  }
out:
  *num = done;
  return 0;
}

int rfs_rstat(void* ns, void* node, sim_stat* st) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* n = static_cast<rootfs_node*>(node);
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  // Keeps the low 16 bits of the mount number: 0x10003 is reported as 3.
  st->st_dev = static_cast<uint32_t>(vol->nsid & 0xffff);
  st->st_ino = n->vnid;
  st->st_mode = n->mode;
  st->st_nlink = 1;
  st->st_uid = n->uid;
  st->st_gid = n->gid;
  st->st_size = 0;
  // One stored time serves as access, modification and change time.
  st->st_atime_sec = st->st_mtime_sec = st->st_ctime_sec = n->time;
  return 0;
}

int rfs_wstat(void* ns, void* node, const sim_stat* st, long mask) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  auto* n = static_cast<rootfs_node*>(node);
  if (mask & SIM_WSTAT_SIZE) return ORV_EINVAL;
  std::lock_guard<std::recursive_mutex> g(vol->lock);
  // The type bits survive whatever the caller passes: a directory of mode 040777 given 0100755
  // becomes 040755.
  if (mask & SIM_WSTAT_MODE)
    n->mode = static_cast<uint16_t>((n->mode & S_IFMT) | (st->st_mode & 07777));
  if (mask & SIM_WSTAT_UID) n->uid = st->st_uid;
  if (mask & SIM_WSTAT_GID) n->gid = st->st_gid;
  if (mask & SIM_WSTAT_MTIME) n->time = st->st_mtime_sec;
  // Both times share one field, so with both mask bits set the access time is the one that stays.
  if (mask & SIM_WSTAT_ATIME) n->time = st->st_atime_sec;
  return 0;
}

// Takes no device, flags or parameters. *data and *root_vnid are written only on success; each
// failure path frees what was built so far.
int rfs_mount(uint64_t nsid, const char* device, uint32_t flags, void* parms, size_t len,
              void** data, uint64_t* root_vnid) {
  if (device || flags || parms || len) return ORV_EINVAL;
  auto* vol = new (std::nothrow) rootfs_volume;
  if (!vol) return ORV_ENOMEM;
  vol->nsid = nsid;
  vol->table = sim_hash_create();
  auto* root = new (std::nothrow) rootfs_node;
  if (!vol->table || !root) {
    delete root;
    sim_hash_destroy(vol->table);
    delete vol;
    return ORV_ENOMEM;
  }
  root->vol = vol;
  root->vnid = 1;
  root->parent = root;
  root->mode = S_IFDIR | 0777;
  root->time = now();
  vol->root = root;
  // The root must be in the table for rfs_read_vnode to find it by number.
  sim_hash_insert(vol->table, 1, 0, root);
  int err = new_vnode(nsid, 1, root);
  if (err) {
    sim_hash_remove(vol->table, 1, 0);
    sim_hash_destroy(vol->table);
    delete root;
    delete vol;
    return err;
  }
  *data = vol;
  *root_vnid = 1;
  return 0;
}

// Frees the tree without recursion by going down first pointers to a leaf, deleting it and
// starting over from the root. With a holding b, and c beside a, the order is b, a, c. No lock is
// taken, and the lock itself dies with the volume, so no other operation may be running.
int rfs_unmount(void* ns) {
  auto* vol = static_cast<rootfs_volume*>(ns);
  for (;;) {
    rootfs_node* n = vol->root;
    while (n->first) n = n->first;
    if (n == vol->root) break;
    unlink_child(n);
    sim_hash_remove(vol->table, n->vnid, 0);
    delete n;
  }
  sim_hash_remove(vol->table, 1, 0);
  delete vol->root;
  sim_hash_destroy(vol->table);
  delete vol;
  return 0;
}

// The braces zero the table first, so an operation not assigned below stays null.
const sim_vnode_ops kOps = [] {
  sim_vnode_ops o{};
  o.read_vnode = rfs_read_vnode;
  o.write_vnode = rfs_write_vnode;
  o.remove_vnode = rfs_remove_vnode;
  o.walk = rfs_walk;
  o.access = rfs_access;
  o.mkdir = rfs_mkdir;
  o.symlink = rfs_symlink;
  o.rename = rfs_rename;
  o.unlink = rfs_unlink;
  o.rmdir = rfs_rmdir;
  o.readlink = rfs_readlink;
  o.opendir = rfs_opendir;
  o.closedir = rfs_closedir;
  o.free_dircookie = rfs_free_dircookie;
  o.rewinddir = rfs_rewinddir;
  o.readdir = rfs_readdir;
  o.rstat = rfs_rstat;
  o.wstat = rfs_wstat;
  o.mount = rfs_mount;
  o.unmount = rfs_unmount;
  return o;
}();

}  // namespace

namespace simk {
const sim_vnode_ops* rootfs_ops() { return &kOps; }
}  // namespace simk
