// The archive file-system view over a mapped mount map.
#include "update/archive/archive_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/sysroot.h"
#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/pcompress_engine.h"

namespace {

// Serves a read-only directory tree whose metadata lies in one mapped table file and whose file
// contents lie as blocks, mostly compressed, in separate payload files. Create maps the table,
// picks a decoder for each payload and has validate check indexes, string offsets and data ranges
// once; after that, calls check just the entry handle and index the tables directly. A handle is
// an index into the entry table, with 0 as the root. Lookup, stat and tree steps read this fixed
// data without a lock. A read finds the block holding its offset, decodes it on a cache miss and
// passes the bytes to a callback under the mutex.
constexpr size_t kHeader = 24, kPayload = 8, kBlock = 20, kEntry = 46;
constexpr uint32_t kNone = PARALLEL_ARCHIVE_FS_NONE;
constexpr size_t kPathBuffer = 1024;

// One slot per block of the map, indexed by block number. Null bytes means not cached; otherwise
// the slot owns a malloc'd buffer of the block's raw size, and stamp is the counter value of the
// read that last used it.
struct CacheSlot {
  uint8_t* bytes = nullptr;
  uint64_t stamp = 0;
};

}  // namespace

// The initial values double as "not acquired yet" marks, so destroy can take an object from any
// failed step of Create. The table pointers point into map and die with it.
struct ParallelArchiveFS {
  int verbosity = 0;
  int fd = -1;
  const uint8_t* map = nullptr;
  size_t length = 0;
  uint32_t uid = 0, gid = 0;
  std::vector<PCompressFilterProc> decoders;
  uint32_t payloads = 0, blocks = 0, entries = 0, strings = 0;
  const uint8_t* ptable = nullptr;
  const uint8_t* btable = nullptr;
  const uint8_t* etable = nullptr;
  const char* stable = nullptr;
  // cached is the sum of the raw sizes of the blocks in cachedList. The list names each block
  // whose slot has bytes exactly once, so eviction scans the list instead of all slots.
  uint64_t cacheLimit = 0, cached = 0;
  // Guards counter, cached, cachedList and slots. The other fields are fixed once Create returns.
  pthread_mutex_t mutex;
  bool mutex_ready = false;
  uint64_t counter = 0;
  std::vector<uint32_t> cachedList;
  std::vector<CacheSlot> slots;
};

namespace {

uint32_t u32(const uint8_t* p) { return orv::rd32(p); }
uint64_t u64(const uint8_t* p) { return orv::rd64(p); }

struct Ent {
  uint32_t name, link, firstBlock, blockOffset;
  uint64_t size;
  uint16_t mode;
  int64_t mtime;
  uint32_t parent, firstChild, nextSibling;
};

// Records are packed without padding: 16 bytes of 32-bit fields, 8 of size, 2 of mode, 8 of mtime
// and 12 of tree links make 46, which puts the 8-byte mtime at offset 26. A struct laid over the
// bytes would not match, so the fields are copied out one by one. The index is not checked here.
Ent entry(const ParallelArchiveFS* fs, uint32_t i) {
  const uint8_t* p = fs->etable + size_t(i) * kEntry;
  Ent e;
  e.name = u32(p);
  e.link = u32(p + 4);
  e.firstBlock = u32(p + 8);
  e.blockOffset = u32(p + 12);
  e.size = u64(p + 16);
  // Low byte first: the bytes A4 81 give 0x81A4, which is 0100644, a regular file with mode 644.
  e.mode = static_cast<uint16_t>(p[24] | p[25] << 8);
  e.mtime = static_cast<int64_t>(u64(p + 26));
  e.parent = u32(p + 34);
  e.firstChild = u32(p + 38);
  e.nextSibling = u32(p + 42);
  return e;
}

struct Blk {
  uint32_t payload;
  uint64_t offset;
  uint32_t comp, raw;
};

Blk block(const ParallelArchiveFS* fs, uint32_t i) {
  const uint8_t* p = fs->btable + size_t(i) * kBlock;
  return {u32(p), u64(p + 4), u32(p + 12), u32(p + 16)};
}

// A string offset that names a NUL-terminated string inside the table.
bool string_ok(const ParallelArchiveFS* fs, uint32_t off) {
  return off < fs->strings && memchr(fs->stable + off, 0, fs->strings - off) != nullptr;
}

bool fail(const char* what) {
  PC_LOG_FAIL("%s", what);
  return false;
}

// Must run after the table pointers are set and the size check has passed, since it reads every
// record. The loops in full_path and ParallelArchiveFSEntryRead have no bounds checks of their own
// on table indexes and depend on what is refused here.
bool validate(ParallelArchiveFS* fs) {
  for (uint32_t i = 0; i < fs->payloads; i++)
    if (!string_ok(fs, u32(fs->ptable + size_t(i) * kPayload)))
      return fail("invalid payload name in mountMap");
  // Per payload: its blocks are contiguous in the table; raw bytes from a block to the end.
  std::vector<uint64_t> raw_after(size_t(fs->blocks) + 1, 0);
  for (uint32_t i = 0; i < fs->blocks; i++) {
    const Blk b = block(fs, i);
    // A "pbz" block is at most the largest block size a stream may declare, and its payload
    // is never larger than its raw bytes (a block that does not shrink is stored).
    if (b.payload >= fs->payloads || b.comp == 0 || b.raw == 0 || b.raw > pc_max_block_size() ||
        b.comp > b.raw)
      return fail("invalid block in mountMap");
    // Payload numbers may not decrease, so the blocks of one payload form a single run. Both the
    // sums below and a read that steps to the next block need that.
    if (i && b.payload < block(fs, i - 1).payload)
      return fail("blocks out of payload order in mountMap");
  }
  // Runs backwards so that each sum can build on the next one. Blocks of raw size 100 and 50 in
  // payload 0 and 70 in payload 1 give 150, 50 and 70: a sum stops at the end of its payload.
  for (uint32_t i = fs->blocks; i-- > 0;) {
    const bool same = i + 1 < fs->blocks && block(fs, i + 1).payload == block(fs, i).payload;
    raw_after[i] = block(fs, i).raw + (same ? raw_after[i + 1] : 0);
  }
  for (uint32_t i = 0; i < fs->entries; i++) {
    const Ent e = entry(fs, i);
    if (!string_ok(fs, e.name)) return fail("invalid entry name in mountMap");
    if (e.link != kNone && !string_ok(fs, e.link)) return fail("invalid link in mountMap");
    // Entry 0 must be a directory without a parent, because the upward walk in full_path ends
    // there.
    if (i == 0) {
      if (e.parent != kNone || (e.mode & 0170000) != 0040000)
        return fail("invalid root entry in mountMap");
    } else if (e.parent >= i || (entry(fs, e.parent).mode & 0170000) != 0040000) {
      return fail("invalid parent in mountMap");
    }
    // Children and siblings must have higher indexes than the entry naming them, and parents lower
    // ones. A walk along any of these links therefore moves in one direction and cannot loop.
    if (e.firstChild != kNone && (e.firstChild <= i || e.firstChild >= fs->entries))
      return fail("invalid child in mountMap");
    if (e.nextSibling != kNone && (e.nextSibling <= i || e.nextSibling >= fs->entries))
      return fail("invalid sibling in mountMap");
    if ((e.mode & 0170000) == 0100000 && e.size > 0) {
      // The offset is tested against its block first, which keeps the subtraction from wrapping.
      // With the sums 150, 50 and 70, a file at block 0, offset 90 may hold up to 60 bytes; 61
      // would run into the next payload. Empty files skip this, so their firstBlock may be out of
      // range.
      if (e.firstBlock >= fs->blocks || e.blockOffset >= block(fs, e.firstBlock).raw ||
          e.size > raw_after[e.firstBlock] - e.blockOffset)
        return fail("invalid file data in mountMap");
    }
  }
  return true;
}

// Accepts a partly built object, and must not run while another thread is still using it.
void destroy(ParallelArchiveFS* fs) {
  if (fs->mutex_ready) pthread_mutex_destroy(&fs->mutex);
  for (CacheSlot& s : fs->slots) free(s.bytes);
  if (fs->map) munmap(const_cast<uint8_t*>(fs->map), fs->length);
  if (fs->fd >= 0) close(fs->fd);
  delete fs;
}

// The full path of entry i into buf (kPathBuffer bytes): its length, or 0 when too long.
size_t full_path(const ParallelArchiveFS* fs, uint32_t i, char* buf) {
  if (i == 0) {
    memcpy(buf, "/", 2);
    return 1;
  }
  // Names from the entry up to the root's child, then reversed into place.
  const char* parts[kPathBuffer / 2];
  size_t n = 0, len = 0;
  for (uint32_t k = i; k != 0; k = entry(fs, k).parent) {
    // Names of at least one byte take two bytes each with their slash, so 512 of them reach the
    // 1024-byte limit below by themselves. This test bounds the array when names are empty.
    if (n == sizeof parts / sizeof parts[0]) return 0;
    parts[n] = fs->stable + entry(fs, k).name;
    // Counts a slash and the name: "a" and "bc" give 2 + 3 = 5 for "/a/bc". Refusing 1024 and
    // above leaves room for the final NUL.
    len += 1 + strlen(parts[n]);
    n++;
    if (len >= kPathBuffer) return 0;
  }
  size_t pos = 0;
  while (n-- > 0) {
    buf[pos++] = '/';
    const size_t l = strlen(parts[n]);
    memcpy(buf + pos, parts[n], l);
    pos += l;
  }
  buf[pos] = 0;
  return pos;
}

bool valid(const ParallelArchiveFS* fs, ParallelArchiveFSEntry e) { return fs && e < fs->entries; }

}  // namespace

extern "C" {

ParallelArchiveFS* ParallelArchiveFSCreate(const ParallelArchiveFSCreateParams* p) {
  if (!p || !p->mountMap) return nullptr;
  ParallelArchiveFS* fs = new (std::nothrow) ParallelArchiveFS();
  if (!fs) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  fs->verbosity = p->verbosity;
  fs->cacheLimit = p->cacheLimit;
  fs->uid = p->uid;
  fs->gid = p->gid;
  fs->fd = orv_open(p->mountMap, O_RDONLY);
  struct stat sb;
  if (fs->fd < 0 || fstat(fs->fd, &sb) != 0) {
    PC_LOG_PERROR(p->mountMap);
    destroy(fs);
    return nullptr;
  }
  // Compared in 64 bits before the cast to size_t below, which would drop the high bits where
  // size_t has 32.
  if (static_cast<uint64_t>(sb.st_size) >= (uint64_t(1) << 32)) {
    PC_LOG_FAIL("mountMap is too large");
    destroy(fs);
    return nullptr;
  }
  if (static_cast<size_t>(sb.st_size) < kHeader) {
    PC_LOG_FAIL("mountMap is shorter than its header");
    destroy(fs);
    return nullptr;
  }
  fs->length = static_cast<size_t>(sb.st_size);
  void* m = mmap(nullptr, fs->length, PROT_READ, MAP_PRIVATE, fs->fd, 0);
  if (m == MAP_FAILED) {
    PC_LOG_PERROR("mapping mountMap");
    destroy(fs);
    return nullptr;
  }
  fs->map = static_cast<const uint8_t*>(m);
  if (memcmp(fs->map, "PBMMAP10", 8) != 0) {
    PC_LOG_FAIL("invalid mountMap magic");
    destroy(fs);
    return nullptr;
  }
  fs->payloads = u32(fs->map + 8);
  fs->blocks = u32(fs->map + 12);
  fs->entries = u32(fs->map + 16);
  fs->strings = u32(fs->map + 20);
  // Summed in 64 bits, where four 32-bit counts times these record sizes cannot overflow.
  // Demanding the exact file length is what keeps all four tables inside the mapping.
  const uint64_t want = kHeader + uint64_t(kPayload) * fs->payloads +
                        uint64_t(kBlock) * fs->blocks + uint64_t(kEntry) * fs->entries +
                        fs->strings;
  if (want != fs->length) {
    PC_LOG_FAIL("size mismatch in mountMap pos=%zu size=%zu", static_cast<size_t>(want),
                fs->length);
    destroy(fs);
    return nullptr;
  }
  if (!fs->payloads || !fs->blocks || !fs->entries) {
    PC_LOG_FAIL("invalid mountMap header");
    destroy(fs);
    return nullptr;
  }
  fs->ptable = fs->map + kHeader;
  fs->btable = fs->ptable + size_t(kPayload) * fs->payloads;
  fs->etable = fs->btable + size_t(kBlock) * fs->blocks;
  fs->stable = reinterpret_cast<const char*>(fs->etable + size_t(kEntry) * fs->entries);
  fs->decoders.assign(fs->payloads, nullptr);
  for (uint32_t i = 0; i < fs->payloads; i++) {
    // The second word of a payload record is its decoder key. Resolving it now means a read never
    // meets a payload without a decoder.
    const uint32_t key = u32(fs->ptable + size_t(i) * kPayload + 4);
    for (int c = 0; c < PCOMPRESS_CODEC_COUNT; c++)
      if (static_cast<uint32_t>(PCompressGetDecoderKey(c)) == key)
        fs->decoders[i] = PCompressGetDecoderFilter(c);
    if (!fs->decoders[i]) {
      PC_LOG_FAIL("couldn't identify decoder for payload %zu", static_cast<size_t>(i));
      destroy(fs);
      return nullptr;
    }
  }
  if (!validate(fs)) {
    destroy(fs);
    return nullptr;
  }
  if (pthread_mutex_init(&fs->mutex, nullptr) != 0) {
    PC_LOG_FAIL("pthread_mutex_init");
    destroy(fs);
    return nullptr;
  }
  fs->mutex_ready = true;
  // Sized once and not resized later, so the slot reference held during a read stays valid.
  fs->slots.resize(fs->blocks);
  fs->cachedList.reserve(16);
  if (fs->verbosity >= 1) {
    uint32_t files = 0, dirs = 0, links = 0;
    for (uint32_t i = 0; i < fs->entries; i++) {
      const unsigned t = entry(fs, i).mode & 0170000;
      files += t == 0100000;
      dirs += t == 0040000;
      links += t == 0120000;
    }
    fprintf(stderr, "Mounted map %s\n", p->mountMap);
    fprintf(stderr, "uid=%u gid=%u\n", fs->uid, fs->gid);
    fprintf(stderr, "%15u payloads\n", fs->payloads);
    fprintf(stderr, "%15u blocks\n", fs->blocks);
    fprintf(stderr, "%15u entries\n", fs->entries);
    fprintf(stderr, "%15u regular files\n", files);
    fprintf(stderr, "%15u directories\n", dirs);
    fprintf(stderr, "%15u symbolic links\n", links);
    fprintf(stderr, "%15u bytes in string table\n", fs->strings);
    fprintf(stderr, "%15zu bytes in mount map\n", fs->length);
    fprintf(stderr, "%15zu bytes cache high water mark\n", static_cast<size_t>(fs->cacheLimit));
  }
  return fs;
}

void ParallelArchiveFSDestroy(ParallelArchiveFS* fs) {
  if (fs) destroy(fs);
}

// Binary search that rebuilds the full path of each probed entry, so it needs the table in strcmp
// order of full paths. That is not tree order: "/a-b" sorts between "/a" and "/a/b", because "-"
// is below "/". Paths match byte for byte, so "/a/" does not find "/a".
ParallelArchiveFSEntry ParallelArchiveFSEntryLookup(ParallelArchiveFS* fs, const char* path) {
  if (!fs || !path || path[0] != '/') return kNone;
  if (strcmp(path, "/") == 0) return 0;
  uint32_t lo = 0, hi = fs->entries;
  char buf[kPathBuffer];
  // A match can only lie strictly between lo and hi. Entry 0 is never probed, as "/" was answered
  // above.
  while (lo + 1 < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (full_path(fs, mid, buf) == 0) return kNone;
    const int c = strcmp(path, buf);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid;
  }
  return kNone;
}

int ParallelArchiveFSEntryStat(ParallelArchiveFS* fs, ParallelArchiveFSEntry e, struct stat* st) {
  if (!valid(fs, e) || !st) return -1;
  const Ent x = entry(fs, e);
  memset(st, 0, sizeof *st);
  st->st_mode = x.mode;
  st->st_nlink = 1;
  // The entry index serves as inode number, so it is unique within one map, and the root has inode
  // 0.
  st->st_ino = e;
  st->st_uid = fs->uid;
  st->st_gid = fs->gid;
  st->st_size = static_cast<off_t>(x.size);
  // Times have whole seconds; the memset leaves the nanoseconds zero.
  st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = static_cast<time_t>(x.mtime);
  return 0;
}

const char* ParallelArchiveFSEntryName(ParallelArchiveFS* fs, ParallelArchiveFSEntry e) {
  return valid(fs, e) ? fs->stable + entry(fs, e).name : nullptr;
}

const char* ParallelArchiveFSEntryLink(ParallelArchiveFS* fs, ParallelArchiveFSEntry e) {
  if (!valid(fs, e)) return nullptr;
  const uint32_t l = entry(fs, e).link;
  return l == kNone ? nullptr : fs->stable + l;
}

// No size is passed, so buf must have room for kPathBuffer (1024) bytes. A result of 0 means a bad
// handle, a null buf or a path that is too long.
size_t ParallelArchiveFSEntryPath(ParallelArchiveFS* fs, ParallelArchiveFSEntry e, char* buf) {
  return valid(fs, e) && buf ? full_path(fs, e, buf) : 0;
}

ParallelArchiveFSEntry ParallelArchiveFSEntryParent(ParallelArchiveFS* fs,
                                                    ParallelArchiveFSEntry e) {
  return valid(fs, e) ? entry(fs, e).parent : kNone;
}
ParallelArchiveFSEntry ParallelArchiveFSEntryFirstChild(ParallelArchiveFS* fs,
                                                        ParallelArchiveFSEntry e) {
  return valid(fs, e) ? entry(fs, e).firstChild : kNone;
}
ParallelArchiveFSEntry ParallelArchiveFSEntryNextSibling(ParallelArchiveFS* fs,
                                                         ParallelArchiveFSEntry e) {
  return valid(fs, e) ? entry(fs, e).nextSibling : kNone;
}

// Delivers at most the rest of one block, so a caller may get fewer than count bytes and must call
// again with a larger offset. At or past the end, proc gets a null pointer and length 0, and the
// result is 0. A bad handle or an entry that is not a regular file gives -1 without calling proc.
int ParallelArchiveFSEntryRead(ParallelArchiveFS* fs, ParallelArchiveFSEntry e, uint64_t offset,
                               uint32_t count, OStreamWriteProc proc, void* obj) {
  if (!valid(fs, e)) return -1;
  const Ent x = entry(fs, e);
  if ((x.mode & 0170000) != 0100000) return -1;
  if (offset >= x.size) {
    proc(obj, nullptr, 0);
    return 0;
  }
  uint32_t b = x.firstBlock;
  uint64_t pos = x.blockOffset;
  uint64_t off = offset;
  // Skips whole blocks; only the first starts at blockOffset. With raw sizes 100 and 50,
  // blockOffset 90, file size 60 and offset 25, block 0 supplies 10 bytes, leaving 15 in block 1.
  // There 35 bytes remain, the same as 60 - 25. Since offset is below the file size, the walk
  // stays within the range validate checked.
  while (off >= block(fs, b).raw - pos) {
    off -= block(fs, b).raw - pos;
    b++;
    pos = 0;
  }
  pos += off;
  const Blk blk = block(fs, b);
  uint64_t n = blk.raw - pos;
  if (n > count) n = count;
  if (n > x.size - offset) n = x.size - offset;
  if (pthread_mutex_lock(&fs->mutex) != 0) {
    PC_LOG_FAIL("pthread_mutex_lock");
    return -1;
  }
  // Advances once per read under the lock, and a read stamps a single block, so no two cached
  // blocks share a stamp and the lowest is the least recently used.
  fs->counter++;
  int rc = 0;
  CacheSlot& slot = fs->slots[b];
  if (slot.bytes) {
    slot.stamp = fs->counter;
    // proc runs with the mutex held, so that no other read can evict the block while its bytes are
    // in use. It must therefore not read from the same fs, which would lock the mutex again.
    proc(obj, slot.bytes + pos, n);
  } else {
    uint8_t* comp = static_cast<uint8_t*>(malloc(blk.comp));
    uint8_t* raw = static_cast<uint8_t*>(malloc(blk.raw));
    const char* file = fs->stable + u32(fs->ptable + size_t(blk.payload) * kPayload);
    int pfd = -1;
    if (!comp || !raw) {
      PC_LOG_PERROR("malloc");
      rc = -1;
    } else if ((pfd = orv_open(file, O_RDONLY)) < 0) {
      PC_LOG_PERROR("opening payload");
      rc = -1;
    } else if (lseek(pfd, static_cast<off_t>(blk.offset), SEEK_SET) < 0) {
      PC_LOG_PERROR("lseek in payload");
      rc = -1;
    } else {
      size_t got = 0;
      // read may return fewer bytes than asked, so it is repeated; an interrupted call is retried,
      // while end of file or another error leaves got short and fails below.
      while (got < blk.comp) {
        const ssize_t r = read(pfd, comp + got, blk.comp - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got != blk.comp) {
        PC_LOG_FAIL("reading compressed block");
        rc = -1;
      } else if (blk.comp == blk.raw) {
        memcpy(raw, comp, blk.raw);  // a stored block holds its bytes as they are
      } else if (fs->decoders[blk.payload](raw, blk.raw, comp, blk.comp) != blk.raw) {
        PC_LOG_FAIL("block decoder");
        rc = -1;
      }
    }
    if (rc == 0) {
      slot.bytes = raw;
      // The slot owns the buffer now; clearing raw keeps the free at the end from releasing it. On
      // a failure before this point, that free is what releases it.
      raw = nullptr;
      slot.stamp = fs->counter;
      fs->cachedList.push_back(b);
      fs->cached += blk.raw;
      // Evicts the oldest blocks until the total fits, but never the one just loaded, which stays
      // even if it alone exceeds the limit. With limit 100 and blocks of 60 (older) and 30 cached,
      // loading 50 gives 140; dropping the 60 leaves 80. A limit of 0 keeps just the latest block.
      while (fs->cached > fs->cacheLimit && fs->cachedList.size() >= 2) {
        size_t victim = SIZE_MAX;
        for (size_t k = 0; k < fs->cachedList.size(); k++) {
          if (fs->cachedList[k] == b) continue;
          if (victim == SIZE_MAX ||
              fs->slots[fs->cachedList[k]].stamp < fs->slots[fs->cachedList[victim]].stamp)
            victim = k;
        }
        if (victim == SIZE_MAX) {
          PC_LOG_FAIL("could not find a block to evict from cache");
          rc = -1;
          break;
        }
        const uint32_t vb = fs->cachedList[victim];
        // The last element fills the gap, which is cheap and harmless because age is kept in the
        // stamps, not in the list order.
        fs->cachedList[victim] = fs->cachedList.back();
        fs->cachedList.pop_back();
        free(fs->slots[vb].bytes);
        fs->slots[vb].bytes = nullptr;
        fs->slots[vb].stamp = 0;
        fs->cached -= block(fs, vb).raw;
      }
      if (rc == 0) proc(obj, slot.bytes + pos, n);
    }
    if (pfd >= 0) close(pfd);
    free(raw);
    free(comp);
  }
  if (pthread_mutex_unlock(&fs->mutex) != 0) {
    PC_LOG_FAIL("pthread_mutex_unlock");
    return -1;
  }
  return rc;
}

}  // extern "C"
