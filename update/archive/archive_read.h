// The archive reader: one pass over an archive stream that drives caller procedures entry by
// entry.
//
// ParallelArchiveRead identifies the stream from its first 12 bytes: "pbz" (decoded by the
// parallel block compressor on nThreads workers), a raw archive (a cpio magic number of
// cpio_magic.h, or "KEZ1"), or gzip, bzip2, xz or zlib through the single-thread decoder
// stream. The raw bytes are cut into entries of three formats that may be mixed: KEZ entries
// (kez.h), cpio 'odc' and 'newc', and the older fixed-layout entries (archive_old_writer.h).
// For every entry the reader calls beginProc with the decoded KEZHeader, then per blob blobProc
// (not for padding) and the blob's bytes in pieces through payloadProc (keyed blobs) or
// paddingProc (cpio alignment), then endProc. A cpio trailer and every byte after it go to
// trailerProc. All procedures run on one thread, in stream order; their results are ignored
// (a failing procedure records its failure in procArg).
//
// Bounds and faults: headers are collected in a 131072-byte buffer; cpio lengths are summed
// in 64 bits; a name or link target longer than 1023 bytes is refused ("name too long",
// "link target too long"), never truncated; a stream that ends inside an entry fails
// ("archive ends inside entry %s"). A header matching no format is counted and reported
// ("Invalid header"). The result is 0 when the whole stream was read without errors, else
// -1. The reader passes every cpio name as its own entry; ParallelArchiveCpioNumbers gives
// a consumer the numbers that tie a hard-link group together (GNU cpio stores a 'newc'
// group's data under its last name, 'odc' repeats it under every name).
//
// ParallelArchiveCpioNumbers (raw header, size, out) -> 1 with the numbers of a cpio header
// as its form stores them, 0 when the bytes are no cpio header: the file's device and inode
// (a group's identity), its link count, and the node's device number as a host dev_t ('odc'
// keeps one host-encoded number; 'newc' keeps major and minor apart, of any width). A
// header's DEV field is that device number in the archive encoding (8-bit major).
#pragma once
#include <stdint.h>

#include "update/archive/kez.h"
#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*ParallelArchiveBeginProc)(void* arg, const KEZHeader* header,
                                        const KEZHeaderField* fields, uint32_t fieldCount,
                                        const uint8_t* rawHeader, uint64_t rawHeaderSize);
typedef int (*ParallelArchiveBlobProc)(void* arg, const char* key, uint64_t size);
typedef int (*ParallelArchiveDataProc)(void* arg, const void* data, uint64_t size);
typedef int (*ParallelArchiveEndProc)(void* arg);

typedef struct ParallelArchiveReadParams {
  int verbosity;
  uint32_t nThreads;
  IStreamReadProc readProc;
  void* readArg;
  ParallelArchiveBeginProc beginProc;
  ParallelArchiveBlobProc blobProc;
  ParallelArchiveDataProc payloadProc;
  ParallelArchiveDataProc paddingProc;
  ParallelArchiveEndProc endProc;
  ParallelArchiveDataProc trailerProc;
  void* procArg;
} ParallelArchiveReadParams;

int ParallelArchiveRead(const ParallelArchiveReadParams* params);

// The entry parser alone, for callers that already hold the raw (decompressed) archive:
// create, feed with ParallelArchiveParserWrite (an OStreamWriteProc: a zero-byte call ends
// the stream), destroy. Destroy returns 0 when the stream was complete and error-free.
typedef struct ParallelArchiveParser ParallelArchiveParser;
ParallelArchiveParser* createParallelArchiveParser(const ParallelArchiveReadParams* params);
int64_t ParallelArchiveParserWrite(void* parser, const void* bytes, uint64_t count);
int destroyParallelArchiveParser(ParallelArchiveParser* parser);

typedef struct ParallelArchiveReadMetadataParams {
  int verbosity;
  IStreamReadProc readProc;
  void* readArg;
  KEZHeader* header;
  KEZHeaderField* fields;
  uint32_t fieldsCapacity;
  uint32_t fieldCount;
  uint8_t* data;
  uint64_t dataCapacity;
  uint64_t payloadSize;
} ParallelArchiveReadMetadataParams;

// Decodes the first KEZ header of a stream and copies the first bytes of its payload.
int ParallelArchiveReadMetadata(ParallelArchiveReadMetadataParams* params);

typedef struct CpioNumbers {
  uint64_t dev;
  uint64_t ino;
  uint64_t nlink;
  uint64_t rdev;
} CpioNumbers;

int ParallelArchiveCpioNumbers(const uint8_t* rawHeader, uint64_t rawHeaderSize, CpioNumbers* out);

#ifdef __cplusplus
}
#endif
