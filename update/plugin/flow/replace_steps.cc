// The replacement check and the full-replacement reformat.
#include "update/plugin/flow/replace_steps.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/convert_steps.h"
#include "update/plugin/flow/verify_steps.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/qit_verify.h"
#include "update/plugin/support/suvel_log.h"

// The fstab's entry, which leaves the patch set once the system volume is ready.
#define kFstabEntry "./private/etc/fstab"

namespace suvel {

namespace {

constexpr int32_t kTraceIncremental = 5;
constexpr int32_t kTraceFullReplacement = 6;
constexpr int32_t kTraceSystemReady = 7;
constexpr const char kPrivateDir[] = "/mnt1/private";
constexpr const char kDataMountPoint[] = "/mnt1/private/var";
constexpr const char kVarLink[] = "/mnt1/var";
constexpr const char kVarLinkTarget[] = "private/var";
constexpr mode_t kDirectoryMode = 0755;

void step_incremental_verified(RunState& rs) { StepTracePoint(rs, kTraceIncremental); }

void step_full_unmount_all_filesystems(RunState& rs) {
  suvel_log_msg("%s(%d): Reformatting for full replacement.\n", __func__, __LINE__);
  rs.nested_unmount_result = unmount_all_filesystems();
  if (rs.nested_unmount_result != 0)
    FailStep(rs, 1025, ContextError(rs), "unable to unmount all filesystems");
  if (suvel_using_VELK || is_device_j8x() == 1) return;
  suvel_log_stop_log_stream();
  rs.nested_unmount_result = unmount_filesystem(kUpdateMountPoint);
  if (rs.nested_unmount_result != 0)
    FailStep(rs, 1025, ContextError(rs), "unable to unmount Update before conversion");
}

void step_full_fsck_all_filesystems(RunState& rs) {
  if (suvel_using_VELK || is_device_j8x() == 1) return;
  if (fsck_all_filesystems(ContextErrorSlot(rs)) != 0)
    FailStep(rs, 1079, ContextError(rs), "fsck failed before the conversion");
}

void step_velk_delete_partition(RunState& rs) {
  if (!suvel_using_VELK) return;
  rs.nested_unmount_result = delete_velk_partition(PARTITION_SYSTEM, nullptr);
  if (rs.nested_unmount_result != 0) {
    FailStep(rs, 1063, ContextError(rs), "failed to delete system filesystem");
    return;
  }
  rs.format_device = velk_container_device_node_path;
}

void step_format_system_partition(RunState& rs) {
  if (rs.format_device == nullptr) rs.format_device = system_device_node_path;
  rs.nested_unmount_result =
      format_partition(rs.format_device, "System", 0, 1, 0, suvel_using_VELK ? 1 : 0);
  if (rs.nested_unmount_result != 0) {
    FailStep(rs, 1026, ContextError(rs), "Reformat of system partition failed");
    return;
  }
  if (rs.format_device == system_device_node_path) return;
  // A new volume of the container: it takes the first free slot, which need not be the one
  // of the deleted volume, so the node found before the deletion may name nothing now.
  if (!tolvar_probe_media(ContextErrorSlot(rs))) {
    FailStep(rs, 1026, ContextError(rs), "Could not probe media after reformat");
    return;
  }
  char node[kDeviceNodeBuffer] = {};
  if (!tolvar_get_system_partition_device_node(node, sizeof node)) {
    FailStep(rs, 1026, ContextError(rs), "Could not find system partition after reformat");
    return;
  }
  if (strcmp(node, system_device_node_path) != 0)
    suvel_log_msg("%s(%d): system partition is now %s (was %s)\n", __func__, __LINE__, node,
                  system_device_node_path);
  memcpy(system_device_node_path, node, sizeof node);
}

void step_full_mount_system_partition(RunState& rs) {
  if (_mount_filesystem_with_error(system_device_node_path, kSystemMountPoint,
                                   ContextErrorSlot(rs)) == 0)
    return;
  FailStep(rs, 1027, ContextError(rs), "unable to re-mount system partition");
  rs.rv = -1;
}

// A result of -1 fails the row with 1002: the format takes the path (when given) and the
// text of errno.
void FailWithErrno(RunState& rs, int result, const char* format, const char* path) {
  if (result != -1) return;
  const char* text = orv_strerror(orv_errno());
  if (path != nullptr)
    FailStep(rs, 1002, ContextError(rs), format, path, text);
  else
    FailStep(rs, 1002, ContextError(rs), format, text);
}

void step_mkdir_private(RunState& rs) {
  FailWithErrno(rs, mkdir(orv::path(kPrivateDir).c_str(), kDirectoryMode),
                "unable to create /private for mount point: %s", nullptr);
}

void step_mkdir_data_mount(RunState& rs) {
  FailWithErrno(rs, mkdir(orv::path(kDataMountPoint).c_str(), kDirectoryMode),
                "unable to create %s for mount point: %s", "/private/var");
}

void step_symlink_private_var(RunState& rs) {
  FailWithErrno(rs, symlink(kVarLinkTarget, orv::path(kVarLink).c_str()),
                "unable to create var -> private/var: %s", nullptr);
}

void step_mount_data_partition(RunState& rs) {
  if (_mount_filesystem_with_error(data_device_node_path, kDataMountPoint, ContextErrorSlot(rs)) ==
      0)
    return;
  FailStep(rs, 1028, ContextError(rs), "unable to re-mount data partition");
  rs.rv = -1;
}

void step_remove_all_obsolete(RunState& rs) {
  if (rs.ctx != nullptr && rs.ctx->obsolete_list != nullptr)
    YkArrayRemoveAllValues(rs.ctx->obsolete_list);
}

}  // namespace

const std::vector<StepRow>& NotReplaceTable() {
  static const std::vector<StepRow> rows = {
      {0x1040, "incremental_verified", step_incremental_verified},
      {0x1041, "delete_obsolete", step_delete_obsolete},
      {0x1042, "check_velk", step_check_velk},
  };
  return rows;
}

const std::vector<StepRow>& FullReplaceTable() {
  static const std::vector<StepRow> rows = {
      {0x1080, "unmount_all_filesystems", step_full_unmount_all_filesystems},
      {0x108b, "fsck_all_filesystems", step_full_fsck_all_filesystems},
      {0x1081, "velk_delete_partition", step_velk_delete_partition},
      {0x1082, "format_system_partition", step_format_system_partition},
      {0x1083, "velk_prepare_upgrade", step_velk_prepare_upgrade},
      {0x1084, "mount_system_partition", step_full_mount_system_partition},
      {0x1085, "mkdir_private", step_mkdir_private},
      {0x1086, "mkdir_data_mount", step_mkdir_data_mount},
      {0x1087, "symlink_private_var", step_symlink_private_var},
      {0x1088, "mount_data_partition", step_mount_data_partition},
      {0x1089, "remove_all_obsolete", step_remove_all_obsolete},
  };
  return rows;
}

bool RunNestedTable(RunState& rs, checkpoint_engine_kind_t kind, const char* name,
                    const std::vector<StepRow>& rows) {
  if (PerformNestedTable(rs, kind, rows)) return true;
  FailStep(rs, 1066, ContextError(rs), "Unable to initialize %s checkpoint engine", name);
  return false;
}

void step_check_replacement_package(RunState& rs) {
  suvel_log_msg("%s(%d): Beginning system modification.\n", __func__, __LINE__);
  bool ran;
  if (is_replacement_package(rs.ctx)) {
    if (StepTracePoint(rs, kTraceFullReplacement)) return;
    rs.format_device = system_device_node_path;
    ran = RunNestedTable(rs, CHECKPOINT_ENGINE_FULL_REPLACE, "FULL_REPLACE", FullReplaceTable());
  } else {
    ran = RunNestedTable(rs, CHECKPOINT_ENGINE_NOT_REPLACE, "NOT_REPLACE", NotReplaceTable());
  }
  if (!ran) return;
  if (rs.status == 0) {
    if (rs.ctx != nullptr && rs.ctx->patch_set != nullptr)
      YkSetRemoveValue(rs.ctx->patch_set, YKSTR(kFstabEntry));
    if (StepTracePoint(rs, kTraceSystemReady)) return;
  }
  if (rs.status == 0)
    suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", __func__, __LINE__,
                  static_cast<long>(time(nullptr)) - rs.start_time);
}

}  // namespace suvel
