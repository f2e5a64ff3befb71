// The archive writer and directory archiving (see archive_write.h).
#include "update/archive/archive_write.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "platform/fsattr/fsattr.h"
#include "update/archive/dir_digests.h"
#include "update/archive/sem_stack.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Size of both a worker's scratch buffer and the writer's own buffer. It therefore also bounds the
// encoded extended attributes of one entry and a single read of file data.
constexpr size_t kBufferCapacity = 1048576;
// The entry list grows by this fixed number of slots whenever the walk fills it.
constexpr size_t kEntryGrowth = 16384;
constexpr size_t kXattrListing = 65536;
// A task is a run of consecutive entries: at most this many, and a quarter of a worker's
// fair share of what is left, so the runs shrink towards the end and the workers finish
// together. One hand-over per entry cost more than examining a small file.
constexpr size_t kRunMax = 256;

// Needs at least one worker, since the share divides by it. With 4 workers, 10000 entries left
// give 10000 / 16 = 625, cut to 256; 1000 left give 62; 10 left give 0, raised to 1. While left is
// at least 1 the result never exceeds it, so the dispatcher cannot step past the end of the entry
// list.
size_t runLength(size_t left, int workers) {
  const size_t share = left / (4 * static_cast<size_t>(workers));
  return share < 1 ? 1 : share > kRunMax ? kRunMax : share;
}

// The directory of the entries at hand, open for lookups relative to it: entries in path
// order mostly share their directory, and a relative lookup walks one name instead of the
// whole path. A directory that cannot be opened so leaves the calls to the full path.
class ParentDir {
 public:
  ParentDir() = default;
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  ~ParentDir() {
    if (fd_ >= 0) close(fd_);
  }
  // The descriptor of the directory of `rel` (relative to `root`), with *base its last name;
  // -1: use the full path.
  int of(const std::string& root, const char* rel, const char** base) {
    // For "a/b/c" the directory part is "a/b" (len 3) and the base is "c"; for a plain "c" the
    // part is empty and the root itself is opened. The base points into `rel`, so it lives only as
    // long as the caller's string.
    const char* slash = strrchr(rel, '/');
    const size_t len = slash ? static_cast<size_t>(slash - rel) : 0;
    *base = slash ? slash + 1 : rel;
    // A name that is empty or ends in a slash has no last component to look up, so it goes by the
    // full path and leaves the cached directory alone.
    if (**base == 0) return -1;
    // Only the relative part is compared, not the root, so one object must be used with one root
    // throughout. The descriptor handed out stays owned by this object and is closed by the next
    // call that names another directory; callers must not close or keep it.
    if (!valid_ || rel_.size() != len || rel_.compare(0, len, rel, len) != 0) {
      if (fd_ >= 0) close(fd_);
      rel_.assign(rel, len);
      const std::string dir = len ? root + "/" + rel_ : root;
      fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Set even when the open failed: the -1 is then remembered too, and further entries of that
      // directory go to the full path without another attempt.
      valid_ = true;
    }
    return fd_;
  }

 private:
  std::string rel_;
  int fd_ = -1;
  // Tells "nothing looked up yet" from "the root is cached", since rel_ is empty in both cases.
  bool valid_ = false;
};

// What is known of one path, filled in two steps: the walk stores only the path, and a worker adds
// the rest. The path refers to DirState::names from the start, while the other blob references
// count from the start of the blobs of the worker named by `worker` until the merge shifts them.
// It must stay plain data, because it is created by memset and copied freely when sorted.
struct DirEntry {
  int keep;
  uint32_t type;
  uint32_t mode;
  KEZTimespec mtime;
  uint32_t uid, gid, flags;
  uint16_t nlink;
  uint64_t ino;
  uint32_t dev;
  uint64_t size;
  uint32_t cks;
  uint8_t sha1[20];
  uint8_t sha256[32];
  BlobRef path;
  int worker;
  BlobRef link, xat, acl, extraFields, extraData;
};

struct DirState;

// One processing thread with its private storage. The dispatcher writes task and taskEnd only
// while the worker is on the idle stack, then releases sem; the worker reads them only after
// acquiring sem, so the pair needs no lock. Blobs, errors and entry results are collected after
// the join. The thread holds a pointer to this object, so it must not move once started.
struct Worker {
  DirState* st = nullptr;
  int number = 0;
  std::thread thread;
  int64_t task = 0;    // the first entry of the run; -1: stop
  size_t taskEnd = 0;  // one past the run's last entry
  size_t errors = 0;
  Semaphore sem;
  bool semReady = false;
  BlobBuffer blobs = {0, 0, nullptr};
  uint32_t landing = 0;
  std::vector<char> xattrNames;
  ParentDir parent;
  // Digests of the worker's regular files; null when no digest is selected or without a work
  // buffer.
  std::unique_ptr<DigestFeed> digests;
};

// State shared by the walk, the workers and the output. While workers run, the entry vector and
// names must neither grow nor be reordered: the workers hold pointers into both, and each writes
// only to the entries of its own run.
struct DirState {
  const ParallelArchiveWriteDirParams* p;
  int verbosity;
  std::string root;     // host path: open, lstat and readlink take it
  std::string devRoot;  // the same directory as the device sees it: the walk and orv_* calls
  size_t rootLen;       // length of the root as the walk reports it
  std::vector<DirEntry> entries;
  BlobBuffer names = {0, 0, nullptr};
  bool wantCks, wantSha1, wantSha256, wantXat;
  bool digestHelpers;  // each worker hashes SHA-1 and SHA-256 on threads of its own
  SemStack idle;
};

// Called by the tree walk for each path; stores the path relative to the root. With a root length
// of 5, "/data/x/y" becomes "x/y". The root itself leaves nothing after the slashes and is skipped
// with success, so it gets no entry in the archive.
int enumEntryProc(void* obj, const char* path) {
  DirState* st = static_cast<DirState*>(obj);
  const size_t len = strlen(path);
  if (len < st->rootLen) {
    PC_LOG_FAIL("invalid path length: %s", path);
    return -1;
  }
  const char* rest = path + st->rootLen;
  while (*rest == '/') ++rest;
  if (*rest == 0) return 0;
  // Growing here, inside the try, means the push_back below has room and does not allocate, so
  // running out of memory is reported as an error rather than thrown through the walk.
  if (st->entries.size() == st->entries.capacity()) {
    try {
      st->entries.reserve(st->entries.size() + kEntryGrowth);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      PC_LOG_PERROR("malloc");
      return -1;
    }
  }
  DirEntry e;
  memset(&e, 0, sizeof e);
  // Zero is a valid worker number, so -1 marks an entry that no worker has handled; the merge step
  // checks for it.
  e.worker = -1;
  // The terminating zero is stored as well, which lets blobStr hand out the stored bytes as a C
  // string.
  if (BlobBufferStore(&st->names, rest, static_cast<uint32_t>(strlen(rest) + 1), &e.path) != 0) {
    PC_LOG_FAIL("storing name");
    return -1;
  }
  st->entries.push_back(e);
  return 0;
}

// References hold offsets, and the address is worked out from the buffer's present storage. Take
// the pointer afresh after anything has been stored in that buffer.
const char* blobStr(const BlobBuffer& b, const BlobRef& r) {
  return reinterpret_cast<const char*>(b.storage + r.offset);
}

void put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Examines one entry; false after a report.
bool processEntry(Worker* w, DirEntry* e, uint8_t* buf, KEZHeaderField* xf, uint8_t* xd) {
  DirState* st = w->st;
  const char* rel = blobStr(st->names, e->path);
  const size_t relSize = strlen(rel) + 1;
  if (st->root.size() + relSize + 2 > 1024) {
    PC_LOG_FAIL("full entry path is too long");
    return false;
  }
  const std::string full = st->root + "/" + rel;
  // With the device root "/" the prefix is dropped, giving "/x" rather than "//x".
  const std::string dev = (st->devRoot == "/" ? "" : st->devRoot) + "/" + rel;
  if (st->verbosity >= 2) fprintf(stderr, "[%d] processing entry %s\n", w->number, full.c_str());
  e->worker = w->number;
  struct stat sb;
  const char* base = nullptr;
  const int dir = w->parent.of(st->root, rel, &base);
  // Symbolic links are not followed, so a link is archived as itself and not as what it points to.
  if ((dir >= 0 ? fstatat(dir, base, &sb, AT_SYMLINK_NOFOLLOW) : lstat(full.c_str(), &sb)) != 0) {
    PC_LOG_PERROR(full.c_str());
    return false;
  }
  if (st->p->entryProc) {
    ParallelArchiveWriteDirEntryInfo info = {
        full.c_str(), xf, xf ? st->p->maxExtraFields : 0, 0, xd, xd ? st->p->maxExtraData : 0, 0};
    if (xf) memset(xf, 0, sizeof(KEZHeaderField) * st->p->maxExtraFields);
    const int r = st->p->entryProc(st->p->entryArg, &info);
    if (r < 0) {
      PC_LOG_FAIL("error returned by validation proc");
      return false;
    }
    // A result of 0 rejects the entry: it returns as a success with its type still zero, and the
    // later steps pass over entries whose keep is 0. A negative result is an error and makes the
    // whole archive fail.
    e->keep = r;
    if (r == 0) return true;
    if (info.extraFieldsCount > info.extraFieldsCapacity ||
        info.extraDataSize > info.extraDataCapacity) {
      PC_LOG_FAIL("extra header data size doesn't match expected value");
      return false;
    }
    // Extra data is looked at only when there are extra fields, as the data is the payload of
    // their blob fields.
    if (info.extraFieldsCount) {
      size_t pos = 0;
      uint64_t blobTotal = 0;
      for (uint32_t i = 0; i < info.extraFieldsCount; ++i) {
        const int n = kez_encodeHeaderField(buf + pos, kBufferCapacity - pos, &xf[i]);
        if (n < 0) {
          PC_LOG_FAIL("extra header field is too large for processing thread buffer");
          return false;
        }
        pos += static_cast<size_t>(n);
        // The blob fields announce the lengths of the payload that follows the header, so their
        // sum must equal the data supplied. Two blobs of 10 and 20 bytes need exactly 30 bytes of
        // data; anything else would shift every entry after this one for a reader.
        if (xf[i].type == KEZ_VALUE_BLOB) blobTotal += xf[i].value.u;
      }
      if (blobTotal != info.extraDataSize) {
        PC_LOG_FAIL("extra header data size doesn't match expected value");
        return false;
      }
      if (BlobBufferStore(&w->blobs, buf, static_cast<uint32_t>(pos), &e->extraFields) != 0) {
        PC_LOG_FAIL("storing encoded extra fields");
        return false;
      }
      if (info.extraDataSize &&
          BlobBufferStore(&w->blobs, xd, info.extraDataSize, &e->extraData) != 0) {
        PC_LOG_FAIL("storing extra fields data");
        return false;
      }
    }
  } else {
    e->keep = 1;
  }
  switch (sb.st_mode & S_IFMT) {
    case S_IFIFO:
      e->type = 'P';
      break;
    case S_IFCHR:
      e->type = 'C';
      break;
    case S_IFDIR:
      e->type = 'D';
      break;
    case S_IFBLK:
      e->type = 'B';
      break;
    case S_IFREG:
      e->type = 'F';
      break;
    case S_IFLNK:
      e->type = 'L';
      break;
    case S_IFSOCK:
      e->type = 'S';
      break;
    default:
      PC_LOG_FAIL("file type is not supported (st_mode=%o): %s", (unsigned)sb.st_mode,
                  full.c_str());
      return false;
  }
  e->ino = sb.st_ino;
  // Clamped rather than cut to 16 bits: 65537 links would otherwise turn into 1, and the file
  // would be left out of the hard link search, which looks for counts above 1.
  e->nlink = static_cast<uint16_t>(sb.st_nlink > 0xFFFF ? 0xFFFF : sb.st_nlink);
  if (e->type == 'F') e->size = static_cast<uint64_t>(sb.st_size);
  e->uid = sb.st_uid;
  e->gid = sb.st_gid;
  e->mode = sb.st_mode & 07777;
  e->mtime.tv_sec = static_cast<uint64_t>(sb.st_mtim.tv_sec);
  e->mtime.tv_nsec = static_cast<uint64_t>(sb.st_mtim.tv_nsec);
  // A regular file whose digests are computed stays open while its flags, contents and
  // attributes are read: calls on the descriptor walk no path.
  int fd = -1;
  struct CloseFile {
    int* fd;
    ~CloseFile() {
      if (*fd >= 0) close(*fd);
    }
  } closeFile{&fd};
  if (e->type == 'F' && (st->wantCks || st->wantSha1 || st->wantSha256) && w->digests) {
    constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    fd = dir >= 0 ? openat(dir, base, kOpen) : open(full.c_str(), kOpen);
    if (fd < 0) {
      PC_LOG_PERROR(full.c_str());
      return false;
    }
  }
  uint32_t fl = 0;
  // A failed flags query is not an error; the entry keeps the zero it was created with. Symbolic
  // links are not asked at all.
  if (e->type != 'L' && (fd >= 0 ? orv_fgetflags(fd, &fl) : orv_getflags(dev.c_str(), &fl)) == 0)
    e->flags = fl;
  if (e->type == 'B' || e->type == 'C') e->dev = orv_dev_to_archive(sb.st_rdev);
  if (e->type == 'L') {
    char target[1024];
    const ssize_t n =
        dir >= 0 ? readlinkat(dir, base, target, 1023) : readlink(full.c_str(), target, 1023);
    if (n < 0) {
      PC_LOG_PERROR(full.c_str());
      return false;
    }
    // readlink adds no terminator, which is why it is given one byte less than the array holds.
    // The zero is stored with the target, so the reference has a length of n + 1.
    target[n] = 0;
    if (BlobBufferStore(&w->blobs, target, static_cast<uint32_t>(n + 1), &e->link) != 0) {
      PC_LOG_FAIL("storing link");
      return false;
    }
  }
  if (fd >= 0) {
    // A null pointer marks a digest that was not selected. The others point straight into the
    // entry, which is one more reason for the entry vector to stay put until the workers are
    // joined.
    const DigestTarget t = {st->wantCks ? &e->cks : nullptr, st->wantSha1 ? e->sha1 : nullptr,
                            st->wantSha256 ? e->sha256 : nullptr};
    if (w->digests->feed(fd, e->size, t) != 0) {
      PC_LOG_PERROR(full.c_str());
      return false;
    }
  }
  if (st->wantXat && buf && (e->type == 'F' || e->type == 'D')) {
    // The listing buffer is the worker's, made once: zeroing 64 KiB per entry cost more
    // than the listing itself.
    std::vector<char>& names = w->xattrNames;
    if (names.empty()) {
      try {
        names.resize(kXattrListing);
      } catch (const std::bad_alloc&) {
        PC_LOG_FAIL("malloc");
        return false;
      }
    }
    const ssize_t ln = fd >= 0 ? orv_xattr_flist(fd, names.data(), names.size())
                               : orv_xattr_list(full.c_str(), names.data(), names.size());
    if (ln < 0) {
      PC_LOG_PERROR(full.c_str());
      return false;
    }
    size_t pos = 0;
    // The listing is a run of zero-terminated names, so each step moves on by the name's length
    // plus one.
    for (ssize_t i = 0; i < ln;) {
      const char* name = names.data() + i;
      const size_t nl = strlen(name);
      i += static_cast<ssize_t>(nl) + 1;
      // Each attribute becomes one record: a 4-byte little-endian length that counts itself, the
      // name with its zero, then the value. For "user.a" with a 3-byte value, headLen is 4 + 6 + 1
      // = 11, the value lands at pos + 11 and the stored length is 14.
      const size_t headLen = 4 + nl + 1;
      if (pos + headLen > kBufferCapacity) {
        PC_LOG_FAIL("XAT too large for internal buffer");
        return false;
      }
      const size_t room = kBufferCapacity - pos - headLen;
      // The value is read directly into its final place, beyond the space for the head, and the
      // head is filled in once the value's length is known.
      const ssize_t vl = fd >= 0 ? orv_xattr_fget(fd, name, buf + pos + headLen, room)
                                 : orv_xattr_get(full.c_str(), name, buf + pos + headLen, room);
      if (vl < 0) {
        if (errno == ERANGE) {
          PC_LOG_FAIL("XAT too large for internal buffer");
        } else {
          PC_LOG_PERROR(full.c_str());
        }
        return false;
      }
      put32le(buf + pos, static_cast<uint32_t>(headLen + static_cast<size_t>(vl)));
      memcpy(buf + pos + 4, name, nl + 1);
      pos += headLen + static_cast<size_t>(vl);
    }
    // An entry without attributes stores nothing; its xat length stays 0, and the output then
    // writes neither the field nor the payload.
    if (pos) {
      if (BlobBufferStore(&w->blobs, buf, static_cast<uint32_t>(pos), &e->xat) != 0) {
        PC_LOG_FAIL("storing xattr");
        return false;
      }
      if (st->verbosity >= 2) fprintf(stderr, "XAT blob [%zu] stored for %s\n", pos, full.c_str());
    }
  }
  return true;
}

// Body of a worker thread: sets up its buffers, then offers itself on the idle stack, waits for a
// run and processes it until told to stop. A failed allocation is only counted here and the loop
// is still entered, because the dispatcher expects to hand a stop task to every thread it started.
// The count makes the archive fail after the join.
void processEntryThreadProc(Worker* w) {
  DirState* st = w->st;
  if (st->verbosity >= 2) fprintf(stderr, "[%d] Entry processing thread starting\n", w->number);
  // Every return finishes the digests first (and stops their threads).
  struct FinishDigests {
    Worker* w;
    ~FinishDigests() { w->digests.reset(); }
  } finishDigests{w};
  std::vector<uint8_t> buf;
  std::vector<KEZHeaderField> xf;
  std::vector<uint8_t> xd;
  try {
    buf.resize(kBufferCapacity);
  } catch (const std::bad_alloc&) {
    PC_LOG_FAIL("malloc");
    ++w->errors;
  }
  try {
    if (st->p->maxExtraFields) xf.resize(st->p->maxExtraFields);
    if (st->p->maxExtraData) xd.resize(st->p->maxExtraData);
  } catch (const std::bad_alloc&) {
    PC_LOG_FAIL("malloc");
    ++w->errors;
  }
  // The feed is finished (every digest stored) when this procedure returns, and the writer
  // reads the entries only after joining the workers.
  if (!buf.empty() && (st->wantCks || st->wantSha1 || st->wantSha256)) {
    w->digests.reset(new (std::nothrow) DigestFeed);
    if (!w->digests ||
        !w->digests->init(st->wantCks, st->wantSha1, st->wantSha256, st->digestHelpers)) {
      w->digests.reset();
      PC_LOG_FAIL("malloc");
      ++w->errors;
    }
  }
  for (;;) {
    // Pushed only when the previous run is complete, so whoever pops this number may overwrite the
    // worker's task.
    if (SemStackPush(&st->idle, w->number) != 0) {
      ++w->errors;
      return;
    }
    if (SemAcquire(&w->sem) != 0) {
      ++w->errors;
      return;
    }
    if (w->task < 0) {
      if (st->verbosity >= 2) fprintf(stderr, "[%d] terminating\n", w->number);
      return;
    }
    for (size_t i = static_cast<size_t>(w->task); i < w->taskEnd; ++i) {
      DirEntry* e = &st->entries[i];
      if (!processEntry(w, e, buf.empty() ? nullptr : buf.data(), xf.empty() ? nullptr : xf.data(),
                        xd.empty() ? nullptr : xd.data())) {
        // One bad entry does not end the run: the rest are still examined and reported, and the
        // total is judged once all workers are done.
        ++w->errors;
        PC_LOG_FAIL("processing failed for %s\n", blobStr(st->names, e->path));
      }
    }
  }
}

}  // namespace

// Allocated together with its buffer, which follows the structure directly in memory.
struct ParallelArchiveWriter {
  ParallelArchiveWriterParams p;
  uint64_t written;
  size_t capacity;
  uint8_t* buffer;
};

namespace {

int64_t writerProc(ParallelArchiveWriter* w, const void* bytes, uint64_t size) {
  const int64_t r = w->p.writeProc(w->p.writeArg, bytes, size);
  // Bytes of a short write are counted too, so `written` tells what the write procedure accepted
  // and not what was asked for.
  if (r > 0) w->written += static_cast<uint64_t>(r);
  return r;
}

// Writes all bytes through the write procedure: false after a short or failed write.
bool writeAll(ParallelArchiveWriter* w, const void* bytes, uint64_t size) {
  const int64_t r = writerProc(w, bytes, size);
  return r >= 0 && static_cast<uint64_t>(r) == size;
}

// Copies the file `rel` of the announced size into the archive through the writer's buffer:
// false after a report.
bool copyFile(ParallelArchiveWriter* writer, ParentDir* parent, const std::string& root,
              const char* rel, uint64_t size) {
  const std::string full = root + "/" + rel;
  const char* base = nullptr;
  const int dir = parent->of(root, rel, &base);
  constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = dir >= 0 ? openat(dir, base, kOpen) : open(full.c_str(), kOpen);
  if (fd < 0) {
    PC_LOG_PERROR(full.c_str());
    return false;
  }
  // This is the same buffer in which headers are encoded, so the entry's header must have been
  // written out before this function is called.
  uint8_t* const hb = writer->buffer;
  bool ok = true;
  uint64_t left = size;
  while (ok) {
    // One byte beyond the announced size tells a file that grew; a read that asked for it and
    // got exactly what was left has met the end.
    const size_t want = left < writer->capacity ? static_cast<size_t>(left) + 1 : writer->capacity;
    const ssize_t r = read(fd, hb, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      PC_LOG_PERROR(full.c_str());
      ok = false;
      break;
    }
    // The first case is a file that ended early, the second one that grew. The check comes before
    // the write, so the surplus byte never reaches the archive.
    if ((r == 0 && left != 0) || static_cast<uint64_t>(r) > left) {
      PC_LOG_FAIL("file size changed while archiving: %s", full.c_str());
      ok = false;
      break;
    }
    if (r == 0) break;
    if (ParallelArchiveWriteEntryData(writer, hb, static_cast<uint64_t>(r)) != 0) {
      PC_LOG_FAIL("write uncompressed DAT");
      ok = false;
      break;
    }
    left -= static_cast<uint64_t>(r);
    // A 10-byte file asks for 11, gets 10 and stops here after one read. A file of exactly 1048576
    // bytes fills the buffer with want equal to r, so the loop goes round once more, asks for 1
    // byte and stops at the zero read. An empty file also asks for 1 byte and stops there.
    if (left == 0 && static_cast<size_t>(r) < want) break;
  }
  close(fd);
  return ok;
}

}  // namespace

extern "C" {

// The parameters are copied, but writeArg is copied as a bare pointer and must stay usable for as
// long as the writer writes. One calloc covers the structure and the buffer, so a single free
// releases both and the byte count starts at 0.
ParallelArchiveWriter* ParallelArchiveWriterCreate(const ParallelArchiveWriterParams* params) {
  if (!params) return nullptr;
  ParallelArchiveWriter* w = static_cast<ParallelArchiveWriter*>(
      calloc(1, sizeof(ParallelArchiveWriter) + kBufferCapacity));
  if (!w) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  w->p = *params;
  w->capacity = kBufferCapacity;
  w->buffer = reinterpret_cast<uint8_t*>(w + 1);
  return w;
}

// Returns the number of bytes written over the writer's whole life, or 0 for null.
uint64_t ParallelArchiveWriterDestroy(ParallelArchiveWriter* w) {
  if (!w) return 0;
  const uint64_t n = w->written;
  free(w);
  return n;
}

// Encodes into the writer's buffer and overwrites what was there, so h and extra must not refer to
// that buffer.
int ParallelArchiveWriteEntryHeader(ParallelArchiveWriter* w, const KEZHeader* h,
                                    const KEZHeaderField* extra, uint32_t extraCount) {
  const int n = kez_encodeHeader(w->buffer, w->capacity, h, extra, extraCount);
  if (n < 0) {
    PC_LOG_FAIL("error generating entry header");
    return -1;
  }
  if (!writeAll(w, w->buffer, static_cast<uint64_t>(n))) {
    PC_LOG_FAIL("error writing header");
    return -1;
  }
  return 0;
}

// Passes the bytes on without copying them. A size of 0 succeeds without calling the write
// procedure.
int ParallelArchiveWriteEntryData(ParallelArchiveWriter* w, const void* bytes, uint64_t size) {
  if (size == 0) return 0;
  if (!writeAll(w, bytes, size)) {
    PC_LOG_FAIL("error writing data");
    return -1;
  }
  return 0;
}

// Archives a directory in phases: walk and sort the paths, let the workers examine them, merge
// their blobs, turn repeated inodes into hard links, then write the entries in one thread. Returns
// the bytes added by this call, 0 for a directory without entries, or -1. Output starts only after
// every entry was examined without error, but a failure during output leaves the bytes already
// written with the caller's write procedure.
int64_t ParallelArchiveWriteDirContents(ParallelArchiveWriter* writer,
                                        const ParallelArchiveWriteDirParams* p) {
  if (!writer || !p || !p->inDir) return -1;
  const uint64_t before = writer->written;
  int n = p->nThreads ? static_cast<int>(p->nThreads) : getDefaultNThreads();
  if (n < 1) n = 1;
  if (p->fields & KEZ_FIELD_ACL) {
    PC_LOG_FAIL("ACL archive not supported yet");
    return -1;
  }
  DirState st;
  st.p = p;
  st.verbosity = writer->p.verbosity;
  {
    char real[PATH_MAX];
    const std::string host = orv::path(p->inDir);
    if (!realpath(host.c_str(), real)) {
      PC_LOG_PERROR("invalid inDir");
      return -1;
    }
    st.root = real;
    // The walk and the orv_* calls resolve device paths again: hand them the directory as
    // the device sees it. A root the device directory cannot name is refused.
    st.devRoot = real;
    if (const char* sys = orv_sysroot()) {
      char sysReal[PATH_MAX];
      if (!realpath(sys, sysReal)) {
        PC_LOG_PERROR("invalid device directory");
        return -1;
      }
      const size_t sl = strcmp(sysReal, "/") == 0 ? 0 : strlen(sysReal);
      // The device directory must be a prefix that ends at a path boundary. With "/mnt/dev" (sl
      // 8), "/mnt/dev/data" passes and becomes "/data", while "/mnt/device" has an 'i' at index 8
      // and is refused. For a device directory of "/", sl is 0 and the path is kept whole.
      if (st.root.compare(0, sl, sysReal, sl) != 0 || (st.root.size() > sl && st.root[sl] != '/')) {
        PC_LOG_FAIL("invalid inDir: %s lies outside the device directory", real);
        return -1;
      }
      st.devRoot = st.root.size() == sl ? "/" : st.root.substr(sl);
    }
  }
  if (st.root.size() + 10 > 1024) {
    PC_LOG_FAIL("invalid inDir length");
    return -1;
  }
  st.rootLen = st.devRoot == "/" ? 1 : st.devRoot.size();
  int64_t result = -1;
  std::vector<Worker> workers;
  bool stackReady = false;
  // Runs once; a break from any phase goes to the common cleanup below with result still -1.
  do {
    EnumerateTreeProcs procs = {&st, nullptr, nullptr, enumEntryProc};
    if (enumerateTree(&procs, st.devRoot.c_str()) != 0) {
      PC_LOG_FAIL("enumerateTree failed");
      break;
    }
    const size_t count = st.entries.size();
    if (st.verbosity >= 1) fprintf(stderr, "%9zu entries found\n", count);
    if (count == 0) {
      result = 0;
      break;
    }
    const BlobBuffer& names = st.names;
    // Byte order puts a directory before its contents, as "a" is a prefix of "a/b". It also makes
    // the output order independent of the walk and of which worker handles what. The sort must
    // come before the dispatch, which hands out index ranges.
    std::sort(st.entries.begin(), st.entries.end(), [&](const DirEntry& a, const DirEntry& b) {
      return strcmp(blobStr(names, a.path), blobStr(names, b.path)) < 0;
    });
    st.wantCks = p->fields & KEZ_FIELD_CKS;
    st.wantSha1 = p->fields & KEZ_FIELD_SH1;
    st.wantSha256 = p->fields & KEZ_FIELD_SH2;
    st.wantXat = p->fields & KEZ_FIELD_XAT;
    // More workers than entries would only sit idle. As count is not 0 here, at least one remains.
    if (static_cast<size_t>(n) > count) n = static_cast<int>(count);
    {
      // SHA-1 and SHA-256 cost more than reading the file: with cores to spare each worker
      // hands them to a thread per digest and reads on.
      const unsigned shas = (st.wantSha1 ? 1u : 0u) + (st.wantSha256 ? 1u : 0u);
      const unsigned cores = std::thread::hardware_concurrency();
      // With both SHA digests a worker accounts for 3 threads, so 4 workers get helpers only from
      // 12 cores up. Where the number of cores is unknown and reported as 0, the test fails and
      // the workers hash for themselves.
      st.digestHelpers = shas && static_cast<unsigned>(n) * (1 + shas) <= cores;
    }
    if (SemStackInit(&st.idle, n) != 0) {
      PC_LOG_FAIL("init available_threads");
      break;
    }
    stackReady = true;
    // Built at its full size in one go, since the threads started below keep pointers to its
    // elements.
    workers = std::vector<Worker>(static_cast<size_t>(n));
    bool started = true;
    for (int i = 0; i < n; ++i) {
      Worker& w = workers[static_cast<size_t>(i)];
      w.st = &st;
      w.number = i;
      if (SemInit(&w.sem, 0) != 0) {
        PC_LOG_FAIL("init entry_ready");
        started = false;
        break;
      }
      w.semReady = true;
      try {
        w.thread = std::thread(processEntryThreadProc, &w);
      } catch (...) {
        PC_LOG_FAIL("pthread_create");
        started = false;
        break;
      }
    }
    // Dispatch: runs of entries, then every worker gets exactly one stop task after its last
    // run.
    size_t running = 0;
    for (auto& w : workers) running += w.thread.joinable() ? 1 : 0;
    bool dispatchOk = started;
    // If a worker could not be started, no entries are handed out and the threads already running
    // receive just their stop task.
    size_t next = started ? 0 : count;
    // Popping blocks until some worker is idle. Each running worker takes one stop and never
    // pushes itself again, so the loop ends when the stops equal the running threads.
    for (size_t stops = 0; stops < running;) {
      int wn;
      if (SemStackPop(&st.idle, &wn) != 0) {
        PC_LOG_FAIL("waiting for an available worker");
        dispatchOk = false;
        break;
      }
      Worker& w = workers[static_cast<size_t>(wn)];
      if (next < count) {
        w.task = static_cast<int64_t>(next);
        next += runLength(count - next, static_cast<int>(running));
        w.taskEnd = next;
      } else {
        w.task = -1;
        ++stops;
      }
      // Must follow the writes to task and taskEnd, as the release is what lets the worker read
      // them.
      if (SemRelease(&w.sem) != 0) {
        PC_LOG_FAIL("starting task");
        dispatchOk = false;
        break;
      }
    }
    for (auto& w : workers)
      if (w.thread.joinable()) w.thread.join();
    if (!dispatchOk) break;
    size_t errors = 0;
    for (auto& w : workers) errors += w.errors;
    if (errors) {
      PC_LOG_FAIL("%zu errors reported when processing entries", errors);
      break;
    }
    bool merged = true;
    // Appends each worker's blobs to names as one block and notes where it landed. With a landing
    // of 4096, a reference at offset 100 in that worker's blobs becomes 4196. Only now, with the
    // workers joined, may names grow.
    for (auto& w : workers) {
      BlobRef ref = {0, 0};
      if (w.blobs.size && BlobBufferStore(&st.names, w.blobs.storage, w.blobs.size, &ref) != 0) {
        PC_LOG_FAIL("moving thread data to main state");
        merged = false;
        break;
      }
      w.landing = ref.offset;
    }
    if (!merged) break;
    bool valid = true;
    for (auto& e : st.entries) {
      if (e.worker < 0 || e.worker >= n) {
        PC_LOG_FAIL("invalid thread_id stored in entry");
        valid = false;
        break;
      }
      const uint32_t off = workers[static_cast<size_t>(e.worker)].landing;
      // Empty references are left alone. The path is not in the list because it has referred to
      // names all along.
      for (BlobRef* r : {&e.link, &e.xat, &e.acl, &e.extraFields, &e.extraData})
        if (r->length) r->offset += off;
    }
    if (!valid) break;
    if (st.verbosity >= 1) {
      size_t rej = 0, reg = 0, dir = 0, sym = 0, sock = 0, chr = 0, blk = 0, fifo = 0, xat = 0;
      // Counted before the hard link step, so files that are later stored as links still show up
      // here under their own type.
      for (auto& e : st.entries) {
        if (!e.keep) {
          ++rej;
          continue;
        }
        switch (e.type) {
          case 'F':
            ++reg;
            break;
          case 'D':
            ++dir;
            break;
          case 'L':
            ++sym;
            break;
          case 'S':
            ++sock;
            break;
          case 'C':
            ++chr;
            break;
          case 'B':
            ++blk;
            break;
          case 'P':
            ++fifo;
            break;
        }
        if (e.xat.length) ++xat;
      }
      fprintf(stderr,
              "%9zu entries rejected by entry callback\n%9zu regular files\n%9zu directories\n"
              "%9zu symbolic links\n%9zu sockets\n%9zu character special entries\n"
              "%9zu block special entries\n%9zu FIFO\n%9zu entries with XAT blob\n"
              "%9zu entries with ACL blob\n",
              rej, reg, dir, sym, sock, chr, blk, fifo, xat, size_t{0});
    }
    // Hard links: the member with the smallest path keeps the data.
    struct Link {
      uint64_t ino;
      size_t index;
    };
    std::vector<Link> links;
    for (size_t i = 0; i < count; ++i) {
      const DirEntry& e = st.entries[i];
      // Directories have several links by nature and are left out. Rejected entries are left out
      // too, so the entry the others will refer to is certain to be in the archive.
      if (e.keep && e.type != 'D' && e.nlink > 1) {
        links.push_back({e.ino, i});
        if (st.verbosity >= 2)
          fprintf(stderr, "Hard link [%llu]: %s\n", (unsigned long long)e.ino,
                  blobStr(st.names, e.path));
      }
    }
    // The index follows path order, so sorting by it within an inode puts the smallest path first.
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
      return a.ino != b.ino ? a.ino < b.ino : a.index < b.index;
    });
    size_t asLinks = 0;
    // With inode 7 at entries 2, 5 and 9, entry 2 stays as it is while 5 and 9 become type 'H'
    // with entry 2's path as their link. An inode met only once is unchanged, its other names
    // being rejected or outside the tree.
    for (size_t i = 0; i < links.size();) {
      const size_t ref = links[i].index;
      if (st.verbosity >= 2) fprintf(stderr, "REF %s\n", blobStr(st.names, st.entries[ref].path));
      size_t j = i + 1;
      for (; j < links.size() && links[j].ino == links[i].ino; ++j) {
        DirEntry& e = st.entries[links[j].index];
        e.type = 'H';
        // Shares the stored path instead of copying it. This has to come after the offsets were
        // shifted, since the path already counts from the start of names.
        e.link = st.entries[ref].path;
        e.size = 0;
        ++asLinks;
        if (st.verbosity >= 2) fprintf(stderr, " => %s\n", blobStr(st.names, e.path));
      }
      i = j;
    }
    if (st.verbosity >= 1) fprintf(stderr, "%9zu entries stored as hard links\n", asLinks);
    // Output, in path order.
    bool ok = true;
    uint8_t* hb = writer->buffer;
    const size_t cap =
        writer->capacity < KEZ_MAX_HEADER_SIZE ? writer->capacity : KEZ_MAX_HEADER_SIZE;
    const uint32_t f = p->fields;
    ParentDir parent;
    for (size_t i = 0; i < count && ok; ++i) {
      const DirEntry& e = st.entries[i];
      if (!e.keep) continue;
      const char* rel = blobStr(st.names, e.path);
      // The first 4 bytes hold the magic and the next 2 the header length, which is filled in once
      // all fields are in place.
      size_t pos = 6;
      memcpy(hb, "KEZ1", 4);
      // Takes the length returned by an encoder and moves the write position on. A negative length
      // clears ok, which makes the tests below skip the remaining fields and ends the output.
      auto add = [&](int r) {
        if (r < 0) {
          PC_LOG_FAIL("encode header field");
          ok = false;
          return;
        }
        pos += static_cast<size_t>(r);
      };
      // False for entries turned into hard links, so they carry no size, digests or file data.
      const bool reg = e.type == 'F';
      if (f & KEZ_FIELD_TYP) add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "TYP", e.type));
      if (ok && (f & KEZ_FIELD_UID))
        add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "UID", e.uid));
      if (ok && (f & KEZ_FIELD_GID))
        add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "GID", e.gid));
      if (ok && (f & KEZ_FIELD_FLG))
        add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "FLG", e.flags));
      if (ok && (f & KEZ_FIELD_MOD))
        add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "MOD", e.mode));
      if (ok && (f & KEZ_FIELD_MTM))
        add(kez_encodeKeyValue_timespec(hb + pos, cap - pos, "MTM", e.mtime));
      if (ok && (f & KEZ_FIELD_INO))
        add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "INO", e.ino));
      if (ok && (f & KEZ_FIELD_SIZ) && reg)
        add(kez_encodeKeyValue_uint(hb + pos, cap - pos, "SIZ", e.size));
      if (ok && (f & KEZ_FIELD_DEV) && (e.type == 'B' || e.type == 'C'))
        add(kez_encodeKeyValue_uint(
            hb + pos, cap - pos, "DEV",
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(e.dev)))));
      if (ok && (f & KEZ_FIELD_PAT) && rel[0])
        add(kez_encodeKeyValue_path(hb + pos, cap - pos, "PAT", rel));
      if (ok && (f & KEZ_FIELD_LNK) && e.link.length)
        add(kez_encodeKeyValue_path(hb + pos, cap - pos, "LNK", blobStr(st.names, e.link)));
      // A blob field puts only a length in the header. The payloads follow the header in the order
      // of their fields, DAT, XAT, then the extra data, so the writes further down must keep to
      // this order.
      if (ok && (f & KEZ_FIELD_DAT) && reg)
        add(kez_encodeKeyValue_blob(hb + pos, cap - pos, "DAT", e.size));
      if (ok && (f & KEZ_FIELD_XAT) && e.xat.length)
        add(kez_encodeKeyValue_blob(hb + pos, cap - pos, "XAT", e.xat.length));
      if (ok && (f & KEZ_FIELD_CKS) && reg)
        add(kez_encodeKeyValue_cksum(hb + pos, cap - pos, "CKS", e.cks));
      if (ok && (f & KEZ_FIELD_SH1) && reg)
        add(kez_encodeKeyValue_sha1(hb + pos, cap - pos, "SH1", e.sha1));
      if (ok && (f & KEZ_FIELD_SH2) && reg)
        add(kez_encodeKeyValue_sha256(hb + pos, cap - pos, "SH2", e.sha256));
      if (!ok) break;
      if (e.extraFields.length) {
        if (e.extraFields.length > cap - pos) {
          PC_LOG_FAIL("copy header extra fields");
          ok = false;
          break;
        }
        // Copied as the worker encoded them, with no further encoding here.
        memcpy(hb + pos, st.names.storage + e.extraFields.offset, e.extraFields.length);
        pos += e.extraFields.length;
      }
      // The length covers the whole header, including these first 6 bytes, low byte first: 300 is
      // stored as 0x2C, 0x01.
      hb[4] = static_cast<uint8_t>(pos);
      hb[5] = static_cast<uint8_t>(pos >> 8);
      if (!writeAll(writer, hb, pos)) {
        PC_LOG_FAIL("error writing header");
        ok = false;
        break;
      }
      if (reg && (f & KEZ_FIELD_DAT)) {
        if (st.root.size() + strlen(rel) + 2 > 1024) {
          PC_LOG_FAIL("full path too long");
          ok = false;
          break;
        }
        // The size announced in the header is passed along, and a file that no longer matches it
        // makes the archive fail.
        if (!copyFile(writer, &parent, st.root, rel, e.size)) {
          ok = false;
          break;
        }
      }
      if (e.xat.length && ParallelArchiveWriteEntryData(writer, st.names.storage + e.xat.offset,
                                                        e.xat.length) != 0) {
        PC_LOG_FAIL("write entry XAT");
        ok = false;
        break;
      }
      if (e.extraData.length &&
          ParallelArchiveWriteEntryData(writer, st.names.storage + e.extraData.offset,
                                        e.extraData.length) != 0) {
        PC_LOG_FAIL("write entry extra data");
        ok = false;
        break;
      }
    }
    if (ok) result = static_cast<int64_t>(writer->written - before);
  } while (false);
  // Reached from every phase, including those before any worker exists, when the vector is empty.
  // semReady and stackReady keep the cleanup away from semaphores and a stack that were never set
  // up.
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
    if (w.semReady) SemDestroy(&w.sem);
    BlobBufferFree(&w.blobs);
  }
  if (stackReady) SemStackDestroy(&st.idle);
  BlobBufferFree(&st.names);
  return result;
}

}  // extern "C"
