// LZMA identifier (0x306) of the codec library: accepted by the interface, but every operation
// fails. Buffer calls return 0 without touching the destination, stream init, process and end
// return -1, and identification never reports it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

size_t lzma_encode_scratch_size();
size_t lzma_decode_scratch_size();
size_t lzma_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch);
size_t lzma_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch);
int lzma_stream_init(compression_stream* stream, uint32_t op, int32_t codec, void* op_data);
int lzma_stream_process(compression_stream* stream, int flags);
int lzma_stream_end(compression_stream* stream);
int lzma_stream_identify_algorithm(const uint8_t* data);

}  // namespace orv_codec
