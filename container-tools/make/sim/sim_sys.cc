// The system-call half of the simulated kernel: descriptor tables and open-file records, the
// I/O context with its current directory, path normalisation, the path walk across mounts and
// symbolic links, and the sys_* calls.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "container-tools/make/sim/sim_kernel.h"
#include "platform/base/errors.h"

namespace {

// Open records: a file, a directory, or a vnode held by number (usable as the start of a
// path walk and with the calls that take any descriptor; the file system opens nothing for it).
enum : int { kFile = 1, kDir = 2, kVnode = 4, kAnyKind = 7 };

// A record is shared by the table entry that names it and by the calls running on it. rcnt counts
// both, dcnt just the table entries, so the file system's close can run when the descriptor goes
// while the cookie lives on until a running call lets go. The record owns one reference to vn, and
// poslock covers pos.
struct sim_ofile {
  int type;
  sim_vnode* vn;
  void* cookie;
  std::atomic<int> rcnt{0};
  std::atomic<int> dcnt{0};
  std::mutex poslock;
  int64_t pos = 0;
  int omode;
};

// Bit fd % 32 of word fd / 32 stands for a descriptor in both bitmaps: fd 37 is bit 5 of word 1.
// The sizes round up, so 33 descriptors get 2 words. fdlock covers the bitmaps and fds, and an
// alloc bit is set exactly while its fds entry is filled.
struct sim_fdtable {
  int rcnt = 1;
  std::mutex fdlock;
  int num;
  std::vector<uint32_t> alloc;
  std::vector<uint32_t> coe;
  std::vector<sim_ofile*> fds;
  explicit sim_fdtable(int n)
      : num(n), alloc((n + 31) / 32), coe((n + 31) / 32), fds(static_cast<size_t>(n), nullptr) {}
};

// lock covers cwd, which owns a reference to its vnode. fdt is empty until
// sim_ioctx_install_fdtable runs, and until then descriptor calls made for the non-kernel side
// fail with ORV_EBADF.
struct sim_ioctx {
  std::mutex lock;           // "kern-io-ctx"
  sim_vnode* cwd = nullptr;  // none: the root vnode
  std::unique_ptr<sim_fdtable> fdt;
};

sim_fdtable* g_kernel_fdt = nullptr;
sim_ioctx g_ioctx;

sim_fdtable* table(bool kernel) { return kernel ? g_kernel_fdt : g_ioctx.fdt.get(); }

// Goes through v->mount, which is cleared when a vnode is forgotten, so the caller must hold a
// reference to v.
const sim_vnode_ops& ops_of(sim_vnode* v) { return v->mount->fs->ops; }
void* ns_of(sim_vnode* v) { return v->mount->data; }

// Drops one reference, and the last one frees the cookie, the vnode reference and the record. The
// caller must not hold vnlock, because simk::release takes it and the mutex is not recursive.
void ofile_release(sim_ofile* f) {
  int was = f->rcnt.fetch_sub(1);
  if (was < 1) sim_panic("sim_vfs: BAD file rcnt\n");
  if (was > 1) return;
  const sim_vnode_ops& o = ops_of(f->vn);
  if (f->type == kDir) {
    if (o.free_dircookie) o.free_dircookie(ns_of(f->vn), f->vn->data, f->cookie);
  } else if (f->type == kFile && o.free_cookie) {
    o.free_cookie(ns_of(f->vn), f->vn->data, f->cookie);
  }
  // Comes after the cookie is freed: the reference is what keeps the node data and the mount valid
  // for the calls above.
  simk::release(f->vn, 0);
  delete f;
}

// Gives f the lowest free descriptor, or returns a negative error code. On failure f is untouched
// and still belongs to the caller, who must undo the open and delete it.
int fd_alloc(sim_fdtable* t, sim_ofile* f, bool coe) {
  if (!t) return -ORV_EBADF;
  std::lock_guard<std::mutex> g(t->fdlock);
  for (int i = 0; i < t->num; i++) {
    uint32_t bit = 1u << (i % 32);
    if (t->alloc[i / 32] & bit) continue;
    t->alloc[i / 32] |= bit;
    if (coe)
      t->coe[i / 32] |= bit;
    else
      t->coe[i / 32] &= ~bit;
    t->fds[i] = f;
    // Both counts start at 0 in a new record, so the table entry holds the first reference. They
    // are raised under fdlock, before another thread can find the record and close it.
    f->rcnt++;
    f->dcnt++;
    return i;
  }
  return -ORV_EMFILE;
}

// Takes a descriptor for a call: its record with a reference, or none.
sim_ofile* fd_get(bool kernel, int fd, int kinds) {
  // The kinds mask makes a descriptor of the wrong kind look like one that is not open. A record
  // that is returned must be given back with ofile_release.
  sim_fdtable* t = table(kernel);
  if (!t) return nullptr;
  std::lock_guard<std::mutex> g(t->fdlock);
  if (fd < 0 || fd >= t->num) return nullptr;
  sim_ofile* f = t->fds[fd];
  if (!f || !(f->type & kinds)) return nullptr;
  // Taken while fdlock is still held; otherwise a close in another thread could free the record
  // between the look-up and the increment.
  f->rcnt++;
  return f;
}

// Empties the table slot first, then calls the file system outside fdlock. The slot can be reused
// by another open while the close call is still running.
int fd_close(bool kernel, int fd, int kinds) {
  sim_fdtable* t = table(kernel);
  if (!t) return ORV_EBADF;
  sim_ofile* f;
  {
    std::lock_guard<std::mutex> g(t->fdlock);
    if (fd < 0 || fd >= t->num || !t->fds[fd] || !(t->fds[fd]->type & kinds)) return ORV_EBADF;
    f = t->fds[fd];
    t->fds[fd] = nullptr;
    t->alloc[fd / 32] &= ~(1u << (fd % 32));
    t->coe[fd / 32] &= ~(1u << (fd % 32));
  }
  int err = 0;
  // The close call runs once, when the last table entry goes, even if other calls still hold the
  // record. Freeing the cookie is left to ofile_release, which waits for those calls.
  if (f->dcnt.fetch_sub(1) == 1) {
    const sim_vnode_ops& o = ops_of(f->vn);
    if (f->type == kDir) {
      if (o.closedir) err = o.closedir(ns_of(f->vn), f->vn->data, f->cookie);
    } else if (f->type == kFile && o.close) {
      err = o.close(ns_of(f->vn), f->vn->data, f->cookie);
    }
  }
  ofile_release(f);
  return err;
}

// Records the code for sim_errno and returns it negated, for the calls that report errors both
// ways.
int fail(int err) {
  simk::set_errno(err);
  return -err;
}

// The start vnode of a walk, with a reference.
int walk_start(bool kernel, int dirfd, bool absolute, sim_vnode** out) {
  // The lock is deferred because each branch needs it at a different point: the descriptor branch
  // must go through fdlock first, and the current-directory branch through the context lock.
  std::unique_lock<std::mutex> lk(simk::vnlock(), std::defer_lock);
  if (absolute) {
    lk.lock();
    *out = simk::root_vnode();
    simk::ref_locked(*out);
    return 0;
  }
  // A negative dirfd means the current directory. The context lock is held until the reference is
  // taken, so a sys_chdir in another thread cannot drop the last reference to cwd in between. The
  // order is context lock, then vnlock.
  if (dirfd < 0) {
    std::lock_guard<std::mutex> g(g_ioctx.lock);
    lk.lock();
    *out = g_ioctx.cwd ? g_ioctx.cwd : simk::root_vnode();
    simk::ref_locked(*out);
    return 0;
  }
  sim_ofile* f = fd_get(kernel, dirfd, kAnyKind);
  if (!f) return ORV_EBADF;
  lk.lock();
  *out = f->vn;
  // The vnode gets a reference of its own, so the walk survives a close of dirfd.
  simk::ref_locked(*out);
  // Must be unlocked before ofile_release, which may take vnlock again through simk::release.
  lk.unlock();
  ofile_release(f);
  return 0;
}

// A walk over an already normalised path (none: the start itself).
int walk_normalized(bool kernel, int dirfd, const std::string* path, bool follow, sim_vnode** out) {
  // Works component by component, holding one reference, to cur, between steps. p is a private
  // copy because a symbolic link rewrites it. On success that last reference passes to the caller;
  // on an error it is dropped and out is not set.
  std::string p = path ? *path : std::string();
  sim_vnode* cur = nullptr;
  int err = walk_start(kernel, dirfd, !p.empty() && p[0] == '/', &cur);
  if (err) return err;
  size_t i = 0;
  int links = 0;
  for (;;) {
    while (i < p.size() && p[i] == '/') i++;
    if (i >= p.size()) break;
    size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    std::string name = p.substr(i, end - i);
    // Finds out whether anything but slashes follows the name. For "a/b" the name "b" is last. For
    // "a/b/" normalisation has made "a/b/.", so "." is last and "b" is followed even when follow
    // is off.
    size_t after = end;
    while (after < p.size() && p[after] == '/') after++;
    bool last = after >= p.size();
    i = end;
    if (name == "..") {
      // Up from the root of a mount: first over to the directory it covers.
      std::unique_lock<std::mutex> lk(simk::vnlock());
      sim_nspace* ns = cur->mount;
      // The root file system covers nothing, so there ".." goes straight to its own walk call.
      // Elsewhere cur is swapped for the covered directory, and the ".." is then resolved by the
      // file system that holds that directory.
      if (cur == ns->root && ns->covered) {
        sim_vnode* c = ns->covered;
        // The covered vnode is referenced before cur is let go, since the reference to cur is what
        // keeps the mount, and with it ns, in place.
        simk::ref_locked(c);
        simk::release_locked(lk, cur, 0);
        cur = c;
      }
    }
    // Fetched after the step above, because cur may now belong to another file system.
    const sim_vnode_ops& o = ops_of(cur);
    if (!o.walk) {
      simk::release(cur, 0);
      return ORV_EINVAL;
    }
    char* link = nullptr;
    uint64_t vnid = 0;
    // A null link pointer tells the file system not to resolve a link here, which is how the last
    // component is returned as the link itself. A link comes back as a string that is released
    // with free.
    err = o.walk(ns_of(cur), cur->data, name.c_str(), (!last || follow) ? &link : nullptr, &vnid);
    if (err) {
      free(link);
      simk::release(cur, 0);
      return err;
    }
    if (link) {
      // The count covers the whole walk, not one component: 16 links pass and the 17th gives
      // ORV_ELOOP, which also ends a loop of links.
      if (++links > simk::kMaxLinksPerWalk) {
        free(link);
        simk::release(cur, 0);
        return ORV_ELOOP;
      }
      std::string target(link);
      free(link);
      // The unread rest is put behind the target and the scan starts over. With "a/l/b" and l
      // pointing to "x/y", p becomes "x/y/b" and is walked from cur, which is still the directory
      // a that holds the link.
      if (after < p.size()) target += "/" + p.substr(after);
      p = std::move(target);
      i = 0;
      if (!p.empty() && p[0] == '/') {
        // An absolute target drops the current directory and starts at the root vnode. The
        // absolute branch of walk_start cannot fail, so its result is not looked at.
        simk::release(cur, 0);
        walk_start(kernel, dirfd, true, &cur);
      }
      continue;
    }
    std::unique_lock<std::mutex> lk(simk::vnlock());
    // The vnode found here is used without adding a reference: the walk relies on the one the file
    // system's walk call took for vnid. A call that leaves the vnode out of the cache ends in
    // ORV_ENOENT.
    sim_vnode* v = simk::lookup_locked(cur->mount->nsid, vnid);
    if (!v) {
      simk::release_locked(lk, cur, 0);
      return ORV_ENOENT;
    }
    simk::release_locked(lk, cur, 0);
    // Steps from a mount point to the root of the mount on it, so a walk ends inside the mounted
    // file system. The root is referenced before the mount point is released.
    if (v->mounted) {
      sim_vnode* r = v->mounted->root;
      simk::ref_locked(r);
      simk::release_locked(lk, v, 0);
      v = r;
    }
    cur = v;
  }
  *out = cur;
  return 0;
}

// The parent directory of path (with a reference) and its last name.
int parent_and_name(bool kernel, int dirfd, const char* path, sim_vnode** dir, std::string* name) {
  // Splits at the last slash and walks the front part: "a/b/c" gives the name "c" and the parent
  // "a/b/.", "/c" gives "/.", and a plain "c" gives ".". The added "." makes a link in the
  // parent's last component be followed. The name itself is not looked up.
  std::string p;
  int err = simk::normalize_path(path, &p);
  if (err) return err;
  // normalize_path accepts a null path, meaning the start itself, but there is no name to create
  // or remove in that case.
  if (!path) return ORV_EINVAL;
  size_t slash = p.rfind('/');
  std::string parent;
  if (slash == std::string::npos) {
    *name = p;
    parent = ".";
  } else {
    *name = p.substr(slash + 1);
    parent = p.substr(0, slash + 1) + ".";
  }
  return walk_normalized(kernel, dirfd, &parent, true, dir);
}

// The caller must hold a reference to v. The record is cleared first, so fields the file system
// leaves alone read as zero.
int stat_of(sim_vnode* v, sim_stat* st) {
  const sim_vnode_ops& o = ops_of(v);
  if (!o.rstat) return ORV_EINVAL;
  *st = sim_stat{};
  return o.rstat(ns_of(v), v->data, st);
}

}  // namespace

namespace simk {

// A null path succeeds with an empty result, unlike an empty string, which is an error. This lets
// calls such as sys_rstat act on dirfd itself.
int normalize_path(const char* path, std::string* out) {
  if (!path) {
    out->clear();
    return 0;
  }
  // Reads at most 1024 bytes, so an unterminated argument is not scanned further. The longest
  // accepted path has 1023 characters, and 1024 after the "." is appended.
  size_t len = strnlen(path, kMaxPath);
  if (len == 0) return ORV_ENOENT;
  if (len >= kMaxPath) return ORV_ENAMETOOLONG;
  size_t comp = 0;
  for (size_t i = 0; i < len; i++) {
    // Counts the characters since the last slash: a component of 255 passes, one of 256 does not.
    comp = path[i] == '/' ? 0 : comp + 1;
    if (comp > kMaxName) return ORV_ENAMETOOLONG;
  }
  out->assign(path, len);
  if (path[len - 1] == '/') out->push_back('.');
  return 0;
}

// Passes on whether path was null, since the normalised string alone would not tell the walk that
// the start itself is wanted.
int walk_path(bool kernel, int dirfd, const char* path, bool follow, sim_vnode** out) {
  std::string p;
  int err = normalize_path(path, &p);
  if (err) return err;
  return walk_normalized(kernel, dirfd, path ? &p : nullptr, follow, out);
}

void init_descriptors() { g_kernel_fdt = new sim_fdtable(static_cast<int>(kKernelDescriptors)); }

}  // namespace simk

// Replaces the non-kernel table; it has to be called before that side can open descriptors.
void sim_ioctx_install_fdtable(int descriptors) {
  g_ioctx.fdt = std::make_unique<sim_fdtable>(descriptors);
}

// Changes the directory only after the path has been resolved and found to be a directory. The
// reference from the walk moves into cwd and is not released on success.
int sys_chdir(bool kernel, int dirfd, const char* path) {
  sim_vnode* v = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, true, &v);
  if (err) return err;
  sim_stat st;
  err = stat_of(v, &st);
  if (!err && (st.st_mode & S_IFMT) != S_IFDIR) err = ORV_ENOTDIR;
  if (err) {
    simk::release(v, 0);
    return err;
  }
  sim_vnode* old;
  {
    std::lock_guard<std::mutex> g(g_ioctx.lock);
    old = g_ioctx.cwd;
    g_ioctx.cwd = v;
  }
  // Released after the context lock is dropped, because a last release can call into the file
  // system.
  if (old) simk::release(old, 0);
  return 0;
}

int sys_access(bool kernel, int dirfd, const char* path, int mode) {
  sim_vnode* v = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, true, &v);
  if (err) return err;
  const sim_vnode_ops& o = ops_of(v);
  err = o.access ? o.access(ns_of(v), v->data, mode) : ORV_EINVAL;
  simk::release(v, 0);
  return err;
}

// The target is normalised as a path too, so its length limits apply and "dir/" is stored as
// "dir/.". It is not looked up, so it need not exist.
int sys_symlink(bool kernel, const char* target, int dirfd, const char* path) {
  std::string t;
  int err = simk::normalize_path(target, &t);
  if (!err && !target) err = ORV_EINVAL;
  if (err) return fail(err);
  sim_vnode* dir = nullptr;
  std::string name;
  err = parent_and_name(kernel, dirfd, path, &dir, &name);
  if (err) return fail(err);
  const sim_vnode_ops& o = ops_of(dir);
  err = o.symlink ? o.symlink(ns_of(dir), dir->data, name.c_str(), t.c_str()) : ORV_EINVAL;
  simk::release(dir, 0);
  return err ? fail(err) : 0;
}

ssize_t sys_readlink(bool kernel, int dirfd, const char* path, char* buf, size_t size) {
  sim_vnode* v = nullptr;
  // Does not follow the last component, so the link itself is read.
  int err = simk::walk_path(kernel, dirfd, path, false, &v);
  if (err) return -err;
  const sim_vnode_ops& o = ops_of(v);
  size_t len = size;
  err = o.readlink ? o.readlink(ns_of(v), v->data, buf, &len) : ORV_EINVAL;
  simk::release(v, 0);
  if (err) return -err;
  // The file system may report the link's full length. With a 10-byte buffer and a 25-character
  // link the result is 10, the part that fits; no terminator is counted.
  return static_cast<ssize_t>(len < size ? len : size);
}

int sys_mkdir(bool kernel, int dirfd, const char* path, int perms) {
  sim_vnode* dir = nullptr;
  std::string name;
  int err = parent_and_name(kernel, dirfd, path, &dir, &name);
  if (err) return err;
  const sim_vnode_ops& o = ops_of(dir);
  err = o.mkdir ? o.mkdir(ns_of(dir), dir->data, name.c_str(), perms) : ORV_EINVAL;
  simk::release(dir, 0);
  return err;
}

// The walk's reference passes to the new record, which drops it in ofile_release.
int sys_opendir(bool kernel, int dirfd, const char* path) {
  sim_vnode* v = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, true, &v);
  if (err) return fail(err);
  const sim_vnode_ops& o = ops_of(v);
  void* cookie = nullptr;
  err = o.opendir ? o.opendir(ns_of(v), v->data, &cookie) : ORV_EINVAL;
  if (err) {
    simk::release(v, 0);
    return fail(err);
  }
  auto* f = new sim_ofile;
  f->type = kDir;
  f->vn = v;
  f->cookie = cookie;
  f->omode = SIM_O_RDONLY;
  int fd = fd_alloc(table(kernel), f, false);
  // With no descriptor free, the open is undone by hand, in the order fd_close and ofile_release
  // would use: close, free the cookie, release the vnode, delete the record.
  if (fd < 0) {
    if (o.closedir) o.closedir(ns_of(v), v->data, cookie);
    if (o.free_dircookie) o.free_dircookie(ns_of(v), v->data, cookie);
    simk::release(v, 0);
    delete f;
    return fail(-fd);
  }
  return fd;
}

int sys_closedir(bool kernel, int fd) { return fd_close(kernel, fd, kDir); }

// Returns the number of entries, after replacing inode numbers that mounts change. num goes in as
// the most entries wanted and comes back as the number written.
int sys_readdir(bool kernel, int fd, sim_dirent* buf, size_t size, long count) {
  sim_ofile* f = fd_get(kernel, fd, kDir);
  if (!f) return -ORV_EBADF;
  const sim_vnode_ops& o = ops_of(f->vn);
  long num = count;
  int err =
      o.readdir ? o.readdir(ns_of(f->vn), f->vn->data, f->cookie, &num, buf, size) : ORV_EINVAL;
  if (err) {
    ofile_release(f);
    return -err;
  }
  // A covered vnode shows the root of the mount on it; a mount's root shows the ".." of the
  // directory it covers.
  bool fix_dotdot = false;
  {
    std::lock_guard<std::mutex> g(simk::vnlock());
    sim_nspace* ns = f->vn->mount;
    fix_dotdot = f->vn == ns->root && ns->covered;
    auto* p = reinterpret_cast<char*>(buf);
    for (long i = 0; i < num; i++) {
      auto* e = reinterpret_cast<sim_dirent*>(p);
      for (sim_nspace* m = simk::mount_list(); m; m = m->next) {
        // The entry names a directory of this mount that another mount covers, so it gets the
        // number of that mount's root, the one a walk to the same name would reach.
        if (m->covered && m->covered->mount == ns && m->covered->vnid == e->d_ino) {
          e->d_ino = m->root->vnid;
          break;
        }
      }
      // Entries vary in size, so d_reclen is the way to the next one; the file system has to fill
      // it in for each entry it counts.
      p += e->d_reclen;
    }
  }
  // Runs after the block above has dropped vnlock, since sys_rstat walks a path and takes that
  // lock. The walk from fd handles ".." across the mount, so the number is that of the directory
  // above the covered one.
  if (fix_dotdot) {
    auto* p = reinterpret_cast<char*>(buf);
    for (long i = 0; i < num; i++) {
      auto* e = reinterpret_cast<sim_dirent*>(p);
      if (strcmp(e->d_name, "..") == 0) {
        sim_stat st;
        if (sys_rstat(kernel, fd, "..", &st, true) == 0) e->d_ino = st.st_ino;
      }
      p += e->d_reclen;
    }
  }
  ofile_release(f);
  return static_cast<int>(num);
}

int sys_rewinddir(bool kernel, int fd) {
  sim_ofile* f = fd_get(kernel, fd, kDir);
  if (!f) return ORV_EBADF;
  const sim_vnode_ops& o = ops_of(f->vn);
  int err = o.rewinddir ? o.rewinddir(ns_of(f->vn), f->vn->data, f->cookie) : ORV_EINVAL;
  ofile_release(f);
  return err;
}

// Creating needs the parent directory and a name; a plain open walks to the vnode itself. Both
// ways end with v and the file system's cookie, which then go into one record.
int sys_open(bool kernel, int dirfd, const char* path, int omode, int perms, bool coe) {
  sim_vnode* v = nullptr;
  sim_vnode* dir = nullptr;
  std::string name;
  void* cookie = nullptr;
  int err;
  if (omode & SIM_O_CREAT) {
    err = parent_and_name(kernel, dirfd, path, &dir, &name);
    if (err) return fail(err);
    const sim_vnode_ops& o = ops_of(dir);
    uint64_t vnid = 0;
    err = o.create ? o.create(ns_of(dir), dir->data, name.c_str(), omode, perms, &vnid, &cookie)
                   : ORV_EINVAL;
    if (!err) {
      std::lock_guard<std::mutex> g(simk::vnlock());
      // create reports just a number, so the vnode is looked up in the cache. No reference is
      // added here: the record takes over the one create is relied on to have taken.
      v = simk::lookup_locked(dir->mount->nsid, vnid);
      if (!v) err = ORV_ENOENT;
    }
    if (err) {
      simk::release(dir, 0);
      return fail(err);
    }
  } else {
    err = simk::walk_path(kernel, dirfd, path, true, &v);
    if (err) return fail(err);
    const sim_vnode_ops& o = ops_of(v);
    err = o.open ? o.open(ns_of(v), v->data, omode, &cookie) : ORV_EINVAL;
    if (err) {
      simk::release(v, 0);
      return fail(err);
    }
  }
  auto* f = new sim_ofile;
  f->type = kFile;
  f->vn = v;
  f->cookie = cookie;
  // Keeps the bits that later calls test: the access mode for reads and writes, and the append
  // flag for sys_lseek.
  f->omode = omode & (SIM_O_ACCMODE | SIM_O_APPEND);
  int fd = fd_alloc(table(kernel), f, coe);
  if (fd < 0) {
    const sim_vnode_ops& o = ops_of(v);
    if (o.close) o.close(ns_of(v), v->data, cookie);
    if (o.free_cookie) o.free_cookie(ns_of(v), v->data, cookie);
    simk::release(v, 0);
    if (dir && o.unlink) o.unlink(ns_of(dir), dir->data, name.c_str());
    delete f;
    err = -fd;
  }
  if (dir) simk::release(dir, 0);
  return fd < 0 ? fail(err) : fd;
}

// Directories are refused here with ORV_EBADF and have to go through sys_closedir.
int sys_close(bool kernel, int fd) { return fd_close(kernel, fd, kFile | kVnode); }

// The path serves just to pick the mount; the vnode is then chosen by its number in that mount.
int sys_open_vnode(bool kernel, int dirfd, const char* path, uint64_t vnid) {
  sim_vnode* at = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, true, &at);
  if (err) return fail(err);
  const uint64_t nsid = at->mount->nsid;
  void* node = nullptr;
  err = get_vnode(nsid, vnid, &node);
  // Held until get_vnode has returned, because a referenced vnode makes sys_unmount fail with
  // ORV_EBUSY. From then on the reference to the new vnode does that job.
  simk::release(at, 0);
  if (err) return fail(err);
  sim_vnode* v;
  {
    std::lock_guard<std::mutex> g(simk::vnlock());
    // get_vnode hands back the file system's node, not the vnode, so the record is found by a
    // second look-up. The reference it took goes to f.
    v = simk::lookup_locked(nsid, vnid);
  }
  if (!v) return fail(ORV_ENOENT);
  auto* f = new sim_ofile;
  f->type = kVnode;
  f->vn = v;
  f->cookie = nullptr;
  f->omode = SIM_O_RDONLY;
  const int fd = fd_alloc(table(kernel), f, false);
  if (fd < 0) {
    simk::release(v, 0);
    delete f;
    return fail(-fd);
  }
  return fd;
}

// whence 0 counts from the start, 1 from the current position and 2 from the end. For a file
// opened for append, 1 also counts from the end: with a size of 100, a move by 0 gives 100.
// Positions past the end are accepted.
int64_t sys_lseek(bool kernel, int fd, int64_t pos, int whence) {
  sim_ofile* f = fd_get(kernel, fd, kFile);
  if (!f) return ORV_EBADF;
  bool append = f->omode & SIM_O_APPEND;
  int64_t result;
  if (whence == 0 || (whence == 1 && !append)) {
    std::lock_guard<std::mutex> g(f->poslock);
    result = whence == 0 ? pos : f->pos + pos;
  } else if (whence == 1 || whence == 2) {
    sim_stat st;
    int err = stat_of(f->vn, &st);
    if (err) {
      ofile_release(f);
      return err;
    }
    result = st.st_size + pos;
  } else {
    ofile_release(f);
    return ORV_EINVAL;
  }
  std::lock_guard<std::mutex> g(f->poslock);
  if (result < 0) {
    f->pos = 0;
    ofile_release(f);
    return ORV_EINVAL;
  }
  f->pos = result;
  ofile_release(f);
  return result;
}

namespace {

// A read or write (the file system's call `op`) at the file's position, which moves by what
// was done: ORV_EBADF when the descriptor is not a file or was opened only for the other way
// (`refused`), ORV_EINVAL when the file system lacks the call.
template <auto op, class Buf>
ssize_t io_at_position(bool kernel, int fd, int refused, Buf* buf, size_t count) {
  // refused names the one access mode that may not use the call, so a file opened for both passes
  // for reading and for writing.
  sim_ofile* f = fd_get(kernel, fd, kFile);
  if (!f) return -ORV_EBADF;
  if ((f->omode & SIM_O_ACCMODE) == refused) {
    ofile_release(f);
    return -ORV_EBADF;
  }
  const sim_vnode_ops& o = ops_of(f->vn);
  // Held across the file system's call, so two threads sharing a descriptor take turns and do not
  // transfer at the same position.
  std::lock_guard<std::mutex> g(f->poslock);
  // Goes in as the size wanted and comes back as the size done: a request for 100 that yields 40
  // moves the position by 40 and returns 40.
  size_t len = count;
  int err = o.*op ? (o.*op)(ns_of(f->vn), f->vn->data, f->cookie, f->pos, buf, &len) : ORV_EINVAL;
  if (!err) f->pos += static_cast<int64_t>(len);
  ofile_release(f);
  return err ? -err : static_cast<ssize_t>(len);
}

}  // namespace

ssize_t sys_read(bool kernel, int fd, void* buf, size_t count) {
  return io_at_position<&sim_vnode_ops::read>(kernel, fd, SIM_O_WRONLY, buf, count);
}

ssize_t sys_write(bool kernel, int fd, const void* buf, size_t count) {
  return io_at_position<&sim_vnode_ops::write>(kernel, fd, SIM_O_RDONLY, buf, count);
}

// Takes any kind of descriptor, so the file system may get a null cookie from a descriptor made by
// sys_open_vnode.
int sys_ioctl(bool kernel, int fd, int cmd, void* arg, size_t len) {
  sim_ofile* f = fd_get(kernel, fd, kAnyKind);
  if (!f) return ORV_EBADF;
  const sim_vnode_ops& o = ops_of(f->vn);
  int err = o.ioctl ? o.ioctl(ns_of(f->vn), f->vn->data, f->cookie, cmd, arg, len) : ORV_EINVAL;
  ofile_release(f);
  return err;
}

int sys_link(bool kernel, int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  sim_vnode* v = nullptr;
  // The last component is not followed, so a symbolic link gets the new name itself, not its
  // target.
  int err = simk::walk_path(kernel, olddirfd, oldpath, false, &v);
  if (err) return fail(err);
  sim_vnode* dir = nullptr;
  std::string name;
  err = parent_and_name(kernel, newdirfd, newpath, &dir, &name);
  if (err) {
    simk::release(v, 0);
    return fail(err);
  }
  // Node pointers mean something just to the file system that made them, so both vnodes must be on
  // one mount before v->data is handed over.
  if (dir->mount != v->mount) {
    err = ORV_EXDEV;
  } else {
    const sim_vnode_ops& o = ops_of(dir);
    err = o.link ? o.link(ns_of(dir), dir->data, name.c_str(), v->data) : ORV_EINVAL;
  }
  simk::release(dir, 0);
  simk::release(v, 0);
  return err ? fail(err) : 0;
}

namespace {

// Shared by sys_unlink and sys_rmdir: the flag picks the operation, and the file system decides
// whether the name fits it.
int remove_name(bool kernel, int dirfd, const char* path, bool directory) {
  sim_vnode* dir = nullptr;
  std::string name;
  int err = parent_and_name(kernel, dirfd, path, &dir, &name);
  if (err) return fail(err);
  const sim_vnode_ops& o = ops_of(dir);
  auto fn = directory ? o.rmdir : o.unlink;
  err = fn ? fn(ns_of(dir), dir->data, name.c_str()) : ORV_EINVAL;
  simk::release(dir, 0);
  return err ? fail(err) : 0;
}

}  // namespace

int sys_unlink(bool kernel, int dirfd, const char* path) {
  return remove_name(kernel, dirfd, path, false);
}

int sys_rmdir(bool kernel, int dirfd, const char* path) {
  return remove_name(kernel, dirfd, path, true);
}

// Resolves both parent directories and leaves both names to the file system. The two references
// are held until the call is over.
int sys_rename(bool kernel, int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  sim_vnode* od = nullptr;
  sim_vnode* nd = nullptr;
  std::string oname, nname;
  int err = parent_and_name(kernel, olddirfd, oldpath, &od, &oname);
  if (err) return fail(err);
  err = parent_and_name(kernel, newdirfd, newpath, &nd, &nname);
  if (err) {
    simk::release(od, 0);
    return fail(err);
  }
  // Compares mounts, not file system types: two mounts of one type still give ORV_EXDEV.
  if (od->mount != nd->mount) {
    err = ORV_EXDEV;
  } else {
    const sim_vnode_ops& o = ops_of(od);
    err = o.rename ? o.rename(ns_of(od), od->data, oname.c_str(), nd->data, nname.c_str())
                   : ORV_EINVAL;
  }
  simk::release(nd, 0);
  simk::release(od, 0);
  return err ? fail(err) : 0;
}

// Returns the error code directly and does not set sim_errno. With a null path it describes the
// vnode behind dirfd.
int sys_rstat(bool kernel, int dirfd, const char* path, sim_stat* st, bool follow) {
  sim_vnode* v = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, follow, &v);
  if (err) return err;
  err = stat_of(v, st);
  simk::release(v, 0);
  return err;
}

int sys_wstat(bool kernel, int dirfd, const char* path, const sim_stat* st, long mask,
              bool follow) {
  sim_vnode* v = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, follow, &v);
  if (err) return err;
  const sim_vnode_ops& o = ops_of(v);
  err = o.wstat ? o.wstat(ns_of(v), v->data, st, mask) : ORV_EINVAL;
  simk::release(v, 0);
  return err;
}

// Both paths start at dirfd. The source is taken without following a link in its last component,
// and has to be on the same mount as the new name's directory.
int sys_clone(bool kernel, int dirfd, const char* existing, const char* newpath) {
  sim_vnode* dir = nullptr;
  std::string name;
  int err = parent_and_name(kernel, dirfd, newpath, &dir, &name);
  if (err) return fail(err);
  sim_vnode* v = nullptr;
  err = simk::walk_path(kernel, dirfd, existing, false, &v);
  if (err) {
    simk::release(dir, 0);
    return fail(err);
  }
  if (dir->mount != v->mount) {
    err = ORV_EXDEV;
  } else {
    const sim_vnode_ops& o = ops_of(dir);
    err = o.clone ? o.clone(ns_of(dir), v->data, dir->data, name.c_str()) : ORV_EINVAL;
  }
  simk::release(v, 0);
  simk::release(dir, 0);
  return err ? fail(err) : 0;
}

// len goes in as the buffer size and is returned as the file system leaves it.
ssize_t sys_listxattr(bool kernel, int fd, char* buf, size_t size) {
  sim_ofile* f = fd_get(kernel, fd, kAnyKind);
  if (!f) return -ORV_EBADF;
  const sim_vnode_ops& o = ops_of(f->vn);
  size_t len = size;
  int err = o.listxattr ? o.listxattr(ns_of(f->vn), f->vn->data, buf, &len) : ORV_EINVAL;
  ofile_release(f);
  return err ? -err : static_cast<ssize_t>(len);
}

ssize_t sys_readxattr(bool kernel, int fd, const char* name, void* buf, size_t size) {
  sim_ofile* f = fd_get(kernel, fd, kAnyKind);
  if (!f) return -ORV_EBADF;
  int err = 0;
  size_t len = size;
  // The access mode is tested just for files. Directory and vnode records carry SIM_O_RDONLY and
  // pass.
  if (f->type == kFile && (f->omode & SIM_O_ACCMODE) == SIM_O_WRONLY) {
    err = ORV_EBADF;
  } else {
    const sim_vnode_ops& o = ops_of(f->vn);
    err = o.readxattr ? o.readxattr(ns_of(f->vn), f->vn->data, name, buf, &len) : ORV_EINVAL;
  }
  ofile_release(f);
  return err ? -err : static_cast<ssize_t>(len);
}

ssize_t sys_writexattr(bool kernel, int fd, const char* name, const void* buf, size_t size) {
  sim_ofile* f = fd_get(kernel, fd, kAnyKind);
  if (!f) return -ORV_EBADF;
  int err = 0;
  // The test on the kind matters here: directory and vnode records are marked SIM_O_RDONLY, and
  // without it their attributes could not be written.
  if (f->type == kFile && (f->omode & SIM_O_ACCMODE) == SIM_O_RDONLY) {
    err = ORV_EBADF;
  } else {
    const sim_vnode_ops& o = ops_of(f->vn);
    err = o.writexattr ? o.writexattr(ns_of(f->vn), f->vn->data, name, buf, size) : ORV_EINVAL;
  }
  ofile_release(f);
  // The operation reports no length, so success counts as the whole size written.
  return err ? -err : static_cast<ssize_t>(size);
}

int sys_removexattr(bool kernel, int fd, const char* name) {
  sim_ofile* f = fd_get(kernel, fd, kAnyKind);
  if (!f) return -ORV_EBADF;
  const sim_vnode_ops& o = ops_of(f->vn);
  int err = o.removexattr ? o.removexattr(ns_of(f->vn), f->vn->data, name) : ORV_EINVAL;
  ofile_release(f);
  return -err;
}

int sys_fsinfo(bool kernel, int dirfd, const char* path, sim_fsinfo* info) {
  sim_vnode* v = nullptr;
  int err = simk::walk_path(kernel, dirfd, path, true, &v);
  if (err) {
    simk::set_errno(err);
    return err;
  }
  const sim_vnode_ops& o = ops_of(v);
  *info = sim_fsinfo{};
  err = o.fsinfo ? o.fsinfo(ns_of(v), info) : ORV_EINVAL;
  simk::release(v, 0);
  return err ? fail(err) : 0;
}

// Drops vnlock around each sync call, as the file system may need the cache. Errors from sync are
// not reported.
int sys_sync() {
  std::unique_lock<std::mutex> lk(simk::vnlock());
  for (sim_nspace* ns = simk::mount_list(); ns; ns = ns->next) {
    sim_vnode* r = ns->root;
    // A mount still being set up has no root yet and is skipped.
    if (!r) continue;
    // The extra reference makes sys_unmount fail while the lock is dropped, so ns and its next
    // pointer stay valid.
    simk::ref_locked(r);
    lk.unlock();
    if (ns->fs->ops.sync) ns->fs->ops.sync(ns->data);
    lk.lock();
    simk::release_locked(lk, r, 0);
  }
  return 0;
}
