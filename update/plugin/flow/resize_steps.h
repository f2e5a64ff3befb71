// The shrink to fit at the end of an update on a Vomo medium: row "not_velk_resize" runs the
// nested RESIZE table, which shrinks the system partition to its used size plus the reserve
// and padding (at least 5 MiB above the used size), mounts everything again and gives the
// data partition the rest, then reports the run's unexpected resize failures.
//
// Nothing here fails the table: a failed shrink only adds one to the run's total. The live
// log is stopped while the volumes change and started again on every exit. The report itself
// (the RESIZE_FAILURE table) is run_resize_failure_report of cleanup_steps.h.
#pragma once

#include <stdint.h>

#include "update/plugin/flow/run_state.h"

namespace suvel {

void step_not_velk_resize(RunState& rs);

// The rows of the RESIZE table.
const std::vector<StepRow>& ResizeTable();
void step_system_to_fit_content(RunState& rs);
void step_check_resize_failures(RunState& rs);

// The size the system partition shrinks to: used + reserve + padding, or used + 5 MiB when
// those add up to 5 MiB or less (*required then true).
uint64_t fit_content_size(uint64_t used, uint64_t reserve_mib, uint64_t padding, bool* required);

// Test hook: the RESIZE engine cannot be made.
void FailResizeEngineForTest(bool fail);

}  // namespace suvel
