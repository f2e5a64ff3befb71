// The older archive writer: fixed-layout entries compressed on the fly.
//
// Entry (big-endian): 0x10, kind (1 file, 2 directory, 3 symbolic link, 4 hard link), u64
// size (data or target length; 0 for a directory), u64 modification time in seconds, u32
// file flags, u16 name length, u16 uid, u16 gid, u16 mode, the name (relative to inDir), then
// the target (kinds 3, 4) or the data (kind 1). No padding, no trailer. A file with several
// names is stored once; later names become kind 4 naming the first one added.
//
// Entries are serialised into one 262144-byte buffer that a compressor thread drains
// through the parallel block compressor into writeProc; two semaphores pass the buffer back
// and forth. AddEntry may be called from several threads. A file that shrinks while it is
// read fails its AddEntry. Results: 0 or -1 after a report; Create returns null.
#pragma once
#include <stdint.h>

#include "update/archive/pcompress/pcompress_codecs.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveOLDWriterParams {
  const char* inDir;
  int verbosity;
  PCompressCodec codec;
  int nThreads;
  uint64_t blockSize;
  OStreamWriteProc writeProc;
  void* writeArg;
} ParallelArchiveOLDWriterParams;

typedef struct ParallelArchiveOLDWriter ParallelArchiveOLDWriter;

ParallelArchiveOLDWriter* ParallelArchiveOLDWriterCreate(const ParallelArchiveOLDWriterParams* p);
int ParallelArchiveOLDWriterAddEntry(ParallelArchiveOLDWriter* writer, const char* path);
int ParallelArchiveOLDWriterDestroy(ParallelArchiveOLDWriter* writer);

#ifdef __cplusplus
}
#endif
