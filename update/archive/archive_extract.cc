// Archive extraction (see archive_extract.h).
#include "update/archive/archive_extract.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "platform/fsattr/fsattr.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_string.h"
#include "update/archive/archive_read.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/pc_temp.h"
#include "update/plugin/platform/fs_compression.h"

namespace {

constexpr size_t kDataCapacity = 1048576;
// Pieces of file data up to this size are copied out of the mailbox before they are written,
// so that the slot is free again while the thread makes the file.
constexpr size_t kOwnCapacity = 65536;
constexpr int kThreadSlots = 32;
// Directory levels the extraction keeps open on the way to the current entry.
constexpr size_t kChainLevels = 64;
constexpr uint32_t kExtractFail = 0x88000000u;
// Temporary names of files being written: ".NAME." and this many hex digits, tried so often.

// Steps that name a failure inside the extraction thread (the low bits of its status).
enum Step : uint32_t {
  kStepUnsafePath = 1,
  kStepParent = 2,
  kStepMkdir = 3,
  kStepNoData = 4,
  kStepCreate = 5,
  kStepLink = 6,
  kStepSymlink = 7,
  kStepFifo = 8,
  kStepNoDev = 9,
  kStepMknod = 10,
  kStepType = 11,
  kStepAttr = 12,
  kStepWrite = 13,
  kStepClose = 14,
  kStepXattr = 15,
  kStepBlob = 16,
  kStepOverrun = 17,
  kStepOpenStale = 18,
  kStepSem = 19,
};

// Splits a path into its components; false for a ".." component. Empty and "." parts vanish.
bool splitPath(const char* path, std::vector<std::string>* out) {
  out->clear();
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char* s = p;
    while (*p && *p != '/') ++p;
    const std::string c(s, static_cast<size_t>(p - s));
    if (c.empty() || c == ".") continue;
    if (c == "..") return false;
    out->push_back(c);
  }
  return true;
}

// The process's file mode creation mask as the kernel reports it, without changing it
// (umask(2) can only be read by setting it, which would race with other threads); -1 when
// the kernel does not say.
int processUmask() {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  int mask = -1;
  while (fgets(line, sizeof line, f)) {
    unsigned m = 0;
    if (sscanf(line, "Umask: %o", &m) == 1) {
      mask = static_cast<int>(m & 0777);
      break;
    }
  }
  fclose(f);
  return mask;
}

struct ExtractThread {
  int verbosity = 0;
  std::thread thread;
  bool running = false;
  int64_t entryId = -1;  // of the entry the thread works on
  uint32_t status = 0;
  int setStaticContent = 0;
  int forceQZPK = 0;
  int rootFd = -1;
  std::string dstDir;
  // The mailbox slot. `stop` ends the thread: no header value can, so an entry of any type
  // is a task and every task posted is taken.
  bool stop = false;
  bool entryTask = false;  // the slot holds a new entry (and maybe its first data)
  KEZHeader posted;
  bool postedHasRawDev = false;  // a device number as the entry's format stored it (cpio)
  uint64_t postedRawDev = 0;
  int64_t postedId = -1;
  // The reader filled the slot with a new entry and holds it until the entry's first data,
  // or its end, so that a small file travels as one task.
  bool readerHolds = false;
  char key[4] = {0, 0, 0, 0};
  uint64_t expected = 0;
  Semaphore work, ready;
  size_t capacity = kDataCapacity;
  size_t fill = 0;
  size_t fresh = 0;  // bytes of `fill` posted by the last write task
  std::vector<uint8_t> buffer;
  // Own state of the current entry: its header as taken from the slot, and small pieces of
  // its data copied out of the slot.
  KEZHeader header;
  bool hasRawDev = false;
  uint64_t rawDev = 0;
  std::vector<uint8_t> own;
  int parentFd = -1;
  std::string leaf;
  // The directories on the way to the last entry, kept open (chainFds[i] is the directory
  // chain[0..i]): entries of one directory follow each other, or come back to it after a
  // subdirectory, and nothing extraction does removes or replaces a directory, so the same
  // components name the same directory for the whole call. A parent deeper than
  // kChainLevels is opened alone and kept as the only deep one.
  std::vector<std::string> chain;
  std::vector<int> chainFds;
  int deepFd = -1;
  std::vector<std::string> deepParent;
  int fileFd = -1;
  // The open file was made by this entry with its final permission bits and has no flags
  // yet: setting those again would change nothing.
  bool fileFinalMode = false;
  bool fileNoFlags = false;
  int umaskBits = -1;                        // the process's file mode mask; -1 when unknown
  StreamCompressorQueueRef queue = nullptr;  // shared by all files; null: files written plainly
  StreamCompressorRef compressor = nullptr;  // of the file being written, when compressed
  bool entryOk = false;
  // A step of the current entry failed that leaves its data incomplete.
  bool entryFailed = false;
  // A regular file is written under a temporary name in its directory and takes its own
  // name once its entry is complete (data, attributes, extended attributes) and synced:
  // the name holds what it held before or the whole new file at every instant. The file
  // waiting for that: its directory, temporary and final names and its entry's id.
  int pendingDir = -1;
  std::string pendingTemp, pendingFinal;
  int64_t pendingId = 0;
  // The rest of the current XAT blob is dropped (slot state: set anew with each blob).
  bool xatSkip = false;
  // Directories made so far, with their times: entries created inside a directory change
  // its modification time, so the archive's times are set again once all are extracted.
  struct DirTime {
    std::vector<std::string> comps;
    struct timespec ts[2];
  };
  std::vector<DirTime> dirTimes;

  void noteDirTime(const std::vector<std::string>& comps) {
    if (!(header.fields & KEZ_FIELD_MTM)) return;
    DirTime d;
    d.comps = comps;
    d.ts[0].tv_sec = static_cast<time_t>(header.mtime.tv_sec);
    d.ts[0].tv_nsec = static_cast<long>(header.mtime.tv_nsec / 1000 * 1000);
    d.ts[1] = d.ts[0];
    dirTimes.push_back(std::move(d));
  }

  // Children first: a deeper directory's time is set before its parent's.
  void restoreDirTimes() {
    for (size_t i = dirTimes.size(); i-- > 0;) {
      const DirTime& d = dirTimes[i];
      if (d.comps.empty()) {
        futimens(rootFd, d.ts);
        continue;
      }
      std::vector<std::string> withLeaf = d.comps;
      withLeaf.push_back(".");
      const int fd = openCachedParent(withLeaf, d.comps.back().c_str());
      if (fd >= 0) futimens(fd, d.ts);
    }
    dirTimes.clear();
  }

  uint32_t code(uint32_t n) const {
    return 0x8C000000u | ((static_cast<uint32_t>(entryId) & 0x7FFFu) << 11) | n;
  }
  void failStep(uint32_t n) {
    // Only a file whose data is incomplete is dropped; one whose attributes could not all
    // be set keeps its bytes, as a file written in place would.
    if (n != kStepAttr && n != kStepXattr) entryFailed = true;
    if (status == 0) status = code(n);
  }

  // Temporary files of earlier extractions of `name` that a cut left in dir: removed before
  // the file is extracted again.
  static void removeStaleTemps(int dir, const char* name) { pc_remove_stale_temps(dir, name); }

  // A new file under a fresh temporary name beside `name` in dir: its descriptor (the name
  // in *temp), or -1 with errno.
  static int createTemp(int dir, const char* name, mode_t mode, std::string* temp) {
    for (int attempt = 0; attempt < kPcTempAttempts; attempt++) {
      *temp = pc_temp_name(name);
      const int fd =
          openat(dir, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
  }

  // The pending file of the entry that just ended: synced and renamed over its name, or
  // removed when a step of its entry failed.
  void finishPending() {
    if (pendingDir < 0) return;
    bool ok = !entryFailed;
    if (ok) {
      const int fd = openat(pendingDir, pendingTemp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ok = fd >= 0 && fsync(fd) == 0;
      if (fd >= 0) close(fd);
      ok = ok && renameat(pendingDir, pendingTemp.c_str(), pendingDir, pendingFinal.c_str()) == 0;
      if (!ok) {
        PC_LOG_PERROR((dstDir + "/" + pendingFinal).c_str());
        entryFailed = true;
        if (status == 0)
          status = 0x8C000000u | ((static_cast<uint32_t>(pendingId) & 0x7FFFu) << 11) | kStepCreate;
      }
    }
    if (!ok) unlinkat(pendingDir, pendingTemp.c_str(), 0);
    pendingDir = -1;
    pendingTemp.clear();
    pendingFinal.clear();
  }
  std::string shown() const { return dstDir + "/" + header.path; }

  void closeEntry() {
    if (fileFd >= 0) {
      PC_LOG_FAIL("StreamCompressor is not cleared: %s", shown().c_str());
      if (compressor) CloseStreamCompressor(compressor);
      compressor = nullptr;
      close(fileFd);
      fileFd = -1;
      entryFailed = true;
    }
    finishPending();
    parentFd = -1;
  }

  void cutChain(size_t levels) {
    while (chainFds.size() > levels) {
      close(chainFds.back());
      chainFds.pop_back();
      chain.pop_back();
    }
  }

  void releaseDeep() {
    if (deepFd >= 0) close(deepFd);
    deepFd = -1;
    deepParent.clear();
  }

  void releaseParentCache() {
    cutChain(0);
    releaseDeep();
  }

  // openParent through the kept directories.
  int openCachedParent(const std::vector<std::string>& comps, const char* what) {
    const size_t n = comps.size() - 1;
    if (n == 0) return rootFd;
    if (n > kChainLevels) {
      if (deepFd >= 0 && deepParent.size() == n &&
          std::equal(deepParent.begin(), deepParent.end(), comps.begin()))
        return deepFd;
      releaseDeep();
      const int fd = openParent(comps, what);
      if (fd < 0) return -1;
      deepFd = fd;
      deepParent.assign(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(n));
      return fd;
    }
    size_t same = 0;
    while (same < chain.size() && same < n && chain[same] == comps[same]) ++same;
    cutChain(same);
    for (size_t i = same; i < n; ++i) {
      const int next = openStep(i == 0 ? rootFd : chainFds[i - 1], comps[i].c_str(), what);
      if (next < 0) return -1;
      chainFds.push_back(next);
      chain.push_back(comps[i]);
    }
    return chainFds[n - 1];
  }

  // Opens the directory that holds the last component, creating missing components below
  // dstDir and never following a link. -1 after a report.
  int openParent(const std::vector<std::string>& comps, const char* what) {
    int fd = rootFd;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
      const int next = openStep(fd, comps[i].c_str(), what);
      if (fd != rootFd) close(fd);
      if (next < 0) return -1;
      fd = next;
    }
    return fd;
  }

  // Opens the directory `c` inside `at`, making it when it is missing, never through a link.
  // -1 after a report.
  static int openStep(int at, const char* c, const char* what) {
    int next = openat(at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      mkdirat(at, c, 0755);
      next = openat(at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        PC_LOG_FAIL("path goes through a symbolic link or a non-directory: %s", what);
      else
        PC_LOG_PERROR(what);
    }
    return next;
  }

  // Owner, permission bits, times and flags of the entry at (parentFd, leaf), or of `fd`.
  bool setFileAttributes(int fd, uint32_t type) {
    const KEZHeader& h = header;
    const std::string path = shown();
    bool ok = true;
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(h.mtime.tv_sec);
    ts[0].tv_nsec = static_cast<long>(h.mtime.tv_nsec / 1000 * 1000);
    ts[1] = ts[0];
    const char* lf = leaf.empty() ? "." : leaf.c_str();
    const int dir = leaf.empty() ? rootFd : parentFd;
    if (fd >= 0) {
      if (fchown(fd, h.uid, h.gid) != 0) {
        PC_LOG_PERROR(path.c_str());
        ok = false;
      }
      if (!fileFinalMode && fchmod(fd, h.mode & 07777) != 0) {
        PC_LOG_PERROR(path.c_str());
        ok = false;
      }
      if (futimens(fd, ts) != 0) {
        PC_LOG_PERROR(path.c_str());
        ok = false;
      }
      if (!(fileNoFlags && h.flags == 0) && orv_fchflags(fd, h.flags) != 0 &&
          !(h.flags == 0 && errno == ENOTSUP)) {
        PC_LOG_PERROR(path.c_str());
        ok = false;
      }
      return ok;
    }
    // Links, FIFOs and devices: by name, never through a link, never opened.
    struct stat sb;
    if (fstatat(dir, lf, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      PC_LOG_PERROR(path.c_str());
      return false;
    }
    const bool isLink = S_ISLNK(sb.st_mode);
    if (fchownat(dir, lf, h.uid, h.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      PC_LOG_PERROR(path.c_str());
      ok = false;
    }
    if (!isLink && type != 'L' && fchmodat(dir, lf, h.mode & 07777, 0) != 0) {
      PC_LOG_PERROR(path.c_str());
      ok = false;
    }
    if (utimensat(dir, lf, ts, AT_SYMLINK_NOFOLLOW) != 0) {
      PC_LOG_PERROR(path.c_str());
      ok = false;
    }
    if (h.flags != 0)
      fprintf(stderr, "file flags not kept on %s (no attributes here)\n", path.c_str());
    return ok;
  }

  void newEntry() {
    closeEntry();
    entryOk = false;
    entryFailed = false;
    fileFinalMode = fileNoFlags = false;
    leaf.clear();
    const KEZHeader& h = header;
    std::vector<std::string> comps;
    if (!splitPath(h.path, &comps) ||
        ((h.type == 'H') && ((h.fields & KEZ_FIELD_LNK) == 0 || !splitPath(h.link, &comps)))) {
      if (h.type == 'H')
        PC_LOG_FAIL("unsafe path in entry: %s (hard link to %s)", h.path, h.link);
      else
        PC_LOG_FAIL("unsafe path in entry: %s", h.path);
      failStep(kStepUnsafePath);
      return;
    }
    splitPath(h.path, &comps);
    const std::string path = shown();
    if (comps.empty()) {
      if (h.type == 'D') {
        // The archive's root: only its attributes.
        if (!setFileAttributesOnRoot()) failStep(kStepAttr);
        noteDirTime(comps);
        return;
      }
      PC_LOG_FAIL("entry without a path: %s", path.c_str());
      failStep(kStepUnsafePath);
      return;
    }
    parentFd = openCachedParent(comps, path.c_str());
    if (parentFd < 0) {
      failStep(kStepParent);
      return;
    }
    leaf = comps.back();
    const char* lf = leaf.c_str();
    const int id = static_cast<int>(entryId);
    switch (h.type) {
      case 'D': {
        if (verbosity >= 2) fprintf(stderr, "Dir: %s [entry id = %d]\n", path.c_str(), id);
        struct stat sb;
        if (fstatat(parentFd, lf, &sb, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(sb.st_mode))
          unlinkat(parentFd, lf, 0);
        if (mkdirat(parentFd, lf, 0755) != 0 && errno != EEXIST) {
          PC_LOG_PERROR(path.c_str());
          failStep(kStepMkdir);
          return;
        }
        const int fd = openat(parentFd, lf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          PC_LOG_PERROR(path.c_str());
          failStep(kStepMkdir);
          return;
        }
        if (!setFileAttributes(fd, 'D')) failStep(kStepAttr);
        close(fd);
        noteDirTime(comps);
        entryOk = true;
        return;
      }
      case 'F': {
        if (!(h.fields & KEZ_FIELD_DAT) || h.dat_size == UINT64_MAX) {
          PC_LOG_FAIL("Extracting regular file with no data stored in the entry");
          failStep(kStepNoData);
          return;
        }
        const bool compress = ((h.flags & 0x20) || forceQZPK) && queue && h.dat_size > 0;
        // A plainly written file is made with its final permission bits when the mode mask
        // keeps them all and no set-id or sticky bit is asked for, so that no fchmod is
        // needed; a compressed one keeps 0644 while it is written.
        const mode_t finalMode = static_cast<mode_t>(h.mode & 07777);
        const bool finalAtCreate = !compress && umaskBits >= 0 && (finalMode & 07000) == 0 &&
                                   (finalMode & static_cast<mode_t>(umaskBits)) == 0;
        const mode_t createMode = finalAtCreate ? finalMode : 0644;
        // Written beside its name and renamed over it when the entry ends (finishPending):
        // whatever is at the name (a file or a link, never followed) stays until then.
        removeStaleTemps(parentFd, lf);
        std::string temp;
        const int fd = createTemp(parentFd, lf, createMode, &temp);
        if (fd < 0) {
          PC_LOG_PERROR(path.c_str());
          failStep(kStepCreate);
          return;
        }
        pendingDir = parentFd;
        pendingFinal = leaf;
        pendingTemp = temp;
        pendingId = entryId;
        leaf = temp;  // attributes and extended attributes by name go to the new file
        if (setStaticContent) orv_set_static_content(fd, 1);
        fileFinalMode = finalAtCreate;
        fileNoFlags = !compress;
        if (compress) {
          std::string devicePath = dstDir;
          for (const std::string& c : comps) devicePath += "/" + c;
          compressor = CreateStreamCompressor(fd, devicePath.c_str(), h.dat_size, queue);
          if (!compressor) {
            PC_LOG_FAIL("CreateStreamCompressor failed: %s", path.c_str());
            failStep(kStepCreate);
          }
        }
        if (verbosity >= 2)
          fprintf(
              stderr,
              compressor ? "File(compressed): %s [entry id = %d]\n" : "File: %s [entry id = %d]\n",
              path.c_str(), id);
        if (h.dat_size == 0) {
          if (!setFileAttributes(fd, 'F')) failStep(kStepAttr);
          fileFinalMode = fileNoFlags = false;
          close(fd);
        } else {
          fileFd = fd;
        }
        entryOk = true;
        return;
      }
      case 'H': {
        std::vector<std::string> tcomps;
        splitPath(h.link, &tcomps);
        if (verbosity >= 2)
          fprintf(stderr, "Link: %s = %s [entry id = %d]\n", path.c_str(), h.link, id);
        if (tcomps.empty()) {
          PC_LOG_FAIL("unsafe path in entry: %s", h.link);
          failStep(kStepUnsafePath);
          return;
        }
        const int tp = openParent(tcomps, h.link);
        if (tp < 0) {
          failStep(kStepLink);
          return;
        }
        unlinkat(parentFd, lf, 0);
        const int r = linkat(tp, tcomps.back().c_str(), parentFd, lf, 0);
        if (r != 0) PC_LOG_PERROR(path.c_str());
        if (tp != rootFd) close(tp);
        if (r != 0) {
          failStep(kStepLink);
          return;
        }
        if ((h.fields & KEZ_FIELD_DAT) && h.dat_size > 0 && h.dat_size != UINT64_MAX) {
          // A link that carries its group's data (cpio): the data goes into the shared file,
          // whose attributes are set once it is written.
          const int wfd = openat(parentFd, lf, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
          if (wfd < 0) {
            PC_LOG_PERROR(path.c_str());
            failStep(kStepCreate);
            return;
          }
          fileFd = wfd;
          entryOk = true;
          return;
        }
        const int fd = openat(parentFd, lf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat sb;
        if (fd >= 0 && fstat(fd, &sb) == 0 && (S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) {
          if (!setFileAttributes(fd, 'H')) failStep(kStepAttr);
        } else if (!setFileAttributes(-1, 'H')) {
          failStep(kStepAttr);
        }
        if (fd >= 0) close(fd);
        entryOk = true;
        return;
      }
      case 'L':
        if (verbosity >= 2)
          fprintf(stderr, "Symlink: %s -> %s [entry id = %d]\n", path.c_str(), h.link, id);
        unlinkat(parentFd, lf, 0);
        if (symlinkat(h.link, parentFd, lf) != 0) {
          PC_LOG_PERROR(path.c_str());
          failStep(kStepSymlink);
          return;
        }
        if (!setFileAttributes(-1, 'L')) failStep(kStepAttr);
        entryOk = true;
        return;
      case 'P': {
        if (verbosity >= 2) fprintf(stderr, "FIFO: %s [entry id = %d]\n", path.c_str(), id);
        unlinkat(parentFd, lf, 0);
        const mode_t m = (h.fields & KEZ_FIELD_MOD) ? (h.mode & 07777) : 0644;
        if (mkfifoat(parentFd, lf, m) != 0) {
          PC_LOG_PERROR(path.c_str());
          failStep(kStepFifo);
          return;
        }
        if (!setFileAttributes(-1, 'P')) failStep(kStepAttr);
        entryOk = true;
        return;
      }
      case 'B':
      case 'C': {
        if (verbosity >= 2)
          fprintf(stderr, "%s special: %s [entry id = %d]\n", h.type == 'B' ? "Block" : "Char",
                  path.c_str(), id);
        if (!(h.fields & KEZ_FIELD_DEV)) {
          PC_LOG_FAIL("DEV field is not set for a block/char special entry: %s", path.c_str());
          failStep(kStepNoDev);
          return;
        }
        unlinkat(parentFd, lf, 0);
        const mode_t m = ((h.fields & KEZ_FIELD_MOD) ? (h.mode & 07777) : 0644) |
                         (h.type == 'B' ? S_IFBLK : S_IFCHR);
        const dev_t dev = hasRawDev ? static_cast<dev_t>(rawDev) : orv_dev_from_archive(h.dev);
        if (mknodat(parentFd, lf, m, dev) != 0) {
          PC_LOG_PERROR(path.c_str());
          failStep(kStepMknod);
          return;
        }
        if (!setFileAttributes(-1, h.type)) failStep(kStepAttr);
        entryOk = true;
        return;
      }
      default:
        PC_LOG_FAIL("Entry type %c not implemented: %s\n", h.type ? static_cast<char>(h.type) : '?',
                    path.c_str());
        failStep(kStepType);
        return;
    }
  }

  bool setFileAttributesOnRoot() {
    const int fd = dup(rootFd);
    if (fd < 0) return false;
    const bool ok = setFileAttributes(fd, 'D');
    close(fd);
    return ok;
  }

  void applyXattr(const char* name, const uint8_t* value, size_t size) {
    if (verbosity >= 3) fprintf(stderr, "%s: XAT entry %s %zu B\n", shown().c_str(), name, size);
    if (!entryOk) return;
    const char* lf = leaf.empty() ? "." : leaf.c_str();
    const int dir = leaf.empty() ? rootFd : parentFd;
    struct stat sb;
    if (fstatat(dir, lf, &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode))) {
      fprintf(stderr, "extended attribute %s not kept on %s (not a file or directory)\n", name,
              shown().c_str());
      return;
    }
    const int fd = openat(dir, lf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || orv_xattr_fset(fd, name, value, size) != 0) {
      PC_LOG_PERROR(shown().c_str());
      failStep(kStepXattr);
    }
    if (fd >= 0) close(fd);
  }

  // The accounting of a write task, on the slot: the bytes it posted are no longer expected.
  void account() {
    if (fresh > expected) {
      PC_LOG_FAIL("buffer contains more data than expected blob size");
      failStep(kStepOverrun);
      fresh = expected;
    }
    expected -= fresh;
    fresh = 0;
  }

  // Writes a piece of the open file's data; the last piece closes the file with its
  // attributes.
  void writeData(const uint8_t* bytes, size_t n, bool last) {
    if (fileFd >= 0) {
      size_t done = 0;
      while (done < n) {
        if (compressor) {
          const int64_t w = WriteToStreamCompressor(compressor, bytes + done, n - done);
          if (w <= 0) {
            PC_LOG_FAIL("writeToCompressorWrapper failed with status %d", static_cast<int>(w));
            failStep(kStepWrite);
            break;
          }
          done += static_cast<size_t>(w);
          continue;
        }
        const ssize_t w = write(fileFd, bytes + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          PC_LOG_PERROR("write");
          failStep(kStepWrite);
          break;
        }
        done += static_cast<size_t>(w);
      }
      if (last) {
        if (compressor) {
          if (!CloseStreamCompressor(compressor)) {
            PC_LOG_FAIL("CloseStreamCompressor failed");
            failStep(kStepClose);
          }
          compressor = nullptr;
          if (DrainStreamCompressorQueue(queue) != 0) {
            PC_LOG_FAIL("DrainStreamCompressorQueue failed");
            failStep(kStepClose);
          }
        }
        if (!setFileAttributes(fileFd, 'F')) failStep(kStepAttr);
        fileFinalMode = fileNoFlags = false;
        if (close(fileFd) != 0) {
          PC_LOG_PERROR("close");
          failStep(kStepClose);
        }
        fileFd = -1;
      }
    }
  }

  // A write task of any other blob, worked on in the slot.
  void blobTask() {
    if (strcmp(key, "XAT") == 0) {
      size_t pos = 0;
      while (!xatSkip && fill - pos >= 4) {
        const uint8_t* r = buffer.data() + pos;
        const uint32_t rs = r[0] | (r[1] << 8) | (r[2] << 16) | (static_cast<uint32_t>(r[3]) << 24);
        if (rs > capacity || rs < 4) {
          PC_LOG_FAIL("XAT record of %u bytes cannot be applied: %s", rs, shown().c_str());
          failStep(kStepXattr);
          xatSkip = true;
          break;
        }
        if (fill - pos < rs) break;
        const char* name = reinterpret_cast<const char*>(r + 4);
        const size_t nl = strnlen(name, rs - 4);
        if (nl == 0 || nl + 1 >= rs - 4 + 1 || rs - 4 - nl - 1 == 0) {
          PC_LOG_FAIL("XAT value size is <= 0: %s", shown().c_str());
          failStep(kStepXattr);
          pos += rs;
          continue;
        }
        applyXattr(name, r + 4 + nl + 1, rs - 4 - nl - 1);
        pos += rs;
      }
      if (xatSkip) {
        fill = 0;
        return;
      }
      memmove(buffer.data(), buffer.data() + pos, fill - pos);
      fill -= pos;
      if (expected == 0 && fill) {
        PC_LOG_FAIL("XAT blob ends inside a record: %s", shown().c_str());
        failStep(kStepXattr);
        fill = 0;
      }
      return;
    }
    fprintf(stderr, "Unsupported blob: %s (%llu B)\n", key, (unsigned long long)expected);
    fill = 0;
  }

  void showPayload(const char* k, size_t n, uint64_t left) const {
    if (verbosity >= 3)
      fprintf(stderr, "ExtractThread: payload %s %zu/%llu\n", k, n, (unsigned long long)left);
  }

  void takeEntry() {
    header = posted;
    hasRawDev = postedHasRawDev;
    rawDev = postedRawDev;
    entryId = postedId;
    entryTask = false;
  }

  void main() {
    for (;;) {
      if (SemAcquire(&work) != 0) {
        failStep(kStepSem);
        closeEntry();
        releaseParentCache();
        return;
      }
      if (stop) {
        closeEntry();
        restoreDirTimes();
        releaseParentCache();
        SemRelease(&ready);
        return;
      }
      const bool entry = entryTask;
      if (entry) takeEntry();
      if (fresh == 0) {
        // A new entry alone: the slot is free again before the entry is made.
        SemRelease(&ready);
        if (entry) newEntry();
        continue;
      }
      const char shownKey[4] = {key[0], key[1], key[2], 0};
      const size_t n = fill;
      const uint64_t shownExpected = expected;
      if (strcmp(key, "DAT") != 0) {
        if (entry) newEntry();
        showPayload(shownKey, n, shownExpected);
        account();
        blobTask();
        SemRelease(&ready);
        continue;
      }
      account();
      const bool last = expected == 0;
      if (n <= own.size()) {
        // A small piece leaves the slot at once: the reader fills it with the next task
        // while this one's file is made and written.
        memcpy(own.data(), buffer.data(), n);
        fill = 0;
        SemRelease(&ready);
        if (entry) newEntry();
        showPayload(shownKey, n, shownExpected);
        writeData(own.data(), n, last);
        continue;
      }
      if (entry) newEntry();
      showPayload(shownKey, n, shownExpected);
      writeData(buffer.data(), n, last);
      fill = 0;
      SemRelease(&ready);
    }
  }
};

struct ExtractState {
  int verbosity;
  ParallelArchiveExtractEntryProc entryProc;
  void* entryArg;
  bool active;
  uint32_t errors;
  int threadIndex;
  int64_t entryCounter;
  int nThreads;
  ExtractThread* threads[kThreadSlots];
  uint32_t status;  // first enqueue failure
  // cpio hard-link groups: (device, inode) of a file with more than one link -> the first
  // name extracted; its later names become links to it.
  std::map<std::pair<uint64_t, uint64_t>, std::string>* linkGroups;
};

ExtractThread* createExtractThread(int verbosity, const char* dstDir, int rootFd,
                                   int setStaticContent, int forceQZPK) {
  if (strlen(dstDir) >= 1024) return nullptr;
  ExtractThread* t = new (std::nothrow) ExtractThread;
  if (!t) return nullptr;
  t->verbosity = verbosity;
  t->dstDir = dstDir;
  t->rootFd = rootFd;
  t->setStaticContent = setStaticContent;
  t->forceQZPK = forceQZPK;
  t->umaskBits = processUmask();
  memset(&t->header, 0, sizeof t->header);
  memset(&t->posted, 0, sizeof t->posted);
  try {
    t->buffer.resize(kDataCapacity);
    t->own.resize(kOwnCapacity);
  } catch (const std::bad_alloc&) {
    delete t;
    return nullptr;
  }
  if (SemInit(&t->work, 0) != 0) {
    delete t;
    return nullptr;
  }
  if (SemInit(&t->ready, 1) != 0) {
    SemDestroy(&t->work);
    delete t;
    return nullptr;
  }
  try {
    t->thread = std::thread(&ExtractThread::main, t);
  } catch (...) {
    SemDestroy(&t->work);
    SemDestroy(&t->ready);
    delete t;
    return nullptr;
  }
  t->running = true;
  return t;
}

// Hands a slot the reader holds to the thread.
uint32_t postHeld(ExtractThread* t) {
  if (!t->readerHolds) return 0;
  t->readerHolds = false;
  return SemRelease(&t->work) != 0 ? kExtractFail | 27 : 0;
}

uint32_t destroyExtractThread(ExtractThread* t) {
  if (!t) return 0;
  postHeld(t);
  SemAcquire(&t->ready);
  memset(&t->posted, 0, sizeof t->posted);
  t->stop = true;
  SemRelease(&t->work);
  SemAcquire(&t->ready);
  t->thread.join();
  const uint32_t st = t->status;
  SemDestroy(&t->work);
  SemDestroy(&t->ready);
  delete t;
  return st;
}

uint32_t enqueueNewEntry(ExtractThread* t, const KEZHeader* h, int64_t id,
                         const CpioNumbers* cpio) {
  if (postHeld(t) != 0) return kExtractFail | 21;
  if (SemAcquire(&t->ready) != 0) return kExtractFail | 20;
  t->posted = *h;
  t->postedHasRawDev = cpio != nullptr;
  t->postedRawDev = cpio ? cpio->rdev : 0;
  t->key[0] = 0;
  t->expected = 0;
  t->fill = 0;
  t->fresh = 0;
  t->postedId = id;
  t->entryTask = true;
  // Posted with the entry's first data, or at its end.
  t->readerHolds = true;
  return 0;
}

uint32_t enqueueBlob(ExtractThread* t, const char* key, uint64_t size) {
  const bool held = t->readerHolds;
  if (!held && SemAcquire(&t->ready) != 0) return kExtractFail | 22;
  if (t->expected != 0) PC_LOG_FAIL("blobSize should be 0");
  memset(t->key, 0, sizeof t->key);
  strncpy(t->key, key, 3);
  t->expected = size;
  t->fill = 0;
  t->fresh = 0;
  t->xatSkip = false;
  // A blob task needs no work of the thread: the slot stays free (or held with its entry).
  if (!held && SemRelease(&t->ready) != 0) return kExtractFail | 23;
  return 0;
}

uint32_t enqueueWrite(ExtractThread* t, const uint8_t* bytes, uint64_t size) {
  while (size > 0) {
    if (t->readerHolds)
      t->readerHolds = false;  // the slot is taken already, with its new entry
    else if (SemAcquire(&t->ready) != 0)
      return kExtractFail | 24;
    if (size > t->expected) {
      PC_LOG_FAIL("nbyte should be <= remaining blob size");
      // A new entry in the slot is still made.
      if (t->entryTask)
        SemRelease(&t->work);
      else
        SemRelease(&t->ready);
      return kExtractFail | 25;
    }
    size_t room = t->capacity - t->fill;
    if (room == 0) {
      // Only a partial record can fill the buffer; the thread has dropped it.
      t->fill = 0;
      room = t->capacity;
    }
    const size_t n = size < room ? static_cast<size_t>(size) : room;
    memcpy(t->buffer.data() + t->fill, bytes, n);
    t->fill += n;
    t->fresh = n;
    bytes += n;
    size -= n;
    if (SemRelease(&t->work) != 0) return kExtractFail | 26;
  }
  return 0;
}

int extractBeginProc(void* arg, const KEZHeader* h, const KEZHeaderField* fields, uint32_t count,
                     const uint8_t* raw, uint64_t rawSize) {
  ExtractState* s = static_cast<ExtractState*>(arg);
  s->active = false;
  if (s->entryProc) {
    ParallelArchiveExtractEntryInfo info = {h, fields, count};
    const int r = s->entryProc(s->entryArg, &info);
    if (r < 0) {
      PC_LOG_FAIL("error reported for entry: %s", h->path);
      ++s->errors;
      return 0;
    }
    if (r == 0) return 0;
  }
  if (h->type == 'M') return 0;
  CpioNumbers cpio;
  const bool isCpio = ParallelArchiveCpioNumbers(raw, rawSize, &cpio) != 0;
  KEZHeader linked;
  if (isCpio && h->type == 'F' && cpio.nlink > 1 && s->linkGroups) {
    const auto found = s->linkGroups->emplace(std::make_pair(cpio.dev, cpio.ino), h->path);
    if (!found.second && found.first->second != h->path) {
      linked = *h;
      linked.type = 'H';
      snprintf(linked.link, sizeof linked.link, "%s", found.first->second.c_str());
      linked.fields |= KEZ_FIELD_LNK;
      h = &linked;
    }
  }
  s->active = true;
  s->threadIndex = (s->threadIndex + 1) % s->nThreads;
  const uint32_t r =
      enqueueNewEntry(s->threads[s->threadIndex], h, s->entryCounter, isCpio ? &cpio : nullptr);
  if (r && !s->status) s->status = r;
  return 0;
}

int extractBlobProc(void* arg, const char* key, uint64_t size) {
  ExtractState* s = static_cast<ExtractState*>(arg);
  if (!s->active) return 0;
  const uint32_t r = enqueueBlob(s->threads[s->threadIndex], key, size);
  if (r && !s->status) s->status = r;
  return 0;
}

int extractPayloadProc(void* arg, const void* data, uint64_t size) {
  ExtractState* s = static_cast<ExtractState*>(arg);
  if (!s->active) return 0;
  const uint32_t r =
      enqueueWrite(s->threads[s->threadIndex], static_cast<const uint8_t*>(data), size);
  if (r && !s->status) s->status = r;
  return 0;
}

int extractEndProc(void* arg) {
  ExtractState* s = static_cast<ExtractState*>(arg);
  if (s->active) {
    // An entry without data (or whose data never came) goes to the thread alone.
    const uint32_t r = postHeld(s->threads[s->threadIndex]);
    if (r && !s->status) s->status = r;
    ++s->entryCounter;
  }
  s->active = false;
  return 0;
}

}  // namespace

extern "C" {

uint32_t ParallelArchiveExtract(const ParallelArchiveExtractParams* p) {
  if (!p || !p->dstDir) return kExtractFail | 1;
  const std::string host = orv::path(p->dstDir);
  if (host.empty() || host.size() >= 1024) return kExtractFail | 2;
  const int rootFd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    PC_LOG_PERROR(p->dstDir);
    return kExtractFail | 3;
  }
  ExtractState s;
  memset(&s, 0, sizeof s);
  std::map<std::pair<uint64_t, uint64_t>, std::string> linkGroups;
  s.linkGroups = &linkGroups;
  s.verbosity = p->verbosity;
  s.entryProc = p->entryProc;
  s.entryArg = p->entryArg;
  s.nThreads = 1;
  s.threadIndex = 0;
  // Without a compressor queue files are written plainly.
  StreamCompressorQueueRef queue = nullptr;
  {
    YkMutableDictionaryRef opts = YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
    YkStringRef key =
        YkStringCreateWithCString(nullptr, kQZPKAllowLargeResourceForks, kYkStringEncodingUTF8);
    if (opts && key) YkDictionarySetValue(opts, key, kYkBooleanTrue);
    queue = CreateStreamCompressorQueueWithOptions(opts);
    YkRelease(key);
    YkRelease(opts);
  }
  s.threads[0] =
      createExtractThread(p->verbosity, p->dstDir, rootFd, p->setStaticContent, p->forceQZPK);
  if (!s.threads[0]) {
    if (queue) FinishStreamCompressorQueue(queue);
    close(rootFd);
    return kExtractFail | 4;
  }
  s.threads[0]->queue = queue;
  ParallelArchiveReadParams rp;
  memset(&rp, 0, sizeof rp);
  rp.verbosity = p->verbosity;
  rp.nThreads = p->nThreads;
  rp.readProc = p->readProc;
  rp.readArg = p->readArg;
  rp.beginProc = extractBeginProc;
  rp.blobProc = extractBlobProc;
  rp.payloadProc = extractPayloadProc;
  rp.endProc = extractEndProc;
  rp.procArg = &s;
  const int rr = ParallelArchiveRead(&rp);
  uint32_t first = 0;
  for (int i = 0; i < kThreadSlots; ++i) {
    const uint32_t st = destroyExtractThread(s.threads[i]);
    if (st && !first) first = st;
  }
  if (queue) FinishStreamCompressorQueue(queue);
  close(rootFd);
  if (rr != 0) return 0xFFFFFFFFu;
  if (s.status) return s.status;
  return first;
}

}  // extern "C"
