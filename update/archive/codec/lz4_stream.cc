// LZ4 stream coder (0x100, "bv4" framing): a state machine over 64 KiB blocks whose matches may
// reach 65535 bytes back into the previous block through a 64 KiB history area.
#include <stdlib.h>
#include <string.h>

#include "update/archive/codec/codec_bytes.h"
#include "update/archive/codec/codec_table.h"
#include "update/archive/codec/lz4_codec.h"
#include "update/archive/codec/stream_io.h"

namespace orv_codec {
namespace {

// Turns a caller's bytes into framed blocks or back, resuming at whatever byte the previous call
// stopped. Init allocates one state and picks its starting step; process then loops over the
// encoder's or the decoder's switch until input or output room runs out, the end marker is passed,
// or the machine enters kError, which is final. The two directions share the header words,
// progress counters and buffers of that state. Both slide finished uncompressed bytes, stored
// blocks included, into the history, so a match offset means the same on either side.
constexpr uint32_t kSlack = 128;
// Twice the block size plus 128. LZ4 adds about one byte per 255 literals, so even a 65536-byte
// block that does not compress fits.
constexpr uint32_t kPayloadCap = 131200;
// The 96 bytes the fast decoder may touch past its ends then reach only 64 bytes past the real
// ones, within kSlack.
constexpr uint32_t kFastStop = 32;

// The encoder cycles through kFill, kHeader, kPayload or kStored, and kNext; the decoder through
// kDecHeader, kDecPayload or kFill, and kOutput.
enum : uint32_t {
  kFill = 0,  // encoder: gather a block; decoder: gather a stored block
  kHeader = 1,
  kPayload = 2,
  kStored = 3,
  kNext = 4,
  kDecHeader = 5,
  kDecPayload = 6,
  kOutput = 7,
  kEnd = 8,
  kError = 9,
};

struct lz4_state {
  codec_state_header h;
  uint32_t machine;
  uint32_t has_history;
  uint32_t hdr[3];  // magic, first size, second size
  // Header bytes already sent or received, so a header may be split across calls at any byte.
  uint32_t hdr_moved;
  uint32_t hdr_len;
  uint32_t block_done, block_len;
  uint32_t payload_done, payload_len;
  // Must stay directly before `block`: matches run from one into the other as a single address
  // range.
  uint8_t history[kLz4BlockSize];
  uint8_t block[kLz4BlockSize + kSlack];
  uint8_t payload[kPayloadCap];
  lz4_hash_entry table[kLz4HashEntries];
};
static_assert(sizeof(lz4_state) == kLz4StreamStateSize);

void set_header(lz4_state* st, uint32_t magic, uint32_t a, uint32_t b) {
  st->hdr[0] = magic;
  st->hdr[1] = a;
  st->hdr[2] = b;
  st->hdr_len = magic == kLz4MagicBlock ? 12 : magic == kLz4MagicStored ? 8 : 4;
  st->hdr_moved = 0;
  st->machine = kHeader;
}

void header_bytes(const lz4_state* st, uint8_t out[12]) {
  for (int w = 0; w < 3; ++w) StoreLe32(out + 4 * w, st->hdr[w]);
}

// Moves the block just coded into the history area and rebases the table positions to it.
void push_history(lz4_state* st, uint32_t len) {
  memmove(st->history, st->history + len, kLz4BlockSize - len);
  memcpy(st->history + kLz4BlockSize - len, st->block, len);
  // Positions of the block were relative to the block (first block) or to the history area.
  const bool rel_history = st->has_history != 0;
  // With a first block of 1000 bytes, position 10 becomes 64546. Later, with 65536 bytes pushed,
  // position 70000 becomes 4464, and anything below 65536 has left the history. Empty entries are
  // skipped because shifting would make them look like real positions.
  for (size_t i = 0; i < kLz4HashEntries; ++i) {
    lz4_hash_entry& e = st->table[i];
    if (e.pos == kLz4EmptyPos) continue;
    if (rel_history) {
      if (e.pos < len) {
        e = {kLz4EmptyPos, 0};
      } else {
        e.pos -= len;
      }
    } else {
      e.pos += kLz4BlockSize - len;
    }
  }
  st->has_history = 1;
}

int encode_process(compression_stream* s, lz4_state* st, int flags) {
  const bool finalize = flags != 0;
  for (;;) {
    switch (st->machine) {
      case kFill: {
        stream_fill(s, st->block, &st->block_len, kLz4BlockSize);
        if (st->block_len < kLz4BlockSize && !finalize) return 0;
        // Reached only when finalizing before any input, since kNext returns here only with input
        // waiting.
        if (st->block_len == 0) {  // empty stream: only the end marker
          set_header(st, kLz4MagicEnd, 0, 0);
          break;
        }
        uint8_t* out = st->payload;
        const uint8_t* in = st->block;
        const uint8_t* base = st->has_history ? st->history : st->block;
        lz4_encode_2gb(&out, kPayloadCap, &in, base, st->block_len, st->table, 0);
        const uint32_t produced = static_cast<uint32_t>(out - st->payload);
        // Stored when the encoder stopped early or saved nothing: 1000 bytes that code to 1000 or
        // more go out raw. The table entries stay valid, as the same bytes enter the history.
        if (in != st->block + st->block_len || produced >= st->block_len) {
          set_header(st, kLz4MagicStored, st->block_len, 0);
        } else {
          set_header(st, kLz4MagicBlock, st->block_len, produced);
          st->payload_len = produced;
          st->payload_done = 0;
        }
        st->block_done = 0;
        break;
      }
      case kHeader: {
        uint8_t hb[12];
        header_bytes(st, hb);
        stream_deliver(s, hb, &st->hdr_moved, st->hdr_len);
        if (st->hdr_moved < st->hdr_len) return 0;
        st->machine = st->hdr[0] == kLz4MagicStored  ? kStored
                      : st->hdr[0] == kLz4MagicBlock ? kPayload
                                                     : kEnd;
        break;
      }
      case kPayload:
        stream_deliver(s, st->payload, &st->payload_done, st->payload_len);
        if (st->payload_done < st->payload_len) return 0;
        st->machine = kNext;
        break;
      case kStored:
        stream_deliver(s, st->block, &st->block_done, st->block_len);
        if (st->block_done < st->block_len) return 0;
        st->machine = kNext;
        break;
      case kNext:
        // The history moves only once more input is there, so a block that fills exactly at the
        // end of the data is followed by the end marker and not by an empty block.
        if (s->src_size > 0) {
          push_history(st, st->block_len);
          st->block_len = 0;
          st->machine = kFill;
          break;
        }
        if (!finalize) return 0;
        set_header(st, kLz4MagicEnd, 0, 0);
        break;
      case kEnd:
        if (s->src_size > 0) {
          st->machine = kError;
          return -1;
        }
        return 1;
      default:
        st->machine = kError;
        return -1;
    }
  }
}

int decode_process(compression_stream* s, lz4_state* st) {
  for (;;) {
    switch (st->machine) {
      case kDecHeader: {
        uint8_t hb[12];
        header_bytes(st, hb);
        // The magic comes first because it decides the header length. The partial bytes live in
        // `hdr` between calls and are unpacked and repacked around each fill.
        const uint32_t want = st->hdr_moved < 4 ? 4 : st->hdr_len;
        stream_fill(s, hb, &st->hdr_moved, want);
        for (int w = 0; w < 3; ++w) st->hdr[w] = LoadLe32(hb + 4 * w);
        if (st->hdr_moved < 4) return 0;
        // True only in the pass that completes the magic; a later pass waiting for size words has
        // `want` at 8 or 12.
        if (st->hdr_moved == 4 && want == 4) {
          const uint32_t m = st->hdr[0];
          if (m == kLz4MagicBlock) {
            st->hdr_len = 12;
          } else if (m == kLz4MagicStored) {
            st->hdr_len = 8;
          } else if (m == kLz4MagicEnd) {
            st->hdr_len = 4;
          } else {
            st->machine = kError;
            return -1;
          }
          if (st->hdr_len > 4) break;  // gather the size words
        }
        if (st->hdr_moved < st->hdr_len) return 0;
        st->hdr_moved = 0;
        if (st->hdr[0] == kLz4MagicBlock) {
          // These limits keep the fills and the decode inside the buffers, with the slack still
          // free behind them.
          if (st->hdr[1] > kLz4BlockSize || st->hdr[2] > kLz4BlockSize) {
            st->machine = kError;
            return -1;
          }
          st->payload_len = st->hdr[2];
          st->payload_done = 0;
          st->machine = kDecPayload;
        } else if (st->hdr[0] == kLz4MagicStored) {
          if (st->hdr[1] > kLz4BlockSize) {
            st->machine = kError;
            return -1;
          }
          st->block_len = st->hdr[1];
          st->block_done = 0;
          st->machine = kFill;
        } else {
          st->machine = kEnd;
        }
        break;
      }
      case kDecPayload: {
        stream_fill(s, st->payload, &st->payload_done, st->payload_len);
        if (st->payload_done < st->payload_len) return 0;
        // A block must decode to exactly its declared size and use exactly its payload.
        const uint32_t usize = st->hdr[1];
        // Both decoders advance the same `d` and `p`, so the careful one resumes where the fast
        // one stopped. It does the whole block when either size is 32 or less, as the shortened
        // ends would then leave the fast one no room.
        uint8_t* d = st->block;
        uint8_t* const dst_end = st->block + usize;
        const uint8_t* p = st->payload;
        const uint8_t* const p_end = st->payload + st->payload_len;
        // The fast decoder stops 32 bytes short of the real ends; the slack after the block
        // and payload buffers takes its over-writes and over-reads.
        if ((usize > kFastStop && st->payload_len > kFastStop &&
             lz4_decode_asm(&d, st->history, dst_end - kFastStop, &p, p_end - kFastStop) != 0) ||
            lz4_decode(&d, st->history, dst_end, &p, p_end) != 0 || d != dst_end || p != p_end) {
          st->machine = kError;
          return -1;
        }
        st->block_len = usize;
        st->block_done = 0;
        st->machine = kOutput;
        break;
      }
      case kFill:
        stream_fill(s, st->block, &st->block_done, st->block_len);
        if (st->block_done < st->block_len) return 0;
        st->block_done = 0;
        st->machine = kOutput;
        break;
      // After a 1000-byte block, the history holds its own last 64536 bytes followed by those
      // 1000.
      case kOutput:
        stream_deliver(s, st->block, &st->block_done, st->block_len);
        if (st->block_done < st->block_len) return 0;
        // The history area and the block buffer are adjacent: keep the last 64 KiB of both.
        memmove(st->history, st->history + st->block_len, kLz4BlockSize);
        st->machine = kDecHeader;
        break;
      case kEnd:
        return 1;
      default:
        st->machine = kError;
        return -1;
    }
  }
}

}  // namespace

int lz4_stream_init(compression_stream* stream, uint32_t op) {
  if (op > 1) return -1;
  // The decoder relies on the zeroed history: in the first block, an offset of 5 after 4 literals
  // reads a zero byte instead of failing.
  auto* st = static_cast<lz4_state*>(calloc(1, sizeof(lz4_state)));
  if (!st) return -1;
  codec_state_header_set(st, op, CODEC_ID_LZ4);
  if (op == stream_op_encode) {
    st->machine = kFill;
    // A zeroed entry would claim that the word 0 was seen at position 0, so the table needs its
    // explicit empty marks.
    lz4_hash_reset(st->table);
  } else {
    st->machine = kDecHeader;
  }
  stream->state = st;
  return 0;
}

// Returns 1 once the end marker has been handled, 0 when more input or room is needed, and -1 on
// error. The decoder ignores `flags`, so truncated data yields 0 and the caller must notice that 1
// never came.
int lz4_stream_process(compression_stream* stream, int flags) {
  auto* st = static_cast<lz4_state*>(stream->state);
  if (st->h.op > 1 || st->machine == kError) return -1;
  return st->h.op == stream_op_encode ? encode_process(stream, st, flags)
                                      : decode_process(stream, st);
}

int lz4_stream_end(compression_stream* stream) {
  free(stream->state);
  return 0;
}

// Needs four readable bytes at `data`.
int lz4_stream_identify_algorithm(const uint8_t* data) {
  return memcmp(data, "bv4$", 4) == 0 || memcmp(data, "bv4-", 4) == 0 ||
         memcmp(data, "bv41", 4) == 0;
}

size_t lz4_stream_get_state_size(uint32_t) { return kLz4StreamStateSize; }

}  // namespace orv_codec
