// Temporary definitions of calls whose owners land separately (removed when they merge).
#include "update/plugin/flow/resize_steps.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

void run_resize_failure_report(RunState& rs) {
  suvel_log_msg("%s(%d): %d unexpected resize failures to report\n", __func__, __LINE__,
                rs.resize_failures_total);
}

}  // namespace suvel
