/*
 * Loads, changes and replaces dictionary files on disk. A change takes the lock, reads and parses
 * the current file, runs the callback on the mutable dictionary, then writes a temporary file and
 * renames it over the original; the lock is held throughout. Storing a whole dictionary is such a
 * change too, while loading reads without the lock and relies on the rename. Device paths are
 * resolved to host paths first, and an empty result is refused.
 */
#include "platform/devfile/devfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::devfile {
namespace {

// Reads the whole file; ORV_ENOENT when absent, ORV_EFTYPE when it is not a regular file.
// The open does not wait: a FIFO in its place is refused instead of blocking the caller.
int read_all(const std::string& host, std::string* out) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return orv_errno();
  struct stat st;
  // The check is made on the open descriptor, not the path, so it applies to the very file that is
  // read below.
  int e = fstat(fd, &st) != 0 ? orv_errno() : S_ISREG(st.st_mode) ? ORV_OK : ORV_EFTYPE;
  if (e != ORV_OK) {
    close(fd);
    return e;
  }
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is taken before close(), which may overwrite errno.
      int read_err = orv_errno();
      close(fd);
      return read_err;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ORV_OK;
}

// Bytes that do not parse and a root that is not a dictionary give the same error, and *out is
// then left alone. On success *out owns the new dictionary.
int parse(const std::string& bytes, bool make_mutable, yk::Ref<YkDictionaryRef>* out) {
  YkTypeRef v = YkPropertyListCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
      make_mutable ? kYkPropertyListMutableContainers : kYkPropertyListImmutable, nullptr, nullptr);
  if (!v || YkGetTypeID(v) != YkDictionaryGetTypeID()) {
    YkRelease(v);
    return ORV_EILSEQ;
  }
  *out = yk::adopt(static_cast<YkDictionaryRef>(v));
  return ORV_OK;
}

YkMutableDictionaryRef empty_dict() {
  return YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                   &kYkTypeDictionaryValueCallBacks);
}

// The slash is kept, so "/a.plist" gives "/" and not an empty name. Without a slash, npos + 1
// wraps to 0 and the current directory is used.
int sync_dir_of(const std::string& host) {
  std::string dir = host.substr(0, host.find_last_of('/') + 1);
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return orv_errno();
  int e = fsync(fd) == 0 ? ORV_OK : orv_errno();
  close(fd);
  return e;
}

int write_atomic(const std::string& host, YkDictionaryRef dict, Flush flush,
                 unsigned create_mode = 0644) {
  YkErrorRef err = nullptr;
  auto data =
      yk::adopt(YkPropertyListCreateData(nullptr, dict, kYkPropertyListXMLFormat_v1_0, 0, &err));
  YkRelease(err);
  if (!data) return ORV_EINVAL;
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one, so two writers
  // do not share a temporary file.
  std::string tmp = host + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  struct stat old_st;
  const bool replacing = stat(host.c_str(), &old_st) == 0;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode & 07777);
  if (fd < 0) return orv_errno();
  // The mode given to open() is narrowed by the umask; fchmod() is not, so the old bits carry over
  // exactly.
  if (replacing && fchmod(fd, old_st.st_mode & 07777) != 0) {
    int e = orv_errno();
    close(fd);
    unlink(tmp.c_str());
    return e;
  }
  const uint8_t* p = YkDataGetBytePtr(data);
  size_t left = static_cast<size_t>(YkDataGetLength(data));
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as an I/O error; retrying it could loop forever.
    if (n <= 0) {
      int e = n < 0 ? orv_errno() : ORV_EIO;
      close(fd);
      unlink(tmp.c_str());
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if ((flush == Flush::kDurable && fsync(fd) != 0) || close(fd) != 0) {
    int e = orv_errno();
    unlink(tmp.c_str());
    return e;
  }
  // The rename comes last, so any earlier failure leaves the old file as it was.
  if (rename(tmp.c_str(), host.c_str()) != 0) {
    int e = orv_errno();
    unlink(tmp.c_str());
    return e;
  }
  // The data is in place; a failed directory flush changes nothing.
  if (flush == Flush::kDurable) sync_dir_of(host);
  return ORV_OK;
}

// The lock sits on a separate file because the rename puts a new inode at the data file's path,
// and writers locking that could hold different inodes. The lock file is not removed. The
// constructor reports failure only through error(), which must be checked before going on.
class FileLock {
 public:
  explicit FileLock(const std::string& host) {
    fd_ = open((host + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      err_ = orv_errno();
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = orv_errno();
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = ORV_OK;
};

}  // namespace

int load(const char* device_path, yk::Ref<YkDictionaryRef>* out, bool must_exist) {
  std::string host = orv::path(device_path ? device_path : "");
  if (host.empty()) return ORV_EINVAL;
  std::string bytes;
  int e = read_all(host, &bytes);
  if (e == ORV_ENOENT && !must_exist) {
    *out = yk::adopt(static_cast<YkDictionaryRef>(empty_dict()));
    return *out ? ORV_OK : ORV_ENOMEM;
  }
  if (e != ORV_OK) return e;
  return parse(bytes, false, out);
}

int update(const char* device_path, const std::function<int(YkMutableDictionaryRef)>& change,
           Flush flush, unsigned create_mode) {
  std::string host = orv::path(device_path ? device_path : "");
  if (host.empty()) return ORV_EINVAL;
  // Taken before the read, so no other writer can slip in between reading and renaming and have
  // its change lost.
  FileLock lock(host);
  if (lock.error() != ORV_OK) return lock.error();
  std::string bytes;
  int e = read_all(host, &bytes);
  yk::Ref<YkDictionaryRef> cur;
  if (e == ORV_ENOENT) {
    cur = yk::adopt(static_cast<YkDictionaryRef>(empty_dict()));
  } else if (e == ORV_OK) {
    e = parse(bytes, true, &cur);
    if (e != ORV_OK) return e;
  } else {
    return e;
  }
  if (!cur) return ORV_ENOMEM;
  // The cast holds because both sources are mutable: the empty dictionary is created so, and
  // parse() was asked for mutable containers.
  auto* m = const_cast<YkMutableDictionaryRef>(cur.get());
  // The callback must not update the same path: that would open the lock file again and wait for
  // the lock held here.
  e = change(m);
  if (e != ORV_OK) return e;
  return write_atomic(host, m, flush, create_mode);
}

// Since this goes through update(), an existing file that cannot be parsed makes it fail, even
// though the old contents would be discarded.
int store(const char* device_path, YkDictionaryRef dict) {
  return update(device_path, [&](YkMutableDictionaryRef m) {
    YkDictionaryRemoveAllValues(m);
    yk::set_all(m, dict);
    return ORV_OK;
  });
}

int sync_dir(const char* device_path) {
  std::string host = orv::path(device_path ? device_path : "");
  if (host.empty()) return ORV_EINVAL;
  return sync_dir_of(host);
}

int flush(const char* device_path) {
  std::string host = orv::path(device_path ? device_path : "");
  if (host.empty()) return ORV_EINVAL;
  // O_NOFOLLOW makes a symbolic link at the path an error instead of flushing its target.
  int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    int e = fsync(fd) == 0 ? ORV_OK : orv_errno();
    close(fd);
    if (e != ORV_OK) return e;
  } else if (errno != ENOENT) {
    return orv_errno();
  }
  return sync_dir_of(host);
}

}  // namespace orv::devfile
