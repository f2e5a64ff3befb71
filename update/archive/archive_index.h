// The index of an archive: a second, small KEZ archive with one entry per entry of the
// input (type, path, link, owner, mode, time and size, no data) and three extra fields that
// place it in the input stream, as the reader sees it after decompression:
//   YEO  offset of the entry's header        YDO  offset of its DAT blob (entries with DAT)
//   YES  size of the whole entry, padding included, so YEO + YES is the next entry's YEO.
// A leading metadata entry ("M") carries YAF, the text " TYP PAT UID GID MOD MTM SIZ YEO YES
// YDO", and YUU, the input's 16-byte archive UUID when its first entry is a metadata entry
// holding one; the input's metadata entries get no index entry. An input without any other
// entry gives an empty index. Failures are counted and reported; indexing goes on, and the
// call then fails ("Indexing reported errors"). Result 0 or -1.
#pragma once
#include <stdint.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveIndexParams {
  int verbosity;
  uint32_t nThreads;
  IStreamReadProc readProc;
  void* readArg;
  OStreamWriteProc writeProc;
  void* writeArg;
} ParallelArchiveIndexParams;

int ParallelArchiveIndex(const ParallelArchiveIndexParams* params);

#ifdef __cplusplus
}
#endif
