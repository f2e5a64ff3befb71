// ParallelPatch: assets identification and sizing, and the patch worker.
#include "update/patch/parallel_patch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/sysroot.h"
#include "platform/fileflags/fileflags.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"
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

// The input's access and modification times, in whole seconds, given to the patched file.
// The engine into a new file does it itself; the in-place and shared-cache engines write over
// the file, which would leave it the time of the update.
bool keep_times(const char* out_path, const struct stat& in_st) {
  struct timeval tv[2] = {{in_st.st_atim.tv_sec, 0}, {in_st.st_mtim.tv_sec, 0}};
  if (utimes(orv::path(out_path).c_str(), tv) == 0) return true;
  PC_LOG_PERROR(out_path);
  return false;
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
  if (memcmp(magic, "QJDIFF10", 8) == 0) {
    // The shared-cache patch copies the input first: its directory must exist.
    if (strcmp(in_path, out_path) != 0) make_output_parents(out_path);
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
    rc = BXPatch5InPlace(in_path, patch, patch_size, 0);
    if (rc == 0 && !keep_times(out_path, ist)) rc = -1;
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
