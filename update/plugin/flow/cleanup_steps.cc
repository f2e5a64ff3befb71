// The clean-up rows, the RESIZE_FAILURE report and the update log.
#include "update/plugin/flow/cleanup_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/restore_log.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/trace.h"

namespace suvel {

namespace {

constexpr const char kDataMount[] = "/mnt1/private/var";
constexpr const char kOldRestoreLog[] = "/Zupkit/restore.log";
constexpr const char kUpdateLogName[] = "/restore.log";
constexpr const char kDirtyExitMarker[] = "/mnt2/.suvel-dirty";
constexpr const char* kDisplayVariables[] = {"tolvar-display-width", "tolvar-display-height",
                                             "tolvar-display-rate"};
constexpr int32_t kResizeFailureCode = 6;
constexpr int32_t kAutoBootFailureCode = 1069;
constexpr int32_t kTraceAutoBootReset = 24;
constexpr int32_t kTraceUpdateLogDumped = 25;
constexpr int32_t kTraceCleanupDone = 26;
// The darkboot value that re-enables it for the reboot after the update.
constexpr int32_t kDarkbootReenabled = 2;
constexpr size_t kPathBuffer = 1024;

std::string UpdateLogPath() { return std::string(kSystemMountPoint) + kUpdateLogName; }

template <typename T>
void ReleaseAndClear(T& ref) {
  if (ref != nullptr) YkRelease(ref);
  ref = nullptr;
}

// Writes the whole text to a device path opened with `flags` (mode 0644, never through a
// link); a failed open is logged.
void WriteText(const std::string& path, int flags, const char* text) {
  const int fd = orv_open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
  if (fd < 0) {
    suvel_log_msg("%s(%d): unable to open log file: %s\n", "write_update_log", __LINE__,
                  strerror(errno));
    return;
  }
  WriteAllBytes(fd, text, strlen(text));
  close(fd);
}

// The update log into the Faultlogs directory, and its removal after.
void SubmitUpdateLog(RunState& rs, const char* function) {
  const std::string log = UpdateLogPath();
  if (submitRestoreLogFile(ContextError(rs), log.c_str(), kSystemMountPoint) != 0) {
    suvel_log_msg("%s(%d): Failed to copy restore log into Faultlogs folder\n", function, __LINE__);
    return;
  }
  suvel_log_msg("%s(%d): Successfully copied restore log into Faultlogs folder\n", function,
                __LINE__);
  if (unlink(orv::path(log).c_str()) == 0) {
    suvel_log_msg("%s(%d): old resize failure log file unlinked.\n", function, __LINE__);
  } else if (errno != ENOENT) {
    suvel_log_msg("%s(%d): warning: old resize failure log file could not be unlinked: %s.\n",
                  function, __LINE__, strerror(errno));
  }
}

// A trace point of a clean-up row: a programmed failure sets the clean-up status.
#define CleanupTracePoint(rs, point) \
  record_step_trace_point((rs).ctx, &(rs).cleanup_status, (point))

void ReenableDarkboot() {
  int32_t value = 0;
  size_t length = sizeof value;
  if (orv_sysctlbyname("kern.darkboot", &value, &length, nullptr, 0) != 0) {
    suvel_log_msg("%s(%d): unable to check kern.darkboot: %d\n", "cleanup_reenable_autoboot",
                  __LINE__, orv_errno());
    return;
  }
  suvel_log_msg("%s(%d): kern.darkboot = %d\n", "cleanup_reenable_autoboot", __LINE__, value);
  if (value == 0) return;
  const int32_t two = kDarkbootReenabled;
  if (orv_sysctlbyname("kern.darkboot", nullptr, nullptr, &two, sizeof two) != 0) {
    suvel_log_msg("%s(%d): unable to set kern.darkboot to %d: %d\n", "cleanup_reenable_autoboot",
                  __LINE__, two, orv_errno());
    return;
  }
  suvel_log_msg("%s(%d): darkboot re-enabled for post-update reboot\n", "cleanup_reenable_autoboot",
                __LINE__);
}

}  // namespace

void write_update_log() {
  char old_path[kPathBuffer];
  snprintf(old_path, sizeof old_path, "%s%s", kDataMount, kOldRestoreLog);
  char* old_text = nullptr;
  if (checkForRestoreLogFile(old_path, &old_text) != 0) old_text = nullptr;
  const std::string target = UpdateLogPath();
  suvel_log_msg("%s(%d): writing log file: %s\n", __func__, __LINE__, target.c_str());
  if (old_text != nullptr) {
    WriteText(target, O_TRUNC, old_text);
    free(old_text);
  }
  char* buffer = tolvar_copy_log_buffer();
  if (buffer != nullptr) {
    WriteText(target, O_APPEND, buffer);
    free(buffer);
  }
}

const std::vector<StepRow>& ResizeFailureTable() {
  static const std::vector<StepRow> rows = {
      {0x10c0, "assert_perrorinfo", step_assert_perrorinfo},
      {0x10c1, "mount_all_filesystems", step_resize_failure_mount_all_filesystems},
      {0x10c2, "write_update_log", step_write_update_log},
      {0x10c3, "submit_restore_log", step_submit_restore_log},
  };
  return rows;
}

void run_resize_failure_report(RunState& rs) {
  if (!PerformNestedTable(rs, CHECKPOINT_ENGINE_RESIZE_FAILURE, ResizeFailureTable()))
    RecordNestedEngineFailure(rs, "Unable to initialize RESIZE_FAILURE checkpoint engine");
}

void step_assert_perrorinfo(RunState& rs) {
  if (rs.ctx != nullptr && rs.ctx->perrorinfo != nullptr) return;
  // A run without an error slot is a programming error of the flow.
  suvel_log_msg("%s(%d): assertion failed: %s\n", __func__, __LINE__, "ctx->perrorinfo != NULL");
  abort();
}

void step_resize_failure_mount_all_filesystems(RunState& rs) {
  if (mount_all_filesystems_with_error(false, ContextErrorSlot(rs)) != 0)
    suvel_log_msg("%s(%d): Could not mount all filesystems to write log.", __func__, __LINE__);
  if (YkErrorRef* slot = ContextErrorSlot(rs)) {
    YkErrorRef e = _create_error_internal(kYkErrorDomainZupkit, kResizeFailureCode, nullptr,
                                          rs.ctx->target_update, "%d Unexpected Resize Failures",
                                          static_cast<int>(rs.resize_failures_total));
    if (*slot != nullptr) YkRelease(*slot);
    *slot = e;
    suvel_store_failure_info(e);
  }
  if (rs.engine != nullptr) checkpoint_closure_warning(rs.engine, "Unexpected Resize Failures.");
}

void step_write_update_log(RunState& rs) {
  suvel_log_msg("%s(%d): attempting to dump update log for resize failure\n", __func__, __LINE__);
  write_update_log();
  StepTracePoint(rs, kTraceUpdateLogDumped);
}

void step_submit_restore_log(RunState& rs) { SubmitUpdateLog(rs, __func__); }

void step_cleanup_release_resources(RunState& rs) {
  log_progress_metrics(rs.ctx);
  ReleaseAndClear(rs.update_options);
  ReleaseAndClear(rs.error);
  ReleaseAndClear(rs.daemon_error);
  ReleaseAndClear(rs.target_build_version);
  ReleaseAndClear(rs.firmware_error);
  ReleaseAndClear(rs.stashed_fstab);
}

void step_cleanup_nvram_display(RunState& rs) {
  for (const char* name : kDisplayVariables) {
    rs.scratch_flag = tolvar_delete_NVRAM_variable(YkStringMakeConstant(name), nullptr);
    if (rs.scratch_flag)
      suvel_log_msg("%s(%d): nvram variable '%s' cleared.\n", __func__, __LINE__, name);
    else
      suvel_log_msg("%s(%d): nvram variable '%s' could not be cleared.\n", __func__, __LINE__,
                    name);
  }
}

void step_cleanup_reenable_autoboot(RunState& rs) {
  if (!rs.autoboot_reenable) return;
  rs.scratch_flag = tolvar_set_NVRAM_variable(YKSTR("auto-boot"), YKSTR("true"), nullptr);
  if (rs.scratch_flag) {
    suvel_log_msg("%s(%d): nvram variable '%s' reset.\n", __func__, __LINE__, "auto-boot");
    CleanupTracePoint(rs, kTraceAutoBootReset);
  } else {
    YkErrorRef e =
        _create_error_internal(kYkErrorDomainZupkit, kAutoBootFailureCode, ContextError(rs),
                               nullptr, "nvram variable '%s' could not be set", "auto-boot");
    ReleaseAndClear(rs.error);
    rs.error = e;
    suvel_store_failure_info(e);
    // Reported by the last clean-up row, so that the rows between still run.
    rs.cleanup_deferred_status = kAutoBootFailureCode;
    rs.rv = -1;
    rs.result = 2;
  }
  ReenableDarkboot();
}

void step_cleanup_submit_logs(RunState& rs) {
  if (rs.rv == 0 || !_filesystem_is_mounted(system_device_node_path, kSystemMountPoint)) return;
  suvel_log_msg("%s(%d): attempting to dump update log\n", __func__, __LINE__);
  write_update_log();
  CleanupTracePoint(rs, kTraceUpdateLogDumped);
  SubmitUpdateLog(rs, __func__);
}

void step_cleanup_unmount_all_filesystems(RunState& rs) {
  suvel_log_msg("%s(%d): %ld seconds elapsed in suvel\n", __func__, __LINE__,
                static_cast<long>(time(nullptr)) - rs.start_time);
  CleanupTracePoint(rs, kTraceCleanupDone);
  if (rs.cleanup_deferred_status != 0) rs.cleanup_status = rs.cleanup_deferred_status;
  struct stat st;
  const std::string marker = orv::path(kDirtyExitMarker);
  if (stat(marker.c_str(), &st) != 0) {
    if (errno == ENOENT)
      suvel_log_msg("%s(%d): Dirty exit file does not exist\n", __func__, __LINE__);
    else
      suvel_log_msg("%s(%d): Error %d stat'ing dirty exit file\n", __func__, __LINE__, orv_errno());
  } else {
    suvel_log_msg("%s(%d): Unlinking dirty exit file\n", __func__, __LINE__);
    if (unlink(marker.c_str()) != 0)
      suvel_log_msg("%s(%d): Error %d unlinking dirty exit file\n", __func__, __LINE__,
                    orv_errno());
  }
  tolvar_dump_NVRAM_file();
}

}  // namespace suvel
