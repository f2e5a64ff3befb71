// The crypto view of a container: a mount whose root holds the special files "velk" and "nx",
// both the whole device, byte for byte at the device's own offsets. A conversion writes the
// blocks that belong to encrypted volumes through it; no data is enciphered on this platform,
// so the view passes every transfer straight to the device.
//
// The view serves one control request, the conversion context (64 bytes in, the same word as
// the volumes' crypto switch): container UUID, volume UUID, container offset, key-locker range,
// finalize flag. Each one accepted is appended to "/velk-conv-ctx.log" of the device directory
// as one line of 128 hexadecimal digits, so that a later step can see what the conversion
// announced.
#define FUSE_USE_VERSION 35
#include "platform/velkfs/crypto_view.h"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/velkfs/velkfs.h"

namespace {

struct view {
  int fd;
  uint64_t size;
};

constexpr fuse_ino_t kVelk = 2, kNx = 3;

view* vw(fuse_req_t req) { return static_cast<view*>(fuse_req_userdata(req)); }

void fill(view* v, fuse_ino_t ino, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(v->size);
  }
  st->st_uid = getuid();
  st->st_gid = getgid();
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
  fuse_ino_t ino = 0;
  if (!strcmp(name, "velk")) ino = kVelk;
  if (!strcmp(name, "nx")) ino = kNx;
  if (!ino) return (void)fuse_reply_err(req, ENOENT);
  fuse_entry_param e{};
  e.ino = ino;
  fill(vw(req), ino, &e.attr);
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID && ino != kVelk && ino != kNx) return (void)fuse_reply_err(req, ENOENT);
  struct stat st;
  fill(vw(req), ino, &st);
  fuse_reply_attr(req, &st, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == FUSE_ROOT_ID) return (void)fuse_reply_err(req, EISDIR);
  fi->direct_io = 1;  // both descriptors of a conversion see the device, never a cached copy
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
  view* v = vw(req);
  if (off < 0 || static_cast<uint64_t>(off) >= v->size) return (void)fuse_reply_buf(req, nullptr, 0);
  size = static_cast<size_t>(std::min<uint64_t>(size, v->size - static_cast<uint64_t>(off)));
  std::vector<char> buf(size);
  const ssize_t n = pread(v->fd, buf.data(), size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
              fuse_file_info*) {
  view* v = vw(req);
  if (off < 0 || static_cast<uint64_t>(off) > v->size || size > v->size - static_cast<uint64_t>(off))
    return (void)fuse_reply_err(req, ENOSPC);
  const ssize_t n = pwrite(v->fd, buf, size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_write(req, static_cast<size_t>(n));
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  fuse_reply_err(req, fdatasync(vw(req)->fd) == 0 ? 0 : errno);
}
void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  static const char* kNames[] = {".", "..", "velk", "nx"};
  static const fuse_ino_t kInos[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kVelk, kNx};
  std::vector<char> buf(size);
  size_t used = 0;
  for (off_t i = off; i < 4; i++) {
    struct stat st {};
    st.st_ino = kInos[i];
    st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
    const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, kNames[i], &st, i + 1);
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void record_ctx(const uint8_t* rec) {
  char line[130];
  for (int i = 0; i < 64; i++) snprintf(line + 2 * i, 3, "%02x", rec[i]);
  line[128] = '\n';
  line[129] = 0;
  const int fd = orv_open("/velk-conv-ctx.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  if (write(fd, line, 129) != 129) {
  }
  close(fd);
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info*,
              unsigned flags, const void* in_buf, size_t in_size, size_t) {
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  if (ino != kVelk || cmd != orv_fsctl_linux_request(VELK_FSCTL_SWITCH_CRYPTO))
    return (void)fuse_reply_err(req, ENOTTY);
  if (in_size < 64) return (void)fuse_reply_err(req, EINVAL);
  record_ctx(static_cast<const uint8_t*>(in_buf));
  fuse_reply_ioctl(req, 0, nullptr, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs s {};
  s.f_bsize = s.f_frsize = 4096;
  s.f_blocks = vw(req)->size / 4096;
  s.f_namemax = 255;
  fuse_reply_statfs(req, &s);
}

}  // namespace

int velkfs_serve_crypto_view(const char* device, const char* host_dir, void (*ready)(void*, int),
                             void* ctx) {
  const int fd = orv_open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int e = orv_errno();
    ready(ctx, e);
    return e;
  }
  struct stat st {};
  uint64_t size = 0;
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
  } else {
    size = static_cast<uint64_t>(st.st_size);
  }
  view v{fd, size};
  std::string opts = "default_permissions,subtype=velk,fsname=";
  for (const char* p = device; *p; p++) {
    if (*p == ',' || *p == '\\') opts.push_back('\\');
    opts.push_back(*p);
  }
  std::vector<std::string> words = {"velkfs", "-o", opts};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_lowlevel_ops o{};
  o.lookup = op_lookup;
  o.getattr = op_getattr;
  o.open = op_open;
  o.read = op_read;
  o.write = op_write;
  o.flush = op_flush;
  o.release = op_release;
  o.fsync = op_fsync;
  o.readdir = op_readdir;
  o.statfs = op_statfs;
  o.ioctl = op_ioctl;
  fuse_session* se = fuse_session_new(&args, &o, sizeof o, &v);
  if (!se) {
    close(fd);
    ready(ctx, ORV_EINVAL);
    return ORV_EINVAL;
  }
  if (fuse_session_mount(se, host_dir) != 0) {
    fuse_session_destroy(se);
    close(fd);
    ready(ctx, ORV_EPERM);
    return ORV_EPERM;
  }
  ready(ctx, 0);
  const int r = fuse_session_loop(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  fdatasync(fd);
  close(fd);
  return r < 0 ? orv_from_errno(-r) : 0;
}
