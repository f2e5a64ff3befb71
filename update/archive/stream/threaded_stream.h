// Threaded decoder and encoder streams over the "pbz" engine (registered through
// pcompress_engine.h).
//
// IDecoderStream decodes a "pbz" stream read from (proc, obj) on a background thread and
// hands the bytes to its reader through a SharedBuffer of `capacity` bytes. Reads block
// until the count is satisfied or the decoded stream has ended; when the engine fails (the
// source is not "pbz", a block is damaged, ...) the reader gets -1 instead of an end.
// Destroying drains and drops what was not read, then joins the thread.
//
// OEncoderStream accepts bytes through OEncoderStreamWrite and encodes them on a background
// thread to (proc, obj). The first zero-byte write ends the input (later ones return 0; data
// after it fails with "extra bytes written after EOF has been sent"). When the engine fails,
// writes fail with -1 instead of waiting for room. Destroying sends the end when needed and
// waits for the engine, so the output is complete only when destroy has returned; destroy
// returns 0, or -1 when the engine failed.
//
// The file variants pair them with IFileStream and OFileStream and own both parts. Create
// functions return null after a message ("malloc", "Buffer init failed", "Starting decoder
// thread", ...). One caller thread per stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/pcompress_engine.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IDecoderStream IDecoderStream;
IDecoderStream* createIDecoderStream(IStreamReadProc proc, void* obj, size_t capacity,
                                     int nThreads);
int64_t IDecoderStreamRead(void* stream, void* buf, uint64_t count);
void destroyIDecoderStream(IDecoderStream* stream);

typedef struct OEncoderStream OEncoderStream;
OEncoderStream* createOEncoderStream(OStreamWriteProc proc, void* obj, size_t capacity,
                                     PCompressCodec codec, uint64_t blockSize, int nThreads);
int64_t OEncoderStreamWrite(void* stream, const void* bytes, uint64_t count);
int destroyOEncoderStream(OEncoderStream* stream);

typedef struct IFileDecoderStream IFileDecoderStream;
IFileDecoderStream* createIFileDecoderStreamWithFilename(const char* path, uint64_t skip,
                                                         uint64_t limit, size_t capacity,
                                                         int nThreads);
int64_t IFileDecoderStreamRead(void* stream, void* buf, uint64_t count);
void destroyIFileDecoderStream(IFileDecoderStream* stream);

typedef struct OFileEncoderStream OFileEncoderStream;
OFileEncoderStream* createOFileEncoderStreamWithFD(int fd, uint64_t limit, size_t capacity,
                                                   PCompressCodec codec, uint64_t blockSize,
                                                   int nThreads);
OFileEncoderStream* createOFileEncoderStreamWithFilename(const char* path, uint64_t limit,
                                                         size_t capacity, PCompressCodec codec,
                                                         uint64_t blockSize, int nThreads);
int64_t OFileEncoderStreamWrite(void* stream, const void* bytes, uint64_t count);
int destroyOFileEncoderStream(OFileEncoderStream* stream);

#ifdef __cplusplus
}
#endif
