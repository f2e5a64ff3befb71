// LZFSE decoder for the "bvx" block framing (identifiers 0x801, 0x881, 0x891).
//
// Blocks: "bvx-" {size} stored bytes; "bvxn" {uncompressed size, payload size} LZVN opcodes
// producing exactly the uncompressed size; "bvx1" (772-byte header with plain fields) and
// "bvx2" (32-byte header plus the frequency tables in a variable-length code) compressed
// blocks: the literals coded with four interleaved tANS states, then the (L, M, D) records
// with three states, both read backwards; "bvx$" ends the data.
//
// The decoder is resumable: lzfseDecode returns 0 at "bvx$", -1 when it needs more input, -2
// when the output is full, -3 for malformed data. It continues where it stopped on the next
// call (between blocks, inside a stored or LZVN block, or inside an (L, M, D) record). A
// compressed block is decoded only once it lies whole in the input; its literals are decoded
// into the state's literal buffer first. Matches may reach back to `dst_begin`; nothing is read
// outside [src, src_end) or written outside [dst, dst_end).
//
// In mode 2 (shared tables), a version-2 block whose header is only the fixed 32 bytes takes
// its 360 frequencies from the caller's table `shared`.
//
// The decoder state is exactly the one-shot scratch: 47344 bytes (literal capacity 40000) or
// 22344 bytes with small blocks (capacity 15000).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/lzfse_tables.h"

namespace orv_codec {

constexpr size_t kLzfseDecodeScratchSize = 47344;
constexpr size_t kLzfseSmallDecodeScratchSize = 22344;
constexpr size_t kLzfseLiteralSlack = 64;

enum LzfseBlockKind : uint8_t { kBlockNone, kBlockStored, kBlockLzvn, kBlockCompressed };

struct LzfseDecoder {
  const uint8_t* src;
  const uint8_t* src_end;
  uint8_t* dst;
  uint8_t* dst_begin;
  uint8_t* dst_end;
  const uint16_t* shared;  // mode 2: the caller's 360 frequencies
  uint32_t literal_capacity;
  uint8_t end_of_stream;
  uint8_t block_kind;
  uint8_t mode;  // 0 plain, 2 shared tables
  uint8_t pad;
  union {
    struct {
      uint32_t remaining;
    } stored;
    struct {
      uint32_t n_raw;      // uncompressed bytes still to produce
      uint32_t n_payload;  // payload bytes still to read
      uint32_t L, M, D;
      uint32_t end_of_stream;
    } lzvn;
    struct {
      uint64_t accum;  // (L, M, D) bit reader
      int32_t nbits;
      uint32_t lmd_pos;     // reader position, offset from src (the block start)
      uint32_t block_size;  // header plus both payloads
      uint32_t n_matches;   // records still to read
      uint32_t L, M, D;     // unfinished part of the current record
      uint32_t d_prev;
      uint32_t lit_pos;    // next literal in the literal buffer
      uint32_t lit_count;  // literals decoded into the buffer
      uint16_t l_state, m_state, d_state;
    } comp;
  };
  FseDecoderEntry lit_table[kLitStates];
  FseValueDecoderEntry l_table[kLStates];
  FseValueDecoderEntry m_table[kMStates];
  FseValueDecoderEntry d_table[kDStates];
  // The literal buffer (literal_capacity + 64 bytes) follows the structure.
  uint8_t* literals() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(LzfseDecoder) + kLiteralsPerBlock + kLzfseLiteralSlack <=
              kLzfseDecodeScratchSize);
static_assert(sizeof(LzfseDecoder) + kSmallLiteralsPerBlock + kLzfseLiteralSlack <=
              kLzfseSmallDecodeScratchSize);

// Prepares a zeroed state: literal capacity 40000 or 15000, mode 0 or 2.
void lzfseDecodeInit(LzfseDecoder* s, bool small_blocks, int mode, const uint16_t* shared);

int lzfseDecode(LzfseDecoder* s);

// The two inner loops of a compressed block: 0 or -3 (and -2 for lzfse_decode_lmd).
int lzfse_decode_literals(LzfseDecoder* s, const uint8_t* block, const uint8_t* payload_end,
                          int32_t literal_bits, const uint16_t* states, uint32_t n_literals);
int lzfse_decode_lmd(LzfseDecoder* s);

// One-shot: bytes written, the destination size when the output was cut off, 0 on failure.
size_t lzfse_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                           void* scratch, bool small_blocks);
size_t lzfse_decode_scratch_size();
size_t lzfse_small_blocks_decode_scratch_size();

}  // namespace orv_codec
