// The seam between the stream library and the "pbz" block compressor above it.
//
// The threaded streams and the single-thread decoder stream run the block compressor, which
// itself builds on this library. So that this library never links the one above it, the
// compressor registers its engine here (PCompressRegisterStreamEngine, done by
// PCompressInstallStreamEngine() of update/archive/pcompress/, which every program that
// uses these streams calls once at start; ParallelCompressionFileOpen calls it too). Without
// a registered engine the streams that need it fail with "ParallelCompression engine not
// registered".
//
// The parameter records of the engine's two entry points live here as well, since the
// threaded stream records embed them.
//
// The largest block size a "pbz" header may declare is a setting: the environment variable
// ORVANE_PBZ_MAX_BLOCK_SIZE (bytes, decimal; read at each call), default 1 GiB. Decoders
// refuse larger headers, and size their buffers from the blocks actually read, never from
// the header alone.
//
// The bytes the threaded decoder's block buffers may take together are a setting too:
// ORVANE_PBZ_DECODE_MEMORY (bytes, decimal; read at each call), default 2 GiB. Each decoding
// worker may hold two blocks of the header's block size, so the decoder runs no more workers
// than the budget holds and refuses a block size of which not even one fits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int PCompressCodec;

// A per-block encoder or decoder: bytes produced into dst (capacity dst_size) from
// [src, src + src_size), or SIZE_MAX on failure (a result that does not fit included).
typedef size_t (*PCompressFilterProc)(uint8_t* dst, size_t dst_size, const uint8_t* src,
                                      size_t src_size);

typedef struct ParallelDecompressionParams {
  int verbosity;
  int nThreads;
  IStreamReadProc readProc;
  void* readObj;
  OStreamWriteProc writeProc;
  void* writeObj;
} ParallelDecompressionParams;

typedef struct ParallelCompressionParams {
  int verbosity;
  int nThreads;
  PCompressCodec codec;
  uint64_t blockSize;
  IStreamReadProc readProc;
  void* readObj;
  OStreamWriteProc writeProc;
  void* writeObj;
} ParallelCompressionParams;

typedef struct PCompressStreamEngine {
  int (*encode)(const ParallelCompressionParams* params);    // 0 or -1
  int (*decode)(const ParallelDecompressionParams* params);  // 0 or -1
  // The decoder filter of the codec whose header letter is `letter`, or NULL.
  PCompressFilterProc (*decoderForLetter)(int letter);
} PCompressStreamEngine;

// Registers the engine (the table must outlive every stream); a later call replaces it.
void PCompressRegisterStreamEngine(const PCompressStreamEngine* engine);
// The registered engine, or NULL.
const PCompressStreamEngine* PCompressGetStreamEngine(void);

#define PC_DEFAULT_MAX_BLOCK_SIZE (UINT64_C(1) << 30)
// The largest block size a decoded header may declare (see above).
uint64_t pc_max_block_size(void);
#define PC_DEFAULT_DECODE_MEMORY (UINT64_C(2) << 30)
// The memory budget of the threaded decoder's block buffers (see above).
uint64_t pc_decode_memory_budget(void);

#ifdef __cplusplus
}
#endif
