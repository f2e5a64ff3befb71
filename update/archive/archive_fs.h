// ParallelArchiveFS: a mount map (archive_mountmap.h) served as a read-only file system.
//
// Create maps the map file whole and checks it once: the length against the header's
// counts (without overflow), non-zero counts, every payload's decoder key and name, every
// block's payload and sizes (a raw size of at most the largest "pbz" block, a payload no
// larger than its raw bytes), and every entry's string offsets, block references (a file's
// bytes must lie within its payload's blocks), parent, child and sibling links (parents
// before children, siblings ascending), so no later operation indexes outside the map.
// Lookups and the tree walk use only the mapping. Reads deliver at most one block's worth
// per call, decoding the block from its payload file into a bounded cache (least recently
// used blocks evicted past the limit; the newest always stays). Reads are serialised by one
// mutex; the write procedure must not call back into the view.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ParallelArchiveFSEntry;  // 0xFFFFFFFF: none
#define PARALLEL_ARCHIVE_FS_NONE 0xFFFFFFFFu

typedef struct ParallelArchiveFSCreateParams {
  int verbosity;
  const char* mountMap;
  uint64_t cacheLimit;
  uint32_t uid;
  uint32_t gid;
} ParallelArchiveFSCreateParams;

typedef struct ParallelArchiveFS ParallelArchiveFS;

ParallelArchiveFS* ParallelArchiveFSCreate(const ParallelArchiveFSCreateParams* params);
void ParallelArchiveFSDestroy(ParallelArchiveFS* fs);
ParallelArchiveFSEntry ParallelArchiveFSEntryLookup(ParallelArchiveFS* fs, const char* path);
int ParallelArchiveFSEntryStat(ParallelArchiveFS* fs, ParallelArchiveFSEntry e, struct stat* st);
const char* ParallelArchiveFSEntryName(ParallelArchiveFS* fs, ParallelArchiveFSEntry e);
const char* ParallelArchiveFSEntryLink(ParallelArchiveFS* fs, ParallelArchiveFSEntry e);
size_t ParallelArchiveFSEntryPath(ParallelArchiveFS* fs, ParallelArchiveFSEntry e, char* buf);
ParallelArchiveFSEntry ParallelArchiveFSEntryParent(ParallelArchiveFS* fs,
                                                    ParallelArchiveFSEntry e);
ParallelArchiveFSEntry ParallelArchiveFSEntryFirstChild(ParallelArchiveFS* fs,
                                                        ParallelArchiveFSEntry e);
ParallelArchiveFSEntry ParallelArchiveFSEntryNextSibling(ParallelArchiveFS* fs,
                                                         ParallelArchiveFSEntry e);
int ParallelArchiveFSEntryRead(ParallelArchiveFS* fs, ParallelArchiveFSEntry e, uint64_t offset,
                               uint32_t count, OStreamWriteProc proc, void* obj);

#ifdef __cplusplus
}
#endif
