// The rows that read the device identity, the personalised bundle and the package
// information, have the daemon install the new boot ticket and keep the system's fstab.
// Their bodies live in update/plugin/support/apply_steps.h; these rows hand them the run
// state's slots.
#pragma once

#include "update/plugin/flow/run_state.h"

namespace suvel {

void step_init_hw_model(RunState& rs);
void step_copy_from_personalized(RunState& rs);
void step_copy_identity_for_variant(RunState& rs);
void step_load_info_plist(RunState& rs);
void step_get_system_update_map(RunState& rs);
void step_ticket_update(RunState& rs);
void step_stash_fstab(RunState& rs);

// Logs "<function>(<line>): N seconds elapsed so far" with the seconds since the run began.
void LogRunElapsed(const RunState& rs, const char* function, int line);

}  // namespace suvel
