// Stand-in for a row that another part of the update defines (removed when it lands).
#include "update/plugin/flow/replace_steps.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

void step_delete_obsolete(RunState&) {
  suvel_log_msg("%s(%d): step delete_obsolete is not available in this build\n", __func__,
                __LINE__);
}

}  // namespace suvel
