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
// The inner error goes into the context's error slot and NVRAM as the rows' do; every
// problem is logged; rv is set to -1. The first failing kind, in row order, is the one
// reported.
#pragma once

#include "update/plugin/flow/run_state.h"

namespace suvel {

void CheckAssetsBeforeUpdate(RunState& rs);

}  // namespace suvel
