// The mount map builder.
#include "update/archive/archive_mountmap.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/pc_digest.h"
#include "update/archive/stream/pc_log.h"

namespace {

// Builds the mount map: one file tree merged from the entries of the listed payloads, with tables
// that lead from a file to its compressed blocks. build loads payloads, entries and blocks into a
// MountMapBuilder, maps files to blocks, adds directories, sorts, drops duplicates and links the
// tree. The order matters: block mapping needs entries in load order, while the parent search
// needs the sorted list. Paths are kept as references into the builder's pool. The tables are
// complete in memory before the first byte goes to mapProc.
const char* pool_str(const MountMapBuilder& st, const BlobRef& r) {
  return reinterpret_cast<const char*>(st.pool.storage + r.offset);
}

// An entry with no path gives an empty string, not null, so it can still be compared and printed.
const char* entry_path(const MountMapBuilder& st, const ArchiveEntry& e) {
  return e.path.length ? pool_str(st, e.path) : "";
}

// Appends a directory entry that no payload supplied. entryCount goes up only at the end, so a
// slot whose path could not be stored is not counted.
int addDirEntry(MountMapBuilder* st, const char* path) {
  ArchiveEntry* e = reserveArchiveEntry(st);
  if (!e) {
    PC_LOG_FAIL("reserve archive entry");
    return -1;
  }
  memset(e, 0, sizeof *e);
  if (BlobBufferStore(&st->pool, path, static_cast<uint32_t>(strlen(path) + 1), &e->path) != 0) {
    PC_LOG_FAIL("storing path");
    return -1;
  }
  e->type = 'D';
  e->mode = 0755;
  e->mtime = static_cast<int64_t>(time(nullptr));
  e->dataOffset = MOUNTMAP_UNSET;
  e->size = 0;
  e->payload = 0;
  e->firstBlock = e->blockOffset = MOUNTMAP_NONE;
  st->entryCount++;
  return 0;
}

// Least significant byte first on any host, so 0x01020304 is stored as 04 03 02 01; put64 and
// put16 do the same.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// One entry as it will be written, apart from lastChild. MOUNTMAP_NONE stands for an absent link,
// block or string, and is what the fields keep unless build sets them.
struct OutEntry {
  uint32_t name = MOUNTMAP_NONE, link = MOUNTMAP_NONE, firstBlock = MOUNTMAP_NONE,
           blockOffset = MOUNTMAP_NONE;
  uint64_t size = 0;
  uint16_t mode = 0;
  int64_t mtime = 0;
  uint32_t parent = MOUNTMAP_NONE, firstChild = MOUNTMAP_NONE, nextSibling = MOUNTMAP_NONE;
  uint32_t lastChild = MOUNTMAP_NONE;  // builder only
};

// A short count from mapProc is a failure. An empty table is skipped, so mapProc is never called
// with size 0.
bool write_part(const ParallelArchiveCreateMountMapParams* p, const std::vector<uint8_t>& v,
                const char* what) {
  if (v.empty()) return true;
  if (p->mapProc(p->mapArg, v.data(), v.size()) != static_cast<int64_t>(v.size())) {
    PC_LOG_FAIL("%s", what);
    return false;
  }
  return true;
}

int build(const ParallelArchiveCreateMountMapParams* p, MountMapBuilder* st) {
  const int verbosity = p->verbosity;
  if (parsePayloadList(p->listProc, p->listArg, st, verbosity) != 0) {
    PC_LOG_FAIL("loading payload list");
    return -1;
  }
  if (verbosity >= 1) fprintf(stderr, "%15zu payloads\n", st->payloadCount);
  std::string cache;
  if (p->cacheDir) {
    char real[PATH_MAX];
    if (!realpath(orv::path(p->cacheDir).c_str(), real)) {
      PC_LOG_PERROR(p->cacheDir);
      return -1;
    }
    struct stat sb;
    if (stat(real, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      PC_LOG_FAIL("cache not found, or is not a directory: %s", p->cacheDir);
      return -1;
    }
    // The path is kept as given, not as resolved. Trailing slashes go, so "x//" becomes "x", but
    // "/" stays.
    cache = p->cacheDir;
    while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
  }
  for (size_t i = 0; i < st->payloadCount; i++) {
    const ArchivePayload& pl = st->payloads[i];
    if (!p->cacheDir) {
      if (verbosity >= 2)
        fprintf(stderr, "Indexing %s %llu:%llu\n", pl.file,
                static_cast<unsigned long long>(pl.offset),
                static_cast<unsigned long long>(pl.size));
      if (loadArchiveEntries(nullptr, st, i, p->nThreads, verbosity) != 0) {
        PC_LOG_FAIL("reading index from payload");
        return -1;
      }
      continue;
    }
    uint8_t digest[20];
    // The cache file is named after the SHA-1 of the payload's bytes, so changed content leads to
    // a new name and equal segments share one file.
    if (getFileSegmentSHA1Digest(pl.file, pl.offset, pl.size, digest) != 0) {
      PC_LOG_FAIL("computing digest: %s", pl.file);
      return -1;
    }
    char hex[41];
    for (int k = 0; k < 20; k++) snprintf(hex + 2 * k, 3, "%02x", digest[k]);
    const std::string file = cache + "/" + hex + ".index";
    struct stat sb;
    if (stat(orv::path(file).c_str(), &sb) != 0) {
      if (verbosity >= 2) {
        fprintf(stderr, "Updating cache: %s %llu:%llu\n", pl.file,
                static_cast<unsigned long long>(pl.offset),
                static_cast<unsigned long long>(pl.size));
        fprintf(stderr, "Cache file: %s\n", file.c_str());
      }
      if (indexPayload(pl.file, pl.offset, pl.size, file.c_str(), p->nThreads) != 0) {
        PC_LOG_FAIL("updating cache entry: %s", file.c_str());
        return -1;
      }
    } else if (verbosity >= 2) {
      fprintf(stderr, "In cache: %s %llu:%llu\n", pl.file,
              static_cast<unsigned long long>(pl.offset), static_cast<unsigned long long>(pl.size));
    }
    if (loadArchiveEntries(file.c_str(), st, i, p->nThreads, verbosity) != 0) {
      PC_LOG_FAIL("reading index from cache");
      return -1;
    }
  }
  for (size_t i = 0; i < st->payloadCount; i++) {
    if (loadArchiveBlocks(st, i) != 0) {
      PC_LOG_FAIL("reading blocks from payload");
      return -1;
    }
  }
  // Regular files to their first block: one forward-only cursor.
  size_t cursor = 0;
  // Entries must come in the same payload order as the blocks and, within a payload, in rising
  // data order. Empty files hold no bytes and are passed over.
  for (size_t i = 0; i < st->entryCount; i++) {
    ArchiveEntry& e = st->entries[i];
    if (e.type != 'F' || e.size == 0) continue;
    while (cursor < st->blockCount && st->blocks[cursor].payload != e.payload) cursor++;
    // Passes blocks that end at or before the data. With blocks of 100 raw bytes, data at 150
    // skips 0-99 and lands in the second block with blockOffset 50; data at exactly 100 gets
    // blockOffset 0 there. The cursor stays put, so small files can share a block.
    while (cursor < st->blockCount && st->blocks[cursor].payload == e.payload &&
           st->blocks[cursor].rawOffset + st->blocks[cursor].rawSize <= e.dataOffset)
      cursor++;
    if (cursor >= st->blockCount || st->blocks[cursor].payload != e.payload ||
        e.dataOffset == MOUNTMAP_UNSET) {
      PC_LOG_FAIL("mapping entries to blocks, entry=%zu, offset=%llu, size=%llu", i,
                  static_cast<unsigned long long>(e.dataOffset),
                  static_cast<unsigned long long>(e.size));
      return -1;
    }
    const ArchiveBlock& b = st->blocks[cursor];
    // The cursor cannot go back: after a file at 150, one at 50 lies before the current block and
    // fails here.
    if (e.dataOffset < b.rawOffset) {
      PC_LOG_FAIL("entry out of data order: %s", entry_path(*st, e));
      return -1;
    }
    e.firstBlock = static_cast<uint32_t>(cursor);
    e.blockOffset = static_cast<uint32_t>(e.dataOffset - b.rawOffset);
  }
  // Checked before sorting so that the mode switch below meets only 'D', 'L', 'F' and 'H'; 'M' is
  // accepted and dropped after the sort.
  for (size_t i = 0; i < st->entryCount; i++) {
    const uint32_t t = st->entries[i].type;
    if (t != 'D' && t != 'F' && t != 'H' && t != 'L' && t != 'M') {
      PC_LOG_FAIL("invalid entry type: %s (%c)", entry_path(*st, st->entries[i]),
                  static_cast<int>(t));
      return -1;
    }
  }
  // Synthetic directories: the root, every payload's install path and its ancestors.
  if (addDirEntry(st, "/") != 0) {
    PC_LOG_FAIL("add dir entry");
    return -1;
  }
  for (size_t i = 0; i < st->payloadCount; i++) {
    std::string d = st->payloads[i].path;
    // For "/a/b" this adds "/a/b" and "/a" and stops at the root's slash. Shared ancestors are
    // added again for each payload and removed as duplicates later.
    while (d.size() > 1) {
      if (addDirEntry(st, d.c_str()) != 0) {
        PC_LOG_FAIL("add dir entry");
        return -1;
      }
      const size_t slash = d.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      d.resize(slash);
    }
  }
  // Order: 'M' last, then path, type letter, payload.
  std::vector<size_t> order(st->entryCount);
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // strcmp puts a prefix before longer paths, so a directory precedes all that lies under it. Its
  // children need not be adjacent: "/a-b" falls between "/a" and "/a/c", as '-' is below '/',
  // hence the sibling links.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const ArchiveEntry &x = st->entries[a], &y = st->entries[b];
    const bool mx = x.type == 'M', my = y.type == 'M';
    if (mx != my) return my;
    const int c = strcmp(entry_path(*st, x), entry_path(*st, y));
    if (c) return c < 0;
    if (x.type != y.type) return x.type < y.type;
    return x.payload < y.payload;
  });
  std::vector<ArchiveEntry> sorted;
  sorted.reserve(order.size());
  size_t dups = 0;
  for (size_t idx : order) {
    const ArchiveEntry& e = st->entries[idx];
    if (e.type == 'M') break;
    // Equal paths are adjacent and the lowest payload comes first, so a file in payloads 0 and 2
    // is taken from 0. Differing types stop the build.
    if (!sorted.empty() && strcmp(entry_path(*st, sorted.back()), entry_path(*st, e)) == 0) {
      const ArchiveEntry& kept = sorted.back();
      if (kept.type != e.type) {
        PC_LOG_FAIL("entries with same path have different types: %s (%c / %c)", entry_path(*st, e),
                    static_cast<int>(kept.type), static_cast<int>(e.type));
        return -1;
      }
      if (verbosity >= 2 && e.type == 'F' && e.size != kept.size)
        fprintf(stderr,
                "regular file entries with same path have different sizes: %s (%llu / %llu)\n",
                entry_path(*st, e), static_cast<unsigned long long>(kept.size),
                static_cast<unsigned long long>(e.size));
      dups++;
      continue;
    }
    sorted.push_back(e);
  }
  if (verbosity >= 1) fprintf(stderr, "%15zu duplicates removed\n", dups);
  const size_t E = sorted.size();
  // Names, and the lowest-indexed owner of each.
  std::vector<const char*> names(E);
  for (size_t i = 0; i < E; i++) {
    const char* path = entry_path(*st, sorted[i]);
    const char* slash = strrchr(path, '/');
    if (!slash) {
      PC_LOG_FAIL("invalid path: %s (entry %zu)", path, i);
      return -1;
    }
    // The root's name is the empty string after its slash. These pointers lead into the pool,
    // which gets no more additions from here on.
    names[i] = slash + 1;
  }
  std::vector<uint32_t> by_name(E), owner(E);
  for (size_t i = 0; i < E; i++) by_name[i] = static_cast<uint32_t>(i);
  // The index breaks ties, so each run of equal names starts at its lowest entry, which owns the
  // string. Entries 3, 7 and 9 named "lib" all get owner 3, whose string is already stored when 7
  // and 9 need it.
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    const int c = strcmp(names[a], names[b]);
    return c ? c < 0 : a < b;
  });
  for (size_t k = 0; k < E; k++) {
    const uint32_t i = by_name[k];
    owner[i] = (k && strcmp(names[by_name[k - 1]], names[i]) == 0) ? owner[by_name[k - 1]] : i;
  }
  // Tables.
  std::vector<uint8_t> strings, ptable, btable, etable;
  // Offsets are cut to 32 bits here; the size check near the end rejects an oversized table before
  // anything is written.
  auto store = [&](const char* s) {
    const uint32_t off = static_cast<uint32_t>(strings.size());
    strings.insert(strings.end(), s, s + strlen(s) + 1);
    return off;
  };
  for (size_t i = 0; i < st->payloadCount; i++) {
    put32(ptable, store(st->payloads[i].file));
    put32(ptable, static_cast<uint32_t>(PCompressGetDecoderKey(st->payloads[i].decoder)));
  }
  uint64_t comp_bytes = 0, raw_bytes = 0;
  // Blocks keep their order, because firstBlock is an index into this table.
  for (size_t i = 0; i < st->blockCount; i++) {
    const ArchiveBlock& b = st->blocks[i];
    put32(btable, b.payload);
    put64(btable, b.fileOffset);
    put32(btable, b.compressedSize);
    put32(btable, b.rawSize);
    comp_bytes += b.compressedSize;
    raw_bytes += b.rawSize;
  }
  std::vector<OutEntry> out(E);
  size_t ndirs = 0, nfiles = 0, nlinks = 0, nhard = 0;
  for (size_t i = 0; i < E; i++) {
    const ArchiveEntry& e = sorted[i];
    OutEntry& o = out[i];
    const char* path = entry_path(*st, e);
    if (i > 0) {
      const char* slash = strrchr(path, '/');
      uint32_t parent = 0;
      if (slash != path) {
        const std::string ppath(path, static_cast<size_t>(slash - path));
        // Everything before i is sorted and free of duplicates, and a parent sorts before its
        // children, so searching that range is enough. For "/a/b" it looks for "/a"; "/a" itself
        // skips this and takes entry 0.
        size_t lo = 0, hi = i;
        parent = MOUNTMAP_NONE;
        while (lo < hi) {
          const size_t mid = (lo + hi) / 2;
          const int c = strcmp(entry_path(*st, sorted[mid]), ppath.c_str());
          if (c == 0) {
            parent = static_cast<uint32_t>(mid);
            break;
          }
          if (c < 0)
            lo = mid + 1;
          else
            hi = mid;
        }
        if (parent == MOUNTMAP_NONE) {
          PC_LOG_FAIL("failed to find parent entry");
          return -1;
        }
      }
      o.parent = parent;
      OutEntry& par = out[parent];
      // Appends i to the parent's child list without walking it. If the root's children are 1 and
      // 4, its firstChild is 1, entry 1's nextSibling is 4 and lastChild is 4.
      if (par.firstChild == MOUNTMAP_NONE)
        par.firstChild = static_cast<uint32_t>(i);
      else
        out[par.lastChild].nextSibling = static_cast<uint32_t>(i);
      par.lastChild = static_cast<uint32_t>(i);
    }
    if (owner[i] == i) {
      o.name = store(names[i]);
    } else if (owner[i] > i) {
      PC_LOG_FAIL("name_entry should point to a lower entry");
      return -1;
    } else {
      o.name = out[owner[i]].name;
    }
    o.mtime = e.mtime;
    switch (e.type) {
      case 'D':
        o.mode = static_cast<uint16_t>(e.mode | 0040000);
        ndirs++;
        break;
      case 'L':
        o.mode = static_cast<uint16_t>(e.mode | 0120000);
        o.link = store(e.link.length ? pool_str(*st, e.link) : "");
        nlinks++;
        break;
      case 'F':
        o.mode = static_cast<uint16_t>(e.mode | 0100000);
        // Empty files were passed over by the block mapping, so they keep MOUNTMAP_NONE and size
        // 0.
        if (e.size != 0) {
          o.firstBlock = e.firstBlock;
          o.blockOffset = e.blockOffset;
          o.size = e.size;
        }
        nfiles++;
        break;
      default:
        o.mode = 0;
        nhard++;
        break;
    }
  }
  // A second pass, because firstChild and nextSibling of an entry are filled in by later ones.
  for (size_t i = 0; i < E; i++) {
    const OutEntry& o = out[i];
    const char* path = entry_path(*st, sorted[i]);
    if (verbosity >= 3) {
      const unsigned t = o.mode & 0170000;
      if (t == 0040000)
        fprintf(stderr, "D %u, parent=%u next_sibling=%u mode=0%o name=%s path=%s\n",
                static_cast<unsigned>(i), o.parent, o.nextSibling, o.mode, names[i], path);
      else if (t == 0100000)
        fprintf(stderr, "F %u, parent=%u first_child=%u next_sibling=%u mode=0%o name=%s path=%s\n",
                static_cast<unsigned>(i), o.parent, o.firstChild, o.nextSibling, o.mode, names[i],
                path);
      else if (t == 0120000)
        fprintf(stderr, "L %u, parent=%u next_sibling=%u mode=0%o name=%s path=%s link=%s\n",
                static_cast<unsigned>(i), o.parent, o.nextSibling, o.mode, names[i], path,
                reinterpret_cast<const char*>(strings.data() + o.link));
      else {
        PC_LOG_FAIL("invalid mode");
        return -1;
      }
    }
    // Written field by field with no padding, 46 bytes per entry; a change in order or width
    // changes the file format.
    put32(etable, o.name);
    put32(etable, o.link);
    put32(etable, o.firstBlock);
    put32(etable, o.blockOffset);
    put64(etable, o.size);
    put16(etable, o.mode);
    put64(etable, static_cast<uint64_t>(o.mtime));
    put32(etable, o.parent);
    put32(etable, o.firstChild);
    put32(etable, o.nextSibling);
  }
  if (strings.size() > UINT32_MAX || E > UINT32_MAX || st->blockCount > UINT32_MAX) {
    PC_LOG_FAIL("mount map too large");
    return -1;
  }
  if (verbosity >= 1) {
    fprintf(stderr, "%15zu entries\n", E);
    fprintf(stderr, "%15zu directories\n", ndirs);
    fprintf(stderr, "%15zu regular files\n", nfiles);
    fprintf(stderr, "%15zu symbolic links\n", nlinks);
    fprintf(stderr, "%15zu hard links\n", nhard);
    fprintf(stderr, "%15zu compressed blocks\n", st->blockCount);
    fprintf(stderr, "%15llu compressed bytes\n", static_cast<unsigned long long>(comp_bytes));
    fprintf(stderr, "%15llu raw bytes\n", static_cast<unsigned long long>(raw_bytes));
    fprintf(stderr, "%15.3f payload compression ratio\n",
            comp_bytes ? static_cast<double>(raw_bytes) / static_cast<double>(comp_bytes) : 0.0);
  }
  // The header is 24 bytes: eight of magic and four counts that fix where each table begins. With
  // 8-byte payload, 20-byte block and 46-byte entry records, 1 payload, 2 blocks, 3 entries and 20
  // string bytes give 24 + 8 + 40 + 138 + 20 = 230.
  std::vector<uint8_t> header = {'P', 'B', 'M', 'M', 'A', 'P', '1', '0'};
  put32(header, static_cast<uint32_t>(st->payloadCount));
  put32(header, static_cast<uint32_t>(st->blockCount));
  put32(header, static_cast<uint32_t>(E));
  put32(header, static_cast<uint32_t>(strings.size()));
  const struct {
    const std::vector<uint8_t>* part;
    const char* fail;
    const char* done;
  } parts[] = {
      {&header, "writing header", "%15llu bytes written in mount map header\n"},
      {&ptable, "writing payload info", "%15llu bytes written in mount map payload table\n"},
      {&btable, "writing block info", "%15llu bytes written in mount map block table\n"},
      {&etable, "writing entry info", "%15llu bytes written in mount map entry table\n"},
      {&strings, "writing string table", "%15llu bytes written in mount map string table\n"},
  };
  unsigned long long total = 0;
  for (const auto& part : parts) {
    if (!write_part(p, *part.part, part.fail)) return -1;
    total += part.part->size();
    if (verbosity >= 1)
      fprintf(stderr, part.done, static_cast<unsigned long long>(part.part->size()));
  }
  if (verbosity >= 1) fprintf(stderr, "%15llu total bytes written in mount map\n", total);
  return 0;
}

}  // namespace

extern "C" int ParallelArchiveCreateMountMap(const ParallelArchiveCreateMountMapParams* p) {
  if (!p || !p->listProc || !p->mapProc) return -1;
  MountMapBuilder st;
  // build may stop before filling everything, and freeMountMapBuilder runs either way, so the
  // builder must start out zeroed.
  memset(&st, 0, sizeof st);
  const int rc = build(p, &st);
  freeMountMapBuilder(&st);
  return rc;
}
