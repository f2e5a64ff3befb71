// The FUSE server of a mounted volume. Requests run one at a time on the server's thread;
// inode numbers are the volume's object numbers (the root directory is 2).
//
// The live volume is mounted in the simulated kernel (sim_vfs) as a "fs" file system
// (jfs_file), and the server does its file work through the kernel's sys_* calls. A request
// names its objects by number: the server takes a descriptor for the object's vnode by
// number (sys_open_vnode), runs the call on it (a name relative to it, or no name for the
// object itself) and closes it before it answers. Vnode references are therefore held only
// while a request runs, or while a FUSE file or directory is open (its kernel descriptor is
// held until release); renames and unlinks leave nothing to mend, hard links need no path
// of their own, and the kernel's lookup counts cost nothing here, so a large tree never
// exhausts the vnode cache. Object numbers are never reused, so a stale node cannot reach
// another object.
//
// A read-only view of a snapshot is a second FUSE session of the same server, on the same
// mounted volume, mounted once more in the simulated kernel ("/view-N"): its requests run
// with the volume reading at the snapshot's transaction, and since the volume file system
// keeps no records in its vnodes, nothing read at one transaction is seen at another. The
// live server holds the container's lock and is the only writer, so a view never reads
// metadata that the writer is changing under it. Every session is polled by the one thread,
// which keeps the requests of all sessions one at a time. A snapshot with a view cannot be
// deleted (16); views end when they are unmounted, or with the live session (they are
// detached then). File-system control requests, statfs, special files and the replacement of
// an attribute's value are answered from the volume library directly.
//
// Several volumes of one container are served by one server, which holds the container's
// lock and is its one writer: the first volume is the one the server was started for, others
// join through the volume request on a served volume's root (velkfs_volume_request), each a
// FUSE session of its own on a volume the server mounts in the same container and in the
// simulated kernel ("/velk-N"). All sessions are polled by the one thread, so the container
// library is used by one thread only, and one committer commits the container for all of
// them. A new session's FUSE mount is made by a helper thread (its directory may lie on a
// volume of this server, whose path walk the serving thread answers meanwhile); the request
// that asked for it is answered once it exists or has failed. A volume whose directory is
// unmounted is written back (the volume unmounted from the container, the container
// committed) and its slot's byte lock released (holder.h); with the last one the container is
// unmounted too (cfg.finish) and the server ends. At a signal every volume is written back
// first, then the mount points are released in the order they were made (the first ones
// detach those mounted inside them).
//
// Durability (commit.h): fsync, fdatasync and fsyncdir commit the container (a checkpoint and
// a full barrier) before they reply, with the commit's error as the reply; other changes are
// committed at most the commit interval after they are made, polled between requests. A
// close (flush) reports a failed commit to a file written before it. SIGTERM, SIGINT and
// SIGHUP, taken through a signal descriptor in the same poll, end the mount like an unmount.
#define FUSE_USE_VERSION 35
#include "container-tools/velkfs/server.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container-tools/make/sim/jfs_file.h"
#include "container-tools/make/sim/sim_vfs.h"
#include "container-tools/velkfs/commit.h"
#include "container-tools/velkfs/holder.h"
#include "container-tools/velkfs/velkfs.h"
#include "container/core/nx.h"
#include "container/mount/nx_mount.h"
#include "container/omap/reaper.h"
#include "container/volume/dir_stats.h"
#include "container/volume/file_ops.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/revert.h"
#include "container/volume/snapshot.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/xattr.h"
#include "container/volume/xfields.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/media/device_node.h"
#include "platform/velkfs/snapshot.h"

namespace {

// The kernel descriptor table of the simulated kernel serves the server.
constexpr bool kKernel = true;
// Where the first volume is mounted in the simulated kernel; volume N joining it at
// "/velk-N", view N at "/view-N".
constexpr const char* kLiveMount = "/velk";
unsigned g_view_serial = 0;
unsigned g_volume_serial = 0;
// The container's commits (one server per process).
velkfs_committer g_commit;
// fsync, fdatasync and fsyncdir requests answered (the end-of-mount log line counts them).
uint64_t g_fsyncs = 0;

// An open FUSE directory of the live session: its kernel descriptor and the entries read
// from it so far (FUSE asks by offset, the descriptor reads in order).
struct open_dir {
  int fd = -1;
  uint64_t obj = 0;  // the directory's object number
  bool at_end = false;
  std::vector<fs_listing_entry> entries;
};

struct server {
  velk_t* v;
  velkfs_config cfg;
  std::string type_name;  // set by the type-name override request; "velk" until then
  std::string device;     // the mounted-from name
  uint64_t snap_xid = 0;  // a snapshot view's transaction; 0 for the live volume
  // The live session: a descriptor on the volume's root in the simulated kernel, and the
  // descriptors of FUSE files and directories still open (closed when the session ends).
  std::string kmount;  // where the volume is mounted in the simulated kernel
  int root_fd = -1;
  // Open FUSE files by kernel descriptor: the failed-commit count each has seen, and whether
  // it was written since (a deferred error is reported to a file that was written).
  using file_state = velkfs_file_errors;
  std::map<int, file_state> open_files;
  std::set<open_dir*> open_dirs;
  std::vector<char> io;  // the read buffer
  // The subdirectory counts of directories, by object number, with the change counter they
  // were counted at (a directory's counter moves with every entry made, moved or removed).
  struct subdir_count {
    uint32_t change_counter;
    uint32_t subdirs;
  };
  std::map<uint64_t, subdir_count> subdirs;
};

// A session of the server: a volume's or a snapshot view's.
struct session_slot {
  fuse_session* se = nullptr;
  std::unique_ptr<server> s;
  fuse_buf buf{};
  bool view = false;
  uint32_t vol_slot = 0;  // a volume's slot in the container (its byte lock)
  std::string host_dir;   // the mount point
  bool ended = false;     // the kernel ended the session; written back when nothing needs it
  bool v_mounted = true;  // a volume still mounted in the container library
};
// The sessions of this server in the order they were mounted (one server per process).
std::vector<std::unique_ptr<session_slot>> g_sessions;
// A bound on the views, and on the volumes, one server keeps mounted at a time.
constexpr size_t kMaxViews = 64;
constexpr size_t kMaxVolumes = 100;

// A session whose FUSE mount a helper thread is making (see above).
struct pending_mount {
  fuse_req_t req = nullptr;
  std::unique_ptr<session_slot> slot;
  std::thread worker;
  std::atomic<bool> done{false};
  fuse_session* se = nullptr;
  int err = 0;
};
std::vector<std::unique_ptr<pending_mount>> g_pending;
// Woken by a helper thread that has finished (an eventfd).
int g_wake = -1;
// A descriptor of the container's lock file holding the served volumes' byte locks.
int g_lock_fd = -1;
// The end of the last volume (cfg.finish) and its context; whether it has run.
int (*g_finish)(void*, velk_t*) = nullptr;
void* g_finish_ctx = nullptr;
bool g_container_gone = false;
// The first failure of the last volume's write-back (the server's result).
int g_write_back_err = 0;

bool same_container(const std::string& container);
int mount_added_volume(nx_t* nx, uint32_t slot, bool readonly, velk_t** out);
int open_volume(const char* device, bool readonly, velk_t** out, int* lock_fd);
void write_back(session_slot* w);
void release_mount(session_slot* w);
void start_mount(fuse_req_t req, std::unique_ptr<session_slot> slot);

bool snapshot_has_view(uint64_t xid) {
  for (const auto& w : g_sessions)
    if (w->view && w->s->snap_xid == xid) return true;
  for (const auto& p : g_pending)
    if (p->slot->view && p->slot->s->snap_xid == xid) return true;
  return false;
}

size_t count_sessions(bool views) {
  size_t n = 0;
  for (const auto& w : g_sessions) n += w->view == views;
  for (const auto& p : g_pending) n += p->slot->view == views;
  return n;
}

// A new FUSE session for s mounted at host_dir; nullptr with *err set on failure.
fuse_session* new_session(server* s, const char* host_dir, const char* fsname, int* err);

constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kDir = 0x4000;
// The most one read answers, and the largest attribute-name list asked for.
constexpr size_t kReadMax = 16u << 20;
constexpr size_t kNameListMax = 64u << 20;

server* srv(fuse_req_t req) { return static_cast<server*>(fuse_req_userdata(req)); }

uint64_t obj_of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? VELK_ROOT_DIR_INO : ino; }

// The Linux errno of a library error.
int lx(int orv) {
  if (orv <= 0) return EIO;
  static int table[256] = {0};
  static bool built = false;
  if (!built) {
    for (int l = 133; l >= 1; l--) {
      const int o = orv_from_errno(l);
      if (o > 0 && o < 256) table[o] = l;
    }
    built = true;
  }
  return orv < 256 && table[orv] ? table[orv] : EIO;
}

void reply_err(fuse_req_t req, int orv) { fuse_reply_err(req, lx(orv)); }

bool read_only(fuse_req_t req) { return srv(req)->cfg.readonly || srv(req)->v->readonly; }

timespec ts_of(int64_t sec, int64_t nsec) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(nsec);
  return t;
}

// Attribute names are the names the volume stores; the link target's attribute is hidden.
bool hidden_attr(const char* name) { return strcmp(name, VELK_SYMLINK_XATTR) == 0; }

// The names of a list (each with its NUL) without the hidden ones.
std::string visible_names(const char* list, size_t len) {
  std::string out;
  for (size_t at = 0; at < len;) {
    const size_t n = strnlen(list + at, len - at);
    if (n && !hidden_attr(std::string(list + at, n).c_str())) out.append(list + at, n + 1);
    at += n + 1;
  }
  return out;
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  velk_t* v = srv(req)->v;
  obj_t* h = nullptr;
  spaceman_t* sm = nullptr;
  int err = velk_spaceman(v, &h, &sm);
  if (err) return reply_err(req, err);
  uint32_t bs = 0;
  uint64_t total = 0, reserve = 0, quota = 0, avail = 0, used = 0;
  err = spaceman_info(sm, &v->sm_fs, &bs, &total, &reserve, &quota, &avail, &used);
  obj_release(h);
  if (err) return reply_err(req, err);
  struct statvfs s {};
  s.f_bsize = bs;
  s.f_frsize = bs;
  s.f_blocks = total;
  s.f_bfree = avail;
  s.f_bavail = avail;
  const velk_sb* sb = v->sb;
  const uint64_t files = sb->velk_num_files + sb->velk_num_directories + sb->velk_num_symlinks +
                         sb->velk_num_other_fsobjects;
  s.f_files = files + avail;
  s.f_ffree = avail;
  s.f_favail = avail;
  s.f_namemax = 255;
  fuse_reply_statfs(req, &s);
}

// Inodes loaded from the volume library (control requests and what the simulated kernel
// cannot do).
struct inode_ptr {
  jobj_inode* p = nullptr;
  inode_ptr() = default;
  explicit inode_ptr(jobj_inode* i) : p(i) {}
  inode_ptr(const inode_ptr&) = delete;
  inode_ptr& operator=(const inode_ptr&) = delete;
  ~inode_ptr() { jobj_free(p); }
  jobj_inode* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

int load(velk_t* v, fuse_ino_t ino, inode_ptr* out) {
  jobj_inode* i = fs_get_inode(v, obj_of(ino));
  if (!i) return ORV_ENOENT;
  out->p = i;
  return 0;
}

// ---- the live session: through the simulated kernel ----------------------------------------

// A kernel descriptor for the vnode of a FUSE node, held for one request.
struct vnode_fd {
  int fd = -1;
  vnode_fd() = default;
  vnode_fd(const vnode_fd&) = delete;
  vnode_fd& operator=(const vnode_fd&) = delete;
  ~vnode_fd() {
    if (fd >= 0) sys_close(kKernel, fd);
  }
};

// 0, or the error: an object that is gone reads as 2 (the volume's reader refuses the
// number with 22).
int open_node(fuse_req_t req, fuse_ino_t ino, vnode_fd* out) {
  const int fd = sys_open_vnode(kKernel, srv(req)->root_fd, nullptr, obj_of(ino));
  if (fd < 0) return -fd == ORV_EINVAL ? ORV_ENOENT : -fd;
  out->fd = fd;
  return 0;
}

// Directories of more entries than this report one link (below).
constexpr uint32_t kSubdirCountMax = 4096;
constexpr size_t kSubdirCacheMax = 4096;

int count_subdir(jobj* j, void* ctx) {
  if (j->type == J_DIR_RECORD && (static_cast<jobj_drec*>(j)->flags & 0xF) == 4)
    ++*static_cast<uint32_t*>(ctx);
  return 0;
}

// The link count of a directory as Linux reports it: 2 and one for each subdirectory. The
// volume keeps no count of a directory's subdirectories, so they are counted from its entries
// (and the count kept until the directory changes); a directory of more than kSubdirCountMax
// entries reports 1, the count Linux tools take as not known.
nlink_t dir_links(server* s, uint64_t ino) {
  jobj_inode* d = fs_get_inode(s->v, ino);
  if (!d) return 1;
  const uint32_t entries = d->nchildren_or_nlink, counter = d->change_counter;
  nlink_t links = 1;
  const auto at = s->subdirs.find(ino);
  if (entries > kSubdirCountMax) {
    // too many to count at every change
  } else if (at != s->subdirs.end() && at->second.change_counter == counter) {
    links = 2 + at->second.subdirs;
  } else {
    uint32_t n = 0;
    const int err = iterate_dir_entries(s->v, d, count_subdir, &n);
    if (err == 0 || err == ORV_ENOENT) {
      if (s->subdirs.size() >= kSubdirCacheMax) s->subdirs.clear();
      s->subdirs[ino] = server::subdir_count{counter, n};
      links = 2 + n;
    }
  }
  jobj_free(d);
  return links;
}

// Whether object ino waits in the volume's private directory (its last name is gone while a
// file of it is still open).
bool in_purgatory(velk_t* v, uint64_t ino) {
  char name[64];
  snprintf(name, sizeof name, "0x%llx-dead", static_cast<unsigned long long>(ino));
  jobj_drec* d = nullptr;
  if (fs_lookup_drec(v, VELK_PRIV_DIR_INO, name, 0, nullptr, nullptr, &d) != 0) return false;
  jobj_free(d);
  return true;
}

void fill_stat(server* s, const sim_stat& in, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = in.st_ino;
  st->st_mode = in.st_mode;
  // A symbolic link shows lrwxrwxrwx, as on Linux (its permissions are never checked);
  // the mode stored with it stays as it was written.
  if ((in.st_mode & kTypeMask) == (S_IFLNK & kTypeMask)) st->st_mode = S_IFLNK | 0777;
  const bool dir = (in.st_mode & kTypeMask) == kDir;
  // A directory reports its entry count (the kernel's link count of a directory) as its
  // size. An object whose last name went reports no link while it is still open.
  if (dir)
    st->st_nlink = dir_links(s, in.st_ino);
  else if (in.st_nlink == 0 && in_purgatory(s->v, in.st_ino))
    st->st_nlink = 0;
  else
    st->st_nlink = std::max<nlink_t>(in.st_nlink, 1);
  st->st_size = dir ? static_cast<off_t>(in.st_nlink) : static_cast<off_t>(in.st_size);
  st->st_uid = s->cfg.ignore_owners ? s->cfg.owner_uid : in.st_uid;
  st->st_gid = s->cfg.ignore_owners ? s->cfg.owner_gid : in.st_gid;
  st->st_blocks = static_cast<blkcnt_t>(in.st_blocks);
  st->st_blksize = static_cast<blksize_t>(in.st_blksize);
  st->st_atim = ts_of(in.st_atime_sec, in.st_atime_nsec);
  st->st_mtim = ts_of(in.st_mtime_sec, in.st_mtime_nsec);
  st->st_ctim = ts_of(in.st_ctime_sec, in.st_ctime_nsec);
}

void entry_of(fuse_req_t req, const sim_stat& st, fuse_entry_param* e) {
  *e = fuse_entry_param{};
  e->ino = st.st_ino == VELK_ROOT_DIR_INO ? FUSE_ROOT_ID : st.st_ino;
  e->generation = 1;
  fill_stat(srv(req), st, &e->attr);
  e->attr_timeout = 1.0;
  e->entry_timeout = 1.0;
}

void reply_entry(fuse_req_t req, const sim_stat& st) {
  fuse_entry_param e;
  entry_of(req, st, &e);
  fuse_reply_entry(req, &e);
}

// A new object is owned by the caller: the volume's creation gives it no owner of its own.
int own(fuse_req_t req, int dirfd, const char* name, sim_stat* st) {
  const fuse_ctx* c = fuse_req_ctx(req);
  if (st->st_uid == c->uid && st->st_gid == c->gid) return 0;
  sim_stat w{};
  w.st_uid = c->uid;
  w.st_gid = c->gid;
  int err = sys_wstat(kKernel, dirfd, name, &w, SIM_WSTAT_UID | SIM_WSTAT_GID, false);
  if (!err) err = sys_rstat(kKernel, dirfd, name, st, false);
  return err;
}

// Answers the entry of a name just made in dir.
void reply_made(fuse_req_t req, int dirfd, const char* name) {
  sim_stat st{};
  int err = sys_rstat(kKernel, dirfd, name, &st, false);
  if (!err) err = own(req, dirfd, name, &st);
  if (err) return reply_err(req, err);
  reply_entry(req, st);
}

void live_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  vnode_fd dir;
  int err = open_node(req, parent, &dir);
  sim_stat st{};
  // ".." of the volume's root is the root itself (in the simulated kernel it would leave the
  // mount).
  const bool up_from_root = obj_of(parent) == VELK_ROOT_DIR_INO && strcmp(name, "..") == 0;
  if (!err) err = sys_rstat(kKernel, dir.fd, up_from_root ? nullptr : name, &st, false);
  if (err) return reply_err(req, err);
  reply_entry(req, st);
}

// Answers an attribute request with the object's attributes, or with err when a step
// before failed.
void reply_attr_of(fuse_req_t req, int fd, int err) {
  sim_stat st{};
  if (!err) err = sys_rstat(kKernel, fd, nullptr, &st, false);
  if (err) return reply_err(req, err);
  struct stat out;
  fill_stat(srv(req), st, &out);
  fuse_reply_attr(req, &out, 1.0);
}

void live_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  vnode_fd n;
  int err = open_node(req, ino, &n);
  reply_attr_of(req, n.fd, err);
}

void live_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  sim_stat w{};
  long mask = 0;
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (attr->st_size < 0) return (void)fuse_reply_err(req, EINVAL);
    w.st_size = attr->st_size;
    mask |= SIM_WSTAT_SIZE;
  }
  if (to_set & FUSE_SET_ATTR_MODE) {
    w.st_mode = static_cast<uint16_t>(attr->st_mode & 07777);
    mask |= SIM_WSTAT_MODE;
  }
  if (to_set & FUSE_SET_ATTR_UID) {
    w.st_uid = attr->st_uid;
    mask |= SIM_WSTAT_UID;
  }
  if (to_set & FUSE_SET_ATTR_GID) {
    w.st_gid = attr->st_gid;
    mask |= SIM_WSTAT_GID;
  }
  const uint64_t now = time_now_ns();
  const auto now_sec = static_cast<int64_t>(now / 1000000000ull);
  const auto now_nsec = static_cast<int64_t>(now % 1000000000ull);
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
    const bool at_now = to_set & FUSE_SET_ATTR_ATIME_NOW;
    w.st_atime_sec = at_now ? now_sec : attr->st_atim.tv_sec;
    w.st_atime_nsec = at_now ? now_nsec : attr->st_atim.tv_nsec;
    mask |= SIM_WSTAT_ATIME;
  }
  if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    const bool at_now = to_set & FUSE_SET_ATTR_MTIME_NOW;
    w.st_mtime_sec = at_now ? now_sec : attr->st_mtim.tv_sec;
    w.st_mtime_nsec = at_now ? now_nsec : attr->st_mtim.tv_nsec;
    mask |= SIM_WSTAT_MTIME;
  }
  if (mask) err = sys_wstat(kKernel, n.fd, nullptr, &w, mask, false);
  reply_attr_of(req, n.fd, err);
}

void live_readlink(fuse_req_t req, fuse_ino_t ino) {
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t len = sys_readlink(kKernel, n.fd, nullptr, buf.data(), buf.size());
    if (len < 0) return reply_err(req, static_cast<int>(-len));
    if (static_cast<size_t>(len) < buf.size()) {
      buf[static_cast<size_t>(len)] = 0;
      return (void)fuse_reply_readlink(req, buf.data());
    }
    if (buf.size() >= (1u << 20)) return (void)fuse_reply_err(req, ENAMETOOLONG);
    buf.resize(buf.size() * 4);
  }
}

// The access mode of a kernel descriptor for a FUSE file: a writable volume's files are
// opened for reading and writing (the host kernel has checked the open's own mode).
int file_mode(fuse_req_t req) { return read_only(req) ? SIM_O_RDONLY : SIM_O_RDWR; }

// Special files (FIFOs and sockets) have no call of their own in the simulated kernel: they
// are made by the volume library directly, as the kernel's create would make a file.
int make_special(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, uint64_t* out) {
  velk_t* v = srv(req)->v;
  if (strlen(name) > 255) return ORV_ENAMETOOLONG;
  jobj_inode* dir = fs_get_inode(v, obj_of(parent));
  if (!dir) return ORV_ENOENT;
  int err = (dir->mode & kTypeMask) == kDir ? 0 : ORV_ENOTDIR;
  const fuse_ctx* c = fuse_req_ctx(req);
  fs_create_request r{};
  r.velk = v;
  r.parent = dir;
  r.name = name;
  r.mode = static_cast<uint16_t>(mode);
  r.uid = c->uid;
  r.gid = c->gid;
  if (!err) err = fs_obj_create_do(&r);
  if (!err) *out = r.out->obj_id;
  jobj_free(r.out);
  jobj_free(dir);
  return err;
}

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void live_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  // The volume's records have an object type for a device node but no place for its device
  // number: such a node is refused rather than kept without the number.
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    log_line("mknod %s: device nodes are not kept (the volume stores no device numbers)", name);
    return (void)fuse_reply_err(req, EPERM);
  }
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return (void)fuse_reply_err(req, EPERM);
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd dir;
  int err = open_node(req, parent, &dir);
  if (err) return reply_err(req, err);
  if (S_ISREG(mode)) {
    const int fd = sys_open(kKernel, dir.fd, name, SIM_O_CREAT | SIM_O_RDWR,
                            static_cast<int>(mode & 07777), false);
    if (fd < 0) return reply_err(req, -fd);
    sys_close(kKernel, fd);
  } else {
    uint64_t id = 0;
    err = make_special(req, parent, name, mode, &id);
    if (err) return reply_err(req, err);
  }
  reply_made(req, dir.fd, name);
}

void live_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd dir;
  int err = open_node(req, parent, &dir);
  if (!err) err = sys_mkdir(kKernel, dir.fd, name, static_cast<int>(mode & 07777));
  if (err) return reply_err(req, err);
  reply_made(req, dir.fd, name);
}

void open_file(fuse_req_t req, int n, fuse_file_info* fi, const fuse_entry_param* created);

void live_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                 fuse_file_info* fi) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd dir;
  int err = open_node(req, parent, &dir);
  if (err) return reply_err(req, err);
  const int fd = sys_open(kKernel, dir.fd, name, SIM_O_CREAT | SIM_O_RDWR,
                          static_cast<int>(mode & 07777), false);
  // A name made since the kernel looked it up is opened as it is, unless the open asked for
  // a new file: the kernel's create of an existing name opens it (truncated when asked).
  if (fd == -ORV_EEXIST && !(fi->flags & O_EXCL)) {
    vnode_fd existing;
    sim_stat st{};
    err = sys_rstat(kKernel, dir.fd, name, &st, false);
    if (!err && (st.st_mode & kTypeMask) != (S_IFREG & kTypeMask))
      err = (st.st_mode & kTypeMask) == kDir ? ORV_EISDIR : ORV_EEXIST;
    if (!err) err = open_node(req, st.st_ino, &existing);
    if (!err) err = sys_rstat(kKernel, existing.fd, nullptr, &st, false);
    if (err) return reply_err(req, err);
    fuse_entry_param e;
    entry_of(req, st, &e);
    return open_file(req, existing.fd, fi, &e);
  }
  if (fd < 0) return reply_err(req, -fd);
  sim_stat st{};
  err = sys_rstat(kKernel, fd, nullptr, &st, false);
  if (!err) err = own(req, fd, nullptr, &st);
  if (err) {
    sys_close(kKernel, fd);
    return reply_err(req, err);
  }
  fuse_entry_param e;
  entry_of(req, st, &e);
  fi->fh = static_cast<uint64_t>(fd);
  srv(req)->open_files[fd] = server::file_state{g_commit.fail_seq, false};
  if (fuse_reply_create(req, &e, fi) != 0) {
    srv(req)->open_files.erase(fd);
    sys_close(kKernel, fd);
  }
}

void live_remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir_wanted) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd dir;
  int err = open_node(req, parent, &dir);
  if (!err) {
    const int r = dir_wanted ? sys_rmdir(kKernel, dir.fd, name) : sys_unlink(kKernel, dir.fd, name);
    err = r < 0 ? -r : 0;
  }
  fuse_reply_err(req, err ? lx(err) : 0);
}

void live_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  live_remove(req, parent, name, false);
}
void live_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  live_remove(req, parent, name, true);
}

// The simulated kernel stores a link target as it normalises a path (a trailing "/" gains a
// "."; an empty target or one of 1024 characters or more is refused): such targets are
// stored by the volume library directly, so a link always keeps the text it was given.
bool kernel_keeps_target(const char* target) {
  const size_t n = strnlen(target, 1024);
  if (n == 0 || n >= 1024 || target[n - 1] == '/') return false;
  size_t component = 0;
  for (size_t k = 0; k < n; k++) {
    component = target[k] == '/' ? 0 : component + 1;
    if (component > 255) return false;
  }
  return true;
}

void live_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd dir;
  int err = open_node(req, parent, &dir);
  if (err) return reply_err(req, err);
  if (kernel_keeps_target(target)) {
    const int r = sys_symlink(kKernel, target, dir.fd, name);
    if (r < 0) return reply_err(req, -r);
  } else {
    velk_t* v = srv(req)->v;
    if (strlen(name) > 255) return reply_err(req, ORV_ENAMETOOLONG);
    if (strlen(target) > 3802) return reply_err(req, ORV_ENAMETOOLONG);
    jobj_inode* d = fs_get_inode(v, obj_of(parent));
    if (!d) return reply_err(req, ORV_ENOENT);
    jobj_inode* out = nullptr;
    err = (d->mode & kTypeMask) == kDir ? fs_symlink_create(v, d, name, target, &out) : ORV_ENOTDIR;
    jobj_free(out);
    jobj_free(d);
    if (err) return reply_err(req, err);
  }
  reply_made(req, dir.fd, name);
}

void live_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd n, dir;
  int err = open_node(req, ino, &n);
  if (!err) err = open_node(req, newparent, &dir);
  if (!err && strlen(newname) < 255) {
    const int r = sys_link(kKernel, n.fd, nullptr, dir.fd, newname);
    err = r < 0 ? -r : 0;
  } else if (!err) {
    // The simulated kernel refuses a name of 255 bytes (it counts the NUL): such a link is
    // made by the volume library directly, which takes names of up to 255 characters.
    velk_t* v = srv(req)->v;
    inode_ptr i, d;
    err = load(v, ino, &i);
    if (!err) err = load(v, newparent, &d);
    if (!err) err = fs_link_create(v, i.p, d.p, newname);
  }
  if (err == ORV_EISDIR) err = ORV_EPERM;  // directories have no second name
  sim_stat st{};
  if (!err) err = sys_rstat(kKernel, n.fd, nullptr, &st, false);
  if (err) return reply_err(req, err);
  reply_entry(req, st);
}

// A replaced target is removed first, then the entry moves (the volume file system's rename;
// a name of a file with several links moves with its sibling link record).
void live_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                 const char* newname, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE))
    return (void)fuse_reply_err(req, EINVAL);
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  vnode_fd from, to;
  int err = open_node(req, parent, &from);
  if (!err) err = open_node(req, newparent, &to);
  if (!err && (flags & RENAME_NOREPLACE)) {
    sim_stat st{};
    const int e = sys_rstat(kKernel, to.fd, newname, &st, false);
    if (e == 0)
      err = ORV_EEXIST;
    else if (e != ORV_ENOENT)
      err = e;
  }
  if (!err) {
    const int r = sys_rename(kKernel, from.fd, name, to.fd, newname);
    err = r < 0 ? -r : 0;
  }
  fuse_reply_err(req, err ? lx(err) : 0);
}

// An open asked to truncate (the kernel passes O_TRUNC on to the server): the file is cut to
// nothing and its modification and change times move, as a truncating open does on Linux.
// The cut is a transaction of the volume library of its own, before the open is answered.
int truncate_at_open(int fd) {
  const uint64_t now = time_now_ns();
  sim_stat w{};
  w.st_size = 0;
  w.st_mtime_sec = static_cast<int64_t>(now / 1000000000ull);
  w.st_mtime_nsec = static_cast<int64_t>(now % 1000000000ull);
  return sys_wstat(kKernel, fd, nullptr, &w, SIM_WSTAT_SIZE | SIM_WSTAT_MTIME, false);
}

// Opens the object of a kernel descriptor n (a FUSE node) as a FUSE file: a kernel descriptor
// of its own, truncated first when the open asks for it.
void open_file(fuse_req_t req, int n, fuse_file_info* fi, const fuse_entry_param* created) {
  if (((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) && read_only(req))
    return (void)fuse_reply_err(req, EROFS);
  const int fd = sys_open(kKernel, n, nullptr, file_mode(req), 0, false);
  if (fd < 0) return reply_err(req, -fd);
  const int err = (fi->flags & O_TRUNC) ? truncate_at_open(fd) : 0;
  if (err) {
    sys_close(kKernel, fd);
    return reply_err(req, err);
  }
  fuse_entry_param e{};
  if (created) {
    e = *created;
    if (fi->flags & O_TRUNC) e.attr.st_size = 0, e.attr.st_blocks = 0;
  }
  fi->fh = static_cast<uint64_t>(fd);
  srv(req)->open_files[fd] = server::file_state{g_commit.fail_seq, false};
  if ((created ? fuse_reply_create(req, &e, fi) : fuse_reply_open(req, fi)) != 0) {
    srv(req)->open_files.erase(fd);
    sys_close(kKernel, fd);
  }
}

void live_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  vnode_fd n;
  const int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  open_file(req, n.fd, fi, nullptr);
}

int file_fd(fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// fallocate in its plain form (mode 0): the range is given blocks and the file grows to its
// end. The volume keeps no extents that are allocated but unwritten (new blocks would show
// what the disk held before), so the range's holes are filled by writing zeros below the end
// of the file, where the volume stores zeros as data; what already holds data is left. A
// failure leaves the file's size as it was. Other modes are not served (95).
void live_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len,
                    fuse_file_info*) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (mode != 0) return (void)fuse_reply_err(req, EOPNOTSUPP);
  if (off < 0 || len <= 0) return (void)fuse_reply_err(req, EINVAL);
  if (off > INT64_MAX - len) return (void)fuse_reply_err(req, EFBIG);
  velk_t* v = srv(req)->v;
  inode_ptr f;
  int err = load(v, ino, &f);
  if (err) return reply_err(req, err);
  if ((f->mode & kTypeMask) == kDir) return (void)fuse_reply_err(req, EISDIR);
  if ((f->mode & kTypeMask) != (S_IFREG & kTypeMask)) return (void)fuse_reply_err(req, ENODEV);
  const uint64_t old_size = fs_inode_data_size(f.p);
  const uint64_t end = static_cast<uint64_t>(off) + static_cast<uint64_t>(len);
  const uint64_t bs = fs_block_size(v);
  // A range that cannot fit, even where the file's blocks all lay inside it, is refused
  // before anything is written.
  {
    obj_t* h = nullptr;
    spaceman_t* sm = nullptr;
    uint32_t sbs = 0;
    uint64_t total = 0, reserve = 0, quota = 0, avail = 0, used = 0;
    err = velk_spaceman(v, &h, &sm);
    if (!err) {
      err = spaceman_info(sm, &v->sm_fs, &sbs, &total, &reserve, &quota, &avail, &used);
      obj_release(h);
    }
    if (err) return reply_err(req, err);
    const uint64_t range_blocks = (end + bs - 1) / bs - static_cast<uint64_t>(off) / bs;
    const uint64_t held = fs_inode_used_bytes(f.p) / bs;
    if (range_blocks > held && range_blocks - held > avail)
      return (void)fuse_reply_err(req, ENOSPC);
  }
  if (end > old_size) err = fs_set_file_size(v, obj_of(ino), end);
  constexpr uint64_t kChunk = 1u << 20;
  std::vector<char>& buf = srv(req)->io;
  buf.resize(std::max<uint64_t>(kChunk, bs));
  for (uint64_t at = static_cast<uint64_t>(off) / bs * bs; !err && at < end;) {
    const uint64_t want = std::min(kChunk, end - at);
    uint64_t got = 0;
    // The inode as the last change left it.
    jobj_free(f.p);
    f.p = nullptr;
    err = load(v, ino, &f);
    if (!err) err = fs_read_range(v, f.p, at, want, buf.data(), &got);
    if (!err && got != want) err = ORV_EIO;
    // Runs of whole zero blocks (and the zero tail of the range) are written as data.
    for (uint64_t k = 0; !err && k < got;) {
      const uint64_t n = std::min(bs, got - k);
      if (std::any_of(buf.data() + k, buf.data() + k + n, [](char c) { return c != 0; })) {
        k += n;
        continue;
      }
      uint64_t run = n;
      while (k + run < got) {
        const uint64_t m = std::min(bs, got - k - run);
        const char* p = buf.data() + k + run;
        if (std::any_of(p, p + m, [](char c) { return c != 0; })) break;
        run += m;
      }
      err = fs_write_range(v, f.p, at + k, buf.data() + k, run);
      k += run;
    }
    at += want;
  }
  if (err && end > old_size) fs_set_file_size(v, obj_of(ino), old_size);
  fuse_reply_err(req, err ? lx(err) : 0);
}

void live_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  std::vector<char>& buf = srv(req)->io;
  buf.resize(std::min(size, kReadMax));
  const int64_t at = sys_lseek(kKernel, file_fd(fi), off, 0);
  if (at != off) return reply_err(req, at < 0 ? ORV_EINVAL : static_cast<int>(at));
  const ssize_t n = sys_read(kKernel, file_fd(fi), buf.data(), buf.size());
  if (n < 0) return reply_err(req, static_cast<int>(-n));
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void live_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
                fuse_file_info* fi) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  const int64_t at = sys_lseek(kKernel, file_fd(fi), off, 0);
  if (at != off) return reply_err(req, at < 0 ? ORV_EINVAL : static_cast<int>(at));
  const ssize_t n = sys_write(kKernel, file_fd(fi), buf, size);
  if (n < 0) return reply_err(req, static_cast<int>(-n));
  const auto f = srv(req)->open_files.find(file_fd(fi));
  if (f != srv(req)->open_files.end()) f->second.wrote = true;
  fuse_reply_write(req, static_cast<size_t>(n));
}

// A close: no commit, but a commit that failed since the file was written is reported (once).
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  const auto f = srv(req)->open_files.find(file_fd(fi));
  const int err = f != srv(req)->open_files.end() ? velkfs_flush_error(&g_commit, &f->second) : 0;
  fuse_reply_err(req, err ? lx(err) : 0);
}

// fsync, fdatasync and fsyncdir: the commit's result is the reply. A read-only mount and a
// snapshot view have nothing to write.
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  if (read_only(req) || srv(req)->snap_xid) return (void)fuse_reply_err(req, 0);
  g_fsyncs++;
  const int err = velkfs_commit(&g_commit);
  if (fi) {
    const auto f = srv(req)->open_files.find(file_fd(fi));
    if (f != srv(req)->open_files.end()) velkfs_file_synced(&g_commit, &f->second);
  }
  fuse_reply_err(req, err ? lx(err) : 0);
}
void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
  op_fsync(req, ino, datasync, nullptr);
}

void live_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  const int fd = file_fd(fi);
  if (srv(req)->open_files.erase(fd)) sys_close(kKernel, fd);
  fuse_reply_err(req, 0);
}

void live_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  const int fd = sys_opendir(kKernel, n.fd, nullptr);
  if (fd < 0) return reply_err(req, -fd);
  auto d = std::make_unique<open_dir>();
  d->fd = fd;
  d->obj = obj_of(ino);
  fi->fh = reinterpret_cast<uint64_t>(d.get());
  srv(req)->open_dirs.insert(d.get());
  open_dir* raw = d.release();
  if (fuse_reply_open(req, fi) != 0) {
    srv(req)->open_dirs.erase(raw);
    sys_closedir(kKernel, raw->fd);
    delete raw;
  }
}

// Reads entries from the directory's descriptor until `want` are known or it ends.
int fill_entries(open_dir* d, size_t want) {
  std::vector<char> buf(16384);
  while (!d->at_end && d->entries.size() < want) {
    const int n =
        sys_readdir(kKernel, d->fd, reinterpret_cast<sim_dirent*>(buf.data()), buf.size(), 64);
    if (n < 0) return -n;
    if (n == 0) {
      d->at_end = true;
      break;
    }
    const char* p = buf.data();
    for (int k = 0; k < n; k++) {
      const auto* e = reinterpret_cast<const sim_dirent*>(p);
      d->entries.push_back({std::string(e->d_name, e->d_namlen), e->d_ino, e->d_type});
      p += e->d_reclen;
    }
  }
  return 0;
}

void live_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* d = reinterpret_cast<open_dir*>(fi->fh);
  if (!d || off < 0) return (void)fuse_reply_err(req, EINVAL);
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t k = static_cast<size_t>(off);; k++) {
    // One buffer holds at most one entry per 24 bytes: ask for that many ahead.
    if (k >= d->entries.size()) {
      const int err = fill_entries(d, k + size / 24 + 1);
      if (err) {
        if (used) break;
        return reply_err(req, err);
      }
      if (k >= d->entries.size()) break;
    }
    const fs_listing_entry& e = d->entries[k];
    struct stat st {};
    st.st_ino = e.id;
    st.st_mode = static_cast<mode_t>(e.type) << 12;
    const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                                       static_cast<off_t>(k + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void live_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* d = reinterpret_cast<open_dir*>(fi->fh);
  if (d && srv(req)->open_dirs.erase(d)) {
    sys_closedir(kKernel, d->fd);
    delete d;
  }
  fuse_reply_err(req, 0);
}

void live_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                   int flags) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (hidden_attr(name)) return (void)fuse_reply_err(req, EPERM);
  // Access is checked by mode bits only: access lists are not kept.
  if (strncmp(name, "system.posix_acl_", 17) == 0) return (void)fuse_reply_err(req, EOPNOTSUPP);
  if (strlen(name) > 255) return (void)fuse_reply_err(req, ERANGE);
  if (size > XATTR_STREAM_MAX) return (void)fuse_reply_err(req, E2BIG);
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  const ssize_t have = sys_readxattr(kKernel, n.fd, name, nullptr, 0);
  if (have < 0 && have != -ORV_ENOENT) return reply_err(req, static_cast<int>(-have));
  const bool exists = have >= 0;
  if ((flags & XATTR_CREATE) && exists) return (void)fuse_reply_err(req, EEXIST);
  if ((flags & XATTR_REPLACE) && !exists) return (void)fuse_reply_err(req, ENODATA);
  if (!exists) {
    const ssize_t r = sys_writexattr(kKernel, n.fd, name, value, size);
    err = r < 0 ? static_cast<int>(-r) : 0;
  } else {
    // The kernel's attribute call only creates; a new value of an existing attribute replaces
    // the old one in one transaction of the volume library (never a removal and a creation,
    // between which a stop would lose the attribute).
    err = fs_change_xattr(srv(req)->v, obj_of(ino), name, value, size, false);
  }
  fuse_reply_err(req, err ? lx(err) : 0);
}

void live_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  if (hidden_attr(name)) return (void)fuse_reply_err(req, ENODATA);
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  const ssize_t len = sys_readxattr(kKernel, n.fd, name, nullptr, 0);
  if (len == -ORV_ENOENT) return (void)fuse_reply_err(req, ENODATA);
  if (len < 0) return reply_err(req, static_cast<int>(-len));
  if (size == 0) return (void)fuse_reply_xattr(req, static_cast<size_t>(len));
  if (size < static_cast<size_t>(len)) return (void)fuse_reply_err(req, ERANGE);
  std::vector<char> buf(static_cast<size_t>(len));
  const ssize_t got = sys_readxattr(kKernel, n.fd, name, buf.data(), buf.size());
  if (got < 0) return reply_err(req, static_cast<int>(-got));
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(got));
}

void live_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (err) return reply_err(req, err);
  std::vector<char> buf(4096);
  ssize_t len;
  // The kernel's listing has no size query: a buffer too small gives 28 and a larger one is
  // tried, up to a bound.
  while ((len = sys_listxattr(kKernel, n.fd, buf.data(), buf.size())) == -ORV_ENOSPC &&
         buf.size() < kNameListMax)
    buf.resize(buf.size() * 4);
  if (len < 0) return reply_err(req, static_cast<int>(-len));
  const std::string list = visible_names(buf.data(), static_cast<size_t>(len));
  if (size == 0) return (void)fuse_reply_xattr(req, list.size());
  if (size < list.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, list.data(), list.size());
}

void live_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (hidden_attr(name)) return (void)fuse_reply_err(req, EPERM);
  vnode_fd n;
  int err = open_node(req, ino, &n);
  if (!err) err = -sys_removexattr(kKernel, n.fd, name);
  if (err == ORV_ENOENT) return (void)fuse_reply_err(req, ENODATA);
  fuse_reply_err(req, err ? lx(err) : 0);
}

// ---- the simulated kernel's mounts ---------------------------------------------------------

// Mounts v in the simulated kernel at s->kmount and gives s a descriptor on its root.
int mount_in_kernel(velk_t* v, server* s) {
  sim_init();
  int err = jfs_file_register();
  if (err && err != ORV_EEXIST) return err;
  err = sys_mkdir(kKernel, -1, s->kmount.c_str(), 0755);
  if (err && err != ORV_EEXIST) return err;
  jfs_mount_args a{v};
  if (!sys_mount(kKernel, "fs", -1, s->kmount.c_str(), nullptr, 0, &a, sizeof a)) {
    const int e = sim_errno();
    sys_rmdir(kKernel, -1, s->kmount.c_str());
    return e ? e : ORV_EIO;
  }
  const int fd = sys_open_vnode(kKernel, -1, s->kmount.c_str(), VELK_ROOT_DIR_INO);
  if (fd < 0) {
    sys_unmount(kKernel, -1, s->kmount.c_str());
    sys_rmdir(kKernel, -1, s->kmount.c_str());
    return -fd;
  }
  s->root_fd = fd;
  return 0;
}

// Closes what FUSE left open and unmounts the volume from the simulated kernel (the volume
// itself stays mounted).
void unmount_from_kernel(server* s) {
  if (s->root_fd < 0) return;
  for (const auto& f : s->open_files) sys_close(kKernel, f.first);
  s->open_files.clear();
  for (open_dir* d : s->open_dirs) {
    sys_closedir(kKernel, d->fd);
    delete d;
  }
  s->open_dirs.clear();
  sys_close(kKernel, s->root_fd);
  s->root_fd = -1;
  sys_unmount(kKernel, -1, s->kmount.c_str());
  sys_rmdir(kKernel, -1, s->kmount.c_str());
}

// ---- snapshots ----------------------------------------------------------------------------

// A name field of a snapshot request: NUL-terminated within the field, not empty.
bool snap_name(const char* field, std::string* out) {
  const size_t n = strnlen(field, SNAPSHOT_NAME_BYTES);
  if (n == 0 || n >= SNAPSHOT_NAME_BYTES) return false;
  out->assign(field, n);
  return true;
}

// 0 when no snapshot has the name, 17 when one has, or the look-up's error.
int snap_name_free(velk_t* v, const std::string& name) {
  jobj_snap_name* sn = nullptr;
  const int err = fs_lookup_snapshot_by_name(v, name.c_str(), name.size(), &sn);
  if (err == 0) {
    jobj_free(sn);
    return ORV_EEXIST;
  }
  return err == ORV_ENOENT ? 0 : err;
}

int snap_do(velk_t* v, int op, const velkfs_snap_arg& a) {
  std::string name, to;
  if (!snap_name(a.name, &name)) return ORV_EINVAL;
  // Names identify snapshots: a second snapshot of the same name is refused.
  if (op == 0) {
    if (const int e = snap_name_free(v, name)) return e;
    int err = 0;
    jobj_snap_metadata* sm = clone_fs(v, name.c_str(), name.size(), &err);
    if (!sm) return err ? err : ORV_EIO;
    jobj_free(sm);
    return 0;
  }
  if (op == 2) {
    if (!snap_name(a.new_name, &to)) return ORV_EINVAL;
    if (const int e = snap_name_free(v, to)) return e;
    jobj_snap_metadata* sm = nullptr;
    jobj_snap_name* sn = nullptr;
    int err = fs_lookup_snapshot_records_by_name(v, name.c_str(), name.size(), &sm, &sn);
    if (err) return err;
    uint64_t xid = 0;
    err = fs_tx_enter(v, FS_TX_CREATE, 2, 0, &xid);
    if (!err) {
      err = fs_rename_snapshot(v, sm, sn, to.c_str(), to.size(), xid);
      const int le = fs_tx_leave(v, FS_TX_CREATE, 2, 0, xid);
      if (!err) err = le;
    }
    jobj_free(sm);
    jobj_free(sn);
    return err;
  }
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_name(v, name.c_str(), name.size(), &sm);
  if (err) return err;
  const uint64_t x = sm->obj_id, sblock = sm->sblock_oid;
  jobj_free(sm);
  if (op == 3) return fs_set_revert_target(v, x, sblock);
  if (snapshot_has_view(x)) return ORV_EBUSY;
  // A deleted snapshot can no longer be reverted to: a pending revert to it is dropped.
  if (v->sb->velk_revert_to_xid == x) {
    err = fs_set_revert_target(v, 0, 0);
    if (err) return err;
  }
  uint64_t id = 0;
  err = delete_clone_fs(v, x, &id);
  if (!err && id) err = nx_reaper_wait(v->nx, id);
  return err;
}

struct snap_collect {
  velkfs_snap_batch* b;
};
// Stops the walk once the batch is full (no library error is negative).
constexpr int kBatchFull = -1;

int snap_collect_one(const jobj_snap_metadata* sm, void* ctx) {
  velkfs_snap_batch* b = static_cast<snap_collect*>(ctx)->b;
  if (sm->obj_id <= b->after_xid) return 0;
  if (b->count >= VELKFS_SNAP_BATCH) return kBatchFull;
  velkfs_snap_entry& e = b->e[b->count++];
  e.xid = sm->obj_id;
  const size_t n = sm->name_len && sm->name
                       ? strnlen(sm->name, std::min<size_t>(sm->name_len, SNAPSHOT_NAME_BYTES - 1))
                       : 0;
  memcpy(e.name, sm->name, n);
  e.name[n] = 0;
  return 0;
}

// Snapshot requests; true when the request was one of them (and has been answered).
bool snap_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned long request, const void* in_buf,
                size_t in_size, size_t out_size) {
  velk_t* v = srv(req)->v;
  int op = -1;
  for (int k = 0; k <= 4; k++)
    if (request == velkfs_snap_request(k)) op = k;
  if (op < 0) return false;
  if (obj_of(ino) != VELK_ROOT_DIR_INO) return fuse_reply_err(req, EINVAL), true;
  if (op == 4) {
    if (in_size < sizeof(velkfs_snap_batch) || out_size < sizeof(velkfs_snap_batch))
      return fuse_reply_err(req, EINVAL), true;
    auto b = std::make_unique<velkfs_snap_batch>();
    memcpy(b.get(), in_buf, sizeof *b);
    b->count = 0;
    memset(b->e, 0, sizeof b->e);
    snap_collect c{b.get()};
    const int err = fs_iterate_snapshots(v, snap_collect_one, &c);
    if (err && err != kBatchFull) return reply_err(req, err), true;
    return fuse_reply_ioctl(req, 0, b.get(), sizeof *b), true;
  }
  if (in_size < sizeof(velkfs_snap_arg)) return fuse_reply_err(req, EINVAL), true;
  if (read_only(req)) return fuse_reply_err(req, EROFS), true;
  velkfs_snap_arg a;
  memcpy(&a, in_buf, sizeof a);
  const int err = snap_do(v, op, a);
  if (err) return reply_err(req, err), true;
  return fuse_reply_ioctl(req, 0, nullptr, 0), true;
}

// The argument of a request asked of a volume's root directory (not a view's): false, the
// request answered with 22, for any other object or a short argument.
template <typename Arg>
bool root_request_arg(fuse_req_t req, fuse_ino_t ino, const void* in_buf, size_t in_size,
                      Arg* out) {
  if (srv(req)->snap_xid != 0 || obj_of(ino) != VELK_ROOT_DIR_INO || in_size < sizeof(Arg)) {
    fuse_reply_err(req, EINVAL);
    return false;
  }
  memcpy(out, in_buf, sizeof *out);
  return true;
}

// A request for a read-only view of a snapshot, asked of a volume's root. The caller refuses
// a directory on that volume or on one of its views.
bool view_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned long request, const void* in_buf,
                size_t in_size) {
  if (request != velkfs_view_request()) return false;
  server* s = srv(req);
  velkfs_view_arg a;
  if (!root_request_arg(req, ino, in_buf, in_size, &a)) return true;
  std::string name;
  if (!snap_name(a.name, &name)) return fuse_reply_err(req, EINVAL), true;
  const size_t dir_len = strnlen(a.dir, sizeof a.dir);
  if (dir_len == 0 || dir_len >= sizeof a.dir || a.dir[0] != '/')
    return fuse_reply_err(req, EINVAL), true;
  if (count_sessions(true) >= kMaxViews) return fuse_reply_err(req, EBUSY), true;
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_name(s->v, name.c_str(), name.size(), &sm);
  if (err) return reply_err(req, err), true;
  const uint64_t x = sm->obj_id;
  jobj_free(sm);
  auto slot = std::make_unique<session_slot>();
  slot->s = std::make_unique<server>();
  slot->s->v = s->v;
  slot->s->cfg.readonly = true;
  slot->s->cfg.allow_other = (a.options & VELKFS_ARG_ALLOW_OTHER) != 0;
  slot->s->cfg.ignore_owners = (a.flags & ORV_MNT_IGNORE_OWNERSHIP) != 0;
  slot->s->cfg.owner_uid = a.uid;
  slot->s->cfg.owner_gid = a.gid;
  slot->s->type_name = "velk";
  slot->s->device = name + "@" + s->device;
  slot->s->snap_xid = x;
  slot->s->kmount = "/view-" + std::to_string(++g_view_serial);
  err = mount_in_kernel(s->v, slot->s.get());
  if (err) return reply_err(req, err), true;
  slot->view = true;
  slot->host_dir.assign(a.dir, dir_len);
  start_mount(req, std::move(slot));
  return true;
}

// A request for another volume of the container (server.h), asked of a volume's root.
bool volume_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned long request, const void* in_buf,
                  size_t in_size) {
  if (request != velkfs_volume_request()) return false;
  server* s = srv(req);
  velkfs_volume_arg a;
  if (!root_request_arg(req, ino, in_buf, in_size, &a)) return true;
  const size_t dev_len = strnlen(a.device, sizeof a.device);
  const size_t dir_len = strnlen(a.dir, sizeof a.dir);
  if (dev_len == 0 || dev_len >= sizeof a.device || dir_len == 0 || dir_len >= sizeof a.dir ||
      a.dir[0] != '/')
    return fuse_reply_err(req, EINVAL), true;
  const std::string device(a.device, dev_len);
  std::string container;
  uint32_t vol = 0;
  if (!velkfs_volume_of(device, &container, &vol) || !same_container(container))
    return fuse_reply_err(req, EINVAL), true;
  const bool ro = (a.flags & ORV_MNT_RDONLY) != 0;
  nx_t* nx = s->v->nx;
  if (!ro && nx->nx_readonly) return reply_err(req, ORV_EROFS), true;
  for (const auto& w : g_sessions)
    if (!w->view && w->vol_slot == vol) return reply_err(req, ORV_EBUSY), true;
  for (const auto& p : g_pending)
    if (!p->slot->view && p->slot->vol_slot == vol) return reply_err(req, ORV_EBUSY), true;
  if (count_sessions(false) >= kMaxVolumes) return reply_err(req, ORV_EBUSY), true;
  velk_t* v = nullptr;
  int err = mount_added_volume(nx, vol, ro, &v);
  if (err) return reply_err(req, err), true;
  auto slot = std::make_unique<session_slot>();
  slot->s = std::make_unique<server>();
  slot->s->v = v;
  slot->s->cfg = s->cfg;
  slot->s->cfg.readonly = ro;
  slot->s->cfg.allow_other = (a.options & VELKFS_ARG_ALLOW_OTHER) != 0;
  slot->s->cfg.ignore_owners = (a.flags & ORV_MNT_IGNORE_OWNERSHIP) != 0;
  slot->s->cfg.owner_uid = a.uid;
  slot->s->cfg.owner_gid = a.gid;
  slot->s->type_name = "velk";
  slot->s->device = device;
  slot->s->kmount = "/velk-" + std::to_string(++g_volume_serial);
  slot->vol_slot = vol;
  slot->host_dir.assign(a.dir, dir_len);
  err = velkfs_hold_volume(g_lock_fd, vol);
  if (!err) err = mount_in_kernel(v, slot->s.get());
  if (err) {
    write_back(slot.get());
    release_mount(slot.get());
    return reply_err(req, err), true;
  }
  start_mount(req, std::move(slot));
  return true;
}

// Mounts the volume of s in the simulated kernel again after the library mounted it anew as
// nv: the descriptors of the directories FUSE holds open are taken again on the new mount (a
// listing starts afresh; the volume did not change, it was read-only). Files open through
// FUSE cannot follow (the caller refuses the switch while there are any).
int remount_in_kernel(server* s, velk_t* nv) {
  for (open_dir* d : s->open_dirs) {
    if (d->fd >= 0) sys_closedir(kKernel, d->fd);
    d->fd = -1;
  }
  if (s->root_fd >= 0) sys_close(kKernel, s->root_fd);
  s->root_fd = -1;
  sys_unmount(kKernel, -1, s->kmount.c_str());
  s->v = nv;
  s->subdirs.clear();
  if (!nv) return ORV_EIO;
  int err = mount_in_kernel(nv, s);
  if (err) return err;
  for (open_dir* d : s->open_dirs) {
    d->entries.clear();
    d->at_end = false;
    const int n = sys_open_vnode(kKernel, s->root_fd, nullptr, d->obj);
    if (n < 0) continue;
    d->fd = sys_opendir(kKernel, n, nullptr);
    sys_close(kKernel, n);
  }
  return 0;
}

// The volume of a session that is mounted read-only in the container library, mounted
// read-write instead. A container the server holds read-only is mounted read-write again, which
// only the server's one volume may ask for (16 while another volume, a view or a mount being
// made shares it). When the read-write mount fails, the volume is mounted read-only again and
// the error returned.
int reopen_read_write(session_slot* w) {
  server* s = w->s.get();
  velk_t* old = s->v;
  if (!s->open_files.empty()) return ORV_EBUSY;
  for (const auto& x : g_sessions)
    if (x.get() != w && x->s->v == old) return ORV_EBUSY;
  if (!g_pending.empty()) return ORV_EBUSY;
  const bool whole = old->nx->nx_readonly != 0;
  if (whole)
    for (const auto& x : g_sessions)
      if (x.get() != w && !x->view && x->v_mounted) return ORV_EBUSY;
  velk_t* v = nullptr;
  int err;
  if (whole) {
    nx_velk_unmount(old);
    err = open_volume(s->device.c_str(), false, &v, nullptr);
    if (err && open_volume(s->device.c_str(), true, &v, nullptr) != 0) v = nullptr;
  } else {
    nx_t* nx = old->nx;
    velk_unmount(old);
    err = mount_added_volume(nx, w->vol_slot, false, &v);
    if (err && mount_added_volume(nx, w->vol_slot, true, &v) != 0) v = nullptr;
  }
  if (g_commit.v == old) g_commit.v = v;
  const int kerr = remount_in_kernel(s, v);
  if (!v || kerr) {
    // Nothing is left to serve: the session ends (its volume, if any, is written back).
    log_line("switching %s to read-write lost the volume: %d - %s", w->host_dir.c_str(),
             kerr ? kerr : err, orv_strerror(kerr ? kerr : err));
    if (!v) {
      w->v_mounted = false;
      if (whole) g_container_gone = true;
    }
    fuse_session_exit(w->se);
    return err ? err : kerr;
  }
  return err;
}

// The update request (server.h), asked of a volume's root: what the volume holds so far is
// checkpointed, then the session switches between read-only and read-write.
bool update_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned long request, const void* in_buf,
                  size_t in_size) {
  if (request != velkfs_update_request()) return false;
  server* s = srv(req);
  velkfs_update_arg a;
  if (!root_request_arg(req, ino, in_buf, in_size, &a)) return true;
  session_slot* w = nullptr;
  for (const auto& x : g_sessions)
    if (x->s.get() == s) w = x.get();
  if (!w || w->view) return fuse_reply_err(req, EINVAL), true;
  int err = velkfs_commit(&g_commit);
  if (err) return reply_err(req, err), true;
  const bool ro = (a.flags & ORV_MNT_RDONLY) != 0;
  if (!ro && s->v->readonly) err = reopen_read_write(w);
  if (err) return reply_err(req, err), true;
  s->cfg.readonly = ro;
  log_line("%s is now mounted %s", w->host_dir.c_str(), ro ? "read-only" : "read-write");
  fuse_reply_ioctl(req, 0, nullptr, 0);
  return true;
}

// File-system control requests, in their Linux form (the request word's group, number and
// size; the kernel moves the argument both ways).
void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*,
              unsigned flags, const void* in_buf, size_t in_size, size_t out_size) {
  velk_t* v = srv(req)->v;
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  const unsigned long request = cmd;
  if (snap_ioctl(req, ino, request, in_buf, in_size, out_size)) return;
  if (view_ioctl(req, ino, request, in_buf, in_size)) return;
  if (volume_ioctl(req, ino, request, in_buf, in_size)) return;
  if (update_ioctl(req, ino, request, in_buf, in_size)) return;
  if (request == orv_fsctl_linux_request(VELK_FSCTL_MAINTAIN_DIR_STATS)) {
    if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
    inode_ptr dir;
    int err = load(v, ino, &dir);
    if (!err && (dir->mode & kTypeMask) != kDir) err = ORV_ENOTDIR;
    if (!err) err = set_maintain_dir_size(v, dir.p);
    if (err) return reply_err(req, err);
    return (void)fuse_reply_ioctl(req, 0, nullptr, 0);
  }
  if (request == orv_fsctl_linux_request(VELK_FSCTL_GET_DIR_STATS)) {
    if (out_size < 24) return (void)fuse_reply_err(req, EINVAL);
    inode_ptr dir;
    int err = load(v, ino, &dir);
    if (!err && (dir->mode & kTypeMask) != kDir) err = ORV_ENOTDIR;
    uint64_t total = 0, count = 0;
    if (!err) err = fs_calculate_dir_size(v, dir.p, &total, &count);
    if (err) return reply_err(req, err);
    // The volume keeps no generation count of a directory's statistics.
    const uint64_t out[3] = {count, total, 0};
    return (void)fuse_reply_ioctl(req, 0, out, sizeof out);
  }
  if (request == orv_fsctl_linux_request(VELK_FSCTL_TYPENAME_OVERRIDE)) {
    if (in_size < 16) return (void)fuse_reply_err(req, EINVAL);
    const char* name = static_cast<const char*>(in_buf);
    srv(req)->type_name.assign(name, strnlen(name, 15));
    return (void)fuse_reply_ioctl(req, 0, nullptr, 0);
  }
  // A revert request carries only a zero word, never a snapshot: it is refused (snapshots are
  // reverted with the snapshot tool). The crypto switch is not served.
  if (request == orv_fsctl_linux_request(VELK_FSCTL_REVERT_TO_SNAPSHOT) ||
      request == orv_fsctl_linux_request(VELK_FSCTL_SWITCH_CRYPTO))
    return reply_err(req, ORV_ENOTSUP);
  fuse_reply_err(req, ENOTTY);
}

fuse_lowlevel_ops session_ops() {
  fuse_lowlevel_ops o{};
  o.lookup = live_lookup;
  o.getattr = live_getattr;
  o.setattr = live_setattr;
  o.readlink = live_readlink;
  o.mknod = live_mknod;
  o.mkdir = live_mkdir;
  o.unlink = live_unlink;
  o.rmdir = live_rmdir;
  o.symlink = live_symlink;
  o.rename = live_rename;
  o.link = live_link;
  o.open = live_open;
  o.read = live_read;
  o.write = live_write;
  o.flush = op_flush;
  o.release = live_release;
  o.fsync = op_fsync;
  o.fsyncdir = op_fsyncdir;
  o.opendir = live_opendir;
  o.readdir = live_readdir;
  o.releasedir = live_releasedir;
  o.statfs = op_statfs;
  o.setxattr = live_setxattr;
  o.getxattr = live_getxattr;
  o.listxattr = live_listxattr;
  o.removexattr = live_removexattr;
  o.create = live_create;
  o.fallocate = live_fallocate;
  o.ioctl = op_ioctl;
  return o;
}

}  // namespace

namespace {

// The server holds an exclusive lock on the container's file while it runs: a second mount
// of the same container is refused (16), and whoever unmounted can wait for the lock to
// know that the volume has been written back. A container in a partition locks its whole
// disk's file (so one container per disk is served at a time).
int lock_container(const std::string& path, int* lock_fd) {
  return velkfs_lock_container(path, lock_fd);
}

}  // namespace

namespace {

// Mounts the volume in a slot of a mounted container (2 when the slot holds none).
int mount_slot(nx_t* nx, uint32_t slot, bool readonly, velk_t** out) {
  velk_mount_options vmo;
  velk_mount_options_parse(nullptr, &vmo);
  if (readonly) vmo.mount_flags |= NX_MNT_RDONLY;
  const uint32_t max = std::min<uint32_t>(nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
  const uint64_t oid = slot < max ? nx->nx_sb->nx_fs_oid[slot] : 0;
  return oid ? velk_mount(nx, oid, &vmo, out) : ORV_ENOENT;
}

// A revert asked for while the volume was mounted takes place at its next mount: the volume
// goes back to the snapshot and the request is cleared (a snapshot that is gone only drops
// the request). The caller then mounts the volume afresh (what was cached of the discarded
// state goes with the old mount).
int take_revert_request(velk_t* v) {
  int err = fs_revert_to_snapshot(v, v->sb->velk_revert_to_xid);
  if (err == ORV_ENOENT) err = 0;
  if (!err) err = fs_set_revert_target(v, 0, 0);
  return err;
}

int mount_added_volume(nx_t* nx, uint32_t slot, bool readonly, velk_t** out) {
  *out = nullptr;
  int err = mount_slot(nx, slot, readonly, out);
  if (!err && !(*out)->readonly && (*out)->sb->velk_revert_to_xid != 0) {
    err = take_revert_request(*out);
    velk_unmount(*out);
    *out = nullptr;
    if (!err) err = mount_slot(nx, slot, readonly, out);
  }
  if (!err && !(*out)->readonly) cleanup_purgatory_dir(*out);
  return err;
}

// The volume of a device path, its container mounted for it; the container's lock is taken
// into *lock_fd, or is the caller's already when lock_fd is null.
int open_volume_once(const char* device, bool readonly, velk_t** out, int* lock_fd) {
  *out = nullptr;
  if (lock_fd) *lock_fd = -1;
  std::string dev = device, container;
  uint32_t slot = 0;
  struct stat st {};
  const bool exists = stat(orv::path(dev).c_str(), &st) == 0;
  if (exists || !velkfs_split_volume(dev, &container, &slot)) {
    int err = lock_fd ? lock_container(dev, lock_fd) : 0;
    if (err) return err;
    err = nx_velk_mount_with_options(device, readonly ? "ro" : "", out);
    if (!err && !readonly) cleanup_purgatory_dir(*out);
    return err;
  }
  nx_mount_options nmo;
  nx_mount_options_parse(nullptr, &nmo);
  if (readonly) nmo.mount_flags |= NX_MNT_RDONLY;
  int err = lock_fd ? lock_container(container, lock_fd) : 0;
  if (err) return err;
  if (!readonly) {
    err = velk_check_key_before_mount(container.c_str(), static_cast<int32_t>(slot));
    if (err) return err;
  }
  nx_t* nx = nullptr;
  err = nx_mount(container.c_str(), &nmo, &nx);
  if (err) return err;
  err = mount_slot(nx, slot, readonly, out);
  if (err) {
    nx->nx_readonly = 1;
    nx_unmount(nx);
    return err;
  }
  if (!readonly) cleanup_purgatory_dir(*out);
  return 0;
}
}  // namespace

namespace {

int open_volume(const char* device, bool readonly, velk_t** out, int* lock_fd) {
  int err = open_volume_once(device, readonly, out, lock_fd);
  if (err || readonly || (*out)->sb->velk_revert_to_xid == 0) return err;
  velk_t* v = *out;
  err = take_revert_request(v);
  nx_velk_unmount(v);
  *out = nullptr;
  if (lock_fd) {
    close(*lock_fd);
    *lock_fd = -1;
  }
  if (err) return err;
  return open_volume_once(device, readonly, out, lock_fd);
}

}  // namespace

int velkfs_open_volume(const char* device, bool readonly, velk_t** out, int* lock_fd) {
  return open_volume(device, readonly, out, lock_fd);
}

namespace {

fuse_session* new_session(server* s, const char* host_dir, const char* fsname, int* err) {
  std::string opts = "default_permissions,subtype=velk,fsname=";
  for (const char* p = fsname; *p; p++) {
    if (*p == ',' || *p == '\\') opts.push_back('\\');
    opts.push_back(*p);
  }
  if (s->cfg.readonly) opts += ",ro";
  if (s->cfg.allow_other) opts += ",allow_other";
  std::vector<std::string> words = {"velkfs", "-o", opts};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  static const fuse_lowlevel_ops ops = session_ops();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, s);
  if (!se) {
    *err = ORV_EINVAL;
    return nullptr;
  }
  if (fuse_session_mount(se, host_dir) != 0) {
    fuse_session_destroy(se);
    *err = ORV_EPERM;
    return nullptr;
  }
  return se;
}

// Reads and answers one request of a session; false once the session has ended.
bool serve_one(session_slot* slot, int* result) {
  const int r = fuse_session_receive_buf(slot->se, &slot->buf);
  if (r == -EINTR || r == -EAGAIN) return true;
  if (r < 0) *result = r;
  if (r <= 0 || fuse_session_exited(slot->se)) return false;
  velk_t* v = slot->s->v;
  v->read_xid = slot->s->snap_xid;
  fuse_session_process_buf(slot->se, &slot->buf);
  // An update to read-write may have mounted the volume anew (or lost it).
  if (slot->s->v) slot->s->v->read_xid = 0;
  return !fuse_session_exited(slot->se);
}

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// While a volume is written back at its end, the log says every kFinishReport device seconds
// what the server is waiting for (the container's last transaction, whose wait the library
// bounds: TX_UNMOUNT_ATTEMPTS tries a second apart).
constexpr int64_t kFinishReportS = 10;

void finish_reporting(const std::function<void()>& finish, const std::string& what) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watch([&] {
    const int64_t start = orv_monotonic_ns();
    std::unique_lock<std::mutex> lk(m);
    while (!cv.wait_for(lk, orv::clk::host_duration(std::chrono::seconds(kFinishReportS)),
                        [&] { return done; }))
      log_line(
          "still writing the volume back before releasing %s (%lld s): waiting for its "
          "last transaction and checkpoint",
          what.c_str(), static_cast<long long>((orv_monotonic_ns() - start) / 1000000000));
  });
  finish();
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
  }
  cv.notify_all();
  watch.join();
}

// A volume mounted in the library other than w (served, ended but not yet written back, or
// being mounted), preferring a writable one; nullptr when w is the last.
velk_t* other_volume(const session_slot* w) {
  velk_t* any = nullptr;
  auto consider = [&](const session_slot* x) {
    if (x == w || x->view || !x->v_mounted) return;
    if (!any || (any->readonly && !x->s->v->readonly)) any = x->s->v;
  };
  for (const auto& x : g_sessions) consider(x.get());
  for (const auto& p : g_pending) consider(p->slot.get());
  return any;
}

// Takes a session out of the simulated kernel and, for a volume, out of the container: the
// last volume through g_finish (which unmounts the container), another one by unmounting it
// and committing the container. The FUSE mount point stays (release_mount).
void write_back(session_slot* w) {
  unmount_from_kernel(w->s.get());
  if (w->view || !w->v_mounted) return;
  w->v_mounted = false;
  velk_t* v = w->s->v;
  velk_t* other = other_volume(w);
  if (!other) {
    // The container's last commit, whose failure (a commit that failed before included) is
    // the server's result; then the unmount, whose own checkpoint may fail too.
    finish_reporting(
        [&] {
          int e = velkfs_commit(&g_commit);
          const int f = g_finish ? g_finish(g_finish_ctx, v) : 0;
          if (!e) e = f;
          if (e) {
            log_line(
                "writing the volume back to %s failed: %d - %s: changes made since the last "
                "fsync are lost",
                w->s->device.c_str(), e, orv_strerror(e));
            if (!g_write_back_err) g_write_back_err = e;
          }
        },
        w->host_dir);
    g_commit.v = nullptr;
    g_container_gone = true;
    return;
  }
  finish_reporting(
      [&] {
        velk_unmount(v);
        g_commit.v = other;
        if (const int e = velkfs_commit(&g_commit))
          log_line("commit after unmounting %s failed: %d - %s (retried at the next commit)",
                   w->host_dir.c_str(), e, orv_strerror(e));
      },
      w->host_dir);
  log_line("unmounted %s (%s)", w->host_dir.c_str(), w->s->device.c_str());
}

// Releases a session's FUSE mount point and, for a volume, its slot's byte lock (but the last
// volume's: the process releases it when it ends, after the container's flock, so that whoever
// waits for the byte finds the container free).
void release_mount(session_slot* w) {
  if (w->se) {
    fuse_session_unmount(w->se);
    fuse_session_destroy(w->se);
    w->se = nullptr;
  }
  free(w->buf.mem);
  w->buf.mem = nullptr;
  if (!w->view && g_lock_fd >= 0 && !g_container_gone)
    velkfs_release_volume(g_lock_fd, w->vol_slot);
}

void wake_loop() {
  const uint64_t one = 1;
  ssize_t n;
  do n = write(g_wake, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void start_mount(fuse_req_t req, std::unique_ptr<session_slot> slot) {
  auto p = std::make_unique<pending_mount>();
  p->req = req;
  p->slot = std::move(slot);
  pending_mount* raw = p.get();
  try {
    raw->worker = std::thread([raw] {
      raw->se = new_session(raw->slot->s.get(), raw->slot->host_dir.c_str(),
                            raw->slot->s->device.c_str(), &raw->err);
      raw->done.store(true);
      wake_loop();
    });
  } catch (const std::system_error&) {
    write_back(raw->slot.get());
    release_mount(raw->slot.get());
    reply_err(req, ORV_EAGAIN);
    return;
  }
  g_pending.push_back(std::move(p));
}

// The helper threads that have finished (all of them, waiting, with wait): a new session joins
// the served ones and its request is answered; a failed one is undone.
void settle_pending(bool wait) {
  for (size_t k = 0; k < g_pending.size();) {
    pending_mount* p = g_pending[k].get();
    if (!wait && !p->done.load()) {
      k++;
      continue;
    }
    p->worker.join();
    std::unique_ptr<session_slot> slot = std::move(p->slot);
    const fuse_req_t req = p->req;
    const int err = p->err;
    slot->se = p->se;
    g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(k));
    if (slot->se) {
      g_sessions.push_back(std::move(slot));
      fuse_reply_ioctl(req, 0, nullptr, 0);
    } else {
      write_back(slot.get());
      release_mount(slot.get());
      reply_err(req, err);
    }
  }
}

bool pending_uses(const velk_t* v) {
  for (const auto& p : g_pending)
    if (p->slot->s->v == v) return true;
  return false;
}

void end_and_erase(session_slot* w) {
  write_back(w);
  release_mount(w);
  for (size_t k = 0; k < g_sessions.size(); k++)
    if (g_sessions[k].get() == w) {
      g_sessions.erase(g_sessions.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
}

// Ends the sessions the kernel has ended: a view at once, a volume (with its views) once no
// session being mounted reads it.
void reap_ended() {
  for (;;) {
    session_slot* w = nullptr;
    for (const auto& x : g_sessions)
      if (x->ended && (x->view || !pending_uses(x->s->v))) {
        w = x.get();
        break;
      }
    if (!w) return;
    if (!w->view) {
      for (;;) {
        session_slot* child = nullptr;
        for (const auto& x : g_sessions)
          if (x->view && x->s->v == w->s->v) child = x.get();
        if (!child) break;
        end_and_erase(child);
      }
    }
    end_and_erase(w);
  }
}

bool any_live_volume() {
  for (const auto& x : g_sessions)
    if (!x->view && !x->ended) return true;
  return false;
}

// A signal that ends the mount, read from the signal descriptor; 0 when none was pending.
int take_signal(int sfd) {
  signalfd_siginfo si{};
  const ssize_t n = read(sfd, &si, sizeof si);
  return n == static_cast<ssize_t>(sizeof si) ? static_cast<int>(si.ssi_signo) : 0;
}

void log_line(const char* fmt, ...) {
  fprintf(stderr, "velkattach[%d]: ", static_cast<int>(getpid()));
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

std::string g_container;

bool same_container(const std::string& container) {
  struct stat a {
  }, b{};
  return g_lock_fd >= 0 && container == g_container && fstat(g_lock_fd, &a) == 0 &&
         stat(orv::path(velkfs_lock_file(container)).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

int velkfs_serve(velk_t* v, const char* host_dir, const char* fsname, const velkfs_config& cfg,
                 void (*ready)(void* ctx, int err), void* ctx) {
  auto first = std::make_unique<session_slot>();
  first->s = std::make_unique<server>();
  first->s->v = v;
  first->s->cfg = cfg;
  first->s->type_name = "velk";
  first->s->device = fsname;
  first->s->kmount = kLiveMount;
  first->host_dir = host_dir;
  g_finish = cfg.finish;
  g_finish_ctx = cfg.finish_ctx;
  uint32_t vol = 0;
  if (!velkfs_volume_of(fsname, &g_container, &vol)) g_container = fsname;
  first->vol_slot = vol;
  // The byte locks live on a descriptor of their own (closing the container's flock leaves
  // them).
  g_lock_fd = orv_open(velkfs_lock_file(g_container).c_str(), O_RDONLY | O_CLOEXEC);
  int err = g_lock_fd < 0 ? orv_errno() : velkfs_hold_volume(g_lock_fd, vol);
  if (!err) err = mount_in_kernel(v, first->s.get());
  if (!err) {
    first->se = new_session(first->s.get(), host_dir, fsname, &err);
    if (!first->se) unmount_from_kernel(first->s.get());
  }
  g_wake = err ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!err && g_wake < 0) {
    err = orv_errno();
    release_mount(first.get());
    unmount_from_kernel(first->s.get());
  }
  if (err) {
    if (g_lock_fd >= 0) close(g_lock_fd);
    g_lock_fd = -1;
    ready(ctx, err);
    return err;
  }
  g_sessions.push_back(std::move(first));
  g_commit = velkfs_committer{};
  g_commit.v = v;
  if (cfg.commit_s) g_commit.interval_ns = int64_t{cfg.commit_s} * 1000000000;
  sigset_t ends;
  velkfs_end_signals(&ends);
  const int sfd = signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
  ready(ctx, 0);
  int result = 0, signo = 0;
  std::vector<pollfd> fds;
  std::vector<session_slot*> polled;
  for (;;) {
    settle_pending(false);
    reap_ended();
    // After a signal, sessions being mounted are waited for (their path walks may need this
    // thread), then everything ends.
    if (g_pending.empty() && (signo || !any_live_volume())) break;
    fds.clear();
    polled.clear();
    for (const auto& w : g_sessions)
      if (!w->ended) {
        fds.push_back({fuse_session_fd(w->se), POLLIN, 0});
        polled.push_back(w.get());
      }
    fds.push_back({g_wake, POLLIN, 0});
    if (sfd >= 0 && !signo) fds.push_back({sfd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), velkfs_commit_timeout_ms(&g_commit));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -errno;
      break;
    }
    if (sfd >= 0 && !signo && fds.back().revents && (signo = take_signal(sfd)) != 0) {
      log_line("signal %d: unmounting %s; writing the volume back first", signo, host_dir);
      continue;
    }
    if (fds[polled.size()].revents) {
      uint64_t count = 0;
      while (read(g_wake, &count, sizeof count) > 0) {
      }
    }
    for (size_t k = 0; k < polled.size(); k++) {
      if (!fds[k].revents) continue;
      session_slot* w = polled[k];
      int r = 0;
      if (!serve_one(w, &r)) {
        w->ended = true;
        if (!w->view && r < 0 && result == 0) result = r;
      } else if (!w->view) {
        velkfs_note_changes(&g_commit);
      }
    }
    if (const int e = velkfs_commit_if_due(&g_commit))
      log_line("commit failed: %d - %s (retried at the next commit)", e, orv_strerror(e));
  }
  // No request is taken from here on. Every volume is written back (views and the volumes
  // mounted last first), then the mount points are released in the order they were made.
  settle_pending(true);
  for (size_t k = g_sessions.size(); k-- > 0;) write_back(g_sessions[k].get());
  for (const auto& w : g_sessions) release_mount(w.get());
  g_sessions.clear();
  if (sfd >= 0) close(sfd);
  close(g_wake);
  g_wake = -1;
  // g_lock_fd stays open: the last volume's byte goes when the process ends (release_mount).
  log_line("unmounted %s: %llu checkpoints written for %llu fsync requests", host_dir,
           static_cast<unsigned long long>(g_commit.commits),
           static_cast<unsigned long long>(g_fsyncs));
  if (result < 0) return orv_from_errno(-result);
  return g_write_back_err;
}

void velkfs_end_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
}
