// The vnode cache, the file-system type table and the mount table of the simulated kernel.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container-tools/make/sim/sim_hash.h"
#include "container-tools/make/sim/sim_kernel.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace {

// A doubly linked list threaded through lprev and lnext. Vnodes join at the tail, so the head is
// the one that has been on the list longest.
struct vnode_list {
  sim_vnode* head = nullptr;
  sim_vnode* tail = nullptr;
  uint32_t count = 0;
};

// These values index the lists array and are stored in a vnode's list field, so the two have to
// agree.
enum : char { kFree = 0, kUnused = 1, kInUse = 2 };

// vnlock covers the vnodes, their lists, the hash and the mounts; fstablock covers the type table
// and its counts. File system calls are made with vnlock released, and the busy mark protects a
// vnode meanwhile.
struct kernel_state {
  std::mutex vnlock;
  std::condition_variable busy_done;  // signalled whenever a vnode stops being busy
  std::mutex fstablock;
  // Sized once in sim_init and not resized afterwards, because the lists, the hash and the mounts
  // hold pointers into it.
  std::vector<sim_vnode> vnodes;
  vnode_list lists[3];
  sim_hash* hash = nullptr;
  // Indexed by nsid % kMountSlots, so a slot has to be checked against the full number.
  std::vector<sim_nspace*> mounts;
  uint64_t next_nsid = 1;
  std::vector<sim_fstype*> fstypes;
  uint32_t next_fstype = 1;
  sim_nspace* mount_head = nullptr;
  sim_vnode* root = nullptr;
  bool started = false;
};

// Built on first use and not destroyed, so it stays valid for code that runs while the process
// exits.
kernel_state& K() {
  static kernel_state* k = new kernel_state;
  return *k;
}

thread_local int t_errno = 0;

// Picks the list from v->list, so it has to run before that field changes.
void list_remove(sim_vnode* v) {
  vnode_list& l = K().lists[static_cast<int>(v->list)];
  if (v->lprev)
    v->lprev->lnext = v->lnext;
  else
    l.head = v->lnext;
  if (v->lnext)
    v->lnext->lprev = v->lprev;
  else
    l.tail = v->lprev;
  v->lprev = v->lnext = nullptr;
  l.count--;
}

void list_append(sim_vnode* v, char which) {
  vnode_list& l = K().lists[static_cast<int>(which)];
  v->list = which;
  v->lnext = nullptr;
  v->lprev = l.tail;
  if (l.tail)
    l.tail->lnext = v;
  else
    l.head = v;
  l.tail = v;
  l.count++;
}

void list_move(sim_vnode* v, char which) {
  list_remove(v);
  list_append(v, which);
}

// Puts v at the front of its mount's own chain, which is separate from the state lists and lets a
// mount's vnodes be found without a scan of the cache.
void mount_link(sim_nspace* ns, sim_vnode* v) {
  v->mprev = nullptr;
  v->mnext = ns->vhead;
  if (ns->vhead)
    ns->vhead->mprev = v;
  else
    ns->vtail = v;
  ns->vhead = v;
}

void mount_unlink(sim_vnode* v) {
  sim_nspace* ns = v->mount;
  if (!ns) return;
  if (v->mprev)
    v->mprev->mnext = v->mnext;
  else
    ns->vhead = v->mnext;
  if (v->mnext)
    v->mnext->mprev = v->mprev;
  else
    ns->vtail = v->mprev;
  v->mprev = v->mnext = nullptr;
}

// Takes a vnode out of the hash and its mount and clears it; it stays on its state list.
void forget_locked(sim_vnode* v) {
  // The hash key is made of vnid and nsid, so the entry has to go before either is cleared.
  if (v->mount) sim_hash_remove(K().hash, v->vnid, v->mount->nsid);
  mount_unlink(v);
  v->vnid = 0;
  v->mount = nullptr;
  v->mounted = nullptr;
  v->remove = 0;
  v->busy = 0;
  v->rcnt = 0;
  v->data = nullptr;
}

void unbusy_locked(sim_vnode* v) {
  v->busy = 0;
  K().busy_done.notify_all();
}

// Write-back: the file system gets the node back and the vnode is forgotten. Held lock on
// entry and on exit.
void write_back_locked(std::unique_lock<std::mutex>& lk, sim_vnode* v, char reenter) {
  // Set before the lock is dropped: the vnode is still in the hash, and get_vnode must wait for it
  // instead of handing out a node that is being written back.
  v->busy = 1;
  sim_nspace* ns = v->mount;
  lk.unlock();
  // ns->data is null while a failed mount is undone, and then the vnode is just forgotten.
  if (ns && ns->data && ns->fs->ops.write_vnode) {
    if (ns->fs->ops.write_vnode(ns->data, v->data, reenter) != 0)
      sim_panic("ERROR WRITING VNODE!!!\n");
  }
  lk.lock();
  forget_locked(v);
  // Wakes all waiters. They look the vnode up again, miss it, and read it in anew.
  K().busy_done.notify_all();
}

// A free vnode, evicting the oldest unused one when none is free. Held lock.
sim_vnode* take_free_locked(std::unique_lock<std::mutex>& lk) {
  // The vnode returned is still on the free list, so the caller has to move it before dropping the
  // lock. Eviction drops the lock, so the loop checks the list again, and callers must recheck
  // what they knew before.
  for (;;) {
    kernel_state& k = K();
    if (sim_vnode* v = k.lists[kFree].head) return v;
    sim_vnode* u = k.lists[kUnused].head;
    if (!u) sim_panic("OUT OF VNODE!!!\n");
    list_move(u, kFree);
    write_back_locked(lk, u, 1);
  }
}

// Slots are shared: numbers 5 and 2325 both map to slot 5, so the full number is compared. A mount
// being taken down counts as gone, which stops new vnodes from joining it.
sim_nspace* find_mount_locked(uint64_t nsid) {
  sim_nspace* ns = K().mounts[nsid % simk::kMountSlots];
  if (!ns || ns->nsid != nsid || ns->unmounting) return nullptr;
  return ns;
}

sim_fstype* find_fs(const char* name) {
  std::lock_guard<std::mutex> g(K().fstablock);
  for (sim_fstype* t : K().fstypes) {
    if (t && strcmp(t->name, name) == 0) {
      // The caller owns this count and gives it back with release_fs; a mount keeps it for its
      // lifetime.
      t->rcnt++;
      return t;
    }
  }
  return nullptr;
}

void release_fs(sim_fstype* t) {
  std::lock_guard<std::mutex> g(K().fstablock);
  if (t->rcnt < 1) sim_panic("sim_vfs:3127: BAD fs rcnt\n");
  // A type registered as fixed stays in the table at a count of 0; another type is removed and
  // deleted when its last user goes.
  if (--t->rcnt == 0 && !t->fixed) {
    K().fstypes[t->slot] = nullptr;
    delete t;
  }
}

// Frees every unused vnode of a mount (lock held).
void drop_unused_of_locked(std::unique_lock<std::mutex>& lk, sim_nspace* ns) {
  // Starts again from the head after each vnode, because write_back_locked drops the lock and
  // takes the vnode out of the chain being walked.
  for (;;) {
    sim_vnode* found = nullptr;
    for (sim_vnode* v = ns->vhead; v; v = v->mnext)
      if (v->list == kUnused && !v->busy) {
        found = v;
        break;
      }
    if (!found) return;
    list_move(found, kFree);
    write_back_locked(lk, found, 1);
  }
}

// Takes ns out of the mount list and its slot. The record itself is left to the caller to delete.
void unlink_mount_locked(sim_nspace* ns) {
  kernel_state& k = K();
  if (ns->prev)
    ns->prev->next = ns->next;
  else
    k.mount_head = ns->next;
  if (ns->next) ns->next->prev = ns->prev;
  if (k.mounts[ns->nsid % simk::kMountSlots] == ns)
    k.mounts[ns->nsid % simk::kMountSlots] = nullptr;
}

}  // namespace

namespace simk {

std::mutex& vnlock() { return K().vnlock; }
sim_vnode* root_vnode() { return K().root; }
sim_nspace* mount_list() { return K().mount_head; }
void set_errno(int err) { t_errno = err; }

// Adds no reference and does not look at busy, so the result is good just while the lock is held
// or a reference is known to exist.
sim_vnode* lookup_locked(uint64_t nsid, uint64_t vnid) {
  void* v = nullptr;
  if (sim_hash_lookup(K().hash, vnid, nsid, &v) != 0) return nullptr;
  return static_cast<sim_vnode*>(v);
}

// The first reference takes a cached vnode off the unused list, where it could be evicted.
void ref_locked(sim_vnode* v) {
  if (v->rcnt++ == 0 && v->list == kUnused) list_move(v, kInUse);
}

// The last reference leads to one of two ends: a vnode marked for removal is deleted through the
// file system and freed at once, another stays cached as unused.
void release_locked(std::unique_lock<std::mutex>& lk, sim_vnode* v, char reenter) {
  if (v->rcnt < 1) sim_panic("sim_vfs:2386: BAD vnode rcnt\n");
  if (--v->rcnt > 0) return;
  kernel_state& k = K();
  if (v->remove) {
    // Makes get_vnode in other threads wait while the lock is dropped for the removal.
    v->busy = 1;
    sim_nspace* ns = v->mount;
    lk.unlock();
    if (ns->fs->ops.remove_vnode) ns->fs->ops.remove_vnode(ns->data, v->data, reenter);
    lk.lock();
    forget_locked(v);
    list_move(v, kFree);
    k.busy_done.notify_all();
    return;
  }
  list_move(v, kUnused);
  // Keeps up to 2320 unused vnodes: the 2321st pushes out the one at the head, unused for longest.
  if (k.lists[kUnused].count > kUnusedKept) {
    sim_vnode* old = k.lists[kUnused].head;
    list_move(old, kFree);
    write_back_locked(lk, old, reenter);
  }
}

void release(sim_vnode* v, char reenter) {
  std::unique_lock<std::mutex> lk(K().vnlock);
  release_locked(lk, v, reenter);
}

}  // namespace simk

void sim_panic(const char* msg) {
  printf("%s", msg);
  fflush(stdout);
  abort();
}

int sim_errno() { return t_errno; }

// Copies the operation table, so the caller's need not outlive the call. Names may have 31
// characters, which with the terminator fill the 32-byte field.
int sim_register_fs(const char* name, const sim_vnode_ops* ops, bool fixed) {
  if (!name || strlen(name) > 31 || !ops) return ORV_EINVAL;
  auto* t = new sim_fstype{};
  snprintf(t->name, sizeof t->name, "%s", name);
  t->fixed = fixed ? 1 : 0;
  t->ops = *ops;
  kernel_state& k = K();
  std::lock_guard<std::mutex> g(k.fstablock);
  for (sim_fstype* other : k.fstypes)
    if (other && strcmp(other->name, name) == 0) {
      delete t;
      return ORV_EEXIST;
    }
  for (uint32_t i = 0; i < simk::kFsTypeSlots; i++) {
    // Searches in a circle from the slot after the last one given out: from 1159 it goes on to 0.
    // With all 1160 taken the result is ORV_EMFILE.
    uint32_t slot = (k.next_fstype + i) % simk::kFsTypeSlots;
    if (!k.fstypes[slot]) {
      t->slot = static_cast<int>(slot);
      k.fstypes[slot] = t;
      k.next_fstype = slot + 1;
      return 0;
    }
  }
  delete t;
  return ORV_EMFILE;
}

// Returns the node with a new reference, from the cache or through the file system's read_vnode.
// Each pass of the loop begins with a fresh look-up, because waiting and evicting both release the
// lock.
int get_vnode(uint64_t nsid, uint64_t vnid, void** node) {
  kernel_state& k = K();
  std::unique_lock<std::mutex> lk(k.vnlock);
  for (;;) {
    if (sim_vnode* v = simk::lookup_locked(nsid, vnid)) {
      if (v->busy) {
        // Another thread is reading, writing back or removing it: wait until it is done.
        k.busy_done.wait(lk);
        continue;
      }
      simk::ref_locked(v);
      *node = v->data;
      return 0;
    }
    sim_vnode* v = k.lists[kFree].head;
    if (!v) {
      take_free_locked(lk);
      continue;  // the lock was released: look again
    }
    sim_nspace* ns = find_mount_locked(nsid);
    if (!ns) return ORV_ENOENT;
    v->vnid = vnid;
    // Entered in the hash as busy before the lock is dropped, so a second thread asking for the
    // same vnode waits for this read and does not start its own.
    v->busy = 1;
    if (sim_hash_insert(k.hash, vnid, nsid, v) != 0) {
      v->busy = 0;
      v->vnid = 0;
      return ORV_ENOMEM;
    }
    v->mount = ns;
    mount_link(ns, v);
    list_move(v, kInUse);
    lk.unlock();
    void* data = nullptr;
    int err =
        ns->fs->ops.read_vnode ? ns->fs->ops.read_vnode(ns->data, vnid, 1, &data) : ORV_EINVAL;
    lk.lock();
    if (err != 0) {
      // The waiters find nothing on their next look-up and try the read themselves.
      forget_locked(v);
      list_move(v, kFree);
      k.busy_done.notify_all();
      return err;
    }
    v->data = data;
    v->rcnt = 1;
    unbusy_locked(v);
    *node = data;
    return 0;
  }
}

// Enters a node the file system already has in memory, so read_vnode is not called. The caller
// gets the first reference and gives it back with put_vnode.
int new_vnode(uint64_t nsid, uint64_t vnid, void* node) {
  kernel_state& k = K();
  std::unique_lock<std::mutex> lk(k.vnlock);
  sim_vnode* v = take_free_locked(lk);
  // Looked up after take_free_locked, which may have released the lock long enough for the mount
  // to go.
  sim_nspace* ns = find_mount_locked(nsid);
  if (!ns) return ORV_ENOENT;
  if (sim_hash_insert(k.hash, vnid, nsid, v) != 0) return ORV_ENOMEM;
  v->vnid = vnid;
  v->mount = ns;
  v->data = node;
  v->rcnt = 1;
  mount_link(ns, v);
  list_move(v, kInUse);
  return 0;
}

int put_vnode(uint64_t nsid, uint64_t vnid) {
  std::unique_lock<std::mutex> lk(K().vnlock);
  sim_vnode* v = simk::lookup_locked(nsid, vnid);
  if (!v) return ORV_ENOENT;
  simk::release_locked(lk, v, 1);
  return 0;
}

// Just marks the vnode; the file system's remove_vnode runs when the last reference is released.
// Until then unremove_vnode can take the mark back. A vnode without references is refused, as no
// release would follow.
int remove_vnode(uint64_t nsid, uint64_t vnid) {
  std::lock_guard<std::mutex> g(K().vnlock);
  sim_vnode* v = simk::lookup_locked(nsid, vnid);
  if (!v || v->rcnt < 1) return ORV_ENOENT;
  v->remove = 1;
  return 0;
}

int unremove_vnode(uint64_t nsid, uint64_t vnid) {
  std::lock_guard<std::mutex> g(K().vnlock);
  sim_vnode* v = simk::lookup_locked(nsid, vnid);
  if (!v) return ORV_ENOENT;
  v->remove = 0;
  return 0;
}

int is_vnode_removed(uint64_t nsid, uint64_t vnid) {
  std::lock_guard<std::mutex> g(K().vnlock);
  sim_vnode* v = simk::lookup_locked(nsid, vnid);
  if (!v) return ORV_ENOENT;
  return v->remove ? 1 : 0;
}

void* sys_mount(bool kernel, const char* fsname, int dirfd, const char* path, const char* device,
                uint32_t flags, void* parms, size_t len) {
  (void)kernel;  // the mount point is always looked up through the kernel descriptor table
  // All ones stands for a mount without a device; the search for a device mounted twice is skipped
  // for it.
  uint64_t dev = ~0ull, ino = ~0ull;
  if (device) {
    struct stat st;
    if (stat(orv::path(device).c_str(), &st) != 0) {
      simk::set_errno(orv_errno());
      return nullptr;
    }
    // Device and inode number identify the image, so the same file is recognised under a different
    // path.
    dev = st.st_dev;
    ino = st.st_ino;
  }
  sim_vnode* mp = nullptr;
  int err = simk::walk_path(true, dirfd, path, true, &mp);
  if (err) {
    simk::set_errno(err);
    return nullptr;
  }
  sim_stat st{};
  sim_nspace* mpns = mp->mount;
  err = mpns->fs->ops.rstat ? mpns->fs->ops.rstat(mpns->data, mp->data, &st) : ORV_EINVAL;
  if (!err && (st.st_mode & S_IFMT) != S_IFDIR) err = ORV_ENOTDIR;
  sim_fstype* fs = nullptr;
  auto* ns = err ? nullptr : new sim_nspace{};
  if (!err && !(fs = find_fs(fsname ? fsname : ""))) err = ORV_ENODEV;
  if (err) {
    delete ns;
    simk::release(mp, 0);
    simk::set_errno(err);
    return nullptr;
  }
  ns->dev = dev;
  ns->ino = ino;
  ns->fs = fs;
  kernel_state& k = K();
  std::unique_lock<std::mutex> lk(k.vnlock);
  if (device) {
    // Mounts still being set up are in this list too, so two threads cannot both mount one device.
    for (sim_nspace* m = k.mount_head; m; m = m->next) {
      if (m->dev == dev && m->ino == ino) {
        printf("KERNEL: trying to mount %s twice (already mounted as %s)\n", device, m->fs->name);
        err = ORV_ENODEV;
        break;
      }
    }
  }
  if (!err) {
    err = ORV_EMFILE;
    for (uint32_t i = 0; i < simk::kMountSlots; i++) {
      // Tries successive numbers until one maps to an empty slot, so a number is not reused even
      // when its slot is.
      uint64_t nsid = k.next_nsid + i;
      if (!k.mounts[nsid % simk::kMountSlots]) {
        ns->nsid = nsid;
        k.next_nsid = nsid + 1;
        k.mounts[nsid % simk::kMountSlots] = ns;
        ns->next = k.mount_head;
        if (k.mount_head) k.mount_head->prev = ns;
        k.mount_head = ns;
        err = 0;
        break;
      }
    }
    if (err) {
      lk.unlock();
      release_fs(fs);
      delete ns;
      simk::release(mp, 0);
      simk::set_errno(err);
      return nullptr;
    }
  } else {
    lk.unlock();
    release_fs(fs);
    delete ns;
    simk::release(mp, 0);
    simk::set_errno(err);
    return nullptr;
  }
  // The record is in the table before the file system's mount call, and the lock is dropped,
  // because that call may use get_vnode or new_vnode, which need both.
  lk.unlock();
  void* data = nullptr;
  uint64_t root_vnid = 0;
  err = fs->ops.mount ? fs->ops.mount(ns->nsid, device, flags, parms, len, &data, &root_vnid)
                      : ORV_EINVAL;
  lk.lock();
  if (!err) {
    // The mount call has to leave its root vnode in the cache. The reference it took is kept as
    // the mount's own.
    sim_vnode* root = simk::lookup_locked(ns->nsid, root_vnid);
    if (!root) {
      lk.unlock();
      if (fs->ops.unmount) fs->ops.unmount(data);
      lk.lock();
      err = ORV_EINVAL;
    } else if (mp == k.root || mp->mounted) {
      // Checked after the mount call, since another thread may have mounted here while the lock
      // was dropped. The root's reference goes back before unmount is called.
      simk::release_locked(lk, root, 1);
      lk.unlock();
      if (fs->ops.unmount) fs->ops.unmount(data);
      lk.lock();
      err = ORV_EBUSY;
    } else {
      ns->root = root;
      ns->data = data;
      // Takes over the walk's reference to the mount point, which sys_unmount releases.
      ns->covered = mp;
      mp->mounted = ns;
      return data;
    }
  }
  // Undo: the file system is gone, so its vnodes are forgotten without writing them back.
  ns->data = nullptr;
  drop_unused_of_locked(lk, ns);
  unlink_mount_locked(ns);
  lk.unlock();
  // Gives back the type reference from find_fs, then the record goes, and last the reference to
  // the mount point.
  release_fs(fs);
  delete ns;
  lk.lock();
  if (mp->rcnt > 1) printf("FATAL: mount point busy\n");
  simk::release_locked(lk, mp, 0);
  lk.unlock();
  simk::set_errno(err);
  return nullptr;
}

int sys_unmount(bool kernel, int dirfd, const char* path) {
  (void)kernel;
  sim_vnode* v = nullptr;
  int err = simk::walk_path(true, dirfd, path, true, &v);
  if (err) return err;
  kernel_state& k = K();
  std::unique_lock<std::mutex> lk(k.vnlock);
  sim_nspace* ns = v->mount;
  // The walk crosses into a mount, so a mount point's path leads to that mount's root. Another
  // vnode means the path is not a mount point, and the root file system cannot be unmounted.
  if (v != ns->root || v == k.root) {
    err = v == k.root ? ORV_EBUSY : ORV_EINVAL;
    simk::release_locked(lk, v, 0);
    return err;
  }
  // With both taken off, an otherwise unused root stands at 0 and passes the same test as the
  // other vnodes. On failure they are put back and the look-up's one is released.
  v->rcnt -= 2;  // the look-up's reference and the mount's
  for (sim_vnode* o = ns->vhead; o; o = o->mnext) {
    if (o->busy || o->rcnt > 0) {
      v->rcnt += 2;
      simk::release_locked(lk, v, 0);
      return ORV_EBUSY;
    }
  }
  // Cut off before the lock is first dropped, so new walks stay in the covered directory.
  ns->covered->mounted = nullptr;
  ns->unmounting = 1;
  // Marks the whole mount busy because the loop below drops the lock for each vnode. A get_vnode
  // on one not yet written back waits, and later gets ORV_ENOENT.
  for (sim_vnode* o = ns->vhead; o; o = o->mnext) o->busy = 1;
  while (sim_vnode* o = ns->vhead) {
    list_move(o, kFree);
    write_back_locked(lk, o, 0);
  }
  unlink_mount_locked(ns);
  lk.unlock();
  // Runs after the last vnode is written back, while the file system's data still exists.
  if (ns->fs->ops.unmount) ns->fs->ops.unmount(ns->data);
  release_fs(ns->fs);
  // Saved before ns is deleted; this is the reference sys_mount kept on the mount point.
  sim_vnode* covered = ns->covered;
  delete ns;
  simk::release(covered, 0);
  return 0;
}

// Builds the cache and the tables, then mounts the root file system by hand, as sys_mount needs an
// existing directory to mount on. A second call returns at once.
void sim_init() {
  kernel_state& k = K();
  {
    std::lock_guard<std::mutex> g(k.vnlock);
    if (k.started) return;
    k.started = true;
    k.vnodes.assign(simk::kVnodes, sim_vnode{});
    for (auto& v : k.vnodes) list_append(&v, kFree);
    k.hash = sim_hash_create();
    if (!k.hash) sim_panic("sim_init: no memory for the vnode hash\n");
    k.mounts.assign(simk::kMountSlots, nullptr);
  }
  {
    std::lock_guard<std::mutex> g(k.fstablock);
    k.fstypes.assign(simk::kFsTypeSlots, nullptr);
  }
  simk::init_descriptors();
  if (sim_register_fs("rootfs", simk::rootfs_ops(), true) != 0) sim_panic("sim_init: rootfs\n");
  sim_fstype* fs = find_fs("rootfs");
  auto* ns = new sim_nspace{};
  ns->dev = ns->ino = ~0ull;
  ns->fs = fs;
  {
    std::lock_guard<std::mutex> g(k.vnlock);
    // The record is entered before the mount call, which looks the mount up by this number when it
    // makes vnodes.
    ns->nsid = k.next_nsid++;
    k.mounts[ns->nsid % simk::kMountSlots] = ns;
    k.mount_head = ns;
  }
  void* data = nullptr;
  uint64_t root_vnid = 0;
  if (fs->ops.mount(ns->nsid, nullptr, 0, nullptr, 0, &data, &root_vnid) != 0)
    sim_panic("sim_init: cannot mount the root file system\n");
  std::lock_guard<std::mutex> g(k.vnlock);
  ns->data = data;
  // The root keeps the reference taken during the mount call. covered stays null, which is how a
  // walk knows that ".." has nowhere to cross to.
  ns->root = simk::lookup_locked(ns->nsid, root_vnid);
  if (!ns->root) sim_panic("sim_init: no root vnode\n");
  k.root = ns->root;
}
