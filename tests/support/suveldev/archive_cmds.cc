// suvel-dev archive create|list|extract: the archive library from the command line.
//
//   archive create [-t N] [-f FIELDS] [-v] DIR       KEZ archive of DIR on standard output;
//                                                    FIELDS: "all" (default: every field but
//                                                    ACL), "nodigest" (without CKS, SH1, SH2)
//                                                    or a number of presence bits
//   archive create --old [-a CODEC] [-b SIZE] [-t N] DIR
//                                                    the older fixed-layout entries of DIR,
//                                                    "pbz"-compressed, on standard output
//   archive list [-t N] [FILE]                       one line per entry of the archive (raw,
//                                                    "pbz", gzip, bzip2 or xz; standard input
//                                                    without FILE): "TYPE MODE UID GID SIZE
//                                                    MTIME.NSEC PATH[ -> LINK]", plus
//                                                    "cks=... sh1=... sh2=..." when present
//                                                    and "KEY=N" per extra integer field
//   archive extract [-t N] [-v] DST [FILE]           extracts into DST; on failure prints
//                                                    "status 0x%08x" on standard error
//   index [-t N] [-v] [FILE]                         the index archive of FILE (or standard
//                                                    input) on standard output
//   search [-i] [-c N] [-j N] [-t N] PATTERN...      the archive on standard input searched
//                                                    on N threads (default 4): one line per
//                                                    match, "OFFSET PATH CONTEXT-LENGTH"
//                                                    (OFFSET -1 in the header)
//   cpio-sort [-v] FILE                              FILE (raw 'odc' or 'newc') in path order,
//                                                    inodes renumbered, on standard output
//   qit gen [--wex] OUT                              Qit file of the archive on standard input
//   qit gen --edit LIST OUT                          the same, then its records edited as LIST
//                                                    says (test-only: payload opaque data
//                                                    and hostile names, qit_records.h)
//   qit ls FILE                                      "PATH TYPE MODE UID GID SIZE CKS NAMES"
//                                                    per object (MODE in octal, with type
//                                                    bits; links add " -> TARGET")
//   qit check FILE DIR                               every object against DIR: type, mode,
//                                                    owner, size, checksum, link target;
//                                                    "mismatch: PATH WHAT" per difference
#include "tests/support/suveldev/archive_cmds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/progress.h"
#include "platform/plist/yk_string.h"
#include "tests/support/suveldev/qit_records.h"
#include "update/archive/archive_extract.h"
#include "update/archive/archive_index.h"
#include "update/archive/archive_old_writer.h"
#include "update/archive/archive_qit.h"
#include "update/archive/archive_read.h"
#include "update/archive/archive_search.h"
#include "update/archive/archive_sort.h"
#include "update/archive/archive_write.h"
#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/pc_file.h"
#include "update/plugin/platform/qit.h"

namespace {

int64_t fdRead(void* obj, void* buf, uint64_t count) {
  const int fd = *static_cast<int*>(obj);
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd, static_cast<uint8_t*>(buf) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int64_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t fdWrite(void* obj, const void* bytes, uint64_t count) {
  const int fd = *static_cast<int*>(obj);
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd, static_cast<const uint8_t*>(bytes) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(count);
}

// A descriptor whose reads or writes move a progress line (shown on a terminal only).
struct CountedFd {
  int fd;
  orv::Progress* progress;
};

int64_t countedRead(void* obj, void* buf, uint64_t count) {
  auto* c = static_cast<CountedFd*>(obj);
  const int64_t n = fdRead(&c->fd, buf, count);
  if (n > 0) c->progress->add(static_cast<uint64_t>(n));
  return n;
}

int64_t countedWrite(void* obj, const void* bytes, uint64_t count) {
  auto* c = static_cast<CountedFd*>(obj);
  const int64_t n = fdWrite(&c->fd, bytes, count);
  if (n > 0) c->progress->add(static_cast<uint64_t>(n));
  return n;
}

// Output gathered into 1 MiB runs: the archive writer hands over every header and every
// small file on its own, and one write call per piece costs more than the piece. A piece
// that fills the run goes out directly after what is held. flush() writes what is left.
struct GatheredFd {
  CountedFd out;
  std::vector<uint8_t> held;
  bool failed = false;
  static constexpr size_t kRun = 1048576;
  bool flush() {
    if (!failed && !held.empty() &&
        fdWrite(&out.fd, held.data(), held.size()) != static_cast<int64_t>(held.size()))
      failed = true;
    held.clear();
    return !failed;
  }
};

int64_t gatheredWrite(void* obj, const void* bytes, uint64_t count) {
  auto* g = static_cast<GatheredFd*>(obj);
  if (g->failed) return -1;
  if (g->held.size() + count > GatheredFd::kRun) {
    if (!g->flush()) return -1;
    if (count >= GatheredFd::kRun) return countedWrite(&g->out, bytes, count);
  }
  const auto* b = static_cast<const uint8_t*>(bytes);
  g->held.insert(g->held.end(), b, b + count);
  g->out.progress->add(count);
  return static_cast<int64_t>(count);
}

uint64_t fileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

int openInput(const char* path) {
  if (!path) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) perror(path);
  return fd;
}

struct OldWalk {
  std::string root;
  std::vector<std::string> paths;
};

int oldEntry(void* obj, const char* path) {
  OldWalk* w = static_cast<OldWalk*>(obj);
  const char* rest = path + w->root.size();
  while (*rest == '/') ++rest;
  if (*rest) w->paths.emplace_back(rest);
  return 0;
}

int createOld(const char* dir, PCompressCodec codec, uint64_t block, int threads) {
  OldWalk walk;
  walk.root = dir;
  while (walk.root.size() > 1 && walk.root.back() == '/') walk.root.pop_back();
  EnumerateTreeProcs procs = {&walk, nullptr, nullptr, oldEntry};
  if (enumerateTree(&procs, walk.root.c_str()) != 0) return 1;
  std::sort(walk.paths.begin(), walk.paths.end());
  int out = 1;
  ParallelArchiveOLDWriterParams p = {walk.root.c_str(), 0, codec, threads, block, fdWrite, &out};
  ParallelArchiveOLDWriter* w = ParallelArchiveOLDWriterCreate(&p);
  if (!w) return 1;
  int rc = 0;
  for (const std::string& e : walk.paths) {
    struct stat sb;
    if (lstat((walk.root + "/" + e).c_str(), &sb) != 0) continue;
    if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode) && !S_ISLNK(sb.st_mode)) continue;
    if (ParallelArchiveOLDWriterAddEntry(w, e.c_str()) != 0) rc = 1;
  }
  if (ParallelArchiveOLDWriterDestroy(w) != 0) rc = 1;
  return rc;
}

int listBegin(void*, const KEZHeader* h, const KEZHeaderField* extra, uint32_t extraCount,
              const uint8_t*, uint64_t) {
  printf("%c %04o %u %u %llu %llu.%09llu %s", h->type ? static_cast<char>(h->type) : '?',
         h->mode & 07777, h->uid, h->gid,
         (unsigned long long)((h->fields & KEZ_FIELD_DAT)   ? h->dat_size
                              : (h->fields & KEZ_FIELD_SIZ) ? h->size
                                                            : 0),
         (unsigned long long)h->mtime.tv_sec, (unsigned long long)h->mtime.tv_nsec, h->path);
  if (h->fields & KEZ_FIELD_LNK) printf(" -> %s", h->link);
  if (h->fields & KEZ_FIELD_CKS) printf(" cks=%u", h->cksum);
  if (h->fields & KEZ_FIELD_SH1) {
    printf(" sh1=");
    for (int i = 0; i < 20; ++i) printf("%02x", h->sha1[i]);
  }
  if (h->fields & KEZ_FIELD_SH2) {
    printf(" sh2=");
    for (int i = 0; i < 32; ++i) printf("%02x", h->sha256[i]);
  }
  if (h->fields & KEZ_FIELD_XAT) printf(" xat=%llu", (unsigned long long)h->xat_size);
  for (uint32_t i = 0; i < extraCount; ++i)
    if (extra[i].type == KEZ_VALUE_UINT)
      printf(" %.3s=%llu", extra[i].key, (unsigned long long)extra[i].value.u);
  printf("\n");
  return 0;
}

std::mutex g_printMutex;

int printMatch(void*, const ParallelArchiveSearchMatch* m) {
  std::lock_guard<std::mutex> g(g_printMutex);
  printf("%lld %s %zu\n", (long long)m->offset, m->path,
         static_cast<size_t>(m->contextEnd - m->contextBegin));
  return 0;
}

int searchCmd(int argc, char** argv) {
  ParallelArchiveSearchParams p;
  memset(&p, 0, sizeof p);
  p.nSearchThreads = 4;
  std::vector<YkStringRef> pats;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-i") {
      p.ignoreCase = 1;
    } else if (a == "-c" && i + 1 < argc) {
      p.contextSize = static_cast<uint32_t>(atoi(argv[++i]));
    } else if (a == "-j" && i + 1 < argc) {
      p.nSearchThreads = atoi(argv[++i]);
    } else if (a == "-t" && i + 1 < argc) {
      p.nThreads = static_cast<uint32_t>(atoi(argv[++i]));
    } else {
      YkStringRef s = YkStringCreateWithCString(nullptr, argv[i], kYkStringEncodingUTF8);
      if (!s) return 2;
      pats.push_back(s);
    }
  }
  YkArrayRef arr = YkArrayCreate(nullptr, reinterpret_cast<const void**>(pats.data()),
                                 static_cast<YkIndex>(pats.size()), &kYkTypeArrayCallBacks);
  for (YkStringRef s : pats) YkRelease(s);
  int fd = 0;
  p.readProc = fdRead;
  p.readArg = &fd;
  p.matchProc = printMatch;
  p.patterns = arr;
  const int r = ParallelArchiveSearch(&p);
  fflush(stdout);
  YkRelease(arr);
  return r == 0 ? 0 : 1;
}

int qitCmd(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string sub = argv[1];
  if (sub == "gen") {
    bool wex = false;
    const char* out = nullptr;
    const char* edits = nullptr;
    for (int i = 2; i < argc; ++i) {
      if (strcmp(argv[i], "--wex") == 0)
        wex = true;
      else if (strcmp(argv[i], "--edit") == 0 && i + 1 < argc)
        edits = argv[++i];
      else
        out = argv[i];
    }
    if (!out) return 2;
    int fd = 0;
    ParallelArchiveGenerateQITParams p = {0, out, 0, fdRead, &fd};
    if ((wex ? ParallelArchiveGenerateWEXQIT(&p) : ParallelArchiveGenerateQIT(&p)) != 0) return 1;
    return edits ? qit_rewrite_records(out, edits) : 0;
  }
  if ((sub == "ls" && argc == 3) || (sub == "check" && argc == 4)) {
    QITQitRef q = QITQitOpen(argv[2], 0);
    if (!q) {
      fprintf(stderr, "%s: not a readable Qit file\n", argv[2]);
      return 1;
    }
    QITQitEnumeratorRef e = QITQitEnumeratorNew(q);
    int bad = 0;
    std::vector<uint8_t> buf(1 << 20);
    while (QITFSObjectRef o = QITQitEnumeratorNext(e)) {
      const char* path = QITFSObjectPathName(o);
      if (sub == "ls") {
        printf("%s %d %o %u %u %llu %u %u", path, (int)QITFSObjectType(o),
               (unsigned)QITFSObjectMode(o), (unsigned)QITFSObjectUserID(o),
               (unsigned)QITFSObjectGroupID(o), (unsigned long long)QITFSObjectSize(o),
               QITFSObjectChecksum(o), QITFSObjectLinkCount(o));
        if (QITFSObjectType(o) == B_LinkType) printf(" -> %s", QITFSObjectSymlinkTarget(o));
        printf("\n");
      } else if (strcmp(path, ".") != 0) {
        const std::string full = std::string(argv[3]) + "/" + (path + 2);
        struct stat sb;
        auto mismatch = [&](const char* what) {
          printf("mismatch: %s %s\n", path, what);
          ++bad;
        };
        if (lstat(full.c_str(), &sb) != 0) {
          mismatch("missing");
        } else {
          if (QITFSObjectTypeForMode(sb.st_mode) != QITFSObjectType(o)) mismatch("type");
          if ((sb.st_mode & 0xFFFF) != QITFSObjectMode(o)) mismatch("mode");
          if (sb.st_uid != QITFSObjectUserID(o) || sb.st_gid != QITFSObjectGroupID(o))
            mismatch("owner");
          if (S_ISREG(sb.st_mode)) {
            if (static_cast<uint64_t>(sb.st_size) != QITFSObjectSize(o)) mismatch("size");
            const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
            uint32_t crc = 0;
            uint64_t total = 0;
            for (ssize_t n; fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0;) {
              crc = QITCRC32ForBufferSegment(buf.data(), static_cast<size_t>(n), crc);
              total += static_cast<uint64_t>(n);
            }
            if (fd >= 0) close(fd);
            uint32_t v = 0;
            QITCRC32ForBufferSegmentFinal(nullptr, 0, total, crc, &v);
            if (v != QITFSObjectChecksum(o)) mismatch("checksum");
          }
          if (S_ISLNK(sb.st_mode)) {
            char t[1024];
            const ssize_t n = readlink(full.c_str(), t, sizeof t - 1);
            if (n < 0 || std::string(t, static_cast<size_t>(n)) != QITFSObjectSymlinkTarget(o))
              mismatch("target");
          }
        }
      }
      QITFSObjectFree(o);
    }
    QITQitEnumeratorFree(e);
    QITQitFree(q);
    fflush(stdout);
    return bad ? 1 : 0;
  }
  return 2;
}

}  // namespace

int archive_cmd(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string sub = argv[0];
  if (sub == "search") return searchCmd(argc, argv);
  if (sub == "qit") return qitCmd(argc, argv);
  if (sub == "cpio-sort") {
    int v = 0;
    const char* in = nullptr;
    for (int i = 1; i < argc; ++i) {
      if (strcmp(argv[i], "-v") == 0)
        ++v;
      else
        in = argv[i];
    }
    if (!in) return 2;
    int out = 1;
    ParallelArchiveSortParams sp = {v, in, fdWrite, &out};
    return ParallelArchiveSort(&sp) == 0 ? 0 : 1;
  }
  int threads = 0, verbosity = 0;
  bool old = false;
  uint32_t fields = 0x1FFFF & ~uint32_t{KEZ_FIELD_ACL};
  PCompressCodec codec = PCOMPRESS_CODEC_LZFSE;
  uint64_t block = 1 << 20;
  std::vector<const char*> pos;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-t" && i + 1 < argc) {
      threads = atoi(argv[++i]);
    } else if (a == "-v") {
      ++verbosity;
    } else if (a == "--old") {
      old = true;
    } else if (a == "-a" && i + 1 < argc) {
      codec = PCompressCodecFromKey(argv[++i]);
      if (codec < 0) return 2;
    } else if (a == "-b" && i + 1 < argc) {
      block = strtoull(argv[++i], nullptr, 10);
    } else if (a == "-f" && i + 1 < argc) {
      const std::string f = argv[++i];
      if (f == "nodigest")
        fields &= ~uint32_t{KEZ_FIELD_CKS | KEZ_FIELD_SH1 | KEZ_FIELD_SH2};
      else if (f != "all")
        fields = static_cast<uint32_t>(strtoul(f.c_str(), nullptr, 0));
    } else {
      pos.push_back(argv[i]);
    }
  }
  if (sub == "create" && pos.size() == 1) {
    if (old) return createOld(pos[0], codec, block, threads);
    orv::Progress progress("archiving", 0, orv::ProgressUnit::kBytes);
    GatheredFd out{{1, &progress}, {}};
    out.held.reserve(GatheredFd::kRun);
    ParallelArchiveWriterParams wp = {verbosity, gatheredWrite, &out};
    ParallelArchiveWriter* w = ParallelArchiveWriterCreate(&wp);
    if (!w) return 1;
    ParallelArchiveWriteDirParams dp = {pos[0],  fields, static_cast<uint32_t>(threads), 0, 0,
                                        nullptr, nullptr};
    const int64_t n = ParallelArchiveWriteDirContents(w, &dp);
    ParallelArchiveWriterDestroy(w);
    const bool flushed = out.flush();
    if (!flushed) perror("write");
    return n < 0 || !flushed ? 1 : 0;
  }
  if (sub == "list" && pos.size() <= 1) {
    int fd = openInput(pos.empty() ? nullptr : pos[0]);
    if (fd < 0) return 1;
    ParallelArchiveReadParams rp;
    memset(&rp, 0, sizeof rp);
    rp.verbosity = verbosity;
    rp.nThreads = static_cast<uint32_t>(threads);
    rp.readProc = fdRead;
    rp.readArg = &fd;
    rp.beginProc = listBegin;
    const int r = ParallelArchiveRead(&rp);
    fflush(stdout);
    if (fd > 0) close(fd);
    return r == 0 ? 0 : 1;
  }
  if (sub == "extract" && (pos.size() == 1 || pos.size() == 2)) {
    int fd = openInput(pos.size() == 2 ? pos[1] : nullptr);
    if (fd < 0) return 1;
    orv::Progress progress("extracting", fileSize(fd), orv::ProgressUnit::kBytes);
    CountedFd in{fd, &progress};
    ParallelArchiveExtractParams p = {
        verbosity,   pos[0], 0,       0,      static_cast<uint32_t>(threads),
        countedRead, &in,    nullptr, nullptr};
    const uint32_t st = ParallelArchiveExtract(&p);
    progress.finish();
    if (fd > 0) close(fd);
    if (st != 0) fprintf(stderr, "status 0x%08x\n", st);
    return st == 0 ? 0 : 1;
  }
  if (sub == "index" && pos.size() <= 1) {
    int fd = openInput(pos.empty() ? nullptr : pos[0]);
    if (fd < 0) return 1;
    int out = 1;
    ParallelArchiveIndexParams ip = {
        verbosity, static_cast<uint32_t>(threads), fdRead, &fd, fdWrite, &out};
    const int r = ParallelArchiveIndex(&ip);
    if (fd > 0) close(fd);
    return r == 0 ? 0 : 1;
  }
  return 2;
}
