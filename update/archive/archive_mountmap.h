// Mount maps: a read-only directory tree over the contents of "pbz" compressed archives
// (payloads) that stay inside their own files.
//
// Payload list: one payload per line, comma-separated key=value pairs: file="PATH" (the file
// holding the payload), path="DIR" (where its contents appear), offset=N, size=N (default:
// to the end of the file), prune=N (leading entry path components dropped); "#" starts a
// comment. Each payload must start with "pbz" and a known decoder key.
//
// The builder (ParallelArchiveCreateMountMap) loads every payload's entries (from the
// payload itself, or from an index cache "<cache>/<sha1 of the payload>.index" written
// first when missing, under a temporary name renamed into place), its blocks (from the
// 16-byte block headers alone), maps each regular file to the block holding its first byte,
// merges the payloads under their install paths with synthetic directories, removes
// duplicate paths (the earlier payload wins) and writes the map:
//
//   header (24): "PBMMAP10", payload count P, block count B, entry count E, string bytes S
//   P x 8:  string offset of the payload's file path, decoder key letter
//   B x 20: payload, file offset of the compressed bytes, compressed size, raw size
//   E x 46: name, link, first block, block offset, size (8), mode (2), mtime (8), parent,
//           first child, next sibling (all ones: none); sorted by full path in byte order
//   S:      NUL-terminated strings
// All little-endian, unaligned. An entry whose data lies before the block under the build's
// forward-only block cursor (entries out of data order) fails the build.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/buffers.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MOUNTMAP_NONE 0xFFFFFFFFu
#define MOUNTMAP_UNSET UINT64_MAX

typedef struct ArchivePayload {
  char file[1024];
  char path[1024];
  uint64_t offset;
  uint64_t size;
  uint32_t pathLength;
  int32_t prune;
  int32_t decoder;
} ArchivePayload;

typedef struct ArchiveEntry {
  uint32_t type;
  BlobRef path;
  BlobRef link;
  uint32_t mode;
  int64_t mtime;
  uint64_t dataOffset;
  uint64_t size;
  uint32_t payload;
  uint32_t firstBlock;
  uint32_t blockOffset;
  const char* name;
  uint32_t nameEntry;
} ArchiveEntry;

typedef struct ArchiveBlock {
  uint64_t fileOffset;
  uint32_t compressedSize;
  uint64_t rawOffset;
  uint32_t rawSize;
  uint32_t payload;
} ArchiveBlock;

// The builder's tables (zero-filled before use; freeMountMapBuilder releases them).
typedef struct MountMapBuilder {
  size_t payloadCount, payloadCapacity;
  ArchivePayload* payloads;
  size_t blockCount, blockCapacity;
  ArchiveBlock* blocks;
  size_t entryCount, entryCapacity;
  ArchiveEntry* entries;
  BlobBuffer pool;
} MountMapBuilder;

void freeMountMapBuilder(MountMapBuilder* state);
ArchivePayload* reserveArchivePayload(MountMapBuilder* state);
ArchiveBlock* reserveArchiveBlock(MountMapBuilder* state);
ArchiveEntry* reserveArchiveEntry(MountMapBuilder* state);

int parsePayloadList(IStreamReadProc proc, void* obj, MountMapBuilder* state, int verbosity);
int loadFileSegment(const char* path, void* buffer, uint64_t offset, uint64_t size);
int loadArchiveEntries(const char* cacheFile, MountMapBuilder* state, size_t payload,
                       uint32_t nThreads, int verbosity);
int indexPayload(const char* file, uint64_t offset, uint64_t size, const char* cacheFile,
                 uint32_t nThreads);
int loadArchiveBlocks(MountMapBuilder* state, size_t payload);

typedef struct ParallelArchiveCreateMountMapParams {
  int verbosity;
  uint32_t nThreads;
  IStreamReadProc listProc;
  void* listArg;
  OStreamWriteProc mapProc;
  void* mapArg;
  const char* cacheDir;  // null: no index cache
} ParallelArchiveCreateMountMapParams;

int ParallelArchiveCreateMountMap(const ParallelArchiveCreateMountMapParams* params);

#ifdef __cplusplus
}
#endif
