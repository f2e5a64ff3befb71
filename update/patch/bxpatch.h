// Patch appliers of the bsdiff family and "BXDIFF50".
//
// BXPatchFile (input path, output path, patch, patch size, compressor queue reference,
//   output options, verbosity) -> 0 or -1. Dispatches on the patch's first 8 bytes
//   ("BSDIFF40", "BXDIFF40", "BXDIFF41" -> BXPatch4; "BXDIFF50" -> BXPatch5), writes the
//   output (created with its missing ancestors, compressed when the output is not empty and
//   the input is marked compressed or forceQZPK is set and a compressor queue is given) and
//   gives it the input's owner, group, mode bits, file flags and times (whole seconds).
//   The output is written under a temporary name beside it and renamed into place only
//   after everything succeeded; a failure removes the temporary file, so the output path
//   keeps whatever it held before (the input itself when both paths are one). Paths are
//   device paths.
// BXPatch4 (input, input size, patch, patch size, write procedure, object) -> 0 or -1.
//   "BSDIFF40" (bzip2 streams), "BXDIFF40" and "BXDIFF41" (xz or LZMA-alone streams;
//   "BXDIFF41" carries the SHA-1 of the input, checked before any output byte). Header
//   lengths and the add and copy lengths are refused when negative or 2^32 or more; no
//   output byte is ever taken from outside the input.
// BXPatch5 (input, input size, patch, patch size, write procedure, object, verbosity) and
//   fullReplacementBXPatch5 (patch, patch size, write procedure, object, verbosity) -> 0 or
//   -1: "BXDIFF50", one patch for several inputs named by SHA-1, the output checked against
//   the SHA-1 in the header after it was written.
// BXPatch5InPlace (path, patch, patch size, verbosity) -> 0 or -1: "BXDIFF50" applied to
//   the file itself through a PagedFile. All control records are decoded and checked (input
//   ranges inside the file, output ranges inside the output, at most
//   kInPlaceMaxControlRecords records, the streams holding the bytes the records need)
//   before the file is first changed, and every page operation is then played on a plan
//   of the file's pages (PagedFileCreatePlan): a patch that needs more pages than the file
//   and its cache hold is refused there, the file untouched. A failure after that (a write
//   error) leaves the file neither input nor output.
// BufferDecoderInit / Read / Destroy: one bzip2 (codec flag 0) or xz/LZMA (non-zero)
//   stream read out of memory. Read returns the bytes produced (0 at the end) or -1.
// loadFileContents (path, out data, out size) -> 0 with a malloc'ed buffer (null for an
//   empty file) that the caller frees, or -1 with null and 0.
// Every failure is reported once through the library log.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>

#include "update/archive/stream/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PatchOutputOptions {
  int setStaticContent;
  int forceQZPK;
} PatchOutputOptions;

typedef struct BufferDecoder {
  int codec;  // 0 bzip2, else xz/LZMA
  const uint8_t* next_in;
  size_t in_left;
  int ended;
  bz_stream bz;
  lzma_stream lz;
} BufferDecoder;

int BufferDecoderInit(BufferDecoder* d, int codec, const void* data, size_t size);
int64_t BufferDecoderRead(BufferDecoder* d, void* buffer, size_t count);
void BufferDecoderDestroy(BufferDecoder* d);

int loadFileContents(const char* path, uint8_t** data, size_t* size);

int BXPatch4(const uint8_t* in, size_t in_size, const uint8_t* patch, size_t patch_size,
             OStreamWriteProc write_proc, void* write_obj);
int BXPatch5(const uint8_t* in, size_t in_size, const uint8_t* patch, size_t patch_size,
             OStreamWriteProc write_proc, void* write_obj, int verbosity);
int fullReplacementBXPatch5(const uint8_t* patch, size_t patch_size, OStreamWriteProc write_proc,
                            void* write_obj, int verbosity);
int BXPatch5InPlace(const char* path, const uint8_t* patch, size_t patch_size, int verbosity);

// The caller's stream-compressor queue handle (update/plugin/platform/fs_compression.h).
typedef struct StreamCompressorQueue* StreamCompressorQueueRef;

// The write procedure BXPatchFile hands to the appliers; its object is the output context.
int64_t BXPatchFileWriteProc(void* obj, const void* bytes, uint64_t count);

int BXPatchFile(const char* in_path, const char* out_path, const uint8_t* patch, size_t patch_size,
                StreamCompressorQueueRef* compressor, const PatchOutputOptions* options,
                int verbosity);

// A program that shows a patch's progress registers a procedure: BXPatchFile then calls it
// with (ctx, output bytes written so far, the output size the patch header gives) after each
// piece of output, from the applying thread. nullptr (the default) calls nothing.
typedef void (*BXPatchProgressProc)(void* ctx, uint64_t done, uint64_t total);
void BXPatchFileSetProgress(BXPatchProgressProc proc, void* ctx);

#ifdef __cplusplus
}

namespace orv_patch {
// The most control records an in-place patch may hold (empty records count).
constexpr size_t kInPlaceMaxControlRecords = size_t(1) << 21;
}  // namespace orv_patch
#endif
