// The rows that unmount, check and mount the volumes before anything is changed.
#include <time.h>

#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/finish_steps.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"

namespace suvel {

namespace {
constexpr const char kNvramShadowPath[] = "/mnt1/var/Zupkit/nvram.plist";
constexpr const char kPanicLogRoot[] = "/mnt1/private/var";
// The trace point of a run whose volumes are all mounted.
constexpr int32_t kTraceVolumesMounted = 1;
}  // namespace

void step_unmount_filesystems_before_initial_fsck(RunState& rs) {
  UnmountForCheck(rs, __func__, __LINE__, "before update",
                  "unable to unmount all filesystems before the update",
                  "unable to unmount Update before the update");
}

void step_fsck_before_update(RunState& rs) {
  rs.rv = fsck_all_filesystems(ContextErrorSlot(rs));
  if (rs.rv != 0) {
    FailStep(rs, 1079, ContextError(rs), "fsck failed before the update");
    return;
  }
  if (tolvar_mount_filesystem_no_fsck_opt_err(update_device_node_path, kUpdateMountPoint, false,
                                              ContextErrorSlot(rs)) == 0) {
    suvel_log_start_log_stream();
    return;
  }
  FailStep(rs, 1054, ContextError(rs), "unable to re-mount update filesystem after initial fsck");
}

void step_mount_all_filesystems(RunState& rs) {
  // A warning an earlier row left in the slot is not this row's failure.
  ClearContextError(rs);
  rs.rv = mount_all_filesystems_with_error(true, ContextErrorSlot(rs));
  if (rs.rv != 0) {
    FailStep(rs, 1012, ContextError(rs), "unable to mount all filesystems");
    return;
  }
  if (ContextError(rs) != nullptr) suvel_store_failure_info(ContextError(rs));
  suvel_log_msg("%s(%d): filesystem partitions mounted.\n", __func__, __LINE__);
  tolvar_set_NVRAM_persistent_path(YkStringMakeConstant(kNvramShadowPath));
  if (rs.engine != nullptr && checkpoint_closure_is_reboot_retry(rs.engine)) {
    suvel_log_msg("%s(%d): Checking for panic/force reset from initial boot.\n", __func__,
                  __LINE__);
    YkErrorRef e = nullptr;
    if (!dump_panic_logs(kPanicLogRoot, &e)) {
      suvel_log_msg("%s(%d): Error %@ calling dump_panic_logs()\n", __func__, __LINE__, e);
      if (e != nullptr) YkRelease(e);
    }
  }
  suvel_log_msg("%s(%d): disks mounted.\n", __func__, __LINE__);
  StepTracePoint(rs, kTraceVolumesMounted);
}

}  // namespace suvel
