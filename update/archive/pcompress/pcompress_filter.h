// PCompressFilter: a byte stream into a "pbz" stream or back, on a pool of threads.
//
// Reader threads cut the input into blocks (encoding) or read block headers and payloads
// (decoding), worker threads code blocks independently, writer threads emit the results in
// input order. Block k is read by reader (k mod nWorkerThreads) mod nReaderThreads and
// written by writer (k mod nWorkerThreads) mod nWriterThreads. With several readers block k
// belongs to worker k mod nWorkerThreads; with one reader it goes to the first worker free to
// take it. Each worker holds two block buffers whatever the counts. The caller's thread only
// sets up, waits and cleans up. Failures inside the threads are counted and never stop the
// pipeline (the affected block is dropped or the input ended); the filter then reports them
// ("worker errors", "readers errors", "writers errors") and returns -1. Output already
// written is not taken back. The output always ends with one zero-byte call of the
// sequential write procedure.
//
// Bounds: when decoding, the header's block size must not be 0 nor exceed
// pc_max_block_size(), and two blocks of it a worker must fit pc_decode_memory_budget()
// (fewer workers run when more would not fit); a block whose raw size (0 or above the block
// size) or payload size (0 with raw bytes declared, or above the block size) is out of range
// is a failed block that ends the input (an all-zero block header ends it without failure);
// a payload must decode to exactly its raw size, nothing before or after; buffers grow with
// the payloads actually read. A write procedure returning 0 for a non-empty request
// fails the write. A thread that cannot be started makes the filter end the threads already
// running and fail.
//
// getCompressedSize: an estimate of the compressed size of bytes with a codec, never above
// the size; SIZE_MAX on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/pcompress_engine.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t (*PCompressPReadProc)(void* obj, void* buf, uint64_t count, uint64_t offset,
                                      int thread_index);
typedef int64_t (*PCompressPWriteProc)(void* obj, const void* bytes, uint64_t count,
                                       uint64_t offset, int thread_index);

typedef struct PCompressFilterParams {
  PCompressCodec codec;  // written by the filter when decoding
  int decode;            // 1 decode, 0 encode
  int nWorkerThreads;
  int nReaderThreads;
  int nWriterThreads;
  uint64_t blockSize;  // written by the filter when decoding
  int verbosity;
} PCompressFilterParams;

typedef struct PCompressFilterIO {
  IStreamReadProc readProc;
  PCompressPReadProc preadProc;
  void* readObj;
  OStreamWriteProc writeProc;
  PCompressPWriteProc pwriteProc;
  void* writeObj;
} PCompressFilterIO;

typedef struct PCompressFilterStats {
  uint64_t bytesRead;
  uint64_t bytesWritten;
} PCompressFilterStats;

int PCompressFilter(PCompressFilterParams* params, const PCompressFilterIO* io,
                    PCompressFilterStats* stats);
int ParallelCompressionEncode(const ParallelCompressionParams* params);
int ParallelCompressionDecode(const ParallelDecompressionParams* params);
int PCompressCheckFilterParameters(const PCompressFilterParams* params,
                                   const PCompressFilterIO* io);
int PCompressProcessFileHeader(PCompressFilterParams* params, const PCompressFilterIO* io,
                               PCompressFilterStats* stats);
int64_t PCompressRead(IStreamReadProc proc, void* obj, void* buf, uint64_t count);
int64_t PCompressWrite(OStreamWriteProc proc, void* obj, const void* bytes, uint64_t count);
size_t getCompressedSize(const void* bytes, size_t size, PCompressCodec codec);

// Registers the engine with the stream library (idempotent); programs that use the threaded
// or single-thread decoder streams call it once at start.
void PCompressInstallStreamEngine(void);

// For tests: the n-th thread the next filter calls start (0-based, counting every thread of
// every call) fails to start; -1 (the default) turns this off.
void PCompressTestFailThreadStart(int n);

#ifdef __cplusplus
}
#endif
