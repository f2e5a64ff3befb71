// The thirteen exported functions of the codec library: identifier checks, scratch provision
// and dispatch through the row table (codec_table.h). No global mutable state.
#include "update/archive/codec/codec.h"

#include <stdlib.h>
#include <string.h>

#include "update/archive/codec/codec_table.h"

using orv_codec::codec_find;
using orv_codec::codec_ops;

namespace {

// Runs a one-shot call with the caller's scratch or a temporary one of the row's size; a
// temporary scratch is wiped (in a way the compiler keeps) before it is freed.
template <typename Fn>
uint32_t with_scratch(size_t need, void* scratch, Fn&& fn) {
  void* own = nullptr;
  if (!scratch && need != 0) {
    own = malloc(need);
    if (!own) return 0;
    scratch = own;
  }
  size_t n = fn(scratch);
  if (own) {
    explicit_bzero(own, need);
    free(own);
  }
  return static_cast<uint32_t>(n);
}

size_t encode_scratch_size(const codec_ops* row) {
  return row && row->encode_scratch_size ? row->encode_scratch_size() : 0;
}

size_t decode_scratch_size(const codec_ops* row) {
  return row && row->decode_scratch_size ? row->decode_scratch_size() : 0;
}

const codec_ops* state_row(const compression_stream* stream) {
  if (!stream || !stream->state) return nullptr;
  const auto* h = static_cast<const codec_state_header*>(stream->state);
  return codec_find(h->codec);
}

}  // namespace

extern "C" {

size_t compression_encode_scratch_buffer_size(compression_codec_id codec) {
  return encode_scratch_size(codec_find(codec));
}

size_t compression_decode_scratch_buffer_size(compression_codec_id codec) {
  return decode_scratch_size(codec_find(codec));
}

uint32_t compression_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src,
                                   size_t src_size, void* scratch, compression_codec_id codec) {
  const codec_ops* row = codec_find(codec);
  if (!row || !row->encode_buffer) return 0;
  // The count is returned in 32 bits: a larger destination is used only up to what the
  // count can say, so the result is never a wrapped, wrong size.
  if (dst_size > UINT32_MAX) dst_size = UINT32_MAX;
  return with_scratch(encode_scratch_size(row), scratch,
                      [&](void* s) { return row->encode_buffer(dst, dst_size, src, src_size, s); });
}

uint32_t compression_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src,
                                   size_t src_size, void* scratch, compression_codec_id codec) {
  const codec_ops* row = codec_find(codec);
  if (!row || !row->decode_buffer) return 0;
  // The count is returned in 32 bits: a larger destination is used only up to what the
  // count can say, so the result is never a wrapped, wrong size.
  if (dst_size > UINT32_MAX) dst_size = UINT32_MAX;
  return with_scratch(decode_scratch_size(row), scratch,
                      [&](void* s) { return row->decode_buffer(dst, dst_size, src, src_size, s); });
}

int compression_stream_init_with_options(compression_stream* stream, compression_stream_op op,
                                         compression_codec_id codec, void* op_data) {
  if (!stream) return -1;
  if (op <= stream_op_decode) {
    if (op_data) return -1;
  } else if (op <= stream_op_decode_shared) {
    if (codec != CODEC_ID_LZFSE || !op_data) return -1;
  } else {
    return -1;
  }
  const codec_ops* row = codec_find(codec);
  if (!row || !row->stream_init || !(row->stream_ops & (1u << op))) return -1;
  stream->state = nullptr;
  return row->stream_init(stream, op, codec, op_data) == 0 ? 0 : -1;
}

int compression_stream_init(compression_stream* stream, compression_stream_op op,
                            compression_codec_id codec) {
  if (op > stream_op_decode) return -1;
  return compression_stream_init_with_options(stream, op, codec, nullptr);
}

int compression_stream_process(compression_stream* stream, int flags) {
  const codec_ops* row = state_row(stream);
  if (!row || !row->stream_process) return -1;
  return row->stream_process(stream, flags);
}

int compression_stream_destroy(compression_stream* stream) {
  const codec_ops* row = state_row(stream);
  if (!row || !row->stream_end) return -1;
  return row->stream_end(stream);
}

size_t compression_stream_op_data_size(compression_stream_op op, compression_codec_id codec) {
  if (codec != CODEC_ID_LZFSE && codec != CODEC_ID_LZFSE_HASH3 && codec != CODEC_ID_LZFSE_SMALL)
    return 0;
  if (op == stream_op_collect_stats) return 2880;
  if (op == stream_op_encode_shared || op == stream_op_decode_shared) return 720;
  return 0;
}

int compression_stream_build_shared_dict(compression_codec_id codec, void* tables,
                                         const void* counts) {
  if (codec != CODEC_ID_LZFSE || !tables || !counts) return -1;
  const codec_ops* row = codec_find(codec);
  if (!row || !row->build_shared_dict) return -1;
  return row->build_shared_dict(tables, counts);
}

compression_codec_id compression_stream_identify_algorithm(const void* data) {
  if (!data) return -1;
  size_t count = 0;
  const codec_ops* rows = orv_codec::codec_rows(&count);
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].stream_identify && rows[i].stream_identify(static_cast<const uint8_t*>(data)))
      return rows[i].id;
  }
  return -1;
}

size_t compression_stream_get_state_size(compression_stream* stream) {
  const codec_ops* row = state_row(stream);
  if (!row || !row->stream_state_size) return 0;
  return row->stream_state_size(static_cast<const codec_state_header*>(stream->state)->op);
}

int compression_stream_is_state_valid(const void* state) {
  if (!state) return 0;
  const auto* h = static_cast<const codec_state_header*>(state);
  return (h->op == 0 || h->op == 1) && h->mark == CODEC_STATE_MARK ? 1 : 0;
}

}  // extern "C"
