// LZ4 codec of the codec library: identifier 0x100 (LZ4 blocks in "bv4" block framing, one-shot
// and incremental) and 0x101 (plain LZ4 block data, one-shot only).
//
// Framing, all header words little-endian 32-bit: "bv41" {uncompressed size, payload size} then
// one LZ4 block; "bv4-" {size} then that many stored bytes; "bv4$" ends the data.
//
// One-shot functions return the bytes written, or 0 for malformed data or insufficient space.
// A decode into a destination too small for the content fills it and returns its size. The
// encoders take a 32768-byte hash table from the scratch buffer; the decoders use no scratch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

// Encoder hash table entry: position relative to a base pointer and the four source bytes
// there. An empty entry holds position 0x80000000 and value 0.
struct lz4_hash_entry {
  uint32_t pos;
  uint32_t value;
};
constexpr size_t kLz4HashEntries = 4096;
constexpr uint32_t kLz4EmptyPos = 0x80000000u;
constexpr size_t kLz4ScratchSize = kLz4HashEntries * sizeof(lz4_hash_entry);  // 32768
constexpr size_t kLz4StreamStateSize = 295224;

// Block framing words (little-endian) and the largest uncompressed block.
constexpr uint32_t kLz4MagicBlock = 0x31347662;   // "bv41"
constexpr uint32_t kLz4MagicStored = 0x2d347662;  // "bv4-"
constexpr uint32_t kLz4MagicEnd = 0x24347662;     // "bv4$"
constexpr uint32_t kLz4BlockSize = 65536;

void lz4_hash_reset(lz4_hash_entry* table);

// Block encoder. Needs a capacity of at least 129 bytes. Encodes from *src_ptr (src_size bytes)
// with positions taken relative to `base`; advances both pointers to where it stopped (the
// start of a sequence that did not fit, or the input end). With `no_final_literals` the tail
// after the last match is left unconsumed.
void lz4_encode_2gb(uint8_t** dst_ptr, size_t dst_size, const uint8_t** src_ptr,
                    const uint8_t* base, size_t src_size, lz4_hash_entry* table,
                    int no_final_literals);

// General block decoder: 0 success (input end after a literal run, or output end reached after
// copying what fits), 1 malformed. Matches may reach back to `dst_begin`.
int lz4_decode(uint8_t** dst_ptr, uint8_t* dst_begin, uint8_t* dst_end, const uint8_t** src_ptr,
               const uint8_t* src_end);

// Fast block decoder: starts sequences while both positions are before the given ends and
// stops at the start of the first one it may not finish, leaving both pointers there. A short
// sequence (token lengths below 15) may run up to 48 bytes past the ends; a longer one must lie
// wholly before them. Copies are in 16/32-byte chunks, so callers provide 96 bytes of
// readable input and writable output past the ends. 0, or -1 for a bad offset.
int lz4_decode_asm(uint8_t** dst_ptr, uint8_t* dst_begin, uint8_t* dst_end, const uint8_t** src_ptr,
                   const uint8_t* src_end);

size_t lz4_encode_scratch_size();
size_t lz4_decode_scratch_size();
size_t lz4_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         void* scratch);
size_t lz4_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         void* scratch);
// The framed walk behind lz4_decode_buffer. Without `exact` it stops once the destination is
// full (the one-shot rule); with `exact` every "bv41" block must decode to its stated size from
// exactly its payload, every size must fit the room left, and "bv4$" must be the data's last
// four bytes. The decoded size, or 0.
size_t lz4_decode_frames(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                         bool exact);
size_t lz4raw_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                            void* scratch);
size_t lz4raw_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                            void* scratch);

// Stream coder (0x100): operation 0 encodes, 1 decodes; 64 KiB blocks with 64 KiB history.
int lz4_stream_init(compression_stream* stream, uint32_t op);
int lz4_stream_process(compression_stream* stream, int flags);
int lz4_stream_end(compression_stream* stream);
int lz4_stream_identify_algorithm(const uint8_t* data);
size_t lz4_stream_get_state_size(uint32_t op);

}  // namespace orv_codec
