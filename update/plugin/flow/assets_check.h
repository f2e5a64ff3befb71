// The update's assets checked against the system volume before anything of it changes.
//
// CheckAssetsBeforeUpdate runs orv_patch::pp_check_assets (update/patch/parallel_check.h)
// on the context's assets directory (payload_path) and system root (rootA_path); assets of
// the full-replacement kind (ParallelPatchIdentifyAssets 2) skip the checks against the
// volume, which is formatted anew. No assets directory: nothing to check. What it finds
// fails the step with the error the row that meets it would give, so that the failure is
// known before the point of no return, the system untouched:
//   removal list          1029 "failed to delete obsolete paths" over 1047 (the problem)
//   patches               1033 "failed to copy patched files" over 1049 "'%s' could not be
//                         patched and is not on the exception list" (the first rejected
//                         patch whose "/" + path is not on the ignore list; those on it are
//                         let through, as the patch row lets them through)
//   payload, chunk list   1045 "failed to copy archived files" over 1048 (the problem)
//   link list             1035 "failed to set hard links" over 1050 (the problem)
// Then, when nothing else was found (not for full-replacement assets), the space: what the
// volume has free (plus what the removal frees) against what each row will need when it runs
// (pp_check_assets' tallies, and for the prepared copy the files the package's update map
// names below rootB_path, beside those they replace on rootA_path), each row after the net
// growth of those before it. On a volume manager's partitions (not a container) the archive
// and the prepared copy may also have the data volume's free space, into which the sizing
// rows grow the system partition; the patches may not. A row that would run short fails with
// its error over "... need %llu bytes of free space but the system volume will have %lld":
// patches 1033 over 1049, archive 1045 over 1048, prepared copy 1046 "failed to copy prepared
// files" over a POSIX 28 (no room) error.
// Last, the extended attributes the payload carries are recorded (payload_attrs.h) for the
// check after the update; a record that cannot be written fails as the archive row, before
// anything changed.
// The inner error goes into the context's error slot and NVRAM as the rows' do; every
// problem is logged; rv is set to -1. The first failing kind, in row order, is the one
// reported.
#pragma once

#include "update/plugin/flow/run_state.h"

namespace suvel {

void CheckAssetsBeforeUpdate(RunState& rs);

}  // namespace suvel
