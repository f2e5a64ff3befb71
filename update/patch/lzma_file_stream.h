// LZMA_StreamDecoder: decodes one xz stream that starts at an offset of a file and hands
// out its bytes on request, reading the file through a 64 KiB buffer.
//
// LZMA_StreamDecoderOpen (device path, offset) -> reader, or null (the path and system
//   error are logged when the open or seek fails; a failed allocation or decoder start is
//   not logged). An offset past the end of the file opens; the first read then fails.
// LZMA_StreamDecoderRead (reader, buffer, size) -> size once exactly `size` bytes are
//   decoded, -1 on failure: a decoder error ("lzma_code failed: %d"), a read error ("LZMA
//   read"), or the stream or the file ending before `size` bytes (reading past the end of
//   the stream always fails; callers ask only for sizes their format declares). A size of 0
//   returns 0 without reading. After a failure the reader is only good for close.
// LZMA_StreamDecoderClose (reader): ends the decoder, closes the file, frees; null ignored.
// Streams without an integrity check decode normally.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LZMA_StreamDecoder LZMA_StreamDecoder;

LZMA_StreamDecoder* LZMA_StreamDecoderOpen(const char* path, uint64_t offset);
ssize_t LZMA_StreamDecoderRead(LZMA_StreamDecoder* reader, void* buffer, size_t size);
void LZMA_StreamDecoderClose(LZMA_StreamDecoder* reader);

#ifdef __cplusplus
}
#endif
