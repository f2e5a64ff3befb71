// The start-up rows that reach the storage: the partition and personalisation libraries'
// hooks, the internal media, the RAM disk of the checkpoint recorder, the partition
// look-ups, stale state, and the update and system partitions mounted at "/mnt2" and
// "/mnt1".
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "platform/authinstall/authinstall.h"
#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_ref.h"
#include "restore/plugin_host.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/flow/volumes.h"
#include "update/plugin/partition/partition.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace suvel {

namespace {

constexpr const char kStorageDevice[] = "/dev/disk0";
constexpr const char kFirmwareDevice[] = "/dev/disk1";
constexpr const char kRecorderDirectory[] = "/mnt5";
constexpr const char kDirtyMarker[] = "/mnt2/.suvel-dirty";
// Used in the log and failure texts only. step_clear_remap_mode deletes the variable through its
// own YKSTR literal, so the two spellings must change together.
constexpr const char kRemapVariable[] = "enable-remap-mode";
// The key locker's tag: the four characters "Vomo" in the low 32 bits.
constexpr uint64_t kVomoKeyTag =
    (uint64_t{'V'} << 24) | (uint64_t{'o'} << 16) | (uint64_t{'m'} << 8) | uint64_t{'o'};
// clear_VomoKey_effaceable_storage: no key locker to remove.
constexpr int kKeyNotFound = 2;

// The caller passes its own __func__ and __LINE__, so the log names the row and not this helper.
// The figure is wall-clock seconds since rs.start_time: a start of 1000 read at 1042 logs 42, and
// setting the clock in between shifts it.
void LogElapsed(const RunState& rs, const char* function, int line) {
  suvel_log_msg("%s(%d): %ld seconds elapsed so far\n", function, line,
                static_cast<long>(time(nullptr)) - rs.start_time);
}

// The text goes through "%s", so a percent sign in a library message is not read as a format. A
// null message is logged as an empty one.
void authinstall_log_handler(const char* message) {
  suvel_log_msg("%s(%d): %s\n", __func__, __LINE__, message != nullptr ? message : "");
}

// The command runner handed to the partition library.
int partition_command_runner(const char* const* argv, partition_output_function_t output,
                             void* context) {
  return wex_execute_command_with_callback(argv, output, context);
}

}  // namespace

// Null without a context, so a caller that dereferences the slot must test it first, as
// step_update_required_baseband does.
YkErrorRef* ContextErrorSlot(RunState& rs) { return rs.ctx != nullptr ? &rs.ctx->error : nullptr; }

// A borrowed reference: the context keeps ownership, and ClearContextError invalidates what was
// returned here.
YkErrorRef ContextError(RunState& rs) { return rs.ctx != nullptr ? rs.ctx->error : nullptr; }

// Gives up the slot's own reference, so whatever is stored there must have been retained for it.
// The slot is nulled because ContextError would otherwise hand out a released object.
void ClearContextError(RunState& rs) {
  if (rs.ctx == nullptr || rs.ctx->error == nullptr) return;
  YkRelease(rs.ctx->error);
  rs.ctx->error = nullptr;
}

void step_libpartition_callbacks(RunState&) {
  set_partition_logging_function(wex_partition_logger);
  set_partition_execution_function(partition_command_runner);
  set_partition_execution_logging_function(wex_partition_execution_logger);
}

void step_libauthinstall_callback(RunState&) {
  KxAuthInstallLogSetHandler(authinstall_log_handler);
}

void step_wait_for_internal_media(RunState& rs) {
  if (tolvar_wait_for_internal_media() == 0) {
    suvel_log_msg("%s(%d): internal media ready.\n", __func__, __LINE__);
    LogElapsed(rs, __func__, __LINE__);
    return;
  }
  FailStep(rs, 1005, ContextError(rs),
           "an error occurred waiting for the device's internal storage");
}

// True means success here, whereas the media wait and the re-probe report success as 0.
void step_vsk_nand_set_writable(RunState& rs) {
  if (vsk_nand_set_writable()) return;
  FailStep(rs, 1056, nullptr, "vsk_nand_set_writable() failed");
  suvel_log_msg("%s(%d): Failed to set NAND to writable", __func__, __LINE__);
  rs.rv = -1;
}

namespace {
// Shared by both re-probe rows, which differ only in device and failure code. The error arrives in
// rs.daemon_error, not in the context's slot.
void Reprobe(RunState& rs, const char* device, int code) {
  if (tolvar_reprobe_device_path(device, &rs.daemon_error) == 0) return;
  FailStep(rs, code, rs.daemon_error, "reprobe_device_path failed");
  rs.rv = -1;
}
}  // namespace

void step_reprobe_storage_device(RunState& rs) { Reprobe(rs, kStorageDevice, 1057); }

void step_reprobe_firmware_device(RunState& rs) { Reprobe(rs, kFirmwareDevice, 1058); }

void step_create_readwrite_ramdisk(RunState& rs) {
  if (tolvar_create_readwrite_ramdisk() == 0) {
    // The recorder is pointed at its directory only once the RAM disk exists; after a failure its
    // path is left as it was.
    checkpoint_engine_recorder_path(kRecorderDirectory);
    return;
  }
  FailStep(rs, 1072, rs.daemon_error, "failed to create readwrite ramdisk");
}

// A failed probe is logged and leaves the status alone; the partition look-up rows report a
// missing node with codes of their own.
void step_probe_media(RunState& rs) {
  if (!tolvar_probe_media(&rs.daemon_error))
    suvel_log_msg("%s(%d): Could not probe media after reprobe.\n", __func__, __LINE__);
}

void step_find_data_partition_reprobe(RunState& rs) {
  if (tolvar_get_data_partition_device_node(data_device_node_path, kDeviceNodeBuffer)) return;
  suvel_log_msg("%s(%d): Could not find data partition after reprobe\n", __func__, __LINE__);
  FailStep(rs, 1009, nullptr, "unable to find data partition after reprobe");
}

void step_find_system_partition_reprobe(RunState& rs) {
  if (tolvar_get_system_partition_device_node(system_device_node_path, kDeviceNodeBuffer)) return;
  FailStep(rs, 1008, nullptr, "unable to find system partition after reprobe");
}

// Finding no container is a normal outcome, not a failure: the device is then treated as HFS.
void step_find_velk_container_device(RunState&) {
  if (!tolvar_get_velk_container_device_node(velk_container_device_node_path, kDeviceNodeBuffer)) {
    // The test below takes an empty path to mean "no container", so anything the failed look-up
    // left in the buffer must not survive.
    velk_container_device_node_path[0] = '\0';
    suvel_log_msg("%s(%d): Could not probe media for Velk container, device is HFS formatted.\n",
                  __func__, __LINE__);
  }
  if (velk_container_device_node_path[0] != '\0') {
    suvel_log_msg("%s(%d): probe media for Velk container successful, device is Velk formatted.\n",
                  __func__, __LINE__);
    suvel_using_VELK = true;
  }
}

// Depends on suvel_using_VELK, so it has to run after step_find_velk_container_device; before that
// it would return without trying.
void step_delete_stale_vomo_key(RunState& rs) {
  if (!suvel_using_VELK) return;
  // The tag has its first character in the highest of the four bytes: 'V' 0x56, 'o' 0x6F, 'm'
  // 0x6D, 'o' 0x6F give 0x566F6D6F.
  rs.rv = clear_VomoKey_effaceable_storage(kVomoKeyTag);
  if (rs.rv == 0)
    suvel_log_msg("%s(%d): Removed old Vomo keylocker.\n", __func__, __LINE__);
  else if (rs.rv != kKeyNotFound)
    suvel_log_msg("%s(%d): Could not remove old Vomo keylocker due to error %d\n", __func__,
                  __LINE__, rs.rv);
  // Removal is best effort. A result of 2 is silent, any other non-zero one is logged, and neither
  // may remain in rs.rv as this row's result.
  rs.rv = 0;
}

void step_clear_remap_mode(RunState& rs) {
  rs.scratch_flag = tolvar_delete_NVRAM_variable(YKSTR("enable-remap-mode"), nullptr);
  if (rs.scratch_flag) {
    suvel_log_msg("%s(%d): nvram variable '%s' cleared.\n", __func__, __LINE__, kRemapVariable);
    return;
  }
  FailStep(rs, 1006, nullptr, "nvram variable '%s' could not be cleared.", kRemapVariable);
  rs.rv = -1;
}

void step_find_update_partition(RunState& rs) {
  if (tolvar_get_update_partition_device_node(update_device_node_path, kDeviceNodeBuffer)) return;
  // Leaves an empty path instead of a stale or partial one for step_mount_update_partition, which
  // uses the buffer unchecked.
  update_device_node_path[0] = '\0';
  FailStep(rs, 1053, ContextError(rs), "unable to find update partition");
}

void step_mount_update_partition(RunState& rs) {
  if (tolvar_mount_filesystem_no_fsck_opt_err(update_device_node_path, kUpdateMountPoint, false,
                                              ContextErrorSlot(rs)) != 0)
    FailStep(rs, 1054, ContextError(rs), "unable to mount update partition");
  // In every case: the marker of an update in progress and the live log, on the mount point
  // or, when the mount failed, in the directory beneath it.
  suvel_log_msg("%s(%d): Creating dirty exit file\n", __func__, __LINE__);
  // A marker left by an earlier run is accepted and emptied. O_CLOEXEC keeps the descriptor out of
  // commands started meanwhile.
  int fd = orv_open(kDirtyMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Nothing is written: the file's existence is the whole message. Descriptor 0 is valid, hence
  // the comparison with >= 0.
  if (fd >= 0)
    close(fd);
  else
    suvel_log_msg("%s(%d): Error %d creating dirty exit file\n", __func__, __LINE__, orv_errno());
  // Comes after the mount attempt, since a log opened earlier would lie in the directory that the
  // mount then covers. A marker that could not be created does not prevent it.
  suvel_log_start_log_stream();
}

void step_find_system_partition(RunState& rs) {
  if (tolvar_get_system_partition_device_node(system_device_node_path, kDeviceNodeBuffer)) return;
  FailStep(rs, 1008, ContextError(rs), "unable to find system partition");
}

void step_mount_system_partition(RunState& rs) {
  if (tolvar_mount_filesystem_no_fsck_opt_err(system_device_node_path, kSystemMountPoint, false,
                                              ContextErrorSlot(rs)) == 0)
    return;
  FailStep(rs, 1027, ContextError(rs), "unable to mount system partition");
}

void step_find_data_partition(RunState& rs) {
  if (tolvar_get_data_partition_device_node(data_device_node_path, kDeviceNodeBuffer)) return;
  FailStep(rs, 1009, ContextError(rs), "unable to find data partition");
}

void step_update_required_baseband(RunState& rs) {
  // A warning an earlier row left in the slot is not this row's answer.
  ClearContextError(rs);
  YkErrorRef* slot = ContextErrorSlot(rs);
  uint32_t required = tolvar_baseband_update_required_baseband_data_filesystem_size(slot);
  // The daemon keeps its own reference to the error it hands out: the slot takes one.
  if (slot != nullptr && *slot != nullptr) YkRetain(*slot);
  // The error is tested before the size, because a 0 returned with an error does not mean that no
  // volume is needed.
  if (ContextError(rs) != nullptr) {
    FailStep(rs, 1011, ContextError(rs),
             "unable to determine if baseband data filesystem is required");
    return;
  }
  // A size of 0 skips the look-up and leaves the path buffer untouched. With any other size a
  // missing node empties the path and fails with 1010.
  if (required != 0 && !tolvar_get_baseband_data_partition_device_node(
                           baseband_data_device_node_path, kDeviceNodeBuffer)) {
    baseband_data_device_node_path[0] = '\0';
    FailStep(rs, 1010, ContextError(rs), "baseband data filesystem is required but does not exist");
  }
}

}  // namespace suvel
