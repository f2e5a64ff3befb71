// ParallelCompressionFile: a file handle for "pbz" files in the manner of the standard file
// functions: written sequentially (compressed on a thread pool as data arrives) or read with
// random access (blocks located through a table of the file's block headers, decoded on
// demand into a small cache of decoded blocks, least recently used first out).
//
// Mode: options separated by commas (white space before any character skipped):
//   r | w        read or write (exactly one)        v    verbosity + 1 (may repeat)
//   a=NAME       write: lzma, zlib, lzfse, lz4 (default lzfse)
//   b=N[m][k][b] write: block size (default 8388608; 2^32 or more counts as not given)
//   t=N          write: threads (0 or absent: getDefaultNThreads)
//   c=N          read: cache size in blocks (0 or absent: 1; never more than the blocks)
// Open returns null after a message; read, write and seek return -1 on failure. Close
// returns 0, or -1 when a written file could not be completed (the encoder failed).
//
// Bounds: the header's block size must be 1 .. pc_max_block_size(); every block header must
// have 1 <= raw size <= block size and 1 <= payload size <= block size ("invalid block header
// at offset %llu"); buffers are sized from the blocks, not from the header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelCompressionFile ParallelCompressionFile;

ParallelCompressionFile* ParallelCompressionFileOpen(const char* path, const char* mode);
int64_t ParallelCompressionFileWrite(ParallelCompressionFile* file, const void* bytes, size_t size);
int64_t ParallelCompressionFileRead(ParallelCompressionFile* file, void* buf, size_t size);
int64_t ParallelCompressionFileSeek(ParallelCompressionFile* file, int64_t offset, int origin);
int ParallelCompressionFileClose(ParallelCompressionFile* file);

// For tests: decoded block count of a read-mode handle (its "decoded" counter in blocks).
uint64_t ParallelCompressionFileBlocksDecoded(const ParallelCompressionFile* file);

#ifdef __cplusplus
}
#endif
