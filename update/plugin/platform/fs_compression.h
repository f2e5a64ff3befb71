// File-system compression of the update plug-in and its libraries.
//
// The device's file system can store a file's data compressed, transparently to readers.
// This build has no such storage: "compressing" leaves every file with exactly the bytes it
// held or was given (written plainly) and marks it compressed by setting the flag
// ORV_UF_COMPRESSED (0x20) in its file-flags word (platform/fileflags), which is what later
// steps test. Paths are device paths (resolved inside ORVANE_ROOT).
//
// Compression queue for existing files:
//   CreateCompressionQueue (four arguments, all 0 in every caller, ignored) -> queue, or NULL
//     when no memory is left.
//   CompressFile (queue, path, options: NULL) -> 1 when the regular file at `path` is marked
//     compressed, 0 otherwise (no such file, not a regular file, no flag store).
//   FinishCompressionAndCleanUp (queue): waits for the queue (nothing is pending here) and
//     frees it; NULL accepted.
// Stream compressors for output files:
//   CreateStreamCompressorQueueWithOptions (options: a dictionary holding
//     kQZPKAllowLargeResourceForks = true, or NULL) -> queue or NULL.
//   CreateStreamCompressor (descriptor, path, expected size, queue) -> compressor or NULL
//     (a negative descriptor or no queue).
//   WriteToStreamCompressor (compressor, bytes, count) -> bytes taken (callers repeat until
//     all are taken) or -1 on a write error.
//   CloseStreamCompressor (compressor) -> true when the file was marked compressed; frees the
//     compressor, never closes the caller's descriptor.
//   DrainStreamCompressorQueue (queue) -> 0 (all written data is stored when it returns);
//   FinishStreamCompressorQueue (queue) -> 0, drains and frees; -1 for a NULL queue.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CompressionQueue* CompressionQueueRef;
typedef struct StreamCompressorQueue* StreamCompressorQueueRef;
typedef struct StreamCompressor* StreamCompressorRef;

// The option key of the stream-compressor queue.
extern const char* const kQZPKAllowLargeResourceForks;

CompressionQueueRef CreateCompressionQueue(void* a, void* b, void* c, void* d);
int CompressFile(CompressionQueueRef queue, const char* path, YkDictionaryRef options);
void FinishCompressionAndCleanUp(CompressionQueueRef queue);

StreamCompressorQueueRef CreateStreamCompressorQueueWithOptions(YkDictionaryRef options);
int DrainStreamCompressorQueue(StreamCompressorQueueRef queue);
int FinishStreamCompressorQueue(StreamCompressorQueueRef queue);

StreamCompressorRef CreateStreamCompressor(int fd, const char* path, uint64_t expected_size,
                                           StreamCompressorQueueRef queue);
int64_t WriteToStreamCompressor(StreamCompressorRef compressor, const void* bytes, uint64_t count);
bool CloseStreamCompressor(StreamCompressorRef compressor);

#ifdef __cplusplus
}
#endif
