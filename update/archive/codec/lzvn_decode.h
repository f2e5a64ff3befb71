// LZVN decoder: the byte-oriented opcode format of identifier 0x900 and of "bvxn" blocks.
//
// Opcodes carry literal counts (L), match lengths (M) and distances (D): small-distance (11-bit
// D), medium-distance (14-bit D, M up to 34), large-distance (16-bit D), previous-distance,
// literal-only and match-only forms, two no-operation bytes (0x0E, 0x16) and the end-of-stream
// opcode 0x06 followed by seven bytes. 0x1E, 0x26, 0x2E, 0x36, 0x3E, 0x70-0x7F and 0xD0-0xDF
// are invalid.
//
// lzvnDecode is resumable: it decodes until input or output runs out, the end-of-stream opcode
// is taken (only when all 8 of its bytes are present) or an invalid opcode is met. An opcode is
// taken only when its header bytes are all present; its literals and match may then be split
// over calls (the unfinished counts stay in the state). Every distance is checked against the
// output written since `dst_begin` before anything of its opcode is consumed, so an invalid
// opcode (or a distance of 0 or reaching before `dst_begin`) leaves the state unchanged and
// returns -1. The decoder never reads at or past `src_end` (plus `eos_slack` for the
// end-of-stream opcode) nor writes at or past `dst_end`.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orv_codec {

struct LzvnDecoder {
  const uint8_t* src = nullptr;
  const uint8_t* src_end = nullptr;
  uint8_t* dst = nullptr;
  uint8_t* dst_begin = nullptr;
  uint8_t* dst_end = nullptr;
  uint32_t L = 0;          // literals of the current opcode still to copy
  uint32_t M = 0;          // match bytes of the current opcode still to copy
  uint32_t D = 0;          // distance of the current (and previous) match, 0 before any
  uint32_t eos_slack = 0;  // bytes past src_end the end-of-stream opcode may occupy
  int end_of_stream = 0;
};

// 0: stopped because input or output ran out, or at the end-of-stream opcode (end_of_stream
// set); -1: invalid opcode or distance (state unchanged).
int lzvnDecode(LzvnDecoder* s);

// One-shot decoder. Both sizes must be at least 8. The last 8 source bytes are a margin every
// opcode but the end-of-stream opcode must stay before. Returns the bytes written at the
// end-of-stream opcode, dst_size as soon as the destination is full, 0 on malformed or
// truncated data.
size_t lzvn_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size);
// The same with the interface's signature (LZVN decoding takes no scratch).
size_t lzvn_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch);
size_t lzvn_decode_scratch_size();

}  // namespace orv_codec
