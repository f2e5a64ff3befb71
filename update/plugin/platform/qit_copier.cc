// The Qit copier (see qit_copier.h).
#include "update/plugin/platform/qit_copier.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/stream/pc_temp.h"

namespace {
// Copies one file or a directory tree, with source paths on one side and directory descriptors on
// the other. QITCopierCopy picks between copyOneFile and copyDir, and copyDir calls itself for
// subdirectories; both leave file contents to copyFile. The caller's handlers are consulted on the
// way, and errors of single entries meet in entryError, which sets two flags: one makes the result
// a failure, the other ends the walk. The copier holds these flags and one shared buffer, so it
// can run just one copy at a time.
constexpr size_t kChunk = 1 << 20;
constexpr int kMaxDepth = 256;
// Temporary names beside a copied file: ".NAME." and this many hex digits, tried so often.

int sysOpen(void*, const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t sysRead(void*, int fd, void* buf, size_t n) { return read(fd, buf, n); }
int sysClose(void*, int fd) { return close(fd); }
}  // namespace

// The replaceable system calls. There is no hook for writing, so the open hook must return real
// descriptors, on which write, fchown and fsync work.
struct QitSys {
  void* context;
  QitSysOpenProc open;
  QitSysReadProc read;
  QitSysCloseProc close;
};

// One copier with its own copy of the call table. Each handler may be null, which means go on, or
// replace in case of a conflict.
struct QITCopier {
  QitSys sys;
  void* user = nullptr;
  QITCopierFatalErrorHandler fatal = nullptr;
  QITCopierFatalFileErrorHandler fatalFile = nullptr;
  QITCopierCopyFileStartedHandler started = nullptr;
  QITCopierCopyFileUpdateHandler update = nullptr;
  QITCopierCopyFileFinishedHandler finished = nullptr;
  QITCopierFileConflictErrorHandler conflict = nullptr;
  QITCopierFileErrorHandler fileError = nullptr;
  // `failed` lasts until the next QITCopierCopy and decides its result; `stop` makes each copyDir
  // level return before its next entry.
  bool failed = false;
  bool stop = false;
  std::vector<uint8_t> buffer;

  // Takes the error as an argument so that errno is captured before the handler or later calls can
  // change it.
  void entryError(const std::string& path, int err) {
    failed = true;
    if (fileError && fileError(this, path.c_str(), err) != 0) stop = true;
  }

  // Attributes for directories and links; results are ignored, so a refused change does not fail
  // the copy. Owner comes before mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits. A link skips the mode step, since fchmodat with flags 0 would act on its
  // target.
  void setAttrs(int dirfd, const char* name, const struct stat& sb, bool link) {
    struct timespec ts[2] = {sb.st_atim, sb.st_mtim};
    fchownat(dirfd, name, sb.st_uid, sb.st_gid, AT_SYMLINK_NOFOLLOW);
    if (!link) fchmodat(dirfd, name, sb.st_mode & 07777, 0);
    utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW);
  }

  // Makes room for `name` in dirfd: false when the entry is kept (conflict not replaced).
  bool resolveConflict(int dirfd, const char* name, const std::string& path, bool wantDir) {
    struct stat db;
    // Any failure to look at the name counts as free; a real problem then shows up when the entry
    // is created.
    if (fstatat(dirfd, name, &db, AT_SYMLINK_NOFOLLOW) != 0) return true;
    // An existing directory is merged into, without asking the conflict handler.
    if (wantDir && S_ISDIR(db.st_mode)) return true;
    if (conflict && conflict(this, path.c_str()) != 0) return false;
    // AT_REMOVEDIR removes empty directories, so a filled one in the way of a link becomes an
    // entry error and its contents stay.
    if (unlinkat(dirfd, name, S_ISDIR(db.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      entryError(path, errno);
      return false;
    }
    return true;
  }

  // Temporary files of earlier copies of `name` that a cut left in dirfd: removed before the
  // file is copied again.
  static void removeStaleTemps(int dirfd, const char* name) { pc_remove_stale_temps(dirfd, name); }

  // A file is written under a temporary name beside its destination, synced and renamed
  // over it: at every instant the destination is what it was or the whole copy.
  void copyFile(const std::string& src, int dirfd, const char* name, const std::string& rel,
                const struct stat& sb) {
    struct stat db;
    if (fstatat(dirfd, name, &db, AT_SYMLINK_NOFOLLOW) == 0) {
      // Keeping the old entry is not a failure, so the flags stay untouched.
      if (conflict && conflict(this, rel.c_str()) != 0) return;
      // A file or a link in the way is replaced by the rename; a directory goes first.
      if (S_ISDIR(db.st_mode) && unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        entryError(rel, errno);
        return;
      }
    }
    removeStaleTemps(dirfd, name);
    // O_NOFOLLOW refuses a source that became a symbolic link after its lstat.
    const int in = sys.open(sys.context, src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (in < 0) return entryError(rel, errno);
    // The file is created through the table too, named through the descriptor of its
    // directory so that no component above it is looked up again.
    std::string temp;
    int out = -1;
    // Another name is tried just when the chosen one is taken; other errors would recur with any
    // name.
    for (int attempt = 0; attempt < kPcTempAttempts && out < 0; attempt++) {
      temp = pc_temp_name(name);
      const std::string target = "/proc/self/fd/" + std::to_string(dirfd) + "/" + temp;
      out = sys.open(sys.context, target.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
      // Reported before the close, which could overwrite errno.
      entryError(rel, errno);
      sys.close(sys.context, in);
      return;
    }
    bool ok = true;
    uint64_t copied = 0;
    for (;;) {
      const ssize_t n = sys.read(sys.context, in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        entryError(rel, errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      // write may accept less than asked, so the rest is sent again from `done`.
      ssize_t done = 0;
      while (done < n) {
        const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
      }
      if (done < n) {
        // A write that returns 0 sets no errno, so EIO stands in when there is none.
        entryError(rel, errno ? errno : EIO);
        ok = false;
        break;
      }
      copied += static_cast<uint64_t>(n);
      // The handler gets the running total: a file of 2.5 MiB read in full pieces reports 1048576,
      // 2097152 and 2621440.
      if (update) update(this, rel.c_str(), copied);
    }
    sys.close(sys.context, in);
    struct timespec ts[2] = {sb.st_atim, sb.st_mtim};
    // Owner precedes mode for the same reason as in setAttrs, and times follow the last write,
    // which would change them. fsync comes last and before the rename, so that the name does not
    // come to point at data not yet on disk. Unlike in setAttrs, a refused owner or mode fails the
    // entry.
    if (ok && (fchown(out, sb.st_uid, sb.st_gid) != 0 || fchmod(out, sb.st_mode & 07777) != 0 ||
               futimens(out, ts) != 0 || fsync(out) != 0)) {
      entryError(rel, errno);
      ok = false;
    }
    // The descriptor is closed on failure too, but an error here is reported just when none was
    // before, so that one file gives one report.
    if (sys.close(sys.context, out) != 0 && ok) {
      entryError(rel, errno);
      ok = false;
    }
    // Both names are in the same directory, so the rename stays within one file system and is
    // atomic. It replaces a link itself, not the link's target.
    if (ok && renameat(dirfd, temp.c_str(), dirfd, name) != 0) {
      entryError(rel, errno);
      ok = false;
    }
    if (!ok) unlinkat(dirfd, temp.c_str(), 0);
  }

  // A regular file as the source: copied as the file dst, whose directory must exist. The
  // entry is "./" and the source's name.
  int copyOneFile(const std::string& src, const std::string& dst, const struct stat& sb) {
    // Splits dst into directory and name: "out.bin" gives "." and "out.bin", "/out.bin" gives "/"
    // and "out.bin", "/a/b" gives "/a" and "b". A trailing slash leaves an empty name, which is
    // refused below.
    const size_t slash = dst.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : dst.substr(0, slash);
    const std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
    // Without a slash in src, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is the name.
    const std::string rel = "./" + src.substr(src.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..") {
      if (fatalFile) fatalFile(this, dst.c_str(), EINVAL);
      return -1;
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      if (fatalFile) fatalFile(this, dir.c_str(), errno);
      if (fatal) fatal(this, "destination cannot be opened");
      return -1;
    }
    // A skip by the started handler leaves `failed` unset, so the call returns 0.
    if (!started || started(this, rel.c_str(), 1) == 0) {
      copyFile(src, dfd, name.c_str(), rel, sb);
      if (finished) finished(this, rel.c_str());
    }
    close(dfd);
    return failed ? -1 : 0;
  }

  // Copies the contents of directory src (open as srcfd's path) into dstfd.
  void copyDir(const std::string& src, int dstfd, const std::string& rel, int depth) {
    // The starting directory has depth 0. The limit bounds the recursion, which holds one open
    // destination descriptor per level.
    if (depth > kMaxDepth) {
      entryError(rel, ELOOP);
      return;
    }
    DIR* d = opendir(src.c_str());
    if (!d) {
      // An unreadable starting directory leaves nothing to copy, so it ends the run; `stop` also
      // makes QITCopierCopy call the fatal handler. Deeper down, it costs just that directory.
      if (depth == 0) {
        if (fatalFile) fatalFile(this, src.c_str(), errno);
        failed = stop = true;
      } else {
        entryError(rel, errno);
      }
      return;
    }
    // Names are collected and the stream closed before any entry is handled, so recursion keeps no
    // source directory open. readdir promises no order, hence the sort.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (stop) return;
      const std::string s = src + "/" + n;
      // The top level passes an empty `rel`, so "etc" becomes "./etc", and one level down "conf"
      // becomes "./etc/conf".
      const std::string r = (rel.empty() ? std::string(".") : rel) + "/" + n;
      struct stat sb;
      // lstat describes a link itself, so links are copied as links and not followed into their
      // targets.
      if (lstat(s.c_str(), &sb) != 0) {
        entryError(r, errno);
        continue;
      }
      const int kind = S_ISREG(sb.st_mode)   ? 1
                       : S_ISDIR(sb.st_mode) ? 2
                       : S_ISLNK(sb.st_mode) ? 3
                                             : 4;
      if (started && started(this, r.c_str(), kind) != 0) continue;
      if (kind == 1) {
        copyFile(s, dstfd, n.c_str(), r, sb);
      } else if (kind == 2) {
        if (!resolveConflict(dstfd, n.c_str(), r, true)) continue;
        // Mode 0700 lets the owner fill the directory whatever the source's mode is. EEXIST is
        // expected when an existing directory is merged into.
        if (mkdirat(dstfd, n.c_str(), 0700) != 0 && errno != EEXIST) {
          entryError(r, errno);
          continue;
        }
        const int sub = openat(dstfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          entryError(r, errno);
          continue;
        }
        copyDir(s, sub, r, depth + 1);
        close(sub);
        // Must come after the contents: creating entries changes the directory's modification
        // time, and a source mode such as 0555 would keep an ordinary user from creating them.
        setAttrs(dstfd, n.c_str(), sb, false);
      } else if (kind == 3) {
        if (!resolveConflict(dstfd, n.c_str(), r, false)) continue;
        char t[4096];
        // readlink adds no NUL, so one byte of the buffer is kept free for the one set below.
        const ssize_t len = readlink(s.c_str(), t, sizeof t - 1);
        if (len < 0) {
          entryError(r, errno);
          continue;
        }
        t[len] = 0;
        if (symlinkat(t, dstfd, n.c_str()) != 0) {
          entryError(r, errno);
          continue;
        }
        setAttrs(dstfd, n.c_str(), sb, true);
      } else {
        continue;  // FIFOs, sockets and devices are not copied
      }
      // Follows copyFile however it ended, since that returns no result; failed or kept
      // directories and links leave by `continue` before this.
      if (finished) finished(this, r.c_str());
    }
  }
};

extern "C" {

// Starts with the plain system calls, which ignore `context`. The setters below ignore null, so
// each hook stays callable.
int QitSys_init(QitSysRef* out, void* context) {
  if (!out) return -1;
  *out = new (std::nothrow) QitSys{context, sysOpen, sysRead, sysClose};
  return *out ? 0 : -1;
}
void QitSys_set_open(QitSysRef s, QitSysOpenProc p) {
  if (s && p) s->open = p;
}
void QitSys_set_read(QitSysRef s, QitSysReadProc p) {
  if (s && p) s->read = p;
}
void QitSys_set_close(QitSysRef s, QitSysCloseProc p) {
  if (s && p) s->close = p;
}
void QitSys_free(QitSysRef s) { delete s; }

QITCopierRef QITCopierNewWithSys(QitSysRef sys) {
  if (!sys) return nullptr;
  QITCopierRef c = new (std::nothrow) QITCopier;
  if (!c) return nullptr;
  // The table is copied, so later changes to `sys`, or freeing it, do not affect this copier. The
  // context pointer is shared and must stay valid while the copier is used.
  c->sys = *sys;
  try {
    c->buffer.resize(kChunk);
  } catch (const std::bad_alloc&) {
    delete c;
    return nullptr;
  }
  return c;
}
// The setters expect a non-null copier. Passing a null handler restores the default behaviour, as
// each call is guarded.
void QITCopierSetFatalErrorHandler(QITCopierRef c, QITCopierFatalErrorHandler h) { c->fatal = h; }
void QITCopierSetFatalFileErrorHandler(QITCopierRef c, QITCopierFatalFileErrorHandler h) {
  c->fatalFile = h;
}
void QITCopierSetCopyFileStartedHandler(QITCopierRef c, QITCopierCopyFileStartedHandler h) {
  c->started = h;
}
void QITCopierSetCopyFileUpdateHandler(QITCopierRef c, QITCopierCopyFileUpdateHandler h) {
  c->update = h;
}
void QITCopierSetCopyFileFinishedHandler(QITCopierRef c, QITCopierCopyFileFinishedHandler h) {
  c->finished = h;
}
void QITCopierSetFileConflictErrorHandler(QITCopierRef c, QITCopierFileConflictErrorHandler h) {
  c->conflict = h;
}
void QITCopierSetFileErrorHandler(QITCopierRef c, QITCopierFileErrorHandler h) { c->fileError = h; }
// Not used by the copier itself; handlers receive the copier and can fetch their data from it.
void QITCopierSetUserData(QITCopierRef c, void* data) { c->user = data; }
void* QITCopierUserData(QITCopierRef c) { return c->user; }

int QITCopierCopy(QITCopierRef c, const char* source, const char* destination) {
  if (!c || !source || !destination) return -1;
  // Cleared on each call, so a copier can be reused after a failed or stopped run.
  c->failed = c->stop = false;
  const std::string src = orv::path(source), dst = orv::path(destination);
  struct stat sb;
  // lstat does not follow links, so a source that is a link to a file does not take this branch.
  if (lstat(src.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return c->copyOneFile(src, dst, sb);
  // The result is ignored because the directory may exist already; other failures surface in the
  // open below. Just the last component is created.
  mkdir(dst.c_str(), 0755);
  const int dfd = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (c->fatalFile) c->fatalFile(c, destination, errno);
    if (c->fatal) c->fatal(c, "destination cannot be opened");
    return -1;
  }
  c->copyDir(src, dfd, "", 0);
  close(dfd);
  if (c->stop && c->fatal) c->fatal(c, "copy stopped");
  // Skipped entries, kept conflicts and uncopied special files do not count as failures.
  return c->failed ? -1 : 0;
}

void QITCopierFree(QITCopierRef c) { delete c; }

}  // extern "C"
