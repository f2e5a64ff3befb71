// Package patch: rebuilds a package made of separately compressed segments from an older
// package, segment by segment.
//
// Patch file (little-endian): 8 bytes not read, N (4), SHA-1 of the output (20), N input
// digests (20 each), then segments: a 48-byte header {type 1 full / 2 delta, output
// compression 0 stored, 1 LZFSE, 2 LZMA6, 3 ZLIB5, content size, history window, output
// size, control payload size, archive payload size}; a delta has N entries of 24 bytes
// {input segment offset, input segment size, diff payload size}; then the control payload,
// the diff payloads and the archive payload, each a "pbz" stream. Control records are
// (N + 2) sign-magnitude 64-bit values: diff length, archive length, one input position
// change per variant.
//
// PackagePatch (params) -> 0, or -1 with the output removed. The input's SHA-1 selects the
// variant; without an input only full-replacement segments can be expanded. The output's
// SHA-1 must equal the header's ("SHA1 digest mismatch in output").
// extractSegment (output fd, patch fd, N, variant or -1, params) -> 0 or -1; the patch
// descriptor moves to the next segment and the segment is appended at the output's position.
//
// Bounds: every size in a segment header and entry must fit inside the patch (payloads) or
// the input package (input ranges) before anything is allocated; the history window is
// bounded by the input segment's size and its ring grows with the bytes actually read;
// diff and archive lengths must not be negative, and output beyond the segment's stated
// size fails. Paths are device paths.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PackagePatchParams {
  const char* inputPath;  // may be null
  const char* outputPath;
  const char* patchPath;
  int nThreads;  // 0: one per logical processor
  int verbosity;
} PackagePatchParams;

int PackagePatch(const PackagePatchParams* params);
int extractSegment(int out_fd, int patch_fd, uint32_t variants, int variant,
                   const PackagePatchParams* params);

#ifdef __cplusplus
}
#endif
