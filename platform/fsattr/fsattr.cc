// Archive-form extended attributes and device numbers (see fsattr.h).
#include "platform/fsattr/fsattr.h"

#include <errno.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "platform/fileflags/fileflags.h"

namespace {

constexpr char kPrefix[] = "user.";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
// Bound on the raw listing of one file (the kernel's own limit is 64 KiB).
constexpr size_t kMaxListing = 65536;
constexpr size_t kSmallListing = 1024;

std::string hostName(const char* name) { return std::string(kPrefix) + name; }

// The archive-visible names of a raw listing made by `list` (path or descriptor).
template <typename List>
ssize_t archiveNames(List list, char* buf, size_t size) {
  // Most files have no or few attributes: a small listing first, since the kernel sets up a
  // buffer of the size offered on every call; the full bound only when that is too small.
  char small[kSmallListing];
  std::vector<char> large;
  char* raw = small;
  ssize_t n = list(small, sizeof small);
  if (n < 0 && errno == ERANGE) {
    large.resize(kMaxListing);
    raw = large.data();
    n = list(raw, large.size());
  }
  if (n < 0) {
    if (errno == ENOTSUP) return 0;
    return -1;
  }
  size_t used = 0;
  for (ssize_t i = 0; i < n;) {
    const char* name = raw + i;
    const size_t len = strnlen(name, static_cast<size_t>(n - i));
    i += static_cast<ssize_t>(len) + 1;
    if (len <= kPrefixLen || strncmp(name, kPrefix, kPrefixLen) != 0) continue;
    if (strncmp(name, ORV_FILEFLAGS_XATTR, len) == 0 && strlen(ORV_FILEFLAGS_XATTR) == len)
      continue;
    const size_t out = len - kPrefixLen + 1;
    if (size != 0) {
      if (used + out > size) {
        errno = ERANGE;
        return -1;
      }
      memcpy(buf + used, name + kPrefixLen, out - 1);
      buf[used + out - 1] = 0;
    }
    used += out;
  }
  return static_cast<ssize_t>(used);
}

}  // namespace

extern "C" {

ssize_t orv_xattr_list(const char* path, char* buf, size_t size) {
  return archiveNames([&](char* b, size_t n) { return llistxattr(path, b, n); }, buf, size);
}

ssize_t orv_xattr_flist(int fd, char* buf, size_t size) {
  return archiveNames([&](char* b, size_t n) { return flistxattr(fd, b, n); }, buf, size);
}

ssize_t orv_xattr_get(const char* path, const char* name, void* buf, size_t size) {
  return lgetxattr(path, hostName(name).c_str(), buf, size);
}

int orv_xattr_fset(int fd, const char* name, const void* value, size_t size) {
  return fsetxattr(fd, hostName(name).c_str(), value, size, 0);
}

ssize_t orv_xattr_fget(int fd, const char* name, void* buf, size_t size) {
  return fgetxattr(fd, hostName(name).c_str(), buf, size);
}

dev_t orv_dev_from_archive(uint32_t dev) { return makedev(dev >> 24, dev & 0xFFFFFFu); }

uint32_t orv_dev_to_archive(dev_t dev) {
  return (static_cast<uint32_t>(major(dev)) << 24) |
         (static_cast<uint32_t>(minor(dev)) & 0xFFFFFFu);
}

}  // extern "C"
