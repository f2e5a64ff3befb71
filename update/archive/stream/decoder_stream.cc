/*
 * Turns a compressed source, pulled through a read callback, into plain bytes, and separately
 * gives reads by offset over a forward-only source by keeping its latest bytes in a ring. Creating
 * a decoder reads 12 bytes, picks the format from them and starts the matching library. Each read
 * then drains the output buffer and, only once that is empty, runs one decoding step that refills
 * the input buffer and decodes into the output buffer. A gzip or bzip2 step that reaches the end
 * of a member goes on to look for another. Both stream types keep unlocked state, so calls on one
 * object must not overlap.
 */
#include "update/archive/stream/decoder_stream.h"

#include <bzlib.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <initializer_list>

#include "platform/base/bytes.h"
#include "update/archive/codec/codec.h"
#include "update/archive/codec/lzma_limit.h"
#include "update/archive/stream/buffers.h"
#include "update/archive/stream/pc_log.h"
#include "update/archive/stream/pcompress_engine.h"

using orv::be64;

// The ring holds stream bytes start to start + size - 1, and head is the index of the byte at
// offset start. The next byte from the source therefore has offset start + size. size never
// exceeds alloc, nor alloc capacity.
struct IHistoryStream {
  IStreamReadProc proc;
  void* obj;
  uint64_t capacity;
  uint64_t head;
  uint64_t size;
  uint64_t start;
  uint64_t alloc;  // bytes of ring allocated: grows with the bytes read, up to capacity
  uint8_t* ring;
};

namespace {

// Zeroed memory would read as kPbz, so creation stores kUnknown explicitly until a format has been
// recognised.
enum Kind { kUnknown = -1, kPbz = 0, kXz = 1, kZlib = 2, kBzip2 = 3 };

// The smallest size of both buffers. It leaves room for the 12-byte stream header, the 16-byte
// block header and a gzip header read of kGzipHeaderRead bytes without growing.
constexpr size_t kMinBuffer = 4096;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kGzipHeaderRead = 4096;
constexpr size_t kPayloadGrowStep = 1 << 20;
constexpr uint64_t kHistoryFirstAlloc = 1 << 16;
constexpr char kPbzLetters[] = "zxf4e-";

}  // namespace

// Allocated zeroed, so it can be destroyed at any stage of its creation. Each *_active flag is set
// only after its library's init succeeded and tells the destructor which state to release.
struct ISingleThreadDecoderStream {
  IStreamReadProc proc;
  void* obj;
  int kind;
  uint64_t block_size;
  PCompressFilterProc block_decoder;
  MemBuffer* in;
  MemBuffer* out;
  // Set once decoding has finished. Later reads hand out what is left in the output buffer and
  // then return 0 without running the decoder again.
  int end;
  bool lzma_active;
  bool bz_active;
  bool cs_active;
  bool zs_active;   // gzip: raw inflate, so the stream's trailer and next member stay ours
  bool source_end;  // the source returned its end
  uint32_t crc;     // gzip member: CRC-32 and size (mod 2^32) of its output so far
  uint32_t isize;
  lzma_stream lz;
  bz_stream bz;
  compression_stream cs;
  z_stream zs;
};

extern "C" {

// --- IHistoryStream ----------------------------------------------------------------------

IHistoryStream* createIHistoryStream(IStreamReadProc proc, void* obj, uint64_t window) {
  // A window of 0 would leave no ring to index, and one beyond SIZE_MAX could not be allocated. No
  // allocator has run here, so errno is set by hand for the log.
  if (window == 0 || window > SIZE_MAX) {
    errno = ENOMEM;
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  IHistoryStream* s = static_cast<IHistoryStream*>(calloc(1, sizeof(IHistoryStream)));
  const uint64_t first = window < kHistoryFirstAlloc ? window : kHistoryFirstAlloc;
  // If the first allocation failed, ring is null too, so a single check covers both failures and
  // free(s) copes with null.
  uint8_t* ring = s ? static_cast<uint8_t*>(malloc(static_cast<size_t>(first))) : nullptr;
  if (!ring) {
    free(s);
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  s->proc = proc;
  s->obj = obj;
  s->capacity = window;
  s->alloc = first;
  s->ring = ring;
  return s;
}

// Returns the bytes copied, fewer than count only when the source ends, or -1. With a window of
// 65536 and a source that fills each request, reading 100000 bytes from offset 0 leaves start at
// 34464. Offset 34463 then fails, while 34464 can still be read.
int64_t IHistoryStreamPRead(void* stream, void* buf, uint64_t count, uint64_t offset) {
  IHistoryStream* s = static_cast<IHistoryStream*>(stream);
  if (count == 0) return 0;
  // A range that would wrap past 2^64 is cut at the top, so the loop still runs until the source
  // ends.
  const uint64_t end = offset + count < offset ? UINT64_MAX : offset + count;
  uint8_t* dst = static_cast<uint8_t*>(buf);
  uint64_t copied = 0;
  while (offset < end) {
    if (offset < s->start) {
      PC_LOG_FAIL("history stream access out of range, requested %llu, available %llu",
                  static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(s->start));
      return -1;
    }
    // Offsets ahead of the ring are reached by reading forward, with skipped bytes passing through
    // the ring. One read brings at most N bytes and starts no later than offset, so it cannot push
    // the wanted byte out.
    while (offset >= s->start + s->size) {
      // Until the ring has its full size it holds the bytes in order from index 0, and it
      // grows before anything would be overwritten.
      if (s->size == s->alloc && s->alloc < s->capacity) {
        uint64_t grown = s->alloc * 2;
        if (grown > s->capacity) grown = s->capacity;
        uint8_t* r = static_cast<uint8_t*>(realloc(s->ring, static_cast<size_t>(grown)));
        if (!r) {
          PC_LOG_PERROR("malloc");
          return -1;
        }
        s->ring = r;
        s->alloc = grown;
      }
      const uint64_t N = s->alloc;
      uint64_t wpos = s->head + s->size;
      if (wpos >= N) wpos -= N;
      const uint64_t window_end = s->start + s->size;
      // One read covers a contiguous stretch, up to the end of the ring, and never goes past the
      // end of the request. The source is thus not consumed further than the caller asked for.
      uint64_t want = N - wpos;
      if (want > end - window_end) want = end - window_end;
      const int64_t r = s->proc(s->obj, s->ring + wpos, want);
      if (r < 0) {
        PC_LOG_FAIL("read failed");
        return -1;
      }
      // The end of the source is not remembered. A later call that needs more bytes asks the
      // source again.
      if (r == 0) return static_cast<int64_t>(copied);
      s->size += static_cast<uint64_t>(r);
      // The read overwrote the oldest bytes. start moves up by their number, and the oldest
      // surviving byte is the one just after the last written. With N = 65536, a full ring and r =
      // 100, start rises by 100.
      if (s->size > N) {
        const uint64_t excess = s->size - N;
        s->start += excess;
        s->head = (wpos + static_cast<uint64_t>(r)) % N;
        s->size = N;
      }
    }
    const uint64_t N = s->alloc;
    uint64_t stop = s->start + s->size;
    if (stop > end) stop = end;
    uint64_t n = stop - offset;
    uint64_t rpos = (s->head + (offset - s->start)) % N;
    // At most two copies: one up to the end of the ring and, if the range wraps, one from index 0.
    while (n > 0) {
      uint64_t run = N - rpos;
      if (run > n) run = n;
      memcpy(dst + copied, s->ring + rpos, run);
      copied += run;
      offset += run;
      n -= run;
      rpos = 0;
    }
  }
  return static_cast<int64_t>(copied);
}

void destroyIHistoryStream(IHistoryStream* s) {
  if (!s) return;
  free(s->ring);
  free(s);
}

// --- ISingleThreadDecoderStream ----------------------------------------------------------

void destroyISingleThreadDecoderStream(ISingleThreadDecoderStream* s) {
  if (!s) return;
  // Creation can fail at any step, so each library is ended only if its flag says it was started.
  if (s->bz_active) BZ2_bzDecompressEnd(&s->bz);
  if (s->cs_active) compression_stream_destroy(&s->cs);
  if (s->lzma_active) lzma_end(&s->lz);
  if (s->zs_active) inflateEnd(&s->zs);
  destroyMemBuffer(s->in);
  destroyMemBuffer(s->out);
  free(s);
}

}  // extern "C"

namespace {

// Parses the gzip header at the start of [p, p + n): its length, or 0 when malformed.
size_t gzip_header_length(const uint8_t* p, size_t n) {
  if (n < 10) return 0;
  const uint8_t flags = p[3];
  size_t pos = 10;
  if (flags & 4) {  // FEXTRA
    if (n < 12) return 0;
    // The length is little-endian: bytes 6 and 0 mean 6 extra bytes, so the next field starts at
    // 12 + 6 = 18.
    const size_t xlen = size_t(p[10]) | size_t(p[11]) << 8;
    pos = 12 + xlen;
    if (pos > n) return 0;
  }
  // The order is fixed by the format. Each field's start is known only after the one before it has
  // been measured.
  for (uint8_t bit : {uint8_t(8), uint8_t(16)}) {  // FNAME, then FCOMMENT
    if (!(flags & bit)) continue;
    if (pos >= n) return 0;
    const void* z = memchr(p + pos, 0, n - pos);
    pos = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) + 1 : n;
  }
  if (flags & 2) {  // FHCRC
    if (pos + 2 > n) return 0;
    pos += 2;
  }
  return pos;
}

ISingleThreadDecoderStream* fail_create(ISingleThreadDecoderStream* s) {
  destroyISingleThreadDecoderStream(s);
  return nullptr;
}

// Reads until the input buffer holds `need` bytes, growing it with the data that arrives
// (never more than kPayloadGrowStep ahead of it). False on a read error; a short count when
// the source ends is left for the caller to see.
bool fill_to(ISingleThreadDecoderStream* s, size_t need, bool* read_error) {
  *read_error = false;
  while (getMemBufferDataSize(s->in) < need) {
    const size_t held = getMemBufferDataSize(s->in);
    size_t cap = getMemBufferCapacity(s->in);
    if (cap < need) {
      // A large need is not allocated at once. With 4096 bytes held in a full buffer of 4096, the
      // first growth is to 4096 + 1048576 = 1052672. When that is full, doubling gives more than
      // another step and takes over. need is the upper limit.
      size_t grow = held + kPayloadGrowStep;
      if (grow < cap * 2) grow = cap * 2;
      if (grow > need) grow = need;
      if (updateMemBufferCapacity(s->in, grow) < 0) {
        *read_error = true;
        return false;
      }
    }
    const int64_t r = fillMemBuffer(s->in, need - held, s->proc, s->obj);
    if (r < 0) {
      *read_error = true;
      return false;
    }
    // A fill returns the total held, so an unchanged total means that nothing arrived.
    if (static_cast<size_t>(r) == held) return false;  // the source ended
  }
  return true;
}

// One "pbz" block into the output buffer: 1 done, 0 end of stream, -1 failure.
int decode_pbz_block(ISingleThreadDecoderStream* s) {
  bool err = false;
  const size_t held = getMemBufferDataSize(s->in);
  if (held < 16) {
    if (fillMemBuffer(s->in, 16 - held, s->proc, s->obj) < 0) {
      PC_LOG_FAIL("reading block header");
      return -1;
    }
  }
  const size_t now = getMemBufferDataSize(s->in);
  // No bytes at a block boundary is the normal end of the stream, whereas 1 to 15 bytes are a cut
  // header.
  if (now == 0) return 0;
  if (now < 16) {
    PC_LOG_FAIL("truncated block header");
    return -1;
  }
  const uint8_t* h = getMemBufferDataPtr(s->in);
  const uint64_t raw = be64(h), payload = be64(h + 8);
  // Both lengths are held to block_size, which creation has already limited. This bounds the
  // buffer growth below and keeps the casts to size_t lossless.
  if (raw == 0 || raw > s->block_size || payload > s->block_size) {
    PC_LOG_FAIL("invalid block header");
    return -1;
  }
  // The header goes first, because fill_to counts from the start of the payload. raw and payload
  // are already copied out, and h is not used again.
  decreaseMemBufferSize(s->in, 16);
  if (!fill_to(s, static_cast<size_t>(payload), &err) || err) {
    PC_LOG_FAIL("reading block payload");
    return -1;
  }
  if (updateMemBufferCapacity(s->out, static_cast<size_t>(raw)) < 0) return -1;
  // Taken only after both buffers have their final size, since growing one may move its storage.
  // The output buffer is empty here, so room for raw bytes is enough for the whole block.
  uint8_t* dst = getMemBufferFreePtr(s->out);
  const uint8_t* src = getMemBufferDataPtr(s->in);
  // Equal lengths mark a block that was stored without compression, so no decoder runs for it.
  if (raw == payload) {
    memcpy(dst, src, static_cast<size_t>(raw));
  } else {
    const size_t n =
        s->block_decoder(dst, static_cast<size_t>(raw), src, static_cast<size_t>(payload));
    if (n != raw) {
      PC_LOG_FAIL("decoding block payload");
      return -1;
    }
  }
  decreaseMemBufferSize(s->in, static_cast<size_t>(payload));
  increaseMemBufferSize(s->out, static_cast<size_t>(raw));
  return 1;
}

// Fills the input buffer as far as its free space allows and notes the source's end.
bool pull_input(ISingleThreadDecoderStream* s) {
  const size_t held = getMemBufferDataSize(s->in);
  // With no free space a fill would add nothing and look like the end of the source, so a full
  // buffer returns early. After the real end the source is not called again.
  if (s->source_end || getMemBufferFreeSize(s->in) == 0) return true;
  const int64_t r = fillMemBuffer(s->in, getMemBufferFreeSize(s->in), s->proc, s->obj);
  if (r < 0) {
    PC_LOG_FAIL("reading payload");
    return false;
  }
  if (static_cast<size_t>(r) == held) s->source_end = true;
  return true;
}

// Buffers at least `n` input bytes when the source has them; false on a read error.
bool buffer_at_least(ISingleThreadDecoderStream* s, size_t n) {
  bool err = false;
  // fill_to also returns false when the source merely ends. Only err tells the two apart, and a
  // short buffer counts as success here, so callers must check the size themselves.
  if (getMemBufferDataSize(s->in) < n && !fill_to(s, n, &err)) s->source_end = !err;
  if (err) PC_LOG_FAIL("reading payload");
  return !err;
}

// After a member's end: 1 when another member follows (its decoder started), 0 at the end
// of the stream, -1 failure. gzip and bzip2 read further members as gzip(1) and bzip2(1)
// do; a gzip member's CRC-32 and size trailer must match what was decoded. Zero bytes
// after the last gzip member end the stream quietly, other trailing bytes with a warning.
int next_member(ISingleThreadDecoderStream* s) {
  if (s->zs_active) {
    // Raw inflate stops right after the compressed data, so the 8 trailer bytes are still in the
    // input buffer or the source.
    if (!buffer_at_least(s, 8)) return -1;
    if (getMemBufferDataSize(s->in) < 8) {
      PC_LOG_FAIL("truncated gzip trailer");
      return -1;
    }
    const uint8_t* t = getMemBufferDataPtr(s->in);
    const uint32_t crc = orv::rd32(t), isize = orv::rd32(t + 4);  // little-endian
    if (crc != s->crc) {
      PC_LOG_FAIL("gzip CRC-32 mismatch: stored %08x, decoded data %08x", crc, s->crc);
      return -1;
    }
    if (isize != s->isize) {
      PC_LOG_FAIL("gzip size mismatch: stored %u, decoded %u bytes (mod 2^32)", isize, s->isize);
      return -1;
    }
    decreaseMemBufferSize(s->in, 8);
  }
  // A gzip header has variable length, so a large piece is buffered for it, while 4 bytes are
  // enough to recognise bzip2. Getting less is no error.
  if (!buffer_at_least(s, s->zs_active ? kGzipHeaderRead : 4)) return -1;
  const size_t held = getMemBufferDataSize(s->in);
  if (held == 0) return 0;
  const uint8_t* h = getMemBufferDataPtr(s->in);
  if (s->zs_active && held >= 3 && h[0] == 0x1F && h[1] == 0x8B && h[2] == 8) {
    const size_t consume = gzip_header_length(h, held);
    if (consume == 0) {
      PC_LOG_FAIL("parsing gzip header");
      return -1;
    }
    decreaseMemBufferSize(s->in, consume);
    // The reset keeps the raw mode chosen at creation. CRC and size restart too, because each
    // trailer covers its own member only.
    if (inflateReset(&s->zs) != Z_OK) {
      PC_LOG_FAIL("inflateReset");
      return -1;
    }
    s->crc = 0;
    s->isize = 0;
    return 1;
  }
  if (s->bz_active && held >= 4 && memcmp(h, "BZh", 3) == 0 && h[3] >= '1' && h[3] <= '9') {
    // The finished bzip2 state is released and built anew. If init fails the flag is cleared, so
    // the destructor does not end it a second time.
    BZ2_bzDecompressEnd(&s->bz);
    memset(&s->bz, 0, sizeof s->bz);
    if (BZ2_bzDecompressInit(&s->bz, 0, 0) != BZ_OK) {
      s->bz_active = false;
      PC_LOG_FAIL("BZ2_bzDecompressInit");
      return -1;
    }
    return 1;
  }
  // Not another member: zeros (block padding) end the stream; anything else is dropped
  // with a warning, as the tools themselves do.
  bool zeros = s->zs_active;
  // For gzip this runs on while only zeros appear. The buffer is emptied before each pull, so
  // every pass either brings new bytes or sets source_end, and the loop terminates. For bzip2
  // zeros starts false, so one pass drops the buffer and warns.
  for (;;) {
    const size_t n = getMemBufferDataSize(s->in);
    const uint8_t* p = getMemBufferDataPtr(s->in);
    for (size_t i = 0; zeros && i < n; i++) zeros = p[i] == 0;
    decreaseMemBufferSize(s->in, n);
    if (!zeros || s->source_end) break;
    if (!pull_input(s)) return -1;
  }
  if (!zeros) fprintf(stderr, "Warning: trailing garbage after the compressed stream ignored\n");
  return 0;
}

// One step of a stream decoder: 1 progress, 0 end reached, -1 failure.
int decode_step(ISingleThreadDecoderStream* s) {
  if (!pull_input(s)) return -1;
  const size_t in_n = getMemBufferDataSize(s->in);
  const uint8_t* src = getMemBufferDataPtr(s->in);
  uint8_t* dst = getMemBufferFreePtr(s->out);
  // The read loop calls in here only with the output buffer drained, so its whole capacity is
  // free.
  const size_t out_n = getMemBufferFreeSize(s->out);
  size_t used = 0, made = 0;
  bool at_end = false;
  if (s->kind == kXz) {
    // Concatenated streams (and their padding) are one stream, as xz(1) reads them; the
    // decoder learns the input's end from the finish action.
    s->lz.next_in = src;
    s->lz.avail_in = in_n;
    s->lz.next_out = dst;
    s->lz.avail_out = out_n;
    const lzma_ret r = lzma_code(&s->lz, s->source_end ? LZMA_FINISH : LZMA_RUN);
    // LZMA_BUF_ERROR means no progress was possible, which the common check at the end judges for
    // all formats. LZMA_NO_CHECK is only a notice, requested by a flag at creation.
    if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR && r != LZMA_NO_CHECK) {
      PC_LOG_FAIL("decoding lzma payload");
      return -1;
    }
    used = in_n - s->lz.avail_in;
    made = out_n - s->lz.avail_out;
    at_end = r == LZMA_STREAM_END;
  } else if (s->kind == kBzip2) {
    // The library counts in 32 bits, so a larger buffer is offered in part and the rest waits for
    // the next step. used and made must therefore be worked out from the clipped counts, not from
    // in_n and out_n.
    const unsigned in_c = in_n > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(in_n);
    const unsigned out_c = out_n > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(out_n);
    s->bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(src));
    s->bz.avail_in = in_c;
    s->bz.next_out = reinterpret_cast<char*>(dst);
    s->bz.avail_out = out_c;
    const int r = BZ2_bzDecompress(&s->bz);
    if (r < 0) {
      PC_LOG_FAIL("decoding bzip2 payload");
      return -1;
    }
    used = in_c - s->bz.avail_in;
    made = out_c - s->bz.avail_out;
    at_end = r == BZ_STREAM_END;
  } else if (s->zs_active) {
    const uInt in_c = in_n > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(in_n);
    const uInt out_c = out_n > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(out_n);
    s->zs.next_in = const_cast<Bytef*>(src);
    s->zs.avail_in = in_c;
    s->zs.next_out = dst;
    s->zs.avail_out = out_c;
    const int r = inflate(&s->zs, Z_NO_FLUSH);
    // A stream that asks for a preset dictionary returns a positive code outside this list and is
    // refused as well.
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      PC_LOG_FAIL("decoding zlib payload");
      return -1;
    }
    used = in_c - s->zs.avail_in;
    made = out_c - s->zs.avail_out;
    s->crc = static_cast<uint32_t>(crc32(s->crc, dst, static_cast<uInt>(made)));
    // Unsigned wrapping matches the stored field: a member of 5 GiB ends up as 1073741824.
    s->isize += static_cast<uint32_t>(made);
    at_end = r == Z_STREAM_END;
  } else {
    const uint32_t in_c = in_n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(in_n);
    const uint32_t out_c = out_n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out_n);
    s->cs.src_ptr = src;
    s->cs.src_size = in_c;
    s->cs.dst_ptr = dst;
    s->cs.dst_size = out_c;
    const int r = compression_stream_process(&s->cs, 0);
    if (r < 0) {
      PC_LOG_FAIL("decoding zlib payload");
      return -1;
    }
    used = in_c - s->cs.src_size;
    made = out_c - s->cs.dst_size;
    at_end = r == 1;
  }
  // Only now do the buffers learn what was consumed and produced. The sizes must be settled before
  // next_member looks at the input that follows.
  decreaseMemBufferSize(s->in, used);
  increaseMemBufferSize(s->out, made);
  if (at_end) {
    if (s->kind == kBzip2 || s->zs_active) {
      return next_member(s);
    }
    return 0;
  }
  // Tested after at_end, since a finishing step may move no bytes. Otherwise input was just topped
  // up and output had room, so a step without movement would repeat forever.
  if (used == 0 && made == 0) {  // input exhausted before the decoder's end
    PC_LOG_FAIL("truncated compressed stream");
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" {

ISingleThreadDecoderStream* createISingleThreadDecoderStream(IStreamReadProc proc, void* obj,
                                                             size_t buffer_size) {
  ISingleThreadDecoderStream* s =
      static_cast<ISingleThreadDecoderStream*>(calloc(1, sizeof(ISingleThreadDecoderStream)));
  if (!s) {
    PC_LOG_PERROR("malloc");
    return nullptr;
  }
  s->proc = proc;
  s->obj = obj;
  s->kind = kUnknown;
  const size_t size = buffer_size > kMinBuffer ? buffer_size : kMinBuffer;
  s->in = createMemBuffer(size);
  s->out = createMemBuffer(size);
  if (!s->in || !s->out) return fail_create(s);
  // Every format needs these 12 bytes, so a shorter input is refused whatever it contains. For
  // "pbz" they are the whole stream header: 3 magic bytes, a letter and an 8-byte big-endian block
  // size.
  if (fillMemBuffer(s->in, kHeaderBytes, proc, obj) != static_cast<int64_t>(kHeaderBytes)) {
    PC_LOG_FAIL("Couldn't read enough header bytes from compressed file");
    return fail_create(s);
  }
  const uint8_t* h = getMemBufferDataPtr(s->in);
  // strchr also finds the terminating zero of the letter list, so a zero byte has to be excluded
  // separately.
  if (memcmp(h, "pbz", 3) == 0 && h[3] != 0 && strchr(kPbzLetters, h[3])) {
    const PCompressStreamEngine* engine = PCompressGetStreamEngine();
    if (!engine) {
      PC_LOG_FAIL("ParallelCompression engine not registered");
      return fail_create(s);
    }
    s->block_size = be64(h + 4);
    if (s->block_size == 0 || s->block_size > pc_max_block_size()) {
      PC_LOG_FAIL("invalid block size in header");
      return fail_create(s);
    }
    s->block_decoder = engine->decoderForLetter(h[3]);
    if (!s->block_decoder) {
      PC_LOG_FAIL("ParallelCompression engine not registered");
      return fail_create(s);
    }
    // The header is consumed only here. The xz and bzip2 branches leave their bytes in the buffer
    // because those libraries parse the header themselves.
    decreaseMemBufferSize(s->in, kHeaderBytes);
    s->kind = kPbz;
    return s;
  }
  static const uint8_t kXzMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
  if (memcmp(h, kXzMagic, 6) == 0) {
    s->lz = LZMA_STREAM_INIT;
    // LZMA_CONCATENATED makes the decoder continue past a stream's end, which is why decode_step
    // has to signal the end of input with LZMA_FINISH.
    if (lzma_stream_decoder(&s->lz, kLzmaDecodeMemLimit, LZMA_TELL_NO_CHECK | LZMA_CONCATENATED) !=
        LZMA_OK) {
      PC_LOG_FAIL("lzma_stream_decoder");
      return fail_create(s);
    }
    s->lzma_active = true;
    s->kind = kXz;
    return s;
  }
  if (memcmp(h, "BZh", 3) == 0 && h[3] >= '1' && h[3] <= '9') {
    if (BZ2_bzDecompressInit(&s->bz, 0, 0) != BZ_OK) {
      PC_LOG_FAIL("BZ2_bzDecompressInit");
      return fail_create(s);
    }
    s->bz_active = true;
    s->kind = kBzip2;
    return s;
  }
  size_t consume = 0;
  // Read before the fill below, which may move the buffer's data under h. The first byte is
  // enough, since 0x1F gets past the following checks only with the full gzip signature.
  const bool gzip = h[0] == 0x1F;
  // A zlib header read as a big-endian number is a multiple of 31: 0x78 0x9C is 30876 = 31 * 996.
  // Both bytes are then skipped, and decoding starts behind them.
  if (h[0] == 0x78 && ((unsigned(h[0]) << 8) | h[1]) % 31 == 0) {
    consume = 2;
  } else if (h[0] == 0x1F && h[1] == 0x8B && h[2] == 8) {
    if (fillMemBuffer(s->in, kGzipHeaderRead, proc, obj) < 0) {
      PC_LOG_FAIL("reading gzip header data");
      return fail_create(s);
    }
    consume = gzip_header_length(getMemBufferDataPtr(s->in), getMemBufferDataSize(s->in));
    if (consume == 0) {
      PC_LOG_FAIL("parsing gzip header");
      return fail_create(s);
    }
  } else {
    PC_LOG_FAIL("couldn't identify compressed stream format");
    return fail_create(s);
  }
  decreaseMemBufferSize(s->in, consume);
  s->kind = kZlib;
  if (gzip) {
    // gzip: raw inflate, the CRC-32 and size of each member checked against its trailer.
    memset(&s->zs, 0, sizeof s->zs);
    // Negative window bits tell zlib to expect bare deflate data, without a header or trailer of
    // its own.
    if (inflateInit2(&s->zs, -MAX_WBITS) != Z_OK) {
      PC_LOG_FAIL("inflateInit2");
      return fail_create(s);
    }
    s->zs_active = true;
    return s;
  }
  if (compression_stream_init(&s->cs, stream_op_decode, CODEC_ID_DEFLATE) != 0) {
    PC_LOG_FAIL("compression_stream_init");
    return fail_create(s);
  }
  s->cs_active = true;
  return s;
}

// Returns count bytes, or fewer only at the end of the stream. A decoding failure gives -1 even if
// this call had already copied some bytes into buf.
int64_t ISingleThreadDecoderStreamRead(void* stream, void* buf, uint64_t count) {
  ISingleThreadDecoderStream* s = static_cast<ISingleThreadDecoderStream*>(stream);
  if (count == 0) return 0;
  uint8_t* dst = static_cast<uint8_t*>(buf);
  uint64_t total = 0;
  for (;;) {
    const size_t held = getMemBufferDataSize(s->out);
    uint64_t n = count - total;
    if (n > held) n = held;
    if (n) {
      memcpy(dst + total, getMemBufferDataPtr(s->out), static_cast<size_t>(n));
      decreaseMemBufferSize(s->out, static_cast<size_t>(n));
      total += n;
    }
    if (total == count) return static_cast<int64_t>(total);
    // Checked after the copy above, so bytes produced by the final step are delivered before the
    // end is reported.
    if (s->end) return static_cast<int64_t>(total);
    int r;
    switch (s->kind) {
      case kPbz:
        r = decode_pbz_block(s);
        break;
      case kXz:
      case kZlib:
      case kBzip2:
        r = decode_step(s);
        break;
      default:
        PC_LOG_FAIL("decoder not implemented: %d", s->kind);
        return -1;
    }
    if (r < 0) return -1;
    // The loop goes round once more instead of returning, because the step that reached the end
    // may also have filled the output buffer.
    if (r == 0) s->end = 1;
  }
}

}  // extern "C"
