// The "pbz" stream format, its six codecs and their per-block filters, and the header
// routines.
//
// Stream (big-endian): "pbz", the decoder key letter, a u64 block size B (not 0), then
// blocks to the end: u64 raw size R (1..B), u64 payload size P, and P bytes: the raw bytes
// when P = R (a stored block), else the codec's encoding. Every block but the last holds B
// raw bytes; a block whose encoding is not smaller than its raw bytes is stored.
//
// Codecs (PCompressCodec index: encoder key, decoder letter):
//   0 "zlib5" z   0x78 0x5E, then raw deflate at level 5 (no Adler-32 trailer)
//   1 "lzma6" x   one .xz stream, preset 6, no integrity check
//   2 "lzvn"  f   the codec library's LZVN
//   3 "lz4"   4   the codec library's LZ4 in its block framing
//   4 "lzfse" e   LZFSE; encoded without the LZVN path for small inputs and with the sorted
//                 frequency normalisation (parameters of the codec library's encoder)
//   5 "copy"  -   the bytes themselves
// Filters: (dst, capacity, src, size) -> bytes produced, or SIZE_MAX on failure (a codec call
// producing 0 bytes, or output that does not fit, included).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/pcompress_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PCOMPRESS_CODEC_ZLIB5 = 0,
  PCOMPRESS_CODEC_LZMA6 = 1,
  PCOMPRESS_CODEC_LZVN = 2,
  PCOMPRESS_CODEC_LZ4 = 3,
  PCOMPRESS_CODEC_LZFSE = 4,
  PCOMPRESS_CODEC_COPY = 5,
  PCOMPRESS_CODEC_COUNT = 6,
};

const char* PCompressGetEncoderKey(PCompressCodec codec);
const char* PCompressGetEncoderDescription(PCompressCodec codec);
const char* PCompressGetDecoderDescription(PCompressCodec codec);
int PCompressGetDecoderKey(PCompressCodec codec);                 // '?' above 5
PCompressCodec PCompressGetEncoderDecoder(PCompressCodec codec);  // -1 above 5
PCompressFilterProc PCompressGetEncoderFilter(PCompressCodec codec);
PCompressFilterProc PCompressGetDecoderFilter(PCompressCodec codec);
// Per thread: with `keep` non-zero, the large pieces of codec memory one block frees are kept
// for the next block of the same thread; 0 frees them and stops keeping (thread end does too).
void PCompressKeepCodecMemory(int keep);
// Writes "pbz" and the letter to header[0..3]: 0, or -1 (nothing written) for an unknown codec.
int PCompressGetHeader(PCompressCodec codec, uint8_t* header);
// The codec whose encoder key is `key` ("zlib" and "lzma" are aliases), or -1.
PCompressCodec PCompressCodecFromKey(const char* key);

// The LZFSE block encoder of the format: bytes written, or SIZE_MAX. pc_lzfse_encode_buffer
// uses the caller's scratch of PC_LZFSE_SCRATCH_SIZE bytes and returns 0 on failure.
#define PC_LZFSE_SCRATCH_SIZE 684356
size_t PCompressLZFSEEncode(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size);
size_t pc_lzfse_encode_buffer(uint8_t* dst, size_t dst_size, const uint8_t* src, size_t src_size,
                              void* scratch);

#ifdef __cplusplus
}
#endif
