// LZVN encoder: greedy parse with one pending match, and the opcode writer.
//
// The encoder works on positions: signed 32-bit offsets from `src`. It hashes the low 3 bytes
// of the word at each position into a table of 16384 buckets of four {position, word} entries,
// most recent first; candidates are the bucket entries within 65535 bytes and the previous
// distance. Matches are extended forwards (never past `src_end` - 4) and backwards (never
// before the pending literals nor before `src_begin`). The gain of a match is its length less 2
// (distance below 1536), less 3 (longer distance) or less 1 (previous distance).
//
// Output: emitMatch writes the pending literals (271-byte large literal opcodes while more than
// 15 remain, a small literal opcode for 4..15) and the match opcode, which carries the last 0..3
// literals, and match-only opcodes for the rest of the length. Literal runs must end at least
// 10 bytes and match opcodes 8 bytes before `dst_end`; an emit that does not fit writes
// nothing and returns 0, and lzvnEncode stops there, leaving `src_current` at the position to
// resume from (everything before `src_literal` is in the output).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orv_codec {

constexpr size_t kLzvnHashBuckets = 16384;
constexpr size_t kLzvnEncodeScratchSize = 524288;

struct LzvnBucket {
  int32_t pos[4];
  uint32_t value[4];
};
static_assert(sizeof(LzvnBucket) * kLzvnHashBuckets == kLzvnEncodeScratchSize);

struct LzvnMatch {
  int32_t start = 0;
  int32_t end = 0;  // 0: no match
  uint32_t distance = 0;
  int32_t length = 0;
  int32_t K = 0;
};

struct LzvnEncoder {
  const uint8_t* src = nullptr;
  int32_t src_begin = 0;        // first valid position
  int32_t src_end = 0;          // end of the usable input
  int32_t src_current = 0;      // next position to parse
  int32_t src_current_end = 0;  // parse stops before this position
  int32_t src_literal = 0;      // start of the literals not yet written
  LzvnMatch pending;
  uint32_t d_prev = 0;
  uint8_t* dst = nullptr;
  uint8_t* dst_begin = nullptr;
  uint8_t* dst_end = nullptr;
  LzvnBucket* table = nullptr;
};

// Sets every table entry to {pos, value}.
void lzvnTableReset(LzvnBucket* table, int32_t pos, uint32_t value);

// Parses positions src_current .. src_current_end - 1. Returns 1 when the range was parsed, 0
// when the output filled up (src_current tells where to resume).
int lzvnEncode(LzvnEncoder* s);

// Writes the literals before `m` and `m` itself; 0 (nothing written) when out of space.
int emitMatch(LzvnEncoder* s, const LzvnMatch& m);

// After the parse: writes the pending match, the literals up to src_end and, when
// `end_of_stream`, the 8-byte end-of-stream opcode. 0 when it did not fit (the part that
// fitted is written and src_literal tells how far).
int lzvnEncodeTail(LzvnEncoder* s, bool end_of_stream);

// Moves positions down by `delta` (the caller moved the input window by that much).
void lzvnEncodeTranslate(LzvnEncoder* s, int32_t delta);

// One-shot encoders. Both sizes must be at least 8. `scratch` holds kLzvnEncodeScratchSize
// bytes. lzvn_encode_partial returns the bytes written and sets *consumed to the input bytes
// they cover (the end-of-stream opcode is written only when all input was); lzvn_encode_buffer
// returns 0 unless all input was encoded.
size_t lzvn_encode_partial(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           size_t* consumed, void* scratch);
size_t lzvn_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch);
size_t lzvn_encode_scratch_size();

}  // namespace orv_codec
