// IHistoryStream and ISingleThreadDecoderStream: two streams over a sequential read procedure.
//
// IHistoryStream gives positional reads over a forward-only source by keeping the last N
// bytes read in a ring; the ring is allocated as the bytes arrive (64 KiB first, doubling up
// to N), so a large window costs only what was read. IHistoryStreamPRead (an
// IStreamPReadProc) returns the bytes copied, fewer only when the source ends, or -1
// ("history stream access out of range, requested %llu, available %llu" for an offset
// before the window; "read failed"). It reads from the source only what the request needs
// and never more than N bytes per pull.
//
// ISingleThreadDecoderStream identifies a compressed stream from its first 12 bytes and
// decodes it on the caller's thread: "pbz" (any of the six codecs; through the decoder
// filters of the registered engine, pcompress_engine.h), xz, bzip2 ("BZh1".."BZh9"), zlib
// (0x78 and a header multiple of 31) or gzip (the header of RFC 1952 with FEXTRA, FNAME,
// FCOMMENT and FHCRC). Reads (an IStreamReadProc) loop until the count is satisfied or the
// stream ends. Creation fails (null) with a message: "Couldn't read enough header bytes from
// compressed file", "couldn't identify compressed stream format", "parsing gzip header", ...
//
// Members: every member of a multi-member gzip stream, every stream of a multi-stream bzip2
// file and of concatenated xz streams (with their padding) is decoded, as the tools do.
// Each gzip member's CRC-32 and size trailer, and each xz block's check, must match the
// decoded data ("gzip CRC-32 mismatch", "gzip size mismatch", "decoding lzma payload"); the
// zlib form's Adler-32 trailer is not checked. After the last gzip member, zero bytes end
// the stream; other bytes after a last gzip or bzip2 member are dropped with a warning.
//
// Bounds: a "pbz" header whose block size is 0 or above pc_max_block_size() is refused
// ("invalid block size in header"); block buffers grow with the data actually read (a raw
// or payload size above the block size is "invalid block header"). A stream that ends before
// its decoder reports its end, or 1 to 15 bytes where a "pbz" block header belongs, fails
// ("truncated compressed stream", "truncated block header"); a decoding step without
// progress fails instead of repeating.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IHistoryStream IHistoryStream;
IHistoryStream* createIHistoryStream(IStreamReadProc proc, void* obj, uint64_t window);
int64_t IHistoryStreamPRead(void* stream, void* buf, uint64_t count, uint64_t offset);
void destroyIHistoryStream(IHistoryStream* stream);

typedef struct ISingleThreadDecoderStream ISingleThreadDecoderStream;
ISingleThreadDecoderStream* createISingleThreadDecoderStream(IStreamReadProc proc, void* obj,
                                                             size_t buffer_size);
int64_t ISingleThreadDecoderStreamRead(void* stream, void* buf, uint64_t count);
void destroyISingleThreadDecoderStream(ISingleThreadDecoderStream* stream);

#ifdef __cplusplus
}
#endif
