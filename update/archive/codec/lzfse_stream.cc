// LZFSE stream coder and interface functions (see lzfse_stream.h).
#include "update/archive/codec/lzfse_stream.h"

#include <stdlib.h>
#include <string.h>

#include "update/archive/codec/codec_table.h"
#include "update/archive/codec/lzfse_decode.h"
#include "update/archive/codec/lzfse_encode.h"
#include "update/archive/codec/lzfse_tables.h"
#include "update/archive/codec/lzvn_encode.h"
#include "update/archive/codec/stream_io.h"

namespace orv_codec {
namespace {

// Runs the LZFSE encoder and decoder on streams that arrive in pieces. One zeroed allocation holds
// a head, the coder's own state, an input window and an output buffer of 1 MiB each.
// lzfse_stream_process picks the encode or decode loop by the operation in the head; both loops
// fill the window, run the coder, deliver output and slide the buffers until a round moves
// nothing. A stream must be set up by lzfse_stream_init first and is released by lzfse_stream_end.
// The buffer functions at the end only select options.
constexpr uint32_t kBuf = 1048576;
constexpr uint32_t kHalfBuf = 524288;
constexpr uint32_t kHistory = 262144;
constexpr size_t kEncodeStateSize = 2781552;
constexpr size_t kDecodeStateSize = 2144528;

constexpr size_t Align64(size_t n) { return (n + 63) & ~size_t(63); }

struct EncodeHead {
  codec_state_header h;
  uint8_t started, input_ended, done, finalize;
  uint8_t three_byte_hash, small_blocks;
  int32_t mode;
  uint32_t win_len;
  uint32_t out_pos, out_len;
  uint64_t total_in;
  void* op_data;
};
constexpr size_t kEncOff = Align64(sizeof(EncodeHead));
constexpr size_t kEncWinOff = Align64(kEncOff + sizeof(LzfseEncoder));
constexpr size_t kEncOutOff = kEncWinOff + kBuf;
static_assert(kEncOutOff + kBuf <= kEncodeStateSize);

struct DecodeHead {
  codec_state_header h;
  uint8_t failed, end_of_stream, pad0, pad1;
  uint32_t in_pos, in_len;
  uint32_t out_pos, out_len;
};
// The layout fills the state exactly: 32 + 47344 + 2 x 1048576 = 2144528. The decoder's literal
// buffer lies behind its structure, inside the scratch size, so the window must not start earlier.
constexpr size_t kDecOff = 32;
constexpr size_t kDecWinOff = kDecOff + kLzfseDecodeScratchSize;
constexpr size_t kDecOutOff = kDecWinOff + kBuf;
static_assert(sizeof(DecodeHead) <= kDecOff && kDecOutOff + kBuf == kDecodeStateSize);

inline uint8_t* Base(compression_stream* st) { return static_cast<uint8_t*>(st->state); }

// Whole input below 4096 bytes: one LZVN or stored block and the end marker.
void ShortInput(EncodeHead* h, uint8_t* scratch, const uint8_t* win, uint8_t* out) {
  const uint32_t n = h->win_len;
  uint8_t* p = out + h->out_len;
  size_t payload = lzvn_encode_buffer(p + 12, kBuf - h->out_len - 16, win, n, scratch);
  // With n = 0 this is false whatever the coder returned, so empty input becomes a stored block of
  // size 0 and the end marker, 12 bytes.
  if (payload && payload < n) {
    Store32(p, kMagicLzvn);
    Store32(p + 4, n);
    Store32(p + 8, static_cast<uint32_t>(payload));
    p += 12 + payload;
  } else {
    Store32(p, kMagicStored);
    Store32(p + 4, n);
    if (n) memcpy(p + 8, win, n);
    p += 8 + n;
  }
  Store32(p, kMagicEnd);
  p += 4;
  h->out_len = static_cast<uint32_t>(p - out);
}

}  // namespace

int lzfseStreamEncodeInit(compression_stream* stream, int32_t codec, int mode, void* op_data,
                          bool three_byte_hash, bool small_blocks) {
  void* mem = calloc(1, kEncodeStateSize);
  if (!mem) return -1;
  auto* h = static_cast<EncodeHead*>(mem);
  // The statistics and shared modes are recorded as stream_op_encode too, because
  // lzfse_stream_process selects by this field; the difference is in h->mode.
  codec_state_header_set(h, stream_op_encode, codec);
  h->mode = mode;
  h->op_data = op_data;
  h->three_byte_hash = three_byte_hash;
  h->small_blocks = small_blocks;
  stream->state = mem;
  return 0;
}

int lzfseStreamEncode(compression_stream* stream, int flags) {
  uint8_t* base = Base(stream);
  auto* h = reinterpret_cast<EncodeHead*>(base);
  auto* e = reinterpret_cast<LzfseEncoder*>(base + kEncOff);
  uint8_t* win = base + kEncWinOff;
  uint8_t* out = base + kEncOutOff;
  // Remembered in the state, so a later call without the flag still finishes.
  if (flags & COMPRESSION_STREAM_FINALIZE) h->finalize = 1;
  int result = 0;
  for (;;) {
    uint32_t moved = stream_deliver(stream, out, &h->out_pos, h->out_len);
    if (h->out_pos >= kHalfBuf) {
      memmove(out, out + h->out_pos, h->out_len - h->out_pos);
      h->out_len -= h->out_pos;
      h->out_pos = 0;
    }
    if (h->done) {
      // Returns 1 only once the output is fully delivered; until then the caller has to come back
      // with more room.
      result = h->out_pos == h->out_len ? 1 : 0;
      break;
    }
    const uint32_t taken = stream_fill(stream, win, &h->win_len, kBuf);
    h->total_in += taken;
    moved += taken;
    // The input counts as ended only when the window has taken all of it, so a full window delays
    // the final step.
    if (h->finalize && stream->src_size == 0) h->input_ended = 1;
    if (!h->started) {
      // Below 4096 bytes nothing is written until the end is known, since the total decides the
      // block type.
      if (h->total_in < 4096) {
        if (!h->input_ended) break;
        // The encoder's hash table is free: it serves as the LZVN scratch.
        ShortInput(h, reinterpret_cast<uint8_t*>(e->table), win, out);
        h->done = 1;
        continue;
      }
      lzfseEncodeInitState(e, win, static_cast<int32_t>(h->win_len), nullptr, nullptr,
                           h->three_byte_hash, h->small_blocks, h->mode, h->op_data);
      h->started = 1;
    }
    // Pointers are rebuilt on every call, so the state survives a byte copy.
    e->src = win;
    e->dst_begin = out;
    e->dst = out + h->out_len;
    e->dst_end = out + kBuf;
    e->op_data = h->op_data;
    e->src_end = static_cast<int32_t>(h->win_len);
    // While more input may come, the last 400 positions wait: a search then has at least 393 bytes
    // to compare before the limit 8 bytes from the end.
    e->src_encode_end = static_cast<int32_t>(h->win_len) - (h->input_ended ? 8 : 400);
    const int32_t cur_before = e->src_current;
    int rc = 0;
    if (e->src_encode_end > e->src_current) rc = lzfseEncodeBase(e);
    // On -2 the encoder keeps its state, and a later round or call repeats the step once delivery
    // has made room.
    if (rc == 0 && h->input_ended) {
      rc = lzfseEncodeFinish(e);
      if (rc == 0) h->done = 1;
    }
    const uint32_t new_len = static_cast<uint32_t>(e->dst - out);
    if (new_len != h->out_len || e->src_current != cur_before || h->done) moved = 1;
    h->out_len = new_len;
    if (h->win_len >= kHalfBuf && e->src_current > static_cast<int32_t>(kHalfBuf)) {
      // Keeps 262144 bytes before src_current, enough for the largest distance. With a full window
      // and src_current = 1048176, delta is 786032 and win_len falls to 262544.
      const int32_t delta = e->src_current - static_cast<int32_t>(kHistory);
      memmove(win, win + delta, h->win_len - static_cast<uint32_t>(delta));
      h->win_len -= static_cast<uint32_t>(delta);
      lzfseEncodeTranslateState(e, delta);
      // The translation advanced src by delta, but here the bytes themselves moved to the front of
      // the window.
      e->src = win;
      moved = 1;
    }
    // A round without input, output or progress would only repeat itself, so control goes back to
    // the caller.
    if (!moved) break;
  }
  return result;
}

size_t lzfseStreamEncodeStateSize() { return kEncodeStateSize; }

int lzfseStreamDecodeInit(compression_stream* stream, int32_t codec, int mode,
                          const uint16_t* shared, bool small_blocks) {
  void* mem = calloc(1, kDecodeStateSize);
  if (!mem) return -1;
  auto* h = static_cast<DecodeHead*>(mem);
  codec_state_header_set(h, stream_op_decode, codec);
  auto* d = reinterpret_cast<LzfseDecoder*>(static_cast<uint8_t*>(mem) + kDecOff);
  lzfseDecodeInit(d, small_blocks, mode, shared);
  stream->state = mem;
  return 0;
}

int lzfseStreamDecode(compression_stream* stream) {
  uint8_t* base = Base(stream);
  auto* h = reinterpret_cast<DecodeHead*>(base);
  auto* d = reinterpret_cast<LzfseDecoder*>(base + kDecOff);
  uint8_t* win = base + kDecWinOff;
  uint8_t* out = base + kDecOutOff;
  if (h->failed) return -1;
  for (;;) {
    uint32_t moved = stream_fill(stream, win, &h->in_len, kBuf);
    if (h->out_pos >= kHalfBuf) {
      // Undelivered bytes and the last 262144 bytes, which matches may refer to, must both stay.
      // With out_len 900000 and out_pos 600000, from is limited to 600000 and 300000 bytes remain.
      uint32_t from = h->out_len > kHistory ? h->out_len - kHistory : 0;
      if (from > h->out_pos) from = h->out_pos;
      memmove(out, out + from, h->out_len - from);
      h->out_len -= from;
      h->out_pos -= from;
    }
    if (!h->end_of_stream) {
      // Pointers are set anew because both buffers may have moved; the decoder keeps its place
      // inside a block in its own fields.
      d->src = win + h->in_pos;
      d->src_end = win + h->in_len;
      d->dst_begin = out;
      d->dst = out + h->out_len;
      d->dst_end = out + kBuf;
      const int rc = lzfseDecode(d);
      const uint32_t in_pos = static_cast<uint32_t>(d->src - win);
      const uint32_t out_len = static_cast<uint32_t>(d->dst - out);
      if (in_pos != h->in_pos || out_len != h->out_len) moved = 1;
      h->in_pos = in_pos;
      h->out_len = out_len;
      if (rc == -3) {
        h->failed = 1;
        return -1;
      }
      if (rc == 0) {
        h->end_of_stream = 1;
        moved = 1;
      }
      // The decoder wants more input but the window has no free space. Consumed bytes are moved
      // out; if there are none, the block cannot fit in 1 MiB.
      if (rc == -1 && h->in_len == kBuf) {
        if (h->in_pos == 0) {  // a block larger than the whole window
          h->failed = 1;
          return -1;
        }
        memmove(win, win + h->in_pos, h->in_len - h->in_pos);
        h->in_len -= h->in_pos;
        h->in_pos = 0;
        moved = 1;
      }
    }
    moved += stream_deliver(stream, out, &h->out_pos, h->out_len);
    if (h->in_pos >= kHalfBuf) {
      memmove(win, win + h->in_pos, h->in_len - h->in_pos);
      h->in_len -= h->in_pos;
      h->in_pos = 0;
    }
    if (h->end_of_stream && h->out_pos == h->out_len) return 1;
    if (!moved) return 0;
  }
}

size_t lzfseStreamDecodeStateSize() { return kDecodeStateSize; }

int lzfse_stream_init(compression_stream* stream, uint32_t op, int32_t codec, void* op_data) {
  stream_clear_fields(stream);
  const bool small = codec == CODEC_ID_LZFSE_SMALL;
  switch (op) {
    case stream_op_encode:
      return lzfseStreamEncodeInit(stream, codec, 0, nullptr, codec == CODEC_ID_LZFSE_HASH3, small);
    case stream_op_decode:
      return lzfseStreamDecodeInit(stream, codec, 0, nullptr, small);
    case stream_op_collect_stats:
      // The encoder state keeps this pointer, not a copy, so the counters must live as long as the
      // stream is in use.
      if (!op_data) return -1;
      return lzfseStreamEncodeInit(stream, codec, 1, op_data, false, false);
    case stream_op_encode_shared:
      if (!op_data) return -1;
      return lzfseStreamEncodeInit(stream, codec, 2, op_data, false, false);
    case stream_op_decode_shared:
      if (!op_data) return -1;
      return lzfseStreamDecodeInit(stream, codec, 2, static_cast<const uint16_t*>(op_data), false);
    default:
      return -1;
  }
}

int lzfse_stream_process(compression_stream* stream, int flags) {
  auto* h = static_cast<codec_state_header*>(stream->state);
  if (!h) return -1;
  if (h->op == stream_op_encode) return lzfseStreamEncode(stream, flags);
  // Decoding takes no flags: its end comes from the end marker in the data.
  if (h->op == stream_op_decode) return lzfseStreamDecode(stream);
  return -1;
}

int lzfse_stream_end(compression_stream* stream) {
  if (!stream->state) return -1;
  free(stream->state);
  return 0;
}

int lzfse_stream_identify_algorithm(const uint8_t* data) {
  const uint32_t m = Load32(data);
  return m == kMagicEnd || m == kMagicStored || m == kMagicV1;
}

size_t lzfse_stream_get_state_size(uint32_t op) {
  return op == stream_op_encode ? lzfseStreamEncodeStateSize() : lzfseStreamDecodeStateSize();
}

int lzfse_build_shared_dict(void* tables, const void* counts) {
  // counts holds the 360 64-bit counters that a statistics stream fills, and tables receives the
  // 360 frequencies for the two shared operations.
  BuildSharedTables(static_cast<const uint64_t*>(counts), static_cast<uint16_t*>(tables));
  return 0;
}

size_t lzfse_encode_buffer_801(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch) {
  return lzfse_encode_buffer(dst, dst_size, src, src_size, scratch, false, false);
}
size_t lzfse_encode_buffer_881(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch) {
  // Three-byte hashing changes only which matches are found, not the block format.
  return lzfse_encode_buffer(dst, dst_size, src, src_size, scratch, true, false);
}
size_t lzfse_encode_buffer_891(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch) {
  return lzfse_encode_buffer(dst, dst_size, src, src_size, scratch, false, true);
}
size_t lzfse_decode_buffer_801(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch) {
  return lzfse_decode_buffer(dst, dst_size, src, src_size, scratch, false);
}
size_t lzfse_decode_buffer_891(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch) {
  // The small decoder has a literal capacity of 15000, the limit the small-block encoder keeps.
  return lzfse_decode_buffer(dst, dst_size, src, src_size, scratch, true);
}

}  // namespace orv_codec
