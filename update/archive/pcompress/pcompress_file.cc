/*
 * Turns a path and a mode string into a handle that either feeds bytes to a block encoder or
 * serves random reads of a block-compressed file. Opening for reading walks the block headers once
 * and builds a table of raw and file offsets; payloads are not touched until a read needs them. A
 * read finds the block under the current position, has it decoded into a cache slot, copies out
 * what was asked for and moves on to the next block. The table and the cache point at each other
 * by index, and both links must change together. A failed open is torn down through the normal
 * close path, so partly filled handles must stay closable.
 */
#include "update/archive/pcompress/pcompress_file.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/bytes.h"
#include "platform/base/fileio.h"
#include "platform/base/sysroot.h"
#include "update/archive/pcompress/pcompress_filter.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/threaded_stream.h"

using orv::be64;

namespace {

constexpr size_t kMaxMode = 200;
constexpr uint64_t kDefaultBlockSize = 8388608;
constexpr size_t kInitialTable = 32;

// One block of the file. raw_offset is the sum of the raw sizes before it, so entries are sorted
// by raw_offset without gaps, which the binary search in locate_block depends on. file_offset
// points at the payload, past the 16-byte block header.
struct BlockEntry {
  uint64_t raw_offset;
  uint64_t file_offset;
  uint64_t raw;
  uint64_t payload;
  // Index of the cache slot holding this block, or -1. When it is not negative, that slot's block
  // field names this entry.
  int cache;
};

// A slot for one decoded block. The buffer outlives the block in it: eviction only clears the
// block number, and the memory is reused or enlarged for the next block.
struct CacheEntry {
  // Index into the block table, or -1 while the slot is empty.
  int64_t block;
  // Value of read_calls when the block was last wanted, so all blocks touched by one Read carry
  // the same stamp.
  uint64_t last_use;
  uint8_t* slot;
  size_t slot_cap;
};

// The options of a mode string: one row each.
enum OptionKind { kFlag, kCount, kNumber, kSize, kCodec };
struct ModeOption {
  char letter;
  OptionKind kind;
  bool read_mode;   // allowed when reading
  bool write_mode;  // allowed when writing
};
const ModeOption kModeOptions[] = {
    {'r', kFlag, true, true},    {'w', kFlag, true, true},  {'v', kCount, true, true},
    {'a', kCodec, false, true},  {'b', kSize, false, true}, {'t', kNumber, false, true},
    {'c', kNumber, true, false},
};
struct CodecName {
  const char* name;
  PCompressCodec codec;
};
// No name here is a prefix of another. parse_mode compares prefixes and keeps the last row that
// matches, so a new name that extends an existing one would make the result depend on row order.
const CodecName kCodecNames[] = {{"lzma", PCOMPRESS_CODEC_LZMA6},
                                 {"zlib", PCOMPRESS_CODEC_ZLIB5},
                                 {"lzfse", PCOMPRESS_CODEC_LZFSE},
                                 {"lz4", PCOMPRESS_CODEC_LZ4}};

// r and w are counters, not flags, so that "r,r" is refused as well as "r,w". a, b, t and c record
// that an option was given, whatever its value: "r,t=0" is still an error.
struct Mode {
  int r = 0, w = 0, verbosity = 0;
  bool a = false, b = false, t = false, c = false;
  PCompressCodec codec = PCOMPRESS_CODEC_LZFSE;
  uint64_t block_size = kDefaultBlockSize;
  uint64_t threads = 0;
  uint64_t cache = 0;
};

// Reads decimal digits at *pp and advances it past them. When there is no digit or the value
// exceeds 64 bits it returns false and leaves both *pp and *out unchanged.
bool parse_number(const char** pp, uint64_t* out) {
  const char* p = *pp;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t v = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    const uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests v * 10 + d against UINT64_MAX before computing it. With v = 1844674407370955161 the
    // digit 5 still fits (the limit is then equal to v), while 6 lowers the limit by one and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++p;
  }
  *out = v;
  *pp = p;
  return true;
}

// Handles one option per turn of the loop, then expects a comma or the end of the string. A
// trailing comma therefore fails, because the next turn finds no option letter. Which options fit
// reading or writing is checked only after the loop, so their order does not matter.
bool parse_mode(const char* mode, Mode* m) {
  if (!mode || strlen(mode) > kMaxMode) {
    PC_LOG_FAIL("invalid mode");
    return false;
  }
  const char* p = mode;
  for (;;) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char opt = *p;
    const ModeOption* row = nullptr;
    for (const ModeOption& o : kModeOptions)
      if (o.letter == opt && opt) row = &o;
    if (!row) {
      PC_LOG_FAIL("invalid option in mode: %s (was '%c')", mode, opt);
      return false;
    }
    ++p;
    if (row->kind != kFlag && row->kind != kCount) {
      while (isspace(static_cast<unsigned char>(*p))) ++p;
      if (*p != '=') {
        PC_LOG_FAIL("invalid option in mode: %s (%c requires an arg)", mode, opt);
        return false;
      }
      ++p;
      while (isspace(static_cast<unsigned char>(*p))) ++p;
    }
    switch (row->kind) {
      case kFlag:
        (opt == 'r' ? m->r : m->w)++;
        break;
      case kCount:
        ++m->verbosity;
        break;
      case kCodec: {
        // Only the prefix is compared; whatever follows the name is left for the separator check.
        // "a=lzfsex" selects lzfse here and then fails on the 'x'.
        const CodecName* found = nullptr;
        for (const CodecName& c : kCodecNames)
          if (strncmp(p, c.name, strlen(c.name)) == 0) found = &c;
        if (!found) {
          PC_LOG_FAIL("invalid compression algorithm in mode: %s", mode);
          return false;
        }
        m->codec = found->codec;
        m->a = true;
        p += strlen(found->name);
        break;
      }
      case kSize:
      case kNumber: {
        uint64_t v = 0;
        if (!parse_number(&p, &v)) {
          PC_LOG_FAIL("invalid argument for '%c' in mode: %s", opt, mode);
          return false;
        }
        if (row->kind == kSize) {
          while (isspace(static_cast<unsigned char>(*p))) ++p;
          // The suffixes are tried in the fixed order m, k, b, and each shift acts on the previous
          // result: "3mb" is 3 << 20 = 3145728, and "1mk" is 1 << 30. The limit is tested before
          // each shift, since the shift itself drops high bits silently.
          bool overflow = false;
          if (*p == 'm') {
            overflow = v > (UINT64_MAX >> 20);
            v <<= 20;
            ++p;
          }
          while (isspace(static_cast<unsigned char>(*p))) ++p;
          if (*p == 'k') {
            overflow = overflow || v > (UINT64_MAX >> 10);
            v <<= 10;
            ++p;
          }
          while (isspace(static_cast<unsigned char>(*p))) ++p;
          if (*p == 'b') ++p;
          if (overflow) {
            PC_LOG_FAIL("invalid argument for '%c' in mode: %s", opt, mode);
            return false;
          }
          m->b = true;
          // A larger value leaves block_size as it was, yet b is already set, so the option still
          // counts as given in the read-mode check.
          if (v < (uint64_t(1) << 32)) m->block_size = v;
        } else if (opt == 't') {
          m->t = true;
          m->threads = v;
        } else {
          m->c = true;
          m->cache = v;
        }
        break;
      }
    }
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == 0) break;
    if (*p != ',') {
      PC_LOG_FAIL("invalid character in mode: %s ('%c')", mode, *p);
      return false;
    }
    ++p;
  }
  if (m->r + m->w != 1) {
    PC_LOG_FAIL("mode should specify either 'w' or 'r': %s", mode);
    return false;
  }
  if (m->r && (m->a || m->b || m->t)) {
    PC_LOG_FAIL("a,b,t options are invalid in read mode");
    return false;
  }
  if (m->w && m->c) {
    PC_LOG_FAIL("c option is invalid in write mode");
    return false;
  }
  return true;
}

}  // namespace

// Open allocates this zero-filled, and Close relies on that: null pointers mark parts not yet set
// up. A write handle uses encoder; decoder, the table, the cache, cbuf and the counters serve
// reading.
struct ParallelCompressionFile {
  int write_mode;
  int fd;
  int verbosity;
  OFileEncoderStream* encoder;
  PCompressFilterProc decoder;
  uint64_t compressed_size;
  uint64_t raw_size;
  size_t block_size;
  size_t block_count;
  size_t table_cap;
  BlockEntry* table;
  size_t cache_count;
  CacheEntry* cache;
  // Holds compressed payloads on their way to the decoder. It is shared by all blocks, so one
  // handle can load only one block at a time.
  uint8_t* cbuf;
  size_t cbuf_cap;
  // Offset in the raw data of the next byte to read, kept within 0 .. raw_size by Seek and Read.
  uint64_t position;
  uint64_t read_calls;
  uint64_t delivered;
  uint64_t decoded;
  uint64_t blocks_decoded;
};

namespace {

bool grow_buf(uint8_t** buf, size_t* cap, size_t need) {
  if (*cap >= need) return true;
  // The result goes to a local first: if realloc fails, the old buffer is still valid and still
  // owned by *buf, to be freed in Close.
  uint8_t* p = static_cast<uint8_t*>(realloc(*buf, need));
  if (!p) return false;
  *buf = p;
  *cap = need;
  return true;
}

// Binary search for the block that contains position, after shortcuts for the first and last
// block. With five blocks of 100 raw bytes and position 350, mid is 2 (200..299), then lo becomes
// 2 and mid 3 (300..399) matches. The caller must make sure there is at least one block, as t[0]
// is read unconditionally.
int64_t locate_block(ParallelCompressionFile* f) {
  const uint64_t pos = f->position;
  const BlockEntry* t = f->table;
  if (pos < t[0].raw) return 0;
  const size_t last = f->block_count - 1;
  if (pos >= t[last].raw_offset) return static_cast<int64_t>(last);
  size_t lo = 0, hi = last;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (pos >= t[mid].raw_offset && pos < t[mid].raw_offset + t[mid].raw)
      return static_cast<int64_t>(mid);
    if (pos < t[mid].raw_offset) {
      hi = mid;
    } else {
      // With hi = lo + 1, mid equals lo and assigning it again would loop forever.
      if (lo == mid) break;
      lo = mid;
    }
  }
  PC_LOG_FAIL("locateBlock failed");
  return -1;
}

// Makes sure block index is in the cache, returning 0 or -1. A hit only refreshes the stamp. A
// miss takes the first empty slot, or else the one with the oldest stamp, the lowest index winning
// a tie.
int load_block(ParallelCompressionFile* f, size_t index) {
  if (index >= f->block_count) {
    PC_LOG_FAIL("invalid block index");
    return -1;
  }
  BlockEntry* b = &f->table[index];
  if (b->cache >= 0) {
    f->cache[b->cache].last_use = f->read_calls;
    return 0;
  }
  size_t chosen = 0;
  bool empty_found = false;
  for (size_t i = 0; i < f->cache_count; ++i) {
    if (f->cache[i].block < 0) {
      chosen = i;
      empty_found = true;
      break;
    }
  }
  if (!empty_found) {
    for (size_t i = 1; i < f->cache_count; ++i)
      if (f->cache[i].last_use < f->cache[chosen].last_use) chosen = i;
  }
  CacheEntry* e = &f->cache[chosen];
  // Both links are cut before the buffer is overwritten. If the load below fails, the slot simply
  // counts as empty and the old block is loaded again when next needed.
  if (e->block >= 0) {
    f->table[e->block].cache = -1;
    if (f->verbosity >= 2) fprintf(stderr, "Block %zu evicted from cache\n", (size_t)e->block);
    e->block = -1;
  }
  if (!grow_buf(&e->slot, &e->slot_cap, static_cast<size_t>(b->raw))) {
    PC_LOG_PERROR("malloc");
    return -1;
  }
  // Equal sizes mark a block stored without compression: its payload goes straight into the slot
  // and the decoder is not called.
  if (b->raw == b->payload) {
    if (orv::pread_full(f->fd, e->slot, static_cast<size_t>(b->payload), b->file_offset) !=
        ORV_OK) {
      PC_LOG_FAIL("error reading uncompressed block %zu", index);
      return -1;
    }
    if (f->verbosity >= 2) fprintf(stderr, "Block %zu loaded in cache\n", index);
  } else {
    if (!grow_buf(&f->cbuf, &f->cbuf_cap, static_cast<size_t>(b->payload))) {
      PC_LOG_PERROR("malloc");
      return -1;
    }
    if (orv::pread_full(f->fd, f->cbuf, static_cast<size_t>(b->payload), b->file_offset) !=
        ORV_OK) {
      PC_LOG_FAIL("error reading compressed block %zu", index);
      return -1;
    }
    const size_t n =
        f->decoder(e->slot, static_cast<size_t>(b->raw), f->cbuf, static_cast<size_t>(b->payload));
    // A block has to decode to exactly the size in its header, because the offsets of all later
    // blocks were computed from it.
    if (n != b->raw) {
      PC_LOG_FAIL("error decoding compressed block %zu", index);
      return -1;
    }
    if (f->verbosity >= 2) fprintf(stderr, "Block %zu loaded and decoded in cache\n", index);
  }
  // The links are set only now that the slot holds complete data, so a failed load cannot be
  // mistaken for a hit.
  e->block = static_cast<int64_t>(index);
  e->last_use = f->read_calls;
  b->cache = static_cast<int>(chosen);
  f->decoded += b->raw;
  ++f->blocks_decoded;
  return 0;
}

// Checks the 12-byte file header (3 bytes of magic, a codec letter, the big-endian block size),
// then builds the block table. On failure it just returns false; the descriptor and any memory
// stay in f for the caller to release through Close.
bool open_read(ParallelCompressionFile* f, const char* path, const Mode& m) {
  f->fd = orv_open(path, O_RDONLY);
  if (f->fd < 0) {
    PC_LOG_PERROR(path);
    return false;
  }
  uint8_t h[16];
  if (f->compressed_size < 12 || orv::pread_full(f->fd, h, 12, 0) != ORV_OK) {
    PC_LOG_FAIL("reading file header");
    return false;
  }
  if (memcmp(h, "pbz", 3) != 0) {
    PC_LOG_FAIL("invalid file header");
    return false;
  }
  PCompressCodec codec = -1;
  for (int c = 0; c < PCOMPRESS_CODEC_COUNT; ++c)
    if (PCompressGetDecoderKey(c) == h[3]) codec = c;
  if (codec < 0) {
    PC_LOG_FAIL("unsupported decoder in file header: %c", h[3]);
    return false;
  }
  f->decoder = PCompressGetDecoderFilter(codec);
  const uint64_t bs = be64(h + 4);
  if (bs == 0 || bs > pc_max_block_size()) {
    PC_LOG_FAIL("invalid block size in file header: %llu", (unsigned long long)bs);
    return false;
  }
  f->block_size = static_cast<size_t>(bs);
  uint64_t off = 12, raw_total = 0;
  // Jumps from header to header without reading payloads. A payload that runs past the end of the
  // file carries off beyond compressed_size, which ends the loop and fails the equality test after
  // it.
  while (off < f->compressed_size) {
    if (f->compressed_size - off < 16) break;  // bytes after the last block
    if (orv::pread_full(f->fd, h, 16, off) != ORV_OK) {
      PC_LOG_FAIL("reading block header at offset %llu", (unsigned long long)off);
      return false;
    }
    const uint64_t R = be64(h), P = be64(h + 8);
    if (R == 0 || R > bs || P == 0 || P > bs) {
      PC_LOG_FAIL("invalid block header at offset %llu", (unsigned long long)off);
      return false;
    }
    if (f->block_count == f->table_cap) {
      // Grows by half: 32, 48, 72 entries and so on.
      const size_t cap = f->table_cap ? f->table_cap + f->table_cap / 2 : kInitialTable;
      BlockEntry* t = static_cast<BlockEntry*>(realloc(f->table, cap * sizeof(BlockEntry)));
      if (!t) {
        PC_LOG_PERROR("malloc");
        return false;
      }
      f->table = t;
      f->table_cap = cap;
    }
    BlockEntry* e = &f->table[f->block_count];
    e->raw_offset = raw_total;
    e->file_offset = off + 16;
    e->raw = R;
    e->payload = P;
    e->cache = -1;
    if (m.verbosity >= 2)
      fprintf(stderr, "block %zu: compressed:%llu..%llu raw:%llu..%llu\n", f->block_count,
              (unsigned long long)(off + 16), (unsigned long long)(off + 16 + P),
              (unsigned long long)raw_total, (unsigned long long)(raw_total + R));
    ++f->block_count;
    raw_total += R;
    off += 16 + P;
  }
  if (off != f->compressed_size) {
    PC_LOG_FAIL("extra bytes found in file");
    return false;
  }
  f->raw_size = raw_total;
  // Limiting the count to the number of blocks keeps a huge c= from turning into a huge
  // allocation. A file without blocks still gets one slot, so the array is not empty.
  size_t cache = m.cache ? static_cast<size_t>(m.cache) : 1;
  if (cache > f->block_count) cache = f->block_count ? f->block_count : 1;
  f->cache_count = cache;
  f->cache = static_cast<CacheEntry*>(calloc(cache, sizeof(CacheEntry)));
  if (!f->cache) {
    PC_LOG_PERROR("malloc");
    return false;
  }
  // Needed because calloc leaves 0, which would claim that every slot holds block 0.
  for (size_t i = 0; i < cache; ++i) f->cache[i].block = -1;
  if (m.verbosity >= 1) {
    fprintf(stderr, "filename: %s\n", path);
    fprintf(stderr, "mode: r\n");
    fprintf(stderr, "algorithm: %s\n", PCompressGetDecoderDescription(codec));
    fprintf(stderr, "raw file size: %llu B\n", (unsigned long long)f->raw_size);
    fprintf(stderr, "compressed file size: %llu B\n", (unsigned long long)f->compressed_size);
    fprintf(stderr, "blocks: %zu\n", f->block_count);
    fprintf(stderr, "block size: %zu B\n", f->block_size);
    fprintf(stderr, "cache size: %zu B (%d blocks)\n", f->cache_count * f->block_size,
            static_cast<int>(f->cache_count));
  }
  return true;
}

}  // namespace

extern "C" {

ParallelCompressionFile* ParallelCompressionFileOpen(const char* path, const char* mode) {
  Mode m;
  // The mode is checked before the path is used, so a bad mode string cannot truncate an existing
  // file.
  if (!parse_mode(mode, &m)) return nullptr;
  if (!path) return nullptr;
  uint64_t file_size = 0;
  if (m.r) {
    struct stat st;
    if (stat(orv::path(path).c_str(), &st) != 0) {
      PC_LOG_PERROR(path);
      return nullptr;
    }
    // st_size becomes the bound of the block scan in open_read, and it is the file length only for
    // regular files.
    if (!S_ISREG(st.st_mode)) {
      PC_LOG_FAIL("%s must be an existing regular file", path);
      return nullptr;
    }
    file_size = static_cast<uint64_t>(st.st_size);
  }
  auto* f = static_cast<ParallelCompressionFile*>(calloc(1, sizeof(ParallelCompressionFile)));
  if (!f) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  // Zero is a valid descriptor; without this, Close on a half-opened handle would close descriptor
  // 0.
  f->fd = -1;
  f->verbosity = m.verbosity;
  f->write_mode = m.w;
  f->compressed_size = file_size;
  PCompressInstallStreamEngine();
  if (m.w) {
    f->fd = orv_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f->fd < 0) {
      PC_LOG_PERROR(path);
      ParallelCompressionFileClose(f);
      return nullptr;
    }
    // The clamp comes before the cast, so a count such as t=5000000000 becomes 4096 instead of
    // being mangled by the conversion to int.
    const int threads =
        m.threads ? static_cast<int>(m.threads > 4096 ? 4096 : m.threads) : getDefaultNThreads();
    f->block_size = static_cast<size_t>(m.block_size);
    f->encoder = createOFileEncoderStreamWithFD(f->fd, UINT64_MAX, f->block_size, m.codec,
                                                m.block_size, threads);
    if (!f->encoder) {
      ParallelCompressionFileClose(f);
      return nullptr;
    }
    if (m.verbosity >= 1) {
      fprintf(stderr, "filename: %s\n", path);
      fprintf(stderr, "mode: w\n");
      fprintf(stderr, "algorithm: %s\n", PCompressGetEncoderDescription(m.codec));
      fprintf(stderr, "block size: %zu B\n", f->block_size);
      fprintf(stderr, "n threads: %d\n", threads);
    }
    return f;
  }
  if (!open_read(f, path, m)) {
    ParallelCompressionFileClose(f);
    return nullptr;
  }
  return f;
}

int64_t ParallelCompressionFileWrite(ParallelCompressionFile* f, const void* bytes, size_t size) {
  if (!f || !f->write_mode) return -1;
  // Close makes a zero-length call on the encoder itself; an empty write by the caller ends here
  // and does not reach it.
  if (size == 0) return 0;
  const int64_t r = OFileEncoderStreamWrite(f->encoder, bytes, size);
  return r < 0 ? -1 : r;
}

// Copies from consecutive blocks until size bytes are delivered or the data ends, so a count below
// size means the end was reached. Each block is copied out before the next is loaded, which is why
// a single cache slot is enough for a read of any length.
int64_t ParallelCompressionFileRead(ParallelCompressionFile* f, void* buf, size_t size) {
  if (!f || f->write_mode) return -1;
  // Serves as the clock for the cache stamps, so it must advance before any block is loaded.
  ++f->read_calls;
  // This also covers a file without blocks, where raw_size is 0 and locate_block would have no
  // entry to look at.
  if (size == 0 || f->position >= f->raw_size) return 0;
  const int64_t first = locate_block(f);
  if (first < 0) return -1;
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t left = size, done = 0;
  for (size_t i = static_cast<size_t>(first); i < f->block_count && left > 0; ++i) {
    if (load_block(f, i) != 0) return -1;
    const BlockEntry* b = &f->table[i];
    if (b->cache < 0 || static_cast<size_t>(b->cache) >= f->cache_count) {
      PC_LOG_FAIL("invalid entry");
      return -1;
    }
    const uint64_t end = b->raw_offset + b->raw;
    size_t n = static_cast<size_t>(end - f->position);
    if (n > left) n = left;
    // Only the first block can start in the middle; afterwards position equals the raw_offset of
    // the next block and the inner offset is 0.
    memcpy(out + done, f->cache[b->cache].slot + (f->position - b->raw_offset), n);
    f->position += n;
    done += n;
    left -= n;
    f->delivered += n;
  }
  return static_cast<int64_t>(done);
}

// Origins 0, 1 and 2 count from the start, the current position and the end of the raw data.
// Nothing is loaded, and position changes only when the target is accepted.
int64_t ParallelCompressionFileSeek(ParallelCompressionFile* f, int64_t offset, int origin) {
  if (!f || f->write_mode) return -1;
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(f->position);
      break;
    case 2:
      base = static_cast<int64_t>(f->raw_size);
      break;
    default:
      return -1;
  }
  // Checked before adding, as signed overflow is undefined: from position 10, an offset of
  // INT64_MAX gives 10 > 0 and is refused.
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset))
    return -1;
  const int64_t pos = base + offset;
  if (pos < 0 || static_cast<uint64_t>(pos) > f->raw_size) return -1;
  f->position = static_cast<uint64_t>(pos);
  return pos;
}

// Accepts null and handles that Open filled only in part. The result reflects the encoder alone,
// so a writer has to look at it to know whether the file was completed.
int ParallelCompressionFileClose(ParallelCompressionFile* f) {
  if (!f) return 0;
  int rc = 0;
  if (!f->write_mode && f->verbosity >= 1) {
    fprintf(stderr, "read: %llu B\n", (unsigned long long)f->delivered);
    fprintf(stderr, "decoded: %llu B\n", (unsigned long long)f->decoded);
    if (f->delivered)
      fprintf(stderr, "decoded/read ratio: %.2f\n", double(f->decoded) / double(f->delivered));
  }
  // The encoder was created on fd, so it is finished and destroyed before the descriptor is
  // closed.
  if (f->encoder) {
    OFileEncoderStreamWrite(f->encoder, nullptr, 0);
    if (destroyOFileEncoderStream(f->encoder) != 0) rc = -1;
  }
  if (f->fd >= 0) close(f->fd);
  // cache_count is set before the array is allocated, so the pointer, not the count, tells whether
  // there are slots to free.
  if (f->cache) {
    for (size_t i = 0; i < f->cache_count; ++i) free(f->cache[i].slot);
  }
  free(f->cache);
  free(f->cbuf);
  free(f->table);
  free(f);
  return rc;
}

// Counts every load into the cache, stored blocks included; a block that was evicted and loaded
// again counts twice.
uint64_t ParallelCompressionFileBlocksDecoded(const ParallelCompressionFile* f) {
  return f ? f->blocks_decoded : 0;
}

}  // extern "C"
