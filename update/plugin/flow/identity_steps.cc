// The identity, bundle, package-information, ticket and fstab rows.
#include "update/plugin/flow/identity_steps.h"

#include <time.h>

#include "restore/plugin_host.h"
#include "update/plugin/support/apply_steps.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

StepReport ReportOf(RunState& rs) { return StepReport{&rs.status, &rs.error, &rs.rv}; }

}  // namespace

void LogRunElapsed(const RunState& rs, const char* function, int line) {
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", function, line,
                static_cast<long>(time(nullptr)) - rs.start_time);
}

void step_init_hw_model(RunState& rs) { InitHwModel(rs.ctx); }

void step_copy_from_personalized(RunState& rs) { CopyFromPersonalized(rs.ctx, ReportOf(rs)); }

void step_copy_identity_for_variant(RunState& rs) {
  CopyIdentityForVariant(rs.ctx, ReportOf(rs));
  if (rs.status == 0) LogRunElapsed(rs, __func__, __LINE__);
}

void step_load_info_plist(RunState& rs) { LoadPackageInfo(rs.ctx, ReportOf(rs), rs.engine); }

void step_get_system_update_map(RunState& rs) { GetSystemUpdateMap(rs.ctx, &rs.update_path_map); }

void step_ticket_update(RunState& rs) {
  TicketUpdate(rs.ctx, ReportOf(rs), &rs.scratch_flag, &rs.ticket_updated);
}

void step_stash_fstab(RunState& rs) {
  const bool retry = rs.engine != nullptr && checkpoint_closure_is_reboot_retry(rs.engine);
  StashFstab(rs.ctx, retry, &rs.stashed_fstab);
}

}  // namespace suvel
