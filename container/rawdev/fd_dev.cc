// The raw device layer over file descriptors.
#include "container/rawdev/fd_dev.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "container/core/acct_mem.h"
#include "container/core/crypto_transform.h"
#include "container/core/dev_features.h"
#include "container/core/nxlog.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"

namespace {

constexpr size_t kDirPathMax = 1024;

fd_dev_t* fdh(dev_handle_t* d) { return reinterpret_cast<fd_dev_t*>(d); }

// Opens a path of the system through the device directory.
int open_path(const char* path, int oflags, int* out_fd) {
  char host[PATH_MAX];
  int err = orv_path_buf(path, host, sizeof host);
  if (err) return err;
  int fd = open(host, oflags);
  if (fd < 0) return orv_errno();
  *out_fd = fd;
  return 0;
}

// Positional transfer of len bytes; 0, 5 when it ends early, else the system error.
int transfer(bool write, int fd, void* buf, size_t len, uint64_t off) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write ? pwrite(fd, p + done, len - done, (off_t)(off + done))
                      : pread(fd, p + done, len - done, (off_t)(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv_errno();
    }
    if (n == 0) return ORV_EIO;
    done += (size_t)n;
  }
  return 0;
}

// The checked byte extent of a transfer of count blocks at addr.
int extent(fd_dev_t* h, uint64_t addr, uint32_t count, uint64_t* off, size_t* len) {
  if (!dev_range_ok(h->fd_block_count, addr, count)) return ORV_ENXIO;
  uint64_t bytes = (uint64_t)count * h->fd_block_size;
  if (bytes > SIZE_MAX || addr > (uint64_t)INT64_MAX / (h->fd_block_size ? h->fd_block_size : 1))
    return ORV_ENXIO;
  *off = h->fd_offset + addr * h->fd_block_size;
  *len = (size_t)bytes;
  return 0;
}

void close_quietly(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" {

const dev_ops fd_dev_ops = {
    fd_dev_block_size,
    fd_dev_block_count,
    fd_dev_get_features,
    fd_dev_read,
    fd_dev_write,
    fd_dev_barrier,
    fd_dev_trim,
    nullptr,
    fd_dev_trim_flush,
    fd_dev_close,
    fd_dev_phys_block_size,
    fd_dev_set_block_size,
    fd_dev_is_writable,
    fd_dev_is_external,
    fd_dev_reserved_op,
};

uint32_t rg_get_device_block_size(int fd) {
  int ssz = 0;
  if (ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) return (uint32_t)ssz;
  struct statfs sfs;
  if (fstatfs(fd, &sfs) == 0 && sfs.f_bsize > 0) return (uint32_t)sfs.f_bsize;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_blksize > 0) return (uint32_t)st.st_blksize;
  NXLOG_ERROR("can't get the device block size (%s). assuming 512\n", orv_strerror(orv_errno()));
  return 512;
}

int fd_dev_open(const char* path, int oflags, dev_handle_t** out) {
  if (!out) return ORV_EINVAL;
  *out = nullptr;
  if (!path) return ORV_EINVAL;
  auto* h = static_cast<fd_dev_t*>(acct_calloc(1, sizeof(fd_dev_t)));
  if (!h) return ORV_ENOMEM;
  h->fd_head.dh_fd = -1;
  h->fd_head.dh_fd2 = -1;
  h->fd_head.dh_ops = &fd_dev_ops;

  int fd = -1;
  int err = open_path(path, oflags, &fd);
  uint64_t part_offset = 0, part_length = 0;
  bool partition = false;
  if (err == ORV_ENOENT) {
    std::string disk;
    if (orv::media::LocatePartitionNode(path, &disk, &part_offset, &part_length) == 0 &&
        open_path(disk.c_str(), oflags, &fd) == 0) {
      partition = true;
      err = 0;
    }
  }
  // A directory cannot be opened for writing; it is only looked into, so open it for
  // reading to find the directory form.
  if (err == ORV_EISDIR) err = open_path(path, O_RDONLY | O_DIRECTORY, &fd);
  if (err) {
    acct_free(h, sizeof *h);
    return err;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    // Each entry's path must fit a buffer of kDirPathMax bytes; a longer one is an error.
    std::string velk_path = std::string(path) + "/velk", nx_path = std::string(path) + "/nx";
    int vfd = -1, nfd = -1;
    int first = velk_path.size() >= kDirPathMax ? ORV_ENAMETOOLONG
                                                : open_path(velk_path.c_str(), oflags, &vfd);
    int second =
        nx_path.size() >= kDirPathMax ? ORV_ENAMETOOLONG : open_path(nx_path.c_str(), oflags, &nfd);
    if (first || second) {
      err = first ? first : second;
      close_quietly(vfd);
      close_quietly(nfd);
      NXLOG_ERROR("failed to open velk/nx special devices (%s/%s).  err %d (%s)\n",
                  velk_path.c_str(), nx_path.c_str(), err, orv_strerror(err));
      acct_free(h, sizeof *h);
      return err;
    }
    NXLOG_INFO("Using %s and %s for device-io.\n", velk_path.c_str(), nx_path.c_str());
    h->fd_head.dh_fd = nfd;
    h->fd_head.dh_fd2 = vfd;
  } else {
    h->fd_head.dh_fd = fd;
  }
  int main_fd = h->fd_head.dh_fd;

  h->fd_dev_block_size = rg_get_device_block_size(main_fd);
  h->fd_block_size = h->fd_dev_block_size;

  uint64_t bytes = 0;
  if (partition) {
    h->fd_offset = part_offset;
    h->fd_block_count = part_length / h->fd_dev_block_size;
  } else if (ioctl(main_fd, BLKGETSIZE64, &bytes) == 0) {
    h->fd_block_count = bytes / h->fd_dev_block_size;
  } else if (fstat(main_fd, &st) == 0) {
    int64_t bs = (int64_t)rg_get_device_block_size(main_fd);
    h->fd_block_count = (uint64_t)((int64_t)st.st_size / bs);
  } else {
    NXLOG_ERROR("can't get block count (%s)\n", orv_strerror(orv_errno()));
    h->fd_block_count = 0;
  }

  rg_get_device_features(main_fd, &h->fd_features, &h->fd_writable, &h->fd_external);
  h->fd_reserved = 0;
  *out = &h->fd_head;
  return 0;
}

uint32_t fd_dev_block_size(dev_handle_t* d) { return fdh(d)->fd_block_size; }
uint64_t fd_dev_block_count(dev_handle_t* d) { return fdh(d)->fd_block_count; }
uint32_t fd_dev_phys_block_size(dev_handle_t* d) { return fdh(d)->fd_dev_block_size; }
uint32_t fd_dev_is_writable(dev_handle_t* d) { return fdh(d)->fd_writable ? 1 : 0; }
uint32_t fd_dev_is_external(dev_handle_t* d) { return fdh(d)->fd_external ? 1 : 0; }
uint32_t fd_dev_reserved_op(dev_handle_t* d) { return fdh(d)->fd_reserved; }

int fd_dev_get_features(dev_handle_t* d, uint32_t* features, uint32_t* writable,
                        uint32_t* external) {
  fd_dev_t* h = fdh(d);
  if (features) *features = h->fd_features;
  if (writable) *writable = h->fd_writable;
  if (external) *external = h->fd_external;
  return 0;
}

int fd_dev_read(dev_handle_t* d, uint64_t addr, uint32_t count, void* buf,
                struct crypto_hash_entry* crypto) {
  fd_dev_t* h = fdh(d);
  uint64_t off;
  size_t len;
  int err = extent(h, addr, count, &off, &len);
  if (err) return err;
  if (!crypto) return transfer(false, h->fd_head.dh_fd, buf, len, off);
  void* tmp = acct_malloc(len ? len : 1);
  if (!tmp) return ORV_ENOMEM;
  int fd = h->fd_head.dh_fd2 != -1 ? h->fd_head.dh_fd2 : h->fd_head.dh_fd;
  err = transfer(false, fd, tmp, len, off);
  // The cipher's unit is the device block; its position the byte offset in the container,
  // so that every device block of the container has a tweak of its own.
  if (!err && len) {
    uint32_t dbs = h->fd_dev_block_size;
    err = crypto_decrypt_data(crypto, dbs, addr * h->fd_block_size, dbs, tmp, len, buf);
  }
  acct_free(tmp, len ? len : 1);
  return err;
}

int fd_dev_write(dev_handle_t* d, uint64_t addr, uint32_t count, const void* buf,
                 struct crypto_hash_entry* crypto) {
  fd_dev_t* h = fdh(d);
  uint64_t off;
  size_t len;
  int err = extent(h, addr, count, &off, &len);
  if (err) return err;
  if (!crypto) return transfer(true, h->fd_head.dh_fd, const_cast<void*>(buf), len, off);
  void* tmp = acct_malloc(len ? len : 1);
  if (!tmp) return ORV_ENOMEM;
  uint32_t dbs = h->fd_dev_block_size;
  err = crypto_encrypt_data(crypto, dbs, addr * h->fd_block_size, dbs, buf, len, tmp);
  int fd = h->fd_head.dh_fd2 != -1 ? h->fd_head.dh_fd2 : h->fd_head.dh_fd;
  if (!err) err = transfer(true, fd, tmp, len, off);
  acct_free(tmp, len ? len : 1);
  return err;
}

int fd_dev_barrier(dev_handle_t* d, uint32_t full) {
  fd_dev_t* h = fdh(d);
  bool ordering = full == 0 && (h->fd_features & DEV_FEATURE_BARRIER);
  int err = 0;
  // Transfers with a crypto context went through the volume descriptor: sync it too.
  for (int fd : {h->fd_head.dh_fd2, h->fd_head.dh_fd}) {
    if (fd == -1) continue;
    if ((ordering ? fdatasync(fd) : fsync(fd)) != 0) err = orv_errno();
  }
  return err;
}

int fd_dev_trim(dev_handle_t*, uint64_t, uint64_t) { return 0; }
int fd_dev_trim_flush(dev_handle_t*) { return 0; }

int fd_dev_set_block_size(dev_handle_t* d, uint32_t size) {
  fd_dev_t* h = fdh(d);
  if (size == 0) return ORV_EINVAL;
  h->fd_block_count = ((uint64_t)h->fd_block_size * h->fd_block_count) / size;
  h->fd_block_size = size;
  return 0;
}

int fd_dev_close(dev_handle_t* d) {
  fd_dev_t* h = fdh(d);
  int err = 0;
  if (close(h->fd_head.dh_fd) != 0) err = orv_errno();
  if (h->fd_head.dh_fd2 != -1 && close(h->fd_head.dh_fd2) != 0) err = orv_errno();
  acct_free(h, sizeof *h);
  return err;
}

void fd_dev_register(void) {
  static const dev_opener kOpener = {fd_dev_open};
  dev_opener_register(&kOpener);
}

}  // extern "C"
