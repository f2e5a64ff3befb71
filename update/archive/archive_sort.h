// Sorting a raw cpio archive ('odc' or 'newc'): the entries are rewritten in byte-wise path
// order, each copied byte for byte from the input but for its inode field, which is
// renumbered densely from 0 in that order (names of one inode keep one number); a fresh
// trailer follows and zeros pad the output to the input's length. Only headers are held in
// memory; data are copied with positional reads. Result 0, or -1 after a report ("inode
// index is too large" when a number does not fit the form's field).
#pragma once
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveSortParams {
  int verbosity;
  const char* inPath;
  OStreamWriteProc writeProc;
  void* writeArg;
} ParallelArchiveSortParams;

int ParallelArchiveSort(const ParallelArchiveSortParams* params);

#ifdef __cplusplus
}
#endif
