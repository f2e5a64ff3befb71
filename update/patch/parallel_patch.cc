// ParallelPatch: assets identification and sizing, and the patch worker.
#include "update/patch/parallel_patch.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/pc_temp.h"
#include "update/patch/cache_patch.h"
#include "update/patch/patch_int.h"
#include "update/plugin/platform/fs_compression.h"

using namespace orv_patch;

namespace orv_patch {

bool pp_resolve(const char* path, char* out, size_t out_size) {
  if (!path) {
    errno = EINVAL;
    PC_LOG_PERROR("realpath");
    return false;
  }
  const std::string host = orv::path(path);
  char real[PATH_MAX];
  if (!realpath(host.c_str(), real)) {
    PC_LOG_PERROR(path);
    return false;
  }
  std::string dev = real;
  if (const char* root = orv_sysroot()) {
    char rroot[PATH_MAX];
    if (!realpath(root, rroot)) {
      PC_LOG_PERROR(root);
      return false;
    }
    const size_t n = strlen(rroot);
    if (dev.compare(0, n, rroot) != 0 || (dev.size() > n && dev[n] != '/')) {
      PC_LOG_FAIL("path leaves the device directory: %s", path);
      return false;
    }
    dev = dev.size() == n ? "/" : dev.substr(n);
  }
  if (dev.size() >= out_size) {
    PC_LOG_FAIL("path too long: %s", path);
    return false;
  }
  memcpy(out, dev.c_str(), dev.size() + 1);
  return true;
}

bool pp_join_below(const char* base, const char* rel, bool last_may_be_link, char* out,
                   size_t out_size) {
  std::string joined = base;
  if (joined.empty() || joined.back() != '/') joined += '/';
  const size_t base_len = joined.size();
  // Components of rel, separated by one or more slashes.
  std::string comps;
  const char* p = rel;
  while (*p) {
    while (*p == '/') p++;
    const char* q = p;
    while (*q && *q != '/') q++;
    if (q == p) break;
    const std::string c(p, q);
    if (c == "..") {
      PC_LOG_FAIL("unsafe path (\"..\"): %s", rel);
      return false;
    }
    if (c != ".") {
      if (!comps.empty()) comps += '/';
      comps += c;
    }
    p = q;
  }
  joined += comps;
  if (!comps.empty() && joined.back() == '/') joined.pop_back();
  if (joined.size() >= out_size) {
    PC_LOG_FAIL("path too long: %s/%s", base, rel);
    return false;
  }
  // Every existing component below base must be a directory or file itself, not a link.
  size_t pos = base_len;
  while (pos < joined.size()) {
    size_t slash = joined.find('/', pos);
    const bool last = slash == std::string::npos;
    if (last) slash = joined.size();
    const std::string prefix = joined.substr(0, slash);
    struct stat st;
    if (lstat(orv::path(prefix).c_str(), &st) != 0) break;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode) && !(last && last_may_be_link)) {
      PC_LOG_FAIL("symbolic link below the target: %s", prefix.c_str());
      return false;
    }
    if (!last && !S_ISDIR(st.st_mode)) break;
    pos = slash + 1;
  }
  memcpy(out, joined.c_str(), joined.size() + 1);
  return true;
}

}  // namespace orv_patch

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr int kMaxWorkers = 32;

enum AssetFlag {
  kHasPatches,
  kHasPayload,
  kHasChunks,
  kHasRemoved,
  kHasLinks,
  kHasPreparePatches,
  kHasPreparePayload,
  kHasChunk0,
  kAssetFlags
};

bool lstat_kind(const std::string& dev, bool dir) {
  struct stat st;
  if (lstat(orv::path(dev).c_str(), &st) != 0) return false;
  return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool build(char* out, const char* dir, const char* name) {
  const int n = snprintf(out, kPathBuffer, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < kPathBuffer;
}

struct Shared {
  ParallelPatchAppliedProc appliedProc = nullptr;
  void* appliedArg = nullptr;
  int verbosity = 0;
  char origDir[kPathBuffer];
  char targetDir[kPathBuffer];
  char patchDir[kPathBuffer];
  PatchOutputOptions options;
  bool keep;
  std::atomic<uint64_t> done{0};
  uint64_t total = 0;
  ParallelPatchProgressProc progressProc = nullptr;
  void* progressArg = nullptr;
  pthread_mutex_t mutex;
  YkMutableArrayRef rejected = nullptr;
  std::atomic<int> rejectedCount{0};
  StreamCompressorQueueRef queue = nullptr;
};

struct Worker {
  pthread_t thread;
  bool running = true;
  uint32_t index = 0;
  uint32_t error = 0;
  char rel[kPathBuffer] = {0};
  Shared* shared = nullptr;
  Semaphore work;
  Semaphore idle;
};

void record_error(Worker* w, uint32_t code) {
  if (w->error == 0) w->error = code;
}

void reject(Worker* w) {
  Shared* s = w->shared;
  s->rejectedCount.fetch_add(1);
  if (!s->rejected) return;
  if (pthread_mutex_lock(&s->mutex) != 0) {
    PC_LOG_FAIL("pthread_mutex_lock failed");
    return;
  }
  YkStringRef str = YkStringCreateWithCString(nullptr, w->rel, kYkStringEncodingUTF8);
  if (!str) {
    PC_LOG_FAIL("YkStringCreateWithCString failed: %s", w->rel);
  } else {
    YkArrayAppendValue(s->rejected, str);
    YkRelease(str);
  }
  pthread_mutex_unlock(&s->mutex);
}

// Room the medium must have for a file patched beside itself: the copy at its largest.
constexpr uint64_t kBesideSlack = 64 * 1024;
constexpr size_t kCopyPiece = 1 << 20;
constexpr size_t kXattrListMax = 64 * 1024;
constexpr size_t kXattrValueMax = 64 * 1024;

// The directory and the last name of a device path.
void split_path(const char* path, std::string* dir, std::string* base) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  *dir = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : p.substr(0, slash);
  *base = slash == std::string::npos ? p : p.substr(slash + 1);
}

// Temporary files of the patch engines beside `path` (".NAME.<12 hex digits>"), which only
// a cut in the middle of writing one leaves behind: removed before the task runs again.
void remove_stale_temps(const char* path) {
  std::string dir, base;
  split_path(path, &dir, &base);
  const int fd = orv_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const std::string& name : pc_remove_stale_temps(fd, base.c_str()))
    pc_log_info("removed a temporary file a cut left: %s/%s\n", dir.c_str(), name.c_str());
  close(fd);
}

// The output size a patch patched in place will have, from its header: false when the
// header does not say (the engine then refuses the patch itself).
bool in_place_output_size(const uint8_t* head, size_t head_size, const char* patch_path,
                          uint64_t* out) {
  if (head_size >= 24 && memcmp(head, "BXDIFF50", 8) == 0) {
    *out = patch_le64(head + 16);
    return true;
  }
  // "QJDIFF10": the segments' output sizes, from the segment table after the header.
  const int fd = orv_open(patch_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t h[32];
  bool ok = pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  const uint32_t count = ok ? patch_le32(h + 8) : 0;
  struct stat st;
  ok = ok && fstat(fd, &st) == 0 && count > 0 &&
       uint64_t(count) * 16 <= static_cast<uint64_t>(st.st_size) - sizeof h;
  uint64_t total = 0;
  std::vector<uint8_t> table;
  if (ok) {
    table.resize(size_t(count) * 16);
    ok = pread(fd, table.data(), table.size(), sizeof h) == static_cast<ssize_t>(table.size());
  }
  for (uint32_t i = 0; ok && i < count; i++) total += patch_le32(table.data() + size_t(i) * 16);
  close(fd);
  if (ok) *out = total;
  return ok;
}

// Copies the file at `from` (descriptor in) into the new file `to_fd`: its bytes, owner,
// group, mode bits and extended attributes (the file flags among them). False after a log.
bool copy_file_whole(int in, const struct stat& st, int to_fd, const char* from) {
  std::vector<uint8_t> buf(kCopyPiece);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PC_LOG_PERROR(from);
      return false;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t k = write(to_fd, buf.data() + done, static_cast<size_t>(n - done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        PC_LOG_PERROR(from);
        return false;
      }
      done += k;
    }
  }
  std::vector<char> names(kXattrListMax);
  const ssize_t len = flistxattr(in, names.data(), names.size());
  if (len < 0 && errno != ENOTSUP) {
    PC_LOG_PERROR(from);
    return false;
  }
  std::vector<char> value(kXattrValueMax);
  for (ssize_t at = 0; len > 0 && at < len; at += static_cast<ssize_t>(strlen(&names[at])) + 1) {
    const char* name = &names[at];
    const ssize_t v = fgetxattr(in, name, value.data(), value.size());
    if (v < 0 || fsetxattr(to_fd, name, value.data(), static_cast<size_t>(v), 0) != 0) {
      PC_LOG_PERROR(from);
      return false;
    }
  }
  if (fchown(to_fd, st.st_uid, st.st_gid) != 0 || fchmod(to_fd, st.st_mode & 07777) != 0) {
    PC_LOG_PERROR(from);
    return false;
  }
  return true;
}

// The input's access and modification times, in whole seconds, given to the patched file.
// The engine into a new file does it itself; the shared-cache engine and the copy a file is
// patched on beside itself would otherwise keep the time of the update.
bool keep_times(const char* out_path, const struct stat& in_st) {
  struct timeval tv[2] = {{in_st.st_atim.tv_sec, 0}, {in_st.st_mtim.tv_sec, 0}};
  if (utimes(orv::path(out_path).c_str(), tv) == 0) return true;
  PC_LOG_PERROR(out_path);
  return false;
}

// An engine that rewrites a file in place, run on a copy of the file beside it: the file
// keeps its old bytes until the patched copy is complete and synced and renamed over it, so
// that a cut at any instant leaves the old file or the new one. The copy needs as much free
// space as the file at its largest; without it nothing is written. The copy takes the
// file's owner, group, mode, attributes and times.
bool patch_beside(Shared* s, const char* path, const uint8_t* head, size_t head_size,
                  const char* patch_path, const uint8_t* patch, size_t patch_size) {
  struct stat st;
  const std::string host = orv::path(path);
  if (lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PC_LOG_PERROR(path);
    return false;
  }
  uint64_t out_size = 0;
  if (!in_place_output_size(head, head_size, patch_path, &out_size)) {
    PC_LOG_FAIL("patch header does not give the output size: %s", patch_path);
    return false;
  }
  const uint64_t in_size = static_cast<uint64_t>(st.st_size);
  const uint64_t need = (in_size > out_size ? in_size : out_size) + kBesideSlack;
  std::string dir, base;
  split_path(path, &dir, &base);
  struct statvfs vfs;
  if (statvfs(orv::path(dir).c_str(), &vfs) != 0) {
    PC_LOG_PERROR(dir.c_str());
    return false;
  }
  const uint64_t avail = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
  if (avail < need) {
    PC_LOG_FAIL(
        "not enough free space to patch %s beside itself (%llu bytes needed, %llu "
        "available); file untouched",
        path, static_cast<unsigned long long>(need), static_cast<unsigned long long>(avail));
    return false;
  }
  const int in = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    PC_LOG_PERROR(path);
    return false;
  }
  std::string temp;
  const int out = create_output_temp(path, s->options.setStaticContent, &temp);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = copy_file_whole(in, st, out, path);
  close(in);
  if (close(out) != 0 && ok) {
    PC_LOG_PERROR(temp.c_str());
    ok = false;
  }
  if (ok) {
    const bool cache = memcmp(head, "QJDIFF10", 8) == 0;
    ok = cache ? CachePatchInPlace(temp.c_str(), patch_path, 0) == 0
               : BXPatch5InPlace(temp.c_str(), patch, patch_size, 0) == 0;
  }
  // The input's times, in whole seconds, as a patch into a new file gives them.
  if (ok) ok = keep_times(temp.c_str(), st);
  return finish_output_temp(temp, path, ok) == 0;
}

// True when the file already holds the output of a "BXDIFF50" patch (its SHA-1 is the
// header's output digest): nothing is to be written.
bool holds_bx5_output(const char* path, const uint8_t* patch, size_t patch_size) {
  uint8_t digest[20];
  return patch_size >= 60 && getFileSHA1Digest(path, digest) == 0 &&
         memcmp(digest, patch + 40, 20) == 0;
}

// One task: true when the patch was applied.
bool apply_task(Worker* w, const char* patch_path, uint64_t* patch_bytes) {
  Shared* s = w->shared;
  char in_path[kPathBuffer], out_path[kPathBuffer];
  if (!pp_join_below(s->origDir, w->rel, false, in_path, sizeof in_path) ||
      !pp_join_below(s->targetDir, w->rel, false, out_path, sizeof out_path))
    return false;
  struct stat pst;
  if (lstat(orv::path(patch_path).c_str(), &pst) != 0) {
    PC_LOG_PERROR(patch_path);
    record_error(w, pp_status(4, w->index, 0x57));
    return false;
  }
  *patch_bytes = static_cast<uint64_t>(pst.st_size);
  uint8_t magic[8];
  {
    const int fd = orv_open(patch_path, O_RDONLY | O_NOFOLLOW);
    const ssize_t n = fd >= 0 ? read(fd, magic, sizeof magic) : -1;
    if (fd >= 0) close(fd);
    if (n != static_cast<ssize_t>(sizeof magic)) {
      PC_LOG_FAIL("could not read patch magic[8]");
      return false;
    }
  }
  // What a cut in this task's last run left: temporary files beside the target go; a
  // target that the caller knows to hold its new bytes already is not patched again.
  remove_stale_temps(out_path);
  struct stat tst;
  if (s->appliedProc && lstat(orv::path(out_path).c_str(), &tst) == 0 && S_ISREG(tst.st_mode) &&
      s->appliedProc(s->appliedArg, w->rel, out_path) != 0) {
    if (s->verbosity >= 1) fprintf(stderr, "Already patched: %s\n", w->rel);
    return true;
  }
  if (memcmp(magic, "QJDIFF10", 8) == 0) {
    if (strcmp(in_path, out_path) == 0)
      return patch_beside(s, in_path, magic, sizeof magic, patch_path, nullptr, 0);
    // The shared-cache patch copies the input first: its directory must exist.
    make_output_parents(out_path);
    struct stat in_st;
    const bool timed = lstat(orv::path(in_path).c_str(), &in_st) == 0;
    return CachePatch(in_path, out_path, patch_path, &s->options, 0) == 0 &&
           (!timed || keep_times(out_path, in_st));
  }
  const bool bsdiff = memcmp(magic, "BSDIFF40", 8) == 0 || memcmp(magic, "BXDIFF40", 8) == 0 ||
                      memcmp(magic, "BXDIFF41", 8) == 0;
  const bool v5 = memcmp(magic, "BXDIFF50", 8) == 0;
  if (!bsdiff && !v5) return false;
  uint8_t* patch = nullptr;
  size_t patch_size = 0;
  if (loadFileContents(patch_path, &patch, &patch_size) != 0) {
    PC_LOG_FAIL("could not load patch data");
    return false;
  }
  bool in_place = false;
  struct stat ist;
  if (v5 && patch_size >= 60 && strcmp(in_path, out_path) == 0) {
    uint32_t flags = 0;
    if (stat(orv::path(in_path).c_str(), &ist) == 0 && orv_getflags(in_path, &flags) == 0 &&
        !(flags & ORV_UF_COMPRESSED) && (patch_le32(patch + 12) & 1))
      in_place = true;
  }
  int rc;
  if (in_place) {
    // A file that already is the output is left alone (the in-place engine's own rule);
    // otherwise the engine rewrites a copy beside it.
    rc = holds_bx5_output(in_path, patch, patch_size) ||
                 patch_beside(s, in_path, patch, patch_size, patch_path, patch, patch_size)
             ? 0
             : -1;
  } else {
    StreamCompressorQueueRef q = s->queue;
    rc = BXPatchFile(in_path, out_path, patch, patch_size, &q, &s->options, 0);
  }
  free(patch);
  return rc == 0;
}

void report_progress(Shared* s, uint64_t bytes) {
  const uint64_t done = s->done.fetch_add(bytes) + bytes;
  if (s->total < 1 || !s->progressProc) return;
  uint64_t pct = done >= s->total ? 100 : (done * 100) / s->total;
  if (done < s->total && pct > 99) pct = 99;
  s->progressProc(s->progressArg, static_cast<int>(pct));
}

void* patchThreadMain(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  Shared* s = w->shared;
  while (w->running) {
    if (SemAcquire(&w->work) != 0) {
      record_error(w, pp_status(4, w->index, 0x48));
      break;
    }
    if (w->rel[0] == 0) {
      w->running = false;
    } else {
      char patch_path[kPathBuffer];
      uint64_t bytes = 0;
      bool ok = false;
      if (build(patch_path, s->patchDir, w->rel)) ok = apply_task(w, patch_path, &bytes);
      if (!ok) reject(w);
      if (!s->keep) unlink(orv::path(patch_path).c_str());
      report_progress(s, bytes);
    }
    if (SemRelease(&w->idle) != 0) {
      record_error(w, pp_status(4, w->index, 0xbd));
      break;
    }
  }
  return nullptr;
}

Worker* createPatchThread(Shared* s) {
  Worker* w = new Worker();
  w->shared = s;
  if (SemInit(&w->work, 0) != 0) {
    delete w;
    return nullptr;
  }
  if (SemInit(&w->idle, 0) != 0) {
    SemDestroy(&w->work);
    delete w;
    return nullptr;
  }
  SemRelease(&w->idle);
  if (pthread_create(&w->thread, nullptr, patchThreadMain, w) != 0) {
    SemDestroy(&w->work);
    SemDestroy(&w->idle);
    delete w;
    return nullptr;
  }
  return w;
}

uint32_t enqueuePatchTask(Worker* w, const char* rel, uint32_t index) {
  const size_t n = strlen(rel);
  if (n < 1 || n > kPathBuffer - 1) return pp_status(4, 0, 0xf9);
  if (SemAcquire(&w->idle) != 0) return pp_status(4, 0, 0xfb);
  memcpy(w->rel, rel, n + 1);
  w->index = index;
  if (SemRelease(&w->work) != 0) return pp_status(4, 0, 0xff);
  return 0;
}

uint32_t destroyPatchThread(Worker* w) {
  if (!w) return 0;
  uint32_t rc = 0;
  if (SemAcquire(&w->idle) != 0) {
    rc = pp_status(4, 0, 0x114);
  } else {
    w->rel[0] = 0;
    if (SemRelease(&w->work) != 0)
      rc = pp_status(4, 0, 0x114);
    else if (SemAcquire(&w->idle) != 0)
      rc = pp_status(4, 0, 0x116);
  }
  pthread_join(w->thread, nullptr);
  SemDestroy(&w->work);
  SemDestroy(&w->idle);
  const uint32_t err = w->error;
  delete w;
  return rc ? rc : err;
}

struct Walk {
  Shared* shared;
  Worker** workers;
  int nworkers;
  int next = 0;
  uint32_t index = 0;
  int verbosity = 0;
  uint32_t error = 0;
};

int patchApplyEntryProc(void* obj, const char* path) {
  Walk* w = static_cast<Walk*>(obj);
  struct stat st;
  if (lstat(orv::path(path).c_str(), &st) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  const size_t base = strlen(w->shared->patchDir);
  const char* rel = path + base;
  while (*rel == '/') rel++;
  if (w->verbosity >= 2) fprintf(stderr, "Patching: %s\n", rel);
  Worker* worker = w->workers[w->next];
  w->next = (w->next + 1) % w->nworkers;
  const uint32_t rc = enqueuePatchTask(worker, rel, w->index++);
  if (rc != 0) {
    w->error = rc;
    return -1;
  }
  return 0;
}

struct CountState {
  ParallelPatchCount* out;
};

int countEntryProc(void* obj, const char* path) {
  CountState* c = static_cast<CountState*>(obj);
  struct stat st;
  if (lstat(orv::path(path).c_str(), &st) != 0) {
    PC_LOG_PERROR(path);
    return -1;
  }
  if (S_ISREG(st.st_mode)) {
    c->out->count++;
    c->out->totalBytes += static_cast<size_t>(st.st_size);
  }
  return 0;
}

}  // namespace

extern "C" {

int ParallelPatchIdentifyAssets(const char* assetsDir) {
  char dir[kPathBuffer];
  if (!pp_resolve(assetsDir, dir, sizeof dir)) return -1;
  static const char* const kNames[kAssetFlags] = {
      "patches",   "payload",         "payload_chunks.txt", "removed.txt",
      "links.txt", "prepare_patches", "prepare_payload",    "payload.000"};
  bool has[kAssetFlags];
  for (int i = 0; i < kAssetFlags; i++) {
    char p[kPathBuffer];
    if (!build(p, dir, kNames[i])) return -1;
    has[i] = lstat_kind(p, i == kHasPatches || i == kHasPreparePatches);
  }
  bool chunks_bad = has[kHasChunks] && has[kHasPayload];
  const bool multi = has[kHasChunks] && !has[kHasPayload] && has[kHasChunk0];
  if (!chunks_bad) {
    if (multi && has[kHasLinks] && has[kHasRemoved] && has[kHasPreparePayload] &&
        has[kHasPreparePatches] && has[kHasPatches])
      return 3;
    if (!has[kHasChunks] && has[kHasLinks] && has[kHasRemoved] && has[kHasPatches] &&
        has[kHasPayload] && has[kHasPreparePatches] && has[kHasPreparePayload])
      return 1;
    if (!has[kHasChunks] && has[kHasLinks] && has[kHasPayload] && has[kHasPreparePayload] &&
        !has[kHasRemoved] && !has[kHasPatches] && !has[kHasPreparePatches])
      return 2;
  }
  PC_LOG_FAIL(
      "Invalid assets: patches=%d payload=%d multipass_payload=%d removed=%d links=%d "
      "prepare_patches=%d prepare_payload=%d chunk_list=%d",
      has[kHasPatches], has[kHasPayload], multi, has[kHasRemoved], has[kHasLinks],
      has[kHasPreparePatches], has[kHasPreparePayload], has[kHasChunks]);
  return -1;
}

int countPatches(const char* patchDir, ParallelPatchCount* out) {
  out->count = 0;
  out->totalBytes = 0;
  CountState c{out};
  EnumerateTreeProcs procs = {&c, nullptr, nullptr, countEntryProc};
  return enumerateTree(&procs, patchDir) == 0 ? 0 : -1;
}

int ParallelPatchGetAssetsSize(const char* assetsDir, int prepare, ParallelPatchAssetsSize* out) {
  out->payloadSize = 0;
  out->patchesSize = 0;
  char dir[kPathBuffer];
  if (!pp_resolve(assetsDir, dir, sizeof dir)) return -1;
  char patches[kPathBuffer], payload[kPathBuffer];
  if (!build(patches, dir, prepare ? "prepare_patches" : "patches") ||
      !build(payload, dir, prepare ? "prepare_payload" : "payload"))
    return -1;
  if (lstat_kind(patches, true)) {
    ParallelPatchCount c;
    if (countPatches(patches, &c) != 0) {
      fprintf(stderr, "countPatches failed\n");
      return -1;
    }
    out->patchesSize = c.totalBytes;
  }
  struct stat st;
  if (lstat(orv::path(payload).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out->payloadSize += static_cast<size_t>(st.st_size);
  if (!prepare) {
    bool found = false;
    for (int i = 0; i < 100; i++) {
      char name[32], piece[kPathBuffer];
      snprintf(name, sizeof name, "payload.%03d", i);
      if (!build(piece, dir, name)) return -1;
      if (lstat(orv::path(piece).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        out->payloadSize += static_cast<size_t>(st.st_size);
        found = true;
      } else if (found) {
        break;
      }
    }
  }
  return 0;
}

uint32_t ParallelPatchApplyPatches(const ParallelPatchParams* p) {
  if (!p) return pp_status(1, 0, 0x100);
  if (p->nWorkerThreads < 1) return pp_status(1, 0, 0x101);
  Shared s;
  const char* orig = p->origDir ? p->origDir : p->targetDir;
  if (!pp_resolve(orig, s.origDir, sizeof s.origDir)) return pp_status(1, 0, 0x110);
  if (!pp_resolve(p->targetDir, s.targetDir, sizeof s.targetDir)) return pp_status(1, 0, 0x111);
  char assets[kPathBuffer];
  if (!pp_resolve(p->assetsDir, assets, sizeof assets)) return pp_status(1, 0, 0x112);
  if (!build(s.patchDir, assets, p->prepare ? "prepare_patches" : "patches"))
    return pp_status(1, 0, 0x117);
  s.options = p->fOptions;
  s.keep = p->keepAssets || p->prepare;
  s.progressProc = p->progressProc;
  s.progressArg = p->progressArg;
  s.rejected = p->rejectedPatches;
  s.appliedProc = p->appliedProc;
  s.appliedArg = p->appliedArg;
  s.verbosity = p->verbosity;
  if (p->verbosity >= 1) {
    fprintf(stderr, "ParallelPatchApply\n");
    fprintf(stderr, "  assets: %s\n", p->prepare ? "prepare" : "main");
    fprintf(stderr, "  origDir: %s\n", s.origDir);
    fprintf(stderr, "  targetDir: %s\n", s.targetDir);
    fprintf(stderr, "  assetsDir: %s\n", assets);
    fprintf(stderr, "  keepAssets: %d\n", p->keepAssets);
    fprintf(stderr, "  patches: %s\n", s.patchDir);
    fprintf(stderr, "  nWorkerThreads: %d\n", 1);
    fprintf(stderr, "  fOptions.setStaticContent: %d\n", p->fOptions.setStaticContent);
    fprintf(stderr, "  fOptions.forceQZPK: %d\n", p->fOptions.forceQZPK);
  }
  if (!lstat_kind(s.patchDir, true)) {
    if (p->verbosity >= 1) fprintf(stderr, "Patch directory is missing, OK\n");
    return 0;
  }
  ParallelPatchCount count;
  if (countPatches(s.patchDir, &count) != 0) {
    PC_LOG_FAIL("countPatches failed");
    return pp_status(1, 0, 0x139);
  }
  s.total = count.totalBytes;
  if (p->verbosity >= 1) {
    fprintf(stderr, "Patch count: %d\n", static_cast<int>(count.count));
    fprintf(stderr, "Patch size: %zu B\n", count.totalBytes);
  }
  if (pthread_mutex_init(&s.mutex, nullptr) != 0) {
    PC_LOG_FAIL("pthread_mutex_init failed");
    return pp_status(1, 0, 0x143);
  }
  {
    YkMutableDictionaryRef opts = YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
    YkStringRef key =
        YkStringCreateWithCString(nullptr, kQZPKAllowLargeResourceForks, kYkStringEncodingUTF8);
    if (opts && key) {
      YkDictionarySetValue(opts, key, kYkBooleanTrue);
      s.queue = CreateStreamCompressorQueueWithOptions(opts);
    }
    YkRelease(key);
    YkRelease(opts);
  }
  if (!s.queue) {
    pthread_mutex_destroy(&s.mutex);
    return pp_status(1, 0, 0x146);
  }
  Worker* workers[kMaxWorkers] = {nullptr};
  workers[0] = createPatchThread(&s);
  if (!workers[0]) {
    pthread_mutex_destroy(&s.mutex);
    FinishStreamCompressorQueue(s.queue);
    return pp_status(1, 0, 0x15e);
  }
  Walk walk{&s, workers, 1};
  walk.verbosity = p->verbosity;
  EnumerateTreeProcs procs = {&walk, nullptr, nullptr, patchApplyEntryProc};
  uint32_t rc = 0;
  if (enumerateTree(&procs, s.patchDir) != 0) rc = walk.error ? walk.error : pp_status(1, 0, 0x168);
  for (int i = 0; i < kMaxWorkers; i++) {
    const uint32_t e = destroyPatchThread(workers[i]);
    if (rc == 0 && e != 0) rc = e;
  }
  pthread_mutex_destroy(&s.mutex);
  FinishStreamCompressorQueue(s.queue);
  if (p->verbosity >= 1) fprintf(stderr, "Rejected patches: %d\n", s.rejectedCount.load());
  if (rc == 0 && !p->keepAssets && !p->prepare && removeTree(s.patchDir) != 0)
    rc = pp_status(1, 0, 0x17c);
  return rc;
}

}  // extern "C"
