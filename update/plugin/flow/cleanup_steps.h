// The clean-up table's rows, the resize-failure report and the update log.
//
// write_update_log writes "/mnt1/restore.log": the old restore log of the data volume
// ("/mnt1/private/var/Zupkit/restore.log", at most 1 MiB) truncating the file, then the
// daemon's log buffer appended. The file is never written through a symbolic link.
//
// run_resize_failure_report runs the RESIZE_FAILURE table on an engine of its own (kind 17):
// the error slot asserted, the volumes mounted, failure record 6 "<n> Unexpected Resize
// Failures" and the engine's warning, the update log written and submitted to the Faultlogs
// directory of the system volume. While the nested table runs, rs.engine is its engine.
// No row of it fails the table; an engine that cannot be made records failure 1066. The
// caller ("check_resize_failures") runs it only when rs.resize_failures_total is not 0.
//
// The clean-up rows run after the main table, whatever its outcome, with rs.cleanup_status
// as their status. "cleanup_reenable_autoboot" defers its failure (1069, result 2) to
// "cleanup_unmount_all_filesystems", so that the rows between still run. "kern.darkboot" is
// the device's system-control value ("/sysctl.plist", platform/system).
#pragma once

#include <vector>

#include "update/plugin/flow/run_state.h"

namespace suvel {

void write_update_log();
void run_resize_failure_report(RunState& rs);

// The RESIZE_FAILURE table (0x10c0 .. 0x10c3).
const std::vector<StepRow>& ResizeFailureTable();

void step_assert_perrorinfo(RunState& rs);
void step_resize_failure_mount_all_filesystems(RunState& rs);
void step_write_update_log(RunState& rs);
void step_submit_restore_log(RunState& rs);

void step_cleanup_release_resources(RunState& rs);
void step_cleanup_nvram_display(RunState& rs);
void step_cleanup_reenable_autoboot(RunState& rs);
void step_cleanup_submit_logs(RunState& rs);
void step_cleanup_unmount_all_filesystems(RunState& rs);

}  // namespace suvel
