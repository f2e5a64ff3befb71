// ParallelPatch: the check of an assets directory before the update changes anything.
#include "update/patch/parallel_check.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "update/archive/archive_read.h"
#include "update/archive/kez.h"
#include "update/archive/stream/pc_file.h"
#include "update/archive/stream/pc_log.h"
#include "update/patch/bxpatch.h"
#include "update/patch/bxpatch5_layout.h"
#include "update/patch/parallel_patch.h"
#include "update/patch/patch_int.h"

namespace orv_patch {

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr size_t kLineBuffer = 1024;
constexpr size_t kReadPiece = 65536;
// The most pieces a chunk list may name ("payload.%03d").
constexpr size_t kMaxChunks = 1000;
// Header sizes of the patch formats whose input digest sits in the header.
constexpr size_t kBx41Header = 52;
// The input digest takes bytes 12 to 31 of this header, so the segment table starts right after
// it.
constexpr size_t kQjHeader = 32;
constexpr size_t kQjSegment = 16;
constexpr size_t kBx4Header = 32;
// The most entries the removal walk counts before it stops (what it has not seen counts as
// freeing nothing).
constexpr size_t kMaxRemovalWalk = 1u << 20;

// State shared by all steps of one check. The steps fill it in order: the removal list first,
// since covered() and replaced() depend on it, then the patch and archive tallies, and
// archived_files before the link list is read. Findings go to out, which the caller owns.
struct Checker {
  std::string target;  // resolved device path, no trailing '/'
  std::string assets;
  bool full = false;
  AssetsCheck* out = nullptr;
  std::set<std::string> removed;
  std::set<std::string> archived_files;  // regular files the archive makes
  // Set once the problem list is full; later problems are then neither stored nor logged.
  bool cut = false;
  uint64_t block = 4096;  // the target's allocation unit
  SpaceTally patches, archive;

  // Rounds up to whole blocks: with 4096-byte blocks, 5000 bytes become 8192, 4096 stay 4096 and 0
  // stays 0.
  uint64_t blocks(uint64_t bytes) const { return (bytes + block - 1) / block * block; }
  // What replacing the existing file at `rel` frees once the new one is renamed over it: its
  // blocks when it is a regular file with no other link, else nothing.
  uint64_t replaced(const std::string& rel) const;

  void problem(const char* asset, const char* format, ...) __attribute__((format(printf, 3, 4)));

  std::string dev(const std::string& rel) const {
    return rel.empty() ? target : target + "/" + rel;
  }

  // The path or one of its ancestors is on the removal list.
  bool covered(const std::string& rel) const {
    // Tries the path and then each parent: a/b/c, a/b, a. Cutting at slashes keeps a listed "ab"
    // from covering "abc". The path must be in the form plain() gives, because the set holds that
    // form.
    std::string p = rel;
    while (!p.empty()) {
      if (removed.count(p)) return true;
      const size_t slash = p.rfind('/');
      if (slash == std::string::npos) break;
      p.resize(slash);
    }
    return false;
  }
};

void Checker::problem(const char* asset, const char* format, ...) {
  if (cut) return;
  // The last slot is kept for the closing note, so the list never grows past kMaxCheckProblems
  // entries.
  if (out->problems.size() + 1 >= kMaxCheckProblems) {
    out->problems.push_back(std::string(asset) + ": more problems (not listed)");
    cut = true;
    return;
  }
  char text[2 * kPathBuffer + 128];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  PC_LOG_FAIL("%s: %s", asset, text);
  out->problems.push_back(std::string(asset) + ": " + text);
}

// A relative path in its plain form ("./a//b/" -> "a/b"); false for an absolute path or one
// with a ".." component.
bool plain(const char* path, std::string* out) {
  out->clear();
  if (path[0] == '/') return false;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    const char* q = p;
    while (*q && *q != '/') q++;
    // Reached after trailing slashes, where no component is left. A path such as "." or "./"
    // therefore succeeds with an empty result, which stands for the target itself; callers that
    // need a real entry test for empty.
    if (q == p) break;
    const std::string c(p, q);
    if (c == "..") return false;
    if (c != ".") {
      if (!out->empty()) *out += '/';
      *out += c;
    }
    p = q;
  }
  return true;
}

// The room a file written beside its old version needs above its own blocks (the patch
// driver's rule for the engines that write beside the target).
constexpr uint64_t kBesideSlack = 64 * 1024;

}  // namespace

// Keeps three figures per set of files: the net change, the sum of the growth of files that get
// larger, and the two largest sizes including slack. Shrinking files lower only the net. Adding
// (8192, 4096) and then (4096, 12288) gives net -4096, growing 4096, first 73728 and second 69632.
void SpaceTally::add(uint64_t new_bytes, uint64_t old_freed) {
  net += static_cast<int64_t>(new_bytes) - static_cast<int64_t>(old_freed);
  if (new_bytes > old_freed) growing += new_bytes - old_freed;
  const uint64_t beside = new_bytes + kBesideSlack;
  if (beside > first) {
    // The former largest moves down before it is replaced, which keeps first >= second.
    second = first;
    first = beside;
  } else if (beside > second) {
    second = beside;
  }
}

// The second value is the room needed on the way: all growth, plus the two largest files standing
// beside their old versions. In the example above it is 4096 + 73728 + 69632 = 147456 bytes,
// although the net is negative.
SpaceNeed SpaceTally::result() const { return SpaceNeed{net, growing + first + second}; }

namespace {

bool lstat_dev(const std::string& dev, struct stat* st) {
  return lstat(orv::path(dev).c_str(), st) == 0;
}

// A covered path yields 0 because count_removal already credits its blocks, and counting them
// again would overstate the space gained. A file with a second link keeps its blocks when this
// name is replaced. st_blocks counts units of 512 bytes, whatever the block size of the file
// system.
uint64_t Checker::replaced(const std::string& rel) const {
  struct stat st;
  if (covered(rel) || !lstat_dev(dev(rel), &st) || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Hashes the file in pieces, so its size does not matter for memory. O_NOFOLLOW makes a symbolic
// link in the last component fail the open. The digest is valid only when true is returned.
bool sha1_file(const std::string& dev, uint8_t digest[ORV_SHA1_DIGEST_LENGTH]) {
  const int fd = orv_open(dev.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  orv_digest_ctx dg{};
  bool ok = orv_digest_init(&dg, ORV_DIGEST_SHA1) == 0;
  std::vector<uint8_t> buf(kReadPiece);
  while (ok) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // End of file leaves ok set, while a read error has just cleared it.
    if (n <= 0) break;
    ok = orv_digest_update(&dg, buf.data(), static_cast<size_t>(n)) == 0;
  }
  if (ok) ok = orv_digest_final(&dg, digest) == 0;
  orv_digest_free(&dg);
  close(fd);
  return ok;
}

// The reason a patch would not apply to its input, or "" when it applies as far as its
// header and the input's digest can tell.
std::string patch_fault(const std::string& patch_dev, const std::string& in_dev,
                        uint64_t* out_size) {
  struct stat ist;
  if (!lstat_dev(in_dev, &ist)) return "its input is missing";
  if (!S_ISREG(ist.st_mode)) return "its input is not a regular file";
  uint8_t* patch = nullptr;
  size_t size = 0;
  if (loadFileContents(patch_dev.c_str(), &patch, &size) != 0) return "it cannot be read";
  // Frees the loaded patch on each of the many returns below.
  struct Free {
    uint8_t* p;
    ~Free() { free(p); }
  } hold{patch};
  // The magic takes 8 bytes, so the comparisons below need at least that many. out_size is written
  // only on the paths that return "".
  if (size < 8) return "it is too short";
  uint8_t digest[ORV_SHA1_DIGEST_LENGTH];
  if (memcmp(patch, "BXDIFF50", 8) == 0) {
    if (size < kBx5Header) return "its header is cut short";
    if (!sha1_file(in_dev, digest)) return "its input cannot be read";
    Bx5Layout layout;
    // This format can list several inputs, so the layout is looked up by the digest of the file on
    // the target, and the output size comes from the matching entry.
    switch (bx5_layout(patch, size, digest, &layout)) {
      case kBx5Ok:
        *out_size = layout.out_size;
        return "";
      case kBx5NoMatch:
        return "its input's digest matches none of the patch's inputs";
      default:
        return "its streams extend past its end";
    }
  }
  if (memcmp(patch, "QJDIFF10", 8) == 0) {
    if (size < kQjHeader) return "its header is cut short";
    const uint32_t segments = patch_le32(patch + 8);
    // The table must fit behind the header: a 64-byte patch has room for (64 - 32) / 16 = 2
    // segments. The 64-bit product matters where size_t has 32 bits, since 0x10000000 segments
    // times 16 would wrap to 0 there.
    if (segments == 0 || uint64_t(segments) * kQjSegment > size - kQjHeader)
      return "its segment count is invalid";
    if (!sha1_file(in_dev, digest)) return "its input cannot be read";
    if (memcmp(digest, patch + 12, 20) != 0) return "its input's digest differs from its header's";
    uint64_t total = 0;
    // The first four bytes of each segment are summed as its output length, and the sum is held in
    // 64 bits because several 32-bit lengths can exceed 32 bits.
    for (uint32_t i = 0; i < segments; i++) total += patch_le32(patch + kQjHeader + i * kQjSegment);
    *out_size = total;
    return "";
  }
  const bool v41 = memcmp(patch, "BXDIFF41", 8) == 0;
  if (v41 || memcmp(patch, "BSDIFF40", 8) == 0 || memcmp(patch, "BXDIFF40", 8) == 0) {
    // The three formats share the lengths at offsets 8, 16 and 24. Only BXDIFF41 adds a digest at
    // 32, which brings its header to 52 bytes; for the other two, an input of the wrong content
    // passes this check.
    const size_t header = v41 ? kBx41Header : kBx4Header;
    uint64_t ctrl = 0, diff = 0, out = 0;
    if (size < header || !patch_sm_length(patch + 8, &ctrl) ||
        !patch_sm_length(patch + 16, &diff) || !patch_sm_length(patch + 24, &out) ||
        ctrl + diff > size - header)
      return "its header's lengths are invalid";
    if (v41) {
      if (!sha1_file(in_dev, digest)) return "its input cannot be read";
      if (memcmp(digest, patch + 32, 20) != 0)
        return "its input's digest differs from its header's";
    }
    *out_size = out;
    return "";
  }
  return "its magic is unknown";
}

struct PatchWalk {
  Checker* c;
  std::string base;  // the patch directory
};

// Called for each path of the patch tree. The path below the patch directory is also the path of
// the input below the target, so patches/app/x applies to app/x. A patch that fails lands in
// out->rejected rather than among the problems, and the walk's return value stays 0.
int patch_entry(void* obj, const char* path) {
  PatchWalk* w = static_cast<PatchWalk*>(obj);
  struct stat st;
  if (lstat(orv::path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const char* rel = path + w->base.size();
  while (*rel == '/') rel++;
  char in[kPathBuffer];
  std::string reason;
  // The joined path in `in` is used only if this succeeds, which is why patch_fault runs only
  // while reason is still empty.
  if (!pp_join_below(w->c->target.c_str(), rel, false, in, sizeof in))
    reason = "its input is not reachable below the target";
  else if (w->c->covered(rel))
    reason = "its input is on the removal list";
  uint64_t out_size = 0;
  if (reason.empty()) reason = patch_fault(path, in, &out_size);
  if (reason.empty()) {
    // The output size is tallied in whole blocks, to match replaced(), which also reports
    // allocated space.
    w->c->patches.add(w->c->blocks(out_size), w->c->replaced(rel));
    return 0;
  }
  PC_LOG_FAIL("patch %s will not apply: %s", rel, reason.c_str());
  w->c->out->rejected.push_back(rel);
  return 0;
}

// One archive's check: the reader's procedures.
struct ArchiveWalk {
  Checker* c = nullptr;
  const char* asset = nullptr;
  int fd = -1;
  // The entry being read: its path when its attributes are kept, the XAT blob so far.
  std::string rel;
  // Stays false for an entry that was refused or carries no XAT field, so the blob and end
  // procedures ignore it.
  bool keep = false;
  bool in_xat = false;
  bool xat_too_big = false;
  std::vector<uint8_t> xat;
};

// The attribute records of an entry's blob, as the extractor reads them.
void keep_attributes(ArchiveWalk* w) {
  auto& list = w->c->out->attributes[w->rel];
  // The map entry is created here even if no record turns out usable; the erase at the end takes
  // an empty one out again.
  list.clear();
  size_t pos = 0;
  const std::vector<uint8_t>& b = w->xat;
  while (b.size() - pos >= 4) {
    const uint32_t rs = patch_le32(b.data() + pos);
    // The record size includes its own four bytes. A smaller value, above all 0, would keep the
    // loop from moving on, and a larger one than the bytes left would read past the blob. Records
    // already taken are kept.
    if (rs < 4 || rs > b.size() - pos) break;
    const char* name = reinterpret_cast<const char*>(b.data() + pos + 4);
    const size_t nl = strnlen(name, rs - 4);
    // The name must be nonempty and end inside the record, with at least one value byte after its
    // null. For rs = 10 and the name "ab", 3 < 6 holds and the value has 10 - 4 - 2 - 1 = 3 bytes.
    if (nl > 0 && nl + 1 < rs - 4) {
      const uint8_t* value = b.data() + pos + 4 + nl + 1;
      AttributeDigest d{};
      orv_digest_ctx dg{};
      if (orv_digest_init(&dg, ORV_DIGEST_SHA1) == 0 &&
          orv_digest_update(&dg, value, rs - 4 - nl - 1) == 0 &&
          orv_digest_final(&dg, d.data()) == 0)
        list.emplace_back(std::string(name, nl), d);
      orv_digest_free(&dg);
    }
    pos += rs;
  }
  if (list.empty()) w->c->out->attributes.erase(w->rel);
}

// Hands over at most 64 KiB per call, so a larger request gets a short count. 0 means end of file
// and -1 an error; an interrupted read is repeated.
int64_t read_fd(void* obj, void* buf, uint64_t count) {
  ArchiveWalk* w = static_cast<ArchiveWalk*>(obj);
  ssize_t n;
  do {
    n = read(w->fd, buf, count > kReadPiece ? kReadPiece : count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : n;
}

bool is_dir_type(uint32_t type) { return type == 'D'; }

// Compares an entry with what the target holds now. For a/b/c it looks at a, then a/b, then the
// entry itself, and reports at most one problem. lstat is used so that a link is seen as a link
// and not as the directory it points to.
void check_kind(Checker* c, const char* asset, const std::string& rel, uint32_t type) {
  // Every existing component above the entry must be a directory, reached through no link.
  size_t pos = 0;
  while (true) {
    const size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) break;
    const std::string up = rel.substr(0, slash);
    if (c->covered(up)) return;  // removed first: the archive makes what follows
    struct stat st;
    // Nothing exists here, so nothing below can conflict either.
    if (!lstat_dev(c->dev(up), &st)) return;
    if (S_ISLNK(st.st_mode)) {
      c->problem(asset, "entry %s lies below the symbolic link %s", rel.c_str(), up.c_str());
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      c->problem(asset, "entry %s lies below %s, which is not a directory", rel.c_str(),
                 up.c_str());
      return;
    }
    pos = slash + 1;
  }
  if (c->covered(rel)) return;
  struct stat st;
  if (!lstat_dev(c->dev(rel), &st)) return;
  // Only directory against non-directory counts as a conflict; a regular file where the archive
  // has a symbolic link passes.
  if (S_ISDIR(st.st_mode) != is_dir_type(type))
    c->problem(asset,
               "entry %s is a %s where the target has a %s, and the path is not on the "
               "removal list",
               rel.c_str(), is_dir_type(type) ? "directory" : "non-directory",
               S_ISDIR(st.st_mode) ? "directory" : "non-directory");
}

// Validates one entry header and sets up the state that the blob, payload and end procedures use.
// Each refusal returns before rel and keep are set, so the attributes of a refused entry are never
// collected and its size is not tallied.
int archive_begin(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t, const uint8_t*,
                  uint64_t) {
  ArchiveWalk* w = static_cast<ArchiveWalk*>(arg);
  Checker* c = w->c;
  // Clears what the previous entry left, because the early returns below would otherwise let this
  // entry's blobs be stored under the old path.
  w->keep = w->in_xat = false;
  w->xat.clear();
  const char* name = (h->fields & KEZ_FIELD_PAT) ? h->path : "";
  if (!(h->fields & KEZ_FIELD_PAT) || !(h->fields & KEZ_FIELD_TYP)) {
    c->problem(w->asset, "entry %s has no %s", name, (h->fields & KEZ_FIELD_PAT) ? "type" : "path");
    return 0;
  }
  if (!kez_isValidEntryType(h->type)) {
    c->problem(w->asset, "entry %s has an unknown type", name);
    return 0;
  }
  std::string rel;
  if (!plain(name, &rel)) {
    c->problem(w->asset, "entry %s names a path outside the target", name);
    return 0;
  }
  if (h->type == 'H') {
    std::string to;
    // The link text must be relative to the root of the tree. An empty result, as from ".", is
    // refused too, since it would name the target itself.
    if (!(h->fields & KEZ_FIELD_LNK) || !plain(h->link, &to) || to.empty()) {
      c->problem(w->asset, "hard link %s names a target outside the archive's tree", name);
      return 0;
    }
  }
  if (h->type == 'F' && (h->fields & KEZ_FIELD_SIZ) && (h->fields & KEZ_FIELD_DAT) &&
      h->size != h->dat_size) {
    c->problem(w->asset, "entry %s claims %llu bytes but carries %llu", name,
               static_cast<unsigned long long>(h->size),
               static_cast<unsigned long long>(h->dat_size));
    return 0;
  }
  if (h->type == 'F' && (h->fields & KEZ_FIELD_SIZ) && !(h->fields & KEZ_FIELD_DAT) &&
      h->size != 0) {
    c->problem(w->asset, "entry %s claims %llu bytes but carries none", name,
               static_cast<unsigned long long>(h->size));
    return 0;
  }
  // The target itself; a metadata entry is not extracted.
  if (rel.empty() || h->type == 'M') return 0;
  // What an earlier entry of the path carried is replaced.
  c->out->attributes.erase(rel);
  w->rel = rel;
  // Attributes are collected for regular files and directories only.
  w->keep = (h->type == 'F' || h->type == 'D') && (h->fields & KEZ_FIELD_XAT);
  w->xat.clear();
  w->xat_too_big = false;
  w->in_xat = false;
  // Hard links count as well, so that links.txt may use one as a source; check_links reads this
  // set after all archives.
  if (h->type == 'F' || h->type == 'H') c->archived_files.insert(rel);
  if (h->type == 'F') {
    // Where both sizes are present they are equal by now, so either gives the same tally. A hard
    // link adds nothing, as it takes no data blocks of its own.
    const uint64_t bytes = (h->fields & KEZ_FIELD_SIZ) ? h->size : h->dat_size;
    c->archive.add(c->blocks(bytes), c->full ? 0 : c->replaced(rel));
  }
  if (!c->full) check_kind(c, w->asset, rel, h->type);
  return 0;
}

int archive_blob(void* arg, const char* key, uint64_t size) {
  ArchiveWalk* w = static_cast<ArchiveWalk*>(arg);
  // Evaluated anew for each blob, so that the payload of another blob after XAT is not appended to
  // the attributes.
  w->in_xat = w->keep && strcmp(key, "XAT") == 0;
  if (w->in_xat && size > kMaxCheckedAttributes) {
    PC_LOG_FAIL("%s: the attributes of entry %s (%llu bytes) are not kept for the check", w->asset,
                w->rel.c_str(), static_cast<unsigned long long>(size));
    w->xat_too_big = true;
  }
  return 0;
}
// Collects the XAT bytes, which may arrive in several pieces. The limit is tested again on the
// running total, so the buffer stays within kMaxCheckedAttributes whatever size was announced.
int archive_payload(void* arg, const void* data, uint64_t size) {
  ArchiveWalk* w = static_cast<ArchiveWalk*>(arg);
  if (!w->in_xat || w->xat_too_big) return 0;
  if (w->xat.size() + size > kMaxCheckedAttributes) {
    w->xat_too_big = true;
    return 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  w->xat.insert(w->xat.end(), p, p + size);
  return 0;
}
int archive_data(void*, const void*, uint64_t) { return 0; }
int archive_end(void* arg) {
  ArchiveWalk* w = static_cast<ArchiveWalk*>(arg);
  // Parsing waits until the entry ends because a record may be split between two payload pieces.
  // An oversized blob is dropped whole instead of being parsed in part.
  if (w->keep && !w->xat_too_big && !w->xat.empty()) keep_attributes(w);
  w->keep = w->in_xat = false;
  w->xat.clear();
  return 0;
}

// Streams one archive through the procedures above without extracting it. Problems of single
// entries are recorded by those procedures; a nonzero result of the reader is reported here as one
// more problem for the asset.
void check_archive(Checker* c, const std::string& dev, const char* asset) {
  ArchiveWalk w;
  w.c = c;
  w.asset = asset;
  w.fd = orv_open(dev.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (w.fd < 0) {
    c->problem(asset, "cannot be opened: %s", strerror(errno));
    return;
  }
  ParallelArchiveReadParams p;
  memset(&p, 0, sizeof p);
  p.nThreads = 2;
  p.readProc = read_fd;
  p.readArg = &w;
  p.beginProc = archive_begin;
  p.blobProc = archive_blob;
  p.payloadProc = archive_payload;
  p.paddingProc = archive_data;
  p.endProc = archive_end;
  p.trailerProc = archive_data;
  p.procArg = &w;
  const int rc = ParallelArchiveRead(&p);
  close(w.fd);
  if (rc != 0) c->problem(asset, "the archive is broken (cut short or a malformed header)");
}

// Opens an asset list: 1 open, 0 missing, -1 after a problem.
int open_asset(Checker* c, const char* name, FILE** f) {
  const std::string dev = c->assets + "/" + name;
  struct stat st;
  // A missing list is normal and yields 0 without a problem. Only on 1 does the caller own an open
  // file and have to close it.
  if (!lstat_dev(dev, &st)) return 0;
  *f = orv_fopen(dev.c_str(), "r");
  if (*f == nullptr) {
    c->problem(name, "cannot be opened: %s", strerror(errno));
    return -1;
  }
  return 1;
}

bool read_line(FILE* f, char* buf) {
  if (!fgets(buf, kLineBuffer, f)) return false;
  const size_t n = strlen(buf);
  if (n && buf[n - 1] == '\n') buf[n - 1] = 0;
  return true;
}

// Fills Checker::removed, so it must run before anything that asks covered(). Leading slashes are
// dropped first because plain() refuses absolute paths: "/app//x" is stored as "app/x".
void check_removed(Checker* c) {
  FILE* f = nullptr;
  if (open_asset(c, "removed.txt", &f) != 1) return;
  char line[kLineBuffer], path[kPathBuffer];
  while (read_line(f, line)) {
    const char* rel = line;
    while (*rel == '/') rel++;
    if (*rel == 0) continue;  // skipped by the row
    std::string p;
    if (!plain(rel, &p) || !pp_join_below(c->target.c_str(), rel, true, path, sizeof path)) {
      c->problem("removed.txt", "line %s names a path the removal would not take", line);
      continue;
    }
    // A line such as "./" comes out empty; it is left out of the set, where it could never match a
    // path.
    if (!p.empty()) c->removed.insert(p);
  }
  fclose(f);
}

// The bytes the removal frees: the blocks of every regular file below a listed path whose
// every link is removed too.
void count_removal(Checker* c) {
  // Counts how many names of each inode the walk has met, keyed by device and inode number.
  std::map<std::pair<dev_t, ino_t>, nlink_t> seen;
  uint64_t freed = 0;
  size_t walked = 0;
  std::vector<std::string> todo;
  for (const std::string& p : c->removed) {
    const size_t slash = p.rfind('/');
    // A path below another listed path is reached through that one. Walking it twice would count
    // the same name twice, and a file with a second link outside the removed trees would then
    // wrongly seem to lose both.
    if (slash != std::string::npos && c->covered(p.substr(0, slash))) continue;
    todo.push_back(p);
  }
  while (!todo.empty() && walked < kMaxRemovalWalk) {
    const std::string rel = todo.back();
    todo.pop_back();
    walked++;
    struct stat st;
    if (!lstat_dev(c->dev(rel), &st)) continue;
    if (S_ISREG(st.st_mode)) {
      // Blocks are free only when the last name goes. A file with two links adds nothing at the
      // first name and its blocks once at the second; if the other name stays on the target, it
      // adds nothing.
      if (++seen[{st.st_dev, st.st_ino}] == st.st_nlink)
        freed += static_cast<uint64_t>(st.st_blocks) * 512;
      continue;
    }
    // Since lstat was used, a link to a directory stops here and the walk stays inside the removed
    // trees.
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* d = opendir(orv::path(c->dev(rel)).c_str());
    if (d == nullptr) continue;
    while (const dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      todo.push_back(rel + "/" + e->d_name);
    }
    closedir(d);
  }
  c->out->removal_frees = freed;
}

// Reads groups of one '=' source line followed by '+' lines, each naming a link to that source. It
// must run after check_payload, because a source may be a file that only the archive brings.
void check_links(Checker* c) {
  FILE* f = nullptr;
  if (open_asset(c, "links.txt", &f) != 1) return;
  char line[kLineBuffer], path[kPathBuffer];
  bool have_source = false;
  while (read_line(f, line)) {
    if (line[0] != '=' && line[0] != '+') {
      c->problem("links.txt", "invalid line %s", line);
      continue;
    }
    std::string rel;
    if (!plain(line + 1, &rel) || rel.empty() ||
        !pp_join_below(c->target.c_str(), line + 1, true, path, sizeof path)) {
      c->problem("links.txt", "line %s names a path the link row would not take", line);
      // The previous group's source must not serve the links that follow a refused source line.
      if (line[0] == '=') have_source = false;
      continue;
    }
    if (line[0] == '+') {
      if (!have_source) c->problem("links.txt", "link %s has no source before it", line + 1);
      // The path ends up as a link, so attributes noted for an archive entry of the same name no
      // longer describe it.
      c->out->attributes.erase(rel);
      continue;
    }
    struct stat st;
    // A source is accepted if the archive makes it, or if it is already a regular file on the
    // target and survives the removal. In full mode only the archive counts.
    have_source =
        c->archived_files.count(rel) ||
        (!c->full && !c->covered(rel) && lstat_dev(c->dev(rel), &st) && S_ISREG(st.st_mode));
    if (!have_source)
      c->problem("links.txt", "link source %s is neither on the target nor in the payload",
                 rel.c_str());
  }
  fclose(f);
}

void check_payload(Checker* c) {
  FILE* f = nullptr;
  const int chunks = open_asset(c, "payload_chunks.txt", &f);
  // A list that exists but cannot be opened ends the check here, with its problem recorded; it
  // must not be mistaken for the unchunked layout below.
  if (chunks < 0) return;
  if (chunks == 0) {
    const std::string dev = c->assets + "/payload";
    struct stat st;
    if (lstat_dev(dev, &st)) check_archive(c, dev, "payload");
    return;
  }
  char line[kLineBuffer];
  size_t count = 0;
  bool bad = false;
  while (fgets(line, sizeof line, f)) {
    int num = 0, used = 0;
    size_t size = 0;
    // %n stores how many characters were consumed and is not counted in the result, so 2 means
    // both numbers were read. For "0: 512" used is 6, and only a line end may follow.
    const int got = sscanf(line, "%d: %zu%n", &num, &size, &used);
    const char* rest = line + (got == 2 ? used : 0);
    if (got != 2 || !(rest[0] == 0 || (rest[0] == '\n' && rest[1] == 0)) || count >= kMaxChunks) {
      c->problem("payload_chunks.txt", "syntax error in line %zu", count);
      bad = true;
      break;
    }
    count++;
  }
  fclose(f);
  if (bad) return;
  // Chunk files are numbered by position in the list, starting at payload.000; the number written
  // in the line is parsed but not used.
  for (size_t i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "payload.%03zu", i);
    const std::string dev = c->assets + "/" + name;
    struct stat st;
    if (lstat_dev(dev, &st)) check_archive(c, dev, name);
  }
}

}  // namespace

// Runs the whole check and changes nothing on the target. False means only that a directory path
// could not be resolved; everything found wrong is in *out, which is reset first, so a true result
// alone does not mean the assets fit.
bool pp_check_assets(const char* targetDir, const char* assetsDir, bool full, AssetsCheck* out) {
  *out = AssetsCheck{};
  char target[kPathBuffer], assets[kPathBuffer];
  if (!pp_resolve(targetDir, target, sizeof target) ||
      !pp_resolve(assetsDir, assets, sizeof assets))
    return false;
  Checker c;
  c.target = target;
  while (c.target.size() > 1 && c.target.back() == '/') c.target.pop_back();
  c.assets = assets;
  c.full = full;
  c.out = out;
  struct statvfs vfs;
  // If this fails, space_known stays as the reset left it and the tallies are rounded with the
  // default block of 4096 bytes.
  if (statvfs(orv::path(c.target).c_str(), &vfs) == 0 && vfs.f_frsize > 0) {
    c.block = vfs.f_frsize;
    out->available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    out->space_known = true;
  }
  out->block_size = c.block;
  if (!full) {
    // Must precede the patches and the payload, which both ask covered() whether a path will be
    // gone.
    check_removed(&c);
    count_removal(&c);
  }
  const std::string patches = c.assets + "/patches";
  struct stat st;
  if (!full && lstat_dev(patches, &st) && S_ISDIR(st.st_mode)) {
    PatchWalk w{&c, patches};
    // The walk passes &w back to patch_entry as its first argument; w.base must be the directory
    // being walked, as its length is used to cut the prefix off.
    EnumerateTreeProcs procs = {&w, nullptr, nullptr, patch_entry};
    if (enumerateTree(&procs, patches.c_str()) != 0)
      c.problem("patches", "the patch directory cannot be walked");
  }
  check_payload(&c);
  check_links(&c);
  out->patches = c.patches.result();
  out->archive = c.archive.result();
  return true;
}

}  // namespace orv_patch
