// Raw deflate codec (identifier 0x205; RFC 1951 data with no zlib header, no checksum and no
// gzip wrapper). Encoding goes through zlib's deflate at level 5 with a 32 KiB window and
// memory level 8; decoding is this library's own resumable inflate.
//
// One-shot: zlib_encode_buffer returns the bytes written, 0 when the output does not fit or
// zlib fails; it takes all its memory (zlib's stream record included) from the 270336-byte
// scratch. zlib_decode_buffer returns the bytes written, 0 for malformed data or input that
// ends inside a header or symbol; a destination shorter than the content is filled and its
// size returned.
//
// Malformed data includes: block type 3 (reported as "Invalid BTYPE 3 block\n" on standard
// error), a stored block whose NLEN is not the complement of LEN, over-subscribed codes and
// incomplete ones (except the single one-bit code and an empty distance code), literal/length
// symbols 286 and 287, distance symbols 30 and 31, and distances reaching before the output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/codec/codec.h"

namespace orv_codec {

constexpr size_t kZlibEncodeScratchSize = 270336;
constexpr size_t kZlibDecodeScratchSize = 131072;
constexpr size_t kInflateStateSize = 327788;

// Bump allocator over the caller's scratch handed to zlib.
struct zlib_scratch_allocator {
  uint8_t* next;
  size_t left;
};
void* zlib_malloc(void* allocator, unsigned items, unsigned size);
void zlib_free(void* allocator, void* address);

size_t zlib_encode_scratch_size();
size_t zlib_decode_scratch_size();
size_t zlib_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch);
size_t zlib_decode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                          void* scratch);

int zlib_stream_init(compression_stream* stream, uint32_t op);
int zlib_stream_process(compression_stream* stream, int flags);
int zlib_stream_end(compression_stream* stream);
int zlib_stream_identify_algorithm(const uint8_t* data);
size_t zlib_stream_get_state_size(uint32_t op);

}  // namespace orv_codec
