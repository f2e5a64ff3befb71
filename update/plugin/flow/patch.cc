// The update flow: `patch` runs the main step table through the daemon's checkpoint engine
// and then, with an engine of its own, the clean-up table, whatever the main table's outcome.
#include <stdarg.h>
#include <time.h>

#include "platform/plist/yk_ref.h"
#include "update/plugin/flow/cleanup_steps.h"
#include "update/plugin/flow/files_steps.h"
#include "update/plugin/flow/finish_steps.h"
#include "update/plugin/flow/firmware_steps.h"
#include "update/plugin/flow/identity_steps.h"
#include "update/plugin/flow/kernelcache_steps.h"
#include "update/plugin/flow/replace_steps.h"
#include "update/plugin/flow/run_state.h"
#include "update/plugin/flow/sizing_steps.h"
#include "update/plugin/support/failure_record.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

bool suvel_using_VELK = false;
bool converted_from_hfs = false;
char data_device_node_path[kDeviceNodeBuffer];
char system_device_node_path[kDeviceNodeBuffer];
char velk_container_device_node_path[kDeviceNodeBuffer];
char update_device_node_path[kDeviceNodeBuffer];
char baseband_data_device_node_path[kDeviceNodeBuffer];
char original_system_device_node_path[kDeviceNodeBuffer];
char original_data_device_node_path[kDeviceNodeBuffer];

const std::vector<StepRow>& MainTable() {
  static const std::vector<StepRow> rows = {
      {0x500, "started", step_started},
      {0x501, "copy_ota_uuid", step_copy_ota_uuid},
      {0x502, "libpartition_callbacks", step_libpartition_callbacks},
      {0x503, "libauthinstall_callback", step_libauthinstall_callback},
      {0x504, "alloc_context", step_alloc_context},
      {0x505, "set_progress_0", step_set_progress_0},
      {0x506, "dispatch_progress", step_dispatch_progress},
      {0x507, "wait_for_internal_media", step_wait_for_internal_media},
      {0x509, "vsk_nand_set_writable", step_vsk_nand_set_writable},
      {0x50a, "reprobe_storage_device", step_reprobe_storage_device},
      {0x50b, "reprobe_firmware_device", step_reprobe_firmware_device},
      {0x54f, "create_readwrite_ramdisk", step_create_readwrite_ramdisk},
      {0x50c, "probe_media", step_probe_media},
      {0x50d, "find_data_partition_reprobe", step_find_data_partition_reprobe},
      {0x50e, "find_system_partition_reprobe", step_find_system_partition_reprobe},
      {0x50f, "find_velk_container_device", step_find_velk_container_device},
      {0x557, "delete_stale_vomo_key", step_delete_stale_vomo_key},
      {0x511, "clear_remap_mode", step_clear_remap_mode},
      {0x512, "find_update_partition", step_find_update_partition},
      {0x513, "mount_update_partition", step_mount_update_partition},
      {0x514, "find_system_partition", step_find_system_partition},
      {0x515, "mount_system_partition", step_mount_system_partition},
      {0x516, "verify_preqit", step_verify_preqit},
      {0x517, "boot_ossel", step_boot_ossel},
      {0x518, "roll_media_keys", step_roll_media_keys},
      {0x519, "baseband_debug_args", step_baseband_debug_args},
      {0x51a, "find_data_partition", step_find_data_partition},
      {0x51b, "update_required_baseband", step_update_required_baseband},
      {0x55a, "unmount_filesystems_before_initial_fsck",
       step_unmount_filesystems_before_initial_fsck},
      {0x552, "fsck_before_update", step_fsck_before_update},
      {0x51c, "mount_all_filesystems", step_mount_all_filesystems},
      {0x51d, "enable_progress_calculation", step_enable_progress_calculation},
      {0x51e, "trigger_obliteration", step_trigger_obliteration},
      {0x51f, "load_update_plist", step_load_update_plist},
      {0x520, "process_apply_options", step_process_apply_options},
      {0x521, "fixup_links", step_fixup_links},
      {0x522, "fixup_symlinks", step_fixup_symlinks},
      {0x523, "init_hw_model", step_init_hw_model},
      {0x524, "copy_from_personalized", step_copy_from_personalized},
      {0x525, "copy_identity_for_variant", step_copy_identity_for_variant},
      {0x526, "calculate_update_progress", step_calculate_update_progress},
      {0x527, "verify_package_signature", step_verify_package_signature},
      {0x528, "verify_package_contents", step_verify_package_contents},
      {0x529, "load_info_plist", step_load_info_plist},
      {0x52a, "get_system_update_map", step_get_system_update_map},
      {0x52b, "ticket_update", step_ticket_update},
      {0x52c, "stash_fstab", step_stash_fstab},
      {0x52d, "no_ossel_auto_boot_false", step_no_ossel_auto_boot_false},
      {0x551, "check_conversion_failure", step_check_conversion_failure},
      {0x531, "check_replacement_package", step_check_replacement_package},
      {0x532, "save_device_node_paths", step_save_device_node_paths},
      {0x533, "adjust_system_size_full_assets", step_adjust_system_size_full_assets},
      {0x534, "copy_patched_files", step_copy_patched_files},
      {0x553, "unmount_filesystems_after_apply_patches",
       step_unmount_filesystems_after_apply_patches},
      {0x554, "fsck_after_apply_patches", step_fsck_after_apply_patches},
      {0x555, "mount_filesystems_after_apply_patches", step_mount_filesystems_after_apply_patches},
      {0x535, "copy_archived_files", step_copy_archived_files},
      {0x536, "set_hardlinks", step_set_hardlinks},
      {0x537, "adjust_system_size_delta_assets", step_adjust_system_size_delta_assets},
      {0x538, "copy_prepared_files", step_copy_prepared_files},
      {0x539, "install_kernel_cache", step_install_kernel_cache},
      {0x53a, "write_previous_fstab", step_write_previous_fstab},
      {0x53b, "converted_modify_fstab", step_converted_modify_fstab},
      {0x53c, "write_sigpass", step_write_sigpass},
      {0x53d, "dispatch_firmware_update", step_dispatch_firmware_update},
      {0x53e, "verify_postqit", step_verify_postqit},
      {0x53f, "wait_firmware_update_thread", step_wait_firmware_update_thread},
      {0x540, "store_failure_info", step_store_failure_info},
      {0x558, "unmount_filesystems_final_fsck", step_unmount_filesystems_final_fsck},
      {0x556, "final_fsck", step_final_fsck},
      // Sets the handler's result to 1.
      {0x559, "mount_filesystems_final_fsck", step_mount_filesystems_final_fsck},
      {0x541, "remove_scratch_path", step_remove_scratch_path},
      {0x542, "delete_update_partition", step_delete_update_partition},
      {0x543, "not_velk_resize", step_not_velk_resize},
      {0x544, "unlink_update_plist", step_unlink_update_plist},
      {0x545, "reenable_autoboot", step_reenable_autoboot},
      {0x546, "unlink_restore_log", step_unlink_restore_log},
      {0x547, "set_progress_100", step_set_progress_100},
      {0x548, "ota_result_success", step_ota_result_success},
  };
  return rows;
}

const std::vector<StepRow>& CleanupTable() {
  static const std::vector<StepRow> rows = {
      {0x549, "cleanup_release_resources", step_cleanup_release_resources},
      {0x54a, "cleanup_nvram_display", step_cleanup_nvram_display},
      {0x54b, "cleanup_reenable_autoboot", step_cleanup_reenable_autoboot},
      {0x54c, "cleanup_submit_logs", step_cleanup_submit_logs},
      {0x54d, "cleanup_unmount_all_filesystems", step_cleanup_unmount_all_filesystems},
  };
  return rows;
}

std::vector<const char*> PlaceholderNames() {
  std::vector<const char*> out;
  for (const auto* table : {&MainTable(), &CleanupTable()})
    for (const StepRow& r : *table)
      if (r.step == nullptr) out.push_back(r.name);
  return out;
}

BoundTable::BoundTable(const std::vector<StepRow>& rows, RunState* rs) {
  blocks_.reserve(rows.size());
  for (const StepRow& r : rows) {
    Block b;
    b.invoke = &BoundTable::Invoke;
    b.rs = rs;
    b.row = &r;
    blocks_.push_back(b);
  }
  for (size_t i = 0; i < rows.size(); i++) {
    checkpoint_step_t s = {};
    s.id = rows[i].id;
    s.name = rows[i].name;
    s.block = &blocks_[i];
    s.repeatable = 1;
    s.retries = 0;
    steps_.push_back(s);
  }
  steps_.push_back(checkpoint_step_t{});  // id 0, name NULL: the end
}

void BoundTable::Invoke(const checkpoint_block_s* self) {
  const Block* b = static_cast<const Block*>(self);
  b->row->step(*b->rs);
}

namespace {
checkpoint_engine_kind_t g_fail_nested_kind = CHECKPOINT_ENGINE_NONE;
}  // namespace

bool PerformNestedTable(RunState& rs, checkpoint_engine_kind_t kind,
                        const std::vector<StepRow>& rows) {
  checkpoint_engine_t* engine =
      kind == g_fail_nested_kind ? nullptr : checkpoint_engine_init(OTA, kind, 0);
  if (engine == nullptr) return false;
  checkpoint_engine_t* outer = rs.engine;
  rs.engine = engine;
  {
    BoundTable table(rows, &rs);
    checkpoint_engine_perform(engine, table.steps(), &rs.status, &rs.error);
  }
  rs.engine = outer;
  checkpoint_engine_free(engine);
  return true;
}

void RecordNestedEngineFailure(RunState& rs, const char* text) {
  YkErrorRef* slot = ContextErrorSlot(rs);
  if (slot == nullptr) return;
  YkErrorRef e = _create_error_internal(kYkErrorDomainZupkit, 1066, nullptr, rs.ctx->target_update,
                                        "%s", text);
  if (*slot != nullptr) YkRelease(*slot);
  *slot = e;
  suvel_store_failure_info(e);
}

void FailNestedEngineForTest(checkpoint_engine_kind_t kind) { g_fail_nested_kind = kind; }

void FailStep(RunState& rs, int code, YkErrorRef underlying, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  YkErrorRef e = _vcreate_error_internal_with_userinfo(
      kYkErrorDomainZupkit, code, underlying, rs.ctx != nullptr ? rs.ctx->target_update : nullptr,
      nullptr, format, ap);
  va_end(ap);
  if (rs.error != nullptr) YkRelease(rs.error);
  rs.error = e;
  suvel_store_failure_info(e);
  rs.status = code;
}

namespace {

void Release(YkTypeRef& ref) {
  if (ref != nullptr) YkRelease(ref);
  ref = nullptr;
}

template <typename T>
void ReleaseRef(T& ref) {
  YkTypeRef r = ref;
  Release(r);
  ref = nullptr;
}

}  // namespace

}  // namespace suvel

extern "C" int32_t patch(void) {
  using namespace suvel;
  RunState rs;
  rs.start_time = static_cast<long>(time(nullptr));
  suvel_using_VELK = false;
  converted_from_hfs = false;

  rs.engine = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
  if (rs.engine == nullptr) {
    suvel_log_msg("%s(%d): Unable to attempt update: failed to initialize checkpointing engine\n",
                  __func__, __LINE__);
  } else {
    {
      BoundTable main_table(MainTable(), &rs);
      checkpoint_engine_perform(rs.engine, main_table.steps(), &rs.status, &rs.error);
    }
    WaitForUnwaitedFirmwareTask(rs);
    checkpoint_engine_free(rs.engine);
    rs.engine = checkpoint_engine_init(OTA, CHECKPOINT_ENGINE_SUVEL, 0);
    if (rs.engine == nullptr) {
      suvel_log_msg("%s(%d): Unable to cleanup update: failed to initialize checkpointing engine\n",
                    __func__, __LINE__);
    } else {
      BoundTable cleanup_table(CleanupTable(), &rs);
      checkpoint_engine_perform(rs.engine, cleanup_table.steps(), &rs.cleanup_status, &rs.error);
      checkpoint_engine_free(rs.engine);
      rs.engine = nullptr;
    }
  }
  // The context is never freed: it lives until the daemon's process ends.
  ReleaseRef(rs.error);
  ReleaseRef(rs.scratch_value);
  ReleaseRef(rs.update_options);
  ReleaseRef(rs.daemon_error);
  ReleaseRef(rs.ota_uuid_data);
  ReleaseRef(rs.ota_uuid);
  ReleaseRef(rs.target_build_version);
  ReleaseRef(rs.stashed_fstab);
  ReleaseRef(rs.firmware_error);
  return rs.result;
}
