// Archive search: every entry of an archive stream (its raw header followed by its payload
// bytes) is scanned for a set of byte patterns, and every occurrence, overlapping ones
// included, is reported with up to contextSize bytes on each side. The reader assembles each
// entry whole in the buffer of an idle search thread; nSearchThreads threads match entries
// in parallel while the reader decodes on. matchProc runs on the search threads,
// concurrently, with no lock held; matches of one entry come in pattern order, then in
// position order. offset counts from the entry's first payload byte, -1 for a match that
// starts in the header. Patterns of one byte are not searched. With ignoreCase patterns and
// entry bytes are compared in lower case (ASCII), and the reported bytes are the lower-cased
// copy. An entry of 4 GiB or more cannot be held and fails the search. Result 0 or -1.
#pragma once
#include <stdint.h>

#include "platform/plist/yk_collections.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParallelArchiveSearchMatch {
  const char* path;
  int64_t offset;
  const uint8_t* contextBegin;
  const uint8_t* contextEnd;
  const uint8_t* matchBegin;
  const uint8_t* matchEnd;
} ParallelArchiveSearchMatch;

typedef int (*ParallelArchiveSearchMatchProc)(void* arg, const ParallelArchiveSearchMatch* match);

typedef struct ParallelArchiveSearchParams {
  int verbosity;
  uint32_t nThreads;
  int nSearchThreads;
  uint32_t contextSize;
  int ignoreCase;
  IStreamReadProc readProc;
  void* readArg;
  ParallelArchiveSearchMatchProc matchProc;
  void* matchArg;
  YkArrayRef patterns;  // of strings
} ParallelArchiveSearchParams;

int ParallelArchiveSearch(const ParallelArchiveSearchParams* params);

#ifdef __cplusplus
}
#endif
