// The self-test plug-in compiled into the daemon: message handlers "unit_test.info" and
// "unit_test.perform" that run the test categories "unit_test_baseline",
// "unit_test_checkpoint" (checkpointed tables in child processes under a monitor process,
// then a check of the NVRAM variables and history files they left) and "unit_test_reboot".
// The daemon's plug-in host never registers it; a plug-in may return this descriptor from
// its own registration entry.
#pragma once

#include "restore/daemon/host/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logs the registration, turns system-log flushing into the restore log off, stores the
// descriptor and returns 1.
__attribute__((visibility("default"))) int tolvar_unit_test_register_plugin(
    tolvar_plugin_info_t** info);

// Replaces the outcome expected of checkpoint case `test_case` (1-19) in `mode` (1-6), so
// that a test can show a mismatch being caught. False for an unknown case or mode.
__attribute__((visibility("default"))) bool tolvar_unit_test_set_expected_outcome(
    int test_case, int mode, const char* outcome);

#ifdef __cplusplus
}
#endif
