// ParallelPatch: the update's assets directory applied to a target directory.
//
// Assets directory (names relative to it): "patches" (a patch per file to patch, at that
// file's relative path), "payload" (archive of new files) or "payload_chunks.txt" with the
// pieces "payload.000", "payload.001", ..., "prepare_patches" and "prepare_payload" (the
// preparation pass), "removed.txt" (paths to remove) and "links.txt" (hard links to make).
//
// ParallelPatchIdentifyAssets (assets) -> 1 ordinary update, 2 full replacement, 3 payload in
//   pieces, -1 for any other combination ("Invalid assets: ..." with the presence flags).
// ParallelPatchGetAssetsSize (assets, prepare, out) -> 0 or -1: payload bytes (the payload,
//   and outside the preparation pass its pieces) and patch bytes (the patch tree).
// countPatches (patch directory, out) -> 0 or -1: regular files and their total size.
// ParallelPatchApplyPatches (params) -> 0 or a status code (below). Every regular file of
//   the patch tree is a task for the one patch worker, in walk order: "QJDIFF10" through
//   CachePatch, the bsdiff family and "BXDIFF50" through BXPatchFile, "BXDIFF50" allowing it
//   with equal input and output in place. A patch that fails or has another magic is
//   counted and listed in rejectedPatches; it never fails the run. Patch files are removed
//   after their task (kept with keepAssets or in the preparation pass), the patch directory
//   after a successful run. Progress: floor(done * 100 / total) over patch bytes, at most 99
//   until the last patch.
//   Power cuts: at every instant a target is its old file or its whole new one. The engines
//   that write a new file write it beside the target, sync it and rename it over the target;
//   the in-place engines ("BXDIFF50" in place, "QJDIFF10" with equal paths) rewrite a copy
//   of the target made beside it, which needs free space for the file at its largest
//   (checked before anything is written; without it the patch is rejected and the file
//   untouched). A task run again after a cut first removes the temporary files the cut
//   left beside its target (".NAME.<12 hex digits>"), then asks appliedProc whether the
//   target already holds its new bytes (a patch file is removed only after its target was
//   renamed), and skips it when so; a "BXDIFF50" target that already has the output's
//   digest is never rewritten.
// ParallelPatchExtractPayload (params) -> 0 or a status code: the payload (or its pieces,
//   asking spaceProc for each piece's disk usage first) through ParallelArchiveExtract.
//   Progress: ceil(done * 100 / total) over payload bytes read, at most 99 until the end.
// ParallelPatchRemoveFiles / ParallelPatchLinkFiles (params) -> 0 or -1: the removal list
//   (files, links and whole directories) and the link list ('=' source, '+' new link); a
//   list is removed only after a run without failure (and not with keepAssets).
//
// Paths below the target: a relative path from a patch tree or a list is refused when it
// has a ".." component or when a component below the target directory is a symbolic link
// (nothing is then read or written through that link); an empty removal line is skipped
// with a log line and never names the target itself. Paths are device paths.
//
// Status codes: 0 success, else bit 31 | module << 26 (1 the ParallelPatch functions, 4 the
// patch worker) | index << 11 (task or piece index where given) | failure point.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"
#include "update/patch/bxpatch.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ParallelPatchProgressProc)(void* arg, int percent);
// Whether the file at `targetPath` (a device path) already holds what the patch of
// `relPath` makes, as the caller's manifest says: non-zero counts the task as applied
// without patching (a retry after a cut). Called on the worker thread.
typedef int (*ParallelPatchAppliedProc)(void* arg, const char* relPath, const char* targetPath);
typedef void (*ParallelPatchSpaceProc)(void* arg, const char* targetDir, size_t bytes);

typedef struct ParallelPatchParams {
  int verbosity;
  const char* origDir;  // null: targetDir
  const char* targetDir;
  const char* assetsDir;
  int nWorkerThreads;
  int prepare;
  PatchOutputOptions fOptions;
  YkMutableArrayRef rejectedPatches;  // may be null
  int keepAssets;
  ParallelPatchProgressProc progressProc;  // may be null
  void* progressArg;
  ParallelPatchAppliedProc appliedProc;  // may be null (after the specified fields)
  void* appliedArg;
} ParallelPatchParams;

typedef struct ParallelPatchExtractParams {
  int verbosity;
  const char* targetDir;
  const char* assetsDir;
  int nWorkerThreads;  // 0: one per logical processor
  int reserved;        // not read
  int prepare;
  PatchOutputOptions fOptions;
  int keepAssets;
  ParallelPatchProgressProc progressProc;
  void* progressArg;
  ParallelPatchSpaceProc spaceProc;
  void* spaceArg;
} ParallelPatchExtractParams;

typedef struct ParallelPatchFilesParams {
  int verbosity;
  const char* targetDir;
  const char* assetsDir;
  int keepAssets;
} ParallelPatchFilesParams;

typedef struct ParallelPatchAssetsSize {
  size_t payloadSize;
  size_t patchesSize;
} ParallelPatchAssetsSize;

typedef struct ParallelPatchCount {
  size_t count;
  size_t totalBytes;
} ParallelPatchCount;

// The read state handed to the extractor with fdRead.
typedef struct ParallelPatchReadState {
  int fd;
  uint64_t* done;  // shared by every piece of one call; changed atomically
  uint64_t total;
  ParallelPatchProgressProc progressProc;
  void* progressArg;
} ParallelPatchReadState;

int ParallelPatchIdentifyAssets(const char* assetsDir);
int ParallelPatchGetAssetsSize(const char* assetsDir, int prepare, ParallelPatchAssetsSize* out);
int countPatches(const char* patchDir, ParallelPatchCount* out);
uint32_t ParallelPatchApplyPatches(const ParallelPatchParams* params);

uint32_t ParallelPatchExtractPayload(const ParallelPatchExtractParams* params);
int64_t fdRead(void* state, void* buf, uint64_t count);
int ParallelPatchRemoveFiles(const ParallelPatchFilesParams* params);
int ParallelPatchLinkFiles(const ParallelPatchFilesParams* params);

#ifdef __cplusplus
}

namespace orv_patch {

// A ParallelPatch status code.
constexpr uint32_t pp_status(uint32_t module, uint32_t index, uint32_t point) {
  return 0x80000000u | (module & 0x1f) << 26 | (index & 0x7fff) << 11 | (point & 0x7ff);
}

// Joins base (a resolved device directory) and rel into out (kPathBuffer bytes): false when
// the result is too long, rel has a ".." component, or a component of rel that exists below
// base is a symbolic link (the last one too unless last_may_be_link). The reason is logged.
bool pp_join_below(const char* base, const char* rel, bool last_may_be_link, char* out,
                   size_t out_size);

// Resolves a device path (symbolic links followed, which must stay inside the device
// directory) into out: false after a log line.
bool pp_resolve(const char* path, char* out, size_t out_size);

}  // namespace orv_patch
#endif
