// LZFSE encoder: match search, block assembly and the "bvx" block writer (identifiers 0x801,
// 0x881 with 3-byte hashing, 0x891 with small blocks).
//
// Match search (lzfseEncodeBase): a table of 16384 buckets of four {position, 4-byte word}
// entries, most recent first; candidates within 262139 bytes that agree in 4 bytes are
// measured (longest wins), else the first agreeing in 3 bytes gives a match of 3. Matches are
// capped at 235900 bytes and extended backwards. One match is kept pending; a match of 40 bytes
// or more is pushed at once. Positions are signed 32-bit offsets from `src`.
//
// Blocks: pushed matches become (L, M, D) records (L <= 315, M <= 2359) with their literals;
// a block holds at most 10000 records and 40000 literals (3750 and 15000 with small blocks),
// and is written as "bvx2" when a push finds it full (lzfseEncodeMatches). Frequencies are the
// block's counts normalised to each alphabet's state count. Modes: 0 normal; 1 collect
// statistics (each block's counts are added to the caller's 360 64-bit counters and nothing
// is written); 2 shared tables (the caller's 360 frequencies are used and the header carries
// none; a block that uses a symbol the shared table gives no state falls back to its own
// tables).
//
// Results: 0, or -2 when the output (or, for a push, the block) is full; on -2 nothing of the
// failed step is kept, so the same call can be repeated once there is room.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/lzfse_tables.h"

namespace orv_codec {

constexpr size_t kLzfseEncodeScratchSize = 684356;
constexpr size_t kLzfseHashBuckets = 16384;
constexpr int32_t kLzfseEmptyPos = -1048556;
constexpr uint32_t kLzfseMaxMatch = 235900;

struct LzfseBucket {
  int32_t pos[4];
  uint32_t value[4];
};

struct LzfseMatch {
  int32_t pos = 0;
  int32_t ref = 0;
  int32_t length = 0;  // 0: none
};

struct LzfseEncoder {
  const uint8_t* src;
  int32_t src_end;         // end of the input (positions)
  int32_t src_encode_end;  // the search stops before this position
  int32_t src_current;
  int32_t src_literal;  // start of the literals not yet in a record
  LzfseMatch pending;
  uint32_t n_matches;
  uint32_t n_literals;
  uint32_t max_matches;
  uint32_t max_literals;
  int32_t mode;  // 0 normal, 1 collect statistics, 2 shared tables
  int32_t three_byte_hash;
  int32_t sorted_normalization;  // see LzfseEncodeParams
  void* op_data;
  uint8_t* dst;
  uint8_t* dst_begin;
  uint8_t* dst_end;
  LzfseBucket table[kLzfseHashBuckets];
  uint16_t l_values[kMatchesPerBlock];
  uint16_t m_values[kMatchesPerBlock];
  uint32_t d_values[kMatchesPerBlock];
  uint8_t literals[kLiteralsPerBlock + 64];
};
static_assert(sizeof(LzfseEncoder) <= kLzfseEncodeScratchSize);

// Resets the state (table, block, pending match) for input [src, src + src_size) and output
// [dst, dst_end); the encode end is src_size - 8.
void lzfseEncodeInitState(LzfseEncoder* s, const uint8_t* src, int32_t src_size, uint8_t* dst,
                          uint8_t* dst_end, bool three_byte_hash, bool small_blocks, int mode,
                          void* op_data);
int lzfseEncodeBase(LzfseEncoder* s);
int lzfseEncodeFinish(LzfseEncoder* s);
void lzfseEncodeTranslateState(LzfseEncoder* s, int32_t delta);

int lzfsePushMatch(LzfseEncoder* s, const LzfseMatch& m);
int lzfseBackendMatch(LzfseEncoder* s, const LzfseMatch& m);
int lzfseEncodeMatches(LzfseEncoder* s);

// Choices of the one-shot encoder. The codec interface uses the defaults (with the hash and
// block-size choices of its identifiers); the block compressor of "pbz" streams uses
// lzvn_below_4096 = false (every input of 8 bytes or more becomes LZFSE blocks) and
// sorted_normalization = true (each alphabet's counts are sorted by the 64-bit key
// count << 32 | symbol, and states are handed out from the rarest symbol up, each its share
// of the states still free, rounded, at least 1, the commonest taking the rest).
struct LzfseEncodeParams {
  bool three_byte_hash = false;
  bool small_blocks = false;
  bool lzvn_below_4096 = true;
  bool sorted_normalization = false;
};

// One-shot encoder with explicit choices: bytes written or 0.
size_t lzfseEncodeBufferWith(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                             void* scratch, const LzfseEncodeParams& params,
                             size_t window_threshold = 0x7FFFFFFEu);

// One-shot encoder: bytes written or 0. `scratch` holds kLzfseEncodeScratchSize bytes. Inputs
// above `window_threshold` bytes (0x7FFFFFFE in the interface) are encoded through a moving
// window.
size_t lzfse_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           void* scratch, bool three_byte_hash, bool small_blocks);
size_t lzfseEncodeBufferWindowed(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                                 void* scratch, bool three_byte_hash, bool small_blocks,
                                 size_t window_threshold);
size_t lzfse_encode_scratch_size();

}  // namespace orv_codec
