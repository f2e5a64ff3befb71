// The shared-cache patch "QJDIFF10": the new file is a sequence of output segments, each
// copied from a range of the old file (COPY), made from such a range with an embedded
// "BXDIFF40"-style patch whose streams are xz (PATCH), or decoded from an xz stream in the
// patch (EXTRACT). It is applied in place, 4096-byte page by page: an input page is moved
// to the highest free page slot only when an output page needs its slot.
//
// CachePatch (input path, output path, patch path, output options, verbosity) -> 0 or -1:
//   with equal paths CachePatchInPlace on that path; otherwise the input is copied to the
//   output (created with setStaticContent; owner, group, mode bits and file flags of the
//   input) and the copy patched in place, under a temporary name beside the output that
//   takes the output's name only after success (a failure leaves the output path as it was).
// CachePatchInPlace (path, patch path, verbosity) -> 0 or -1. Refused before the file is
//   touched: a file of 4 GiB or more, a bad magic, a segment count of 0 or one whose table
//   does not fit in the patch, an input whose SHA-1 differs from the header's, outputs
//   adding up to 4 GiB or more, payloads extending past the patch. Refused later (the file
//   is then partly rewritten and longer than either version): operation 3, segments outside
//   the input or the output, a COPY of unequal sizes, embedded patches whose lengths are
//   negative, 2^32 or more or do not fit, control triples leaving the segment's input range
//   (before its start included) or producing more than the segment's output. The result is
//   not checked against a digest. Paths are device paths; every failure is logged once.
#pragma once

#include "update/patch/bxpatch.h"

#ifdef __cplusplus
extern "C" {
#endif

int CachePatch(const char* in_path, const char* out_path, const char* patch_path,
               const PatchOutputOptions* options, int verbosity);
int CachePatchInPlace(const char* path, const char* patch_path, int verbosity);

#ifdef __cplusplus
}
#endif
