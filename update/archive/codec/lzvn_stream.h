// LZVN stream coder (identifier 0x900).
//
// A stream is the four no-operation bytes 0x0E 0x16 0x16 0x0E followed by one continuous LZVN
// opcode sequence, ended by the end-of-stream opcode; matches reach up to 65535 bytes back
// across everything before them.
//
// Encoder: input is gathered in a 262144-byte window; nothing is coded before 4 bytes are
// there, and a stream finalized with fewer than 4 bytes in all fails with -1. The parse runs
// up to 400 bytes before the buffered end, or to 8 bytes before it once the input is
// finalized and exhausted; then the trailing literals and the end-of-stream opcode follow.
// Decoder: decodes into a 262144-byte output buffer that keeps at least 65536 bytes of
// history. It returns -1 (and keeps returning it) at an invalid opcode or distance, and when
// the input was finalized and exhausted before the end-of-stream opcode; 1 once the
// end-of-stream opcode was decoded and all output delivered.
//
// The state begins with codec_state_header; init clears the caller's four window fields
// before allocating. The state holds absolute addresses, so it cannot be copied byte for byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

int lzvn_stream_init(compression_stream* stream, uint32_t op, int32_t codec, void* op_data);
int lzvn_stream_process(compression_stream* stream, int flags);
int lzvn_stream_end(compression_stream* stream);
int lzvn_stream_identify_algorithm(const uint8_t* data);

// The stream workers behind lzvn_stream_process.
int lzvnStreamEncodeInit(compression_stream* stream, int32_t codec);
int lzvnStreamEncode(compression_stream* stream, int flags);
int lzvnStreamDecodeInit(compression_stream* stream, int32_t codec);
int lzvnStreamDecode(compression_stream* stream, int flags);

}  // namespace orv_codec
