// LZVN stream coder (see lzvn_stream.h).
#include "update/archive/codec/lzvn_stream.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "update/archive/codec/codec_bytes.h"
#include "update/archive/codec/codec_table.h"
#include "update/archive/codec/lzvn_decode.h"
#include "update/archive/codec/lzvn_encode.h"
#include "update/archive/codec/stream_io.h"

namespace orv_codec {
namespace {

// Runs the LZVN encoder and decoder piece by piece, each with an input window and an output buffer
// in a heap state. A call loops over taking input, coding, delivering output and sliding the
// buffers until a round moves nothing or the stream ends. It returns 1 once the end-of-stream
// opcode is handled and all output delivered, 0 to be called again, and -1 on failure. Init picks
// the direction, and later calls dispatch on the op kept in the state.
constexpr uint32_t kWindow = 262144;
constexpr uint32_t kHalf = 131072;
constexpr int32_t kHistory = 65536;
constexpr uint8_t kPrefix[4] = {0x0E, 0x16, 0x16, 0x0E};

struct EncoderState {
  // First in both states, so the op can be read before the state's type is known.
  codec_state_header h;
  uint8_t finalize = 0;
  uint8_t input_ended = 0;
  uint8_t table_ready = 0;
  uint8_t done = 0;
  uint8_t failed = 0;
  uint32_t win_len = 0;  // bytes in the window
  uint32_t out_pos = 0;  // next output byte for the caller
  uint64_t total_in = 0;
  LzvnEncoder enc;
  LzvnBucket table[kLzvnHashBuckets];
  uint8_t window[kWindow];
  uint8_t out[kWindow];
};

struct DecoderState {
  codec_state_header h;
  uint8_t input_ended = 0;
  uint8_t failed = 0;
  uint32_t in_pos = 0;
  uint32_t in_len = 0;
  uint32_t out_pos = 0;  // next output byte for the caller
  LzvnDecoder dec;
  uint8_t window[kWindow];
  uint8_t out[kWindow];
};

}  // namespace

int lzvnStreamEncodeInit(compression_stream* stream, int32_t codec) {
  auto* s = new (std::nothrow) EncoderState();
  if (!s) return -1;
  codec_state_header_set(s, stream_op_encode, codec);
  // These four no-operation opcodes mark the stream for lzvn_stream_identify_algorithm; a decoder
  // passes over them.
  memcpy(s->out, kPrefix, 4);
  s->enc.table = s->table;
  s->enc.src = s->window;
  s->enc.dst_begin = s->out;
  s->enc.dst = s->out + 4;
  s->enc.dst_end = s->out + kWindow;
  stream->state = s;
  return 0;
}

int lzvnStreamEncode(compression_stream* stream, int flags) {
  auto* s = static_cast<EncoderState*>(stream->state);
  if (s->failed) return -1;
  if (flags & COMPRESSION_STREAM_FINALIZE) s->finalize = 1;
  LzvnEncoder& e = s->enc;
  for (;;) {
    uint32_t out_len = static_cast<uint32_t>(e.dst - s->out);
    uint32_t moved = stream_deliver(stream, s->out, &s->out_pos, out_len);
    // The encoder never reads its output back, so all delivered bytes can go; the decoder below
    // must keep 65536 of them.
    if (s->out_pos >= kHalf) {
      memmove(s->out, s->out + s->out_pos, out_len - s->out_pos);
      e.dst -= s->out_pos;
      s->out_pos = 0;
    }
    if (s->done) return s->out_pos == static_cast<uint32_t>(e.dst - s->out) ? 1 : 0;

    uint32_t taken = stream_fill(stream, s->window, &s->win_len, kWindow);
    s->total_in += taken;
    moved += taken;
    if (s->finalize && stream->src_size == 0) s->input_ended = 1;
    // The table reset below loads a 4-byte word, so nothing starts before 4 bytes are in; a stream
    // that ends with fewer is an error.
    if (s->total_in < 4) {
      if (s->input_ended) {
        s->failed = 1;
        return -1;
      }
      return 0;
    }
    if (!s->table_ready) {
      lzvnTableReset(s->table, 0, Load32(s->window));
      s->table_ready = 1;
    }
    e.src_end = static_cast<int32_t>(s->win_len);
    // While more input may come, the last 400 bytes are held back so that matches can be extended
    // over them. With 100 bytes buffered the end is -300 and nothing is parsed; once input has
    // ended it is 92.
    const int32_t parse_end = static_cast<int32_t>(s->win_len) - (s->input_ended ? 8 : 400);
    const uint8_t* before = e.dst;
    const int32_t cur_before = e.src_current;
    bool parsed = true;
    if (parse_end > e.src_current) {
      e.src_current_end = parse_end;
      parsed = lzvnEncode(&e) != 0;
    }
    if (parsed && s->input_ended) {
      // When the tail does not fit, done stays 0 and a later round continues from the updated
      // src_literal after output has drained.
      if (lzvnEncodeTail(&e, true)) s->done = 1;
    }
    if (e.dst != before || e.src_current != cur_before || s->done) moved = 1;

    // Drop history the parse no longer needs from the window's front.
    if (s->win_len >= kHalf && e.src_current - kHistory >= kHistory) {
      // A parse position of 200000 gives a delta of 134464 and lands on 65536, enough history for
      // any 16-bit distance.
      int32_t delta = e.src_current - kHistory;
      if (e.src_literal < delta) delta = e.src_literal;  // pending literals and match stay
      if (delta > 0) {
        memmove(s->window, s->window + delta, s->win_len - static_cast<uint32_t>(delta));
        s->win_len -= static_cast<uint32_t>(delta);
        lzvnEncodeTranslate(&e, delta);
        e.src = s->window;  // the data moved, not the window
        // Repeated slides would drive old positions towards integer overflow. At -65536 an entry
        // is still too far from any position to pass the distance check.
        for (size_t b = 0; b < kLzvnHashBuckets; ++b)
          for (int k = 0; k < 4; ++k)
            if (s->table[b].pos[k] < -kHistory) s->table[b].pos[k] = -kHistory;
        moved = 1;
      }
    }
    if (!moved) return 0;
  }
}

int lzvnStreamDecodeInit(compression_stream* stream, int32_t codec) {
  auto* s = new (std::nothrow) DecoderState();
  if (!s) return -1;
  codec_state_header_set(s, stream_op_decode, codec);
  s->dec.dst_begin = s->out;
  s->dec.dst = s->out;
  s->dec.dst_end = s->out + kWindow;
  stream->state = s;
  return 0;
}

int lzvnStreamDecode(compression_stream* stream, int flags) {
  auto* s = static_cast<DecoderState*>(stream->state);
  if (s->failed) return -1;
  LzvnDecoder& d = s->dec;
  for (;;) {
    uint32_t moved = stream_fill(stream, s->window, &s->in_len, kWindow);
    if ((flags & COMPRESSION_STREAM_FINALIZE) && stream->src_size == 0) s->input_ended = 1;
    if (!d.end_of_stream) {
      d.src = s->window + s->in_pos;
      d.src_end = s->window + s->in_len;
      const uint8_t* out_before = d.dst;
      if (lzvnDecode(&d) < 0) {
        s->failed = 1;
        return -1;
      }
      uint32_t used = static_cast<uint32_t>(d.src - (s->window + s->in_pos));
      s->in_pos += used;
      if (used || d.dst != out_before) moved = 1;
    }
    uint32_t written = static_cast<uint32_t>(d.dst - s->out);
    moved += stream_deliver(stream, s->out, &s->out_pos, written);
    if (s->out_pos >= kHalf) {
      uint32_t from = written > static_cast<uint32_t>(kHistory) ? written - kHistory : 0;
      // Undelivered bytes must stay, as must the last 65536, which later matches may copy from.
      // With 200000 written and 150000 delivered, 134464 bytes go, leaving 65536 written and 15536
      // delivered.
      if (from > s->out_pos) from = s->out_pos;
      memmove(s->out, s->out + from, written - from);
      d.dst -= from;
      s->out_pos -= from;
    }
    if (s->in_pos >= kHalf) {
      // Decoded input is not needed again: a split opcode lives on in the decoder's counts, and
      // src is set anew from in_pos each round.
      memmove(s->window, s->window + s->in_pos, s->in_len - s->in_pos);
      s->in_len -= s->in_pos;
      s->in_pos = 0;
    }
    written = static_cast<uint32_t>(d.dst - s->out);
    if (d.end_of_stream && s->out_pos == written) return 1;
    if (!moved) {
      // Input finalized and used up before the end of the stream: truncated data.
      if (!d.end_of_stream && s->input_ended && s->in_pos == s->in_len && s->out_pos == written) {
        s->failed = 1;
        return -1;
      }
      return 0;
    }
  }
}

int lzvn_stream_init(compression_stream* stream, uint32_t op, int32_t codec, void*) {
  stream_clear_fields(stream);
  if (op == stream_op_encode) return lzvnStreamEncodeInit(stream, codec);
  if (op == stream_op_decode) return lzvnStreamDecodeInit(stream, codec);
  return -1;
}

int lzvn_stream_process(compression_stream* stream, int flags) {
  auto* h = static_cast<codec_state_header*>(stream->state);
  if (!h) return -1;
  if (h->op == stream_op_encode) return lzvnStreamEncode(stream, flags);
  if (h->op == stream_op_decode) return lzvnStreamDecode(stream, flags);
  return -1;
}

int lzvn_stream_end(compression_stream* stream) {
  auto* h = static_cast<codec_state_header*>(stream->state);
  if (!h) return -1;
  // The two states are different types, and each must be deleted as the type it was allocated as.
  if (h->op == stream_op_encode)
    delete static_cast<EncoderState*>(stream->state);
  else
    delete static_cast<DecoderState*>(stream->state);
  return 0;
}

// The one-shot encoder writes no such prefix, so its output is not recognised here.
int lzvn_stream_identify_algorithm(const uint8_t* data) { return memcmp(data, kPrefix, 4) == 0; }

}  // namespace orv_codec
