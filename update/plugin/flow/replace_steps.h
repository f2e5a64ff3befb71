// The row "check_replacement_package": where the update starts to change the system volume.
// It runs one of two nested tables, each on a checkpoint engine of its own that reports into
// the main table's `status` and `error` (so a failing nested row fails the main row):
// - NOT_REPLACE (a delta): "incremental_verified", "delete_obsolete", "check_velk";
// - FULL_REPLACE (a full-replacement package): the volumes unmounted and checked, the
//   container's System volume deleted, System formatted, converted when needed, mounted at
//   "/mnt1" with the data volume at "/mnt1/private/var" and "/mnt1/var" linking to it, and the
//   obsolete-path list emptied.
// After either table succeeds "./private/etc/fstab" leaves the patch set.
//
// While a nested table runs, rs.engine is its engine (warnings of its rows go to it); the
// main engine is put back afterwards. On a container the System volume made again by the
// format may take another slot of the container than the deleted one: the format row probes
// the media again and looks the system node up anew before anything mounts it.
#pragma once

#include <vector>

#include "restore/plugin_host.h"
#include "update/plugin/flow/files_steps.h"  // step_delete_obsolete, a row of NOT_REPLACE
#include "update/plugin/flow/run_state.h"

namespace suvel {

void step_check_replacement_package(RunState& rs);

// The nested tables (identifiers in run order).
const std::vector<StepRow>& NotReplaceTable();
const std::vector<StepRow>& FullReplaceTable();

// Runs `rows` on a new engine of `kind` with the run's status and error. False, after failing
// the row with 1066 "Unable to initialize <name> checkpoint engine", when the engine cannot be
// made.
bool RunNestedTable(RunState& rs, checkpoint_engine_kind_t kind, const char* name,
                    const std::vector<StepRow>& rows);

}  // namespace suvel
