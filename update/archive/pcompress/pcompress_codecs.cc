/*
 * Keeps a table of six block codecs and wraps each one in the same filter shape, so that a caller
 * picks a codec by index or key and runs its blocks through one kind of call. The lookups share a
 * range check and answer an unknown index with null, -1 or '?'. The deflate, LZVN and LZ4 filters
 * go through codec_encode and codec_decode, which turn library results into one failure value. The
 * LZMA pair calls liblzma with an allocator backed by per-thread state, which
 * PCompressKeepCodecMemory switches for the calling thread alone.
 */
#include "update/archive/pcompress/pcompress_codecs.h"

#include <lzma.h>
#include <stdlib.h>
#include <string.h>

#include "update/archive/codec/codec.h"
#include "update/archive/codec/exact_decode.h"
#include "update/archive/codec/lzfse_encode.h"
#include "update/archive/codec/lzma_limit.h"

namespace {

constexpr size_t kFail = SIZE_MAX;

size_t codec_encode(uint8_t* dst, size_t cap, const uint8_t* src, size_t n, int32_t id) {
  const uint32_t r = compression_encode_buffer(dst, cap, src, n, nullptr, id);
  return r == 0 || r > cap ? kFail : r;
}

// A block's payload must end exactly where its raw bytes do: data that would decode past the
// room, or bytes after the data's end, fail the block (the interface's one-shot call would
// fill the room and stop).
size_t codec_decode(uint8_t* dst, size_t cap, const uint8_t* src, size_t n, int32_t id) {
  const size_t r = orv_codec::decode_buffer_exact(dst, cap, src, n, id);
  return r == 0 || r > cap ? kFail : r;
}

size_t zlib5_encode(uint8_t* dst, size_t cap, const uint8_t* src, size_t n) {
  // Without this check cap - 2 would wrap to a huge room for a capacity of 0 or 1.
  if (cap < 2) return kFail;
  const size_t r = codec_encode(dst + 2, cap - 2, src, n, CODEC_ID_DEFLATE);
  if (r == kFail) return kFail;
  // The prefix is written last, so a failed encode leaves these two bytes as they were.
  dst[0] = 0x78;
  dst[1] = 0x5E;
  return r + 2;
}

size_t zlib5_decode(uint8_t* dst, size_t cap, const uint8_t* src, size_t n) {
  if (n < 2) return kFail;
  // Only the deflate data after the prefix is decoded. An Adler-32 trailer would count as bytes
  // after the data's end and fail the block.
  return codec_decode(dst, cap, src + 2, n - 2, CODEC_ID_DEFLATE);
}

// liblzma allocates its dictionary and match-finder tables (about 90 MiB at preset 6) for
// every block and frees them at its end, so each block faults fresh pages in again. A thread
// that asked to keep codec memory (a "pbz" worker, for its lifetime) holds the large pieces
// its last block freed and hands them to the next block's requests of the same size: the
// memory its blocks hold while they run anyway. Other threads allocate and free plainly.
constexpr size_t kKeepMin = size_t(1) << 20;  // smaller pieces go straight back
constexpr int kKeepSlots = 8;
constexpr size_t kHeader = 16;  // the size ahead of each piece; keeps malloc's alignment

// The first `count` slots are in use, in no particular order. `piece` holds the address malloc
// returned, not the one liblzma saw, so release() can free it directly; `size` is the requested
// size without the header.
struct KeptMemory {
  bool on = false;
  int count = 0;
  void* piece[kKeepSlots] = {};
  size_t size[kKeepSlots] = {};
  void release() {
    for (int i = 0; i < count; ++i) free(piece[i]);
    count = 0;
  }
  ~KeptMemory() { release(); }
};
thread_local KeptMemory t_kept;

void* kept_alloc(void*, size_t nmemb, size_t size) {
  size_t n;
  // The second test covers the header: n = SIZE_MAX - 15 would wrap to 0 once 16 is added.
  if (__builtin_mul_overflow(nmemb, size, &n) || n > SIZE_MAX - kHeader) return nullptr;
  KeptMemory& k = t_kept;
  for (int i = 0; i < k.count; ++i) {
    if (k.size[i] != n) continue;
    uint8_t* p = static_cast<uint8_t*>(k.piece[i]);
    // The last entry fills the hole. With three pieces and a match in slot 0, slot 2 moves to slot
    // 0 and two remain. The reused piece still carries its size header and its old contents.
    --k.count;
    k.piece[i] = k.piece[k.count];
    k.size[i] = k.size[k.count];
    return p + kHeader;
  }
  uint8_t* p = static_cast<uint8_t*>(malloc(n + kHeader));
  if (!p) return nullptr;
  memcpy(p, &n, sizeof n);
  return p + kHeader;
}

// Takes only pointers from kept_alloc, since it reads the size from the 16 bytes ahead of them. A
// piece is freed at once when keeping is off, when it is under 1 MiB or when all eight slots are
// taken.
void kept_free(void*, void* ptr) {
  if (!ptr) return;
  uint8_t* p = static_cast<uint8_t*>(ptr) - kHeader;
  size_t n;
  memcpy(&n, p, sizeof n);
  KeptMemory& k = t_kept;
  if (!k.on || n < kKeepMin || k.count == kKeepSlots) {
    free(p);
    return;
  }
  k.piece[k.count] = p;
  k.size[k.count] = n;
  ++k.count;
}

// The opaque pointer is null because both callbacks find their state through t_kept.
const lzma_allocator kKeptAllocator = {kept_alloc, kept_free, nullptr};

size_t lzma6_encode(uint8_t* dst, size_t cap, const uint8_t* src, size_t n) {
  size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_NONE, &kKeptAllocator, src, n, dst, &pos, cap) !=
      LZMA_OK)
    return kFail;
  return pos;
}

size_t lzma6_decode(uint8_t* dst, size_t cap, const uint8_t* src, size_t n) {
  // A local copy, because liblzma takes the limit by pointer and may overwrite it with the amount
  // it needed.
  uint64_t memlimit = kLzmaDecodeMemLimit;
  size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, &kKeptAllocator, src, &in_pos, n, dst, &out_pos,
                                cap) != LZMA_OK ||
      in_pos != n)
    return kFail;
  return out_pos;
}

size_t lzvn_encode(uint8_t* d, size_t c, const uint8_t* s, size_t n) {
  return codec_encode(d, c, s, n, CODEC_ID_LZVN);
}
size_t lzvn_decode(uint8_t* d, size_t c, const uint8_t* s, size_t n) {
  return codec_decode(d, c, s, n, CODEC_ID_LZVN);
}
size_t lz4_encode(uint8_t* d, size_t c, const uint8_t* s, size_t n) {
  return codec_encode(d, c, s, n, CODEC_ID_LZ4);
}
size_t lz4_decode(uint8_t* d, size_t c, const uint8_t* s, size_t n) {
  return codec_decode(d, c, s, n, CODEC_ID_LZ4);
}
size_t lzfse_decode(uint8_t* d, size_t c, const uint8_t* s, size_t n) {
  return codec_decode(d, c, s, n, CODEC_ID_LZFSE);
}

// Serves as both encoder and decoder. The output is as long as the input, and an empty input gives
// 0, not a failure.
size_t copy_filter(uint8_t* dst, size_t cap, const uint8_t* src, size_t n) {
  if (cap < n) return kFail;
  if (n) memcpy(dst, src, n);
  return n;
}

struct Row {
  const char* key;
  const char* enc_desc;
  char letter;
  const char* dec_desc;
  PCompressFilterProc encoder;
  PCompressFilterProc decoder;
};

// The row order must follow the PCOMPRESS_CODEC_ values: row() indexes by codec, and
// PCompressCodecFromKey returns the row number as the codec. A new enum value without a row would
// leave a null key for strcmp.
const Row kRows[PCOMPRESS_CODEC_COUNT] = {
    {"zlib5", "zlib, level 5 (alias: zlib)", 'z', "zlib", zlib5_encode, zlib5_decode},
    {"lzma6", "lzma, preset 6 (alias: lzma)", 'x', "lzma", lzma6_encode, lzma6_decode},
    {"lzvn", "lzvn", 'f', "lzvn", lzvn_encode, lzvn_decode},
    {"lz4", "lz4", '4', "lz4", lz4_encode, lz4_decode},
    {"lzfse", "lzfse", 'e', "lzfse", PCompressLZFSEEncode, lzfse_decode},
    {"copy", "copy, no compression", '-', "copy", copy_filter, copy_filter},
};

const Row* row(PCompressCodec c) {
  return c >= 0 && c < PCOMPRESS_CODEC_COUNT ? &kRows[c] : nullptr;
}

}  // namespace

extern "C" {

const char* PCompressGetEncoderKey(PCompressCodec c) { return row(c) ? row(c)->key : nullptr; }
const char* PCompressGetEncoderDescription(PCompressCodec c) {
  return row(c) ? row(c)->enc_desc : nullptr;
}
const char* PCompressGetDecoderDescription(PCompressCodec c) {
  return row(c) ? row(c)->dec_desc : nullptr;
}
// PCompressGetHeader takes '?' to mean an unknown codec, so no row may use it as its letter.
int PCompressGetDecoderKey(PCompressCodec c) { return row(c) ? row(c)->letter : '?'; }
PCompressCodec PCompressGetEncoderDecoder(PCompressCodec c) { return row(c) ? c : -1; }
PCompressFilterProc PCompressGetEncoderFilter(PCompressCodec c) {
  return row(c) ? row(c)->encoder : nullptr;
}
PCompressFilterProc PCompressGetDecoderFilter(PCompressCodec c) {
  return row(c) ? row(c)->decoder : nullptr;
}

int PCompressGetHeader(PCompressCodec c, uint8_t* header) {
  const int letter = PCompressGetDecoderKey(c);
  if (letter == '?') return -1;
  memcpy(header, "pbz", 3);
  header[3] = static_cast<uint8_t>(letter);
  return 0;
}

PCompressCodec PCompressCodecFromKey(const char* key) {
  if (!key) return -1;
  // The aliases need their own tests because the table is matched on the whole key, where "zlib"
  // differs from "zlib5".
  if (strcmp(key, "zlib") == 0) return PCOMPRESS_CODEC_ZLIB5;
  if (strcmp(key, "lzma") == 0) return PCOMPRESS_CODEC_LZMA6;
  for (int i = 0; i < PCOMPRESS_CODEC_COUNT; ++i)
    if (strcmp(key, kRows[i].key) == 0) return i;
  return -1;
}

size_t pc_lzfse_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                              void* scratch) {
  orv_codec::LzfseEncodeParams p;
  p.lzvn_below_4096 = false;
  p.sorted_normalization = true;
  return orv_codec::lzfseEncodeBufferWith(dst, dst_size, src, src_size, scratch, p);
}

size_t PCompressLZFSEEncode(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size) {
  // The scratch comes from plain malloc on each call, so keeping codec memory has no effect on
  // LZFSE blocks.
  void* scratch = malloc(PC_LZFSE_SCRATCH_SIZE);
  if (!scratch) return kFail;
  const size_t n = pc_lzfse_encode_buffer(dst, dst_size, src, src_size, scratch);
  free(scratch);
  // The inner encoder reports failure as 0, while filters must report SIZE_MAX.
  return n == 0 ? kFail : n;
}

void PCompressKeepCodecMemory(int keep) {
  // The flag is cleared before the release, and pieces liblzma frees later on this thread then go
  // straight back to malloc's heap.
  t_kept.on = keep != 0;
  if (!keep) t_kept.release();
}

}  // extern "C"
