// Sorting a raw cpio archive (see archive_sort.h).
#include "update/archive/archive_sort.h"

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
#include "update/archive/archive_read.h"
#include "update/archive/cpio_magic.h"
#include "update/archive/kez.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Largest piece read or written at once. It exceeds both fixed header sizes, so the inode field is
// always in an entry's first piece.
constexpr size_t kChunk = 1048576;
// The trailers after their magic number.
constexpr char kNewcTrailer[] =
    "00000000000000000000000000000000000000010000000000000000000000000000000000"
    "000000000000000000000b00000000TRAILER!!!";
constexpr char kOdcTrailer[] =
    "0000000000000000000000000000000000010000000000000000000001300000000000TRAILER!!!";

// One entry of the input. index is its position there and stays the key for group and firstPath
// however the records are reordered; offset and size span header, data and padding.
struct SortRecord {
  uint64_t ino;
  std::string path;
  uint32_t index;
  uint32_t group;
  uint64_t offset;
  uint64_t size;
  uint64_t newIno;
};

struct SortState {
  std::vector<SortRecord> records;
  // Position in the raw input of the next byte the reader will report; after indexing, the length
  // of the entries together.
  uint64_t offset = 0;
  bool failed = false;
};

// Opens a record at the current offset with the raw header as its first bytes; the payload and
// padding callbacks then extend it.
int indexBeginProc(void* arg, const KEZHeader* h, const KEZHeaderField*, uint32_t, const uint8_t*,
                   uint64_t rawSize) {
  SortState* s = static_cast<SortState*>(arg);
  try {
    // Adds room for 10000 records at a time, so that a large archive does not double the vector's
    // memory at each growth.
    if (s->records.size() == s->records.capacity()) s->records.reserve(s->records.size() + 10000);
    s->records.push_back(
        {h->ino, h->path, static_cast<uint32_t>(s->records.size()), 0, s->offset, rawSize, 0});
  } catch (const std::bad_alloc&) {
    // The callback's result is ignored by the reader, so the failure is kept here and checked
    // after the read.
    s->failed = true;
  }
  s->offset += rawSize;
  return 0;
}

// Serves payload and padding alike, because offsets must follow every byte of the entries. A
// 112-byte header at offset 0 with 5 data and 3 padding bytes gives size 120, and the next entry
// starts at 120.
int indexPayloadAndPaddingProc(void* arg, const void*, uint64_t size) {
  SortState* s = static_cast<SortState*>(arg);
  if (!s->records.empty()) s->records.back().size += size;
  s->offset += size;
  return 0;
}

// A short write counts as a failure and is not continued, so writeProc has to take the whole piece
// in one call.
bool writeAll(const ParallelArchiveSortParams* p, const void* b, size_t n) {
  const int64_t w = p->writeProc(p->writeArg, b, n);
  if (w < 0) {
    PC_LOG_FAIL("write error");
    return false;
  }
  if (static_cast<size_t>(w) != n) {
    PC_LOG_FAIL("truncated write");
    return false;
  }
  return true;
}

}  // namespace

// Works in two passes: the first indexes the entries through ParallelArchiveRead, the second
// copies them in the new order with pread. The input must not change in between, as the copy
// relies on the recorded offsets.
extern "C" int ParallelArchiveSort(const ParallelArchiveSortParams* p) {
  if (!p || !p->inPath || !p->writeProc) return -1;
  if (p->verbosity >= 1) fprintf(stderr, "ParallelArchiveSort:\n  input archive: %s\n", p->inPath);
  const std::string host = orv::path(p->inPath);
  std::vector<uint8_t> buf;
  try {
    buf.resize(kChunk);
  } catch (const std::bad_alloc&) {
    PC_LOG_FAIL("malloc");
    return -1;
  }
  struct stat sb;
  if (stat(host.c_str(), &sb) != 0) {
    PC_LOG_PERROR(p->inPath);
    return -1;
  }
  const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PC_LOG_PERROR(p->inPath);
    return -1;
  }
  char magic[6];
  // The first magic number decides the form for the whole archive: the inode field patched and the
  // trailer written. It also rules out compressed input, whose decoded offsets would not be file
  // positions.
  if (pread(fd, magic, 6, 0) != 6) {
    PC_LOG_FAIL("Truncated read");
    PC_LOG_FAIL("Reading input file magic failed");
    close(fd);
    return -1;
  }
  const bool newc = orv::cpio::is_newc(magic);
  if (!newc && !orv::cpio::is_odc(magic)) {
    PC_LOG_FAIL("Invalid input file: 'odc' or 'newc' raw cpio archive expected: %s", p->inPath);
    close(fd);
    return -1;
  }
  SortState st;
  // The indexing pass reads through its own stream; fd is kept for the positional reads of the
  // copy.
  IFileStream* in = createIFileStreamWithFilename(p->inPath, 0, UINT64_MAX);
  if (!in) {
    PC_LOG_FAIL("Reading input file failed");
    close(fd);
    return -1;
  }
  ParallelArchiveReadParams rp;
  memset(&rp, 0, sizeof rp);
  rp.nThreads = 1;
  rp.readProc = IFileStreamRead;
  rp.readArg = in;
  rp.beginProc = indexBeginProc;
  rp.payloadProc = indexPayloadAndPaddingProc;
  rp.paddingProc = indexPayloadAndPaddingProc;
  rp.procArg = &st;
  const int rr = ParallelArchiveRead(&rp);
  destroyIFileStream(in);
  // Nothing has been written up to this point, so an input that cannot be indexed produces no
  // output.
  if (rr != 0 || st.failed) {
    PC_LOG_FAIL("Indexing failed");
    close(fd);
    return -1;
  }
  auto& recs = st.records;
  if (p->verbosity >= 1)
    fprintf(stderr, "  %llu B, %d entries\n", (unsigned long long)st.offset,
            static_cast<int>(recs.size()));
  // Brings the names of one inode together, in input order within each run.
  std::sort(recs.begin(), recs.end(), [](const SortRecord& a, const SortRecord& b) {
    return a.ino != b.ino ? a.ino < b.ino : a.index < b.index;
  });
  for (size_t i = 0; i < recs.size();) {
    size_t j = i;
    while (j < recs.size() && recs[j].ino == recs[i].ino) ++j;
    // The first record of a run has its lowest index, which names the group. Inode 7 at indexes 2
    // and 5 puts both in group 2; an entry alone in its run has group equal to index.
    for (size_t k = i; k < j; ++k) recs[k].group = recs[i].index;
    i = j;
  }
  // Addressed by input index, so a link's listing can name its group's first path while the
  // records are in another order.
  std::vector<std::string> firstPath(recs.size());
  for (const auto& r : recs) firstPath[r.index] = r.path;
  if (p->verbosity >= 2) {
    std::sort(recs.begin(), recs.end(),
              [](const SortRecord& a, const SortRecord& b) { return a.index < b.index; });
    for (const auto& r : recs) {
      if (r.group != r.index)
        fprintf(stderr, "%d HLINK(%d) ino=%llu size=%llu -- %s = %s\n", r.index, r.group,
                (unsigned long long)r.ino, (unsigned long long)r.size, r.path.c_str(),
                firstPath[r.group].c_str());
      else
        fprintf(stderr, "%d ino=%llu size=%llu -- %s\n", r.index, (unsigned long long)r.ino,
                (unsigned long long)r.size, r.path.c_str());
    }
  }
  // std::string compares bytes as unsigned values, so the order does not depend on the locale.
  std::stable_sort(recs.begin(), recs.end(),
                   [](const SortRecord& a, const SortRecord& b) { return a.path < b.path; });
  // Used for the message only: a sorted input is still rewritten, as its inodes are renumbered.
  bool sorted = true;
  for (size_t i = 0; i < recs.size(); ++i) sorted = sorted && recs[i].index == i;
  if (p->verbosity >= 1 && sorted) fprintf(stderr, "Input archive is already sorted\n");
  // Addressed by group, that is by input index; UINT64_MAX marks a group that has no number yet.
  std::vector<uint64_t> groupIno(recs.size(), UINT64_MAX);
  uint64_t next = 0;
  for (auto& r : recs) {
    // The first name of a group in path order takes the next number and later names reuse it. If
    // index 5 of group 2 sorts first it gets 0, and index 2 gets 0 as well.
    if (groupIno[r.group] == UINT64_MAX) groupIno[r.group] = next++;
    r.newIno = groupIno[r.group];
  }
  bool ok = true;
  uint64_t written = 0;
  for (size_t i = 0; i < recs.size() && ok; ++i) {
    const SortRecord& r = recs[i];
    if (p->verbosity >= 2)
      fprintf(stderr, "%zu (old=%d) ino=%llu size=%llu -- %s\n", i, r.index,
              (unsigned long long)r.newIno, (unsigned long long)r.size, r.path.c_str());
    uint64_t done = 0;
    bool first = true;
    while (ok && done < r.size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, r.size - done));
      // want never passes the recorded end of the entry, so fewer bytes mean that the file is now
      // shorter than when it was indexed.
      const ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(r.offset + done));
      if (n < 0) {
        PC_LOG_PERROR("read");
        ok = false;
        break;
      }
      if (static_cast<size_t>(n) != want) {
        PC_LOG_FAIL("truncated read");
        ok = false;
        break;
      }
      if (first) {
        first = false;
        // Length of the fixed header fields, before the name: 110 bytes for 'newc', 76 for 'odc'.
        const size_t fixed = newc ? 110 : 76;
        if (want < 6 || want < fixed) {
          PC_LOG_FAIL("truncated header");
          ok = false;
          break;
        }
        char field[16];
        // Each entry must have the form of the first one. The reader accepts mixed forms, but here
        // another form ends the sort with "invalid header".
        if (orv::cpio::is_newc(buf.data()) && newc) {
          if (r.newIno > 0xFFFFFFFFull) {
            PC_LOG_FAIL("inode index is too large");
            ok = false;
            break;
          }
          // Eight hex digits right after the magic number; 10 becomes "0000000a". Only the digits
          // are copied, without snprintf's terminator.
          snprintf(field, sizeof field, "%08llx", (unsigned long long)r.newIno);
          memcpy(buf.data() + 6, field, 8);
        } else if (orv::cpio::is_odc(buf.data()) && !newc) {
          // Six octal digits hold at most 262143, or "777777".
          if (r.newIno >= 262144) {
            PC_LOG_FAIL("inode index is too large");
            ok = false;
            break;
          }
          snprintf(field, sizeof field, "%06llo", (unsigned long long)r.newIno);
          // In 'odc' the six-digit device field lies between the magic number and the inode.
          memcpy(buf.data() + 12, field, 6);
        } else {
          PC_LOG_FAIL("invalid header");
          ok = false;
          break;
        }
      }
      ok = writeAll(p, buf.data(), want);
      done += want;
      written += want;
    }
  }
  close(fd);
  if (ok) {
    const char* m = newc ? orv::cpio::kMagicNewc : orv::cpio::kMagicOdc;
    const char* t = newc ? kNewcTrailer : kOdcTrailer;
    ok = writeAll(p, m, orv::cpio::kMagicSize) && writeAll(p, t, strlen(t));
    written += orv::cpio::kMagicSize + strlen(t);
  }
  memset(buf.data(), 0, buf.size());
  // Runs only while the output is shorter than the input was at the stat call; output already that
  // long gets no padding.
  while (ok && written < static_cast<uint64_t>(sb.st_size)) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, sb.st_size - written));
    ok = writeAll(p, buf.data(), n);
    written += n;
  }
  return ok ? 0 : -1;
}
