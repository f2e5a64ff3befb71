// The conversion to a Velk container during the update.
#include "update/plugin/flow/convert_steps.h"

#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/replace_steps.h"
#include "update/plugin/flow/verify_steps.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

// The NVRAM marker of a conversion under way (a literal: YKSTR takes one).
#define kPanicIndicator "ota-conv-panic-indicator"

namespace suvel {

namespace {

constexpr const char kStorageDevice[] = "/dev/disk0";
// The fixed slice of a medium with a baseband data partition.
constexpr int kBasebandSlice = 2;
constexpr long kConverterWatchdogSeconds = 4500;

bool NeedsConversion() { return !suvel_using_VELK && is_device_j8x() != 1; }

// An error of `code` over the slot's error into the slot, recorded as the failure.
void FailInSlot(suvel_update_context* ctx, int code, const char* text) {
  if (ctx == nullptr || ctx->perrorinfo == nullptr) return;
  YkErrorRef e = _create_error_internal(kYkErrorDomainZupkit, code, *ctx->perrorinfo,
                                        ctx->target_update, "%s", text);
  if (*ctx->perrorinfo != nullptr) YkRelease(*ctx->perrorinfo);
  *ctx->perrorinfo = e;
  suvel_store_failure_info(e);
}

// The conversion itself, the indicator around it, the check and the update partition's
// mount after it.
void ConversionSequence(RunState& rs) {
  YkStringRef build = FetchTargetBuildVersion(rs);
  if (build == nullptr ||
      !tolvar_set_NVRAM_variable_sync(YKSTR(kPanicIndicator), build, nullptr, true))
    suvel_log_msg("%s(%d): nvram variable '%s' could not be set.\n", __func__, __LINE__,
                  kPanicIndicator);
  rs.conversion_result = prepare_and_upgrade_to_velk(rs.ctx);
  if (!tolvar_sync_conversion_metrics_nvram())
    WarnStep(rs, 1071, " conversion metrics not synced to nvram");
  if (!rs.conversion_result)
    FailStep(rs, 1061, ContextError(rs), "failed to convert from HFS to VELK");
  if (tolvar_delete_NVRAM_variable(YKSTR(kPanicIndicator), nullptr))
    suvel_log_msg("%s(%d): nvram variable '%s' cleared.\n", __func__, __LINE__, kPanicIndicator);
  else
    suvel_log_msg("%s(%d): nvram variable '%s' could not be cleared.\n", __func__, __LINE__,
                  kPanicIndicator);
  if (fsck_all_filesystems(ContextErrorSlot(rs)) != 0) {
    FailStep(rs, 1079, ContextError(rs), "fsck failed after the conversion");
    return;
  }
  if (tolvar_mount_filesystem_no_fsck_opt_err(update_device_node_path, kUpdateMountPoint, false,
                                              ContextErrorSlot(rs)) != 0) {
    FailStep(rs, 1054, ContextError(rs), "unable to re-mount update filesystem after conversion");
    return;
  }
  suvel_log_start_log_stream();
}

void step_convert_unmount_all_filesystems(RunState& rs) {
  rs.nested_unmount_result = unmount_all_filesystems();
  if (rs.nested_unmount_result != 0)
    FailStep(rs, 1025, ContextError(rs), "unable to unmount all filesystems before conversion");
  suvel_log_stop_log_stream();
  rs.nested_unmount_result = unmount_filesystem(kUpdateMountPoint);
  if (rs.nested_unmount_result != 0)
    FailStep(rs, 1025, ContextError(rs), "unable to unmount Update before conversion");
}

void step_convert_fsck_all_filesystems(RunState& rs) {
  if (fsck_all_filesystems(ContextErrorSlot(rs)) != 0)
    FailStep(rs, 1079, ContextError(rs), "fsck failed before the conversion");
}

void step_prepare_and_upgrade(RunState& rs) {
  suvel_log_stop_log_stream();
  ConversionSequence(rs);
}

void step_convert_mount_all_filesystems(RunState& rs) {
  if (mount_all_filesystems_with_error(true, ContextErrorSlot(rs)) != 0)
    WarnStep(rs, 1012, "unable to mount all filesystems after conversion.");
}

}  // namespace

YkStringRef FetchTargetBuildVersion(RunState& rs) {
  if (rs.target_build_version != nullptr) return rs.target_build_version;
  YkTypeRef v = QuerilCopyAnswer(YKSTR("BuildVersion"), nullptr);
  if (v != nullptr && orv::yk::as_string(v) == nullptr) {
    YkRelease(v);
    v = nullptr;
  }
  rs.target_build_version = static_cast<YkStringRef>(v);
  return rs.target_build_version;
}

const std::vector<StepRow>& VelkConvertTable() {
  static const std::vector<StepRow> rows = {
      {0x1000, "unmount_all_filesystems", step_convert_unmount_all_filesystems},
      {0x1004, "fsck_all_filesystems", step_convert_fsck_all_filesystems},
      {0x1001, "prepare_and_upgrade", step_prepare_and_upgrade},
      {0x1002, "mount_all_filesystems", step_convert_mount_all_filesystems},
  };
  return rows;
}

bool prepare_and_upgrade_to_velk(suvel_update_context* ctx) {
  const int slice = tolvar_get_baseband_data_partition_device_node(baseband_data_device_node_path,
                                                                   kDeviceNodeBuffer)
                        ? kBasebandSlice
                        : 0;
  suvel_log_msg("%s(%d): Converting from HFS to VELK.\n", __func__, __LINE__);
  if (convert_hfs_to_velk(kStorageDevice, slice, kSystemMountPoint, 1, 1,
                          kConverterWatchdogSeconds) != 0) {
    FailInSlot(ctx, 1061, "Conversion from HFS to VELK failed");
    return false;
  }
  converted_from_hfs = true;
  if (!tolvar_probe_media(ctx != nullptr ? ctx->perrorinfo : nullptr)) {
    FailInSlot(ctx, 1057, "Could not probe media after conversion");
    return false;
  }
  if (!tolvar_get_velk_container_device_node(velk_container_device_node_path, kDeviceNodeBuffer)) {
    FailInSlot(ctx, 1064, "Could not probe media for VELK container after conversion");
    return false;
  }
  suvel_using_VELK = true;
  return true;
}

void step_check_velk(RunState& rs) {
  if (!NeedsConversion()) return;
  RunNestedTable(rs, CHECKPOINT_ENGINE_VELK_CONVERT, "VELK_CONVERT", VelkConvertTable());
}

void step_velk_prepare_upgrade(RunState& rs) {
  FetchTargetBuildVersion(rs);
  if (!NeedsConversion()) return;
  ConversionSequence(rs);
}

}  // namespace suvel
