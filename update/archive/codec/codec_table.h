// Internal dispatch table of the codec library: one row per identifier, holding that codec's
// functions and which stream operations it accepts. A null function means the codec does not
// offer that operation (or is not built): one-shot calls then return 0, stream init -1, size
// functions 0, and identify does not report it. Adding a codec is adding one row in
// codec_table.cc; nothing else in the interface changes.
//
// Contract of the row functions:
//  - encode_buffer/decode_buffer (dst, dst size, src, src size, scratch) -> bytes written or 0.
//    `scratch` is at least the row's scratch size (the interface allocates it when the caller
//    passed none and the size is not 0).
//  - stream_init (stream, op, codec, op data) -> 0 or -1. Called only with an op whose bit is set
//    in `stream_ops`. Allocates the state (zeroed), starts it with codec_state_header
//    {op family 0/1, codec, CODEC_STATE_MARK} (codec_state_header_set) and stores it in
//    stream->state; on failure leaves stream->state null.
//  - stream_process (stream, flags) -> 0, 1 or -1; stream_end (stream) -> 0 or -1, frees the
//    state in every case. Both are reached through the identifier stored in the state.
//  - stream_identify (first four bytes) -> non-zero when they start this codec's stream.
//  - stream_state_size (op of the state) -> bytes of a state that survives a byte copy, or 0.
//  - build_shared_dict (720-byte tables out, 2880-byte counts in) -> 0 or -1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

struct codec_ops {
  int32_t id = 0;
  size_t (*encode_scratch_size)() = nullptr;
  size_t (*decode_scratch_size)() = nullptr;
  size_t (*encode_buffer)(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch) = nullptr;
  size_t (*decode_buffer)(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch) = nullptr;
  uint32_t stream_ops = 0;  // bit (1u << op) for every operation stream init accepts
  int (*stream_init)(compression_stream* stream, uint32_t op, int32_t codec,
                     void* op_data) = nullptr;
  int (*stream_process)(compression_stream* stream, int flags) = nullptr;
  int (*stream_end)(compression_stream* stream) = nullptr;
  int (*stream_identify)(const uint8_t* data) = nullptr;
  size_t (*stream_state_size)(uint32_t op) = nullptr;
  // Turns op-2 counts into op-3/op-4 tables (LZFSE only) -> 0 or -1.
  int (*build_shared_dict)(void* tables, const void* counts) = nullptr;
};

// The row serving `id`, or null for an unknown identifier.
const codec_ops* codec_find(int32_t id);

// Rows in the order identification tries them (LZFSE, deflate, LZMA, LZ4, LZVN first).
const codec_ops* codec_rows(size_t* count);

inline void codec_state_header_set(void* state, uint32_t op, int32_t codec) {
  auto* h = static_cast<codec_state_header*>(state);
  h->op = op;
  h->codec = codec;
  h->mark = CODEC_STATE_MARK;
}

}  // namespace orv_codec
