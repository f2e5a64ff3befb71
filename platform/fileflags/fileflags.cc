#include "platform/fileflags/fileflags.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "platform/base/sysroot.h"

namespace {

int decode(const uint8_t* b, ssize_t n, uint32_t* flags) {
  if (n != 4) {
    errno = EIO;
    return -1;
  }
  *flags = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return 0;
}

void encode(uint32_t v, uint8_t* b) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool absent(int e) { return e == ENODATA; }

}  // namespace

extern "C" {

int orv_getflags(const char* path, uint32_t* flags) {
  if (!path || !flags) {
    errno = EINVAL;
    return -1;
  }
  const std::string p = orv::path(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return -1;
  *flags = 0;
  if (S_ISLNK(st.st_mode)) return 0;
  uint8_t b[8];
  const ssize_t n = lgetxattr(p.c_str(), ORV_FILEFLAGS_XATTR, b, sizeof b);
  if (n < 0) return absent(errno) ? 0 : -1;
  return decode(b, n, flags);
}

int orv_fgetflags(int fd, uint32_t* flags) {
  if (!flags) {
    errno = EINVAL;
    return -1;
  }
  uint8_t b[8];
  const ssize_t n = fgetxattr(fd, ORV_FILEFLAGS_XATTR, b, sizeof b);
  *flags = 0;
  if (n < 0) return absent(errno) ? 0 : -1;
  return decode(b, n, flags);
}

int orv_chflags(const char* path, uint32_t flags) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  const std::string p = orv::path(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    if (flags == 0) return 0;
    errno = ENOTSUP;
    return -1;
  }
  if (flags == 0) {
    if (lremovexattr(p.c_str(), ORV_FILEFLAGS_XATTR) != 0 && !absent(errno)) return -1;
    return 0;
  }
  uint8_t b[4];
  encode(flags, b);
  return lsetxattr(p.c_str(), ORV_FILEFLAGS_XATTR, b, sizeof b, 0);
}

int orv_fchflags(int fd, uint32_t flags) {
  if (flags == 0) {
    if (fremovexattr(fd, ORV_FILEFLAGS_XATTR) != 0 && !absent(errno)) return -1;
    return 0;
  }
  uint8_t b[4];
  encode(flags, b);
  return fsetxattr(fd, ORV_FILEFLAGS_XATTR, b, sizeof b, 0);
}

int orv_set_static_content(int fd, int /*on*/) {
  if (fcntl(fd, F_GETFD) < 0) return -1;
  return 0;
}

int orv_set_protection_class(int fd, int /*protection_class*/) {
  if (fcntl(fd, F_GETFD) < 0) return -1;
  return 0;
}

int orv_open_dprotected(const char* path, int flags, int /*protection_class*/, mode_t mode) {
  return orv_open(path, flags, mode);
}

}  // extern "C"
