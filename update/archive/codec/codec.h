// Codec library: one-shot buffer coding and incremental stream coding behind one small C
// interface. Every codec is selected by a numeric identifier (compression_codec_id); the
// interface validates the identifier, supplies or allocates scratch memory and dispatches to
// the codec's own functions. It keeps no global mutable state: different streams, and one-shot
// calls with different scratch buffers, may run on different threads at once.
//
// Identifiers: 0x100 LZ4 in "bv4" framing, 0x101 raw LZ4 blocks, 0x205 raw deflate, 0x306 LZMA
// (accepted, every operation fails), 0x407 LZX (decode only), 0x801 LZFSE in "bvx" framing,
// 0x881 LZFSE with 3-byte hashing, 0x891 LZFSE with small blocks, 0x900 LZVN. Any other
// identifier fails in every operation.
//
// Results: one-shot calls return the bytes written, 0 on any failure (a destination too small
// for the whole decoded output is filled and its size returned, except for LZX, which needs the
// exact size). Stream calls return 0 (progress, or more input/output space needed), 1 (end: all
// output delivered) or -1 (error). The stream state is owned by the library from a successful
// init to destroy; destroy frees it but does not clear the caller's `state` field.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t compression_codec_id;

enum {
  CODEC_ID_LZ4 = 0x100,
  CODEC_ID_LZ4_RAW = 0x101,
  CODEC_ID_DEFLATE = 0x205,
  CODEC_ID_LZMA = 0x306,
  CODEC_ID_LZX = 0x407,
  CODEC_ID_LZFSE = 0x801,
  CODEC_ID_LZFSE_HASH3 = 0x881,
  CODEC_ID_LZFSE_SMALL = 0x891,
  CODEC_ID_LZVN = 0x900,
};

typedef uint32_t compression_stream_op;
enum {
  stream_op_encode = 0,
  stream_op_decode = 1,
  stream_op_collect_stats = 2,
  stream_op_encode_shared = 3,
  stream_op_decode_shared = 4,
};

// Process flag: no input follows beyond what src_ptr/src_size now hold.
enum { COMPRESSION_STREAM_FINALIZE = 1 };

// The caller's record for incremental coding. Processing advances dst_ptr and src_ptr by the
// bytes written and consumed and lowers the two sizes by the same amounts.
typedef struct compression_stream {
  uint8_t* dst_ptr;
  uint32_t dst_size;
  const uint8_t* src_ptr;
  uint32_t src_size;
  void* state;
} compression_stream;

// Every codec state begins with these three words.
typedef struct codec_state_header {
  uint32_t op;    // 0 encode, 1 decode
  int32_t codec;  // identifier the state serves
  uint32_t mark;  // CODEC_STATE_MARK while valid
} codec_state_header;
enum { CODEC_STATE_MARK = 0xABCD0003u };

size_t compression_encode_scratch_buffer_size(compression_codec_id codec);
size_t compression_decode_scratch_buffer_size(compression_codec_id codec);
uint32_t compression_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src,
                                   size_t src_size, void* scratch, compression_codec_id codec);
uint32_t compression_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src,
                                   size_t src_size, void* scratch, compression_codec_id codec);

int compression_stream_init(compression_stream* stream, compression_stream_op op,
                            compression_codec_id codec);
int compression_stream_init_with_options(compression_stream* stream, compression_stream_op op,
                                         compression_codec_id codec, void* op_data);
int compression_stream_process(compression_stream* stream, int flags);
int compression_stream_destroy(compression_stream* stream);
size_t compression_stream_op_data_size(compression_stream_op op, compression_codec_id codec);
int compression_stream_build_shared_dict(compression_codec_id codec, void* tables,
                                         const void* counts);
compression_codec_id compression_stream_identify_algorithm(const void* data);
size_t compression_stream_get_state_size(compression_stream* stream);
int compression_stream_is_state_valid(const void* state);

#ifdef __cplusplus
}
#endif
