// Firmware updates during an update or restore: tolvar_update_device_firmware runs the
// firmware updaters in a fixed order as the steps of a checkpoint engine of kind FIRMWARE.
//
// The caller switches updaters off through the options dictionary (an absent key or true
// runs the updater; false skips it; any other value skips it and fails the run with error 2)
// and feeds them through the callback table. With a step-tracking directory set
// (tolvar_update_set_checkpoint_path), each step finished outside a reboot retry leaves an
// empty file named "0x%04X" after its identifier; on a reboot retry a step whose file
// exists and whose row is not repeatable (only the baseband step) is not run again and
// counts as done.
//
// Updaters share one form: (options, callbacks, context, out error) returning true on
// success; an updater may succeed and still hand back an error, kept as information.
// Errors are of "TolvarErrorDomain".
//
// Every name here is exported from tolvar with C linkage; the option keys are constant
// strings holding the key texts.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The callback tables, tolvar_update_device_firmware, the step-tracking directory's setter
// and getter and the option keys plug-ins set (the TZ0 capacity and the baseband updater's
// options and roots) are declared in restore/plugin_host.h.

// Progress kinds.
enum {
  TOLVAR_FW_PROGRESS_BOOT_IMAGES = 0,
  TOLVAR_FW_PROGRESS_IR_MCU = 1,
  TOLVAR_FW_PROGRESS_GAS_GAUGE_START = 2,
  TOLVAR_FW_PROGRESS_BASEBAND = 3,
  TOLVAR_FW_PROGRESS_BRENN = 4,
  TOLVAR_FW_PROGRESS_SE = 6,
};

typedef bool (*tolvar_firmware_updater_t)(YkDictionaryRef options,
                                          const tolvar_firmware_update_callbacks_t* callbacks,
                                          void* context, YkErrorRef* error);

// The state shared by the steps of one run.
typedef struct {
  YkDictionaryRef options;
  const tolvar_firmware_update_callbacks_t* callbacks;
  void* context;
  YkErrorRef* error;
  YkStringRef last_key;     // key of the previous step run
  bool took_failure_error;  // the first failure's error went into the caller's slot
  checkpoint_engine_t* engine;
  int status;  // 0, or -1 after a failure; the engine's status word
} tolvar_firmware_update_state_t;

bool tolvar_update_step_track_performed(checkpoint_engine_t* engine);
bool tolvar_update_step_already_performed(checkpoint_engine_t* engine);

// The updaters, in run order.
bool update_Vorn(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_gas_gauge(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*,
                      YkErrorRef*);
bool update_ir_mcu(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_brenn(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_swdhid(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_tcon(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_sarn(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_tarvel(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool install_zuk(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_usbc(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);
bool update_baseband(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*,
                     YkErrorRef*);
bool update_se(YkDictionaryRef, const tolvar_firmware_update_callbacks_t*, void*, YkErrorRef*);

// Option keys (those plug-ins set are in restore/plugin_host.h).
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_VORN;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_OSSEL;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_GAS_GAUGE;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_IR_MCU;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_BASEBAND;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_BRENN;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_SWDHID;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_TCON;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_SARN;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_SE;
extern const YkStringRef TOLVAR_UPDATE_OPT_INSTALL_ZUK;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_USBC;
extern const YkStringRef TOLVAR_UPDATE_OPT_OSSEL_UPDATER_OPTION_SYSTEM_ROOT;
extern const YkStringRef TOLVAR_UPDATE_OPT_OSSEL_UPDATE_REQUIRES_SUCCESS;
extern const YkStringRef TOLVAR_UPDATE_OPT_OSSEL_RESTORE;
extern const YkStringRef TOLVAR_UPDATE_OPT_OSSEL_LOAD_REQUIRES_ART;
extern const YkStringRef TOLVAR_UPDATE_OPT_BASEBAND_UPDATER_OPTION_RESTORE_NV;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_PERFORM_INSTALL;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_FACTORY_INSTALL;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_ADVANCED_INSTALL;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_TERMINATE_APPLETS;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_POSTFLIGHT_SCRIPT;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_SKIP_JCOP;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_JCOP_TYPE;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_VALIDATE_JCOP;
extern const YkStringRef TOLVAR_UPDATE_OPT_PRUNA_FW_DATA;
extern const YkStringRef TOLVAR_UPDATE_OPT_TESK_FW_DATA;
extern const YkStringRef TOLVAR_UPDATE_OPT_HPM_FW_DATA;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_K2V;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_ERASE_INSTALL;
extern const YkStringRef TOLVAR_UPDATE_OPT_UPDATE_VKT;
extern const YkStringRef TOLVAR_UPDATE_OPT_ENABLE_PRUNA_FW_UPDATE;
extern const YkStringRef TOLVAR_UPDATE_OPT_ENABLE_TESK_FW_UPDATE;
extern const YkStringRef TOLVAR_UPDATE_OPT_ENABLE_HPM_FW_UPDATE;
extern const YkStringRef TOLVAR_UPDATE_OPT_IGNORE_SWD_FAILURE;
extern const YkStringRef TOLVAR_UPDATE_OPT_BRENN_CHECK_HAVIK;
extern const YkStringRef TOLVAR_UPDATE_OPT_SKIP_K2V_UPDATE;
extern const YkStringRef TOLVAR_UPDATE_OPT_K2V_OVERRIDE;
extern const YkStringRef TOLVAR_UPDATE_OPT_K2V_BFH_OVERRIDE;
extern const YkStringRef TOLVAR_UPDATE_OPT_ENABLE_TCON_FW_UPDATE;
extern const YkStringRef TOLVAR_UPDATE_OPT_USBC_FW_DATA;

#ifdef __cplusplus
}
#endif
