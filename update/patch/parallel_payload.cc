// ParallelPatch: payload extraction, the removal list and the link list.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/archive_extract.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"
#include "update/patch/parallel_patch.h"
#include "update/patch/patch_int.h"

using namespace orv_patch;

namespace {

// Unpacks a patch's payload into the target directory and applies two text lists, removed.txt and
// links.txt, below it. Extraction runs by callback: the archive extractor pulls bytes through
// fdRead, which takes its descriptor and byte counter from one ParallelPatchReadState shared by
// the pieces of a split payload, so progress runs on from piece to piece. The list functions open
// their file through the same helper, go on past a failing entry, and delete the list only when
// nothing failed and keepAssets is unset.
constexpr size_t kPathBuffer = 1024;
constexpr size_t kLineBuffer = 1024;
constexpr size_t kInitialChunks = 40;
// The most pieces a chunk list may name ("payload.%03d" has room for 1000).
constexpr size_t kMaxChunks = 1000;

// snprintf returns the length the full path needs, so 1023 characters fit and 1024 are refused
// rather than cut. `out` must hold kPathBuffer bytes.
bool build(char* out, const char* dir, const char* name) {
  const int n = snprintf(out, kPathBuffer, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < kPathBuffer;
}

bool exists(const char* dev) {
  struct stat st;
  return lstat(orv::path(dev).c_str(), &st) == 0;
}

// One list line without its trailing newline; false at the end of the file.
bool read_line(FILE* f, char* buf) {
  if (!fgets(buf, kLineBuffer, f)) return false;
  const size_t n = strlen(buf);
  if (n && buf[n - 1] == '\n') buf[n - 1] = 0;
  return true;
}

// Reads the chunk list: 0, or the index of the first malformed line (its code's index).
int read_chunk_list(FILE* f, std::vector<size_t>* sizes, bool* malformed) {
  *malformed = false;
  sizes->reserve(kInitialChunks);
  char line[kLineBuffer];
  int lines = 0;
  while (fgets(line, sizeof line, f)) {
    int num = 0, used = 0;
    size_t size = 0;
    // %n stores how many characters were consumed and does not count towards `got`. For "0:
    // 4096\n" got is 2, used is 7 and rest is the newline; in "0: 4096 x" rest begins with a
    // space, so the line is refused.
    const int got = sscanf(line, "%d: %zu%n", &num, &size, &used);
    const char* rest = line + (got == 2 ? used : 0);
    if (got != 2 || !(rest[0] == 0 || (rest[0] == '\n' && rest[1] == 0)) ||
        sizes->size() >= kMaxChunks) {
      PC_LOG_FAIL("Syntax error in chunk list, I=%d", lines);
      *malformed = true;
      // A bad first line also returns 0, so only `malformed` tells it from success. The sizes read
      // before the bad line stay in `sizes`, and the caller still uses them.
      return lines;
    }
    sizes->push_back(size);
    lines++;
  }
  return 0;
}

uint32_t extract_fd(const ParallelArchiveExtractParams* ep, ParallelPatchReadState* rs, int fd) {
  // `rs` must be the object ep->readArg points to, since fdRead takes the descriptor from there
  // during the call. The descriptor stays the caller's to close.
  rs->fd = fd;
  const uint32_t rc = ParallelArchiveExtract(ep);
  rs->fd = -1;
  return rc;
}

// The common start of the list functions: resolves the directories, prints the parameters
// (keepAssets too when asked), and opens the list. 1 with *f open, 0 when the list is
// missing (not an error), -1 after a report.
int open_list(const ParallelPatchFilesParams* p, const char* name, const char* title,
              bool show_keep, const char* missing, char* target, char* list, FILE** f) {
  if (!p) return -1;
  char assets[kPathBuffer];
  if (!pp_resolve(p->targetDir, target, kPathBuffer) ||
      !pp_resolve(p->assetsDir, assets, sizeof assets))
    return -1;
  if (!build(list, assets, name)) return -1;
  if (p->verbosity >= 1) {
    fprintf(stderr, "%s\n", title);
    fprintf(stderr, "  targetDir: %s\n", target);
    fprintf(stderr, "  assetsDir: %s\n", assets);
    if (show_keep) fprintf(stderr, "  keepAssets: %d\n", p->keepAssets);
  }
  if (!exists(list)) {
    if (p->verbosity >= 1) fputs(missing, stderr);
    return 0;
  }
  *f = orv_fopen(list, "r");
  if (!*f) {
    PC_LOG_PERROR(list);
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" {

int64_t fdRead(void* state, void* buf, uint64_t count) {
  ParallelPatchReadState* s = static_cast<ParallelPatchReadState*>(state);
  if (count == 0) return 0;
  ssize_t n;
  do {
    n = read(s->fd, buf, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    PC_LOG_PERROR("read");
    return -1;
  }
  // A zero total would mean a division by zero, so progress is then not reported.
  if (n > 0 && s->progressProc && s->total != 0) {
    // fetch_add returns the value before the addition, so adding n gives the count including this
    // read, and two reads at once cannot get the same sum.
    const uint64_t done =
        std::atomic_ref<uint64_t>(*s->done).fetch_add(static_cast<uint64_t>(n)) + n;
    float pct = ceilf(static_cast<float>(done) * 100.0f / static_cast<float>(s->total));
    // Rounding up must not announce the end early: 995 of 1000 bytes is 99.5, rounded to 100, held
    // at 99. Reads past the total stay at 100.
    if (done < s->total && pct > 99.0f) pct = 99.0f;
    if (done >= s->total) pct = 100.0f;
    s->progressProc(s->progressArg, static_cast<int>(pct));
  }
  return n;
}

// Takes the pieces named in payload_chunks.txt if that list exists and `prepare` is unset, else
// one payload file. A missing piece or payload file is not an error. Returns 0 or the first
// failure met.
uint32_t ParallelPatchExtractPayload(const ParallelPatchExtractParams* p) {
  if (!p) return pp_status(1, 0, 0x180);
  const int threads = p->nWorkerThreads > 0 ? p->nWorkerThreads : getDefaultNThreads();
  ParallelPatchAssetsSize sizes;
  if (ParallelPatchGetAssetsSize(p->assetsDir, p->prepare, &sizes) != 0)
    return pp_status(1, 0, 0x189);
  if (p->targetDir && !exists(p->targetDir) && mkdir(orv::path(p->targetDir).c_str(), 0755) != 0) {
    PC_LOG_PERROR(p->targetDir);
    return pp_status(1, 0, 0x18c);
  }
  char target[kPathBuffer], assets[kPathBuffer], chunks[kPathBuffer];
  if (!pp_resolve(p->targetDir, target, sizeof target)) return pp_status(1, 0, 0x191);
  if (!pp_resolve(p->assetsDir, assets, sizeof assets)) return pp_status(1, 0, 0x192);
  if (!build(chunks, assets, "payload_chunks.txt")) return pp_status(1, 0, 0x195);
  if (p->verbosity >= 1) {
    fprintf(stderr, "ParallelPatchExtractPayload\n");
    fprintf(stderr, "  assets: %s\n", p->prepare ? "prepare" : "main");
    fprintf(stderr, "  targetDir: %s\n", target);
    fprintf(stderr, "  assetsDir: %s\n", assets);
    fprintf(stderr, "  keepAssets: %d\n", p->keepAssets);
    fprintf(stderr, "  nWorkerThreads: %d\n", threads);
    fprintf(stderr, "  fOptions.setStaticContent: %d\n", p->fOptions.setStaticContent);
    fprintf(stderr, "  fOptions.forceQZPK: %d\n", p->fOptions.forceQZPK);
  }
  uint64_t done = 0;
  ParallelPatchReadState rs = {-1, &done, sizes.payloadSize, p->progressProc, p->progressArg};
  ParallelArchiveExtractParams ep;
  memset(&ep, 0, sizeof ep);
  ep.verbosity = p->verbosity;
  ep.dstDir = target;
  ep.setStaticContent = p->fOptions.setStaticContent;
  ep.forceQZPK = p->fOptions.forceQZPK;
  ep.nThreads = static_cast<uint32_t>(threads);
  ep.readProc = fdRead;
  ep.readArg = &rs;

  if (!p->prepare && exists(chunks)) {
    FILE* f = orv_fopen(chunks, "r");
    if (!f) {
      PC_LOG_PERROR(chunks);
      return pp_status(1, 0, 0x1c8);
    }
    std::vector<size_t> disk;
    bool malformed = false;
    const int bad_line = read_chunk_list(f, &disk, &malformed);
    fclose(f);
    uint32_t rc = malformed ? pp_status(1, static_cast<uint32_t>(bad_line), 0x1cf) : 0;
    for (size_t i = 0; i < disk.size(); i++) {
      char name[32], piece[kPathBuffer];
      snprintf(name, sizeof name, "payload.%03zu", i);
      if (!build(piece, assets, name)) {
        if (!rc) rc = pp_status(1, static_cast<uint32_t>(i), 0x1e1);
        continue;
      }
      struct stat st;
      // A run without keepAssets deletes each piece once it is extracted, so a repeated run finds
      // the earlier ones gone and goes on with the rest.
      if (lstat(orv::path(piece).c_str(), &st) != 0) {
        if (p->verbosity >= 1) fprintf(stderr, "  payload chunk %zu is missing, OK\n", i);
        continue;
      }
      if (p->verbosity >= 1)
        fprintf(stderr, "  payload chunk %zu: payload size = %zu B, disk usage = %zu B\n", i,
                static_cast<size_t>(st.st_size), disk[i]);
      if (p->spaceProc) p->spaceProc(p->spaceArg, target, disk[i]);
      const int fd = orv_open(piece, O_RDONLY | O_NOFOLLOW);
      if (fd < 0) {
        PC_LOG_PERROR(piece);
        if (!rc) rc = pp_status(1, static_cast<uint32_t>(i), 0x1fa);
        continue;
      }
      const uint32_t e = extract_fd(&ep, &rs, fd);
      close(fd);
      if (e != 0) {
        if (!rc) rc = e;
        continue;
      }
      // Tests rc, not e: after any earlier failure, later pieces are extracted but kept.
      if (rc == 0 && !p->keepAssets && unlink(orv::path(piece).c_str()) != 0) {
        PC_LOG_PERROR(piece);
        rc = pp_status(1, static_cast<uint32_t>(i), 0x205);
      }
    }
    return rc;
  }

  char payload[kPathBuffer];
  if (!build(payload, assets, p->prepare ? "prepare_payload" : "payload"))
    return pp_status(1, 0, 0x214);
  struct stat st;
  if (lstat(orv::path(payload).c_str(), &st) != 0) {
    if (p->verbosity >= 1) fprintf(stderr, "  single payload is missing, OK\n");
    return 0;
  }
  if (p->verbosity >= 1)
    fprintf(stderr, "  single payload: payload size = %zu B\n", static_cast<size_t>(st.st_size));
  const int fd = orv_open(payload, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    PC_LOG_PERROR(payload);
    return pp_status(1, 0, 0x226);
  }
  const uint32_t rc = extract_fd(&ep, &rs, fd);
  close(fd);
  if (rc != 0) return rc;
  if (!p->keepAssets && !p->prepare && unlink(orv::path(payload).c_str()) != 0) {
    PC_LOG_PERROR(payload);
    return pp_status(1, 0, 0x231);
  }
  return 0;
}

int ParallelPatchRemoveFiles(const ParallelPatchFilesParams* p) {
  char target[kPathBuffer], list[kPathBuffer];
  FILE* f = nullptr;
  if (const int rc = open_list(p, "removed.txt", "ParallelPatchRemoveFiles", true,
                               "List of files to remove is missing, OK\n", target, list, &f);
      rc != 1)
    return rc;
  bool failed = false;
  char line[kLineBuffer];
  while (read_line(f, line)) {
    const char* rel = line;
    while (*rel == '/') rel++;
    if (*rel == 0) {
      // An empty line would name the target itself: never removed.
      PC_LOG_FAIL("empty entry in list of files to remove (skipped)");
      continue;
    }
    char path[kPathBuffer];
    // A refused path counts as a failure, unlike the skipped entries around it, so the call
    // returns -1 and the list stays.
    if (!pp_join_below(target, rel, true, path, sizeof path)) {
      failed = true;
      continue;
    }
    if (strcmp(path, target) == 0) {
      PC_LOG_FAIL("entry names the target directory (skipped): %s", line);
      continue;
    }
    struct stat st;
    // An entry that is already gone is logged but not counted as a failure, so a list applied a
    // second time can still succeed.
    if (lstat(orv::path(path).c_str(), &st) != 0) {
      PC_LOG_PERROR(path);
      continue;
    }
    // lstat did not follow links, so a symbolic link is removed itself and what it points to
    // stays, even if that is a directory.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (p->verbosity >= 2) fprintf(stderr, "unlink(%s)\n", path);
      if (unlink(orv::path(path).c_str()) != 0) {
        PC_LOG_PERROR(path);
        failed = true;
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (p->verbosity >= 2) fprintf(stderr, "rmdir(%s)\n", path);
      if (removeTree(path) != 0) failed = true;
    } else {
      PC_LOG_FAIL("unexpected kind of entry: %s", path);
      failed = true;
    }
  }
  fclose(f);
  if (failed) return -1;
  if (!p->keepAssets && unlink(orv::path(list).c_str()) != 0) {
    PC_LOG_PERROR(list);
    return -1;
  }
  return 0;
}

// Each "=path" line sets the source for the "+path" lines after it: "=usr/a", "+usr/b", "+usr/c"
// make b and c hard links to a. The paths are taken below the target.
int ParallelPatchLinkFiles(const ParallelPatchFilesParams* p) {
  char target[kPathBuffer], list[kPathBuffer];
  FILE* f = nullptr;
  if (const int rc = open_list(p, "links.txt", "ParallelPatchLinkFiles", false,
                               "List of files to link is missing, OK\n", target, list, &f);
      rc != 1)
    return rc;
  bool failed = false;
  char source[kPathBuffer] = {0};
  char line[kLineBuffer];
  while (read_line(f, line)) {
    if (line[0] == '=') {
      if (!pp_join_below(target, line + 1, true, source, sizeof source)) {
        // Forgetting the old source keeps the following "+" lines from being linked to the wrong
        // file; they fail instead.
        source[0] = 0;
        failed = true;
      }
      continue;
    }
    if (line[0] != '+') {
      fprintf(stderr, "Invalid entry in links file: %s\n", line);
      failed = true;
      continue;
    }
    char dest[kPathBuffer];
    if (!pp_join_below(target, line + 1, true, dest, sizeof dest) || strcmp(dest, target) == 0) {
      failed = true;
      continue;
    }
    if (p->verbosity >= 2) fprintf(stderr, "Link: %s = %s\n", source, dest);
    const std::string dest_host = orv::path(dest);
    // link() does not replace an existing name, so the old entry must go first. The result is
    // ignored because a missing entry is no problem; if one remains, link() fails with EEXIST.
    unlink(dest_host.c_str());
    make_output_parents(dest);  // the existing ancestors are no links (checked above)
    // With no source the comma expression sets errno to ENOENT and yields -1, so this case takes
    // the same error path as a failed link().
    const int rc =
        source[0] ? link(orv::path(source).c_str(), dest_host.c_str()) : (errno = ENOENT, -1);
    if (rc != 0) {
      // fprintf may change errno, so it is put back before the reason is logged.
      const int e = errno;
      fprintf(stderr, "ERROR: link(%s,%s): ", source, dest);
      errno = e;
      PC_LOG_PERROR(source[0] ? source : "(no source)");
      failed = true;
    }
  }
  fclose(f);
  if (failed) return -1;
  if (!p->keepAssets && unlink(orv::path(list).c_str()) != 0) {
    PC_LOG_PERROR(list);
    return -1;
  }
  return 0;
}

}  // extern "C"
