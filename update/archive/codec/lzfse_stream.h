// LZFSE stream coder and the functions the codec interface calls for identifiers 0x801,
// 0x881 and 0x891.
//
// Encoder (operations 0, 2 and 3; 0x801 and 0x881): input is gathered in a 1 MiB window. A
// stream whose whole input is below 4096 bytes becomes one "bvxn" block (when LZVN makes it
// smaller) or one "bvx-" block, then "bvx$". Otherwise the match search runs to 400 bytes
// before the buffered end (8 once the input is finalized and exhausted), blocks go to a 1 MiB
// output buffer, and the window moves down when it holds 524288 bytes or more. Operation 2
// (collect statistics) writes no block data and no "bvx$": every block's symbol counts are
// added to the caller's 360 64-bit counters. Operation 3 codes blocks with the caller's 720-byte
// shared frequency table and writes no tables.
//
// Decoder (operations 1 and 4): decodes blocks into a 1 MiB output buffer that keeps at least
// 262144 bytes of history; operation 4 decodes blocks without tables with the caller's shared
// table. Malformed data gives -1 (and every later call too); a stream that stops before "bvx$"
// keeps returning 0. A block that cannot fit in the 1 MiB input window is malformed.
//
// States hold no absolute address between calls except the caller's op data, so a byte copy of
// lzfseStreamEncodeStateSize() / lzfseStreamDecodeStateSize() bytes is a usable state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

int lzfseStreamEncodeInit(compression_stream* stream, int32_t codec, int mode, void* op_data,
                          bool three_byte_hash, bool small_blocks);
int lzfseStreamEncode(compression_stream* stream, int flags);
size_t lzfseStreamEncodeStateSize();
int lzfseStreamDecodeInit(compression_stream* stream, int32_t codec, int mode,
                          const uint16_t* shared, bool small_blocks);
int lzfseStreamDecode(compression_stream* stream);
size_t lzfseStreamDecodeStateSize();

// Interface entry points.
int lzfse_stream_init(compression_stream* stream, uint32_t op, int32_t codec, void* op_data);
int lzfse_stream_process(compression_stream* stream, int flags);
int lzfse_stream_end(compression_stream* stream);
int lzfse_stream_identify_algorithm(const uint8_t* data);
size_t lzfse_stream_get_state_size(uint32_t op);
int lzfse_build_shared_dict(void* tables, const void* counts);

// One-shot functions per identifier (the interface's signature).
size_t lzfse_encode_buffer_801(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch);
size_t lzfse_encode_buffer_881(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch);
size_t lzfse_encode_buffer_891(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch);
size_t lzfse_decode_buffer_801(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch);
size_t lzfse_decode_buffer_891(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                               void* scratch);

}  // namespace orv_codec
