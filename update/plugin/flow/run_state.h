// The run state of one update: the variables that `patch` owns for the length of a run and
// that every step reaches by reference, the plug-in-wide flags and device node buffers that
// keep their values after the run, and the step tables.
//
// Steps never return errors: a failing step leaves an error in `error`, a failure record in
// NVRAM and its code in `status` (the clean-up steps in `cleanup_status`); the checkpoint
// engine reads both through the addresses `patch` gives it.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/plist/yk.h"
#include "restore/plugin_host.h"
#include "update/plugin/support/update_context.h"

namespace suvel {

struct FirmwareOutcome;  // firmware_steps.h

struct RunState {
  checkpoint_engine_t* engine = nullptr;
  long start_time = 0;  // seconds
  int status = 0;
  YkErrorRef error = nullptr;
  int32_t rv = -1;
  bool scratch_flag = false;
  YkTypeRef scratch_value = nullptr;
  int32_t result = 2;
  int cleanup_status = 0;
  int32_t cleanup_deferred_status = 0;
  suvel_update_context* ctx = nullptr;
  YkDictionaryRef update_options = nullptr;
  YkErrorRef daemon_error = nullptr;
  YkDataRef ota_uuid_data = nullptr;
  YkStringRef ota_uuid = nullptr;
  YkStringRef target_build_version = nullptr;
  YkDictionaryRef update_path_map = nullptr;
  bool ticket_updated = true;
  YkDataRef stashed_fstab = nullptr;
  uint64_t system_reserve_mib = 0;
  int32_t resize_failures = 0;
  int32_t resize_failures_total = 0;
  bool autoboot_reenable = false;
  orv_semaphore_t firmware_done = nullptr;
  int64_t firmware_deadline = 0;
  YkErrorRef firmware_error = nullptr;
  bool firmware_ok = false;
  // Replacement check and conversion: the nested rows' last unmount (or delete or format)
  // result, the device the full replacement formats (a device node buffer), and the
  // conversion's outcome.
  int32_t nested_unmount_result = 0;
  char* format_device = nullptr;
  bool conversion_result = false;
  // The firmware task's outcome record, shared with the task (firmware_steps.h); the wait
  // moves its error and flag into firmware_error and firmware_ok.
  std::shared_ptr<FirmwareOutcome> firmware_outcome;
};

// The device node buffers and flags shared by the steps of a run.
constexpr size_t kDeviceNodeBuffer = 32;
extern bool suvel_using_VELK;
extern bool converted_from_hfs;
extern char data_device_node_path[kDeviceNodeBuffer];
extern char system_device_node_path[kDeviceNodeBuffer];
extern char velk_container_device_node_path[kDeviceNodeBuffer];
extern char update_device_node_path[kDeviceNodeBuffer];
extern char baseband_data_device_node_path[kDeviceNodeBuffer];
extern char original_system_device_node_path[kDeviceNodeBuffer];
extern char original_data_device_node_path[kDeviceNodeBuffer];

using StepFunction = void (*)(RunState& rs);

// One row of a table as the flow describes it.
struct StepRow {
  uint32_t id;
  const char* name;
  StepFunction step;
};

const std::vector<StepRow>& MainTable();
const std::vector<StepRow>& CleanupTable();

// The names of the rows of both tables without a step (none: every row has its step).
std::vector<const char*> PlaceholderNames();

// Builds checkpoint rows for a table bound to a run state; the rows and their closures live
// as long as the object.
class BoundTable {
 public:
  BoundTable(const std::vector<StepRow>& rows, RunState* rs);
  const checkpoint_step_t* steps() const { return steps_.data(); }

 private:
  struct Block : checkpoint_block_s {
    RunState* rs;
    const StepRow* row;
  };
  static void Invoke(const checkpoint_block_s* self);
  std::vector<Block> blocks_;
  std::vector<checkpoint_step_t> steps_;
};

// Runs `rows` on a nested engine of `kind` with the run's status and error; meanwhile
// rs.engine is the nested engine (its rows' warnings go to it), afterwards the outer one
// again. False, with nothing run, when the engine cannot be made.
bool PerformNestedTable(RunState& rs, checkpoint_engine_kind_t kind,
                        const std::vector<StepRow>& rows);
// A nested engine that could not be made, for the tables whose failure is only recorded:
// error 1066 `text` into the context's error slot and NVRAM; the status is left.
void RecordNestedEngineFailure(RunState& rs, const char* text);
// Test hook: engines of `kind` cannot be made (CHECKPOINT_ENGINE_NONE clears it).
void FailNestedEngineForTest(checkpoint_engine_kind_t kind);

// Failure convention of a step: builds the error (domain "ZupkitErrorDomain") over the
// underlying one, stores it in rs.error (releasing what was there), records it in NVRAM and
// sets rs.status to the code.
void FailStep(RunState& rs, int code, YkErrorRef underlying, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Error `code` (text as given) over the context's error into rs.error, recorded as a
// warning in NVRAM and attached to the engine's record as a warning; the status is left.
void WarnStep(RunState& rs, int code, const char* text);
// A verification's outcome: with an error in the context's slot, WarnStep; and when the
// verification itself failed (ok false), rs.rv -1 and rs.status the code.
void WarnUnlessClean(RunState& rs, int code, const char* text, bool ok);
// Records a trace point of a main or nested row; its programmed fail action sets rs.status
// to the point (true). The log names the calling function and line.
bool StepTracePointAt(RunState& rs, int32_t point, const char* function, int line);
#define StepTracePoint(rs, point) StepTracePointAt((rs), (point), __func__, __LINE__)

// The steps built so far.
void step_started(RunState& rs);
void step_copy_ota_uuid(RunState& rs);
void step_alloc_context(RunState& rs);
void step_set_progress_0(RunState& rs);
void step_dispatch_progress(RunState& rs);
void step_libpartition_callbacks(RunState& rs);
void step_libauthinstall_callback(RunState& rs);
void step_wait_for_internal_media(RunState& rs);
void step_vsk_nand_set_writable(RunState& rs);
void step_reprobe_storage_device(RunState& rs);
void step_reprobe_firmware_device(RunState& rs);
void step_create_readwrite_ramdisk(RunState& rs);
void step_probe_media(RunState& rs);
void step_find_data_partition_reprobe(RunState& rs);
void step_find_system_partition_reprobe(RunState& rs);
void step_find_velk_container_device(RunState& rs);
void step_delete_stale_vomo_key(RunState& rs);
void step_clear_remap_mode(RunState& rs);
void step_find_update_partition(RunState& rs);
void step_mount_update_partition(RunState& rs);
void step_find_system_partition(RunState& rs);
void step_mount_system_partition(RunState& rs);
void step_find_data_partition(RunState& rs);
void step_update_required_baseband(RunState& rs);
void step_unmount_filesystems_before_initial_fsck(RunState& rs);
void step_fsck_before_update(RunState& rs);
void step_mount_all_filesystems(RunState& rs);
void step_verify_preqit(RunState& rs);
void step_boot_ossel(RunState& rs);
void step_roll_media_keys(RunState& rs);
void step_baseband_debug_args(RunState& rs);
void step_enable_progress_calculation(RunState& rs);
void step_trigger_obliteration(RunState& rs);
void step_load_update_plist(RunState& rs);
void step_process_apply_options(RunState& rs);
void step_fixup_links(RunState& rs);
void step_fixup_symlinks(RunState& rs);
void step_calculate_update_progress(RunState& rs);
void step_verify_package_signature(RunState& rs);
void step_verify_package_contents(RunState& rs);
void step_no_ossel_auto_boot_false(RunState& rs);
void step_check_conversion_failure(RunState& rs);

// The update context's error slot (NULL without a context), its error, and emptying it.
YkErrorRef* ContextErrorSlot(RunState& rs);
YkErrorRef ContextError(RunState& rs);
void ClearContextError(RunState& rs);

// The always-moving progress task's nudge (on ctx->progress_queue).
void NudgeProgress(suvel_update_context* ctx, double step);
// The task itself; returns once displayed_progress reaches 100.
void AlwaysMovingProgress(suvel_update_context* ctx);

}  // namespace suvel

extern "C" {
// The plug-in's autonomous handler.
int32_t patch(void);
// The progress function of the status client.
int32_t suvelProgressCallback(YkDictionaryRef status, void* context);
}

namespace suvel {
// The plug-in's descriptor (the same static record on every call).
const void* PluginDescriptorAddress();
// Test hook: the registration options dictionary fails to be made.
void FailRegisterOptionsForTest(bool fail);
}  // namespace suvel
