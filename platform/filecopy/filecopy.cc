// The copy goes through a temporary file beside the target: data first, then owner, mode
// and attributes, a flush, the times last (nothing writes the file after them), and the
// rename.
#include "platform/filecopy/filecopy.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"

namespace {

constexpr size_t kChunk = 1 << 20;
// The largest attribute list and attribute value copied (Linux allows 64 KiB values).
constexpr size_t kMaxXattrList = 1 << 20;
constexpr size_t kMaxXattrValue = 1 << 16;

// Closes its descriptor when it goes out of scope, on early returns too. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool CopyData(int in, int out) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      // write may take less than it was given: if 600000 bytes of a full 1048576 byte chunk go
      // out, the next round offers the remaining 448576.
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno, so one is supplied for the caller; going on instead
        // could loop forever.
        if (w == 0) errno = EIO;
        return false;
      }
      done += w;
    }
  }
}

bool CopyXattrs(int in, int out) {
  ssize_t size = ::flistxattr(in, nullptr, 0);
  // A source file system without attributes counts as having nothing to copy.
  if (size < 0) return errno == ENOTSUP;
  if (size == 0) return true;
  if (static_cast<size_t>(size) > kMaxXattrList) {
    errno = E2BIG;
    return false;
  }
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(in, names.data(), names.size());
  if (size < 0) return false;
  std::vector<char> value(kMaxXattrValue);
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* name = names.data() + at;
    size_t len = ::strnlen(name, static_cast<size_t>(size) - at);
    // Names lie end to end, each closed by a NUL: for "user.a" and "user.b" the list is 14 bytes
    // and at goes 0, 7, 14.
    at += len + 1;
    if (len == 0) continue;
    ssize_t n = ::fgetxattr(in, name, value.data(), value.size());
    if (n < 0) return false;
    if (::fsetxattr(out, name, value.data(), static_cast<size_t>(n), 0) != 0) return false;
  }
  return true;
}

int Copy(const char* from, const char* to, uint32_t flags) {
  if (from == nullptr || to == nullptr || *to == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string source = orv::path(from);
  std::string target = orv::path(to);
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return -1;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  // In the target's own directory, so the rename stays within one file system and replaces the
  // target in one step. Until then an existing target is untouched. mkstemp writes the chosen name
  // back into temp.
  std::string temp = target + ".copyXXXXXX";
  Fd out(::mkstemp(temp.data()));
  if (out.get() < 0) return -1;
  bool ok = true;
  if (flags & ORV_COPYFILE_DATA) ok = CopyData(in.get(), out.get());
  // mkstemp creates the file with mode 0600, which stays without this flag. Changing the owner can
  // clear the set-user-ID and set-group-ID bits, so the mode has to be set after it.
  if (ok && (flags & ORV_COPYFILE_STAT))
    ok = ::fchown(out.get(), st.st_uid, st.st_gid) == 0 &&
         ::fchmod(out.get(), st.st_mode & 07777) == 0;
  if (ok && (flags & ORV_COPYFILE_XATTR)) ok = CopyXattrs(in.get(), out.get());
  // Flushed before the rename, so that the target name does not come to stand for data not yet
  // written out.
  if (ok) ok = ::fsync(out.get()) == 0;
  if (ok && (flags & ORV_COPYFILE_STAT)) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::futimens(out.get(), times) == 0;
  }
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    // unlink may overwrite errno, and the caller needs the error of the step that failed.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace

// C callers cannot take a C++ exception, so one thrown inside, such as a failed allocation,
// becomes -1 with ENOMEM.
extern "C" int orv_copyfile(const char* from, const char* to, uint32_t flags) {
  try {
    return Copy(from, to, flags);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}
