// The archive writer and directory archiving.
//
// ParallelArchiveWriter turns KEZ entries into a byte stream for a caller's write procedure:
// ParallelArchiveWriteEntryHeader encodes one header (kez.h) and writes it in one call,
// ParallelArchiveWriteEntryData writes payload bytes; the writer counts every byte and never
// ends the output stream itself. ParallelArchiveWriteDirContents archives a directory tree:
// it enumerates the tree, lets nThreads workers examine the entries (status, link targets,
// digests, extended attributes, the caller's extra fields), stores files with several
// names once (the smallest path) and the others as hard links ("H"), then writes every kept
// entry in path order from the calling thread, so the output is the same for any thread
// count. It returns the bytes it added, or -1 after a report. A regular file whose length
// differs from its status when its data is copied fails the call ("file size changed while
// archiving: %s"): the header already announced the old size. Each worker hands the digests of its
// files to threads of its own, one per selected SHA digest (the checksum goes with the first), when
// the machine has a core for each.
#pragma once
#include <stdint.h>

#include "update/archive/kez.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveWriterParams {
  int verbosity;
  OStreamWriteProc writeProc;
  void* writeArg;
} ParallelArchiveWriterParams;

typedef struct ParallelArchiveWriter ParallelArchiveWriter;

typedef struct ParallelArchiveWriteDirEntryInfo {
  const char* path;
  KEZHeaderField* extraFields;
  uint32_t extraFieldsCapacity;
  uint32_t extraFieldsCount;
  uint8_t* extraData;
  uint32_t extraDataCapacity;
  uint32_t extraDataSize;
} ParallelArchiveWriteDirEntryInfo;

typedef int (*ParallelArchiveWriteDirEntryProc)(void* arg, ParallelArchiveWriteDirEntryInfo* info);

typedef struct ParallelArchiveWriteDirParams {
  const char* inDir;
  uint32_t fields;
  uint32_t nThreads;
  uint32_t maxExtraFields;
  uint32_t maxExtraData;
  ParallelArchiveWriteDirEntryProc entryProc;
  void* entryArg;
} ParallelArchiveWriteDirParams;

ParallelArchiveWriter* ParallelArchiveWriterCreate(const ParallelArchiveWriterParams* params);
uint64_t ParallelArchiveWriterDestroy(ParallelArchiveWriter* writer);
int ParallelArchiveWriteEntryHeader(ParallelArchiveWriter* writer, const KEZHeader* header,
                                    const KEZHeaderField* extra, uint32_t extraCount);
int ParallelArchiveWriteEntryData(ParallelArchiveWriter* writer, const void* bytes, uint64_t size);
int64_t ParallelArchiveWriteDirContents(ParallelArchiveWriter* writer,
                                        const ParallelArchiveWriteDirParams* params);

#ifdef __cplusplus
}
#endif
