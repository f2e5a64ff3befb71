// The crypto view of a container: a FUSE session whose root directory holds the container's
// two special files, "velk" (transfers under a volume's conversion context) and "nx"
// (everything else). Both are the whole device, byte for byte at its own offsets. "nx" is
// always the device as stored. "velk" goes through the key of the volume the last accepted
// context request named: a read deciphers and a write enciphers with AES-256-XTS, one data
// unit of the device block size at a time, the tweak the unit's number (byte position / unit
// size), the same cipher the volume layer uses for the volume's blocks, so that a block read
// through "velk" is what the volume holds. Without such a volume, or for a volume without a
// key (a plain one, one made without keys), "velk" is the device as stored. A view mounted
// read-only (a harvest) refuses writes; one mounted read-write (a conversion writes the blocks
// of encrypted volumes through it) writes through, uncached.
//
// A conversion-context request on either file or on the root directory (64 bytes: container
// UUID, volume UUID, container offset, key-locker range, and at byte 56 the finalize flag 0
// or 1 of a conversion or the value 2 of a plain switch, as velkattach -c with "update" sends
// it) names the volume whose context later transfers use. Its key comes from the registered
// key store (velk_keys.h); when the store cannot give it (the volume's key-encryption key
// erased, the wrapped key damaged) the request is refused with EACCES and the view keeps its
// previous context. Each one accepted is appended to "/velk-conv-ctx.log" of the device
// directory as one line of 128 hexadecimal digits (UUIDs and offsets, never key bytes), so
// that a later step can see what was announced. The key lives in the session's memory only
// (velk_keys.h: pages left out of core dumps) and is cleared when the session ends.
//
// The session holds a shared lock on the container's file: views may sit side by side, and
// a volume server (which holds the exclusive lock while it writes) can neither start nor
// run beside one.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container-tools/velkfs/server.h"
#include "container-tools/velkfs/velkfs.h"
#include "container/core/crypto_transform.h"
#include "container/volume/velk_keys.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace {

constexpr fuse_ino_t kVelkIno = 2, kNxIno = 3;
constexpr uint32_t kBlock = 4096;

struct view {
  int fd = -1;
  uint64_t size = 0;
  uint32_t unit = kBlock;  // the device block size: the cipher's data unit
  velkfs_config cfg{};
  uint8_t conv_uuid[16] = {};
  bool conv_set = false;
  crypto_hash_entry* key = nullptr;  // the named volume's key; null: "velk" as stored
  ~view() { velk_key_context_close(key); }
};

// Positional transfer of the whole range; 0 or the errno.
int io_all(bool write, int fd, char* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = write ? pwrite(fd, buf + done, n - done, static_cast<off_t>(off + done))
                            : pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EIO;
    done += static_cast<size_t>(r);
  }
  return 0;
}

// The end of the enciphered part of the device: its whole data units (a tail shorter than a
// unit holds no volume block and is passed as stored).
uint64_t keyed_end(const view* v) { return v->size - v->size % v->unit; }

// A transfer of "velk" through the volume's key, off and n within the device: whole units are
// read, deciphered, (for a write) patched with buf, enciphered and written back; the part past
// the last whole unit goes as stored. 0 or the errno.
int keyed_io(view* v, bool write, char* buf, size_t n, uint64_t off) {
  const uint64_t end = keyed_end(v);
  size_t head = n;
  if (off + n > end) head = off >= end ? 0 : static_cast<size_t>(end - off);
  if (head) {
    const uint64_t lo = off - off % v->unit;
    uint64_t hi = off + head;
    if (hi % v->unit) hi += v->unit - hi % v->unit;
    const size_t len = static_cast<size_t>(hi - lo);
    std::vector<char> stored(len), plain(len);
    const bool whole = write && lo == off && hi == off + head;
    int err = whole ? 0 : io_all(false, v->fd, stored.data(), len, lo);
    if (!err && !whole &&
        crypto_decrypt_data(v->key, v->unit, lo, v->unit, stored.data(), len, plain.data()) != 0)
      err = EIO;
    if (err) return err;
    if (!write) {
      memcpy(buf, plain.data() + (off - lo), head);
    } else {
      memcpy(plain.data() + (off - lo), buf, head);
      if (crypto_encrypt_data(v->key, v->unit, lo, v->unit, plain.data(), len, stored.data()) != 0)
        return EIO;
      if ((err = io_all(true, v->fd, stored.data(), len, lo))) return err;
    }
  }
  if (head < n) return io_all(write, v->fd, buf + head, n - head, off + head);
  return 0;
}

view* vw(fuse_req_t req) { return static_cast<view*>(fuse_req_userdata(req)); }

bool fill(const view* v, fuse_ino_t ino, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_uid = v->cfg.owner_uid;
  st->st_gid = v->cfg.owner_gid;
  st->st_blksize = kBlock;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | (v->cfg.readonly ? 0500 : 0700);
    st->st_nlink = 2;
    return true;
  }
  if (ino != kVelkIno && ino != kNxIno) return false;
  st->st_mode = S_IFREG | (v->cfg.readonly ? 0400 : 0600);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(v->size);
  st->st_blocks = static_cast<blkcnt_t>(v->size / 512);
  return true;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_ino_t ino = 0;
  if (parent == FUSE_ROOT_ID && strcmp(name, "velk") == 0) ino = kVelkIno;
  if (parent == FUSE_ROOT_ID && strcmp(name, "nx") == 0) ino = kNxIno;
  if (!ino) return (void)fuse_reply_err(req, ENOENT);
  fuse_entry_param e{};
  e.ino = ino;
  e.generation = 1;
  fill(vw(req), ino, &e.attr);
  e.attr_timeout = 1.0;
  e.entry_timeout = 1.0;
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (!fill(vw(req), ino, &st)) return (void)fuse_reply_err(req, ENOENT);
  fuse_reply_attr(req, &st, 1.0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino != kVelkIno && ino != kNxIno) return (void)fuse_reply_err(req, EISDIR);
  if (vw(req)->cfg.readonly && (fi->flags & O_ACCMODE) != O_RDONLY)
    return (void)fuse_reply_err(req, EROFS);
  fi->direct_io = 1;  // every descriptor of a conversion sees the device, never a cached copy
  fuse_reply_open(req, fi);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
              fuse_file_info*) {
  view* v = vw(req);
  if (ino != kVelkIno && ino != kNxIno) return (void)fuse_reply_err(req, EISDIR);
  if (v->cfg.readonly) return (void)fuse_reply_err(req, EROFS);
  if (off < 0 || static_cast<uint64_t>(off) > v->size ||
      size > v->size - static_cast<uint64_t>(off))
    return (void)fuse_reply_err(req, ENOSPC);
  if (ino == kVelkIno && v->key) {
    const int err = keyed_io(v, true, const_cast<char*>(buf), size, static_cast<uint64_t>(off));
    if (err) return (void)fuse_reply_err(req, err);
    return (void)fuse_reply_write(req, size);
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t r = pwrite(v->fd, buf + done, size - done, off + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return (void)fuse_reply_err(req, errno);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  fuse_reply_write(req, done);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  fuse_reply_err(req, fdatasync(vw(req)->fd) == 0 ? 0 : errno);
}

// One accepted conversion context, as a line of hexadecimal digits.
void record_ctx(const uint8_t* rec) {
  char line[130];
  for (int i = 0; i < 64; i++) snprintf(line + 2 * i, 3, "%02x", rec[i]);
  line[128] = '\n';
  const int fd =
      orv_open("/velk-conv-ctx.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t r;
  do r = write(fd, line, 129);
  while (r < 0 && errno == EINTR);
  close(fd);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  view* v = vw(req);
  if (ino != kVelkIno && ino != kNxIno) return (void)fuse_reply_err(req, EISDIR);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  const uint64_t o = static_cast<uint64_t>(off);
  if (o >= v->size) return (void)fuse_reply_buf(req, nullptr, 0);
  const size_t n = static_cast<size_t>(std::min<uint64_t>({size, v->size - o, 16u << 20}));
  std::vector<char> buf(n);
  if (ino == kVelkIno && v->key) {
    const int err = keyed_io(v, false, buf.data(), n, o);
    if (err) return (void)fuse_reply_err(req, err);
    return (void)fuse_reply_buf(req, buf.data(), n);
  }
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(v->fd, buf.data() + got, n - got, static_cast<off_t>(o + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return (void)fuse_reply_err(req, errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  fuse_reply_buf(req, buf.data(), got);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  const struct {
    const char* name;
    fuse_ino_t ino;
    mode_t mode;
  } entries[] = {{".", FUSE_ROOT_ID, S_IFDIR},
                 {"..", FUSE_ROOT_ID, S_IFDIR},
                 {"velk", kVelkIno, S_IFREG},
                 {"nx", kNxIno, S_IFREG}};
  std::vector<char> buf(size);
  size_t used = 0;
  for (size_t k = off < 0 ? 4 : static_cast<size_t>(off); k < 4; k++) {
    struct stat st {};
    st.st_ino = entries[k].ino;
    st.st_mode = entries[k].mode;
    const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[k].name, &st,
                                       static_cast<off_t>(k + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs s {};
  // The block size a program that opens the view as its device takes for its transfers.
  s.f_bsize = vw(req)->unit;
  s.f_frsize = vw(req)->unit;
  s.f_blocks = vw(req)->size / vw(req)->unit;
  s.f_namemax = 255;
  fuse_reply_statfs(req, &s);
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*,
              unsigned flags, const void* in_buf, size_t in_size, size_t) {
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  if (static_cast<unsigned long>(cmd) != orv_fsctl_linux_request(VELK_FSCTL_SWITCH_CRYPTO))
    return (void)fuse_reply_err(req, ENOTTY);
  if (ino != kVelkIno && ino != kNxIno && ino != FUSE_ROOT_ID)
    return (void)fuse_reply_err(req, EINVAL);
  if (in_size < 64) return (void)fuse_reply_err(req, EINVAL);
  const auto* rec = static_cast<const uint8_t*>(in_buf);
  uint32_t word = 0;
  memcpy(&word, rec + 56, 4);
  if (word > 2) return (void)fuse_reply_err(req, EINVAL);
  view* v = vw(req);
  // The named volume's key: none recorded (a plain volume, one made without keys) leaves
  // "velk" as stored; one that cannot be had refuses the request.
  crypto_hash_entry* key = nullptr;
  const int kerr = velk_key_context_open_uuid(rec + 16, &key);
  if (kerr && kerr != ORV_ENOENT) return (void)fuse_reply_err(req, EACCES);
  velk_key_context_close(v->key);
  v->key = key;
  memcpy(v->conv_uuid, rec + 16, 16);
  v->conv_set = true;
  record_ctx(rec);
  fuse_reply_ioctl(req, 0, nullptr, 0);
}

fuse_lowlevel_ops make_view_ops() {
  fuse_lowlevel_ops o{};
  o.lookup = op_lookup;
  o.getattr = op_getattr;
  o.open = op_open;
  o.read = op_read;
  o.write = op_write;
  o.fsync = op_fsync;
  o.readdir = op_readdir;
  o.statfs = op_statfs;
  o.ioctl = op_ioctl;
  return o;
}

// The size of a device or image file.
int device_size(int fd, uint64_t* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return orv_errno();
  if (S_ISBLK(st.st_mode)) {
    uint64_t n = 0;
    if (ioctl(fd, BLKGETSIZE64, &n) != 0) return orv_errno();
    *out = n;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return ORV_ENODEV;
  *out = static_cast<uint64_t>(st.st_size);
  return 0;
}

// The device's block size as the raw device layer takes it for a program that opens this
// device (its sector size, else its file system's block size): the cipher's data unit.
uint32_t device_unit(int fd) {
  int ssz = 0;
  if (ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) return static_cast<uint32_t>(ssz);
  struct statfs sfs {};
  if (fstatfs(fd, &sfs) == 0 && sfs.f_bsize > 0) return static_cast<uint32_t>(sfs.f_bsize);
  return kBlock;
}

}  // namespace

int velkfs_open_crypto_view(const char* device, bool readonly, int* fd_out) {
  const int fd = orv_open(device, (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int e = errno == EWOULDBLOCK ? ORV_EBUSY : orv_errno();
    close(fd);
    return e;
  }
  uint64_t size = 0;
  const int err = device_size(fd, &size);
  if (err) {
    close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

int velkfs_serve_crypto_view(int fd, const char* host_dir, const char* fsname,
                             const velkfs_config& cfg, void (*ready)(void* ctx, int err),
                             void* ctx) {
  view v;
  v.fd = fd;
  v.cfg = cfg;
  int err = device_size(fd, &v.size);
  if (err) {
    ready(ctx, err);
    return err;
  }
  // The data unit of the volume layer's cipher on this device: its block size.
  v.unit = device_unit(fd);
  if (v.unit < 512 || v.unit > 65536 || (v.unit & (v.unit - 1))) v.unit = kBlock;
  std::string opts = cfg.readonly ? "default_permissions,subtype=velk,ro,fsname="
                                  : "default_permissions,subtype=velk,fsname=";
  for (const char* p = fsname; *p; p++) {
    if (*p == ',' || *p == '\\') opts.push_back('\\');
    opts.push_back(*p);
  }
  if (cfg.allow_other) opts += ",allow_other";
  std::vector<std::string> words = {"velkfs", "-o", opts};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_lowlevel_ops ops = make_view_ops();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &v);
  if (!se) {
    ready(ctx, ORV_EINVAL);
    return ORV_EINVAL;
  }
  if (fuse_session_mount(se, host_dir) != 0) {
    fuse_session_destroy(se);
    ready(ctx, ORV_EPERM);
    return ORV_EPERM;
  }
  ready(ctx, 0);
  const int r = fuse_session_loop(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  if (!cfg.readonly) fdatasync(fd);
  return r < 0 ? orv_from_errno(-r) : 0;
}
