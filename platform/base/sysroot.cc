/*
 * Maps a device path to a host path by putting the directory in ORVANE_ROOT before it, and opens
 * or probes files through that mapping. The C functions that take a path refuse null before they
 * reach orv::path, since a string_view cannot be built from a null pointer. The folding works on
 * the text alone, without asking the file system.
 */
#include "platform/base/sysroot.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/errors.h"

extern "C" const char* orv_sysroot(void) {
  const char* r = getenv("ORVANE_ROOT");
  if (r == nullptr || *r == '\0') return nullptr;
  return r;
}

namespace orv {

namespace {

// Folds "." and "..", collapses slashes; ".." at the top stays at the top.
std::string Normalise(std::string_view p) {
  // Views into p, one for each component kept so far: for "/a/./b/../c" the list goes a; a, b; a;
  // a, c and comes out as "/a/c".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t j = i;
    while (j < p.size() && p[j] != '/') j++;
    std::string_view comp = p.substr(i, j - i);
    if (comp.empty() || comp == ".") {
      // nothing
    } else if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(comp);
    }
    i = j;
  }
  std::string out;
  for (auto c : parts) {
    out += '/';
    out += c;
  }
  // Keep a trailing slash: callers use it to mean "the directory".
  if (out.empty() || p.back() == '/') out.push_back('/');
  return out;
}

}  // namespace

std::string path(std::string_view p) {
  const char* root = orv_sysroot();
  if (root == nullptr || p.empty() || p[0] != '/') return std::string(p);
  // Trailing slashes go, so that "/tmp/dev1/" and "/mnt1" join as "/tmp/dev1/mnt1". A root of "/"
  // keeps its slash and yields the folded path alone.
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string n = Normalise(p);
  if (r == "/") return n;
  if (n == "/") return r;
  r.append(n);
  return r;
}

}  // namespace orv

extern "C" int orv_path_buf(const char* p, char* out, size_t outlen) {
  if (p == nullptr || out == nullptr || outlen == 0) return ORV_EINVAL;
  std::string s = orv::path(p);
  if (s.size() + 1 > outlen) {
    out[0] = '\0';
    return ORV_ENAMETOOLONG;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

extern "C" int orv_open(const char* p, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (p == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return open(orv::path(p).c_str(), flags, mode);
}

extern "C" FILE* orv_fopen(const char* p, const char* mode) {
  if (p == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(orv::path(p).c_str(), mode);
}

extern "C" int orv_fd_read_only(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    int ro = 0;
    return ioctl(fd, BLKROGET, &ro) == 0 && ro != 0;
  }
  // A descriptor open for writing settles the question. One open for reading says nothing about
  // the file's permissions, so access() asks through the /proc link; ENOENT, as when /proc is not
  // mounted, counts as not read-only.
  const int mode = fcntl(fd, F_GETFL);
  if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY) return 0;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return access(proc, W_OK) != 0 && errno != ENOENT;
}

extern "C" int orv_node_read_only(const char* path) {
  const int fd = orv_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int ro = orv_fd_read_only(fd);
  close(fd);
  return ro;
}
