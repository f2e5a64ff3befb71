// The FUSE server of a mounted volume. Requests run one at a time on the server's thread;
// inode numbers are the volume's object numbers (the root directory is 2). The server keeps
// no inode between requests: every request loads the records it needs and frees them before
// it answers, so the kernel's lookup counts cost nothing here and a large tree holds no
// memory. Only an open directory keeps its listing (taken at opendir) until it is released.
//
// A read-only view of a snapshot is a second FUSE session of the same server, on the same
// mounted volume: its requests are read at the snapshot's transaction. The live server holds
// the container's lock and is the only writer, so a view never reads metadata that the
// writer is changing under it. Every session is polled by the one thread, which keeps the
// requests of all sessions one at a time. A snapshot with a view cannot be deleted (16);
// views end when they are unmounted, or with the live session (they are detached then).
#define FUSE_USE_VERSION 35
#include "platform/velkfs/server.h"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/core/mount/nx_mount.h"
#include "container/core/nx.h"
#include "container/volume/dir_stats.h"
#include "container/volume/fs_data.h"
#include "container/volume/fs_extents.h"
#include "container/volume/fs_obj.h"
#include "container/volume/fs_purgatory.h"
#include "container/volume/fs_records.h"
#include "container/volume/fs_tx.h"
#include "container/volume/inode.h"
#include "container/volume/velk.h"
#include "container/volume/velk_lifecycle.h"
#include "container/volume/xattr.h"
#include "container/volume/xfields.h"
#include "container/volume/revert.h"
#include "container/volume/snapshot.h"
#include "container/omap/reaper.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/velkfs/velkfs.h"
#include "platform/velkfs/snapshot.h"

namespace {

// This is the state libfuse hands back with a request of a session. The live session and the
// snapshot views have one each, but their v points to the same mounted volume, so a change made
// through v is seen by all of them.
struct server {
  // Borrowed: no session frees it, and it has to stay mounted until velkfs_serve returns.
  velk_t* v;
  velkfs_config cfg;
  std::string type_name;  // set by the type-name override request; "velk" until then
  std::string device;     // the mounted-from name
  uint64_t snap_xid = 0;  // a snapshot view's transaction; 0 for the live volume
};

// A session of the server: the live volume's or a snapshot view's.
struct session_slot {
  // A raw handle with no destructor behind it: end_session must run before a slot with an open
  // session is dropped, or the mount and the buffer stay behind.
  fuse_session* se = nullptr;
  std::unique_ptr<server> s;
  // libfuse allocates buf.mem on the first receive and reuses it for later requests; end_session
  // frees it.
  fuse_buf buf{};
};
// The snapshot views of this server (one server per process).
std::vector<std::unique_ptr<session_slot>> g_views;
// A bound on the views one server keeps mounted at a time.
constexpr size_t kMaxViews = 64;

// Asked before a snapshot is deleted, because a view goes on reading at that snapshot's
// transaction for as long as it is mounted.
bool snapshot_has_view(uint64_t xid) {
  for (const auto& w : g_views)
    if (w->s->snap_xid == xid) return true;
  return false;
}

// A new FUSE session for s mounted at host_dir; nullptr with *err set on failure.
fuse_session* new_session(server* s, const char* host_dir, const char* fsname, int* err);

// A file shortened to a size that is not zero is rewritten from a copy of what stays; the
// copy is held in memory, so it is bounded.
constexpr uint64_t kShrinkCopyMax = 256ull << 20;
// The largest piece handed to one fs_write_file call, and the piece size used when set_size copies
// out what it keeps.
constexpr uint32_t kIoChunk = 1u << 20;
// The top four bits of a mode hold the file type and the low twelve the permissions, as in Linux:
// 0x81A4 is a regular file (0x8000) with mode 0644.
constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kDir = 0x4000, kReg = 0x8000, kLnk = 0xA000;

// The pointer is the one new_session gave to fuse_session_new, so a handler learns from it whether
// it serves the live volume or a view.
server* srv(fuse_req_t req) { return static_cast<server*>(fuse_req_userdata(req)); }

// FUSE calls the root 1 while the volume has it as object 2, so the number is mapped on the way
// in; reply_entry does the reverse on the way out. Other numbers pass through unchanged.
uint64_t obj_of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? VELK_ROOT_DIR_INO : ino; }

// The Linux errno of a library error.
int lx(int orv) {
  // Zero and negative codes have no Linux counterpart and are reported as EIO, so a caller must
  // not come here with a success code.
  if (orv <= 0) return EIO;
  static int table[256] = {0};
  static bool built = false;
  if (!built) {
    // The table is the inverse of orv_from_errno, filled on the first call. Counting down makes
    // the lowest Linux number win where several map to one library code: if 20 and 90 gave the
    // same code, 90 would be stored first and then replaced by 20.
    for (int l = 133; l >= 1; l--) {
      const int o = orv_from_errno(l);
      if (o > 0 && o < 256) table[o] = l;
    }
    built = true;
  }
  // A code of 256 or more, or one that no Linux number maps to, becomes EIO; the range test comes
  // first because it guards the array index.
  return orv < 256 && table[orv] ? table[orv] : EIO;
}

// For library error codes. Places that already have a Linux errno call fuse_reply_err directly,
// since passing one through lx would translate it a second time.
void reply_err(fuse_req_t req, int orv) { fuse_reply_err(req, lx(orv)); }

// Owns one loaded inode record and frees it at the end of the scope, which is how the early
// returns in the handlers avoid leaks. Copying is disabled because two holders would free the same
// record twice. An empty holder passes null to jobj_free.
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

// For a symbolic link this is the length of its stored target; for other inodes it is the size of
// the data stream, or 0 when there is none, as in a file that has not been written yet.
uint64_t data_size(jobj_inode* i) {
  if (i->symlink) return i->symlink_len;
  dstream* ds = inode_get_dstream(i);
  return ds ? ds->size : 0;
}

// Splits nanoseconds since the epoch: 1500000000 becomes 1 second and 500000000 nanoseconds.
timespec ts_of(uint64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  t.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return t;
}

void fill_stat(const server* s, jobj_inode* i, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = i->obj_id;
  st->st_mode = i->mode;
  const bool dir = (i->mode & kTypeMask) == kDir;
  // One record field serves as child count for directories and link count for the rest. A
  // directory therefore reports a fixed link count of 1 and gives its child count as st_size
  // below.
  st->st_nlink = dir ? 1 : std::max<uint32_t>(i->nchildren_or_nlink, 1);
  // With ignore_owners set, the configured owner is reported in place of the stored one. The
  // record itself is not changed.
  st->st_uid = s->cfg.ignore_owners ? s->cfg.owner_uid : i->uid;
  st->st_gid = s->cfg.ignore_owners ? s->cfg.owner_gid : i->gid;
  st->st_size = static_cast<off_t>(dir ? i->nchildren_or_nlink : data_size(i));
  dstream* ds = i->symlink ? nullptr : inode_get_dstream(i);
  // Holes count among the allocated size; the inode keeps their byte count apart.
  uint64_t sparse = 0;
  // An inode without the field, or one whose field can't be read, counts as having no holes.
  if (xf_get(&i->xf, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse) != 0) sparse = 0;
  const uint64_t alloced = ds ? ds->alloced_size : 0;
  // st_blocks is in units of 512 bytes whatever the volume's block size. With 1048576 bytes
  // allocated and 262144 of them holes, 786432 remain, which gives 1536. The comparison keeps the
  // unsigned subtraction from wrapping when sparse is the larger.
  st->st_blocks = static_cast<blkcnt_t>((alloced > sparse ? alloced - sparse : 0) / 512);
  st->st_blksize = static_cast<blksize_t>(fs_block_size(s->v));
  st->st_atim = ts_of(i->access_time);
  st->st_mtim = ts_of(i->mod_time);
  st->st_ctim = ts_of(i->change_time);
}

void reply_entry(fuse_req_t req, jobj_inode* i) {
  fuse_entry_param e{};
  // The root has to go back to the kernel as 1, the number it knows it by. The attributes from
  // fill_stat still carry the volume's own number, 2.
  e.ino = i->obj_id == VELK_ROOT_DIR_INO ? FUSE_ROOT_ID : i->obj_id;
  e.generation = 1;
  fill_stat(srv(req), i, &e.attr);
  // The kernel may answer from its cache for up to one second before it asks again, both for the
  // attributes and for the name.
  e.attr_timeout = 1.0;
  e.entry_timeout = 1.0;
  fuse_reply_entry(req, &e);
}

// The out holder must be empty: its pointer is overwritten without a free. That is why code that
// reloads an inode, such as set_size and op_link, uses a second holder.
int load(velk_t* v, fuse_ino_t ino, inode_ptr* out) {
  jobj_inode* i = fs_get_inode(v, obj_of(ino));
  if (!i) return ORV_ENOENT;
  out->p = i;
  return 0;
}

int check_name(const char* name) {
  const size_t n = strlen(name);
  // The limit counts bytes and not characters: 255 bytes pass, 256 are refused.
  if (n > 255) return ORV_ENAMETOOLONG;
  return 0;
}

// Takes two steps: the directory record gives the object number, then the inode is loaded by it.
// As with load, the out holder must be empty on entry.
int lookup_child(velk_t* v, fuse_ino_t parent, const char* name, inode_ptr* out) {
  int err = check_name(name);
  if (err) return err;
  jobj_drec* d = nullptr;
  err = fs_lookup_drec(v, obj_of(parent), name, 0, nullptr, nullptr, &d);
  if (err) return err;
  // The number is copied out because the record is freed before the inode is loaded.
  const uint64_t id = d->file_id;
  jobj_free(d);
  jobj_inode* i = fs_get_inode(v, id);
  if (!i) return ORV_ENOENT;
  out->p = i;
  return 0;
}

// Views share the live volume's v, which may be writable, so the session's own cfg.readonly has to
// be tested as well. Handlers that change the volume call this before they open a transaction.
bool read_only(fuse_req_t req) { return srv(req)->cfg.readonly || srv(req)->v->readonly; }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  inode_ptr i;
  int err = lookup_child(srv(req)->v, parent, name, &i);
  if (err) return reply_err(req, err);
  reply_entry(req, i.p);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  inode_ptr i;
  int err = load(srv(req)->v, ino, &i);
  if (err) return reply_err(req, err);
  struct stat st;
  fill_stat(srv(req), i.p, &st);
  fuse_reply_attr(req, &st, 1.0);
}

// Writes an inode's changed fields back in one transaction.
int store_inode(velk_t* v, jobj_inode* i) {
  // Enter and leave have to be given the same kind, counts and transaction. Leave runs even when
  // the update failed, so that the transaction is closed, and the update's error is reported ahead
  // of the one from leave.
  uint64_t xid = 0;
  int err = fs_tx_enter(v, FS_TX_CREATE, 1, 0, &xid);
  if (err) return err;
  // Marks the record as a change to one that exists, which has to be done before update_jobj is
  // given it.
  i->kind = JK_UPDATE;
  err = update_jobj(v, FS_TREE, i, xid);
  const int l = fs_tx_leave(v, FS_TX_CREATE, 1, 0, xid);
  return err ? err : l;
}

// Reads up to len bytes and stops at the end of the file; *got tells how many arrived. An offset
// at or past the end succeeds with 0 bytes, which a reader sees as end of file.
int read_range(velk_t* v, jobj_inode* f, uint64_t off, uint32_t len, char* buf, uint32_t* got) {
  *got = 0;
  const uint64_t size = data_size(f);
  if (off >= size) return 0;
  // The cut comes before the reads so that nothing beyond the size is asked for: with size 10000,
  // off 8192 and len 4096, len becomes 1808.
  len = static_cast<uint32_t>(std::min<uint64_t>(len, size - off));
  while (*got < len) {
    uint32_t n = 0;
    int err = fs_read_stream(v, f->private_id, size, off + *got, buf + *got, len - *got, &n);
    if (err) return err;
    // A read that makes no progress ends the loop, which would otherwise spin. The result is then
    // short but still a success, so a caller that needs the full range has to check *got, as
    // set_size does.
    if (n == 0) break;
    *got += n;
  }
  return 0;
}

// Writes the range in pieces of at most 1 MiB: 2.5 MiB takes three calls of 1, 1 and 0.5 MiB. A
// failure part way leaves the earlier pieces written.
int write_range(velk_t* v, jobj_inode* f, uint64_t off, const char* buf, uint64_t len) {
  while (len) {
    uint64_t n = std::min<uint64_t>(len, kIoChunk);
    const uint64_t want = n;
    // n is read and written by the call: it goes in as the length wanted and comes back as the
    // length done, so the wanted length is kept aside for the comparison.
    int err = fs_write_file(v, f, off, buf, &n);
    if (err) return err;
    if (n != want) return ORV_EIO;
    off += n;
    buf += n;
    len -= n;
  }
  return 0;
}

// A write past the end of the file leaves its whole blocks of zeros as holes (they read the
// same); everything else is written.
int write_sparse(velk_t* v, jobj_inode* f, uint64_t off, const char* buf, uint64_t len) {
  const uint64_t bs = fs_block_size(v);
  const uint64_t end = off + len;
  // The bytes from run_start up to pos are waiting to be written. With blocks of 4096 and an empty
  // file, take a write of 12288 bytes at 0 whose middle block is zero: at pos 4096 the run 0 to
  // 4096 is written and run_start becomes 8192, then the last run, 8192 to 12288, is written after
  // the loop.
  uint64_t run_start = off;
  for (uint64_t pos = off; pos < end;) {
    // Steps to the next block boundary or the end of the write. From pos 5000 with blocks of 4096
    // it goes to 8192, and as 5000 is not a boundary that piece doesn't count as a whole block.
    const uint64_t next = std::min(end, (pos / bs + 1) * bs);
    const bool whole = pos % bs == 0 && next - pos == bs;
    const char* p = buf + (pos - off);
    // Zeros inside the current size must be written, since old data may lie there and would still
    // be read. The size is tested before the bytes so that ordinary overwrites skip the scan.
    if (whole && pos >= data_size(f) && std::all_of(p, p + bs, [](char c) { return c == 0; })) {
      if (pos > run_start) {
        int err = write_range(v, f, run_start, buf + (run_start - off), pos - run_start);
        if (err) return err;
      }
      run_start = next;
    }
    pos = next;
  }
  if (end > run_start) {
    int err = write_range(v, f, run_start, buf + (run_start - off), end - run_start);
    if (err) return err;
  }
  // When the write ends in skipped zeros, no data was written up to its end, so the size is raised
  // separately.
  return data_size(f) < end ? fs_extend_file(v, f, end) : 0;
}

// Growing extends the file and a size of zero truncates it. Any other shrink reads the kept part
// into memory, truncates to zero and writes that part back, because truncation to zero is the
// primitive used here.
int set_size(velk_t* v, fuse_ino_t ino, uint64_t size) {
  inode_ptr f;
  int err = load(v, ino, &f);
  if (err) return err;
  if ((f->mode & kTypeMask) == kDir) return ORV_EISDIR;
  if ((f->mode & kTypeMask) != kReg) return ORV_EINVAL;
  const uint64_t cur = data_size(f.p);
  if (size == cur) return 0;
  if (size > cur) return fs_extend_file(v, f.p, size);
  if (size == 0) return fs_truncate_to_zero(v, f.p);
  // The limit is on what stays, not on the old size: a file of 1 GiB can be cut to 100 MiB, while
  // a cut to 300 MiB gives ORV_EFBIG. It is tested before anything is changed.
  if (size > kShrinkCopyMax) return ORV_EFBIG;
  std::vector<char> keep(size);
  for (uint64_t at = 0; at < size;) {
    uint32_t got = 0;
    err = read_range(v, f.p, at, static_cast<uint32_t>(std::min<uint64_t>(kIoChunk, size - at)),
                     keep.data() + at, &got);
    if (err) return err;
    // The file shrank or stopped reading before the new size was reached; the truncation must not
    // go ahead with an incomplete copy.
    if (got == 0) return ORV_EIO;
    at += got;
  }
  // From here on the copy in memory is what the file is rebuilt from, so the read loop has to be
  // finished by this point.
  err = fs_truncate_to_zero(v, f.p);
  if (err) return err;
  // The inode is loaded again so that the rewriting starts from the record as the truncation left
  // it.
  inode_ptr g;
  err = load(v, ino, &g);
  if (err) return err;
  // Zero blocks stay holes.
  const uint32_t bs = fs_block_size(v);
  // Goes block by block, the last one possibly short: a size of 10000 with blocks of 4096 gives
  // 4096, 4096 and 1808 bytes.
  for (uint64_t at = 0; at < size && !err; at += bs) {
    const uint64_t n = std::min<uint64_t>(bs, size - at);
    const char* p = keep.data() + at;
    if (std::all_of(p, p + n, [](char c) { return c == 0; })) continue;
    err = write_range(v, g.p, at, p, n);
  }
  // If the kept part ends in zero blocks, these were skipped and the file is still too short, so
  // its size is set here.
  if (!err && data_size(g.p) < size) err = fs_extend_file(v, g.p, size);
  return err;
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  int err = 0;
  // The size comes first, and the inode is loaded after it. A record loaded earlier would be stale
  // once set_size has run, and writing it back below would undo the new size.
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (attr->st_size < 0) return (void)fuse_reply_err(req, EINVAL);
    err = set_size(v, ino, static_cast<uint64_t>(attr->st_size));
    if (err) return reply_err(req, err);
  }
  inode_ptr i;
  err = load(v, ino, &i);
  if (err) return reply_err(req, err);
  const uint64_t now = time_now_ns();
  bool changed = false;
  if (to_set & FUSE_SET_ATTR_MODE) {
    // The type bits come from the stored inode and only the low twelve from the request, so a
    // change of mode can't turn a file into something else.
    i->mode = static_cast<uint16_t>((i->mode & kTypeMask) | (attr->st_mode & 07777));
    changed = true;
  }
  if (to_set & FUSE_SET_ATTR_UID) {
    i->uid = attr->st_uid;
    changed = true;
  }
  if (to_set & FUSE_SET_ATTR_GID) {
    i->gid = attr->st_gid;
    changed = true;
  }
  auto ns = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  };
  // The NOW flag is tested before the plain one because both may be set in a request, and then the
  // server's clock has to win over the time passed in.
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    i->access_time = now;
    changed = true;
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    i->access_time = ns(attr->st_atim);
    changed = true;
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    i->mod_time = now;
    changed = true;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    i->mod_time = ns(attr->st_mtim);
    changed = true;
  }
  // The fields gathered above go out in a single transaction with a new change time. A request for
  // nothing but a new size skips this, as set_size has done its own writing.
  if (changed) {
    i->change_time = now;
    err = store_inode(v, i.p);
    if (err) return reply_err(req, err);
  }
  struct stat st;
  fill_stat(srv(req), i.p, &st);
  fuse_reply_attr(req, &st, 1.0);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  inode_ptr i;
  int err = load(srv(req)->v, ino, &i);
  if (err) return reply_err(req, err);
  if ((i->mode & kTypeMask) != kLnk || !i->symlink) return (void)fuse_reply_err(req, EINVAL);
  // The stored length may include a terminator, so the text is cut at the first NUL within that
  // length; the copy also gives the C string that the reply needs.
  const std::string target(i->symlink, strnlen(i->symlink, i->symlink_len));
  fuse_reply_readlink(req, target.c_str());
}

// The common path of mknod, mkdir and create. The mode must already carry the type bits, and the
// new object belongs to the user and group of the calling process.
int make_node(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, inode_ptr* out) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return ORV_EROFS;
  int err = check_name(name);
  if (err) return err;
  inode_ptr dir;
  err = load(v, parent, &dir);
  if (err) return err;
  const fuse_ctx* c = fuse_req_ctx(req);
  fs_create_request r{};
  r.velk = v;
  r.parent = dir.p;
  r.name = name;
  r.mode = static_cast<uint16_t>(mode);
  r.uid = c->uid;
  r.gid = c->gid;
  err = fs_obj_create_do(&r);
  // The result is handed over before the error is looked at, so that the caller's holder frees
  // whatever was returned.
  out->p = r.out;
  return err;
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  // Regular files, FIFOs and sockets can be made; block and character devices are refused, and
  // their device number is not used.
  if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return (void)fuse_reply_err(req, EPERM);
  inode_ptr i;
  int err = make_node(req, parent, name, mode, &i);
  if (err) return reply_err(req, err);
  reply_entry(req, i.p);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  inode_ptr i;
  int err = make_node(req, parent, name, S_IFDIR | (mode & 07777), &i);
  if (err) return reply_err(req, err);
  reply_entry(req, i.p);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  inode_ptr i;
  int err = make_node(req, parent, name, S_IFREG | (mode & 07777), &i);
  if (err) return reply_err(req, err);
  fuse_entry_param e{};
  // The number is passed on unmapped, unlike in reply_entry, because a new object is not the root.
  e.ino = i->obj_id;
  e.generation = 1;
  fill_stat(srv(req), i.p, &e.attr);
  e.attr_timeout = 1.0;
  e.entry_timeout = 1.0;
  // No state is kept for an open file. Reads and writes find the inode by number each time, so the
  // handle stays 0.
  fi->fh = 0;
  fuse_reply_create(req, &e, fi);
}

// Shared by unlink and rmdir; dir_wanted tells fs_remove_name which of the two kinds the caller
// expects the name to be.
void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool dir_wanted) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  int err = check_name(name);
  if (err) return reply_err(req, err);
  inode_ptr dir;
  err = load(v, parent, &dir);
  if (!err) err = fs_remove_name(v, dir.p, name, dir_wanted, false);
  // A reply with error 0 is how FUSE reports success for requests that return no data.
  fuse_reply_err(req, err ? lx(err) : 0);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_entry(req, parent, name, false);
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_entry(req, parent, name, true);
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  int err = check_name(name);
  if (err) return reply_err(req, err);
  inode_ptr dir;
  err = load(v, parent, &dir);
  if (err) return reply_err(req, err);
  jobj_inode* out = nullptr;
  err = fs_symlink_create(v, dir.p, name, target, &out);
  // Wrapped ahead of the error test so that the record is freed on both paths.
  inode_ptr i(out);
  if (err) return reply_err(req, err);
  const fuse_ctx* c = fuse_req_ctx(req);
  // fs_symlink_create takes no owner, so the caller's ids are put in afterwards, in a second
  // transaction. This is skipped when they already match.
  if (i->uid != c->uid || i->gid != c->gid) {
    i->uid = c->uid;
    i->gid = c->gid;
    err = store_inode(v, i.p);
    if (err) return reply_err(req, err);
  }
  reply_entry(req, i.p);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  int err = check_name(newname);
  if (err) return reply_err(req, err);
  inode_ptr i, dir;
  err = load(v, ino, &i);
  if (!err) err = load(v, newparent, &dir);
  // Hard links to directories are refused, which keeps the directory tree free of loops.
  if (!err && (i->mode & kTypeMask) == kDir) err = ORV_EPERM;
  if (!err) err = fs_link_create(v, i.p, dir.p, newname);
  if (err) return reply_err(req, err);
  // Loaded afresh so that the reply shows the link count as it is stored after the new link.
  inode_ptr again;
  err = load(v, ino, &again);
  if (err) return reply_err(req, err);
  reply_entry(req, again.p);
}

// Moves an entry: a replaced target is removed first, then the entry's record moves to its
// new directory and name in one transaction. An entry of a file with several links is not
// moved here (the tools copy it instead).
int do_rename(velk_t* v, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
  int err = check_name(name);
  if (!err) err = check_name(newname);
  if (err) return err;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(newname, ".") == 0 ||
      strcmp(newname, "..") == 0)
    return ORV_EINVAL;
  const uint64_t from_id = obj_of(parent), to_id = obj_of(newparent);
  if (from_id == VELK_PRIV_DIR_INO || to_id == VELK_PRIV_DIR_INO) return ORV_EACCES;
  jobj_drec* dp = nullptr;
  err = fs_lookup_drec(v, from_id, name, 0, nullptr, nullptr, &dp);
  if (err) return err;
  // From here on the record is freed on the many return paths below, yet stays valid until
  // fs_move_entry has used it.
  std::unique_ptr<jobj_drec, void (*)(jobj_drec*)> d(dp, [](jobj_drec* x) { jobj_free(x); });
  inode_ptr i;
  err = load(v, d->file_id, &i);
  if (err) return err;
  const bool is_dir = (i->mode & kTypeMask) == kDir;
  // On EXDEV, programs such as mv fall back to copying and deleting. Directories are left out of
  // the count test because their field holds the number of children.
  if (fs_drec_has_sibling(d.get()) || (!is_dir && i->nchildren_or_nlink > 1)) return ORV_EXDEV;
  // Moving /a to /a/b/c would cut /a off from the root and make it its own ancestor. Within one
  // directory this can't happen, so the walk up the tree is skipped there.
  if (is_dir && from_id != to_id) {
    bool below = false;
    err = fs_dir_is_within(v, to_id, i->obj_id, &below);
    if (err) return err;
    if (below) return ORV_EINVAL;
  }
  jobj_drec* tp = nullptr;
  err = fs_lookup_drec(v, to_id, newname, 0, nullptr, nullptr, &tp);
  // ORV_ENOENT is the plain case, a free name. Other errors stop here, as it isn't known whether
  // the name is taken.
  if (err && err != ORV_ENOENT) return err;
  if (!err) {
    const uint64_t target = tp->file_id;
    jobj_free(tp);
    if (flags & RENAME_NOREPLACE) return ORV_EEXIST;
    // Both names lead to the same object, so there is nothing to do. This must come before the
    // removal below, which would otherwise take away the object being moved.
    if (target == i->obj_id) return 0;
    inode_ptr t;
    err = load(v, target, &t);
    if (err) return err;
    const bool t_dir = (t->mode & kTypeMask) == kDir;
    // A directory can replace a directory and a non-directory a non-directory; the mixed cases get
    // the errors that rename(2) defines for them.
    if (t_dir && !is_dir) return ORV_EISDIR;
    if (!t_dir && is_dir) return ORV_ENOTDIR;
    inode_ptr to_dir;
    err = load(v, newparent, &to_dir);
    if (!err) err = fs_remove_name(v, to_dir.p, newname, t_dir, false);
    if (err) return err;
  }
  return fs_move_entry(v, d.get(), i.p, from_id, to_id, newname);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  // RENAME_NOREPLACE is the one flag that is carried out. Others, such as an exchange of two
  // names, are refused so that the caller doesn't take a plain move for what it asked for.
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  const int err = do_rename(srv(req)->v, parent, name, newparent, newname, flags);
  fuse_reply_err(req, err ? lx(err) : 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  inode_ptr i;
  int err = load(srv(req)->v, ino, &i);
  if (err) return reply_err(req, err);
  if ((i->mode & kTypeMask) == kDir) return (void)fuse_reply_err(req, EISDIR);
  // Refusing here means that a program on a read-only mount fails at open and not at its first
  // write.
  if ((fi->flags & O_ACCMODE) != O_RDONLY && read_only(req)) return (void)fuse_reply_err(req, EROFS);
  fi->fh = 0;
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  inode_ptr i;
  int err = load(srv(req)->v, ino, &i);
  if (err) return reply_err(req, err);
  if ((i->mode & kTypeMask) != kReg) return (void)fuse_reply_err(req, EINVAL);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  // One request allocates at most 16 MiB whatever size it names. The cap also keeps the length
  // within the 32 bits read_range takes.
  std::vector<char> buf(std::min<size_t>(size, 16u << 20));
  uint32_t got = 0;
  err = read_range(srv(req)->v, i.p, static_cast<uint64_t>(off), static_cast<uint32_t>(buf.size()),
                   buf.data(), &got);
  if (err) return reply_err(req, err);
  // Fewer bytes than asked for, or none at the end of the file, is a normal answer.
  fuse_reply_buf(req, buf.data(), got);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info*) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  inode_ptr i;
  int err = load(v, ino, &i);
  if (err) return reply_err(req, err);
  if ((i->mode & kTypeMask) != kReg) return (void)fuse_reply_err(req, EINVAL);
  err = write_sparse(v, i.p, static_cast<uint64_t>(off), buf, size);
  if (err) return reply_err(req, err);
  // Reached when the full range was dealt with, so the whole size is reported; a partly done write
  // is answered with the error instead.
  fuse_reply_write(req, size);
}

void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

struct dir_listing {
  // Name, then object number and type. An entry's position doubles as its readdir offset, so the
  // order must not change while the directory is open.
  std::vector<std::pair<std::string, std::pair<uint64_t, uint16_t>>> entries;
};

struct collect_ctx {
  velk_t* v;
  dir_listing* l;
};

// A callback of iterate_dir_entries. Returning 0 continues the walk, and records of other types
// are passed over.
int collect_entry(jobj* j, void* ctx) {
  if (j->type != J_DIR_RECORD) return 0;
  auto* c = static_cast<collect_ctx*>(ctx);
  auto* d = static_cast<jobj_drec*>(j);
  // The name is copied since the listing outlives the record, and bounded by its stored length.
  // The low four bits of flags are the type in the form of Linux's DT_ values.
  c->l->entries.push_back({std::string(d->name, strnlen(d->name, d->name_len)),
                           {d->file_id, static_cast<uint16_t>(d->flags & 0xF)}});
  return 0;
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  velk_t* v = srv(req)->v;
  inode_ptr dir;
  int err = load(v, ino, &dir);
  if (err) return reply_err(req, err);
  if ((dir->mode & kTypeMask) != kDir) return (void)fuse_reply_err(req, ENOTDIR);
  auto l = std::make_unique<dir_listing>();
  // The dot entries are added by hand, ahead of the stored ones; 4 is DT_DIR.
  l->entries.push_back({".", {dir->obj_id, 4}});
  l->entries.push_back({"..", {dir->parent_id, 4}});
  collect_ctx c{v, l.get()};
  err = iterate_dir_entries(v, dir.p, collect_entry, &c);
  if (err) return reply_err(req, err);
  // Ownership passes to the file handle, and op_releasedir deletes the listing. The release has to
  // come after the walk, so that a failed walk still frees the listing by itself.
  fi->fh = reinterpret_cast<uint64_t>(l.release());
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto* l = reinterpret_cast<dir_listing*>(fi->fh);
  if (!l || off < 0) return (void)fuse_reply_err(req, EINVAL);
  std::vector<char> buf(size);
  size_t used = 0;
  // The offset is the index of the next entry to send: each entry carries k + 1, and the kernel
  // returns the last one it consumed. After entries 0 to 9 the next call starts at 10. An offset
  // past the end gives an empty reply, which means the end of the directory.
  for (size_t k = static_cast<size_t>(off); k < l->entries.size(); k++) {
    struct stat st{};
    st.st_ino = l->entries[k].second.first;
    // Moves the type to its place in a mode: 8, a regular file, becomes 0x8000.
    st.st_mode = static_cast<mode_t>(l->entries[k].second.second) << 12;
    const size_t n = fuse_add_direntry(req, buf.data() + used, size - used,
                                       l->entries[k].first.c_str(), &st, static_cast<off_t>(k + 1));
    // fuse_add_direntry returns the space an entry needs even when it doesn't fit, and then copies
    // nothing. The entry is left for the next call, and used must not grow by it.
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<dir_listing*>(fi->fh);
  fuse_reply_err(req, 0);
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
  // The space manager is reached through h, so h is released after the figures have been read, and
  // on the failure path too.
  obj_release(h);
  if (err) return reply_err(req, err);
  struct statvfs s{};
  s.f_bsize = bs;
  s.f_frsize = bs;
  s.f_blocks = total;
  s.f_bfree = avail;
  s.f_bavail = avail;
  const velk_sb* sb = v->sb;
  const uint64_t files = sb->velk_num_files + sb->velk_num_directories + sb->velk_num_symlinks +
                         sb->velk_num_other_fsobjects;
  // There is no fixed number of inodes, so each available block is counted as one more possible
  // file: 100 objects and 5000 available blocks give 5100 files, 5000 of them free.
  s.f_files = files + avail;
  s.f_ffree = avail;
  s.f_favail = avail;
  s.f_namemax = 255;
  fuse_reply_statfs(req, &s);
}

// Attribute names are the names the volume stores; the link target's attribute is hidden.
bool hidden_attr(const char* name) { return strcmp(name, VELK_SYMLINK_XATTR) == 0; }

// The matching fs_tx_leave must repeat the count 2 and the same number of blocks.
int attr_tx(velk_t* v, uint64_t blocks, uint64_t* xid) {
  return fs_tx_enter(v, FS_TX_CREATE, 2, blocks, xid);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                 int flags) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (hidden_attr(name)) return (void)fuse_reply_err(req, EPERM);
  // Access is checked by mode bits only: access lists are not kept.
  if (strncmp(name, "system.posix_acl_", 17) == 0) return (void)fuse_reply_err(req, EOPNOTSUPP);
  if (strlen(name) > 255) return (void)fuse_reply_err(req, ERANGE);
  if (size > XATTR_STREAM_MAX) return (void)fuse_reply_err(req, E2BIG);
  inode_ptr i;
  int err = load(v, ino, &i);
  if (err) return reply_err(req, err);
  // Existence is tested ahead of the transaction. Requests run one at a time, so no other request
  // can add or remove the attribute in between.
  if (flags & (XATTR_CREATE | XATTR_REPLACE)) {
    jobj_xattr* x = nullptr;
    const int e = fs_lookup_xattr(v, i->obj_id, nullptr, name, &x);
    jobj_free(x);
    if (e && e != ORV_ENOENT) return reply_err(req, e);
    if ((flags & XATTR_CREATE) && !e) return (void)fuse_reply_err(req, EEXIST);
    if ((flags & XATTR_REPLACE) && e) return (void)fuse_reply_err(req, ENODATA);
  }
  // Whole blocks plus one, so there is room for the remainder: 5000 bytes with blocks of 4096
  // reserve 2, and an empty value reserves 1.
  const uint64_t blocks = size / fs_block_size(v) + 1;
  uint64_t xid = 0;
  err = attr_tx(v, blocks, &xid);
  if (err) return reply_err(req, err);
  err = fs_set_xattr(v, i->obj_id, name, value, static_cast<uint32_t>(size), xid);
  const int l = fs_tx_leave(v, FS_TX_CREATE, 2, blocks, xid);
  if (!err) err = l;
  fuse_reply_err(req, err ? lx(err) : 0);
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  velk_t* v = srv(req)->v;
  if (hidden_attr(name)) return (void)fuse_reply_err(req, ENODATA);
  std::string val;
  int err = fs_read_xattr(v, obj_of(ino), name, &val);
  // Linux reports a missing attribute as ENODATA, whereas ENOENT would say that the file itself is
  // gone.
  if (err == ORV_ENOENT) return (void)fuse_reply_err(req, ENODATA);
  if (err) return reply_err(req, err);
  // A size of 0 asks how large the value is. A buffer that is too small gets ERANGE and no partial
  // value.
  if (size == 0) return (void)fuse_reply_xattr(req, val.size());
  if (size < val.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, val.data(), val.size());
}

struct names_ctx {
  std::string list;
};

int collect_attr_name(jobj* j, void* ctx) {
  if (j->type != J_XATTR) return 0;
  auto* x = static_cast<jobj_xattr*>(j);
  const std::string n(x->name, strnlen(x->name, x->name_len));
  if (n.empty() || hidden_attr(n.c_str())) return 0;
  auto* c = static_cast<names_ctx*>(ctx);
  c->list += n;
  c->list.push_back('\0');
  return 0;
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  velk_t* v = srv(req)->v;
  names_ctx c;
  // A bare key for the attributes of this object, marking where the walk begins. It is needed
  // during the walk alone and is freed whatever the outcome.
  jobj_xattr* start = static_cast<jobj_xattr*>(jobj_alloc(J_XATTR, JK_ANY, obj_of(ino), 0));
  if (!start) return (void)fuse_reply_err(req, ENOMEM);
  int err = iterate_jobjs(v, FS_TREE, 0, start, collect_attr_name, &c);
  jobj_free(start);
  // ORV_ENOENT means the object has no attributes, which is an empty list and not a failure.
  if (err && err != ORV_ENOENT) return reply_err(req, err);
  if (size == 0) return (void)fuse_reply_xattr(req, c.list.size());
  if (size < c.list.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, c.list.data(), c.list.size());
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  velk_t* v = srv(req)->v;
  if (read_only(req)) return (void)fuse_reply_err(req, EROFS);
  if (hidden_attr(name)) return (void)fuse_reply_err(req, EPERM);
  uint64_t xid = 0;
  int err = attr_tx(v, 1, &xid);
  if (err) return reply_err(req, err);
  err = fs_remove_xattr(v, obj_of(ino), nullptr, name, 0, xid);
  const int l = fs_tx_leave(v, FS_TX_CREATE, 2, 1, xid);
  if (!err) err = l;
  if (err == ORV_ENOENT) return (void)fuse_reply_err(req, ENODATA);
  fuse_reply_err(req, err ? lx(err) : 0);
}

// ---- snapshots ----------------------------------------------------------------------------

// A name field of a snapshot request: NUL-terminated within the field, not empty.
bool snap_name(const char* field, std::string* out) {
  const size_t n = strnlen(field, SNAPSHOT_NAME_BYTES);
  // strnlen returns the full field size when there is no terminator, so such a field is refused;
  // the longest name is one byte less than the field.
  if (n == 0 || n >= SNAPSHOT_NAME_BYTES) return false;
  out->assign(field, n);
  return true;
}

// Sets (or clears, with snap_xid 0) the snapshot the volume reverts to at its next mount.
int set_revert_target(velk_t* v, uint64_t snap_xid, uint64_t sblock_oid) {
  uint64_t xid = 0;
  int err = fs_tx_enter(v, FS_TX_CREATE, 1, 0, &xid);
  if (err) return err;
  // Both fields change inside the one transaction and the superblock is marked dirty with it, so
  // the transaction number and the superblock address are stored together.
  v->sb->velk_revert_to_xid = snap_xid;
  v->sb->velk_revert_to_sblock_oid = sblock_oid;
  velk_dirty(v, xid);
  return fs_tx_leave(v, FS_TX_CREATE, 1, 0, xid);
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

// Here op 0 creates, 2 renames and 3 asks for a revert; what is left, 1, deletes. The listing, op
// 4, is answered in snap_ioctl and doesn't get here.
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
    // The new name is tested before the old one is looked up, so renaming a snapshot to the name
    // it already has ends in ORV_EEXIST.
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
  // Nothing is reverted yet: the target is recorded, and velkfs_open_volume acts on it at the next
  // writable mount.
  if (op == 3) return set_revert_target(v, x, sblock);
  // Deleting would take away the state that the view's requests are read from.
  if (snapshot_has_view(x)) return ORV_EBUSY;
  // A deleted snapshot can no longer be reverted to: a pending revert to it is dropped.
  if (v->sb->velk_revert_to_xid == x) {
    err = set_revert_target(v, 0, 0);
    if (err) return err;
  }
  uint64_t id = 0;
  err = delete_clone_fs(v, x, &id);
  // The deletion goes on in the reaper, and the reply waits until it is done. The server's one
  // thread is held up for that time, for other requests too.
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
  // The caller sends the last transaction it has received and gets what comes after it, so a long
  // list can be fetched in several requests.
  if (sm->obj_id <= b->after_xid) return 0;
  // The full batch is noticed at the next matching snapshot, so a list that fits exactly ends as
  // an ordinary walk.
  if (b->count >= VELKFS_SNAP_BATCH) return kBatchFull;
  velkfs_snap_entry& e = b->e[b->count++];
  e.xid = sm->obj_id;
  const size_t n = sm->name_len && sm->name ? strnlen(sm->name, std::min<size_t>(sm->name_len,
                                                                   SNAPSHOT_NAME_BYTES - 1))
                                            : 0;
  memcpy(e.name, sm->name, n);
  e.name[n] = 0;
  return 0;
}

// Snapshot requests; true when the request was one of them (and has been answered).
bool snap_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned long request, const void* in_buf,
                size_t in_size, size_t out_size) {
  // False means that nothing was answered and op_ioctl has to go on. Every path past the op < 0
  // test sends exactly one reply and returns true; a second reply to the same request must not be
  // sent.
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
    // after_xid is taken from the caller, while the count and the entries are reset, since count
    // is used as an index while the batch is filled.
    b->count = 0;
    memset(b->e, 0, sizeof b->e);
    snap_collect c{b.get()};
    const int err = fs_iterate_snapshots(v, snap_collect_one, &c);
    // kBatchFull is the walk's early stop and counts as success.
    if (err && err != kBatchFull) return reply_err(req, err), true;
    return fuse_reply_ioctl(req, 0, b.get(), sizeof *b), true;
  }
  if (in_size < sizeof(velkfs_snap_arg)) return fuse_reply_err(req, EINVAL), true;
  // Tested after the listing, which is therefore served on read-only mounts and in views as well.
  if (read_only(req)) return fuse_reply_err(req, EROFS), true;
  velkfs_snap_arg a;
  memcpy(&a, in_buf, sizeof a);
  const int err = snap_do(v, op, a);
  if (err) return reply_err(req, err), true;
  return fuse_reply_ioctl(req, 0, nullptr, 0), true;
}

// A request for a read-only view of a snapshot, asked of the live session's root. The
// directory must not lie on a file system of this server (the caller checks that: mounting
// there would need this very thread to answer the mount's path walk).
bool view_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned long request, const void* in_buf,
                size_t in_size) {
  if (request != velkfs_view_request()) return false;
  server* s = srv(req);
  // A view has a snap_xid, so this also keeps views from being asked for through another view.
  if (s->snap_xid != 0 || obj_of(ino) != VELK_ROOT_DIR_INO || in_size < sizeof(velkfs_view_arg))
    return fuse_reply_err(req, EINVAL), true;
  velkfs_view_arg a;
  memcpy(&a, in_buf, sizeof a);
  std::string name;
  if (!snap_name(a.name, &name)) return fuse_reply_err(req, EINVAL), true;
  const size_t dir_len = strnlen(a.dir, sizeof a.dir);
  // The path must be terminated within its field and be absolute, because the server's working
  // directory need not be the caller's.
  if (dir_len == 0 || dir_len >= sizeof a.dir || a.dir[0] != '/')
    return fuse_reply_err(req, EINVAL), true;
  if (g_views.size() >= kMaxViews) return fuse_reply_err(req, EBUSY), true;
  jobj_snap_metadata* sm = nullptr;
  int err = fs_lookup_snapshot_metadata_by_name(s->v, name.c_str(), name.size(), &sm);
  if (err) return reply_err(req, err), true;
  const uint64_t x = sm->obj_id;
  jobj_free(sm);
  auto slot = std::make_unique<session_slot>();
  slot->s = std::make_unique<server>();
  slot->s->v = s->v;
  // The view is read-only by its own setting, since the volume it shares with the live session may
  // be writable.
  slot->s->cfg.readonly = true;
  slot->s->cfg.ignore_owners = (a.flags & ORV_MNT_IGNORE_OWNERSHIP) != 0;
  slot->s->cfg.owner_uid = a.uid;
  slot->s->cfg.owner_gid = a.gid;
  slot->s->type_name = "velk";
  slot->s->device = name + "@" + s->device;
  slot->s->snap_xid = x;
  // libfuse keeps the raw pointer to the server. The server sits on the heap behind a unique_ptr,
  // so moving the slot into g_views leaves that address unchanged.
  slot->se = new_session(slot->s.get(), a.dir, slot->s->device.c_str(), &err);
  if (!slot->se) return reply_err(req, err), true;
  g_views.push_back(std::move(slot));
  return fuse_reply_ioctl(req, 0, nullptr, 0), true;
}

// File-system control requests, in their Linux form (the request word's group, number and
// size; the kernel moves the argument both ways).
void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*,
              unsigned flags, const void* in_buf, size_t in_size, size_t out_size) {
  velk_t* v = srv(req)->v;
  // The request came from a 32-bit program on a 64-bit kernel, where argument layouts may differ.
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  const unsigned long request = cmd;
  // These two send their own replies when they recognize the request, so control must leave at
  // once on true.
  if (snap_ioctl(req, ino, request, in_buf, in_size, out_size)) return;
  if (view_ioctl(req, ino, request, in_buf, in_size)) return;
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
    // The answer is three 64-bit words, hence 24 bytes.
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
    // The argument is a field of 16 bytes. At most 15 are taken, so a field without a terminator
    // is still read within bounds.
    srv(req)->type_name.assign(name, strnlen(name, 15));
    return (void)fuse_reply_ioctl(req, 0, nullptr, 0);
  }
  // A revert request carries only a zero word, never a snapshot: it is refused (snapshots are
  // reverted with the snapshot tool). The crypto switch is not served.
  if (request == orv_fsctl_linux_request(VELK_FSCTL_REVERT_TO_SNAPSHOT) ||
      request == orv_fsctl_linux_request(VELK_FSCTL_SWITCH_CRYPTO))
    return reply_err(req, ORV_ENOTSUP);
  // ENOTTY is the customary answer to an ioctl that a file system doesn't know.
  fuse_reply_err(req, ENOTTY);
}

fuse_lowlevel_ops make_ops() {
  fuse_lowlevel_ops o{};
  o.lookup = op_lookup;
  o.getattr = op_getattr;
  o.setattr = op_setattr;
  o.readlink = op_readlink;
  o.mknod = op_mknod;
  o.mkdir = op_mkdir;
  o.unlink = op_unlink;
  o.rmdir = op_rmdir;
  o.symlink = op_symlink;
  o.rename = op_rename;
  o.link = op_link;
  o.open = op_open;
  o.read = op_read;
  o.write = op_write;
  o.flush = op_flush;
  o.release = op_release;
  o.fsync = op_fsync;
  o.opendir = op_opendir;
  o.readdir = op_readdir;
  o.releasedir = op_releasedir;
  o.statfs = op_statfs;
  o.setxattr = op_setxattr;
  o.getxattr = op_getxattr;
  o.listxattr = op_listxattr;
  o.removexattr = op_removexattr;
  o.create = op_create;
  o.ioctl = op_ioctl;
  return o;
}

// "/dev/diskNsM" split into the container's path and the slot (M-1); false for other names.
// The container is a whole disk ("/dev/diskN") or a partition of one ("/dev/diskNsK", whose
// volumes are "/dev/diskNsKsM").
bool split_volume(const std::string& dev, std::string* container, uint32_t* slot) {
  size_t k = dev.size();
  while (k > 0 && dev[k - 1] >= '0' && dev[k - 1] <= '9') k--;
  // Refuses a name that has no digits at the end or no 's' before them: in "/dev/disk2" the digits
  // follow 'k', so it is not a volume.
  if (k == dev.size() || k < 2 || dev[k - 1] != 's') return false;
  const size_t sdigits = dev.size() - k;
  const size_t base_end = k - 1;
  // The base ends in "diskN", or in "diskNsK" for a partition.
  auto disk_at_end = [&](size_t end) {
    size_t j = end;
    while (j > 0 && dev[j - 1] >= '0' && dev[j - 1] <= '9') j--;
    // There must be at least one digit before end, with "disk" directly in front of the digits.
    return j != end && j >= 4 && dev.compare(j - 4, 4, "disk") == 0;
  };
  size_t p = base_end;
  while (p > 0 && dev[p - 1] >= '0' && dev[p - 1] <= '9') p--;
  // For "/dev/disk2s1s3" the base is "/dev/disk2s1": the part before its last 's' ends in "disk2",
  // so it is a partition, and the slot is 2. For "/dev/disk2s1" the base already ends in "disk2",
  // and the slot is 0.
  const bool partition = p != base_end && p >= 2 && dev[p - 1] == 's' && disk_at_end(p - 1);
  // At most three digits are accepted for the volume, which also keeps the conversion below from
  // overflowing.
  if (sdigits > 3 || !(disk_at_end(base_end) || partition)) return false;
  const std::string base = dev.substr(0, base_end);
  const unsigned long m = strtoul(dev.c_str() + k, nullptr, 10);
  // Volumes are numbered from 1; with 0, the subtraction for the slot would wrap.
  if (m == 0) return false;
  *container = base;
  *slot = static_cast<uint32_t>(m - 1);
  return true;
}

}  // namespace

namespace {

// The server holds an exclusive lock on the container's file while it runs: a second mount
// of the same container is refused (16), and whoever unmounted can wait for the lock to
// know that the volume has been written back. A container in a partition locks its whole
// disk's file (so one container per disk is served at a time).
int lock_container(const std::string& path, int* lock_fd) {
  std::string file = path;
  uint64_t start = 0, length = 0;
  // When path isn't a partition, file is set back to path in case the call changed it.
  if (orv::media::LocatePartitionNode(path, &file, &start, &length) != 0) file = path;
  const int fd = orv_open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  // LOCK_NB makes a container in use fail at once instead of waiting. The lock lasts until the
  // descriptor is closed.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The error is taken before close, which may change errno.
    const int e = errno == EWOULDBLOCK ? ORV_EBUSY : orv_errno();
    close(fd);
    return e;
  }
  *lock_fd = fd;
  return 0;
}

}  // namespace

namespace {
int open_volume_once(const char* device, bool readonly, velk_t** out, int* lock_fd) {
  *out = nullptr;
  *lock_fd = -1;
  std::string dev = device, container;
  uint32_t slot = 0;
  struct stat st{};
  const bool exists = stat(orv::path(dev).c_str(), &st) == 0;
  // A name that exists is opened as it stands. Otherwise it is read as container and slot: if
  // "/dev/disk2s3" is no file, "/dev/disk2" is opened and slot 2 used. A name that can't be split
  // also goes the first way, so that the error comes from opening it.
  if (exists || !split_volume(dev, &container, &slot)) {
    // The lock is taken before the mount, so a second server is turned away before it touches the
    // container. If a later step fails, the descriptor stays in *lock_fd and is not closed here.
    int err = lock_container(dev, lock_fd);
    if (err) return err;
    err = nx_velk_mount_with_options(device, readonly ? "ro" : "", out);
    if (!err && !readonly) cleanup_purgatory_dir(*out);
    return err;
  }
  nx_mount_options nmo;
  velk_mount_options vmo;
  nx_mount_options_parse(nullptr, &nmo);
  velk_mount_options_parse(nullptr, &vmo);
  if (readonly) {
    nmo.mount_flags |= NX_MNT_RDONLY;
    vmo.mount_flags |= NX_MNT_RDONLY;
  }
  int err = lock_container(container, lock_fd);
  if (err) return err;
  nx_t* nx = nullptr;
  err = nx_mount(container.c_str(), &nmo, &nx);
  if (err) return err;
  const uint32_t max = std::min<uint32_t>(nx->nx_sb->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
  // A slot past the container's limit and an empty slot both give 0, reported as ORV_ENOENT.
  const uint64_t oid = slot < max ? nx->nx_sb->nx_fs_oid[slot] : 0;
  err = oid ? velk_mount(nx, oid, &vmo, out) : ORV_ENOENT;
  if (err) {
    // The container was mounted just to reach this volume. The flag has to be set before
    // nx_unmount for the unmount to see it.
    nx->nx_readonly = 1;
    nx_unmount(nx);
    return err;
  }
  if (!readonly) cleanup_purgatory_dir(*out);
  return 0;
}
}  // namespace

int velkfs_open_volume(const char* device, bool readonly, velk_t** out, int* lock_fd) {
  int err = open_volume_once(device, readonly, out, lock_fd);
  // A read-only open leaves a pending revert in place, since carrying it out changes the volume.
  if (err || readonly || (*out)->sb->velk_revert_to_xid == 0) return err;
  // A revert asked for while the volume was mounted takes place now: the volume goes back to
  // the snapshot, the request is cleared, and the volume is mounted afresh (what was cached of
  // the discarded state goes with the old mount).
  velk_t* v = *out;
  err = fs_revert_to_snapshot(v, v->sb->velk_revert_to_xid);
  if (err == ORV_ENOENT) err = 0;  // the snapshot is gone: only the request is dropped
  // The request is cleared only after the revert has succeeded or its snapshot was found missing;
  // after any other error it stays recorded for the next open.
  if (!err) err = set_revert_target(v, 0, 0);
  // The unmount precedes the release of the lock, as others take a free lock to mean that the
  // volume has been written back.
  nx_velk_unmount(v);
  *out = nullptr;
  // The second open takes the lock on a new descriptor. flock treats that as a different holder
  // even within one process, so with this descriptor still open the reopening would fail with
  // ORV_EBUSY.
  close(*lock_fd);
  *lock_fd = -1;
  if (err) return err;
  return open_volume_once(device, readonly, out, lock_fd);
}

namespace {

fuse_session* new_session(server* s, const char* host_dir, const char* fsname, int* err) {
  // With default_permissions the kernel checks modes and owners before it sends a request, which
  // is why the handlers make no access checks of their own.
  std::string opts = "default_permissions,subtype=velk,fsname=";
  for (const char* p = fsname; *p; p++) {
    // A comma separates mount options, so one inside the name is escaped: "a,b" is passed as
    // "a\,b", and a backslash is doubled. Snapshot names end up here as part of a view's name.
    if (*p == ',' || *p == '\\') opts.push_back('\\');
    opts.push_back(*p);
  }
  if (s->cfg.readonly) opts += ",ro";
  std::vector<std::string> words = {"velkfs", "-o", opts};
  std::vector<char*> argv;
  // The pointers go into the strings of words, which must not be changed or resized until
  // fuse_session_new has returned.
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  // One table serves all sessions; what tells them apart is the server pointer s, which must
  // outlive the session.
  static const fuse_lowlevel_ops ops = make_ops();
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
  // An interrupted or empty receive isn't the end of the session; the caller simply polls again.
  if (r == -EINTR || r == -EAGAIN) return true;
  // A receive of 0 means the directory was unmounted, an ordinary end that leaves *result alone; a
  // negative value is a Linux error.
  if (r < 0) *result = r;
  if (r <= 0 || fuse_session_exited(slot->se)) return false;
  velk_t* v = slot->s->v;
  // Reads made by this request are taken at the view's transaction. It is set back to 0 right
  // after, because the live session uses the same volume and would otherwise read the past.
  v->read_xid = slot->s->snap_xid;
  fuse_session_process_buf(slot->se, &slot->buf);
  v->read_xid = 0;
  return !fuse_session_exited(slot->se);
}

void end_session(session_slot* slot) {
  // The mount goes first, then the session, then the buffer. Clearing the fields keeps the slot
  // from pointing at freed memory.
  fuse_session_unmount(slot->se);
  fuse_session_destroy(slot->se);
  free(slot->buf.mem);
  slot->buf.mem = nullptr;
  slot->se = nullptr;
}

}  // namespace

int velkfs_serve(velk_t* v, const char* host_dir, const char* fsname, const velkfs_config& cfg,
                 void (*ready)(void* ctx, int err), void* ctx) {
  session_slot live;
  live.s = std::make_unique<server>();
  live.s->v = v;
  live.s->cfg = cfg;
  live.s->type_name = "velk";
  live.s->device = fsname;
  int err = 0;
  live.se = new_session(live.s.get(), host_dir, fsname, &err);
  if (!live.se) {
    // ready is called once on either path, so whoever waits for the mount gets an answer.
    ready(ctx, err);
    return err;
  }
  ready(ctx, 0);
  int result = 0;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    // Position 0 is the live session and position k is g_views[k - 1]. The list is built anew each
    // round because views come and go.
    fds.push_back({fuse_session_fd(live.se), POLLIN, 0});
    for (const auto& w : g_views) fds.push_back({fuse_session_fd(w->se), POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      // A signal interrupts poll without anything being wrong, so the round is started again.
      if (errno == EINTR) continue;
      result = -errno;
      break;
    }
    // Views first: a view mounted by the live session's request joins the next round.
    const size_t views = fds.size() - 1;
    // Counting down lets an ended view be erased without shifting those still to be visited, whose
    // positions in fds must go on matching g_views.
    for (size_t k = views; k > 0; k--) {
      if (!fds[k].revents) continue;
      // An error in a view ends that view alone and isn't part of the server's result.
      int ignored = 0;
      if (!serve_one(g_views[k - 1].get(), &ignored)) {
        end_session(g_views[k - 1].get());
        g_views.erase(g_views.begin() + static_cast<std::ptrdiff_t>(k - 1));
      }
    }
    // The live session comes last, since a request to it can add to g_views, and its end stops the
    // loop.
    if (fds[0].revents && !serve_one(&live, &result)) break;
  }
  // Views of the volume end with it.
  for (auto& w : g_views) end_session(w.get());
  g_views.clear();
  end_session(&live);
  return result < 0 ? orv_from_errno(-result) : 0;
}
