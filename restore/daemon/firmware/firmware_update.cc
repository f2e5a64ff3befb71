// The firmware step table, the step wrapper and the step-tracking files.
#include "restore/daemon/firmware/firmware_update.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/sysroot.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"

#define OPT(name, text) const YkStringRef name = YkStringMakeConstant(text)
extern "C" {
OPT(TOLVAR_UPDATE_OPT_UPDATE_VORN, "Vorn");
OPT(TOLVAR_UPDATE_OPT_UPDATE_OSSEL, "OSSEL");
OPT(TOLVAR_UPDATE_OPT_UPDATE_GAS_GAUGE, "Gas Gauge");
OPT(TOLVAR_UPDATE_OPT_UPDATE_IR_MCU, "IR MCU");
OPT(TOLVAR_UPDATE_OPT_UPDATE_BASEBAND, "Baseband");
OPT(TOLVAR_UPDATE_OPT_UPDATE_BRENN, "Brenn");
OPT(TOLVAR_UPDATE_OPT_UPDATE_SWDHID, "SWDHID");
OPT(TOLVAR_UPDATE_OPT_UPDATE_TCON, "TCON");
OPT(TOLVAR_UPDATE_OPT_UPDATE_SARN, "Sarn");
OPT(TOLVAR_UPDATE_OPT_UPDATE_SE, "SE");
OPT(TOLVAR_UPDATE_OPT_INSTALL_ZUK, "ZUK");
OPT(TOLVAR_UPDATE_OPT_UPDATE_USBC, "USBC");
OPT(TOLVAR_UPDATE_OPT_TZ0REQUIRED_CAPACITY, "TZ0RequiredCapacity");
OPT(TOLVAR_UPDATE_OPT_OSSEL_UPDATER_OPTION_SYSTEM_ROOT, "System Root");
OPT(TOLVAR_UPDATE_OPT_OSSEL_UPDATE_REQUIRES_SUCCESS, "OSSELUpdateRequiresSuccess");
OPT(TOLVAR_UPDATE_OPT_OSSEL_RESTORE, "OSSELRestore");
OPT(TOLVAR_UPDATE_OPT_OSSEL_LOAD_REQUIRES_ART, "OSSELLoadRequiresART");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTIONS, "Baseband Updater Options");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_SYSTEM_ROOT, "System Root");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_DATA_ROOT, "Data Root");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_BASEBAND_DATA_ROOT, "Baseband Data Root");
OPT(TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_RESTORE_NV, "Restore NV Items");
OPT(TOLVAR_UPDATE_OPT_BRENN_PERFORM_INSTALL, "Perform brenn install");
OPT(TOLVAR_UPDATE_OPT_BRENN_FACTORY_INSTALL, "Brenn Factory Install");
OPT(TOLVAR_UPDATE_OPT_BRENN_ADVANCED_INSTALL, "Brenn Advanced Install");
OPT(TOLVAR_UPDATE_OPT_BRENN_TERMINATE_APPLETS, "Terminate Applets");
OPT(TOLVAR_UPDATE_OPT_BRENN_POSTFLIGHT_SCRIPT, "Brenn Postflight Script");
OPT(TOLVAR_UPDATE_OPT_BRENN_SKIP_JCOP, "Brenn Skip JCOP");
OPT(TOLVAR_UPDATE_OPT_BRENN_JCOP_TYPE, "JCOP Type");
OPT(TOLVAR_UPDATE_OPT_BRENN_VALIDATE_JCOP, "Brenn Verify JCOP");
OPT(TOLVAR_UPDATE_OPT_PRUNA_FW_DATA, "Pruna FW Data");
OPT(TOLVAR_UPDATE_OPT_TESK_FW_DATA, "Tesk FW Data");
OPT(TOLVAR_UPDATE_OPT_HPM_FW_DATA, "HPM FW Data");
OPT(TOLVAR_UPDATE_OPT_UPDATE_K2V, "K2V");
OPT(TOLVAR_UPDATE_OPT_UPDATE_ERASE_INSTALL, "EraseInstall");
OPT(TOLVAR_UPDATE_OPT_UPDATE_VKT, "VKT");
OPT(TOLVAR_UPDATE_OPT_ENABLE_PRUNA_FW_UPDATE, "Update pruna FW");
OPT(TOLVAR_UPDATE_OPT_ENABLE_TESK_FW_UPDATE, "Update Tesk FW");
OPT(TOLVAR_UPDATE_OPT_ENABLE_HPM_FW_UPDATE, "Update HPM FW");
OPT(TOLVAR_UPDATE_OPT_IGNORE_SWD_FAILURE, "Ignore SWD Failure");
OPT(TOLVAR_UPDATE_OPT_BRENN_CHECK_HAVIK, "Check Havik");
OPT(TOLVAR_UPDATE_OPT_SKIP_K2V_UPDATE, "SkipK2V");
OPT(TOLVAR_UPDATE_OPT_K2V_OVERRIDE, "K2V Override Folder");
OPT(TOLVAR_UPDATE_OPT_K2V_BFH_OVERRIDE, "K2V BFH Override");
OPT(TOLVAR_UPDATE_OPT_ENABLE_TCON_FW_UPDATE, "Update TCON FW");
OPT(TOLVAR_UPDATE_OPT_USBC_FW_DATA, "USB-C FW Data");
}
#undef OPT

namespace {
constexpr size_t kTrackPathMax = 1024;
constexpr size_t kStepCount = 12;

// Process-wide, set before firmware updates start.
YkStringRef g_checkpoint_path = nullptr;

struct FirmwareStep : checkpoint_block_s {
  tolvar_firmware_update_state_t* state;
  const char* key;
  tolvar_firmware_updater_t updater;
};

std::string describe_error(YkErrorRef error) {
  YkStringRef d = YkErrorCopyDescription(error);
  std::string s;
  if (d) {
    const char* p = YkStringGetCStringPtr(d, kYkStringEncodingUTF8);
    if (p) s = p;
    YkRelease(d);
  }
  return s;
}

// The tracking file's host path; false when there is no path or it does not fit.
bool track_path(uint32_t id, char* out) {
  char dir[kTrackPathMax];
  if (!g_checkpoint_path ||
      !YkStringGetCString(g_checkpoint_path, dir, sizeof dir, kYkStringEncodingUTF8))
    return false;
  char device_path[kTrackPathMax];
  if (snprintf(device_path, sizeof device_path, "%s/0x%04X", dir, id) >=
      static_cast<int>(sizeof device_path))
    return false;
  return orv_path_buf(device_path, out, kTrackPathMax) == 0;
}

// Whether the updater of key runs: absent or true. A value that is not a boolean skips it
// and fails the run with error 2.
bool tolvar_update_device_firmware_enabled(tolvar_firmware_update_state_t* state, YkStringRef key) {
  YkTypeRef value = YkDictionaryGetValue(state->options, key);
  if (!value) return true;
  if (YkGetTypeID(value) == YkBooleanGetTypeID())
    return YkBooleanGetValue(static_cast<YkBooleanRef>(value));
  if (state->error && !*state->error)
    tolvar_create_error_yk_cstring(state->error, kYkErrorDomainTolvar, 2, nullptr,
                                   "%s: '%@' argument had unexpected value",
                                   "tolvar_update_device_firmware_enabled", key);
  state->status = -1;
  return false;
}

void tolvar_run_firmware_step(const checkpoint_block_s* self) {
  const auto* step = static_cast<const FirmwareStep*>(self);
  tolvar_firmware_update_state_t* state = step->state;
  YkStringRef key = YkStringMakeConstant(step->key);
  if (!tolvar_update_device_firmware_enabled(state, key)) {
    if (!state->last_key || !YkEqual(state->last_key, key))
      tolvar_log_msg("'%s' update disabled\n", step->key);
    state->last_key = key;
    return;
  }
  bool tracking = g_checkpoint_path && checkpoint_closure_supports_reboot_retry(state->engine);
  bool retry = tracking && checkpoint_closure_is_reboot_retry(state->engine);
  if (retry && tolvar_update_step_already_performed(state->engine)) {
    state->last_key = key;
    return;
  }
  YkErrorRef error = nullptr;
  bool ok = step->updater(state->options, state->callbacks, state->context, &error);
  if (ok && tracking && !retry) tolvar_update_step_track_performed(state->engine);
  if (error) {
    tolvar_log_msg("Update[%s] error - %s\n", step->key, describe_error(error).c_str());
    if (state->error && !ok && !state->took_failure_error) {
      YkRelease(*state->error);
      *state->error = error;
      state->took_failure_error = true;
    } else if (state->error && !*state->error) {
      *state->error = error;
    } else {
      YkRelease(error);
    }
  }
  if (!ok) state->status = -1;
  state->last_key = key;
}
}  // namespace

extern "C" {

bool tolvar_update_device_firmware(YkDictionaryRef options,
                                   const tolvar_firmware_update_callbacks_t* callbacks,
                                   void* context, YkErrorRef* error) {
  static const char kFn[] = "tolvar_update_device_firmware";
  tolvar_log_msg("entering %s\n", kFn);
  if (error) *error = nullptr;
  if (!options || !callbacks) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 3, nullptr, "%s: Bad parameter: %s",
                                   kFn, options ? "callbacks == NULL" : "options == NULL");
    return false;
  }
  tolvar_firmware_update_state_t state = {options, callbacks, context, error,
                                          nullptr, false,     nullptr, 0};
  struct Row {
    uint32_t id;
    const char* name;
    const char* key;
    int32_t retries;
    uint8_t repeatable;
    tolvar_firmware_updater_t updater;
  };
  const Row rows[kStepCount] = {
      {0x1300, "update_Vorn", "Vorn", 0, 1, update_Vorn},
      {0x1301, "update_gas_gauge", "Gas Gauge", 2, 1, update_gas_gauge},
      {0x1302, "update_ir_mcu", "IR MCU", 2, 1, update_ir_mcu},
      {0x1304, "update_brenn", "Brenn", 2, 1, update_brenn},
      {0x1305, "update_swdhid", "SWDHID", 2, 1, update_swdhid},
      {0x1306, "update_tcon", "TCON", 0, 1, update_tcon},
      {0x1307, "update_sarn", "Sarn", 0, 1, update_sarn},
      {0x1308, "update_tarvel", "Tarvel", 0, 1, update_tarvel},
      {0x130a, "install_zuk", "ZUK", 0, 1, install_zuk},
      {0x130b, "update_usbc", "USBC", 0, 1, update_usbc},
      {0x1303, "update_baseband", "Baseband", 0, 0, update_baseband},
      {0x1309, "update_se", "SE", 0, 1, update_se},
  };
  FirmwareStep blocks[kStepCount];
  checkpoint_step_t steps[kStepCount + 1];
  for (size_t i = 0; i < kStepCount; ++i) {
    blocks[i].invoke = tolvar_run_firmware_step;
    blocks[i].state = &state;
    blocks[i].key = rows[i].key;
    blocks[i].updater = rows[i].updater;
    steps[i] = {rows[i].id, rows[i].name, &blocks[i], rows[i].repeatable, rows[i].retries, {0, 0}};
  }
  steps[kStepCount] = {0, nullptr, nullptr, 0, 0, {0, 0}};

  state.engine = checkpoint_engine_init(UNKNOWN, CHECKPOINT_ENGINE_FIRMWARE, 0);
  if (!state.engine) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, 6, nullptr,
                                   "%s: failed to allocate firmware checkpoint engine", kFn);
    state.status = -1;
    return false;
  }
  checkpoint_engine_perform(state.engine, steps, &state.status, error);
  checkpoint_engine_free(state.engine);
  return state.status == 0;
}

void tolvar_update_set_checkpoint_path(YkStringRef directory) {
  YkStringRef old = g_checkpoint_path;
  g_checkpoint_path = directory ? static_cast<YkStringRef>(YkRetain(directory)) : nullptr;
  YkRelease(old);
  if (directory) {
    char text[kTrackPathMax];
    if (!YkStringGetCString(directory, text, sizeof text, kYkStringEncodingUTF8)) text[0] = 0;
    tolvar_log_msg("Checkpointing information will be stored to %s\n", text);
  } else {
    tolvar_log_msg("Checkpointing information no longer stored to filesystem\n");
  }
}

YkStringRef tolvar_update_get_checkpoint_path(void) { return g_checkpoint_path; }

bool tolvar_update_step_track_performed(checkpoint_engine_t* engine) {
  const checkpoint_step_t* step = checkpoint_closure_get_step_desc(engine);
  if (!step) {
    tolvar_log_msg("cannot track performed step (no step description)\n");
    return false;
  }
  char path[kTrackPathMax];
  if (!track_path(step->id, path)) {
    tolvar_log_msg("cannot track performed step [0x%04X] %s (no checkpoint path)\n", step->id,
                   step->name);
    return false;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    tolvar_log_msg("cannot track performed step [0x%04X] %s (create failed: %s)\n", step->id,
                   step->name, strerror(errno));
    return false;
  }
  close(fd);
  tolvar_log_msg("step [0x%04X] %s tracked as performed\n", step->id, step->name);
  return true;
}

bool tolvar_update_step_already_performed(checkpoint_engine_t* engine) {
  const checkpoint_step_t* step = checkpoint_closure_get_step_desc(engine);
  if (!step) {
    tolvar_log_msg("cannot check whether step performed (no step description)\n");
    return false;
  }
  char path[kTrackPathMax];
  if (!track_path(step->id, path)) {
    tolvar_log_msg("cannot check whether step [0x%04X] %s performed (no checkpoint path)\n",
                   step->id, step->name);
    return false;
  }
  struct stat st;
  if (stat(path, &st) != 0 || step->repeatable != 0) return false;
  tolvar_log_msg("step [0x%04X] %s already performed (not repeating)\n", step->id, step->name);
  return true;
}

}  // extern "C"
